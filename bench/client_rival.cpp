// Scenario operations over OpenLDAP's libldap, through its public API only.
#include <ldap.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client_api.h"

namespace bench {

// Handles are made from a URL and travel as void pointers between api_open, the binds, the
// searches and api_close. The TLS choice is process-wide: api_tls_setup sets library defaults and
// a flag, and api_open turns that flag into the URL scheme, so set-up comes first. A search is
// received whole, walked into the caller's counters and freed before it returns.
const char *api_name() { return "rival"; }

namespace {
bool g_tls = false;
}

int api_tls_setup(const char *cacert) {
    int demand = LDAP_OPT_X_TLS_DEMAND;
    // A null handle sets the global defaults, which handles created later inherit.
    int rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, cacert);
    if (rc == LDAP_SUCCESS) rc = ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    g_tls = rc == LDAP_SUCCESS;
    return rc;
}

void *api_open(const char *host, int port, int *rc) {
    char url[300];
    std::snprintf(url, sizeof url, "%s://%s:%d", g_tls ? "ldaps" : "ldap", host, port);
    LDAP *ld = nullptr;
    *rc = ldap_initialize(&ld, url);
    if (*rc != LDAP_SUCCESS) return nullptr;
    int version = LDAP_VERSION3;
    *rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (*rc != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

int api_set_referrals(void *h, bool on) {
    return ldap_set_option(static_cast<LDAP *>(h), LDAP_OPT_REFERRALS, on ? LDAP_OPT_ON : LDAP_OPT_OFF);
}

int api_simple_bind(void *h, const char *dn, const char *pw) {
    berval cred;
    cred.bv_val = const_cast<char *>(pw);
    cred.bv_len = std::strlen(pw);
    // LDAP_SASL_SIMPLE is the null mechanism, which turns this call into a simple bind.
    return ldap_sasl_bind_s(static_cast<LDAP *>(h), dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

namespace {
// GSSAPI asks nothing the defaults do not answer.
int no_prompts(LDAP *, unsigned, void *, void *) { return LDAP_SUCCESS; }
}  // namespace

int api_gssapi_bind(void *h, int minssf) {
    LDAP *ld = static_cast<LDAP *>(h);
    std::string props = "minssf=" + std::to_string(minssf);
    // Set before the bind, because the security layer is negotiated during it.
    int rc = ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, props.c_str());
    // Keeps the host name as given instead of canonicalizing it through DNS for the service
    // principal.
    if (rc == LDAP_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
    if (rc != LDAP_SUCCESS) return rc;
    return ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, no_prompts, nullptr);
}

int api_search(void *h, const char *base, int scope, const char *filter, Walk *walk) {
    LDAP *ld = static_cast<LDAP *>(h);
    LDAPMessage *res = nullptr;
    timeval tv{60, 0};
    // The null attribute list asks for all user attributes, and the 0 after it for values as well
    // as names.
    int rc = ldap_search_ext_s(ld, base, scope, filter, nullptr, 0, nullptr, nullptr, &tv, LDAP_NO_LIMIT, &res);
    if (rc != LDAP_SUCCESS) {
        if (res != nullptr) ldap_msgfree(res);
        return rc;
    }
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        ++walk->entries;
        if (char *dn = ldap_get_dn(ld, e)) {
            walk->bytes += static_cast<long>(std::strlen(dn));
            if (walk->check_dns) note_dn(walk, dn);
            ldap_memfree(dn);
        }
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld, e, &ber); a != nullptr; a = ldap_next_attribute(ld, e, ber)) {
            ++walk->attrs;
            walk->bytes += static_cast<long>(std::strlen(a));
            // A null result still leaves the attribute counted, with no values added.
            if (berval **vals = ldap_get_values_len(ld, e, a)) {
                for (berval **v = vals; *v != nullptr; ++v) {
                    ++walk->values;
                    walk->bytes += static_cast<long>((*v)->bv_len);
                }
                ldap_value_free_len(vals);
            }
            ldap_memfree(a);
        }
        // The 0 leaves the underlying buffer alone, as it belongs to res.
        ber_free(ber, 0);
    }
    // Entries point into this chain, so it is freed only after the walk.
    ldap_msgfree(res);
    return 0;
}

void api_close(void *h) { ldap_unbind_ext_s(static_cast<LDAP *>(h), nullptr, nullptr); }

const char *api_err2string(int rc) { return ldap_err2string(rc); }

}  // namespace bench
