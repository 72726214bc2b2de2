// The search filter encoder.  The filter string is parsed on private copies
// (the caller's string is never touched) and each Filter element is written
// as soon as it is recognised; lists recurse one level per parenthesis, and
// the recursion is bounded because every level opens a constructed element,
// which the encoder refuses beyond its nesting limit.
#include "ldap_filter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap_charset.h"
#include "ldap_trace.h"

namespace {

// UTF-8 form of U+203E OVERLINE, which some local code pages produce for '~'.
constexpr unsigned char kOverline[3] = {0xE2, 0x80, 0xBE};

// A fixed set of four characters, independent of the locale. Unlike isspace, it is also well
// defined for the negative char values that UTF-8 bytes can produce.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The -1 for a non-digit includes the terminating NUL, which lets compress_hex detect an escape
// cut off by the end of the string. 'b' gives 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// NUL-terminated malloc'ed copy of n bytes at p, or NULL.
char *dup_range(const char *p, std::size_t n) {
    char *s = static_cast<char *>(ldap_malloc(n + 1));
    if (s == nullptr) return nullptr;
    std::memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

// Owns a malloc'ed string for the length of a scope.
struct OwnedStr {
    char *s;
    explicit OwnedStr(char *p) : s(p) {}
    ~OwnedStr() { std::free(s); }
    OwnedStr(const OwnedStr &) = delete;
    OwnedStr &operator=(const OwnedStr &) = delete;
};

// Replaces every E2 80 BE before the first '<', '=' or '>' by '~' (in place).
void repair_tilde(char *s) {
    char *limit = std::strpbrk(s, "<=>");
    if (limit == nullptr) limit = s + std::strlen(s);
    char *r = s, *w = s;
    while (r < limit) {
        // The distance check keeps the match in front of the operator, so a sequence that would
        // run past `limit` is copied as it is.
        if (limit - r >= 3 && std::memcmp(r, kOverline, 3) == 0) {
            *w++ = '~';
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    // The pointers differ only if something was replaced. In "cn" E2 80 BE "=x" the write position
    // ends two bytes behind the read position, so "=x" and its NUL move down by two; the ranges
    // can overlap, hence memmove.
    if (w != r) std::memmove(w, r, std::strlen(r) + 1);
}

// Declared early because the recursion is mutual: encode_filters calls this for a list, and this
// reaches encode_filters again through put_filter for each member.
int put_filter_list_counted(BerElement *ber, const char *list, int *count);

// True when every ')' of `s` closes a '(' before it and none stays open,
// counted as find_matching_paren counts them.
bool parens_balanced(const char *s) {
    int depth = 0;
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p == '\\') {
            if (p[1] == '\0') break;  // compress_hex refuses the escape
            ++p;
        } else if (*p == '(') {
            ++depth;
        } else if (*p == ')' && --depth < 0) {
            return false;
        }
    }
    return depth == 0;
}

// Writes the one filter of a mutable, NUL-terminated copy (see put_filter).
// A search carries exactly one Filter, so anything but white space after it
// makes the string invalid rather than a second element the server would
// misread.
int encode_filters(BerElement *ber, char *s) {
    char *p = s;
    while (is_ws(*p)) ++p;
    if (*p == '\0') {
        LDAP_TRACE(LDAP_TRC_ERR, "put_filter: empty filter\n");
        return -1;
    }
    switch (*p) {
    case '(': {
        ++p;
        while (is_ws(*p)) ++p;
        int tag = 0;
        switch (*p) {
        case '&':
            LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: AND\n");
            tag = LDAP_FILTER_AND;
            break;
        case '|':
            LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: OR\n");
            tag = LDAP_FILTER_OR;
            break;
        case '!':
            LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: NOT\n");
            tag = LDAP_FILTER_NOT;
            break;
        default: break;
        }
        if (tag != 0) {
            ++p;
            if (fber_printf_raw(ber, "t{", tag) == -1) return -1;
            char *end = const_cast<char *>(find_matching_paren(p));
            if (end == nullptr) return -1;
            *end = '\0';
            int count = 0;
            int rc = put_filter_list_counted(ber, p, &count);
            *end = ')';
            if (rc != 0) return -1;
            // NOT holds exactly one filter; anything else is not a Filter
            // a server can read.
            if (tag == LDAP_FILTER_NOT && count != 1) {
                LDAP_TRACE(LDAP_TRC_ERR, "put_filter: NOT needs exactly one filter, found %d\n", count);
                return -1;
            }
            if (fber_printf_raw(ber, "}") == -1) return -1;
            p = end + 1;
        } else {
            LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: simple\n");
            char *end = const_cast<char *>(find_matching_paren(p));
            if (end == nullptr) return -1;
            *end = '\0';
            int rc = put_simple_filter(ber, p);
            *end = ')';
            if (rc != 0) return -1;
            p = end + 1;
        }
        break;
    }
    case ')': LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: end\n"); return -1;
    default: {
        LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: default\n");
        char *end = p + std::strlen(p);
        while (end > p && is_ws(end[-1])) --end;
        *end = '\0';
        // Without its own parentheses an item still may not close one it
        // never opened: "cn=x)(y=z" is a broken filter, not a value.
        if (!parens_balanced(p)) {
            LDAP_TRACE(LDAP_TRC_ERR, "put_filter: unbalanced parentheses in \"%s\"\n", p);
            return -1;
        }
        return put_simple_filter(ber, p);
    }
    }
    while (is_ws(*p)) ++p;
    if (*p != '\0') {
        LDAP_TRACE(LDAP_TRC_ERR, "put_filter: text after the filter: \"%s\"\n", p);
        return -1;
    }
    return 0;
}

int put_filter_list_counted(BerElement *ber, const char *list, int *count) {
    LDAP_TRACE(LDAP_TRC_FLOW, "put_filter_list \"%s\"\n", list);
    *count = 0;
    const char *p = list;
    for (;;) {
        while (*p == ' ') ++p;
        // An empty list is a success with a count of 0, so "(&)" encodes an AND with no members.
        // Only NOT checks the count afterwards.
        if (*p == '\0') return 0;
        if (*p != '(') return -1;
        const char *end = find_matching_paren(p + 1);
        if (end == nullptr) return -1;
        // The copy includes both parentheses, which encode_filters expects: "(a=1)" is 5
        // characters, end - p being 4. OwnedStr frees it on each way out of this iteration.
        OwnedStr one(dup_range(p, static_cast<std::size_t>(end - p) + 1));
        if (one.s == nullptr) return -1;
        // Passing 1 for `nested` stops the text from being translated again; the outermost
        // put_filter has already handled the complete string.
        if (put_filter(ber, one.s, 1) != 0) return -1;
        ++*count;
        p = end + 1;
    }
}

}  // namespace

const char *find_matching_paren(const char *p) {
    if (p == nullptr) return nullptr;
    // Callers pass the position after an opening parenthesis, which is why the depth starts at 1.
    // In "a=\)b)" the escaped parenthesis is skipped and the final one is returned.
    int depth = 1;
    for (; *p != '\0'; ++p) {
        if (*p == '\\') {
            // A backslash as the last character escapes nothing, and stepping over it would carry
            // the scan past the NUL.
            if (p[1] == '\0') return nullptr;
            ++p;  // the escaped character does not count
        } else if (*p == '(') {
            ++depth;
        } else if (*p == ')') {
            if (--depth == 0) return p;
        }
    }
    return nullptr;
}

int put_filter(BerElement *ber, const char *filter, int nested) {
    if (ber == nullptr || filter == nullptr) return -1;
    std::uint32_t len = static_cast<std::uint32_t>(std::strlen(filter)) + 1;  // with its NUL
    char *copy = dup_range(filter, len - 1);
    if (copy == nullptr) return -1;
    // Translation happens once, at the outermost level, and only when the element's no-translation
    // flag is missing or zero.
    if (nested == 0 && (ber->ber_noxlate == nullptr || *ber->ber_noxlate == 0)) {
        // On success the old copy is freed and `copy` is the converted,
        // zero-filled (so NUL-terminated) buffer.
        int rc = ldap_xlate_local_to_utf8(&copy, &len, 1);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "put_filter: translation of the filter failed, rc=%d\n", rc);
            // A failed translation leaves `copy` for this function to free, just as a successful
            // one does.
            std::free(copy);
            return -1;
        }
        // Done only after translation, since that conversion is what can turn a local '~' into an
        // overline.
        repair_tilde(copy);
    }
    int rc = encode_filters(ber, copy);
    std::free(copy);
    return rc;
}

