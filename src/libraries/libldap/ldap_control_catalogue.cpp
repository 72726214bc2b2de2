// The catalogue of individual controls.
//
// Builders encode with the library's encoder (four-byte lengths on every
// SEQUENCE), except the paged-results value, which is written byte by byte
// in minimal form.  Parsers read response values with a small bounded
// reader of their own: each element's length must fit inside the element
// around it, tags must match exactly (so a primitive tag where a SEQUENCE
// belongs is refused), and integers take at most four content octets.
#include "ldap_control_catalogue.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cstdint>
#include <memory>

#include "ber.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_handle.h"
#include "ldap_tags.h"
#include "ldap_trace.h"

namespace {

// The file named by the proxied-authorization encoder traces.
constexpr char kControlsSource[] = "src/libraries/libldap/ldap_controls";

// A unique_ptr does not run its deleter on a null pointer, so fber_free is only called for an
// encoder that was really allocated. Every early return in a builder releases its encoder this
// way.
struct BerFree {
    void operator()(BerElement *ber) const { fber_free(ber); }
};
using Ber = std::unique_ptr<BerElement, BerFree>;

// A new control with copies of the OID and, unless `bytes` is null, of the
// value (with a NUL after it).  0 or 90.
int new_control(const char *oid, const char *bytes, std::size_t len, int critical, LDAPControl **out) {
    // Zeroed memory matters here: when `bytes` is null the value keeps a null bv_val and length 0.
    // find_value later uses that null pointer to tell a control without a value from one with an
    // empty value.
    auto *c = static_cast<LDAPControl *>(ldap_calloc(1, sizeof(LDAPControl)));
    if (c == nullptr) return LDAP_NO_MEMORY;
    c->ldctl_oid = ldap_strdup(oid);
    if (c->ldctl_oid == nullptr) {
        free(c);
        return LDAP_NO_MEMORY;
    }
    // A non-null `bytes` with `len` 0 still gets a one-byte buffer, so the control carries a value
    // that is present but empty.
    if (bytes != nullptr) {
        c->ldctl_value.bv_val = static_cast<char *>(ldap_malloc(len + 1));
        if (c->ldctl_value.bv_val == nullptr) {
            ldap_control_free(c);
            return LDAP_NO_MEMORY;
        }
        if (len > 0) memcpy(c->ldctl_value.bv_val, bytes, len);
        c->ldctl_value.bv_val[len] = '\0';
        // The length leaves out the NUL added above, which is there for callers that read the
        // value as text and is not part of the encoded control.
        c->ldctl_value.bv_len = static_cast<unsigned>(len);
    }
    c->ldctl_iscritical = critical != 0 ? 1 : 0;
    *out = c;
    return 0;
}

// Flattens what `ber` holds into the value of a new control: 0, 83 or 90.
int control_from_ber(const char *oid, BerElement *ber, int critical, LDAPControl **out) {
    // The caller keeps ownership of `ber`. Flattening makes a separate berval, so the encoder can
    // be freed as soon as this returns. `*out` is written only on success.
    struct berval *bv = nullptr;
    if (fber_flatten(ber, &bv) != 0) return ldap_codec_code(LDAP_ENCODING_ERROR);
    auto *c = static_cast<LDAPControl *>(ldap_calloc(1, sizeof(LDAPControl)));
    char *oid_copy = ldap_strdup(oid);
    // Both allocations are tested together, so one of them may have succeeded. Freeing both is
    // right in either case, because free ignores a null pointer.
    if (c == nullptr || oid_copy == nullptr) {
        free(c);
        free(oid_copy);
        ber_bvfree(bv);
        return LDAP_NO_MEMORY;
    }
    c->ldctl_oid = oid_copy;
    c->ldctl_value = *bv;  // the flattened bytes move into the control
    // Only the berval struct is released. Calling ber_bvfree here would also free the bytes that
    // the control now owns.
    free(bv);
    c->ldctl_iscritical = critical != 0 ? 1 : 0;
    *out = c;
    return 0;
}

// Same for the builders that hand the control back as their result.
LDAPControl *control_or_null(const char *oid, BerElement *ber, int critical) {
    // The error code is dropped: an encoding failure and a lack of memory both reach the caller as
    // null.
    LDAPControl *c = nullptr;
    return control_from_ber(oid, ber, critical, &c) == 0 ? c : nullptr;
}

// Returns a new berval that the caller owns, or null when flattening fails. Used for extended
// request values, which need no control around them.
struct berval *berval_from_ber(BerElement *ber) {
    struct berval *bv = nullptr;
    return fber_flatten(ber, &bv) == 0 ? bv : nullptr;
}

// Copies `len` bytes into a new berval and adds a NUL that bv_len does not count. With `len` 0
// nothing is read from `bytes`, and the result is a non-null, empty buffer, so null means only
// that memory ran out.
struct berval *berval_copy(const char *bytes, std::size_t len) {
    auto *bv = static_cast<struct berval *>(ldap_malloc(sizeof(struct berval)));
    if (bv == nullptr) return nullptr;
    bv->bv_val = static_cast<char *>(ldap_malloc(len + 1));
    if (bv->bv_val == nullptr) {
        free(bv);
        return nullptr;
    }
    if (len > 0) memcpy(bv->bv_val, bytes, len);
    bv->bv_val[len] = '\0';
    bv->bv_len = static_cast<unsigned>(len);
    return bv;
}

// ---- Minimal-form writer (paged results) --------------------------------

std::size_t length_octets(std::size_t n) {
    // Counts the octets a length field takes. Below 0x80 the length is its own single octet; above
    // that there is one leading octet plus one for each significant byte. So 127 takes 1, 200
    // takes 2 and 300 takes 3.
    std::size_t k = 1;
    if (n >= 0x80)
        for (std::size_t v = n; v != 0; v >>= 8) ++k;
    return k;
}

// Writes the tag and the shortest length form and returns the position where the contents start.
// The caller must have reserved 1 + length_octets(len) bytes plus the contents. Length 5 gives the
// octet 05, 200 gives 81 C8 and 300 gives 82 01 2C.
std::uint8_t *put_header(std::uint8_t *p, std::uint8_t tag, std::size_t len) {
    *p++ = tag;
    std::size_t k = length_octets(len);
    if (k == 1) {
        *p++ = static_cast<std::uint8_t>(len);
        return p;
    }
    *p++ = static_cast<std::uint8_t>(0x80 | (k - 1));
    // The length goes out with its highest byte first. For 300, k is 3, so the shifts are 8 and
    // then 0, giving 01 and 2C.
    for (std::size_t i = k - 1; i > 0; --i) *p++ = static_cast<std::uint8_t>(len >> (8 * (i - 1)));
    return p;
}

// Two's complement content octets of v, fewest first-octet redundancy: 1-4.
std::size_t int_octets(std::int32_t v, std::uint8_t out[4]) {
    std::uint32_t u = static_cast<std::uint32_t>(v);
    std::size_t n = 4;
    // A leading octet is dropped only while the next one still shows the same sign in its top bit.
    // 100 becomes 64, but 128 stays 00 80, since a lone 80 would read back as -128. -1 shrinks to
    // FF and -129 to FF 7F.
    while (n > 1) {
        std::uint8_t top = static_cast<std::uint8_t>(u >> (8 * (n - 1)));
        std::uint8_t next = static_cast<std::uint8_t>(u >> (8 * (n - 2)));
        if ((top == 0x00 && (next & 0x80) == 0) || (top == 0xFF && (next & 0x80) != 0))
            --n;
        else
            break;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * (n - 1 - i)));
    return n;
}

