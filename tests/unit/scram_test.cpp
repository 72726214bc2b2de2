// SCRAM: the exchange against the published example exchanges, refusals of
// malformed server messages, SASLprep, and whole binds through the shipped
// plugin against a scripted server that plays SCRAM's server side.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_plugin.h"
#include "scram.h"
#include "scram_test_util.h"
#include "trace_child.h"

namespace {

using scram_test::attr;
using scram_test::b64;
using scram_test::hmac256;
using scram_test::sha256;
using scram_test::unb64;

struct Exchange {
    scram_client sc{};
    ~Exchange() { scram_client_free(&sc); }
};

std::string take(char *p) {
    std::string s = p != nullptr ? p : "";
    std::free(p);
    return s;
}

struct Vector {
    const char *mech, *nonce, *server_first, *client_final, *server_final;
};

// RFC 5802 section 5 and RFC 7677 section 3: user "user", password "pencil".
const Vector kVectors[] = {
    {"SCRAM-SHA-1", "fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"SCRAM-SHA-256", "rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

TEST(ScramExchange, PublishedExamples) {
    for (const Vector &v : kVectors) {
        SCOPED_TRACE(v.mech);
        Exchange x;
        char *msg = nullptr;
        ASSERT_EQ(scram_client_first(&x.sc, scram_digest_for(v.mech), "user", nullptr, v.nonce, &msg), SCRAM_OK);
        EXPECT_EQ(take(msg), std::string("n,,n=user,r=") + v.nonce);
        ASSERT_EQ(scram_client_final(&x.sc, v.server_first, std::strlen(v.server_first), "pencil", 6, &msg), SCRAM_OK);
        EXPECT_EQ(take(msg), v.client_final);
        EXPECT_EQ(scram_server_final(&x.sc, v.server_final, std::strlen(v.server_final)), SCRAM_OK);
        // The same signature with one character changed proves nothing.
        std::string forged = v.server_final;
        forged[3] = forged[3] == 'A' ? 'B' : 'A';
        EXPECT_EQ(scram_server_final(&x.sc, forged.data(), forged.size()), SCRAM_BAD_SIGNATURE);
    }
}

TEST(ScramExchange, NamesAreEscapedAndTheAuthzidIsInTheHeader) {
    Exchange x;
    char *msg = nullptr;
    ASSERT_EQ(scram_client_first(&x.sc, scram_digest_for("scram-sha-256"), "a,b=c", "dn:cn=x,o=y", "abc", &msg),
              SCRAM_OK);
    EXPECT_EQ(take(msg), "n,a=dn:cn=3Dx=2Co=3Dy,n=a=2Cb=3Dc,r=abc");
    const char sf[] = "r=abcdef,s=QSXCR+Q6sek8bf92,i=4096";
    ASSERT_EQ(scram_client_final(&x.sc, sf, sizeof sf - 1, "pencil", 6, &msg), SCRAM_OK);
    // c= carries the whole GS2 header, authzid included.
    EXPECT_EQ(take(msg).rfind("c=bixhPWRuOmNuPTNEeD0yQ289M0R5LA==,r=abcdef,p=", 0), 0u);
    EXPECT_EQ(scram_digest_for("PLAIN"), nullptr);
}

// The GS2 flag leads both messages; with "p=" c= carries the binding data
// after the header, byte for byte (NULs included).
TEST(ScramExchange, ChannelBindingFlagsAndData) {
    const std::string data("\x00\x01\xFEzz", 5);
    const char sf[] = "r=abcdef,s=QSXCR+Q6sek8bf92,i=4096";
    struct Row {
        const char *flag;
        std::string data, first, c;
    } rows[] = {
        {"p=tls-exporter", data, "p=tls-exporter,,n=user,r=abc", "cD10bHMtZXhwb3J0ZXIsLAAB/np6"},
        {"y", "", "y,,n=user,r=abc", "eSws"},
        {"n", "", "n,,n=user,r=abc", "biws"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.flag);
        Exchange x;
        char *msg = nullptr;
        ASSERT_EQ(
            scram_client_first_bound(&x.sc, scram_digest_for("SCRAM-SHA-256-PLUS"), "user", nullptr, "abc", row.flag,
                                     reinterpret_cast<const unsigned char *>(row.data.data()), row.data.size(), &msg),
            SCRAM_OK);
        EXPECT_EQ(take(msg), row.first);
        ASSERT_EQ(scram_client_final(&x.sc, sf, sizeof sf - 1, "pencil", 6, &msg), SCRAM_OK);
        EXPECT_EQ(take(msg).rfind("c=" + row.c + ",r=abcdef,p=", 0), 0u);
    }
    // "p=" needs data, "n" and "y" take none, and no other flag exists.
    const unsigned char d = 1;
    for (auto [flag, len] :
         {std::pair<const char *, std::size_t>{"p=tls-exporter", 0}, {"y", 1}, {"p=", 1}, {"x", 0}}) {
        Exchange x;
        char *msg = nullptr;
        EXPECT_EQ(scram_client_first_bound(&x.sc, EVP_sha256(), "user", nullptr, "abc", flag, &d, len, &msg),
                  SCRAM_BAD_INPUT)
            << flag;
        EXPECT_EQ(msg, nullptr);
    }
    EXPECT_EQ(scram_digest_for("scram-sha-512-plus"), EVP_sha512());
    EXPECT_EQ(scram_digest_for("SCRAM-SHA-1-PLUS"), EVP_sha1());
    EXPECT_EQ(scram_digest_for("SCRAM-SHA-256-PLUSX"), nullptr);
    EXPECT_TRUE(scram_is_plus("SCRAM-SHA-1-PLUS"));
    EXPECT_FALSE(scram_is_plus("SCRAM-SHA-1"));
}

TEST(ScramExchange, MalformedServerFirstMessagesAreRefused) {
    struct Row {
        const char *name, *msg;
        int rc;
    } rows[] = {
        {"nonce not extending ours", "r=XYZdef,s=QSXCR+Q6sek8bf92,i=4096", SCRAM_BAD_NONCE},
        {"nonce equal to ours", "r=abc,s=QSXCR+Q6sek8bf92,i=4096", SCRAM_BAD_NONCE},
        {"no nonce", "s=QSXCR+Q6sek8bf92,i=4096", SCRAM_BAD_MESSAGE},
        {"mandatory extension", "m=ext,r=abcdef,s=QSXCR+Q6sek8bf92,i=4096", SCRAM_BAD_MESSAGE},
        {"salt not base64", "r=abcdef,s=QSX!R+Q6sek8bf92,i=4096", SCRAM_BAD_MESSAGE},
        {"salt badly padded", "r=abcdef,s=QSXCR+Q6sek8bf9=,i=4096", SCRAM_BAD_MESSAGE},
        {"empty salt", "r=abcdef,s=,i=4096", SCRAM_BAD_MESSAGE},
        {"no iteration count", "r=abcdef,s=QSXCR+Q6sek8bf92", SCRAM_BAD_MESSAGE},
        {"iteration count 0", "r=abcdef,s=QSXCR+Q6sek8bf92,i=0", SCRAM_BAD_ITERATIONS},
        {"iteration count huge", "r=abcdef,s=QSXCR+Q6sek8bf92,i=4000000000", SCRAM_BAD_ITERATIONS},
        {"iteration count overflowing", "r=abcdef,s=QSXCR+Q6sek8bf92,i=99999999999999999999", SCRAM_BAD_MESSAGE},
        {"iteration count not a number", "r=abcdef,s=QSXCR+Q6sek8bf92,i=-1", SCRAM_BAD_MESSAGE},
        {"attributes out of order", "s=QSXCR+Q6sek8bf92,r=abcdef,i=4096", SCRAM_BAD_MESSAGE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Exchange x;
        char *msg = nullptr;
        ASSERT_EQ(scram_client_first(&x.sc, scram_digest_for("SCRAM-SHA-256"), "user", nullptr, "abc", &msg), SCRAM_OK);
        std::free(msg);
        msg = nullptr;
        EXPECT_EQ(scram_client_final(&x.sc, row.msg, std::strlen(row.msg), "pencil", 6, &msg), row.rc);
        EXPECT_EQ(msg, nullptr);
    }
}

TEST(ScramExchange, ServerFinalErrorsAndGarbage) {
    const Vector &v = kVectors[1];
    struct Row {
        const char *msg;
        int rc;
    } rows[] = {{"e=invalid-proof", SCRAM_SERVER_ERROR},
                {"v=not*base64", SCRAM_BAD_MESSAGE},
                {"v=rmF9pqV8S7suAoZWja4dJRkFsKQ=", SCRAM_BAD_SIGNATURE},  // a SHA-1 length signature
                {"x=1", SCRAM_BAD_MESSAGE}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.msg);
        Exchange x;
        char *msg = nullptr;
        ASSERT_EQ(scram_client_first(&x.sc, scram_digest_for(v.mech), "user", nullptr, v.nonce, &msg), SCRAM_OK);
        std::free(msg);
        ASSERT_EQ(scram_client_final(&x.sc, v.server_first, std::strlen(v.server_first), "pencil", 6, &msg), SCRAM_OK);
        std::free(msg);
        EXPECT_EQ(scram_server_final(&x.sc, row.msg, std::strlen(row.msg)), row.rc);
        if (row.rc == SCRAM_SERVER_ERROR) {
            EXPECT_STREQ(x.sc.sc_server_error, "invalid-proof");
        }
    }
}

TEST(ScramSaslprep, MapsSpacesDropsInvisiblesRefusesControls) {
    struct Row {
        const char *name;
        std::string in;
        int rc;
        std::string out;
    } rows[] = {
        {"ASCII unchanged", "pencil Pen=,1", SCRAM_OK, "pencil Pen=,1"},
        {"no-break space to space",
         "a\xC2\xA0"
         "b",
         SCRAM_OK, "a b"},
        {"soft hyphen dropped", "I\xC2\xADX", SCRAM_OK, "IX"},
        {"other non-ASCII kept", "\xC3\xA9t\xC3\xA9", SCRAM_OK, "\xC3\xA9t\xC3\xA9"},
        {"control character",
         "a\x07"
         "b",
         SCRAM_BAD_INPUT, ""},
        {"DEL", "a\x7F", SCRAM_BAD_INPUT, ""},
        {"malformed UTF-8", "a\xC3", SCRAM_BAD_INPUT, ""},
        {"nothing left", "\xC2\xAD", SCRAM_BAD_INPUT, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char *out = nullptr;
        std::size_t len = 0;
        EXPECT_EQ(scram_saslprep(row.in.data(), row.in.size(), &out, &len), row.rc);
        if (row.rc == SCRAM_OK) {
            EXPECT_EQ(std::string(out, len), row.out);
        }
        std::free(out);
    }
}

// ---- Whole binds against a scripted server ----------------------------

// A little BER reader for the requests: the contents of the next element
// of `tag` at *pos (advancing past it), or false.
bool next(const std::string &b, std::size_t *pos, unsigned char tag, std::string *contents) {
    if (*pos + 2 > b.size() || static_cast<unsigned char>(b[*pos]) != tag) return false;
    std::size_t p = *pos + 1;
    std::size_t len = static_cast<unsigned char>(b[p++]);
    if (len & 0x80) {
        std::size_t n = len & 0x7F;
        len = 0;
        while (n-- > 0 && p < b.size()) len = len << 8 | static_cast<unsigned char>(b[p++]);
    }
    if (p + len > b.size()) return false;
    *contents = b.substr(p, len);
    *pos = p + len;
    return true;
}

// Mechanism and credentials of a SASL BindRequest.
bool sasl_creds(const std::string &pdu, std::string *mech, std::string *cred) {
    std::string msg, op, sasl, skip;
    std::size_t p = 0;
    if (!next(pdu, &p, 0x30, &msg)) return false;
    p = 0;
    if (!next(msg, &p, 0x02, &skip) || !next(msg, &p, 0x60, &op)) return false;
    p = 0;
    if (!next(op, &p, 0x02, &skip) || !next(op, &p, 0x04, &skip) || !next(op, &p, 0xA3, &sasl)) return false;
    p = 0;
    cred->clear();
    return next(sasl, &p, 0x04, mech) && (p == sasl.size() || next(sasl, &p, 0x04, cred));
}

std::string bind_response(int id, int code, const std::string &creds) {
    return fake::envelope(id, fake::tlv(0x61, fake::ber_enum(code) + fake::octets("") + fake::octets("") +
                                                  (creds.empty() ? "" : fake::tlv(0x87, creds))));
}

// SCRAM-SHA-256's server side for one user, written apart from the plugin
// so that the two check each other.  What the server does wrong is chosen.
struct ScramServer {
    enum Fault { kNone, kWrongSignature, kForeignNonce, kNoSignature } fault = kNone;
    std::string user = "alice", password = "s3cret", salt = "NaCl-salt-16byte";
    int iterations = 4096;
    std::mutex mu;
    std::string bare, server_first, seen_authzid, seen_user, seen_mech;
    int finals = 0;

    std::vector<std::string> answer(const std::string &req) {
        std::lock_guard<std::mutex> lock(mu);
        int id = fake::pdu_msgid(req);
        std::string mech, cred;
        if (!sasl_creds(req, &mech, &cred)) return {bind_response(id, 2, "")};
        seen_mech = mech;
        if (cred.rfind("n,", 0) == 0) {
            std::size_t comma = cred.find(',', 2);
            seen_authzid = cred.substr(2, comma - 2);
            bare = cred.substr(comma + 1);
            seen_user = attr(bare, 'n');
            std::string nonce = attr(bare, 'r') + "srvNONCE";
            if (fault == kForeignNonce) nonce = "someoneelse" + nonce;
            server_first = "r=" + nonce + ",s=" + b64(salt) + ",i=" + std::to_string(iterations);
            return {bind_response(id, 14, server_first)};
        }
        ++finals;
        std::string without = cred.substr(0, cred.find(",p="));
        std::string am = bare + "," + server_first + "," + without;
        unsigned char sp[32];
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), 32, sp);
        std::string salted(reinterpret_cast<char *>(sp), 32);
        std::string client_key = hmac256(salted, "Client Key");
        std::string sig = hmac256(sha256(client_key), am);
        std::string proof = unb64(attr(cred, 'p'));
        std::string recovered = proof;
        for (std::size_t i = 0; i < recovered.size() && i < sig.size(); ++i) recovered[i] ^= sig[i];
        if (sha256(recovered) != sha256(client_key)) return {bind_response(id, 49, "e=invalid-proof")};
        std::string server_sig = hmac256(hmac256(salted, "Server Key"), am);
        if (fault == kWrongSignature) server_sig[0] ^= 1;
        if (fault == kNoSignature) return {bind_response(id, 0, "")};
        return {bind_response(id, 0, "v=" + b64(server_sig))};
    }
};

class ScramBind : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char *mech : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
            plugin_info info{"sasl", mech, ZYL_SCRAM_PLUGIN, nullptr, nullptr};
            ASSERT_EQ(ldap_register_plugin(&info), 0);
        }
    }
    // Binds through the plugin against `server`; the result code, and the
    // error text in *text.
    int bind(ScramServer &server, const char *dn, const std::string &cred, std::string *text = nullptr) {
        fake::FakeServer srv;
        srv.responder([&server](const std::string &req) { return server.answer(req); });
        if (!srv.start_tcp()) return -1;
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        if (ld == nullptr) return -1;
        berval c{static_cast<unsigned>(cred.size()), const_cast<char *>(cred.data())};
        int rc = ldap_sasl_bind_s(ld, dn, "SCRAM-SHA-256", &c, nullptr, nullptr, nullptr);
        if (text != nullptr) {
            char *t = nullptr;
            ldap_get_thread_error(ld, nullptr, &t);
            *text = t != nullptr ? t : "";
            std::free(t);
        }
        requests_ = srv.requests().size();
        ldap_unbind(ld);
        return rc;
    }
    std::size_t requests_ = 0;
};

