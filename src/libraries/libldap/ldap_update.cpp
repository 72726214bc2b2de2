// The steps the update operations, compare and the extended operation share:
// the synchronous ladder, preparing a request's controls and the wait for
// its result.
#include "ldap_update.h"

#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_trace.h"

// Takes `sctrls` by address because the array to send may be replaced, while `cctrls` is only this
// function's own copy of the pointer, so the caller's stays as it was. A failure is recorded here,
// so callers just pass the code up.
int ldap_update_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl **cctrls, int *copied) {
    int rc = ldap_prepare_request_controls(ld, sctrls, &cctrls, copied);
    if (rc != 0) ldap_record(ld, rc);
    return rc;
}

int ldap_update_collect(LDAP *ld, int msgid, const char *caller, LDAPMessage **res) {
    *res = nullptr;
    // A return of zero or below and a positive return with no chain both count as failure, so a
    // caller that sees 0 can rely on `*res` being non-null.
    if (ldap_result_int(ld, msgid, LDAP_MSG_ALL, nullptr, res) <= 0 || *res == nullptr) {
        int rc = ldap_get_thread_error_code(ld);
        LDAP_TRACE(LDAP_TRC_ERR, "%s: ldap_result failed rc=%d\n", caller, rc);
        // A failed collection always reports a failure, even when the engine
        // left no code behind.
        return rc != 0 ? rc : ldap_record(ld, LDAP_LOCAL_ERROR);
    }
    return 0;
}

// A failed collection and a server's result code come back through the same return value; only
// `*wait_failed` tells them apart.
int ldap_update_wait(LDAP *ld, int msgid, const char *caller, int *wait_failed) {
    LDAPMessage *res = nullptr;
    const int rc = ldap_update_collect(ld, msgid, caller, &res);
    *wait_failed = rc != 0 ? 1 : 0;
    return rc != 0 ? rc : ldap_result2error_direct(ld, res, 1);
}

int ldap_operation_s(LDAP *ld, const LDAPOperation &op, const void *args, bool args_ok, LDAPControl **sctrls,
                     LDAPControl **cctrls) {
    // Lives until the function returns, so the operation stays registered through both the send
    // and the wait.
    OperationScope scope(ld);
    if (scope.rc() != 0) return scope.rc();
    int msgid = -1;
    int rc = ldap_operation_int(ld, op, args, args_ok, sctrls, cctrls, &msgid);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s rc=%d\n", op.send_failed, rc);
        return op.minus_one ? -1 : rc;
    }
    int wait_failed = 0;
    rc = ldap_update_wait(ld, msgid, op.sync_name, &wait_failed);
    // With `minus_one` set, a collection that fails with 82 gives -1, but a collected server
    // result of 32 is still returned as 32.
    return op.minus_one && wait_failed ? -1 : rc;
}

int ldap_operation_int(LDAP *ld, const LDAPOperation &op, const void *args, bool args_ok, LDAPControl **sctrls,
                       LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "%s\n", op.int_name);
    if (!args_ok || msgidp == nullptr) return ldap_record(ld, LDAP_PARAM_ERROR);
    *msgidp = -1;
    return ldap_operation_send(ld, op, args, sctrls, cctrls, msgidp);
}

int ldap_operation_send(LDAP *ld, const LDAPOperation &op, const void *args, LDAPControl **sctrls, LDAPControl **cctrls,
                        int *msgidp) {
    int copied = 0;
    int rc = ldap_update_controls(ld, &sctrls, cctrls, &copied);
    if (rc != 0) return rc;
    rc = ldap_operation_direct(ld, op, args, sctrls, msgidp, nullptr);
    // Runs whether or not the send succeeded, and only for the copied defaults; an array passed in
    // by the caller remains the caller's.
    if (copied) ldap_controls_free(sctrls);
    return rc;
}

// `args` is untyped here, so it must be the record type that `op.encode` expects; nothing checks
// the pairing.
int ldap_operation_direct(LDAP *ld, const LDAPOperation &op, const void *args, LDAPControl **sctrls, int *msgidp,
                          LDAPConn *lc) {
    LDAP_TRACE(LDAP_TRC_FLOW, "%s\n", op.direct_name);
    return ldap_send_request(ld, lc, op.tag, op.encode, args, sctrls, nullptr, msgidp, op.null_conn_text);
}
