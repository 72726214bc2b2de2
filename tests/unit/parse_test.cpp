// Result parsing on hand-built response messages: the result as the
// calling thread's error, the general parser with referrals and controls,
// extended results, and the password-policy response in its three forms.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ber.h"
#include "fake_server.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "offline_handle.h"

namespace {

using fake::ber_enum;
using fake::octets;
using fake::tlv;

// One byte serves twice in these tests: as the BER tag that opens the PDU and as the message type
// given to msg().
constexpr unsigned char kEntry = LDAP_RES_SEARCH_ENTRY;
constexpr unsigned char kReference = LDAP_RES_SEARCH_REFERENCE;
constexpr unsigned char kDone = LDAP_RES_SEARCH_RESULT;
constexpr unsigned char kBind = LDAP_RES_BIND;
constexpr unsigned char kExtended = LDAP_RES_EXTENDED;

// An LDAPResult protocol operation: [tag] { code, matched, text, extra }.
std::string op(unsigned char tag, int code, const std::string &matched = "", const std::string &text = "",
               const std::string &extra = "") {
    // extra lands inside the operation, after text, which is where referral, name and value fields
    // belong. Message controls lie outside it, so rows append them to what op() returns.
    return tlv(tag, ber_enum(code) + octets(matched) + octets(text) + extra);
}

// Encodes one control as SEQUENCE { oid, criticality, value }. A control that is not critical
// leaves the BOOLEAN out instead of sending FALSE, and a null value pointer leaves the value out,
// which differs from passing an empty string.
std::string control(const std::string &oid, bool crit, const std::string *value = nullptr) {
    std::string body = octets(oid);
    if (crit) body += std::string("\x01\x01\xFF", 3);
    if (value != nullptr) body += octets(*value);
    return tlv(0x30, body);
}

// Records without a connection, as the reader makes them: the element holds
// the PDU after the message id.  Chains are released by the test unless a
// parser was told to free them.
class ParseTest : public OfflineHandleTest {
  protected:
    // Wraps the encoded operation, and whatever follows it, as one message. The const_cast is
    // there because berval has no const pointer. The id defaults to 1, so messages built for one
    // chain share it.
    static LDAPMessage *msg(unsigned char type, const std::string &after_id, int msgid = 1) {
        LDAPMessage *m = ldap_msginit(nullptr);
        berval bv{static_cast<unsigned>(after_id.size()), const_cast<char *>(after_id.data())};
        m->lm_ber = fber_init2(&bv);
        m->lm_msgtype = type;
        m->lm_msgid = msgid;
        return m;
    }
    // Links the messages in both directions in the order given and returns the first. The vector
    // must not be empty, since front() needs an element; the i + 1 bound leaves a single message
    // unlinked.
    static LDAPMessage *chain(std::vector<LDAPMessage *> msgs) {
        for (std::size_t i = 0; i + 1 < msgs.size(); ++i) {
            msgs[i]->lm_chain = msgs[i + 1];
            msgs[i + 1]->lm_prev = msgs[i];
        }
        return msgs.front();
    }
    // The empty SEQUENCE after the name is the attribute list, so the entry has a DN and no
    // attributes.
    static LDAPMessage *entry(const std::string &dn) { return msg(kEntry, tlv(kEntry, octets(dn) + tlv(0x30, ""))); }

