// Reading entries, attribute names and values from a result chain.
//
// An entry's element is positioned at its operation (the result engine has
// read the message id):
//   [APPLICATION 4] { objectName, SEQUENCE OF SEQUENCE { type, SET OF value } }
// possibly followed by the message's controls [0].  The calls never move the
// entry's own element: each decodes through a copy of its fields, so many
// cursors (and threads) can read one entry at once, and walking a result
// allocates nothing beyond the strings and arrays handed to the caller.
//
// Looking up values walks the entry's headers by hand rather than through
// the format interpreter, and compares names in place when no translation
// applies.  The usual loop (next attribute, then its values) does not walk
// at all: the attribute cursor leaves in the message where the attribute it
// returned starts, when no earlier attribute could have the same name.
//
// Every walk keeps to the element it is in: the cursor's view (ber_end) is
// the end of the innermost element entered, so a length that runs past its
// element is a decoding error, never a read of what follows it.  The view
// of the attribute cursor is the attribute list.
#include "ldap_entry.h"

#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ldap_charset.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_trace.h"

namespace {

// The next message of a chain; a message handed out singly ends its chain,
// as the messages after it in the row still belong to the row.
LDAPMessage *chain_next(LDAPMessage *msg) {
    if (msg == nullptr || (msg->lm_flags & LDAP_MSG_SINGLE) != 0) return nullptr;
    return msg->lm_chain;
}

LDAPMessage *entry_from(LDAPMessage *msg) {
    while (msg != nullptr && msg->lm_msgtype != LDAP_RES_SEARCH_ENTRY) msg = chain_next(msg);
    return msg;
}

// True when the entry has an element to read; a missing one counts as malformed.
bool has_element(const LDAPMessage *entry) { return entry->lm_ber != nullptr; }

// The cursor handed out by ldap_first_attribute: the element's fields first
// (callers see a BerElement and release it with free), then a 64-bit filter
// of the names it has returned, which tells whether an earlier attribute of
// the entry may share the name just read.
struct AttrCursor {
    BerElement ber;
    std::uint64_t seen;
};

// One bit per name, equal for names that strcasecmp finds equal in any
// locale: ASCII letters fold to lower case, and every byte whose folding
// may leave ASCII (bytes from 0x80, and i / I) falls into one class.
std::uint64_t name_bit(const char *name) {
    std::uint32_t h = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p != 0; ++p) {
        unsigned c = *p;
        if (c >= 0x80 || c == 'i' || c == 'I')
            c = 0x80;
        else if (c >= 'A' && c <= 'Z')
            c |= 0x20;
        h = h * 31 + c;
    }
    return std::uint64_t{1} << (h & 63);
}

std::uint32_t load_hint(LDAPMessage *entry) {
    return std::atomic_ref<unsigned>(entry->lm_attr_hint).load(std::memory_order_relaxed);
}

void store_hint(LDAPMessage *entry, std::uint32_t off) {
    std::atomic_ref<unsigned>(entry->lm_attr_hint).store(off, std::memory_order_relaxed);
}

// The 'x' step of the formats: skips the next element, which must lie
// inside the one the cursor is in.
bool skip_next(BerElement *cur) { return fber_skip_inside(cur); }

// "{x{": enters the SearchResultEntry, skips objectName and enters the
// attribute list, which becomes the cursor's view.
bool enter_attribute_list(BerElement *cur) {
    char *outer = nullptr;
    return fber_enter_element(cur, &outer) && skip_next(cur) && fber_enter_element(cur, &outer);
}

// True when the cursor is past the last attribute: end of the data, or the
// message's controls.
bool at_attribute_end(BerElement *cur) {
    return cur->ber_ptr >= cur->ber_end || fber_peek_tag(cur, nullptr) == LDAP_TAG_CONTROLS;
}

// Reads the attribute name at the cursor into a new 401-byte buffer, skipping
// its values ("{sx}").  0 with *name set, 0 with *name NULL at the end of the
// attributes (end of data or the message's controls), or 90 / 84.
int read_next_name(BerElement *cur, char **name, int translate) {
    *name = nullptr;
    if (cur->ber_ptr >= cur->ber_end) return 0;
    std::uint32_t len = 0;
    if (fber_peek_tag(cur, &len) == LDAP_TAG_CONTROLS) return 0;

    auto *buf = static_cast<char *>(ldap_malloc(LDAP_ATTR_BUF_LEN));
    if (buf == nullptr) return LDAP_NO_MEMORY;
    std::uint32_t cap = LDAP_ATTR_BUF_LEN;
    char *list_end = nullptr;
    if (!fber_enter_element(cur, &list_end) || fber_get_stringb(cur, buf, &cap, translate) == LBER_ERROR ||
        !skip_next(cur)) {
        std::free(buf);
        return LDAP_DECODING_ERROR;
    }
    cur->ber_end = list_end;
    *name = buf;
    return 0;
}

