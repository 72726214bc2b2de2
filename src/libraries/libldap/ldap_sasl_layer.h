// The SASL security layer of a connection (RFC 4422, section 3.7): after a
// bind that negotiated one, every PDU in both directions travels as
// length-prefixed tokens of the plugin's wrap function.  The layer is an I/O
// table stacked over whatever table the Sockbuf had (plain or secure); it
// keeps that table, its context and the plain read-ahead in a Sockbuf of its
// own and calls through it, so the PDU reader and writer above see clear
// bytes only.
//
// Locks: reading state is touched under the connection's read mutex,
// writing state under its write mutex (the writer holds it for a whole PDU,
// so a token is never mixed with another thread's), and the plugin's wrap
// and unwrap run under the layer's own mutex (a leaf: nothing is taken
// under it).  Installing takes the write mutex, then the read mutex.
#pragma once

#include <cstddef>

#include "ldap_int.h"
#include "zyl8ldap_plugin.h"

// Stacks the layer over sb's current table.  The caller keeps every reader
// and writer of sb away (both connection mutexes, or a Sockbuf of its own).
// A layer already there is replaced: the new one goes over the table below
// it, and the old one is released.  ctx belongs to the layer from here on,
// and is released at once when this fails.  0 or 90.
int ldap_sasl_layer_attach(Sockbuf *sb, const ldap_plugin_layer *ops, void *ctx);

// Takes the layer away and releases it (the connection is going, nobody
// else reaches sb); the table below is put back.  Nothing without a layer.
void ldap_sasl_layer_detach(Sockbuf *sb);

// Attaches the layer to the connection with both of its mutexes held.
// 0, 90 or 129 (ctx released on failure).
int ldap_sasl_layer_install(LDAPConn *lc, const ldap_plugin_layer *ops, void *ctx);

// True when sb has a layer.
bool ldap_sasl_layer_present(const Sockbuf *sb);

// After a failed read: when the layer refused what it read (a token that
// failed to unwrap, a length over the maximum, a cut token), records 81
// with the layer's reason as the thread's error text and returns true.
// Read mutex held.
bool ldap_sasl_layer_read_failed(LDAP *ld, Sockbuf *sb);
