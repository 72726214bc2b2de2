// BER encoder: fber_printf and its primitive writers.
//
// Constructed elements are written with a four-byte length placeholder that
// is filled in when the element is closed, so nothing is ever moved.

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ldap_charset.h"
#include "ldap_trace.h"

namespace {

// This reader's view of the legacy setting, read at its first use.
FberLegacySetting g_encoder_legacy = {0, 0};

inline int legacy_mode() { return fber_legacy_mode(&g_encoder_legacy); }

// A tag of -1 means no override, so the writer's default goes out; any other value is cut to its
// low eight bits, which limits this encoder to single-byte tags.
inline std::uint8_t tag_byte(std::int32_t tag, std::uint8_t dflt) {
    return tag == -1 ? dflt : static_cast<std::uint8_t>(tag);
}

// No bounds check here: every writer must reserve its room through ensure first.
inline void put_byte(BerElement *ber, std::uint8_t b) { *ber->ber_ptr++ = static_cast<char>(b); }

// Stores the high byte first, one byte at a time, so the target address needs no alignment.
inline void put_be32(char *at, std::uint32_t v) {
    at[0] = static_cast<char>(v >> 24);
    at[1] = static_cast<char>(v >> 16);
    at[2] = static_cast<char>(v >> 8);
    at[3] = static_cast<char>(v);
}

// Bytes of the length form for a content length.
inline std::uint32_t length_form_size(std::uint32_t len) { return len <= 127 ? 1 : 5; }

// Lengths above 127 take the marker 0x84 and four bytes even when fewer would do, which must agree
// with length_form_size: 200 becomes 84 00 00 00 C8.
void put_length(BerElement *ber, std::uint32_t len) {
    if (len <= 127) {
        put_byte(ber, static_cast<std::uint8_t>(len));
    } else {
        put_byte(ber, 0x84);
        put_be32(ber->ber_ptr, len);
        ber->ber_ptr += 4;
    }
}

// Room for header plus contents, refusing sizes that do not fit 32 bits.
inline int ensure(BerElement *ber, std::uint64_t n) {
    // Callers add up the size in 64 bits so that the sum cannot wrap before this test: a string
    // length of 0xFFFFFFFF plus six header bytes would wrap to 5 in 32 bits.
    if (n > 0x7FFFFFFFu) return -1;
    return fber_ensure(ber, static_cast<std::uint32_t>(n));
}


inline int put_int_or_enum(BerElement *ber, std::int32_t num, std::int32_t tag) {
    // Only the tag differs between INTEGER and ENUMERATED; callers pass it.
    if (ensure(ber, 6) != 0) return -1;
    // The unsigned view sends negative numbers to the four-byte form, because they compare above
    // 127. So 5 is written as 02 01 05, 128 as 02 04 00 00 00 80 and -1 as 02 04 FF FF FF FF. The
    // six bytes reserved above cover the longer form.
    std::uint32_t u = static_cast<std::uint32_t>(num);
    put_byte(ber, tag_byte(tag, 0x02));
    if (u <= 127) {
        put_byte(ber, 1);
        put_byte(ber, static_cast<std::uint8_t>(u));
    } else {
        put_byte(ber, 4);
        put_be32(ber->ber_ptr, u);
        ber->ber_ptr += 4;
    }
    return 0;
}

inline int put_boolean(BerElement *ber, int value, std::int32_t tag) {
    if (ensure(ber, 3) != 0) return -1;
    put_byte(ber, tag_byte(tag, 0x01));
    put_byte(ber, 1);
    put_byte(ber, value != 0 ? 0xFF : 0x00);
    return 0;
}

inline int put_null(BerElement *ber, std::int32_t tag) {
    if (ensure(ber, 2) != 0) return -1;
    put_byte(ber, tag_byte(tag, 0x05));
    put_byte(ber, 0);
    return 0;
}

// Translated strings take the out-of-line path; everything else is written here.
int put_converted(BerElement *ber, const char *str, std::uint32_t len, std::uint8_t tag);

inline int put_ostring(BerElement *ber, const char *str, std::uint32_t len, std::int32_t tag, int translate) {
    // A null pointer is accepted with length zero and gives an empty string.
    if (len != 0 && str == nullptr) return -1;
    // Translation also needs a protocol version above 2; an element without settings has a null
    // ber_version and is written untranslated.
    if (translate && len != 0 && ber->ber_version != nullptr && *ber->ber_version > 2)
        return put_converted(ber, str, len, tag_byte(tag, 0x04));
    if (ensure(ber, 1ull + length_form_size(len) + len) != 0) return -1;
    put_byte(ber, tag_byte(tag, 0x04));
    put_length(ber, len);
    if (len != 0) std::memcpy(ber->ber_ptr, str, len);
    ber->ber_ptr += len;
    return 0;
}

int put_converted(BerElement *ber, const char *str, std::uint32_t len, std::uint8_t tag) {
    if (ensure(ber, 1ull + length_form_size(len) + len) != 0) return -1;
    put_byte(ber, tag);
    char *buf = const_cast<char *>(str);  // free_input 0: stays the caller's
    std::uint32_t n = len;
    int rc = ldap_xlate_local_to_utf8(&buf, &n, 0);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_put_ostring: translation failed, rc=%d\n", rc);
        return -1;
    }
    // The translated length may differ from len, so the first reservation is not enough. The tag
    // is already written, which is why only the length form and the contents are counted here.
    if (ensure(ber, static_cast<std::uint64_t>(length_form_size(n)) + n) != 0) {
        std::free(buf);
        return -1;
    }
    put_length(ber, n);
    if (n != 0) std::memcpy(ber->ber_ptr, buf, n);
    ber->ber_ptr += n;
    std::free(buf);
    return 0;
}

