// LDAP URL parsing.
//
// The parser works on a private copy of the URL text: it splits the copy in
// place at the separators, then %-decodes and copies each part into the
// record.  Splitting comes first, so an escaped "/", "?" or "," stays a
// literal character of its part.
#include "ldap_url.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ber_alloc.h"
#include "ldap_trace.h"

namespace {

constexpr const char DEFAULT_FILTER[] = "(objectClass=*)";
constexpr int MAX_PORT = 65535;

// The value of one escape digit.  Anything that is not a hex digit is taken
// as if it were a lower-case letter (character code minus 87), so malformed
// escapes decode to some byte instead of failing the URL.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 87;  // 'a'..'f' give 10..15
}

// Decodes %-escapes in place.  An escape cut short by the end of the text is
// dropped; the terminator is never read past.
void url_decode(char *s) {
    char *out = s;
    for (const char *in = s; *in != '\0';) {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        if (in[1] == '\0' || in[2] == '\0') break;
        // Unsigned, so the out-of-range values of non-hex digits wrap.
        unsigned hi = static_cast<unsigned>(hex_value(static_cast<unsigned char>(in[1])));
        unsigned lo = static_cast<unsigned>(hex_value(static_cast<unsigned char>(in[2])));
        *out++ = static_cast<char>(static_cast<unsigned char>(((hi << 4) + lo) & 0xFFu));
        in += 3;
    }
    *out = '\0';
}

// Parses a port text of digits only; an empty text reads as 0.  Values above
// 65535 are refused: connections use the port as a 16-bit number, so a larger
// value would silently name a different port (and could overflow an int).
bool parse_port(const char *s, int *port) {
    long v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + (*s - '0');
        if (v > MAX_PORT) return false;
    }
    *port = static_cast<int>(v);
    return true;
}

// Splits a non-empty attribute list at every ",", decoding each entry.
// Returns 0 or LDAP_URL_ERR_MEMORY; on failure lud_attrs holds what was
// built so far (null-terminated) for ldap_free_urldesc.
int split_attrs(LDAPURLDesc *lud, char *attrs) {
    size_t count = 1;
    for (const char *p = attrs; *p != '\0'; ++p)
        if (*p == ',') ++count;

    lud->lud_attrs = static_cast<char **>(ldap_calloc(count + 1, sizeof(char *)));
    if (lud->lud_attrs == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: No memory for attrs array\n");
        return LDAP_URL_ERR_MEMORY;
    }
    char *p = attrs;
    for (size_t i = 0; i < count; ++i) {
        char *comma = strchr(p, ',');
        if (comma != nullptr) *comma = '\0';
        url_decode(p);
        lud->lud_attrs[i] = ldap_strdup(p);
        if (lud->lud_attrs[i] == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: No memory for lud_attrs[%d]\n", static_cast<int>(i));
            return LDAP_URL_ERR_MEMORY;
        }
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return 0;
}

// Splits host and port (in place) out of the text before the first "/".
// Returns 0 or LDAP_INVALID_SYNTAX for a bad port.
int split_host_port(LDAPURLDesc *lud, char *hostport, int secure, char **host) {
    char *port_text = nullptr;
    char *close = strchr(hostport, ']');
    if (close != nullptr) {
        // Bracketed address, e.g. [fe80::1]:389; the brackets are not kept.
        *close = '\0';
        if (close[1] == ':') port_text = close + 2;
        char *open = strchr(hostport, '[');
        *host = open != nullptr ? open + 1 : hostport;
    } else {
        char *colon = strchr(hostport, ':');
        if (colon != nullptr) {
            *colon = '\0';
            port_text = colon + 1;
        }
        *host = hostport;
    }

    if (port_text == nullptr) {
        lud->lud_port = secure ? LDAP_URL_PORT_UNSET_SSL : LDAP_URL_PORT_UNSET;
    } else if (!parse_port(port_text, &lud->lud_port)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: bad port=%s\n", port_text);
        return LDAP_INVALID_SYNTAX;
    }

    // An address with ":" (IPv6) is taken literally; a name is %-decoded.
    if (strchr(*host, ':') == nullptr) url_decode(*host);
    if (**host == '\0') *host = nullptr;
    return 0;
}

// Reads the scope text: 0, 1, 2, -1 when empty, or -2 when not valid.
int parse_scope(const char *s) {
    if (*s == '\0') return -1;
    if (strcasecmp(s, "base") == 0) return LDAP_SCOPE_BASE;
    if (strcasecmp(s, "one") == 0) return LDAP_SCOPE_ONELEVEL;
    if (strcasecmp(s, "sub") == 0) return LDAP_SCOPE_SUBTREE;
    return -2;
}

// Fails a parse: releases the partial record, returns the code.
int fail(LDAPURLDesc *lud, int rc) {
    ldap_free_urldesc(lud);
    return rc;
}

// Cuts the text at the first `sep`; returns what follows it, or null.
char *cut_at(char *s, char sep) {
    if (s == nullptr) return nullptr;
    char *p = strchr(s, sep);
    if (p == nullptr) return nullptr;
    *p = '\0';
    return p + 1;
}

}  // namespace

