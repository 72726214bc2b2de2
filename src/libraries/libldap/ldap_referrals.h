// Referral chasing as the result engine calls it.
//
// The result engine hands every response it is about to give out while
// chasing is on to look_for_referrals, merges the responses of a follow-up
// row back into the row that referred (merge_child_msg), and builds the final
// response of a row whose referrals are done (get_return_error_msg).
//
// Until the chaser proper exists these entry points hand each message out
// unchanged; get_return_error_msg already builds the response it describes.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"
#include "ldap_table.h"

// Type of the message to hand out in place of `msg` (*replacement set), or
// -1 when chasing failed and collection should go on with the next response.
int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **replacement, struct timeval *timeout,
                       int *referral_error, int hoplimit);

// Moves a child row's response `*msg` into the parent row (table, msgid).
// `released` is 1 when the child row has been released.  1 when `*msg` is now
// a response of the parent and is to be handed out, else 0.
int merge_child_msg(LDAPMessage **msg, LDAPMsgTable *table, int msgid, int released, int *referral_error);

// A new final response for the request or response `msg`: same connection
// and id, the response type mapped from msg's type, contents
// {id, [type]{code, "", text or ""}} positioned after the id, as a received
// response would be.  0 with *newmsg set, or 90 (also for code 90).
// The new message is only handed back; placing it in a row (before a source
// that is itself a filed response) is left to the caller.
int get_return_error_msg(LDAPMessage *msg, int code, const char *text, LDAPMessage **newmsg);

// Response type answering a request type (74 -> 107, 99 -> 101, ...); any
// other value maps to itself.
int ldap_referral_response_type(int request_type);

// How often the result engine reached each call point (for tests).
enum LDAPReferralCallPoint {
    LDAP_REFCALL_LOOK = 0,
    LDAP_REFCALL_MERGE,
    LDAP_REFCALL_RETURN_ERROR,
    LDAP_REFCALL_COUNT
};
unsigned long ldap_referral_call_count(int point);
