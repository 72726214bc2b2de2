// The secure-socket toolkit as libzyl8ldap uses it: loaded with dlopen, its
// entry points resolved by name, its socket I/O done by our callbacks, and
// an OpenSSL server of the test's own on the other end of a socket pair.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tls_pki.h"
#include "tls_server.h"
#include "zyl8ssl.h"

namespace {

using tls_test::Pki;
using tls_test::ServerConfig;
using tls_test::TlsServer;

// The entry points, resolved the way the library resolves them.
struct Toolkit {
    // Nothing here calls dlclose, so the library stays mapped until the process ends and the
    // pointers resolved from it stay usable in every suite that runs after load().
    void *lib = nullptr;
    // The pointer types are taken from the header's declarations with decltype, which does not
    // evaluate its operand, so the test gets checked signatures without linking against the
    // toolkit. dlsym itself checks no types: header and library must agree.
    decltype(&zyl_environment_open) env_open;
    decltype(&zyl_environment_init) env_init;
    decltype(&zyl_environment_close) env_close;
    decltype(&zyl_secure_soc_open) soc_open;
    decltype(&zyl_secure_soc_init) soc_init;
    decltype(&zyl_secure_soc_close) soc_close;
    decltype(&zyl_secure_soc_read) soc_read;
    decltype(&zyl_secure_soc_write) soc_write;
    decltype(&zyl_attribute_set_buffer) set_buffer;
    decltype(&zyl_attribute_get_buffer) get_buffer;
    decltype(&zyl_attribute_set_numeric_value) set_numeric;
    decltype(&zyl_attribute_get_numeric_value) get_numeric;
    decltype(&zyl_attribute_set_enum) set_enum;
    decltype(&zyl_attribute_get_enum) get_enum;
    decltype(&zyl_attribute_set_callback) set_callback;
    decltype(&zyl_attribute_get_cert_info) get_cert_info;
    decltype(&zyl_strerror) strerror_;
    // Resolved only to show that the symbol exists. No test calls it, so a plain void pointer is
    // enough.
    void *get_cert_by_label;

    // Returns false either with dlerror's text, when the library itself does not load, or with the
    // names that did not resolve, each followed by a space. It goes on after the first absent
    // name, so one run reports them all.
    bool load(std::string *missing) {
        // RTLD_NOW makes an unresolved dependency fail here, with a message, and not at the first
        // call in the middle of some test. RTLD_GLOBAL offers the library's symbols to objects
        // loaded later.
        lib = dlopen(ZYL_TOOLKIT_PATH, RTLD_NOW | RTLD_GLOBAL);
        if (lib == nullptr) {
            *missing = dlerror();
            return false;
        }
        bool ok = true;
        // One generic lambda serves slots of every pointer type. `slot` is a reference, so
        // decltype gives a reference type, which must be stripped before the cast. An absent
        // symbol leaves a null slot, which is why callers must check the result before using any
        // entry.
        auto sym = [&](auto &slot, const char *name) {
            void *p = dlsym(lib, name);
            if (p == nullptr) {
                *missing += std::string(name) + " ";
                ok = false;
            }
            slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
        };
        sym(env_open, "zyl_environment_open");
        sym(env_close, "zyl_environment_close");
        sym(env_init, "zyl_environment_init");
        sym(soc_open, "zyl_secure_soc_open");
        sym(soc_init, "zyl_secure_soc_init");
        sym(soc_close, "zyl_secure_soc_close");
        sym(soc_read, "zyl_secure_soc_read");
        sym(soc_write, "zyl_secure_soc_write");
        sym(set_buffer, "zyl_attribute_set_buffer");
        sym(get_buffer, "zyl_attribute_get_buffer");
        sym(set_callback, "zyl_attribute_set_callback");
        sym(get_cert_info, "zyl_attribute_get_cert_info");
        sym(set_numeric, "zyl_attribute_set_numeric_value");
        sym(get_numeric, "zyl_attribute_get_numeric_value");
        sym(set_enum, "zyl_attribute_set_enum");
        sym(get_enum, "zyl_attribute_get_enum");
        sym(strerror_, "zyl_strerror");
        sym(get_cert_by_label, "zyl_get_cert_by_label");
        return ok;
    }
};

// Shared by the fixture's tests and by visit(). It is filled once in SetUpTestSuite and only read
// after that, so threads may call through it without a lock.
Toolkit g_tk;

// The descriptor the toolkit is given is offset from the real one: a
// toolkit that touched it itself would hit a descriptor that does not exist.
constexpr int kFdOffset = 100000;

// What the callbacks do when the socket has nothing ready: kWait polls until it has, kNonBlocking
// hands EAGAIN back to the toolkit. kFail refuses each read and write before touching the socket.
enum IoMode { kWait, kNonBlocking, kFail };
// The mutex guards the vectors and the counter, but `mode` is read without it. A test must
// therefore change the mode only while no other thread is calling the toolkit, as the reader and
// writer test does by setting it before it starts its writer.
struct IoLog {
    IoMode mode = kWait;
    std::vector<void *> user_data;  // as passed to read and write
    std::vector<int> sockopts;      // commands passed to the socket-option callback
    int foreign_fd = 0;             // calls with a descriptor we did not hand out
};
IoLog g_io;
std::mutex g_io_mutex;  // the log is written from reader and writer threads

// Undoes the offset: 100007 becomes 7. A toolkit that passed on a plain 7 would be counted as
// foreign, and the result, -99993, makes the system call fail instead of reaching some real
// descriptor.
int real_fd(int fd) {
    if (fd < kFdOffset) {
        std::lock_guard<std::mutex> lock(g_io_mutex);
        ++g_io.foreign_fd;
    }
    return fd - kFdOffset;
}

// The common body of the read and write callbacks: `op` makes the system call, `events` names what
// to poll for when it would block. The result follows the system call's own convention, a byte
// count, 0 at end of input, or -1 with errno set.
template <typename Op>
int do_io(int fd, void *ud, short events, Op op) {
    {
        // The block ends the lock before real_fd runs, because real_fd may take the same mutex,
        // which is not recursive.
        std::lock_guard<std::mutex> lock(g_io_mutex);
        g_io.user_data.push_back(ud);
    }
    int real = real_fd(fd);
    if (g_io.mode == kFail) {
        // errno is set explicitly so that a stale EAGAIN from an earlier call cannot make this
        // failure look like a socket that is merely not ready.
        errno = EIO;
        return -1;
    }
    for (;;) {
        ssize_t n = op(real);
        // Leaves the loop with data or end of input, with an error other than "not ready", or, in
        // kNonBlocking mode, with "not ready" itself. Only kWait goes on to poll and try again.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || g_io.mode == kNonBlocking)
            return static_cast<int>(n);
        pollfd p{real, events, 0};
        // A time-out (0) and a poll error (-1) are both turned into EIO, so a peer that falls
        // silent fails the test after 30 seconds instead of hanging it.
        if (poll(&p, 1, 30000) <= 0) {
            errno = EIO;
            return -1;
        }
    }
}

int cb_read(int fd, void *buf, int len, void *ud) {
    return do_io(fd, ud, POLLIN, [&](int real) { return read(real, buf, static_cast<size_t>(len)); });
}

int cb_write(int fd, void *buf, int len, void *ud) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it SIGPIPE would by
    // default end the whole test process.
    return do_io(fd, ud, POLLOUT, [&](int real) { return send(real, buf, static_cast<size_t>(len), MSG_NOSIGNAL); });
}

// Sets no option at all: it logs the command and reports success. real_fd is called for its check
// of the descriptor alone, and its result is dropped.
int cb_sockopt(int fd, int cmd, void *) {
    {
        std::lock_guard<std::mutex> lock(g_io_mutex);
        g_io.sockopts.push_back(cmd);
    }
    real_fd(fd);
    return 0;
}

// Initialised by position, so the order has to follow the declaration of zyl_io_callback. It has
// static lifetime, which keeps the pointer given to the toolkit valid however long an environment
// or connection holds on to it.
zyl_io_callback g_callbacks = {cb_read, cb_write, nullptr, cb_sockopt, nullptr, nullptr};

