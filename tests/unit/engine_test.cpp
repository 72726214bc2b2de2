// The request/response engine under load and failure: threads sharing one
// handle and socket, peers that close, reset or send garbage, and unbind
// while a collection waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "ldap_message.h"
#include "ldap_search.h"

using namespace enginetest;
using fake::Step;

namespace {

class EngineTest : public EngineFixture {};

constexpr int kEntriesPerRequest = 3;

// Answers a request for "o=<tag>" with entries "cn=<tag>-<i>" and a done
// response carrying the tag as its text; replies to different requests are
// interleaved PDU by PDU by the server.
std::vector<std::string> echo_entries(const std::string &req) {
    int id = fake::pdu_msgid(req);
    // The DN is the first string after the operation header.
    std::string tag = "?";
    std::size_t at = req.find("o=");
    if (at != std::string::npos && at >= 1) {
        std::size_t len = static_cast<unsigned char>(req[at - 1]);
        tag = req.substr(at + 2, len - 2);
    }
    std::vector<std::string> out;
    for (int i = 0; i < kEntriesPerRequest; ++i) out.push_back(fake::entry(id, "cn=" + tag + "-" + std::to_string(i)));
    out.push_back(fake::search_done(id, 0, tag));
    return out;
}

// One thread's work: `rounds` times, two requests outstanding at once, one
// collected whole, the other one message at a time.  Returns a description
// of the first mismatch, or "".
std::string client_rounds(LDAP *ld, int thread_no, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        std::string tag_a = std::to_string(thread_no) + "a" + std::to_string(r);
        std::string tag_b = std::to_string(thread_no) + "b" + std::to_string(r);
        int a = send_request(ld, "o=" + tag_a);
        int b = send_request(ld, "o=" + tag_b);
        if (a < 0 || b < 0) return "send failed";

        LDAPMessage *chain = nullptr;
        int rc = ldap_result(ld, b, LDAP_MSG_ALL, nullptr, &chain);
        if (rc != LDAP_RES_SEARCH_RESULT) return "chain rc " + std::to_string(rc);
        int i = 0;
        for (LDAPMessage *m = chain; m != nullptr; m = m->lm_chain, ++i) {
            if (m->lm_msgid != b) return "foreign message in chain";
            if (m->lm_chain == nullptr) {
                std::string text;
                if (i != kEntriesPerRequest || result_code(m, &text) != 0 || text != tag_b) return "bad done";
            } else if (entry_dn(m) != "cn=" + tag_b + "-" + std::to_string(i)) {
                return "entry out of order: " + entry_dn(m);
            }
        }
        ldap_msgfree(chain);

        for (int k = 0; k <= kEntriesPerRequest; ++k) {
            LDAPMessage *m = nullptr;
            rc = ldap_result(ld, a, LDAP_MSG_ONE, nullptr, &m);
            int want = k < kEntriesPerRequest ? LDAP_RES_SEARCH_ENTRY : LDAP_RES_SEARCH_RESULT;
            if (rc != want || m == nullptr || m->lm_msgid != a) return "single rc " + std::to_string(rc);
            if (k < kEntriesPerRequest && entry_dn(m) != "cn=" + tag_a + "-" + std::to_string(k))
                return "single out of order: " + entry_dn(m);
            ldap_msgfree(m);
        }
    }
    return "";
}

