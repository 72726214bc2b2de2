// The toolkit's timed I/O callbacks over a socket pair: what they return to
// the toolkit in handshake and read/write mode, with a record, text or no
// user data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ldap_tls.h"
#include "trace_child.h"

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0) {
            fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
        }
    }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

ZylUserData record(int state, int sec, int usec) {
    ZylUserData r{};
    r.ud_key = ZYL_UD_KEY_RECORD;
    r.ud_state = state;
    r.ud_timeout_sec = sec;
    r.ud_timeout_usec = usec;
    r.ud_conn_type = 1;
    r.ud_env_type = ZYL_ENV_TYPE_CLIENT;
    return r;
}

TEST(TlsCallbacks, ReadOutcomes) {
    struct Case {
        const char *name;
        int state;
        int usec;     // time-out of the record (0 s)
        int offered;  // bytes the peer writes first
        bool peer_closes;
        int want_rc;
        int want_errno;  // 0: not checked
        bool no_wait;    // returns without waiting for more
    } cases[] = {
        // A handshake wait that expires fails the call: the toolkit sees EIO.
        {"handshake, nothing arrives", ZYL_UD_HANDSHAKE, 200000, 0, false, -1, EIO, false},
        // Everything asked for arrives: the full length.
        {"handshake, all there", ZYL_UD_HANDSHAKE, 200000, 200, false, 200, 0, true},
        // After the handshake what has come goes back to the toolkit at
        // once: it asks for more than one record.
        {"read/write, half arrives", ZYL_UD_READWRITE, 0, 100, false, 100, 0, true},
        {"end of input", ZYL_UD_READWRITE, 0, 0, true, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_GE(p.fd[0], 0);
        std::string bytes(static_cast<size_t>(c.offered), 'x');
        if (c.offered > 0) {
            ASSERT_EQ(write(p.fd[1], bytes.data(), bytes.size()), c.offered);
        }
        if (c.peer_closes) {
            close(p.fd[1]);
            p.fd[1] = -1;
        }
        ZylUserData ud = record(c.state, 0, c.usec);
        char buf[200];
        errno = 0;
        int rc = client_ssl_read(p.fd[0], buf, sizeof buf, &ud);
        EXPECT_EQ(rc, c.want_rc);
        if (c.no_wait) EXPECT_EQ(ud.ud_counters[0], 0) << "would-block waits";
        if (c.want_errno != 0) {
            EXPECT_EQ(errno, c.want_errno);
        }
    }
}

TEST(TlsCallbacks, WritesNeverRaiseSigpipe) {
    Pair p;
    close(p.fd[1]);
    p.fd[1] = -1;
    ZylUserData ud = record(ZYL_UD_READWRITE, 1, 0);
    char buf[16] = "gone";
    errno = 0;
    // Default SIGPIPE handling would end the test program here.
    EXPECT_EQ(client_ssl_write(p.fd[0], buf, sizeof buf, &ud), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(TlsCallbacks, SocketOptionsWithTextOrRecord) {
    Pair p;
    int fd = p.fd[1];  // still blocking
    char text[4] = "900";
    // The state already matches: nothing is done.
    EXPECT_EQ(client_setSocketOpts(fd, ZYL_UD_HANDSHAKE, text), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // A new state is written into the text and the socket made non-blocking.
    EXPECT_GE(client_setSocketOpts(fd, ZYL_UD_READWRITE, text), 0);
    EXPECT_STREQ(text, "901");
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ZylUserData ud = record(ZYL_UD_HANDSHAKE, 1, 0);
    EXPECT_GE(client_setSocketOpts(fd, ZYL_UD_HANDSHAKE, &ud), 0);
    EXPECT_EQ(ud.ud_state, ZYL_UD_HANDSHAKE);  // a record is left as it is
    EXPECT_EQ(client_setSocketOpts(fd, 42, nullptr), -1);
}

TEST(TlsUserData, FreshRecordTimes) {
    // Without the VRB_SSL_* variables: 5 s for a client's handshake, 1 s
    // for a server's, the remaining time starting at the time-out.
    ZylUserData c = record(ZYL_UD_HANDSHAKE, 0, 0);
    initZylUserData(&c);
    EXPECT_EQ(c.ud_key, ZYL_UD_KEY_RECORD);
    EXPECT_EQ(c.ud_state, ZYL_UD_HANDSHAKE);
    EXPECT_EQ(c.ud_timeout_sec, 5);
    EXPECT_EQ(c.ud_remain_sec, 5);
    ZylUserData s = record(ZYL_UD_HANDSHAKE, 0, 0);
    s.ud_env_type = ZYL_ENV_TYPE_SERVER;
    initZylUserData(&s);
    EXPECT_EQ(s.ud_timeout_sec, 1);
    EXPECT_EQ(ldap_ssl_data_timeout(), 2);
}

// The time-out variables, read once per process: a client's handshake
// time-out from seconds or milliseconds (negative: no limit), a server's from
// SSL_TIMEOUT_MILLISEC.
TEST(TlsUserData, TimeOutVariables) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> variables;
        int env_type, sec, usec;
    };
    static const Case cases[] = {
        {"seconds", {{"VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT", "3"}}, ZYL_ENV_TYPE_CLIENT, 3, 0},
        {"milliseconds", {{"VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "2500"}}, ZYL_ENV_TYPE_CLIENT, 2, 500000},
        {"seconds win over milliseconds",
         {{"VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT", "4"}, {"VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "300"}},
         ZYL_ENV_TYPE_CLIENT,
         4,
         0},
        {"zero seconds leave it to milliseconds",
         {{"VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT", "0"}, {"VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "300"}},
         ZYL_ENV_TYPE_CLIENT,
         0,
         300000},
        {"negative milliseconds: no limit",
         {{"VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS", "-1"}},
         ZYL_ENV_TYPE_CLIENT,
         0,
         0},
        {"a server's milliseconds", {{"SSL_TIMEOUT_MILLISEC", "1500"}}, ZYL_ENV_TYPE_SERVER, 1, 500000},
        {"a client ignores the server's", {{"SSL_TIMEOUT_MILLISEC", "1500"}}, ZYL_ENV_TYPE_CLIENT, 5, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_IN_FRESH_PROCESS(([&c] {
            for (const auto &[name, value] : c.variables) setenv(name, value, 1);
            ZylUserData r = record(ZYL_UD_HANDSHAKE, 0, 0);
            r.ud_env_type = c.env_type;
            initZylUserData(&r);
            if (r.ud_timeout_sec == c.sec && r.ud_timeout_usec == c.usec && r.ud_remain_sec == c.sec)
                return std::string();
            return "got " + std::to_string(r.ud_timeout_sec) + "." + std::to_string(r.ud_timeout_usec);
        }));
    }
}

}  // namespace
