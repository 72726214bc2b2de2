// What the trace facility itself stands on, so that it never calls back
// into what it traces: the mutex type with the annotations clang checks,
// mutex creation, lock and unlock with checked results and the test seam
// but without any trace, the system-call mutex, and environment reads under
// it that trace nothing.  The traced guard is ldap_lock.h.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>

// Thread-safety annotations, checked by clang and ignored by other compilers.
#if defined(__clang__)
#define LDAP_TSA(x) __attribute__((x))
#else
#define LDAP_TSA(x)
#endif
#define LDAP_CAPABILITY(name)    LDAP_TSA(capability(name))
#define LDAP_SCOPED_CAPABILITY   LDAP_TSA(scoped_lockable)
#define LDAP_GUARDED_BY(m)       LDAP_TSA(guarded_by(m))
#define LDAP_PT_GUARDED_BY(m)    LDAP_TSA(pt_guarded_by(m))
#define LDAP_REQUIRES(...)       LDAP_TSA(requires_capability(__VA_ARGS__))
#define LDAP_EXCLUDES(...)       LDAP_TSA(locks_excluded(__VA_ARGS__))
#define LDAP_ACQUIRE(...)        LDAP_TSA(acquire_capability(__VA_ARGS__))
#define LDAP_RELEASE(...)        LDAP_TSA(release_capability(__VA_ARGS__))
#define LDAP_ACQUIRED_AFTER(...) LDAP_TSA(acquired_after(__VA_ARGS__))
// For code the analysis cannot follow: records not yet (or no longer)
// shared with other threads, and locks handed between functions.  Each use
// says why.
#define LDAP_NO_THREAD_SAFETY_ANALYSIS LDAP_TSA(no_thread_safety_analysis)

// A mutex of the library: a plain pthread mutex that the analysis knows as a
// capability, so fields can name it in LDAP_GUARDED_BY.
typedef pthread_mutex_t ldap_mutex_t LDAP_CAPABILITY("mutex");

// Static initialiser of a library mutex (error-checking in Debug builds).
#ifdef NDEBUG
#define LDAP_MUTEX_INITIALIZER PTHREAD_MUTEX_INITIALIZER
#else
#define LDAP_MUTEX_INITIALIZER PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP
#endif
// True when the library's mutexes are error-checking (Debug builds).
bool ldap_mutexes_checked();

// The same without the creation trace, for the mutexes whose creation is
// not traced; 0 or the pthread error.
int ldap_mutex_init_untraced(ldap_mutex_t *m);

// Test seam state (ldap_lock_test_fail_*, ldap_mutex.cpp); both zero in
// normal use, so a lock costs two relaxed loads more.  Hidden, so that the
// shared library reaches them directly rather than through its GOT.
#define LDAP_HIDDEN __attribute__((visibility("hidden")))
extern LDAP_HIDDEN std::atomic<unsigned> g_ldap_fail_countdown;
extern LDAP_HIDDEN std::atomic<ldap_mutex_t *> g_ldap_fail_target;
extern LDAP_HIDDEN std::atomic<int> g_ldap_fail_err;
extern LDAP_HIDDEN std::atomic<unsigned long> g_ldap_unlock_errors;

// The injected failure for this acquisition of `m`, or 0.
inline int ldap_mutex_injected_failure(ldap_mutex_t *m) {
    if (g_ldap_fail_target.load(std::memory_order_relaxed) == m) {
        ldap_mutex_t *expected = m;
        if (g_ldap_fail_target.compare_exchange_strong(expected, nullptr)) return g_ldap_fail_err.load();
    }
    unsigned left = g_ldap_fail_countdown.load(std::memory_order_relaxed);
    while (left != 0) {
        if (g_ldap_fail_countdown.compare_exchange_weak(left, left - 1)) return left == 1 ? g_ldap_fail_err.load() : 0;
    }
    return 0;
}

// Lock and unlock with checked results and the test seam, tracing nothing:
// 0 or the pthread error (EINVAL for NULL).  A failed unlock is counted.
// The guards (QuietGuard here, MutexGuard in ldap_lock.h) go through them.
inline int ldap_mutex_lock_quiet(ldap_mutex_t *m) {
    int rc = m == nullptr ? EINVAL : ldap_mutex_injected_failure(m);
    if (rc == 0) rc = pthread_mutex_lock(m);
    return rc;
}
inline int ldap_mutex_unlock_quiet(ldap_mutex_t *m) {
    int rc = m == nullptr ? EINVAL : pthread_mutex_unlock(m);
    if (rc != 0) g_ldap_unlock_errors.fetch_add(1);
    return rc;
}

// Holds a mutex for its scope and traces nothing, for the trace mutex (a
// failure trace would take it again) and the untraced environment reads.
// As with MutexGuard, a failed lock leaves it empty (ok() false).
class LDAP_SCOPED_CAPABILITY QuietGuard {
  public:
    explicit QuietGuard(ldap_mutex_t *m) LDAP_ACQUIRE(*m) : m_(m) {
        if (ldap_mutex_lock_quiet(m_) != 0) m_ = nullptr;
    }
    ~QuietGuard() LDAP_RELEASE() { release(); }
    QuietGuard(const QuietGuard &) = delete;
    QuietGuard &operator=(const QuietGuard &) = delete;
    bool ok() const { return m_ != nullptr; }
    // Releases early.
    void unlock() LDAP_RELEASE() { release(); }

  private:
    void release() {
        if (m_ == nullptr) return;
        ldap_mutex_unlock_quiet(m_);
        m_ = nullptr;
    }

    ldap_mutex_t *m_;
};

// The system-call mutex (row 9 of the lock table): environment access and address
// resolution.  Created on first use; NULL when it could not be created, which
// a guard reports as a failed lock.
ldap_mutex_t *ldap_syscall_mutex();

// getenv, or secure_getenv when `secure` is set; the caller holds the
// system-call mutex.
const char *ldap_read_env(const char *name, bool secure);
// getenv copy under the system-call mutex without any trace; the trace
// facility reads its own settings with it so it never calls itself.
char *ldap_getenv_untraced(const char *name);
// As ldap_getenv_untraced, but NULL in a set-user-id or set-group-id
// program (secure_getenv).
char *ldap_secure_getenv_untraced(const char *name);

// Test seam, for tests only: makes guard acquisitions fail without locking,
// so that the lock-failure paths (129) can be driven.  An injected failure
// reports `err` (default EAGAIN) and is traced like a real one.
//   - ldap_lock_test_fail_nth(n): the n-th guard acquisition from now, in any
//     thread (1: the next one), fails; 0 disarms.
//   - ldap_lock_test_fail_mutex(m): the next acquisition of `m` fails; NULL
//     disarms.
// ldap_lock_test_unlock_errors() counts every failed unlock of the process
// (an unlock of a mutex not held fails with error-checking mutexes), so a
// test can check that a failure path left nothing half-released.
void ldap_lock_test_fail_nth(unsigned n, int err = 0);
void ldap_lock_test_fail_mutex(ldap_mutex_t *m, int err = 0);
unsigned long ldap_lock_test_unlock_errors();
