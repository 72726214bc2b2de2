// Releasing a handle: wait until no operation runs on it, then free it.
//
// No UnbindRequest is sent; the connections are shut down and closed by
// ldap_ld_free.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_trace.h"

namespace {

constexpr long kRecheckNs = 10L * 1000 * 1000;  // how long a missed wake-up can delay the release

}  // namespace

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
        // finish.  The last one to end normally wakes this wait; one that
        // ended without the lock just as the flag was set does not, so the
        // count is looked at again after a short while in any case.
        std::atomic_ref<int>(ld->ld_unbind_started).store(1);
        while (std::atomic_ref<int>(ld->ld_operations).load() != 0) {
            timespec until{};
            clock_gettime(CLOCK_MONOTONIC, &until);
            until.tv_nsec += kRecheckNs;
            if (until.tv_nsec >= 1000000000L) {
                until.tv_nsec -= 1000000000L;
                ++until.tv_sec;
            }
            int rc = pthread_cond_clockwait(&ld->ld_op_cond, &ld->ld_mutex, CLOCK_MONOTONIC, &until);
            if (rc != 0 && rc != ETIMEDOUT) {
                // The handle stays marked as unbinding and is not released.
                LDAP_TRACE(LDAP_TRC_ERR, "ldap_unbind: pthread_cond_wait failed. errno %d\n", rc);
                return LDAP_LOCK_ERROR;
            }
        }
    }
    ldap_ld_free(ld);
    return 0;
}
