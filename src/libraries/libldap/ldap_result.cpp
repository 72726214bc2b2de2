// Result retrieval (the collector).  There is no reader thread: a thread
// that needs a response and finds none filed reads the connection itself
// through the PDU reader (ldap_reader.h), one PDU at a time under the
// connection's read mutex, and files the queue into the rows under the
// table mutex.  The table mutex is never held while the socket is read.
// While another thread reads, a collector sleeps on the table's condition
// instead; the reader wakes it after each PDU, and no sleep outlasts the
// collector's own deadline.
#include "ldap_result.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>

#include "ber.h"
#include "ldap_bind_barrier.h"
#include "ldap_clock.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_queue.h"
#include "ldap_referrals.h"
#include "ldap_settings.h"
#include "ldap_trace.h"

namespace {

timeval now_tv() {
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

std::int64_t tv_us(const timeval &t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

// Longest a thread waits for another thread's read before it looks again.
constexpr std::int64_t kFollowerSliceUs = 250000;

// Ends this thread's read of the table's connection.  A failed lock is
// tried once more: a reader left counted would keep every other collector
// of the connection waiting for reads that never come.
void stop_reading(LDAPMsgTable *table) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (guard.ok()) {
            ldap_bind_barrier_reader_end(table);
            return;
        }
    }
}

// Hands out the row's cursor message, if any (table mutex held).
bool take_cursor(LDAPMsgRow *row, LDAPMessage **message) {
    if (row == nullptr || row->row_cursor == nullptr) return false;
    *message = row->row_cursor;
    row->row_cursor = row->row_cursor->lm_chain;
    return true;
}

// Final response in and everything handed out: only a held result or the
// referral outcome can still be delivered (table mutex held).
int deliver_after_final(LDAP *ld, LDAPMsgRow *row, LDAPMessage **message) {
    if (row->row_parent != nullptr || (row->row_referrals == nullptr && row->row_held_result == nullptr)) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    LDAPMessage *out = nullptr;
    if (row->row_referrals == nullptr) {
        out = row->row_held_result;
        row->row_held_result = nullptr;
    } else {
        // A request other than a search whose referral was not followed was
        // carried out nowhere: its result says so (10), not success.
        int code = ldap_referral_unfollowed_code(row->row_request != nullptr ? row->row_request->lm_msgtype : 0);
        if (get_return_error_msg(row->row_request, code, row->row_referrals, &out) != 0) {
            ldap_record(ld, LDAP_NO_MEMORY);
            return -1;
        }
        free_msg(row->row_held_result, 0);
        row->row_held_result = nullptr;
        std::free(row->row_referrals);
        row->row_referrals = nullptr;
    }
    // Appended rather than made the only message: responses already handed
    // out stay linked, so releasing them keeps the list consistent.
    ldap_msg_table_append_msg(row, out);
    *message = out;
    return out->lm_msgtype;
}

// One row of a referral chain.
struct RowRef {
    LDAPMsgTable *table;
    int msgid;
};

// The row's child link: 1 with *child set, 0 when there is none, -1 when the
// table cannot be locked (129 recorded).
int child_of(LDAP *ld, const RowRef &row, RowRef *child) {
    LDAP_GUARD(guard, &row.table->mt_mutex);
    if (!guard.ok()) {
        ldap_record(ld, LDAP_LOCK_ERROR);
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_return_one_msg: returning rc=%d on lock failure.\n", -1);
        return -1;
    }
    LDAPMsgRow *r = ldap_msg_table_row(row.table, row.msgid);
    if (r == nullptr || r->row_child == nullptr) return 0;
    *child = RowRef{r->row_child->lk_table, r->row_child->lk_msgid};
    return 1;
}

// The row's parent link: 1 with *parent set, 0 when there is none, -1 when
// the table cannot be locked (129 recorded).
int parent_of(LDAP *ld, const RowRef &row, RowRef *parent) {
    LDAP_GUARD(guard, &row.table->mt_mutex);
    if (!guard.ok()) {
        ldap_record(ld, LDAP_LOCK_ERROR);
        return -1;
    }
    LDAPMsgRow *r = ldap_msg_table_row(row.table, row.msgid);
    if (r == nullptr || r->row_parent == nullptr) return 0;
    *parent = RowRef{r->row_parent->lk_table, r->row_parent->lk_msgid};
    return 1;
}

// The bottom of a chain of rows as the collector walks it: the leaf, its
// depth below the row asked for, and the row above it when it was reached
// through that row's child link (a child link may lead to a row that does
// not link back).
struct Walk {
    RowRef leaf;
    int depth = 0;
    RowRef above{};
    bool above_known = false;
};

// Follows the child links from the leaf down to the last row of the chain:
// 0, or -1 when a row's link cannot be read.
int descend(LDAP *ld, Walk *w) {
    for (;;) {
        RowRef child{};
        int got = child_of(ld, w->leaf, &child);
        if (got != 1) return got;
        w->above = w->leaf;
        w->above_known = true;
        w->leaf = child;
        ++w->depth;
    }
}

// Makes `parent`, found with parent_row, the leaf.
void climb(Walk *w, const RowRef &parent) {
    w->leaf = parent;
    --w->depth;
    w->above_known = false;
}

// The leaf's parent (depth above 0): 0 with *parent set, or -1.
int parent_row(LDAP *ld, const Walk &w, RowRef *parent) {
    if (w.above_known) {
        *parent = w.above;
        return 0;
    }
    return parent_of(ld, w.leaf, parent) == 1 ? 0 : -1;
}

// What collect_own answers besides a message type, 0 and -1: the row's
// referral is being followed in the child row now linked to it.
constexpr int kFollowed = -2;

// The next response of a row without a child: its type with *msg set, 0 on
// time-out, -1 on failure, kFollowed.  Responses that carry referrals go to
// the referral chaser when `chase` is 1; when chasing one fails, the next
// response is collected; a referral that cannot be decoded fails the row.
int collect_own(LDAP *ld, const RowRef &row, struct timeval *timeout, LDAPMessage **result, int *referral_error,
                int chase, int hoplimit) {
    // The waits for responses and the chases share the time-out.
    LdapDeadline deadline(timeout);
    for (;;) {
        LDAPMessage *msg = nullptr;
        int rc = ldap_get_result(ld, row.msgid, deadline.left(), &msg, row.table);
        if (rc == -1) return -1;
        if (rc == 0) return 0;
        if (msg->lm_msgtype == LDAP_RES_SEARCH_ENTRY || msg->lm_msgtype == LDAP_RES_BIND || chase != 1) {
            *result = msg;
            return rc;
        }
        LDAPMessage *replacement = msg;
        *referral_error = 0;
        int type = look_for_referrals(ld, msg, &replacement, deadline.left(), referral_error, hoplimit);
        if (type > 0) {
            *result = replacement;
            return type;
        }
        if (type == 0) return kFollowed;
        if (*referral_error == LDAP_DECODING_ERROR || *referral_error == LDAP_NO_MEMORY) {
            ldap_record(ld, *referral_error);
            return -1;
        }
        LDAP_TRACE(LDAP_TRC_FLOW,
                   "ldap_return_one_msg: error at referral chasing. Continue with next referral (if any)\n");
    }
}

// After the child row failed with `why`: the referral chaser cleans up
// (the child row, the links, the response that referred) and lists the
// URL.  0, or -1 on a lock failure (129 recorded).
int drop_failed_child(LDAP *ld, const RowRef &parent, const RowRef &child, int why) {
    RowRef linked{};
    int got = child_of(ld, parent, &linked);
    if (got <= 0) return got;
    LDAP_TRACE(LDAP_TRC_FLOW,
               "ldap_return_one_msg: Child entry not NULL after error, calling "
               "cleanup_table_and_references again.\n");
    return ldap_referral_child_failed(ld, parent.table, parent.msgid, child.table, child.msgid, why) == 0 ? 0 : -1;
}

// Moves `*msg`, a response of the child row, into the parent row: 1 when it
// is now the parent's response to hand on, 0 when the parent has to look
// again, -1 on a lock failure (129 recorded).
int lift_msg(LDAP *ld, LDAPMessage **msg, const RowRef &child, const RowRef &parent, int *referral_error) {
    {
        LDAP_GUARD(guard, &child.table->mt_mutex);
        if (!guard.ok()) {
            ldap_record(ld, LDAP_LOCK_ERROR);
            return -1;
        }
        ldap_msg_table_unlink_msg(child.table, *msg);
    }
    int released = ldap_msg_table_release_if_finished(child.table, child.msgid);
    return merge_child_msg(msg, parent.table, parent.msgid, released, referral_error) == 1 ? 1 : 0;
}

}  // namespace