// The next name through an attribute cursor of `entry`.  When the cursor
// reads the entry's own data and no earlier name can equal this one, the
// attribute's start becomes the entry's hint for ldap_get_values_len.
int cursor_next_name(LDAPMessage *entry, AttrCursor *cur, char **name) {
    char *at = cur->ber.ber_ptr;
    int rc = read_next_name(&cur->ber, name, fber_scan_translate(&cur->ber));
    if (rc != 0) {
        // The position is undefined after a failure: whatever this cursor
        // reads later is no attribute start to hint at.
        cur->seen = ~std::uint64_t{0};
        return rc;
    }
    if (*name == nullptr) return 0;
    const BerElement *own = entry->lm_ber;
    std::uint64_t bit = name_bit(*name);
    if (own != nullptr && own->ber_buf == cur->ber.ber_buf && cur->ber.ber_end <= own->ber_end &&
        (cur->seen & bit) == 0)
        store_hint(entry, static_cast<std::uint32_t>(at - own->ber_buf));
    cur->seen |= bit;
    return 0;
}

// Compares the name of the attribute at the cursor (positioned inside its
// SEQUENCE) with `attr`, as strcasecmp on the decoded name would, and leaves
// the cursor at the values.  1 equal, 0 different, -1 malformed.  Without
// translation the name is compared where it lies.
int name_matches(BerElement *cur, const char *attr, std::size_t attr_len, int translate) {
    if (fber_converts_strings(cur, translate)) {
        char type[LDAP_ATTR_BUF_LEN];
        std::uint32_t cap = sizeof type;
        if (fber_get_stringb(cur, type, &cap, translate) == LBER_ERROR) return -1;
        return strcasecmp(type, attr) == 0 ? 1 : 0;
    }
    std::uint32_t n = 0;
    if (fber_skip_tag(cur, &n) == LBER_ERROR || n > fber_remaining(cur) || n > LDAP_MAX_ATTR_LEN) return -1;
    const char *raw = cur->ber_ptr;
    cur->ber_ptr += n;
    // The decoded copy would end at a NUL: the name is the bytes before one.
    if (n < attr_len || (n > attr_len && raw[attr_len] != '\0')) return 0;
    // A caller usually asks with the name as the entry spells it; `attr` has
    // no NUL in its first attr_len bytes, so neither has a name equal to it.
    if (std::memcmp(raw, attr, attr_len) == 0) return 1;
    return strnlen(raw, attr_len) == attr_len && strncasecmp(raw, attr, attr_len) == 0 ? 1 : 0;
}

// Positions `cur` at the value set of the first attribute named `attr`
// ("{x{{s", then "x}{s" until the name matches), with the attribute as its
// view.  0, or 84 for a malformed entry or a name the entry lacks.
int find_values(BerElement *cur, const char *attr, std::size_t attr_len, int translate) {
    if (!enter_attribute_list(cur)) return LDAP_DECODING_ERROR;
    for (;;) {
        char *list_end = nullptr;
        if (!fber_enter_element(cur, &list_end)) return LDAP_DECODING_ERROR;
        int m = name_matches(cur, attr, attr_len, translate);
        if (m < 0) return LDAP_DECODING_ERROR;
        if (m > 0) return 0;
        if (!skip_next(cur)) return LDAP_DECODING_ERROR;
        cur->ber_end = list_end;
        if (at_attribute_end(cur)) return LDAP_DECODING_ERROR;
    }
}

// The attribute the entry's hint names, when it is `attr`: `cur` is then at
// its values, with the attribute as its view.  Since no earlier attribute
// shares its name, the walk from the first attribute would stop at the same
// place; the hint was taken where a cursor had read that attribute inside
// the attribute list, so the attribute lies inside it.
bool hinted_values(LDAPMessage *entry, BerElement *cur, const char *attr, std::size_t attr_len, int translate) {
    std::uint32_t off = load_hint(entry);
    if (off == 0 || off >= static_cast<std::size_t>(cur->ber_end - cur->ber_buf)) return false;
    BerElement at = *cur;
    at.ber_ptr = at.ber_buf + off;
    char *outer = nullptr;
    if (!fber_enter_element(&at, &outer) || name_matches(&at, attr, attr_len, translate) != 1) return false;
    *cur = at;
    return true;
}

// Converts each value from UTF-8 to the local code page.  A value that does
// not convert (a JPEG photo, a certificate) is no text: it stays as it was
// received rather than being lost.
void translate_values(struct berval **vals) {
    for (struct berval **v = vals; v != nullptr && *v != nullptr; ++v) {
        if ((*v)->bv_len == 0) continue;
        std::uint32_t n = (*v)->bv_len + 1;  // the converter sees the terminating NUL too
        int rc = xlate_utf8_to_local(&(*v)->bv_val, &n, 1);
        if (rc == 0) {
            (*v)->bv_len = n != 0 ? n - 1 : 0;
        } else {
            LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_values_len: value of %u bytes kept untranslated, rc=%d\n", (*v)->bv_len,
                       rc);
        }
    }
}

}  // namespace

