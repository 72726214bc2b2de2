// URL search.  For the default connection's server the search is an
// ordinary request.  For another server the request is sent there and tied,
// as a referral would be, to a parent entry on the default connection: the
// caller waits on the parent's id and receives the other server's responses
// through the merge of child messages (ldap_referrals.h).
#include "ldap_usearch.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ber_alloc.h"
#include "ldap_abandon.h"
#include "ldap_clock.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_referrals.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_settings.h"
#include "ldap_table.h"
#include "ldap_tags.h"
#include "ldap_trace.h"
#include "ldap_url.h"

namespace {

struct SearchCtx {
    const LDAPURLDesc *lud;
    int attrsonly;
};

// The URL's SearchRequest up to its controls (a URL search sends none):
// 0, -1 (83) or 87.
int encode_search(LDAP *ld, BerElement *ber, int msgid, const void *ctx) {
    const auto *c = static_cast<const SearchCtx *>(ctx);
    // An unreadable handle sends the limits as none and dereferencing as never.
    LDAPSettings settings;
    if (ldap_settings(ld, &settings) != 0) settings = LDAPSettings{};
    const int deref = settings.deref, sizelimit = settings.sizelimit, timelimit = settings.timelimit;
    if (fber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, c->lud->lud_dn != nullptr ? c->lud->lud_dn : "",
                    c->lud->lud_scope, deref, sizelimit, timelimit, c->attrsonly) == -1)
        return -1;
    if (put_filter(ber, c->lud->lud_filter, 0) != 0) return LDAP_FILTER_ERROR;
    if (fber_printf(ber, "{v}}", c->lud->lud_attrs) == -1) return -1;
    return 0;
}

// The parent entry's part of a search on another server: its id in the
// default connection's table, a copy of the request, the placeholder and
// the two links; released on every exit that does not hand it to the rows.
struct Parent {
    LDAPMsgTable *table = nullptr;
    int msgid = -1;
    LDAPMessage *request = nullptr;
    LDAPMessage *placeholder = nullptr;
    LDAPRowLink *down = nullptr;
    LDAPRowLink *up = nullptr;

    ~Parent() {
        if (msgid > 0) ldap_msg_table_release_msgid(table, msgid);
        free_msg(request, 0);
        free_msg(placeholder, 0);
        std::free(down);
        std::free(up);
    }
};

struct UrlDesc {
    LDAPURLDesc *lud = nullptr;
    ~UrlDesc() { ldap_free_urldesc(lud); }
};

// After a failed collection: a finished parent whose child is gone and that
// has nothing left to hand out is released (nobody holds its id now).
void release_failed_parent(LDAP *ld, int msgid) {
    LDAPConn *def = get_default_connection(ld);
    if (def == nullptr || def->lc_table == nullptr) return;
    LDAP_GUARD(guard, &def->lc_table->mt_mutex);
    if (!guard.ok()) return;
    LDAPMsgRow *row = ldap_msg_table_row(def->lc_table, msgid);
    if (row == nullptr || !(row->row_flags & LDAP_ROW_IN_USE) || !(row->row_flags & LDAP_ROW_FINAL) ||
        row->row_child != nullptr || row->row_cursor != nullptr || !pthread_equal(row->row_owner, pthread_self()))
        return;
    ldap_msg_table_release_msgid_direct(def->lc_table, msgid);
}

}  // namespace