int ldap_msg_table_get_message(LDAP *ld, LDAPMsgTable *table, int *msgid, struct timeval *timeout,
                               LDAPMessage **message) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msg_table_get_message entered: %p %lu %p\n", static_cast<void *>(table),
               static_cast<unsigned long>(msgid != nullptr ? *msgid : 0), static_cast<void *>(message));
    if (table == nullptr || message == nullptr || msgid == nullptr || *msgid < 0) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    *message = nullptr;
    const int id = *msgid;
    ldap_record(ld, LDAP_SUCCESS);
    // Every wait of this call, for data or for another thread's read, ends
    // by this deadline.
    const std::int64_t deadline = timeout != nullptr ? ldap_monotonic_us() + ldap_timeval_us(*timeout) : 0;
    int rc = -1;
    bool reading = false;  // this thread is the connection's reader
    for (bool first = true;; first = false) {
        {
            LDAP_GUARD(guard, &table->mt_mutex);
            if (!guard.ok()) {
                if (reading) stop_reading(table);
                ldap_record(ld, LDAP_LOCK_ERROR);
                return -1;
            }
            if (reading) {
                reading = false;
                ldap_bind_barrier_reader_end(table);
            }
            // Row pointers are re-read under the mutex each time: growth
            // replaces the rows.
            LDAPMsgRow *row = ldap_msg_table_row(table, id);
            if (row == nullptr) {
                ldap_record(ld, LDAP_PARAM_ERROR);
                return -1;
            }
            if (first && (row->row_flags & LDAP_ROW_FINAL) && row->row_cursor == nullptr) {
                rc = deliver_after_final(ld, row, message);
                break;
            }
            if (!take_cursor(row, message)) {
                flush_queue(table);
                row = ldap_msg_table_row(table, id);
                take_cursor(row, message);
            }
            if (*message != nullptr) {
                rc = (*message)->lm_msgtype;
                break;
            }
            const std::int64_t now = ldap_monotonic_us();
            if (!first && timeout != nullptr && now > deadline) {
                rc = 0;
                break;
            }
            // Released under us (abandoned, or released as its final response
            // was filed): nothing more will arrive for this id.
            // Abandoned meanwhile (by another thread): its responses are
            // refused, so waiting on would never end.
            if (id != 0 && (!(row->row_flags & LDAP_ROW_IN_USE) || (row->row_flags & LDAP_ROW_ABANDONED))) {
                ldap_record(ld, LDAP_PARAM_ERROR);
                return -1;
            }
            if (table->mt_readers != 0) {
                // Another thread reads the connection and files what it
                // reads; it wakes us when it stops.  The slice bounds the
                // wait for a wake-up that never comes (a lock failure, an
                // abandon by another thread).
                std::int64_t until = now + kFollowerSliceUs;
                if (timeout != nullptr && deadline < until) until = deadline;
                if (ldap_msg_table_wait(table, until) != 0) {
                    ldap_record(ld, LDAP_LOCK_ERROR);
                    return -1;
                }
                continue;
            }
            ldap_bind_barrier_reader_begin(table);
            reading = true;
        }
        // Reads for other ids come back early; later rounds wait only for
        // what is left of the caller's time-out, so the call as a whole
        // ends within it.  The first round passes it unchanged, so a bad
        // value still fails the wait.
        timeval left{};
        struct timeval *wait = timeout;
        if (!first && timeout != nullptr) {
            left = ldap_us_timeval(deadline - ldap_monotonic_us());
            wait = &left;
        }
        int got = ldap_get_msg(ld, table->mt_conn, wait, id);
        if (got != 1 && got != 0) {
            reading = false;
            stop_reading(table);
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_get_message: soc_err=%d\n", got);
            if (got != LDAP_GETMSG_UNSOLICITED) {
                // Memory, lock and secure-layer failures keep their own codes,
                // and a lost connection the reason the reader gave.
                int cur = ldap_get_thread_error_code(ld);
                if (cur != LDAP_NO_MEMORY && cur != LDAP_LOCK_ERROR && cur != LDAP_SSL_HANDSHAKE_FAILED &&
                    cur != LDAP_SERVER_DOWN)
                    ldap_record(ld, LDAP_SERVER_DOWN);
            }
            return -1;
        }
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msg_table_get_message: returning rc=%d\n", rc);
    return rc;
}