    // Null and empty are different expectations: nullptr demands that no string was recorded, ""
    // that an empty one was. "bind result 49" expects matched "" because the server sent an empty
    // field, while the decoding failures expect nullptr.
    void expect_thread_error(int code, const char *matched, const char *text) {
        char *m = nullptr;
        char *t = nullptr;
        EXPECT_EQ(ldap_get_thread_error(ld_, &m, &t), code);
        if (matched == nullptr)
            EXPECT_EQ(m, nullptr);
        else
            EXPECT_STREQ(m, matched);
        if (text == nullptr)
            EXPECT_EQ(t, nullptr);
        else
            EXPECT_STREQ(t, text);
        // The strings returned through m and t belong to the caller. free() ignores null, so rows
        // without strings need no branch.
        free(m);
        free(t);
    }
};

// ldap_result2error must judge the chain by its last message: entries before a result are passed
// over, but an entry or a reference in last place is LDAP_PARAM_ERROR, even when a good result
// precedes it.
TEST_F(ParseTest, Result2ErrorRecordsTheLastResult) {
    struct Row {
        const char *name;
        // The first byte of each string becomes the message type. In "undecodable result" the
        // operation declares five bytes, reads code 0 from 0A 01 00, and then meets a string
        // header claiming nine bytes with none left. Cutting op() to six bytes leaves an operation
        // whose declared length exceeds what follows.
        std::vector<std::string> pdus;  // types follow the operation tags
        // Expected both as the return value and as the code recorded for the thread.
        int code;
        const char *matched;
        const char *text;
    } rows[] = {
        {"entries then done",
         {tlv(kEntry, octets("cn=a") + tlv(0x30, "")), op(kDone, 32, "o=x", "no such")},
         32,
         "o=x",
         "no such"},
        {"bind result 49", {op(kBind, 49, "", "bad password")}, 49, "", "bad password"},
        {"last message is an entry", {op(kDone, 0), tlv(kEntry, octets("cn=a"))}, LDAP_PARAM_ERROR, nullptr, nullptr},
        {"last message is a reference", {tlv(kReference, octets("ldap://h/"))}, LDAP_PARAM_ERROR, nullptr, nullptr},
        {"undecodable result", {std::string("\x65\x05\x0A\x01\x00\x04\x09", 7)}, LDAP_DECODING_ERROR, nullptr, nullptr},
        // Codes outside 0..2^31-1 would pass for library values (-1: invalid handle).
        {"negative code", {op(kDone, -1, "o=x", "t")}, LDAP_DECODING_ERROR, nullptr, nullptr},
        {"code -2^31", {op(kBind, -2147483647L - 1)}, LDAP_DECODING_ERROR, nullptr, nullptr},
        {"code 2^31-1", {op(kDone, 2147483647L)}, 2147483647, "", ""},
        {"operation longer than the data", {op(kDone, 0).substr(0, 6)}, LDAP_DECODING_ERROR, nullptr, nullptr},
    };
    for (int freeit : {0, 1}) {
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (freeit ? " (freed)" : ""));
            // The chain is built anew for each row and pass, because the pass with freeit 1 gives
            // it away.
            std::vector<LDAPMessage *> msgs;
            for (const auto &p : r.pdus) msgs.push_back(msg(static_cast<unsigned char>(p[0]), p));
            LDAPMessage *res = chain(msgs);
            // The stale record makes the null expectations meaningful: a failure must replace the
            // code and also clear both old strings, not just leave them unset.
            ldap_set_thread_error(ld_, 7, "stale", "stale");
            EXPECT_EQ(ldap_result2error(ld_, res, freeit), r.code);
            expect_thread_error(r.code, r.matched, r.text);
            if (!freeit) {
                // Not consumed: a second reading gives the same.
                EXPECT_EQ(ldap_result2error_direct(ld_, res, 0), r.code);
                // Only the pass with freeit 0 still owns the chain; releasing it in the other pass
                // would be a double free.
                free_msg(res, 1);
            }
        }
    }
}

