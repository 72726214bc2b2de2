// Per-connection bind barrier.
//
// A server may abandon every operation outstanding on a connection when a
// BindRequest arrives, and those operations then never get a response.  So
// a BindRequest is written only once every earlier request on the connection
// has had its final response, and no other request is written while a bind
// is in progress:
//
//   - a bind first waits until no other bind is in progress, then claims the
//     connection (mt_bind_msgid; new requests wait from now on), then waits
//     until mt_outstanding is 0;
//   - any other request that expects a response waits while a bind is in
//     progress, and while a bind's plugin has a security layer on its way
//     (mt_layer_hold, from the plugin's hand-over until the layer is on),
//     then counts itself in mt_outstanding (row flag 0x40);
//   - AbandonRequest and UnbindRequest get no response and pass at once.
//
// A row leaves the count when its final response is filed (whoever read it),
// when it is abandoned (no response will be filed) and when it is released;
// the bind's claim ends the same way for the bind's row.  A connection that
// dies wakes every waiter, whose write then fails with 81.
//
// Waiting never blocks responses.  A waiter sleeps on mt_gate_cond while some
// other thread reads the connection (mt_readers); when nobody does, for
// instance because the sender of an outstanding request is not collecting,
// it reads the connection itself, in slices, and files what it read into the
// rows for their owners.
//
// Locks: everything here is guarded by the table mutex, which is never held
// while the socket is read or written; ldap_conn_fail wakes the waiters
// (ldap_msg_table_wake_waiters) with the read or write mutex held.  Lock
// order: README.md, "Locks".
// On the hot path the barrier adds no mutex operation: it works inside the
// table-mutex sections that recording a request, filing a response and
// collecting already hold.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"
#include "ldap_table.h"
#include "ldap_tags.h"

// Creates and destroys the barrier's condition variable (ldap_msg_table_init
// and ldap_msg_table_free).  0 or the pthread error.
[[nodiscard]] int ldap_bind_barrier_init(LDAPMsgTable *table);
void ldap_bind_barrier_destroy(LDAPMsgTable *table);

// Lets `request` through the barrier and records it in the row of its id.
// Takes the table mutex itself.  Waits, reading the connection when nobody
// else does, at most `timeout` (NULL: without limit).  0 when the request is
// recorded and may be written; otherwise the code, recorded: 85 when the
// time-out ran out, 89 when the row is not (or no longer) given out or was
// abandoned meanwhile, 129, or the failure of a read (81, 90, a notice of
// disconnection's code).  A dead connection lets every request through:
// its write reports 81.
[[nodiscard]] int ldap_bind_barrier_enter(LDAP *ld, LDAPMsgTable *table, LDAPMessage *request, struct timeval *timeout);

// The row of `msgid` will get no further response through the barrier's
// eyes (final response filed, abandoned, or released): takes it out of the
// count, ends a bind's claim, and wakes waiters when that lets them on.
// Table mutex held.
void ldap_bind_barrier_settle(LDAPMsgTable *table, int msgid, LDAPMsgRow *row) LDAP_REQUIRES(table->mt_mutex);

// A bind's plugin negotiated a security layer that goes on the connection
// when the bind function returns: requests other than binds wait from now
// (on) until the hold ends (off), so that none goes out in clear after the
// server's final BindResponse.  Takes the table mutex.  0 or 129.
int ldap_bind_barrier_hold(LDAPMsgTable *table, bool on);

// A collecting thread starts or stops reading the connection (table mutex
// held), so that barrier waiters know whether they must read themselves.
void ldap_bind_barrier_reader_begin(LDAPMsgTable *table) LDAP_REQUIRES(table->mt_mutex);
void ldap_bind_barrier_reader_end(LDAPMsgTable *table) LDAP_REQUIRES(table->mt_mutex);
