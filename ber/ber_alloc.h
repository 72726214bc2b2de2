// The allocator of the codec and of the library: every allocation goes
// through these wrappers, which hand out plain malloc memory (everything is
// released with free(), so the release functions stay as they are).
//
// Tests can make one allocation fail: ldap_alloc_fail_arm(n) makes the n-th
// allocation from now on of the calling thread return NULL, counting only
// that thread's allocations, so that servers or helpers running in other
// threads of the test do not change the count.  Disarmed, each wrapper
// costs one load and one branch.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// Number of threads currently armed; 0 keeps every wrapper on its fast path.
extern constinit std::atomic<int> ldap_alloc_armed;

// Counts one allocation of an armed thread; true when it is the one to fail.
bool ldap_alloc_trip();

// True when the allocation about to be made must fail.
inline bool ldap_alloc_should_fail() {
    return __builtin_expect(ldap_alloc_armed.load(std::memory_order_relaxed) != 0, 0) && ldap_alloc_trip();
}

// Notes that an allocation of the calling thread failed (see ldap_alloc_failed).
void ldap_alloc_note_failure();

// Failed allocations of all threads so far.  While it is 0 no thread has a
// failure to report or clear, so the two calls below skip their thread-local
// state, whose every access in a shared library is a call (__tls_get_addr)
// and would otherwise be paid at the start of every operation.  A thread
// that notes a failure sees its own increment, so it never skips its own.
extern constinit std::atomic<unsigned long> ldap_alloc_failures_seen;

bool ldap_alloc_failed_slow();
void ldap_alloc_failed_clear_slow();

// Set once an allocation of the calling thread failed, really or through the
// test control; the start of the next operation clears it.  The codec reports every
// failure as -1 or LBER_ERROR: this tells "no memory" from bad data.
inline bool ldap_alloc_failed() {
    return ldap_alloc_failures_seen.load(std::memory_order_relaxed) != 0 && ldap_alloc_failed_slow();
}
inline void ldap_alloc_failed_clear() {
    if (ldap_alloc_failures_seen.load(std::memory_order_relaxed) != 0) ldap_alloc_failed_clear_slow();
}
// The calling thread's failed allocations so far: code that is not an
// operation compares it before and after a step.
unsigned long ldap_alloc_failures();

inline void *ldap_alloc_checked(void *p) {
    if (__builtin_expect(p == nullptr, 0)) ldap_alloc_note_failure();
    return p;
}

inline void *ldap_malloc(std::size_t n) {
    return ldap_alloc_checked(ldap_alloc_should_fail() ? nullptr : std::malloc(n));
}

inline void *ldap_calloc(std::size_t count, std::size_t size) {
    return ldap_alloc_checked(ldap_alloc_should_fail() ? nullptr : std::calloc(count, size));
}

// Like realloc: on failure `p` is left as it was.
inline void *ldap_realloc(void *p, std::size_t n) {
    return ldap_alloc_checked(ldap_alloc_should_fail() ? nullptr : std::realloc(p, n));
}

inline char *ldap_strndup(const char *s, std::size_t n) {
    std::size_t len = strnlen(s, n);
    auto *copy = static_cast<char *>(ldap_malloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, s, len);
    copy[len] = '\0';
    return copy;
}

inline char *ldap_strdup(const char *s) { return ldap_strndup(s, std::strlen(s)); }

// Releases memory that held a secret (a password, SASL credentials): its
// first n bytes are wiped first, in a way the compiler may not drop.
inline void ldap_free_secret(void *p, std::size_t n) {
    if (p == nullptr) return;
    explicit_bzero(p, n);
    std::free(p);
}

// ---- Test control ----------------------------------------------------------

// The calling thread's n-th allocation from now on fails (n >= 1); the
// count starts again at each call.
void ldap_alloc_fail_arm(long n);
// Stops failing for the calling thread; returns the number of allocations
// it made since it was armed (the failed one included).
long ldap_alloc_fail_disarm();
