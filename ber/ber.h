// The BER element, its encoder and its decoder.
//
// Encoding choices of this codec: tags are one byte, SEQUENCE and SET always
// carry a four-byte length (84 xx xx xx xx) so they can be closed in place,
// and integers are written with one or four content bytes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ber_alloc.h"
#include "zyl8ldap.h"

// Decoder failure value (also the "no tag" value of the primitives).
inline constexpr std::uint32_t LBER_ERROR = 0xFFFFFFFFu;

// Marks an element made by this codec (ber_options).
inline constexpr std::uint8_t LBER_FBER_MARK = 0x80;
// Initial data area of a request element.
inline constexpr std::int32_t LBER_DEFAULT_SIZE = 6144;
// Open SEQUENCE/SET elements an element can hold at once.
inline constexpr std::uint32_t LBER_SOS_MAX = 100;

// Nesting stack: each slot holds the offset from ber_buf of the four-byte
// length placeholder of an open constructed element.  Offsets survive growth.
struct BerSos {
    std::uint32_t sos_count;
    std::uint32_t sos_off[LBER_SOS_MAX];
};

struct berelement {
    char *ber_buf;              // start of data (fill position while receiving)
    char *ber_ptr;              // next byte to write / to read
    char *ber_end;              // capacity (encoding) or end of data (decoding)
    BerSos *ber_sos;            // nesting stack (see ber_sos_apart), or NULL until first needed
    std::int32_t ber_tag;       // pending tag override (-1 none); PDU tag when received
    std::uint32_t ber_len;      // bytes written after fber_printf; PDU length when received
    std::int32_t ber_usertag;   // 1 between a 't' directive and its element
    std::uint8_t ber_options;   // LBER_FBER_MARK
    char *ber_rwptr;            // next byte to send; NULL: start at ber_buf
    std::int32_t *ber_noxlate;  // owned copy of the handle's ld_noxlate, or NULL
    std::int32_t *ber_version;  // owned copy of the handle's ld_version, or NULL
    std::uint32_t ber_lenacc;   // reception: long-form length octets so far
    std::int32_t ber_lenread;   // reception: count of those octets
    // Where a handle's element keeps the settings ber_noxlate and
    // ber_version point at, so that they cost no allocations of their own.
    std::int32_t ber_settings[2];
    // 1 when ber_sos is an allocation of its own: an element made with an
    // empty area (a received PDU) takes its nesting stack only when
    // something is encoded into it.
    std::uint8_t ber_sos_apart;
};

// ---- Element ------------------------------------------------------------

BerElement *fber_alloc();
BerElement *fber_alloc_sized(std::int32_t size);
void fber_free(BerElement *ber);
// As fber_free, with the data area wiped first (an element that held a secret).
void fber_free_secret(BerElement *ber);
// A decoding element holding a copy of bv's bytes.
BerElement *fber_init2(const struct berval *bv);
void fber_reset(BerElement *ber, int was_writing);
// Appends n raw bytes; returns n or -1.
int fber_write(BerElement *ber, const char *bytes, unsigned int n);
// New berval with a copy of ber_buf..ber_ptr (plus a NUL); 0 or -1.
int fber_flatten(BerElement *ber, struct berval **bvp);
void ber_bvfree(struct berval *bv);
// Legacy mode: 1 when LDAP_LEGACY_UTF8_XLATE_MODE exists (any value), which
// turns string translation off.  The encoder and the decoder each keep their
// own setting, read (and traced) at that reader's first use, once per process.
struct FberLegacySetting {
    int mode;
    int known;  // 1 (release-stored) once `mode` holds the value
};
// Reads the environment on the first call for a setting; later calls only
// load the flag, inline.
int fber_legacy_mode_read(FberLegacySetting *setting);
inline int fber_legacy_mode(FberLegacySetting *setting) {
    if (__atomic_load_n(&setting->known, __ATOMIC_ACQUIRE) != 0) return setting->mode;
    return fber_legacy_mode_read(setting);
}
// Ensures room for n more bytes (ber_ptr + n stays below ber_end); 0 or -1.
int fber_realloc(BerElement *ber, std::uint32_t n);

// The room check of every write, inline: growth is rare, the check is not.
inline int fber_ensure(BerElement *ber, std::uint32_t n) {
    if (n < static_cast<std::size_t>(ber->ber_end - ber->ber_ptr)) return 0;
    return fber_realloc(ber, n);
}

// ---- Encoder ------------------------------------------------------------

// Directives: b i e n o s B t v V { [ } ].  0 or -1.
int fber_printf(BerElement *ber, const char *fmt, ...);
// Same, strings never translated (the filter encoder translates beforehand).
int fber_printf_raw(BerElement *ber, const char *fmt, ...);
// translate_mode: -1 decide by element and environment, 0 never.
int vfber_printf(int translate_mode, BerElement *ber, const char *fmt, va_list ap);

// Primitive writers; tag -1 means the directive's default.  0 or -1.
int fber_put_int_or_enum(BerElement *ber, std::int32_t num, std::int32_t tag);
int fber_put_boolean(BerElement *ber, int value, std::int32_t tag);
int fber_put_null(BerElement *ber, std::int32_t tag);
int fber_put_ostring(BerElement *ber, const char *str, std::uint32_t len, std::int32_t tag, int translate);
int fber_put_bitstring(BerElement *ber, const char *bits, std::uint32_t nbits, std::int32_t tag);
int fber_start_seqorset(BerElement *ber, std::int32_t tag);
int fber_put_seqorset(BerElement *ber);

// ---- Decoder ------------------------------------------------------------
// Tags are returned as 0..255, failures as LBER_ERROR.

