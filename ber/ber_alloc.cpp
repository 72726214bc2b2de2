// Allocation-failure control of the allocator (ber_alloc.h).
#include "ber_alloc.h"

constinit std::atomic<int> ldap_alloc_armed{0};

namespace {

// The calling thread's arming: the allocation that fails (0: not armed) and
// the allocations made since arming.
constinit thread_local long t_fail_at = 0;
constinit thread_local long t_made = 0;
// Failed allocations of this thread, and their count when last cleared.
constinit thread_local unsigned long t_failures = 0;
constinit thread_local unsigned long t_cleared_at = 0;

}  // namespace

bool ldap_alloc_trip() {
    if (t_fail_at == 0) return false;  // another thread is armed
    return ++t_made == t_fail_at;
}

void ldap_alloc_note_failure() { ++t_failures; }
bool ldap_alloc_failed() { return t_failures != t_cleared_at; }
void ldap_alloc_failed_clear() { t_cleared_at = t_failures; }
unsigned long ldap_alloc_failures() { return t_failures; }

void ldap_alloc_fail_arm(long n) {
    if (n < 1) return;
    if (t_fail_at == 0) ldap_alloc_armed.fetch_add(1, std::memory_order_relaxed);
    t_fail_at = n;
    t_made = 0;
}

long ldap_alloc_fail_disarm() {
    if (t_fail_at != 0) ldap_alloc_armed.fetch_sub(1, std::memory_order_relaxed);
    t_fail_at = 0;
    long made = t_made;
    t_made = 0;
    return made;
}
