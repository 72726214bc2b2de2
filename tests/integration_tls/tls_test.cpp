// Secure connections against a real slapd: LDAPS handles, StartTLS on the
// plain port, failed verifications (untrusted issuer, wrong name, expired),
// a client certificate chosen by label with SASL EXTERNAL, the handshake
// and data time-outs, a secure handle shared by many threads, and no byte in
// clear on a secure connection.  Certificates are made at run time.
//
// The client set-up happens once per process, so the cases that need a
// toolkit that was never set up, or time-out variables read on first use,
// run in a fresh process of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ber.h"
#include "fake_server.h"
#include "internal_suite.h"
#include "ldap_bind.h"
#include "ldap_connect.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_extended.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_ssl.h"
#include "ldap_starttls.h"
#include "ldap_tls.h"
#include "ldap_toolkit.h"
#include "slapd_server.h"
#include "tls_pki.h"
#include "tls_server.h"

namespace {

constexpr char kBase[] = "dc=example,dc=com";
constexpr char kAlpha[] = "uid=alpha,ou=people,dc=example,dc=com";

tls_test::Pki *pki() { return tls_test::shared_pki(); }

// The process's client set-up on the test key database (CA certificate and
// the client certificates "alpha" and "beta").
int client_setup() {
    static int rc = [] {
        int reason = 0;
        return pki() == nullptr ? -1
                                : ldap_ssl_client_init(pki()->keydb_p12.c_str(), tls_test::Pki::kPassword, 0, &reason);
    }();
    return rc;
}

// A slapd serving `cert` (with `key`), plain and LDAPS; NULL when it cannot start.
SlapdServer *start_server(const std::string &cert, const std::string &key, std::string *err) {
    auto *s = new SlapdServer;
    s->define("CACERT", pki()->ca_pem);
    s->define("CERT", cert);
    s->define("KEY", key);
    s->enable_ldaps();
    if (!s->start("tls", err)) {
        delete s;
        return nullptr;
    }
    return s;
}

// The server with the trusted certificate, started on first use and
// stopped when the run ends.
SlapdServer *g_good = nullptr;
bool g_good_tried = false;

SlapdServer *good_server() {
    if (!g_good_tried && pki() != nullptr) {
        g_good_tried = true;
        std::string err;
        g_good = start_server(pki()->server_cert, pki()->server_key, &err);
        if (g_good == nullptr) std::fprintf(stderr, "tls server: %s\n", err.c_str());
    }
    return g_good;
}

class ServerEnvironment : public ::testing::Environment {
  public:
    void TearDown() override {
        delete g_good;
        g_good = nullptr;
    }
};
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

using internal_suite::Handle;

// Code of a base search of the suffix; *entries receives the entry count.
int base_search(LDAP *ld, int *entries = nullptr, struct timeval *timeout = nullptr) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_st(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, timeout, &res);
    if (entries != nullptr) *entries = res != nullptr ? ldap_count_entries(ld, res) : -1;
    if (res != nullptr) ldap_msgfree(res);
    return rc;
}

#define REQUIRE_SETUP()                                                              \
    do {                                                                             \
        if (pki() == nullptr) FAIL() << "no certificates";                           \
        ASSERT_EQ(client_setup(), 0);                                                \
        if (good_server() == nullptr) GTEST_SKIP() << "slapd with TLS cannot start"; \
    } while (0)

