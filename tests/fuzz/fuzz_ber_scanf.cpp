// Fuzzes fber_scanf with the formats the library uses on server responses.
// The first input byte chooses the format, the rest is the element's data.
// The search entry format is also read by a reference reader that keeps
// every element inside the one it is in; the decoder must agree with it, so
// no value it hands out may extend past its container.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ber.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// A readable range of the input.
struct View {
    const std::uint8_t *p;
    const std::uint8_t *end;
};

enum class Take { kOk, kNoHeader, kOverrun };

// The next element of `v` by the decoder's header rules; its contents must
// lie inside `v`.  On kOk `v` moves past the element.
Take take(View &v, std::uint8_t *tag, View *contents) {
    std::size_t left = static_cast<std::size_t>(v.end - v.p);
    if (left < 2 || (v.p[0] & 0x1F) == 0x1F) return Take::kNoHeader;
    std::size_t hdr = 2;
    std::uint64_t len = v.p[1];
    if (len & 0x80) {
        std::size_t n = len & 0x7F;
        if (n > 4 || n > left - 2) return Take::kNoHeader;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | v.p[2 + i];
        hdr += n;
    }
    if (len > left - hdr) return Take::kOverrun;
    *tag = v.p[0];
    contents->p = v.p + hdr;
    contents->end = contents->p + len;
    v.p = contents->end;
    return Take::kOk;
}

std::string bytes(View v) { return std::string(reinterpret_cast<const char *>(v.p), v.end - v.p); }

// "{a{{a[V]}}}" read strictly: the expected result, and on success the name,
// type and values.
std::uint32_t model_entry(View data, std::string *dn, std::string *type, std::vector<std::string> *vals) {
    std::uint8_t tag = 0;
    View entry, name, list, attr, desc, set;
    if (take(data, &tag, &entry) != Take::kOk || take(entry, &tag, &name) != Take::kOk ||
        take(entry, &tag, &list) != Take::kOk || take(list, &tag, &attr) != Take::kOk ||
        take(attr, &tag, &desc) != Take::kOk)
        return LBER_ERROR;
    *dn = bytes(name);
    *type = bytes(desc);
    const std::uint32_t prev = tag;
    // An unreadable or empty set leaves the result of the type; one that
    // runs past the attribute is an error.
    Take t = take(attr, &tag, &set);
    if (t == Take::kOverrun) return LBER_ERROR;
    if (t == Take::kNoHeader || set.p == set.end) return prev;
    View probe = set, ignored;
    if (take(probe, &tag, &ignored) == Take::kNoHeader) return prev;
    for (;;) {
        View value;
        if (take(set, &tag, &value) != Take::kOk) return LBER_ERROR;
        vals->push_back(bytes(value));
        if (set.p >= set.end) break;
        probe = set;
        if (take(probe, &tag, &ignored) == Take::kNoHeader) break;
    }
    return tag;
}

void check_entry_against_model(const std::uint8_t *data, std::size_t size, BerElement *ber) {
    std::string dn, type;
    std::vector<std::string> expect;
    std::uint32_t want = model_entry(View{data, data + size}, &dn, &type, &expect);

    char *a = nullptr, *b = nullptr;
    berval **vals = nullptr;
    std::uint32_t rc = fber_scanf(ber, "{a{{a[V]}}}", &a, &b, &vals);
    check(rc == want);
    // Whatever happened, the view is the whole data again.
    check(reinterpret_cast<const std::uint8_t *>(ber->ber_end) - reinterpret_cast<const std::uint8_t *>(ber->ber_buf) ==
          static_cast<std::ptrdiff_t>(size));
    if (rc != LBER_ERROR) {
        // Strings come back as a copy of their bytes (inner NULs included).
        check(a != nullptr && std::memcmp(a, dn.c_str(), dn.size() + 1) == 0);
        check(b != nullptr && std::memcmp(b, type.c_str(), type.size() + 1) == 0);
        std::size_t n = 0;
        for (; vals != nullptr && vals[n] != nullptr; ++n) {
            check(n < expect.size());
            check(vals[n]->bv_len == expect[n].size() &&
                  std::memcmp(vals[n]->bv_val, expect[n].data(), expect[n].size()) == 0);
        }
        check(n == expect.size());
    }
    std::free(a);
    std::free(b);
    if (vals != nullptr) {
        for (berval **p = vals; *p != nullptr; ++p) ber_bvfree(*p);
        std::free(vals);
    }
}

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

void run(unsigned selector, const std::uint8_t *data, std::size_t size, BerElement *ber) {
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
    case 2:  // search entry with one attribute, against the reference reader
        check_entry_against_model(data, size, ber);
        break;
    case 3: fber_scanf(ber, "{iaa", &i1, &a, &b); break;
    case 4: walk_entry(ber); break;
    case 5: fber_scanf(ber, "{v}", &v); break;
    case 6: fber_scanf(ber, "[v]", &v); break;
    case 7: fber_scanf(ber, "{it", &i1, &t); break;
    case 8: fber_scanf(ber, "{iie", &i1, &i2, &i3); break;
    case 9: fber_scanf(ber, "o}", &ob); break;
    case 10: fber_scanf(ber, "O", &bv); break;
    case 11: fber_scanf(ber, "{aii}", &a, &i1, &i2); break;
    case 12: fber_scanf(ber, "{a[v]}", &a, &v); break;
    case 13: fber_scanf(ber, "eiiii", &i1, &i2, &i3, &i4, &i5); break;
    case 14: fber_scanf(ber, "{sx}", buf, &cap); break;
    case 15: fber_scanf(ber, "{x{{s", buf, &cap); break;
    case 16: fber_scanf(ber, "x}{s", buf, &cap); break;
    case 17: fber_scanf(ber, "{eaa{v}", &i1, &a, &b, &v); break;
    case 18: fber_scanf(ber, "Bta", &c, &nbits, &t, &a); break;
    case 19: fber_scanf(ber, "{t{i[V]}n", &t, &i1, &vals); break;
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
    run(data[0], data + 1, size - 1, ber);
    fber_free(ber);
    return 0;
}
