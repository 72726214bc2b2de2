// Per-connection message table: id allocation, filing of responses, row
// claiming for collection, and row release.
//
// Rows are found by message id through the chunk directory, so filing a
// response and finding its row are index operations.  A table's size is its
// logical capacity: chunks are stored when one of their ids is handed out (or
// a row is asked for) and given back, when empty, as the ids move on; growth
// only lengthens the directory.  Row pointers are only valid while mt_mutex
// is held.
#include "ldap_table.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ldap_bind_barrier.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_request.h"
#include "ldap_trace.h"

namespace {

bool row_unowned(const LDAPMsgRow *row) { return row->row_owner == static_cast<pthread_t>(0); }

bool row_owned_by_self(const LDAPMsgRow *row) {
    return !row_unowned(row) && pthread_equal(row->row_owner, pthread_self());
}

// Releases everything a row holds and zeroes it (the owner too).
void clear_row(LDAPMsgRow *row) {
    free_msg(row->row_request, 0);
    free_msg(row->row_head, 1);
    free_msg(row->row_held_result, 0);
    std::free(row->row_parent);
    std::free(row->row_child);
    std::free(row->row_referrals);
    std::memset(static_cast<void *>(row), 0, sizeof *row);
}

unsigned chunk_count(unsigned rows) { return (rows + LDAP_ROW_CHUNK - 1) / LDAP_ROW_CHUNK; }

// Storage of chunk `c`: the stored one, the spare, or a new zeroed chunk;
// NULL when memory is short.
LDAPMsgRow *store_chunk(LDAPMsgTable *table, unsigned c) LDAP_REQUIRES(table->mt_mutex) {
    if (table->mt_chunks[c] != nullptr) return table->mt_chunks[c];
    LDAPMsgRow *rows = table->mt_spare;
    if (rows != nullptr)
        table->mt_spare = nullptr;
    else
        rows = static_cast<LDAPMsgRow *>(ldap_calloc(LDAP_ROW_CHUNK, sizeof(LDAPMsgRow)));
    table->mt_chunks[c] = rows;
    return rows;
}

// Gives chunk `c` back when every row in it is free (all zero), keeping it
// as the spare when there is none.  Chunk 0 (row 0) is always kept.
void drop_chunk_if_empty(LDAPMsgTable *table, unsigned c) LDAP_REQUIRES(table->mt_mutex) {
    LDAPMsgRow *rows = table->mt_chunks[c];
    if (c == 0 || rows == nullptr) return;
    static const LDAPMsgRow kFree{};
    for (unsigned i = 0; i < LDAP_ROW_CHUNK; ++i)
        if (std::memcmp(&rows[i], &kFree, sizeof kFree) != 0) return;
    table->mt_chunks[c] = nullptr;
    if (table->mt_spare == nullptr)
        table->mt_spare = rows;
    else
        std::free(rows);
}

// A row without storage is free.
bool row_is_free(LDAPMsgTable *table, unsigned i) LDAP_REQUIRES(table->mt_mutex) {
    const LDAPMsgRow *r = ldap_msg_table_stored_row(table, i);
    return r == nullptr || !(r->row_flags & LDAP_ROW_IN_USE);
}

// Releases the retired rows retired before `seq` (all of them for
// UINT64_MAX) and recounts the rest.
void release_retired_before(LDAPMsgTable *table, std::uint64_t seq) LDAP_REQUIRES(table->mt_mutex) {
    unsigned left = 0;
    std::uint64_t min = 0;
    for (unsigned i = 1; i < table->mt_size && table->mt_retired != 0; ++i) {
        LDAPMsgRow *row = ldap_msg_table_stored_row(table, i);
        if (row == nullptr || !(row->row_flags & LDAP_ROW_RETIRED)) continue;
        if (row->row_seq < seq) {
            ldap_msg_table_release_msgid_direct(table, static_cast<int>(i));
        } else {
            if (left == 0 || row->row_seq < min) min = row->row_seq;
            ++left;
        }
    }
    table->mt_retired = left;
    table->mt_retired_min = min;
}

// Only for a table no other thread can reach (creation failed, or release).
void free_chunks(LDAPMsgTable *table) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    for (unsigned c = 0; c < chunk_count(table->mt_size); ++c) std::free(table->mt_chunks[c]);
    std::free(table->mt_chunks);
    std::free(table->mt_spare);
}

}  // namespace