int ldap_get_result(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **message, LDAPMsgTable *table) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_result: entered with msgid(%d), all(%d)\n", msgid, LDAP_MSG_ONE);
    return ldap_msg_table_get_message(ld, table, &msgid, timeout, message);
}

int ldap_return_one_msg(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, LDAPMsgTable *table,
                        int *referral_error, int chase, int hoplimit) {
    if (result != nullptr) *result = nullptr;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_return_one_msg: entered\n");
    if (result == nullptr || table == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    // The row's referrals form a chain of rows linked parent to child; the
    // responses come from the last row of the chain (the leaf) and are
    // lifted, one link at a time, into the row asked for.  A referral found
    // at the leaf links a new leaf below it; a leaf that fails is dropped
    // and its parent becomes the leaf.  All of it is one loop, however long
    // the chain: the stack does not grow with the hops.
    // Every wait of the walk, however many rows it visits, shares the time-out.
    LdapDeadline deadline(timeout);
    Walk w;
    w.leaf = RowRef{table, msgid};
    if (descend(ld, &w) != 0) return -1;
    for (;;) {
        LDAPMessage *msg = nullptr;
        int rc = collect_own(ld, w.leaf, deadline.left(), &msg, referral_error, chase, hoplimit - w.depth);
        if (rc == 0) return 0;
        if (rc == kFollowed) {
            if (descend(ld, &w) != 0) return -1;
            continue;
        }
        if (rc == -1) {
            // The leaf failed: its parent drops it and looks again; the row
            // asked for fails.
            if (w.depth == 0) return -1;
            const int why = ldap_get_thread_error_code(ld);
            RowRef parent{};
            if (parent_row(ld, w, &parent) != 0 || drop_failed_child(ld, parent, w.leaf, why) != 0) return -1;
            climb(&w, parent);
            if (descend(ld, &w) != 0) return -1;
            continue;
        }
        // Lift the message towards the top until a row keeps it.
        while (w.depth > 0 && msg != nullptr) {
            RowRef parent{};
            if (parent_row(ld, w, &parent) != 0) return -1;
            int lifted = lift_msg(ld, &msg, w.leaf, parent, referral_error);
            if (lifted == -1) return -1;
            if (lifted == 0) msg = nullptr;
            climb(&w, parent);
        }
        if (msg != nullptr) {
            *result = msg;
            rc = msg->lm_msgtype;
            LDAP_TRACE(LDAP_TRC_FLOW, "ldap_return_one_msg: rc=%d\n", rc);
            return rc;
        }
        // Kept by the row it reached: collection goes on there (and below
        // it, should it still have a child).
        if (descend(ld, &w) != 0) return -1;
    }
}

int ldap_return_all_msgs(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **result, LDAPMsgTable *table,
                         int *referral_error, int chase, int hoplimit) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_return_all_msgs: entered\n");
    if (result == nullptr || table == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    *result = nullptr;
    // The caller's time-out goes to the first wait unchanged (a malformed one
    // must fail there); later waits get what is left of it.
    timeval budget{};
    timeval last{};
    if (timeout != nullptr) {
        budget = *timeout;
        last = now_tv();
    }
    LDAPMessage *first = nullptr;
    for (;;) {
        LDAPMessage *msg = nullptr;
        int rc = ldap_return_one_msg(ld, msgid, timeout != nullptr ? &budget : nullptr, &msg, table, referral_error,
                                     chase, hoplimit);
        if (rc == -1) {
            ldap_msg_table_release_parent_link(ld, table, msgid);
            *result = nullptr;
            LDAP_TRACE(LDAP_TRC_FLOW, "ldap_return_all_msgs: rc=%d\n", rc);
            return -1;
        }
        if (rc == 0) break;
        if (first == nullptr) first = msg;
        if (is_last_msg(msg)) {
            LDAP_GUARD(guard, &table->mt_mutex);
            if (!guard.ok()) {
                ldap_record(ld, LDAP_LOCK_ERROR);
                return -1;
            }
            LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
            LDAPMessage *chain = row != nullptr && row->row_head != nullptr ? row->row_head : msg;
            LDAPMessage *tail = chain;
            while (tail->lm_chain != nullptr) tail = tail->lm_chain;
            *result = chain;
            rc = tail->lm_msgtype;
            LDAP_TRACE(LDAP_TRC_FLOW, "ldap_return_all_msgs: rc=%d\n", rc);
            return rc;
        }
        if (timeout != nullptr) {
            timeval now = now_tv();
            std::int64_t spent = tv_us(now) - tv_us(last);
            if (spent < 0) {
                LDAP_TRACE(LDAP_TRC_ERR,
                           "Error - gettimeofday() system call returned an incorrect value. The current time "
                           "(%ld.%06ld) is less than the start time (%ld.%06ld)\n",
                           static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec),
                           static_cast<long>(last.tv_sec), static_cast<long>(last.tv_usec));
                spent = 0;
            }
            last = now;
            std::int64_t left = tv_us(budget) - spent;
            if (left <= 0) break;
            budget.tv_sec = static_cast<time_t>(left / 1000000);
            budget.tv_usec = static_cast<suseconds_t>(left % 1000000);
        }
    }
    // Time-out: what this call collected is handed out again next time.
    if (first != nullptr) {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (guard.ok()) {
            LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
            if (row != nullptr) row->row_cursor = first;
        }
    }
    *result = nullptr;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_return_all_msgs: rc=%d\n", 0);
    return 0;
}