// The library and the test certificates are set up once for the suite; environment, connection,
// descriptor and server belong to one test. The usual order is make_env, connect, soc_init,
// traffic, soc_close, finish, env_close, and TearDown does whatever part of the closing a test
// left undone. Tests that loop must close each connection and environment themselves, since the
// next connect or make_env overwrites the handle.
class ToolkitTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string missing;
        // A failure is only recorded here. SetUp asserts on it, so that every test reports the
        // cause instead of calling through null pointers.
        loaded_ = g_tk.load(&missing);
        load_error_ = missing;
        pki_ = new Pki;
        if (!pki_->make(&load_error_)) loaded_ = false;
    }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(loaded_) << load_error_;
        // Drops the log of the previous test and puts the mode back to kWait, so a test that ended
        // in kFail or kNonBlocking does not affect the next.
        g_io = IoLog{};
    }
    void TearDown() override {
        // The connection goes first, while its descriptor is still open, since closing it may
        // still use the I/O callbacks. Closing the client's end then lets the server see the end
        // of input before it is destroyed. The null check relies on soc_close clearing the handle
        // it is given, because many tests have closed theirs already.
        if (conn_ != nullptr) {
            EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        }
        if (client_fd_ >= 0) close(client_fd_);
        client_fd_ = -1;
        server_.reset();
        if (env_ != nullptr) {
            EXPECT_EQ(g_tk.env_close(&env_), 0);
        }
    }

    // An environment with the key database and callbacks, initialised.
    int make_env(const std::string &keydb, const char *password = nullptr, const char *stash = nullptr,
                 const char *label = nullptr) {
        // The result of env_init is returned and not asserted, since several tests expect it to
        // fail. env_ is open even then and still has to be closed. A length of 0 goes with the
        // NUL-terminated strings here; binary values are passed with their true length.
        EXPECT_EQ(g_tk.env_open(&env_), 0);
        EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_FILE, keydb.c_str(), 0), 0);
        if (password != nullptr) {
            EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_PW, password, 0), 0);
        }
        if (stash != nullptr) {
            EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_STASH_FILE, stash, 0), 0);
        }
        if (label != nullptr) {
            EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_LABEL, label, 0), 0);
        }
        EXPECT_EQ(g_tk.set_callback(env_, ZYL_IO_CALLBACK, &g_callbacks), 0);
        return g_tk.env_init(env_);
    }

    // A socket pair with the server on one end and a toolkit connection,
    // not yet shaken hands, on the other.
    void connect(ServerConfig cfg, const char *host = "localhost") {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Only the client's end is non-blocking, so that do_io gets EAGAIN and can choose between
        // waiting and reporting it. The server's end keeps its blocking default here.
        ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
        client_fd_ = sv[0];
        // An empty certificate stands for the default RSA server. Certificate and key are replaced
        // together, so a caller that names its own certificate must also name the matching key.
        if (cfg.cert.empty()) {
            cfg.cert = pki_->server_cert;
            cfg.key = pki_->server_key;
        }
        // Replacing server_ destroys the server of the previous connection, so its result must
        // have been used by then. The fixture keeps no copy of sv[1] and never closes it.
        server_ = std::make_unique<TlsServer>(sv[1], cfg);
        ASSERT_EQ(g_tk.soc_open(env_, &conn_), 0);
        ASSERT_EQ(g_tk.set_numeric(conn_, ZYL_FD, client_fd_ + kFdOffset), 0);
        // A null host leaves the attribute unset, which is a case of its own: verification then
        // has no name to compare and must fail.
        if (host != nullptr) {
            ASSERT_EQ(g_tk.set_buffer(conn_, ZYL_PEER_HOSTNAME, host, 0), 0);
        }
    }

    // Ends the conversation: the client's end closes, the server stops.
    const tls_test::ServerResult &finish() {
        // Closing before waiting matters: the end of input is what lets a server that is still
        // reading stop. client_fd_ is reset so that TearDown does not close a number the system
        // may have given to another file since.
        close(client_fd_);
        client_fd_ = -1;
        return server_->wait();
    }

    // A refusal comes back as a marker string, which keeps it apart from an attribute that is
    // present but empty. The string is built from the returned length, so NUL bytes in the value
    // survive.
    std::string get_text(zyl_handle h, int id) {
        const char *buf = nullptr;
        int len = 0;
        if (g_tk.get_buffer(h, id, &buf, &len) != 0) return "<refused>";
        return std::string(buf, static_cast<size_t>(len));
    }

    // Goes on after partial writes and returns the first non-zero code, by which time part of the
    // data may have been sent. In kNonBlocking mode that code can be "would block", so tests use
    // it there only for a few bytes.
    int write_all(const std::string &data) {
        size_t done = 0;
        while (done < data.size()) {
            int count = 0;
            int rc = g_tk.soc_write(conn_, const_cast<char *>(data.data() + done), static_cast<int>(data.size() - done),
                                    &count);
            if (rc != 0) return rc;
            done += static_cast<size_t>(count);
        }
        return 0;
    }

    // Stops at n bytes or more, at the end of input, or at an error. It asks for up to 4096 bytes
    // whatever n is, so the result can be longer than n as well as shorter; callers compare the
    // whole string, and either shows as a mismatch.
    std::string read_n(size_t n) {
        std::string out;
        while (out.size() < n) {
            char buf[4096];
            int count = 0;
            int rc = g_tk.soc_read(conn_, buf, sizeof buf, &count);
            if (rc != 0 || count == 0) break;
            out.append(buf, static_cast<size_t>(count));
        }
        return out;
    }

    static Pki *pki_;
    static bool loaded_;
    static std::string load_error_;
    // A null handle and a descriptor of -1 mean that there is nothing to close; TearDown goes by
    // these values.
    zyl_handle env_ = nullptr;
    zyl_handle conn_ = nullptr;
    int client_fd_ = -1;
    std::unique_ptr<TlsServer> server_;
};

Pki *ToolkitTest::pki_ = nullptr;
bool ToolkitTest::loaded_ = false;
std::string ToolkitTest::load_error_;

TEST_F(ToolkitTest, HandshakeAndDataGoThroughTheCallbacksWithTheirUserData) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    // An empty ServerConfig gives the default certificate, no request for a client certificate and
    // the default protocol range.
    connect({});
    const char ud[] = "900";
    ASSERT_EQ(g_tk.set_buffer(conn_, ZYL_USER_DATA, ud, 0), 0);
    ASSERT_EQ(g_tk.soc_init(conn_), 0);

    // The callbacks see the toolkit's own copy of the user data.
    ASSERT_FALSE(g_io.user_data.empty());
    for (void *p : g_io.user_data) {
        // A different address with equal text shows that the value was copied when it was set, so
        // a caller may release its own buffer afterwards.
        ASSERT_NE(p, static_cast<const void *>(ud));
        EXPECT_STREQ(static_cast<const char *>(p), "900");
    }
    // The whole log is compared: the handshake must issue these two commands once each and in this
    // order.
    EXPECT_EQ(g_io.sockopts, (std::vector<int>{900, 901}));
    EXPECT_EQ(get_text(conn_, ZYL_CONNECTION_PROTOCOL), "TLS13");
    EXPECT_EQ(get_text(conn_, ZYL_CONNECTION_CIPHER).rfind("TLS_", 0), 0u);

    // More than one record each way.
    std::string big(100000, 'x');
    // A TLS record carries at most 16384 bytes, so this message needs at least seven. 16384 is 4
    // more than a multiple of 26, so each full record starts at another letter than the one
    // before, and a record lost, repeated or swapped with its neighbour changes the text.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(write_all(big), 0);
    EXPECT_EQ(read_n(big.size()), big);

    int pending = -1;
    // A null buffer with length 1 is not a read but a question: how many decrypted bytes can be
    // had without touching the socket. Starting at -1 shows that the 0 was written by the toolkit.
    EXPECT_EQ(g_tk.soc_read(conn_, nullptr, 1, &pending), 0);
    EXPECT_EQ(pending, 0);

    void *elements = nullptr;
    int count = 0;
    ASSERT_EQ(g_tk.get_cert_info(conn_, ZYL_CERT_INFO, &elements, &count), 0);
    std::string subject, alt;
    // The elements come back as one untyped array, so the pointer is cast before it is indexed.
    // The subject is only searched for its common name, while the alternative names must match the
    // toolkit's text form exactly, separators included.
    for (int i = 0; i < count; ++i) {
        auto *e = static_cast<zyl_cert_elem *>(elements) + i;
        if (e->cert_data_id == ZYL_CERT_SUBJECT_DN) subject = e->cert_data_p;
        if (e->cert_data_id == ZYL_CERT_SUBJECT_ALT_NAME) alt = e->cert_data_p;
    }
    EXPECT_NE(subject.find("CN=localhost"), std::string::npos) << subject;
    EXPECT_EQ(alt, "DNS:localhost, IP:127.0.0.1");

    // The environment may go before its connections.
    ASSERT_EQ(g_tk.env_close(&env_), 0);
    EXPECT_EQ(env_, nullptr);
    ASSERT_EQ(write_all("close"), 0);
    int n = -1;
    // `pending` merely lends one byte of space here. The end of input is reported as success with
    // a count of 0, so callers have to look at the count and not only at the code.
    EXPECT_EQ(g_tk.soc_read(conn_, reinterpret_cast<char *>(&pending), 1, &n), 0);
    EXPECT_EQ(n, 0) << "close_notify reads as the end of input";
    const auto &r = finish();
    EXPECT_TRUE(r.handshake_ok);
    EXPECT_EQ(r.sni, "localhost");
    // Every descriptor the callbacks saw carried the offset, including those passed to the
    // socket-option callback.
    EXPECT_EQ(g_io.foreign_fd, 0);
}

