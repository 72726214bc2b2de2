// Result retrieval against a scripted fake server: collection modes, time-outs
// and resumed PDUs, unsolicited notices, argument errors, referral settings
// and the referral call points.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "ldap_options.h"
#include "ldap_referrals.h"

using namespace enginetest;
using fake::Step;

namespace {

class ResultTest : public EngineFixture {};

// Entry, entry, done for message id 1.
std::vector<Step> search_script(int entries = 2) {
    std::vector<fake::Action> acts;
    for (int i = 0; i < entries; ++i) acts.push_back(fake::send(fake::entry(1, "cn=e" + std::to_string(i))));
    acts.push_back(fake::send(fake::search_done(1)));
    return {Step{1, acts}};
}

TEST_F(ResultTest, SingleModeHandsOutOneMessagePerCallAndReleasesRowAfterLast) {
    start(search_script());
    int id = send_request(ld_, "o=single");
    ASSERT_EQ(id, 1);
    ASSERT_TRUE(srv_->wait_for_requests(1, 60000));
    EXPECT_EQ(srv_->requests()[0], request_bytes(1, "o=single"));

    std::vector<LDAPMessage *> got;
    const int want[] = {LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_ENTRY, LDAP_RES_SEARCH_RESULT};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        LDAPMessage *m = nullptr;
        ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &m), want[i]);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->lm_msgid, id);
        EXPECT_TRUE(m->lm_flags & LDAP_MSG_SINGLE);
        EXPECT_EQ(ldap_count_messages(ld_, m), 1);
        EXPECT_EQ(thread_error(ld_), LDAP_SUCCESS);
        got.push_back(m);
    }
    EXPECT_EQ(entry_dn(got[0]), "cn=e0");
    EXPECT_EQ(entry_dn(got[1]), "cn=e1");
    EXPECT_EQ(result_code(got[2]), 0);
    // Everything handed out: a further call has nothing to collect.
    LDAPMessage *none = nullptr;
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &none), -1);
    EXPECT_EQ(thread_error(ld_), LDAP_LOCAL_ERROR);

    EXPECT_EQ(ldap_msgfree(got[1]), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(ldap_msgfree(got[0]), LDAP_RES_SEARCH_ENTRY);
    EXPECT_TRUE(row(id)->row_flags & LDAP_ROW_IN_USE);
    EXPECT_EQ(ldap_msgfree(got[2]), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(row(id)->row_flags, 0) << "row released with its last message";
}

TEST_F(ResultTest, WholeChainModeReturnsEveryResponseInArrivalOrder) {
    start(search_script(3));
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ldap_count_messages(ld_, res), 4);
    int i = 0;
    for (LDAPMessage *m = res; m->lm_chain != nullptr; m = m->lm_chain, ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m->lm_msgtype, LDAP_RES_SEARCH_ENTRY);
        EXPECT_EQ(entry_dn(m), "cn=e" + std::to_string(i));
    }
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(row(id)->row_flags, 0);
}

TEST_F(ResultTest, WholeChainTimeOutKeepsEntriesForTheNextCall) {
    start({Step{1,
                {fake::send(fake::entry(1, "cn=a")), fake::send(fake::entry(1, "cn=b")), fake::gate(1),
                 fake::send(fake::search_done(1))}}});
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    timeval tv = ms_tv(300);
    LDAPMessage *res = reinterpret_cast<LDAPMessage *>(0x1);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &res), 0);
    double took = seconds_since(t0);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(thread_error(ld_), LDAP_TIMEOUT);
    EXPECT_GE(took, 0.25) << "the wait ended before its time-out";
    EXPECT_FALSE(dead());

    srv_->open_gate(1);
    tv = ms_tv(5000);
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_SEARCH_RESULT);
    ASSERT_EQ(ldap_count_messages(ld_, res), 3);
    EXPECT_EQ(entry_dn(res), "cn=a");
    EXPECT_EQ(entry_dn(res->lm_chain), "cn=b");
    ldap_msgfree(res);
}

TEST_F(ResultTest, StalledPeerTimesOutAndConnectionStaysUsable) {
    struct Row {
        const char *name;
        int all;
        long ms;
    } rows[] = {
        {"single, 300 ms", LDAP_MSG_ONE, 300}, {"chain, 300 ms", LDAP_MSG_ALL, 300}, {"single, zero", LDAP_MSG_ONE, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({Step{1, {fake::gate(1), fake::send(fake::search_done(1))}}});
        int id = send_request(ld_);
        ASSERT_GT(id, 0);
        timeval tv = ms_tv(r.ms);
        LDAPMessage *res = nullptr;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ldap_result(ld_, id, r.all, &tv, &res), 0);
        double took = seconds_since(t0);
        EXPECT_EQ(thread_error(ld_), LDAP_TIMEOUT);
        EXPECT_GE(took, r.ms / 1000.0 * 0.8) << "the wait ended before its time-out";
        EXPECT_FALSE(dead());
        srv_->open_gate(1);
        ASSERT_EQ(ldap_result(ld_, id, r.all, nullptr, &res), LDAP_RES_SEARCH_RESULT);
        ldap_msgfree(res);
    }
}

