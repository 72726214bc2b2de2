// Compare against the scripted fake server: the exact CompareRequest of each
// layer, the server's answer as the caller's code and thread error, refused
// arguments, and the asynchronous forms' message ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ber_test_util.h"
#include "engine_fixture.h"
#include "ldap_compare.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "loopback_peers.h"

namespace {

using ber_test::cons;
using ber_test::message;
using ber_test::os;
using ber_test::prim;
using enginetest::EngineFixture;

// Builds the expected protocol operation by hand: 0x6E is the constructed application tag 14 that
// LDAP gives CompareRequest, holding the DN and then an inner SEQUENCE (0x30) of attribute and
// value. Because the value travels as a std::string with its own length, embedded NUL bytes
// survive. The message id and controls are added around it by message().
std::string compare_op(const std::string &dn, const std::string &attr, const std::string &value) {
    return cons(0x6E, os(dn) + cons(0x30, os(attr) + os(value)));
}

// Works on the ld_ handle and srv_ server of the base fixture. A test calls serve when one fixed
// answer is enough, and calls start directly when it needs a scripted sequence.
class CompareTest : public EngineFixture {
  protected:
    // A server answering every request with a CompareResponse.
    void serve(int code, std::string matched = "", std::string text = "") {
        // The lambda captures by value because the server calls it after serve has returned, when
        // the parameters are gone. Each reply echoes the id of the request it answers, so the
        // client can match the two even with several requests outstanding.
        start({}, [=](const std::string &req) {
            return std::vector<std::string>{fake::result(fake::pdu_msgid(req), LDAP_RES_COMPARE, code, matched, text)};
        });
    }
};

// Each row pairs a call with the operation and control bytes it must put on the wire. The two
// string literals in the binary value are kept apart because \xff directly followed by c would be
// read as one longer hex escape.
TEST_F(CompareTest, RequestLayouts) {
    serve(LDAP_COMPARE_TRUE);
    // The length of 5 counts a, NUL, b, 0xFF and c. An encoder that used strlen would send just
    // the first byte, which the rows using this value would show.
    const berval binary{5, const_cast<char *>("a\0b\xff"
                                              "c")};
    LDAPControl mine{const_cast<char *>("9.9"), {0, nullptr}, 0};
    LDAPControl *given[] = {&mine, nullptr};
    LDAPControl *empty[] = {nullptr};
    // The non-critical flag is expected on the wire as an explicit BOOLEAN of one zero byte,
    // although FALSE is the protocol's default. The control's null value adds no octet string at
    // all.
    const std::string mine_bytes = cons(0xA0, cons(0x30, os("9.9") + prim(0x01, std::string(1, '\0'))));
    struct Row {
        const char *name;
        std::function<int()> call;
        std::string op;
        std::string controls;
    } rows[] = {
        {"string value", [&] { return ldap_compare_s(ld_, "uid=a,o=x", "cn", "Ann"); },
         compare_op("uid=a,o=x", "cn", "Ann"), ""},
        {"berval with embedded bytes, full length",
         [&] { return ldap_compare_ext_s(ld_, "uid=a,o=x", "userPassword", &binary, nullptr, nullptr); },
         compare_op("uid=a,o=x", "userPassword",
                    std::string("a\0b\xff"
                                "c",
                                5)),
         ""},
        {"empty string value", [&] { return ldap_compare_s(ld_, "o=x", "cn", ""); }, compare_op("o=x", "cn", ""), ""},
        {"given controls", [&] { return ldap_compare_ext_s(ld_, "o=x", "cn", &binary, given, nullptr); },
         compare_op("o=x", "cn",
                    std::string("a\0b\xff"
                                "c",
                                5)),
         mine_bytes},
        {"empty control list sends none", [&] { return ldap_compare_ext_s(ld_, "o=x", "cn", &binary, empty, nullptr); },
         compare_op("o=x", "cn",
                    std::string("a\0b\xff"
                                "c",
                                5)),
         ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The count is compared again after the call, so a synchronous compare has to give back
        // whatever message table row it took.
        const unsigned before = free_rows();
        EXPECT_EQ(r.call(), LDAP_COMPARE_TRUE);
        const std::string req = last_request();
        // The synchronous calls don't reveal their message id, so it is read from the captured
        // request and put into the expected message. This comparison therefore checks everything
        // except the id itself.
        EXPECT_EQ(ber_test::to_hex(req), ber_test::to_hex(message(fake::pdu_msgid(req), r.op, r.controls)));
        EXPECT_EQ(free_rows(), before);
    }
}

// Neither ldap_compare_s nor ldap_compare takes a control argument, so the bytes after the
// operation can come only from the list stored on the handle.
TEST_F(CompareTest, DefaultServerControlsAreCarried) {
    serve(LDAP_COMPARE_FALSE);
    LDAPControl c{const_cast<char *>("1.2.3"), {2, const_cast<char *>("\x05\x00")}, 1};
    LDAPControl *list[] = {&c, nullptr};
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, list), 0);
    // Criticality 1 becomes the BOOLEAN byte 0xFF. The value is built with an explicit length of
    // 2, since a plain literal would end at the NUL and lose the second byte.
    const std::string ctrls = cons(0xA0, cons(0x30, os("1.2.3") + prim(0x01, "\xFF") + os(std::string("\x05\x00", 2))));
    ASSERT_EQ(ldap_compare_s(ld_, "o=x", "cn", "v"), LDAP_COMPARE_FALSE);
    std::string req = last_request();
    EXPECT_EQ(ber_test::to_hex(req),
              ber_test::to_hex(message(fake::pdu_msgid(req), compare_op("o=x", "cn", "v"), ctrls)));

