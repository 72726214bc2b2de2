// The message table's queue: responses read from the socket wait here until
// a thread holding the table mutex files them into their rows.
//
// The queue has its own mutex so a reader can queue without waiting for a
// thread that holds the table mutex (lock order: README.md, "Locks").
#pragma once

#include "ldap_table.h"

// Appends `msg` at the tail.  0, or 129 when the queue cannot be locked; the
// message is then not queued and stays the caller's to release.
int put_msg_in_queue(LDAPMsgTable *table, LDAPMessage *msg);

// Files every queued message, in arrival order, releasing those refused.
// The caller holds the table mutex.
void flush_queue(LDAPMsgTable *table) LDAP_REQUIRES(table->mt_mutex);
