// Distinguished names: parsing into RDNs and assertions (both ordering
// modes, every parse code), the escaped string form and its round trip,
// exploding DNs and RDNs, DNS-style names and the user-friendly form.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_dn.h"
#include "ldap_entry.h"
#include "trace_child.h"

namespace {

using Ava = std::pair<std::string, std::string>;  // type, value (all bytes)
using Rdns = std::vector<std::vector<Ava>>;

// Copies the library's linked lists into nested vectors that compare with ==, and checks both
// stored counts against the lists actually walked. A wrong rdn_count or dn_count therefore fails
// every test that parses through this helper, not just one aimed at the counts.
Rdns rdns_of(const LDAPParsedDN *pdn) {
    Rdns out;
    for (const LDAPParsedRDN *r = pdn->dn_rdns; r != nullptr; r = r->rdn_next) {
        std::vector<Ava> avas;
        // The type is read as a C string, but the value is taken by its length, because a value
        // may hold zero bytes: "cn=a\00b" must give three bytes, not one.
        for (const LDAPAVA *a = r->rdn_avas; a != nullptr; a = a->ava_next)
            avas.emplace_back(a->ava_type, std::string(a->ava_value, a->ava_value_len));
        EXPECT_EQ(static_cast<std::size_t>(r->rdn_count), avas.size());
        out.push_back(std::move(avas));
    }
    EXPECT_EQ(static_cast<std::size_t>(pdn->dn_count), out.size());
    return out;
}

struct Parsed {
    // A value unlike any parse code in the tables, so a parse that forgets to store its result
    // cannot pass for success or for an expected error.
    int code = 4711;
    Rdns rdns;
    std::string string_form;
};

// Parses, copies everything out and frees the library's structure, so callers hold plain values
// with no ownership. A rejected name must still yield a structure and a non-null string; the error
// shows in the code and in an empty string form.
Parsed parse(const std::string &dn, int mode = LDAP_DN_ORDER_TEXT) {
    Parsed p;
    LDAPParsedDN *pdn = ldap_parse_dn(dn.c_str(), mode, &p.code);
    EXPECT_NE(pdn, nullptr);
    // EXPECT lets the test go on after a failure, and ASSERT cannot be used in a function that
    // returns a value, so the null case needs its own exit before the dereference below.
    if (pdn == nullptr) return p;
    p.rdns = rdns_of(pdn);
    EXPECT_NE(pdn->dn_string, nullptr);
    if (pdn->dn_string != nullptr) p.string_form = pdn->dn_string;
    // The free call takes the address of the pointer because it also clears it, which the next
    // check relies on.
    ldap_free_parsed_dn(&pdn);
    EXPECT_EQ(pdn, nullptr);
    return p;
}

// Takes ownership: the array is freed here, so a caller must not free or reuse it. A null array
// and an empty one both give an empty vector; a test that must tell them apart has to check the
// pointer first.
std::vector<std::string> strings(char **vals) {
    std::vector<std::string> out;
    for (char **v = vals; v != nullptr && *v != nullptr; ++v) out.emplace_back(*v);
    ldap_value_free(vals);
    return out;
}

// Each row gives the text, the decoded assertions and the normalized string form. Normalizing
// turns ';' into ',', drops blanks around separators and replaces quotation marks with escapes:
// cn="Smith, John" comes back as cn=Smith\, John. In a '#' value the hex pairs are an encoded
// string: 04 is the tag, 02 the length, and 48 69 the content "Hi".
TEST(DnParse, AcceptedNames) {
    struct Row {
        const char *dn;
        Rdns rdns;
        const char *string_form;
    } rows[] = {
        {"cn=John Smith, o=Acme,c=US",
         {{{"cn", "John Smith"}}, {{"o", "Acme"}}, {{"c", "US"}}},
         "cn=John Smith,o=Acme,c=US"},
        {"cn=a+sn=b,o=x", {{{"cn", "a"}, {"sn", "b"}}, {{"o", "x"}}}, "cn=a+sn=b,o=x"},
        {"UID=jsmith,DC=example,DC=net",
         {{{"UID", "jsmith"}}, {{"DC", "example"}}, {{"DC", "net"}}},
         "UID=jsmith,DC=example,DC=net"},
        // Inner blanks are kept, blanks around the value dropped.
        {"OU=Sales + CN=J.  Smith ,DC=example",
         {{{"OU", "Sales"}, {"CN", "J.  Smith"}}, {{"DC", "example"}}},
         "OU=Sales+CN=J.  Smith,DC=example"},
        {"CN=James \\\"Jim\\\" Smith\\, III,DC=net",
         {{{"CN", "James \"Jim\" Smith, III"}}, {{"DC", "net"}}},
         "CN=James \\\"Jim\\\" Smith\\, III,DC=net"},
        {"CN=Before\\0dAfter", {{{"CN", "Before\rAfter"}}}, "CN=Before\rAfter"},
        {"CN=Lu\\C4\\8Di\\C4\\87", {{{"CN", "Lu\xC4\x8Di\xC4\x87"}}}, "CN=Lu\xC4\x8Di\xC4\x87"},
        {"cn=\xC3\xA9t\xC3\xA9", {{{"cn", "\xC3\xA9t\xC3\xA9"}}}, "cn=\xC3\xA9t\xC3\xA9"},
        {"cn=a;o=b; c=d", {{{"cn", "a"}}, {{"o", "b"}}, {{"c", "d"}}}, "cn=a,o=b,c=d"},
        {"cn=a,", {{{"cn", "a"}}}, "cn=a"},
        {"cn=\"Smith, John\",o=x", {{{"cn", "Smith, John"}}, {{"o", "x"}}}, "cn=Smith\\, John,o=x"},
        {"cn=\"abc", {{{"cn", "abc"}}}, "cn=abc"},  // unclosed quotation runs to the end
        {"cn=\"a\" ,o=x", {{{"cn", "a"}}, {{"o", "x"}}}, "cn=a,o=x"},
        {"cn=a\\20b", {{{"cn", "a b"}}}, "cn=a b"},
        {"cn=\\ a\\ ", {{{"cn", " a "}}}, "cn=\\ a\\ "},
        {"cn=\\ ", {{{"cn", " "}}}, "cn=\\ "},
        {"cn=abc  ,o=x", {{{"cn", "abc"}}, {{"o", "x"}}}, "cn=abc,o=x"},
        {"cn=a\\\\ ,o=x", {{{"cn", "a\\"}}, {{"o", "x"}}}, "cn=a\\\\,o=x"},
        {"cn=\\#1,o=\\<\\>\\=\\;\\+", {{{"cn", "#1"}}, {{"o", "<>=;+"}}}, "cn=\\#1,o=\\<\\>\\=\\;\\+"},
        {"cn=a#b", {{{"cn", "a#b"}}}, "cn=a#b"},
        {"1.3.6.1.4.1.1466.0=#04024869", {{{"1.3.6.1.4.1.1466.0", "Hi"}}}, "1.3.6.1.4.1.1466.0=Hi"},
        {"cn=#04024869 ,o=x", {{{"cn", "Hi"}}, {{"o", "x"}}}, "cn=Hi,o=x"},
        {"cn=#0481024869", {{{"cn", "Hi"}}}, "cn=Hi"},  // long-form length, skipped
        {"cn=#0405", {{{"cn", ""}}}, "cn=\"\""},        // length not checked against the content
        {"cn=#04024869a", {{{"cn", "Hi"}}}, "cn=Hi"},   // half a pair at the end is dropped
        {"cn=#04022C00", {{{"cn", std::string(",\0", 2)}}}, "cn=\\,\\00"},
        {"cn=a\\00b", {{{"cn", std::string("a\0b", 3)}}}, "cn=a\\00b"},
        {"cn=a\\0A", {{{"cn", "a\n"}}}, "cn=a\\0A"},
        {"cn=a\\4", {{{"cn", "a"}}}, "cn=a"},  // unfinished escapes at the end are dropped
        {"cn=a\\", {{{"cn", "a"}}}, "cn=a"},
        {"cn=  ", {{{"cn", ""}}}, "cn=\"\""},
        {"cn=\"\"", {{{"cn", ""}}}, "cn=\"\""},
        {"OID.2.5.4.3=x, 2.5.4.3 = y", {{{"OID.2.5.4.3", "x"}}, {{"2.5.4.3", "y"}}}, "OID.2.5.4.3=x,2.5.4.3=y"},
        {"QUARN-KerberosName=u@R,c-1=v", {{{"quarn-kn", "u@R"}}, {{"c-1", "v"}}}, "quarn-kn=u@R,c-1=v"},
        {" \tcn\t =\n a", {{{"cn", "a"}}}, "cn=a"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.dn);
        Parsed p = parse(r.dn);
        EXPECT_EQ(p.code, 0);
        // The values here are unescaped, while the string form below carries the escapes, so
        // decoding and re-encoding are checked separately.
        EXPECT_EQ(p.rdns, r.rdns);
        EXPECT_EQ(p.string_form, r.string_form);
    }
}

// The RDN in which the error occurs is discarded whole, even if one of its assertions was
// complete; those before it stay. "o=x,o=y,cn=>a" gives code 6 with two RDNs left, while "cn=a+"
// gives code 1 with none. The string form is empty whatever was kept.
TEST(DnParse, RejectedNamesKeepTheRdnsBefore) {
    struct Row {
        const char *dn;
        int code;
        int rdns_before;
    } rows[] = {
        {"cn=", -1, 0},
        {"o=x,cn=", -1, 1},
        {"cn=,o=x", 6, 0},
        {"cn=+sn=b", 6, 0},
        {"cn=a=b", 6, 0},
        {"cn=a<b", 6, 0},
        {"cn=a\"b", 6, 0},
        {"o=x,o=y,cn=>a", 6, 2},
        {"cn=\"a\"x,o=y", 9, 0},
        {"cn=a\\q", 2, 0},
        {"cn=\\4x", 3, 0},
        {"cn=a\\ b", 1, 0},
        {"cn=\"a\\ b\"", 1, 0},
        {"cn=#02024869", 1, 0},  // not an OCTET STRING
        {"cn=#G", 4, 0},
        {"cn=#0G", 3, 0},
        {"cn=#041", 1, 0},
        {"cn=#04", 1, 0},
        {"cn=#", 1, 0},
        {"cn=#0485000000000041", 1, 0},  // five length octets
        {"cn=#048200", 1, 0},            // length cut short
        {"cn=#0402 41x", 9, 0},
        {"cn=#04\\41", 4, 0},
        {"1..2=x", 7, 0},
        {"oid.x=y", 7, 0},
        {"cn x=y", 1, 0},
        {"cn_x=y", 1, 0},
        {"2a=y", 1, 0},
        {"=x", 1, 0},
        {"cn", 1, 0},
        {"cn ", 1, 0},
        {"cn=a+", 1, 0},
        {"cn=a,,o=x", 1, 1},
        {" ", 1, 0},
        {"o=x,-cn=y", 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.dn);
        Parsed p = parse(r.dn);
        EXPECT_EQ(p.code, r.code);
        EXPECT_EQ(p.rdns.size(), static_cast<std::size_t>(r.rdns_before));
        EXPECT_EQ(p.string_form, "");
    }
}

TEST(DnParse, NullAndEmptyTextLeaveTheCodeAlone) {
    // The cast gives both list elements one type; a bare nullptr beside a string literal would not
    // let the loop deduce it.
    for (const char *dn : {static_cast<const char *>(nullptr), ""}) {
        int code = 4711;
        LDAPParsedDN *pdn = ldap_parse_dn(dn, LDAP_DN_ORDER_TEXT, &code);
        ASSERT_NE(pdn, nullptr);
        // Neither text counts as an error or as a parsed name: the caller's variable keeps its old
        // value, so callers must initialize it before the call.
        EXPECT_EQ(code, 4711);
        EXPECT_EQ(pdn->dn_count, 0);
        EXPECT_EQ(pdn->dn_rdns, nullptr);
        ASSERT_NE(pdn->dn_string, nullptr);
        EXPECT_STREQ(pdn->dn_string, "");
        EXPECT_EQ(pdn->dn_upper, nullptr);
        ldap_free_parsed_dn(&pdn);
        // Unlike the parser, which returns an empty structure here, the functions built for
        // exploding and display return null.
        EXPECT_EQ(ldap_explode_dn(dn, 0), nullptr);
        EXPECT_EQ(ldap_explode_rdn(dn, 0), nullptr);
        EXPECT_EQ(ldap_dn2ufn(dn), nullptr);
    }
    // Freeing accepts both a pointer to null and a null argument.
    LDAPParsedDN *none = nullptr;
    ldap_free_parsed_dn(&none);
    ldap_free_parsed_dn(nullptr);
    LDAPParsedDN *no_code = ldap_parse_dn("cn=a<", LDAP_DN_ORDER_TEXT, nullptr);  // the code may be omitted
    ASSERT_NE(no_code, nullptr);
    EXPECT_EQ(no_code->dn_count, 0);
    ldap_free_parsed_dn(&no_code);
}

TEST(DnParse, UpperCaseForm) {
    int code = -5;
    // The escaped pairs are in lower-case hex and decode to the two bytes C3 A9. The upper-case
    // form changes ASCII letters in types and values but leaves those two bytes as they are.
    LDAPParsedDN *pdn = ldap_parse_dn("cn=Abc\\,d+sn=x,o=\\c3\\a9", LDAP_DN_ORDER_TEXT, &code);
    ASSERT_NE(pdn, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(pdn->dn_string, "cn=Abc\\,d+sn=x,o=\xC3\xA9");
    EXPECT_STREQ(pdn->dn_upper, "CN=ABC\\,D+SN=X,O=\xC3\xA9");
    ldap_free_parsed_dn(&pdn);

    // The first RDN parses and the second fails, yet neither string holds a partial "cn=a". The
    // upper-case form is an empty string here, whereas null or empty text leaves it null.
    pdn = ldap_parse_dn("cn=a,o=a<", LDAP_DN_ORDER_TEXT, &code);  // a failure: both forms empty
    ASSERT_NE(pdn, nullptr);
    EXPECT_STREQ(pdn->dn_string, "");
    ASSERT_NE(pdn->dn_upper, nullptr);
    EXPECT_STREQ(pdn->dn_upper, "");
    ldap_free_parsed_dn(&pdn);
}

// Sorting works inside each RDN and leaves the RDNs themselves in place, since their order is part
// of the name's meaning: the "cn+sn" RDN stays ahead of "c+o" although "c" sorts first.
TEST(DnParse, SortedModeOrdersEachRdn) {
    Parsed p = parse("sn=b+cn=a,o=z+c=y", LDAP_DN_ORDER_SORTED);
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.rdns, (Rdns{{{"cn", "a"}, {"sn", "b"}}, {{"c", "y"}, {"o", "z"}}}));
    EXPECT_EQ(p.string_form, "cn=a+sn=b,c=y+o=z");
    // Equal types order by value; pairs equal without regard to case keep
    // their text order.
    p = parse("cn=B+CN=a+cn=A+cn=b", LDAP_DN_ORDER_SORTED);
    // Ignoring case, the types are all equal and the values rank a, A before B, b. CN=a came
    // before cn=A in the text and cn=B before cn=b, so each pair keeps that order; a sort that is
    // not stable could swap them.
    EXPECT_EQ(p.rdns, (Rdns{{{"CN", "a"}, {"cn", "A"}, {"cn", "B"}, {"cn", "b"}}}));
    // The default text mode leaves the assertions as written.
    EXPECT_EQ(parse("sn=b+cn=a").rdns, (Rdns{{{"sn", "b"}, {"cn", "a"}}}));
}

// The string form parses back into the same assertions: specials, blanks at
// either end, zero bytes and every other byte at every position.
TEST(DnParse, StringFormRoundTrips) {
    std::vector<std::string> dns = {
        "cn=\\ \\ ,o=\\  \\ ", "cn=\\#\\\"x\\\\,o=a\\+b", "cn=\\00\\00", "cn=#04030041FF", "cn=\\09x\\0a,o=x \\09",
        "cn=\"\\ a, b;c\"",    "OID.1.2=\\3D+2.5=#0400",
    };
    static const char digits[] = "0123456789ABCDEF";
    // Builds a name from raw bytes through the '#' form, which needs no escaping and so does not
    // depend on the rules under test. The bytes "x," give cn=#0402782C+sn=x. The length is written
    // as one octet, so the input must stay below 128 bytes; the longest used here is three.
    auto hex_dn = [&](const std::string &bytes) {
        std::string dn = "cn=#04";
        dn += digits[(bytes.size() >> 4) & 0xF];
        dn += digits[bytes.size() & 0xF];
        // The bytes must be unsigned: with a signed char, values from 0x80 up would shift to a
        // negative index into the digits.
        for (unsigned char c : bytes) {
            dn += digits[c >> 4];
            dn += digits[c & 0xF];
        }
        return dn + "+sn=x";
    };
    // The counter is an int because an unsigned char would wrap to 0 after 255 and the loop would
    // not end.
    for (int b = 0; b < 256; ++b) {
        std::string c(1, static_cast<char>(b));
        // Six shapes put the byte alone, doubled, first, last, in the middle and tripled, since
        // blanks and '#' need escaping in some positions but not in others. With 256 bytes that
        // adds 1536 names.
        for (const std::string &v : {c, c + c, c + "x", "x" + c, "x" + c + "y", c + c + c}) dns.push_back(hex_dn(v));
    }
    for (const std::string &dn : dns) {
        SCOPED_TRACE(dn);
        for (int mode : {LDAP_DN_ORDER_TEXT, LDAP_DN_ORDER_SORTED}) {
            Parsed first = parse(dn, mode);
            ASSERT_EQ(first.code, 0);
            // The second parse reads the generated string, not the original text, which may be
            // spelled differently. Equal assertions show that nothing was lost, and an equal
            // string shows that the form is already stable after one pass.
            Parsed again = parse(first.string_form, mode);
            EXPECT_EQ(again.code, 0) << first.string_form;
            EXPECT_EQ(again.rdns, first.rdns) << first.string_form;
            EXPECT_EQ(again.string_form, first.string_form);
        }
    }
}

TEST(DnExplode, DnsRdnAndUserFriendlyForms) {
    struct Row {
        const char *dn;
        // The "types" columns are the results with flag 0, which keeps "type=", and the "values"
        // columns those with flag 1, which drops it. Exploding a DN gives one string per RDN with
        // escapes kept; exploding an RDN splits the first RDN into its assertions and gives raw
        // values, so the same name yields "Smith\, John" in one and "Smith, John" in the other.
        std::vector<std::string> dn_types, dn_values, rdn_types, rdn_values;
        const char *ufn;
    } rows[] = {
        {"cn=a+sn=b,o=x", {"cn=a+sn=b", "o=x"}, {"a+b", "x"}, {"cn=a", "sn=b"}, {"a", "b"}, "a+b,x"},
        {"cn=\"Smith, John\";o=x",
         {"cn=Smith\\, John", "o=x"},
         {"Smith\\, John", "x"},
         {"cn=Smith, John"},
         {"Smith, John"},
         "Smith\\, John,x"},
        {"cn=\\ ,o=#04024869", {"cn=\\ ", "o=Hi"}, {"\\ ", "Hi"}, {"cn= "}, {" "}, "\\ ,Hi"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.dn);
        EXPECT_EQ(strings(ldap_explode_dn(r.dn, 0)), r.dn_types);
        EXPECT_EQ(strings(ldap_explode_dn(r.dn, 1)), r.dn_values);
        EXPECT_EQ(strings(ldap_explode_rdn(r.dn, 0)), r.rdn_types);
        EXPECT_EQ(strings(ldap_explode_rdn(r.dn, 1)), r.rdn_values);
        char *ufn = ldap_dn2ufn(r.dn);
        ASSERT_NE(ufn, nullptr);
        EXPECT_STREQ(ufn, r.ufn);
        ldap_memfree(ufn);
    }
    // In the last name the first RDN is good and the error comes later. Exploding the RDN still
    // fails, so the whole text has to parse even when just its first part is wanted.
    for (const char *bad : {"cn=a=b", "cn=", "o=x,cn=a\\q"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ldap_explode_dn(bad, 0), nullptr);
        EXPECT_EQ(ldap_explode_rdn(bad, 1), nullptr);
        EXPECT_EQ(ldap_dn2ufn(bad), nullptr);
    }
}

// Names are split at '.' and '@' and empty pieces are dropped, so "..a@@b." gives "a" and "b", and
// ".@." counts as DNS-style with no pieces. A '=' or ',' in the text, or empty text, makes the
// test answer 0.
TEST(DnExplode, DnsStyleNames) {
    struct Row {
        const char *text;
        int is_dns;
        std::vector<std::string> pieces;
    } rows[] = {
        {"one.two.three", 1, {"one", "two", "three"}},
        {"user@example.com", 1, {"user", "example", "com"}},
        {"..a@@b.", 1, {"a", "b"}},
        {".@.", 1, {}},
        {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q",
         1,
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q"}},
        {"cn=a", 0, {"cn=a"}},
        {"a,b", 0, {"a,b"}},
        {"", 0, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ldap_is_dns_name(r.text), r.is_dns);
        char **pieces = ldap_explode_dns_name(r.text);
        // An array comes back for names that are not DNS-style too, even for empty text; of the
        // inputs here, null alone gives null.
        ASSERT_NE(pieces, nullptr);
        // The array has to be freed once on either path: strings() does it in this branch, and the
        // other one frees it directly.
        if (r.is_dns == 1) {
            EXPECT_EQ(strings(pieces), r.pieces);
            // A DNS-style name has no RDNs, so exploding it as a DN falls back to the same pieces,
            // and the user-friendly form is the text unchanged.
            EXPECT_EQ(strings(ldap_explode_dn(r.text, 0)), r.pieces);
            char *ufn = ldap_dn2ufn(r.text);
            ASSERT_NE(ufn, nullptr);
            EXPECT_STREQ(ufn, r.text);
            ldap_memfree(ufn);
        } else {
            ldap_value_free(pieces);
        }
    }
    EXPECT_EQ(ldap_explode_dns_name(nullptr), nullptr);
    EXPECT_EQ(ldap_explode_rdn("one.two", 0), nullptr);  // no DNS-style test for an RDN
}

// Failures are traced at the flow and warning levels, the scanners' steps at
// the names level; tracing every character must not disturb the parse.
TEST(DnParse, TracesFailuresAndSteps) {
    // The body reports by return value: an empty string means success, and anything else describes
    // the first problem found.
    EXPECT_IN_FRESH_PROCESS([]() -> std::string {
        // Shared by all three parses. The first sets 6, the empty text leaves that alone, and the
        // last sets 7, which is the value compared at the end.
        int code = 0;
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}}, [&] {
            LDAPParsedDN *pdn = ldap_parse_dn("o=x,cn=a<b", LDAP_DN_ORDER_TEXT, &code);
            ldap_free_parsed_dn(&pdn);
            pdn = ldap_parse_dn("", LDAP_DN_ORDER_TEXT, &code);
            ldap_free_parsed_dn(&pdn);
            pdn = ldap_parse_dn("oid.x=1", LDAP_DN_ORDER_TEXT, &code);
            ldap_free_parsed_dn(&pdn);
        });
        // The messages come from different parses: code 6 from "cn=a<b", the NULL value from the
        // empty text, and code 7 from "oid.x=1". Each is searched for in the whole trace, so their
        // order is not checked.
        for (const char *want :
             {"Start in state B4TYPE.", "State tx INIDENT -> TYPEDONE.", "Parsed DN element 1.",
              "End of DN component, found ,.", "BAD RDN value, code=6.", "Bad DN o=x,cn=a<b.", "NULL DN value.",
              "Found bad type spec, bad oid x not digit.", "BAD RDN type, code=7."})
            if (trace.find(want) == std::string::npos) return std::string("missing: ") + want;
        return code == LDAP_DN_BAD_OID ? "" : "wrong code";
    });
}

}  // namespace
