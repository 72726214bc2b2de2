// Extended operations against the scripted fake server: the exact
// ExtendedRequest of the generic operation and of the transaction, backup
// and restore requests, the ExtendedResponse handed to the caller, refusals
// that send nothing, and the request value builders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ber_test_util.h"
#include "engine_fixture.h"
#include "ldap_charset.h"
#include "ldap_extended.h"
#include "ldap_options.h"

namespace {

using ber_test::cons;
using ber_test::message;
using ber_test::os;
using ber_test::prim;
using enginetest::EngineFixture;

// ExtendedRequest with its name and, when given, its value.
std::string exop(const std::string &oid, const std::string *value = nullptr) {
    // A null `value` leaves the 0x81 element out, while a pointer to an empty string still adds
    // one of zero length. The rows "name only" and "empty value is sent" depend on that
    // difference.
    return cons(0x77, prim(0x80, oid) + (value != nullptr ? prim(0x81, *value) : ""));
}
// Goes by bv_len, so zero bytes inside the value survive. The pointer is dereferenced at once, so
// callers check it for null first.
std::string bv_bytes(const berval *bv) { return std::string(bv->bv_val, bv->bv_len); }

// Fixture for the tests that need a server. A test calls serve() first, then issues requests on
// ld_, and reads back what went over the wire with last_request() or srv_. A test may call serve()
// again to change the answer for the requests that follow.
class ExtendedTest : public EngineFixture {
  protected:
    // A server answering every request with an ExtendedResponse: `code`,
    // `text` and, when not empty, the response name and value.
    void serve(int code, std::string oid = "", std::string value = "", std::string text = "") {
        // The handler runs after serve() has returned, so it captures its settings by copy;
        // references to the parameters would dangle. It answers with the message id of the
        // request, which is how the client pairs a response with its operation.
        start({}, [=](const std::string &req) {
            std::string extra;
            // 0x8A and 0x8B are the context tags 10 and 11 of the response name and response
            // value. An empty string means the element is absent, so this server cannot send a
            // value that is present but empty.
            if (!oid.empty()) extra += fake::tlv(0x8A, oid);
            if (!value.empty()) extra += fake::tlv(0x8B, value);
            return std::vector<std::string>{
                fake::result(fake::pdu_msgid(req), LDAP_RES_EXTENDED, code, "", text, extra)};
        });
    }
};

// Checks the whole encoded message of each synchronous call, not just that it succeeds. The two
// end transaction rows show that the count argument is reduced to a flag byte: 7 is sent as 01 and
// 0 as 00, followed by the identifier.
TEST_F(ExtendedTest, RequestLayouts) {
    serve(0);
    // The length is given as 3 because of the zero byte in the middle; code that measured the
    // value with strlen would send just the "a".
    const berval value{3, const_cast<char *>("a\0b")};
    // Length 0 with a null pointer is a valid empty value and must be sent, unlike the berval in
    // RefusalsSendNothing that has a null pointer but claims 4 bytes.
    const berval empty_value{0, nullptr};
    // The literals are split after the hex escape because a, b and c are hex digits and would
    // otherwise be read as part of it. The explicit length 4 counts the flag byte plus "abc" and
    // keeps the leading zero of the roll back value.
    const std::string v3("a\0b", 3), v0,
        commit(
            "\x01"
            "abc",
            4),
        rollback(
            "\x00"
            "abc",
            4),
        abc("abc");
    // Backup and restore use the same request name; just the enumerated value inside the sequence,
    // 1 or 2, tells them apart.
    const std::string backup = cons(0x30, prim(0x0A, "\x01")), restore = cons(0x30, prim(0x0A, "\x02"));
    int op_result = 0;
    struct Row {
        const char *name;
        std::function<int()> call;
        std::string op;
    } rows[] = {
        {"name only",
         [&] { return ldap_extended_operations_s(ld_, "1.2.3.4", nullptr, nullptr, nullptr, nullptr, nullptr); },
         exop("1.2.3.4")},
        {"name and value",
         [&] { return ldap_extended_operations_s(ld_, "1.2.3.4", &value, nullptr, nullptr, nullptr, nullptr); },
         exop("1.2.3.4", &v3)},
        {"empty value is sent",
         [&] { return ldap_extended_operations_s(ld_, "1.2.3.4", &empty_value, nullptr, nullptr, nullptr, nullptr); },
         exop("1.2.3.4", &v0)},
        {"start transaction", [&] { return ldap_start_transaction_s(ld_, nullptr, nullptr, nullptr); },
         exop("1.3.18.0.2.12.5")},
        {"end transaction, commit 7", [&] { return ldap_end_transaction_s(ld_, "abc", 7, nullptr, nullptr); },
         exop("1.3.18.0.2.12.6", &commit)},
        {"end transaction, roll back", [&] { return ldap_end_transaction_s(ld_, "abc", 0, nullptr, nullptr); },
         exop("1.3.18.0.2.12.6", &rollback)},
        {"prepare transaction", [&] { return ldap_prepare_transaction_s(ld_, "abc", nullptr, nullptr); },
         exop("1.3.18.0.2.12.64", &abc)},
        {"backup", [&] { return ldap_backup(ld_, &op_result); }, exop("1.3.18.0.2.12.81", &backup)},
        {"restore", [&] { return ldap_restore(ld_, &op_result); }, exop("1.3.18.0.2.12.81", &restore)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Taken before the call so that the check at the end of the loop shows that a synchronous
        // operation gives back the row it used.
        const unsigned before = free_rows();
        EXPECT_EQ(r.call(), 0);
        const std::string req = last_request();
        // The message id is read out of the request itself, as this test has no other way to know
        // it. Everything else must match byte for byte, and comparing hex text keeps a mismatch
        // readable.
        EXPECT_EQ(ber_test::to_hex(req), ber_test::to_hex(message(fake::pdu_msgid(req), r.op)));
        EXPECT_EQ(free_rows(), before);
    }
}

// A handle that translates strings still sends the request value as it is.
TEST_F(ExtendedTest, RequestValueIsNeverTranslated) {
    serve(0);
    // The code page, the cleared ld_noxlate and protocol version 3 together put the handle in the
    // state where strings are translated. Without them the test would pass for the trivial reason
    // that nothing is converted.
    ASSERT_EQ(ldap_set_iconv_local_codepage("ISO8859-1"), 0);
    ld_->ld_noxlate = 0;
    ld_->ld_version = LDAP_VERSION3;
    // The last byte, E9, is a letter in ISO8859-1 that takes two bytes, C3 A9, in UTF-8.
    // Converting it would also make the encoded lengths 3 and 1 wrong. The size 9 is explicit
    // because the length field contains zero bytes.
    const std::string bytes("\x30\x84\x00\x00\x00\x03\x80\x01\xE9", 9);
    const berval value{static_cast<unsigned>(bytes.size()), const_cast<char *>(bytes.data())};
    EXPECT_EQ(ldap_extended_operations_s(ld_, "1.2.3", &value, nullptr, nullptr, nullptr, nullptr), 0);
    // The setting is not tied to ld_, so it would carry over into later tests. The check above is
    // an EXPECT so that this reset runs even when the call fails.
    ldap_set_iconv_local_codepage(nullptr);
    const std::string req = last_request();
    EXPECT_EQ(ber_test::to_hex(req), ber_test::to_hex(message(fake::pdu_msgid(req), exop("1.2.3", &bytes))));
}

TEST_F(ExtendedTest, AsynchronousFormsAndControls) {
    serve(0);
    // A critical control with the one-byte value 07.
    LDAPControl c{const_cast<char *>("1.2.3"), {1, const_cast<char *>("\x07")}, 1};
    LDAPControl *list[] = {&c, nullptr};
    // The outer 0xA0 wraps the control list and the 0x30 inside is a single control: its name,
    // criticality true as FF, then its value.
    const std::string ctrls = cons(0xA0, cons(0x30, os("1.2.3") + prim(0x01, "\xFF") + os("\x07")));
    // The list is stored on the handle and the calls below pass null for their own controls, so
    // its appearance in each request shows that the handle's list is used as the default.
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, list), 0);
    const std::string abc("abc"), commit(
                                      "\x01"
                                      "abc",
                                      4);
    struct Row {
        const char *name;
        std::function<int(int *)> call;
        std::string op;
    } rows[] = {
        {"generic", [&](int *id) { return ldap_extended_operation(ld_, "1.5", nullptr, nullptr, nullptr, id); },
         exop("1.5")},
        {"start", [&](int *id) { return ldap_start_transaction(ld_, nullptr, nullptr, id); }, exop("1.3.18.0.2.12.5")},
        {"end", [&](int *id) { return ldap_end_transaction(ld_, "abc", 1, nullptr, nullptr, id); },
         exop("1.3.18.0.2.12.6", &commit)},
        {"prepare", [&](int *id) { return ldap_prepare_transaction(ld_, "abc", nullptr, nullptr, id); },
         exop("1.3.18.0.2.12.64", &abc)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int id = 0;
        ASSERT_EQ(r.call(&id), 0);
        ASSERT_GT(id, 0);
        LDAPMessage *res = nullptr;
        // Waiting for the response first guarantees that the server has received the request
        // before last_request() is read.
        ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_EXTENDED);
        ldap_msgfree(res);
        // The expected message is built from the id handed to the caller, so this also proves that
        // the returned id is the one on the wire.
        EXPECT_EQ(ber_test::to_hex(last_request()), ber_test::to_hex(message(id, r.op, ctrls)));
    }
}

