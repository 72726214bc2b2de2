// Result retrieval: a thread collects the responses to its own requests,
// reading the connection itself (one reader at a time) when nothing it
// needs has been filed yet.  Every PDU read goes to the table's queue,
// whoever it is for, and is filed by the next thread that takes the table.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ldap_int.h"
#include "ldap_reader.h"
#include "ldap_table.h"

// Collection modes (`all`).
inline constexpr int LDAP_MSG_ONE = 0;
inline constexpr int LDAP_MSG_ALL = 1;

// Message type (> 0) with *result set; 0 on time-out (85 recorded); -1 on
// error (code recorded).  `all` 0 hands out the next single response, any
// other value the whole chain once the final response is in.  msgid -1 lets
// the table choose one of the calling thread's rows; 0 selects row 0.
// ldap_result brackets ldap_result_int with the running-operation count.
int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result);
int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result);

// The two collection modes for one row, with the referral settings captured
// for it; `referral_error` is the calling collection's referral error value.
int ldap_return_one_msg(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, LDAPMsgTable *table,
                        int *referral_error, int chase, int hoplimit);
int ldap_return_all_msgs(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, LDAPMsgTable *table,
                         int *referral_error, int chase, int hoplimit);

// One message of the row: ldap_msg_table_get_message for `msgid`.
int ldap_get_result(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **message, LDAPMsgTable *table);

// Waits until the row has a message not yet handed out and hands it out:
// its type, 0 on time-out, -1 on error (code recorded).
int ldap_msg_table_get_message(LDAP *ld, LDAPMsgTable *table, int *msgid, struct timeval *timeout,
                               LDAPMessage **message);