TEST_F(ToolkitTest, ServerCertificateIsVerifiedWithDistinctCodes) {
    struct Case {
        const char *what;
        std::string cert;
        const char *host;
        int expected;
    };
    // The default server certificate has a key of its own; the other certificates in the table go
    // with leaf_key. The choice is made in the loop by comparing the certificate's path.
    const std::string &key = pki_->leaf_key;
    // All cases run in one environment, so they also show that a refused server leaves it usable
    // for the next. An address is looked up among the IP entries only and a name among the DNS
    // entries. In the wildcard rows "ldap" fills the one free label, "a.ldap" would be two, and
    // bare "example.test" none.
    const Case cases[] = {
        {"by address", pki_->server_cert, "127.0.0.1", 0},
        {"other address", pki_->server_cert, "127.0.0.2", ZYL_ERR_BAD_PEER},
        {"other name", pki_->server_cert, "otherhost", ZYL_ERR_BAD_PEER},
        {"no host given", pki_->server_cert, nullptr, ZYL_ERR_BAD_PEER},
        {"untrusted issuer", pki_->untrusted_cert, "localhost", ZYL_ERR_UNTRUSTED},
        {"expired", pki_->expired_cert, "localhost", ZYL_ERR_BAD_DATE},
        {"wrong name", pki_->wrongname_cert, "localhost", ZYL_ERR_BAD_PEER},
        {"self-signed", pki_->selfsigned_cert, "localhost", ZYL_ERR_SELF_SIGNED},
        // The common name counts only without any subjectAltName.
        {"CN, DNS name for another host", pki_->cn_only_san_cert, "localhost", ZYL_ERR_BAD_PEER},
        {"CN, IP address only", pki_->cn_ip_san_cert, "localhost", ZYL_ERR_BAD_PEER},
        {"IP address only, by address", pki_->cn_ip_san_cert, "127.0.0.1", 0},
        {"DNS name only", pki_->dns_san_cert, "localhost", 0},
        {"DNS name only, by address", pki_->dns_san_cert, "127.0.0.1", ZYL_ERR_BAD_PEER},
        {"no subjectAltName: CN", pki_->no_san_cert, "localhost", 0},
        {"no subjectAltName: CN other", pki_->no_san_cert, "otherhost", ZYL_ERR_BAD_PEER},
        {"no subjectAltName: no address from the CN", pki_->no_san_cert, "127.0.0.1", ZYL_ERR_BAD_PEER},
        {"wildcard label", pki_->wildcard_cert, "ldap.example.test", 0},
        {"wildcard spans one label", pki_->wildcard_cert, "a.ldap.example.test", ZYL_ERR_BAD_PEER},
        {"wildcard needs a label", pki_->wildcard_cert, "example.test", ZYL_ERR_BAD_PEER},
    };
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig cfg;
        cfg.cert = c.cert;
        cfg.key = c.cert == pki_->server_cert ? pki_->server_key : key;
        connect(cfg, c.host);
        int rc = g_tk.soc_init(conn_);
        EXPECT_EQ(rc, c.expected) << g_tk.strerror_(rc) << " / " << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
        if (rc != 0) {
            EXPECT_NE(get_text(conn_, ZYL_HANDSHAKE_DETAIL), "");
            // Asking again must give the first answer and not start over or report success: a
            // caller that ignores the first code still gets no usable connection.
            EXPECT_EQ(g_tk.soc_init(conn_), rc) << "a failed handshake stays failed";
        }
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        finish();
    }
    // The texts are pinned word for word, so rewording one in the toolkit fails here.
    EXPECT_STREQ(g_tk.strerror_(ZYL_ERR_UNTRUSTED), "Error validating certificate");
    EXPECT_STREQ(g_tk.strerror_(ZYL_ERR_BAD_DATE), "Bad date");
    EXPECT_STREQ(g_tk.strerror_(ZYL_ERR_BAD_PEER), "Bad peer");
}

TEST_F(ToolkitTest, HostNameWithAnEmbeddedNulIsRefused) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    ASSERT_EQ(g_tk.soc_open(env_, &conn_), 0);
    // The length is given because the literal has a NUL inside: 9 characters, the NUL and 10 more
    // make 20. Code that went by strlen would stop after 9 and verify the server as plain
    // "localhost".
    EXPECT_EQ(g_tk.set_buffer(conn_, ZYL_PEER_HOSTNAME, "localhost\0.evil.test", 20), ZYL_ERR_INVALID_LENGTH);
    // The refused value was not stored, not even its first part.
    EXPECT_EQ(get_text(conn_, ZYL_PEER_HOSTNAME), "<refused>");
}

TEST_F(ToolkitTest, OnlyTls12AndTls13AreNegotiated) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    {
        SCOPED_TRACE("a TLS 1.1 server, with every old protocol asked for");
        ServerConfig cfg;
        cfg.max_version = TLS1_1_VERSION;
        // OpenSSL 3 does not allow TLS 1.1 at its higher security levels. Level 0 lets the server
        // offer it, so that the refusal comes from the client's side.
        cfg.security_level = 0;
        connect(cfg);
        // Switching the old protocols on is accepted with 0, so that callers which ask for them do
        // not fail on the attribute, but the handshake below shows that it has no effect.
        EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_SSLV3, ZYL_SSLV3_ON), 0);
        EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV1, ZYL_TLSV1_ON), 0);
        EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV11, 1), 0);
        int rc = g_tk.soc_init(conn_);
        EXPECT_EQ(rc, ZYL_ERR_UNSUPPORTED) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        EXPECT_FALSE(finish().handshake_ok);
    }
    // server_max 0 sets no upper limit, which is how the last row can reach TLS 1.3. In the first
    // row the server's limit decides, in the other two the client's own switches do.
    struct Case {
        const char *what;
        int server_max, tls12, tls13;
        const char *expected;
    } cases[] = {
        {"TLS 1.2 server", TLS1_2_VERSION, 1, 1, "TLS12"},
        {"TLS 1.3 switched off", 0, 1, 0, "TLS12"},
        {"TLS 1.2 switched off", 0, 0, 1, "TLS13"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServerConfig cfg;
        cfg.max_version = c.server_max;
        connect(cfg);
        EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV12, c.tls12), 0);
        EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV13, c.tls13), 0);
        EXPECT_EQ(g_tk.soc_init(conn_), 0) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
        EXPECT_EQ(get_text(conn_, ZYL_CONNECTION_PROTOCOL), c.expected);
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        finish();
    }
    // Nothing left to negotiate.
    connect({});
    // With both protocols off the error has a code of its own, distinct from that of a server that
    // offers none in common. The connection is left for TearDown to close.
    EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV12, 0), 0);
    EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV13, 0), 0);
    EXPECT_EQ(g_tk.soc_init(conn_), ZYL_ERR_NO_PROTOCOL);
}

TEST_F(ToolkitTest, Tls12CipherListsAreHonoured) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    // `negotiated` is null where the handshake is expected to fail. The rows show that names may
    // be separated by a comma or a semicolon and that an unknown name is passed over as long as a
    // usable one remains.
    struct Case {
        const char *what;
        int id;
        const char *list;
        int expected;
        const char *negotiated;
    } cases[] = {
        {"standard name", ZYL_TLSV12_CIPHER_LIST, "TLS_UNKNOWN_SUITE,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0,
         "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"two-character code 9D", ZYL_V3_CIPHER_SPECS, "9D", 0, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
        // The environment keeps the list it worked out last: another source must replace it.
        {"a name list after a code", ZYL_TLSV12_CIPHER_LIST, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0,
         "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
        {"only unusable suites", ZYL_TLSV12_CIPHER_LIST, "TLS_RSA_WITH_NULL_SHA;TLS_DH_anon_WITH_AES_128_CBC_SHA",
         ZYL_ERR_NO_CIPHERS, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        connect({});
        // TLS 1.3 has cipher suites of its own, which these lists do not select. Left on, it would
        // be negotiated and the list would have no visible effect.
        EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV13, 0), 0);
        // Setting a list succeeds even if no suite in it can be used; that comes out only in
        // soc_init, as ZYL_ERR_NO_CIPHERS.
        ASSERT_EQ(g_tk.set_buffer(conn_, c.id, c.list, 0), 0);
        EXPECT_EQ(g_tk.soc_init(conn_), c.expected) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
        if (c.negotiated != nullptr) {
            EXPECT_EQ(get_text(conn_, ZYL_CONNECTION_CIPHER), c.negotiated);
        }
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        finish();
    }
    ASSERT_EQ(g_tk.soc_open(env_, &conn_), 0);
    // Codes are checked as soon as they are set, unlike names: "35A" does not divide into pairs,
    // and "3G" is not hexadecimal.
    EXPECT_EQ(g_tk.set_buffer(conn_, ZYL_V3_CIPHER_SPECS, "35A", 0), ZYL_ERR_BAD_V3_CIPHER);
    EXPECT_EQ(g_tk.set_buffer(conn_, ZYL_V3_CIPHER_SPECS, "3G", 0), ZYL_ERR_BAD_V3_CIPHER);
}

