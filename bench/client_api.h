// The few client operations the scenarios need, implemented once over
// libzyl8ldap (client_ours.cpp) and once over OpenLDAP's libldap
// (client_rival.cpp).  The two never meet in one executable: their headers
// declare the same record names and each library is linked alone.
#pragma once

namespace bench {

// What a walk over a search result saw.
struct Walk {
    long entries = 0;
    long attrs = 0;
    long values = 0;
    long bytes = 0;  // DN, attribute name and value bytes
};

const char *api_name();
// Makes every later api_open a TLS (LDAPS) handle verified against the CA
// certificates in `cacert` (PEM): 0 or the library's code.
int api_tls_setup(const char *cacert);
// A handle for host:port at protocol version 3; nullptr with *rc set on failure.
void *api_open(const char *host, int port, int *rc);
int api_simple_bind(void *h, const char *dn, const char *pw);
// Synchronous search asking for all attributes; walks every entry, DN,
// attribute and value into *walk and releases the result.
int api_search(void *h, const char *base, int scope, const char *filter, Walk *walk);
void api_close(void *h);
const char *api_err2string(int rc);

}  // namespace bench
