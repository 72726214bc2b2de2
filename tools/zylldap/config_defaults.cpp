/*
 * Collects default settings from a system file, the user's files and the environment.
 * read_config_defaults clears the result and visits the sources in a fixed order. Settings pass
 * through apply, which looks the keyword up in kKeywords and overwrites the matching field, so the
 * last source to set a value wins. A stored value carries the file or variable it came from.
 */
#include "config_defaults.h"

#include <stdlib.h>
#include <strings.h>

#include <cstdio>
#include <fstream>

namespace zylldap {

namespace {

constexpr char kSystemFile[] = "/etc/ldap/ldap.conf";

// A new setting needs a row in the table below and, to be read from the environment too, its name
// in the list in read_config_defaults.
struct Keyword {
    const char *name;
    ConfigValue ConfigDefaults::*field;
    bool user_only;  // not taken from the system file
};

const Keyword kKeywords[] = {
    {"URI", &ConfigDefaults::uri, false},
    {"BASE", &ConfigDefaults::base, false},
    {"BINDDN", &ConfigDefaults::binddn, true},
    {"TLS_CACERT", &ConfigDefaults::cacert, false},
    {"DEREF", &ConfigDefaults::deref, false},
    {"SIZELIMIT", &ConfigDefaults::sizelimit, false},
    {"TIMELIMIT", &ConfigDefaults::timelimit, false},
    {"NETWORK_TIMEOUT", &ConfigDefaults::network_timeout, false},
};

// Cutting "\r" as well makes files with CRLF line ends read the same.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Certificates are always verified: only the settings that demand it pass.
void check_reqcert(const std::string &value, const std::string &from) {
    if (strcasecmp(value.c_str(), "demand") == 0 || strcasecmp(value.c_str(), "hard") == 0) return;
    fprintf(stderr,
            "zylldap: warning: ignoring \"TLS_REQCERT %s\" (%s): zylldap always verifies the server's "
            "certificate\n",
            value.c_str(), from.c_str());
}

void apply(ConfigDefaults *out, const std::string &key, const std::string &value, const std::string &from, bool user) {
    if (strcasecmp(key.c_str(), "TLS_REQCERT") == 0) {
        check_reqcert(value, from);
        return;
    }
    for (const Keyword &k : kKeywords) {
        if (strcasecmp(key.c_str(), k.name) != 0) continue;
        // BINDDN in the system file is dropped without a message, as are unknown keywords, which
        // match no row.
        if (k.user_only && !user) return;
        out->*k.field = ConfigValue{value, from};
        return;
    }
}

void read_file(ConfigDefaults *out, const std::string &path, bool user) {
    std::ifstream in(path);
    if (!in) return;  // a missing file is no mistake
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // The line is already trimmed, so one without a blank is a keyword with no value and is
        // skipped. Inner blanks survive: "URI a b" gives the value "a b".
        size_t sp = line.find_first_of(" \t");
        if (sp == std::string::npos) continue;
        apply(out, line.substr(0, sp), trim(line.substr(sp)), path, user);
    }
}

}  // namespace

void read_config_defaults(ConfigDefaults *out) {
    *out = ConfigDefaults{};
    // Being set is enough, even to an empty value.
    if (getenv("LDAPNOINIT") != nullptr) return;
    const char *conf = getenv("LDAPCONF");
    // A file named by LDAPCONF replaces the system file and is held to the same limit on BINDDN.
    read_file(out, conf != nullptr ? conf : kSystemFile, false);
    const char *rc = getenv("LDAPRC");
    const std::string name = rc != nullptr && *rc != '\0' ? rc : "ldaprc";
    const char *home = getenv("HOME");
    if (home != nullptr && *home != '\0') {
        read_file(out, std::string(home) + "/" + name, true);
        read_file(out, std::string(home) + "/." + name, true);
    }
    read_file(out, "./" + name, true);
    // TLS_REQCERT has no row in kKeywords but is listed so that LDAPTLS_REQCERT reaches
    // check_reqcert. An empty variable leaves the value from the files in place.
    for (const char *key :
         {"URI", "BASE", "BINDDN", "TLS_CACERT", "TLS_REQCERT", "DEREF", "SIZELIMIT", "TIMELIMIT", "NETWORK_TIMEOUT"}) {
        std::string var = std::string("LDAP") + key;
        const char *v = getenv(var.c_str());
        if (v != nullptr && *v != '\0') apply(out, key, trim(v), var, true);
    }
}

}  // namespace zylldap
