// Lock-failure traces, traced mutex creation, the guard's lock and unlock
// (the checked primitives of ldap_mutex.cpp with the failure trace), and the
// four process-wide mutexes (configuration, global defaults, secure
// transport, code page).
#include "ldap_lock.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "ldap_trace.h"

namespace {

// Trims a build path to its "src/..." part so messages name the source file
// the same way wherever the tree was built.
const char *short_path(const char *file) {
    if (file == nullptr) return "";
    if (std::strncmp(file, "src/", 4) == 0) return file;
    const char *found = nullptr;
    // Keeps the last "/src/", so a tree that itself lies below a directory named src is still
    // trimmed: "/src/work/src/libraries/a.cpp" becomes "src/libraries/a.cpp".
    for (const char *p = std::strstr(file, "/src/"); p != nullptr; p = std::strstr(p + 1, "/src/")) found = p;
    if (found != nullptr) return found + 1;
    return file;
}

pthread_once_t g_all_once = PTHREAD_ONCE_INIT;
ldap_mutex_t g_config_mutex;
ldap_mutex_t g_defaults_mutex;
ldap_mutex_t g_ssl_mutex;
ldap_mutex_t g_codepage_mutex;
// Creation result of each mutex; a mutex that failed to initialise is never
// locked.
int g_config_rc = 0;
int g_defaults_rc = 0;
int g_ssl_rc = 0;
int g_codepage_rc = 0;

void create_all_mutexes() {
    g_config_rc = LDAP_MUTEX_INIT(&g_config_mutex);
    g_defaults_rc = LDAP_MUTEX_INIT(&g_defaults_mutex);
    g_ssl_rc = LDAP_MUTEX_INIT(&g_ssl_mutex);
    g_codepage_rc = LDAP_MUTEX_INIT(&g_codepage_mutex);
}

// init_rc is passed as a pointer because the result is valid only after the once-control has run;
// a value read by the caller beforehand could be the initial 0 of a mutex not yet created.
ldap_mutex_t *global_mutex(ldap_mutex_t *m, const int *init_rc) {
    ldap_init_all_mutex_once();
    return *init_rc != 0 ? nullptr : m;
}

int lock_global(ldap_mutex_t *m, const int *init_rc, int line) {
    ldap_mutex_t *held = global_mutex(m, init_rc);
    if (held == nullptr) {
        // The creation error is traced and returned as if locking had failed, and the mutex is not
        // touched.
        ldap_trace_lock_error(false, __FILE__, line, *init_rc);
        return *init_rc;
    }
    return ldap_guard_lock(held, __FILE__, line, LockTrace::standard);
}

int unlock_global(ldap_mutex_t *m, const int *init_rc, int line) {
    ldap_mutex_t *held = global_mutex(m, init_rc);
    if (held == nullptr) {
        ldap_trace_lock_error(true, __FILE__, line, *init_rc);
        return *init_rc;
    }
    return ldap_guard_unlock(held, __FILE__, line, LockTrace::standard);
}

}  // namespace

void ldap_trace_lock_error(bool unlock, const char *file, int line, int err) {
    if (unlock)
        LDAP_TRACE(LDAP_TRC_ERR, "Error in pthread_mutex_unlock at File %s, Line %d, errno %d\n", short_path(file),
                   line, err);
    else
        LDAP_TRACE(LDAP_TRC_ERR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n", short_path(file), line,
                   err);
}

int ldap_mutex_init(ldap_mutex_t *m, const char *file, int line) {
    if (m == nullptr) return EINVAL;
    int rc = ldap_mutex_init_untraced(m);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error in pthread_mutex_init at File %s, Line %d, errno %d\n", short_path(file), line,
                   rc);
        return rc;
    }
    LDAP_TRACE(LDAP_TRC_MUTEX, "MUTEX %p %s %d\n", static_cast<void *>(m), short_path(file), line);
    return 0;
}

void ldap_destroy_mutex(ldap_mutex_t *m, const char *file, int line) {
    int rc = pthread_mutex_destroy(m);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n", file,
                   line, rc);
}

int ldap_guard_lock(ldap_mutex_t *m, const char *file, int line, LockTrace trace) {
    int rc = ldap_mutex_lock_quiet(m);
    if (rc == 0) return 0;
    if (trace == LockTrace::standard)
        ldap_trace_lock_error(false, file, line, rc);
    else if (trace == LockTrace::syscall)
        LDAP_TRACE(LDAP_TRC_ERR, "lock_syscall_mutex: Failed to lock. errno=%d\n", rc);
    return rc;
}

int ldap_guard_unlock(ldap_mutex_t *m, const char *file, int line, LockTrace trace) {
    int rc = ldap_mutex_unlock_quiet(m);
    if (rc == 0) return 0;
    if (trace == LockTrace::standard)
        ldap_trace_lock_error(true, file, line, rc);
    else if (trace == LockTrace::syscall)
        LDAP_TRACE(LDAP_TRC_ERR, "unlock_syscall_mutex: Failed to unlock. errno=%d\n", rc);
    return rc;
}

// pthread_once lets concurrent first callers wait until all four mutexes have been created, so
// none sees a half-finished set.
void ldap_init_all_mutex_once() { pthread_once(&g_all_once, create_all_mutexes); }

// The accessors create the mutexes on first use, so callers need no set-up call.
ldap_mutex_t *ldap_config_mutex() { return global_mutex(&g_config_mutex, &g_config_rc); }
ldap_mutex_t *ldap_global_defaults_mutex() { return global_mutex(&g_defaults_mutex, &g_defaults_rc); }
ldap_mutex_t *ldap_ssl_mutex() { return global_mutex(&g_ssl_mutex, &g_ssl_rc); }
ldap_mutex_t *ldap_codepage_mutex() { return global_mutex(&g_codepage_mutex, &g_codepage_rc); }

// __LINE__ is expanded here, so failures of these pairs are traced with this file and the
// wrapper's line, not the caller's.
int ldap_lock_config_mutex() { return lock_global(&g_config_mutex, &g_config_rc, __LINE__); }
int ldap_unlock_config_mutex() { return unlock_global(&g_config_mutex, &g_config_rc, __LINE__); }
int ldap_lock_global_defaults_mutex() { return lock_global(&g_defaults_mutex, &g_defaults_rc, __LINE__); }
int ldap_unlock_global_defaults_mutex() { return unlock_global(&g_defaults_mutex, &g_defaults_rc, __LINE__); }
int ldap_lock_ssl_mutex() { return lock_global(&g_ssl_mutex, &g_ssl_rc, __LINE__); }
int ldap_unlock_ssl_mutex() { return unlock_global(&g_ssl_mutex, &g_ssl_rc, __LINE__); }
int ldap_lock_codepage_mutex() { return lock_global(&g_codepage_mutex, &g_codepage_rc, __LINE__); }
int ldap_unlock_codepage_mutex() { return unlock_global(&g_codepage_mutex, &g_codepage_rc, __LINE__); }
