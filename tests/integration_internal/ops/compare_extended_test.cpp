// Compare and extended operations against a real slapd, through the
// library's internal operations (none of them is exported): compare's
// answers and refusals, values compared by their full bytes, default server
// controls reaching the server; Who am I? and Password Modify sent through
// the generic extended operation, and the server's answer to an unknown one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ber.h"
#include "internal_suite.h"
#include "ldap_bind.h"
#include "ldap_compare.h"
#include "ldap_error.h"
#include "ldap_extended.h"
#include "ldap_handle.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_update.h"

namespace {

// The tests that write entries or compare userPassword bind with this DN and password; the others
// connect anonymously or as an ordinary user.
constexpr const char *kAdmin = "cn=admin,dc=example,dc=com";
constexpr const char *kAdminPw = "secret";
// Serves twice: as the parent in every DN that person() builds, and as the matched DN expected
// when a compare names a missing entry below it.
constexpr const char *kPeople = "ou=people,dc=example,dc=com";
constexpr const char *kWhoAmI = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char *kPasswordModify = "1.3.6.1.4.1.4203.1.11.1";

// The uid goes into the DN unescaped, so pass plain names without commas, plus signs or other DN
// special characters.
std::string person(const std::string &uid) { return "uid=" + uid + "," + kPeople; }

using internal_suite::Handle;

struct ThreadError {
    int code;
    std::string matched, text;
};
ThreadError thread_error(LDAP *ld) {
    char *m = nullptr, *t = nullptr;
    // Braced initialisers run left to right, so the call fills m and t before the next two read
    // them. Moving `code` behind the strings in ThreadError would break that. A null string
    // becomes "".
    ThreadError e{ldap_get_thread_error(ld, &m, &t), m ? m : "", t ? t : ""};
    // The struct holds its own copies by now, so the strings handed out by the library can be
    // released.
    std::free(m);
    std::free(t);
    return e;
}

// The Password Modify request value: SEQUENCE { userIdentity [0],
// newPasswd [2] }, each only when given.
std::string passwd_value(const std::string &user, const std::string &newpw) {
    // The length is written as a single byte, which BER allows up to 127, so each value and the
    // whole body must stay below 128 bytes. passwd_value("", "second") gives the body 82 06
    // "second", 8 bytes, and the result 30 08 82 06 "second".
    auto prim = [](char tag, const std::string &v) { return std::string(1, tag) + static_cast<char>(v.size()) + v; };
    std::string body;
    if (!user.empty()) body += prim('\x80', user);
    if (!newpw.empty()) body += prim('\x82', newpw);
    return std::string(1, '\x30') + static_cast<char>(body.size()) + body;
}

// One server is started for the suite, not one per test. Tests that add people use uids of their
// own ("binary", "pwuser"), since adding an entry that already exists would be refused.
class CompareExtendedIntegration : public InternalSlapdSuite {
  protected:
    static void SetUpTestSuite() { start_server("directory"); }
    static void TearDownTestSuite() { stop_server(); }

    // A fresh inetOrgPerson with `password` as its userPassword (any bytes).
    static int add_person(LDAP *ld, const std::string &uid, const std::string &password) {
        // LDAPMod takes pointers to non-const char, hence the writable arrays in place of string
        // literals.
        char oc[] = "objectClass", inet[] = "inetOrgPerson", a_uid[] = "uid", a_cn[] = "cn", a_sn[] = "sn",
             a_pw[] = "userPassword", sn[] = "Tester";
        std::string uidv = uid;
        char *ocs[] = {inet, nullptr}, *uids[] = {uidv.data(), nullptr}, *sns[] = {sn, nullptr};
        // The length travels with the pointer, so a password containing NUL bytes is stored whole.
        berval pw{static_cast<unsigned>(password.size()), const_cast<char *>(password.data())};
        berval *pws[] = {&pw, nullptr};
        // The uid also supplies cn, which together with sn is mandatory for inetOrgPerson.
        // LDAP_MOD_BVALUES marks the password's values as bervals, not C strings.
        LDAPMod m_oc{LDAP_MOD_ADD, oc, {ocs}}, m_uid{LDAP_MOD_ADD, a_uid, {uids}}, m_cn{LDAP_MOD_ADD, a_cn, {uids}},
            m_sn{LDAP_MOD_ADD, a_sn, {sns}}, m_pw{LDAP_MOD_ADD | LDAP_MOD_BVALUES, a_pw, {nullptr}};
        // The initialiser above can reach just the first member of the union, so the berval list
        // is assigned separately.
        m_pw.mod_bvalues = pws;
        LDAPMod *attrs[] = {&m_oc, &m_uid, &m_cn, &m_sn, &m_pw, nullptr};
        // The call is synchronous, so the local arrays that the modifications point to outlive it.
        return ldap_add_s(ld, person(uid).c_str(), attrs);
    }
};

TEST_F(CompareExtendedIntegration, CompareAnswers) {
    Handle h(open_as(kAdmin, kAdminPw));
    ASSERT_NE(h.get(), nullptr);
    const std::string alice = person("alice");
    struct Row {
        const char *name;
        std::string dn;
        const char *attr, *value;
        int code;
        const char *matched;
    } rows[] = {
        {"value held", alice, "cn", "Alice Adams", LDAP_COMPARE_TRUE, ""},
        {"matching rule ignores case", alice, "sn", "ADAMS", LDAP_COMPARE_TRUE, ""},
        {"value not held", alice, "cn", "Bob", LDAP_COMPARE_FALSE, ""},
        {"password value", alice, "userPassword", "alicepw", LDAP_COMPARE_TRUE, ""},
        {"missing entry", person("nobody"), "cn", "x", LDAP_NO_SUCH_OBJECT, kPeople},
        {"attribute the entry lacks", person("carol"), "mail", "x", LDAP_NO_SUCH_ATTRIBUTE, ""},
        {"attribute without equality rule", alice, "jpegPhoto", "x", LDAP_INAPPROPRIATE_MATCHING, ""},
    };
    // The rows share a handle, so they also show that each call replaces the previous error state:
    // the row after "missing entry" expects an empty matched DN again.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both answers of a compare are nonzero result codes, 6 for true and 5 for false, so
        // neither may be tested against LDAP_SUCCESS.
        EXPECT_EQ(ldap_compare_s(h.get(), r.dn.c_str(), r.attr, r.value), r.code);
        const ThreadError e = thread_error(h.get());
        EXPECT_EQ(e.code, r.code);
        EXPECT_EQ(e.matched, r.matched);
    }
}

