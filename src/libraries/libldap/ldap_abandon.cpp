// Abandon: the AbandonRequest and the trimming of the abandoned row.
//
// The row's table mutex is not held while the AbandonRequest is written:
// sending takes that mutex itself (to record the request and hand out its
// id), and no table mutex is ever held across a socket write.  The row is
// flagged first, so from then on no response is filed into it, and it is
// trimmed once the request has gone out.
#include "ldap_abandon.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdlib>

#include "ber.h"
#include "ldap_bind_barrier.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_request.h"
#include "ldap_table.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

int encode_abandon(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    return fber_printf(ber, "{iti", msgid, LDAP_REQ_ABANDON, *static_cast<const int *>(ctx));
}

// Writes an AbandonRequest for `abandoned` on the table's connection.  It has
// no response, so its own id is released as soon as it has been written.
int send_abandon_request(LDAP *ld, LDAPMsgTable *table, int abandoned, LDAPControl **ctrls,
                         struct timeval *timeout = nullptr) {
    if (table->mt_conn == nullptr) return ldap_record(ld, LDAP_ENCODING_ERROR);
    int id = -1;
    int rc = ldap_send_request(ld, table->mt_conn, LDAP_REQ_ABANDON, encode_abandon, &abandoned, ctrls, timeout, &id,
                               "abandon_table_row: NULL server connection\n");
    if (rc == 0) ldap_msg_table_release_msgid(table, id);
    return rc;
}

// Releases every response not yet handed out; the responses before the
// cursor stay with their holders.  The request record stays in the row (and
// goes with it): collection checks for a request before it looks at the
// abandon flag, and an abandoned row must answer "abandoned" (89) to a
// later ldap_result, not "no request".  mt_mutex held.
void drop_undelivered(LDAPMsgRow *row) {
    LDAPMessage *cursor = row->row_cursor;
    if (cursor == nullptr) return;
    LDAPMessage *before = cursor->lm_prev;
    if (before == nullptr || cursor == row->row_head) {
        row->row_head = row->row_tail = nullptr;
    } else {
        before->lm_chain = nullptr;
        row->row_tail = before;
    }
    cursor->lm_prev = nullptr;
    row->row_cursor = nullptr;
    free_msg(cursor, 1);
}

// Longest the AbandonRequests of a timed-out chain may wait to be written:
// the caller's time is already used up.
constexpr long kChainAbandonWriteUs = 200000;

}  // namespace

int ldap_abandon(LDAP *ld, int msgid) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon: ld(%p) msgid=%d\n", static_cast<void *>(ld), msgid);
    OperationScope op(ld);
    if (op.rc() != 0) return -1;
    if (msgid <= 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_abandon: bad msgid\n");
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    int rc = ldap_abandon_ext_direct(ld, msgid, nullptr);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon: rc=%d\n", rc);
    return rc == 0 ? 0 : -1;
}

int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon_ext ld(%p) msgid(%d) serverctrls(%p) clientctrls(%p)\n",
               static_cast<void *>(ld), msgid, static_cast<void *>(sctrls), static_cast<void *>(cctrls));
    OperationScope op(ld);
    if (op.rc() != 0) return LDAP_PARAM_ERROR;
    int rc;
    if (msgid <= 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Bad msgid (%d)\n", msgid);
        rc = ldap_record(ld, LDAP_PARAM_ERROR);
    } else {
        int copied = 0;
        rc = ldap_update_controls(ld, &sctrls, cctrls, &copied);
        if (rc == 0) rc = ldap_abandon_ext_direct(ld, msgid, sctrls);
        if (copied) ldap_controls_free(sctrls);
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon_ext: returning rc=%d\n", rc);
    return rc;
}

int ldap_abandon_ext_direct(LDAP *ld, int msgid, LDAPControl **ctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon_ext_direct\n");
    ldap_record(ld, 0);
    LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr || lc->lc_table == nullptr) return ldap_record(ld, LDAP_ENCODING_ERROR);
    return abandon_table_row(ld, lc->lc_table, msgid, ctrls);
}