TEST_F(ToolkitTest, ClientCertificateIsChosenByLabel) {
    ServerConfig cfg;
    // Naming a CA for clients makes the server ask for a certificate, and the name in it comes
    // back as client_cn.
    cfg.client_ca = pki_->ca_pem;
    {
        SCOPED_TRACE("environment default label, then a connection's own");
        ASSERT_EQ(make_env(pki_->keydb_p12, Pki::kPassword, nullptr, "alpha"), 0);
        connect(cfg);
        ASSERT_EQ(g_tk.soc_init(conn_), 0) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
        // In TLS 1.3 the client's handshake ends before the server has checked the client's
        // certificate. Only an answered message proves that the server accepted it.
        ASSERT_EQ(write_all("hi"), 0);
        EXPECT_EQ(read_n(2), "hi");
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        EXPECT_EQ(finish().client_cn, "alpha");

        connect(cfg);
        // The connection's own label takes precedence over the environment's "alpha", for this
        // connection alone.
        ASSERT_EQ(g_tk.set_buffer(conn_, ZYL_KEYRING_LABEL, "beta", 0), 0);
        EXPECT_EQ(get_text(conn_, ZYL_KEYRING_LABEL), "beta");
        ASSERT_EQ(g_tk.soc_init(conn_), 0) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
        ASSERT_EQ(write_all("hi"), 0);
        EXPECT_EQ(read_n(2), "hi");
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        EXPECT_EQ(finish().client_cn, "beta");

        ASSERT_EQ(g_tk.soc_open(env_, &conn_), 0);
        // A label that is not in the key database is refused when it is set, before any handshake.
        // As an environment default, at the end of this test, it is refused by env_init instead.
        EXPECT_EQ(g_tk.set_buffer(conn_, ZYL_KEYRING_LABEL, "gamma", 0), ZYL_ERR_BAD_LABEL);
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        EXPECT_EQ(g_tk.env_close(&env_), 0);
    }
    {
        SCOPED_TRACE("no label: no certificate is sent");
        ASSERT_EQ(make_env(pki_->keydb_p12, Pki::kPassword), 0);
        connect(cfg);
        // In TLS 1.2 the server's refusal arrives while the client is still in its handshake, so
        // soc_init itself fails. In TLS 1.3 soc_init could return 0 and the refusal would appear
        // only at a later read.
        EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV13, 0), 0);
        EXPECT_NE(g_tk.soc_init(conn_), 0);
        EXPECT_FALSE(finish().handshake_ok);
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        EXPECT_EQ(g_tk.env_close(&env_), 0);
    }
    EXPECT_EQ(make_env(pki_->keydb_p12, Pki::kPassword, nullptr, "gamma"), ZYL_ERR_BAD_LABEL);
}

TEST_F(ToolkitTest, KeyDatabaseFormsAndPasswords) {
    const std::string missing = pki_->dir + "/missing.p12";
    const std::string no_stash = pki_->dir + "/missing.sth";
    struct Case {
        const char *what;
        // A reference, so each row must name a string that outlives the loop: a fixture path or
        // one of the two locals above, never a temporary. The stash pointers depend on those same
        // strings.
        const std::string &file;
        const char *password;
        const char *stash;
        int expected;
    } cases[] = {
        {"PKCS#12 with password", pki_->keydb_p12, Pki::kPassword, nullptr, 0},
        {"PKCS#12 with stash file", pki_->keydb_p12, nullptr, pki_->keydb_stash.c_str(), 0},
        {"password wins over stash", pki_->keydb_p12, Pki::kPassword, no_stash.c_str(), 0},
        {"PEM CA file", pki_->ca_pem, nullptr, nullptr, 0},
        {"wrong password", pki_->keydb_p12, "wrong", nullptr, ZYL_ERR_BAD_PASSWORD},
        {"neither password nor stash", pki_->keydb_p12, nullptr, nullptr, ZYL_ERR_NO_PASSWORD},
        {"unreadable stash", pki_->keydb_p12, nullptr, no_stash.c_str(), ZYL_ERR_KEYFILE_IO},
        {"missing file", missing, Pki::kPassword, nullptr, ZYL_ERR_KEYRING_OPEN},
        {"not a key database", pki_->garbage_file, Pki::kPassword, nullptr, ZYL_ERR_KEYFILE_FORMAT},
    };
    for (const Case &c : cases) {
        // In the row "password wins over stash" the stash file does not exist, so success shows
        // that it was not needed. The failing rows must each give a different code, so that a user
        // can tell a bad password from a bad file.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(make_env(c.file, c.password, c.stash), c.expected);
        if (c.expected == 0) {
            // The key database is fixed once loaded.
            EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_FILE, "x", 0), ZYL_ERR_INVALID_STATE);
            connect({});
            EXPECT_EQ(g_tk.soc_init(conn_), 0) << "the CA certificate is trusted";
            EXPECT_EQ(g_tk.soc_close(&conn_), 0);
            finish();
        } else {
            // An environment that failed to initialise opens no connections, and conn_ stays null.
            // The environment itself still closes normally below.
            EXPECT_EQ(g_tk.soc_open(env_, &conn_), ZYL_ERR_INVALID_STATE);
        }
        EXPECT_EQ(g_tk.env_close(&env_), 0);
    }
}

// The recipe the README gives users: openssl pkcs12 -export -name LABEL.
TEST_F(ToolkitTest, KeyDatabaseMadeWithTheOpensslCommand) {
    const std::string p12 = pki_->dir + "/cli.p12";
    // The server's certificate and key serve as the client's identity here, which is why the
    // server reports "localhost" as the client's name at the end. The password given to the
    // command must equal the one passed to make_env.
    const std::string cmd = "openssl pkcs12 -export -name mylabel -in " + pki_->server_cert + " -inkey " +
                            pki_->server_key + " -certfile " + pki_->ca_pem + " -out " + p12 +
                            " -passout pass:clipw 2>&1";
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_EQ(make_env(p12, "clipw", nullptr, "mylabel"), 0);
    ServerConfig cfg;
    cfg.client_ca = pki_->ca_pem;
    connect(cfg);
    ASSERT_EQ(g_tk.soc_init(conn_), 0) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
    ASSERT_EQ(write_all("x"), 0);
    EXPECT_EQ(read_n(1), "x");
    EXPECT_EQ(g_tk.soc_close(&conn_), 0);
    EXPECT_EQ(finish().client_cn, "localhost");
}

