// What a handle holds, read through the internals for bounds at the end of
// a run: rows in use per connection (a request that is never released keeps
// its row).  Abandoned rows are counted apart: an abandoned row stays to
// answer a later collection of its id.
#pragma once

#include <pthread.h>

#include "ldap_int.h"
#include "ldap_table.h"

namespace handle_probe {

struct Rows {
    unsigned in_use = 0;     // ids given out and not abandoned
    unsigned abandoned = 0;  // abandoned rows still there
};

inline Rows rows_of(LDAPMsgTable *t) {
    Rows r;
    if (t == nullptr) return r;
    pthread_mutex_lock(&t->mt_mutex);
    // Only the rows of ids in use exist; row 0 is never handed out.
    const unsigned used = t->mt_size - t->mt_free_rows;
    for (unsigned id = 1, seen = 0; id < t->mt_size && seen < used; ++id) {
        LDAPMsgRow *row = ldap_msg_table_row(t, static_cast<int>(id));
        if (row == nullptr || !(row->row_flags & LDAP_ROW_IN_USE)) continue;
        ++seen;
        if (row->row_flags & LDAP_ROW_ABANDONED)
            ++r.abandoned;
        else
            ++r.in_use;
    }
    pthread_mutex_unlock(&t->mt_mutex);
    return r;
}

// Rows of all of the handle's connections.
inline Rows rows_of(LDAP *ld) {
    Rows all;
    pthread_mutex_lock(&ld->ld_conn_mutex);
    for (LDAPConn *lc = ld->ld_servers; lc != nullptr; lc = lc->lc_next) {
        Rows r = rows_of(lc->lc_table);
        all.in_use += r.in_use;
        all.abandoned += r.abandoned;
    }
    pthread_mutex_unlock(&ld->ld_conn_mutex);
    return all;
}

}  // namespace handle_probe
