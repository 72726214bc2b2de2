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
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "ldap_referrals.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_table.h"
#include "ldap_trace.h"
#include "ldap_url.h"

namespace {

int record(LDAP *ld, int code) {
    ldap_set_thread_error(ld, code, nullptr, nullptr);
    return code;
}

// The SearchRequest of the URL: 0, 83 or 87.
int encode_search(LDAP *ld, BerElement *ber, int msgid, const LDAPURLDesc *lud, int attrsonly) {
    int deref = 0, sizelimit = 0, timelimit = 0;
    ldap_get_option(ld, LDAP_OPT_DEREF, &deref);
    ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit);
    ldap_get_option(ld, LDAP_OPT_TIMELIMIT, &timelimit);
    if (fber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, lud->lud_dn != nullptr ? lud->lud_dn : "",
                    lud->lud_scope, deref, sizelimit, timelimit, attrsonly) == -1)
        return LDAP_ENCODING_ERROR;
    if (put_filter(ber, lud->lud_filter, 0) != 0) return LDAP_FILTER_ERROR;
    if (fber_printf(ber, "{v}}}", lud->lud_attrs) == -1) return LDAP_ENCODING_ERROR;
    return 0;
}

// Everything taken for one URL search, released on every exit that does
// not hand it over.
struct Pending {
    LDAPURLDesc *lud = nullptr;
    LDAPMsgTable *table = nullptr;  // of the connection the search goes to
    LDAPMsgTable *deftable = nullptr;
    LDAPMessage *request = nullptr;
    LDAPMessage *parent_request = nullptr;
    LDAPMessage *placeholder = nullptr;
    LDAPRowLink *down = nullptr;
    LDAPRowLink *up = nullptr;
    int msgid = -1;
    int parent_id = -1;
    bool linked = false;  // the rows own the requests, placeholder and links

    ~Pending() {
        if (linked) {
            // Releasing the ids releases everything the rows hold.
            ldap_msg_table_release_msgid(table, msgid);
            ldap_msg_table_release_msgid(deftable, parent_id);
        } else {
            if (msgid > 0) ldap_msg_table_release_msgid(table, msgid);
            if (parent_id > 0) ldap_msg_table_release_msgid(deftable, parent_id);
            free_msg(request, 0);
            free_msg(parent_request, 0);
            free_msg(placeholder, 0);
            std::free(down);
            std::free(up);
        }
        ldap_free_urldesc(lud);
    }
};

}  // namespace