// The new table is not shared yet, so its fields are set without its mutex.
LDAPMsgTable *ldap_msg_table_init(int rows) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    if (rows < 2) rows = 2;  // row 0 plus at least one id
    if (static_cast<unsigned>(rows) > LDAP_MAX_TBL_SIZE) rows = static_cast<int>(LDAP_MAX_TBL_SIZE);
    auto *table = static_cast<LDAPMsgTable *>(ldap_calloc(1, sizeof(LDAPMsgTable)));
    if (table == nullptr) return nullptr;
    table->mt_free_rows = table->mt_size = static_cast<unsigned>(rows);
    table->mt_retired_cap = LDAP_MAX_RETIRED_ROWS;
    table->mt_chunks = static_cast<LDAPMsgRow **>(ldap_calloc(chunk_count(table->mt_size), sizeof(LDAPMsgRow *)));
    // Row 0 collects responses with id 0: its chunk always exists.
    if (table->mt_chunks == nullptr || store_chunk(table, 0) == nullptr) {
        if (table->mt_chunks != nullptr) free_chunks(table);
        std::free(table);
        return nullptr;
    }
    int rc = LDAP_MUTEX_INIT(&table->mt_mutex);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_init: pthread_mutex_init failed for table lock, errno %d\n", rc);
        free_chunks(table);
        std::free(table);
        return nullptr;
    }
    rc = LDAP_MUTEX_INIT(&table->mt_queue_mutex);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_init: pthread_mutex_init failed for queue lock, errno %d\n", rc);
        pthread_mutex_destroy(&table->mt_mutex);
        free_chunks(table);
        std::free(table);
        return nullptr;
    }
    rc = ldap_bind_barrier_init(table);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_init: pthread_cond_init failed for the bind barrier, errno %d\n", rc);
        pthread_mutex_destroy(&table->mt_queue_mutex);
        pthread_mutex_destroy(&table->mt_mutex);
        free_chunks(table);
        std::free(table);
        return nullptr;
    }
    return table;
}

// Only the handle's release frees a table in use, when no other thread can
// reach it; a referral table is freed once unlinked and empty.
void ldap_msg_table_free(LDAPMsgTable *table) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    if (table == nullptr) return;
    // Row 0 is never in use but may hold responses that carried id 0.
    for (unsigned i = 0; i < table->mt_size; ++i) {
        LDAPMsgRow *row = ldap_msg_table_stored_row(table, i);
        if (row != nullptr && (i == 0 || (row->row_flags & LDAP_ROW_IN_USE))) clear_row(row);
    }
    // Messages read but never filed.
    free_msg(table->mt_queue_head, 1);
    table->mt_queue_head = table->mt_queue_tail = nullptr;
    if (table->mt_partial != nullptr) {
        LDAPPartialRead *pr = table->mt_partial;
        // The element may already hang off the message; release it once.
        if (pr->pr_msg == nullptr || pr->pr_msg->lm_ber != pr->pr_ber) fber_free(pr->pr_ber);
        free_msg(pr->pr_msg, 0);
        std::free(table->mt_partial);
    }
    free_chunks(table);
    ldap_bind_barrier_destroy(table);
    int rc = pthread_mutex_destroy(&table->mt_mutex);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_free: pthread_mutex_destroy failed for table lock, errno %d\n", rc);
    rc = pthread_mutex_destroy(&table->mt_queue_mutex);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_free: pthread_mutex_destroy failed for queue lock, errno %d\n", rc);
    std::free(table);
}

LDAPMsgRow *ldap_msg_table_stored_row(LDAPMsgTable *table, unsigned msgid) {
    if (table == nullptr || msgid >= table->mt_size) return nullptr;
    LDAPMsgRow *rows = table->mt_chunks[msgid / LDAP_ROW_CHUNK];
    return rows != nullptr ? &rows[msgid % LDAP_ROW_CHUNK] : nullptr;
}