int ldap_url_search_direct(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_direct: ld(%p), url(%s), attrsonly(%d)\n", static_cast<void *>(ld),
               url != nullptr ? url : "NULL", attrsonly);
    UrlDesc u;
    if (url == nullptr || ldap_url_parse(url, &u.lud) != 0) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    LDAPConn *def = get_default_connection(ld);
    if (def == nullptr || def->lc_table == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_search_direct: NULL default server or table \n");
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    int frc = 0;
    LDAPConn *lc = ldap_find_connection(ld, u.lud->lud_host, u.lud->lud_port, 1, &frc, 1);
    ConnectionHold hold(ld, lc);  // the request's row keeps the connection once sent
    if (lc == nullptr || lc->lc_table == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_search_direct: NULL server or table\n ");
        ldap_record(ld, frc != 0 ? frc : LDAP_SERVER_DOWN);
        return -1;
    }
    SearchCtx ctx{u.lud, attrsonly};
    int msgid = -1;
    if (lc == def) {
        if (ldap_send_request(ld, lc, LDAP_REQ_SEARCH, encode_search, &ctx, nullptr, nullptr, &msgid,
                              "ldap_url_search_direct: NULL server or table\n") != 0)
            return -1;
        return msgid;
    }

    // Another server: bound there as a referral would be, the request tied
    // to a parent entry on the default connection.
    // A bind left unanswered has used up the caller's time: that ends the
    // search as a time-out, not as an unauthenticated search.
    int brc = send_referral_bind_request(ld, lc->lc_table, timeout);
    if (brc == LDAP_SERVER_DOWN || brc == LDAP_NO_MEMORY || brc == LDAP_TIMEOUT) {
        ldap_record(ld, brc);
        return -1;
    }
    if (brc != 0) LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_direct: Bind failed with error = %d. Ignoring.\n", brc);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_direct: URL pointing to non-default server\n");
    Parent p;
    p.table = def->lc_table;
    p.request = ldap_msginit(def);
    p.placeholder = ldap_msginit(def);
    p.down = static_cast<LDAPRowLink *>(ldap_calloc(1, sizeof(LDAPRowLink)));
    p.up = static_cast<LDAPRowLink *>(ldap_calloc(1, sizeof(LDAPRowLink)));
    BerElement *copy = ldap_alloc_ber(ld, 0);
    if (p.request == nullptr || p.placeholder == nullptr || p.down == nullptr || p.up == nullptr || copy == nullptr) {
        fber_free(copy);
        ldap_record(ld, LDAP_NO_MEMORY);
        return -1;
    }
    p.request->lm_ber = copy;
    p.msgid = ldap_msg_table_get_next_msgid(p.table);
    if (p.msgid < 0) {
        ldap_record(ld, LDAP_LOCAL_ERROR);
        return -1;
    }
    int rc = encode_search(ld, copy, p.msgid, &ctx);
    if (rc == 0 && fber_printf(copy, "}") == -1) rc = -1;
    if (rc != 0) {
        ldap_record(ld, rc == -1 ? LDAP_ENCODING_ERROR : rc);
        return -1;
    }
    p.request->lm_msgid = p.msgid;
    p.request->lm_msgtype = LDAP_REQ_SEARCH;
    p.placeholder->lm_msgid = p.msgid;
    p.placeholder->lm_msgtype = LDAP_RES_SEARCH_RESULT;
    LDAPSettings settings;
    if (ldap_settings(ld, &settings) != 0) return -1;
    const int chase = settings.referrals, hoplimit = settings.hoplimit;

    if (ldap_send_request(ld, lc, LDAP_REQ_SEARCH, encode_search, &ctx, nullptr, nullptr, &msgid,
                          "ldap_url_search_direct: NULL server or table\n") != 0)
        return -1;
    *p.down = {lc->lc_table, msgid, p.placeholder, nullptr};
    *p.up = {p.table, p.msgid, nullptr, nullptr};
    // One table at a time, parent first.  The child's responses may be
    // filed meanwhile; nobody collects them before the link exists.
    {
        LDAP_GUARD(guard, &p.table->mt_mutex);
        if (!guard.ok()) {
            ldap_msg_table_release_msgid(lc->lc_table, msgid);
            ldap_record(ld, LDAP_LOCK_ERROR);
            return -1;
        }
        LDAPMsgRow *row = ldap_msg_table_row(p.table, p.msgid);
        row->row_request = p.request;
        row->row_head = row->row_tail = p.placeholder;
        row->row_child = p.down;
        // Nothing is sent under the parent's id, so nothing will be filed
        // for it: it counts as finished, and once its child is gone (done
        // or failed) it has only what was merged into it to hand out.
        row->row_flags |= LDAP_ROW_REFSET | LDAP_ROW_FINAL | (chase != 0 ? LDAP_ROW_CHASE : 0);
        row->row_hoplimit = hoplimit + 1;
    }
    p.request = p.placeholder = nullptr;
    p.down = nullptr;
    {
        LDAP_GUARD(guard, &lc->lc_table->mt_mutex);
        if (!guard.ok()) {
            // Releasing the parent's id releases what its row holds.
            ldap_msg_table_release_msgid(lc->lc_table, msgid);
            ldap_record(ld, LDAP_LOCK_ERROR);
            return -1;
        }
        LDAPMsgRow *row = ldap_msg_table_row(lc->lc_table, msgid);
        row->row_parent = p.up;
        row->row_flags |= LDAP_ROW_REFSET | (chase != 0 ? LDAP_ROW_CHASE : 0);
        row->row_hoplimit = hoplimit;
        row->row_owner = pthread_self();
    }
    p.up = nullptr;
    int out = p.msgid;
    p.msgid = -1;  // handed over
    return out;
}

int ldap_url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout, LDAPMessage **res) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_st: ld(%p), url(%s), attrsonly(%d) timeout(%p), res(%p)\n",
               static_cast<void *>(ld), url != nullptr ? url : "NULL", attrsonly, static_cast<void *>(timeout),
               static_cast<void *>(res));
    if (res != nullptr) *res = nullptr;
    int rc;
    {
        OperationScope op(ld);
        if (op.rc() != 0) return LDAP_PARAM_ERROR;
        if (url == nullptr || res == nullptr) {
            rc = ldap_record(ld, LDAP_PARAM_ERROR);
        } else {
            // The bind on another server and the wait for the results share
            // the time-out.
            LdapDeadline deadline(timeout);
            int msgid = ldap_url_search_direct(ld, url, attrsonly, timeout);
            if (msgid == -1) {
                rc = ldap_get_errno(ld);
            } else {
                int got = ldap_result_int(ld, msgid, LDAP_MSG_ALL, deadline.left(), res);
                if (got == 0) {
                    // A search on another server is given up at once (its
                    // server may never answer); one on the default server
                    // goes as soon as its results are in.  The caller learns
                    // of the time-out from the result code.
                    if (ldap_abandon_timed_out_chain(ld, msgid) == 0 &&
                        ldap_msg_table_set_flags_along_chain(ld, msgid, LDAP_ROW_RELEASE_ON_FINAL) != 0)
                        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_search_st: msgid %d not flagged for release\n", msgid);
                    *res = nullptr;
                    rc = ldap_record(ld, LDAP_TIMEOUT);
                } else if (got < 0) {
                    rc = ldap_get_errno(ld);
                    release_failed_parent(ld, msgid);
                    if (rc == 0) rc = ldap_record(ld, LDAP_LOCAL_ERROR);
                } else {
                    // The search's own code stays in the chain and becomes
                    // the calling thread's error, so callers that cannot
                    // parse the chain learn it too.
                    ldap_result2error_direct(ld, *res, 0);
                    rc = 0;
                }
            }
        }
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_st: returning rc=%d\n", rc);
    return rc;
}
