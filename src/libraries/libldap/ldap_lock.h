// Mutex guard and the library's process-wide mutexes.
//
// Every lock result is checked: a failure is traced with the source location
// and reported through ok(), so the caller can record LDAP_LOCK_ERROR (129).
#pragma once

#include <pthread.h>

// Traces "Error in pthread_mutex_lock at File %s, Line %d, errno %d\n" (or the
// unlock form); file is shortened to its src/... part.
void ldap_trace_lock_error(bool unlock, const char *file, int line, int err);

// Initialises a mutex and traces its creation ("MUTEX %p %s %d\n").
int ldap_mutex_init(pthread_mutex_t *m, const char *file, int line);
#define LDAP_MUTEX_INIT(m) ldap_mutex_init((m), __FILE__, __LINE__)

class MutexGuard {
  public:
    MutexGuard(pthread_mutex_t *m, const char *file, int line) : m_(m), file_(file), line_(line) {
        int rc = pthread_mutex_lock(m_);
        if (rc != 0) {
            ldap_trace_lock_error(false, file_, line_, rc);
            m_ = nullptr;
        }
    }
    ~MutexGuard() { unlock(); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

    bool ok() const { return m_ != nullptr; }
    // Releases early; a failure is only traced.
    void unlock() {
        if (m_ == nullptr) return;
        int rc = pthread_mutex_unlock(m_);
        if (rc != 0) ldap_trace_lock_error(true, file_, line_, rc);
        m_ = nullptr;
    }

  private:
    pthread_mutex_t *m_;
    const char *file_;
    int line_;
};

#define LDAP_GUARD(name, mutexptr) MutexGuard name((mutexptr), __FILE__, __LINE__)

// The four global mutexes, created together under one once-control.
void ldap_init_all_mutex_once();
int ldap_lock_config_mutex();
int ldap_unlock_config_mutex();
int ldap_lock_global_defaults_mutex();
int ldap_unlock_global_defaults_mutex();
int ldap_lock_ssl_mutex();
int ldap_unlock_ssl_mutex();
int ldap_lock_codepage_mutex();
int ldap_unlock_codepage_mutex();
