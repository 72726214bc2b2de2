// The request writer: puts one encoded request on its connection's socket.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"

// Writes request->lm_ber on request->lm_conn, opening the connection on first
// use.  One request at a time per connection (lc_write_mutex); the write is
// bounded per blocked attempt by LDAP_LIB_WRITE_TIMEOUT when set, else by
// `timeout` (NULL: no limit).  Any failure leaves the connection dead.
// 0, or 81, 91, 89 (not recorded), 129.
int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout);

// Waits until `sd` is writable.  >0 ready, 0 timed out, -1 error.
int waitOnSocket(int sd, struct timeval *timeout);

// The process-wide write time-out in seconds, read from
// LDAP_LIB_WRITE_TIMEOUT on first use; -1 when not set.
int ldap_write_timeout();
// Conversion rule of LDAP_LIB_WRITE_TIMEOUT: decimal seconds, and a missing
// value, a value below 1 or text that converts to 0 all give -1.
int ldap_parse_write_timeout(const char *value);
