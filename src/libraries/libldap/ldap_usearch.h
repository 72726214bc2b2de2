// URL search: the search an LDAP URL describes, on the server it names.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"

// Sends the URL's search and waits for all of its results, at most
// `timeout` (NULL: no limit).  0 with *res set (the search's own result code
// is in the chain, and recorded as the calling thread's error); 85 with *res NULL when the results did not arrive in
// time; otherwise the failure code (also the calling thread's error).
int ldap_url_search_st(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout, LDAPMessage **res);

// Sends the URL's search: on the calling thread's connection when the URL
// names its server, else on a connection to the URL's server, tied to a
// request entry on the default connection.  The bind on another server
// waits at most `timeout` for its answer (NULL: no limit); one that does
// not come ends the search with 85.  The message id to wait on, or -1 with
// the reason in the calling thread's error record.
int ldap_url_search_direct(LDAP *ld, const char *url, int attrsonly, struct timeval *timeout = nullptr);
