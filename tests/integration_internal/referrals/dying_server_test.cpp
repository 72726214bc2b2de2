// Referral connections whose servers go away: a referred server that hangs
// up after each answer (shared by many threads, or used in turn), one that
// hangs up while requests on it have timed out, and one that never accepts
// the connect while other threads' follow-ups go on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "referral_fixture.h"

namespace {

using namespace reftest;
using Clock = std::chrono::steady_clock;

constexpr int kBind = 0x60, kSearch = 0x63;

std::string referral_field(const std::string &url) { return fake::tlv(0xA3, fake::octets(url)); }

// A referred server on 127.0.0.1 that serves any number of connections at
// once (one thread, poll).  Binds succeed.  Each search on a connection
// either gets one entry "cn=from-b" and success, after which the
// connection is closed (answer), or gets nothing and the connection is
// closed `close_after_ms` later (a server that dies under waiting requests).
class HangingUpServer {
  public:
    explicit HangingUpServer(bool answer, int close_after_ms = 0) : answer_(answer), close_after_ms_(close_after_ms) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 128) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~HangingUpServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto &c : conns_) close(c.first);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    HangingUpServer(const HangingUpServer &) = delete;
    HangingUpServer &operator=(const HangingUpServer &) = delete;

    bool ok() const { return port_ != 0; }
    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/o=b"; }
    int accepted() const { return accepted_; }

  private:
    struct Conn {
        std::string in;
        Clock::time_point close_at = Clock::time_point::max();
    };

    void run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (auto &c : conns_) fds.push_back({c.first, POLLIN, 0});
            poll(fds.data(), fds.size(), 20);
            if (fds[0].revents & POLLIN) {
                int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns_[c];
                    ++accepted_;
                }
            }
            for (std::size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) serve(fds[i].fd);
            const auto now = Clock::now();
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (it->second.close_at <= now) {
                    close(it->first);
                    it = conns_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void serve(int fd) {
        Conn &c = conns_[fd];
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) c.close_at = Clock::now();
            return;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        std::string out;
        bool searched = false;
        for (long len; (len = fake::pdu_length(c.in)) > 0;) {
            std::string pdu = c.in.substr(0, static_cast<std::size_t>(len));
            c.in.erase(0, static_cast<std::size_t>(len));
            const int id = fake::pdu_msgid(pdu);
            if (fake::pdu_optag(pdu) == kBind) {
                out += fake::result(id, 0x61, 0);
            } else if (fake::pdu_optag(pdu) == kSearch) {
                searched = true;
                if (answer_) out += fake::entry(id, "cn=from-b") + fake::search_done(id);
            }
        }
        if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (searched && c.close_at == Clock::time_point::max())
            c.close_at = Clock::now() + std::chrono::milliseconds(answer_ ? 0 : close_after_ms_);
    }

    const bool answer_;
    const int close_after_ms_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::map<int, Conn> conns_;  // the server thread's own
    std::thread thread_;
};

// The handle's own server: every search is referred to `url`.
std::unique_ptr<fake::FakeServer> referring_server(const std::string &url) {
    auto srv = std::make_unique<fake::FakeServer>();
    srv->responder([url](const std::string &req) -> std::vector<std::string> {
        const int id = fake::pdu_msgid(req);
        if (fake::pdu_optag(req) == kBind) return {fake::result(id, 0x61, 0)};
        return {fake::result(id, 0x65, 10, "", "", referral_field(url))};
    });
    EXPECT_TRUE(srv->start_tcp());
    return srv;
}

Outcome timed_search(LDAP *ld, const char *base, timeval tv) {
    Outcome o;
    LDAPMessage *res = nullptr;
    o.rc = ldap_search_st(ld, base, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res);
    read_chain(ld, res, &o);
    return o;
}