TEST(Ldaps, BindAndSearchThroughASecureHandle) {
    REQUIRE_SETUP();
    Handle ld(ldap_init_secure("127.0.0.1", good_server()->tls_port(), nullptr));
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, kAlpha, "alphapw"), 0);
    int entries = 0;
    EXPECT_EQ(base_search(ld, &entries), 0);
    EXPECT_EQ(entries, 1);

    // What the options read from the secure connection.
    int secure = -1, socket_flag = -1;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SECURE, &secure), 0);
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &socket_flag), 0);
    EXPECT_EQ(secure, 1);
    EXPECT_EQ(socket_flag, 1);
    char *alt = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_ATTR_673, &alt), 0);
    EXPECT_NE(std::string(alt).find("IP:127.0.0.1"), std::string::npos) << alt;
    free(alt);
    char *subject = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_ATTR_610, &subject), 0);
    EXPECT_NE(std::string(subject).find("CN=localhost"), std::string::npos) << subject;
    free(subject);
    char *keydb = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_KEYRING, &keydb), 0);
    EXPECT_EQ(std::string(keydb), pki()->keydb_p12);
    free(keydb);

    // An ldaps:// URL handle uses the same set-up.
    std::string url = "ldaps://localhost:" + std::to_string(good_server()->tls_port());
    Handle by_url(ldap_init(url.c_str(), 0));
    ASSERT_NE(by_url.get(), nullptr);
    EXPECT_EQ(base_search(by_url, &entries), 0);
    EXPECT_EQ(entries, 1);
}

TEST(StartTls, PlainPortThenSearch) {
    REQUIRE_SETUP();
    Handle ld(ldap_init("127.0.0.1", good_server()->port()));
    ASSERT_NE(ld.get(), nullptr);
    int flag = -1;
    ASSERT_EQ(base_search(ld), 0);  // plain first: the connection exists
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &flag), 0);
    EXPECT_EQ(flag, -1);  // no secure socket: nothing written
    // slapd answers StartTLS with 1 while it still counts the search it has
    // just answered as running (seen on a busy machine): it is asked again.
    int started = ldap_start_tls_s_np(ld);
    for (int i = 0; started == LDAP_OPERATIONS_ERROR && i < 40; ++i) {
        usleep(50000);
        started = ldap_start_tls_s_np(ld);
    }
    ASSERT_EQ(started, 0);
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ldap_simple_bind_s(ld, kAlpha, "alphapw"), 0);
    int entries = 0;
    EXPECT_EQ(base_search(ld, &entries), 0);
    EXPECT_EQ(entries, 1);
    // A second StartTLS is refused (by the server, or by us with 112) and
    // leaves the secure connection usable.
    EXPECT_NE(ldap_start_tls_s_np(ld), 0);
    EXPECT_EQ(base_search(ld), 0);
}

TEST(StartTls, CompanionClosesTheSecureLayerAndReleases) {
    REQUIRE_SETUP();
    LDAP *ld = ldap_init("127.0.0.1", good_server()->port());
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_start_tls_s_np(ld), 0);
    EXPECT_EQ(ldap_stop_tls_s_np(ld), 0);
}

// The handle's protocol option (152) on a secure handle: the protocol the
// connection negotiates, read from the toolkit.
TEST(Ldaps, HandleProtocolOptionOnASecureHandle) {
    REQUIRE_SETUP();
    for (const char *protocols : {"TLS12", "TLS13", "TLS12,TLS13"}) {
        SCOPED_TRACE(protocols);
        Handle ld(ldap_init_secure("127.0.0.1", good_server()->tls_port(), nullptr));
        ASSERT_NE(ld.get(), nullptr);
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, protocols), 0);
        ASSERT_EQ(base_search(ld), 0);
        const char *buf = nullptr;
        int len = 0;
        ASSERT_NE(ld.get()->ld_defconn->lc_sb.sb_ssl, nullptr);
        ASSERT_EQ(g_zyl_toolkit.zyl_attribute_get_buffer(ld.get()->ld_defconn->lc_sb.sb_ssl->zsh_conn,
                                                         ZYL_ATTR_CONNECTION_PROTOCOL, &buf, &len),
                  0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), std::strcmp(protocols, "TLS12") == 0 ? "TLS12" : "TLS13");
    }
}

