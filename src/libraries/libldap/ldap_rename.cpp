// Rename: ModifyDNRequest [APPLICATION 12] { DN, new RDN, delete-old-RDN
// [, newSuperior [0]] }, in four layers.  The synchronous forms answer -1
// when the request cannot be sent or its result cannot be collected.
#include "ber.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_request.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// Sends an LDAP rename and, in the synchronous forms, waits for its outcome. Each layer narrows
// the arguments: the handle's controls are settled first, then this record carries the strings,
// unowned, through ldap_send_request to encode_rename. The record can live on the stack because
// encoding finishes before that call returns.
struct RenameArgs {
    const char *dn;
    const char *newrdn;
    const char *newsuperior;
    int deleteoldrdn;
};

int encode_rename(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const RenameArgs *>(ctx);
    // Two sequences are opened here but encode_rename closes only the inner one; ldap_send_request
    // appends the controls and closes the outer. Any nonzero deleteoldrdn, say 2, is sent as true.
    if (fber_printf(ber, "{it{ssb", msgid, LDAP_REQ_MODDN, a->dn, a->newrdn, a->deleteoldrdn != 0) == -1) return -1;
    // Null leaves the optional field out, while an empty string is still sent.
    if (a->newsuperior != nullptr && fber_printf(ber, "ts", LDAP_TAG_NEWSUPERIOR, a->newsuperior) == -1) return -1;
    return fber_printf(ber, "}");
}

}  // namespace

int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
    return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}

int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                  LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_rename_s: ld(%p) dn(%s) newrdn(%s)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "NULL", newrdn != nullptr ? newrdn : "NULL");
    // Lives until return, so it spans both the send and the wait.
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    int msgid = -1;
    int rc = ldap_rename_int(ld, dn, newrdn, newsuperior, deleteoldrdn, sctrls, cctrls, &msgid);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_rename_s: ldap_rename failed with rc=%d\n", rc);
        return -1;
    }
    int wait_failed = 0;
    rc = ldap_update_wait(ld, msgid, "ldap_rename_s", &wait_failed);
    // wait_failed separates a result that could not be collected from a code that was.
    return wait_failed ? -1 : rc;
}

int ldap_rename_int(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                    LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_rename_int\n");
    if (dn == nullptr || newrdn == nullptr || msgidp == nullptr) {
        ldap_set_thread_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    int copied = 0;
    // May point the local sctrls at a new list. This must precede the send, which encodes exactly
    // the list it gets.
    int rc = ldap_update_controls(ld, &sctrls, cctrls, &copied);
    if (rc != 0) return rc;
    rc = ldap_rename_direct(ld, dn, newrdn, newsuperior, deleteoldrdn, sctrls, msgidp, nullptr);
    // The controls are already encoded by now, whether or not the send succeeded; a list that was
    // not copied stays the caller's.
    if (copied) ldap_controls_free(sctrls);
    return rc;
}

int ldap_rename_direct(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                       LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_rename_direct\n");
    const RenameArgs args{dn, newrdn, newsuperior, deleteoldrdn};
    // A null lc selects the thread's default connection, and the null time-out sets no limit of
    // its own on the write.
    return ldap_send_request(ld, lc, LDAP_REQ_MODDN, encode_rename, &args, sctrls, nullptr, msgidp,
                             "ldap_rename_direct: NULL server connection\n");
}
