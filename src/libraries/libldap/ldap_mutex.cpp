// Mutex primitives without traces, the test seam, the system-call mutex and
// the untraced environment reads.
#include "ldap_mutex.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "ber_alloc.h"

std::atomic<unsigned> g_ldap_fail_countdown{0};
std::atomic<ldap_mutex_t *> g_ldap_fail_target{nullptr};
std::atomic<int> g_ldap_fail_err{EAGAIN};
std::atomic<unsigned long> g_ldap_unlock_errors{0};

namespace {

// Created on first use, by the first environment read at the latest (the
// trace facility's own, while nothing is traced yet), so its creation is
// never traced.
pthread_once_t g_syscall_once = PTHREAD_ONCE_INIT;
ldap_mutex_t g_syscall_mutex;
int g_syscall_init_rc = 0;

void create_syscall_mutex() { g_syscall_init_rc = ldap_mutex_init_untraced(&g_syscall_mutex); }

char *getenv_untraced(const char *name, bool secure) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    // The trace facility reads its settings here, so nothing may trace.
    QuietGuard guard(ldap_syscall_mutex());
    if (!guard.ok()) return nullptr;
    const char *value = ldap_read_env(name, secure);
    return value != nullptr ? ldap_strdup(value) : nullptr;
}

}  // namespace

bool ldap_mutexes_checked() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

int ldap_mutex_init_untraced(ldap_mutex_t *m) {
    if (m == nullptr) return EINVAL;
#ifdef NDEBUG
    return pthread_mutex_init(m, nullptr);
#else
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
#endif
}

void ldap_lock_test_fail_nth(unsigned n, int err) {
    g_ldap_fail_err.store(err != 0 ? err : EAGAIN);
    g_ldap_fail_countdown.store(n);
}

void ldap_lock_test_fail_mutex(ldap_mutex_t *m, int err) {
    g_ldap_fail_err.store(err != 0 ? err : EAGAIN);
    g_ldap_fail_target.store(m);
}

unsigned long ldap_lock_test_unlock_errors() { return g_ldap_unlock_errors.load(); }

ldap_mutex_t *ldap_syscall_mutex() {
    pthread_once(&g_syscall_once, create_syscall_mutex);
    return g_syscall_init_rc != 0 ? nullptr : &g_syscall_mutex;
}

const char *ldap_read_env(const char *name, bool secure) { return secure ? secure_getenv(name) : std::getenv(name); }

char *ldap_getenv_untraced(const char *name) { return getenv_untraced(name, false); }
char *ldap_secure_getenv_untraced(const char *name) { return getenv_untraced(name, true); }
