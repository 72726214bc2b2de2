// Fuzzes the distinguished-name parser: any text either parses, and then its
// string form parses back into the same assertions (and the same string), or
// fails with the record still released cleanly.  The explode operations and
// the user-friendly form run on the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ldap_dn.h"
#include "ldap_entry.h"

namespace {

bool same_avas(const LDAPParsedDN *a, const LDAPParsedDN *b) {
    if (a->dn_count != b->dn_count) return false;
    const LDAPParsedRDN *ra = a->dn_rdns;
    const LDAPParsedRDN *rb = b->dn_rdns;
    for (; ra != nullptr && rb != nullptr; ra = ra->rdn_next, rb = rb->rdn_next) {
        if (ra->rdn_count != rb->rdn_count) return false;
        const LDAPAVA *x = ra->rdn_avas;
        const LDAPAVA *y = rb->rdn_avas;
        for (; x != nullptr && y != nullptr; x = x->ava_next, y = y->ava_next) {
            if (std::strcmp(x->ava_type, y->ava_type) != 0 || x->ava_value_len != y->ava_value_len ||
                std::memcmp(x->ava_value, y->ava_value, x->ava_value_len) != 0)
                return false;
        }
        if (x != nullptr || y != nullptr) return false;
    }
    return ra == nullptr && rb == nullptr;
}

void touch_all(char **vals) {
    for (char **v = vals; v != nullptr && *v != nullptr; ++v) (void)std::strlen(*v);
    ldap_value_free(vals);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';

    for (int mode : {LDAP_DN_ORDER_TEXT, LDAP_DN_ORDER_SORTED}) {
        int code = 0;
        LDAPParsedDN *pdn = ldap_parse_dn(text, mode, &code);
        if (pdn == nullptr || pdn->dn_string == nullptr) std::abort();
        if (code == 0 && pdn->dn_count > 0) {
            int again_code = 0;
            LDAPParsedDN *again = ldap_parse_dn(pdn->dn_string, mode, &again_code);
            if (again == nullptr || again_code != 0 || !same_avas(pdn, again) ||
                std::strcmp(again->dn_string, pdn->dn_string) != 0)
                std::abort();
            ldap_free_parsed_dn(&again);
        } else if (code != 0 && pdn->dn_string[0] != '\0') {
            std::abort();  // a failure leaves the string form empty
        }
        ldap_free_parsed_dn(&pdn);
    }
    touch_all(ldap_explode_dn(text, 0));
    touch_all(ldap_explode_dn(text, 1));
    touch_all(ldap_explode_rdn(text, 0));
    touch_all(ldap_explode_rdn(text, 1));
    ldap_memfree(ldap_dn2ufn(text));
    std::free(text);
    return 0;
}
