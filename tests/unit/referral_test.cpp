// The self-contained parts of referral chasing: re-encoding a referred
// request, the referral text, version-2 referral texts, URL vectors, the
// response types of requests and the rules for referred servers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ber.h"
#include "ldap_bind.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_handle.h"
#include "ldap_int.h"
#include "ldap_referrals.h"
#include "ldap_url.h"
#include "offline_handle.h"

namespace {

using Writer = std::function<void(BerElement *, int msgid)>;

std::string bytes_of(BerElement *ber) {
    return std::string(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));
}

// Encodes one request: `body` writes from the envelope up to (not including)
// the controls, which follow, and the envelope is closed.
BerElement *request(int msgid, const Writer &body, LDAPControl **ctrls = nullptr) {
    BerElement *ber = fber_alloc();
    body(ber, msgid);
    EXPECT_EQ(put_ctrls_into_ber(ber, ctrls), 0);
    EXPECT_EQ(fber_printf(ber, "}"), 0);
    return ber;
}

std::string request_bytes(int msgid, const Writer &body, LDAPControl **ctrls = nullptr) {
    BerElement *ber = request(msgid, body, ctrls);
    std::string out = bytes_of(ber);
    fber_free(ber);
    return out;
}

Writer search(const char *dn, int scope, const char *filter) {
    return [=](BerElement *ber, int id) {
        ASSERT_EQ(fber_printf(ber, "{it{seeiib", id, 0x63, dn, scope, 3, 50, 7, 1), 0);
        ASSERT_EQ(put_filter(ber, filter, 0), 0);
        const char *attrs[] = {"cn", "mail", nullptr};
        ASSERT_EQ(fber_printf(ber, "{v}}", attrs), 0);
    };
}

Writer modrdn(const char *dn, const char *superior) {
    return [=](BerElement *ber, int id) {
        ASSERT_EQ(fber_printf(ber, "{it{ssb", id, 0x6C, dn, "cn=new", 1), 0);
        if (superior != nullptr) {
            ASSERT_EQ(fber_printf(ber, "ts", 0x80, superior), 0);
        }
        ASSERT_EQ(fber_printf(ber, "}"), 0);
    };
}

Writer with_dn(int tag, const char *dn) {
    return [=](BerElement *ber, int id) {
        switch (tag) {
        case 0x4A: ASSERT_EQ(fber_printf(ber, "{its", id, tag, dn), 0); break;
        case 0x66: ASSERT_EQ(fber_printf(ber, "{it{s{{e{s[s]}}}}", id, tag, dn, 2, "description", "d"), 0); break;
        case 0x68:
            ASSERT_EQ(fber_printf(ber, "{it{s{{s[ss]}}}", id, tag, dn, "objectClass", "top", "person"), 0);
            break;
        case 0x6E: ASSERT_EQ(fber_printf(ber, "{it{s{ss}}", id, tag, dn, "cn", "a"), 0); break;
        case 0x60: ASSERT_EQ(fber_printf(ber, "{it{isto}", id, tag, 3, dn, 0x80, "pw", 2), 0); break;
        case 0x77: ASSERT_EQ(fber_printf(ber, "{it{ts}", id, tag, 0x80, "1.2.3"), 0); break;
        default: FAIL() << "no writer for tag " << tag;
        }
    };
}

struct UrlDesc {
    LDAPURLDesc *lud = nullptr;
    explicit UrlDesc(const char *url) {
        if (url != nullptr) {
            EXPECT_EQ(ldap_url_parse_internal(url, &lud), 0) << url;
        }
    }
    ~UrlDesc() { ldap_free_urldesc(lud); }
};

class ReferralUnit : public OfflineHandleTest {};