TEST_F(ToolkitTest, NonBlockingCallbacksGiveWouldBlock) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    connect({});
    g_io.mode = kNonBlocking;
    int rc, would_block = 0;
    // "Would block" is not a failure: the same call is repeated on the same connection, once the
    // socket is readable, and the handshake goes on where it stopped. Polling for input is enough,
    // as the client's few handshake bytes fit in the socket buffer.
    while ((rc = g_tk.soc_init(conn_)) == ZYL_ERR_WOULD_BLOCK) {
        ++would_block;
        pollfd p{client_fd_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
    }
    ASSERT_EQ(rc, 0);
    // Shows that the loop body ran at all; otherwise the test would pass without exercising the
    // non-blocking path.
    EXPECT_GT(would_block, 0);

    char buf[16];
    int count = -1;
    // TLS 1.3 tickets may come first: drain them, then nothing is there.
    while ((rc = g_tk.soc_read(conn_, buf, sizeof buf, &count)) == ZYL_ERR_WOULD_BLOCK) {
        pollfd p{client_fd_, POLLIN, 0};
        // 200 ms without input counts as quiet. rc still holds "would block" at that point, which
        // the check after the loop relies on; any other code would have ended the loop by itself.
        if (poll(&p, 1, 200) == 0) break;
    }
    EXPECT_EQ(rc, ZYL_ERR_WOULD_BLOCK);
    // `count` started at -1, so the toolkit sets it to 0 even when it has nothing to deliver.
    EXPECT_EQ(count, 0);
    ASSERT_EQ(write_all("ping"), 0);
    std::string got;
    while (got.size() < 4) {
        rc = g_tk.soc_read(conn_, buf, sizeof buf, &count);
        // The socket may be readable because of a part of a record, or of one that carries no
        // application data, so a readable socket does not promise bytes. The loop waits and tries
        // again.
        if (rc == ZYL_ERR_WOULD_BLOCK) {
            pollfd p{client_fd_, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 30000), 1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        got.append(buf, static_cast<size_t>(count));
    }
    EXPECT_EQ(got, "ping");
}

// Records that arrived together are taken from the socket by one callback
// read, and the pending query counts what those already received carry,
// although the socket itself then shows nothing more.
TEST_F(ToolkitTest, PendingCountsRecordsAlreadyReceived) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    connect({});
    ASSERT_EQ(g_tk.soc_init(conn_), 0);
    // The echo of a first message comes after the server's tickets.
    ASSERT_EQ(write_all("ping"), 0);
    ASSERT_EQ(read_n(4), "ping");

    const std::string piece(1000, 'r');
    for (int i = 0; i < 3; ++i) ASSERT_EQ(write_all(piece), 0);  // three records, echoed one by one
    // Until all three echoes wait on the socket (a record adds at least 21 bytes).
    int waiting = 0;
    // A record has a 5-byte header and at least a 16-byte tag around its 1000 bytes, so fewer than
    // 3 * 1021 = 3063 bytes cannot be all three. Once something is readable poll returns at once,
    // and the usleep is what paces the loop and stretches its bound to at least 30 seconds.
    for (int i = 0; i < 30000 && waiting < 3 * (1000 + 21); ++i) {
        pollfd p{client_fd_, POLLIN, 0};
        poll(&p, 1, 10);
        usleep(1000);
        ASSERT_EQ(ioctl(client_fd_, FIONREAD, &waiting), 0);
    }
    ASSERT_GE(waiting, 3 * (1000 + 21));

    // Set only now: the writes above were to wait if need be, while the last read below must
    // report an empty socket at once.
    g_io.mode = kNonBlocking;
    char buf[1000];
    int count = 0;
    // The buffer holds exactly one record's data, so this read leaves the other two records inside
    // the toolkit.
    ASSERT_EQ(g_tk.soc_read(conn_, buf, sizeof buf, &count), 0);
    EXPECT_EQ(count, 1000);
    ASSERT_EQ(ioctl(client_fd_, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0) << "one callback read took all three records";
    int pending = -1;
    EXPECT_EQ(g_tk.soc_read(conn_, nullptr, 1, &pending), 0);
    // 2000 bytes are still to come, yet the answer is 1000: the count speaks for the next record.
    // A caller has to ask again after each read until it gets 0 before it goes back to waiting on
    // the socket.
    EXPECT_EQ(pending, 1000);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(g_tk.soc_read(conn_, buf, sizeof buf, &count), 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), piece);
    }
    EXPECT_EQ(g_tk.soc_read(conn_, nullptr, 1, &pending), 0);
    EXPECT_EQ(pending, 0);
    EXPECT_EQ(g_tk.soc_read(conn_, buf, sizeof buf, &count), ZYL_ERR_WOULD_BLOCK);
}

TEST_F(ToolkitTest, FailingCallbacksGiveIoError) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    connect({});
    // The very first handshake message already fails here. Closing must nevertheless succeed and
    // clear the handle, although nothing can be sent any more.
    g_io.mode = kFail;
    EXPECT_EQ(g_tk.soc_init(conn_), ZYL_ERR_IO);
    EXPECT_EQ(g_tk.soc_close(&conn_), 0);
    finish();

    g_io.mode = kWait;
    connect({});
    ASSERT_EQ(g_tk.soc_init(conn_), 0);
    // The second half fails an established connection, where both reading and writing must report
    // the I/O error and leave the count at 0.
    g_io.mode = kFail;
    char buf[8];
    int count = -1;
    EXPECT_EQ(g_tk.soc_read(conn_, buf, sizeof buf, &count), ZYL_ERR_IO);
    EXPECT_EQ(g_tk.soc_write(conn_, buf, sizeof buf, &count), ZYL_ERR_IO);
    EXPECT_EQ(count, 0);
    EXPECT_STREQ(g_tk.strerror_(ZYL_ERR_IO), "I/O error");
    EXPECT_STREQ(g_tk.strerror_(ZYL_ERR_WOULD_BLOCK), "Would block");
}

