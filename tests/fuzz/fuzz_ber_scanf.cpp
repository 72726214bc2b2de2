// Fuzzes fber_scanf with the formats the library uses on server responses.
// The first input byte chooses the format, the rest is the element's data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ber.h"

namespace {

void free_strings(char **v) {
    if (v == nullptr) return;
    for (char **p = v; *p != nullptr; ++p) std::free(*p);
    std::free(v);
}

void free_bervals(berval **v) {
    if (v == nullptr) return;
    for (berval **p = v; *p != nullptr; ++p) ber_bvfree(*p);
    std::free(v);
}

// Walks an entry the way the attribute readers do: name, then each
// attribute description with its values.
void walk_entry(BerElement *ber) {
    char *dn = nullptr;
    if (fber_scanf(ber, "{a", &dn) == LBER_ERROR) {
        std::free(dn);
        return;
    }
    std::free(dn);
    std::uint32_t len = 0;
    char *last = nullptr;
    for (std::uint32_t tag = fber_first_element(ber, &len, &last); tag != LBER_ERROR && ber->ber_ptr != last;
         tag = fber_peek_tag(ber, &len)) {
        char *type = nullptr;
        berval **vals = nullptr;
        std::uint32_t rc = fber_scanf(ber, "{a[V]}", &type, &vals);
        std::free(type);
        free_bervals(vals);
        if (rc == LBER_ERROR) break;
    }
}

void run(unsigned selector, BerElement *ber) {
    char *a = nullptr, *b = nullptr, *c = nullptr;
    char **v = nullptr;
    berval **vals = nullptr;
    berval *bv = nullptr;
    berval ob{0, nullptr};
    int i1 = 0, i2 = 0, i3 = 0, i4 = 0, i5 = 0;
    unsigned t = 0, nbits = 0;
    char buf[64];
    unsigned cap = sizeof(buf);

    switch (selector % 20) {
        case 0: {  // message envelope, then the operation tag
            std::uint32_t len = 0;
            if (fber_scanf(ber, "{i", &i1) != LBER_ERROR) fber_peek_tag(ber, &len);
            break;
        }
        case 1:  // LDAPResult
            fber_scanf(ber, "{eaa", &i1, &a, &b);
            break;
        case 2:  // search entry with one attribute
            fber_scanf(ber, "{a{{a[V]}}}", &a, &b, &vals);
            break;
        case 3:
            fber_scanf(ber, "{iaa", &i1, &a, &b);
            break;
        case 4:
            walk_entry(ber);
            break;
        case 5:
            fber_scanf(ber, "{v}", &v);
            break;
        case 6:
            fber_scanf(ber, "[v]", &v);
            break;
        case 7:
            fber_scanf(ber, "{it", &i1, &t);
            break;
        case 8:
            fber_scanf(ber, "{iie", &i1, &i2, &i3);
            break;
        case 9:
            fber_scanf(ber, "o}", &ob);
            break;
        case 10:
            fber_scanf(ber, "O", &bv);
            break;
        case 11:
            fber_scanf(ber, "{aii}", &a, &i1, &i2);
            break;
        case 12:
            fber_scanf(ber, "{a[v]}", &a, &v);
            break;
        case 13:
            fber_scanf(ber, "eiiii", &i1, &i2, &i3, &i4, &i5);
            break;
        case 14:
            fber_scanf(ber, "{sx}", buf, &cap);
            break;
        case 15:
            fber_scanf(ber, "{x{{s", buf, &cap);
            break;
        case 16:
            fber_scanf(ber, "x}{s", buf, &cap);
            break;
        case 17:
            fber_scanf(ber, "{eaa{v}", &i1, &a, &b, &v);
            break;
        case 18:
            fber_scanf(ber, "Bta", &c, &nbits, &t, &a);
            break;
        case 19:
            fber_scanf(ber, "{t{i[V]}n", &t, &i1, &vals);
            break;
    }
    std::free(a);
    std::free(b);
    std::free(c);
    free_strings(v);
    free_bervals(vals);
    ber_bvfree(bv);
    std::free(ob.bv_val);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 0x100000) return 0;
    // An empty initial area makes the first write allocate exactly the data,
    // so the sanitizer sees any read past ber_end.
    BerElement *ber = fber_alloc_sized(0);
    if (ber == nullptr) return 0;
    if (fber_write(ber, reinterpret_cast<const char *>(data + 1), static_cast<unsigned>(size - 1)) < 0) {
        fber_free(ber);
        return 0;
    }
    fber_reset(ber, 1);
    run(data[0], ber);
    fber_free(ber);
    return 0;
}
