// The -H value (or URI from ldap.conf): one or more LDAP URLs (ldap://,
// ldaps://, ldapi://) or "host[:port]" names, separated by blanks or
// commas, turned into the host list the library's handle creation takes.
// The servers are tried in the order given.
#pragma once

#include <string>

namespace zylldap {

struct ServerList {
    // Host list ("host:port /path/to/socket ..."), or a single URL without
    // a host (ldap:///DN), which the library resolves by locating servers.
    std::string hosts;
    bool secure = false;  // ldaps://: TLS from the first byte
};

// False with *err naming the item and what is wrong with it (unknown
// scheme, bad port, bad scope, bad %-escape, a list mixing ldaps:// with
// plain servers).
bool parse_server_list(const char *value, ServerList *out, std::string *err);

}  // namespace zylldap