TEST_F(EngineTest, ThreadsSharingOneSocketEachReceiveTheirOwnResponses) {
    struct Row {
        const char *name;
        int threads;
        int rounds;
        bool unix_socket;
    } rows[] = {{"2 threads", 2, 30, false}, {"16 threads", 16, 20, false}, {"4 threads, unix socket", 4, 20, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({}, echo_entries, r.unix_socket);
        std::vector<std::string> errors(static_cast<std::size_t>(r.threads));
        std::vector<std::thread> pool;
        for (int t = 0; t < r.threads; ++t)
            pool.emplace_back([&, t] { errors[static_cast<std::size_t>(t)] = client_rounds(ld_, t, r.rounds); });
        for (auto &th : pool) th.join();
        for (int t = 0; t < r.threads; ++t) EXPECT_EQ(errors[static_cast<std::size_t>(t)], "") << "thread " << t;
        EXPECT_EQ(srv_->requests().size(), static_cast<std::size_t>(r.threads * r.rounds * 2));
        EXPECT_EQ(table()->mt_free_rows, table()->mt_size) << "every row released";
        EXPECT_FALSE(dead());
    }
}

// Every collection waiting on a connection ends with 81 when the peer fails;
// the connection is dead and is never opened again.
TEST_F(EngineTest, PeerFailureEndsEveryWaitingCallWithServerDown) {
    const std::string entry = fake::entry(1, "cn=" + std::string(200, 'z'));
    struct Row {
        const char *name;
        std::vector<fake::Action> actions;
    } rows[] = {
        {"close at once", {fake::close_conn()}},
        {"close mid-PDU", {fake::send(entry.substr(0, entry.size() / 2)), fake::close_conn()}},
        {"reset", {fake::send(entry.substr(0, 10)), fake::reset_conn()}},
        {"not a SEQUENCE",
         {fake::send("\x04\x03"
                     "abc")}},
        {"no message id", {fake::send("\x30\x03\x04\x01x")}},
        {"multi-byte tag", {fake::send(std::string("\x3f\x81\x01\x00", 4))}},
        {"five length octets", {fake::send(std::string("\x30\x85\x00\x00\x00\x00\x05", 7))}},
        {"zero length", {fake::send(std::string("\x30\x00", 2))}},
    };
    constexpr int kWaiters = 3;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({Step{kWaiters, r.actions}});
        int ids[kWaiters];
        for (int &id : ids) ASSERT_GT(id = send_request(ld_), 0);
        std::atomic<int> results[kWaiters];
        std::atomic<int> codes[kWaiters];
        std::vector<std::thread> pool;
        for (int t = 0; t < kWaiters; ++t)
            pool.emplace_back([&, t] {
                LDAPMessage *m = nullptr;
                results[t] = ldap_result(ld_, ids[t], t == 0 ? LDAP_MSG_ONE : LDAP_MSG_ALL, nullptr, &m);
                codes[t] = thread_error(ld_);
            });
        for (auto &th : pool) th.join();
        for (int t = 0; t < kWaiters; ++t) {
            EXPECT_EQ(results[t], -1) << "waiter " << t;
            EXPECT_EQ(codes[t], LDAP_SERVER_DOWN) << "waiter " << t;
        }
        EXPECT_TRUE(dead());
        EXPECT_EQ(table()->mt_partial, nullptr) << "incomplete PDU released";
        int rc = 0;
        EXPECT_EQ(send_request(ld_, "o=after", &rc), -1);
        EXPECT_EQ(rc, LDAP_SERVER_DOWN);
        EXPECT_EQ(srv_->accepted(), 1) << "nothing reopened";
    }
}

