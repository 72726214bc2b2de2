// Search in four layers: ldap_search_st waits for the whole result,
// ldap_search and ldap_search_ext send and hand back the message id, and
// ldap_search_ext_direct encodes the SearchRequest and gives it to the
// connection's message table.
#include "ldap_search.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "ber.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_table.h"
#include "ldap_trace.h"

namespace {

void record(LDAP *ld, int code) { ldap_set_thread_error(ld, code, nullptr, nullptr); }

const char *str_or_null(const char *s) { return s != nullptr ? s : "(null)"; }

bool scope_ok(int scope) { return scope >= LDAP_SCOPE_BASE && scope <= LDAP_SCOPE_SUBTREE; }

// Request message with its id taken from the table, freed on every exit
// that does not hand it to the table.
class PendingRequest {
  public:
    PendingRequest(LDAPMsgTable *table, LDAPMessage *msg) : table_(table), msg_(msg) {}
    ~PendingRequest() {
        if (msg_ == nullptr) return;
        if (msg_->lm_msgid > 0) ldap_msg_table_release_msgid(table_, msg_->lm_msgid);
        free_msg(msg_, 0);  // releases lm_ber with it
    }
    PendingRequest(const PendingRequest &) = delete;
    PendingRequest &operator=(const PendingRequest &) = delete;
    LDAPMessage *get() const { return msg_; }
    void handed_over() { msg_ = nullptr; }

  private:
    LDAPMsgTable *table_;
    LDAPMessage *msg_;
};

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
    if (!scope_ok(scope) || filter == nullptr || msgidp == nullptr) {
        record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;

    LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr || lc->lc_table == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_search_ext_direct: NULL server connection\n");
        record(ld, LDAP_ENCODING_ERROR);
        return LDAP_ENCODING_ERROR;
    }
    LDAPMsgTable *table = lc->lc_table;

    LDAPMessage *msg = ldap_msginit(lc);
    if (msg == nullptr) {
        record(ld, LDAP_NO_MEMORY);
        return LDAP_NO_MEMORY;
    }
    PendingRequest pending(table, msg);
    int msgid = ldap_msg_table_get_next_msgid(table);
    if (msgid <= 0) {
        record(ld, LDAP_LOCAL_ERROR);
        return LDAP_LOCAL_ERROR;
    }
    msg->lm_msgid = msgid;
    msg->lm_ber = ldap_alloc_ber(ld, 0);
    if (msg->lm_ber == nullptr) {
        record(ld, LDAP_NO_MEMORY);
        return LDAP_NO_MEMORY;
    }
    BerElement *ber = msg->lm_ber;

    int deref = 0;
    int rc = ldap_get_option(ld, LDAP_OPT_DEREF, &deref);
    if (rc != 0) return rc;
    int timelimit = 0;
    if (timeout != nullptr) {
        timelimit = static_cast<int>(timeout->tv_sec);
        if (timelimit == 0 && timeout->tv_usec > 0) timelimit = 1;  // a fraction of a second is still a limit
    } else {
        rc = ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &timelimit);
        if (rc != 0) return rc;
    }

    if (fber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, base != nullptr ? base : "", scope, deref, sizelimit,
                    timelimit, attrsonly) == -1) {
        record(ld, LDAP_ENCODING_ERROR);
        return LDAP_ENCODING_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "putting filter %s into ber\n", filter);
    if (put_filter(ber, filter, 0) != 0) {
        record(ld, LDAP_FILTER_ERROR);
        return LDAP_FILTER_ERROR;
    }
    if (fber_printf(ber, "{v", attrs) == -1 || fber_printf(ber, "}}") == -1) {
        record(ld, LDAP_ENCODING_ERROR);
        return LDAP_ENCODING_ERROR;
    }
    if (serverctrls != nullptr && serverctrls[0] != nullptr && put_ctrls_into_ber(ber, serverctrls) != 0) {
        record(ld, LDAP_ENCODING_ERROR);
        return LDAP_ENCODING_ERROR;
    }
    if (fber_printf(ber, "}") == -1) {
        record(ld, LDAP_ENCODING_ERROR);
        return LDAP_ENCODING_ERROR;
    }

    msg->lm_msgtype = LDAP_REQ_SEARCH;
    // A zero time-out means "no time limit" on the wire; it must not turn
    // into a write that gives up as soon as the socket would block.
    struct timeval *write_timeout =
        timeout != nullptr && (timeout->tv_sec > 0 || timeout->tv_usec > 0) ? timeout : nullptr;
    int recorded = 0;
    rc = ldap_msg_table_send_message(table, ld, msg, &recorded, write_timeout);
    if (recorded) {
        // The row holds the request now: releasing the id on failure releases it.
        pending.handed_over();
        if (rc != 0) ldap_msg_table_release_msgid(table, msgid);
    }
    if (rc != 0) return rc;
    *msgidp = msgid;
    return 0;
}

int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                    LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                    int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_ext\n");
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_search_ext  invalid ld:%p\n", static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    if (!scope_ok(scope) || filter == nullptr || msgidp == nullptr) {
        record(ld, LDAP_PARAM_ERROR);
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
        LDAP_TRACE(LDAP_TRC_ERR,
                   "ldap_search: bad ld, base, scope or filter provided ld(%x) base(%s) scope(%d) filter(%s)\n",
                   static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(ld)), str_or_null(base), scope,
                   str_or_null(filter));
        record(ld, LDAP_PARAM_ERROR);
        return -1;
    }

    int sizelimit = 0, timelimit = 0;
    int rc = ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit);
    if (rc == 0) rc = ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &timelimit);
    if (rc != 0) {
        record(ld, rc);
        return -1;
    }
    auto *tv = static_cast<struct timeval *>(std::calloc(1, sizeof(struct timeval)));
    if (tv == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapsearch: Insufficient memory to alloc timeval structure\n");
        record(ld, LDAP_NO_MEMORY);
        return -1;
    }
    tv->tv_sec = timelimit;
    tv->tv_usec = 0;

    int msgid = -1;
    rc = ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, tv, sizelimit, &msgid);
    std::free(tv);
    if (rc != 0) {
        // Some refusals (an unbinding handle) return without recording.
        if (ldap_get_thread_error_code(ld) != rc) record(ld, rc);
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
        record(ld, LDAP_PARAM_ERROR);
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
                if (type == 0) {
                    // Nobody will collect this id: let the table drop it when
                    // the final response turns up.
                    ldap_msg_table_set_flags_along_chain(ld, msgid, LDAP_ROW_RELEASE_ON_FINAL);
                    release_if_final_already_filed(ld, msgid);
                }
            }
            if (type > 0 || rc == 0) rc = ldap_result2error(ld, *res, 0);
        }
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_st: returning rc=%d\n", rc);
    return rc;
}