int ldap_url_prefix(const char **url, char **scheme, int *enclosed, int *secure) {
    if (scheme != nullptr) *scheme = nullptr;
    if (enclosed != nullptr) *enclosed = 0;
    if (secure != nullptr) *secure = 0;
    if (url == nullptr || *url == nullptr) return 0;

    const char *p = *url;
    int is_enclosed = 0;
    if (*p == '<') {
        is_enclosed = 1;
        ++p;
    }
    // strncasecmp stops at the terminator, so short texts are safe here.
    if (strncasecmp(p, "URL:", 4) == 0) p += 4;

    size_t scheme_len;
    int is_secure;
    if (strncasecmp(p, "ldap://", 7) == 0) {
        scheme_len = 4;
        is_secure = 0;
    } else if (strncasecmp(p, "ldaps://", 8) == 0) {
        scheme_len = 5;
        is_secure = 1;
    } else {
        return 0;
    }

    if (scheme != nullptr) *scheme = ldap_strndup(p, scheme_len);
    if (enclosed != nullptr) *enclosed = is_enclosed;
    if (secure != nullptr) *secure = is_secure;
    *url = p + scheme_len + 3;
    return 1;
}

int ldap_is_ldap_url(const char *url) { return ldap_url_prefix(&url, nullptr, nullptr, nullptr); }

int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_parse_internal(%s)\n", url != nullptr ? url : "NULL");
    if (ludpp == nullptr) return LDAP_PARAM_ERROR;
    *ludpp = nullptr;

    auto *lud = static_cast<LDAPURLDesc *>(ldap_calloc(1, sizeof(LDAPURLDesc)));
    if (lud == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: No memory for LDAPURLDesc\n");
        return LDAP_URL_ERR_MEMORY;
    }

    const char *rest = url;
    int enclosed = 0;
    int secure = 0;
    if (!ldap_url_prefix(&rest, &lud->lud_scheme, &enclosed, &secure)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: Not an LDAP URL\n");
        return fail(lud, LDAP_URL_ERR_NOT_LDAP);
    }
    if (lud->lud_scheme == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: No memory for copy of url\n");
        return fail(lud, LDAP_URL_ERR_MEMORY);
    }

    lud->lud_string = ldap_strdup(rest);
    if (lud->lud_string == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: No memory for copy of url\n");
        return fail(lud, LDAP_URL_ERR_MEMORY);
    }
    size_t len = strlen(lud->lud_string);
    if (enclosed && len > 0 && lud->lud_string[len - 1] == '>') lud->lud_string[len - 1] = '\0';
    lud->lud_scope = -1;

    // host[:port] / dn ? attrs ? scope ? filter (the filter keeps further "?").
    char *hostport = lud->lud_string;
    char *dn = cut_at(hostport, '/');
    char *attrs = cut_at(dn, '?');
    char *scope = cut_at(attrs, '?');
    char *filter = cut_at(scope, '?');

    char *host = nullptr;
    int rc = split_host_port(lud, hostport, secure, &host);
    if (rc != 0) return fail(lud, rc);

    if (scope != nullptr) {
        int s = parse_scope(scope);
        if (s == -2) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: bad scope=%s\n", scope);
            return fail(lud, LDAP_URL_ERR_BAD_SCOPE);
        }
        lud->lud_scope = s;
    }

    if (dn != nullptr && *dn != '\0') {
        url_decode(dn);
        if (*dn != '\0') {
            lud->lud_dn = ldap_strdup(dn);
            if (lud->lud_dn == nullptr) {
                LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: strdup for lud_dn failed\n");
                return fail(lud, LDAP_URL_ERR_MEMORY);
            }
        }
    }

    if (attrs != nullptr && *attrs != '\0') {
        rc = split_attrs(lud, attrs);
        if (rc != 0) return fail(lud, rc);
    }

    if (filter != nullptr && *filter != '\0') {
        url_decode(filter);
        if (*filter != '\0') {
            lud->lud_filter = ldap_strdup(filter);
            if (lud->lud_filter == nullptr) {
                LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: strdup for lud_filter failed\n");
                return fail(lud, LDAP_URL_ERR_MEMORY);
            }
        }
    }

    if (host != nullptr) {
        lud->lud_host = ldap_strdup(host);
        if (lud->lud_host == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse_internal: strdup for lud_host failed\n");
            return fail(lud, LDAP_URL_ERR_MEMORY);
        }
    }

    free(lud->lud_string);
    lud->lud_string = nullptr;
    *ludpp = lud;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_parse_internal: return(SUCCESS)\n");
    return 0;
}

int ldap_url_parse(const char *url, LDAPURLDesc **ludpp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_parse(%s)\n", url != nullptr ? url : "NULL");
    if (ludpp == nullptr) return LDAP_PARAM_ERROR;
    *ludpp = nullptr;

    LDAPURLDesc *lud = nullptr;
    int rc = ldap_url_parse_internal(url, &lud);
    if (rc != 0) return rc;

    if (lud->lud_port == LDAP_URL_PORT_UNSET)
        lud->lud_port = LDAP_PORT;
    else if (lud->lud_port == LDAP_URL_PORT_UNSET_SSL)
        lud->lud_port = LDAPS_PORT;
    if (lud->lud_scope == -1) lud->lud_scope = LDAP_SCOPE_BASE;
    if (lud->lud_filter == nullptr) {
        lud->lud_filter = ldap_strdup(DEFAULT_FILTER);
        if (lud->lud_filter == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_url_parse: strdup for default filter failed\n");
            ldap_free_urldesc(lud);
            return LDAP_URL_ERR_MEMORY;
        }
    }
    *ludpp = lud;
    return 0;
}

void ldap_free_urldesc(LDAPURLDesc *ludp) {
    if (ludp == nullptr) return;
    free(ludp->lud_scheme);
    free(ludp->lud_string);
    if (ludp->lud_attrs != nullptr) {
        for (char **a = ludp->lud_attrs; *a != nullptr; ++a) free(*a);
        free(ludp->lud_attrs);
    }
    free(ludp->lud_filter);
    free(ludp->lud_dn);
    free(ludp->lud_host);
    free(ludp);
}
