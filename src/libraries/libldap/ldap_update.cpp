// The steps the four update operations share: sending an encoded request
// through the connection's message table, preparing its controls, and the
// synchronous wait for its result.
#include "ldap_update.h"

#include "ber.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_table.h"
#include "ldap_trace.h"

namespace {

int record(LDAP *ld, int code) {
    ldap_set_thread_error(ld, code, nullptr, nullptr);
    return code;
}

}  // namespace

int ldap_update_send(LDAP *ld, LDAPConn *lc, int optag, LdapUpdateEncoder encode, const void *ctx,
                     LDAPControl **sctrls, int *msgidp, const char *null_conn_trace) {
    if (lc == nullptr) lc = get_default_connection(ld);
    if (lc == nullptr || lc->lc_table == nullptr) {
        if (lc == nullptr) LDAP_TRACE(LDAP_TRC_ERR, "%s", null_conn_trace);
        return record(ld, LDAP_ENCODING_ERROR);
    }
    LDAPMsgTable *table = lc->lc_table;

    LDAPMessage *req = ldap_msginit(lc);
    if (req == nullptr) return record(ld, LDAP_NO_MEMORY);
    int msgid = ldap_msg_table_get_next_msgid(table);
    if (msgid < 0) {
        free_msg(req, 0);
        return record(ld, LDAP_LOCAL_ERROR);
    }
    BerElement *ber = ldap_alloc_ber(ld, 0);
    if (ber == nullptr) {
        free_msg(req, 0);
        ldap_msg_table_release_msgid(table, msgid);
        return record(ld, LDAP_NO_MEMORY);
    }

    if (encode(ber, msgid, ctx) == -1 || put_ctrls_into_ber(ber, sctrls) != 0 || fber_printf(ber, "}") == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_update_send: encoding of request type 0x%x failed\n",
                   static_cast<unsigned>(optag));
        fber_free(ber);
        free_msg(req, 0);
        ldap_msg_table_release_msgid(table, msgid);
        return record(ld, LDAP_ENCODING_ERROR);
    }

    req->lm_msgid = msgid;
    req->lm_msgtype = optag;
    req->lm_ber = ber;
    int recorded = 0;
    int rc = ldap_msg_table_send_message(table, ld, req, &recorded, nullptr);
    if (rc != 0) {
        // Once recorded, the row owns the request and releasing the id frees it.
        if (!recorded) free_msg(req, 0);
        ldap_msg_table_release_msgid(table, msgid);
        return record(ld, rc);
    }
    *msgidp = msgid;
    return record(ld, LDAP_SUCCESS);
}

int ldap_update_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl **cctrls, int *copied) {
    int rc = ldap_prepare_request_controls(ld, sctrls, &cctrls, copied);
    if (rc != 0) record(ld, rc);
    return rc;
}

int ldap_update_wait(LDAP *ld, int msgid, const char *caller, int *wait_failed) {
    *wait_failed = 0;
    LDAPMessage *res = nullptr;
    if (ldap_result_int(ld, msgid, LDAP_MSG_ALL, nullptr, &res) <= 0 || res == nullptr) {
        int rc = ldap_get_thread_error_code(ld);
        LDAP_TRACE(LDAP_TRC_ERR, "%s: ldap_result failed rc=%d\n", caller, rc);
        // A failed collection always reports a failure, even when the engine
        // left no code behind.
        if (rc == 0) rc = record(ld, LDAP_LOCAL_ERROR);
        *wait_failed = 1;
        return rc;
    }
    return ldap_result2error_direct(ld, res, 1);
}