// Responses for other ids wake the waiting reader early; the wait for its
// own id still ends with its time-out, not a whole time-out after the last
// of those wake-ups.  A helper keeps waking the reader, far more often than
// its time-out, for as long as the wait lasts: a wait that started afresh
// on every wake-up would outlast all of them.
TEST_F(ResultTest, TimeOutCountsFromTheCallNotFromEachWakeUp) {
    constexpr int kWakeUps = 1500;  // 30 s of wake-ups every 20 ms
    std::vector<fake::Action> acts;
    for (int g = 0; g < kWakeUps; ++g) {
        acts.push_back(fake::gate(100 + g));
        acts.push_back(fake::send(fake::entry(2, "cn=wake" + std::to_string(g))));
    }
    acts.push_back(fake::send(fake::search_done(1)));
    acts.push_back(fake::send(fake::search_done(2)));
    start({Step{2, acts}});
    int waited = send_request(ld_);
    int other = send_request(ld_);
    ASSERT_GT(waited, 0);
    ASSERT_GT(other, 0);

    std::atomic<bool> wait_over{false};
    std::atomic<int> opened{0};
    std::thread waker([&] {
        for (int g = 0; g < kWakeUps && !wait_over; ++g) {
            srv_->open_gate(100 + g);
            opened = g + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    timeval tv = ms_tv(1000);
    LDAPMessage *res = nullptr;
    int type = ldap_result(ld_, waited, LDAP_MSG_ALL, &tv, &res);
    wait_over = true;
    waker.join();
    EXPECT_EQ(type, 0);
    EXPECT_EQ(thread_error(ld_), LDAP_TIMEOUT);
    EXPECT_LT(opened.load(), kWakeUps) << "the wait lasted as long as the wake-ups came";

    for (int g = 0; g < kWakeUps; ++g) srv_->open_gate(100 + g);
    ASSERT_EQ(ldap_result(ld_, waited, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(res);
    ASSERT_EQ(ldap_result(ld_, other, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_count_messages(ld_, res), kWakeUps + 1);
    ldap_msgfree(res);
}

TEST_F(ResultTest, PduInterruptedByTimeOutIsResumedAndDecodes) {
    // A DN long enough for a long-form length inside the entry.
    const std::string dn = "cn=" + std::string(300, 'x');
    const std::string pdu = fake::entry(1, dn, {{"cn", {"v1", "v2"}}});
    struct Row {
        const char *name;
        std::size_t cut;
    } rows[] = {{"tag only", 1},
                {"tag and first length byte", 2},
                {"inside long-form length", 3},
                {"inside contents", pdu.size() / 2},
                {"all but the last byte", pdu.size() - 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({Step{1,
                    {fake::send(pdu.substr(0, r.cut)), fake::gate(1), fake::send(pdu.substr(r.cut)),
                     fake::send(fake::search_done(1))}}});
        int id = send_request(ld_);
        ASSERT_GT(id, 0);
        timeval tv = ms_tv(200);
        LDAPMessage *m = nullptr;
        EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &m), 0);
        EXPECT_EQ(thread_error(ld_), LDAP_TIMEOUT);
        EXPECT_NE(table()->mt_partial, nullptr) << "partial PDU kept";
        EXPECT_FALSE(dead());
        srv_->open_gate(1);
        tv = ms_tv(5000);
        ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &m), LDAP_RES_SEARCH_ENTRY);
        EXPECT_EQ(entry_dn(m), dn);
        ldap_msgfree(m);
        ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &m), LDAP_RES_SEARCH_RESULT);
        ldap_msgfree(m);
    }
}

TEST_F(ResultTest, BadMicrosecondsKillTheConnection) {
    start({Step{1, {fake::gate(1), fake::send(fake::search_done(1))}}});
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    timeval tv{0, 2000000};
    LDAPMessage *m = nullptr;
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &m), -1);
    EXPECT_EQ(thread_error(ld_), LDAP_SERVER_DOWN);
    EXPECT_TRUE(dead());
    // Dead for good: neither reads nor writes try again.
    tv = ms_tv(100);
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &m), -1);
    EXPECT_EQ(thread_error(ld_), LDAP_SERVER_DOWN);
    int rc = 0;
    EXPECT_EQ(send_request(ld_, "o=again", &rc), -1);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    ASSERT_TRUE(srv_->wait_for_requests(1, 60000));
    EXPECT_EQ(srv_->requests().size(), 1u);
    EXPECT_EQ(srv_->accepted(), 1);
}

