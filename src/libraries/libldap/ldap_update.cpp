// The steps the four update operations share: preparing a request's
// controls and the synchronous wait for its result.
#include "ldap_update.h"

#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_trace.h"

int ldap_update_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl **cctrls, int *copied) {
    int rc = ldap_prepare_request_controls(ld, sctrls, &cctrls, copied);
    if (rc != 0) ldap_record(ld, rc);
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
        if (rc == 0) rc = ldap_record(ld, LDAP_LOCAL_ERROR);
        *wait_failed = 1;
        return rc;
    }
    return ldap_result2error_direct(ld, res, 1);
}
