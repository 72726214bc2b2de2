// The request writer against loopback peers: lazy open and its failures,
// dead connections, whole delivery of large requests, serialised writers,
// and the write time-out for a peer that stops reading.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ber.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_request.h"
#include "loopback_peers.h"
#include "trace_child.h"

namespace {

using peers::TcpListener;

using peers::Handle;

// A request record holding `bytes`, released with the test.
struct Request {
    LDAPMessage *msg = nullptr;
    Request(LDAPConn *lc, const std::vector<unsigned char> &bytes) {
        msg = ldap_msginit(lc);
        msg->lm_ber = fber_alloc();
        if (!bytes.empty())
            fber_write(msg->lm_ber, reinterpret_cast<const char *>(bytes.data()), static_cast<unsigned>(bytes.size()));
    }
    ~Request() { free_msg(msg, 0); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

std::vector<unsigned char> pattern(std::size_t n, unsigned seed = 0) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7 + seed) % 251);
    return v;
}

// Opens the handle's connection with a one-byte request, then accepts it on
// the peer side and never reads; the client's send buffer is made small so
// a large request fills both buffers quickly.
struct StalledPeer {
    int fd = -1;
    StalledPeer(const TcpListener &l, Handle &h) {
        Request first(h.conn(), {0x30});
        EXPECT_EQ(ldap_write_msg(h.ld, first.msg, nullptr), 0);
        fd = l.accept_one();
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(h.conn()->lc_sb.sb_sd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    ~StalledPeer() {
        if (fd >= 0) close(fd);
    }
};

constexpr std::size_t kHuge = 32u << 20;  // far beyond any socket buffer pair

}  // namespace

TEST(RequestWrite, BadArgumentsAreRefused) {
    Handle h("127.0.0.1", 389);
    ASSERT_NE(h.ld, nullptr);
    EXPECT_EQ(ldap_write_msg(h.ld, nullptr, nullptr), LDAP_PARAM_ERROR);
    Request orphan(nullptr, {1, 2, 3});
    EXPECT_EQ(ldap_write_msg(h.ld, orphan.msg, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(h.conn()->lc_dead, 0);
}

// The first request opens the connection; requests of every size arrive
// whole and in order, the large one in many non-blocking steps against a
// slow reader.
TEST(RequestWrite, RequestsArriveWhole) {
    struct Row {
        const char *name;
        std::size_t size;
        int pause_ms;
    } rows[] = {
        {"one byte", 1, 0},
        {"a typical request", 300, 0},
        {"larger than the socket buffers, slow reader", 4u << 20, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TcpListener l;
        ASSERT_TRUE(l.ok());
        Handle h("bad..host 127.0.0.1", l.port);
        ASSERT_NE(h.ld, nullptr);
        auto one = pattern(row.size, 1), two = pattern(row.size, 2);
        peers::ReadingPeer peer(l, 2 * row.size, std::chrono::milliseconds(row.pause_ms));
        Request r1(h.conn(), one), r2(h.conn(), two);
        struct timeval tv {
            30, 0
        };
        EXPECT_EQ(ldap_write_msg(h.ld, r1.msg, &tv), 0);
        EXPECT_EQ(h.conn()->lc_connected, 1);
        EXPECT_EQ(ldap_write_msg(h.ld, r2.msg, nullptr), 0);
        peer.join();
        std::vector<unsigned char> want = one;
        want.insert(want.end(), two.begin(), two.end());
        EXPECT_TRUE(peer.received == want) << "received " << peer.received.size() << " of " << want.size();
        EXPECT_EQ(h.conn()->lc_dead, 0);
    }
}

// A failed lazy open kills the connection: the code tells 91 from 81, and
// later requests get 81 without another connect attempt.
TEST(RequestWrite, FailedOpenKillsTheConnection) {
    const std::string closed = std::to_string(peers::closed_port());
    struct Row {
        const char *name;
        std::string hosts;
        int rc;
    } rows[] = {
        {"missing socket path", "/nonexistent-zyl-dir/ldapi", LDAP_CONNECT_ERROR},
        {"refused", "127.0.0.1:" + closed, LDAP_SERVER_DOWN},
        {"unresolvable", "bad..host", LDAP_SERVER_DOWN},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TcpListener live;
        Handle h(row.hosts, 389);
        ASSERT_NE(h.ld, nullptr);
        LDAPConn *lc = h.conn();
        lc->lc_peer_name = strdup("stale");
        Request r(lc, pattern(10));
        EXPECT_EQ(ldap_write_msg(h.ld, r.msg, nullptr), row.rc);
        EXPECT_EQ(ldap_get_thread_error_code(h.ld), row.rc);
        EXPECT_EQ(lc->lc_dead, 1);
        EXPECT_EQ(lc->lc_peer_name, nullptr);

        // Even pointed at a live server, a dead connection stays dead.
        std::free(lc->lc_host);
        lc->lc_host = strdup(("127.0.0.1:" + std::to_string(live.port)).c_str());
        EXPECT_EQ(ldap_write_msg(h.ld, r.msg, nullptr), LDAP_SERVER_DOWN);
        EXPECT_EQ(ldap_get_thread_error_code(h.ld), LDAP_SERVER_DOWN);
        EXPECT_FALSE(live.pending());
    }
}

TEST(RequestWrite, StalledPeerTimesOutAndKillsTheConnection) {
    TcpListener l;
    ASSERT_TRUE(l.ok());
    Handle h("127.0.0.1", l.port);
    ASSERT_NE(h.ld, nullptr);
    StalledPeer peer(l, h);
    ASSERT_GE(peer.fd, 0);
    Request big(h.conn(), pattern(kHuge));
    struct timeval tv {
        1, 0
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_write_msg(h.ld, big.msg, &tv), LDAP_SERVER_DOWN);
    EXPECT_GE(peers::seconds_since(start), 0.8) << "gave up before the time-out";
    EXPECT_EQ(h.conn()->lc_dead, 1);
    EXPECT_EQ(ldap_get_thread_error_code(h.ld), LDAP_SERVER_DOWN);

    // Refused up front: a write that waited for the stalled peer instead
    // would hang on this hour-long time-out.
    Request next(h.conn(), pattern(5));
    struct timeval hour {
        3600, 0
    };
    EXPECT_EQ(ldap_write_msg(h.ld, next.msg, &hour), LDAP_SERVER_DOWN);
}

// Threads sharing one connection never interleave their bytes, even when
// each request needs several waits.
TEST(RequestWrite, ConcurrentWritersDoNotInterleave) {
    TcpListener l;
    ASSERT_TRUE(l.ok());
    Handle h("127.0.0.1", l.port);
    ASSERT_NE(h.ld, nullptr);
    constexpr int kThreads = 4, kEach = 3;
    constexpr std::size_t kSize = 512u << 10;
    peers::ReadingPeer peer(l, kThreads * kEach * kSize, std::chrono::milliseconds(1));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Every request is one byte value repeated, unique per request.
                std::vector<unsigned char> bytes(kSize, static_cast<unsigned char>(1 + t * kEach + i));
                Request r(h.conn(), bytes);
                if (ldap_write_msg(h.ld, r.msg, nullptr) != 0) ++failures;
            }
        });
    }
    for (auto &th : threads) th.join();
    peer.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(peer.received.size(), kThreads * kEach * kSize);
    std::vector<bool> seen(kThreads * kEach + 1, false);
    for (std::size_t block = 0; block < kThreads * kEach; ++block) {
        SCOPED_TRACE("block " + std::to_string(block));
        const unsigned char *p = peer.received.data() + block * kSize;
        unsigned char v = p[0];
        ASSERT_TRUE(v >= 1 && v <= kThreads * kEach);
        EXPECT_FALSE(seen[v]);
        seen[v] = true;
        for (std::size_t i = 1; i < kSize; ++i)
            if (p[i] != v) FAIL() << "bytes of another request at offset " << i;
    }
}

