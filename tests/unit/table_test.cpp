// Message table: id allocation and growth, filing, the queue, row claiming,
// referral links, release, and several threads filing and collecting at once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ber.h"
#include "ldap_lock.h"
#include "ldap_queue.h"
#include "ldap_request.h"
#include "msgtable_fixture.h"

namespace {

constexpr int E = LDAP_RES_SEARCH_ENTRY;
constexpr int D = LDAP_RES_SEARCH_RESULT;

// Runs `fn` on another thread and waits for it.
template <class F>
void on_other_thread(F fn) {
    std::thread t(fn);
    t.join();
}

TEST(TableTest, IdsGrowAndWrap) {
    FakeHandle h(8);
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), i);
    EXPECT_EQ(h.table->mt_size, 8u);
    // Only row 0 is left free: grow before giving out the eighth id.
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), 8);
    EXPECT_EQ(h.table->mt_size, 264u);
    EXPECT_EQ(h.table->mt_free_rows, 256u);

    // Ids the table never gave out, or out of range, are ignored on release.
    for (int bad : {-1, 0, 100, 264, 70000}) {
        SCOPED_TRACE("release " + std::to_string(bad));
        ldap_msg_table_release_msgid(h.table, bad);
        EXPECT_EQ(h.table->mt_free_rows, 256u);
    }
    ldap_msg_table_release_msgid(nullptr, 1);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(nullptr), -1);
}

TEST(TableTest, IdsWrapAroundToReleasedRows) {
    FakeHandle h(8);
    for (int i = 1; i <= 6; ++i) ASSERT_EQ(ldap_msg_table_get_next_msgid(h.table), i);
    for (int i = 1; i <= 5; ++i) ldap_msg_table_release_msgid(h.table, i);
    // Released ids behind the last one wait until the search wraps.
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), 7);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), 1);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), 2);
    EXPECT_EQ(h.table->mt_size, 8u);
}

TEST(TableTest, LastIdIsReusedWhenItIsTheOnlyFreeRow) {
    FakeHandle h(8);
    for (int i = 1; i <= 7; ++i) ASSERT_EQ(ldap_msg_table_get_next_msgid(h.table), i);
    ldap_msg_table_release_msgid(h.table, 1);
    ASSERT_EQ(ldap_msg_table_get_next_msgid(h.table), 1);  // wraps; last id is now 1
    ldap_msg_table_release_msgid(h.table, 1);
    // Rows 0 and 1 free (no growth); the wrapped search includes the last id.
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), 1);
    EXPECT_EQ(h.table->mt_size, 8u);
}

TEST(TableTest, GrowthStopsAtMaximum) {
    FakeHandle h(static_cast<int>(LDAP_MAX_TBL_SIZE) - 256);
    int last = 0, id;
    while ((id = ldap_msg_table_get_next_msgid(h.table)) > 0) last = id;
    EXPECT_EQ(h.table->mt_size, LDAP_MAX_TBL_SIZE);
    EXPECT_EQ(last, 65535);
    EXPECT_EQ(h.table->mt_free_rows, 1u);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), -1);
    ldap_msg_table_release_msgid(h.table, 40000);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), 40000);
}

