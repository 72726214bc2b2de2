// Handle validation and the running-operation bracket.
//
// Every operation on a handle registers in ld_operations for as long as it
// runs, so that ldap_unbind can wait for the running ones and keep new ones
// out once it has begun.  The bracket takes no lock unless an unbind waits:
// entry readers call it once per entry, attribute and value set.
#include "ldap_handle.h"

#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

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
// The slots in use come first, so a thread outside any operation (the
// usual case) looks at none.
struct RunningSet {
    int used;
    RunningOn slots[kRunningSlots];
};
constinit thread_local RunningSet t_running = {};

// Each bracket call finds the calling thread's set once and hands it on.
RunningOn *running_on(RunningSet &set, const LDAP *ld) {
    for (int i = 0; i < set.used; ++i)
        if (set.slots[i].ld == ld) return &set.slots[i];
    return nullptr;
}

void note_start(RunningSet &set, LDAP *ld, RunningOn *entry) {
    if (entry == nullptr) {
        if (set.used == kRunningSlots) return;  // no free slot: not known as nested
        entry = &set.slots[set.used++];
        entry->ld = ld;
        entry->depth = 0;
    }
    ++entry->depth;
}

void note_end(RunningSet &set, const LDAP *ld) {
    RunningOn *entry = running_on(set, ld);
    if (entry == nullptr || --entry->depth > 0) return;
    *entry = set.slots[--set.used];
}

std::atomic_ref<int> operations(LDAP *ld) { return std::atomic_ref<int>(ld->ld_operations); }
int unbind_started(LDAP *ld) { return std::atomic_ref<int>(ld->ld_unbind_started).load(); }

// Lowers the count (never below 0).  Once the count is 0 ldap_unbind may
// free the handle at any moment, so a decrement without the lock touches
// nothing afterwards.  The last operation of an unbinding handle ends under
// the handle mutex and wakes the waiter; an end that looked at the flag just
// before ldap_unbind set it takes the quick way, and the waiter, which
// looks at the count again every few milliseconds, notices it then.
void leave(LDAP *ld) {
    std::atomic_ref<int> count = operations(ld);
    int n = count.load();
    for (;;) {
        if (n <= 0) return;
        if (n == 1 && unbind_started(ld) == 1) break;
        if (count.compare_exchange_weak(n, n - 1)) return;
    }
    LDAP_GUARD(guard, &ld->ld_mutex);
    if (!guard.ok()) {
        guard.unlock();
        ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        count.fetch_sub(1);  // the waiter's next look sees it
        return;
    }
    count.fetch_sub(1);
    pthread_cond_broadcast(&ld->ld_op_cond);
}

bool eyecatcher_ok(const LDAP *ld) {
    return memcmp(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, sizeof LDAP_HANDLE_EYECATCHER) == 0;
}

// ldap_validate_handle with the intact handle decided inline.
inline bool handle_ok(LDAP *ld) { return (ld != nullptr && eyecatcher_ok(ld)) || ldap_validate_handle(ld) != 0; }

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

// The count and the unbind flag are sequentially consistent with each other:
// a start raises the count before it looks at the flag, and ldap_unbind sets
// the flag before it looks at the count, so either the start sees the flag
// and steps back, or the unbind sees the operation and waits for it.
int ldap_start_operation_as(LDAP *ld, bool release) {
    if (!handle_ok(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "Invalid ld in ldap_start_operation\n");
        return LDAP_PARAM_ERROR;
    }
    RunningSet &set = t_running;
    RunningOn *running = running_on(set, ld);
    const bool admitted_while_unbinding = running != nullptr || release;
    if (!admitted_while_unbinding && unbind_started(ld) == 1) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_start_operation: unbind started\n");
        return LDAP_PARAM_ERROR;
    }
    operations(ld).fetch_add(1);
    if (!admitted_while_unbinding && unbind_started(ld) == 1) {
        // The unbind began between the two looks: withdraw.
        leave(ld);
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_start_operation: unbind started\n");
        return LDAP_PARAM_ERROR;
    }
    note_start(set, ld, running);
    ldap_alloc_failed_clear();  // the operation's own allocations decide
    return 0;
}

void ldap_end_operation(LDAP *ld) {
    if (!handle_ok(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "Invalid ld in ldap_end_operation\n");
        return;
    }
    note_end(t_running, ld);
    leave(ld);
}