int put_filter_list(BerElement *ber, const char *list) {
    if (ber == nullptr || list == nullptr) return -1;
    int count = 0;
    return put_filter_list_counted(ber, list, &count);
}

int compress_hex(char *str, long *len) {
    LDAP_TRACE(LDAP_TRC_FLOW, "into compress_hex \"%s\"\n", str);
    // Without a backslash the string already is the value, so only its length is reported.
    if (std::strchr(str, '\\') == nullptr) {
        *len = static_cast<long>(std::strlen(str));
        LDAP_TRACE(LDAP_TRC_FLOW, "> nothing to do, len = %ld\n", *len);
        return 0;
    }
    // The write index never passes the read index, as an escape shrinks three characters to one,
    // so rewriting in place cannot overwrite unread input.
    std::size_t r = 0, w = 0;
    while (str[r] != '\0') {
        if (str[r] == '\\') {
            // hex_value('\0') is -1, so str[r + 2] is read only inside the string.
            int hi = hex_value(str[r + 1]);
            int lo = hi < 0 ? -1 : hex_value(str[r + 2]);
            if (lo < 0) {
                LDAP_TRACE(LDAP_TRC_ERR, "compress_hex: bad escape in \"%s\"\n", str + r);
                // Escapes decoded so far have already been written into `str`, so after a failure
                // the buffer is neither the old nor the new text and should be dropped.
                return -1;
            }
            // "\2a" gives 2 * 16 + 10 = 42, the '*' character. "\00" gives a NUL inside the value,
            // which is why callers must use *len and not strlen.
            str[w++] = static_cast<char>(hi * 16 + lo);
            r += 3;
        } else {
            str[w++] = str[r++];
        }
    }
    str[w] = '\0';
    *len = static_cast<long>(w);
    LDAP_TRACE(LDAP_TRC_FLOW, "Compressed put_filter \"%s\"\n", str);
    return 0;
}