// ---- Bounded reader (response values) -----------------------------------

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kEnumerated = 0x0A;
// The two container tags include the constructed bit 0x20 (0x10 and 0x11 without it). Since tags
// are compared as whole octets, the primitive forms do not match.
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;

// A half-open range [p, end) over bytes owned by someone else. Reading moves p towards end.
// Nothing is copied, so a span is usable only as long as the control list or response data it was
// made from.
struct Span {
    const std::uint8_t *p;
    const std::uint8_t *end;
    bool empty() const { return p == end; }
};

Span span_of(const struct berval &bv) {
    auto *p = reinterpret_cast<const std::uint8_t *>(bv.bv_val);
    return Span{p, p + bv.bv_len};
}

// Tag of the next element, or -1 when nothing (or half a header) is left.
int next_tag(const Span &s) { return s.end - s.p >= 2 ? s.p[0] : -1; }

// Reads the next element, whose tag must be `tag`, and gives its contents.
bool take(Span *s, std::uint8_t tag, Span *content) {
    // On failure `*s` is left where it was. take_int and the sort parser depend on this when they
    // try a second tag at the same position. On success `*s` moves past the whole element,
    // contents included.
    std::size_t left = static_cast<std::size_t>(s->end - s->p);
    if (left < 2 || s->p[0] != tag) return false;
    std::size_t len = s->p[1];
    std::size_t hdr = 2;
    if ((len & 0x80) != 0) {
        std::size_t n = len & 0x7F;
        // Comparing n with left - 2 keeps the loop below from reading length octets beyond the
        // span. The limit of four octets also keeps `len` within 32 bits.
        if (n == 0 || n > 4 || n > left - 2) return false;  // indefinite or oversized lengths
        len = 0;
        // Example: for the header 30 82 01 2C, n is 2, `len` grows from 1 to 300, and `hdr` ends
        // as 4.
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | s->p[2 + i];
        hdr += n;
    }
    // Written as a subtraction because `hdr` is known to be at most `left` here, while hdr + len
    // could wrap where size_t has 32 bits.
    if (len > left - hdr) return false;
    content->p = s->p + hdr;
    content->end = content->p + len;
    s->p = content->end;
    return true;
}

// An INTEGER (or, when `enum_ok`, also an ENUMERATED) of 1 to 4 octets.
bool take_int(Span *s, bool enum_ok, int *value) {
    Span c;
    // The second take can start at the same element because the first one does not move the span
    // when the tag differs.
    if (!(take(s, kInteger, &c) || (enum_ok && take(s, kEnumerated, &c)))) return false;
    std::size_t n = static_cast<std::size_t>(c.end - c.p);
    if (n == 0 || n > 4) return false;
    // Starting from all ones when the first octet has its top bit set extends the sign: the single
    // octet FF gives -1, while 00 80 gives 128. With four octets the starting bits are shifted out
    // entirely.
    std::uint32_t v = (c.p[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0u;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | c.p[i];
    *value = static_cast<int>(v);
    return true;
}

// An OCTET STRING (tag `tag`) as a new NUL-terminated string; *str is null
// when the element is missing or memory runs out (*nomem then set).
bool take_string(Span *s, std::uint8_t tag, char **str, bool *nomem) {
    Span c;
    // When the element does not match, `*str` is not written at all. Callers therefore hand in a
    // pointer that is already null, from calloc or set by hand, so that their clean-up can free
    // it.
    if (!take(s, tag, &c)) return false;
    *str = ldap_strndup(reinterpret_cast<const char *>(c.p), static_cast<std::size_t>(c.end - c.p));
    // Both failures return false; `*nomem` is what lets the caller report 90 instead of 84. It is
    // only ever set here, never cleared, so the caller must start it as false.
    if (*str == nullptr) *nomem = true;
    return *str != nullptr;
}

// Returns the first control whose OID matches character for character; later duplicates are
// ignored. `ctrls` must be a null-terminated array and not null itself, which find_value checks
// before calling.
const LDAPControl *find_control(LDAPControl **ctrls, const char *oid) {
    for (LDAPControl **c = ctrls; *c != nullptr; ++c)
        if ((*c)->ldctl_oid != nullptr && strcmp((*c)->ldctl_oid, oid) == 0) return *c;
    return nullptr;
}

// The common start of a parser: arguments, registration, the control and
// its value.  0 with *value set, or the code to return.
int find_value(const char *name, LDAP *ld, LDAPControl **ctrls, const char *oid, Span *value) {
    // The parsers call this before opening their OperationScope, so a bad argument or an absent
    // control is reported without entering one.
    if (ld == nullptr || ctrls == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: Bad Param - ld(%p), ctrls(%p)\n", name, static_cast<void *>(ld),
                   static_cast<void *>(ctrls));
        return LDAP_PARAM_ERROR;
    }
    const LDAPControl *c = find_control(ctrls, oid);
    if (c == nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "%s: no control %s in the list\n", name, oid);
        return LDAP_CONTROL_NOT_FOUND;
    }
    // Only a missing value is refused here. An empty but present value passes and fails later,
    // when the parser finds no SEQUENCE in it.
    if (c->ldctl_value.bv_val == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: control without a value\n", name);
        return LDAP_DECODING_ERROR;
    }
    *value = span_of(c->ldctl_value);
    return 0;
}

