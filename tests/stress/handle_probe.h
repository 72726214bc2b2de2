// What a handle holds, read through the internals for bounds at the end of
// a run: rows in use per connection (a request that is never released keeps
// its row), and the connections themselves.
#pragma once

#include <pthread.h>

#include "ldap_int.h"
#include "ldap_table.h"

namespace handle_probe {

inline unsigned rows_in_use(LDAPMsgTable *t) {
    if (t == nullptr) return 0;
    pthread_mutex_lock(&t->mt_mutex);
    // Row 0 is never handed out and counts as free.
    unsigned n = t->mt_size - t->mt_free_rows;
    pthread_mutex_unlock(&t->mt_mutex);
    return n;
}

// Rows in use over all of the handle's connections.
inline unsigned rows_in_use(LDAP *ld) {
    unsigned n = 0;
    pthread_mutex_lock(&ld->ld_conn_mutex);
    for (LDAPConn *lc = ld->ld_servers; lc != nullptr; lc = lc->lc_next) n += rows_in_use(lc->lc_table);
    pthread_mutex_unlock(&ld->ld_conn_mutex);
    return n;
}

}  // namespace handle_probe