TEST_F(CompareExtendedIntegration, BinaryValuesCompareByTheirFullBytes) {
    Handle h(open_as(kAdmin, kAdminPw));
    ASSERT_NE(h.get(), nullptr);
    // The literal is split because \xff followed directly by c would be read as one longer hex
    // escape. The explicit 5 keeps the bytes after the NUL: 61 00 62 ff 63.
    const std::string secret(
        "a\0b\xff"
        "c",
        5);
    ASSERT_EQ(add_person(h.get(), "binary", secret), LDAP_SUCCESS);
    const std::string dn = person("binary");
    const berval full{5, const_cast<char *>(secret.data())};
    // Just the "a" before the NUL. If values were cut at the NUL both when stored and when
    // compared, this would wrongly match.
    const berval prefix{1, const_cast<char *>(secret.data())};
    EXPECT_EQ(ldap_compare_ext_s(h.get(), dn.c_str(), "userPassword", &full, nullptr, nullptr), LDAP_COMPARE_TRUE);
    EXPECT_EQ(ldap_compare_ext_s(h.get(), dn.c_str(), "userPassword", &prefix, nullptr, nullptr), LDAP_COMPARE_FALSE);

    // The asynchronous form, collected by its message id.
    int id = -1;
    // Zero here means the request was sent; the answer is fetched below with the id it stores.
    ASSERT_EQ(ldap_compare_ext(h.get(), dn.c_str(), "userPassword", &full, nullptr, nullptr, &id), 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(h.get(), id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_COMPARE);
    // The last argument frees res, so it must not be freed again.
    EXPECT_EQ(ldap_result2error(h.get(), res, 1), LDAP_COMPARE_TRUE);
}

TEST_F(CompareExtendedIntegration, DefaultServerControlsReachTheServer) {
    Handle h(open());
    ASSERT_NE(h.get(), nullptr);
    // An OID the server does not know, with no value, marked critical.
    LDAPControl unknown{const_cast<char *>("1.3.6.1.4.1.99999.1"), {0, nullptr}, 1};
    LDAPControl *list[] = {&unknown, nullptr};
    ASSERT_EQ(ldap_set_option(h.get(), LDAP_OPT_SERVER_CONTROLS, list), 0);
    // The server refuses the unknown critical control it was sent.
    EXPECT_EQ(ldap_compare_s(h.get(), person("alice").c_str(), "cn", "Alice Adams"),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(ldap_extended_operations_s(h.get(), kWhoAmI, nullptr, nullptr, nullptr, nullptr, nullptr),
              LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // A server ignores an unrecognised control that is not critical, so the same compare now gets
    // its normal answer. The option is set again so that the new flag takes effect even if the
    // handle keeps its own copy.
    unknown.ldctl_iscritical = 0;
    ASSERT_EQ(ldap_set_option(h.get(), LDAP_OPT_SERVER_CONTROLS, list), 0);
    EXPECT_EQ(ldap_compare_s(h.get(), person("alice").c_str(), "cn", "Alice Adams"), LDAP_COMPARE_TRUE);
}

TEST_F(CompareExtendedIntegration, WhoAmI) {
    struct Row {
        const char *name;
        std::string dn, pw, authzid;
    } rows[] = {
        {"administrator", kAdmin, kAdminPw, std::string("dn:") + kAdmin},
        {"user", person("carol"), "carolpw", "dn:" + person("carol")},
        {"anonymous", "", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle h(r.dn.empty() ? open() : open_as(r.dn, r.pw));
        ASSERT_NE(h.get(), nullptr);
        char *oid = nullptr;
        berval *data = nullptr;
        ASSERT_EQ(ldap_extended_operations_s(h.get(), kWhoAmI, nullptr, nullptr, nullptr, &oid, &data), LDAP_SUCCESS);
        // A missing value and an empty one both count as the empty, anonymous identity. The value
        // is read by length, not as a C string.
        EXPECT_EQ(data != nullptr ? std::string(data->bv_val, data->bv_len) : std::string(), r.authzid);
        std::free(oid);
        ber_bvfree(data);
    }
}

TEST_F(CompareExtendedIntegration, PasswordModify) {
    {
        Handle admin(open_as(kAdmin, kAdminPw));
        ASSERT_NE(admin.get(), nullptr);
        ASSERT_EQ(add_person(admin.get(), "pwuser", "first"), LDAP_SUCCESS);
    }
    const std::string dn = person("pwuser");
    // A self-change with a chosen new password.
    {
        Handle h(open_as(dn, "first"));
        ASSERT_NE(h.get(), nullptr);
        // With no userIdentity the server applies the change to the bound user.
        const std::string v = passwd_value("", "second");
        const berval value{static_cast<unsigned>(v.size()), const_cast<char *>(v.data())};
        berval *data = nullptr;
        ASSERT_EQ(ldap_extended_operations_s(h.get(), kPasswordModify, &value, nullptr, nullptr, nullptr, &data),
                  LDAP_SUCCESS);
        EXPECT_EQ(data, nullptr);  // nothing generated
        ber_bvfree(data);
    }
    // Binding with the new password proves the change; this handle also sends the two requests
    // below.
    Handle again(open_as(dn, "second"));
    ASSERT_NE(again.get(), nullptr);

    // Without a new password the server makes one and returns it:
    // SEQUENCE { genPasswd [0] }.
    const std::string v = passwd_value(dn, "");
    const berval value{static_cast<unsigned>(v.size()), const_cast<char *>(v.data())};
    berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operations_s(again.get(), kPasswordModify, &value, nullptr, nullptr, nullptr, &data),
              LDAP_SUCCESS);
    ASSERT_NE(data, nullptr);
    // The reader works on data, so data is released after it.
    BerElement *ber = fber_init2(data);
    ASSERT_NE(ber, nullptr);
    char *generated = nullptr;
    std::uint32_t len = 0;
    EXPECT_NE(fber_scanf(ber, "{", &len), LBER_ERROR);
    // Checks for the [0] tag before the string is read, because the "a" format alone would not
    // show which field was found.
    EXPECT_EQ(fber_peek_tag(ber, &len), 0x80u);
    EXPECT_NE(fber_scanf(ber, "a", &generated), LBER_ERROR);
    fber_free(ber);
    ber_bvfree(data);
    ASSERT_NE(generated, nullptr);
    Handle with_generated(open_as(dn, generated));
    EXPECT_NE(with_generated.get(), nullptr);
    std::free(generated);

    // Another user's password cannot be changed by an ordinary user.
    const std::string other = passwd_value(person("alice"), "stolen");
    const berval other_value{static_cast<unsigned>(other.size()), const_cast<char *>(other.data())};
    EXPECT_EQ(
        ldap_extended_operations_s(again.get(), kPasswordModify, &other_value, nullptr, nullptr, nullptr, nullptr),
        LDAP_INSUFFICIENT_ACCESS);
}

TEST_F(CompareExtendedIntegration, UnknownOperationGetsTheServersCodeAndText) {
    Handle h(open());
    ASSERT_NE(h.get(), nullptr);
    char *oid = nullptr;
    berval *data = nullptr;
    const int rc = ldap_extended_operations_s(h.get(), "1.3.6.1.4.1.99999.7", nullptr, nullptr, nullptr, &oid, &data);
    // Either refusal is accepted, but the thread's error must then repeat the same code.
    EXPECT_TRUE(rc == LDAP_PROTOCOL_ERROR || rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION) << rc;
    EXPECT_EQ(data, nullptr);
    std::free(oid);
    const ThreadError e = thread_error(h.get());
    EXPECT_EQ(e.code, rc);
    // The wording is the server's own, so the test asks just for some text.
    EXPECT_FALSE(e.text.empty());
}

}  // namespace
