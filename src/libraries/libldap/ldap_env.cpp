// Environment access serialised by the process-wide system-call mutex:
// getenv and putenv are not safe against concurrent changes of the
// environment, and address resolution reads it too.
#include <pthread.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ber_alloc.h"
#include "ldap_lock.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

namespace {

// Case-insensitive, with '\' and '/' taken as the same character.
bool same_char(char a, char b) {
    if (a == '\\') a = '/';
    if (b == '\\') b = '/';
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool matches_at(const char *p, const char *value, std::size_t vlen) {
    for (std::size_t i = 0; i < vlen; ++i)
        if (p[i] == '\0' || !same_char(p[i], value[i])) return false;
    return true;
}

// True when `value` is a whole element of the `sep`-separated list `list`.
// Every occurrence is checked, so an element that merely starts with the
// value does not hide a later exact one.
bool has_element(const char *list, char sep, const char *value) {
    std::size_t vlen = std::strlen(value);
    for (const char *p = list; *p != '\0'; ++p) {
        if (p != list && p[-1] != sep) continue;
        if (!matches_at(p, value, vlen)) continue;
        char after = p[vlen];
        if (after == '\0' || after == sep || std::isspace(static_cast<unsigned char>(after))) return true;
    }
    return false;
}

}  // namespace

int ldap_lock_syscall_mutex() { return ldap_guard_lock(ldap_syscall_mutex(), __FILE__, __LINE__, LockTrace::syscall); }

int ldap_unlock_syscall_mutex() {
    return ldap_guard_unlock(ldap_syscall_mutex(), __FILE__, __LINE__, LockTrace::syscall);
}

namespace {

char *getenv_traced(const char *name, bool secure) {
    if (name == nullptr || name[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_getenv: varname == %s\n", name == nullptr ? "NULL" : name);
        return nullptr;
    }
    LDAP_SYSCALL_GUARD(guard);
    if (!guard.ok()) return nullptr;
    const char *value = ldap_read_env(name, secure);
    char *copy = nullptr;
    bool copy_failed = false;
    if (value != nullptr) {
        copy = ldap_strdup(value);
        copy_failed = copy == nullptr;
    }
    guard.unlock();
    if (copy_failed) LDAP_TRACE(LDAP_TRC_ERR, "Error - ldap_getenv: strdup failed for %s value\n", name);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_getenv: %s=%s\n", name, copy != nullptr ? copy : "NULL");
    return copy;
}

}  // namespace

char *ldap_getenv(const char *name) { return getenv_traced(name, false); }
char *ldap_secure_getenv(const char *name) { return getenv_traced(name, true); }

namespace {

char *nonempty(char *v) {
    if (v != nullptr && v[0] == '\0') {
        std::free(v);
        v = nullptr;
    }
    return v;
}

}  // namespace

char *ldap_getenv_nonempty(const char *name) { return nonempty(ldap_getenv(name)); }
char *ldap_secure_getenv_nonempty(const char *name) { return nonempty(ldap_secure_getenv(name)); }

int ldap_chkenv(const char *name) {
    if (name == nullptr || name[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_chkenv: varname == %s\n", name == nullptr ? "NULL" : name);
        return 0;
    }
    LDAP_SYSCALL_GUARD(guard);
    if (!guard.ok()) return 0;
    const char *value = std::getenv(name);
    int result = value != nullptr ? static_cast<int>(std::strlen(value)) + 1 : 0;
    guard.unlock();
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_chkenv: environment variable \"%s\" %s\n", name,
               result != 0 ? "is set" : "is NOT set");
    return result;
}

int ldap_putenv(char *string) {
    if (string == nullptr || string[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - ldap_putenv: invalid input\n");
        return -1;
    }
    LDAP_SYSCALL_GUARD(guard);
    if (!guard.ok()) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - ldap_putenv: lock failed\n");
        return -1;
    }
    int rc = putenv(string);
    int err = errno;
    guard.unlock();
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - ldap_putenv: putenv failed for %s, errno=%d\n", string, err);
        return -1;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_putenv: %s\n", string);
    return 0;
}

int ldap_change_env_var(int position, const char *name, const char *separator, const char *value) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_change_env_var: env=%s\n", name != nullptr ? name : "NULL");
    if (name == nullptr || name[0] == '\0' || value == nullptr || value[0] == '\0' || separator == nullptr ||
        separator[0] == '\0')
        return LDAP_PARAM_ERROR;
    char sep = separator[0];

    char *old = ldap_getenv(name);
    if (old != nullptr && has_element(old, sep, value)) {
        std::free(old);
        return LDAP_SUCCESS;
    }
    // An empty list is treated as unset: joining it would leave an empty
    // element, which search-path variables read as the current directory.
    if (old != nullptr && old[0] == '\0') {
        std::free(old);
        old = nullptr;
    }

    // NAME=new<sep>old, NAME=old<sep>new (position 1), or NAME=new.
    std::size_t size = std::strlen(name) + 1 + std::strlen(value) + 1 + (old != nullptr ? std::strlen(old) + 1 : 0);
    auto *entry = static_cast<char *>(ldap_malloc(size));
    if (entry == nullptr) {
        std::free(old);
        return LDAP_NO_MEMORY;
    }
    if (old == nullptr)
        std::snprintf(entry, size, "%s=%s", name, value);
    else if (position != 1)
        std::snprintf(entry, size, "%s=%s%c%s", name, value, sep, old);
    else
        std::snprintf(entry, size, "%s=%s%c%s", name, old, sep, value);
    std::free(old);

    // The environment keeps the string itself, so it is never freed.
    if (ldap_putenv(entry) != 0) {
        std::free(entry);
        return LDAP_PARAM_ERROR;
    }
    return LDAP_SUCCESS;
}
