// SCRAM channel binding: whole binds through the shipped plugin against an
// in-process TLS server that plays SCRAM-SHA-256's server side and computes
// the binding data from its own end of the connection, so that what the
// client sends in c= is checked against what the server sees.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.h"
#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_plugin.h"
#include "ldap_ssl.h"
#include "scram.h"
#include "scram_test_util.h"
#include "tls_pki.h"
#include "tls_server.h"

namespace {

using scram_test::attr;
using scram_test::b64;
using scram_test::hmac256;
using scram_test::sha256;
using scram_test::unb64;

// The contents of the element of `tag` at *pos (advancing past it).
bool next(const std::string &b, std::size_t *pos, unsigned char tag, std::string *contents) {
    if (*pos + 2 > b.size() || static_cast<unsigned char>(b[*pos]) != tag) return false;
    std::size_t p = *pos + 1, len = static_cast<unsigned char>(b[p++]);
    if (len & 0x80) {
        std::size_t n = len & 0x7F;
        for (len = 0; n-- > 0 && p < b.size();) len = len << 8 | static_cast<unsigned char>(b[p++]);
    }
    if (p + len > b.size()) return false;
    *contents = b.substr(p, len);
    *pos = p + len;
    return true;
}
// Message id and SASL credentials of a BindRequest.
bool sasl_creds(const std::string &pdu, int *id, std::string *cred) {
    std::string msg, idv, op, sasl, skip, mech;
    std::size_t p = 0;
    if (!next(pdu, &p, 0x30, &msg)) return false;
    p = 0;
    if (!next(msg, &p, 0x02, &idv) || !next(msg, &p, 0x60, &op) || idv.size() != 1) return false;
    *id = static_cast<unsigned char>(idv[0]);
    p = 0;
    if (!next(op, &p, 0x02, &skip) || !next(op, &p, 0x04, &skip) || !next(op, &p, 0xA3, &sasl)) return false;
    p = 0;
    cred->clear();
    return next(sasl, &p, 0x04, &mech) && (p == sasl.size() || next(sasl, &p, 0x04, cred));
}
std::string bind_response(int id, int code, const std::string &creds) {
    return fake::envelope(id, fake::tlv(0x61, fake::ber_enum(code) + fake::octets("") + fake::octets("") +
                                                  (creds.empty() ? "" : fake::tlv(0x87, creds))));
}

// The binding data of `type` as the server computes it for its connection.
std::string server_binding(SSL *ssl, const std::string &type) {
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (type == "tls-exporter") {
        static const char kLabel[] = "EXPORTER-Channel-Binding";
        if (SSL_export_keying_material(ssl, buf, 32, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) return "";
        len = 32;
    } else if (type == "tls-server-end-point") {
        // The test certificates are signed with SHA-256.
        X509 *cert = SSL_get_certificate(ssl);
        int md = NID_undef, pk = NID_undef;
        if (cert == nullptr || OBJ_find_sigid_algs(X509_get_signature_nid(cert), &md, &pk) != 1 || md != NID_sha256 ||
            X509_digest(cert, EVP_sha256(), buf, &len) != 1)
            return "";
    }
    return std::string(reinterpret_cast<char *>(buf), len);
}

// SCRAM-SHA-256's server side for "alice"/"s3cret", written apart from the
// plugin.  It refuses a c= that is not the header followed by its own
// binding data (altered when `wrong_binding`).
struct BoundScramServer {
    bool wrong_binding = false;
    std::string salt = "NaCl-salt-16byte";
    std::mutex mu;
    std::string header, bare, server_first, seen_c, expected_c;
    bool binding_matched = false;

    std::vector<std::string> answer(SSL *ssl, const std::string &req) {
        std::lock_guard<std::mutex> lock(mu);
        int id = 0;
        std::string cred;
        if (!sasl_creds(req, &id, &cred)) return {};
        if (server_first.empty()) {
            std::size_t second = cred.find(',', cred.find(',') + 1);
            header = cred.substr(0, second + 1);
            bare = cred.substr(second + 1);
            server_first = "r=" + attr(bare, 'r') + "srv,s=" + b64(salt) + ",i=4096";
            return {bind_response(id, 14, server_first)};
        }
        std::string data;
        if (header.rfind("p=", 0) == 0) {
            data = server_binding(ssl, header.substr(2, header.find(',') - 2));
            if (data.empty()) return {bind_response(id, 49, "e=unsupported-channel-binding-type")};
            if (wrong_binding) data[0] ^= 1;
        }
        seen_c = attr(cred, 'c');
        expected_c = b64(header + data);
        binding_matched = seen_c == expected_c;
        if (!binding_matched) return {bind_response(id, 49, "e=channel-bindings-dont-match")};
        std::string am = bare + "," + server_first + "," + cred.substr(0, cred.find(",p="));
        unsigned char sp[32];
        PKCS5_PBKDF2_HMAC("s3cret", 6, reinterpret_cast<const unsigned char *>(salt.data()),
                          static_cast<int>(salt.size()), 4096, EVP_sha256(), 32, sp);
        std::string salted(reinterpret_cast<char *>(sp), 32);
        std::string client_key = hmac256(salted, "Client Key");
        std::string proof = unb64(attr(cred, 'p'));
        std::string sig = hmac256(sha256(client_key), am);
        for (std::size_t i = 0; i < proof.size() && i < sig.size(); ++i) proof[i] ^= sig[i];
        if (sha256(proof) != sha256(client_key)) return {bind_response(id, 49, "e=invalid-proof")};
        return {bind_response(id, 0, "v=" + b64(hmac256(hmac256(salted, "Server Key"), am)))};
    }
};

class ScramBinding : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (const char *mech : {"SCRAM-SHA-256", "SCRAM-SHA-256-PLUS"}) {
            plugin_info info{"sasl", mech, ZYL_SCRAM_PLUGIN, nullptr, nullptr};
            ASSERT_EQ(ldap_register_plugin(&info), 0);
        }
        // Names match case-sensitively: this spelling is a second line,
        // with the argument that keeps to the certificate's hash.
        plugin_info pinned{"sasl", "scram-sha-256-plus", ZYL_SCRAM_PLUGIN, "ldap_plugin_init",
                           "cbinding=tls-server-end-point"};
        ASSERT_EQ(ldap_register_plugin(&pinned), 0);
    }
    void SetUp() override {
        pki_ = tls_test::shared_pki();
        ASSERT_NE(pki_, nullptr);
        int reason = 0;
        int rc = ldap_ssl_client_init(pki_->keydb_p12.c_str(), tls_test::Pki::kPassword, 0, &reason);
        ASSERT_TRUE(rc == 0 || rc == LDAP_SSL_ALREADY_INITIALIZED) << rc;
    }
    // A bind with `mech` over LDAPS (TLS at most `max_version`); its code and
    // error text.
    int bind(BoundScramServer &server, const char *mech, int max_version, std::string *text) {
        tls_test::ServerConfig cfg;
        cfg.cert = pki_->server_cert;
        cfg.key = pki_->server_key;
        cfg.max_version = max_version;
        tls_test::LdapTlsServer peer(
            cfg, false, [&server](ssl_st *ssl, const std::string &req) { return server.answer(ssl, req); });
        if (peer.port() == 0) return -1;
        LDAP *ld = ldap_init_secure("127.0.0.1", peer.port(), nullptr);
        if (ld == nullptr) return -1;
        berval c{6, const_cast<char *>("s3cret")};
        int rc = ldap_sasl_bind_s(ld, "alice", mech, &c, nullptr, nullptr, nullptr);
        char *t = nullptr;
        ldap_get_thread_error(ld, nullptr, &t);
        *text = t != nullptr ? t : "";
        std::free(t);
        ldap_unbind(ld);
        return rc;
    }
    tls_test::Pki *pki_ = nullptr;
};