LDAPMsgRow *ldap_msg_table_row(LDAPMsgTable *table, int msgid) {
    if (table == nullptr || msgid < 0 || static_cast<unsigned>(msgid) >= table->mt_size) return nullptr;
    LDAPMsgRow *rows = store_chunk(table, static_cast<unsigned>(msgid) / LDAP_ROW_CHUNK);
    return rows != nullptr ? &rows[static_cast<unsigned>(msgid) % LDAP_ROW_CHUNK] : nullptr;
}

int ldap_msg_table_get_next_msgid(LDAPMsgTable *table) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msg_table_get_next_msgid entered %p\n", static_cast<void *>(table));
    if (table == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_get_next_msgid: NULL table passed - Error.\n");
        return -1;
    }
    LDAP_GUARD(guard, &table->mt_mutex);
    if (!guard.ok()) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_get_next_msgid: failed to lock table, rc=%d\n", LDAP_LOCK_ERROR);
        return -1;
    }
    if (table->mt_free_rows < 2) {
        unsigned new_size = table->mt_size + LDAP_TBL_GROW;
        if (new_size > LDAP_MAX_TBL_SIZE) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_get_next_msgid: cannot grow beyond LDAP_MAX_TBL_SIZE==%d rows!\n",
                       static_cast<int>(LDAP_MAX_TBL_SIZE));
            return -1;
        }
        // Only the directory grows; the new rows get storage as their ids are used.
        const unsigned old_chunks = chunk_count(table->mt_size), new_chunks = chunk_count(new_size);
        auto *chunks = static_cast<LDAPMsgRow **>(ldap_realloc(table->mt_chunks, new_chunks * sizeof(LDAPMsgRow *)));
        if (chunks == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR,
                       "ldap_msg_table_get_next_msgid: NO_MEMORY to allocate table w/ %d rows x %d bytes!\n",
                       static_cast<int>(new_size), static_cast<int>(sizeof(LDAPMsgRow)));
            return -1;
        }
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msg_table_get_next_msgid: table size increased to %d\n",
                   static_cast<int>(new_size));
        for (unsigned c = old_chunks; c < new_chunks; ++c) chunks[c] = nullptr;
        table->mt_chunks = chunks;
        table->mt_size = new_size;
        table->mt_free_rows += LDAP_TBL_GROW;
    }
    // From the id after the last one to the end, then wrapping from 1 up to
    // the last id itself.  A row without storage is free.
    unsigned found = 0;
    for (unsigned i = table->mt_last_id + 1; i < table->mt_size && found == 0; ++i)
        if (row_is_free(table, i)) found = i;
    for (unsigned i = 1; i <= table->mt_last_id && i < table->mt_size && found == 0; ++i)
        if (row_is_free(table, i)) found = i;
    if (found == 0) {
        // Cannot happen while the free count is right; never hand out row 0.
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_get_next_msgid: no free row found\n");
        return -1;
    }
    // Leaving a chunk: give back it and the two before it once they are
    // empty, so a handle keeps storage only for the ids around the current one.
    const unsigned left = table->mt_last_id / LDAP_ROW_CHUNK;
    if (found / LDAP_ROW_CHUNK != left)
        for (unsigned k = 0; k < 3 && k <= left; ++k)
            if (left - k != found / LDAP_ROW_CHUNK) drop_chunk_if_empty(table, left - k);
    LDAPMsgRow *row = ldap_msg_table_row(table, static_cast<int>(found));
    if (row == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_get_next_msgid: NO_MEMORY to allocate table w/ %d rows x %d bytes!\n",
                   static_cast<int>(table->mt_size), static_cast<int>(sizeof(LDAPMsgRow)));
        return -1;
    }
    row->row_flags |= LDAP_ROW_IN_USE;
    row->row_hoplimit = -1;
    table->mt_free_rows--;
    table->mt_last_id = found;
    guard.unlock();
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msg_table_get_next_msgid returning %d\n", static_cast<int>(found));
    return static_cast<int>(found);
}