TEST_F(ToolkitTest, AttributesBySetterAndId) {
    EXPECT_EQ(g_tk.env_open(&env_), 0);
    // The calls are made while the array is being built, from the first row to the last, as a
    // braced list guarantees; the loop below only compares the results. The order matters: the key
    // database is set before env_init is tried, so that the absent callbacks are what it complains
    // about.
    struct Case {
        const char *what;
        int rc, expected;
    } cases[] = {
        {"unknown id", g_tk.set_buffer(env_, 999, "x", 0), ZYL_ERR_INVALID_ATTRIBUTE},
        {"buffer id through numeric", g_tk.set_numeric(env_, ZYL_KEYRING_FILE, 1), ZYL_ERR_INVALID_ATTRIBUTE},
        {"connection id on environment", g_tk.set_numeric(env_, ZYL_FD, 3), ZYL_ERR_INVALID_ATTRIBUTE},
        {"bad enumeration", g_tk.set_enum(env_, ZYL_PROTOCOL_SSLV3, 600), ZYL_ERR_INVALID_ENUM},
        {"bad numeric", g_tk.set_numeric(env_, ZYL_V3_SESSION_TIMEOUT, -1), ZYL_ERR_INVALID_NUMERIC},
        {"session time-out", g_tk.set_numeric(env_, ZYL_V3_SESSION_TIMEOUT, 43200), 0},
        {"FIPS off", g_tk.set_enum(env_, ZYL_FIPS_MODE_PROCESSING, ZYL_FIPS_OFF), 0},
        {"password", g_tk.set_buffer(env_, ZYL_KEYRING_PW, "pw", 2), 0},
        {"key database", g_tk.set_buffer(env_, ZYL_KEYRING_FILE, pki_->ca_pem.c_str(), 0), 0},
        {"null handle", g_tk.set_enum(nullptr, ZYL_PROTOCOL_SSLV3, ZYL_SSLV3_OFF), ZYL_ERR_INVALID_HANDLE},
        {"no callbacks yet", g_tk.env_init(env_), ZYL_ERR_NO_READ_FUNCTION},
        {"callback id", g_tk.set_callback(env_, 801, &g_callbacks), ZYL_ERR_INVALID_ATTRIBUTE},
    };
    for (const Case &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
    int v = 0;
    EXPECT_EQ(g_tk.get_numeric(env_, ZYL_V3_SESSION_TIMEOUT, &v), 0);
    EXPECT_EQ(v, 43200);
    EXPECT_EQ(g_tk.get_enum(env_, ZYL_FIPS_MODE_PROCESSING, &v), 0);
    EXPECT_EQ(v, ZYL_FIPS_OFF);
    EXPECT_EQ(get_text(env_, ZYL_KEYRING_FILE), pki_->ca_pem);
    EXPECT_EQ(get_text(env_, ZYL_KEYRING_PW), "<refused>") << "passwords are never read back";
    // The environment is configured but not initialised at this point, so no connection may be
    // opened. The failed env_init above did no lasting harm: once the callbacks are set it
    // succeeds, and only a second success is refused.
    EXPECT_EQ(g_tk.soc_open(env_, &conn_), ZYL_ERR_INVALID_STATE);
    EXPECT_EQ(g_tk.set_callback(env_, ZYL_IO_CALLBACK, &g_callbacks), 0);
    ASSERT_EQ(g_tk.env_init(env_), 0);
    EXPECT_EQ(g_tk.env_init(env_), ZYL_ERR_INVALID_STATE);

    ASSERT_EQ(g_tk.soc_open(env_, &conn_), 0);
    EXPECT_EQ(g_tk.set_buffer(conn_, ZYL_KEYRING_FILE, "x", 0), ZYL_ERR_INVALID_ATTRIBUTE);
    EXPECT_EQ(g_tk.soc_init(conn_), ZYL_ERR_INVALID_STATE) << "no descriptor yet";
    // The number is stored and read back but never used, as no handshake follows. client_fd_ stays
    // -1, so TearDown closes nothing on its account.
    EXPECT_EQ(g_tk.set_numeric(conn_, ZYL_FD, 7), 0);
    EXPECT_EQ(g_tk.get_numeric(conn_, ZYL_FD, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(g_tk.set_enum(conn_, ZYL_PROTOCOL_TLSV13, 2), ZYL_ERR_INVALID_ENUM);
    // User data may be binary. The record contains NUL bytes, so it needs its explicit length, and
    // all 8 bytes must come back.
    const char record[8] = {'\xff', '\xff', '\xff', '\xff', 0, 0, 0, 1};
    EXPECT_EQ(g_tk.set_buffer(conn_, ZYL_USER_DATA, record, sizeof record), 0);
    EXPECT_EQ(get_text(conn_, ZYL_USER_DATA), std::string(record, sizeof record));
    char buf[4];
    int count = -1;
    EXPECT_EQ(g_tk.soc_read(conn_, buf, sizeof buf, &count), ZYL_ERR_INVALID_STATE) << "no handshake yet";
    EXPECT_STREQ(g_tk.strerror_(9999), "Unknown SSL error");
    zyl_handle none = nullptr;
    EXPECT_EQ(g_tk.soc_close(&none), ZYL_ERR_INVALID_HANDLE);
}

// FIPS processing needs OpenSSL's FIPS provider; without it the
// environment reports 207, on which the library retries without FIPS.
TEST_F(ToolkitTest, FipsModeNeedsTheFipsProvider) {
    // The probe uses a library context of its own, so that loading the provider does not change
    // the default context in which other OpenSSL code of this process works.
    OSSL_LIB_CTX *probe = OSSL_LIB_CTX_new();
    OSSL_PROVIDER *fips = OSSL_PROVIDER_load(probe, "fips");
    const bool available = fips != nullptr;
    if (fips != nullptr) OSSL_PROVIDER_unload(fips);
    OSSL_LIB_CTX_free(probe);

    EXPECT_EQ(g_tk.env_open(&env_), 0);
    EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_FILE, pki_->ca_pem.c_str(), 0), 0);
    EXPECT_EQ(g_tk.set_callback(env_, ZYL_IO_CALLBACK, &g_callbacks), 0);
    EXPECT_EQ(g_tk.set_enum(env_, ZYL_FIPS_MODE_PROCESSING, ZYL_FIPS_ON), 0);
    // Both outcomes are checked, so the test is useful on machines with and without the provider.
    // After the failure FIPS is switched off and the same environment is initialised again,
    // without being closed and reopened.
    EXPECT_EQ(g_tk.env_init(env_), available ? 0 : ZYL_ERR_FIPS_UNAVAILABLE);
    EXPECT_EQ(g_tk.set_enum(env_, ZYL_FIPS_MODE_PROCESSING, ZYL_FIPS_OFF), 0);
    if (!available) {
        EXPECT_EQ(g_tk.env_init(env_), 0);
    }
}

// A client key that never leaves a PKCS#11 token (SoftHSM2 through
// OpenSSL's pkcs11 engine), chosen by its label.
TEST_F(ToolkitTest, ClientKeyOnAPkcs11Token) {
    std::string why;
    // The test is skipped, with the reason, where the token cannot be set up.
    if (!pki_->make_token(&why)) GTEST_SKIP() << why;
    const char *module = Pki::kTokenModule;
    // The counterpart of make_env for a token: the key database supplies only the trusted CA,
    // while the client's certificate and key are found through driver, token label and PIN. All of
    // it has to be set before env_init, which logs in and reports a wrong PIN.
    auto token_env = [&](const char *pin, const char *label) {
        EXPECT_EQ(g_tk.env_open(&env_), 0);
        EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_FILE, pki_->ca_pem.c_str(), 0), 0);
        EXPECT_EQ(g_tk.set_buffer(env_, ZYL_PKCS11_DRIVER_PATH, module, 0), 0);
        EXPECT_EQ(g_tk.set_buffer(env_, ZYL_PKCS11_TOKEN_LABEL, Pki::kTokenLabel, 0), 0);
        EXPECT_EQ(g_tk.set_buffer(env_, ZYL_PKCS11_TOKEN_PWD, pin, 0), 0);
        if (label != nullptr) {
            EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_LABEL, label, 0), 0);
        }
        EXPECT_EQ(g_tk.set_callback(env_, ZYL_IO_CALLBACK, &g_callbacks), 0);
        return g_tk.env_init(env_);
    };
    // The engine is process-wide and stays logged in: the wrong PIN first.
    EXPECT_EQ(token_env("9999", "carol"), ZYL_ERR_PKCS11_BAD_PASSWORD);
    EXPECT_EQ(g_tk.env_close(&env_), 0);

    // No default label this time: the connection below chooses its own. A refused label does not
    // spoil the connection, so a valid one can follow.
    ASSERT_EQ(token_env(Pki::kTokenPin, nullptr), 0);
    EXPECT_EQ(get_text(env_, ZYL_PKCS11_TOKEN_PWD), "<refused>");
    ServerConfig cfg;
    cfg.client_ca = pki_->ca_pem;
    connect(cfg);
    EXPECT_EQ(g_tk.set_buffer(conn_, ZYL_KEYRING_LABEL, "nobody", 0), ZYL_ERR_BAD_LABEL);
    ASSERT_EQ(g_tk.set_buffer(conn_, ZYL_KEYRING_LABEL, "carol", 0), 0);
    ASSERT_EQ(g_tk.soc_init(conn_), 0) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
    ASSERT_EQ(write_all("token"), 0);
    EXPECT_EQ(read_n(5), "token");
    EXPECT_EQ(g_tk.soc_close(&conn_), 0);
    EXPECT_EQ(finish().client_cn, "carol");
}

TEST_F(ToolkitTest, SuiteBNeedsAnEcdsaServerOverTls12) {
    EXPECT_EQ(g_tk.env_open(&env_), 0);
    EXPECT_EQ(g_tk.set_numeric(env_, ZYL_SUITEB_128, 1), 0);
    EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_FILE, pki_->ca_pem.c_str(), 0), 0);
    EXPECT_EQ(g_tk.set_callback(env_, ZYL_IO_CALLBACK, &g_callbacks), 0);
    ASSERT_EQ(g_tk.env_init(env_), 0);
    ServerConfig ec;
    ec.cert = pki_->ec_server_cert;
    ec.key = pki_->leaf_key;
    connect(ec);
    ASSERT_EQ(g_tk.soc_init(conn_), 0) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
    // The server is not limited to TLS 1.2, so this result comes from the Suite B setting on the
    // client's side.
    EXPECT_EQ(get_text(conn_, ZYL_CONNECTION_PROTOCOL), "TLS12");
    EXPECT_EQ(get_text(conn_, ZYL_CONNECTION_CIPHER), "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256");
    EXPECT_EQ(g_tk.soc_close(&conn_), 0);
    finish();

    connect({});  // an RSA server
    // Only failure as such is required; the code is left open because the test does not depend on
    // which side gives up first.
    EXPECT_NE(g_tk.soc_init(conn_), 0);
}

// The library reads a connection in one thread while others write to it;
// reads come only once select or the pending count says input is there.
TEST_F(ToolkitTest, OneThreadReadsWhileAnotherWrites) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    connect({});
    ASSERT_EQ(g_tk.soc_init(conn_), 0);
    g_io.mode = kNonBlocking;
    constexpr int kMessages = 200;
    const std::string message = "0123456789abcdef";
    // Read by both threads: an error in the writer also ends the reader's loop, which would
    // otherwise wait for echoes that never come.
    std::atomic<int> write_rc{0};
    std::thread writer([&] {
        for (int i = 0; i < kMessages && write_rc == 0; ++i) {
            size_t done = 0;
            while (done < message.size()) {
                int count = 0;
                int rc = g_tk.soc_write(conn_, const_cast<char *>(message.data() + done),
                                        static_cast<int>(message.size() - done), &count);
                // The writer has to offer the same bytes again, so `done` stays as it is until a
                // write succeeds.
                if (rc == ZYL_ERR_WOULD_BLOCK) {
                    pollfd p{client_fd_, POLLOUT, 0};
                    poll(&p, 1, 1000);
                    continue;
                }
                if (rc != 0) {
                    write_rc = rc;
                    break;
                }
                done += static_cast<size_t>(count);
            }
        }
    });
    std::string echoed;
    const size_t total = message.size() * kMessages;
    while (echoed.size() < total && write_rc == 0) {
        int pending = 0;
        ASSERT_EQ(g_tk.soc_read(conn_, nullptr, 1, &pending), 0);
        // The pending count is asked before the poll, because data the toolkit has already taken
        // from the socket no longer makes it readable. Polling alone could wait 30 seconds with
        // input at hand.
        if (pending == 0) {
            pollfd p{client_fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) break;
        }
        char buf[512];
        int count = 0;
        int rc = g_tk.soc_read(conn_, buf, sizeof buf, &count);
        // The bytes that woke the poll may have been an incomplete record or a session ticket, so
        // a read without data is normal here.
        if (rc == ZYL_ERR_WOULD_BLOCK) continue;
        ASSERT_EQ(rc, 0);
        ASSERT_GT(count, 0);
        echoed.append(buf, static_cast<size_t>(count));
    }
    writer.join();
    EXPECT_EQ(write_rc, 0);
    ASSERT_EQ(echoed.size(), total);
    // 200 messages of 16 bytes make 3200. Each slice is compared at its own offset, so bytes lost,
    // repeated or mixed up between records are found, whatever sizes the reads had.
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(echoed.compare(i * message.size(), message.size(), message), 0);
}

