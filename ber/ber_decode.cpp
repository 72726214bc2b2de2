// BER decoder: header primitives, getters and fber_scanf.
//
// Every read works on the bounded view ber_ptr..ber_end: lengths are always
// compared with the bytes that remain before any pointer is advanced, so a
// hostile length can neither move the cursor out of the data nor make us
// allocate more than the data could fill.  Inside a constructed element the
// view ends where the element ends: fber_scanf narrows ber_end on '{' / '['
// and widens it again on '}' / ']', and the array directives do the same for
// the set they read, so no value can take in bytes of what follows it.

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ber_io.h"
#include "ldap_charset.h"
#include "ldap_trace.h"

namespace {

// This reader's view of the legacy setting, read at its first use.
FberLegacySetting g_decoder_legacy = {0, 0};

inline int legacy_mode() { return fber_legacy_mode(&g_decoder_legacy); }

constexpr std::uint32_t kMaxRawLen = 0x7FFFFFEFu;

// Elements one fber_scanf call can hold open at once: as many as the
// encoder nests (the library's own formats open at most four).
constexpr unsigned kScanDepth = LBER_SOS_MAX;

inline std::size_t remaining(const BerElement *ber) { return fber_remaining(ber); }

inline std::uint32_t read_header(const BerElement *ber, std::uint32_t *len, std::size_t *hdr) {
    return fber_read_header(ber, len, hdr);
}

// Header and contents that must lie wholly inside the data.  On success
// ber_ptr is at the contents; a header that reads but whose contents overrun
// the data still leaves ber_ptr after the header.
inline std::uint32_t enter_contents(BerElement *ber, std::uint32_t *len) {
    std::size_t left = remaining(ber);
    std::size_t hdr = 0;
    const auto *p = reinterpret_cast<const std::uint8_t *>(ber->ber_ptr);
    std::uint32_t tag = fber_parse_header(p, left, len, &hdr);
    if (tag == LBER_ERROR) return LBER_ERROR;
    ber->ber_ptr += hdr;
    if (*len > left - hdr) return LBER_ERROR;
    return tag;
}

// UTF-8 to the local code page; *buf holds len bytes plus a NUL and is
// replaced by the converted allocation.  *len is the string length.
int from_utf8(char **buf, std::uint32_t *len) {
    std::uint32_t n = *len + 1;  // the converter sees the terminating NUL too
    int rc = xlate_utf8_to_local(buf, &n, 1);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_scanf: translation failed, rc=%d\n", rc);
        return rc;
    }
    *len = n != 0 ? n - 1 : 0;
    return 0;
}

// Translates a freshly allocated string when the element asks for it.
inline int maybe_translate(const BerElement *ber, int translate, char **buf, std::uint32_t *len) {
    if (!translate || *len == 0 || ber->ber_version == nullptr || *ber->ber_version <= 2) return 0;
    return from_utf8(buf, len);
}

// Reads the next element's contents into a new NUL-terminated allocation.
inline std::uint32_t get_string_alloc(BerElement *ber, char **out, std::uint32_t *outlen, int translate) {
    std::uint32_t len = 0;
    std::uint32_t tag = enter_contents(ber, &len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    char *buf = static_cast<char *>(ldap_malloc(static_cast<std::size_t>(len) + 1));
    if (buf == nullptr) return LBER_ERROR;
    if (len != 0) std::memcpy(buf, ber->ber_ptr, len);
    buf[len] = '\0';
    ber->ber_ptr += len;
    if (maybe_translate(ber, translate, &buf, &len) != 0) {
        std::free(buf);
        return LBER_ERROR;
    }
    *out = buf;
    if (outlen != nullptr) *outlen = len;
    return tag;
}

}  // namespace

int fber_scan_translate(const BerElement *ber) {
    return !(ber->ber_noxlate != nullptr && *ber->ber_noxlate != 0) && !legacy_mode();
}

std::uint32_t fber_skip_element(BerElement *ber) {
    std::uint32_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR) return LBER_ERROR;
    std::size_t left = remaining(ber);
    ber->ber_ptr += len < left ? len : left;
    return 0;
}

