// The benchmark's LDAPS server for S15: a long-running OpenSSL server that
// hands out TLS 1.3 tickets (and keeps TLS 1.2 sessions by id), as servers
// built on OpenSSL do, and answers every BindRequest with success.  An
// UnbindRequest or the end of input ends a connection.  It prints
// "port=N" once listening; with --log FILE it appends one line per
// handshake: "group=NAME resumed=0|1".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ldap_wire.h"

namespace {

// One detached thread per connection runs the handshake, logs it and answers requests until the
// client leaves, while the main thread goes on accepting. The threads share one SSL_CTX, which
// carries the certificate and session settings, and one log file, whose writes the mutex keeps in
// order. The context is configured and the log opened before the first thread starts, so the
// threads can read both pointers without a lock.
std::mutex g_log_mutex;
FILE *g_log = nullptr;

void note_handshake(SSL *ssl) {
    if (g_log == nullptr) return;
    const int nid = SSL_get_negotiated_group(ssl);
    // A handshake that negotiated no group gives nid 0 and is logged as "none".
    const char *name = nid != 0 ? SSL_group_to_name(ssl, nid) : nullptr;
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fprintf(g_log, "group=%s resumed=%d\n", name != nullptr ? name : "none", SSL_session_reused(ssl));
    // The process keeps running, so without the flush a line could sit in the stdio buffer where a
    // reader of the log would not see it.
    std::fflush(g_log);
}

void serve(SSL_CTX *ctx, int fd) {
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        note_handshake(ssl);
        // The result is the same for each bind, so it is built once; only the envelope with the
        // message id differs per reply.
        const std::string bind_ok = wire::success_result(0x61);
        std::string in;
        char buf[16384];
        bool done = false;
        while (!done) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            // TLS reads need not line up with LDAP messages: one read may bring several requests
            // or part of one. This loop takes out each whole request and leaves a partial one in
            // the buffer for the next read.
            for (;;) {
                wire::Request req;
                wire::Frame f = wire::parse_request(reinterpret_cast<const uint8_t *>(in.data()), in.size(), &req);
                if (f == wire::Frame::kNeedMore) break;
                if (f == wire::Frame::kMalformed || req.op == 0x42) {
                    done = true;
                    break;
                }
                // Other operations get no reply; their bytes are just dropped below.
                if (req.op == 0x60) {
                    std::string out = wire::envelope(req.msgid, bind_ok);
                    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) done = true;
                }
                in.erase(0, req.size);
            }
        }
        // A clean close keeps the session resumable.
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    std::string cert, key, log;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--cert") == 0) cert = argv[i + 1];
        if (std::strcmp(argv[i], "--key") == 0) key = argv[i + 1];
        if (std::strcmp(argv[i], "--log") == 0) log = argv[i + 1];
    }
    // Writing to a connection the peer has closed then fails in that thread instead of killing the
    // whole process.
    signal(SIGPIPE, SIG_IGN);
    if (!log.empty()) g_log = std::fopen(log.c_str(), "a");
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "tls responder: cannot load %s and %s\n", cert.c_str(), key.c_str());
        return 1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>("zylbench"), 8);

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 128) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        std::fprintf(stderr, "tls responder: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("port=%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, ctx, fd).detach();
    }
}