// Rows have storage only around the ids in use: cycling through the whole
// table many times keeps a few chunks, a long-running request keeps its row
// (and its chunk) while the ids move past it, and a response for an id whose
// row has no storage is refused without creating any.
TEST(TableTest, RowStorageFollowsIdsInUse) {
    FakeHandle h(LDAP_DEFAULT_TBL_ROWS);
    auto stored_chunks = [&] {
        int n = 0;
        for (unsigned i = 0; i < h.table->mt_size; i += LDAP_ROW_CHUNK)
            n += ldap_msg_table_stored_row(h.table, i) != nullptr;
        return n;
    };
    EXPECT_EQ(stored_chunks(), 1);
    const int held = h.start_request();
    ASSERT_EQ(held, 1);
    for (int i = 0; i < 3 * LDAP_DEFAULT_TBL_ROWS; ++i) {
        int id = h.start_request();
        ASSERT_GT(id, 1) << "the held id is never handed out again";
        ldap_msg_table_release_msgid(h.table, id);
    }
    EXPECT_LE(stored_chunks(), 3);
    EXPECT_EQ(h.table->mt_size, static_cast<unsigned>(LDAP_DEFAULT_TBL_ROWS)) << "the logical size is unchanged";
    EXPECT_EQ(h.table->mt_free_rows, h.table->mt_size - 1);
    EXPECT_NE(h.row(held).row_request, nullptr);
    EXPECT_NE(h.file(held, {D})[0], nullptr);

    const unsigned unused = h.table->mt_size - 1;
    ASSERT_EQ(ldap_msg_table_stored_row(h.table, unused), nullptr);
    EXPECT_EQ(h.file(static_cast<int>(unused), {D})[0], nullptr);
    EXPECT_EQ(ldap_msg_table_stored_row(h.table, unused), nullptr);
    ldap_msg_table_release_msgid(h.table, held);
    EXPECT_EQ(h.table->mt_free_rows, h.table->mt_size);
}

TEST(TableTest, FilingResponses) {
    FakeHandle h(8);
    int id = h.start_request();
    int bare = ldap_msg_table_get_next_msgid(h.table);  // given out, no request
    int abandoned = h.start_request();
    h.row(abandoned).row_flags |= LDAP_ROW_ABANDONED;
    struct Row {
        const char *name;
        int msgid;
        int type;
        int rc;
    } rows[] = {
        {"entry", id, E, 0},
        {"id 0 into row 0", 0, 0x78, 0},
        {"abandoned", abandoned, E, LDAP_OTHER},
        {"no request", bare, E, LDAP_OTHER},
        {"never given out", 6, E, LDAP_OTHER},
        {"negative", -3, E, LDAP_OTHER},
        {"beyond the table", 8, E, LDAP_OTHER},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LDAPMessage *m = h.response(r.msgid, r.type);
        pthread_mutex_lock(&h.table->mt_mutex);
        int rc = put_msg_in_table(h.table, m);
        pthread_mutex_unlock(&h.table->mt_mutex);
        EXPECT_EQ(rc, r.rc);
        if (rc != 0) free_msg(m, 0);
    }
    EXPECT_EQ(row_types(h.row(0)), std::vector<int>{0x78});
    EXPECT_EQ(h.row(0).row_flags, 0) << "row 0 never finishes";
    EXPECT_EQ(h.row(id).row_flags & LDAP_ROW_FINAL, 0) << "an entry finished the row";
    EXPECT_EQ(h.row(id).row_cursor, h.row(id).row_head);
    h.file(id, {0x73, D});
    EXPECT_NE(h.row(id).row_flags & LDAP_ROW_FINAL, 0);
    EXPECT_EQ(row_types(h.row(id)), (std::vector<int>{E, 0x73, D}));
}

TEST(TableTest, ReleaseOnFinalDropsTheRowWhenItsResultArrives) {
    FakeHandle h(8);
    int id = h.start_request();
    h.file(id, {E, E});
    h.row(id).row_flags |= LDAP_ROW_RELEASE_ON_FINAL;
    EXPECT_EQ(h.row(id).row_flags & LDAP_ROW_FINAL, 0);
    std::vector<LDAPMessage *> done = h.file(id, {D});
    EXPECT_NE(done[0], nullptr) << "the final response is accepted";
    EXPECT_EQ(h.row(id).row_flags, 0);
    EXPECT_EQ(h.row(id).row_head, nullptr);
    EXPECT_EQ(h.table->mt_free_rows, 8u);
}

