// Delete: DelRequest [APPLICATION 10] holding the entry's DN, in four layers.
#include "ber.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_request.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// `ctx` is the DN that ldap_delete_ext_direct hands to ldap_send_request. The format opens the
// message SEQUENCE and doesn't close it, since in LDAP the controls follow the operation inside
// the same SEQUENCE.
int encode_delete(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    return fber_printf(ber, "{its", msgid, LDAP_REQ_DELETE, static_cast<const char *>(ctx));
}

}  // namespace

int ldap_delete_s(LDAP *ld, const char *dn) { return ldap_delete_ext_s(ld, dn, nullptr, nullptr); }

int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_delete_ext_s: ld(%p) dn(%s)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "NULL");
    // `op` lives until the function returns, so the scope covers both sending the request and
    // waiting for its result.
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    int msgid = -1;
    int rc = ldap_delete_ext_int(ld, dn, sctrls, cctrls, &msgid);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_delete_ext_s: ldap_delete_ext failed with rc=%d\n", rc);
        return rc;
    }
    // Filled to satisfy ldap_update_wait and not looked at; the return code alone is reported.
    int wait_failed = 0;
    return ldap_update_wait(ld, msgid, "ldap_delete_ext_s", &wait_failed);
}

int ldap_delete_ext_int(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_delete_ext_int\n");
    if (dn == nullptr || msgidp == nullptr) {
        ldap_set_thread_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    int copied = 0;
    // The address of the local parameter is passed, so a default list may replace it here without
    // the caller's own pointer changing.
    int rc = ldap_update_controls(ld, &sctrls, cctrls, &copied);
    if (rc != 0) return rc;
    rc = ldap_delete_ext_direct(ld, dn, sctrls, msgidp, nullptr);
    // Runs whether or not sending succeeded. Without the flag the list is the caller's and must
    // not be freed.
    if (copied) ldap_controls_free(sctrls);
    return rc;
}

int ldap_delete_ext_direct(LDAP *ld, const char *dn, LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_delete_ext_direct\n");
    return ldap_send_request(ld, lc, LDAP_REQ_DELETE, encode_delete, dn, sctrls, nullptr, msgidp,
                             "ldap_delete_ext_direct: NULL server connection\n");
}
