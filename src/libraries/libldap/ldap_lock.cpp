// Lock-failure traces, traced mutex creation, and the four process-wide
// mutexes (configuration, global defaults, secure transport, code page).
#include "ldap_lock.h"

#include <pthread.h>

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
    for (const char *p = std::strstr(file, "/src/"); p != nullptr; p = std::strstr(p + 1, "/src/")) found = p;
    if (found != nullptr) return found + 1;
    return file;
}

pthread_once_t g_all_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_config_mutex;
pthread_mutex_t g_defaults_mutex;
pthread_mutex_t g_ssl_mutex;
pthread_mutex_t g_codepage_mutex;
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

int lock_global(pthread_mutex_t *m, const int *init_rc, int line) {
    ldap_init_all_mutex_once();
    int rc = *init_rc != 0 ? *init_rc : pthread_mutex_lock(m);
    if (rc != 0) ldap_trace_lock_error(false, __FILE__, line, rc);
    return rc;
}

int unlock_global(pthread_mutex_t *m, const int *init_rc, int line) {
    ldap_init_all_mutex_once();
    int rc = *init_rc != 0 ? *init_rc : pthread_mutex_unlock(m);
    if (rc != 0) ldap_trace_lock_error(true, __FILE__, line, rc);
    return rc;
}

}  // namespace

void ldap_trace_lock_error(bool unlock, const char *file, int line, int err) {
    if (unlock)
        LDAP_TRACE(LDAP_TRC_ERR, "Error in pthread_mutex_unlock at File %s, Line %d, errno %d\n", short_path(file), line,
                   err);
    else
        LDAP_TRACE(LDAP_TRC_ERR, "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n", short_path(file), line,
                   err);
}

int ldap_mutex_init(pthread_mutex_t *m, const char *file, int line) {
    if (m == nullptr) return EINVAL;
    int rc = pthread_mutex_init(m, nullptr);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error in pthread_mutex_init at File %s, Line %d, errno %d\n", short_path(file), line,
                   rc);
        return rc;
    }
    LDAP_TRACE(LDAP_TRC_MUTEX, "MUTEX %p %s %d\n", static_cast<void *>(m), short_path(file), line);
    return 0;
}

void ldap_init_all_mutex_once() { pthread_once(&g_all_once, create_all_mutexes); }

int ldap_lock_config_mutex() { return lock_global(&g_config_mutex, &g_config_rc, __LINE__); }
int ldap_unlock_config_mutex() { return unlock_global(&g_config_mutex, &g_config_rc, __LINE__); }
int ldap_lock_global_defaults_mutex() { return lock_global(&g_defaults_mutex, &g_defaults_rc, __LINE__); }
int ldap_unlock_global_defaults_mutex() { return unlock_global(&g_defaults_mutex, &g_defaults_rc, __LINE__); }
int ldap_lock_ssl_mutex() { return lock_global(&g_ssl_mutex, &g_ssl_rc, __LINE__); }
int ldap_unlock_ssl_mutex() { return unlock_global(&g_ssl_mutex, &g_ssl_rc, __LINE__); }
int ldap_lock_codepage_mutex() { return lock_global(&g_codepage_mutex, &g_codepage_rc, __LINE__); }
int ldap_unlock_codepage_mutex() { return unlock_global(&g_codepage_mutex, &g_codepage_rc, __LINE__); }
