// Fuzzes the LDAP URL parsers: any text either parses into a record whose
// strings are all readable, or fails with no record left behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap_url.h"

namespace {

void touch(const char *s) {
    if (s != nullptr) (void)std::strlen(s);
}

void check(const LDAPURLDesc *lud) {
    touch(lud->lud_scheme);
    touch(lud->lud_host);
    touch(lud->lud_dn);
    touch(lud->lud_filter);
    if (lud->lud_string != nullptr) std::abort();
    if (lud->lud_attrs != nullptr)
        for (char **a = lud->lud_attrs; *a != nullptr; ++a) touch(*a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    char *text = static_cast<char *>(std::malloc(size + 1));
    if (text == nullptr) return 0;
    std::memcpy(text, data, size);
    text[size] = '\0';

    for (int defaults = 0; defaults < 2; ++defaults) {
        LDAPURLDesc *lud = nullptr;
        int rc = defaults ? ldap_url_parse(text, &lud) : ldap_url_parse_internal(text, &lud);
        if (rc == 0) {
            if (lud == nullptr) std::abort();
            check(lud);
            ldap_free_urldesc(lud);
        } else if (lud != nullptr) {
            std::abort();
        }
    }
    std::free(text);
    return 0;
}