// Responses filed before the peer failed stay collectable.
TEST_F(EngineTest, ResponsesFiledBeforeFailureStayCollectable) {
    start({Step{2,
                {fake::send(fake::entry(2, "cn=early")), fake::send(fake::search_done(2)),
                 fake::send(fake::entry(1, "cn=x").substr(0, 5)), fake::close_conn()}}});
    int a = send_request(ld_);
    int b = send_request(ld_);
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    LDAPMessage *m = nullptr;
    EXPECT_EQ(ldap_result(ld_, a, LDAP_MSG_ALL, nullptr, &m), -1);
    EXPECT_EQ(thread_error(ld_), LDAP_SERVER_DOWN);
    EXPECT_TRUE(dead());
    ASSERT_EQ(ldap_result(ld_, b, LDAP_MSG_ALL, nullptr, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(entry_dn(m), "cn=early");
    ldap_msgfree(m);
}

// Seconds a ldap_search_st with `ms` of time-out took, its code in *rc.
double timed_search(LDAP *ld, long ms, int *rc) {
    timeval tv = ms_tv(ms);
    LDAPMessage *res = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    *rc = ldap_search_st(ld, "o=t", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
    double took = seconds_since(t0);
    ldap_msgfree(res);
    return took;
}

// Many threads waiting on one connection of a server that never answers:
// each call ends with its own time-out, whether it was the one reading the
// socket or one waiting for that reader, not after the waits of the
// threads before it.
TEST_F(EngineTest, EveryWaiterOnAStalledServerEndsWithItsOwnTimeOut) {
    start({});  // reads every request, answers none
    constexpr int kThreads = 16;
    std::vector<int> codes(kThreads, -1);
    std::vector<double> took(kThreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) pool.emplace_back([&, t] { took[t] = timed_search(ld_, 3000, &codes[t]); });
    for (auto &th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(codes[t], LDAP_TIMEOUT) << "thread " << t;
        EXPECT_LT(took[t], 3.0 + 4.0) << "thread " << t;
    }
    EXPECT_FALSE(dead());
}

// Short time-outs from many threads on one connection of a slow server,
// whose large responses trickle in: a call may time out in the middle of
// a PDU (the next reader resumes it), but none outlasts its time-out by
// more than a margin, neither waiting for data nor for another reader.
TEST_F(EngineTest, ShortTimeOutsOnASlowServerAreKept) {
    const std::string big(8000, 'v');
    srv_ = std::make_unique<fake::FakeServer>();
    srv_->trickle(64, 2);
    srv_->responder([&](const std::string &req) {
        int id = fake::pdu_msgid(req);
        return std::vector<std::string>{fake::entry(id, "cn=big", {{"description", {big}}}), fake::search_done(id)};
    });
    ASSERT_TRUE(srv_->start_tcp());
    ld_ = ldap_init("127.0.0.1", srv_->port());
    ASSERT_NE(ld_, nullptr);

    constexpr int kThreads = 12;
    std::vector<double> worst(kThreads, 0);
    std::vector<int> calls(kThreads, 0);
    std::vector<std::thread> pool;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([&, t] {
            std::minstd_rand pick(static_cast<unsigned>(t) + 1);
            while (std::chrono::steady_clock::now() < until) {
                long ms = 1 + static_cast<long>(pick() % 50);
                int rc = -1;
                double over = timed_search(ld_, ms, &rc) - ms / 1000.0;
                worst[t] = std::max(worst[t], over);
                ++calls[t];
                if (rc != LDAP_TIMEOUT && rc != LDAP_SUCCESS) ADD_FAILURE() << "thread " << t << ": code " << rc;
            }
        });
    for (auto &th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_LT(worst[t], 1.0) << "thread " << t << " after " << calls[t] << " calls";
    EXPECT_FALSE(dead());
}

// ldap_unbind waits for a collection without time-out; the response chain,
// still linked to its row, is released once, with the handle.
TEST_F(EngineTest, UnbindWaitsForCollectionInProgress) {
    start({Step{1, {fake::gate(1), fake::send(fake::entry(1, "cn=late")), fake::send(fake::search_done(1))}}});
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(srv_->wait_for_requests(1, 60000));

    LDAP *ld = ld_;
    ld_ = nullptr;  // released by the unbind below
    std::atomic<int> collected{0};
    std::atomic<bool> result_done{false}, unbind_done{false};
    std::thread reader([&] {
        LDAPMessage *m = nullptr;
        collected = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &m);
        result_done = true;
    });
    // Reads a handle field that the bracket updates atomically.
    auto field = [ld](int LDAP::*f) { return std::atomic_ref<int>(ld->*f).load(); };
    // The reader's collection must be running before unbind starts (else
    // unbind would refuse it instead of waiting for it); the gate keeps it
    // running for as long as the test needs.
    while (field(&LDAP::ld_operations) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread unbinder([&] {
        EXPECT_EQ(ldap_unbind(ld), 0);
        unbind_done = true;
    });
    // Unbind is started and must still be waiting.
    while (field(&LDAP::ld_unbind_started) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(unbind_done);
    EXPECT_FALSE(result_done);
    srv_->open_gate(1);
    reader.join();
    unbinder.join();
    // The collection completed on a live handle (ASan would see a release
    // under it); whether unbind or the reader's own return comes first after
    // the operation ends is up to the scheduler.
    EXPECT_EQ(collected, LDAP_RES_SEARCH_RESULT);
}

// A synchronous search whose results arrive while ldap_unbind waits ends
// with its true outcome (its last step is no new operation to refuse), and
// its chain can be given back while the unbind still waits (here for an
// operation this thread keeps running).
TEST_F(EngineTest, SearchCompletingWhileUnbindWaitsKeepsItsOutcome) {
    start({Step{1, {fake::gate(1), fake::send(fake::entry(1, "cn=late")), fake::send(fake::search_done(1))}}});
    LDAP *ld = ld_;
    ld_ = nullptr;  // released by the unbind below
    auto field = [ld](int LDAP::*f) {
        pthread_mutex_lock(&ld->ld_mutex);
        int v = ld->*f;
        pthread_mutex_unlock(&ld->ld_mutex);
        return v;
    };
    ASSERT_EQ(ldap_start_operation(ld), 0);  // holds the unbind back until the end

    int search_rc = -1, freed = -1;
    std::vector<int> types;
    std::thread searcher([&] {
        LDAPMessage *res = nullptr;
        timeval tv{60, 0};
        search_rc = ldap_search_st(ld, "o=test", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
        for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain) types.push_back(m->lm_msgtype);
        freed = ldap_msgfree(res);
    });
    ASSERT_TRUE(srv_->wait_for_requests(1, 60000));
    std::atomic<bool> unbind_done{false};
    std::thread unbinder([&] {
        EXPECT_EQ(ldap_unbind(ld), 0);
        unbind_done = true;
    });
    while (field(&LDAP::ld_unbind_started) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    srv_->open_gate(1);
    searcher.join();
    EXPECT_EQ(search_rc, 0);
    EXPECT_EQ(types, (std::vector<int>{LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT}));
    EXPECT_EQ(freed, LDAP_RES_SEARCH_RESULT);
    EXPECT_FALSE(unbind_done);
    ldap_end_operation(ld);
    unbinder.join();
}

// A peer that stops reading: a request too large for the socket buffers
// cannot be written within its time-out, and the connection is given up.
TEST_F(EngineTest, PeerThatStopsReadingFailsTheWrite) {
    start({Step{0, {fake::stop_reading()}}});
    const std::string huge(48u << 20, 'h');
    LDAPConn *lc = conn();
    int id = ldap_msg_table_get_next_msgid(lc->lc_table);
    ASSERT_GT(id, 0);
    LDAPMessage *req = ldap_msginit(lc);
    req->lm_msgid = id;
    req->lm_msgtype = kSearchRequest;
    req->lm_ber = ldap_alloc_ber(ld_, 0);
    ASSERT_EQ(fber_printf(req->lm_ber, "{it{s}}", id, kSearchRequest, huge.c_str()), 0);
    int recorded = 0;
    timeval tv = ms_tv(300);
    EXPECT_EQ(ldap_msg_table_send_message(lc->lc_table, ld_, req, &recorded, &tv), LDAP_SERVER_DOWN);
    EXPECT_EQ(recorded, 1);
    EXPECT_TRUE(dead());
    LDAPMessage *m = nullptr;
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &m), -1);
    EXPECT_EQ(thread_error(ld_), LDAP_SERVER_DOWN);
    EXPECT_TRUE(srv_->requests().empty());
    ldap_msg_table_release_msgid(lc->lc_table, id);
}

// The fake server itself: request PDUs are recorded whole and exactly, even
// when several arrive in one segment.
TEST_F(EngineTest, FakeServerRecordsExactRequestBytes) {
    start({Step{
        3, {fake::send(fake::search_done(1)), fake::send(fake::search_done(2)), fake::send(fake::search_done(3))}}});
    const std::string dns[] = {"o=one", "o=" + std::string(400, 'L'), "o=three"};
    for (const auto &dn : dns) ASSERT_GT(send_request(ld_, dn), 0);
    ASSERT_TRUE(srv_->wait_for_requests(3, 60000));
    auto got = srv_->requests();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[static_cast<std::size_t>(i)], request_bytes(i + 1, dns[i]));
        EXPECT_EQ(fake::pdu_msgid(got[static_cast<std::size_t>(i)]), i + 1);
        EXPECT_EQ(fake::pdu_optag(got[static_cast<std::size_t>(i)]), kSearchRequest);
    }
}

}  // namespace