    // The asynchronous form returns the id, so this half can compare the whole message against it
    // instead of reading the id back from the request. The result is collected and released before
    // the request is inspected.
    int id = ldap_compare(ld_, "o=x", "cn", "w");
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_COMPARE);
    ldap_msgfree(res);
    req = last_request();
    EXPECT_EQ(req, message(id, compare_op("o=x", "cn", "w"), ctrls));
}

// Compare true and compare false are result codes like the failures, so the same checks fit all
// rows: the code is both returned and stored as the thread error, along with the server's text and
// matched DN.
TEST_F(CompareTest, ServerAnswerBecomesTheCallersCodeAndError) {
    struct Row {
        int code;
        const char *matched;
        const char *text;
    } rows[] = {
        {LDAP_COMPARE_TRUE, "", ""},
        {LDAP_COMPARE_FALSE, "", ""},
        {LDAP_NO_SUCH_OBJECT, "ou=people,o=x", "no such entry"},
        {LDAP_INAPPROPRIATE_MATCHING, "", "no equality matching rule"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        serve(r.code, r.matched, r.text);
        const unsigned before = free_rows();
        EXPECT_EQ(ldap_compare_s(ld_, "uid=z,ou=people,o=x", "cn", "v"), r.code);
        std::string text;
        EXPECT_EQ(enginetest::thread_error(ld_, &text), r.code);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(matched_dn(), r.matched);
        EXPECT_EQ(free_rows(), before);
    }
}

// Two return conventions meet here: ldap_compare gives -1 and leaves the reason in the thread
// error, while the other forms return the code itself. That is why each row holds a returned and a
// recorded value.
TEST_F(CompareTest, RefusedArgumentsSendNothing) {
    serve(LDAP_COMPARE_TRUE);
    const berval v{1, const_cast<char *>("v")};
    // The last field marks the control critical, which is what obliges the library to refuse a
    // client control it doesn't support.
    LDAPControl crit{const_cast<char *>("1.1"), {0, nullptr}, 1};
    LDAPControl *critical[] = {&crit, nullptr};
    int id = 7;
    struct Row {
        const char *name;
        std::function<int()> call;
        int returned;
        int recorded;
    } rows[] = {
        {"compare_s NULL value", [&] { return ldap_compare_s(ld_, "o=x", "cn", nullptr); }, LDAP_PARAM_ERROR,
         LDAP_PARAM_ERROR},
        {"compare_s NULL DN", [&] { return ldap_compare_s(ld_, nullptr, "cn", "v"); }, LDAP_PARAM_ERROR,
         LDAP_PARAM_ERROR},
        {"compare_ext_s NULL berval", [&] { return ldap_compare_ext_s(ld_, "o=x", "cn", nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"compare NULL attribute", [&] { return ldap_compare(ld_, "o=x", nullptr, "v"); }, -1, LDAP_PARAM_ERROR},
        {"compare_ext NULL message id",
         [&] { return ldap_compare_ext(ld_, "o=x", "cn", &v, nullptr, nullptr, nullptr); }, LDAP_PARAM_ERROR,
         LDAP_PARAM_ERROR},
        {"critical client control", [&] { return ldap_compare_ext_s(ld_, "o=x", "cn", &v, nullptr, critical); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control, asynchronous",
         [&] { return ldap_compare_ext(ld_, "o=x", "cn", &v, nullptr, critical, &id); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the error left by the previous row. Many rows expect the same code, so without
        // this a call that recorded nothing could still pass.
        ldap_set_thread_error(ld_, 0, nullptr, nullptr);
        const unsigned before = free_rows();
        EXPECT_EQ(r.call(), r.returned);
        EXPECT_EQ(enginetest::thread_error(ld_), r.recorded);
        EXPECT_EQ(free_rows(), before);
    }
    EXPECT_EQ(id, -1);  // set before the controls were looked at
    // With no handle the forms differ: ldap_compare_s and ldap_compare return -1, but
    // ldap_compare_ext_s returns LDAP_PARAM_ERROR.
    EXPECT_EQ(ldap_compare_s(nullptr, "o=x", "cn", "v"), -1);
    EXPECT_EQ(ldap_compare_ext_s(nullptr, "o=x", "cn", &v, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_compare(nullptr, "o=x", "cn", "v"), -1);
    // Checked once after all the calls, so a request sent by any of them would fail the test.
    EXPECT_TRUE(srv_->requests().empty());
}

TEST_F(CompareTest, AsynchronousFormsHandOutTheMessageId) {
    serve(LDAP_COMPARE_TRUE);
    const berval v{1, const_cast<char *>("v")};
    int id = 0;
    ASSERT_EQ(ldap_compare_ext(ld_, "o=x", "cn", &v, nullptr, nullptr, &id), 0);
    ASSERT_GT(id, 0);
    const int id2 = ldap_compare(ld_, "o=x", "cn", "v");
    ASSERT_GT(id2, 0);
    EXPECT_NE(id, id2);
    // Results are requested in the reverse of the sending order. Asking for id2 first shows that
    // ldap_result selects by message id and that the answer for id is still available afterwards.
    for (int want : {id2, id}) {
        LDAPMessage *res = nullptr;
        ASSERT_EQ(ldap_result(ld_, want, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_COMPARE);
        EXPECT_EQ(res->lm_msgid, want);
        // The final argument 1 makes ldap_result2error free the message, so res must not be used
        // or freed after this line.
        EXPECT_EQ(ldap_result2error(ld_, res, 1), LDAP_COMPARE_TRUE);
    }

    // A berval that claims bytes it does not have is refused, not read.
    const berval hollow{4, nullptr};
    // Encoding fails here after the arguments were accepted, so the count shows that this error
    // path also leaves no row taken.
    const unsigned before = free_rows();
    EXPECT_EQ(ldap_compare_ext_s(ld_, "o=x", "cn", &hollow, nullptr, nullptr), LDAP_ENCODING_ERROR);
    EXPECT_EQ(free_rows(), before);

    // A connection without a message table cannot carry the request.
    LDAPConn bare{};
    // The direct layer takes the connection as an argument, so a zeroed LDAPConn can be passed
    // while ld_ stays usable for recording the error.
    id = 5;
    EXPECT_EQ(ldap_compare_ext_direct(ld_, "o=x", "cn", &v, nullptr, &id, &bare), LDAP_ENCODING_ERROR);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_ENCODING_ERROR);
}

TEST_F(CompareTest, SendAndCollectionFailures) {
    // ldap_init doesn't connect, so it succeeds even for a closed port, and the failure first
    // appears when the compare tries to send.
    ld_ = ldap_init("127.0.0.1", peers::closed_port());
    ASSERT_NE(ld_, nullptr);
    const unsigned before = free_rows();
    const int rc = ldap_compare_s(ld_, "o=x", "cn", "v");
    // Either code is accepted for a refused connection, but the thread error must hold the same
    // one that was returned.
    EXPECT_TRUE(rc == LDAP_CONNECT_ERROR || rc == LDAP_SERVER_DOWN) << rc;
    EXPECT_EQ(enginetest::thread_error(ld_), rc);
    EXPECT_EQ(ldap_compare(ld_, "o=x", "cn", "v"), -1);
    EXPECT_EQ(free_rows(), before);

    // Here the connection is made and the server closes it instead of answering, so the failure
    // reaches the caller while it waits for the result.
    start({fake::Step{1, {fake::close_conn()}}});
    EXPECT_EQ(ldap_compare_s(ld_, "o=x", "cn", "v"), LDAP_SERVER_DOWN);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_SERVER_DOWN);
}

}  // namespace
