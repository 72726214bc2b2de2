// Handle validation and the running-operation bracket.
//
// Every operation on a handle registers in ld_operations for as long as it
// runs, so that ldap_unbind can wait for the running ones and keep new ones
// out once it has begun.
#include "ldap_handle.h"

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_trace.h"

namespace {

// Reaction to a damaged handle: -1 until QUARNLDAP_HANDLE_INVALID_LEVEL has
// been read, then 0 (refuse) or a positive level (stop the process).
int handle_check_level = -1;
pthread_once_t handle_check_once = PTHREAD_ONCE_INIT;

void read_handle_check_level() {
    int level = -1;
    char *value = ldap_getenv("QUARNLDAP_HANDLE_INVALID_LEVEL");
    if (value != nullptr && *value != '\0') {
        long n = strtol(value, nullptr, 10);
        level = n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
    }
    free(value);
    handle_check_level = level < 0 ? 0 : level;
}

// The handles on which the calling thread runs an operation, with how
// deeply it is nested: an operation's own steps (a synchronous search
// collects its result, a chase reads options) register again, and those of
// an operation that was running when ldap_unbind began are not refused, so
// that it ends with its true outcome.  Plain data, no constructor.
struct RunningOn {
    LDAP *ld;
    int depth;
};
constexpr int kRunningSlots = 8;  // handles one thread uses inside one another
constinit thread_local RunningOn t_running[kRunningSlots] = {};

RunningOn *running_on(const LDAP *ld) {
    for (RunningOn &r : t_running)
        if (r.ld == ld && r.depth > 0) return &r;
    return nullptr;
}

void note_start(LDAP *ld, RunningOn *entry) {
    if (entry == nullptr) {
        for (RunningOn &r : t_running)
            if (r.depth == 0) {
                entry = &r;
                entry->ld = ld;
                break;
            }
    }
    if (entry != nullptr) ++entry->depth;  // no free slot: counted, not known as nested
}

void note_end(const LDAP *ld) {
    RunningOn *entry = running_on(ld);
    if (entry != nullptr && --entry->depth == 0) entry->ld = nullptr;
}

bool eyecatcher_ok(const LDAP *ld) {
    return memcmp(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, sizeof LDAP_HANDLE_EYECATCHER) == 0;
}

}  // namespace

int ldap_validate_handle(LDAP *ld) {
    if (ld == nullptr) return 0;
    if (eyecatcher_ok(ld)) return 1;

    uint32_t head;
    memcpy(&head, ld->ld_eyecatcher, sizeof head);
    LDAP_TRACE(LDAP_TRC_ERR, "ERROR: ldap_ld_free:EYECATCHER INVALID ld(%p)  [%lX]\n", static_cast<void *>(ld),
               static_cast<unsigned long>(head));
    // The level is read once, on the first damaged handle.
    pthread_once(&handle_check_once, read_handle_check_level);
    if (handle_check_level > 0) abort();
    return 0;
}

int ldap_start_operation(LDAP *ld) { return ldap_start_operation_as(ld, false); }

int ldap_start_operation_as(LDAP *ld, bool release) {
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "Invalid ld in ldap_start_operation\n");
        return LDAP_PARAM_ERROR;
    }
    LDAP_GUARD(guard, &ld->ld_mutex);
    if (!guard.ok()) {
        guard.unlock();
        ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    RunningOn *running = running_on(ld);
    if (ld->ld_unbind_started == 1 && running == nullptr && !release) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_start_operation: unbind started\n");
        return LDAP_PARAM_ERROR;
    }
    ++ld->ld_operations;
    note_start(ld, running);
    ldap_alloc_failed_clear();  // the operation's own allocations decide
    return 0;
}

void ldap_end_operation(LDAP *ld) {
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "Invalid ld in ldap_end_operation\n");
        return;
    }
    LDAP_GUARD(guard, &ld->ld_mutex);
    if (!guard.ok()) {
        ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return;
    }
    if (ld->ld_operations > 0) --ld->ld_operations;
    note_end(ld);
    // Only ldap_unbind waits, and it sets ld_unbind_started (under ld_mutex)
    // before it does: nobody to wake otherwise.
    if (ld->ld_unbind_started == 1 && ld->ld_operations == 0) pthread_cond_broadcast(&ld->ld_op_cond);
}
