// LDAP URL parsing: fields, defaults, error codes and memory ownership.
#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "ldap_url.h"

namespace {

using Attrs = std::optional<std::vector<std::string>>;

// Expected fields as ldap_url_parse_internal leaves them (no defaults).
struct UrlCase {
    // The members after rc have defaults, so a row for a refused URL needs only its name, text and
    // code.
    const char *name;
    const char *url;
    int rc;
    const char *scheme = nullptr;
    const char *host = nullptr;
    // The internal parser reports a missing port as -1 for ldap and -2 for ldaps, which keeps it
    // apart from a port that was written but empty and reads as 0.
    int port = 0;
    const char *dn = nullptr;
    // No value means that lud_attrs must be null. That differs from a list holding empty names,
    // which is what a part made only of commas produces.
    Attrs attrs = std::nullopt;
    // -1 marks a scope that the URL did not give; 0, 1 and 2 are base, one and sub.
    int scope = -1;
    const char *filter = nullptr;
};

void expect_str(const char *what, const char *expected, const char *actual) {
    if (expected == nullptr) {
        // The text after the check is only built when the check fails, and then actual is not
        // null, so it can be printed.
        EXPECT_EQ(actual, nullptr) << what << " = \"" << actual << "\"";
    } else {
        // ASSERT leaves only this helper. The caller goes on to compare the remaining fields.
        ASSERT_NE(actual, nullptr) << what;
        EXPECT_STREQ(expected, actual) << what;
    }
}

void expect_attrs(const Attrs &expected, char **actual) {
    if (!expected) {
        EXPECT_EQ(actual, nullptr) << "lud_attrs";
        return;
    }
    ASSERT_NE(actual, nullptr) << "lud_attrs";
    std::vector<std::string> got;
    // The array ends with a null pointer. Empty names are kept as entries, so "a,,b" has to give
    // three of them.
    for (char **a = actual; *a != nullptr; ++a) got.emplace_back(*a);
    EXPECT_EQ(*expected, got);
}

// Checks one row against both parsers: the internal one leaves the markers,
// ldap_url_parse applies port 389/636, scope base and the default filter.
void check_row(const UrlCase &c) {
    SCOPED_TRACE(std::string(c.name) + ": " + (c.url ? c.url : "(null)"));
    // The row is written once, in the internal parser's terms, and the expected values are
    // adjusted below for the pass with defaults.
    for (bool with_defaults : {false, true}) {
        SCOPED_TRACE(with_defaults ? "ldap_url_parse" : "ldap_url_parse_internal");
        LDAPURLDesc *lud = reinterpret_cast<LDAPURLDesc *>(0x1);  // must be overwritten
        int rc = with_defaults ? ldap_url_parse(c.url, &lud) : ldap_url_parse_internal(c.url, &lud);
        ASSERT_EQ(c.rc, rc);
        if (rc != 0) {
            // On failure the out pointer must be null, so a caller has nothing to free and no
            // stale pointer to use.
            EXPECT_EQ(lud, nullptr);
            continue;
        }
        ASSERT_NE(lud, nullptr);
        int port = c.port;
        int scope = c.scope;
        const char *filter = c.filter;
        if (with_defaults) {
            if (port == -1) port = 389;
            if (port == -2) port = 636;
            if (scope == -1) scope = 0;
            if (filter == nullptr) filter = "(objectClass=*)";
        }
        expect_str("lud_scheme", c.scheme, lud->lud_scheme);
        expect_str("lud_host", c.host, lud->lud_host);
        EXPECT_EQ(port, lud->lud_port);
        expect_str("lud_dn", c.dn, lud->lud_dn);
        expect_attrs(c.attrs, lud->lud_attrs);
        EXPECT_EQ(scope, lud->lud_scope);
        expect_str("lud_filter", filter, lud->lud_filter);
        // This field is null after either parser, even though the source text is at hand.
        EXPECT_EQ(lud->lud_string, nullptr);
        ldap_free_urldesc(lud);
    }
}

using V = std::vector<std::string>;

TEST(UrlParse, FieldsAndCodes) {
    const UrlCase cases[] = {
        // Full URL and schemes.
        {"all parts", "ldap://dirhost:1389/o=corp?cn,mail?sub?(uid=j*)", 0, "ldap", "dirhost", 1389, "o=corp",
         V{"cn", "mail"}, 2, "(uid=j*)"},
        {"ldaps in capitals, host only", "LDAPS://dirhost", 0, "LDAPS", "dirhost", -2},
        {"mixed-case scheme kept", "LdAp://h/", 0, "LdAp", "h", -1},
        {"ldaps with port", "ldaps://h:1636/o=x", 0, "ldaps", "h", 1636, "o=x"},
        {"no slash, with port", "ldap://h:389", 0, "ldap", "h", 389},
        {"nothing after scheme", "ldap://", 0, "ldap", nullptr, -1},
        {"no host, DN only", "ldap:///o=x", 0, "ldap", nullptr, -1, "o=x"},

        // Enclosed and URL: prefixed forms.
        {"enclosed with URL: prefix", "<URL:ldap://h/o=x>", 0, "ldap", "h", -1, "o=x"},
        {"enclosed, lower-case url: prefix", "<url:ldap://h/o=x>", 0, "ldap", "h", -1, "o=x"},
        {"enclosed without prefix", "<ldap://h/o=x>", 0, "ldap", "h", -1, "o=x"},
        {"enclosed, no closing bracket", "<ldap://h/o=x", 0, "ldap", "h", -1, "o=x"},
        {"URL: prefix, not enclosed", "URL:ldap://h/o=x", 0, "ldap", "h", -1, "o=x"},
        {"closing bracket kept when not enclosed", "ldap://h/o=x>", 0, "ldap", "h", -1, "o=x>"},
        {"enclosed filter loses only the bracket",
         "<ldap://h/o=x??"
         "?(cn=a)>",
         0, "ldap", "h", -1, "o=x", std::nullopt, -1, "(cn=a)"},

        // Bracketed addresses.
        {"IPv6 with port", "ldap://[fe80::1]:3890/o=x", 0, "ldap", "fe80::1", 3890, "o=x"},
        {"IPv6 without port", "ldap://[::1]/", 0, "ldap", "::1", -1},
        {"IPv6 over ldaps", "ldaps://[::1]", 0, "ldaps", "::1", -2},
        {"bracketed address not decoded", "ldap://[fe80::1%25eth0]:389/", 0, "ldap", "fe80::1%25eth0", 389},
        {"IPv4 in brackets", "ldap://[127.0.0.1]:10389/", 0, "ldap", "127.0.0.1", 10389},

        // Ports.
        {"letter in port", "ldap://dirhost:38a9/", LDAP_INVALID_SYNTAX},
        {"negative port", "ldap://h:-1/", LDAP_INVALID_SYNTAX},
        {"empty port reads 0", "ldap://dirhost:/", 0, "ldap", "dirhost", 0},
        {"largest port", "ldap://h:65535/", 0, "ldap", "h", 65535},
        {"port beyond 16 bits", "ldap://h:65536/", LDAP_INVALID_SYNTAX},
        {"port overflowing int", "ldap://h:99999999999999999999/", LDAP_INVALID_SYNTAX},
        {"bad port after brackets", "ldap://[::1]:x/", LDAP_INVALID_SYNTAX},
        {"port without host", "ldap://:1389/o=x", 0, "ldap", nullptr, 1389, "o=x"},

        // Scopes.
        {"scope base", "ldap://h/o=x??base", 0, "ldap", "h", -1, "o=x", std::nullopt, 0},
        {"scope ONE", "ldap://h/o=x??ONE", 0, "ldap", "h", -1, "o=x", std::nullopt, 1},
        {"scope Sub", "ldap://h/o=x??Sub", 0, "ldap", "h", -1, "o=x", std::nullopt, 2},
        {"scope onelevel", "ldap://h/o=x??onelevel", LDAP_URL_ERR_BAD_SCOPE},
        {"scope subtree", "ldap://h/o=x??subtree?(a=b)", LDAP_URL_ERR_BAD_SCOPE},
        {"escaped scope not decoded", "ldap://h/o=x??%73ub", LDAP_URL_ERR_BAD_SCOPE},

        // Attributes.
        {"one attribute", "ldap://h/o=x?cn", 0, "ldap", "h", -1, "o=x", V{"cn"}},
        {"empty middle attribute", "ldap://h/o=x?a,,b", 0, "ldap", "h", -1, "o=x", V{"a", "", "b"}},
        {"trailing comma", "ldap://h/o=x?a,", 0, "ldap", "h", -1, "o=x", V{"a", ""}},
        {"only commas", "ldap://h/?,,", 0, "ldap", "h", -1, nullptr, V{"", "", ""}},
        {"escaped comma and question mark", "ldap://h/?x%2Cy,%3F", 0, "ldap", "h", -1, nullptr, V{"x,y", "?"}},

        // Filters.
        {"further question marks belong to the filter", "ldap://h/o=x?cn?sub?(a=b)?x-ext", 0, "ldap", "h", -1, "o=x",
         V{"cn"}, 2, "(a=b)?x-ext"},
        {"filter decoded",
         "ldap://h/o=x??"
         "?(cn=a%20b)",
         0, "ldap", "h", -1, "o=x", std::nullopt, -1, "(cn=a b)"},
        {"empty parts", "ldap://h/???", 0, "ldap", "h", -1},
        {"empty DN with attrs", "ldap://h/?cn", 0, "ldap", "h", -1, nullptr, V{"cn"}},

        // %-escapes.
        {"escaped comma in DN", "ldap:///o=a%2Cb", 0, "ldap", nullptr, -1, "o=a,b"},
        {"lower-case hex", "ldap:///o=a%2cb", 0, "ldap", nullptr, -1, "o=a,b"},
        {"escaped slash and question mark in DN", "ldap://h/cn=a%2Fb%3Fc,o=x", 0, "ldap", "h", -1, "cn=a/b?c,o=x"},
        {"lone % at end of DN dropped", "ldap:///o=x%", 0, "ldap", nullptr, -1, "o=x"},
        {"one digit at end of DN dropped", "ldap:///o=x%4", 0, "ldap", nullptr, -1, "o=x"},
        {"DN of only a lone %", "ldap://h/%", 0, "ldap", "h", -1},
        {"non-hex digits count as letters", "ldap:///o=%zz", 0, "ldap", nullptr, -1, "o=S"},
        {"digits below the letters wrap", "ldap:///o=%!!", 0, "ldap", nullptr, -1, "o=j"},
        {"host decoded", "ldap://my%2Dhost:1/", 0, "ldap", "my-host", 1},
        {"high byte", "ldap:///cn=%C3%A9", 0, "ldap", nullptr, -1, "cn=\xC3\xA9"},

        // Not LDAP URLs.
        {"other scheme", "http://h/o=x", LDAP_URL_ERR_NOT_LDAP},
        {"empty text", "", LDAP_URL_ERR_NOT_LDAP},
        {"null text", nullptr, LDAP_URL_ERR_NOT_LDAP},
        {"single slash", "ldap:/h/", LDAP_URL_ERR_NOT_LDAP},
        {"ldapi scheme", "ldapi://h/", LDAP_URL_ERR_NOT_LDAP},
        {"lone bracket", "<", LDAP_URL_ERR_NOT_LDAP},
        {"prefix only", "URL:", LDAP_URL_ERR_NOT_LDAP},
        {"leading space", " ldap://h/", LDAP_URL_ERR_NOT_LDAP},
        {"truncated scheme", "ldap", LDAP_URL_ERR_NOT_LDAP},
    };
    // A failed ASSERT ends only the row it occurs in, so the rows after it are still checked.
    for (const UrlCase &c : cases) check_row(c);
}

// Each part is far longer than a typical fixed buffer, so truncation or a length limit would show
// as a mismatch.
TEST(UrlParse, VeryLongUrl) {
    std::string dn(100000, 'a');
    std::string attrs;
    // Gives attr0,attr1 and so on up to attr1999. The comma goes before every name but the first,
    // so there is no empty entry at the end.
    for (int i = 0; i < 2000; ++i) attrs += (i ? ",attr" : "attr") + std::to_string(i);
    std::string filter = "(cn=" + std::string(50000, 'f') + ")";
    std::string host(5000, 'h');
    std::string url = "ldap://" + host + ":389/cn=" + dn + "?" + attrs + "?one?" + filter;

    LDAPURLDesc *lud = nullptr;
    // ASSERT is needed because lud is dereferenced right below and stays null on failure.
    ASSERT_EQ(0, ldap_url_parse(url.c_str(), &lud));
    EXPECT_EQ(host, lud->lud_host);
    EXPECT_EQ(389, lud->lud_port);
    EXPECT_EQ("cn=" + dn, lud->lud_dn);
    int n = 0;
    // Each name carries its index, so this checks the order as well as the content, and n ends up
    // as the count.
    for (char **a = lud->lud_attrs; *a != nullptr; ++a, ++n) EXPECT_EQ("attr" + std::to_string(n), *a);
    EXPECT_EQ(2000, n);
    EXPECT_EQ(1, lud->lud_scope);
    EXPECT_EQ(filter, lud->lud_filter);
    ldap_free_urldesc(lud);
}

// Escapes cut at every position of the text never read past its end.
TEST(UrlParse, TruncatedAtEveryPosition) {
    // Packs brackets, prefix, port, escapes in several parts, an attribute list, a scope and a
    // filter into one text, so that the cuts fall inside each of these.
    const std::string full = "<URL:ldaps://[fe80::1%25]:636/cn=%41%2c,o=x?a%2Cb,c?SUB?(cn=%2A)>";
    // The range includes both ends: length 0 is the empty text and full.size() is the uncut URL.
    for (size_t len = 0; len <= full.size(); ++len) {
        std::string cut = full.substr(0, len);
        SCOPED_TRACE(cut);
        LDAPURLDesc *lud = nullptr;
        // Some cuts are still valid URLs and others are not, so no particular code is expected.
        // What must hold is the contract: a descriptor on 0, and null with any other code.
        int rc = ldap_url_parse(cut.c_str(), &lud);
        if (rc == 0) {
            ASSERT_NE(lud, nullptr);
            ldap_free_urldesc(lud);
        } else {
            EXPECT_EQ(lud, nullptr);
        }
    }
}

TEST(UrlParse, NullOutPointerAndNullFree) {
    // A null out pointer is reported as a parameter error although the URL itself is valid. Both
    // entry points have to check it.
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_url_parse("ldap://h/", nullptr));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_url_parse_internal("ldap://h/", nullptr));
    // Freeing null must simply return, so cleanup code may call it without a test.
    ldap_free_urldesc(nullptr);
}

