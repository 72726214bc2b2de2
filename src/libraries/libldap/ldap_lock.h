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

#include "ldap_mutex.h"

// Traces "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n" (or the
// unlock form); file is shortened to its src/... part.
void ldap_trace_lock_error(bool unlock, const char *file, int line, int err);

// Initialises a mutex and traces its creation ("MUTEX %p %s %d\n").
int ldap_mutex_init(ldap_mutex_t *m, const char *file, int line);
#define LDAP_MUTEX_INIT(m) ldap_mutex_init((m), __FILE__, __LINE__)
// Destroys a mutex; a failure is traced ("ldap_ld_free: Error in
// pthread_mutex_destroy File %s, Line %d, errno %d\n", with the file given).
void ldap_destroy_mutex(ldap_mutex_t *m, const char *file, int line);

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
