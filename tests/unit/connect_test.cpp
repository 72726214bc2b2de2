// Server connections against loopback peers: host-list walking and the code
// of the last failure, bounded connects, resolution, per-thread overrides,
// connection lookup and release.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_connect.h"
#include "ldap_handle.h"
#include "ldap_int.h"
#include "ldap_options.h"
#include "ldap_table.h"
#include "loopback_peers.h"

namespace {

using peers::BlackHole;
using peers::TcpListener;
using peers::UnixListener;

// A handle from ldap_init with a connect time-out setter.
struct Handle : peers::Handle {
    using peers::Handle::Handle;
    // ASSERT_EQ returns from the enclosing function only, so a failure here is recorded but the
    // calling test goes on. It also needs a void return type, which is why no result is handed
    // back.
    void set_connect_timeout(long sec) {
        struct timeval tv {
            sec, 0
        };
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv), 0);
    }
};

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// A bad descriptor makes fcntl return -1, whose bits include O_NONBLOCK, so the answer is true for
// a closed descriptor as well. Check the descriptor first where that matters.
bool is_nonblocking(int sd) { return (fcntl(sd, F_GETFL, 0) & O_NONBLOCK) != 0; }

// The starting -1 is neither on nor off, so a failed getsockopt shows up as a mismatch in the
// caller's comparison with 1.
int keepalive_of(int sd) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
    return v;
}

// The leading slash makes a host-list entry a local socket path. The directory does not exist, so
// connecting to it fails with LDAP_CONNECT_ERROR, a different code from the LDAP_SERVER_DOWN of a
// refused TCP port.
const char kMissingPath[] = "/nonexistent-zyl-dir/ldapi";

}  // namespace

// ---- Host lists ----------------------------------------------------------------

TEST(ConnectHostList, EntriesFallThroughAndLastFailureIsReported) {
    // Two TCP listeners tell the two sources of a port apart: a is reached through the handle's
    // own port, b only through a port written in the host list.
    TcpListener a, b;
    UnixListener u;
    ASSERT_TRUE(a.ok() && b.ok() && u.ok());
    const std::string closed = std::to_string(peers::closed_port());
    // 1 + 120 = 121 bytes, well past the 107 that fit in a socket address beside the terminating
    // zero.
    const std::string long_path = "/" + std::string(120, 'x');

    // NONE goes with the rows that expect an error; the other values name the listener that must
    // be at the far end.
    enum Peer { NONE, A, B, U };
    // Rows hold placeholders instead of ports because the listeners get theirs at run time. The
    // two rows that pair a refusal with a missing path differ only in order, which shows that the
    // last failure decides the code.
    struct Row {
        const char *name;
        std::string hosts;  // {B}: listener b's port, {C}: a closed port, {U}: the socket file
        int rc;
        Peer peer;
    } rows[] = {
        {"unresolvable name, then host:port", "bad..host 127.0.0.1:{B}", 0, B},
        {"refused, then next entry", "127.0.0.1:{C} 127.0.0.1:{B}", 0, B},
        {"entry without port uses lc_port", "bad..host 127.0.0.1", 0, A},
        {"names and runs of blanks", "   bad..host \t   localhost:{B}   ", 0, B},
        {"local socket path", "{U}", 0, U},
        {"missing socket path, then tcp", std::string(kMissingPath) + " 127.0.0.1:{B}", 0, B},
        {"each entry on its own port", "127.0.0.1:{C} localhost", 0, A},
        {"only an unresolvable name", "bad..host", LDAP_SERVER_DOWN, NONE},
        {"only a refusing port", "127.0.0.1:{C}", LDAP_SERVER_DOWN, NONE},
        {"last failure is a missing path", "127.0.0.1:{C} " + std::string(kMissingPath), LDAP_CONNECT_ERROR, NONE},
        {"last failure is a refusal", std::string(kMissingPath) + " 127.0.0.1:{C}", LDAP_SERVER_DOWN, NONE},
        {"socket path longer than 107 bytes", long_path, LDAP_CONNECT_ERROR, NONE},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string hosts = replace_all(row.hosts, "{B}", std::to_string(b.port));
        hosts = replace_all(hosts, "{C}", closed);
        hosts = replace_all(hosts, "{U}", u.path);
        // A new handle per row keeps one row's connection state out of the next. Listener a's port
        // is passed as the handle's port, so an entry without a written port ends up at a.
        Handle h(hosts, a.port);
        ASSERT_NE(h.ld, nullptr);
        LDAPConn *lc = h.conn();
        EXPECT_EQ(open_ldap_connection(h.ld, lc), row.rc);
        // A failed open must leave the connection as if it had never been tried: not marked
        // connected, and with the descriptor reset to -1 so that no closed number is kept.
        if (row.peer == NONE) {
            EXPECT_EQ(lc->lc_connected, 0);
            EXPECT_EQ(lc->lc_sb.sb_sd, -1);
            continue;
        }
        // These two checks stop the test on failure, because the checks below query the
        // descriptor.
        ASSERT_EQ(lc->lc_connected, 1);
        int sd = lc->lc_sb.sb_sd;
        ASSERT_GE(sd, 0);
        // An opened connection is left non-blocking, whereas a bare wkd_connect hands its
        // descriptor back blocking.
        EXPECT_TRUE(is_nonblocking(sd));
        // A local socket has no port, so the address family identifies the peer. The port and
        // keep-alive checks apply to TCP peers alone.
        if (row.peer == U) {
            EXPECT_EQ(peers::family_of_peer(sd), AF_UNIX);
        } else {
            EXPECT_EQ(peers::port_of(sd, true), row.peer == A ? a.port : b.port);
            EXPECT_EQ(keepalive_of(sd), 1);
        }
    }
}

