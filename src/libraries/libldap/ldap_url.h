// LDAP URL parsing: ldap[s]://host:port/DN?attributes?scope?filter
#pragma once

#include "zyl8ldap.h"

// Port markers left by ldap_url_parse_internal when the URL names no port.
inline constexpr int LDAP_URL_PORT_UNSET = -1;      // ldap://
inline constexpr int LDAP_URL_PORT_UNSET_SSL = -2;  // ldaps://

// Tests whether *url starts an LDAP URL ("<" enclosure and "URL:" prefix
// allowed, "ldap://" or "ldaps://" in any case).  On 1, *url is advanced past
// the scheme's "://"; *scheme (when not null) receives a malloc'd copy of the
// scheme as written, or stays null if that copy fails.  *enclosed and *secure
// are set to 0/1 (either may be null).  Returns 0 when it is not a URL.
int ldap_url_prefix(const char **url, char **scheme, int *enclosed, int *secure);

// 1 when the text starts an LDAP URL.
int ldap_is_ldap_url(const char *url);

// Parses without defaults: lud_port is -1/-2 when no port is given, lud_scope
// -1 when no scope is given, lud_filter null when absent.  *ludpp is set to
// null first and receives the record only on success.  Returns 0,
// LDAP_URL_ERR_NOT_LDAP, LDAP_URL_ERR_BAD_SCOPE, LDAP_URL_ERR_MEMORY or
// LDAP_INVALID_SYNTAX (bad port).
int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp);

// As above, then defaults: port 389/636, scope base, filter "(objectClass=*)".
int ldap_url_parse(const char *url, LDAPURLDesc **ludpp);

// Releases a record and all of its strings; null does nothing.
void ldap_free_urldesc(LDAPURLDesc *ludp);
