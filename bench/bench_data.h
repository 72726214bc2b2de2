// The benchmark directory tree: entry i under ou=people,dc=example,dc=com
// with ten attributes of two values each.  The canned server encodes these
// entries and the slapd loader writes them as LDIF, so both servers hand the
// clients the same names and values.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

constexpr int kEntries = 10000;
constexpr int kAttrs = 10;
constexpr int kValues = 2;

inline const char *const kSuffix = "dc=example,dc=com";
inline const char *const kPeopleBase = "ou=people,dc=example,dc=com";
inline const char *const kBindPassword = "benchpw";

// All attributes are multi-valued in inetOrgPerson; userPassword (for the
// bind scenario) is kept out of search results by the server's access rules.
inline const char *const kAttrNames[kAttrs] = {"objectClass",     "uid",         "cn", "sn",    "mail",
                                               "telephoneNumber", "description", "l",  "title", "ou"};

inline std::string entry_dn(int i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "uid=user%05d,%s", i, kPeopleBase);
    return buf;
}

inline std::string entry_value(int i, int attr, int k) {
    char buf[128];
    switch (attr) {
    case 0: return k == 0 ? "inetOrgPerson" : "extensibleObject";
    case 1: std::snprintf(buf, sizeof buf, k == 0 ? "user%05d" : "alias%05d", i); break;
    case 2: std::snprintf(buf, sizeof buf, k == 0 ? "User %05d" : "Person Number %05d", i); break;
    case 3: std::snprintf(buf, sizeof buf, k == 0 ? "Surname%05d" : "Family%05d", i); break;
    case 4: std::snprintf(buf, sizeof buf, k == 0 ? "user%05d@example.com" : "u%05d@mail.example.com", i); break;
    case 5:
        std::snprintf(buf, sizeof buf, "+1 555 %04d %04d", i % 10000, k == 0 ? 1000 + i % 97 : 2000 + i % 89);
        break;
    case 6:
        std::snprintf(buf, sizeof buf, "Benchmark entry %05d, %s description line", i, k == 0 ? "first" : "second");
        break;
    case 7: std::snprintf(buf, sizeof buf, k == 0 ? "City%02d" : "Town%03d", k == 0 ? i % 50 : i % 300); break;
    case 8: std::snprintf(buf, sizeof buf, k == 0 ? "Engineer grade %d" : "Member of staff %d", i % 7); break;
    default: std::snprintf(buf, sizeof buf, k == 0 ? "Department %02d" : "Team %03d", k == 0 ? i % 40 : i % 400); break;
    }
    return buf;
}

// LDIF of the whole tree: suffix, ou=people and the people entries.
inline std::string tree_ldif(int entries) {
    std::string out;
    out.reserve(static_cast<size_t>(entries) * 700 + 256);
    out += "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n";
    out += "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n";
    for (int i = 0; i < entries; ++i) {
        out += "dn: " + entry_dn(i) + "\n";
        for (int a = 0; a < kAttrs; ++a)
            for (int k = 0; k < kValues; ++k) out += std::string(kAttrNames[a]) + ": " + entry_value(i, a, k) + "\n";
        out += "userPassword: ";
        out += kBindPassword;
        out += "\n\n";
    }
    return out;
}

}  // namespace bench
