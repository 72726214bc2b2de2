// Result retrieval: a thread collects the responses to its own requests,
// reading the connection itself (one reader at a time) when nothing it
// needs has been filed yet.  Every PDU read goes to the table's queue,
// whoever it is for, and is filed by the next thread that takes the table.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ldap_int.h"
#include "ldap_table.h"

// Collection modes (`all`).
inline constexpr int LDAP_MSG_ONE = 0;
inline constexpr int LDAP_MSG_ALL = 1;

// ldap_get_msg: an unsolicited notification was read and consumed.
inline constexpr int LDAP_GETMSG_UNSOLICITED = -3;
// wait_for_message: the time-out ran out (the partial PDU is kept).
inline constexpr int LDAP_WAIT_TIMEOUT = -2;

// OID of the unsolicited notice of disconnection.
inline constexpr char LDAP_NOTICE_OF_DISCONNECTION[] = "1.3.6.1.4.1.1466.20036";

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

// One attempt to read one PDU from `lc` into its table's queue: 1 queued,
// 0 time-out (85 recorded, partial PDU kept), -3 unsolicited notification
// consumed, -1 or 81 connection failure (81 recorded, connection dead).
int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout);
// The same for a caller waiting on row `msgid` of lc's table: once it holds
// the read mutex it files the queue and returns 1 without reading when that
// row already has something to hand out (the previous reader read it).
int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout, int msgid);

// Reads on `lc` until the PDU in `ber` (reception state `*state`) is
// complete: 1 complete, -2 time-out, -1 error.
int wait_for_message(LDAPConn *lc, BerElement *ber, std::uint32_t *state, struct timeval *timeout);
