// Search in four layers: ldap_search_st waits for the whole result,
// ldap_search and ldap_search_ext send and hand back the message id, and
// ldap_search_ext_direct encodes the SearchRequest and gives it to the
// connection's message table.
#include "ldap_search.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "ber.h"
#include "ldap_abandon.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_settings.h"
#include "ldap_table.h"
#include "ldap_trace.h"

namespace {

const char *str_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

bool scope_ok(int scope) { return scope >= LDAP_SCOPE_BASE && scope <= LDAP_SCOPE_SUBTREE; }
bool ext_scope_ok(int scope) { return scope_ok(scope) || scope == LDAP_SCOPE_CHILDREN; }

struct SearchArgs {
    const char *base;
    int scope;
    const char *filter;
    char **attrs;
    int attrsonly;
    int sizelimit;
    const struct timeval *timeout;
};

// Writes a SearchRequest up to its controls.  The time limit is the
// time-out's (a fraction of a second is still a limit), else the handle's.
int encode_search(LDAP *ld, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const SearchArgs *>(ctx);
    LDAPSettings settings;
    int rc = ldap_settings(ld, &settings);
    if (rc != 0) return rc;
    const int deref = settings.deref;
    int timelimit = settings.timelimit;
    if (a->timeout != nullptr) {
        timelimit = static_cast<int>(a->timeout->tv_sec);
        if (timelimit == 0 && a->timeout->tv_usec > 0) timelimit = 1;
    }
    if (fber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, a->base != nullptr ? a->base : "", a->scope, deref,
                    a->sizelimit, timelimit, a->attrsonly) == -1)
        return -1;
    LDAP_TRACE(LDAP_TRC_FLOW, "putting filter %s into ber\n", a->filter);
    if (put_filter(ber, a->filter, 0) != 0) return LDAP_FILTER_ERROR;
    if (fber_printf(ber, "{v", a->attrs) == -1 || fber_printf(ber, "}}") == -1) return -1;
    return 0;
}

// A row flagged to be released on its final response that already holds
// that response would never be released: the final response is not filed
// again.  Release such a row now (nobody holds its messages: the timed-out
// collection handed nothing out).
void release_if_final_already_filed(LDAP *ld, int msgid) {
    LDAPConn *lc = get_default_connection(ld);
    LDAPMsgTable *table = lc != nullptr ? lc->lc_table : nullptr;
    if (table == nullptr) return;
    LDAP_GUARD(guard, &table->mt_mutex);
    if (!guard.ok()) return;
    LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
    if (row == nullptr || msgid <= 0) return;
    const int want = LDAP_ROW_IN_USE | LDAP_ROW_FINAL | LDAP_ROW_RELEASE_ON_FINAL;
    if ((row->row_flags & want) != want || row->row_child != nullptr) return;
    if (!pthread_equal(row->row_owner, pthread_self())) return;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_st: releasing msgid %d, its result came in after the time-out\n", msgid);
    ldap_msg_table_release_msgid_direct(table, msgid);
}

}  // namespace

int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                           LDAPControl **serverctrls, int sizelimit, struct timeval *timeout, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_ext_direct\n");
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_search_ext_direct invalid ld:%p\n", static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    if (!ext_scope_ok(scope) || filter == nullptr || msgidp == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;

    const SearchArgs args{base, scope, filter, attrs, attrsonly, sizelimit, timeout};
    // A zero time-out means "no time limit" on the wire; it must not turn
    // into a write that gives up as soon as the socket would block.
    struct timeval *write_timeout =
        timeout != nullptr && (timeout->tv_sec > 0 || timeout->tv_usec > 0) ? timeout : nullptr;
    return ldap_send_request(ld, nullptr, LDAP_REQ_SEARCH, encode_search, &args, serverctrls, write_timeout, msgidp,
                             "ldap_search_ext_direct: NULL server connection\n");
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                    LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                    int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_ext\n");
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_search_ext  invalid ld:%p\n", static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    if (!ext_scope_ok(scope) || filter == nullptr || msgidp == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;

    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();

    int copied = 0;
    int rc = ldap_prepare_request_controls(ld, &serverctrls, &clientctrls, &copied);
    if (rc != 0) return rc;
    rc = ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls, sizelimit, timeout, msgidp);
    if (copied) ldap_controls_free(serverctrls);
    return rc;
}

int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly) {
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_search: bad ld provided ld(%p) base(%s) scope(%d) filter(%s)\n",
                   static_cast<void *>(ld), str_or_null(base), scope, str_or_null(filter));
        return -1;
    }
    if (!scope_ok(scope) || filter == nullptr) {
        LDAP_TRACE(
            LDAP_TRC_ERR, "ldap_search: bad ld, base, scope or filter provided ld(%x) base(%s) scope(%d) filter(%s)\n",
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(ld)), str_or_null(base), scope, str_or_null(filter));
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }

    LDAPSettings settings;
    int rc = ldap_settings(ld, &settings);
    if (rc != 0) {
        ldap_record(ld, rc);
        return -1;
    }
    const int sizelimit = settings.sizelimit, timelimit = settings.timelimit;
    auto *tv = static_cast<struct timeval *>(ldap_calloc(1, sizeof(struct timeval)));
    if (tv == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapsearch: Insufficient memory to alloc timeval structure\n");
        ldap_record(ld, LDAP_NO_MEMORY);
        return -1;
    }
    tv->tv_sec = timelimit;
    tv->tv_usec = 0;

    int msgid = -1;
    rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, tv, sizelimit, &msgid);
    std::free(tv);
    if (rc != 0) {
        // Some refusals (an unbinding handle) return without recording.
        if (ldap_get_thread_error_code(ld) != rc) ldap_record(ld, rc);
        return -1;
    }
    return msgid;
}

int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                   struct timeval *timeout, LDAPMessage **res) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_st\n");
    if (res != nullptr) *res = nullptr;
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_search_st invalid ld:%p\n", static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    // Without a place for the result nothing could ever collect it: refuse
    // before anything is sent.
    if (res == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_st: returning rc=%d\n", LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }

    int rc;
    {
        OperationScope op(ld);
        if (op.rc() != 0) return op.rc();

        int msgid = ldap_search(ld, base, scope, filter, attrs, attrsonly);
        rc = ldap_get_thread_error_code(ld);
        if (rc == 0 && msgid < 0) rc = LDAP_LOCAL_ERROR;  // no id and no reason: never wait for "any"
        if (rc == 0) {
            int type = ldap_result(ld, msgid, LDAP_MSG_ALL, timeout, res);
            if (type <= 0) {
                rc = ldap_get_thread_error_code(ld);
                if (type == 0 && ldap_abandon_timed_out_chain(ld, msgid) == 0) {
                    // Nobody will collect this id: let the table drop it when
                    // the final response turns up (when flagging fails, the
                    // id stays until the handle goes).  A referred request's
                    // rows were given up at once.
                    (void)ldap_msg_table_set_flags_along_chain(ld, msgid, LDAP_ROW_RELEASE_ON_FINAL);
                    release_if_final_already_filed(ld, msgid);
                }
            }
            if (type > 0 || rc == 0) rc = ldap_result2error(ld, *res, 0);
        }
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_st: returning rc=%d\n", rc);
    return rc;
}