namespace {

inline std::uint32_t first_element(BerElement *ber, std::uint32_t *len, char **last) {
    std::uint32_t outer = 0;
    if (fber_skip_tag(ber, &outer) == LBER_ERROR || outer == 0) return LBER_ERROR;
    // Contents that claim more than the data end where the data ends.
    std::size_t left = remaining(ber);
    if (last != nullptr) *last = ber->ber_ptr + (outer < left ? outer : left);
    return fber_peek_tag(ber, len);
}

}  // namespace

std::uint32_t fber_first_element(BerElement *ber, std::uint32_t *len, char **last) {
    return first_element(ber, len, last);
}

std::uint32_t fber_get_int(BerElement *ber, std::int32_t *num) {
    std::uint32_t len = 0;
    std::uint32_t tag = enter_contents(ber, &len);
    if (tag == LBER_ERROR || len > 4) return LBER_ERROR;
    const auto *p = reinterpret_cast<const std::uint8_t *>(ber->ber_ptr);
    std::uint32_t v = 0;
    if (len != 0 && (p[0] & 0x80) != 0) v = 0xFFFFFFFFu;  // sign extension
    for (std::uint32_t i = 0; i < len; ++i) v = (v << 8) | p[i];
    ber->ber_ptr += len;
    if (num != nullptr) *num = static_cast<std::int32_t>(v);
    return tag;
}

std::uint32_t fber_get_null(BerElement *ber) {
    std::uint32_t len = 0;
    std::uint32_t tag = fber_skip_tag(ber, &len);
    if (tag == LBER_ERROR || len != 0) return LBER_ERROR;
    return tag;
}

std::int32_t fber_read(BerElement *ber, char *buf, std::uint32_t n) {
    std::size_t left = remaining(ber);
    std::size_t count = n < left ? n : left;
    if (count > 0x7FFFFFFFu) count = 0x7FFFFFFFu;
    if (count == 0 || buf == nullptr) return 0;
    std::memcpy(buf, ber->ber_ptr, count);
    ber->ber_ptr += count;
    return static_cast<std::int32_t>(count);
}

std::uint32_t fber_get_stringa(BerElement *ber, char **str, int translate) {
    if (str == nullptr) return LBER_ERROR;
    return get_string_alloc(ber, str, nullptr, translate);
}

std::uint32_t fber_get_stringb(BerElement *ber, char *buf, std::uint32_t *len, int translate) {
    if (buf == nullptr || len == nullptr) return LBER_ERROR;
    std::uint32_t cap = *len;
    std::uint32_t n = 0;
    std::uint32_t tag = enter_contents(ber, &n);
    if (tag == LBER_ERROR || cap == 0 || n > cap - 1) return LBER_ERROR;
    std::memcpy(buf, ber->ber_ptr, n);
    buf[n] = '\0';
    ber->ber_ptr += n;
    if (translate && n != 0 && ber->ber_version != nullptr && *ber->ber_version > 2) {
        char *copy = static_cast<char *>(ldap_malloc(static_cast<std::size_t>(n) + 1));
        if (copy == nullptr) return LBER_ERROR;
        std::memcpy(copy, buf, static_cast<std::size_t>(n) + 1);
        if (from_utf8(&copy, &n) != 0) {
            std::free(copy);
            return LBER_ERROR;
        }
        if (n > cap - 1) {
            std::free(copy);
            return LBER_ERROR;
        }
        std::memcpy(buf, copy, n);
        buf[n] = '\0';
        std::free(copy);
    }
    *len = n;
    return tag;
}

namespace {

inline std::uint32_t get_berval(BerElement *ber, struct berval **bvp, int translate) {
    auto *bv = static_cast<struct berval *>(ldap_malloc(sizeof(struct berval)));
    if (bv == nullptr) return LBER_ERROR;
    std::uint32_t len = 0;
    std::uint32_t tag = get_string_alloc(ber, &bv->bv_val, &len, translate);
    if (tag == LBER_ERROR) {
        std::free(bv);
        return LBER_ERROR;
    }
    bv->bv_len = len;
    *bvp = bv;
    return tag;
}

inline std::uint32_t get_string(BerElement *ber, char **str, int translate) {
    return get_string_alloc(ber, str, nullptr, translate);
}

}  // namespace