void ldap_msg_table_release_msgid_direct(LDAPMsgTable *table, int msgid) {
    LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
    // Row 0 is never given out; a row not in use must not be counted free twice.
    if (row == nullptr || msgid == 0 || !(row->row_flags & LDAP_ROW_IN_USE)) return;
    // No response for it will ever be filed now.
    ldap_bind_barrier_settle(table, msgid, row);
    clear_row(row);
    table->mt_free_rows++;
}

void ldap_msg_table_release_msgid(LDAPMsgTable *table, int msgid) {
    if (table == nullptr) return;
    LDAP_GUARD(guard, &table->mt_mutex);
    if (!guard.ok()) return;
    ldap_msg_table_release_msgid_direct(table, msgid);
}

unsigned ldap_msg_table_retire_msgid(LDAPMsgTable *table, int msgid) {
    LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
    if (row == nullptr || msgid == 0 || !(row->row_flags & LDAP_ROW_IN_USE) || (row->row_flags & LDAP_ROW_RETIRED))
        return table->mt_retired;
    ldap_bind_barrier_settle(table, msgid, row);
    clear_row(row);
    // In use (never handed out), refusing responses, owned by nobody and
    // without a request, so no collection can pick it.
    row->row_flags = LDAP_ROW_IN_USE | LDAP_ROW_ABANDONED | LDAP_ROW_RETIRED;
    row->row_seq = table->mt_recorded;
    if (table->mt_retired == 0 || row->row_seq < table->mt_retired_min) table->mt_retired_min = row->row_seq;
    return ++table->mt_retired;
}

void ldap_msg_table_release_retired(LDAPMsgTable *table) { release_retired_before(table, UINT64_MAX); }

int ldap_msg_table_release_if_finished(LDAPMsgTable *table, int msgid) {
    if (table == nullptr) return 0;
    LDAP_GUARD(guard, &table->mt_mutex);
    if (!guard.ok()) return 0;
    LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
    if (row == nullptr || msgid == 0 || !(row->row_flags & LDAP_ROW_IN_USE)) return 0;
    if (!(row->row_flags & LDAP_ROW_FINAL) || row->row_head != nullptr || row->row_child != nullptr) return 0;
    ldap_msg_table_release_msgid_direct(table, msgid);
    return 1;
}

void ldap_msg_table_release_parent_link(LDAP *ld, LDAPMsgTable *table, int msgid) {
    if (table == nullptr) return;
    LDAPMsgTable *parent_table = nullptr;
    int parent_msgid = -1;
    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) {
            ldap_record(ld, LDAP_LOCK_ERROR);
            return;
        }
        LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
        if (row == nullptr || !row_owned_by_self(row) || row->row_parent == nullptr) return;
        parent_table = row->row_parent->lk_table;
        parent_msgid = row->row_parent->lk_msgid;
        ldap_msg_table_release_msgid_direct(table, msgid);
    }
    // Never two table mutexes at once: the parent's is taken after ours is released.
    if (parent_table == nullptr) return;
    LDAP_GUARD(guard, &parent_table->mt_mutex);
    if (!guard.ok()) {
        ldap_record(ld, LDAP_LOCK_ERROR);
        return;
    }
    LDAPMsgRow *prow = ldap_msg_table_row(parent_table, parent_msgid);
    if (prow != nullptr && prow->row_child != nullptr && prow->row_child->lk_table == table &&
        prow->row_child->lk_msgid == msgid) {
        std::free(prow->row_child);
        prow->row_child = nullptr;
    }
}

int ldap_msg_table_set_flags_along_chain(LDAP *ld, int msgid, int bits) {
    LDAPConn *lc = get_default_connection(ld);
    LDAPMsgTable *table = lc != nullptr ? lc->lc_table : nullptr;
    if (table == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    while (table != nullptr) {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) {
            ldap_record(ld, LDAP_LOCK_ERROR);
            return LDAP_LOCK_ERROR;
        }
        LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
        // A free row keeps all-zero flags, or the next holder of the id would inherit them.
        if (row == nullptr || msgid == 0 || !(row->row_flags & LDAP_ROW_IN_USE)) break;
        row->row_flags |= bits;
        if (row->row_child == nullptr) break;
        table = row->row_child->lk_table;
        msgid = row->row_child->lk_msgid;
    }
    return LDAP_SUCCESS;
}