// The secure layer opened on a plain handle's connection to the LDAPS port;
// the set-up already done is accepted.
TEST(Ldaps, SecureLayerStartedOnAPlainHandle) {
    REQUIRE_SETUP();
    Handle ld(ldap_init("127.0.0.1", good_server()->tls_port()));
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(ldap_ssl_start(ld, pki()->keydb_p12.c_str(), tls_test::Pki::kPassword, nullptr), 0);
    int flag = -1;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_SOCKET, &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(ld.get()->ld_ssl, 0) << "the handle's own flag is left alone";
    int entries = 0;
    EXPECT_EQ(base_search(ld, &entries), 0);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(ldap_ssl_start(ld, pki()->keydb_p12.c_str(), tls_test::Pki::kPassword, nullptr),
              LDAP_SSL_ALREADY_INITIALIZED);
}

// ---- StartTLS against scripted peers ---------------------------------------

constexpr char kStartTlsOid[] = "1.3.6.1.4.1.1466.20037";

std::string start_tls_answer(int code) { return fake::result(1, 0x78, code); }

// What StartTLS does with a peer that stalls, refuses, or puts bytes in
// clear after its answer; the request never carries the handle's default
// controls, and a label the key database lacks fails as it does for LDAPS.
TEST(StartTls, ScriptedPeers) {
    REQUIRE_SETUP();
    struct Case {
        const char *what;
        std::vector<fake::Action> actions;
        const char *label;
        int rc, ext;
        bool dead;
        const char *text;  // start of the error text, or nullptr
    };
    const Case cases[] = {
        {"no answer: the caller's time-out", {fake::stop_reading()}, nullptr, LDAP_TIMEOUT, 0, true, nullptr},
        {"refused: the connection stays plain", {fake::send(start_tls_answer(53))}, nullptr, 53, 0, false, nullptr},
        {"bytes in clear after the answer",
         {fake::send(start_tls_answer(0) + fake::search_done(2))},
         nullptr,
         LDAP_SSL_HANDSHAKE_FAILED,
         0,
         true,
         "StartTLS refused: the server sent data in clear"},
        {"a label the key database lacks",
         {fake::send(start_tls_answer(0))},
         "nobody",
         LDAP_SSL_PARAM_ERROR,
         407,
         true,
         nullptr},
    };
    LDAPControl critical = {const_cast<char *>("1.2.3.4.5"), {0, nullptr}, 1};
    LDAPControl *defaults[] = {&critical, nullptr};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeServer peer;
        peer.script({{1, c.actions}});
        ASSERT_TRUE(peer.start_tcp());
        Handle ld(ldap_init_secure("127.0.0.1", peer.port(), c.label));
        ASSERT_NE(ld.get(), nullptr);
        ld.get()->ld_ssl = 0;  // a plain handle with the label, as the tool makes one
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, defaults), 0);
        struct timeval tv = {1, 0};
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ldap_start_tls_st_np(ld, &tv), c.rc);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no hang";
        EXPECT_EQ(ldap_get_thread_ext_error(ld), c.ext);
        if (c.text != nullptr) {
            char *text = nullptr;
            ldap_get_thread_error(ld, nullptr, &text);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::string(text).rfind(c.text, 0), 0u) << text;
            std::free(text);
        }
        EXPECT_EQ(ldap_conn_is_dead(ld.get()->ld_defconn) != 0, c.dead);
        std::vector<std::string> reqs = peer.requests();
        ASSERT_GE(reqs.size(), 1u);
        // The request name ends the PDU: no controls element follows it.
        const std::string oid = kStartTlsOid;
        EXPECT_EQ(reqs[0].size() > oid.size() ? reqs[0].substr(reqs[0].size() - oid.size()) : "", oid)
            << "StartTLS carries no controls";
        EXPECT_FALSE(peer.wait_for_requests(2, 200)) << "nothing went out after the failure";
    }
}