TEST_F(ExtendedTest, ResponseNameAndValueGoToTheCaller) {
    // Five bytes with a zero before the last one, so a value cut at the zero would be noticed.
    serve(0, "1.9.9", std::string("dn:\0x", 5));
    char *oid = nullptr;
    berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operations_s(ld_, "1.2", nullptr, nullptr, nullptr, &oid, &data), 0);
    ASSERT_NE(oid, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(oid, "1.9.9");
    EXPECT_EQ(bv_bytes(data), std::string("dn:\0x", 5));
    // The caller owns both results: the name is released with free and the value with ber_bvfree.
    std::free(oid);
    ber_bvfree(data);

    // A failed operation: the server's code, no name or value.
    serve(LDAP_PROTOCOL_ERROR, "", "", "unsupported extended operation");
    // Starts from a junk pointer, and `data` still holds the address released above. Both must
    // come back null, which shows that the call clears its outputs on failure instead of leaving
    // them alone.
    oid = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_extended_operations_s(ld_, "1.2", nullptr, nullptr, nullptr, &oid, &data), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);
    std::string text_seen;
    // The error kept for the thread must carry the server's message text as well as its code.
    EXPECT_EQ(enginetest::thread_error(ld_, &text_seen), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(text_seen, "unsupported extended operation");

    // The start of a transaction hands out its identifier.
    serve(0, "", "tx-17");
    berval *tran = nullptr;
    ASSERT_EQ(ldap_start_transaction_s(ld_, nullptr, nullptr, &tran), 0);
    ASSERT_NE(tran, nullptr);
    // The identifier is copied into a separate C string, so it is released on its own in addition
    // to the berval.
    char *text = ldap_get_tran_id(tran);
    EXPECT_STREQ(text, "tx-17");
    std::free(text);
    ber_bvfree(tran);
}

