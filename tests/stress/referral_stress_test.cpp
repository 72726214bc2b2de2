// Referral chasing under servers that misbehave the way real ones do, with
// many threads on one handle and a handle per thread.
//
// The tree: slapd A holds dc=example,dc=com with three referral objects:
// ou=x to slapd B, ou=y to slapd C (dc=other,dc=org) and ou=z to D, a small
// server in the test that answers one search per connection and then hangs
// up.  While the threads run subtree searches of the whole tree (short
// time-outs, long ones, and searches abandoned soon after they were sent),
// the parent process stops B with SIGSTOP for a while and lets it go on
// again, and restarts C, over and over.  Then, with every server healthy,
// searches run one after the other and must all be whole.
//
// Checks: every call returns within its time-out plus a margin; a search
// that ends 0 has every DN of the tree except those of referred servers its
// referral text lists (and nothing twice, nothing else); a time-out is 85
// with no chain; an abandon succeeds; once the servers are healthy every
// search is whole; at the end the handles hold few connections and rows,
// descriptors and memory are bounded, and every unbind returns.  The
// sanitizer builds report what they find at the child's exit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "fake_server.h"
#include "handle_probe.h"
#include "ldap_abandon.h"
#include "referral_fixture.h"
#include "slapd_server.h"

namespace {

using namespace reftest;
using child_run::Clock;
using child_run::seconds_since;

constexpr int kSharedThreads = 16;  // threads on one handle
constexpr int kOwnThreads = 16;     // threads with a handle each
// How long the servers misbehave; the sanitized builds are slower, so they
// get a shorter run (the whole test stays well under a minute).
constexpr double kChaosSeconds = child_run::kSanitized ? 10.0 : 15.0;
// Slack on every time bound: the machine may be loaded, the build sanitized.
constexpr double kMargin = child_run::kSanitized ? 6.0 : 3.0;
constexpr double kFullWait = 10.0;  // a search meant to outlast a stopped server
// At the end, per handle: its own server and the three referred ones, and
// rows still in use (a request that timed out or was abandoned must not
// keep its rows for good).
constexpr int kMaxConnections = 4;
constexpr unsigned kMaxRows = 8;

constexpr const char *kBase = "dc=example,dc=com";

// ---- D: one answer per connection, then the connection is closed ------

const std::vector<std::string> kDropDns = {"o=drop", "cn=d1,o=drop"};

class DropServer {
  public:
    explicit DropServer(int listen_fd) : fd_(listen_fd) {
        thread_ = std::thread([this] { run(); });
    }
    ~DropServer() { stop(); }
    DropServer(const DropServer &) = delete;
    DropServer &operator=(const DropServer &) = delete;

