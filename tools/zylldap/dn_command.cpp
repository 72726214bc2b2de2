// zylldap dn: shows how the library's DN parser reads a name, without a
// server: the RDNs one per line, then the user-friendly form.
#include <cstdio>

#include "commands.h"
#include "ldap_dn.h"
#include "ldap_entry.h"

namespace zylldap {

int cmd_dn(const char *dn) {
    // DNS-style names ("host.example.com") are not parsed as DNs: the
    // library splits them at "." and "@" instead.
    if (*dn != '\0' && !ldap_is_dns_name(dn)) {
        int code = LDAP_DN_OK;
        LDAPParsedDN *parsed = ldap_parse_dn(dn, LDAP_DN_ORDER_TEXT, &code);
        if (parsed == nullptr) code = LDAP_DN_NO_MEMORY;
        ldap_free_parsed_dn(&parsed);
        if (code != LDAP_DN_OK) {
            fprintf(stderr, "zylldap: bad DN \"%s\": %s (parse code %d)\n", dn, ldap_dn_error_text(code), code);
            return code;
        }
    }
    char **rdns = ldap_explode_dn(dn, 0);
    char *ufn = ldap_dn2ufn(dn);
    std::string out;
    for (char **r = rdns; r != nullptr && *r != nullptr; ++r) out += std::string("rdn: ") + *r + "\n";
    out += std::string("ufn: ") + (ufn != nullptr ? ufn : "") + "\n";
    ldap_value_free(rdns);
    ldap_memfree(ufn);
    // Nothing came back for a name that parsed: the library ran out of memory.
    if (*dn != '\0' && (rdns == nullptr || ufn == nullptr)) {
        fprintf(stderr, "zylldap: cannot explode \"%s\"\n", dn);
        return LDAP_NO_MEMORY;
    }
    fputs(out.c_str(), stdout);
    return fflush(stdout) == 0 ? LDAP_SUCCESS : LDAP_LOCAL_ERROR;
}

}  // namespace zylldap