TEST(ConnectHostList, BlankListFailsWithServerDown) {
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);
    // The handle owns lc_host as heap memory, so the old string is freed and the new one comes
    // from strdup. A literal here would break the later release.
    std::free(h.conn()->lc_host);
    h.conn()->lc_host = strdup("   ");
    // With nothing but blanks there is no entry to try and so no failure to report, yet the result
    // must still be an error and not 0.
    EXPECT_EQ(open_ldap_connection(h.ld, h.conn()), LDAP_SERVER_DOWN);
    EXPECT_EQ(h.conn()->lc_connected, 0);
}

// IPv6 entries use lc_port unless bracketed with a port of their own after
// "]:" (the form server location writes); the entry after one is still split
// into host and port.
TEST(ConnectHostList, Ipv6EntriesUseTheirOwnPortOrTheConnectionPort) {
    TcpListener v6(AF_INET6);
    TcpListener v4;
    if (!v6.ok()) GTEST_SKIP() << "no ::1 on this machine";
    const int closed = peers::closed_port();
    struct Row {
        const char *name;
        std::string hosts;
        int lc_port;
        int family;  // of the peer connected to
        int port;
    } rows[] = {
        {"bracketed", "[::1]", v6.port, AF_INET6, v6.port},
        {"bracketed with colon", "[::1]:", v6.port, AF_INET6, v6.port},
        {"bare", "::1", v6.port, AF_INET6, v6.port},
        // lc_port refuses on ::1: only the written port can succeed.
        {"port after the bracket is used", "[::1]:" + std::to_string(v6.port), closed, AF_INET6, v6.port},
        // The written port refuses: falling through to the next entry shows
        // it was the one tried, and that entry is split as usual.
        {"next entry still split", "[::1]:" + std::to_string(closed) + " 127.0.0.1:" + std::to_string(v4.port), v6.port,
         AF_INET, v4.port},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Handle h(row.hosts, row.lc_port);
        ASSERT_NE(h.ld, nullptr);
        ASSERT_EQ(open_ldap_connection(h.ld, h.conn()), 0);
        int sd = h.conn()->lc_sb.sb_sd;
        EXPECT_EQ(peers::family_of_peer(sd), row.family);
        EXPECT_EQ(peers::port_of(sd, true), row.port);
    }
}