// Connections a referred server has closed are never used again: every
// follow-up, one after another, gets its entry over a fresh connection.
TEST(DyingReferredServer, ClosedIdleConnectionIsReplacedByAFreshOne) {
    HangingUpServer b(true);
    ASSERT_TRUE(b.ok());
    auto a = referring_server(b.url());
    Handle ld(ldap_init("127.0.0.1", a->port()));
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(o.dns, std::vector<std::string>{"cn=from-b"}) << o.text;
        ASSERT_EQ(o.text, "");
        // The server closes after its answer: give its hang-up time to arrive.
        for (int w = 0; w < 100 && b.accepted() == i; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(b.accepted(), 40);
    EXPECT_LE(connections(ld), 2);
}

// Sixteen threads share one handle whose referred server hangs up after
// every answer: connections die while other threads hold them.  Every
// search ends with the referred entry or, when its follow-up went out on a
// connection the server had just closed, with the URL listed; nothing is
// touched after release (ASan), and the dead connections do not pile up.
TEST(DyingReferredServer, SharedHandleSurvivesConnectionsClosedUnderOtherThreads) {
    HangingUpServer b(true);
    ASSERT_TRUE(b.ok());
    auto a = referring_server(b.url());
    Handle ld(ldap_init("127.0.0.1", a->port()));
    const int fds_before = open_descriptors();
    constexpr int kThreads = 16, kRounds = 200;
    std::atomic<int> wrong{0}, entries{0};
    std::mutex mu;
    std::string first_wrong;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
                const bool got = o.dns == std::vector<std::string>{"cn=from-b"} && o.text.empty();
                // A follow-up whose connection died under it (B's close may
                // reset what another thread had just sent) keeps what came
                // and lists B's URL.
                const bool listed = o.dns.size() <= 1 && (o.dns.empty() || o.dns[0] == "cn=from-b") &&
                                    o.text == "Referral:\n" + b.url() + "\n";
                if (o.rc != 0 || o.code != 0 || (!got && !listed)) {
                    std::lock_guard<std::mutex> lk(mu);
                    if (wrong++ == 0) first_wrong = std::to_string(o.rc) + "/" + std::to_string(o.code) + " " + o.text;
                }
                entries += got;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << first_wrong;
    EXPECT_GT(entries.load(), 0);
    // A few connections may be open still; dead ones are not kept.
    EXPECT_LE(connections(ld), 1 + kThreads);
    EXPECT_LE(open_descriptors(), fds_before + kThreads + 2);
}

// A referred server that takes requests, never answers them and hangs up
// once their callers have timed out: each dead connection is released with
// its abandoned requests by a later follow-up, so descriptors and
// connections stay bounded however many rounds there are.
TEST(DyingReferredServer, DeadConnectionWithTimedOutRequestsIsReleased) {
    HangingUpServer b(false, 150);
    ASSERT_TRUE(b.ok());
    auto a = referring_server(b.url());
    Handle ld(ldap_init("127.0.0.1", a->port()));
    constexpr int kRounds = 30;
    int fds_first = 0;  // with the default connection and one referral connection open
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        Outcome o = timed_search(ld, "o=a", timeval{0, 50000});
        ASSERT_EQ(o.rc, LDAP_TIMEOUT);
        if (i == 0) fds_first = open_descriptors();
        // Wait for this round's connection to be closed by the server.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GE(b.accepted(), kRounds / 2);
    EXPECT_LE(connections(ld), 2);
    EXPECT_LE(open_descriptors(), fds_first);
}

// A listener whose accept queue is full: further connects are never
// answered (as with a host that drops packets).
struct Blackhole {
    int fd = -1;
    int port = 0;
    std::vector<int> fillers;
    Blackhole() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 0) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
        for (int i = 0; i < 3; ++i) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            fillers.push_back(s);
        }
    }
    ~Blackhole() {
        for (int s : fillers) close(s);
        if (fd >= 0) close(fd);
    }
    std::string url() const { return "ldap://127.0.0.1:" + std::to_string(port) + "/o=hole"; }
};

// A referral to a host that never answers the connect, with no connect
// time-out set: the search ends within its own time-out, and while it
// waits another thread's search referred to a healthy server completes.
TEST(DyingReferredServer, UnansweredConnectIsBoundedByTheCallersTimeoutAndBlocksNobody) {
    Blackhole hole;
    ASSERT_NE(hole.port, 0);
    HangingUpServer c(true);
    ASSERT_TRUE(c.ok());
    auto a = std::make_unique<fake::FakeServer>();
    const std::string to_hole = hole.url(), to_c = c.url();
    a->responder([&](const std::string &req) -> std::vector<std::string> {
        const int id = fake::pdu_msgid(req);
        if (fake::pdu_optag(req) == kBind) return {fake::result(id, 0x61, 0)};
        const bool healthy = req.find("o=c") != std::string::npos;
        return {fake::result(id, 0x65, 10, "", "", referral_field(healthy ? to_c : to_hole))};
    });
    ASSERT_TRUE(a->start_tcp());
    Handle ld(ldap_init("127.0.0.1", a->port()));

    std::atomic<bool> stuck_done{false};
    Outcome stuck;
    Clock::duration stuck_took{};
    std::thread t([&] {
        const auto start = Clock::now();
        stuck = timed_search(ld, "o=a", timeval{2, 0});
        stuck_took = Clock::now() - start;
        stuck_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach the connect
    Outcome other = timed_search(ld, "o=c", timeval{60, 0});
    const bool other_first = !stuck_done.load();
    t.join();

    EXPECT_EQ(other.rc, 0);
    EXPECT_EQ(other.dns, std::vector<std::string>{"cn=from-b"}) << other.text;
    EXPECT_TRUE(other_first) << "the healthy follow-up waited for the stuck connect";
    // Within its own time-out plus a margin (without a bound the connect
    // would take minutes).
    EXPECT_LT(stuck_took, std::chrono::seconds(10));
    EXPECT_TRUE(stuck.rc == LDAP_TIMEOUT || (stuck.rc == 0 && stuck.text == "Referral:\n" + to_hole + "\n"))
        << stuck.rc << " " << stuck.text;
}

}  // namespace
