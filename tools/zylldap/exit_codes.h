// Exit statuses of zylldap for mistakes found before anything is sent.
// Every other exit status is an LDAP result code (the server's, or the
// library's for a local failure), so these stay clear of the result codes
// the library and servers use.
#pragma once

#include <zyl8ldap.h>

namespace zylldap {

// A bad option, option value or argument (the library's "bad parameter").
constexpr int kExitUsage = LDAP_PARAM_ERROR;  // 89
// A file named on the command line or in a configuration file (-f, -y,
// --cacert, --keydb, --keydb-pw) is missing or cannot be read.
constexpr int kExitFile = 200;
// Malformed LDIF input; the message names the line.
constexpr int kExitLdif = 201;
// A bind DN or SASL identity without any password (-w, -y or -W).
constexpr int kExitNoPassword = 202;

// The text of a result code or of one of the statuses above.
inline const char *exit_text(int code) {
    switch (code) {
    case kExitFile: return "File missing or unreadable";
    case kExitLdif: return "Malformed LDIF";
    case kExitNoPassword: return "No password given";
    default: return zyl_ldap_err2string(code);
    }
}

}  // namespace zylldap