// Traces and hands back 84, so that a parser can report a bad value in a single return statement.
int malformed(const char *name) {
    LDAP_TRACE(LDAP_TRC_ERR, "%s: malformed control value\n", name);
    return LDAP_DECODING_ERROR;
}

// Some builders take criticality as a character. Only a capital 'T' makes the control critical;
// 't', '1' or the number 1 all give a non-critical one.
int critical_if_T(char c) { return c == 'T' ? 1 : 0; }

}  // namespace

// ---- Request controls ---------------------------------------------------

int ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *vlvinfop, LDAPControl **ctrlp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_vlv_control\n");
    if (ld == nullptr || vlvinfop == nullptr || ctrlp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_vlv_control: Param error - ld(%p), vlvinfop(%p), ctrlp(%p)\n",
                   static_cast<void *>(ld), static_cast<void *>(vlvinfop), static_cast<void *>(ctrlp));
        return LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    const LDAPVLVInfo &v = *vlvinfop;
    // Offset 0 is refused only when the target is given by position. When an attribute value
    // selects the target, the offset is not encoded, so its content does not matter.
    if (v.ldvlv_attrvalue == nullptr && v.ldvlv_offset == 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_vlv_control: offset=0 not allowed.\n");
        return LDAP_PARAM_ERROR;
    }
    Ber ber(fber_alloc());
    if (!ber) return LDAP_NO_MEMORY;
    // The SEQUENCE opened here stays open over the following calls and is closed by the final "}".
    // Flattening must not happen before that.
    if (fber_printf(ber.get(), "{ii", v.ldvlv_before_count, v.ldvlv_after_count) == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_vlv_control: failed in fber_printf - 1\n");
        return LDAP_ENCODING_ERROR;
    }
    // The target is a choice, and exactly one form is written: the attribute value if there is
    // one, else the offset and list count. The value goes out with its explicit length, so it may
    // contain zero bytes.
    if (v.ldvlv_attrvalue != nullptr) {
        if (fber_printf(ber.get(), "to", LDAP_TAG_VLV_BY_VALUE, v.ldvlv_attrvalue->bv_val, v.ldvlv_attrvalue->bv_len) ==
            -1) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_vlv_control: failed in fber_printf - 2\n");
            return LDAP_ENCODING_ERROR;
        }
    } else if (fber_printf(ber.get(), "t{ii}", LDAP_TAG_VLV_BY_INDEX, v.ldvlv_offset, v.ldvlv_count) == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_vlv_control: failed in fber_printf - 3\n");
        return LDAP_ENCODING_ERROR;
    }
    // The context is optional and is simply left out on a first request. Later requests pass back
    // what ldap_parse_vlv_control returned in `contextp`.
    if (v.ldvlv_context != nullptr &&
        fber_printf(ber.get(), "o", v.ldvlv_context->bv_val, v.ldvlv_context->bv_len) == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_vlv_control: failed in fber_printf - 4\n");
        return LDAP_ENCODING_ERROR;
    }
    if (fber_printf(ber.get(), "}") == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_vlv_control: failed in fber_printf - 5\n");
        return LDAP_ENCODING_ERROR;
    }
    // This control is always marked critical; unlike the other list controls here, the caller has
    // no say in it.
    return control_from_ber(LDAP_CONTROL_VLV_REQUEST, ber.get(), 1, ctrlp);
}

int ldap_create_sort_control(LDAP *ld, LDAPSortKey **keys, char iscritical, LDAPControl **ctrlp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_sort_control\n");
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    // From here on failures are collected in `rc` instead of being returned, so that each outcome
    // reaches the ldap_set_thread_error call at the end. Every later step tests `rc` first and
    // does nothing after a failure.
    int rc = 0;
    if (keys == nullptr || ctrlp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_sort_control: Param error - keys(%p), ctrlp(%p)\n",
                   static_cast<void *>(keys), static_cast<void *>(ctrlp));
        rc = LDAP_PARAM_ERROR;
    }
    // All keys are checked before anything is encoded. Testing `rc` first also keeps a null `keys`
    // from being dereferenced, since that case has already set it. An empty key list passes and
    // gives an empty SEQUENCE.
    for (LDAPSortKey **k = keys; rc == 0 && *k != nullptr; ++k)
        if ((*k)->sk_attrtype == nullptr) rc = LDAP_PARAM_ERROR;
    Ber ber(rc == 0 ? fber_alloc() : nullptr);
    if (rc == 0 && !ber) rc = LDAP_NO_MEMORY;
    if (rc == 0 && fber_printf(ber.get(), "{") == -1) rc = LDAP_ENCODING_ERROR;
    for (LDAPSortKey **k = keys; rc == 0 && *k != nullptr; ++k) {
        const LDAPSortKey &key = **k;
        // Each key is a SEQUENCE of its own. The matching rule and the reverse flag are optional
        // and carry their own tags, so each is written only when set; an ascending key with the
        // default rule holds just the attribute name.
        if (fber_printf(ber.get(), "{s", key.sk_attrtype) == -1 ||
            (key.sk_matchruleoid != nullptr &&
             fber_printf(ber.get(), "ts", LDAP_TAG_SK_MATCHRULE, key.sk_matchruleoid) == -1) ||
            (key.sk_reverseorder != 0 && fber_printf(ber.get(), "tb", LDAP_TAG_SK_REVERSE, 1) == -1) ||
            fber_printf(ber.get(), "}") == -1)
            rc = LDAP_ENCODING_ERROR;
    }
    if (rc == 0 && fber_printf(ber.get(), "}") == -1) rc = LDAP_ENCODING_ERROR;
    if (rc == 0) {
        rc = control_from_ber(LDAP_CONTROL_SORT_REQUEST, ber.get(), critical_if_T(iscritical), ctrlp);
        if (rc == LDAP_ENCODING_ERROR) LDAP_TRACE(LDAP_TRC_ERR, "Error: ber_flatten failed for sortkey (NULL)\n");
    }
    // Callers read the outcome from the thread's error as well as from the
    // result.
    ldap_set_thread_error(ld, rc, nullptr, nullptr);
    return rc;
}