// Appends `msg` to its row.  Expects mt_mutex held.
void ldap_msg_table_append_msg(LDAPMsgRow *row, LDAPMessage *msg) {
    msg->lm_chain = nullptr;
    msg->lm_prev = row->row_tail;
    if (row->row_tail != nullptr)
        row->row_tail->lm_chain = msg;
    else
        row->row_head = msg;
    row->row_tail = msg;
}

int put_msg_in_table(LDAPMsgTable *table, LDAPMessage *msg) {
    LDAP_TRACE(LDAP_TRC_FLOW, "put_msg_in_table: storing msgtype=0x%x, msgid=%d in table\n",
               static_cast<unsigned>(msg->lm_msgtype), msg->lm_msgid);
    const int msgid = msg->lm_msgid;
    if (msgid < 0 || static_cast<unsigned>(msgid) >= table->mt_size) {
        LDAP_TRACE(LDAP_TRC_ERR, "put_msg_in_table: BAD Msg (%d), throw it.\n", msgid);
        return LDAP_OTHER;
    }
    // A row without storage is free: it has no request (row 0 is always stored).
    LDAPMsgRow *row = ldap_msg_table_stored_row(table, static_cast<unsigned>(msgid));
    if (row == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "put_msg_in_table: No corresponding request msg found.\n");
        return LDAP_OTHER;
    }
    if (row->row_flags & LDAP_ROW_ABANDONED) {
        LDAP_TRACE(LDAP_TRC_FLOW, "put_msg_in_table: Cant store msg since abandon issued for msgid %d\n", msgid);
        return LDAP_OTHER;
    }
    if (row->row_request == nullptr && msgid != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "put_msg_in_table: No corresponding request msg found.\n");
        return LDAP_OTHER;
    }
    ldap_msg_table_append_msg(row, msg);
    if (row->row_cursor == nullptr) row->row_cursor = msg;
    // The server answers a request recorded after some rows were retired: it
    // has read their AbandonRequests, so their ids may be handed out again.
    if (table->mt_retired != 0 && msgid != 0 && row->row_seq > table->mt_retired_min)
        release_retired_before(table, row->row_seq);
    if (msgid != 0 && ldap_is_final_msgtype(msg->lm_msgtype)) {
        row->row_flags |= LDAP_ROW_FINAL;
        ldap_bind_barrier_settle(table, msgid, row);
        // Nobody will collect this row (e.g. a search that timed out): drop it now.
        if (row->row_flags & LDAP_ROW_RELEASE_ON_FINAL) ldap_msg_table_release_msgid_direct(table, msgid);
    }
    return LDAP_SUCCESS;
}

int ldap_msg_table_unlink_msg(LDAPMsgTable *table, LDAPMessage *msg) {
    LDAPMsgRow *row = msg != nullptr ? ldap_msg_table_row(table, msg->lm_msgid) : nullptr;
    if (row == nullptr) return 0;
    if (row->row_head == msg) {
        row->row_head = msg->lm_chain;
    } else if (msg->lm_prev != nullptr && msg->lm_prev->lm_chain == msg) {
        msg->lm_prev->lm_chain = msg->lm_chain;
    } else {
        return 0;
    }
    if (msg->lm_chain != nullptr)
        msg->lm_chain->lm_prev = msg->lm_prev;
    else
        row->row_tail = msg->lm_prev;
    if (row->row_cursor == msg) row->row_cursor = msg->lm_chain;
    msg->lm_chain = msg->lm_prev = nullptr;
    return 1;
}