std::uint32_t fber_get_stringal(BerElement *ber, struct berval **bvp, int translate) {
    if (bvp == nullptr) return LBER_ERROR;
    return get_berval(ber, bvp, translate);
}

std::uint32_t fber_get_bitstringa(BerElement *ber, char **bits, std::uint32_t *bitlen) {
    if (bits == nullptr || bitlen == nullptr) return LBER_ERROR;
    std::uint32_t len = 0;
    std::uint32_t tag = enter_contents(ber, &len);
    if (tag == LBER_ERROR || len == 0) return LBER_ERROR;  // no unused-bits byte
    const auto *p = reinterpret_cast<const std::uint8_t *>(ber->ber_ptr);
    std::uint64_t nbits = static_cast<std::uint64_t>(len - 1) * 8;
    if (p[0] > nbits || nbits - p[0] > 0xFFFFFFFFu) return LBER_ERROR;
    char *data = static_cast<char *>(ldap_malloc(len));  // len - 1 data bytes plus a NUL
    if (data == nullptr) return LBER_ERROR;
    if (len > 1) std::memcpy(data, ber->ber_ptr + 1, len - 1);
    data[len - 1] = '\0';
    ber->ber_ptr += len;
    *bits = data;
    *bitlen = static_cast<std::uint32_t>(nbits - p[0]);
    return tag;
}

std::uint32_t fber_get_stringa_raw(BerElement *ber, char **str, std::uint32_t *len) {
    if (str == nullptr) return LBER_ERROR;
    std::uint32_t n = 0;
    if (fber_peek_tag(ber, &n) == LBER_ERROR || n > kMaxRawLen) return LBER_ERROR;
    return get_string_alloc(ber, str, len, 0);
}

namespace {

// Grows a NULL-terminated array: doubling up to 1,024 slots, then 1,024 at a time.
template <typename T>
bool grow_array(T ***arr, std::size_t *cap) {
    std::size_t ncap = *cap <= 1023 ? *cap * 2 : *cap + 1024;
    T **n = static_cast<T **>(ldap_realloc(*arr, ncap * sizeof(T *)));
    if (n == nullptr) return false;
    *arr = n;
    *cap = ncap;
    return true;
}

template <typename T>
void free_array(T **arr, void (*release)(T *)) {
    if (arr == nullptr) return;
    for (T **p = arr; *p != nullptr; ++p) release(*p);
    std::free(arr);
}

void release_string(char *s) { std::free(s); }

// Elements from ber_ptr up to `last` whose headers read, at most `limit`:
// sizes an array in one allocation instead of growing it while reading.
std::size_t count_elements(const BerElement *ber, const char *last, std::size_t limit) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(ber->ber_ptr);
    const auto *end = reinterpret_cast<const std::uint8_t *>(ber->ber_end);
    const auto *stop = reinterpret_cast<const std::uint8_t *>(last);
    std::size_t n = 0;
    while (n < limit && p < stop && p < end) {
        std::uint32_t len = 0;
        std::size_t hdr = 0;
        std::size_t left = static_cast<std::size_t>(end - p);
        if (fber_parse_header(p, left, &len, &hdr) == LBER_ERROR) break;
        left -= hdr;
        p += hdr + (len < left ? len : left);
        ++n;
    }
    return n;
}