TEST_F(ResultTest, NoticeOfDisconnectionEndsTheWaitWithItsCodeAndText) {
    start({Step{1, {fake::send(fake::notice_of_disconnection(2, "server going down"))}}});
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    LDAPMessage *m = nullptr;
    timeval tv = ms_tv(5000);
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &m), -1);
    EXPECT_EQ(m, nullptr);
    std::string text;
    EXPECT_EQ(thread_error(ld_, &text), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(text, "server going down");
    EXPECT_EQ(row(0)->row_head, nullptr) << "notice is not filed";
    EXPECT_EQ(row(id)->row_head, nullptr);
}

// Notifications other than the notice of disconnection are advisory: the
// waiting caller still gets its own response.
TEST_F(ResultTest, AdvisoryNotificationIsSkippedAndTheWaitGoesOn) {
    const std::string advisory =
        fake::result(0, LDAP_RES_EXTENDED, 0, "", "just so you know", fake::tlv(0x8A, "1.3.6.1.4.1.99999.1"));
    start({Step{1, {fake::send(advisory), fake::send(fake::entry(1, "cn=a")), fake::send(fake::search_done(1))}}});
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    LDAPMessage *m = nullptr;
    timeval tv = ms_tv(5000);
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(entry_dn(m), "cn=a");  // the whole chain, entry first
    EXPECT_EQ(thread_error(ld_), LDAP_SUCCESS);
    EXPECT_FALSE(dead());
    ldap_msgfree(m);
}

// After a notice of disconnection the connection is dead even when the
// server keeps its socket open: the next request fails at once instead of
// being written and waiting out its time-out.  The notice's own code is
// recorded; a notice without a code still means the server is gone (81),
// and a code no result can have (negative) is a decoding error.
TEST_F(ResultTest, NoticeOfDisconnectionKillsTheConnection) {
    const struct {
        int notice_code;
        int recorded;
    } cases[] = {
        {LDAP_PROTOCOL_ERROR, LDAP_PROTOCOL_ERROR},
        {LDAP_UNAVAILABLE, LDAP_UNAVAILABLE},
        {0, LDAP_SERVER_DOWN},
        {-16777216, LDAP_DECODING_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.notice_code);
        start({Step{1, {fake::send(fake::notice_of_disconnection(c.notice_code, "bye"))}}});
        int id = send_request(ld_);
        ASSERT_GT(id, 0);
        LDAPMessage *m = nullptr;
        timeval tv = ms_tv(5000);
        EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &m), -1);
        std::string text;
        EXPECT_EQ(thread_error(ld_, &text), c.recorded);
        EXPECT_EQ(text, "bye");
        EXPECT_TRUE(dead());
        int rc = 0;
        EXPECT_EQ(send_request(ld_, "o=next", &rc), -1);
        EXPECT_EQ(rc, LDAP_SERVER_DOWN);
        EXPECT_EQ(srv_->requests().size(), 1u) << "nothing more is written";
    }
}

