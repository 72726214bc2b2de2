// Fuzzes what a server hands the referral chaser: the first byte chooses
// the form, the rest is a version-2 error text or the BER of a URL vector (a
// referral field or a search reference).  Every URL found goes through the
// URL parser and the referral host rule, and into the referral text; none of
// it may crash, leak or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ldap_entry.h"
#include "ldap_referrals.h"
#include "ldap_url.h"

namespace {

void follow(char **urls, char **text) {
    for (int i = 0; urls != nullptr && urls[i] != nullptr; ++i) {
        LDAPURLDesc *lud = nullptr;
        if (ldap_url_parse_internal(urls[i], &lud) == 0) {
            (void)ldap_referral_host_ok(lud->lud_host);
            ldap_free_urldesc(lud);
        } else if (lud != nullptr) {
            std::abort();
        }
        if (append_referral(text, urls[i]) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t form = data[0] % 3;
    ++data;
    --size;
    char *text = nullptr;
    if (form == 0) {
        char *copy = static_cast<char *>(std::malloc(size + 1));
        if (copy == nullptr) return 0;
        std::memcpy(copy, data, size);
        copy[size] = '\0';
        int nomem = 0;
        char **urls = ldap_v2_referral_urls(copy, &nomem);
        follow(urls, &text);
        std::free(urls);
        std::free(copy);
    } else {
        berval bv{static_cast<unsigned>(size), const_cast<char *>(reinterpret_cast<const char *>(data))};
        BerElement *ber = fber_init2(&bv);
        if (ber == nullptr) return 0;
        char **urls = nullptr;
        int rc = ldap_decode_referral_urls(ber, form == 1 ? 0xA3 : 0x73, &urls);
        if (rc != 0 && urls != nullptr) std::abort();
        follow(urls, &text);
        ldap_value_free(urls);
        fber_free(ber);
    }
    if (text != nullptr && std::strncmp(text, "Referral:\n", 10) != 0) std::abort();
    std::free(text);
    return 0;
}