// No secure environment can be set up here, so a secure handle's attempt
// fails after the TCP connect and leaves no socket behind.
TEST(ConnectHostList, SecureHandleFailsWithoutToolkit) {
    TcpListener a;
    ASSERT_TRUE(a.ok());
    Handle h("127.0.0.1", a.port);
    ASSERT_NE(h.ld, nullptr);
    // The flag is set directly on the handle after creation and must be in place before the open
    // call, which decides on it.
    h.ld->ld_ssl = 1;
    EXPECT_EQ(open_ldap_connection(h.ld, h.conn()), LDAP_SSL_NOT_AVAILABLE);
    EXPECT_EQ(h.conn()->lc_connected, 0);
    EXPECT_EQ(h.conn()->lc_sb.sb_sd, -1);
    EXPECT_TRUE(a.pending());  // the TCP connect itself was made
}

// ---- Connect time-out -------------------------------------------------------------

TEST(ConnectTimeout, BlackHoledEntryGivesUpAfterTheTimeout) {
    // The peer's accept queue is full, so a connect to it is neither completed nor refused. That
    // leaves the time-out as the one way out of the attempt.
    BlackHole hole;
    TcpListener b;
    // Filling the queue depends on the kernel's behaviour; where it cannot be done there is
    // nothing to time out against.
    if (!hole.ok) GTEST_SKIP() << "cannot fill a loopback accept queue here";
    ASSERT_TRUE(b.ok());
    const std::string dropped = "127.0.0.1:" + std::to_string(hole.port());
    struct Row {
        const char *name;
        std::string hosts;
        int rc;
    } rows[] = {
        {"falls through to the next entry", dropped + " 127.0.0.1:" + std::to_string(b.port), 0},
        {"only the black hole", dropped, LDAP_SERVER_DOWN},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Handle h(row.hosts, 389);
        ASSERT_NE(h.ld, nullptr);
        // The limit has to be set before opening. It applies to the single attempt: in the first
        // row the black hole uses up its second and the next entry still gets to connect.
        h.set_connect_timeout(1);
        // The steady clock is not moved by changes to the system time, so the measured span cannot
        // shrink or jump.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(open_ldap_connection(h.ld, h.conn()), row.rc);
        // The bound is 0.8 and not 1.0 to allow for timer rounding. There is no upper bound, so a
        // slow machine does not fail the test.
        EXPECT_GE(peers::seconds_since(start), 0.8) << "gave up on the black hole before its time-out";
        if (row.rc == 0) {
            EXPECT_EQ(peers::port_of(h.conn()->lc_sb.sb_sd, true), b.port);
        }
    }
}

