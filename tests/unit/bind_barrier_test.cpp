// The per-connection bind barrier against the scripted fake server: a
// BindRequest is written only once every earlier request has its final
// response, requests issued meanwhile wait for the BindResponse, and an
// abandoned or released row or a dead connection never leaves anyone waiting.
//
// Every blocking call runs in its own thread and is awaited with a generous
// limit; a call still blocked then fails the test, and the connection is
// killed so that the thread comes back instead of hanging the run.  The same
// happens on the way out of a case that failed an assertion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "ldap_abandon.h"
#include "ldap_bind.h"
#include "ldap_bind_barrier.h"
#include "ldap_connect.h"
#include "ldap_message.h"

using namespace enginetest;
using fake::Step;

namespace {

constexpr int kBindResponse = LDAP_RES_BIND;
constexpr int kAbandonRequest = LDAP_REQ_ABANDON;

class BindBarrierTest : public EngineFixture {
  protected:
    struct State {
        unsigned outstanding;
        int bind_msgid;
    };

    State state() {
        pthread_mutex_lock(&table()->mt_mutex);
        State s{table()->mt_outstanding, table()->mt_bind_msgid};
        pthread_mutex_unlock(&table()->mt_mutex);
        return s;
    }

    // Polls `pred` for up to `ms` milliseconds (by default far beyond what a
    // loaded machine needs).
    static bool eventually(const std::function<bool()> &pred, int ms = 60000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Ends every wait on the connection: collections see 81, barrier
    // waiters pass and fail their write.
    void kill() {
        if (ld_ != nullptr) ldap_conn_fail(conn());
        if (srv_) srv_->stop();
    }

    // Declared after a case's futures, so it runs before their destructors
    // wait for the threads, also when an assertion leaves the case early.
    struct Unblock {
        BindBarrierTest *t;
        ~Unblock() { t->kill(); }
    };

    // The call's result; a call still blocked after 60 s (far beyond what a
    // loaded machine needs) is a failure, and the connection is killed to
    // bring its thread back.
    int await(std::future<int> &f, const char *what) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << what << " still blocked after 60 s";
            kill();
            if (f.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
                std::fprintf(stderr, "%s cannot be woken; stopping the run\n", what);
                std::abort();
            }
        }
        return f.get();
    }

    // The requests the server has seen stay at `n` for a while.
    void stays_at(std::size_t n, const char *what) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(srv_->requests().size(), n) << what;
    }

    std::vector<int> optags() {
        std::vector<int> out;
        for (const std::string &r : srv_->requests()) out.push_back(fake::pdu_optag(r));
        return out;
    }

    std::future<int> bind_async() {
        return std::async(std::launch::async, [this] { return ldap_simple_bind_s(ld_, "cn=b", "pw"); });
    }
};

std::future<int> collect_async(LDAP *ld, int id) {
    return std::async(std::launch::async, [ld, id] {
        LDAPMessage *m = nullptr;
        int type = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &m);
        if (m != nullptr) ldap_msgfree(m);
        return type;
    });
}