TEST(TableTest, QueueFilesInOrderAndDropsRefused) {
    FakeHandle h(8);
    int a = h.start_request(), b = h.start_request();
    std::vector<LDAPMessage *> sent;
    for (int i = 0; i < 6; ++i) sent.push_back(h.response(i % 2 ? b : a, i < 4 ? E : D));
    LDAPMessage *stray = h.response(7, E);  // never given out
    for (int i = 0; i < 3; ++i) ASSERT_EQ(put_msg_in_queue(h.table, sent[i]), 0);
    ASSERT_EQ(put_msg_in_queue(h.table, stray), 0);
    for (int i = 3; i < 6; ++i) ASSERT_EQ(put_msg_in_queue(h.table, sent[i]), 0);
    EXPECT_EQ(put_msg_in_queue(h.table, nullptr), LDAP_PARAM_ERROR);

    pthread_mutex_lock(&h.table->mt_mutex);
    flush_queue(h.table);
    pthread_mutex_unlock(&h.table->mt_mutex);
    EXPECT_EQ(h.table->mt_queue_head, nullptr);
    EXPECT_EQ(h.table->mt_queue_tail, nullptr);
    std::vector<LDAPMessage *> got_a, got_b;
    for (LDAPMessage *m = h.row(a).row_head; m; m = m->lm_chain) got_a.push_back(m);
    for (LDAPMessage *m = h.row(b).row_head; m; m = m->lm_chain) got_b.push_back(m);
    EXPECT_EQ(got_a, (std::vector<LDAPMessage *>{sent[0], sent[2], sent[4]}));
    EXPECT_EQ(got_b, (std::vector<LDAPMessage *>{sent[1], sent[3], sent[5]}));
    EXPECT_EQ(h.row(7).row_head, nullptr);
}

TEST(TableTest, TableFreeReleasesEverything) {
    // Run under AddressSanitizer, this shows leaks of rows, queue and partial read.
    FakeHandle h(8);
    int id = h.start_request();
    h.file(id, {E});
    h.file(0, {0x78});
    put_msg_in_queue(h.table, h.response(id, D));
    auto *pr = static_cast<LDAPPartialRead *>(std::calloc(1, sizeof(LDAPPartialRead)));
    pr->pr_msg = ldap_msginit(h.lc);
    pr->pr_ber = fber_alloc_sized(0);
    h.table->mt_partial = pr;
    auto *link = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
    h.row(id).row_child = link;
    h.row(id).row_held_result = h.response(id, D);
    h.row(id).row_referrals = strdup("Referral:\nldap://x/\n");
    // Released by the fixture's ldap_msg_table_free.
}

TEST(TableTest, ClaimingRows) {
    FakeHandle h(8);
    int mine = h.start_request();
    int theirs = h.start_request();
    int bare = ldap_msg_table_get_next_msgid(h.table);
    int finished = h.start_request();
    int abandoned = h.start_request();
    h.row(abandoned).row_flags |= LDAP_ROW_ABANDONED;
    on_other_thread([&] {
        int id = theirs;
        EXPECT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, 0), 0);
    });
    // Finished and everything handed out: nothing left to collect.
    h.file(finished, {D});
    h.row(finished).row_cursor = nullptr;

    struct Row {
        const char *name;
        int msgid;
        int all;
        int rc;
        int recorded;
    } rows[] = {
        {"own row", mine, 1, 0, 0},
        {"own row again", mine, 0, 0, 0},
        {"row of another thread", theirs, 0, -1, LDAP_LOCAL_ERROR},
        {"no request", bare, 0, -1, LDAP_LOCAL_ERROR},
        {"finished and drained", finished, 0, -1, LDAP_LOCAL_ERROR},
        {"id 0 with all", 0, 1, -1, LDAP_LOCAL_ERROR},
        {"id 0 one by one", 0, 0, 0, 0},
        {"abandoned", abandoned, 0, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"beyond the table", 8, 0, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
        {"below -1", -2, 0, LDAP_PARAM_ERROR, LDAP_PARAM_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ldap_set_thread_error(h.ld, 0, nullptr, nullptr);
        int id = r.msgid;
        EXPECT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, r.all), r.rc);
        EXPECT_EQ(h.error(), r.recorded);
        if (r.rc == 0) {
            EXPECT_EQ(id, r.msgid);
        }
    }
    EXPECT_TRUE(pthread_equal(h.row(mine).row_owner, pthread_self()));
    EXPECT_FALSE(pthread_equal(h.row(theirs).row_owner, pthread_self()));
}