int abandon_table_row(LDAP *ld, LDAPMsgTable *table, int msgid, LDAPControl **ctrls) {
    LDAPMsgTable *child_table = nullptr;
    int child_msgid = 0;
    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
        LDAPMsgRow *row = msgid > 0 ? ldap_msg_table_row(table, msgid) : nullptr;
        if (row == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "abandon_table_row: bad msgid. ld(%p) table(%p), msgid(%d)\n",
                       static_cast<void *>(ld), static_cast<void *>(table), msgid);
            return ldap_record(ld, LDAP_PARAM_ERROR);
        }
        if (!(row->row_flags & LDAP_ROW_IN_USE)) {
            LDAP_TRACE(LDAP_TRC_ERR, "abandon_table_row: No outstanding request for given msgid=%d\n", msgid);
            return ldap_record(ld, LDAP_PARAM_ERROR);
        }
        if (row->row_flags & LDAP_ROW_ABANDONED) {
            LDAP_TRACE(LDAP_TRC_ERR, "abandon_table_row: msgid=%d is already abandoned\n", msgid);
            return ldap_record(ld, LDAP_PARAM_ERROR);
        }
        row->row_flags |= LDAP_ROW_ABANDONED;
        // Its response will never be filed: a bind waiting for it may go.
        ldap_bind_barrier_settle(table, msgid, row);

        if (row->row_flags & LDAP_ROW_FINAL) {
            // The server is done with it: only what was not handed out is left.
            if (row->row_cursor == nullptr) {
                LDAP_TRACE(LDAP_TRC_ERR, "abandon_table_row: All msgs are already returned for this msgid=%d\n", msgid);
                return ldap_record(ld, LDAP_PARAM_ERROR);
            }
            drop_undelivered(row);
            return 0;
        }
    }

    int rc = send_abandon_request(ld, table, msgid, ctrls);
    if (rc != 0) return rc;

    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
        // Growth may have moved the rows while the mutex was free.
        LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
        if (row != nullptr && (row->row_flags & LDAP_ROW_ABANDONED)) {
            drop_undelivered(row);
            if (row->row_child != nullptr) {
                child_table = row->row_child->lk_table;
                child_msgid = row->row_child->lk_msgid;
            }
        }
    }
    if (child_table != nullptr) {
        // The child's outcome does not change this row's: it is abandoned.
        abandon_table_row(ld, child_table, child_msgid, ctrls);
        ldap_record(ld, 0);
    }
    return 0;
}

namespace {

// After an AbandonRequest for `msgid` was (or could not be) sent: the row is
// retired, or released on a dead connection (nothing more can be filed).  A
// referral connection holding too many retired rows belongs to a server
// that has not answered for long: it is given up, and its retired rows go.
void retire_row(LDAP *ld, LDAPMsgTable *table, int msgid) {
    LDAPConn *lc = table->mt_conn;
    bool too_many = false;
    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) return;
        if (lc == nullptr || ldap_conn_is_dead(lc)) {
            ldap_msg_table_release_msgid_direct(table, msgid);
            ldap_msg_table_release_retired(table);
            return;
        }
        too_many = ldap_msg_table_retire_msgid(table, msgid) > table->mt_retired_cap;
    }
    if (!too_many || lc == ld->ld_defconn) return;
    LDAP_TRACE(LDAP_TRC_ERR, "ldap_abandon_timed_out_chain: abandoned requests unanswered, connection %p given up\n",
               static_cast<void *>(lc));
    ldap_conn_fail(lc);
    // Tell the server at once, so that it drops what it still works on; the
    // descriptor is closed with the connection.
    ::shutdown(lc->lc_sb.sb_sd, SHUT_RDWR);
    LDAP_GUARD(guard, &table->mt_mutex);
    if (guard.ok()) ldap_msg_table_release_retired(table);
}

}  // namespace

int ldap_abandon_timed_out_chain(LDAP *ld, int msgid) {
    LDAPConn *lc = get_default_connection(ld);
    LDAPMsgTable *table = lc != nullptr ? lc->lc_table : nullptr;
    if (table == nullptr || msgid <= 0) return 0;
    for (bool root = true; table != nullptr; root = false) {
        LDAPMsgTable *child_table = nullptr;
        int child_msgid = 0;
        bool finished = false;
        {
            LDAP_GUARD(guard, &table->mt_mutex);
            if (!guard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
            LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
            if (row == nullptr || !(row->row_flags & LDAP_ROW_IN_USE)) return root ? 0 : 1;
            if (root && (row->row_child == nullptr || !pthread_equal(row->row_owner, pthread_self()))) return 0;
            if (row->row_child != nullptr) {
                child_table = row->row_child->lk_table;
                child_msgid = row->row_child->lk_msgid;
                std::free(row->row_child);
                row->row_child = nullptr;
            }
            finished = (row->row_flags & LDAP_ROW_FINAL) != 0;
            if (finished) {
                // The server is done with the id: it may be handed out again.
                ldap_msg_table_release_msgid_direct(table, msgid);
            } else if (root) {
                // The caller's own server is still working on it and will
                // end it with a final response, which releases the row.
                row->row_flags |= LDAP_ROW_RELEASE_ON_FINAL;
            }
        }
        if (!finished && !root) {
            LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon_timed_out_chain: abandoning msgid %d of table %p\n", msgid,
                       static_cast<void *>(table));
            // Best effort: a connection that cannot take it is dead or about
            // to be, and its server stops then anyway.
            timeval write_timeout{0, static_cast<suseconds_t>(kChainAbandonWriteUs)};
            (void)send_abandon_request(ld, table, msgid, nullptr, &write_timeout);
            retire_row(ld, table, msgid);
        }
        table = child_table;
        msgid = child_msgid;
    }
    return 1;
}