TEST_F(ResultTest, ArgumentAndRowErrors) {
    start({});
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    // A row claimed by another thread.
    int other = send_request(ld_);
    ASSERT_GT(other, 0);
    row(other)->row_owner = pthread_self() + 1;

    LDAPMessage *m = nullptr;
    struct Row {
        const char *name;
        int msgid;
        int all;
        LDAPMessage **res;
        int code;
    } rows[] = {
        {"msgid below -1", -2, LDAP_MSG_ONE, &m, LDAP_PARAM_ERROR},
        {"no result pointer", id, LDAP_MSG_ONE, nullptr, LDAP_PARAM_ERROR},
        {"id beyond the table", 100000, LDAP_MSG_ONE, &m, LDAP_PARAM_ERROR},
        {"id never sent", 200, LDAP_MSG_ONE, &m, LDAP_LOCAL_ERROR},
        {"id 0 with all", 0, LDAP_MSG_ALL, &m, LDAP_LOCAL_ERROR},
        {"row of another thread", other, LDAP_MSG_ONE, &m, LDAP_LOCAL_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        timeval tv = ms_tv(50);
        EXPECT_EQ(ldap_result(ld_, r.msgid, r.all, &tv, r.res), -1);
        EXPECT_EQ(thread_error(ld_), r.code);
    }
    EXPECT_EQ(ldap_result(nullptr, id, LDAP_MSG_ONE, nullptr, &m), -1);
    row(other)->row_owner = 0;
}

TEST_F(ResultTest, AnyIdTakesOnlyTheCallersRows) {
    start({Step{2, {fake::send(fake::search_done(2)), fake::send(fake::search_done(1))}}});
    int a = send_request(ld_);
    int b = send_request(ld_);
    ASSERT_EQ(a, 1);
    ASSERT_EQ(b, 2);
    LDAPMessage *m = nullptr;
    timeval tv = ms_tv(5000);
    // The first unowned row is claimed; its response arrives second.
    ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, &tv, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(m->lm_msgid, 1);
    ldap_msgfree(m);
    ASSERT_EQ(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, &tv, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(m->lm_msgid, 2);
    ldap_msgfree(m);
    EXPECT_EQ(ldap_result(ld_, LDAP_RES_ANY, LDAP_MSG_ALL, &tv, &m), -1);
    EXPECT_EQ(thread_error(ld_), LDAP_PARAM_ERROR);
}

// Final responses and references go through look_for_referrals while
// chasing is on; entries never do.  The setting in force at the first
// collection of a request stays with it: chased, the reference (to a closed
// loopback port) is not handed out.
TEST_F(ResultTest, ReferralSettingsAreCapturedAtFirstCollection) {
    struct Row {
        const char *name;
        int chase_at_first;  // option 2 before the first collection
        int chase_later;     // option 2 after it
        unsigned long lookups;
    } rows[] = {{"on, stays on", 1, 0, 2}, {"off, stays off", 0, 1, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({Step{1,
                    {fake::send(fake::entry(1, "cn=a")), fake::send(fake::reference(1, {"ldap://127.0.0.1:1/o=x"})),
                     fake::send(fake::search_done(1))}}});
        ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRALS, r.chase_at_first ? LDAP_OPT_ON : LDAP_OPT_OFF), 0);
        int id = send_request(ld_);
        ASSERT_GT(id, 0);
        unsigned long before = ldap_referral_call_count(LDAP_REFCALL_LOOK);
        LDAPMessage *m = nullptr;
        ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &m), LDAP_RES_SEARCH_ENTRY);
        ldap_msgfree(m);
        EXPECT_TRUE(row(id)->row_flags & LDAP_ROW_REFSET);
        EXPECT_EQ(row(id)->row_hoplimit, 10);
        ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_REFERRALS, r.chase_later ? LDAP_OPT_ON : LDAP_OPT_OFF), 0);
        if (!r.chase_at_first) {
            ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &m), LDAP_RES_SEARCH_REFERENCE);
            ldap_msgfree(m);
        }
        ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &m), LDAP_RES_SEARCH_RESULT);
        ldap_msgfree(m);
        EXPECT_EQ(ldap_referral_call_count(LDAP_REFCALL_LOOK) - before, r.lookups);
    }
}