// The element's nesting stack, taken now for an element made without one.
BerSos *nesting_stack(BerElement *ber) {
    // An element allocated with a data area already has its stack in the same block. For one
    // allocated here, ber_sos_apart tells fber_free to release it separately.
    if (ber->ber_sos == nullptr) {
        ber->ber_sos = static_cast<BerSos *>(ldap_malloc(sizeof(BerSos)));
        if (ber->ber_sos == nullptr) return nullptr;
        ber->ber_sos->sos_count = 0;
        ber->ber_sos_apart = 1;
    }
    return ber->ber_sos;
}

inline int start_seqorset(BerElement *ber, std::int32_t tag) {
    BerSos *sos = nesting_stack(ber);
    if (sos == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_start_seqorset: out of memory\n");
        return -1;
    }
    // Tested before anything is written, so a refused level leaves the data unchanged.
    if (sos->sos_count >= LBER_SOS_MAX) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_start_seqorset: more than %u open elements\n", LBER_SOS_MAX);
        return -1;
    }
    if (ensure(ber, 6) != 0) return -1;
    put_byte(ber, tag_byte(tag, 0x30));
    put_byte(ber, 0x84);
    // The offset points at the four length bytes, after the tag and 0x84. It is an offset because
    // fber_realloc may move the data area before the element is closed.
    sos->sos_off[sos->sos_count++] = static_cast<std::uint32_t>(ber->ber_ptr - ber->ber_buf);
    put_be32(ber->ber_ptr, 0);
    ber->ber_ptr += 4;
    return 0;
}

inline int put_seqorset(BerElement *ber) {
    // Reads the field directly instead of calling nesting_stack, so a close with nothing open
    // fails without allocating a stack.
    BerSos *sos = ber->ber_sos;
    if (sos == nullptr || sos->sos_count == 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_put_seqorset: nothing open\n");
        return -1;
    }
    // Closes the innermost open element. For a sequence at the start of the buffer holding the
    // integer 5, off is 2 and ber_ptr stands at 9, so the length is 9 - (2 + 4) = 3 and the result
    // is 30 84 00 00 00 03 02 01 05.
    std::uint32_t off = sos->sos_off[--sos->sos_count];
    char *placeholder = ber->ber_buf + off;
    put_be32(placeholder, static_cast<std::uint32_t>(ber->ber_ptr - (placeholder + 4)));
    return 0;
}

}  // namespace

// The primitive writers are inline for fber_printf's loop and exported here.
int fber_put_int_or_enum(BerElement *ber, std::int32_t num, std::int32_t tag) {
    return put_int_or_enum(ber, num, tag);
}
// These exported writers do not test ber for null as vfber_printf does, and they leave ber_len and
// the pending tag override alone.
int fber_put_boolean(BerElement *ber, int value, std::int32_t tag) { return put_boolean(ber, value, tag); }
int fber_put_null(BerElement *ber, std::int32_t tag) { return put_null(ber, tag); }
int fber_put_ostring(BerElement *ber, const char *str, std::uint32_t len, std::int32_t tag, int translate) {
    return put_ostring(ber, str, len, tag, translate);
}
int fber_start_seqorset(BerElement *ber, std::int32_t tag) { return start_seqorset(ber, tag); }
int fber_put_seqorset(BerElement *ber) { return put_seqorset(ber); }

int fber_put_bitstring(BerElement *ber, const char *bits, std::uint32_t nbits, std::int32_t tag) {
    // The sum is widened to 64 bits so that bit counts near the 32-bit limit do not wrap. Ten bits
    // give 2 data bytes, a content length of 3 and an unused-bits byte of 2 * 8 - 10 = 6.
    std::uint32_t nbytes = static_cast<std::uint32_t>((static_cast<std::uint64_t>(nbits) + 7) / 8);
    if (nbytes != 0 && bits == nullptr) return -1;
    std::uint32_t clen = nbytes + 1;  // the unused-bits byte, then the data
    if (ensure(ber, 1ull + length_form_size(clen) + clen) != 0) return -1;
    put_byte(ber, tag_byte(tag, 0x03));
    put_length(ber, clen);
    put_byte(ber, static_cast<std::uint8_t>(nbytes * 8 - nbits));
    if (nbytes != 0) std::memcpy(ber->ber_ptr, bits, nbytes);
    ber->ber_ptr += nbytes;
    return 0;
}