// A peer that agrees to StartTLS twice: the second call finds the secure
// layer in place (112) and leaves it usable.
TEST(StartTls, SecondCallIs112) {
    REQUIRE_SETUP();
    tls_test::ServerConfig cfg;
    cfg.cert = pki()->server_cert;
    cfg.key = pki()->server_key;
    tls_test::LdapTlsServer peer(cfg, true);
    ASSERT_NE(peer.port(), 0);
    Handle ld(ldap_init("127.0.0.1", peer.port()));
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(ldap_start_tls_s_np(ld), 0);
    EXPECT_EQ(ldap_start_tls_s_np(ld), LDAP_SSL_ALREADY_INITIALIZED);
    EXPECT_EQ(ldap_conn_is_dead(ld.get()->ld_defconn), 0);
    EXPECT_NE(ld.get()->ld_defconn->lc_sb.sb_ssl, nullptr);
}

// A server that requires a client certificate the client does not send: under
// TLS 1.3 the client learns it only at its first read, which fails with the
// toolkit's reason as for a failed handshake, not as an unreachable server.
TEST(Verification, ReadFailureKeepsTheToolkitsReason) {
    REQUIRE_SETUP();
    tls_test::ServerConfig cfg;
    cfg.cert = pki()->server_cert;
    cfg.key = pki()->server_key;
    cfg.client_ca = pki()->ca_pem;
    cfg.min_version = TLS1_3_VERSION;
    tls_test::LdapTlsServer peer(cfg, false);
    ASSERT_NE(peer.port(), 0);
    Handle ld(ldap_init_secure("127.0.0.1", peer.port(), nullptr));
    ASSERT_NE(ld.get(), nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld, kAlpha, "alphapw"), LDAP_SSL_HANDSHAKE_FAILED);
    EXPECT_EQ(ldap_get_thread_ext_error(ld), 403) << ldap_ssl_err2string(ldap_get_thread_ext_error(ld));
    char *text = nullptr;
    ldap_get_thread_error(ld, nullptr, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text).rfind(ldap_ssl_err2string(403), 0), 0u) << text;
    std::free(text);
    EXPECT_NE(ldap_conn_is_dead(ld.get()->ld_defconn), 0);
    EXPECT_FALSE(peer.wait().handshake_ok);
}

// Every failed check is a failed handshake whose extended error says why.
TEST(Verification, FailuresAreHandshakeFailuresWithTheToolkitsReason) {
    REQUIRE_SETUP();
    std::string err;
    std::unique_ptr<SlapdServer> untrusted(start_server(pki()->untrusted_cert, pki()->leaf_key, &err));
    ASSERT_NE(untrusted, nullptr) << err;
    std::unique_ptr<SlapdServer> expired(start_server(pki()->expired_cert, pki()->leaf_key, &err));
    ASSERT_NE(expired, nullptr) << err;
    struct Case {
        const char *name;
        const char *host;
        SlapdServer *server;
        int ext;
    } cases[] = {
        {"issuer not trusted", "127.0.0.1", untrusted.get(), 8},
        {"name mismatch", "127.0.0.2", good_server(), 415},
        {"expired", "127.0.0.1", expired.get(), 401},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // LDAPS.
        Handle ld(ldap_init_secure(c.host, c.server->tls_port(), nullptr));
        ASSERT_NE(ld.get(), nullptr);
        EXPECT_EQ(ldap_simple_bind_s(ld, kAlpha, "alphapw"), LDAP_SSL_HANDSHAKE_FAILED);
        EXPECT_EQ(ldap_get_thread_ext_error(ld), c.ext) << ldap_ssl_err2string(ldap_get_thread_ext_error(ld));
        // The toolkit's reason reaches the caller as the error text.
        char *text = nullptr;
        EXPECT_EQ(ldap_get_thread_error(ld, nullptr, &text), LDAP_SSL_HANDSHAKE_FAILED);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text).rfind(ldap_toolkit_strerror(c.ext), 0), 0u) << text;
        std::free(text);
        // StartTLS: the same failure, and the connection is not used again
        // (in clear or otherwise).
        Handle plain(ldap_init(c.host, c.server->port()));
        ASSERT_NE(plain.get(), nullptr);
        EXPECT_EQ(ldap_start_tls_s_np(plain), LDAP_SSL_HANDSHAKE_FAILED);
        EXPECT_EQ(ldap_get_thread_ext_error(plain), c.ext);
        EXPECT_EQ(base_search(plain), LDAP_SERVER_DOWN);
    }
}

