// Scenario operations over libzyl8ldap's exported interface.
#include <cstring>
#include <string>

#include "client_api.h"
#include "zyl8ldap.h"
#ifdef ZYL_BENCH_TLS
#include "ldap_bind.h"
#include "ldap_ssl.h"
#endif

namespace bench {

// Each operation runs on a zyl8ldap handle that travels as a void pointer, so the scenario code
// never touches the library's types. api_open creates the handle and fixes its protocol version,
// binds and searches borrow it, and api_close ends it. In the TLS build api_tls_setup has to run
// before api_open, which picks the kind of handle from the flag set there.
const char *api_name() { return "ours"; }

#ifdef ZYL_BENCH_TLS
namespace {
bool g_tls = false;
}

// The secure environment is internal: this build links the internal archive.
int api_tls_setup(const char *cacert) {
    int reason = 0;
    int rc = ldap_ssl_client_init(cacert, nullptr, 0, &reason);
    // Stays false after a failure, and api_open then makes plain handles, so the caller must stop
    // on a non-zero code as main does.
    g_tls = rc == 0;
    return rc;
}
#else
// The non-zero code makes a --cacert run end in main instead of timing plain connections.
int api_tls_setup(const char *) { return LDAP_NOT_SUPPORTED; }
#endif

void *api_open(const char *host, int port, int *rc) {
#ifdef ZYL_BENCH_TLS
    LDAP *ld = g_tls ? ldap_init_secure(host, port, nullptr) : zyl_ldap_init(host, port);
#else
    LDAP *ld = zyl_ldap_init(host, port);
#endif
    if (ld == nullptr) {
        *rc = LDAP_LOCAL_ERROR;
        return nullptr;
    }
    int version = LDAP_VERSION3;
    *rc = zyl_ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The caller gets nullptr and could not close the handle, so it is released here.
    if (*rc != 0) {
        zyl_ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}

int api_set_referrals(void *h, bool on) {
    return zyl_ldap_set_option(static_cast<LDAP *>(h), LDAP_OPT_REFERRALS, on ? LDAP_OPT_ON : LDAP_OPT_OFF);
}

int api_simple_bind(void *h, const char *dn, const char *pw) {
    return zyl_ldap_simple_bind_s(static_cast<LDAP *>(h), dn, pw);
}

#ifdef ZYL_BENCH_TLS
// The SASL bind is internal too; the GSSAPI plugin comes from the
// configuration file that QUARNLDAP_CONF names.
int api_gssapi_bind(void *h, int minssf) {
    // The plugin's settings: NUL-separated name=value words.
    std::string settings = "minssf=" + std::to_string(minssf);
    // The terminator counts in size(): minssf 56 gives nine characters of text plus the NUL, a
    // ten-byte credential.
    settings += '\0';
    berval cred = {static_cast<unsigned>(settings.size()), settings.data()};
    return ldap_sasl_bind_s(static_cast<LDAP *>(h), nullptr, "GSSAPI", &cred, nullptr, nullptr, nullptr);
}
#else
int api_gssapi_bind(void *, int) { return LDAP_NOT_SUPPORTED; }
#endif

// Adds to *walk without resetting it: an entry of ten attributes with two values each adds 1, 10
// and 20, the shape checked_search compares.
int api_search(void *h, const char *base, int scope, const char *filter, Walk *walk) {
    LDAP *ld = static_cast<LDAP *>(h);
    LDAPMessage *res = nullptr;
    timeval tv{60, 0};
    int rc = zyl_ldap_search_st(ld, base, scope, filter, nullptr, 0, &tv, &res);
    if (rc != 0) {
        // A failed search may still hand back a message; it is freed without being counted.
        if (res != nullptr) zyl_ldap_msgfree(res);
        return rc;
    }
    for (LDAPMessage *e = zyl_ldap_first_entry(ld, res); e != nullptr; e = zyl_ldap_next_entry(ld, e)) {
        ++walk->entries;
        if (char *dn = zyl_ldap_get_dn(ld, e)) {
            walk->bytes += static_cast<long>(std::strlen(dn));
            if (walk->check_dns) note_dn(walk, dn);
            zyl_ldap_memfree(dn);
        }
        BerElement *ber = nullptr;
        for (char *a = zyl_ldap_first_attribute(ld, e, &ber); a != nullptr; a = zyl_ldap_next_attribute(ld, e, ber)) {
            ++walk->attrs;
            walk->bytes += static_cast<long>(std::strlen(a));
            if (berval **vals = zyl_ldap_get_values_len(ld, e, a)) {
                for (berval **v = vals; *v != nullptr; ++v) {
                    ++walk->values;
                    // Counted from bv_len, since a value may contain NUL bytes.
                    walk->bytes += (*v)->bv_len;
                }
                zyl_ldap_value_free_len(vals);
            }
            zyl_ldap_memfree(a);
        }
        zyl_ldap_ber_free(ber, 0);
    }
    zyl_ldap_msgfree(res);
    return 0;
}

void api_close(void *h) { zyl_ldap_unbind(static_cast<LDAP *>(h)); }

const char *api_err2string(int rc) { return zyl_ldap_err2string(rc); }

}  // namespace bench