// Every request type that can be referred is re-sent with the new id and
// the URL's DN (search: scope and filter too), everything else byte for
// byte; a URL part that is absent keeps the referring request's.
TEST_F(ReferralUnit, ReEncodesEveryReferableRequest) {
    struct Case {
        const char *name;
        Writer before;
        const char *url;
        Writer after;
    } cases[] = {
        {"delete, URL DN", with_dn(0x4A, "cn=a,o=one"), "ldap://h/cn=a,o=two", with_dn(0x4A, "cn=a,o=two")},
        {"delete, no URL DN", with_dn(0x4A, "cn=a,o=one"), "ldap://h/", with_dn(0x4A, "cn=a,o=one")},
        {"modify", with_dn(0x66, "cn=a,o=one"), "ldap://h/cn=a,o=two", with_dn(0x66, "cn=a,o=two")},
        {"add", with_dn(0x68, "cn=a,o=one"), "ldap://h/cn=a,o=two", with_dn(0x68, "cn=a,o=two")},
        {"compare", with_dn(0x6E, "cn=a,o=one"), "ldap://h/cn=a,o=two", with_dn(0x6E, "cn=a,o=two")},
        {"modrdn", modrdn("cn=a,o=one", nullptr), "ldap://h/cn=a,o=two", modrdn("cn=a,o=two", nullptr)},
        {"modrdn, new superior", modrdn("cn=a,o=one", "o=three"), "ldap://h/cn=a,o=two",
         modrdn("cn=a,o=two", "o=three")},
        {"search, URL without DN", search("o=one", 2, "(cn=x*)"), "ldap://h", search("o=one", 2, "(cn=x*)")},
        {"search, DN and scope, no filter", search("o=one", 2, "(&(cn=x*)(sn=y))"), "ldap://h/ou=b,o=two??one",
         search("ou=b,o=two", 1, "(&(cn=x*)(sn=y))")},
        {"search, URL filter", search("o=one", 0, "(cn=x)"),
         "ldap://h/o=two??"
         "?(uid=z)",
         search("o=two", 0, "(uid=z)")},
        // The URL's attributes are not the referring search's to change.
        {"search, URL attributes", search("o=one", 2, "(cn=x)"), "ldap://h/o=one?sn?sub", search("o=one", 2, "(cn=x)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UrlDesc url(c.url);
        BerElement *in = request(3, c.before);
        BerElement *out = re_encode_request(ld_, in, 9, url.lud);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(bytes_of(out), request_bytes(9, c.after));
        fber_free(out);
        fber_free(in);
    }
}

// The paged-results control stays behind; other controls go along.
TEST_F(ReferralUnit, ReEncodingDropsOnlyThePagedResultsControl) {
    LDAPControl paged{const_cast<char *>("1.2.840.113556.1.4.319"), {3, const_cast<char *>("abc")}, 1};
    LDAPControl other{const_cast<char *>("1.3.6.1.4.1.4203.1.10.1"), {0, nullptr}, 0};
    LDAPControl *both[] = {&paged, &other, nullptr};
    LDAPControl *kept[] = {&other, nullptr};
    UrlDesc url("ldap://h/o=two");
    BerElement *in = request(3, search("o=one", 2, "(cn=x)"), both);
    BerElement *out = re_encode_request(ld_, in, 4, url.lud);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bytes_of(out), request_bytes(4, search("o=two", 2, "(cn=x)"), kept));
    fber_free(out);
    fber_free(in);
}

// A bind or an extended request is never re-sent elsewhere (80); a request
// that cannot be decoded fails with 84.  Nothing is returned either way.
TEST_F(ReferralUnit, ReEncodingRefusesBindsExtendedAndGarbage) {
    UrlDesc url("ldap://h/o=two");
    for (int tag : {0x60, 0x77}) {
        BerElement *in = request(3, with_dn(tag, "cn=a"));
        EXPECT_EQ(re_encode_request(ld_, in, 4, url.lud), nullptr) << tag;
        EXPECT_EQ(ldap_get_thread_error_code(ld_), LDAP_OTHER) << tag;
        fber_free(in);
    }
    BerElement *in = fber_alloc();
    ASSERT_EQ(fber_printf(in, "{it{s", 3, 0x63, "o=one"), 0);  // cut short after the DN
    ASSERT_EQ(fber_printf(in, "}}"), 0);
    EXPECT_EQ(re_encode_request(ld_, in, 4, url.lud), nullptr);
    EXPECT_EQ(ldap_get_thread_error_code(ld_), LDAP_DECODING_ERROR);
    fber_free(in);
}

TEST(ReferralText, AppendsUrlsUnderOneHeading) {
    char *text = nullptr;
    ASSERT_EQ(append_referral(&text, "ldap://a/x"), 0);
    EXPECT_STREQ(text, "Referral:\nldap://a/x\n");
    ASSERT_EQ(append_referral(&text, "ldap://b/"), 0);
    ASSERT_EQ(append_referral(&text, ""), 0);
    ASSERT_EQ(append_referral(&text, nullptr), 0);
    EXPECT_STREQ(text, "Referral:\nldap://a/x\nldap://b/\n \n \n");
    std::free(text);
    char *empty = strdup("");
    ASSERT_EQ(append_referral(&empty, "u"), 0);
    EXPECT_STREQ(empty, "Referral:\nu\n");
    std::free(empty);
}

// Version-2 referral texts: the marker in any case after some text, one URL
// per line; garbage lines are handed on as they are (the chaser skips what
// it cannot parse), blank lines name nothing.
TEST(ReferralText, SplitsVersionTwoReferralTexts) {
    struct Case {
        const char *text;
        std::vector<std::string> urls;  // empty: no referral
        const char *rest;               // text left before the marker
    } cases[] = {
        {"Referral:\nldap://a/o=x", {"ldap://a/o=x"}, ""},
        {"moved. REFERRAL:\nldap://a/\nldap://b:1/o=y\n", {"ldap://a/", "ldap://b:1/o=y"}, "moved. "},
        {"x referral:\n\n%%garbage\x01\n\nldap://c/\n", {"%%garbage\x01", "ldap://c/"}, "x "},
        {"Referral:\n", {}, ""},     // marker without URLs: nothing to follow
        {"Referral:", {}, nullptr},  // too short
        {"no referral in here at all", {}, nullptr},
        {"", {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char *text = strdup(c.text);
        int nomem = 1;
        char **urls = ldap_v2_referral_urls(text, &nomem);
        EXPECT_EQ(nomem, 0);
        std::vector<std::string> got;
        for (int i = 0; urls != nullptr && urls[i] != nullptr; ++i) got.push_back(urls[i]);
        EXPECT_EQ(got, c.urls);
        if (c.rest != nullptr) {
            ASSERT_NE(urls, nullptr);
            EXPECT_STREQ(text, c.rest);
        } else {
            EXPECT_EQ(urls, nullptr);
            EXPECT_STREQ(text, c.text);
        }
        std::free(urls);
        std::free(text);
    }
    EXPECT_EQ(ldap_v2_referral_urls(nullptr, nullptr), nullptr);
}

// URL vectors of a reference or a referral field, empty ones included; a
// vector that is not one fails with 84 and leaves nothing behind.
TEST(ReferralText, DecodesUrlVectors) {
    auto decode = [](const std::string &bytes, unsigned tag, int *rc) {
        berval bv{static_cast<decltype(berval::bv_len)>(bytes.size()), const_cast<char *>(bytes.data())};
        BerElement *ber = fber_init2(&bv);
        char **urls = nullptr;
        *rc = ldap_decode_referral_urls(ber, tag, &urls);
        std::vector<std::string> out;
        for (int i = 0; urls != nullptr && urls[i] != nullptr; ++i) out.push_back(urls[i]);
        ldap_value_free(urls);
        fber_free(ber);
        return out;
    };
    int rc = -1;
    const std::string two = std::string(
        "\xA3\x0A\x04\x03"
        "a:b"
        "\x04\x03"
        "c:d",
        12);
    EXPECT_EQ(decode(two, 0xA3, &rc), (std::vector<std::string>{"a:b", "c:d"}));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(decode(std::string("\xA3\x00", 2), 0xA3, &rc).empty());
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(decode(std::string("\x8A\x01x", 3), 0xA3, &rc).empty());  // no referral field
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(decode(std::string("\xA3\x06\x02\x01\x01\x02\x01\x02", 8), 0xA3, &rc).empty());  // INTEGERs
    EXPECT_EQ(rc, LDAP_DECODING_ERROR);
    EXPECT_TRUE(decode(std::string("\x73\x05\x04\x07"
                                   "abc",
                                   7),
                       0x73, &rc)
                    .empty());  // string overruns
    EXPECT_EQ(rc, LDAP_DECODING_ERROR);
}

TEST(ReferralRules, ResponseTypesAndUnfollowedCodes) {
    const int map[][2] = {{0x4A, 0x6B}, {0x63, 0x65}, {0x66, 0x67}, {0x68, 0x69}, {0x6C, 0x6D},
                          {0x6E, 0x6F}, {0x77, 0x78}, {0x65, 0x65}, {0x60, 0x60}, {0x73, 0x73}};
    for (const auto &m : map) EXPECT_EQ(ldap_referral_response_type(m[0]), m[1]) << m[0];
    EXPECT_EQ(ldap_referral_unfollowed_code(0x63), 0);
    EXPECT_EQ(ldap_referral_unfollowed_code(0x65), 0);
    for (int req : {0x4A, 0x66, 0x68, 0x6C, 0x6E, 0x67})
        EXPECT_EQ(ldap_referral_unfollowed_code(req), LDAP_REFERRAL) << req;
}

// Stored SASL settings are repeated on a referred server only for EXTERNAL.
TEST(ReferralRules, StoredSaslSecretsStayHome) {
    EXPECT_EQ(ldap_referral_bind_mode(0, nullptr), LDAP_REFBIND_REBIND);
    EXPECT_EQ(ldap_referral_bind_mode(LDAP_AUTH_SIMPLE, nullptr), LDAP_REFBIND_REBIND);
    // Mechanism names are compared without regard to case.
    for (const char *mech : {"EXTERNAL", "external", "External"})
        EXPECT_EQ(ldap_referral_bind_mode(LDAP_AUTH_METHOD_SASL, mech), LDAP_REFBIND_EXTERNAL) << mech;
    for (const char *mech : std::vector<const char *>{"PLAIN", "DIGEST-MD5", "GSSAPI", "EXTERNALS", "", nullptr})
        EXPECT_EQ(ldap_referral_bind_mode(LDAP_AUTH_METHOD_SASL, mech), LDAP_REFBIND_ANONYMOUS)
            << (mech != nullptr ? mech : "(null)");
}

// A referral names one server; it cannot point the client at a local
// socket or slip in a host list or another port.
TEST(ReferralRules, ReferralHostsNameOneServer) {
    for (const char *ok : {"127.0.0.1", "ldap.example.com", "::1", "fe80::1", "x"})
        EXPECT_EQ(ldap_referral_host_ok(ok), 1) << ok;
    EXPECT_EQ(ldap_referral_host_ok(nullptr), 1);  // the default server
    for (const char *bad : {"", "/tmp/sock", "a b", "a\tb", "a,b", "127.0.0.1:25", "h:x", "a/b", "a\nb"})
        EXPECT_EQ(ldap_referral_host_ok(bad), 0) << bad;
}

}  // namespace