TEST(ClientCertificate, SelectedByLabelAndMappedBySaslExternal) {
    REQUIRE_SETUP();
    for (const char *label : {"alpha", "beta"}) {
        SCOPED_TRACE(label);
        Handle ld(ldap_init_secure("127.0.0.1", good_server()->tls_port(), label));
        ASSERT_NE(ld.get(), nullptr);
        ASSERT_EQ(ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), 0);
        struct berval *who = nullptr;
        ASSERT_EQ(ldap_extended_operations_s(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, nullptr, &who),
                  0);
        ASSERT_NE(who, nullptr);
        EXPECT_EQ(std::string(who->bv_val, who->bv_len),
                  std::string("dn:uid=") + label + ",ou=people,dc=example,dc=com");
        ber_bvfree(who);
    }
    // A label the key database does not hold: a secure-transport parameter
    // failure naming the label, not an unreachable server.
    Handle ld(ldap_init_secure("127.0.0.1", good_server()->tls_port(), "nobody"));
    ASSERT_NE(ld.get(), nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld, kAlpha, "alphapw"), LDAP_SSL_PARAM_ERROR);
    EXPECT_EQ(ldap_get_thread_ext_error(ld), 407);
}

TEST(Setup, SecondClientSetUpIs112) {
    REQUIRE_SETUP();
    int reason = 12345;
    EXPECT_EQ(ldap_ssl_client_init(pki()->keydb_p12.c_str(), tls_test::Pki::kPassword, 0, &reason), 112);
    EXPECT_EQ(ldap_ssl_client_init_count(), 1);
}

TEST(Threads, SixteenThreadsShareOneSecureHandle) {
    REQUIRE_SETUP();
    Handle ld(ldap_init_secure("127.0.0.1", good_server()->tls_port(), nullptr));
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld, kAlpha, "alphapw"), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                int entries = 0;
                if (base_search(ld, &entries) != 0 || entries != 1) ++failures;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- A scripted peer: accepts TCP and records what arrives, never answers ----

class SilentPeer {
  public:
    SilentPeer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            for (;;) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 20000) <= 0 || stop_) break;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                received_.append(buf, static_cast<size_t>(n));
            }
            close(c);
        });
    }
    ~SilentPeer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // Valid once the client has closed its end.
    const std::string &received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::string received_;
};

