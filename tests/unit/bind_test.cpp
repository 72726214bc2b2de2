// Binds against the scripted fake server: byte-exact BindRequests, server
// results recorded per thread, refusal of unauthenticated binds, the SASL
// path with server credentials and response controls, send failures, and
// passwords kept out of the trace.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ber.h"
#include "ber_test_util.h"
#include "fake_server.h"
#include "ldap_bind.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_table.h"
#include "ldap_trace.h"
#include "trace_child.h"

namespace {

using ber_test::cons;  // a constructed element as this library's encoder writes it
using fake::ber_int;
using fake::octets;
using fake::tlv;

constexpr unsigned char kBindResponse = LDAP_RES_BIND;

// Tag 0x80 is the context tag 0 that LDAP uses for a simple password. The bytes go in with a
// length, so an empty password still yields an element, 80 00.
std::string simple_auth(const std::string &pw) { return tlv(0x80, pw); }
// A null cred leaves the credentials out altogether, while a pointer to an empty string adds 04
// 00. The expected requests depend on that difference, so callers must not swap one for the other.
std::string sasl_auth(const std::string &mech, const std::string *cred = nullptr) {
    return cons(0xA3, octets(mech) + (cred != nullptr ? octets(*cred) : ""));
}
// The controls are a sibling of the 0x60 bind operation, not part of it: both sit after the
// message id inside the outer 0x30 sequence. The default empty ctrls adds no bytes at all.
std::string bind_request(int id, int version, const std::string &dn, const std::string &auth,
                         const std::string &ctrls = "") {
    return cons(0x30, ber_int(id) + cons(0x60, ber_int(version) + octets(dn) + auth) + ctrls);
}

// BindResponse: [APPLICATION 1] { code, matched, text [, extra] } [controls].
std::string bind_response(int id, int code, const std::string &matched = "", const std::string &text = "",
                          const std::string &extra = "", const std::string &ctrls = "") {
    // The position of the two optional pieces matters: extra lands inside the operation, where
    // server credentials (0x87) and referrals (0xA3) belong, and ctrls follows the operation
    // within the outer sequence.
    return tlv(0x30,
               ber_int(id) + tlv(kBindResponse, fake::ber_enum(code) + octets(matched) + octets(text) + extra) + ctrls);
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// A fake server and a handle for it.
struct Peer {
    fake::FakeServer srv;
    // Stays null when the server cannot start or ldap_init fails, so each test asserts on it
    // before use. A test may replace the handle, provided it unbinds the old one first, because
    // the destructor releases only what is stored here at the end.
    LDAP *ld = nullptr;
    // Script and responder are installed before the server starts, so they are in place for the
    // first request. ldap_init opens no connection yet; the refusal tests rely on this when they
    // expect accepted() to be 0.
    explicit Peer(fake::Responder r, std::vector<fake::Step> steps = {}) {
        srv.script(std::move(steps));
        if (r) srv.responder(std::move(r));
        if (!srv.start_tcp()) return;
        ld = ldap_init("127.0.0.1", srv.port());
    }
    // The handle is unbound while the server is still running, and only then is the server
    // stopped.
    ~Peer() {
        if (ld != nullptr) ldap_unbind(ld);
        srv.stop();
    }
    // Reads the table of the default connection, which exists even before anything has been sent.
    // Tests compare its free rows with its size to see that no request still holds a row.
    LDAPMsgTable *table() const { return ld->ld_defconn->lc_table; }
};

// Answers every request with a BindResponse of code 0.
fake::Responder accept_all() {
    // The reply repeats the message id found in the request, because the client matches a response
    // to its waiting bind by that id. One responder therefore serves several binds on the same
    // handle.
    return [](const std::string &req) { return std::vector<std::string>{bind_response(fake::pdu_msgid(req), 0)}; };
}

// Both strings come back as allocations owned by the caller, so they are copied and then freed
// here. A null pointer becomes "<null>", which keeps a missing string distinct from an empty one.
int thread_error(LDAP *ld, std::string *matched, std::string *text) {
    char *m = nullptr;
    char *t = nullptr;
    int code = ldap_get_thread_error(ld, &m, &t);
    *matched = m != nullptr ? m : "<null>";
    *text = t != nullptr ? t : "<null>";
    free(m);
    free(t);
    return code;
}

// The berval borrows the bytes of s, so the string must outlive it and must not be a temporary. An
// empty string gives length 0 with a non-null pointer, which is how the tests express credentials
// that are present but empty.
berval bv(const std::string &s) { return berval{static_cast<unsigned>(s.size()), const_cast<char *>(s.data())}; }

// Sends with an entry that only sends, then collects like the synchronous binds.
int send_and_collect(LDAP *ld, int rc, int msgid) {
    // A failed send is returned as it is, since there is no response to wait for.
    if (rc != 0) return rc;
    LDAPMessage *res = nullptr;
    // The null timeout waits without limit. A result of 0 or less means no usable message arrived,
    // and -1 keeps that apart from the success code 0.
    if (ldap_result(ld, msgid, LDAP_MSG_ALL, nullptr, &res) <= 0) return -1;
    // The last argument hands res over to be freed along with the conversion, so it must not be
    // touched afterwards.
    return ldap_result2error(ld, res, 1);
}

// Each row runs one bind against a new server and handle, so the message id is 1 in every expected
// request, and compares the full request bytes rather than decoded fields.
TEST(BindRequest, ByteExactLayouts) {
    // The explicit length 7 keeps the NUL and the bytes after it; built from a plain C string, the
    // value would end after "pw". The row using it shows that credentials are sent by length. It
    // is static, like its neighbours, so that the lambdas can use it without a capture.
    static const std::string embedded("pw\0tail", 7);
    static const std::string digest = "abc";
    static const std::string empty;
    static const std::string ctrl_value = "\x30\x00";
    // A control with neither value nor criticality. Its expected form still spells out the false
    // flag as 01 01 00 and has no value element, whereas the critical ctrl2 carries 01 01 FF and
    // an OCTET STRING.
    LDAPControl ctrl = {const_cast<char *>("1.3.6.1.4.1.42.2.27.8.5.1"), {0, nullptr}, 0};
    LDAPControl ctrl2 = {const_cast<char *>("1.2.3"), bv(ctrl_value), 1};
    // The array is static for the lambdas, but its entries point at locals of this test, so they
    // are assigned at run time and are valid only while the test runs. The closing null ends the
    // list.
    static LDAPControl *sctrls[3];
    sctrls[0] = &ctrl;
    sctrls[1] = &ctrl2;
    sctrls[2] = nullptr;
    // A list holding just the terminator is not the same argument as a null list, yet it too must
    // add nothing to the request.
    static LDAPControl *no_ctrls[] = {nullptr};
    const std::string ctrls_elem =
        cons(0xA0, cons(0x30, octets("1.3.6.1.4.1.42.2.27.8.5.1") + std::string("\x01\x01\x00", 3)) +
                       cons(0x30, octets("1.2.3") + std::string("\x01\x01\xFF", 3) + octets(ctrl_value)));
    struct Row {
        const char *name;
        int version;
        std::function<int(LDAP *)> bind;
        std::string request;
    } rows[] = {
        {"anonymous: null DN and password", 3, [](LDAP *ld) { return ldap_simple_bind_s(ld, nullptr, nullptr); },
         bind_request(1, 3, "", simple_auth(""))},
        {"anonymous: empty DN and password", 3, [](LDAP *ld) { return ldap_simple_bind_s(ld, "", ""); },
         bind_request(1, 3, "", simple_auth(""))},
        {"DN and password", 3, [](LDAP *ld) { return ldap_simple_bind_s(ld, "cn=admin,o=test", "secret"); },
         bind_request(1, 3, "cn=admin,o=test", simple_auth("secret"))},
        {"protocol version 2", 2, [](LDAP *ld) { return ldap_simple_bind_s(ld, "cn=a", "pw"); },
         bind_request(1, 2, "cn=a", simple_auth("pw"))},
        {"ldap_bind_s with the simple method", 3,
         [](LDAP *ld) { return ldap_bind_s(ld, "cn=a", "pw", LDAP_AUTH_SIMPLE); },
         bind_request(1, 3, "cn=a", simple_auth("pw"))},
        {"empty mechanism: credentials sent whole as the simple password", 3,
         [](LDAP *ld) {
             berval c = bv(embedded);
             return ldap_sasl_bind_s(ld, "cn=a", "", &c, nullptr, nullptr, nullptr);
         },
         bind_request(1, 3, "cn=a", simple_auth(embedded))},
        {"EXTERNAL in lower case: mechanism as written, no credentials", 3,
         [](LDAP *ld) { return ldap_sasl_bind_s(ld, nullptr, "external", nullptr, nullptr, nullptr, nullptr); },
         bind_request(1, 3, "", sasl_auth("external"))},
        {"mechanism without a plugin: the library sends the SASL request", 3,
         [](LDAP *ld) {
             berval c = bv(digest);
             return ldap_sasl_bind_s(ld, "cn=a", "DIGEST-MD5", &c, nullptr, nullptr, nullptr);
         },
         bind_request(1, 3, "cn=a", sasl_auth("DIGEST-MD5", &digest))},
        {"SASL credentials of length 0 are an empty OCTET STRING", 3,
         [](LDAP *ld) {
             // The pointer is non-null and the length is 0, so the request must carry 04 00
             // instead of leaving the credentials out.
             berval c = bv(empty);
             return ldap_sasl_bind_s(ld, nullptr, "PLAIN", &c, nullptr, nullptr, nullptr);
         },
         bind_request(1, 3, "", sasl_auth("PLAIN", &empty))},
        {"simple bind with server controls", 3,
         [](LDAP *ld) {
             int id = -1;
             return send_and_collect(ld, ldap_simple_bind_direct(ld, "cn=a", "pw", sctrls, &id, nullptr), id);
         },
         bind_request(1, 3, "cn=a", simple_auth("pw"), ctrls_elem)},
        {"an empty control list sends no controls element", 3,
         [](LDAP *ld) {
             int id = -1;
             return send_and_collect(ld, ldap_simple_bind_direct(ld, "cn=a", "pw", no_ctrls, &id, nullptr), id);
         },
         bind_request(1, 3, "cn=a", simple_auth("pw"))},
        {"SASL request with server controls", 3,
         [](LDAP *ld) {
             int id = -1;
             // This entry only sends, so the row waits for the response itself and passes it to
             // the SASL parser. That parser frees the message because of its last argument.
             int rc = ldap_sasl_bind_int(ld, nullptr, "EXTERNAL", nullptr, sctrls, nullptr, nullptr, 1, &id);
             LDAPMessage *res = nullptr;
             if (rc != 0 || ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res) <= 0) return -1;
             return ldap_parse_sasl_bind_result_direct(ld, res, nullptr, 1);
         },
         bind_request(1, 3, "", sasl_auth("EXTERNAL"), ctrls_elem)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Peer p(accept_all());
        ASSERT_NE(p.ld, nullptr);
        // The option is set only for the version 2 row, so all other rows also check that a new
        // handle speaks version 3 by default.
        if (r.version != 3) {
            ASSERT_EQ(ldap_set_option(p.ld, LDAP_OPT_PROTOCOL_VERSION, &r.version), 0);
        }
        EXPECT_EQ(r.bind(p.ld), 0);
        std::vector<std::string> reqs = p.srv.requests();
        // Exactly one request must have arrived. The assertion also guards the index on the next
        // line.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0], r.request);
        // Success has to be recorded for the calling thread as well as returned.
        EXPECT_EQ(ldap_get_thread_error_code(p.ld), 0);
    }
}

// A code outside 0..2^31-1 is no result code: it must not come back as a
// library value (-1 reads as an invalid handle).
TEST(BindResult, NegativeServerCodeIsADecodingError) {
    // -49 is the negated code for invalid credentials, so a decoder that dropped the sign would
    // report a plausible but wrong result.
    for (int code : {-1, -49}) {
        SCOPED_TRACE(code);
        Peer p([code](const std::string &req) {
            return std::vector<std::string>{bind_response(fake::pdu_msgid(req), code, "", "odd")};
        });
        ASSERT_NE(p.ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(p.ld, "cn=a,o=test", "pw"), LDAP_DECODING_ERROR);
        // The recorded code must agree with the returned one, so a caller that looks only at the
        // thread error sees the decoding error too.
        EXPECT_EQ(ldap_get_thread_error_code(p.ld), LDAP_DECODING_ERROR);
    }
}

TEST(BindResult, InvalidCredentialsRecordedWithServerText) {
    Peer p([](const std::string &req) {
        return std::vector<std::string>{
            bind_response(fake::pdu_msgid(req), LDAP_INVALID_CREDENTIALS, "o=test", "invalid credentials")};
    });
    ASSERT_NE(p.ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(p.ld, "cn=a,o=test", "wrong"), LDAP_INVALID_CREDENTIALS);
    std::string matched, text;
    EXPECT_EQ(thread_error(p.ld, &matched, &text), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(matched, "o=test");
    EXPECT_EQ(text, "invalid credentials");
    // The whole result was released with its row.
    EXPECT_EQ(p.table()->mt_free_rows, p.table()->mt_size);
}

// Two threads bind on one handle with different outcomes. If the record belonged to the handle
// instead of the thread, the later success would overwrite the failure and the first thread would
// read 0 and "welcome".
TEST(BindResult, EachThreadReadsItsOwnOutcome) {
    Peer p([](const std::string &req) {
        int id = fake::pdu_msgid(req);
        // The DN travels as plain bytes inside the request, so a substring search is enough to
        // tell the two binds apart without decoding.
        if (contains(req, "cn=bad"))
            return std::vector<std::string>{bind_response(id, LDAP_INVALID_CREDENTIALS, "o=t", "no: cn=bad")};
        return std::vector<std::string>{bind_response(id, 0, "", "welcome")};
    });
    ASSERT_NE(p.ld, nullptr);
    // The binds take turns; each thread reads its record once the other
    // thread's bind has been recorded too.
    std::latch bad_done(1);
    // The resulting order is fixed: the bad bind, bad_done, the good bind, good_done, and then
    // both threads read their records. The bad thread therefore reads only after a success has
    // been recorded elsewhere.
    std::latch good_done(1);
    int bad_rc = -1, bad_code = -1, good_rc = -1, good_code = -1;
    std::string bad_matched, bad_text, good_matched, good_text;
    std::thread bad([&] {
        bad_rc = ldap_simple_bind_s(p.ld, "cn=bad", "pw");
        bad_done.count_down();
        good_done.wait();
        bad_code = thread_error(p.ld, &bad_matched, &bad_text);
    });
    std::thread good([&] {
        bad_done.wait();
        good_rc = ldap_simple_bind_s(p.ld, "cn=good", "pw");
        good_done.count_down();
        good_code = thread_error(p.ld, &good_matched, &good_text);
    });
    // The result variables are written by the threads without a lock. Both joins must come before
    // the checks, as they make those writes visible here.
    bad.join();
    good.join();
    EXPECT_EQ(bad_rc, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(bad_code, LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(bad_matched, "o=t");
    EXPECT_EQ(bad_text, "no: cn=bad");
    EXPECT_EQ(good_rc, 0);
    EXPECT_EQ(good_code, 0);
    EXPECT_EQ(good_text, "welcome");
    // The main thread bound nothing and has no record.
    std::string m, t;
    EXPECT_EQ(thread_error(p.ld, &m, &t), 0);
    EXPECT_EQ(p.srv.requests().size(), 2u);
}

// A DN without a password is refused locally through each entry point, because a server could
// accept such a bind as anonymous and the caller would take it for a successful login.
TEST(BindRefusal, UnauthenticatedBindsAreNeverSent) {
    Peer p(accept_all());
    ASSERT_NE(p.ld, nullptr);
    static const std::string none;
    struct Row {
        const char *name;
        std::function<int(LDAP *, int *)> bind;
    } rows[] = {
        {"simple_bind_s, null password", [](LDAP *ld, int *) { return ldap_simple_bind_s(ld, "cn=a", nullptr); }},
        {"simple_bind_s, empty password", [](LDAP *ld, int *) { return ldap_simple_bind_s(ld, "cn=a", ""); }},
        {"bind_s, null password", [](LDAP *ld, int *) { return ldap_bind_s(ld, "cn=a", nullptr, LDAP_AUTH_SIMPLE); }},
        {"simple_bind_direct",
         [](LDAP *ld, int *id) { return ldap_simple_bind_direct(ld, "cn=a", "", nullptr, id, nullptr); }},
        {"SASL, empty mechanism without credentials",
         [](LDAP *ld, int *) { return ldap_sasl_bind_s(ld, "cn=a", "", nullptr, nullptr, nullptr, nullptr); }},
        {"SASL, null mechanism with empty credentials",
         [](LDAP *ld, int *) {
             berval c = bv(none);
             return ldap_sasl_bind_s(ld, "cn=a", nullptr, &c, nullptr, nullptr, nullptr);
         }},
        {"SASL, credentials without bytes",
         [](LDAP *ld, int *id) {
             // The length claims 5 bytes but the pointer is null. A check of the length alone
             // would let this through, so the pointer has to be tested as well.
             berval c{5, nullptr};
             return ldap_sasl_bind_direct(ld, "cn=a", "", &c, nullptr, id, nullptr);
         }},
        {"asynchronous SASL, empty mechanism",
         [](LDAP *ld, int *id) {
             return ldap_sasl_bind_int(ld, "cn=a", "", nullptr, nullptr, nullptr, nullptr, 1, id);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the record left by the previous row, which holds the same error code and would
        // otherwise satisfy the check below even if this bind recorded nothing.
        ldap_set_thread_error(p.ld, 0, nullptr, nullptr);
        // A marker value that shows whether the entry wrote the id. Entries that take no id leave
        // it alone; one that does write it must store -1, so the caller never holds an id that
        // looks usable.
        int id = 12345;
        EXPECT_EQ(r.bind(p.ld, &id), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_get_thread_error_code(p.ld), LDAP_PARAM_ERROR);
        if (id != 12345) {
            EXPECT_EQ(id, -1);
        }
    }
    EXPECT_EQ(p.srv.accepted(), 0) << "no connection was opened";
    EXPECT_EQ(p.table()->mt_free_rows, p.table()->mt_size);

    // Anonymous binds still go out, and they are the first requests of all.
    EXPECT_EQ(ldap_simple_bind_s(p.ld, nullptr, ""), 0);
    // The null and empty arguments are swapped compared with the bind before, since both spellings
    // mean anonymous in either position.
    EXPECT_EQ(ldap_simple_bind_s(p.ld, "", nullptr), 0);
    std::vector<std::string> reqs = p.srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], bind_request(1, 3, "", simple_auth("")));
    // The ids are 1 and 2 although many refused binds came before on this handle, so a refusal
    // uses up no message id.
    EXPECT_EQ(reqs[1], bind_request(2, 3, "", simple_auth("")));
}

TEST(BindRefusal, ArgumentErrorsSendNothing) {
    Peer p(accept_all());
    ASSERT_NE(p.ld, nullptr);
    static const std::string cred = "x";
    struct Row {
        const char *name;
        int rc;
        std::function<int(LDAP *)> bind;
    } rows[] = {
        {"ldap_bind_s with the SASL method", LDAP_AUTH_UNKNOWN,
         [](LDAP *ld) { return ldap_bind_s(ld, "cn=a", "pw", LDAP_AUTH_SASL); }},
        {"EXTERNAL with a DN", LDAP_PARAM_ERROR,
         [](LDAP *ld) { return ldap_sasl_bind_s(ld, "cn=a", "EXTERNAL", nullptr, nullptr, nullptr, nullptr); }},
        {"EXTERNAL with credentials", LDAP_PARAM_ERROR,
         [](LDAP *ld) {
             // The mixed case matters: "External" has to be recognised as EXTERNAL for the rule
             // against credentials to apply. Another mechanism with credentials would be sent.
             berval c = bv(cred);
             return ldap_sasl_bind_s(ld, nullptr, "External", &c, nullptr, nullptr, nullptr);
         }},
        {"direct EXTERNAL with credentials", LDAP_PARAM_ERROR,
         [](LDAP *ld) {
             berval c = bv(cred);
             int id = 0;
             return ldap_sasl_bind_direct(ld, nullptr, "EXTERNAL", &c, nullptr, &id, nullptr);
         }},
        {"direct with another mechanism", LDAP_PARAM_ERROR,
         [](LDAP *ld) {
             // The direct entry refuses PLAIN, while ldap_sasl_bind_s sends a request for the same
             // mechanism.
             int id = 0;
             return ldap_sasl_bind_direct(ld, nullptr, "PLAIN", nullptr, nullptr, &id, nullptr);
         }},
        {"asynchronous SASL without message id", LDAP_PARAM_ERROR,
         [](LDAP *ld) {
             // Without a place to store the message id the caller could never collect the
             // response, so the request is refused before it is sent.
             return ldap_sasl_bind_int(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr, 1, nullptr);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ldap_set_thread_error(p.ld, 0, nullptr, nullptr);
        EXPECT_EQ(r.bind(p.ld), r.rc);
        EXPECT_EQ(ldap_get_thread_error_code(p.ld), r.rc);
    }
    EXPECT_EQ(p.srv.accepted(), 0);

    // A damaged handle is refused before anything else.
    LDAP bad = *p.ld;
    // Only the marker in the copy is damaged, so p.ld remains usable. The copy shares its pointers
    // with p.ld and must not be unbound.
    std::memcpy(bad.ld_eyecatcher, "EYEDEAD", 7);
    EXPECT_EQ(ldap_simple_bind_s(&bad, "cn=a", "pw"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_bind_s(&bad, "cn=a", "pw", LDAP_AUTH_SIMPLE), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_sasl_bind_s(&bad, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
}

// Two binds on one handle: the first fills everything a SASL bind can return or store, and the
// second uses none of it and must leave nothing of the first behind. The scripted replies carry
// the fixed ids 1 and 2, so no other request may be added before or between them.
TEST(BindSasl, ServerCredentialsControlsAndStoredSettings) {
    const std::string pp_value = std::string("\x30\x03\x81\x01\x02", 5);
    const std::string ctrls = tlv(0xA0, tlv(0x30, octets(LDAP_CONTROL_PWDPOLICY) + octets(pp_value)));
    Peer p(nullptr,
           {{1, {fake::send(bind_response(1, LDAP_SASL_BIND_IN_PROGRESS, "", "", tlv(0x87, "challenge"), ctrls))}},
            {1, {fake::send(bind_response(2, 0))}}});
    ASSERT_NE(p.ld, nullptr);
    // The server and client controls have different OIDs, so storing one list in place of the
    // other would show up below.
    LDAPControl s = {const_cast<char *>("1.2.5"), {0, nullptr}, 0};
    LDAPControl c = {const_cast<char *>("1.2.6"), {0, nullptr}, 0};
    LDAPControl *sctrls[] = {&s, nullptr};
    LDAPControl *cctrls[] = {&c, nullptr};
    const std::string cred = "response";
    berval cr = bv(cred);
    berval *server = nullptr;
    // "In progress" is returned as a code of its own, yet the server credentials are still
    // delivered, because the caller needs the challenge to compute its next step.
    EXPECT_EQ(ldap_sasl_bind_s(p.ld, "cn=a", "DIGEST-MD5", &cr, sctrls, cctrls, &server), LDAP_SASL_BIND_IN_PROGRESS);
    EXPECT_EQ(ldap_get_thread_error_code(p.ld), LDAP_SASL_BIND_IN_PROGRESS);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(std::string(server->bv_val, server->bv_len), "challenge");
    // The credentials belong to the caller, as does the control list freed further down.
    ber_bvfree(server);

    // The response controls are kept for the handle and handed out as copies.
    LDAPControl **got = nullptr;
    ASSERT_EQ(ldap_get_bind_controls(p.ld, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got[0]->ldctl_oid, LDAP_CONTROL_PWDPOLICY);
    int err = -1, warn = -1, val = -1;
    EXPECT_EQ(ldap_parse_pwdpolicy_response(got, &err, &warn, &val), 0);
    EXPECT_EQ(err, 5);
    ldap_controls_free(got);

    // Settings a referral rebind repeats.
    EXPECT_EQ(p.ld->ld_auth_method, LDAP_AUTH_METHOD_SASL);
    EXPECT_STREQ(p.ld->ld_sasl_mech, "DIGEST-MD5");
    ASSERT_NE(p.ld->ld_auth_cred, nullptr);
    EXPECT_EQ(std::string(p.ld->ld_auth_cred->bv_val, p.ld->ld_auth_cred->bv_len), cred);
    // Comparing addresses shows that the handle holds its own copy, so the caller may release its
    // buffer after the bind.
    EXPECT_NE(p.ld->ld_auth_cred->bv_val, cr.bv_val);
    ASSERT_NE(p.ld->ld_sctrls, nullptr);
    EXPECT_STREQ(p.ld->ld_sctrls[0]->ldctl_oid, "1.2.5");
    // The same rule for controls: the stored entry is a copy, not the caller's structure.
    EXPECT_NE(p.ld->ld_sctrls[0], &s);
    ASSERT_NE(p.ld->ld_cctrls, nullptr);
    EXPECT_STREQ(p.ld->ld_cctrls[0]->ldctl_oid, "1.2.6");

    // Without controls the defaults are cleared; no server credentials, no
    // response controls.  The mechanism goes out as written and is stored
    // in its canonical form.
    server = reinterpret_cast<berval *>(0x1);
    EXPECT_EQ(ldap_sasl_bind_s(p.ld, "cn=a", "gssapi", nullptr, nullptr, nullptr, &server), 0);
    // The pointer held a non-null marker before the call, so null here proves the bind wrote it
    // rather than leaving it untouched.
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(p.ld->ld_sctrls, nullptr);
    EXPECT_EQ(p.ld->ld_cctrls, nullptr);
    EXPECT_STREQ(p.ld->ld_sasl_mech, "GSSAPI");
    EXPECT_EQ(p.ld->ld_auth_cred, nullptr);
    ASSERT_EQ(ldap_get_bind_controls(p.ld, &got), 0);
    // got still held the address of the freed list, so the getter must overwrite it with null when
    // the last bind brought no controls.
    EXPECT_EQ(got, nullptr);

    std::vector<std::string> reqs = p.srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The request carries "gssapi" as the caller wrote it although the handle stores "GSSAPI", and
    // it has no credentials element after the mechanism.
    EXPECT_EQ(reqs[1], bind_request(2, 3, "cn=a", sasl_auth("gssapi")));
}

// Each failure must surface as LDAP_SERVER_DOWN. In the garbage row the header 30 03 announces 3
// bytes but only 02 01 follow before the close, so the message never becomes complete and the lost
// connection is what gets reported.
TEST(BindFailure, SendAndWaitFailuresLeaveNothingBehind) {
    struct Row {
        const char *name;
        std::vector<fake::Step> steps;
        bool listening;
        int rc;
    } rows[] = {
        {"nothing listening", {}, false, LDAP_SERVER_DOWN},
        {"server closes without answering", {{1, {fake::close_conn()}}}, true, LDAP_SERVER_DOWN},
        {"server answers garbage",
         {{1, {fake::send(std::string("\x30\x03\x02\x01", 4)), fake::close_conn()}}},
         true,
         LDAP_SERVER_DOWN},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Peer p(nullptr, r.steps);
        ASSERT_NE(p.ld, nullptr);
        if (!r.listening) {
            // A port that was just free: connecting is refused.
            int port = p.srv.port();
            // The old handle is released before the pointer is replaced; the destructor would
            // otherwise see only the new one. Starting a server and stopping it again is how this
            // row obtains a port with no listener.
            ldap_unbind(p.ld);
            p.srv.stop();
            p.ld = ldap_init("127.0.0.1", port);
            ASSERT_NE(p.ld, nullptr);
        }
        EXPECT_EQ(ldap_simple_bind_s(p.ld, "cn=a", "pw"), r.rc);
        EXPECT_EQ(ldap_get_thread_error_code(p.ld), r.rc);
        if (!r.listening) {
            // A bind whose connection was refused must give back the table row it had reserved, if
            // any.
            EXPECT_EQ(p.table()->mt_free_rows, p.table()->mt_size);
        }
    }
}

TEST(BindTrace, PasswordsNeverTraced) {
    Peer p(accept_all());
    ASSERT_NE(p.ld, nullptr);
    std::string path = trace_child::temp_path("bindtrace");
    // Trace mask and output are global to the process, so the old mask is kept and put back for
    // the tests that follow.
    std::uint32_t old_mask = ldap_trace_get_mask();
    ASSERT_EQ(ldap_trace_set_file(path.c_str()), 0);
    // Turns on every trace bit, so the search covers all trace output these binds can produce.
    ldap_trace_set_mask(0xFFFFFFFFu);
    const std::string secret = "S3cret-Pw";
    berval c = bv(secret);
    EXPECT_EQ(ldap_simple_bind_s(p.ld, "cn=tracer", secret.c_str()), 0);
    EXPECT_EQ(ldap_bind_s(p.ld, "cn=tracer", secret.c_str(), LDAP_AUTH_SIMPLE), 0);
    // With an empty mechanism the credentials are the simple password, so this path must mask them
    // too.
    EXPECT_EQ(ldap_sasl_bind_s(p.ld, "cn=tracer", "", &c, nullptr, nullptr, nullptr), 0);
    ldap_trace_set_mask(old_mask);
    // Output is moved away from the temporary file before the file is read and deleted.
    ldap_trace_set_file("stderr");
    std::string text = trace_child::slurp(path);
    unlink(path.c_str());
    // These two positive checks show that the binds really were traced. With an empty file the
    // absence checks below would pass without proving anything.
    EXPECT_TRUE(contains(text, "pw(***)"));
    EXPECT_TRUE(contains(text, "cn=tracer"));
    EXPECT_FALSE(contains(text, secret));
    // Looks for the leading part alone, which also catches a password that was traced only in
    // part.
    EXPECT_FALSE(contains(text, "S3cret"));
}

// BindResponse records as the reader makes them.
LDAPMessage *response(unsigned char type, const std::string &after_id) {
    // The BER data begins at the protocol operation, since the id has already been taken off and
    // is set by hand. The message has no connection behind it, and the caller hands it to a parser
    // that frees it.
    LDAPMessage *m = ldap_msginit(nullptr);
    berval b = bv(after_id);
    m->lm_ber = fber_init2(&b);
    m->lm_msgtype = type;
    m->lm_msgid = 1;
    return m;
}

TEST(BindParse, SaslBindResultTable) {
    // No server is needed: the handle never connects here and serves only to hold the thread's
    // error record.
    LDAP *ld = ldap_init("127.0.0.1", 389);
    ASSERT_NE(ld, nullptr);
    // Produces a complete operation with an empty matched DN. Whatever is passed as extra follows
    // the text, inside the operation.
    auto op = [](int code, const std::string &extra = "") {
        return tlv(kBindResponse, fake::ber_enum(code) + octets("") + octets("text") + extra);
    };
    struct Row {
        const char *name;
        unsigned char type;
        // Two rows are damaged by hand. "Undecodable" ends with 04 07, a string of 7 bytes with no
        // content. In "credentials cut short" the outer length 0A is right (3+2+2+3 bytes), but 87
        // 05 promises 5 bytes and only one is there, so the damage lies in the credentials alone.
        std::string pdu;
        int rc;
        // Null means that no credentials may be returned, while "" expects a real berval of length
        // 0.
        const char *cred;
    } rows[] = {
        {"success without credentials", kBindResponse, op(0), 0, nullptr},
        {"credentials", kBindResponse, op(0, tlv(0x87, "srv")), 0, "srv"},
        {"credentials after a referral", kBindResponse, op(10, tlv(0xA3, octets("ldap://h/")) + tlv(0x87, "srv")),
         LDAP_REFERRAL, "srv"},
        {"empty credentials", kBindResponse, op(0, tlv(0x87, "")), 0, ""},
        {"server code, no credentials", kBindResponse, op(49), LDAP_INVALID_CREDENTIALS, nullptr},
        {"controls are not credentials", kBindResponse, op(0) + tlv(0xA0, tlv(0x30, octets("1.2"))), 0, nullptr},
        {"not a bind response", 0x65, tlv(0x65, fake::ber_enum(0) + octets("") + octets("")), LDAP_PARAM_ERROR,
         nullptr},
        {"undecodable", kBindResponse, std::string("\x61\x05\x0A\x01\x00\x04\x07", 7), LDAP_DECODING_ERROR, nullptr},
        {"credentials cut short", kBindResponse, std::string("\x61\x0A\x0A\x01\x00\x04\x00\x04\x00\x87\x05x", 12),
         LDAP_DECODING_ERROR, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // A non-null marker, so rows that expect null also prove that the parser clears the
        // output, on errors as well as on success.
        berval *cred = reinterpret_cast<berval *>(0x1);
        // The last argument gives the message to the parser to free, whatever code it returns, so
        // the loop keeps no pointer to it.
        EXPECT_EQ(ldap_parse_sasl_bind_result_direct(ld, response(r.type, r.pdu), &cred, 1), r.rc);
        EXPECT_EQ(ldap_get_thread_error_code(ld), r.rc);
        if (r.cred == nullptr) {
            EXPECT_EQ(cred, nullptr);
        } else {
            ASSERT_NE(cred, nullptr);
            EXPECT_EQ(std::string(cred->bv_val, cred->bv_len), r.cred);
            ber_bvfree(cred);
        }
    }
    // A null message is rejected even when freeing is requested, and a null credentials pointer is
    // allowed.
    EXPECT_EQ(ldap_parse_sasl_bind_result_direct(ld, nullptr, nullptr, 1), LDAP_PARAM_ERROR);
    ldap_unbind(ld);
}

}  // namespace
