/*
 * Plays the server side of one TLS connection on a given socket, in a background thread. The
 * constructor starts run(), which does the handshake, records what it learned about the client and
 * echoes data until the connection ends. wait() joins the thread before exposing the result, so
 * result_ needs no lock.
 */
#include "tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

namespace tls_test {

TlsServer::TlsServer(int fd, ServerConfig config) : fd_(fd), config_(std::move(config)) {
    // OpenSSL's socket BIO writes with write(): a client that hangs up
    // early must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    // Started last, once fd_ and config_ are ready for run() to read.
    thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() { wait(); }

// Blocks until the connection is over; joined_ allows repeated calls, including the destructor's.
const ServerResult &TlsServer::wait() {
    if (!joined_) {
        thread_.join();
        joined_ = true;
    }
    return result_;
}

namespace {
std::string last_error() {
    // Returns the oldest queued error, or empty text if there is none, and drops the rest.
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}
}  // namespace

void TlsServer::run() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL *ssl = nullptr;
    if (ctx == nullptr) goto out;
    if (config_.security_level >= 0) SSL_CTX_set_security_level(ctx, config_.security_level);
    if (config_.min_version != 0) SSL_CTX_set_min_proto_version(ctx, config_.min_version);
    if (config_.max_version != 0) SSL_CTX_set_max_proto_version(ctx, config_.max_version);
    if (!config_.cipher_list.empty()) SSL_CTX_set_cipher_list(ctx, config_.cipher_list.c_str());
    if (SSL_CTX_use_certificate_file(ctx, config_.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, config_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        result_.error = "server certificate: " + last_error();
        goto out;
    }
    if (!config_.client_ca.empty()) {
        SSL_CTX_load_verify_locations(ctx, config_.client_ca.c_str(), nullptr);
        // Without the second flag, a client sending no certificate would still be accepted.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_);
    if (SSL_accept(ssl) != 1) {
        result_.error = last_error();
        goto out;
    }
    result_.handshake_ok = true;
    if (const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) result_.sni = sni;
    result_.version = SSL_get_version(ssl);
    if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        result_.client_cn = cn;
        X509_free(peer);
    }
    for (;;) {
        char buf[16384];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        // Compares a single read, so "close" must arrive on its own; "close\n" is echoed.
        if (std::string(buf, static_cast<size_t>(n)) == "close") {
            SSL_shutdown(ssl);
            break;
        }
        if (SSL_write(ssl, buf, n) != n) break;
    }
// Every path ends here. The frees accept null, and SSL_set_fd leaves closing fd_ to this function.
out:
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd_);
}

}  // namespace tls_test