// An LDAPS peer that keeps its TLS context between connections, as a
// long-running server on OpenSSL does, so that it takes back the tickets
// it hands out.  It serves `connections` connections one after another,
// answers each BindRequest with success and ends a connection at the
// UnbindRequest; resumed() lists, per connection, whether it was resumed.
class TicketPeer {
  public:
    explicit TicketPeer(int connections) {
        signal(SIGPIPE, SIG_IGN);  // OpenSSL's socket BIO writes with write()
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, pki()->server_cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, pki()->server_key.c_str(), SSL_FILETYPE_PEM);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20000) != 1) return;
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                serve(c);
                close(c);
            }
        });
    }
    ~TicketPeer() {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::vector<bool> resumed() {
        if (thread_.joinable()) thread_.join();
        return resumed_;
    }

  private:
    void serve(int fd) {
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            resumed_.push_back(SSL_session_reused(ssl) == 1);
            std::string in;
            char buf[4096];
            for (bool done = false; !done;) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                for (;;) {
                    // Length in short or long form; the ids here fit one byte.
                    if (in.size() < 2) break;
                    size_t at = 2, len = static_cast<unsigned char>(in[1]);
                    if (len & 0x80) {
                        const size_t k = len & 0x7f;
                        if (in.size() < 2 + k) break;
                        len = 0;
                        for (size_t j = 0; j < k; ++j) len = (len << 8) | static_cast<unsigned char>(in[2 + j]);
                        at += k;
                    }
                    if (in.size() < at + len) break;
                    const int msgid = static_cast<unsigned char>(in[at + 2]);
                    const int op = static_cast<unsigned char>(in[at + 3]);
                    in.erase(0, at + len);
                    if (op == 0x42) {
                        done = true;
                        break;
                    }
                    if (op == 0x60) {
                        const char reply[] = {0x30, 0x0c, 0x02, 0x01, static_cast<char>(msgid),
                                              0x61, 0x07, 0x0a, 0x01, 0x00,
                                              0x04, 0x00, 0x04, 0x00};
                        SSL_write(ssl, reply, sizeof reply);
                    }
                }
            }
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        SSL_free(ssl);
    }

    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<bool> resumed_;
};

// Secure handles of the process share the sessions a server hands out: a
// later handle to the same server resumes, one with another client
// certificate does not.
TEST(Resumption, HandlesOfTheProcessResumeWithTheSameServer) {
    REQUIRE_SETUP();
    TicketPeer peer(4);
    ASSERT_NE(peer.port(), 0);
    for (const char *label : {static_cast<const char *>(nullptr), static_cast<const char *>(nullptr), "beta",
                              static_cast<const char *>(nullptr)}) {
        LDAP *ld = ldap_init_secure("127.0.0.1", peer.port(), label);
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(ldap_simple_bind_s(ld, kAlpha, "alphapw"), 0) << (label != nullptr ? label : "no label");
        ldap_unbind(ld);
    }
    EXPECT_EQ(peer.resumed(), (std::vector<bool>{false, true, false, true}));
}

// In a fresh process: "" or what went wrong.
#define EXPECT_IN_FRESH_PROCESS(check)                                       \
    do {                                                                     \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                      \
        EXPECT_EXIT(                                                         \
            {                                                                \
                std::string why = (check)();                                 \
                if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str()); \
                std::_Exit(why.empty() ? 0 : 1);                             \
            },                                                               \
            ::testing::ExitedWithCode(0), "");                               \
    } while (0)

TEST(NeverInClear, SecureHandleSendsOnlyTlsOrNothing) {
    // The toolkit never set up: 118, and not one byte reaches the server.
    EXPECT_IN_FRESH_PROCESS(([] {
        SilentPeer peer;
        std::string url = "ldaps://127.0.0.1:" + std::to_string(peer.port());
        LDAP *ld = ldap_init(url.c_str(), 0);
        if (ld == nullptr) return std::string("no handle");
        int rc = ldap_simple_bind_s(ld, kAlpha, "alphapw");
        ldap_unbind(ld);
        std::string why;
        if (rc != LDAP_SSL_NOT_AVAILABLE) why += "bind rc " + std::to_string(rc) + "; ";
        if (!peer.received().empty()) why += std::to_string(peer.received().size()) + " bytes sent; ";
        return why;
    }));
    // Set up: what the server sees first is a TLS handshake record, never an
    // LDAP message.
    if (pki() == nullptr) FAIL() << "no certificates";
    ASSERT_EQ(client_setup(), 0);
    SilentPeer peer;
    std::string url = "ldaps://127.0.0.1:" + std::to_string(peer.port());
    {
        Handle ld(ldap_init(url.c_str(), 0));
        ASSERT_NE(ld.get(), nullptr);
        struct timeval tv = {1, 0};
        // The handshake waits for a server that never answers (until the
        // handshake time-out); any failure will do.
        EXPECT_NE(base_search(ld, nullptr, &tv), 0);
    }
    ASSERT_FALSE(peer.received().empty());
    EXPECT_EQ(static_cast<unsigned char>(peer.received()[0]), 0x16);  // TLS handshake
    EXPECT_EQ(peer.received().find(kBase), std::string::npos);
}

