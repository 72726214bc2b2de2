// Per-connection bind barrier: a BindRequest goes on the wire alone.  See
// ldap_bind_barrier.h for the rules.
#include "ldap_bind_barrier.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "ldap_clock.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_queue.h"
#include "ldap_reader.h"
#include "ldap_trace.h"

namespace {

// Longest a waiter sleeps, or reads, before it looks at the barrier again.
// It bounds the delay when the count drops without a response arriving (an
// abandon, a release) while the waiter sits in a read of its own.
constexpr std::int64_t kSliceUs = 100000;

// Table mutex held.
void wake(LDAPMsgTable *table) LDAP_REQUIRES(table->mt_mutex) {
    if (table->mt_gate_waiters != 0) pthread_cond_broadcast(&table->mt_gate_cond);
}

// Ends the bind claim of `msgid`, if it holds it (table mutex held).
void unclaim(LDAPMsgTable *table, int msgid) LDAP_REQUIRES(table->mt_mutex) {
    if (msgid == 0 || table->mt_bind_msgid != msgid) return;
    table->mt_bind_msgid = 0;
    LDAP_TRACE(LDAP_TRC_FLOW, "bind barrier: bind msgid %d done, table %p open again\n", msgid,
               static_cast<void *>(table));
    wake(table);
}

// Sleeps on the barrier's condition until `until_us` (monotonic clock) at
// the latest.  0, or the pthread error.
int timed_wait(LDAPMsgTable *table, std::int64_t until_us) LDAP_REQUIRES(table->mt_mutex) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(until_us / 1000000);
    ts.tv_nsec = static_cast<long>(until_us % 1000000) * 1000;
    table->mt_gate_waiters++;
    int rc = pthread_cond_timedwait(&table->mt_gate_cond, &table->mt_mutex, &ts);
    table->mt_gate_waiters--;
    if (rc == ETIMEDOUT) return 0;
    if (rc != 0) LDAP_TRACE(LDAP_TRC_ERR, "bind barrier: pthread_cond_timedwait failed, errno %d\n", rc);
    return rc;
}

// One request on its way through the barrier.
struct Entry {
    LDAP *ld;
    LDAPMsgTable *table;
    LDAPConn *lc;
    LDAPMessage *request;
    int id;
    bool bind;
    bool counted;           // expects a response: counted, and may have to wait
    bool limited;           // a time-out was given
    std::int64_t deadline;  // monotonic, when limited
    bool waited;            // has waited at least once
};

// Gives up: ends the entry's bind claim, if any, and records `code`.
// Table mutex held.
int refuse(const Entry &e, int code) LDAP_REQUIRES(e.table->mt_mutex) {
    unclaim(e.table, e.id);
    return ldap_record(e.ld, code);
}

// The row must still be given out and not abandoned: 0, else the code
// recorded.  Table mutex held.
int check_row(const Entry &e, const LDAPMsgRow *row) LDAP_REQUIRES(e.table->mt_mutex) {
    if (row == nullptr || e.id == 0 || !(row->row_flags & LDAP_ROW_IN_USE)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_send_message: msgid %d was not given out by this table\n", e.id);
        return ldap_record(e.ld, LDAP_PARAM_ERROR);
    }
    if (row->row_flags & LDAP_ROW_ABANDONED) {
        LDAP_TRACE(LDAP_TRC_ERR, "bind barrier: msgid %d abandoned before it was sent\n", e.id);
        return refuse(e, LDAP_PARAM_ERROR);
    }
    return 0;
}

