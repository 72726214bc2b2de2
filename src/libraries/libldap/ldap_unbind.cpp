// Releasing a handle: wait until no operation runs on it, then free it.
//
// No UnbindRequest is sent; the connections are shut down and closed by
// ldap_ld_free.
#include <pthread.h>

#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_trace.h"

int ldap_unbind(LDAP *ld) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_unbind: ld(%p)\n", static_cast<void *>(ld));
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_unbind: bad ld provided ld(%p)\n", static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    {
        LDAP_GUARD(guard, &ld->ld_mutex);
        if (!guard.ok()) {
            ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
        // From here on ldap_start_operation refuses; running operations
        // finish and each end broadcasts the condition.
        ld->ld_unbind_started = 1;
        while (ld->ld_operations != 0) {
            int rc = pthread_cond_wait(&ld->ld_op_cond, &ld->ld_mutex);
            if (rc != 0) {
                // The handle stays marked as unbinding and is not released.
                LDAP_TRACE(LDAP_TRC_ERR, "ldap_unbind: pthread_cond_wait failed. errno %d\n", rc);
                return LDAP_LOCK_ERROR;
            }
        }
    }
    ldap_ld_free(ld);
    return 0;
}