// LDAP_OPT_SSL_GROUPS sets the key-exchange groups every secure connection
// offers; the trace names the group negotiated and the kind of handshake.
// A list OpenSSL does not know fails the handshake with the toolkit's 706.
TEST(KeyExchange, GroupsVariableIsOfferedAndTraced) {
    struct Case {
        const char *groups;
        int rc;
        const char *traced;
    } cases[] = {
        {"P-256", 0, "key exchange group secp256r1"},
        {"no-such-group", LDAP_SSL_HANDSHAKE_FAILED, "zyl_secure_soc_init() rc=706"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.groups);
        EXPECT_IN_FRESH_PROCESS(([&c] {
            const std::string trace = ::testing::TempDir() + "groups-trace-" + std::to_string(getpid());
            setenv("LDAP_OPT_SSL_GROUPS", c.groups, 1);
            setenv("LDAP_DEBUG", "-1", 1);
            setenv("LDAP_DEBUG_FILE", trace.c_str(), 1);
            if (client_setup() != 0) return std::string("set-up");
            tls_test::ServerConfig cfg;
            cfg.cert = pki()->server_cert;
            cfg.key = pki()->server_key;
            tls_test::LdapTlsServer peer(cfg, false);
            LDAP *ld = ldap_init_secure("127.0.0.1", peer.port(), nullptr);
            if (ld == nullptr) return std::string("no handle");
            // The peer ends the conversation at the bind: what counts is the
            // handshake before it.
            int rc = ldap_simple_bind_s(ld, kAlpha, "alphapw");
            int ext = ldap_get_thread_ext_error(ld);
            ldap_unbind(ld);
            bool handshake_ok = peer.wait().handshake_ok;
            std::ifstream in(trace);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::remove(trace.c_str());
            std::string why;
            if (c.rc == 0 && (!handshake_ok || text.find("handshake full") == std::string::npos))
                why += "no full handshake traced; ";
            if (c.rc != 0 && (rc != c.rc || ext != 706))
                why += "rc " + std::to_string(rc) + " ext " + std::to_string(ext) + "; ";
            if (text.find(c.traced) == std::string::npos) why += std::string("not traced: ") + c.traced;
            return why;
        }));
    }
}

