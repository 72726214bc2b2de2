// The request layer: builds, files and writes one request (ldap_send_request,
// which every operation sends through) and puts an encoded request on its
// connection's socket (ldap_write_msg).
#pragma once

#include <sys/time.h>

#include "ldap_int.h"

// Writes the operation's part of a request into `ber`: from the opening of
// the LDAPMessage (its id is `msgid`) up to, not including, its controls.
// `ctx` is the operation's own argument record.  Returns 0; -1 when the
// encoder fails (the request fails with 83); or any other code to fail the
// request with (87 for a bad filter, an option read's failure, ...).
using LdapRequestEncoder = int (*)(LDAP *ld, BerElement *ber, int msgid, const void *ctx);

// Sends one request.  Every operation sends through here: a new operation
// (or a re-send, such as a referral's) writes an encoder and calls this,
// and adds no send code of its own.
//
// Steps: chooses the connection (`lc`, else the calling thread's default
// connection; a missing one is traced with `null_conn_trace` and fails with
// 83), creates the request record, takes a message id from the connection's
// table, runs `encode`, appends `sctrls` (exactly these: the caller applies
// the handle's defaults first) and closes the message, then files the
// request in its row and writes it (ldap_msg_table_send_message; `timeout`
// bounds the write, NULL: no limit).  `optag` is the request's protocol tag
// (LDAP_REQ_*), kept as the request record's type.
//
// Success: *msgidp is the new id, the row owns the request (its response is
// collected with ldap_result; for a request without a response the caller
// releases the id), and 0 is recorded and returned.
// Failure: *msgidp is left as it was (callers set it to -1 first), nothing
// stays behind (the id is released, the request and its element freed),
// and the code is recorded as the calling thread's error and returned:
// 83 (no connection, or the encoding failed), 90 (no memory), 82 (no free
// id), the encoder's own code, or the send's (81, 91, 85, 89, 129, ...).
[[nodiscard]] int ldap_send_request(LDAP *ld, LDAPConn *lc, int optag, LdapRequestEncoder encode, const void *ctx,
                                    LDAPControl **sctrls, struct timeval *timeout, int *msgidp,
                                    const char *null_conn_trace);

// Writes request->lm_ber on request->lm_conn, opening the connection on first
// use.  One request at a time per connection (lc_write_mutex); the write is
// bounded per blocked attempt by LDAP_LIB_WRITE_TIMEOUT when set, else by
// `timeout` (NULL: no limit).  Any failure leaves the connection dead.
// 0, or 81, 91, 89 (not recorded), 129.
[[nodiscard]] int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout);
// Opens `lc` (socket and secure layer) when it is not open yet; the caller
// holds lc_write_mutex.  0, or the code to record (116 is recorded
// already): a connection that could not be opened is failed, except for 90.
[[nodiscard]] int ldap_open_if_closed(LDAP *ld, LDAPConn *lc) LDAP_REQUIRES(lc->lc_write_mutex);

// Records `request` in the row of its id (*recorded = 1), then writes it.
// 0 or an error code; see the comment at the implementation for who
// releases what after a failure.
[[nodiscard]] int ldap_msg_table_send_message(LDAPMsgTable *table, LDAP *ld, LDAPMessage *request, int *recorded,
                                              struct timeval *timeout);

// Waits until `sd` is writable.  >0 ready, 0 timed out, -1 error.
int waitOnSocket(int sd, struct timeval *timeout);

// The process-wide write time-out in seconds, read from
// LDAP_LIB_WRITE_TIMEOUT on first use; -1 when not set.
int ldap_write_timeout();
// Conversion rule of LDAP_LIB_WRITE_TIMEOUT: decimal seconds, and a missing
// value, a value below 1 or text that converts to 0 all give -1.
int ldap_parse_write_timeout(const char *value);