int ldap_get_msg_any(LDAP *ld, LDAPMsgTable *table, int *msgid, int all) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_msg_any: entered\n");
    *msgid = 0;
    unsigned first_unowned = 0;
    for (unsigned i = 1; i < table->mt_size; ++i) {
        LDAPMsgRow *row = ldap_msg_table_stored_row(table, i);
        if (row == nullptr) continue;  // free
        if (row_owned_by_self(row)) {
            if (!(row->row_flags & LDAP_ROW_FINAL) || row->row_cursor != nullptr) {
                LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_msg_any: found a pre-occupied row for this thread, row-id = %d\n",
                           static_cast<int>(i));
                *msgid = static_cast<int>(i);
                return 0;
            }
        } else if (first_unowned == 0 && row_unowned(row) && row->row_request != nullptr) {
            first_unowned = i;
        }
    }
    if (first_unowned != 0) {
        unsigned take = first_unowned;
        // Rotate through unowned rows so one request cannot starve the others.
        if (table->mt_last_any_row != 0 && table->mt_last_any_row != table->mt_size - 1) {
            for (unsigned i = table->mt_last_any_row + 1; i < table->mt_size; ++i) {
                LDAPMsgRow *row = ldap_msg_table_stored_row(table, i);
                if (row != nullptr && row_unowned(row) && row->row_request != nullptr) {
                    take = i;
                    break;
                }
            }
        }
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_msg_any: will take row-id = %d\n", static_cast<int>(take));
        ldap_msg_table_stored_row(table, take)->row_owner = pthread_self();
        table->mt_last_any_row = take;
        *msgid = static_cast<int>(take);
        return 0;
    }
    if (all == 1) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - ldap_get_msg_any: No free row available in table for msgid=LDAP_RES_ANY\n");
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_msg_any: returning msgid=0\n");
    return 0;
}

int verify_msgid_n_acquire_row(LDAP *ld, LDAPMsgTable *table, int *msgid, int all) {
    if (table == nullptr || msgid == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    LDAP_GUARD(guard, &table->mt_mutex);
    if (!guard.ok()) {
        ldap_record(ld, LDAP_LOCK_ERROR);
        return LDAP_LOCK_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "verify_msgid_n_acquire_row: ld(%p) table(%p) msgid(%d)\n", static_cast<void *>(ld),
               static_cast<void *>(table), *msgid);
    int id = *msgid;
    if (id != LDAP_RES_ANY && (id < 0 || static_cast<unsigned>(id) >= table->mt_size)) {
        LDAP_TRACE(LDAP_TRC_ERR, "verify_msgid_n_acquire_row: Bad msgid %d\n", id);
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    if (id != LDAP_RES_ANY) {
        LDAPMsgRow *row = ldap_msg_table_stored_row(table, static_cast<unsigned>(id));  // NULL: a free row
        bool failed = false;
        if (id != 0) {
            if (row == nullptr || row->row_request == nullptr) {
                LDAP_TRACE(LDAP_TRC_ERR, "verify_acquire_row: no request msg present and msgid is non-zero - Error\n");
                failed = true;
            } else if (!row_unowned(row) && !row_owned_by_self(row)) {
                failed = true;
            } else {
                row->row_owner = pthread_self();
                if ((row->row_flags & LDAP_ROW_FINAL) && row->row_cursor == nullptr && row->row_child == nullptr)
                    failed = true;
            }
        } else if (all == 1) {
            LDAP_TRACE(LDAP_TRC_ERR, "verify_acquire_row: LDAP_MSG_ALL asked for msgid=0 - Error\n");
            failed = true;
        }
        if (failed) {
            LDAP_TRACE(LDAP_TRC_ERR, "verify_msgid_n_acquire_row: Unable to lock the row\n");
            ldap_record(ld, LDAP_LOCAL_ERROR);
            return -1;
        }
    } else if (ldap_get_msg_any(ld, table, &id, all) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "verify_msgid_n_acquire_row: No free row available for this thread\n");
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    const LDAPMsgRow *chosen = ldap_msg_table_stored_row(table, static_cast<unsigned>(id));
    if (chosen != nullptr && (chosen->row_flags & LDAP_ROW_ABANDONED)) {
        LDAP_TRACE(LDAP_TRC_ERR, "verify_msgid_n_acquire_row: Abandon initiated on this msgid\n");
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    *msgid = id;
    LDAP_TRACE(LDAP_TRC_FLOW, "verify_msgid_n_acquire_row: returning msgid=%d\n", id);
    return 0;
}