int put_simple_filter(BerElement *ber, const char *item) {
    if (ber == nullptr || item == nullptr) return -1;
    OwnedStr copy(dup_range(item, std::strlen(item)));
    if (copy.s == nullptr) return -1;
    // The first '=' splits the item, so later ones belong to the value: "cn=a=b" has the value
    // "a=b".
    char *eq = std::strchr(copy.s, '=');
    if (eq == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "put_simple_filter: no '=' in \"%s\"\n", copy.s);
        return -1;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "put_simple_filter %s\n", copy.s);

    char *value = eq + 1;
    while (is_ws(*value)) ++value;
    char *vend = value + std::strlen(value);
    // Trailing white space goes, unless it is escaped by a backslash.
    while (vend > value && is_ws(vend[-1]) && !(vend - 1 > value && vend[-2] == '\\')) --vend;
    *vend = '\0';

    int tag = LDAP_FILTER_EQUALITY;
    // The character before '=' decides the kind of match. An item that starts with '=' has no such
    // character, and the NUL keeps the read inside the buffer.
    char op = eq > copy.s ? eq[-1] : '\0';
    switch (op) {
    case '<': tag = LDAP_FILTER_LE; break;
    case '>': tag = LDAP_FILTER_GE; break;
    case '~': tag = LDAP_FILTER_APPROX; break;
    // Only the colon that belongs to ":=" is cut off. For "cn:dn:2.4.6:=x" the attribute part
    // passed on is "cn:dn:2.4.6", from which the other function separates the components.
    case ':': eq[-1] = '\0'; return put_extensible_filter(ber, copy.s, value);
    default: break;
    }
    // The attribute ends before a two-character operator but directly at a plain '=': both
    // "age>=5" and "age=5" leave "age".
    if (tag != LDAP_FILTER_EQUALITY)
        eq[-1] = '\0';
    else
        *eq = '\0';
    const char *attr = copy.s;

    if (tag == LDAP_FILTER_EQUALITY) {
        // Tested before the substring case, because a lone "*" also contains a star. Both tests
        // look at the still escaped text, so "\2a" remains a literal star in an equality match.
        if (std::strcmp(value, "*") == 0) return fber_printf_raw(ber, "ts", LDAP_FILTER_PRESENT, attr) == -1 ? -1 : 0;
        if (std::strchr(value, '*') != nullptr) return put_substring_filter(ber, attr, value);
    }
    long vlen = 0;
    if (compress_hex(value, &vlen) != 0) return -1;
    // The value is written with an explicit length, since unescaping may have put NUL bytes into
    // it.
    return fber_printf_raw(ber, "t{so}", tag, attr, value, static_cast<unsigned>(vlen)) == -1 ? -1 : 0;
}