int ldap_create_page_control(LDAP *ld, int pagesize, const struct berval *cookie, char iscritical,
                             LDAPControl **ctrlp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_page_control: pagesize=%d\n", pagesize);
    // A null cookie and an empty cookie both mean the first page. Only a cookie that claims a
    // length without having bytes is refused.
    if (ld == nullptr || ctrlp == nullptr || (cookie != nullptr && cookie->bv_len > 0 && cookie->bv_val == nullptr)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_page_control: Param error - ld(%p), ctrlp(%p)\n", static_cast<void *>(ld),
                   static_cast<void *>(ctrlp));
        return LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    std::uint8_t size_octets[4];
    std::size_t nsize = int_octets(pagesize, size_octets);
    std::size_t ncookie = cookie != nullptr ? cookie->bv_len : 0;
    // The sizes are worked out from the inside outwards so that the buffer is allocated once at
    // its exact size. A page size of 100 without a cookie gives nsize 1, body 5 and total 7, and
    // the bytes 30 05 02 01 64 04 00.
    std::size_t body = 1 + length_octets(nsize) + nsize + 1 + length_octets(ncookie) + ncookie;
    std::size_t total = 1 + length_octets(body) + body;
    auto *buf = static_cast<std::uint8_t *>(ldap_malloc(total));
    if (buf == nullptr) return LDAP_NO_MEMORY;
    // These writes must follow the same order and lengths as the size sums above, because nothing
    // checks the buffer's end while writing.
    std::uint8_t *p = put_header(buf, kSequence, body);
    p = put_header(p, kInteger, nsize);
    memcpy(p, size_octets, nsize);
    p = put_header(p + nsize, kOctetString, ncookie);
    if (ncookie > 0) memcpy(p, cookie->bv_val, ncookie);
    // new_control copies the bytes, so the scratch buffer is freed whether or not the control was
    // made.
    int rc = new_control(LDAP_CONTROL_PAGED_RESULTS, reinterpret_cast<const char *>(buf), total,
                         critical_if_T(iscritical), ctrlp);
    free(buf);
    return rc;
}

int ldap_create_assertion_control(LDAP *ld, const char *filter, int iscritical, LDAPControl **ctrlp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_assertion_control\n");
    if (ld == nullptr || filter == nullptr || ctrlp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_assertion_control: Param error - filter(%p), ctrlp(%p)\n",
                   static_cast<const void *>(filter), static_cast<void *>(ctrlp));
        return LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Ber ber(fber_alloc());
    if (!ber) return LDAP_NO_MEMORY;
    // The filter goes out as the caller wrote it, without code-page translation.
    ber->ber_noxlate = static_cast<std::int32_t *>(ldap_malloc(sizeof(std::int32_t)));
    if (ber->ber_noxlate == nullptr) return LDAP_NO_MEMORY;
    *ber->ber_noxlate = 1;
    // The filter text is parsed and encoded straight into `ber`, so a syntax error shows up here,
    // as a filter error, and no control is made.
    if (put_filter(ber.get(), filter, 0) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_assertion_control: bad filter %s\n", filter);
        return LDAP_FILTER_ERROR;
    }
    return control_from_ber(LDAP_CONTROL_ASSERTION, ber.get(), iscritical, ctrlp);
}

int ldap_create_persistentsearch_control(LDAP *ld, int changetypes, int changesonly, int return_echg_ctls,
                                         int iscritical, LDAPControl **ctrlp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_persistentsearch_control: changetypes=%d\n", changetypes);
    bool types_ok = changetypes == LDAP_CHANGETYPE_ADD || changetypes == LDAP_CHANGETYPE_DELETE ||
                    changetypes == LDAP_CHANGETYPE_MODIFY || changetypes == LDAP_CHANGETYPE_MODDN ||
                    changetypes == LDAP_CHANGETYPE_ANY;
    // `changetypes` must equal one of the five constants listed above; any other number is
    // refused. `changesonly` must be exactly 0 or 1, while `return_echg_ctls` is encoded without a
    // check.
    if (ld == nullptr || ctrlp == nullptr || !types_ok || changesonly < 0 || changesonly > 1) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "ldap_create_persistentsearch_control: Param error - changetypes(%d), "
                   "changesonly(%d)\n",
                   changetypes, changesonly);
        return LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Ber ber(fber_alloc());
    if (!ber) return LDAP_NO_MEMORY;
    if (fber_printf(ber.get(), "{iii}", changetypes, changesonly, return_echg_ctls) == -1) return LDAP_ENCODING_ERROR;
    return control_from_ber(LDAP_CONTROL_PERSISTENT_SEARCH, ber.get(), iscritical, ctrlp);
}