// Search 1 is outstanding, the bind (id 2) waits, a search issued then (id 3)
// waits too.  The server answers search 1 at gate 1 and the bind at gate 2.
TEST_F(BindBarrierTest, BindGoesAloneAndLaterRequestsWaitForItsResponse) {
    enum Mode { kOwnerCollects, kNobodyCollects, kTimedOutReleasedOnFinal };
    struct Row {
        const char *name;
        Mode mode;
    } rows[] = {
        {"the search's owner collects it", kOwnerCollects},
        {"nobody collects the search, the bind's thread reads", kNobodyCollects},
        {"the search timed out and is released on its final response", kTimedOutReleasedOnFinal},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({Step{1, {fake::gate(1), fake::send(fake::entry(1, "cn=one")), fake::send(fake::search_done(1))}},
               Step{1, {fake::gate(2), fake::send(fake::result(2, kBindResponse, 0))}},
               Step{1, {fake::send(fake::search_done(3, 0, "three"))}}});
        std::future<int> owner, bind, later;
        Unblock unblock{this};
        ASSERT_EQ(send_request(ld_, "o=one"), 1);
        ASSERT_TRUE(srv_->wait_for_requests(1, 60000));
        if (r.mode == kOwnerCollects) owner = collect_async(ld_, 1);
        if (r.mode == kTimedOutReleasedOnFinal) {
            timeval tv = ms_tv(50);
            LDAPMessage *m = nullptr;
            ASSERT_EQ(ldap_result(ld_, 1, LDAP_MSG_ALL, &tv, &m), 0);
            ASSERT_EQ(ldap_msg_table_set_flags_along_chain(ld_, 1, LDAP_ROW_RELEASE_ON_FINAL), 0);
        }

        bind = bind_async();
        ASSERT_TRUE(eventually([&] { return state().bind_msgid == 2; }));
        later = std::async(std::launch::async, [this] {
            int rc = -1;
            int id = send_request(ld_, "o=three", &rc);
            if (id != 3) return id < 0 ? rc : -id;
            LDAPMessage *m = nullptr;
            int type = ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &m);
            std::string text;
            int code = type == LDAP_RES_SEARCH_RESULT ? result_code(m, &text) : -1;
            ldap_msgfree(m);
            return code == 0 && text == "three" ? 0 : 1000 + type;
        });
        stays_at(1, "bind or later search written while search 1 is outstanding");
        EXPECT_EQ(state().outstanding, 1u);

        srv_->open_gate(1);
        ASSERT_TRUE(srv_->wait_for_requests(2, 60000));
        stays_at(2, "later search written before the BindResponse");
        srv_->open_gate(2);

        EXPECT_EQ(await(bind, "bind"), LDAP_SUCCESS);
        EXPECT_EQ(await(later, "later search"), 0);
        if (r.mode == kOwnerCollects) {
            EXPECT_EQ(await(owner, "owner"), LDAP_RES_SEARCH_RESULT);
        }
        EXPECT_EQ(optags(), (std::vector<int>{kSearchRequest, LDAP_REQ_BIND, kSearchRequest}));

        if (r.mode == kNobodyCollects) {
            // What the bind's thread read was filed for the search's owner.
            LDAPMessage *m = nullptr;
            timeval tv = ms_tv(5000);
            ASSERT_EQ(ldap_result(ld_, 1, LDAP_MSG_ALL, &tv, &m), LDAP_RES_SEARCH_RESULT);
            EXPECT_EQ(entry_dn(m), "cn=one");
            ldap_msgfree(m);
        }
        if (r.mode == kTimedOutReleasedOnFinal) {
            EXPECT_EQ(row(1)->row_flags, 0);
        }
        State s = state();
        EXPECT_EQ(s.outstanding, 0u);
        EXPECT_EQ(s.bind_msgid, 0);
    }
}