TEST_F(ExtendedTest, BackupAndRestoreOutcome) {
    // Both values are a sequence holding one integer: 0 for success, and 0x35, which is 53, for a
    // refusal. The length 5 is needed because the first one ends in a zero byte.
    const std::string done = std::string("\x30\x03\x02\x01\x00", 5);
    const std::string failed = std::string("\x30\x03\x02\x01\x35", 5);
    // The function result and the outcome are separate: in these rows the operation itself
    // succeeds with 0, and `outcome` tells how the backup or restore went. It stays at the preset
    // 5 for backup or 10 for restore unless a response with the expected name holds a decodable
    // value.
    struct Row {
        const char *name;
        std::string oid, value;
        bool restore;
        int outcome;
    } rows[] = {
        {"backup done", "1.3.18.0.2.12.81", done, false, 0},
        {"backup without a value keeps 5", "1.3.18.0.2.12.81", "", false, 5},
        {"backup, other response name", "1.2.3", done, false, 5},
        {"backup, undecodable value", "1.3.18.0.2.12.81", "\x04\x01", false, 5},
        {"restore refused", "1.3.18.0.2.12.81", failed, true, 53},
        {"restore without a value keeps 10", "", "", true, 10},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        serve(0, r.oid, r.value);
        // Starts at a number that no row expects, so the presets 5 and 10 can come only from the
        // call.
        int outcome = -1;
        EXPECT_EQ(r.restore ? ldap_restore(ld_, &outcome) : ldap_backup(ld_, &outcome), 0);
        EXPECT_EQ(outcome, r.outcome);
    }
    // When the server refuses the operation, its code becomes the function result, and the outcome
    // is still set to the preset 5.
    serve(LDAP_UNWILLING_TO_PERFORM);
    int outcome = -1;
    EXPECT_EQ(ldap_backup(ld_, &outcome), LDAP_UNWILLING_TO_PERFORM);
    EXPECT_EQ(outcome, 5);
}

