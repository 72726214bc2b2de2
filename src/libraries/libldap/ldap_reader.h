// The PDU reader: reads one LDAPMessage at a time from a connection (one
// reader at a time, under lc_read_mutex) and queues it for the table to
// file, whoever it is for.  An unsolicited notification is consumed here.
// A read failure leaves the stream out of step: the connection dies.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "ldap_int.h"

// ldap_get_msg: an unsolicited notification was read and consumed.
inline constexpr int LDAP_GETMSG_UNSOLICITED = -3;
// wait_for_message: the time-out ran out (the partial PDU is kept).
inline constexpr int LDAP_WAIT_TIMEOUT = -2;

// OID of the unsolicited notice of disconnection.
inline constexpr char LDAP_NOTICE_OF_DISCONNECTION[] = "1.3.6.1.4.1.1466.20036";

// One attempt to read one PDU from `lc` into its table's queue: 1 queued
// (or an advisory unsolicited notification read and ignored), 0 time-out
// (85 recorded, partial PDU kept), -3 a notice of disconnection (its code
// recorded; the connection is dead from now on) or an unreadable
// notification (84 recorded), -1 failure with the code recorded: 81 when
// the connection is or was left dead (a read failure kills it), 90, 129.
[[nodiscard]] int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout);
// The same for a caller waiting on row `msgid` of lc's table: once it holds
// the read mutex it files the queue and returns 1 without reading when that
// row already has something to hand out (the previous reader read it).
[[nodiscard]] int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout, int msgid);

// Reads on `lc` until the PDU in `ber` (reception state `*state`) is
// complete: 1 complete, -2 time-out (all waits for its pieces together
// last at most `timeout`), -1 error.
[[nodiscard]] int wait_for_message(LDAPConn *lc, BerElement *ber, std::uint32_t *state, struct timeval *timeout);
