// Defaults for the connection options, from the files and environment
// variables that ldap-utils users keep them in:
//   the system file  $LDAPCONF, else /etc/ldap/ldap.conf
//   user files       $HOME/ldaprc, $HOME/.ldaprc, ./ldaprc (with LDAPRC=NAME:
//                    $HOME/NAME, $HOME/.NAME, ./NAME)
//   the environment  LDAP<KEYWORD> (LDAPURI, LDAPBASE, LDAPBINDDN, ...)
// each later source overriding the earlier ones; the command line beats
// them all.  LDAPNOINIT (set to anything) switches all of them off.
// Keywords read: URI, BASE, BINDDN (user files and environment only),
// TLS_CACERT, TLS_REQCERT, DEREF, SIZELIMIT, TIMELIMIT, NETWORK_TIMEOUT;
// others are ignored.
#pragma once

#include <string>

namespace zylldap {

struct ConfigValue {
    std::string value;
    std::string from;  // the file or variable it came from; empty: not set
    bool set() const { return !from.empty(); }
};

struct ConfigDefaults {
    ConfigValue uri, base, binddn, cacert, deref, sizelimit, timelimit, network_timeout;
};

// Reads the defaults.  A TLS_REQCERT that would switch certificate
// verification off is refused with a warning on standard error.
void read_config_defaults(ConfigDefaults *out);

}  // namespace zylldap