int ldap_result_int(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result_int\n");
    // Each way out records its own outcome, so the record is written once
    // on the way in (success, below) rather than first set to a failure.
    if (msgid < LDAP_RES_ANY || ld == nullptr || result == nullptr || ldap_servers_head(ld) == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_result: Invalid parameter - msgid(%d), ld(%p), result(%p), ld->ld_servers(%p)\n",
                   msgid, static_cast<void *>(ld), static_cast<void *>(result),
                   ld != nullptr ? static_cast<void *>(ldap_servers_head(ld)) : nullptr);
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    *result = nullptr;
    LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr || lc->lc_table == nullptr) {
        ldap_record(ld, lc == nullptr ? LDAP_LOCK_ERROR : LDAP_PARAM_ERROR);
        return -1;
    }
    LDAPMsgTable *table = lc->lc_table;
    if (verify_msgid_n_acquire_row(ld, table, &msgid, all) != 0) return -1;
    ldap_record(ld, LDAP_SUCCESS);

    LDAPSettings settings;
    if (ldap_settings(ld, &settings) != 0) return -1;
    const int chase_opt = settings.referrals, hop_opt = settings.hoplimit;

    // The referral settings of a request are those in force when it is first
    // collected.
    int chase = 0, hoplimit = 0;
    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) {
            ldap_record(ld, LDAP_LOCK_ERROR);
            return -1;
        }
        LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
        if (row == nullptr) {
            ldap_record(ld, LDAP_PARAM_ERROR);
            return -1;
        }
        if (!(row->row_flags & LDAP_ROW_REFSET)) {
            if (chase_opt != 0)
                row->row_flags |= LDAP_ROW_CHASE;
            else
                row->row_flags &= ~LDAP_ROW_CHASE;
            row->row_hoplimit = hop_opt;
            row->row_flags |= LDAP_ROW_REFSET;
        }
        chase = (row->row_flags & LDAP_ROW_CHASE) ? 1 : 0;
        hoplimit = row->row_hoplimit;
    }

    int referral_error = 0;
    if (all != LDAP_MSG_ONE)
        return ldap_return_all_msgs(ld, msgid, timeout, result, table, &referral_error, chase, hoplimit);
    int rc = ldap_return_one_msg(ld, msgid, timeout, result, table, &referral_error, chase, hoplimit);
    if (rc > 0 && *result != nullptr) (*result)->lm_flags |= LDAP_MSG_SINGLE;
    return rc;
}

int ldap_result(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result) {
    if (timeout == nullptr)
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result entered ld(%p), msgid(%d), all(%d), timeout(NULL), result(%p)\n",
                   static_cast<void *>(ld), msgid, all, static_cast<void *>(result));
    else
        LDAP_TRACE(LDAP_TRC_FLOW,
                   "ldap_result entered ld(%p), msgid(%d), all (%d), timeout(tv_sec=%d, tv_usec=%d), result(%p)\n",
                   static_cast<void *>(ld), msgid, all, static_cast<int>(timeout->tv_sec),
                   static_cast<int>(timeout->tv_usec), static_cast<void *>(result));
    if (result != nullptr) *result = nullptr;
    int rc;
    {
        OperationScope op(ld);
        // A refused start is an error, never a message type: the handle may be
        // invalid or being released, so nothing is recorded on it.
        if (op.rc() != 0) return -1;
        rc = ldap_result_int(ld, msgid, all, timeout, result);
        if (rc == 0) ldap_record(ld, LDAP_TIMEOUT);
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result returning resulttype=%d\n", rc);
    return rc;
}