int ldap_create_limit_num_values_control(LDAP *ld, int attr_limit, int total_limit, int flag, int iscritical,
                                         LDAPControl **ctrlp) {
    if (ld == nullptr || ctrlp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_limit_num_values_control: NULL parameter.\n");
        return LDAP_PARAM_ERROR;
    }
    // Zero is accepted for both limits; only negative numbers are refused.
    if (attr_limit < 0 || total_limit < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_limit_num_values_control: negative value!\n");
        return LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Ber ber(fber_alloc());
    if (!ber) return LDAP_NO_MEMORY;
    if (fber_printf(ber.get(), "{iib}", attr_limit, total_limit, flag) == -1) return LDAP_ENCODING_ERROR;
    return control_from_ber(LDAP_CONTROL_LIMIT_NUM_VALUES, ber.get(), iscritical, ctrlp);
}

int ldap_create_novalue_control(LDAP *ld, const char *oid, int iscritical, LDAPControl **ctrlp) {
    if (ld == nullptr || oid == nullptr || ctrlp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_novalue_control: NULL parameter.\n");
        return LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    // Passing null bytes makes a control with no value at all, not one with an empty value.
    // Criticality is tested with > 0, so a negative number gives a non-critical control here,
    // although new_control by itself would treat it as critical.
    return new_control(oid, nullptr, 0, iscritical > 0 ? 1 : 0, ctrlp);
}

LDAPControl *ldap_create_group_control(const struct berval *value) {
    if (value == nullptr || (value->bv_len > 0 && value->bv_val == nullptr)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_group_control: NULL parameter.\n");
        return nullptr;
    }
    LDAPControl *c = nullptr;
    // A null bv_val can only come with length 0 at this point. Handing over a non-null pointer
    // makes new_control attach an empty value instead of leaving the value out.
    const char *bytes = value->bv_val != nullptr ? value->bv_val : "";
    return new_control(LDAP_CONTROL_GROUP, bytes, value->bv_len, 1, &c) == 0 ? c : nullptr;
}

LDAPControl *ldap_create_group_control_from_list(int normalized, char **groups) {
    // The flag is encoded as an ENUMERATED ahead of the list of groups, so only the two defined
    // numbers may pass.
    if (normalized != 0 && normalized != 1) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_group_control_from_list: failed. Invalid Normalized Value:%i.\n",
                   normalized);
        return nullptr;
    }
    Ber ber(fber_alloc());
    if (!ber || fber_printf(ber.get(), "{e{v}}", normalized, groups) == -1) return nullptr;
    return control_or_null(LDAP_CONTROL_GROUP, ber.get(), 1);
}

LDAPControl *ldap_create_chaining_audit_control(char **list, const char *str, int iscritical) {
    if (list == nullptr || str == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_chaining_audit_control: NULL parameter.\n");
        return nullptr;
    }
    Ber ber(fber_alloc());
    // The order on the wire is the inner list first and the single string after it, both inside
    // one outer SEQUENCE.
    if (!ber || fber_printf(ber.get(), "{{v}s}", list, str) == -1) return nullptr;
    return control_or_null(LDAP_CONTROL_CHAINING_AUDIT, ber.get(), iscritical);
}

LDAPControl *ldap_create_transaction_control(const char *txn_id) {
    if (txn_id == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_transaction_control: NULL parameter.\n");
        return nullptr;
    }
    LDAPControl *c = nullptr;
    // The value is the identifier's plain characters without BER wrapping, and its terminating NUL
    // is not counted in the length.
    return new_control(LDAP_CONTROL_TRANSACTION, txn_id, strlen(txn_id), 1, &c) == 0 ? c : nullptr;
}

int ldap_proxy_dn_prefix(char **out, const char *proxy_dn) {
    if (out == nullptr || proxy_dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_proxy_dn_prefix: Bad Parameters passed proxyDN(%x) parm(%x)\n",
                   proxy_dn != nullptr ? 1u : 0u, out != nullptr ? 1u : 0u);
        return LDAP_PARAM_ERROR;
    }
    // The prefix is recognised in any letter case and then kept as the caller wrote it: "DN:cn=a"
    // is copied unchanged, while "cn=a" becomes "dn:cn=a".
    bool prefixed = strncasecmp(proxy_dn, "dn:", 3) == 0;
    std::size_t n = strlen(proxy_dn);
    // One extra byte holds the NUL; the other case adds three more for the prefix. "cn=a" has 4
    // characters, so 8 bytes are allocated. On success the caller owns the string and frees it.
    char *id = static_cast<char *>(ldap_malloc(n + (prefixed ? 1 : 4)));
    if (id == nullptr) return LDAP_NO_MEMORY;
    if (prefixed)
        memcpy(id, proxy_dn, n + 1);
    else {
        memcpy(id, "dn:", 3);
        memcpy(id + 3, proxy_dn, n + 1);
    }
    *out = id;
    return 0;
}

int ldap_create_proxyauth_control(LDAP *ld, const char *proxy_dn, int iscritical, LDAPControl **ctrlp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_proxyauth_control\n");
    if (ld == nullptr || proxy_dn == nullptr || ctrlp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_proxyauth_control: NULL parameter.\n");
        return LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    char *id = nullptr;
    int rc = ldap_proxy_dn_prefix(&id, proxy_dn);
    if (rc != 0) return rc;
    char *mode = ldap_getenv("USE_JAVA_PROXIED_AUTH_CONTROL_ENCODING");
    // Only the exact text YES selects the wrapped form; an unset variable or any other spelling
    // gives the plain one. The variable is read on each call, so a change takes effect with the
    // next control.
    bool wrapped = mode != nullptr && strcmp(mode, "YES") == 0;
    free(mode);
    if (!wrapped) {
        // The identity itself is the value.
        rc = new_control(LDAP_CONTROL_PROXIED_AUTH, id, strlen(id), iscritical, ctrlp);
        free(id);
        return rc;
    }
    Ber ber(fber_alloc());
    if (!ber) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error: ber_alloc_t failed in file %s near line %d\n", kControlsSource, __LINE__);
        free(id);
        return LDAP_NO_MEMORY;
    }
    if (fber_printf(ber.get(), "{s}", id) == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error: ber_printf failed in file %s near line %d\n", kControlsSource, __LINE__);
        free(id);
        return LDAP_ENCODING_ERROR;
    }
    // `id` is freed on each path once the encoder has taken it in; `ber` is released by its own
    // holder.
    free(id);
    return control_from_ber(LDAP_CONTROL_PROXIED_AUTH, ber.get(), iscritical, ctrlp);
}

// ---- Response controls --------------------------------------------------