int ldap_url_search_direct(LDAP *ld, const char *url, int attrsonly) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_direct: ld(%p), url(%s), attrsonly(%d)\n", static_cast<void *>(ld),
               url != nullptr ? url : "NULL", attrsonly);
    Pending p;
    if (url == nullptr || ldap_url_parse(url, &p.lud) != 0) {
        record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    LDAPConn *def = get_default_connection(ld);
    if (def == nullptr || def->lc_table == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_search_direct: NULL default server or table \n");
        record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    p.deftable = def->lc_table;
    int frc = 0;
    LDAPConn *lc = ldap_find_connection(ld, p.lud->lud_host, p.lud->lud_port, 1, &frc, 1);
    if (lc == nullptr || lc->lc_table == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_search_direct: NULL server or table\n ");
        record(ld, frc != 0 ? frc : LDAP_SERVER_DOWN);
        return -1;
    }
    p.table = lc->lc_table;
    const bool other = lc != def;

    BerElement *ber = ldap_alloc_ber(ld, 0);
    if (ber == nullptr) {
        record(ld, LDAP_NO_MEMORY);
        return -1;
    }
    if (other) {
        int brc = send_referral_bind_request(ld, p.table);
        if (brc == LDAP_SERVER_DOWN || brc == LDAP_NO_MEMORY) {
            fber_free(ber);
            record(ld, brc);
            return -1;
        }
        if (brc != 0) LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_direct: Bind failed with error = %d. Ignoring.\n", brc);
    }
    p.request = ldap_msginit(lc);
    if (p.request == nullptr) {
        fber_free(ber);
        record(ld, LDAP_NO_MEMORY);
        return -1;
    }
    p.request->lm_ber = ber;
    if (other) {
        p.parent_request = ldap_msginit(def);
        if (p.parent_request == nullptr) {
            record(ld, LDAP_NO_MEMORY);
            return -1;
        }
        p.parent_id = ldap_msg_table_get_next_msgid(p.deftable);
        if (p.parent_id < 0) {
            record(ld, LDAP_LOCAL_ERROR);
            return -1;
        }
    }
    p.msgid = ldap_msg_table_get_next_msgid(p.table);
    if (p.msgid < 0) {
        record(ld, LDAP_LOCAL_ERROR);
        return -1;
    }
    int rc = encode_search(ld, ber, p.msgid, p.lud, attrsonly);
    if (rc != 0) {
        record(ld, rc);
        return -1;
    }
    p.request->lm_msgid = p.msgid;
    p.request->lm_msgtype = LDAP_REQ_SEARCH;

    if (other) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search_direct: URL pointing to non-default server\n");
        p.down = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
        p.up = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
        p.placeholder = ldap_msginit(def);
        struct berval *copy = nullptr;
        if (p.down == nullptr || p.up == nullptr || p.placeholder == nullptr || fber_flatten(ber, &copy) != 0) {
            record(ld, LDAP_NO_MEMORY);
            return -1;
        }
        p.parent_request->lm_ber = fber_init2(copy);
        ber_bvfree(copy);
        if (p.parent_request->lm_ber == nullptr) {
            record(ld, LDAP_NO_MEMORY);
            return -1;
        }
        p.parent_request->lm_msgid = p.parent_id;
        p.parent_request->lm_msgtype = LDAP_REQ_SEARCH;
        p.placeholder->lm_msgid = p.parent_id;
        p.placeholder->lm_msgtype = LDAP_RES_SEARCH_RESULT;
        *p.down = {p.table, p.msgid, p.placeholder};
        *p.up = {p.deftable, p.parent_id, nullptr};

        int chase = 0, hoplimit = 0;
        ldap_get_option(ld, LDAP_OPT_REFERRALS, &chase);
        ldap_get_option(ld, LDAP_OPT_REFHOPLIMIT, &hoplimit);
        {
            LDAP_GUARD(guard, &p.deftable->mt_mutex);
            if (!guard.ok()) {
                record(ld, LDAP_LOCK_ERROR);
                return -1;
            }
            LDAPMsgRow *row = ldap_msg_table_row(p.deftable, p.parent_id);
            row->row_request = p.parent_request;
            row->row_head = row->row_tail = p.placeholder;
            row->row_child = p.down;
            row->row_flags |= LDAP_ROW_REFSET | (chase != 0 ? LDAP_ROW_CHASE : 0);
            row->row_hoplimit = hoplimit + 1;
        }
        {
            LDAP_GUARD(guard, &p.table->mt_mutex);
            if (!guard.ok()) {
                // The parent entry holds its part already: releasing its id frees it.
                LDAP_GUARD(dguard, &p.deftable->mt_mutex);
                if (dguard.ok()) ldap_msg_table_release_msgid_direct(p.deftable, p.parent_id);
                p.parent_id = -1;
                p.parent_request = p.placeholder = nullptr;
                p.down = nullptr;
                record(ld, LDAP_LOCK_ERROR);
                return -1;
            }
            LDAPMsgRow *row = ldap_msg_table_row(p.table, p.msgid);
            row->row_parent = p.up;
            row->row_flags |= LDAP_ROW_REFSET | (chase != 0 ? LDAP_ROW_CHASE : 0);
            row->row_hoplimit = hoplimit;
            row->row_owner = pthread_self();
        }
        p.linked = true;
        p.parent_request = p.placeholder = nullptr;
        p.down = p.up = nullptr;
    }

    int recorded = 0;
    rc = ldap_msg_table_send_message(p.table, ld, p.request, &recorded, nullptr);
    if (recorded) p.request = nullptr;  // the row holds it now
    if (rc != 0) {
        record(ld, rc);
        return -1;
    }
    int out = other ? p.parent_id : p.msgid;
    // Handed over: nothing of it is released here.
    p.linked = false;
    p.msgid = p.parent_id = -1;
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
            rc = record(ld, LDAP_PARAM_ERROR);
        } else {
            int msgid = ldap_url_search_direct(ld, url, attrsonly);
            if (msgid == -1) {
                rc = ldap_get_errno(ld);
            } else {
                int got = ldap_result_int(ld, msgid, LDAP_MSG_ALL, timeout, res);
                if (got == 0) {
                    // The id goes as soon as the results are in; the caller
                    // learns of the time-out from the result code.
                    ldap_msg_table_set_flags_along_chain(ld, msgid, LDAP_ROW_RELEASE_ON_FINAL);
                    *res = nullptr;
                    rc = record(ld, LDAP_TIMEOUT);
                } else if (got < 0) {
                    rc = ldap_get_errno(ld);
                    if (rc == 0) rc = record(ld, LDAP_LOCAL_ERROR);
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