// The binding type follows the protocol, and c= is the header followed by
// the data the server computes for its own end of the connection.
TEST_F(ScramBinding, PlusBindsWithTheServersOwnBindingData) {
    struct Row {
        const char *mech;
        int max_version;
        const char *header;
        std::size_t data_len;
    } rows[] = {{"SCRAM-SHA-256-PLUS", 0, "p=tls-exporter,,", 32},
                {"SCRAM-SHA-256-PLUS", TLS1_2_VERSION, "p=tls-server-end-point,,", 32},
                {"scram-sha-256-plus", 0, "p=tls-server-end-point,,", 32}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.mech) + " " + row.header);
        BoundScramServer server;
        std::string text;
        EXPECT_EQ(bind(server, row.mech, row.max_version, &text), LDAP_SUCCESS) << text;
        EXPECT_EQ(server.header, row.header);
        EXPECT_TRUE(server.binding_matched);
        std::string sent = unb64(server.seen_c);
        EXPECT_EQ(sent.size(), std::strlen(row.header) + row.data_len);
        EXPECT_EQ(sent.rfind(row.header, 0), 0u);
    }
}

TEST_F(ScramBinding, ABindingTheServerDoesNotShareFailsTheBind) {
    BoundScramServer server;
    server.wrong_binding = true;
    std::string text;
    EXPECT_EQ(bind(server, "SCRAM-SHA-256-PLUS", 0, &text), LDAP_INVALID_CREDENTIALS);
    EXPECT_NE(text.find("channel-bindings-dont-match"), std::string::npos) << text;
    EXPECT_FALSE(server.binding_matched);
}

// Without -PLUS the client says it could have bound: "y".
TEST_F(ScramBinding, PlainMechanismOverTlsSendsY) {
    BoundScramServer server;
    std::string text;
    EXPECT_EQ(bind(server, "SCRAM-SHA-256", 0, &text), LDAP_SUCCESS) << text;
    EXPECT_EQ(server.header, "y,,");
    EXPECT_EQ(server.seen_c, "eSws");
}

// On a connection without TLS there is nothing to bind to: the bind fails
// before any request, and the plain mechanism keeps "n".
TEST_F(ScramBinding, PlusWithoutTlsFailsBeforeSending) {
    fake::FakeServer srv;
    std::mutex mu;
    std::vector<std::string> headers;
    srv.responder([&](const std::string &req) -> std::vector<std::string> {
        int id = 0;
        std::string cred;
        if (!sasl_creds(req, &id, &cred)) return {};
        std::lock_guard<std::mutex> lock(mu);
        headers.push_back(cred.substr(0, 3));
        return {bind_response(id, 49, "e=other-error")};
    });
    ASSERT_TRUE(srv.start_tcp());
    LDAP *ld = ldap_init("127.0.0.1", srv.port());
    ASSERT_NE(ld, nullptr);
    berval c{6, const_cast<char *>("s3cret")};
    EXPECT_EQ(ldap_sasl_bind_s(ld, "alice", "SCRAM-SHA-256-PLUS", &c, nullptr, nullptr, nullptr), LDAP_NOT_SUPPORTED);
    char *t = nullptr;
    ldap_get_thread_error(ld, nullptr, &t);
    std::string text = t != nullptr ? t : "";
    std::free(t);
    EXPECT_NE(text.find("channel binding needs a TLS connection"), std::string::npos) << text;
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_EQ(ldap_sasl_bind_s(ld, "alice", "SCRAM-SHA-256", &c, nullptr, nullptr, nullptr), LDAP_INVALID_CREDENTIALS);
    ldap_unbind(ld);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(headers, std::vector<std::string>{"n,,"});
}

}  // namespace