// A row whose referral is followed in a child row collects the child's
// responses through the merge call point.
TEST_F(ResultTest, ChildRowResponsesAreMergedIntoTheParent) {
    start({Step{2, {fake::send(fake::entry(2, "cn=child")), fake::send(fake::search_done(2))}}});
    int parent = send_request(ld_);
    int child = send_request(ld_);
    ASSERT_EQ(parent, 1);
    ASSERT_EQ(child, 2);
    auto *down = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
    auto *up = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
    *down = {table(), child, nullptr, nullptr};
    *up = {table(), parent, nullptr, nullptr};
    row(parent)->row_child = down;
    row(child)->row_parent = up;
    row(child)->row_owner = pthread_self();

    unsigned long before = ldap_referral_call_count(LDAP_REFCALL_MERGE);
    LDAPMessage *m = nullptr;
    timeval tv = ms_tv(5000);
    ASSERT_EQ(ldap_result(ld_, parent, LDAP_MSG_ONE, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(entry_dn(m), "cn=child");
    EXPECT_EQ(ldap_referral_call_count(LDAP_REFCALL_MERGE) - before, 1u);
    // Moved from the child row into the parent's, under the parent's id.
    EXPECT_EQ(row(child)->row_head, nullptr);
    EXPECT_EQ(m->lm_msgid, parent);
    ldap_msgfree(m);
    ASSERT_EQ(ldap_result(ld_, parent, LDAP_MSG_ONE, &tv, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_referral_call_count(LDAP_REFCALL_MERGE) - before, 2u);
    EXPECT_EQ(m->lm_msgid, parent);
    ldap_msgfree(m);
    // The finished child row was released when its last response was taken.
    EXPECT_EQ(row(child)->row_flags, 0);
}

// A chain of two referrals: the last row's responses are lifted link by link
// into the row asked for.
TEST_F(ResultTest, ResponsesOfAChainOfChildRowsReachTheTopRow) {
    start({Step{3, {fake::send(fake::entry(3, "cn=grandchild")), fake::send(fake::search_done(3))}}});
    int ids[3];
    for (int &id : ids) ASSERT_GT(id = send_request(ld_), 0);
    for (int i = 0; i < 2; ++i) {
        auto *down = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
        auto *up = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
        *down = {table(), ids[i + 1], nullptr, nullptr};
        *up = {table(), ids[i], nullptr, nullptr};
        row(ids[i])->row_child = down;
        row(ids[i + 1])->row_parent = up;
        row(ids[i + 1])->row_owner = pthread_self();
    }

    unsigned long before = ldap_referral_call_count(LDAP_REFCALL_MERGE);
    LDAPMessage *m = nullptr;
    timeval tv = ms_tv(5000);
    ASSERT_EQ(ldap_result(ld_, ids[0], LDAP_MSG_ONE, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(entry_dn(m), "cn=grandchild");
    EXPECT_EQ(ldap_referral_call_count(LDAP_REFCALL_MERGE) - before, 2u);  // one merge per link
    EXPECT_EQ(m->lm_msgid, ids[0]);                                        // now a response of the row asked for
    ldap_msgfree(m);
    ASSERT_EQ(ldap_result(ld_, ids[0], LDAP_MSG_ONE, &tv, &m), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(m);
    EXPECT_EQ(row(ids[2])->row_flags, 0);
}

// A child row that cannot be collected (its id was never given out) is cut
// off, and the row asked for collects its own responses instead of
// following the broken link again.
TEST_F(ResultTest, BrokenChildLinkIsCutAndTheRowCollectsItsOwn) {
    start({Step{1, {fake::send(fake::entry(1, "cn=own")), fake::send(fake::search_done(1))}}});
    int id = send_request(ld_);
    ASSERT_EQ(id, 1);
    auto *down = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
    *down = {table(), 7, nullptr, nullptr};
    row(id)->row_child = down;

    LDAPMessage *m = nullptr;
    timeval tv = ms_tv(5000);
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, &tv, &m), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(entry_dn(m), "cn=own");
    EXPECT_EQ(row(id)->row_child, nullptr);
    ldap_msgfree(m);
}

// A finished row that still holds a result or referral text hands it out as
// its final response.
TEST_F(ResultTest, FinishedRowDeliversHeldResultOrReferralOutcome) {
    start({Step{1, {fake::send(fake::search_done(1))}}});
    int id = send_request(ld_);
    ASSERT_GT(id, 0);
    LDAPMessage *done = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &done), LDAP_RES_SEARCH_RESULT);

    // Referral text left over: a response built from the request.
    row(id)->row_referrals = strdup("Referral:\nldap://down.example/\n");
    unsigned long before = ldap_referral_call_count(LDAP_REFCALL_RETURN_ERROR);
    LDAPMessage *m = nullptr;
    int msgid = id;
    ASSERT_EQ(ldap_msg_table_get_message(ld_, table(), &msgid, nullptr, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ldap_referral_call_count(LDAP_REFCALL_RETURN_ERROR) - before, 1u);
    std::string text;
    EXPECT_EQ(result_code(m, &text), 0);
    EXPECT_EQ(text, "Referral:\nldap://down.example/\n");
    EXPECT_EQ(m->lm_msgid, id);
    EXPECT_EQ(row(id)->row_referrals, nullptr);
    EXPECT_EQ(row(id)->row_tail, m);

    // A held result alone is handed out itself.
    LDAPMessage *held = ldap_msginit(conn());
    held->lm_msgid = id;
    held->lm_msgtype = LDAP_RES_SEARCH_RESULT;
    row(id)->row_held_result = held;
    LDAPMessage *h = nullptr;
    ASSERT_EQ(ldap_msg_table_get_message(ld_, table(), &msgid, nullptr, &h), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(h, held);
    EXPECT_EQ(row(id)->row_held_result, nullptr);

    // Nothing at all left: a parameter error.
    EXPECT_EQ(ldap_msg_table_get_message(ld_, table(), &msgid, nullptr, &h), -1);
    EXPECT_EQ(thread_error(ld_), LDAP_PARAM_ERROR);
    // The chain (done, built, held) goes with the row.
    EXPECT_EQ(ldap_msgfree(done), LDAP_RES_SEARCH_RESULT);
}

}  // namespace