// Reads the elements of a set, from its first one up to `last`, into a new
// array; the partly filled array stays with the caller when an element fails.
template <typename T, std::uint32_t (*Get)(BerElement *, T **, int), void (*Release)(T *)>
std::uint32_t get_elements(BerElement *ber, T ***out, const char *last, int translate) {
    std::uint32_t tag = LBER_ERROR;
    std::size_t cap = count_elements(ber, last, 4096) + 1;
    if (cap < 2) cap = 2;
    std::size_t n = 0;
    T **arr = static_cast<T **>(ldap_malloc(cap * sizeof(T *)));
    if (arr == nullptr) return LBER_ERROR;
    arr[0] = nullptr;
    for (;;) {
        if (n + 1 >= cap && !grow_array(&arr, &cap)) {
            arr[n] = nullptr;
            free_array(arr, Release);
            return LBER_ERROR;
        }
        arr[n] = nullptr;
        tag = Get(ber, &arr[n], translate);
        if (tag == LBER_ERROR) {
            arr[n] = nullptr;
            *out = arr;
            return LBER_ERROR;
        }
        ++n;
        arr[n] = nullptr;
        if (reinterpret_cast<std::uintptr_t>(ber->ber_ptr) >= reinterpret_cast<std::uintptr_t>(last)) break;
        if (fber_peek_tag(ber, nullptr) == LBER_ERROR) break;
    }
    *out = arr;
    return tag;
}

// Shared body of the 'v' and 'V' directives.  prev is the result of the
// directive before: an empty or unreadable SEQUENCE OF leaves it unchanged;
// one that claims more than its container holds is an error.  The elements
// are read with the view ending at the set's end.  The array starts with
// room for every element the set appears to hold (at least 2 slots), and
// still grows as described should that not suffice.
template <typename T, std::uint32_t (*Get)(BerElement *, T **, int), void (*Release)(T *)>
std::uint32_t get_array(BerElement *ber, T ***out, std::uint32_t prev, int translate) {
    *out = nullptr;
    std::uint32_t outer = 0;
    if (fber_skip_tag(ber, &outer) == LBER_ERROR || outer == 0) return prev;
    if (outer > remaining(ber)) return LBER_ERROR;
    char *last = ber->ber_ptr + outer;
    char *const container_end = ber->ber_end;
    ber->ber_end = last;
    // Even the first header must lie inside the set.
    std::uint32_t tag = fber_peek_tag(ber, nullptr) == LBER_ERROR
                            ? prev
                            : get_elements<T, Get, Release>(ber, out, last, translate);
    ber->ber_end = container_end;
    return tag;
}

void release_berval(struct berval *bv) { ber_bvfree(bv); }

}  // namespace

std::uint32_t fber_get_berval_set(BerElement *ber, struct berval ***out) {
    if (ber == nullptr || out == nullptr || ldap_trace_level_on(LDAP_TRC_BER)) return fber_scanf(ber, "[V]", out);
    char *const data_end = ber->ber_end;
    std::uint32_t rc = get_array<struct berval, get_berval, release_berval>(ber, out, 0, fber_scan_translate(ber));
    ber->ber_end = data_end;
    return rc;
}

