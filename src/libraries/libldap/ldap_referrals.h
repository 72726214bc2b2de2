// Referral chasing.
//
// The result engine hands every response it is about to give out while
// chasing is on to look_for_referrals.  A referral (result code 10, a
// version-2 "Referral:" error text, or a search continuation reference) is
// followed on another connection: connect, rebind, re-send the referring
// request with a new message id, and link the follow-up row (the child) to
// the row that referred (the parent).  The child's responses are merged back
// into the parent (merge_child_msg), so the caller sees them under its own
// message id.  URLs that could not be followed are listed in the root row's
// referral text, which ends up as the error text of the final response.
//
// The re-encoding and re-sending of a request live in
// ldap_referral_resend.cpp, the bind on a referral connection in
// ldap_referral_bind.cpp.
//
// Locks: table mutexes are taken one at a time; walking from a row to the
// root releases each table's mutex before taking the next one.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"
#include "ldap_table.h"

// Type of the message to hand out in place of `msg` (*replacement set); 0
// when there is none and *referral_error is 0: the referral is being
// followed, and its responses come from the child row now linked to msg's
// row; -1 when there is none and *referral_error is not 0 (collection goes
// on with the next response), except for 84: a referral field that is not
// a SEQUENCE OF LDAPURL, which fails the collection (`msg` stays in its row).
int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **replacement, struct timeval *timeout,
                       int *referral_error, int hoplimit);

// Follows the URLs listed after "Referral:\n" in a version-2 error text
// (`text` is modified: it ends before the marker).  `msg` unchanged when the
// text holds no referral; otherwise as chase_v3_referrals.
LDAPMessage *Chase_v2_referrals(LDAP *ld, LDAPMessage *msg, char *text, struct timeval *timeout, int *referral_error,
                                int hoplimit);

// Follows one of `urls` (taken over, NULL-terminated) for the response `msg`
// that carried them: sends the request there and links the follow-up row as
// the child of msg's row (msg stays there as the placeholder).  NULL with
// *referral_error 0 when followed; NULL with *referral_error set when
// chasing fails, in which case `msg` is removed from its row and freed.  A
// request that cannot be sent elsewhere (an extended request) is refused
// (80) before anything is connected.
LDAPMessage *chase_v3_referrals(LDAP *ld, char **urls, LDAPMessage *msg, struct timeval *timeout, int *referral_error,
                                int hoplimit);

// Clean-up after the child row (child_table, child_id) of the parent row
// failed (`why`: the code it failed with): the child row and both links are
// released, the parent's response that referred is removed and freed, the
// URL followed is listed in the root's referral text (not for 89: the
// child merely had nothing left), and the child's connection is let go
// when it died.  0, or 129 (recorded).
int ldap_referral_child_failed(LDAP *ld, LDAPMsgTable *parent_table, int parent_id, LDAPMsgTable *child_table,
                               int child_id, int why);

// The connection for the first usable URL of `urls`, held for the caller
// (ldap_find_connection), with its parsed description in *ludp (release with
// ldap_free_urldesc); a new connection's connects are bounded by `timeout`.
// NULL with *error set (81 none usable, 90 memory, 80 otherwise).
LDAPConn *get_referral_connection(LDAP *ld, char **urls, LDAPURLDesc **ludp, int *error,
                                  const struct timeval *timeout = nullptr);

// Binds on the referral connection of `table` as the rebind procedure says
// (option 9); without one a version-3 handle stays anonymous.  The wait for
// the BindResponse is bounded by `timeout` (NULL: no limit); a server that
// does not answer in time is given up (85) and its connection dropped.
// Result code.
int send_referral_bind_request(LDAP *ld, LDAPMsgTable *table, struct timeval *timeout = nullptr);

// Binds, then re-sends the request of msg's row on `table` (its DN, scope
// and filter replaced by the URL's where it gives them).  The new message
// id, -1 (*referral_error set) or -2 (the referred server is down).
int reencode_and_send(LDAP *ld, LDAPMsgTable *table, LDAPURLDesc *lud, LDAPMessage *msg, int *referral_error,
                      struct timeval *timeout = nullptr);