// Calls wkd_connect directly on sockets made here, without a handle, to pin down its contract: 0
// or -1, a null time-out meaning none, and the blocking mode restored on each path.
TEST(ConnectTimeout, WkdConnectOutcomes) {
    BlackHole hole;
    TcpListener open_l;
    if (!hole.ok) GTEST_SKIP() << "cannot fill a loopback accept queue here";
    const int closed = peers::closed_port();
    // tv is ignored when with_timeout is false, since a null pointer is passed then. min_s is a
    // lower bound on the time taken, and 0.0 means no bound. In the last row 1000000 is one past
    // the largest valid microsecond count, so the call must fail without waiting.
    struct Row {
        const char *name;
        int port;
        struct timeval tv;
        bool with_timeout;
        int rc;
        double min_s;
    } rows[] = {
        // An hour-long time-out never runs out here: a call that waited it
        // out instead of returning at once would hang the test.
        {"connects within the time-out", open_l.port, {3600, 0}, true, 0, 0.0},
        {"refused with a time-out", closed, {3600, 0}, true, -1, 0.0},
        {"refused without a time-out", closed, {0, 0}, false, -1, 0.0},
        {"dropped: gives up after the time-out", hole.port(), {1, 0}, true, -1, 0.8},
        {"microseconds out of range", hole.port(), {3600, 1000000}, true, -1, 0.0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int sd = socket(AF_INET, SOCK_STREAM, 0);
        // The braces zero the whole address, padding included, before the fields are filled in.
        // Address and port go in network byte order.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(row.port));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(wkd_connect(sd, reinterpret_cast<sockaddr *>(&a), sizeof a, row.with_timeout ? &row.tv : nullptr),
                  row.rc);
        // Only the dropped row has a real minimum; it shows that the -1 came from waiting and not
        // from an early refusal.
        EXPECT_GE(peers::seconds_since(start), row.min_s);
        EXPECT_FALSE(is_nonblocking(sd));  // always handed back blocking
        // The descriptor still belongs to the caller after a failed connect. Had wkd_connect
        // closed it, the check above would fail too, as the flags of a closed descriptor read as
        // -1.
        close(sd);
    }
}

// ---- Resolution ---------------------------------------------------------------

TEST(ConnectResolve, VrbGetaddrinfo) {
    // Names with an empty label are refused by the resolver itself, so no
    // query ever leaves the machine.
    std::string long511 = "bad.." + std::string(506, 'x');
    // The prefix has 5 bytes and the filler 506, making 511; one more byte gives 512. The pair
    // sits on both sides of the length limit, and the different codes show which side refused the
    // name.
    std::string long512 = long511 + "x";
    struct Row {
        const char *name;
        std::string host;
        int rc;
        int family;
    } rows[] = {
        {"IPv4 address", "127.0.0.1", 0, AF_INET},
        {"IPv6 address", "::1", 0, AF_INET6},
        {"name from the hosts file, any case", "LocalHost", 0, AF_INET},
        {"unresolvable", "bad..host", LDAP_SERVER_DOWN, 0},
        {"511 bytes still goes to the resolver", long511, LDAP_SERVER_DOWN, 0},
        {"512 bytes refused", long512, LDAP_PARAM_ERROR, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The result pointer starts as a non-null marker, so finding null after a failure proves
        // that the call cleared it.
        struct addrinfo *res = reinterpret_cast<struct addrinfo *>(0x1);
        // Cleared first, so an EHOSTUNREACH seen below was set by this call and not left by an
        // earlier row.
        errno = 0;
        int rc = vrb_getaddrinfo(row.host.c_str(), 4321, &res);
        EXPECT_EQ(rc, row.rc);
        if (rc != 0) {
            EXPECT_EQ(res, nullptr);
            if (rc == LDAP_SERVER_DOWN) {
                EXPECT_EQ(errno, EHOSTUNREACH);
            }
            continue;
        }
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->ai_family, row.family);
        EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
        // The port sits in a different structure for each family, and in network byte order, so it
        // is converted before the comparison with 4321.
        int port = row.family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_port);
        EXPECT_EQ(port, 4321);
        // On success the caller owns the list and must release it; on failure there is none to
        // release.
        freeaddrinfo(res);
    }
}

// ---- Per-thread overrides -------------------------------------------------------