TEST_F(ScramBind, RightPasswordBindsAndTheIdentitiesReachTheServer) {
    ScramServer server;
    EXPECT_EQ(bind(server, "alice", "s3cret"), LDAP_SUCCESS);
    EXPECT_EQ(server.seen_user, "alice");
    EXPECT_EQ(server.seen_authzid, "");
    EXPECT_EQ(server.seen_mech, "SCRAM-SHA-256");
    EXPECT_EQ(requests_, 2u);

    ScramServer with_authz;
    EXPECT_EQ(bind(with_authz, nullptr, std::string("dn:uid=bob\0alice\0s3cret", 23)), LDAP_SUCCESS);
    EXPECT_EQ(with_authz.seen_authzid, "a=dn:uid=3Dbob");  // "=" escaped
    EXPECT_EQ(with_authz.seen_user, "alice");
}

TEST_F(ScramBind, WrongPasswordIsTheServersRefusal) {
    ScramServer server;
    std::string text;
    EXPECT_EQ(bind(server, "alice", "wrong", &text), LDAP_INVALID_CREDENTIALS);
    EXPECT_NE(text.find("invalid-proof"), std::string::npos) << text;
}

TEST_F(ScramBind, AServerThatCannotProveItKnowsThePasswordIsNotTrusted) {
    struct Row {
        ScramServer::Fault fault;
        const char *text;
        std::size_t requests;
    } rows[] = {{ScramServer::kWrongSignature, "signature mismatch", 2},
                {ScramServer::kNoSignature, "no signature", 2},
                {ScramServer::kForeignNonce, "nonce", 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        ScramServer server;
        server.fault = row.fault;
        std::string text;
        EXPECT_EQ(bind(server, "alice", "s3cret", &text), LDAP_LOCAL_ERROR);
        EXPECT_NE(text.find(row.text), std::string::npos) << text;
        // A forged nonce gets no proof of the password.
        EXPECT_EQ(requests_, row.requests);
    }
}

TEST_F(ScramBind, IterationCountsOutsideTheBoundsFailWithoutAProof) {
    for (int iterations : {0, static_cast<int>(SCRAM_MAX_ITERATIONS) + 1}) {
        ScramServer server;
        server.iterations = iterations;
        std::string text;
        EXPECT_EQ(bind(server, "alice", "s3cret", &text), LDAP_LOCAL_ERROR) << iterations;
        EXPECT_NE(text.find("iteration count"), std::string::npos) << text;
        EXPECT_EQ(server.finals, 0);
    }
}

TEST_F(ScramBind, UnusableCredentialsAreRefusedBeforeSending) {
    ScramServer server;
    EXPECT_EQ(bind(server, nullptr, "s3cret"), LDAP_PARAM_ERROR);  // no user name
    EXPECT_EQ(bind(server, nullptr, std::string("\0\0pw", 4)), LDAP_PARAM_ERROR);
    EXPECT_EQ(requests_, 0u);
}

// Traced at every level, a SCRAM bind shows the exchange but not the
// password, in text or hex.
TEST_F(ScramBind, TraceHidesThePassword) {
    EXPECT_IN_FRESH_PROCESS(([this]() -> std::string {
        plugin_info info{"sasl", "SCRAM-SHA-256", ZYL_SCRAM_PLUGIN, nullptr, nullptr};
        if (ldap_register_plugin(&info) != 0) return "plugin not registered";
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}}, [this] {
            ScramServer server;
            server.password = "Zq7pass";
            if (bind(server, "alice", "Zq7pass") != 0) std::abort();
        });
        if (trace.find("scram_bind: returning rc=0") == std::string::npos) return "no trace of the bind";
        if (trace.find("Zq7pass") != std::string::npos) return "password in the trace text";
        for (const char *hex : {"5A 71 37 70 61 73 73", "5A71377061737373", "5a71377061737373"})
            if (trace.find(hex) != std::string::npos) return "password in a dump";
        return "";
    }));
}

}  // namespace