int ldap_parse_vlv_control(LDAP *ld, LDAPControl **ctrls, int *target_posp, int *list_countp, struct berval **contextp,
                           int *errcodep) {
    static const char name[] = "ldap_parse_vlv_control";
    Span value;
    int rc = find_value(name, ld, ctrls, LDAP_CONTROL_VLV_RESPONSE, &value);
    if (rc != 0) return rc;
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Span seq, context{nullptr, nullptr};
    int pos = 0, count = 0, result = 0;
    bool has_context = false;
    // The order of these tests is the order on the wire, as each read moves `seq` forward.
    // Requiring `value` to be empty refuses bytes after the outer SEQUENCE. The result code may
    // come as an ENUMERATED or an INTEGER, the two positions only as INTEGERs.
    if (!take(&value, kSequence, &seq) || !value.empty() || !take_int(&seq, false, &pos) ||
        !take_int(&seq, false, &count) || !take_int(&seq, true, &result))
        return malformed(name);
    // Anything left must be exactly one context string. The flag records its presence separately,
    // so an empty context still gives the caller a berval with length 0 rather than null.
    if (!seq.empty()) {
        if (!take(&seq, kOctetString, &context) || !seq.empty()) return malformed(name);
        has_context = true;
    }
    if (contextp != nullptr) {
        *contextp = nullptr;
        if (has_context) {
            *contextp = berval_copy(reinterpret_cast<const char *>(context.p),
                                    static_cast<std::size_t>(context.end - context.p));
            // The context is copied before the numbers are stored, so when memory runs out the
            // caller's position, count and result are still untouched and `*contextp` is null.
            if (*contextp == nullptr) return LDAP_NO_MEMORY;
        }
    }
    if (target_posp != nullptr) *target_posp = pos;
    if (list_countp != nullptr) *list_countp = count;
    if (errcodep != nullptr) *errcodep = result;
    return 0;
}

int ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, int *resultp, char **attributep) {
    static const char name[] = "ldap_parse_sort_control";
    Span value;
    int rc = find_value(name, ld, ctrls, LDAP_CONTROL_SORT_RESPONSE, &value);
    if (rc != 0) return rc;
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Span seq, attr{nullptr, nullptr};
    int result = 0;
    bool has_attr = false;
    if (!take(&value, kSequence, &seq) || !value.empty() || !take_int(&seq, true, &result)) return malformed(name);
    if (!seq.empty()) {
        // The attribute is [0] on the wire; an OCTET STRING is read too.
        if (!(take(&seq, LDAP_TAG_SR_ATTRTYPE, &attr) || take(&seq, kOctetString, &attr)) || !seq.empty())
            return malformed(name);
        has_attr = true;
    }
    // Each output pointer may be null when the caller does not want it. When a name was sent the
    // caller gets its own copy to free; otherwise `*attributep` becomes null.
    if (attributep != nullptr) {
        *attributep = nullptr;
        if (has_attr) {
            *attributep =
                ldap_strndup(reinterpret_cast<const char *>(attr.p), static_cast<std::size_t>(attr.end - attr.p));
            if (*attributep == nullptr) return LDAP_NO_MEMORY;
        }
    }
    // This is the server's sort result, separate from the function's return value: 0 from this
    // function says only that the control was read.
    if (resultp != nullptr) *resultp = result;
    return 0;
}

int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, int *totalcountp, struct berval **cookiep) {
    static const char name[] = "ldap_parse_page_control";
    Span value;
    int rc = find_value(name, ld, ctrls, LDAP_CONTROL_PAGED_RESULTS, &value);
    if (rc != 0) return rc;
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Span seq, cookie;
    int size = 0;
    // Both fields are required here, unlike the optional tail in the vlv and sort values. The
    // cookie may be empty, which is how a server marks the last page.
    if (!take(&value, kSequence, &seq) || !value.empty() || !take_int(&seq, false, &size) ||
        !take(&seq, kOctetString, &cookie) || !seq.empty())
        return malformed(name);
    if (cookiep != nullptr) {
        *cookiep =
            berval_copy(reinterpret_cast<const char *>(cookie.p), static_cast<std::size_t>(cookie.end - cookie.p));
        // An empty cookie still gives a non-null berval, so the caller has to test bv_len, not the
        // pointer, to see whether more pages follow.
        if (*cookiep == nullptr) return LDAP_NO_MEMORY;
    }
    if (totalcountp != nullptr) *totalcountp = size;
    return 0;
}

int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **ctrls, int *changetypep, char **prevdnp, int *chgnumpresentp,
                                   int *chgnump) {
    static const char name[] = "ldap_parse_entrychange_control";
    Span value;
    int rc = find_value(name, ld, ctrls, LDAP_CONTROL_ENTRY_CHANGE, &value);
    if (rc != 0) return rc;
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Span seq, prev{nullptr, nullptr};
    int type = 0, number = 0;
    bool has_number = false;
    if (!take(&value, kSequence, &seq) || !value.empty() || !take_int(&seq, true, &type)) return malformed(name);
    // The previous DN is read only for a rename, where it is required. For another change type an
    // OCTET STRING in this place reaches the number check below and is refused as malformed.
    if (type == LDAP_CHANGETYPE_MODDN && !take(&seq, kOctetString, &prev)) return malformed(name);
    if (!seq.empty()) {
        if (!take_int(&seq, false, &number) || !seq.empty()) return malformed(name);
        has_number = true;
    }
    if (prevdnp != nullptr) {
        *prevdnp = nullptr;
        // `prev.p` is set only when the element was read, so a DN of length 0 gives an empty
        // string while an absent one gives null.
        if (prev.p != nullptr) {
            *prevdnp =
                ldap_strndup(reinterpret_cast<const char *>(prev.p), static_cast<std::size_t>(prev.end - prev.p));
            if (*prevdnp == nullptr) return LDAP_NO_MEMORY;
        }
    }
    if (changetypep != nullptr) *changetypep = type;
    // Presence is reported apart from the number, because an absent change number is stored as 0,
    // which could also be a number that was sent.
    if (chgnumpresentp != nullptr) *chgnumpresentp = has_number ? 1 : 0;
    if (chgnump != nullptr) *chgnump = has_number ? number : 0;
    return 0;
}

void ldap_free_limit_num_values_response(LDAPLimitNumValuesResponse *resp) {
    if (resp == nullptr) return;
    // lnv_nattrs counts the entries whose name has been allocated. This lets the parser free a
    // half-filled response through this same function.
    for (int i = 0; i < resp->lnv_nattrs; ++i) free(resp->lnv_attrs[i].lnv_attr);
    free(resp->lnv_attrs);
    free(resp->lnv_dn);
    free(resp);
}