// Bytes left to read; 0 for an element without a readable area.
inline std::size_t fber_remaining(const BerElement *ber) {
    if (ber == nullptr || ber->ber_ptr == nullptr || ber->ber_end == nullptr) return 0;
    if (reinterpret_cast<std::uintptr_t>(ber->ber_ptr) >= reinterpret_cast<std::uintptr_t>(ber->ber_end)) return 0;
    return static_cast<std::size_t>(ber->ber_end - ber->ber_ptr);
}

// The header at p, with `left` bytes readable there: tag, content length and
// header size.  LBER_ERROR for a truncated header, a high-tag-number tag or
// more than four length octets.  Inline: every decoding step starts here.
inline std::uint32_t fber_parse_header(const std::uint8_t *p, std::size_t left, std::uint32_t *len, std::size_t *hdr) {
    if (left < 2) return LBER_ERROR;
    std::uint32_t tag = p[0];
    if ((tag & 0x1F) == 0x1F) return LBER_ERROR;
    std::uint32_t first = p[1];
    if ((first & 0x80) == 0) {
        *len = first;
        *hdr = 2;
        return tag;
    }
    std::size_t n = first & 0x7F;
    if (n > 4 || n > left - 2) return LBER_ERROR;
    std::uint32_t v = 0;
    if (n == 4) {  // the form this codec writes for every SEQUENCE and SET
        v = (static_cast<std::uint32_t>(p[2]) << 24) | (static_cast<std::uint32_t>(p[3]) << 16) |
            (static_cast<std::uint32_t>(p[4]) << 8) | p[5];
    } else {
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[2 + i];
    }
    *len = v;
    *hdr = 2 + n;
    return tag;
}

// The same for the header at ber_ptr, which stays where it is.
inline std::uint32_t fber_read_header(const BerElement *ber, std::uint32_t *len, std::size_t *hdr) {
    return fber_parse_header(reinterpret_cast<const std::uint8_t *>(ber != nullptr ? ber->ber_ptr : nullptr),
                             fber_remaining(ber), len, hdr);
}

// The translation setting fber_scanf uses for this element's strings: 1
// unless the element asks for pass-through or the process runs in legacy
// mode.  Strings are actually converted only when, in addition, the element's
// protocol version is above 2 (fber_converts_strings).
int fber_scan_translate(const BerElement *ber);
inline bool fber_converts_strings(const BerElement *ber, int translate) {
    return translate != 0 && ber->ber_version != nullptr && *ber->ber_version > 2;
}

// Inline: the entry and result parsers step through headers with these.
inline std::uint32_t fber_skip_tag(BerElement *ber, std::uint32_t *len) {
    std::uint32_t l = 0;
    std::size_t hdr = 0;
    std::uint32_t tag = fber_read_header(ber, &l, &hdr);
    if (tag == LBER_ERROR) return LBER_ERROR;
    ber->ber_ptr += hdr;
    if (len != nullptr) *len = l;
    return tag;
}
inline std::uint32_t fber_peek_tag(BerElement *ber, std::uint32_t *len) {
    std::uint32_t l = 0;
    std::size_t hdr = 0;
    std::uint32_t tag = fber_read_header(ber, &l, &hdr);
    if (tag == LBER_ERROR) return LBER_ERROR;
    if (len != nullptr) *len = l;
    return tag;
}
// Header walks that keep to the enclosing element, for readers that step
// through a PDU by hand.  fber_enter_element moves into the constructed
// element at ber_ptr, whose contents must lie inside the current view
// (ber_ptr..ber_end), and makes its end the view's end; *outer_end receives
// the end to restore once the element is done.  fber_skip_inside passes
// over the element at ber_ptr, which must lie inside the view.  Both return
// false, for a header that cannot be read or contents that run past the view.
inline bool fber_enter_element(BerElement *ber, char **outer_end) {
    std::uint32_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR || len > fber_remaining(ber)) return false;
    *outer_end = ber->ber_end;
    ber->ber_end = ber->ber_ptr + len;
    return true;
}
inline bool fber_skip_inside(BerElement *ber) {
    std::uint32_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR || len > fber_remaining(ber)) return false;
    ber->ber_ptr += len;
    return true;
}
// 0, or LBER_ERROR when the header cannot be read.
std::uint32_t fber_skip_element(BerElement *ber);
// Enters a constructed element; *last is the position after its contents.
std::uint32_t fber_first_element(BerElement *ber, std::uint32_t *len, char **last);
std::uint32_t fber_get_int(BerElement *ber, std::int32_t *num);
std::uint32_t fber_get_null(BerElement *ber);
// Copies up to n bytes, never past ber_end; returns the count.
std::int32_t fber_read(BerElement *ber, char *buf, std::uint32_t n);
std::uint32_t fber_get_stringa(BerElement *ber, char **str, int translate);
// *len: capacity in, string length out.
std::uint32_t fber_get_stringb(BerElement *ber, char *buf, std::uint32_t *len, int translate);
std::uint32_t fber_get_stringal(BerElement *ber, struct berval **bv, int translate);
std::uint32_t fber_get_bitstringa(BerElement *ber, char **bits, std::uint32_t *bitlen);
std::uint32_t fber_get_stringa_raw(BerElement *ber, char **str, std::uint32_t *len);

// Directives: a s O o B b i e n t T l x { [ } ] v V.
std::uint32_t fber_scanf(BerElement *ber, const char *fmt, ...);
// fber_scanf(ber, "[V]", out) without the format interpreter: the value set
// at the cursor into a new array (the entry reader's hot path).  Traces as
// fber_scanf does when the BER level is on.
std::uint32_t fber_get_berval_set(BerElement *ber, struct berval ***out);
