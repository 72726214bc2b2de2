// Mutex guard, the library's process-wide mutexes and the annotations that
// let clang check their use (-Wthread-safety; the lock order itself is the
// table in README.md, "Locks").
//
// Every lock result is checked: a failure is traced with the source location
// and reported through ok(), so the caller can record LDAP_LOCK_ERROR (129).
// Debug builds (no NDEBUG) create every mutex error-checking, so a relock or
// an unlock of a mutex not held fails (and is traced and counted) instead of
// deadlocking or passing silently.
#pragma once

#include <pthread.h>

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

// Traces "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n" (or the
// unlock form); file is shortened to its src/... part.
void ldap_trace_lock_error(bool unlock, const char *file, int line, int err);

// Initialises a mutex and traces its creation ("MUTEX %p %s %d\n").
int ldap_mutex_init(ldap_mutex_t *m, const char *file, int line);
#define LDAP_MUTEX_INIT(m) ldap_mutex_init((m), __FILE__, __LINE__)
// The same without the creation trace, for the mutexes whose creation is
// not traced; 0 or the pthread error.
int ldap_mutex_init_untraced(ldap_mutex_t *m);

// How a guard reports failures.  Only `standard` uses the generic lock-error
// trace; the trace mutex must never trace (that would take it again), and
// the system-call mutex has messages of its own.
enum class LockTrace {
    standard,  // "Error in pthread_mutex_lock/unlock at File ..."
    syscall,   // "lock_syscall_mutex: Failed to lock. errno=%d\n" and the unlock form
    none,      // nothing traced (failures are still reported and counted)
};

// Lock and unlock with checked results, the test seam below and the
// failure trace; 0 or the pthread error.  Only MutexGuard calls them.
int ldap_guard_lock(ldap_mutex_t *m, const char *file, int line, LockTrace trace);
int ldap_guard_unlock(ldap_mutex_t *m, const char *file, int line, LockTrace trace);

// Holds a mutex for its scope.  A failed lock leaves the guard empty: ok()
// is false and the caller records 129; the analysis still treats the mutex
// as held, so the failure branch must return without touching the data.
class LDAP_SCOPED_CAPABILITY MutexGuard {
  public:
    MutexGuard(ldap_mutex_t *m, const char *file, int line, LockTrace trace = LockTrace::standard) LDAP_ACQUIRE(*m)
        : m_(m), file_(file), line_(line), trace_(trace) {
        err_ = ldap_guard_lock(m_, file_, line_, trace_);
        if (err_ != 0) m_ = nullptr;
    }
    ~MutexGuard() LDAP_RELEASE() { release(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

    bool ok() const { return m_ != nullptr; }
    // The failed lock's pthread error; 0 when the lock was taken.
    int error() const { return err_; }
    // Releases early; a failure is only traced.
    void unlock() LDAP_RELEASE() { release(); }

  private:
    void release() {
        if (m_ == nullptr) return;
        ldap_guard_unlock(m_, file_, line_, trace_);
        m_ = nullptr;
    }

    ldap_mutex_t *m_;
    const char *file_;
    int line_;
    LockTrace trace_;
    int err_;
};

#define LDAP_GUARD(name, mutexptr)              MutexGuard name((mutexptr), __FILE__, __LINE__)
#define LDAP_GUARD_TRACE(name, mutexptr, trace) MutexGuard name((mutexptr), __FILE__, __LINE__, (trace))

// The system-call mutex (ldap_env.cpp): environment access and address
// resolution.  Created on first use; NULL when it could not be created, which
// a guard reports as a failed lock.
ldap_mutex_t *ldap_syscall_mutex();
#define LDAP_SYSCALL_GUARD(name) LDAP_GUARD_TRACE(name, ldap_syscall_mutex(), LockTrace::syscall)

// The four global mutexes, created together under one once-control.  The
// accessors run the once-control and return NULL for a mutex that could not
// be created; take them with LDAP_GUARD.  The lock/unlock pairs are the same
// checked path for callers that cannot use a scope (0 or the pthread error).
void ldap_init_all_mutex_once();
ldap_mutex_t *ldap_config_mutex();
ldap_mutex_t *ldap_global_defaults_mutex();
ldap_mutex_t *ldap_ssl_mutex();
ldap_mutex_t *ldap_codepage_mutex();
int ldap_lock_config_mutex();
int ldap_unlock_config_mutex();
int ldap_lock_global_defaults_mutex();
int ldap_unlock_global_defaults_mutex();
int ldap_lock_ssl_mutex();
int ldap_unlock_ssl_mutex();
int ldap_lock_codepage_mutex();
int ldap_unlock_codepage_mutex();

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