    // Waits (up to `limit`) until every connection D took is closed again,
    // so its hang-up has reached the client before the next search.
    void wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, limit, [this] { return active_ == 0; });
    }

    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return active_ == 0; });
    }

  private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            {
                std::lock_guard<std::mutex> lock(mu_);
                ++active_;
            }
            std::thread([this, c] {
                serve(c);
                close(c);
                std::lock_guard<std::mutex> lock(mu_);
                if (--active_ == 0) cv_.notify_all();
            }).detach();
        }
    }

    static bool send_all(int c, const std::string &bytes) {
        return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Binds are answered; the first search gets the entries and its result,
    // and the connection is closed right after.  Requests that came behind
    // it are never read, so the close resets the connection, as a real
    // server's does: the client may lose what it had not read yet, and that
    // follow-up has failed.
    void serve(int c) {
        std::string in;
        const auto idle_limit = Clock::now() + std::chrono::seconds(30);
        while (!stop_ && Clock::now() < idle_limit) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            for (long len; (len = fake::pdu_length(in)) != 0;) {
                if (len < 0) return;
                const std::string pdu = in.substr(0, static_cast<std::size_t>(len));
                in.erase(0, static_cast<std::size_t>(len));
                const int id = fake::pdu_msgid(pdu);
                switch (fake::pdu_optag(pdu)) {
                case 0x60:
                    if (!send_all(c, fake::result(id, LDAP_RES_BIND, 0))) return;
                    break;
                case 0x63: {
                    std::string reply;
                    for (const auto &dn : kDropDns) reply += fake::entry(id, dn);
                    send_all(c, reply + fake::search_done(id));
                    return;
                }
                case 0x42: return;  // unbind
                default: break;     // abandon: nothing to answer
                }
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    int active_ = 0;
};

int listen_on_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// ---- The tree and what a search may end with ------------------------------

struct Tree {
    std::set<std::string> own;                              // A's entries
    std::map<std::string, std::set<std::string>> referred;  // URL prefix of a referred server -> its entries
};

// Empty when the outcome of a search that returned 0 fits the tree; else
// what is wrong.  `whole`: no referred server may be missing.
std::string misfit(const Outcome &o, const Tree &tree, bool whole) {
    std::ostringstream why;
    if (o.code != 0) why << "result code " << o.code << " in the chain; ";
    const std::set<std::string> got = o.dn_set();
    if (got.size() != o.dns.size()) why << o.dns.size() - got.size() << " DN(s) twice; ";
    std::set<std::string> listed;
    if (!o.text.empty()) {
        const std::string head = "Referral:\n";
        if (o.text.rfind(head, 0) != 0) {
            why << "text " << o.text << "; ";
        } else {
            std::istringstream lines(o.text.substr(head.size()));
            for (std::string line; std::getline(lines, line);) {
                std::string server;
                for (const auto &[prefix, dns] : tree.referred)
                    if (line.rfind(prefix, 0) == 0) server = prefix;
                if (server.empty())
                    why << "unknown URL in the referral text: " << line << "; ";
                else
                    listed.insert(server);
            }
        }
    }
    if (whole && !listed.empty()) why << "failed follow-up(s) with every server healthy: " << o.text << "; ";
    std::set<std::string> must = tree.own, may = tree.own;
    for (const auto &[prefix, dns] : tree.referred) {
        may.insert(dns.begin(), dns.end());
        if (listed.count(prefix) == 0) must.insert(dns.begin(), dns.end());
    }
    for (const auto &dn : must)
        if (got.count(dn) == 0) why << "missing " << dn << "; ";
    for (const auto &dn : got)
        if (may.count(dn) == 0) why << "unexpected " << dn << "; ";
    return why.str();
}

// ---- The workers ----------------------------------------------------------

// Findings of all threads: counts per kind of outcome, and the first
// problems in full.
class Findings {
  public:
    void count(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu_);
        ++counts_[what];
    }
    void problem(const std::string &what) {
        std::lock_guard<std::mutex> lock(mu_);
        ++problems_;
        if (first_.size() < 25) first_.push_back(what);
    }
    int problems() {
        std::lock_guard<std::mutex> lock(mu_);
        return problems_;
    }
    std::string report() {
        std::lock_guard<std::mutex> lock(mu_);
        std::ostringstream out;
        out << problems_ << " problem(s); outcomes:";
        for (const auto &[what, n] : counts_) out << " [" << what << "] " << n;
        for (const auto &p : first_) out << "\n  " << p;
        return out.str();
    }

  private:
    std::mutex mu_;
    std::map<std::string, long> counts_;
    int problems_ = 0;
    std::vector<std::string> first_;
};

struct Run {
    Tree tree;
    Findings findings;
    child_run::InFlight *calls;  // what each thread is in, for the watchdog
};

char *g_no_attrs[] = {const_cast<char *>("1.1"), nullptr};

// One synchronous search of the whole tree with `wait` seconds.
void timed_search(Run &run, int slot, LDAP *ld, double wait, bool whole, const char *kind) {
    timeval tv{static_cast<time_t>(wait), static_cast<suseconds_t>((wait - static_cast<long>(wait)) * 1e6)};
    LDAPMessage *res = nullptr;
    char what[96];
    std::snprintf(what, sizeof what, "%s search (%.2f s time-out) on %s", kind, wait,
                  slot < kSharedThreads ? "the shared handle" : "an own handle");
    run.calls->enter(slot, what);
    const auto start = Clock::now();
    Outcome o;
    o.rc = ldap_search_st(ld, kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", g_no_attrs, 0, &tv, &res);
    const double secs = seconds_since(start);
    run.calls->leave(slot);
    read_chain(ld, res, &o);
    std::ostringstream where;
    where << what << " returned " << o.rc << " after " << secs << " s: ";
    if (secs > wait + kMargin) run.findings.problem(where.str() + "past its time-out");
    if (o.rc == LDAP_TIMEOUT) {
        run.findings.count(std::string(kind) + ": 85");
        if (!o.types.empty()) run.findings.problem(where.str() + "a chain with the time-out");
        if (whole) run.findings.problem(where.str() + "a time-out with every server healthy");
    } else if (o.rc == 0) {
        run.findings.count(std::string(kind) + (o.text.empty() ? ": 0 whole" : ": 0 with referral text"));
        std::string bad = misfit(o, run.tree, whole);
        if (!bad.empty()) run.findings.problem(where.str() + bad);
    } else {
        run.findings.count(std::string(kind) + ": " + std::to_string(o.rc));
        run.findings.problem(where.str() + "code " + std::to_string(o.rc) + " (text \"" + o.text + "\")");
    }
}

// A search sent and abandoned before, or while, its results arrive.
void abandoned_search(Run &run, int slot, LDAP *ld, std::minstd_rand &rng) {
    run.calls->enter(slot, "ldap_search (sent to be abandoned)");
    auto start = Clock::now();
    int id = ldap_search(ld, kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", g_no_attrs, 0);
    double secs = seconds_since(start);
    run.calls->leave(slot);
    if (secs > kMargin) run.findings.problem("ldap_search took " + std::to_string(secs) + " s to send");
    if (id <= 0) {
        run.findings.problem("ldap_search gave " + std::to_string(id) + ", code " + std::to_string(ldap_get_errno(ld)));
        return;
    }
    usleep(rng() % 3000);
    run.calls->enter(slot, "ldap_abandon");
    start = Clock::now();
    int rc = ldap_abandon(ld, id);
    secs = seconds_since(start);
    run.calls->leave(slot);
    run.findings.count("abandon: " + std::to_string(rc));
    if (secs > kMargin) run.findings.problem("ldap_abandon took " + std::to_string(secs) + " s");
    if (rc != 0)
        run.findings.problem("ldap_abandon gave " + std::to_string(rc) + ", code " +
                             std::to_string(ldap_get_errno(ld)));
}

// Mixed calls until `stop`: short time-outs mostly, some long enough to
// outlast a stopped server, some abandoned.  Paced, so that D's closed
// connections stay within the loopback's port range.
void work(Run &run, int slot, LDAP *ld, const std::atomic<bool> &stop) {
    std::minstd_rand rng(1000 + slot);
    while (!stop) {
        const unsigned pick = rng() % 10;
        if (pick < 6)
            timed_search(run, slot, ld, 0.1 + (rng() % 400) / 1000.0, false, "short");
        else if (pick < 8)
            timed_search(run, slot, ld, kFullWait, false, "full");
        else
            abandoned_search(run, slot, ld, rng);
        usleep(20000 + rng() % 60000);
    }
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// ---- The child: handles, threads, checks ------------------------------------

void child(int port_a, const Tree &tree, int drop_fd, int ready_fd, int healthy_fd) {
    child_run::InFlight calls(kSharedThreads + kOwnThreads);
    child_run::Watchdog watchdog(kChaosSeconds + 40, &calls);
    Run run{tree, {}, &calls};
    DropServer drop(drop_fd);
    const int fds_before = open_descriptors();

    LDAP *shared = ldap_init("127.0.0.1", port_a);
    ASSERT_NE(shared, nullptr);
    std::vector<LDAP *> own(kOwnThreads);
    for (auto &ld : own) {
        ld = ldap_init("127.0.0.1", port_a);
        ASSERT_NE(ld, nullptr);
    }
    // Every handle is connected everywhere and the tree is whole before the
    // servers begin to misbehave.
    timed_search(run, 0, shared, kFullWait, true, "first");
    for (int t = 0; t < kOwnThreads; ++t) timed_search(run, kSharedThreads + t, own[t], kFullWait, true, "first");
    ASSERT_EQ(run.findings.problems(), 0) << "before any fault: " << run.findings.report();
    const long rss_before = rss_kib();
    // The parent begins the faults now.
    EXPECT_EQ(write(ready_fd, "r", 1), 1);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSharedThreads; ++t) threads.emplace_back([&, t] { work(run, t, shared, stop); });
    for (int t = 0; t < kOwnThreads; ++t) threads.emplace_back([&, t] { work(run, kSharedThreads + t, own[t], stop); });
    // The parent says when the servers are healthy again.
    pollfd p{healthy_fd, POLLIN, 0};
    const bool healed = poll(&p, 1, static_cast<int>((kChaosSeconds + 20) * 1000)) == 1;
    stop = true;
    for (auto &th : threads) th.join();
    EXPECT_TRUE(healed) << "the parent did not report the servers healthy";
    std::printf("while the servers misbehaved: %s\n", run.findings.report().c_str());
    EXPECT_EQ(run.findings.problems(), 0) << run.findings.report();

    // Healthy servers: every search is whole, one at a time on the shared
    // handle, and each own handle in a thread of its own.  D hangs up after
    // each answer; the next search waits for that hang-up to be done, since
    // no client can know of a close that has not happened yet.
    Run quiet{tree, {}, &calls};
    constexpr std::chrono::milliseconds kHangUp{2000};
    for (int i = 0; i < 20; ++i) {
        drop.wait_idle(kHangUp);
        timed_search(quiet, 0, shared, kFullWait, true, "healthy");
    }
    threads.clear();
    for (int t = 0; t < kOwnThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                drop.wait_idle(kHangUp);
                timed_search(quiet, kSharedThreads + t, own[t], kFullWait, true, "healthy");
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(quiet.findings.problems(), 0) << "with every server healthy: " << quiet.findings.report();

    // What the handles hold after the run.
    std::vector<LDAP *> all = own;
    all.insert(all.begin(), shared);
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "the shared handle" : "own handle " + std::to_string(i));
        EXPECT_LE(connections(all[i]), kMaxConnections);
        const handle_probe::Rows rows = handle_probe::rows_of(all[i]);
        EXPECT_LE(rows.in_use, kMaxRows) << "rows in use (" << rows.abandoned << " abandoned rows besides)";
    }
    EXPECT_LE(open_descriptors(), fds_before + kMaxConnections * static_cast<int>(all.size()) + 4)
        << "descriptors before the unbinds";
    const long rss_growth_mib = (rss_kib() - rss_before) / 1024;
    std::printf("resident memory grew by %ld MiB\n", rss_growth_mib);
    EXPECT_LE(rss_growth_mib, child_run::kSanitized ? 1024 : 256);

    for (std::size_t i = 0; i < all.size(); ++i) {
        run.calls->enter(0, "ldap_unbind of handle " + std::to_string(i));
        const auto start = Clock::now();
        EXPECT_EQ(ldap_unbind(all[i]), 0);
        EXPECT_LT(seconds_since(start), kMargin) << "unbind of handle " << i;
        run.calls->leave(0);
    }
    drop.stop();
    EXPECT_LE(open_descriptors(), fds_before) << "descriptors after the unbinds";
}

// ---- The parent: servers and their faults -------------------------------------

TEST(ReferralStress, ServersStoppedDroppedAndRestarted) {
    int port_d = 0;
    int drop_fd = listen_on_loopback(&port_d);
    ASSERT_GE(drop_fd, 0);
    char ldif[] = "/tmp/zylstressXXXXXX";
    int ldif_fd = mkstemp(ldif);
    ASSERT_GE(ldif_fd, 0);
    close(ldif_fd);
    const std::string to_d = "ldap://127.0.0.1:" + std::to_string(port_d) + "/o=drop";
    std::ofstream(ldif) << "dn: ou=z,dc=example,dc=com\nobjectClass: referral\nobjectClass: extensibleObject\n"
                           "ou: z\nref: "
                        << to_d << "\n";

    SlapdServer a, b, c;
    a.add_data_file(ldif);
    std::string err;
    const bool started = start_slapd_group({&a, &b, &c}, {"refA", "refB", "refC"}, &err);
    unlink(ldif);
    ASSERT_TRUE(started) << "slapd did not start: " << err;

    auto prefix = [](int port) { return "ldap://127.0.0.1:" + std::to_string(port) + "/"; };
    Tree tree;
    tree.own = {kBase, "ou=people,dc=example,dc=com", "uid=alice,ou=people,dc=example,dc=com"};
    tree.referred[prefix(b.port())] = {"ou=x,dc=example,dc=com", "uid=xuser,ou=x,dc=example,dc=com",
                                       "uid=yuser,ou=x,dc=example,dc=com"};
    tree.referred[prefix(c.port())] = {"dc=other,dc=org", "cn=thing,dc=other,dc=org"};
    tree.referred[prefix(port_d)] = {kDropDns.begin(), kDropDns.end()};

    int ready[2], healthy[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(healthy), 0);
    fcntl(ready[0], F_SETFL, O_NONBLOCK);

    // Once the child is ready: B stops for 0.7 s of every 2 s and C is
    // restarted every 4 s; then both are left healthy and the child is told
    // so.
    Clock::time_point start;
    bool began = false, told = false;
    double next_restart = 2.0;
    std::vector<std::string> parent_errors;
    auto tick = [&] {
        char byte;
        if (!began) {
            began = read(ready[0], &byte, 1) == 1;
            start = Clock::now();
            return;
        }
        const double t = seconds_since(start);
        if (told) return;
        if (t >= kChaosSeconds) {
            if (!b.resume()) parent_errors.push_back("B did not resume");
            if (!c.running() && !c.start("refC", &err)) parent_errors.push_back("C did not restart: " + err);
            told = write(healthy[1], "h", 1) == 1;
            return;
        }
        const double in_cycle = std::fmod(t, 2.0);
        if (in_cycle < 0.7) {
            if (!b.pause()) parent_errors.push_back("B did not stop");
        } else if (!b.resume()) {
            parent_errors.push_back("B did not resume");
        }
        if (t >= next_restart) {
            next_restart += 4.0;
            c.stop();
            if (!c.start("refC", &err)) parent_errors.push_back("C did not restart: " + err);
        }
    };
    child_run::run(
        "stress run", kChaosSeconds + 50,
        [&] {
            close(ready[0]);
            close(healthy[1]);
            child(a.port(), tree, drop_fd, ready[1], healthy[0]);
        },
        tick);
    for (int fd : {ready[0], ready[1], healthy[0], healthy[1]}) close(fd);
    close(drop_fd);
    b.resume();
    for (const auto &e : parent_errors) ADD_FAILURE() << e;
}

}  // namespace
