// The few client operations the scenarios need, implemented once over
// libzyl8ldap (client_ours.cpp) and once over OpenLDAP's libldap
// (client_rival.cpp).  The two never meet in one executable: their headers
// declare the same record names and each library is linked alone.
#pragma once

#include <string>
#include <vector>

namespace bench {

// What a walk over a search result saw.
struct Walk {
    long entries = 0;
    long attrs = 0;
    long values = 0;
    long bytes = 0;  // DN, attribute name and value bytes
    // Asked for by the referral scenario, which checks the set of DNs: a
    // digest of every DN seen and, when `dns` is set, the DNs themselves.
    bool check_dns = false;
    unsigned long long dn_sum = 0;
    std::vector<std::string> *dns = nullptr;
};

// Adds one DN to the walk's digest (and list); client_main.cpp.
void note_dn(Walk *walk, const char *dn);

const char *api_name();
// Makes every later api_open a TLS (LDAPS) handle verified against the CA
// certificates in `cacert` (PEM): 0 or the library's code.
int api_tls_setup(const char *cacert);
// A handle for host:port at protocol version 3; nullptr with *rc set on failure.
void *api_open(const char *host, int port, int *rc);
// Turns referral and continuation reference chasing on or off.
int api_set_referrals(void *h, bool on);
int api_simple_bind(void *h, const char *dn, const char *pw);
// A GSSAPI bind with the process's Kerberos ticket (KRB5CCNAME), asking for
// a security layer of at least `minssf` (56 or more: confidentiality).
int api_gssapi_bind(void *h, int minssf);
// Synchronous search asking for all attributes; walks every entry, DN,
// attribute and value into *walk and releases the result.
int api_search(void *h, const char *base, int scope, const char *filter, Walk *walk);
void api_close(void *h);
const char *api_err2string(int rc);

}  // namespace bench