std::uint32_t fber_scanf(BerElement *ber, const char *fmt, ...) {
    if (ber == nullptr || fmt == nullptr) return LBER_ERROR;
    int translate = fber_scan_translate(ber);

    if (ldap_trace_level_on(LDAP_TRC_BER)) {
        if (ber->ber_ptr == ber->ber_buf) {
            ldap_trace_print(LDAP_TRC_BER, "fber_scanf fmt (%s) ber:\n", fmt);
            fber_dump(ber, 1);
        } else {
            ldap_trace_print(LDAP_TRC_BER, "fber_scanf fmt (%s) offset=%ld length=%ld\n", fmt,
                             static_cast<long>(ber->ber_ptr - ber->ber_buf),
                             static_cast<long>(ber->ber_end - ber->ber_buf));
        }
    }

    // Ends of the data outside each element this call has opened; the
    // element's own end is the view's end while it is open.  Elements opened
    // in an earlier call were closed for the view when that call returned.
    char *const data_end = ber->ber_end;
    char *outer_ends[kScanDepth];
    unsigned depth = 0;

    va_list ap;
    va_start(ap, fmt);
    std::uint32_t rc = 0;
    for (const char *f = fmt; *f != '\0'; ++f) {
        const char c = *f;
        // Closing directives read nothing; most formats end in a few.  The
        // directives of an entry walk are tested before the table: direct
        // branches predict better than the table's indirect jump.  '[' and
        // ']' differ from '{' and '}' only in bit 0x20.
        const char folded = static_cast<char>(c | 0x20);
        if (folded == '}') {
            if (depth != 0) ber->ber_end = outer_ends[--depth];
            continue;
        }
        if (folded == '{') {
            if (depth == kScanDepth) {
                rc = LBER_ERROR;
                break;
            }
            outer_ends[depth++] = ber->ber_end;
            // The array directives read the constructed header themselves.
            if (f[1] != 'v' && f[1] != 'V') {
                std::uint32_t len = 0;
                rc = fber_skip_tag(ber, &len);
                if (rc == LBER_ERROR || len > remaining(ber)) {
                    rc = LBER_ERROR;
                    break;
                }
                ber->ber_end = ber->ber_ptr + len;
            }
        } else if (c == 'a') {
            rc = fber_get_stringa(ber, va_arg(ap, char **), translate);
        } else switch (c) {
            case 's': {
                char *buf = va_arg(ap, char *);
                auto *cap = va_arg(ap, unsigned *);
                rc = fber_get_stringb(ber, buf, cap, translate);
                break;
            }
            case 'O':
                rc = fber_get_stringal(ber, va_arg(ap, struct berval **), translate);
                break;
            case 'o': {
                struct berval *bv = va_arg(ap, struct berval *);
                if (bv == nullptr) {
                    rc = LBER_ERROR;
                    break;
                }
                std::uint32_t len = 0;
                char *val = nullptr;
                rc = fber_get_stringa_raw(ber, &val, &len);
                if (rc != LBER_ERROR) {
                    bv->bv_val = val;
                    bv->bv_len = len;
                }
                break;
            }
            case 'B': {
                char **bits = va_arg(ap, char **);
                auto *nbits = va_arg(ap, unsigned *);
                rc = fber_get_bitstringa(ber, bits, nbits);
                break;
            }
            case 'b':
            case 'i':
            case 'e': {
                int *num = va_arg(ap, int *);
                std::int32_t v = 0;
                rc = fber_get_int(ber, &v);
                if (rc != LBER_ERROR && num != nullptr) *num = v;
                break;
            }
            case 'n':
                rc = fber_get_null(ber);
                break;
            case 't':
            case 'T':
            case 'l': {
                auto *out = va_arg(ap, unsigned *);
                std::uint32_t len = 0;
                rc = *f == 'T' ? fber_skip_tag(ber, &len) : fber_peek_tag(ber, &len);
                if (rc != LBER_ERROR && out != nullptr) *out = *f == 'l' ? len : rc;
                break;
            }
            case 'x': {
                // Past the end of the data the position stops at the end (the
                // next read fails); past the end of an open element it is an
                // error at once.
                std::uint32_t len = 0;
                std::size_t hdr = 0;
                rc = read_header(ber, &len, &hdr);
                if (rc == LBER_ERROR) break;
                if (len > remaining(ber) - hdr && depth != 0) {
                    rc = LBER_ERROR;
                    break;
                }
                fber_skip_element(ber);
                break;
            }
            case 'v': {
                char ***out = va_arg(ap, char ***);
                if (out == nullptr) {
                    rc = LBER_ERROR;
                    break;
                }
                rc = get_array<char, get_string, release_string>(ber, out, rc, translate);
                break;
            }
            case 'V': {
                struct berval ***out = va_arg(ap, struct berval ***);
                if (out == nullptr) {
                    rc = LBER_ERROR;
                    break;
                }
                rc = get_array<struct berval, get_berval, release_berval>(ber, out, rc, translate);
                break;
            }
            default:
                LDAP_TRACE(LDAP_TRC_ERR, "unknown fmt %c\n", *f);
                rc = LBER_ERROR;
                break;
        }
        if (rc == LBER_ERROR) break;
    }
    va_end(ap);
    ber->ber_end = data_end;
    return rc;
}