// The prefix scan on its own: it finds the scheme, notes an opening bracket and moves the position
// past "://". At most one URL: prefix is skipped, so a doubled one is not an LDAP URL.
TEST(UrlPrefix, Flags) {
    struct Row {
        const char *text;
        int is_url;
        const char *scheme;
        int enclosed;
        // Set for ldaps in any letter case, while the scheme text itself keeps the case it was
        // written in.
        int secure;
        const char *rest;  // what follows "://"
    } rows[] = {
        {"ldap://h/o=x", 1, "ldap", 0, 0, "h/o=x"},
        {"LDAPS://h", 1, "LDAPS", 0, 1, "h"},
        {"<URL:ldaps://h>", 1, "ldaps", 1, 1, "h>"},
        {"<ldap://", 1, "ldap", 1, 0, ""},
        {"url:Ldap://x", 1, "Ldap", 0, 0, "x"},
        {"ldap:h", 0, nullptr, 0, 0, nullptr},
        {"URL:URL:ldap://h", 0, nullptr, 0, 0, nullptr},
        {"", 0, nullptr, 0, 0, nullptr},
        {nullptr, 0, nullptr, 0, 0, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(null)");
        // A separate copy, because the call moves the pointer and r.text is needed again for the
        // later checks.
        const char *p = r.text;
        // The outputs start with values no result can have, so an output that was not written is
        // noticed. Rows that are not URLs must also reset them, to null, 0 and 0.
        char *scheme = reinterpret_cast<char *>(0x1);
        int enclosed = -1;
        int secure = -1;
        ASSERT_EQ(r.is_url, ldap_url_prefix(&p, &scheme, &enclosed, &secure));
        EXPECT_EQ(r.is_url, ldap_is_ldap_url(r.text));
        EXPECT_EQ(r.enclosed, enclosed);
        EXPECT_EQ(r.secure, secure);
        if (r.is_url) {
            ASSERT_NE(scheme, nullptr);
            EXPECT_STREQ(r.scheme, scheme);
            EXPECT_STREQ(r.rest, p);
        } else {
            EXPECT_EQ(scheme, nullptr);
            // This compares the addresses and not the text: on refusal the caller's pointer must
            // not have moved past a bracket or prefix.
            EXPECT_EQ(r.text, p);  // position unchanged
        }
        // The scheme is a heap copy that belongs to the caller. For the refused rows it is null,
        // which free() accepts.
        free(scheme);
        // The optional outputs may all be omitted.
        p = r.text;
        // The position was set back first, since the earlier call had moved it past the scheme.
        EXPECT_EQ(r.is_url, ldap_url_prefix(&p, nullptr, nullptr, nullptr));
    }
}

}  // namespace