TEST_F(ExtendedTest, RefusalsSendNothing) {
    // The server would answer with success, so a call that slipped past its argument checks would
    // return 0 and fail its row.
    serve(0);
    LDAPControl crit{const_cast<char *>("1.1"), {0, nullptr}, 1};
    LDAPControl *critical[] = {&crit, nullptr};
    int id = 7;
    // `sets_id` marks the rows that pass &id and must find it overwritten with -1.
    struct Row {
        const char *name;
        std::function<int()> call;
        int code;
        bool sets_id = false;
    } rows[] = {
        {"NULL request name", [&] { return ldap_extended_operation(ld_, nullptr, nullptr, nullptr, nullptr, &id); },
         LDAP_PARAM_ERROR, true},
        {"NULL message id", [&] { return ldap_extended_operation(ld_, "1.2", nullptr, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"synchronous, NULL request name",
         [&] { return ldap_extended_operations_s(ld_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"critical client control",
         [&] { return ldap_extended_operations_s(ld_, "1.2", nullptr, nullptr, critical, nullptr, nullptr); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"prepare without identifier", [&] { return ldap_prepare_transaction_s(ld_, nullptr, nullptr, nullptr); },
         LDAP_OTHER},
        {"end without identifier", [&] { return ldap_end_transaction(ld_, nullptr, 1, nullptr, nullptr, &id); },
         LDAP_OTHER, true},
        {"backup without outcome", [&] { return ldap_backup(ld_, nullptr); }, LDAP_PARAM_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The id and the thread error are reset for each row, because neighbouring rows expect the
        // same values and a leftover -1 or LDAP_PARAM_ERROR would hide a call that sets nothing.
        id = 7;
        ldap_set_thread_error(ld_, 0, nullptr, nullptr);
        const unsigned before = free_rows();
        EXPECT_EQ(r.call(), r.code);
        EXPECT_EQ(enginetest::thread_error(ld_), r.code);
        if (r.sets_id) {
            EXPECT_EQ(id, -1);
        }
        EXPECT_EQ(free_rows(), before);
    }
    EXPECT_EQ(ldap_extended_operation(nullptr, "1.2", nullptr, nullptr, nullptr, &id), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_extended_operations_s(nullptr, "1.2", nullptr, nullptr, nullptr, nullptr, nullptr),
              LDAP_PARAM_ERROR);
    // Covers the table and both null handle calls: none of them may have reached the server.
    EXPECT_TRUE(srv_->requests().empty());

    // A berval that claims bytes it does not have is refused, not read.
    const berval hollow{4, nullptr};
    EXPECT_EQ(ldap_extended_operation(ld_, "1.2", &hollow, nullptr, nullptr, &id), LDAP_ENCODING_ERROR);
    EXPECT_EQ(id, -1);

    // A connection without a message table cannot carry the request.
    LDAPConn bare{};
    EXPECT_EQ(ldap_extended_operation_direct(ld_, "1.2", nullptr, nullptr, &id, &bare), LDAP_ENCODING_ERROR);
}

// The builders run while the table is being filled, so each row owns its result until the loop
// frees it. The first row spells out the bytes: the sequence has a four-byte length of 5, made of
// 3 bytes for the enumerated value and 2 for the empty string. A null file name or role string is
// encoded as an empty string, while a null DN or backup path gives no value at all.
TEST(ExtendedValueBuilders, Encodings) {
    auto seq = [](const std::string &body) { return cons(0x30, body); };
    struct Row {
        const char *name;
        berval *value;
        std::string expected;  // empty: NULL expected
    } rows[] = {
        {"get file, NULL name", ldap_create_get_file_request(3, nullptr),
         std::string("\x30\x84\x00\x00\x00\x05\x0A\x01\x03\x04\x00", 11)},
        {"get file", ldap_create_get_file_request(1, "f"), seq(prim(0x0A, "\x01") + os("f"))},
        {"password policy init", ldap_create_password_policy_bind_init_request("cn=a"), seq(os("cn=a"))},
        {"password policy init, NULL DN", ldap_create_password_policy_bind_init_request(nullptr), ""},
        {"password policy finalize", ldap_create_password_policy_bind_finalize_request("cn=a", 2),
         seq(os("cn=a") + prim(0x0A, "\x02"))},
        {"password policy finalize, NULL DN", ldap_create_password_policy_bind_finalize_request(nullptr, 2), ""},
        {"locate entry", ldap_create_locate_entry_request("o=x"), seq(os("o=x"))},
        {"online backup", ldap_create_online_backup_request("/var/db"), seq(os("/var/db"))},
        {"online backup, no path", ldap_create_online_backup_request(nullptr), ""},
        {"resume role, NULL strings", ldap_create_resume_role_request(4, nullptr, "b"),
         seq(prim(0x0A, "\x04") + os("") + os("b"))},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.expected.empty()) {
            EXPECT_EQ(r.value, nullptr);
            continue;
        }
        ASSERT_NE(r.value, nullptr);
        EXPECT_EQ(ber_test::to_hex(bv_bytes(r.value)), ber_test::to_hex(r.expected));
        ber_bvfree(r.value);
    }
}

TEST(ExtendedTransactionId, CopiesTheBytes) {
    EXPECT_EQ(ldap_get_tran_id(nullptr), nullptr);
    // The length covers 3 of the 4 characters, so the "!" must not be copied and the terminator
    // has to be added by the function.
    const berval id{3, const_cast<char *>("xyz!")};
    char *s = ldap_get_tran_id(&id);
    EXPECT_STREQ(s, "xyz");
    std::free(s);
    // An empty identifier gives an allocated empty string that still has to be freed; a null
    // berval gives null.
    const berval none{0, nullptr};
    s = ldap_get_tran_id(&none);
    EXPECT_STREQ(s, "");
    std::free(s);
}

}  // namespace