// May the request go now?  A bind claims a free table on the way (new
// requests wait from then on) and goes once nothing is outstanding.  On a
// dead connection nothing will arrive, so everything passes; the write
// reports 81.  Table mutex held.
bool may_pass(const Entry &e) LDAP_REQUIRES(e.table->mt_mutex) {
    if (!e.counted || e.lc == nullptr || ldap_conn_is_dead(e.lc)) return true;
    if (!e.bind) return e.table->mt_bind_msgid == 0 && !e.table->mt_layer_hold;
    if (e.table->mt_bind_msgid == 0) {
        e.table->mt_bind_msgid = e.id;
        LDAP_TRACE(LDAP_TRC_FLOW, "bind barrier: bind msgid %d claims table %p, %u outstanding\n", e.id,
                   static_cast<void *>(e.table), e.table->mt_outstanding);
    }
    return e.table->mt_bind_msgid == e.id && e.table->mt_outstanding == 0;
}

// may_pass, and again after filing the queue: responses read (by us or
// anyone) but not yet filed may be the ones that end the wait.  Filing
// moves no rows.  Table mutex held.
bool try_pass(const Entry &e) LDAP_REQUIRES(e.table->mt_mutex) {
    if (may_pass(e)) return true;
    flush_queue(e.table);
    return may_pass(e);
}

// Records the request in its row and counts it among the outstanding ones
// (the bind itself is covered by its claim, not by the count): 0.  Table
// mutex held.
int let_through(const Entry &e, LDAPMsgRow *row) LDAP_REQUIRES(e.table->mt_mutex) {
    row->row_request = e.request;
    row->row_seq = ++e.table->mt_recorded;
    if (e.counted && !e.bind) {
        row->row_flags |= LDAP_ROW_OUTSTANDING;
        e.table->mt_outstanding++;
    }
    // Reads in slices recorded time-outs on the way.
    if (e.waited) ldap_record(e.ld, LDAP_SUCCESS);
    return 0;
}

// Reads the connection for up to `until` as its reader (counted in
// mt_readers; the table mutex is not held).  0 to look at the barrier again;
// on a failed read the reader count and the claim are dropped and the
// failure recorded and returned (81 when the read left no better code).
int read_slice(const Entry &e, std::int64_t until) {
    std::int64_t left = until - ldap_monotonic_us();
    if (left < 0) left = 0;
    timeval slice{};
    slice.tv_sec = static_cast<time_t>(left / 1000000);
    slice.tv_usec = static_cast<suseconds_t>(left % 1000000);
    int got = ldap_get_msg(e.ld, e.lc, &slice);
    if (got == 1 || got == 0) return 0;

    int code = ldap_get_thread_error_code(e.ld);
    LDAP_GUARD(again, &e.table->mt_mutex);
    if (again.ok()) {
        ldap_bind_barrier_reader_end(e.table);
        unclaim(e.table, e.id);
    }
    if (code == LDAP_SSL_HANDSHAKE_FAILED) return code;  // recorded with the secure layer's reason
    if (code == LDAP_SUCCESS || code == LDAP_TIMEOUT) code = LDAP_SERVER_DOWN;
    return ldap_record(e.ld, code);
}

}  // namespace

