// Search: the synchronous search with a time-out, the two asynchronous
// layers below it, and the encoder of the SearchRequest.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"
#include "ldap_tags.h"

// The entry's subordinates without the entry itself (the widely deployed
// subordinate-subtree scope).  Only the internal ldap_search_ext and
// ldap_search_ext_direct take it; ldap_search and the exported search keep
// to scopes 0 to 2.
#define LDAP_SCOPE_CHILDREN 3

// Searches and waits for the complete result, at most `timeout` (NULL: no
// limit).  *res receives the message chain (release with ldap_msgfree), or
// NULL.  Returns the final result's code, 85 when the result did not arrive
// in time (its message id is then released as soon as the final response
// is read), or the local failure.
int ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                   struct timeval *timeout, LDAPMessage **res);

// Sends a search with the handle's size and time limits: the message id, or
// -1 with the reason in the calling thread's error.
int ldap_search(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly);

// Sends a search: 0 with *msgidp set, else the code (*msgidp -1).  Scopes 0
// to 3 (LDAP_SCOPE_CHILDREN).  Without
// server controls the handle's default server controls go out; a critical
// client control refuses the search (12).  `timeout` gives the request's time
// limit and bounds the write.
int ldap_search_ext(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                    LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                    int *msgidp);

// Encodes the SearchRequest with exactly the controls given and sends it on
// the calling thread's default connection, without the operation bracket.
// 0 with *msgidp set, else the code (recorded for the calling thread).
int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                           LDAPControl **serverctrls, int sizelimit, struct timeval *timeout, int *msgidp);
