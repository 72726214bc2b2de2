// Update operations against the scripted fake server: the exact bytes of
// each request, the server's result as the caller's code and thread error,
// argument and control refusals, and failures to send or to collect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ber_test_util.h"
#include "engine_fixture.h"
#include "ldap_controls.h"
#include "ldap_options.h"
#include "ldap_update.h"
#include "loopback_peers.h"

namespace {

using ber_test::message;
using enginetest::EngineFixture;

// The codec's own request forms, written out independently: SEQUENCE-like
// elements always carry 84 and four length bytes (ber_test::cons); strings
// and integers are short.
using ber_test::cons;
// One tag byte, one length byte, then the content. The length is cast to a single char and the
// short form ends at 127, so strings passed here must stay below 128 bytes. The tag argument
// serves the primitive elements that are not plain octet strings, such as 0x4A for a whole delete
// request and 0x80 for the new superior.
std::string str(const std::string &s, unsigned char tag = 0x04) {
    return std::string(1, static_cast<char>(tag)) + static_cast<char>(s.size()) + s;
}
// Only values from 0 to 127 fit, since the length is fixed at one byte. Tag 0x0A turns the same
// layout into the ENUMERATED used for a modify operation.
std::string small_int(int v, unsigned char tag = 0x02) {
    return std::string(1, static_cast<char>(tag)) + '\x01' + static_cast<char>(v);
}
// The explicit size 2 takes exactly the tag and the length byte. True is written as FF, so a
// caller's flag of 5 must also arrive as FF and not as 05.
std::string boolean(bool v) { return std::string("\x01\x01", 2) + (v ? '\xFF' : '\x00'); }

// Response type for each request type.
int response_type(int optag) {
    switch (optag) {
    case LDAP_REQ_MODIFY: return LDAP_RES_MODIFY;
    case LDAP_REQ_ADD: return LDAP_RES_ADD;
    case LDAP_REQ_DELETE: return LDAP_RES_DELETE;
    case LDAP_REQ_MODDN: return LDAP_RES_MODRDN;
    default: return LDAP_RES_EXTENDED;
    }
}

class UpdateTest : public EngineFixture {
  protected:
    // A server answering every update with `code`, `matched` and `text`.
    void serve(int code = 0, std::string matched = "", std::string text = "") {
        // The lambda captures by value because it runs on later requests, after the parameters of
        // serve() are gone. Message id and response type are both taken from the request, so one
        // server can answer mixed updates in a row.
        start({}, [=](const std::string &req) {
            return std::vector<std::string>{
                fake::result(fake::pdu_msgid(req), static_cast<unsigned char>(response_type(fake::pdu_optag(req))),
                             code, matched, text)};
        });
    }
};

// These are writable arrays because LDAPMod holds plain char pointers, to which a string literal
// does not convert in C++.
char cn[] = "cn";
char mail[] = "mail";
char sn[] = "sn";
char oc[] = "objectClass";
char v_ann[] = "Ann";
char v_a[] = "a@example.com";
char v_person[] = "person";
char v_top[] = "top";

TEST_F(UpdateTest, RequestLayouts) {
    serve();

    char *oc_vals[] = {v_top, v_person, nullptr};
    char *cn_vals[] = {v_ann, nullptr};
    char *mail_vals[] = {v_a, nullptr};
    // The length 3 carries the zero byte in the middle; an encoder that used strlen would send
    // only "x". The second value has length 0 and must still appear in the set as 04 00.
    berval b1{3, const_cast<char *>("x\0y")};
    berval b2{0, const_cast<char *>("")};
    berval *bin_vals[] = {&b1, &b2, nullptr};

    LDAPMod add_oc{LDAP_MOD_ADD, oc, {oc_vals}};
    LDAPMod add_bin{LDAP_MOD_BVALUES | LDAP_MOD_DELETE, sn, {nullptr}};  // only 0x80 counts for add
    // The braces above fill the string form of the value list, so the berval form has to be
    // assigned separately.
    add_bin.mod_bvalues = bin_vals;
    LDAPMod add_none{LDAP_MOD_ADD, cn, {nullptr}};
    LDAPMod *add_attrs[] = {&add_oc, &add_bin, &add_none, nullptr};

    LDAPMod m_add{LDAP_MOD_ADD, mail, {mail_vals}};
    LDAPMod m_del{LDAP_MOD_DELETE, sn, {nullptr}};
    LDAPMod m_rep_bin{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, sn, {nullptr}};
    m_rep_bin.mod_bvalues = bin_vals;
    LDAPMod m_rep{LDAP_MOD_REPLACE, cn, {cn_vals}};
    LDAPMod m_odd{7, cn, {nullptr}};  // operation bits are passed through unchecked
    LDAPMod *mods[] = {&m_add, &m_del, &m_rep_bin, &m_rep, &m_odd, nullptr};
    LDAPMod *no_mods[] = {nullptr};

    const std::string dn = "cn=Ann,o=x";
    // The set's content is 04 03 78 00 79 followed by 04 00, seven bytes, so the whole element is
    // 31 84 00 00 00 07 and those seven. The size 3 is needed because building the string from the
    // bare literal would stop at the zero byte.
    const std::string bin_set = cons(0x31, str(std::string("x\0y", 3)) + str(""));
    struct Row {
        const char *name;
        std::function<int()> call;
        // Takes the message id as a parameter, because the id is only known once the request has
        // been captured.
        std::function<std::string(int)> bytes;
    } rows[] = {
        {"add: strings, bervals, no values", [&] { return ldap_add_s(ld_, dn.c_str(), add_attrs); },
         [&](int id) {
             // An add carries no operation codes: each attribute is a type and a set. The
             // attribute without values still gets an empty set instead of being left out.
             return message(id, cons(0x68, str(dn) + cons(0x30, cons(0x30, str("objectClass") +
                                                                               cons(0x31, str("top") + str("person"))) +
                                                                    cons(0x30, str("sn") + bin_set) +
                                                                    cons(0x30, str("cn") + cons(0x31, "")))));
         }},
        {"modify: every operation form", [&] { return ldap_modify_s(ld_, dn.c_str(), mods); },
         [&](int id) {
             // A change is the operation, then a sequence of type and set. For the berval replace
             // the expected operation is 2, so the LDAP_MOD_BVALUES flag must be stripped and not
             // reach the wire.
             auto change = [](int op, const std::string &type, const std::string &set) {
                 return cons(0x30, small_int(op, 0x0A) + cons(0x30, str(type) + set));
             };
             return message(
                 id, cons(0x66, str(dn) + cons(0x30, change(0, "mail", cons(0x31, str("a@example.com"))) +
                                                         change(1, "sn", cons(0x31, "")) + change(2, "sn", bin_set) +
                                                         change(2, "cn", cons(0x31, str("Ann"))) +
                                                         change(7, "cn", cons(0x31, "")))));
         }},
        {"modify: empty change list", [&] { return ldap_modify_s(ld_, dn.c_str(), no_mods); },
         [&](int id) { return message(id, cons(0x66, str(dn) + cons(0x30, ""))); }},
        {"delete", [&] { return ldap_delete_s(ld_, dn.c_str()); }, [&](int id) { return message(id, str(dn, 0x4A)); }},
        {"modrdn, delete-old-RDN 5", [&] { return ldap_modrdn_s(ld_, dn.c_str(), "cn=Bob", 5); },
         [&](int id) { return message(id, cons(0x6C, str(dn) + str("cn=Bob") + boolean(true))); }},
        {"modrdn, keep old RDN", [&] { return ldap_modrdn_s(ld_, dn.c_str(), "cn=Bob", 0); },
         [&](int id) { return message(id, cons(0x6C, str(dn) + str("cn=Bob") + boolean(false))); }},
        {"rename with new superior",
         [&] { return ldap_rename_s(ld_, dn.c_str(), "cn=Bob", "o=y", 1, nullptr, nullptr); },
         [&](int id) { return message(id, cons(0x6C, str(dn) + str("cn=Bob") + boolean(true) + str("o=y", 0x80))); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Counted before the call, so that a message table row which is taken and not given back
        // shows up as a difference afterwards.
        const unsigned before = free_rows();
        ASSERT_EQ(r.call(), 0);
        EXPECT_EQ(enginetest::thread_error(ld_), 0);
        const std::string req = last_request();
        // The expected bytes are built with the id found in the request itself. This pins down
        // everything except the id's value, which depends on the calls made before.
        EXPECT_EQ(req, r.bytes(fake::pdu_msgid(req)));
        EXPECT_EQ(free_rows(), before);  // the result chain was freed with its row
    }
}

TEST_F(UpdateTest, DefaultServerControlsGoWithEveryUpdate) {
    serve();
    // The value is two bytes, the second of them zero, so its length is given explicitly both here
    // and in the expected string below.
    LDAPControl c{const_cast<char *>("1.2.3"), {2, const_cast<char *>("\x05\x00")}, 1};
    LDAPControl *list[] = {&c, nullptr};
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, list), 0);
    // The list goes in an element tagged A0 that follows the operation inside the message. A
    // control is its OID, its criticality and then its value.
    const std::string ctrls = cons(0xA0, cons(0x30, str("1.2.3") + boolean(true) + str(std::string("\x05\x00", 2))));

    ASSERT_EQ(ldap_delete_s(ld_, "o=x"), 0);
    std::string req = last_request();
    EXPECT_EQ(req, message(fake::pdu_msgid(req), str("o=x", 0x4A), ctrls));

    ASSERT_EQ(ldap_modrdn_s(ld_, "cn=a,o=x", "cn=b", 1), 0);
    req = last_request();
    EXPECT_EQ(req, message(fake::pdu_msgid(req), cons(0x6C, str("cn=a,o=x") + str("cn=b") + boolean(true)), ctrls));

    // Controls given to the call replace the defaults; an empty list sends none.
    LDAPControl mine{const_cast<char *>("9.9"), {0, nullptr}, 0};
    LDAPControl *given[] = {&mine, nullptr};
    LDAPControl *empty[] = {nullptr};
    ASSERT_EQ(ldap_delete_ext_s(ld_, "o=x", given, nullptr), 0);
    req = last_request();
    EXPECT_EQ(req,
              message(fake::pdu_msgid(req), str("o=x", 0x4A), cons(0xA0, cons(0x30, str("9.9") + boolean(false)))));
    // A pointer to an empty list differs from a null pointer: it overrides the defaults, and the
    // message then has no A0 element at all.
    ASSERT_EQ(ldap_delete_ext_s(ld_, "o=x", empty, nullptr), 0);
    req = last_request();
    EXPECT_EQ(req, message(fake::pdu_msgid(req), str("o=x", 0x4A)));
}

TEST_F(UpdateTest, ServerResultsBecomeTheCallersCodeAndError) {
    struct Row {
        const char *name;
        int code;
        const char *matched;
        const char *text;
        // The handle is a parameter, so each row uses the value ld_ holds after serve() has run
        // for that row.
        std::function<int(LDAP *)> call;
    } rows[] = {
        {"add of an existing entry", LDAP_ALREADY_EXISTS, "", "Entry already exists",
         [](LDAP *ld) {
             char *vals[] = {v_top, nullptr};
             LDAPMod m{LDAP_MOD_ADD, oc, {vals}};
             LDAPMod *attrs[] = {&m, nullptr};
             return ldap_add_s(ld, "cn=a,o=x", attrs);
         }},
        {"delete below a missing parent", LDAP_NO_SUCH_OBJECT, "o=x", "no such entry",
         [](LDAP *ld) { return ldap_delete_s(ld, "cn=a,ou=gone,o=x"); }},
        {"modify success", 0, "", "",
         [](LDAP *ld) {
             // The scripted server answers whatever the content, so an empty change list is enough
             // to test the success path.
             LDAPMod *mods[] = {nullptr};
             return ldap_modify_s(ld, "cn=a,o=x", mods);
         }},
        {"modrdn refused", LDAP_NO_SUCH_OBJECT, "o=x", "gone",
         [](LDAP *ld) { return ldap_modrdn_s(ld, "cn=a,o=x", "cn=b", 1); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        serve(r.code, r.matched, r.text);
        const unsigned before = free_rows();
        // All rows expect the server's code itself as the return value, modrdn included. The -1 of
        // modrdn belongs to failures on the client side, as the later tests show.
        EXPECT_EQ(r.call(ld_), r.code);
        std::string text;
        EXPECT_EQ(enginetest::thread_error(ld_, &text), r.code);
        EXPECT_EQ(text, r.text);
        // The success row expects empty strings here and for the text, so details of an earlier
        // failure must not show through.
        EXPECT_EQ(matched_dn(), r.matched);
        EXPECT_EQ(free_rows(), before);
    }
}

TEST_F(UpdateTest, RefusedArgumentsSendNothing) {
    serve();
    char *vals[] = {v_top, nullptr};
    LDAPMod m{LDAP_MOD_ADD, oc, {vals}};
    LDAPMod *mods[] = {&m, nullptr};
    // The two controls differ only in the last field, the criticality, which decides between
    // refusal and being ignored.
    LDAPControl crit{const_cast<char *>("1.1"), {0, nullptr}, 1};
    LDAPControl soft{const_cast<char *>("1.1"), {0, nullptr}, 0};
    LDAPControl *critical[] = {&crit, nullptr};
    LDAPControl *noncritical[] = {&soft, nullptr};
    int id = 0;
    struct Row {
        const char *name;
        std::function<int()> call;
        int code;
    } rows[] = {
        {"delete_s NULL DN", [&] { return ldap_delete_s(ld_, nullptr); }, LDAP_PARAM_ERROR},
        {"add_s NULL DN", [&] { return ldap_add_s(ld_, nullptr, mods); }, LDAP_PARAM_ERROR},
        {"add_s NULL attributes", [&] { return ldap_add_s(ld_, "o=x", nullptr); }, LDAP_PARAM_ERROR},
        {"modify_s NULL DN", [&] { return ldap_modify_s(ld_, nullptr, mods); }, LDAP_PARAM_ERROR},
        {"modify_s NULL modifications", [&] { return ldap_modify_s(ld_, "o=x", nullptr); }, LDAP_PARAM_ERROR},
        {"modrdn_s NULL new RDN", [&] { return ldap_modrdn_s(ld_, "o=x", nullptr, 1); }, -1},
        {"modrdn_s NULL DN", [&] { return ldap_modrdn_s(ld_, nullptr, "o=y", 1); }, -1},
        {"delete_ext_int NULL msgid", [&] { return ldap_delete_ext_int(ld_, "o=x", nullptr, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"critical client control", [&] { return ldap_delete_ext_s(ld_, "o=x", nullptr, critical); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"critical client control, argument layer",
         [&] { return ldap_modify_ext_int(ld_, "o=x", mods, nullptr, critical, &id); },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"NULL handle", [&] { return ldap_delete_s(nullptr, "o=x"); }, LDAP_PARAM_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        id = 7;
        // Clears the error left by the previous row; otherwise a call that failed without
        // recording anything could pass on the old value.
        ldap_set_thread_error(ld_, 0, nullptr, nullptr);
        const unsigned before = free_rows();
        EXPECT_EQ(r.call(), r.code);
        // Without a handle there is nowhere to look the error up: ld_ took no part in that call,
        // so its error is not compared.
        if (std::strcmp(r.name, "NULL handle") != 0) {
            // For modrdn the -1 only says that the call failed, and the reason has to be read from
            // the thread error.
            EXPECT_EQ(enginetest::thread_error(ld_), r.code == -1 ? LDAP_PARAM_ERROR : r.code);
        }
        EXPECT_EQ(free_rows(), before);
    }
    // This must come before the non-critical case below, which does send a request.
    EXPECT_TRUE(srv_->requests().empty());

    // The argument layer sets the id to -1 before it looks at the controls.
    id = 7;
    EXPECT_EQ(ldap_modify_ext_int(ld_, "o=x", mods, nullptr, critical, &id), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(id, -1);

    // A non-critical client control is ignored.
    EXPECT_EQ(ldap_delete_ext_s(ld_, "o=x", nullptr, noncritical), 0);
    EXPECT_EQ(srv_->requests().size(), 1u);
}

TEST_F(UpdateTest, ArgumentLayerHandsOutTheMessageId) {
    serve();
    int id = 0;
    // This form only sends. The reply is collected separately by the id handed out, and the caller
    // then owns the message and frees it.
    ASSERT_EQ(ldap_delete_ext_int(ld_, "o=x", nullptr, nullptr, &id), 0);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_DELETE);
    EXPECT_EQ(res->lm_msgid, id);
    // Freeing returns the type of the message, which confirms that the chain ended in a delete
    // response.
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_DELETE);

    // A connection without a message table cannot carry a request.
    LDAPConn bare{};
    id = 5;
    EXPECT_EQ(ldap_delete_ext_direct(ld_, "o=x", nullptr, &id, &bare), LDAP_ENCODING_ERROR);
    // Unlike ldap_modify_ext_int, which writes -1 on refusal, the direct call leaves the caller's
    // id as it was on this failure.
    EXPECT_EQ(id, 5);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_ENCODING_ERROR);

    // A DN the encoder refuses: no id stays allocated.
    const unsigned before = free_rows();
    // The DN passed below is an ordinary one; what cannot be encoded is the null attribute type of
    // this change.
    LDAPMod bad{LDAP_MOD_ADD, nullptr, {nullptr}};
    LDAPMod *mods[] = {&bad, nullptr};
    EXPECT_EQ(ldap_add_ext_direct(ld_, "o=x", mods, nullptr, &id, nullptr), LDAP_ENCODING_ERROR);
    EXPECT_EQ(free_rows(), before);
}

// The request cannot be sent: modrdn answers -1, the others the send's code;
// the thread's error holds the reason and no message id stays allocated.
TEST_F(UpdateTest, SendFailure) {
    // The handle now points at a local port on which nothing listens, so the failure comes from
    // connecting and not from any server reply.
    ld_ = ldap_init("127.0.0.1", peers::closed_port());
    ASSERT_NE(ld_, nullptr);
    const unsigned before = free_rows();
    EXPECT_EQ(ldap_modrdn_s(ld_, "cn=a,o=x", "cn=b", 1), -1);
    const int reason = enginetest::thread_error(ld_);
    // Either code is accepted for the first attempt. Once the connection is known to be dead, the
    // checks below allow only LDAP_SERVER_DOWN.
    EXPECT_TRUE(reason == LDAP_CONNECT_ERROR || reason == LDAP_SERVER_DOWN) << reason;
    EXPECT_EQ(free_rows(), before);
    // The connection is dead now: later sends fail with 81 at once.
    EXPECT_EQ(ldap_delete_s(ld_, "cn=a,o=x"), LDAP_SERVER_DOWN);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_modrdn_s(ld_, "cn=a,o=x", "cn=b", 1), -1);
    EXPECT_EQ(free_rows(), before);
}

// The server closes the connection instead of answering.
TEST_F(UpdateTest, CollectionFailure) {
    // The request goes out and the failure comes while waiting for the answer. Delete returns that
    // reason directly.
    start({fake::Step{1, {fake::close_conn()}}});
    EXPECT_EQ(ldap_delete_s(ld_, "cn=a,o=x"), LDAP_SERVER_DOWN);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_SERVER_DOWN);

    // A fresh server and connection are needed because the first ones were closed. Modrdn hides
    // the same reason behind -1 and leaves it in the thread error.
    start({fake::Step{1, {fake::close_conn()}}});
    EXPECT_EQ(ldap_modrdn_s(ld_, "cn=a,o=x", "cn=b", 1), -1);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_SERVER_DOWN);
}

TEST_F(UpdateTest, UndecodableResultGives84) {
    // The reply has the delete response tag 6B and a matching message id, but holds a lone octet
    // string where the result code should stand. The id is fixed at 1, so this depends on the
    // delete being the first request on the handle.
    start({fake::Step{1, {fake::send(fake::envelope(1, fake::tlv(0x6B, fake::octets("x"))))}}});
    EXPECT_EQ(ldap_delete_s(ld_, "o=x"), LDAP_DECODING_ERROR);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_DECODING_ERROR);
}

// Several threads updating through one handle each get their own result.
TEST_F(UpdateTest, ConcurrentUpdatesOnOneHandle) {
    start({}, [](const std::string &req) {
        // The code is the last digit of the DN, so each caller can check its own.
        const std::string tail = req.substr(req.size() - 1);
        // The digit can be read from the last byte because a delete request without controls ends
        // with its DN. It also limits the test to ten threads.
        int code = tail[0] - '0';
        // Digit 3 gives result code 35, for example, while 0 stays success. The threads therefore
        // expect different codes, and a result delivered to the wrong one is noticed.
        return std::vector<std::string>{fake::result(fake::pdu_msgid(req), 0x6B, code == 0 ? 0 : 32 + code)};
    });
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so no lock is needed, and the counts are read after
    // the joins.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop changes t while the threads are
        // already running.
        threads.emplace_back([&, t] {
            const std::string dn = "cn=x,o=" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                int rc = ldap_delete_s(ld_, dn.c_str());
                // The return value and the thread error are checked together: the error must be
                // kept per thread, or another thread's delete could overwrite it between the two
                // reads.
                if (rc != (t == 0 ? 0 : 32 + t) || enginetest::thread_error(ld_) != rc) ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // 4 threads with 25 deletes each make 100 requests, so none was lost or sent twice.
    EXPECT_EQ(srv_->requests().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