TEST(TableTest, AnyRowPrefersOwnBusyRowsThenRotates) {
    FakeHandle h(8);
    int r1 = h.start_request(), r2 = h.start_request(), r3 = h.start_request();
    int id = LDAP_RES_ANY;
    // Nothing owned: the first unowned row with a request is taken and claimed.
    ASSERT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, 0), 0);
    EXPECT_EQ(id, r1);
    // r1 is ours and still waiting: it is taken again before unowned rows.
    id = LDAP_RES_ANY;
    ASSERT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, 0), 0);
    EXPECT_EQ(id, r1);
    // Once r1 is finished and drained, the rotation moves past the last row taken.
    h.file(r1, {D});
    h.row(r1).row_cursor = nullptr;
    id = LDAP_RES_ANY;
    ASSERT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, 0), 0);
    EXPECT_EQ(id, r2);
    h.file(r2, {D});
    h.row(r2).row_cursor = nullptr;
    id = LDAP_RES_ANY;
    ASSERT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, 0), 0);
    EXPECT_EQ(id, r3);
    h.file(r3, {D});
    h.row(r3).row_cursor = nullptr;

    // Another thread's row is never taken; with nothing left: row 0, or 89 for all.
    int other = h.start_request();
    on_other_thread([&] {
        int oid = other;
        EXPECT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &oid, 0), 0);
    });
    id = LDAP_RES_ANY;
    EXPECT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, 0), 0);
    EXPECT_EQ(id, 0);
    id = LDAP_RES_ANY;
    EXPECT_EQ(verify_msgid_n_acquire_row(h.ld, h.table, &id, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(h.error(), LDAP_PARAM_ERROR);
}

TEST(TableTest, SendMessageKeepsRequestInRow) {
    FakeHandle h(8);
    int recorded = 7;
    EXPECT_EQ(ldap_msg_table_send_message(nullptr, h.ld, nullptr, &recorded, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(recorded, 0);
    EXPECT_EQ(h.error(), LDAP_PARAM_ERROR);

    // An id this table never gave out is refused before anything is stored.
    LDAPMessage *stray = ldap_msginit(h.lc);
    stray->lm_msgid = 5;
    EXPECT_EQ(ldap_msg_table_send_message(h.table, h.ld, stray, &recorded, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(recorded, 0);
    EXPECT_EQ(h.row(5).row_request, nullptr);
    free_msg(stray, 1);

    // A dead connection fails the write, but the request stays in its row and
    // is released with the id.
    h.lc->lc_dead = 1;
    int id = ldap_msg_table_get_next_msgid(h.table);
    LDAPMessage *req = ldap_msginit(h.lc);
    req->lm_msgid = id;
    req->lm_ber = fber_alloc();
    EXPECT_EQ(ldap_msg_table_send_message(h.table, h.ld, req, &recorded, nullptr), LDAP_SERVER_DOWN);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(h.row(id).row_request, req);
    ldap_msg_table_release_msgid(h.table, id);
    EXPECT_EQ(h.row(id).row_request, nullptr);
}

TEST(TableTest, SendMessageWritesOnConnectedSocket) {
    FakeHandle h(8);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    h.lc->lc_sb.sb_sd = sv[0];
    h.lc->lc_connected = 1;
    int id = ldap_msg_table_get_next_msgid(h.table);
    LDAPMessage *req = ldap_msginit(h.lc);
    req->lm_msgid = id;
    req->lm_ber = fber_alloc();
    ASSERT_EQ(fber_printf(req->lm_ber, "{is}", id, "x"), 0);
    int recorded = 0;
    struct timeval tv = {5, 0};
    EXPECT_EQ(ldap_msg_table_send_message(h.table, h.ld, req, &recorded, &tv), 0);
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(h.row(id).row_request, req);
    unsigned char buf[64];
    ssize_t n = read(sv[1], buf, sizeof buf);
    EXPECT_GT(n, 0);
    if (n > 0) {
        EXPECT_EQ(buf[0], 0x30);
    }
    close(sv[0]);
    close(sv[1]);
    h.lc->lc_sb.sb_sd = -1;
}

TEST(TableTest, FlagsFollowChildLinks) {
    FakeHandle h(8);
    LDAPConn *ref = h.new_conn(LDAP_REFERRAL_TBL_ROWS);
    int parent = h.start_request();
    int child = h.start_request(ref->lc_table);
    int grandchild = h.start_request(ref->lc_table);
    auto link = [](LDAPMsgTable *t, int id) {
        auto *l = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
        l->lk_table = t;
        l->lk_msgid = id;
        return l;
    };
    h.row(parent).row_child = link(ref->lc_table, child);
    h.row(child, ref->lc_table).row_parent = link(h.table, parent);
    h.row(child, ref->lc_table).row_child = link(ref->lc_table, grandchild);
    h.row(grandchild, ref->lc_table).row_parent = link(ref->lc_table, child);

    EXPECT_EQ(ldap_msg_table_set_flags_along_chain(h.ld, parent, LDAP_ROW_RELEASE_ON_FINAL), 0);
    EXPECT_NE(h.row(parent).row_flags & LDAP_ROW_RELEASE_ON_FINAL, 0);
    EXPECT_NE(h.row(child, ref->lc_table).row_flags & LDAP_ROW_RELEASE_ON_FINAL, 0);
    EXPECT_NE(h.row(grandchild, ref->lc_table).row_flags & LDAP_ROW_RELEASE_ON_FINAL, 0);
    // A free row keeps its flags clear, or the next holder of the id inherits them.
    EXPECT_EQ(ldap_msg_table_set_flags_along_chain(h.ld, 6, LDAP_ROW_ABANDONED), 0);
    EXPECT_EQ(h.row(6).row_flags, 0);

    // Error clean-up of the grandchild: only its owner may release it; the
    // child's link to it is dropped in the other row.
    ldap_msg_table_release_parent_link(h.ld, ref->lc_table, grandchild);
    EXPECT_NE(h.row(grandchild, ref->lc_table).row_flags, 0) << "released a row the thread does not own";
    int gid = grandchild;
    ASSERT_EQ(verify_msgid_n_acquire_row(h.ld, ref->lc_table, &gid, 0), 0);
    ldap_msg_table_release_parent_link(h.ld, ref->lc_table, grandchild);
    EXPECT_EQ(h.row(grandchild, ref->lc_table).row_flags, 0);
    EXPECT_EQ(h.row(child, ref->lc_table).row_child, nullptr);
    EXPECT_NE(h.row(child, ref->lc_table).row_parent, nullptr);
}

TEST(TableTest, ReleaseIfFinished) {
    FakeHandle h(8);
    int id = h.start_request();
    EXPECT_EQ(ldap_msg_table_release_if_finished(h.table, id), 0) << "not finished";
    std::vector<LDAPMessage *> m = h.file(id, {D});
    EXPECT_EQ(ldap_msg_table_release_if_finished(h.table, id), 0) << "response still in the list";
    pthread_mutex_lock(&h.table->mt_mutex);
    ldap_msg_table_unlink_msg(h.table, m[0]);
    pthread_mutex_unlock(&h.table->mt_mutex);
    free_msg(m[0], 1);
    h.row(id).row_child = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
    EXPECT_EQ(ldap_msg_table_release_if_finished(h.table, id), 0) << "child link still set";
    std::free(h.row(id).row_child);
    h.row(id).row_child = nullptr;
    EXPECT_EQ(ldap_msg_table_release_if_finished(h.table, id), 1);
    EXPECT_EQ(h.row(id).row_flags, 0);
    EXPECT_EQ(ldap_msg_table_release_if_finished(h.table, id), 0) << "released twice";
    EXPECT_EQ(h.table->mt_free_rows, 8u);
}

// Several threads share one table: each runs requests one after the other,
// and whenever its row has nothing to hand out it "reads the socket": it
// takes the next PDU off a shared wire (whoever it is for) and queues it.
// Every thread must collect exactly its own responses, in order.
TEST(TableTest, ConcurrentFilingAndCollecting) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    constexpr int kEntries = 5;
    FakeHandle h(8);  // starts small so it grows under contention
    std::mutex wire_mutex;
    std::deque<LDAPMessage *> wire;
    std::atomic<int> failures{0};

    // The wire mutex stands for the connection's read mutex: taking a PDU
    // and queueing it is one step, so queue order is arrival order.
    auto read_one = [&] {
        std::lock_guard<std::mutex> g(wire_mutex);
        if (wire.empty()) return false;
        LDAPMessage *m = wire.front();
        wire.pop_front();
        if (put_msg_in_queue(h.table, m) != 0) free_msg(m, 0);
        return true;
    };

    auto worker = [&](int seed) {
        std::mt19937 rng(static_cast<unsigned>(seed));
        for (int round = 0; round < kRounds; ++round) {
            const bool singly = (round + seed) % 2 == 0;
            int id = h.start_request();
            if (id <= 0) {
                failures++;
                return;
            }
            std::vector<LDAPMessage *> expected;
            for (int i = 0; i <= kEntries; ++i) expected.push_back(h.response(id, i < kEntries ? E : D));
            int cid = id;
            if (verify_msgid_n_acquire_row(h.ld, h.table, &cid, 0) != 0 || cid != id) {
                failures++;
                return;
            }
            // The server's responses go on the wire in a few bursts, mixed
            // with every other thread's.
            size_t put = 0;
            std::vector<LDAPMessage *> got;
            bool done = false;
            while (!done) {
                if (put < expected.size() && rng() % 2 == 0) {
                    std::lock_guard<std::mutex> g(wire_mutex);
                    wire.push_back(expected[put++]);
                }
                LDAPMessage *m = nullptr;
                {
                    LDAP_GUARD(guard, &h.table->mt_mutex);
                    flush_queue(h.table);
                    LDAPMsgRow *row = ldap_msg_table_row(h.table, id);
                    m = row->row_cursor;
                    if (m != nullptr) row->row_cursor = m->lm_chain;
                    if (m != nullptr && singly) m->lm_flags |= LDAP_MSG_SINGLE;
                }
                if (m == nullptr) {
                    if (put == expected.size() && !read_one()) std::this_thread::yield();
                    continue;
                }
                got.push_back(m);
                done = is_last_msg(m) != 0;
                const int want = static_cast<int>(got.size()) <= kEntries ? E : D;
                if (singly && ldap_msgfree_direct(m) != want) failures++;
            }
            if (got != expected) failures++;
            if (!singly && ldap_msgfree_direct(got.front()) != D) failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t + 1);
    for (auto &t : threads) t.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(h.table->mt_queue_head, nullptr);
    EXPECT_EQ(h.table->mt_free_rows, h.table->mt_size) << "a row was not released";
    for (unsigned i = 0; i < h.table->mt_size; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const LDAPMsgRow *row = ldap_msg_table_stored_row(h.table, i);
        if (row != nullptr) {
            EXPECT_EQ(row->row_flags, 0);
        }
    }
}

}  // namespace