// The wait must work for descriptors beyond the system's default select set.
TEST(RequestWait, DescriptorAboveFdSetsize) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int high = 5000;
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
        struct rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (rl.rlim_max <= static_cast<rlim_t>(high) || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptor " << high;
    }
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(dup2(sv[0], high), high);
    close(sv[0]);
    fcntl(high, F_SETFL, O_NONBLOCK);
    struct timeval tv {
        1, 0
    };
    EXPECT_GT(waitOnSocket(high, &tv), 0);  // writable at once

    std::vector<char> fill(65536, 'x');
    while (send(high, fill.data(), fill.size(), MSG_NOSIGNAL) > 0) {
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitOnSocket(high, &tv), 0);  // full: times out
    EXPECT_GE(peers::seconds_since(start), 0.8);
    close(high);
    close(sv[1]);
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(RequestWriteTimeout, ParseRule) {
    struct Row {
        const char *value;
        int want;
    } rows[] = {
        {nullptr, -1}, {"", -1},    {"0", -1},
        {"-3", -1},    {"abc", -1}, {"1", 1},
        {"5", 5},      {"30s", 30}, {"99999999999", 2147483647},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(unset)");
        EXPECT_EQ(ldap_parse_write_timeout(row.value), row.want);
    }
}

namespace {

// In a fresh process (the variable is read once): a stalled write with the
// given environment value and caller time-out must fail with 81 after about
// `expect_s` seconds.
std::string stalled_write_with(const char *env, const struct timeval *caller, double expect_s) {
    if (env != nullptr)
        setenv("LDAP_LIB_WRITE_TIMEOUT", env, 1);
    else
        unsetenv("LDAP_LIB_WRITE_TIMEOUT");
    TcpListener l;
    Handle h("127.0.0.1", l.port);
    if (h.ld == nullptr) return "no handle";
    StalledPeer peer(l, h);
    Request big(h.conn(), pattern(kHuge));
    struct timeval tv;
    if (caller != nullptr) tv = *caller;
    auto start = std::chrono::steady_clock::now();
    int rc = ldap_write_msg(h.ld, big.msg, caller != nullptr ? &tv : nullptr);
    double took = peers::seconds_since(start);
    if (rc != LDAP_SERVER_DOWN) return "rc " + std::to_string(rc);
    // The longer time-outs of the rows (none, or an hour) would hang the
    // test if they were the ones applied.
    if (took < expect_s * 0.8) return "took " + std::to_string(took) + " s";
    return "";
}

}  // namespace

TEST(RequestWriteTimeout, EnvironmentOverridesTheCallersTimeout) {
    static const struct timeval one_s { 1, 0 };
    static const struct timeval long_s { 3600, 0 };
    struct Row {
        const char *name;
        const char *env;
        const struct timeval *caller;
        double expect_s;
    } rows[] = {
        {"set: wins over no time-out", "1", nullptr, 1.0},    {"set: wins over a longer time-out", "1", &long_s, 1.0},
        {"zero: the caller's time-out", "0", &one_s, 1.0},    {"negative: the caller's time-out", "-4", &one_s, 1.0},
        {"text: the caller's time-out", "soon", &one_s, 1.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_IN_FRESH_PROCESS([&] { return stalled_write_with(row.env, row.caller, row.expect_s); });
    }
}