// ---- Session resumption -------------------------------------------------------

// A server that keeps its context between connections, as a long-running
// server does, so that it accepts the tickets and session ids it handed
// out.  It allows early data in its tickets: a client must still never send
// any.
class TicketServer {
  public:
    // Filled in by the server's thread, so it may be read only after that thread has been joined.
    struct Seen {
        bool handshake_ok = false;
        bool resumed = false;
        int early_data = -1;  // SSL_get_early_data_status
        std::string error;
    };

    TicketServer(const std::string &cert, const std::string &key, int max_version, bool tickets) {
        // This applies to the whole process and is never undone.
        signal(SIGPIPE, SIG_IGN);  // OpenSSL's socket BIO writes with write()
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
        if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
        // Without tickets a TLS 1.2 server falls back on its own cache and session ids, which is
        // the second way of resuming that the tests cover.
        if (!tickets) SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char *>("zyl"), 3);
        SSL_CTX_set_max_early_data(ctx_, 16384);
    }
    ~TicketServer() { SSL_CTX_free(ctx_); }

    // Serves one connection on fd (taken over): handshake, then echoes one
    // message, then waits for the client to close.
    std::thread serve(int fd, Seen *seen) {
        // The thread keeps `this` and `seen` as plain pointers, so the caller has to join it
        // before either goes away. visit() does so before it returns.
        return std::thread([this, fd, seen] {
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            // One server-side handshake at a time: OpenSSL's server shares a
            // resumed session between its threads in ways the thread checker
            // reports; the clients, which are under test, still run at once.
            std::unique_lock<std::mutex> accepting(accept_mutex_);
            const bool accepted = SSL_accept(ssl) == 1;
            accepting.unlock();
            if (accepted) {
                seen->handshake_ok = true;
                // The server's own view of the handshake. The tests compare it with what the
                // toolkit says, so that a client cannot merely claim to have resumed.
                seen->resumed = SSL_session_reused(ssl) == 1;
                seen->early_data = SSL_get_early_data_status(ssl);
                char buf[256];
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n > 0) SSL_write(ssl, buf, n);
                // The client's close, answered: a server forgets the session
                // of a connection that was not shut down.
                if (SSL_read(ssl, buf, sizeof buf) <= 0) SSL_shutdown(ssl);
            } else {
                char text[256] = "";
                ERR_error_string_n(ERR_get_error(), text, sizeof text);
                seen->error = text;
            }
            ERR_clear_error();
            SSL_free(ssl);
            // SSL_set_fd does not hand the descriptor to OpenSSL, so SSL_free leaves it open and
            // it is closed here.
            close(fd);
        });
    }

  private:
    SSL_CTX *ctx_;
    std::mutex accept_mutex_;
};

struct Visit {
    // -1 means that the handshake was never tried, -2 that it succeeded but the message did not
    // come back whole; other values are the toolkit's own codes.
    int rc = -1;
    std::string handshake;  // the client's "resumed" or "full"
    TicketServer::Seen server;
};

// One connection of `env` to `server`: handshake, one message each way (the
// tickets come with it), close.  port < 0 leaves the port unset.
Visit visit(zyl_handle env, TicketServer &server, const char *host, int port, const char *label = nullptr) {
    Visit v;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return v;
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // The thread writes into v.server while this function runs, so v must not be returned or moved
    // before the join.
    std::thread t = server.serve(sv[1], &v.server);
    zyl_handle conn = nullptr;
    if (g_tk.soc_open(env, &conn) == 0) {
        g_tk.set_numeric(conn, ZYL_FD, sv[0] + kFdOffset);
        g_tk.set_buffer(conn, ZYL_PEER_HOSTNAME, host, 0);
        if (port >= 0) g_tk.set_numeric(conn, ZYL_PEER_PORT, port);
        if (label != nullptr) g_tk.set_buffer(conn, ZYL_KEYRING_LABEL, label, 0);
        v.rc = g_tk.soc_init(conn);
        if (v.rc == 0) {
            const char *buf = nullptr;
            int len = 0;
            if (g_tk.get_buffer(conn, ZYL_CONNECTION_HANDSHAKE, &buf, &len) == 0) v.handshake.assign(buf, len);
            char ping[] = "ping";
            int count = 0;
            g_tk.soc_write(conn, ping, 4, &count);
            char back[8];
            std::string echoed;
            // Reading the echo has a second purpose: the TLS 1.3 tickets arrive after the
            // handshake and are taken in only when the client reads. Without this exchange there
            // might be nothing to resume later.
            while (echoed.size() < 4) {
                int rc = g_tk.soc_read(conn, back, sizeof back, &count);
                if (rc == ZYL_ERR_WOULD_BLOCK) {
                    pollfd p{sv[0], POLLIN, 0};
                    poll(&p, 1, 1000);
                    continue;
                }
                if (rc != 0 || count == 0) break;
                echoed.append(back, static_cast<size_t>(count));
            }
            if (echoed != "ping") v.rc = -2;
        }
        // Closed through the toolkit before the socket is shut down, so that the server still sees
        // an orderly end and keeps the session for the next visit.
        g_tk.soc_close(&conn);
    }
    // Gives the server's thread an end of input even if no connection was opened or the handshake
    // failed. Without it, join could wait forever on a blocked SSL_accept or SSL_read.
    shutdown(sv[0], SHUT_RDWR);
    t.join();
    close(sv[0]);
    return v;
}

TEST_F(ToolkitTest, SessionsAreResumedWithTheSameServerAndSettingsOnly) {
    ASSERT_EQ(make_env(pki_->keydb_p12, Pki::kPassword), 0);
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3 tickets" : "TLS 1.2 session ids");
        // TLS 1.2 without tickets: the server's session cache by id.
        TicketServer server(pki_->server_cert, pki_->server_key, version, version == TLS1_3_VERSION);
        Visit first = visit(env_, server, "localhost", 636, "alpha");
        ASSERT_EQ(first.rc, 0) << first.server.error;
        EXPECT_EQ(first.handshake, "full");
        // Each row but the last changes one thing against the first visit and must get a full
        // handshake. The matching row comes last, which also shows that the first session was
        // still held after the visits in between.
        struct Case {
            const char *what;
            const char *host;
            int port;
            const char *label;
            bool resumed;
        } cases[] = {
            {"another port", "localhost", 637, "alpha", false},
            {"another host name (no SNI)", "127.0.0.1", 636, "alpha", false},
            {"another client certificate", "localhost", 636, "beta", false},
            {"no port", "localhost", -1, "alpha", false},
            {"the same server and settings", "localhost", 636, "alpha", true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Visit v = visit(env_, server, c.host, c.port, c.label);
            ASSERT_EQ(v.rc, 0) << v.server.error;
            // Server and client must agree, and whether or not the session was resumed no early
            // data may have been sent.
            EXPECT_EQ(v.server.resumed, c.resumed);
            EXPECT_EQ(v.handshake, c.resumed ? "resumed" : "full");
            EXPECT_EQ(v.server.early_data, SSL_EARLY_DATA_NOT_SENT);
        }
        // A resumed connection hands on the sessions it gets in turn.
        EXPECT_EQ(visit(env_, server, "localhost", 636, "alpha").handshake, "resumed");

        // Another environment, the same CA set: nothing shared.
        zyl_handle other = nullptr;
        // The same key database, host, port and label as above, so the environment is the only
        // difference left to explain the full handshake.
        ASSERT_EQ(g_tk.env_open(&other), 0);
        g_tk.set_buffer(other, ZYL_KEYRING_FILE, pki_->keydb_p12.c_str(), 0);
        g_tk.set_buffer(other, ZYL_KEYRING_PW, Pki::kPassword, 0);
        g_tk.set_callback(other, ZYL_IO_CALLBACK, &g_callbacks);
        ASSERT_EQ(g_tk.env_init(other), 0);
        EXPECT_EQ(visit(other, server, "localhost", 636, "alpha").handshake, "full");
        EXPECT_EQ(g_tk.env_close(&other), 0);
    }
}