TEST(ConnectThreadOverride, EachThreadSeesOnlyItsOwnOverride) {
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);
    LDAPConn *def = h.conn();
    // These connections are never opened. They serve as distinct pointers to compare, so their
    // hosts need not exist.
    LDAPConn *x = ldap_lc_init("hostx", 1, 8);
    LDAPConn *y = ldap_lc_init("hosty", 2, 8);
    ASSERT_TRUE(x != nullptr && y != nullptr);
    // Linked so the handle releases them.
    def->lc_next = x;
    x->lc_next = y;

    EXPECT_EQ(get_default_connection(h.ld), def);
    EXPECT_EQ(ldap_set_thread_connection(h.ld, nullptr), 0);  // removing nothing is fine
    ASSERT_EQ(ldap_set_thread_connection(h.ld, x), 0);
    EXPECT_EQ(get_default_connection(h.ld), x);

    // The other thread writes these and the main thread reads them after join, which orders the
    // accesses without a lock and keeps the assertions on the main thread.
    LDAPConn *seen_before = nullptr, *seen_set = nullptr, *seen_after = nullptr;
    std::thread other([&] {
        // The main thread's override x is installed at this point, so seeing the default here
        // shows that overrides are not shared.
        seen_before = get_default_connection(h.ld);
        ldap_set_thread_connection(h.ld, y);
        seen_set = get_default_connection(h.ld);
        ldap_set_thread_connection(h.ld, nullptr);
        seen_after = get_default_connection(h.ld);
    });
    other.join();
    EXPECT_EQ(seen_before, def);
    EXPECT_EQ(seen_set, y);
    EXPECT_EQ(seen_after, def);
    EXPECT_EQ(get_default_connection(h.ld), x);  // untouched by the other thread's removal

    ASSERT_EQ(ldap_set_thread_connection(h.ld, y), 0);  // replace
    EXPECT_EQ(get_default_connection(h.ld), y);
    ASSERT_EQ(ldap_set_thread_connection(h.ld, nullptr), 0);
    EXPECT_EQ(get_default_connection(h.ld), def);
    // One removal empties the list although x and then y were set, so replacing an override reuses
    // the thread's record instead of adding a second one.
    EXPECT_EQ(h.ld->ld_thread_conns, nullptr);
}

