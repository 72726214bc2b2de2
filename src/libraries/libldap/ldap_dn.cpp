// Distinguished names.
//
// A DN is parsed on a private copy of its text by two scanners, one that
// finds the end of an attribute type and one that finds the end of a value,
// followed by an unescaper that turns the value text into the value.  The
// escaped form written back is one the parser reads into the same
// assertions again.
#include "ldap_dn.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ldap_entry.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t'; }
bool is_separator(char c) { return c == ',' || c == ';' || c == '+'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool is_escapable(char c) {
    return c == '\\' || c == '"' || c == '>' || c == '<' || c == '=' || c == ',' || c == ';' || c == '+' || c == '#' ||
           c == ' ';
}
// Characters that may not start a value, and plain-value specials.
bool is_value_special(char c) { return c == '>' || c == '<' || c == '='; }
bool is_alpha(char c) { return isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// A growing byte buffer; a failed allocation sticks, so callers check once
// at the end.
struct PartText {
    char *buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    PartText() = default;
    PartText(const PartText &) = delete;
    PartText &operator=(const PartText &) = delete;
    ~PartText() { free(buf); }

    void put(const char *s, size_t n) {
        if (failed) return;
        if (len + n + 1 > cap) {
            size_t want = cap < 64 ? 64 : cap;
            while (want < len + n + 1) want *= 2;
            auto *grown = static_cast<char *>(ldap_realloc(buf, want));
            if (grown == nullptr) {
                failed = true;
                return;
            }
            buf = grown;
            cap = want;
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void put(char c) { put(&c, 1); }
    void put(const char *s) { put(s, strlen(s)); }
    // The NUL-terminated text, now owned by the caller; null on failure.
    char *take() {
        if (!failed && buf == nullptr) put("", 0);
        if (failed) return nullptr;
        char *out = buf;
        buf = nullptr;
        len = cap = 0;
        return out;
    }
};

// ---- Type scanner -------------------------------------------------------

enum TypeState { B4TYPE, INOIDDIGIT, INDIGITS, INIDENT, AFTERTYPE };

struct TypeScan {
    char *start = nullptr;
    char *end = nullptr;
    char *equals = nullptr;
};

// Finds the attribute type starting at `pos` and the "=" after it: 0, 1 or 7.
int scan_type(char *pos, TypeScan *ts) {
    LDAP_TRACE(LDAP_TRC_DN, "Looking for end of attribute type in %s, %p.\n", pos, static_cast<void *>(pos));
    LDAP_TRACE(LDAP_TRC_DN, "Start in state B4TYPE.\n");
    TypeState state = B4TYPE;
    char *p = pos;
    while (*p != '\0') {
        char c = *p;
        LDAP_TRACE(LDAP_TRC_DN, " %p=%c ", static_cast<void *>(p), c);
        switch (state) {
        case B4TYPE:
            if (is_blank(c)) {
                ++p;
            } else if (is_digit(c)) {
                ts->start = p++;
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INDIGITS.\n");
                state = INDIGITS;
            } else if ((c == 'o' || c == 'O') && (p[1] == 'i' || p[1] == 'I') && (p[2] == 'd' || p[2] == 'D') &&
                       p[3] == '.') {
                ts->start = p;
                p += 4;
                LDAP_TRACE(LDAP_TRC_DN, "\nRead in OID prefix.");
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INOIDDIGIT.\n");
                state = INOIDDIGIT;
            } else if (is_alpha(c)) {
                ts->start = p++;
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INIDENT.\n");
                state = INIDENT;
            } else {
                LDAP_TRACE(LDAP_TRC_DN, "\nState tx B4TYPE -> INVALID.\n");
                return LDAP_DN_BAD_SYNTAX;
            }
            break;
        case INOIDDIGIT:
            if (!is_digit(c)) {
                LDAP_TRACE(LDAP_TRC_WARN, "Found bad type spec, bad oid %c not digit.\n", c);
                LDAP_TRACE(LDAP_TRC_DN, "State tx INOIDDIGIT -> INVALID.\n");
                return LDAP_DN_BAD_OID;
            }
            LDAP_TRACE(LDAP_TRC_DN, "State tx INOIDDIGIT -> INDIGITS.\n");
            state = INDIGITS;
            ++p;
            break;
        case INDIGITS:
        case INIDENT:
            if (c == '=') {
                ts->end = ts->equals = p;
                LDAP_TRACE(LDAP_TRC_DN,
                           state == INDIGITS ? "State tx INDIGITS -> TYPEDONE.\n" : "State tx INIDENT -> TYPEDONE.\n");
                return LDAP_DN_OK;
            }
            if (state == INDIGITS && c == '.') {
                LDAP_TRACE(LDAP_TRC_DN, "State tx INDIGITS -> INOIDDIGIT.\n");
                state = INOIDDIGIT;
                ++p;
            } else if (is_digit(c) || (state == INIDENT && (is_alpha(c) || c == '-'))) {
                ++p;
            } else {
                // The type ends here; this character is looked at again
                // after the type, where only blanks and "=" may follow.
                ts->end = p;
                LDAP_TRACE(LDAP_TRC_DN, "State tx INDIGITS -> AFTERTYPE.\n");
                state = AFTERTYPE;
            }
            break;
        case AFTERTYPE:
            if (c == '=') {
                ts->equals = p;
                LDAP_TRACE(LDAP_TRC_DN, "State tx AFTERTYPE -> TYPEDONE.\n");
                return LDAP_DN_OK;
            }
            if (!is_blank(c)) {
                LDAP_TRACE(LDAP_TRC_WARN, "Found bad type spec, bad char %c after type.\n", c);
                LDAP_TRACE(LDAP_TRC_DN, "State tx AFTERTYPE -> INVALID.\n");
                return LDAP_DN_BAD_SYNTAX;
            }
            ++p;
            break;
        }
    }
    return LDAP_DN_BAD_SYNTAX;
}

// ---- Value scanner ------------------------------------------------------

enum ValueState { B4VALUE, PLAIN, QUOTED, AFTERQUOTE, HEXVALUE, ESCAPED, HEXPAIR };

struct ValueScan {
    char *start = nullptr;
    char *end = nullptr;   // after the value text
    char *stop = nullptr;  // the separator ending the assertion, or the NUL
};

// Finds the value text starting at `pos` (after the "="): 0, -1, 2, 3, 4, 6
// or 9.  The end of the text ends the value in any state; the unescaper
// copes with what is unfinished there.
int scan_value(char *pos, ValueScan *vs) {
    if (*pos == '\0') return LDAP_DN_NO_VALUE;
    LDAP_TRACE(LDAP_TRC_DN, "Looking for end of attribute in %s, %p.\n", pos, static_cast<void *>(pos));
    LDAP_TRACE(LDAP_TRC_DN, "Start in state B4Value.\n");
    ValueState state = B4VALUE;
    ValueState back = PLAIN;  // where an escape or a hex pair returns to
    char *kept = nullptr;     // after the last escaped character: never trimmed
    char *p = pos;
    for (; *p != '\0'; ++p) {
        char c = *p;
        switch (state) {
        case B4VALUE:
            if (is_blank(c)) break;
            if (c == ',' || c == ';' || c == '+' || is_value_special(c)) return LDAP_DN_BAD_CHAR;
            vs->start = p;
            if (c == '"') {
                state = QUOTED;
            } else if (c == '#') {
                state = HEXVALUE;
            } else if (c == '\\') {
                back = PLAIN;
                state = ESCAPED;
            } else {
                state = PLAIN;
            }
            break;
        case PLAIN:
            if (c == '\\') {
                back = PLAIN;
                state = ESCAPED;
            } else if (is_separator(c)) {
                vs->end = p;
                goto stop;
            } else if (c == '"' || is_value_special(c)) {
                return LDAP_DN_BAD_CHAR;
            }
            break;
        case QUOTED:
            if (c == '\\') {
                back = QUOTED;
                state = ESCAPED;
            } else if (c == '"') {
                vs->end = p + 1;
                state = AFTERQUOTE;
            }
            break;
        case AFTERQUOTE:
            if (is_separator(c)) goto stop;
            if (!is_blank(c)) return LDAP_DN_AFTER_QUOTE;
            break;
        case HEXVALUE:
            if (is_separator(c) || is_blank(c)) {
                vs->end = p;
                if (p == vs->start + 1 || is_separator(c)) goto stop;
                state = AFTERQUOTE;
            } else if (is_hex(c)) {
                back = HEXVALUE;
                state = HEXPAIR;
            } else {
                return LDAP_DN_BAD_HEX_VALUE;
            }
            break;
        case ESCAPED:
            if (is_hex(c)) {
                state = HEXPAIR;
            } else if (is_escapable(c)) {
                kept = p + 1;
                state = back;
            } else {
                return LDAP_DN_BAD_ESCAPE;
            }
            break;
        case HEXPAIR:
            if (!is_hex(c)) return LDAP_DN_BAD_HEX_PAIR;
            kept = p + 1;
            state = back;
            break;
        }
    }
stop:
    vs->stop = p;
    if (vs->start == nullptr) vs->start = p;  // blanks only: an empty value
    if (vs->end == nullptr) vs->end = p;
    while (vs->end > vs->start && is_blank(vs->end[-1]) && vs->end > kept) --vs->end;
    return LDAP_DN_OK;
}

// ---- Unescaper ----------------------------------------------------------

// Resolves the escape at s (a backslash) into out; `first` tells that out is
// still empty, `last` that the escaped character would end the value text.
// Returns the characters used (0: an unfinished escape at the end, dropped),
// or -code.
int unescape_one(const char *s, const char *e, PartText *out) {
    if (e - s < 2) return 0;
    char c = s[1];
    if (is_hex(c)) {
        if (e - s < 3) return 0;
        if (!is_hex(s[2])) return -LDAP_DN_BAD_HEX_PAIR;
        out->put(static_cast<char>(hex_digit(c) * 16 + hex_digit(s[2])));
        return 3;
    }
    if (c == ' ' && out->len != 0 && e - s != 2) return -LDAP_DN_BAD_SYNTAX;
    if (!is_escapable(c)) return -LDAP_DN_BAD_ESCAPE;
    out->put(c);
    return 2;
}

// The value text [s, e) as a "#" value: a BER OCTET STRING in hex.
int unescape_hex_value(const char *s, const char *e, PartText *out) {
    if (e - s < 3 || s[1] != '0' || s[2] != '4') return LDAP_DN_BAD_SYNTAX;
    s += 3;
    if (e - s < 2 || !is_hex(s[0]) || !is_hex(s[1])) return LDAP_DN_BAD_SYNTAX;
    int first = hex_digit(s[0]) * 16 + hex_digit(s[1]);
    s += 2;
    if ((first & 0x80) != 0) {
        int more = first & 0x7F;
        if (more > 4 || e - s < 2 * more) return LDAP_DN_BAD_SYNTAX;
        s += 2 * more;
    }
    // The length is not checked against the content: every pair counts.
    for (; e - s >= 2; s += 2) {
        if (!is_hex(s[0]) || !is_hex(s[1])) return LDAP_DN_BAD_SYNTAX;
        out->put(static_cast<char>(hex_digit(s[0]) * 16 + hex_digit(s[1])));
    }
    return LDAP_DN_OK;
}

// Turns the value text [s, e) into a new value: 0, 1, 2, 3 or 90.
int unescape(const char *s, const char *e, char **value, std::uint32_t *value_len) {
    PartText out;
    int rc = LDAP_DN_OK;
    while (s < e && is_blank(*s)) ++s;
    if (s < e && *s == '#') {
        rc = unescape_hex_value(s, e, &out);
    } else {
        bool quoted = s < e && *s == '"';
        if (quoted) ++s;
        while (s < e && !(quoted && *s == '"')) {
            if (*s != '\\') {
                out.put(*s++);
                continue;
            }
            int used = unescape_one(s, e, &out);
            if (used < 0) return -used;
            if (used == 0) break;
            s += used;
        }
    }
    if (rc != LDAP_DN_OK) return rc;
    *value_len = static_cast<std::uint32_t>(out.len);
    *value = out.take();
    return *value == nullptr ? LDAP_DN_NO_MEMORY : LDAP_DN_OK;
}

// ---- Records ------------------------------------------------------------

void free_avas(LDAPAVA *ava) {
    while (ava != nullptr) {
        LDAPAVA *next = ava->ava_next;
        free(ava->ava_type);
        free(ava->ava_value);
        free(ava);
        ava = next;
    }
}

void free_rdns(LDAPParsedRDN *rdn) {
    while (rdn != nullptr) {
        LDAPParsedRDN *next = rdn->rdn_next;
        free_avas(rdn->rdn_avas);
        free(rdn);
        rdn = next;
    }
}

// Mode 99's order: type, then value, letter case ignored; equal pairs keep
// the order in which they came.
bool sorts_before(const LDAPAVA *a, const LDAPAVA *b) {
    int t = strcasecmp(a->ava_type, b->ava_type);
    return t < 0 || (t == 0 && strcasecmp(a->ava_value, b->ava_value) < 0);
}

void add_ava(LDAPParsedRDN *rdn, LDAPAVA *ava, int mode) {
    LDAP_TRACE(LDAP_TRC_DN, "Adding RDN element with type=%s, value=%s.\n", ava->ava_type, ava->ava_value);
    if (rdn->rdn_avas == nullptr) LDAP_TRACE(LDAP_TRC_DN, "New RDN element initializes RDN list.\n");
    LDAPAVA **at = &rdn->rdn_avas;
    if (mode == LDAP_DN_ORDER_SORTED)
        while (*at != nullptr && !sorts_before(ava, *at)) at = &(*at)->ava_next;
    else
        while (*at != nullptr) at = &(*at)->ava_next;
    ava->ava_next = *at;
    *at = ava;
    ++rdn->rdn_count;
}

// The one type rewrite: the long Kerberos-name type has a short name.
char *copy_type(const char *start, const char *end) {
    size_t n = static_cast<size_t>(end - start);
    if (n == strlen("quarn-kerberosname") && strncasecmp(start, "quarn-kerberosname", n) == 0)
        return ldap_strdup("quarn-kn");
    return ldap_strndup(start, n);
}

// Parses one RDN at *pos into rdn.  On success *pos is at the separator or
// NUL that ended it and *stopped holds that character.
int parse_rdn(char **pos, int mode, LDAPParsedRDN *rdn, char *stopped) {
    for (;;) {
        TypeScan ts;
        int rc = scan_type(*pos, &ts);
        if (rc != LDAP_DN_OK) {
            LDAP_TRACE(LDAP_TRC_FLOW, "BAD RDN type, code=%d.\n", rc);
            return rc;
        }
        ValueScan vs;
        rc = scan_value(ts.equals + 1, &vs);
        if (rc != LDAP_DN_OK) {
            LDAP_TRACE(LDAP_TRC_FLOW, "BAD RDN value, code=%d.\n", rc);
            return rc;
        }
        char c = *vs.stop;
        auto *ava = static_cast<LDAPAVA *>(ldap_calloc(1, sizeof(LDAPAVA)));
        if (ava == nullptr) return LDAP_DN_NO_MEMORY;
        ava->ava_type = copy_type(ts.start, ts.end);
        rc = ava->ava_type == nullptr ? LDAP_DN_NO_MEMORY
                                      : unescape(vs.start, vs.end, &ava->ava_value, &ava->ava_value_len);
        if (rc != LDAP_DN_OK) {
            free_avas(ava);
            return rc;
        }
        add_ava(rdn, ava, mode);
        if (c != '+') {
            *pos = vs.stop;
            *stopped = c;
            return LDAP_DN_OK;
        }
        *pos = vs.stop + 1;
    }
}

// Writes a value in the escaped form the parser reads back unchanged.
void put_escaped(PartText *out, const char *v, std::uint32_t len) {
    // An empty value has no unquoted form: "cn=" does not parse.
    if (len == 0) {
        out->put("\"\"");
        return;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (std::uint32_t i = 0; i < len; ++i) {
        char c = v[i];
        bool first = i == 0;
        bool last = i + 1 == len;
        if (c == '\0' || ((first || last) && (c == '\n' || c == '\t'))) {
            // A zero byte would end the string; a newline or tab at either
            // end would be dropped as blank space when read back.
            char hex[3] = {'\\', digits[(static_cast<unsigned char>(c) >> 4) & 0xF],
                           digits[static_cast<unsigned char>(c) & 0xF]};
            out->put(hex, 3);
            continue;
        }
        if ((first && (c == ' ' || c == '#')) || (last && c == ' ') || c == '\\' || c == '"' || c == '>' || c == '<' ||
            c == '=' || c == ',' || c == ';' || c == '+')
            out->put('\\');
        out->put(c);
    }
}

void put_ava(PartText *out, const LDAPAVA *ava, bool with_type) {
    if (with_type) {
        out->put(ava->ava_type);
        out->put('=');
    }
    put_escaped(out, ava->ava_value, ava->ava_value_len);
}

void put_rdn(PartText *out, const LDAPParsedRDN *rdn, bool with_types) {
    for (const LDAPAVA *a = rdn->rdn_avas; a != nullptr; a = a->ava_next) {
        if (a != rdn->rdn_avas) out->put('+');
        put_ava(out, a, with_types);
    }
}

// The DN's RDNs written one after another, joined by ",".
char *write_dn(const LDAPParsedDN *pdn, bool with_types) {
    PartText out;
    for (const LDAPParsedRDN *r = pdn->dn_rdns; r != nullptr; r = r->rdn_next) {
        if (r != pdn->dn_rdns) out.put(',');
        put_rdn(&out, r, with_types);
    }
    return out.take();
}

// A null-terminated array of `count` slots, all null.
char **new_array(size_t count) { return static_cast<char **>(ldap_calloc(count + 1, sizeof(char *))); }

// Moves `text` into out[i]; when that copy fails the whole array is
// released and the result is null.
char **store_part(char **out, size_t i, PartText *text) {
    out[i] = text->take();
    if (out[i] != nullptr) return out;
    ldap_value_free(out);
    return nullptr;
}

// Parses for the explode operations: the record when it holds RDNs, else
// null (the record released).
LDAPParsedDN *parse_for_use(const char *dn) {
    int code = LDAP_DN_OK;
    LDAPParsedDN *pdn = ldap_parse_dn(dn, LDAP_DN_ORDER_TEXT, &code);
    if (pdn != nullptr && (code != LDAP_DN_OK || pdn->dn_count == 0)) ldap_free_parsed_dn(&pdn);
    return pdn;
}

}  // namespace

LDAPParsedDN *ldap_parse_dn(const char *dn, int mode, int *code) {
    int local_code = LDAP_DN_OK;
    if (code == nullptr) code = &local_code;
    auto *pdn = static_cast<LDAPParsedDN *>(ldap_calloc(1, sizeof(LDAPParsedDN)));
    if (pdn == nullptr) return nullptr;
    if (dn == nullptr || *dn == '\0') {
        LDAP_TRACE(LDAP_TRC_FLOW, "NULL DN value.\n");
        pdn->dn_string = ldap_strdup("");
        if (pdn->dn_string == nullptr) {
            free(pdn);
            return nullptr;
        }
        return pdn;
    }
    char *copy = ldap_strdup(dn);
    if (copy == nullptr) {
        free(pdn);
        return nullptr;
    }
    *code = LDAP_DN_OK;

    LDAPParsedRDN **tail = &pdn->dn_rdns;
    char *pos = copy;
    bool rdn_failed = false;
    while (*pos != '\0' && *code == LDAP_DN_OK) {
        auto *rdn = static_cast<LDAPParsedRDN *>(ldap_calloc(1, sizeof(LDAPParsedRDN)));
        if (rdn == nullptr) {
            *code = LDAP_DN_NO_MEMORY;
            break;
        }
        char stopped = '\0';
        *code = parse_rdn(&pos, mode, rdn, &stopped);
        if (*code == LDAP_DN_OK && (stopped == ',' || stopped == ';')) {
            LDAP_TRACE(LDAP_TRC_DN, "End of DN component, found %c.\n", stopped);
            ++pos;
        }
        if (*code != LDAP_DN_OK) {
            free_rdns(rdn);
            rdn_failed = true;
            break;
        }
        LDAP_TRACE(LDAP_TRC_DN, "Parsed DN element %d.\n", pdn->dn_count + 1);
        if (pdn->dn_rdns == nullptr) LDAP_TRACE(LDAP_TRC_DN, "New DN element initializes DN list.\n");
        *tail = rdn;
        tail = &rdn->rdn_next;
        ++pdn->dn_count;
    }
    if (rdn_failed) LDAP_TRACE(LDAP_TRC_WARN, "Bad DN %s.\n", dn);

    if (*code == LDAP_DN_OK && pdn->dn_count > 0) {
        pdn->dn_string = write_dn(pdn, true);
        pdn->dn_upper = pdn->dn_string != nullptr ? ldap_strdup(pdn->dn_string) : nullptr;
        if (pdn->dn_upper != nullptr)
            for (char *p = pdn->dn_upper; *p != '\0'; ++p)
                *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
        else
            *code = LDAP_DN_NO_MEMORY;
    }
    if (pdn->dn_string == nullptr || pdn->dn_upper == nullptr || *code != LDAP_DN_OK) {
        // Failures (memory included) leave both forms empty.
        free(pdn->dn_string);
        free(pdn->dn_upper);
        pdn->dn_string = ldap_strdup("");
        pdn->dn_upper = ldap_strdup("");
    }
    free(copy);
    return pdn;
}

const char *ldap_dn_error_text(int code) {
    switch (code) {
    case LDAP_DN_NO_VALUE: return "the text ends right after \"=\"";
    case LDAP_DN_BAD_SYNTAX: return "bad attribute type, \"#\" value or escaped blank";
    case LDAP_DN_BAD_ESCAPE: return "a backslash before a character that cannot be escaped";
    case LDAP_DN_BAD_HEX_PAIR: return "a hex pair whose second character is not a hex digit";
    case LDAP_DN_BAD_HEX_VALUE: return "a character that is not a hex digit in a \"#\" value";
    case LDAP_DN_BAD_CHAR: return "a special character that must be escaped in a value";
    case LDAP_DN_BAD_OID: return "an object identifier component that does not start with a digit";
    case LDAP_DN_AFTER_QUOTE: return "text after the closing quotation mark";
    case LDAP_DN_NO_MEMORY: return "out of memory";
    default: return "not a DN";
    }
}

void ldap_free_parsed_dn(LDAPParsedDN **dnp) {
    if (dnp == nullptr || *dnp == nullptr) return;
    LDAPParsedDN *pdn = *dnp;
    free_rdns(pdn->dn_rdns);
    free(pdn->dn_string);
    free(pdn->dn_upper);
    free(pdn);
    *dnp = nullptr;
}

int ldap_is_dns_name(const char *text) {
    if (text == nullptr || *text == '\0') return 0;
    return strpbrk(text, "=,") == nullptr ? 1 : 0;
}

char **ldap_explode_dns_name(const char *text) {
    if (text == nullptr) return nullptr;
    size_t cap = 8;  // slots, the terminating one included
    size_t n = 0;
    char **out = static_cast<char **>(ldap_calloc(cap, sizeof(char *)));
    if (out == nullptr) return nullptr;
    const char *p = text;
    while (*p != '\0') {
        size_t piece = strcspn(p, "@.");
        if (piece > 0) {
            if (n + 1 == cap) {
                auto **grown = static_cast<char **>(ldap_realloc(out, 2 * cap * sizeof(char *)));
                if (grown == nullptr) {
                    ldap_value_free(out);
                    return nullptr;
                }
                out = grown;
                cap *= 2;
            }
            out[n] = ldap_strndup(p, piece);
            if (out[n] == nullptr) {
                ldap_value_free(out);
                return nullptr;
            }
            out[++n] = nullptr;
        }
        p += piece;
        if (*p != '\0') ++p;
    }
    return out;
}

char **ldap_explode_dn(const char *dn, int notypes) {
    if (dn == nullptr) return nullptr;
    if (ldap_is_dns_name(dn)) return ldap_explode_dns_name(dn);
    LDAPParsedDN *pdn = parse_for_use(dn);
    if (pdn == nullptr) return nullptr;
    char **out = new_array(static_cast<size_t>(pdn->dn_count));
    size_t i = 0;
    for (const LDAPParsedRDN *r = pdn->dn_rdns; out != nullptr && r != nullptr; r = r->rdn_next, ++i) {
        PartText text;
        put_rdn(&text, r, notypes == 0);
        out = store_part(out, i, &text);
    }
    ldap_free_parsed_dn(&pdn);
    return out;
}

char **ldap_explode_rdn(const char *dn, int notypes) {
    if (dn == nullptr) return nullptr;
    LDAPParsedDN *pdn = parse_for_use(dn);
    if (pdn == nullptr) return nullptr;
    const LDAPParsedRDN *rdn = pdn->dn_rdns;
    char **out = new_array(static_cast<size_t>(rdn->rdn_count));
    size_t i = 0;
    for (const LDAPAVA *a = rdn->rdn_avas; out != nullptr && a != nullptr; a = a->ava_next, ++i) {
        PartText text;
        if (notypes == 0) {
            text.put(a->ava_type);
            text.put('=');
        }
        text.put(a->ava_value);
        out = store_part(out, i, &text);
    }
    ldap_free_parsed_dn(&pdn);
    return out;
}

char *ldap_dn2ufn(const char *dn) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_dn2ufn\n");
    if (dn == nullptr) return nullptr;
    if (ldap_is_dns_name(dn)) return ldap_strdup(dn);
    LDAPParsedDN *pdn = parse_for_use(dn);
    if (pdn == nullptr) return nullptr;
    char *out = write_dn(pdn, false);
    ldap_free_parsed_dn(&pdn);
    return out;
}
