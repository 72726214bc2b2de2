// A handle released while sixteen threads wait on it for a server that has
// stalled: the unbind returns once they are done, each of them returns in
// its own time with its own outcome, and nothing leaks or crashes.  The
// body runs in a child process (a crash or a hang is reported as such).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "fake_server.h"
#include "handle_probe.h"
#include "referral_fixture.h"

namespace {

using namespace reftest;
using child_run::Clock;
using child_run::seconds_since;

constexpr int kThreads = 16;
// The wait of the threads whose searches are never answered, and of those
// answered once the unbind has begun.
constexpr double kShortWait = 2.0, kLongWait = 30.0;
// Slack on every bound: the machine may be loaded, the build sanitized.
constexpr double kMargin = child_run::kSanitized ? 6.0 : 3.0;

struct Waiter {
    bool answered;  // its search is answered after the unbind began
    int rc = -1;
    bool chain = false;  // a result chain came back
    double secs = 0;
};

// Even threads search o=silent, which the server never answers: they end
// with a code (their time-out) while the unbind waits.  Odd threads search o=answered: the
// server holds its answers until the unbind has begun, then sends them, and
// those searches end with their true outcome (0 with a chain).  The chains
// are not touched afterwards: the unbind that runs meanwhile releases what
// the handle holds.
TEST(UnbindWhileWaiting, SixteenThreadsOnAStalledServer) {
    child_run::run("unbind while waiting", 120, [] {
        // Answers to o=answered wait until the unbind has begun (the server
        // reads nothing meanwhile); o=silent is never answered.
        std::mutex mu;
        std::condition_variable cv;
        bool release = false;
        fake::FakeServer srv;
        srv.responder([&](const std::string &req) -> std::vector<std::string> {
            int id = fake::pdu_msgid(req);
            if (fake::pdu_optag(req) != 0x63 || req.find("o=answered") == std::string::npos) return {};
            std::unique_lock<std::mutex> lock(mu);
            cv.wait(lock, [&] { return release; });
            return {fake::entry(id, "cn=one,o=answered"), fake::search_done(id)};
        });
        ASSERT_TRUE(srv.start_tcp());
        const int fds_before = open_descriptors();
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        ASSERT_NE(ld, nullptr);

        child_run::InFlight calls(kThreads + 1);
        child_run::Watchdog watchdog(90, &calls);
        std::vector<Waiter> waiters(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            waiters[t].answered = t % 2 == 1;
            threads.emplace_back([&, t] {
                Waiter &w = waiters[t];
                const double wait = w.answered ? kLongWait : kShortWait;
                timeval tv{static_cast<time_t>(wait), 0};
                char no_attrs[] = "1.1";
                char *attrs[] = {no_attrs, nullptr};
                LDAPMessage *res = nullptr;
                calls.enter(t, std::string("ldap_search_st of ") + (w.answered ? "o=answered" : "o=silent"));
                const auto start = Clock::now();
                w.rc = ldap_search_st(ld, w.answered ? "o=answered" : "o=silent", LDAP_SCOPE_BASE, "(objectClass=*)",
                                      attrs, 0, &tv, &res);
                w.secs = seconds_since(start);
                calls.leave(t);
                w.chain = res != nullptr;
            });
        }
        // Every thread has sent its search (it holds a row) before the
        // unbind begins.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (handle_probe::rows_of(ld->ld_defconn->lc_table).in_use < kThreads && Clock::now() < deadline)
            usleep(1000);
        EXPECT_EQ(handle_probe::rows_of(ld->ld_defconn->lc_table).in_use, static_cast<unsigned>(kThreads))
            << "the searches were not all sent";

        std::atomic<bool> unbound{false};
        int unbind_rc = -1;
        double unbind_secs = 0;
        std::thread unbinder([&] {
            calls.enter(kThreads, "ldap_unbind");
            const auto start = Clock::now();
            unbind_rc = ldap_unbind(ld);
            unbind_secs = seconds_since(start);
            calls.leave(kThreads);
            unbound = true;
        });
        usleep(300000);
        EXPECT_FALSE(unbound.load()) << "the unbind did not wait for the running searches";
        {
            std::lock_guard<std::mutex> lock(mu);
            release = true;
        }
        cv.notify_all();
        unbinder.join();
        for (auto &th : threads) th.join();

        EXPECT_EQ(unbind_rc, 0);
        EXPECT_LT(unbind_secs, kShortWait + kMargin) << "the unbind took " << unbind_secs << " s";
        for (int t = 0; t < kThreads; ++t) {
            const Waiter &w = waiters[t];
            SCOPED_TRACE("thread " + std::to_string(t) + (w.answered ? " (answered)" : " (never answered)"));
            if (w.answered) {
                EXPECT_EQ(w.rc, 0) << "after " << w.secs << " s";
                EXPECT_TRUE(w.chain);
                EXPECT_LT(w.secs, kShortWait + kMargin);
            } else {
                // Its time-out (85), or whatever code the unbind ends it with.
                EXPECT_NE(w.rc, 0) << "after " << w.secs << " s";
                EXPECT_FALSE(w.chain);
                EXPECT_LT(w.secs, kShortWait + kMargin) << "a " << kShortWait << " s wait took " << w.secs << " s";
            }
        }
        // The server's side of the connection closes once it sees the end.
        EXPECT_TRUE(srv.wait_for_peer_close(5000)) << "the connection stayed open after the unbind";
        EXPECT_LE(open_descriptors(), fds_before) << "descriptors left open after the unbind";
    });
}

}  // namespace