// Several threads install, use and remove overrides at once; each must only
// ever see its own.
TEST(ConnectThreadOverride, ConcurrentThreads) {
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);
    constexpr int kThreads = 8;
    LDAPConn *conns[kThreads];
    // Appending behind the default connection hands the connections to the handle, which releases
    // them at the end.
    LDAPConn *tail = h.conn();
    for (int i = 0; i < kThreads; ++i) {
        conns[i] = ldap_lc_init("host", 100 + i, 8);
        ASSERT_NE(conns[i], nullptr);
        tail->lc_next = conns[i];
        tail = conns[i];
    }
    // Threads count mismatches in an atomic and the main thread asserts once, so a race shows as a
    // number above 0.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while threads run. Everything
        // else is captured by reference and outlives the join below.
        threads.emplace_back([&, i] {
            // 8 threads with 200 rounds of 4 checks make 6400 checks. After each removal the
            // thread must fall back to the default, even while other threads have overrides in
            // place.
            for (int round = 0; round < 200; ++round) {
                if (ldap_set_thread_connection(h.ld, conns[i]) != 0) ++wrong;
                if (get_default_connection(h.ld) != conns[i]) ++wrong;
                if (ldap_set_thread_connection(h.ld, nullptr) != 0) ++wrong;
                if (get_default_connection(h.ld) != h.conn()) ++wrong;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(h.ld->ld_thread_conns, nullptr);
}

// ---- Finding and releasing connections -------------------------------------------

TEST(ConnectFind, MatchesByNameOrAddressOnTheSamePort) {
    TcpListener a;
    ASSERT_TRUE(a.ok());
    Handle h("localhost", a.port);
    ASSERT_NE(h.ld, nullptr);
    LDAPConn *def = h.conn();
    // include_default decides whether the handle's default connection may be returned as a match.
    // The other-port row adds 1 to the listener's port and wraps 65536 to 1, so the port stays
    // valid.
    struct Row {
        const char *name;
        const char *host;
        int port;
        int include_default;
        bool match;
    } rows[] = {
        {"same text", "localhost", a.port, 1, true},
        {"capitals, same address", "LOCALHOST", a.port, 1, true},
        {"address of the name", "127.0.0.1", a.port, 1, true},
        {"other port", "localhost", a.port + 1 == 65536 ? 1 : a.port + 1, 1, false},
        {"default connection excluded", "localhost", a.port, 0, false},
        {"unresolvable", "bad..host", a.port, 1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int rc = -1;
        // The fourth argument is 0, so nothing is opened when no connection matches. Finding none
        // is not an error: rc is overwritten with 0 and the result is null.
        LDAPConn *found = ldap_find_connection(h.ld, row.host, row.port, 0, &rc, row.include_default);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(found, row.match ? def : nullptr);
    }
    int rc = -1;
    // A null host asks for the default connection itself, and gets it although include_default is
    // 0.
    EXPECT_EQ(ldap_find_connection(h.ld, nullptr, 0, 0, &rc, 0), def);
    EXPECT_EQ(def->lc_connected, 0);  // matching never connects
}

// Both negative ports stand for the default port, which must match a connection made with 389
// written out.
TEST(ConnectFind, DefaultPortIs389ForAPlainHandle) {
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);
    for (int port : {-1, -2}) {
        SCOPED_TRACE(port);
        int rc = -1;
        EXPECT_EQ(ldap_find_connection(h.ld, "localhost", port, 0, &rc, 1), h.conn());
        EXPECT_EQ(rc, 0);
    }
}

TEST(ConnectFind, CreatesOpensAndAppends) {
    TcpListener a;
    ASSERT_TRUE(a.ok());
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);

    int rc = -1;
    const int closed = peers::closed_port();
    // With the fourth argument 1 a missing connection is created and opened. The closed port makes
    // the open fail, so the result is null and rc holds the reason.
    EXPECT_EQ(ldap_find_connection(h.ld, "127.0.0.1", closed, 1, &rc, 0), nullptr);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_EQ(h.conn()->lc_next, nullptr);  // a failed open adds nothing

    LDAPConn *lc = ldap_find_connection(h.ld, "127.0.0.1", a.port, 1, &rc, 0);
    ASSERT_NE(lc, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lc->lc_connected, 1);
    EXPECT_EQ(lc->lc_ld, h.ld);
    EXPECT_EQ(lc->lc_table->mt_size, static_cast<unsigned>(LDAP_REFERRAL_TBL_ROWS));
    EXPECT_EQ(h.conn()->lc_next, lc);
    EXPECT_EQ(peers::port_of(lc->lc_sb.sb_sd, true), a.port);
    // Found again instead of opened twice.
    EXPECT_EQ(ldap_find_connection(h.ld, "127.0.0.1", a.port, 1, &rc, 0), lc);
    // The second lookup returned the same pointer, and the list still ends at this connection, so
    // no duplicate was appended.
    EXPECT_EQ(lc->lc_next, nullptr);
}

// Release depends on message ids: a connection without any in use is unlinked, one with an id
// outstanding stays in the handle's list.
TEST(ConnectRelease, IdleConnectionIsReleasedBusyOneStaysLinked) {
    TcpListener a, b;
    ASSERT_TRUE(a.ok() && b.ok());
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);
    int rc = -1;
    // Different ports keep the second lookup from matching the first connection, so two separate
    // ones are linked in this order.
    LDAPConn *idle = ldap_find_connection(h.ld, "127.0.0.1", a.port, 1, &rc, 0);
    LDAPConn *busy = ldap_find_connection(h.ld, "127.0.0.1", b.port, 1, &rc, 0);
    ASSERT_TRUE(idle != nullptr && busy != nullptr);
    // Taking an id from the table, and never giving it back, is what makes this connection busy.
    ASSERT_GT(ldap_msg_table_get_next_msgid(busy->lc_table), 0);

    ldap_release_connection(h.ld, idle);
    EXPECT_EQ(h.conn()->lc_next, busy);  // unlinked (and released: ASan/valgrind see any leak)
    ldap_release_connection(h.ld, busy);
    EXPECT_EQ(h.conn()->lc_next, busy);  // an id is in use: kept, released with the handle
    ldap_release_connection(h.ld, nullptr);
}