// With no chain to read, the thread's earlier error is the answer if there is one:
// LDAP_SERVER_DOWN comes back unchanged. Only when the record is 0 does the missing chain itself
// become LDAP_PARAM_ERROR.
TEST_F(ParseTest, Result2ErrorWithoutChain) {
    ldap_set_thread_error(ld_, 0, nullptr, nullptr);
    EXPECT_EQ(ldap_result2error(ld_, nullptr, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_result2error_direct(ld_, nullptr, 1), LDAP_PARAM_ERROR);
    ldap_set_thread_error(ld_, LDAP_SERVER_DOWN, nullptr, nullptr);
    EXPECT_EQ(ldap_result2error(ld_, nullptr, 1), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_result2error_direct(ld_, nullptr, 1), LDAP_SERVER_DOWN);
}

// Unlike ldap_result2error, this parser searches the chain for the result and keeps two numbers
// apart: the return value says whether parsing worked, and code carries what the server answered.
// Here they are 0 and 32.
TEST_F(ParseTest, ParseResultFindsTheResultAfterEntries) {
    LDAPMessage *res = chain({entry("cn=a"), entry("cn=b"), msg(kDone, op(kDone, 32, "o=x", "gone"))});
    // This record must still be there after the parse, since ldap_parse_result reports through its
    // return value and outputs and not through the thread's error.
    ldap_set_thread_error(ld_, 7, nullptr, "untouched");
    int code = -1;
    char *matched = nullptr;
    char *text = nullptr;
    // A made-up non-null address shows that the parser itself stores null when the message has no
    // referrals or controls. With a null start the checks below would pass even if it wrote
    // nothing.
    char **refs = reinterpret_cast<char **>(0x1);
    LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(0x1);
    ASSERT_EQ(ldap_parse_result(ld_, res, &code, &matched, &text, &refs, &ctrls, 1), 0);
    EXPECT_EQ(code, 32);
    EXPECT_STREQ(matched, "o=x");
    EXPECT_STREQ(text, "gone");
    EXPECT_EQ(refs, nullptr);
    EXPECT_EQ(ctrls, nullptr);
    // The strings are separate from the chain: the call has already released the messages, and the
    // caller still has to free these.
    free(matched);
    free(text);
    expect_thread_error(7, nullptr, "untouched");

    // Only entries: no result to parse.
    res = chain({entry("cn=a"), entry("cn=b")});
    code = -1;
    // Outputs the caller does not want may be null. With no result in the chain the call returns 1
    // and leaves code as it was, but it clears matched, which still held the address freed above.
    EXPECT_EQ(ldap_parse_result(ld_, res, &code, &matched, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(matched, nullptr);
    free_msg(res, 1);
    // A null chain is answered like a chain without a result.
    EXPECT_EQ(ldap_parse_result(ld_, nullptr, &code, nullptr, nullptr, nullptr, nullptr, 0), 1);

    // A negative code is no result code at all.
    code = 7;
    res = msg(kDone, op(kDone, -32, "o=x", "gone"));
    // freeit is 1, so the message is handed over even though decoding fails, and no free_msg
    // follows. Both string outputs still held old addresses before the call, so the null checks
    // show that the parser resets them on this path too.
    EXPECT_EQ(ldap_parse_result(ld_, res, &code, &matched, &text, nullptr, nullptr, 1), LDAP_DECODING_ERROR);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(matched, nullptr);
    EXPECT_EQ(text, nullptr);
}

TEST_F(ParseTest, ParseResultReferralsAndControls) {
    const std::string refs = tlv(0xA3, octets("ldap://one/o=x") + octets("ldap://two/o=x"));
    const std::string value = "\x30\x00";
    const std::string ctrls = tlv(0xA0, control("1.2.3", true, &value) + control("1.2.4", false));
    const std::string bad_ctrls = tlv(0xA0, tlv(0x30, octets("1.2.3") + octets("v") + std::string("\x01\x01\xFF", 3)));
    struct Row {
        const char *name;
        std::string pdu;
        bool want_refs;
        int rc;
        int nrefs;   // -1: no vector
        int nctrls;  // -1: no list
    } rows[] = {
        {"referral with two URLs and controls", op(kDone, 10, "", "", refs) + ctrls, true, 0, 2, 2},
        {"referral URLs skipped, controls still read", op(kDone, 10, "", "", refs) + ctrls, false, 0, -1, 2},
        {"code 10 without referral field keeps the controls", op(kDone, 10) + ctrls, true, 0, -1, 2},
        {"controls after unread fields of a bind response", op(kBind, 14, "", "", tlv(0x87, "challenge")) + ctrls, true,
         0, -1, 2},
        {"malformed controls", op(kDone, 0) + bad_ctrls, true, LDAP_DECODING_ERROR, -1, -1},
        {"truncated result", std::string("\x65\x84\x00\x00\x00\x09\x0A\x01\x00\x04\x04o", 11), true,
         LDAP_DECODING_ERROR, -1, -1},
        {"malformed referral", op(kDone, 10, "", "", tlv(0xA3, std::string("\x04\x09ldap", 6))) + ctrls, true,
         LDAP_DECODING_ERROR, -1, -1},
        {"referral of INTEGERs", op(kDone, 10, "", "", tlv(0xA3, std::string("\x02\x01\x01\x02\x01\x02", 6))) + ctrls,
         true, LDAP_DECODING_ERROR, -1, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LDAPMessage *res = msg(static_cast<unsigned char>(r.pdu[0]), r.pdu);
        int code = -1;
        char *matched = nullptr;
        char **urls = nullptr;
        LDAPControl **list = nullptr;
        EXPECT_EQ(ldap_parse_result(ld_, res, &code, &matched, nullptr, r.want_refs ? &urls : nullptr, &list, 0), r.rc);
        if (r.nrefs < 0) {
            EXPECT_EQ(urls, nullptr);
        } else {
            ASSERT_NE(urls, nullptr);
            EXPECT_STREQ(urls[0], "ldap://one/o=x");
            EXPECT_STREQ(urls[1], "ldap://two/o=x");
            EXPECT_EQ(urls[2], nullptr);
        }
        if (r.nctrls < 0) {
            EXPECT_EQ(list, nullptr);
        } else {
            ASSERT_NE(list, nullptr);
            EXPECT_STREQ(list[0]->ldctl_oid, "1.2.3");
            EXPECT_EQ(list[0]->ldctl_iscritical, 1);
            EXPECT_STREQ(list[1]->ldctl_oid, "1.2.4");
            EXPECT_EQ(list[2], nullptr);
        }
        if (r.rc != 0) {
            EXPECT_EQ(code, -1);
            EXPECT_EQ(matched, nullptr);
        }
        if (urls != nullptr) {
            for (char **u = urls; *u != nullptr; ++u) free(*u);
            free(urls);
        }
        free(matched);
        ldap_controls_free(list);
        free_msg(res, 1);
    }
}

// This parser folds the server's code into its return value and into the thread's error: a
// response with code 53 makes the call itself return 53. Name and value are delivered only for
// code 0, whereas controls are delivered for non-zero codes too.
TEST_F(ParseTest, ExtendedResult) {
    // The bytes contain no zero, so the rows can carry them as a C string through c_str(). The
    // string has to outlive rows, which keeps only the pointer.
    const std::string value = "\x30\x03\x02\x01\x05";
    const std::string ctrls = tlv(0xA0, control("1.9", false));
    struct Row {
        const char *name;
        unsigned char type;
        // In the "undecodable" row the ENUMERATED header claims five bytes and a single one
        // follows.
        std::string pdu;
        int rc;
        const char *oid;
        const char *data;
        int nctrls;
    } rows[] = {
        {"name, value and controls", kExtended,
         op(kExtended, 0, "", "", tlv(0x8A, "1.3.6.1.4.1.4203.1.11.3") + tlv(0x8B, value)) + ctrls, 0,
         "1.3.6.1.4.1.4203.1.11.3", value.c_str(), 1},
        {"value only", kExtended, op(kExtended, 0, "", "", tlv(0x8B, value)), 0, nullptr, value.c_str(), 0},
        {"neither name nor value", kExtended, op(kExtended, 0) + ctrls, 0, nullptr, nullptr, 1},
        {"after a referral field", kExtended,
         op(kExtended, 0, "", "", tlv(0xA3, octets("ldap://h/")) + tlv(0x8A, "1.2")), 0, "1.2", nullptr, 0},
        {"non-zero code leaves name and value unread", kExtended,
         op(kExtended, 53, "", "busy", tlv(0x8A, "1.2")) + ctrls, 53, nullptr, nullptr, 1},
        {"negative code", kExtended, op(kExtended, -5, "", "", tlv(0x8A, "1.2")), LDAP_DECODING_ERROR, nullptr, nullptr,
         0},
        {"not an extended response", kDone, op(kDone, 0), LDAP_PARAM_ERROR, nullptr, nullptr, 0},
        {"undecodable", kExtended, std::string("\x78\x03\x0A\x05\x00", 5), LDAP_DECODING_ERROR, nullptr, nullptr, 0},
        {"malformed controls", kExtended, op(kExtended, 0) + tlv(0xA0, tlv(0x30, octets("1.2") + fake::ber_int(3))),
         LDAP_DECODING_ERROR, nullptr, nullptr, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LDAPMessage *res = msg(r.type, r.pdu);
        char *oid = nullptr;
        berval *data = nullptr;
        LDAPControl **list = nullptr;
        EXPECT_EQ(ldap_parse_extended_result_direct(ld_, res, &oid, &data, 1, &list), r.rc);
        // The thread's error must agree with the return value in each row, success included, where
        // it becomes 0.
        EXPECT_EQ(ldap_get_thread_error_code(ld_), r.rc);
        if (r.oid == nullptr)
            EXPECT_EQ(oid, nullptr);
        else
            EXPECT_STREQ(oid, r.oid);
        if (r.data == nullptr) {
            EXPECT_EQ(data, nullptr);
        } else {
            ASSERT_NE(data, nullptr);
            // The comparison is built from bv_len, so a wrong length fails even if the leading
            // bytes match.
            EXPECT_EQ(std::string(data->bv_val, data->bv_len), r.data);
        }
        // A null list counts as 0, so a row expecting 0 accepts either no list or an empty one.
        int n = 0;
        while (list != nullptr && list[n] != nullptr) ++n;
        EXPECT_EQ(n, r.nctrls);
        free(oid);
        ber_bvfree(data);
        ldap_controls_free(list);
        // The parser freed the extended response; any other type is ours.
        if (r.type != kExtended) free_msg(res, 1);
    }
}

// The reported error is the encoded one plus 3, which keeps 0 free for "no error": 0 becomes 3, 2
// becomes 5 and 8 becomes 11. A warning is 1 for expiration and 2 for grace logins, with its value
// in number.
TEST(PasswordPolicy, ThreeEncodings) {
    auto seq = [](const std::string &s) { return tlv(0x30, s); };
    struct Row {
        const char *name;
        // The draft form tags the integer directly inside A0, while the older form puts a complete
        // INTEGER inside 80 or 81 within an outer 80. An error may be the bare byte (81 01 02) or
        // wrap an ENUMERATED (81 03 0A 01 02). Literals carry explicit lengths because a zero byte
        // would otherwise end them early.
        std::string value;
        int rc, error, warning, number;
    } rows[] = {
        {"bare [1] ENUMERATED 2", seq(std::string("\x81\x01\x02", 3)), 0, 5, 0, 0},
        {"[1] SEQUENCE { ENUMERATED 2 }", seq(std::string("\x81\x03\x0A\x01\x02", 5)), 0, 5, 0, 0},
        {"bare error 0: expired", seq(std::string("\x81\x01\x00", 3)), 0, 3, 0, 0},
        {"wrapped error 8: in history", seq(std::string("\x81\x03\x0A\x01\x08", 5)), 0, 11, 0, 0},
        {"draft warning: time before expiration", seq(tlv(0xA0, fake::ber_int(0x80, 3600))), 0, 0, 1, 3600},
        {"draft warning: grace logins", seq(tlv(0xA0, fake::ber_int(0x81, 2))), 0, 0, 2, 2},
        {"draft warning and error", seq(tlv(0xA0, fake::ber_int(0x81, 1)) + std::string("\x81\x01\x01", 3)), 0, 4, 2,
         1},
        {"older warning form: expiration", seq(tlv(0x80, tlv(0x80, fake::ber_int(60)))), 0, 0, 1, 60},
        {"older warning form: grace", seq(tlv(0x80, tlv(0x81, fake::ber_int(4)))), 0, 0, 2, 4},
        {"empty response", seq(""), 0, 0, 0, 0},
        {"draft warning without integer", seq(std::string("\xA0\x01\x80", 3)), LDAP_DECODING_ERROR, 0, 0, 0},
        {"draft warning with unknown choice", seq(tlv(0xA0, fake::ber_int(0x82, 1))), LDAP_DECODING_ERROR, 0, 0, 0},
        {"older form cut short", seq(std::string("\x80\x03\x80\x01", 4)), LDAP_DECODING_ERROR, 0, 0, 0},
        {"error element cut short", std::string("\x30\x02\x81\x05", 4), LDAP_DECODING_ERROR, 0, 0, 0},
        {"not even a SEQUENCE header", std::string("\x30", 1), LDAP_DECODING_ERROR, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // An unrelated control comes first, so the parser has to select by OID and not by
        // position.
        LDAPControl other = {const_cast<char *>("1.2.3"), {3, const_cast<char *>("\x30\x01\x00")}, 0};
        // The control borrows the bytes of r.value and lives on the stack, so the list must not be
        // passed to ldap_controls_free.
        LDAPControl pp = {const_cast<char *>(LDAP_CONTROL_PWDPOLICY),
                          {static_cast<unsigned>(r.value.size()), const_cast<char *>(r.value.data())},
                          0};
        LDAPControl *list[] = {&other, &pp, nullptr};
        // Starting at -1 proves that the three outputs are written in each row. On a decoding
        // error they must be 0, so a caller does not see a half-read warning.
        int error = -1, warning = -1, number = -1;
        EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &error, &warning, &number), r.rc);
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(warning, r.warning);
        EXPECT_EQ(number, r.number);
    }
    // The text function takes the shifted number: 5 is what the table above reports for an encoded
    // error of 2.
    EXPECT_STREQ(ldap_pwdpolicy_err2string(5), "Error, Password must be changed after reset");
}

TEST(PasswordPolicy, ArgumentsAndAbsentControl) {
    LDAPControl other = {const_cast<char *>("1.2.3"), {2, const_cast<char *>("\x30\x00")}, 0};
    // A policy control without any value is not a decoding error: the call succeeds and reports no
    // error and no warning.
    LDAPControl empty = {const_cast<char *>(LDAP_CONTROL_PWDPOLICY), {0, nullptr}, 0};
    LDAPControl *list[] = {&other, &empty, nullptr};
    int e = -1, w = -1, v = -1;
    EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &e, &w, &v), 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(v, 0);
    // The list and the three outputs are all mandatory; a null in any of these places is refused,
    // unlike in ldap_parse_result, where unwanted outputs may be null.
    EXPECT_EQ(ldap_parse_pwdpolicy_response(nullptr, &e, &w, &v), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_pwdpolicy_response(list, nullptr, &w, &v), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &e, nullptr, &v), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_pwdpolicy_response(list, &e, &w, nullptr), LDAP_PARAM_ERROR);
}

}  // namespace