int vfber_printf(int translate_mode, BerElement *ber, const char *fmt, va_list ap) {
    if (ber == nullptr || fmt == nullptr) return -1;

    const int legacy = legacy_mode();  // read at the first call, whatever the mode
    int translate = 0;
    // Strings are translated only if the caller asks for it, the element's ber_noxlate is absent
    // or zero, and legacy mode is off. The version test follows in put_ostring.
    if (translate_mode != 0) translate = !(ber->ber_noxlate != nullptr && *ber->ber_noxlate != 0) && !legacy;

    if ((ber->ber_options & LBER_FBER_MARK) == 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "BerElement %p is not an FBER!!!\n", static_cast<void *>(ber));
        ber->ber_len = static_cast<std::uint32_t>(ber->ber_ptr - ber->ber_buf);
        return 0;
    }

    for (const char *f = fmt; *f != '\0'; ++f) {
        int rc = 0;
        std::int32_t tag = ber->ber_tag;
        switch (*f) {
            case 'b':
                rc = put_boolean(ber, va_arg(ap, int), tag);
                break;
            case 'i':
                rc = put_int_or_enum(ber, va_arg(ap, int), tag);
                break;
            case 'e':
                // The default is supplied here because put_int_or_enum falls back to the INTEGER
                // tag.
                rc = put_int_or_enum(ber, va_arg(ap, int), tag == -1 ? 0x0A : tag);
                break;
            case 'n':
                rc = put_null(ber, tag);
                break;
            case 'o': {
                const char *bytes = va_arg(ap, const char *);
                unsigned len = va_arg(ap, unsigned);
                rc = put_ostring(ber, bytes, len, tag, translate);
                break;
            }
            case 's': {
                const char *s = va_arg(ap, const char *);
                // A null string is an error here; 'o' with length zero can write an empty one.
                rc = s == nullptr ? -1
                                  : put_ostring(ber, s, static_cast<std::uint32_t>(std::strlen(s)),
                                                     tag, translate);
                break;
            }
            case 'B': {
                const char *bits = va_arg(ap, const char *);
                unsigned nbits = va_arg(ap, unsigned);
                rc = fber_put_bitstring(ber, bits, nbits, tag);
                break;
            }
            case 't':
                ber->ber_tag = va_arg(ap, int);
                // The flag carries the tag past the reset at the end of this pass; the next
                // directive then clears it. Both live in the element, so a 't' that ends one
                // format applies to the first directive of the next call.
                ber->ber_usertag = 1;
                break;
            case 'v': {
                char **strs = va_arg(ap, char **);
                // A null list writes nothing. The tag was read before the loop, so an override
                // applies to every string in the list.
                for (char **p = strs; p != nullptr && *p != nullptr && rc == 0; ++p)
                    rc = put_ostring(ber, *p, static_cast<std::uint32_t>(std::strlen(*p)), tag,
                                          translate);
                break;
            }
            case 'V': {
                struct berval **vals = va_arg(ap, struct berval **);
                // Lengths come from the bervals, so unlike 'v' these values may contain zero
                // bytes.
                for (struct berval **p = vals; p != nullptr && *p != nullptr && rc == 0; ++p)
                    rc = put_ostring(ber, (*p)->bv_val, (*p)->bv_len, tag, translate);
                break;
            }
            case '{':
                rc = start_seqorset(ber, tag);
                break;
            case '[':
                rc = start_seqorset(ber, tag == -1 ? 0x31 : tag);
                break;
            case '}':
            // Both closers do the same: the bracket is not matched against the one that opened the
            // element.
            case ']':
                rc = put_seqorset(ber);
                break;
            default:
                LDAP_TRACE(LDAP_TRC_ERR, "unknown fmt %c\n", *f);
                rc = -1;
                break;
        }
        // Output of earlier directives stays in the element, and ber_len keeps its previous value.
        if (rc == -1) return -1;
        // A 't' override lives for exactly the next directive.
        if (ber->ber_usertag == 0)
            ber->ber_tag = -1;
        else
            ber->ber_usertag = 0;
    }
    // Counts everything from the start of the buffer, including what earlier calls wrote.
    ber->ber_len = static_cast<std::uint32_t>(ber->ber_ptr - ber->ber_buf);
    return 0;
}

int fber_printf(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Any non-zero mode permits translation.
    int rc = vfber_printf(-1, ber, fmt, ap);
    va_end(ap);
    return rc;
}

int fber_printf_raw(BerElement *ber, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Mode 0 copies strings byte for byte, whatever the element's settings.
    int rc = vfber_printf(0, ber, fmt, ap);
    va_end(ap);
    return rc;
}