// A waiting bind goes once the outstanding row is abandoned or released: its
// response will never be filed.  The server never answers the search.
TEST_F(BindBarrierTest, AbandonedOrReleasedRowLetsTheBindGo) {
    struct Row {
        const char *name;
        bool abandon;
    } rows[] = {{"abandoned", true}, {"released", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({Step{1, {}}}, [](const std::string &req) {
            std::vector<std::string> out;
            if (fake::pdu_optag(req) == LDAP_REQ_BIND)
                out.push_back(fake::result(fake::pdu_msgid(req), kBindResponse, 0));
            return out;
        });
        std::future<int> bind;
        Unblock unblock{this};
        ASSERT_EQ(send_request(ld_, "o=silent"), 1);
        ASSERT_TRUE(srv_->wait_for_requests(1, 60000));
        bind = bind_async();
        ASSERT_TRUE(eventually([&] { return state().bind_msgid == 2; }));
        stays_at(1, "bind written while the search is outstanding");

        if (r.abandon)
            EXPECT_EQ(ldap_abandon(ld_, 1), 0);
        else
            ldap_msg_table_release_msgid(table(), 1);
        EXPECT_EQ(await(bind, "bind"), LDAP_SUCCESS);

        std::vector<int> tags = optags();
        std::vector<int> want = {kSearchRequest, LDAP_REQ_BIND};
        if (r.abandon) {
            // The abandon and the bind may pass each other on the wire.
            ASSERT_EQ(tags.size(), 3u);
            EXPECT_EQ(tags[0], kSearchRequest);
            EXPECT_TRUE((tags[1] == kAbandonRequest && tags[2] == LDAP_REQ_BIND) ||
                        (tags[1] == LDAP_REQ_BIND && tags[2] == kAbandonRequest));
        } else {
            EXPECT_EQ(tags, want);
        }
        EXPECT_EQ(state().outstanding, 0u);
    }
}

// A connection that dies while a bind and a later request wait ends both
// waits with 81, whether the search's owner or the bind's thread is reading.
TEST_F(BindBarrierTest, DeadConnectionWakesEveryWaiter) {
    struct Row {
        const char *name;
        bool owner_collects;
    } rows[] = {{"the search's owner reads", true}, {"the bind's thread reads", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        start({Step{1, {fake::gate(1), fake::close_conn()}}});
        std::future<int> owner, bind, later;
        Unblock unblock{this};
        ASSERT_EQ(send_request(ld_, "o=doomed"), 1);
        ASSERT_TRUE(srv_->wait_for_requests(1, 60000));
        if (r.owner_collects) owner = collect_async(ld_, 1);
        bind = bind_async();
        ASSERT_TRUE(eventually([&] { return state().bind_msgid == 2; }));
        later = std::async(std::launch::async, [this] {
            int rc = -1;
            return send_request(ld_, "o=later", &rc) < 0 ? rc : 0;
        });
        stays_at(1, "request written while search 1 is outstanding");

        srv_->open_gate(1);
        EXPECT_EQ(await(bind, "bind"), LDAP_SERVER_DOWN);
        EXPECT_EQ(await(later, "later request"), LDAP_SERVER_DOWN);
        if (r.owner_collects) {
            EXPECT_EQ(await(owner, "owner"), -1);
        }
        EXPECT_TRUE(dead());
        EXPECT_EQ(srv_->requests().size(), 1u);
    }
}

// A bind with a time-out of its own stops waiting for an outstanding
// request when it runs out, gives up its claim and sends nothing; requests
// behind it go on.
TEST_F(BindBarrierTest, BindWaitEndsWithItsOwnTimeout) {
    start({Step{1, {}}, Step{1, {fake::send(fake::search_done(3))}}});
    ASSERT_EQ(send_request(ld_, "o=silent"), 1);
    ASSERT_TRUE(srv_->wait_for_requests(1, 60000));

    LDAPConn *lc = conn();
    int id = ldap_msg_table_get_next_msgid(lc->lc_table);
    ASSERT_EQ(id, 2);
    LDAPMessage *req = ldap_msginit(lc);
    BerElement *ber = ldap_alloc_ber(ld_, 0);
    ASSERT_NE(fber_printf(ber, "{it{is}}", id, LDAP_REQ_BIND, 3, "cn=b"), -1);
    req->lm_msgid = id;
    req->lm_msgtype = LDAP_REQ_BIND;
    req->lm_ber = ber;
    timeval tv = ms_tv(300);
    int recorded = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_msg_table_send_message(lc->lc_table, ld_, req, &recorded, &tv), LDAP_TIMEOUT);
    EXPECT_GE(seconds_since(t0), 0.25);
    EXPECT_EQ(recorded, 0);
    EXPECT_EQ(thread_error(ld_), LDAP_TIMEOUT);
    free_msg(req, 0);
    ldap_msg_table_release_msgid(lc->lc_table, id);
    EXPECT_EQ(state().bind_msgid, 0);

    std::future<int> later;
    Unblock unblock{this};
    later = std::async(std::launch::async, [this] {
        int rid = send_request(ld_, "o=after");
        LDAPMessage *m = nullptr;
        int type = rid > 0 ? ldap_result(ld_, rid, LDAP_MSG_ALL, nullptr, &m) : -1;
        ldap_msgfree(m);
        return type;
    });
    EXPECT_EQ(await(later, "request after the timed-out bind"), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(optags(), (std::vector<int>{kSearchRequest, kSearchRequest}));
}

}  // namespace
