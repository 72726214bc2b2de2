// The exported C entry points.  Each hands its arguments unchanged to one
// internal operation and returns that operation's result; nothing thrown
// inside the library may cross this boundary.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_url.h"

#define ZYL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs an internal operation; an escaping exception becomes `fail`.
template <class R, class F>
R guarded(R fail, F &&op) noexcept {
    try {
        return op();
    } catch (...) {
        return fail;
    }
}

template <class F>
void guarded_void(F &&op) noexcept {
    try {
        op();
    } catch (...) {
    }
}

}  // namespace

ZYL_EXPORT const char zylldap_SCCSInfo[] =
    "@(#) Company: libzyl8ldap developers\n"
    "@(#) File description: LDAP version 3 client library\n"
    "@(#) File version: 8.0.0\n"
    "@(#) Product version: 8.0.0\n"
    "@(#) Build: " __DATE__ " " __TIME__ "\n";

ZYL_EXPORT const char zylldap_Notice[] =
    "libzyl8ldap - LDAP version 3 client library.\n"
    "Copyright the libzyl8ldap developers. All rights reserved.\n";

ZYL_EXPORT LDAP *zyl_ldap_init(const char *host, int port) {
    return guarded<LDAP *>(nullptr, [&] { return ldap_init(host, port); });
}

ZYL_EXPORT int zyl_ldap_unbind(LDAP *ld) {
    return guarded(LDAP_OTHER, [&] { return ldap_unbind(ld); });
}

ZYL_EXPORT char *zyl_ldap_err2string(int err) {
    return guarded<char *>(const_cast<char *>("Unknown error"),
                           [&] { return const_cast<char *>(ldap_err2string(err)); });
}

ZYL_EXPORT int zyl_ldap_get_errno(LDAP *ld) {
    return guarded(-1, [&] { return ldap_get_errno(ld); });
}

ZYL_EXPORT int zyl_ldap_set_option(LDAP *ld, int option, const void *invalue) {
    return guarded(LDAP_OTHER, [&] { return ldap_set_option(ld, option, invalue); });
}

ZYL_EXPORT int zyl_ldap_url_parse(const char *url, LDAPURLDesc **ludpp) {
    return guarded(LDAP_URL_ERR_MEMORY, [&] { return ldap_url_parse(url, ludpp); });
}

ZYL_EXPORT void zyl_ldap_free_urldesc(LDAPURLDesc *ludp) {
    guarded_void([&] { ldap_free_urldesc(ludp); });
}

ZYL_EXPORT int zyl_ldap_msgfree(LDAPMessage *res) {
    return guarded(0, [&] { return ldap_msgfree(res); });
}

ZYL_EXPORT void zyl_ldap_memfree(void *p) { free(p); }

ZYL_EXPORT char *zylldap_loaded_from(void) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&zylldap_loaded_from), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    char path[4096];
    char canonical[4096];
    strncpy(path, info.dli_fname, sizeof path - 1);
    path[sizeof path - 1] = '\0';
    // An unresolvable path is handed back as the loader reported it.
    if (realpath(path, canonical) == nullptr) {
        memcpy(canonical, path, sizeof canonical);
    }
    return strdup(canonical);
}

// ---- Entry points whose operations are not built yet: they fail cleanly
// with LDAP_NOT_SUPPORTED, recorded for the calling thread on a valid handle.
namespace {
int not_built(LDAP *ld) {
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    ldap_set_thread_error(ld, LDAP_NOT_SUPPORTED, nullptr, nullptr);
    return LDAP_NOT_SUPPORTED;
}
}  // namespace

ZYL_EXPORT int zyl_ldap_simple_bind_s(LDAP *ld, const char *, const char *) {
    return guarded(LDAP_OTHER, [&] { return not_built(ld); });
}
ZYL_EXPORT int zyl_ldap_search_st(LDAP *ld, const char *, int, const char *, char **, int,
                                  struct timeval *, LDAPMessage **res) {
    if (res) *res = nullptr;
    return guarded(LDAP_OTHER, [&] { return not_built(ld); });
}
ZYL_EXPORT int zyl_ldap_url_search_st(LDAP *ld, const char *, int, struct timeval *, LDAPMessage **res) {
    if (res) *res = nullptr;
    return guarded(LDAP_OTHER, [&] { return not_built(ld); });
}
ZYL_EXPORT int zyl_ldap_add_s(LDAP *ld, const char *, LDAPMod **) {
    return guarded(LDAP_OTHER, [&] { return not_built(ld); });
}
ZYL_EXPORT int zyl_ldap_modify_s(LDAP *ld, const char *, LDAPMod **) {
    return guarded(LDAP_OTHER, [&] { return not_built(ld); });
}
ZYL_EXPORT int zyl_ldap_delete_s(LDAP *ld, const char *) {
    return guarded(LDAP_OTHER, [&] { return not_built(ld); });
}
ZYL_EXPORT int zyl_ldap_modrdn_s(LDAP *ld, const char *, const char *, int) {
    return guarded(LDAP_OTHER, [&] { return not_built(ld); });
}
ZYL_EXPORT LDAPMessage *zyl_ldap_first_entry(LDAP *ld, LDAPMessage *) {
    guarded_void([&] { not_built(ld); });
    return nullptr;
}
ZYL_EXPORT LDAPMessage *zyl_ldap_next_entry(LDAP *ld, LDAPMessage *) {
    guarded_void([&] { not_built(ld); });
    return nullptr;
}
ZYL_EXPORT int zyl_ldap_count_entries(LDAP *ld, LDAPMessage *) {
    guarded_void([&] { not_built(ld); });
    return -1;
}
ZYL_EXPORT char *zyl_ldap_get_dn(LDAP *ld, LDAPMessage *) {
    guarded_void([&] { not_built(ld); });
    return nullptr;
}
ZYL_EXPORT char *zyl_ldap_first_attribute(LDAP *ld, LDAPMessage *, BerElement **ber) {
    if (ber) *ber = nullptr;
    guarded_void([&] { not_built(ld); });
    return nullptr;
}
ZYL_EXPORT char *zyl_ldap_next_attribute(LDAP *ld, LDAPMessage *, BerElement *) {
    guarded_void([&] { not_built(ld); });
    return nullptr;
}
ZYL_EXPORT struct berval **zyl_ldap_get_values_len(LDAP *ld, LDAPMessage *, const char *) {
    guarded_void([&] { not_built(ld); });
    return nullptr;
}
ZYL_EXPORT void zyl_ldap_value_free_len(struct berval **) {}
ZYL_EXPORT void zyl_ldap_ber_free(BerElement *, int) {}