int ldap_parse_limit_num_values_response(LDAP *ld, LDAPControl **ctrls, LDAPLimitNumValuesResponse **respp) {
    static const char name[] = "ldap_parse_limit_num_values_response";
    Span value;
    int rc = find_value(name, ld, ctrls, LDAP_CONTROL_LIMIT_NUM_VALUES, &value);
    if (rc != 0) return rc;
    // `respp` is checked only after the control has been found, so a null `respp` with no such
    // control in the list reports the missing control instead.
    if (respp == nullptr) return LDAP_PARAM_ERROR;
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    Span seq;
    if (!take(&value, kSequence, &seq) || !value.empty()) return malformed(name);
    // Zeroed memory gives a null DN, a null array and a count of 0, so the free function can be
    // called from any point after this.
    auto *resp = static_cast<LDAPLimitNumValuesResponse *>(ldap_calloc(1, sizeof(LDAPLimitNumValuesResponse)));
    if (resp == nullptr) return LDAP_NO_MEMORY;
    bool nomem = false;
    if (!take_string(&seq, kOctetString, &resp->lnv_dn, &nomem)) {
        ldap_free_limit_num_values_response(resp);
        if (nomem) return LDAP_NO_MEMORY;
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_limit_num_values_response: failed in scan of DN.\n");
        return LDAP_DECODING_ERROR;
    }
    // Count first, so the array is allocated once and never for more
    // entries than the value holds.
    std::size_t n = 0;
    // `probe` is a copy, so this pass leaves `seq` at the first entry for the second pass. Only
    // the outer tag and length of each entry are checked here; the fields inside are read later.
    for (Span probe = seq, one; !probe.empty(); ++n)
        if (!take(&probe, kSequence, &one)) {
            ldap_free_limit_num_values_response(resp);
            return malformed(name);
        }
    // The extra entry keeps the request above zero bytes when no attributes were sent, so a null
    // result can only mean that memory ran out.
    resp->lnv_attrs = static_cast<LDAPLimitNumValuesAttr *>(ldap_calloc(n + 1, sizeof(LDAPLimitNumValuesAttr)));
    if (resp->lnv_attrs == nullptr) {
        ldap_free_limit_num_values_response(resp);
        return LDAP_NO_MEMORY;
    }
    for (std::size_t i = 0; i < n; ++i) {
        Span one;
        LDAPLimitNumValuesAttr &a = resp->lnv_attrs[i];
        take(&seq, kSequence, &one);  // each was read once already while counting
        bool ok = take_string(&one, kOctetString, &a.lnv_attr, &nomem);
        // The count is raised before the two numbers are read. If one of them is bad, the free
        // function then also releases the name just stored.
        if (ok) resp->lnv_nattrs = static_cast<int>(i + 1);  // owned from here on
        if (!ok || !take_int(&one, false, &a.lnv_count1) || !take_int(&one, false, &a.lnv_count2) || !one.empty()) {
            ldap_free_limit_num_values_response(resp);
            if (nomem) return LDAP_NO_MEMORY;
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_limit_num_values_response: failed in scan of one attrs response.\n");
            return LDAP_DECODING_ERROR;
        }
    }
    *respp = resp;
    return 0;
}

// ---- Extended request values --------------------------------------------

namespace {

// Encodes a SEQUENCE that holds the entry DN and, if wanted, an inner SEQUENCE of attribute names.
// Returns a berval owned by the caller, or null on any failure.
struct berval *dn_request(const char *name, const char *entry_dn, char **attrs, bool with_attrs) {
    if (entry_dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "EntryDN must not be NULL.\n");
        return nullptr;
    }
    Ber ber(fber_alloc());
    if (!ber) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_alloc failed\n");
        return nullptr;
    }
    int rc = fber_printf(ber.get(), "{s", entry_dn);
    // Without attributes the inner SEQUENCE is left out completely instead of being sent empty.
    // The last brace in either format closes the outer SEQUENCE opened with the DN.
    if (rc != -1)
        rc = with_attrs && attrs != nullptr ? fber_printf(ber.get(), "{v}}", attrs) : fber_printf(ber.get(), "}");
    if (rc == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: fber_printf failed\n", name);
        return nullptr;
    }
    return berval_from_ber(ber.get());
}

}  // namespace

struct berval *ldap_create_effective_pwdpolicy_request(const char *entry_dn) {
    return dn_request("ldap_create_effective_pwdpolicy_request", entry_dn, nullptr, false);
}

struct berval *ldap_create_group_eval_request(const char *entry_dn, char **attrs) {
    // Passing null `attrs` is allowed and gives the same bytes as the requests that carry only a
    // DN.
    return dn_request("ldap_create_group_eval_request", entry_dn, attrs, true);
}

struct berval *ldap_create_account_status_request(const char *entry_dn) {
    return dn_request("ldap_create_account_status_request", entry_dn, nullptr, false);
}

struct berval *ldap_create_prepare_transaction_request(const char *txn_id) {
    if (txn_id == nullptr) return nullptr;
    // The request value is the identifier's bare characters, without BER wrapping or a counted
    // NUL.
    return berval_copy(txn_id, strlen(txn_id));
}

struct berval *ldap_create_end_transaction_request(const char *txn_id, int commit) {
    if (txn_id == nullptr) return nullptr;
    std::size_t n = strlen(txn_id);
    // Asking for n + 1 bytes also reads the NUL of `txn_id`, which stays within the string, and
    // sets bv_len to the final length at once.
    struct berval *bv = berval_copy(txn_id, n + 1);  // room for the leading byte
    if (bv == nullptr) return nullptr;
    // The copy is taken again from `txn_id`, one place further on, so the first byte is free for
    // the flag. Committing "abc" gives 01 61 62 63 with length 4; rolling back gives 00 in front.
    memmove(bv->bv_val + 1, txn_id, n);
    bv->bv_val[0] = commit != 0 ? 1 : 0;
    bv->bv_val[n + 1] = '\0';
    return bv;
}

// Frees what the entries hold but not the array, which the caller provides. The pointers are
// cleared so that no entry keeps referring to freed memory.
void ldap_free_pwdpolicy_attrs(LDAPPwdPolicyAttr *attrs, int nattrs) {
    if (attrs == nullptr) return;
    for (int i = 0; i < nattrs; ++i) {
        free(attrs[i].pp_attr);
        ldap_value_free(attrs[i].pp_values);
        attrs[i].pp_attr = nullptr;
        attrs[i].pp_values = nullptr;
    }
}