TEST(Timeouts, HandshakeTimeOutAgainstAStalledServer) {
    EXPECT_IN_FRESH_PROCESS(([] {
        setenv("VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "300", 1);
        if (client_setup() != 0) return std::string("set-up");
        SilentPeer peer;
        LDAP *ld = ldap_init_secure("127.0.0.1", peer.port(), nullptr);
        if (ld == nullptr) return std::string("no handle");
        auto start = std::chrono::steady_clock::now();
        int rc = ldap_simple_bind_s(ld, kAlpha, "alphapw");
        auto spent = std::chrono::steady_clock::now() - start;
        int ext = ldap_get_thread_ext_error(ld);
        ldap_unbind(ld);
        if (rc != LDAP_SSL_HANDSHAKE_FAILED || ext != 406)
            return "rc " + std::to_string(rc) + " ext " + std::to_string(ext);
        // Well below the 5 s default: the variable was used.
        return std::string(spent > std::chrono::milliseconds(4000) ? "took longer than the variable allows" : "");
    }));
}

// The handshake time-out variables, and what they bound besides the
// handshake: the wait for the StartTLS answer when the caller gives no
// time-out of its own.  Without the client set-up the server is still asked
// and the call returns 114.
TEST(Timeouts, HandshakeTimeOutVariablesAndStartTls) {
    struct Case {
        const char *what;
        const char *variable, *value;
        bool answer;  // the peer agrees to StartTLS (else it stalls)
        bool setup;
        int rc;
    };
    static const Case cases[] = {
        {"milliseconds bound a stalled StartTLS", "VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "300", false, true,
         LDAP_TIMEOUT},
        {"seconds bound a stalled StartTLS", "VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT", "1", false, true, LDAP_TIMEOUT},
        {"no client set-up", nullptr, nullptr, true, false, LDAP_SSL_CLIENT_INIT_NOT_CALLED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_IN_FRESH_PROCESS(([&c] {
            if (c.variable != nullptr) setenv(c.variable, c.value, 1);
            if (c.setup && client_setup() != 0) return std::string("set-up");
            fake::FakeServer peer;
            peer.script({{1, {c.answer ? fake::send(start_tls_answer(0)) : fake::stop_reading()}}});
            if (!peer.start_tcp()) return std::string("no peer");
            LDAP *ld = ldap_init("127.0.0.1", peer.port());
            if (ld == nullptr) return std::string("no handle");
            auto start = std::chrono::steady_clock::now();
            int rc = ldap_start_tls_s_np(ld);
            auto spent = std::chrono::steady_clock::now() - start;
            ldap_unbind(ld);
            std::string why;
            if (rc != c.rc) why += "rc " + std::to_string(rc) + "; ";
            // Well below the 5 s default: the variable was used.
            if (spent > std::chrono::milliseconds(4000)) why += "took longer than the variable allows; ";
            if (peer.requests().size() != 1) why += "the server was not asked; ";
            return why;
        }));
    }
}

TEST(Timeouts, DataTimeOutLeavesTheCallersTimeOutInCharge) {
    // A server that stops answering after the handshake: the wait in the
    // callback ends after the data time-out, the search with its own
    // time-out reports 85, and the connection serves again afterwards.
    EXPECT_IN_FRESH_PROCESS(([] {
        setenv("VRB_SSL_DATA_TIMEOUT", "1", 1);
        if (client_setup() != 0) return std::string("set-up");
        // Owned here: the process ends without static destructors, and a
        // server left running would hold the test's output open.
        std::string err;
        std::unique_ptr<SlapdServer> server(start_server(pki()->server_cert, pki()->server_key, &err));
        if (server == nullptr) return "no server: " + err;
        if (ldap_ssl_data_timeout() != 1) return std::string("data time-out not read");
        LDAP *ld = ldap_init_secure("127.0.0.1", server->tls_port(), nullptr);
        if (ld == nullptr) return std::string("no handle");
        std::string why;
        if (base_search(ld) != 0) why += "first search; ";
        server->pause();
        struct timeval tv = {2, 0};
        int rc = base_search(ld, nullptr, &tv);
        server->resume();
        if (rc != LDAP_TIMEOUT) why += "stalled search rc " + std::to_string(rc) + "; ";
        if (base_search(ld) != 0) why += "search after the server resumed; ";
        ldap_unbind(ld);
        return why;
    }));
    // With a data time-out of 0 the callbacks never wait after the
    // handshake; reads still complete.
    EXPECT_IN_FRESH_PROCESS(([] {
        setenv("VRB_SSL_DATA_TIMEOUT", "0", 1);
        if (client_setup() != 0) return std::string("set-up");
        std::string err;
        std::unique_ptr<SlapdServer> server(start_server(pki()->server_cert, pki()->server_key, &err));
        if (server == nullptr) return "no server: " + err;
        if (ldap_ssl_data_timeout() != 0) return std::string("data time-out not read");
        LDAP *ld = ldap_init_secure("127.0.0.1", server->tls_port(), nullptr);
        int entries = 0;
        int rc = ld != nullptr ? base_search(ld, &entries) : -1;
        if (ld != nullptr) ldap_unbind(ld);
        return rc == 0 && entries == 1 ? std::string() : "search rc " + std::to_string(rc);
    }));
}

}  // namespace