int put_substring_filter(BerElement *ber, const char *type, const char *value) {
    if (ber == nullptr || type == nullptr || value == nullptr) return -1;
    LDAP_TRACE(LDAP_TRC_FLOW, "put_substring_filter \"%s=%s\"\n", type, value);
    if (std::strchr(value, '*') == nullptr) return -1;  // not a substrings value
    OwnedStr copy(dup_range(value, std::strlen(value)));
    if (copy.s == nullptr) return -1;
    // Opens both the substrings element and the inner sequence of pieces; the "}}" at the end
    // closes the two together.
    if (fber_printf_raw(ber, "t{s{", LDAP_FILTER_SUBSTRINGS, type) == -1) return -1;

    char *piece = copy.s;
    bool first = true;
    for (;;) {
        char *star = std::strchr(piece, '*');
        if (star != nullptr) *star = '\0';
        // Position decides the tag: "ab*c*d" gives initial "ab", any "c" and final "d". The first
        // piece is always followed by a star, as the check at the top has made sure there is one.
        int tag = first ? LDAP_SUBSTRING_INITIAL : (star == nullptr ? LDAP_SUBSTRING_FINAL : LDAP_SUBSTRING_ANY);
        // Empty pieces are left out. "*x*" therefore yields a single "any" piece, with no initial
        // or final part.
        if (*piece != '\0') {
            long plen = 0;
            // Unescaping comes after the split, so a star written as "\2a" ends up inside a piece
            // and does not divide it.
            if (compress_hex(piece, &plen) != 0) return -1;
            if (fber_printf_raw(ber, "to", tag, piece, static_cast<unsigned>(plen)) == -1) return -1;
        }
        if (star == nullptr) break;
        piece = star + 1;
        first = false;
    }
    return fber_printf_raw(ber, "}}") == -1 ? -1 : 0;
}

int put_extensible_filter(BerElement *ber, const char *attrpart, const char *value) {
    if (ber == nullptr || attrpart == nullptr || value == nullptr) return -1;
    LDAP_TRACE(LDAP_TRC_FLOW, "put_extensible_filter \"%s=%s\"\n", attrpart, value);
    OwnedStr copy(dup_range(attrpart, std::strlen(attrpart)));
    OwnedStr val(dup_range(value, std::strlen(value)));
    if (copy.s == nullptr || val.s == nullptr) return -1;

    char *colon = std::strchr(copy.s, ':');
    if (colon == nullptr) return -1;  // neither a dn nor a rule component
    *colon = '\0';
    // Text before the first colon is the attribute type. It is empty in a form such as
    // ":dn:2.4.6", and the type is then left out of the encoding.
    const char *attr = copy.s[0] != '\0' ? copy.s : nullptr;
    char *rest = colon + 1;
    if (*rest == ':') return -1;
    int dnattrs = 0;
    // "dn" counts only as a complete component; a rule name that merely begins with those letters
    // is kept as the rule. The comparison is case-sensitive.
    if (std::strncmp(rest, "dn", 2) == 0 && (rest[2] == ':' || rest[2] == '\0')) {
        dnattrs = 1;
        rest += 2;
        if (*rest == ':') ++rest;
        // After "dn" and its separator another colon would mean an empty component, which is
        // refused just as it is directly after the attribute.
        if (*rest == ':') return -1;
    }
    const char *rule = *rest != '\0' ? rest : nullptr;

    // The assertion value is escaped like every other filter value, so it is
    // unescaped the same way before it goes on the wire.
    long vlen = 0;
    if (compress_hex(val.s, &vlen) != 0) return -1;

    // Opened only after the value has been unescaped, so a bad escape leaves nothing half written.
    // The optional parts follow in the fixed order rule, type, value, DN flag, which a sequence in
    // BER requires.
    if (fber_printf_raw(ber, "t{", LDAP_FILTER_EXTENSIBLE) == -1) return -1;
    if (rule != nullptr && fber_printf_raw(ber, "ts", LDAP_FILTER_EXT_OID, rule) == -1) return -1;
    if (attr != nullptr && fber_printf_raw(ber, "ts", LDAP_FILTER_EXT_TYPE, attr) == -1) return -1;
    if (fber_printf_raw(ber, "to", LDAP_FILTER_EXT_VALUE, val.s, static_cast<unsigned>(vlen)) == -1) return -1;
    // The DN flag is written even when it is 0, so the server receives an explicit false rather
    // than relying on the default.
    return fber_printf_raw(ber, "tb}", LDAP_FILTER_EXT_DNATTRS, dnattrs) == -1 ? -1 : 0;
}
