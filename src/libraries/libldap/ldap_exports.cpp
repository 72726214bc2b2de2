// The exported C entry points.  Each hands its arguments unchanged to one
// internal operation and returns that operation's result; nothing thrown
// inside the library may cross this boundary.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_bind.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_loaded_from.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_update.h"
#include "ldap_url.h"
#include "ldap_usearch.h"

// Marks a symbol for C callers: the name is left unmangled and stays visible even when the library
// is built with hidden default visibility. The functions below wrap their internal call in a
// lambda and run it through guarded or guarded_void, so what differs between them is mainly the
// fallback returned when an exception is caught. That fallback has to be a failure the function's
// own callers can recognise: a result code, -1 or NULL. The file keeps no state of its own;
// handles, messages and parser positions belong to the caller and pass straight through.
#define ZYL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Runs an internal operation; an escaping exception becomes `fail`.
template <class R, class F>
R guarded(R fail, F &&op) noexcept {
    // R is fixed by `fail`, so entry points that return pointers name R explicitly; a bare nullptr
    // would deduce std::nullptr_t and the operation's pointer could not be returned. The lambda
    // captures by reference, which holds because it runs before the entry point returns.
    try {
        return op();
    } catch (...) {
        return fail;
    }
}

template <class F>
void guarded_void(F &&op) noexcept {
    // With no result to return, a caught exception is dropped and the caller cannot tell that the
    // release was cut short.
    try {
        op();
    } catch (...) {
    }
}

}  // namespace

// A namespace-scope const array normally has internal linkage; the extern "C" in the macro is what
// gives this one a symbol in the library. The build line changes with each compilation because of
// __DATE__ and __TIME__.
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

// The const_cast only fits the char * of the C signature. The fallback is a string literal, so
// callers must neither modify nor free what they get.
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

// The fallback comes from the URL error codes, not the LDAP result codes, because callers compare
// this result with the LDAP_URL_ERR_ values.
ZYL_EXPORT int zyl_ldap_url_parse(const char *url, LDAPURLDesc **ludpp) {
    return guarded(LDAP_URL_ERR_MEMORY, [&] { return ldap_url_parse(url, ludpp); });
}

ZYL_EXPORT void zyl_ldap_free_urldesc(LDAPURLDesc *ludp) {
    guarded_void([&] { ldap_free_urldesc(ludp); });
}

ZYL_EXPORT int zyl_ldap_msgfree(LDAPMessage *res) {
    return guarded(0, [&] { return ldap_msgfree(res); });
}

ZYL_EXPORT void zyl_ldap_memfree(void *p) { ldap_memfree(p); }

// The internal helper lives in the same shared object, so the file it
// reports is this function's.
ZYL_EXPORT char *zylldap_loaded_from(void) { return ldap_loaded_from(); }

ZYL_EXPORT int zyl_ldap_simple_bind_s(LDAP *ld, const char *who, const char *passwd) {
    return guarded(LDAP_OTHER, [&] { return ldap_simple_bind_s(ld, who, passwd); });
}

ZYL_EXPORT int zyl_ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                  int attrsonly, struct timeval *timeout, LDAPMessage **res) {
    return guarded(LDAP_OTHER,
                   [&] { return ldap_search_st(ld, base, scope, filter, attrs, attrsonly, timeout, res); });
}

ZYL_EXPORT int zyl_ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs) {
    return guarded(LDAP_OTHER, [&] { return ldap_add_s(ld, dn, attrs); });
}

ZYL_EXPORT int zyl_ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods) {
    return guarded(LDAP_OTHER, [&] { return ldap_modify_s(ld, dn, mods); });
}

ZYL_EXPORT int zyl_ldap_delete_s(LDAP *ld, const char *dn) {
    return guarded(LDAP_OTHER, [&] { return ldap_delete_s(ld, dn); });
}

ZYL_EXPORT int zyl_ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
    return guarded(LDAP_OTHER, [&] { return ldap_modrdn_s(ld, dn, newrdn, deleteoldrdn); });
}

// NULL is also how an LDAP entry walk ends, so a caller that must tell the end from a failure has
// to look at the handle's error code.
ZYL_EXPORT LDAPMessage *zyl_ldap_first_entry(LDAP *ld, LDAPMessage *res) {
    return guarded<LDAPMessage *>(nullptr, [&] { return ldap_first_entry(ld, res); });
}

ZYL_EXPORT LDAPMessage *zyl_ldap_next_entry(LDAP *ld, LDAPMessage *entry) {
    return guarded<LDAPMessage *>(nullptr, [&] { return ldap_next_entry(ld, entry); });
}

// Zero is a valid count, so failure needs a value outside the range of counts.
ZYL_EXPORT int zyl_ldap_count_entries(LDAP *ld, LDAPMessage *res) {
    return guarded(-1, [&] { return ldap_count_entries(ld, res); });
}

ZYL_EXPORT char *zyl_ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
    return guarded<char *>(nullptr, [&] { return ldap_get_dn(ld, entry); });
}

ZYL_EXPORT char *zyl_ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber) {
    return guarded<char *>(nullptr, [&] { return ldap_first_attribute(ld, entry, ber); });
}

ZYL_EXPORT char *zyl_ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
    return guarded<char *>(nullptr, [&] { return ldap_next_attribute(ld, entry, ber); });
}

ZYL_EXPORT struct berval **zyl_ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr) {
    return guarded<struct berval **>(nullptr, [&] { return ldap_get_values_len(ld, entry, attr); });
}

ZYL_EXPORT void zyl_ldap_value_free_len(struct berval **vals) {
    guarded_void([&] { ldap_value_free_len(vals); });
}

ZYL_EXPORT void zyl_ldap_ber_free(BerElement *ber, int freebuf) {
    guarded_void([&] { ldap_ber_free(ber, freebuf); });
}

ZYL_EXPORT int zyl_ldap_url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout,
                                      LDAPMessage **res) {
    // Cleared outside the guard so that a caller who frees *res after an error finds NULL there,
    // even if the operation throws before it touches the pointer.
    if (res) *res = nullptr;
    return guarded(LDAP_OTHER, [&] { return ldap_url_search_st(ld, url, attrsonly, timeout, res); });
}