// A new encoding of the request in `ber` (read from its start) under `msgid`,
// with the URL's DN, scope and filter where it has them, and without the
// paged-results control.  NULL with the code recorded (80 for a request that
// cannot be re-sent, 83, 84, 90).
BerElement *re_encode_request(LDAP *ld, BerElement *ber, int msgid, LDAPURLDesc *lud);

// Links msg's row (the parent; msg stays in it as the placeholder) and the
// child row.  The child inherits the parent's hop limit less one, with
// chasing on.  0, 90 or 129.
int set_parent_child_pointers(LDAPMessage *msg, LDAPMsgTable *child_table, int child_msgid);

// Moves a child row's response `*msg` into the parent row (table, msgid).
// `released` is 1 when the child row has been released.  1 when `*msg` is
// now a response of the parent and is to be handed out, else 0.
int merge_child_msg(LDAPMessage **msg, LDAPMsgTable *table, int msgid, int released, int *referral_error);

// lm_flags bit of a final response built here: it carries the outcome of
// referrals already handled and is never examined for referrals again.
inline constexpr int LDAP_MSG_BUILT = 0x100;

// A new final response for the request or response `msg`: same connection
// and id, the response type mapped from msg's type, contents
// {id, [type]{code, "", text or ""}} positioned after the id, as a received
// response would be.  0 with *newmsg set, or 90 (also for code 90).
// The new message is only handed back; placing it in a row is the caller's.
int get_return_error_msg(LDAPMessage *msg, int code, const char *text, LDAPMessage **newmsg);

// Adds `url` and "\n" to *text ("Referral:\n" first when it is empty; a
// blank for an empty URL).  0 or 90 (*text unchanged).
int append_referral(char **text, const char *url);

// The URL lines after the first "Referral:\n" (any case) of a version-2
// error text longer than 9 characters: a new NULL-terminated array of
// pointers into `text`, whose lines are cut in place and which ends before
// the marker.  NULL when there is no referral, or (with *nomem set) when the
// array cannot be allocated.  Release the array with free().
char **ldap_v2_referral_urls(char *text, int *nomem);

// Reads a referral's URL vector at the decoder's position: the [3] field of
// an LDAPResult or the body of a SearchResultReference.  0 with *urls a new
// array (release with ldap_value_free; NULL when the element holds no URL),
// or 84 when it cannot be decoded.
int ldap_decode_referral_urls(BerElement *ber, unsigned tag, char ***urls);

// Response type answering a request type (74 -> 107, 99 -> 101, ...); any
// other value maps to itself.
int ldap_referral_response_type(int request_type);

// Result code of the final response of a request whose referrals were not
// all followed: 0 for a search (its entries are partial, the text lists the
// rest), 10 for any other request (it was not carried out anywhere).
int ldap_referral_unfollowed_code(int request_type);

// How a referred server is bound to, given the handle's stored bind
// settings.  Stored SASL settings are repeated only for EXTERNAL, which
// carries no secret; other mechanisms would hand the caller's credentials
// to a server the caller did not choose, so those follow-ups stay anonymous.
enum LDAPReferralBindMode {
    LDAP_REFBIND_REBIND = 0,     // a simple bind with what the rebind procedure gave
    LDAP_REFBIND_EXTERNAL = 1,   // SASL EXTERNAL, no DN and no credentials
    LDAP_REFBIND_ANONYMOUS = 2,  // no credentials at all
};
int ldap_referral_bind_mode(int auth_method, const char *sasl_mech);

// A referral URL's host must name one server: no local socket path, no
// host list, no port hidden in the name.  1 when acceptable.
int ldap_referral_host_ok(const char *host);

// How often the result engine reached each call point (for tests).
enum LDAPReferralCallPoint { LDAP_REFCALL_LOOK = 0, LDAP_REFCALL_MERGE, LDAP_REFCALL_RETURN_ERROR, LDAP_REFCALL_COUNT };
unsigned long ldap_referral_call_count(int point);