int ldap_count_entries(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_count_entries: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    OperationScope op(ld);
    if (op.rc() != 0) return -1;
    ldap_record(ld, 0);
    int n = 0;
    for (LDAPMessage *m = chain; m != nullptr; m = chain_next(m))
        if (m->lm_msgtype == LDAP_RES_SEARCH_ENTRY) ++n;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_count_entries: returning (%d)\n", n);
    return n;
}

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_entry: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    ldap_record(ld, 0);
    LDAPMessage *e = entry_from(chain);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_entry: returning (%p)\n", static_cast<void *>(e));
    return e;
}

LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_entry: ld(%p) msg(%p)\n", static_cast<void *>(ld), static_cast<void *>(entry));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    ldap_record(ld, 0);
    LDAPMessage *e = entry_from(chain_next(entry));
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_entry: returning (%p)\n", static_cast<void *>(e));
    return e;
}

char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_dn\n");
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    if (entry == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    char *dn = nullptr;
    if (has_element(entry)) {
        BerElement cur = *entry->lm_ber;
        if (fber_scanf(&cur, "{a", &dn) == LBER_ERROR) {
            std::free(dn);
            dn = nullptr;
        }
    }
    if (dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_dn: fber_scanf failed\n");
        ldap_record(ld, LDAP_DECODING_ERROR);
    }
    return dn;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_attribute: ld(%p) entry(%p) ber(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(entry), static_cast<void *>(ber));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    ldap_record(ld, 0);
    if (entry == nullptr || ber == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    *ber = nullptr;
    if (!has_element(entry)) {
        ldap_record(ld, LDAP_DECODING_ERROR);
        return nullptr;
    }
    auto *cur = static_cast<AttrCursor *>(ldap_malloc(sizeof(AttrCursor)));
    if (cur == nullptr) {
        ldap_record(ld, LDAP_NO_MEMORY);
        return nullptr;
    }
    cur->ber = *entry->lm_ber;
    cur->seen = 0;
    *ber = &cur->ber;

    char *name = nullptr;
    int rc = !enter_attribute_list(&cur->ber) ? LDAP_DECODING_ERROR : cursor_next_name(entry, cur, &name);
    if (rc != 0) {
        ldap_record(ld, rc);
        std::free(cur);
        *ber = nullptr;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_attribute: returning (%s)\n", name != nullptr ? name : "NULL");
    return name;
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_attribute: ld(%p) entry(%p) ber(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(entry), static_cast<void *>(ber));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    ldap_record(ld, 0);
    if (entry == nullptr || ber == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    char *name = nullptr;
    // Cursors come from ldap_first_attribute, whose record begins with the element.
    int rc = cursor_next_name(entry, reinterpret_cast<AttrCursor *>(ber), &name);
    if (rc != 0) ldap_record(ld, rc);
    return name;
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_values_len\n");
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    ldap_record(ld, 0);
    if (entry == nullptr || attr == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    if (!has_element(entry)) {
        ldap_record(ld, LDAP_DECODING_ERROR);
        return nullptr;
    }

    BerElement cur = *entry->lm_ber;
    const int translate = fber_scan_translate(&cur);
    const std::size_t attr_len = std::strlen(attr);
    bool found =
        hinted_values(entry, &cur, attr, attr_len, translate) || find_values(&cur, attr, attr_len, translate) == 0;
    struct berval **vals = nullptr;
    if (found) {
        // The values are read as sent and translated one by one below, so
        // that a binary value survives.
        const bool convert = fber_converts_strings(&cur, translate);
        std::int32_t pass_through = 1;
        cur.ber_noxlate = &pass_through;
        // The array reader takes a set whose first value is unreadable for an
        // empty one; only a set of length 0 really has no values.
        std::uint32_t set_len = 0;
        found = fber_peek_tag(&cur, &set_len) != LBER_ERROR && fber_get_berval_set(&cur, &vals) != LBER_ERROR &&
                (vals != nullptr || set_len == 0);
        if (found) {
            if (convert) translate_values(vals);
            return vals;
        }
    }

    ldap_value_free_len(vals);  // a partly read value set
    ldap_record(ld, LDAP_DECODING_ERROR);
    return nullptr;
}

void ldap_value_free_len(struct berval **vals) {
    if (vals == nullptr) return;
    for (struct berval **v = vals; *v != nullptr; ++v) {
        std::free((*v)->bv_val);
        std::free(*v);
    }
    std::free(vals);
}

void ldap_value_free(char **vals) {
    if (vals == nullptr) return;
    for (char **v = vals; *v != nullptr; ++v) std::free(*v);
    std::free(vals);
}

void ldap_memfree(void *p) { std::free(p); }

void ldap_ber_free(BerElement *ber, int /*freebuf*/) { std::free(ber); }