namespace {

void free_strings(char **vals) {
    if (vals == nullptr) return;
    // Stops at the first null, so a zeroed array that was filled only in part is also freed
    // correctly.
    for (char **v = vals; *v != nullptr; ++v) free(*v);
    free(vals);
}

// The OCTET STRINGs of a SET as a new null-terminated array: 0, 84 or 90.
int take_string_set(Span *s, char ***out) {
    Span set;
    if (!take(s, kSet, &set)) return LDAP_DECODING_ERROR;
    std::size_t n = 0;
    // The counting pass checks the tag and length of each member, so a wrong member is reported
    // before anything is allocated. An empty SET is valid and gives an array holding only the null
    // terminator.
    for (Span probe = set, one; !probe.empty(); ++n)
        if (!take(&probe, kOctetString, &one)) return LDAP_DECODING_ERROR;
    auto **vals = static_cast<char **>(ldap_calloc(n + 1, sizeof(char *)));
    if (vals == nullptr) return LDAP_NO_MEMORY;
    for (std::size_t i = 0; i < n; ++i) {
        bool nomem = false;
        // The members were all checked while counting, so a failure here can only be a lack of
        // memory; that is why 90 is returned without looking at `nomem`.
        if (!take_string(&set, kOctetString, &vals[i], &nomem)) {
            free_strings(vals);
            return LDAP_NO_MEMORY;
        }
    }
    *out = vals;
    return 0;
}

}  // namespace

int ldap_parse_effective_pwdpolicy_response(const char *retoid, const struct berval *retdata, LDAPPwdPolicyAttr *attrs,
                                            int max_attrs, int *nattrs, char ***dns) {
    static const char name[] = "ldap_parse_effective_pwdpolicy_response";
    if (retoid == nullptr || attrs == nullptr || max_attrs < 0 || nattrs == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: NULL parameter.\n", name);
        return LDAP_PARAM_ERROR;
    }
    if (strcmp(retoid, LDAP_EXOP_EFFECTIVE_PWDPOLICY_RESPONSE) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_effective_pwdpolicy_response: Unexpected extended response: %s\n", retoid);
        return LDAP_DECODING_ERROR;
    }
    if (retdata == nullptr || retdata->bv_val == nullptr) return malformed(name);
    // SEQUENCE { SEQUENCE { attribute, SET OF value } ..., SET OF DN }
    Span value = span_of(*retdata), seq;
    if (!take(&value, kSequence, &seq) || !value.empty()) return malformed(name);
    int n = 0;
    int rc = 0;
    char **dnlist = nullptr;
    // Pairs and the closing DN set are told apart by tag alone: the loop ends at the first element
    // that is not a SEQUENCE, and what remains must then be the set.
    while (rc == 0 && next_tag(seq) == kSequence) {
        // Too many attributes is an error, not a cut-off list. With `max_attrs` 2, a third pair
        // frees the two already stored and returns 84.
        if (n == max_attrs) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_effective_pwdpolicy_response: too many attrs received.\n");
            rc = LDAP_DECODING_ERROR;
            break;
        }
        Span pair;
        if (!take(&seq, kSequence, &pair)) {
            rc = LDAP_DECODING_ERROR;
            break;
        }
        LDAPPwdPolicyAttr &a = attrs[n];
        // The array comes from the caller and may hold anything. Both pointers are cleared first
        // because take_string and take_string_set leave them unwritten when they fail.
        a.pp_attr = nullptr;
        a.pp_values = nullptr;
        bool nomem = false;
        if (!take_string(&pair, kOctetString, &a.pp_attr, &nomem)) {
            rc = nomem ? LDAP_NO_MEMORY : LDAP_DECODING_ERROR;
            break;
        }
        // Counting the entry before its values are read means that a failure in the value set
        // still frees the attribute name.
        ++n;  // owned by the array from here on
        rc = take_string_set(&pair, &a.pp_values);
        if (rc == 0 && !pair.empty()) rc = LDAP_DECODING_ERROR;
    }
    // The DN set may be absent, in which case `*dns` becomes null. If it is present, nothing may
    // follow it.
    if (rc == 0 && !seq.empty()) {
        rc = take_string_set(&seq, &dnlist);
        if (rc == 0 && !seq.empty()) rc = LDAP_DECODING_ERROR;
    }
    // On failure everything stored so far is freed and neither `*nattrs` nor `*dns` is written, so
    // the caller must not read them after a non-zero return.
    if (rc != 0) {
        ldap_free_pwdpolicy_attrs(attrs, n);
        free_strings(dnlist);
        if (rc == LDAP_DECODING_ERROR) return malformed(name);
        return rc;
    }
    *nattrs = n;
    if (dns != nullptr)
        *dns = dnlist;
    else
        free_strings(dnlist);
    return 0;
}

// ---- Control lists ------------------------------------------------------

int ldap_merge_control_lists(LDAPControl ***dest, LDAPControl **input) {
    if (dest == nullptr) return LDAP_PARAM_ERROR;
    // With nothing to merge, neither list is changed or freed, so an empty `input` array stays
    // with the caller.
    if (input == nullptr || input[0] == nullptr) return 0;
    std::size_t n_in = 0, n_dest = 0;
    while (input[n_in] != nullptr) ++n_in;
    if (*dest != nullptr)
        while ((*dest)[n_dest] != nullptr) ++n_dest;
    // The extra slot is the null terminator, already zero from calloc. If this allocation fails
    // both lists are left as they were.
    auto **merged = static_cast<LDAPControl **>(ldap_calloc(n_in + n_dest + 1, sizeof(LDAPControl *)));
    if (merged == nullptr) return LDAP_NO_MEMORY;
    // The input controls go in front of those already in `*dest`: input {A, B} and dest {C} give
    // {A, B, C}. Only pointers are moved, and a control with the same OID in both lists stays in
    // twice.
    memcpy(merged, input, n_in * sizeof(LDAPControl *));
    if (n_dest > 0) memcpy(merged + n_in, *dest, n_dest * sizeof(LDAPControl *));
    // Only the two old arrays are freed; the controls now belong to the merged list. The arrays
    // must come from the heap and must not be the same one, and the caller may not use `input`
    // afterwards.
    free(input);
    free(*dest);
    *dest = merged;
    return 0;
}
