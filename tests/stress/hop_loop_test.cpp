// Two servers that refer to each other for ever, chased on a thread with a
// small stack: whatever the hop limit, the search ends with the hop-limit
// outcome (code 0 and the one URL not followed in the referral text), after
// exactly as many hops as the limit allows, and without running out of
// stack.  Each limit runs in a child process, so a crash is reported as one.
#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "child_run.h"
#include "fake_server.h"
#include "referral_fixture.h"

namespace {

using namespace reftest;

constexpr int kSearchTag = 0x63;
// A bound for the longest loop: a hop over the fake servers takes about
// 0.2 ms here, four times that under the thread checker.
constexpr double kLoopSeconds = child_run::kSanitized ? 200.0 : 60.0;

std::string referral_to(int port, const std::string &dn) {
    return "ldap://127.0.0.1:" + std::to_string(port) + "/" + dn;
}

// Where a server refers to: known once the other server listens, read by
// the server's thread.
struct Target {
    std::mutex mu;
    std::string url;
    void set(std::string u) {
        std::lock_guard<std::mutex> lock(mu);
        url = std::move(u);
    }
    std::string get() {
        std::lock_guard<std::mutex> lock(mu);
        return url;
    }
};

// A server that answers every search with a referral to its target.
void refer_all(fake::FakeServer *srv, Target *to) {
    srv->responder([to](const std::string &req) -> std::vector<std::string> {
        int id = fake::pdu_msgid(req);
        if (fake::pdu_optag(req) != kSearchTag) return {};
        return {
            fake::result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", fake::tlv(0xA3, fake::octets(to->get())))};
    });
}

int searches(const fake::FakeServer &srv) {
    int n = 0;
    for (const auto &r : srv.requests()) n += fake::pdu_optag(r) == kSearchTag;
    return n;
}

struct LoopRun {
    LDAP *ld;
    Outcome out;
    double secs = 0;
};

void *search_on_small_stack(void *arg) {
    auto *run = static_cast<LoopRun *>(arg);
    const auto start = child_run::Clock::now();
    LDAPMessage *res = nullptr;
    char no_attrs[] = "1.1";
    char *attrs[] = {no_attrs, nullptr};
    timeval tv{static_cast<time_t>(kLoopSeconds), 0};
    run->out.rc = ldap_search_st(run->ld, "o=start", LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &tv, &res);
    run->secs = child_run::seconds_since(start);
    read_chain(run->ld, res, &run->out);
    return nullptr;
}

// The entry server E refers the search to A; A refers to B and B back to
// A.  Referral k (k = 1, 2, ...) is E's for k = 1, A's for even k and B's
// for odd k above 1; with a hop limit of N the first N are followed and the
// (N+1)-th, B's for every even N, is the one the text names.
TEST(HopLimitLoop, EndsWithTheHopLimitOutcomeOnASmallStack) {
    for (int limit : {10, 1000, 100000}) {
        SCOPED_TRACE("hop limit " + std::to_string(limit));
        child_run::run(("hop limit " + std::to_string(limit)).c_str(), kLoopSeconds + 30, [limit] {
            fake::FakeServer e, a, b;
            Target from_e, from_a, from_b;
            refer_all(&e, &from_e);
            refer_all(&a, &from_a);
            refer_all(&b, &from_b);
            ASSERT_TRUE(e.start_tcp() && a.start_tcp() && b.start_tcp());
            from_e.set(referral_to(a.port(), "o=first"));
            from_a.set(referral_to(b.port(), "o=b"));
            const std::string to_a = referral_to(a.port(), "o=a");
            from_b.set(to_a);
            Handle ld(ldap_init("127.0.0.1", e.port()));
            ASSERT_NE(ld.get(), nullptr);
            set_int(ld, LDAP_OPT_REFHOPLIMIT, limit);

            LoopRun run{ld, {}};
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
            pthread_t th;
            ASSERT_EQ(pthread_create(&th, &attr, search_on_small_stack, &run), 0);
            pthread_attr_destroy(&attr);
            pthread_join(th, nullptr);

            EXPECT_LT(run.secs, kLoopSeconds) << "the search took " << run.secs << " s";
            EXPECT_EQ(run.out.rc, 0) << "after " << run.secs << " s";
            EXPECT_TRUE(run.out.dns.empty());
            EXPECT_EQ(run.out.code, 0);
            EXPECT_EQ(run.out.text, "Referral:\n" + to_a + "\n");
            EXPECT_EQ(searches(e), 1);
            EXPECT_EQ(searches(a), limit / 2);
            EXPECT_EQ(searches(b), limit / 2);
        });
    }
}

}  // namespace