// Sessions are kept by CA set as well: one server, trusted by two key
// databases of one environment each, never sees the other's sessions, and
// an untrusted server never gets a session to keep.
TEST_F(ToolkitTest, SessionsComeOnlyFromVerifiedServers) {
    ASSERT_EQ(make_env(pki_->other_ca_pem), 0);
    TicketServer server(pki_->server_cert, pki_->server_key, 0, true);
    // Twice, because the second visit is the one that matters: a resumed handshake carries no
    // certificate, so a session kept from the first would let the server in without its being
    // verified again.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(visit(env_, server, "localhost", 636).rc, ZYL_ERR_UNTRUSTED);
    // This certificate's issuer is trusted and only its name is wrong. It covers the case in which
    // the chain is accepted and the host check fails.
    TicketServer wrong_name(pki_->wrongname_cert, pki_->leaf_key, 0, true);
    zyl_handle trusting = nullptr;
    ASSERT_EQ(g_tk.env_open(&trusting), 0);
    g_tk.set_buffer(trusting, ZYL_KEYRING_FILE, pki_->ca_pem.c_str(), 0);
    g_tk.set_callback(trusting, ZYL_IO_CALLBACK, &g_callbacks);
    ASSERT_EQ(g_tk.env_init(trusting), 0);
    for (int i = 0; i < 2; ++i) {
        Visit v = visit(trusting, wrong_name, "localhost", 636);
        EXPECT_EQ(v.rc, ZYL_ERR_BAD_PEER);
        EXPECT_FALSE(v.server.resumed);
    }
    EXPECT_EQ(g_tk.env_close(&trusting), 0);
}

TEST_F(ToolkitTest, SessionTimeOutBoundsHowLongASessionIsKept) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    TicketServer server(pki_->server_cert, pki_->server_key, 0, true);
    // The time-out can be changed on an initialised environment, and it governs the visits that
    // follow.
    ASSERT_EQ(g_tk.set_numeric(env_, ZYL_V3_SESSION_TIMEOUT, 0), 0);
    ASSERT_EQ(visit(env_, server, "localhost", 636).rc, 0);
    EXPECT_EQ(visit(env_, server, "localhost", 636).handshake, "full") << "0 keeps no session";

    ASSERT_EQ(g_tk.set_numeric(env_, ZYL_V3_SESSION_TIMEOUT, 1), 0);
    ASSERT_EQ(visit(env_, server, "localhost", 636).handshake, "full");
    // More than two seconds for a time-out of one, so that times counted in whole seconds cannot
    // keep the session alive by rounding.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(visit(env_, server, "localhost", 636).handshake, "full") << "kept past its time-out";

    ASSERT_EQ(g_tk.set_numeric(env_, ZYL_V3_SESSION_TIMEOUT, 3600), 0);
    // A new port, because the visit just before may have left a session for 636. With 389 the
    // first visit is sure to be full and the second shows the resumption.
    ASSERT_EQ(visit(env_, server, "localhost", 389).handshake, "full");
    EXPECT_EQ(visit(env_, server, "localhost", 389).handshake, "resumed");
}

TEST_F(ToolkitTest, ConnectionsOfOneEnvironmentShareSessionsFromManyThreads) {
    ASSERT_EQ(make_env(pki_->ca_pem), 0);
    TicketServer server(pki_->server_cert, pki_->server_key, 0, true);
    std::atomic<int> failed{0}, resumed{0};
    std::vector<std::thread> threads;
    // 16 threads of 8 visits each, 128 in all. The port alternates between 636 and 637, so eight
    // threads compete for each server identity while the two groups must not disturb one another.
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                Visit v = visit(env_, server, "localhost", 636 + t % 2);
                // A visit counts as failed also when client and server disagree on whether it was
                // resumed. The atomics are checked after all threads are joined.
                if (v.rc != 0 || v.server.resumed != (v.handshake == "resumed")) ++failed;
                if (v.handshake == "resumed") ++resumed;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(failed, 0);
    // How many resume depends on timing, since threads that start together find nothing stored
    // yet. Only that some do is certain enough to check.
    EXPECT_GT(resumed, 0);
}

TEST_F(ToolkitTest, KeyExchangeGroupsAreSetByEnvironmentOrConnection) {
    EXPECT_EQ(g_tk.env_open(&env_), 0);
    EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEYRING_FILE, pki_->ca_pem.c_str(), 0), 0);
    EXPECT_EQ(g_tk.set_buffer(env_, ZYL_KEY_EXCHANGE_GROUPS, "P-256", 0), 0);
    EXPECT_EQ(g_tk.set_callback(env_, ZYL_IO_CALLBACK, &g_callbacks), 0);
    ASSERT_EQ(g_tk.env_init(env_), 0);
    // The last row's setting is accepted by set_buffer and refused only by soc_init, with a detail
    // text that names the group. In the second row X25519 is listed first and wins, although the
    // environment allows P-256 alone; "secp256r1" is another name for P-256.
    struct Case {
        const char *connection_groups;  // nullptr: the environment's
        int rc;
        const char *group;
    } cases[] = {
        {nullptr, 0, "secp256r1"},
        {"X25519:P-256", 0, "x25519"},
        {"no-such-group", ZYL_ERR_INVALID_SETTING, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.connection_groups != nullptr ? c.connection_groups : "environment");
        connect({});
        if (c.connection_groups != nullptr) {
            ASSERT_EQ(g_tk.set_buffer(conn_, ZYL_KEY_EXCHANGE_GROUPS, c.connection_groups, 0), 0);
        }
        ASSERT_EQ(g_tk.soc_init(conn_), c.rc) << get_text(conn_, ZYL_HANDSHAKE_DETAIL);
        if (c.rc == 0) {
            EXPECT_EQ(get_text(conn_, ZYL_CONNECTION_GROUP), c.group);
        } else {
            EXPECT_NE(get_text(conn_, ZYL_HANDSHAKE_DETAIL).find("no-such-group"), std::string::npos);
        }
        EXPECT_EQ(g_tk.soc_close(&conn_), 0);
        finish();
    }
}

// The toolkit lives in its users' processes too: only its entry points are
// exported, and it has no global constructors or destructors.
TEST(ToolkitLibrary, ExportsTheEntryPointsOnly) {
    std::string out;
    // The error output is included so that a readelf that cannot run or read the file explains
    // itself in the failure message, which prints `out`.
    if (FILE *p = popen(("readelf -W --dyn-syms -S " + std::string(ZYL_TOOLKIT_PATH) + " 2>&1").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    std::set<std::string> exported;
    // The section column must be a number, which leaves out imported functions, shown there as
    // UND. The second group is the symbol's name.
    std::regex sym(R"(^\s*\d+:\s+[0-9a-f]+\s+\d+\s+FUNC\s+(GLOBAL|WEAK)\s+DEFAULT\s+\d+\s+(\S+))");
    // Matches readelf's section lines: after the name come type, address, offset and size, and the
    // second group is the size in hexadecimal. A line such as "[20] .init_array INIT_ARRAY
    // 000000000000bd50 00bd50 000008" yields "000008".
    std::regex sec(R"(\]\s+\.(init|fini)_array\s+\w+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+))");
    std::istringstream in(out);
    std::string line;
    int arrays = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, sym)) exported.insert(m[2]);
        if (std::regex_search(line, m, sec)) {
            ++arrays;
#ifndef ZYL_SANITIZED
            // One pointer, 8 bytes on a 64-bit system, is the entry the compiler's own start-up
            // files put in each array. A global object with a constructor would add another and
            // make it 16. Sanitizer builds add entries of their own, so they skip this check.
            EXPECT_EQ(std::stoul(m[2], nullptr, 16), sizeof(void *)) << line;
#endif
        }
    }
    // Both sections must have been found; otherwise a change in readelf's layout would let the
    // size check pass by never running.
    EXPECT_EQ(arrays, 2) << out;
    const std::set<std::string> expected = {"zyl_environment_open",
                                            "zyl_environment_init",
                                            "zyl_environment_close",
                                            "zyl_secure_soc_open",
                                            "zyl_secure_soc_init",
                                            "zyl_secure_soc_close",
                                            "zyl_secure_soc_read",
                                            "zyl_secure_soc_write",
                                            "zyl_attribute_set_buffer",
                                            "zyl_attribute_get_buffer",
                                            "zyl_attribute_set_numeric_value",
                                            "zyl_attribute_get_numeric_value",
                                            "zyl_attribute_set_enum",
                                            "zyl_attribute_get_enum",
                                            "zyl_attribute_set_callback",
                                            "zyl_attribute_get_cert_info",
                                            "zyl_strerror",
                                            "zyl_get_cert_by_label"};
    // Comparing whole sets catches an entry point that is no longer exported as well as an
    // internal function that has become visible. A new entry point has to be added to the list
    // above.
    EXPECT_EQ(exported, expected);
}

}  // namespace
