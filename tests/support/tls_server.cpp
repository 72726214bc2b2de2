/*
 * Runs two single-connection TLS servers for tests, each on a thread of its own: an echo server on
 * a given descriptor and an LDAP-speaking one on a loopback port. Both pass through accept_tls,
 * which applies the configuration, shakes hands and records what the client presented. The thread
 * fills the result without a lock, so callers must read it through wait(), which joins the thread
 * first. The LDAP server buffers input until a whole message is present, answers it, and stops
 * when there is no answer to give.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tls_test {

TlsServer::TlsServer(int fd, ServerConfig config) : fd_(fd), config_(std::move(config)) {
    // OpenSSL's socket BIO writes with write(): a client that hangs up
    // early must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    // Started in the body, after every member is initialised, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
}

// Blocks until the conversation ends, so the client's end must be closed before this object is
// destroyed in the same thread.
TlsServer::~TlsServer() { wait(); }

// May be called repeatedly: joined_ keeps the destructor from joining a second time.
const ServerResult &TlsServer::wait() {
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return result_;
}

namespace {
// Takes the oldest queued error of this thread, or "" when there is none, and drops the rest so
// that they cannot show up in a later failure.
std::string last_error() {
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}
}  // namespace

namespace {

// Shakes hands on `fd` as `config` says: the connection (result filled in),
// or nullptr with result->error set.  *ctx is the caller's to free.
SSL *accept_tls(int fd, const ServerConfig &config, ServerResult *result, SSL_CTX **ctx) {
    *ctx = SSL_CTX_new(TLS_server_method());
    if (*ctx == nullptr) return nullptr;
    if (config.security_level >= 0) SSL_CTX_set_security_level(*ctx, config.security_level);
    if (config.min_version != 0) SSL_CTX_set_min_proto_version(*ctx, config.min_version);
    if (config.max_version != 0) SSL_CTX_set_max_proto_version(*ctx, config.max_version);
    if (!config.cipher_list.empty()) SSL_CTX_set_cipher_list(*ctx, config.cipher_list.c_str());
    // The certificate goes first: OpenSSL then checks the key against it and reports a mismatch
    // here instead of during the handshake.
    if (SSL_CTX_use_certificate_file(*ctx, config.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(*ctx, config.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        result->error = "server certificate: " + last_error();
        return nullptr;
    }
    if (!config.client_ca.empty()) {
        SSL_CTX_load_verify_locations(*ctx, config.client_ca.c_str(), nullptr);
        // Both flags are needed: SSL_VERIFY_PEER alone requests a certificate but still accepts a
        // client that sends none.
        SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL *ssl = SSL_new(*ctx);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and run()
    // must.
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        result->error = last_error();
        SSL_free(ssl);
        return nullptr;
    }
    result->handshake_ok = true;
    if (const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) result->sni = sni;
    result->version = SSL_get_version(ssl);
    // This call hands out a reference of our own, hence the X509_free; it is null when the client
    // sent no certificate.
    if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        result->client_cn = cn;
        X509_free(peer);
    }
    return ssl;
}

}  // namespace

void TlsServer::run() {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = accept_tls(fd_, config_, &result_, &ctx);
    for (; ssl != nullptr;) {
        char buf[16384];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        // Compares one whole read, so "close" must arrive in a record by itself; "close\n" would
        // be echoed.
        if (std::string(buf, static_cast<size_t>(n)) == "close") {
            SSL_shutdown(ssl);
            break;
        }
        if (SSL_write(ssl, buf, n) != n) break;
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd_);
}

// ---- LdapTlsServer ------------------------------------------------------------

namespace {

// Length of the first whole LDAPMessage in `buf` (short or long form), 0
// when more bytes are needed.
size_t pdu_size(const std::string &buf) {
    // Tag and first length byte are the minimum needed to decide anything.
    if (buf.size() < 2) return 0;
    auto len0 = static_cast<unsigned char>(buf[1]);
    size_t hdr = 2, len = len0;
    // In the long form the low seven bits count the length bytes that follow: 30 82 01 00 gives k
    // = 2, len = 256 and hdr = 4, so 260 bytes in all.
    if (len0 & 0x80) {
        size_t k = len0 & 0x7F;
        if (buf.size() < 2 + k) return 0;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
        hdr += k;
    }
    return buf.size() >= hdr + len ? hdr + len : 0;
}

// Message id and operation tag of a PDU whose id has one content byte (a
// test's first requests).
void pdu_id_and_op(const std::string &pdu, int *msgid, int *op) {
    // Skips tag and length to reach the id element. With a short length at is 2, so the id is byte
    // 4 and the operation byte 5; with 84 as length byte at is 6 and they are bytes 8 and 9. A PDU
    // that is too short yields -1.
    size_t at = (static_cast<unsigned char>(pdu[1]) & 0x80) ? 2 + (pdu[1] & 0x7F) : 2;
    *msgid = at + 2 < pdu.size() ? static_cast<unsigned char>(pdu[at + 2]) : -1;
    *op = at + 3 < pdu.size() ? static_cast<unsigned char>(pdu[at + 3]) : -1;
}

// A successful ExtendedResponse for `msgid`.
std::string extended_success(int msgid) {
    const char op[] = {0x78, 0x07, 0x0A, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
    std::string body = std::string("\x02\x01", 2) + static_cast<char>(msgid) + std::string(op, sizeof op);
    // One length byte suffices: the body is 3 + 9 = 12 bytes, below the short form's limit of 127.
    return std::string(1, '\x30') + static_cast<char>(body.size()) + body;
}

}  // namespace

LdapTlsServer::LdapTlsServer(ServerConfig config, bool starttls, TlsResponder responder)
    : starttls_(starttls), config_(std::move(config)), responder_(std::move(responder)) {
    signal(SIGPIPE, SIG_IGN);
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose, and getsockname reads the choice back. On failure port_ stays
    // 0 and no thread starts.
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

LdapTlsServer::~LdapTlsServer() {
    // Wakes a thread still waiting for a client, which would otherwise hold up wait() until its
    // poll times out. The descriptor is closed only after the join, as the thread uses it.
    shutdown(listen_fd_, SHUT_RDWR);
    wait();
    close(listen_fd_);
}

const ServerResult &LdapTlsServer::wait() {
    // Not joinable covers both a thread that never started and one already joined.
    if (thread_.joinable()) thread_.join();
    return result_;
}

void LdapTlsServer::run() {
    pollfd p{listen_fd_, POLLIN, 0};
    // Gives up after 20 seconds without a client, leaving the result at its defaults.
    if (poll(&p, 1, 20000) <= 0) return;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    if (starttls_) {
        char buf[4096];
        size_t n = 0;
        // A request may arrive in pieces, so reading goes on until one is whole. The client must
        // wait for the answer before it starts TLS, since bytes read beyond the request are
        // discarded.
        while ((n = pdu_size(in)) == 0) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) {
                close(fd);
                return;
            }
            in.append(buf, static_cast<size_t>(got));
        }
        int msgid = 0, op = 0;
        pdu_id_and_op(in.substr(0, n), &msgid, &op);
        std::string answer = extended_success(msgid);
        if (write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
            close(fd);
            return;
        }
        // The buffer next collects decrypted data, so nothing received in clear may remain in it.
        in.clear();
    }
    SSL_CTX *ctx = nullptr;
    SSL *ssl = accept_tls(fd, config_, &result_, &ctx);
    if (ssl == nullptr) {
        // What the client sends until it falls silent is read first: a close
        // with unread data would reset the connection, and the client could
        // then lose our alert before it reads it.
        char buf[4096];
        for (pollfd q{fd, POLLIN, 0}; poll(&q, 1, 500) > 0 && read(fd, buf, sizeof buf) > 0;) {
        }
    }
    while (ssl != nullptr) {
        // Buffered messages are served before reading again, so two requests that arrive in one
        // record are both answered, in order.
        size_t n = pdu_size(in);
        if (n == 0) {
            char buf[4096];
            int got = SSL_read(ssl, buf, sizeof buf);
            if (got <= 0) break;
            in.append(buf, static_cast<size_t>(got));
            continue;
        }
        int msgid = 0, op = 0;
        std::string pdu = in.substr(0, n);
        pdu_id_and_op(pdu, &msgid, &op);
        in.erase(0, n);
        std::vector<std::string> answers;
        if (op == 0x77)
            answers.push_back(extended_success(msgid));
        else if (responder_)
            answers = responder_(ssl, pdu);
        // Also the way out for other requests when no responder was given.
        if (answers.empty()) break;
        bool written = true;
        for (const std::string &a : answers)
            written = written && SSL_write(ssl, a.data(), static_cast<int>(a.size())) > 0;
        if (!written) break;
    }
    ERR_clear_error();
    if (ssl != nullptr) SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
}

}  // namespace tls_test