int ldap_bind_barrier_init(LDAPMsgTable *table) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) return rc;
    // Slices are measured on the monotonic clock, immune to clock changes.
    rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(&table->mt_gate_cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

void ldap_bind_barrier_destroy(LDAPMsgTable *table) {
    int rc = pthread_cond_destroy(&table->mt_gate_cond);
    if (rc != 0) LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_free: pthread_cond_destroy failed, errno %d\n", rc);
}

void ldap_bind_barrier_settle(LDAPMsgTable *table, int msgid, LDAPMsgRow *row) {
    if (table == nullptr || row == nullptr) return;
    if (row->row_flags & LDAP_ROW_OUTSTANDING) {
        row->row_flags &= ~LDAP_ROW_OUTSTANDING;
        if (table->mt_outstanding > 0) table->mt_outstanding--;
        // Only a claiming bind waits for the count to reach 0.
        if (table->mt_outstanding == 0 && table->mt_bind_msgid != 0) wake(table);
    }
    unclaim(table, msgid);
}

int ldap_bind_barrier_hold(LDAPMsgTable *table, bool on) {
    if (table == nullptr) return 0;
    LDAP_GUARD(guard, &table->mt_mutex);
    if (!guard.ok()) return LDAP_LOCK_ERROR;
    table->mt_layer_hold = on;
    LDAP_TRACE(LDAP_TRC_FLOW, "bind barrier: table %p %s for a security layer\n", static_cast<void *>(table),
               on ? "held" : "open again");
    if (!on) wake(table);
    return 0;
}

void ldap_bind_barrier_reader_begin(LDAPMsgTable *table) { table->mt_readers++; }

void ldap_bind_barrier_reader_end(LDAPMsgTable *table) {
    if (table->mt_readers > 0) table->mt_readers--;
    // Nobody reads now: a waiter has to, or responses it waits for sit unread.
    if (table->mt_readers == 0) wake(table);
}

int ldap_msg_table_wait(LDAPMsgTable *table, std::int64_t until_us) { return timed_wait(table, until_us); }

void ldap_msg_table_wake_waiters(LDAPMsgTable *table) {
    if (table == nullptr) return;
    LDAP_GUARD(guard, &table->mt_mutex);
    // Waiters also look at the dead flag after every slice, so a failed lock
    // only delays them.
    if (guard.ok()) wake(table);
}

int ldap_bind_barrier_enter(LDAP *ld, LDAPMsgTable *table, LDAPMessage *request, struct timeval *timeout) {
    Entry e{ld, table, table->mt_conn, request, request->lm_msgid, request->lm_msgtype == LDAP_REQ_BIND,
            // Requests without any response must never wait: nothing would end it.
            request->lm_msgtype != LDAP_REQ_ABANDON && request->lm_msgtype != LDAP_REQ_UNBIND, timeout != nullptr, 0,
            false};
    if (e.limited) {
        std::int64_t us = static_cast<std::int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec;
        e.deadline = ldap_monotonic_us() + (us > 0 ? us : 0);
    }
    bool reading = false;  // counted in mt_readers for a read of our own
    for (;;) {
        LDAP_GUARD(guard, &e.table->mt_mutex);
        if (!guard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
        if (reading) {
            reading = false;
            ldap_bind_barrier_reader_end(e.table);
        }
        LDAPMsgRow *row = ldap_msg_table_row(e.table, e.id);
        int rc = check_row(e, row);
        if (rc != 0) return rc;
        if (try_pass(e)) return let_through(e, row);

        const std::int64_t now = ldap_monotonic_us();
        if (e.limited && now >= e.deadline) {
            LDAP_TRACE(LDAP_TRC_ERR, "bind barrier: msgid %d timed out waiting to be sent\n", e.id);
            return refuse(e, LDAP_TIMEOUT);
        }
        if (!e.waited)
            LDAP_TRACE(LDAP_TRC_FLOW, "bind barrier: msgid %d waits, bind msgid %d, %u outstanding\n", e.id,
                       e.table->mt_bind_msgid, e.table->mt_outstanding);
        e.waited = true;
        std::int64_t until = now + kSliceUs;
        if (e.limited && e.deadline < until) until = e.deadline;
        // Before the first write the connection may still be opening, and
        // there is nothing to read yet.  While a bind's security layer is
        // on its way nothing is read either: what comes next belongs to the
        // layer, and its installation needs the read mutex.
        if (e.table->mt_readers != 0 || e.table->mt_layer_hold || e.lc == nullptr || !ldap_conn_has_written(e.lc)) {
            if (timed_wait(e.table, until) != 0) return refuse(e, LDAP_LOCK_ERROR);
            continue;
        }
        // Nobody reads: read one PDU (or a slice's worth of nothing) for
        // whoever it is, so outstanding requests can finish.
        ldap_bind_barrier_reader_begin(e.table);
        reading = true;
        guard.unlock();
        rc = read_slice(e, until);
        if (rc != 0) return rc;
    }
}
