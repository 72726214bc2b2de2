// An OpenSSL test server in the test's own process, on one end of a socket
// pair: it accepts one TLS handshake and then echoes what it reads, until
// it reads "close" (it then sends close_notify and stops) or the end of input.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

struct ssl_st;

namespace tls_test {

struct ServerConfig {
    std::string cert, key;
    int min_version = 0, max_version = 0;  // TLS1_2_VERSION etc., 0 = OpenSSL's
    std::string cipher_list;               // TLS 1.2 suites (OpenSSL syntax), "" = default
    std::string client_ca;                 // non-empty: a client certificate is required
    int security_level = -1;               // -1 = default
};

struct ServerResult {
    bool handshake_ok = false;
    std::string sni;        // server name the client sent
    std::string client_cn;  // common name of the client certificate
    std::string version;    // "TLSv1.2", "TLSv1.3"
    std::string error;      // OpenSSL's text for a failure
};

class TlsServer {
  public:
    // Takes ownership of fd.
    TlsServer(int fd, ServerConfig config);
    ~TlsServer();
    // Waits for the server to stop (the client's end must be closed or the
    // conversation finished).
    const ServerResult &wait();

  private:
    void run();
    int fd_;
    ServerConfig config_;
    ServerResult result_;
    std::thread thread_;
    bool joined_ = false;
};

// An LDAP peer over TLS on a loopback TCP port, for what slapd will not do.
// It serves one connection: with `starttls` it answers the first request in
// clear with a successful ExtendedResponse and then shakes hands, else it
// shakes hands at once (LDAPS).  Inside TLS it answers every ExtendedRequest
// with success (so a second StartTLS is agreed to) and stops at any other
// request or at the end of input.  After a failed handshake it reads what
// the client still sends until the client falls silent, then closes.
// A responder, when given, answers the other requests (with the server's
// end of the connection, for what only it can compute); no answer stops.
using TlsResponder = std::function<std::vector<std::string>(ssl_st *ssl, const std::string &request)>;

class LdapTlsServer {
  public:
    LdapTlsServer(ServerConfig config, bool starttls, TlsResponder responder = {});
    ~LdapTlsServer();
    int port() const { return port_; }
    // Waits for the conversation to end.
    const ServerResult &wait();

  private:
    void run();
    int listen_fd_ = -1;
    int port_ = 0;
    bool starttls_;
    ServerConfig config_;
    TlsResponder responder_;
    ServerResult result_;
    std::thread thread_;
};

}  // namespace tls_test