namespace {

int linked(LDAP *ld) {
    int n = 0;
    pthread_mutex_lock(&ld->ld_conn_mutex);
    for (LDAPConn *lc = ld->ld_servers; lc != nullptr; lc = lc->lc_next) ++n;
    pthread_mutex_unlock(&ld->ld_conn_mutex);
    return n;
}

}  // namespace

// Every hold is given back once: a connection another holder still uses
// stays; once nobody holds it, an idle one goes on release.  One whose peer
// has closed is not handed out again but let go, and the next lookup opens
// a fresh one.
TEST(ConnectRelease, HeldConnectionsStayAndClosedOnesAreReplaced) {
    TcpListener a;
    ASSERT_TRUE(a.ok());
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);
    int rc = -1;
    LDAPConn *lc = ldap_find_connection(h.ld, "127.0.0.1", a.port, 1, &rc, 0);
    ASSERT_NE(lc, nullptr);
    ASSERT_EQ(ldap_find_connection(h.ld, "127.0.0.1", a.port, 1, &rc, 0), lc);
    EXPECT_EQ(lc->lc_holds, 2);
    ldap_release_connection(h.ld, lc);
    EXPECT_EQ(linked(h.ld), 2);  // the other holder still has it
    ldap_keep_connection(h.ld, lc);
    EXPECT_EQ(linked(h.ld), 2);  // kept for later follow-ups
    EXPECT_EQ(lc->lc_holds, 0);

    int peer = a.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_FALSE(ldap_conn_peer_closed(lc));
    close(peer);
    for (int i = 0; i < 200 && !ldap_conn_peer_closed(lc); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ldap_conn_peer_closed(lc));
    LDAPConn *fresh = ldap_find_connection(h.ld, "127.0.0.1", a.port, 1, &rc, 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_GE(a.accept_one(), 0);  // a new connect, not the closed one
    EXPECT_FALSE(ldap_conn_peer_closed(fresh));
    EXPECT_EQ(linked(h.ld), 2);  // the closed one was let go
    ldap_release_connection(h.ld, fresh);
    EXPECT_EQ(linked(h.ld), 1);
}

// Threads that open a connection to the same server at once end up
// sharing one, each holding it.
TEST(ConnectFind, RacingOpensEndWithOneSharedConnection) {
    TcpListener a;
    ASSERT_TRUE(a.ok());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Handle h("localhost", 389);
        ASSERT_NE(h.ld, nullptr);
        LDAPConn *got[4] = {};
        std::vector<std::thread> threads;
        for (LDAPConn *&g : got)
            threads.emplace_back([&h, &a, &g] {
                int rc = -1;
                g = ldap_find_connection(h.ld, "127.0.0.1", a.port, 1, &rc, 0);
            });
        for (auto &t : threads) t.join();
        for (LDAPConn *g : got) EXPECT_EQ(g, got[0]);
        ASSERT_NE(got[0], nullptr);
        EXPECT_EQ(got[0]->lc_holds, 4);
        EXPECT_EQ(linked(h.ld), 2);
        while (a.pending()) close(a.accept_one());
    }
}

// A connect to a server that never answers is bounded by the lookup's
// time-out when the handle sets none of its own.
TEST(ConnectFind, NewConnectionIsBoundedByTheCallersTimeout) {
    BlackHole hole;
    if (!hole.ok) GTEST_SKIP() << "no way to make a connect hang here";
    Handle h("localhost", 389);
    ASSERT_NE(h.ld, nullptr);
    int rc = -1;
    const timeval limit{0, 300000};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_find_connection(h.ld, "127.0.0.1", hole.port(), 1, &rc, 0, &limit), nullptr);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // no hang
    EXPECT_EQ(linked(h.ld), 1);
}
