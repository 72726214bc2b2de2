// Result messages: creation, eyecatcher check, release with unlinking from
// the row, and the chain walkers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "msgtable_fixture.h"

namespace {

constexpr int E = LDAP_RES_SEARCH_ENTRY;
constexpr int R = LDAP_RES_SEARCH_REFERENCE;
constexpr int D = LDAP_RES_SEARCH_RESULT;

TEST(MessageTest, MsginitGivesLiveEmptyRecord) {
    FakeHandle h;
    LDAPMessage *m = ldap_msginit(h.lc);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->lm_msgid, 0);
    EXPECT_EQ(m->lm_msgtype, 0x30);
    EXPECT_EQ(m->lm_flags, 0);
    EXPECT_EQ(m->lm_ber, nullptr);
    EXPECT_EQ(m->lm_conn, h.lc);
    EXPECT_EQ(m->lm_chain, nullptr);
    EXPECT_EQ(m->lm_prev, nullptr);
    EXPECT_EQ(std::string(m->lm_eyecatcher, 8), "EYEALIVE");
    EXPECT_EQ(ldap_msg_check(m), 1);
    EXPECT_EQ(ldap_msg_check(nullptr), 0);
    free_msg(m, 1);
}

TEST(MessageTest, FinalTypes) {
    struct Row {
        int type;
        int last;
    } rows[] = {{0x61, 1}, {0x65, 1}, {0x67, 1}, {0x69, 1}, {0x6B, 1}, {0x6D, 1}, {0x6F, 1},
                {0x78, 1}, {0x64, 0}, {0x73, 0}, {0x30, 0}, {0x63, 0}, {0x79, 0}, {0, 0}};
    LDAPMessage m{};
    for (const Row &r : rows) {
        SCOPED_TRACE("type 0x" + std::to_string(r.type));
        m.lm_msgtype = r.type;
        EXPECT_EQ(is_last_msg(&m), r.last);
    }
    EXPECT_EQ(is_last_msg(nullptr), 0);
}

TEST(MessageTest, MsgfreeRefusesBadArguments) {
    EXPECT_EQ(ldap_msgfree(nullptr), 0);
    EXPECT_EQ(ldap_msgfree_direct(nullptr), 0);

    FakeHandle h;
    // No connection, and a connection without handle: refused, not released.
    LDAPMessage *orphan = ldap_msginit(nullptr);
    orphan->lm_msgtype = D;
    EXPECT_EQ(ldap_msgfree(orphan), 0);
    EXPECT_EQ(ldap_msg_check(orphan), 1);
    LDAPConn bare{};
    orphan->lm_conn = &bare;
    EXPECT_EQ(ldap_msgfree(orphan), 0);
    EXPECT_EQ(ldap_msg_check(orphan), 1);
    free_msg(orphan, 1);

    // A damaged eyecatcher is refused by every release function (level 0).
    int id = h.start_request();
    std::vector<LDAPMessage *> msgs = h.file(id, {E, D});
    msgs[0]->lm_eyecatcher[0] = 'X';
    EXPECT_EQ(ldap_msg_check(msgs[0]), 0);
    EXPECT_EQ(ldap_msgfree(msgs[0]), 0);
    EXPECT_EQ(ldap_msgfree_direct(msgs[0]), 0);
    free_msg(msgs[0], 1);  // ignored
    EXPECT_EQ(h.row(id).row_head, msgs[0]) << "refused message was unlinked";
    msgs[0]->lm_eyecatcher[0] = 'E';
    EXPECT_EQ(ldap_msgfree(msgs[0]), D);
    EXPECT_EQ(h.row(id).row_flags, 0) << "row not released";
}

TEST(MessageDeathTest, DamagedEyecatcherStopsAtPositiveLevel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("QUARNLDAP_HANDLE_INVALID_LEVEL", "1", 1);
            LDAPMessage *m = ldap_msginit(nullptr);
            m->lm_eyecatcher[3] = '?';
            ldap_msg_check(m);
        },
        "");
}

TEST(MessageTest, FreeChainStopsAtDamagedRecord) {
    // A chain a -> b -> c where b is damaged: all=1 releases a and stops at b.
    LDAPMessage *a = ldap_msginit(nullptr), *b = ldap_msginit(nullptr), *c = ldap_msginit(nullptr);
    a->lm_chain = b;
    b->lm_chain = c;
    b->lm_eyecatcher[7] = '!';
    free_msg(a, 1);
    EXPECT_EQ(ldap_msg_check(c), 1) << "walked past a damaged record";
    b->lm_eyecatcher[7] = 'E';
    // all=0 releases only the first record.
    free_msg(b, 0);
    EXPECT_EQ(ldap_msg_check(c), 1);
    free_msg(c, 1);
}

// Releases on a row holding E E R D (indices 0..3), as ldap_result hands
// messages out: singly (flag 0x2) or as a chain from some message.
TEST(MessageTest, MsgfreeDirectUnlinkCases) {
    struct Op {
        int index;
        bool single;
        int rc;
    };
    struct Case {
        const char *name;
        bool final_filed;  // D filed (else only E E R)
        std::vector<Op> ops;
        std::vector<int> remaining;
        bool released;
    } cases[] = {
        {"whole finished chain", true, {{0, false, D}}, {}, true},
        {"whole unfinished chain", false, {{0, false, R}}, {}, false},
        {"singly in order", true, {{0, true, E}, {1, true, E}, {2, true, R}, {3, true, D}}, {}, true},
        {"singly middle first", true, {{2, true, R}}, {E, E, D}, false},
        {"singly tail first", true, {{3, true, D}}, {E, E, R}, false},
        {"singly head", true, {{0, true, E}}, {E, R, D}, false},
        {"chain from middle then head", true, {{2, false, D}, {0, false, E}}, {}, true},
        {"chain from middle only", true, {{1, false, D}}, {E}, false},
        {"singly all out of order", true, {{3, true, D}, {1, true, E}, {0, true, E}, {2, true, R}}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHandle h(8);
        int id = h.start_request();
        std::vector<LDAPMessage *> msgs = c.final_filed ? h.file(id, {E, E, R, D}) : h.file(id, {E, E, R});
        ASSERT_EQ(h.table->mt_free_rows, 7u);
        for (const Op &op : c.ops) {
            LDAPMessage *m = msgs[op.index];
            if (op.single) m->lm_flags |= LDAP_MSG_SINGLE;
            EXPECT_EQ(ldap_msgfree_direct(m), op.rc) << "freeing index " << op.index;
        }
        EXPECT_EQ(row_types(h.row(id)), c.remaining);
        if (c.released) {
            EXPECT_EQ(h.row(id).row_flags, 0);
            EXPECT_EQ(h.row(id).row_request, nullptr);
            EXPECT_EQ(h.table->mt_free_rows, 8u);
        } else {
            EXPECT_NE(h.row(id).row_flags & LDAP_ROW_IN_USE, 0);
            EXPECT_EQ(h.table->mt_free_rows, 7u);
        }
    }
}

TEST(MessageTest, FinishedSearchFreedWholeGivesItsIdAgain) {
    FakeHandle h(8);
    int id = h.start_request();
    std::vector<LDAPMessage *> msgs = h.file(id, {E, E, D});
    // Let the next search wrap around onto the released id.
    h.table->mt_last_id = h.table->mt_size - 1;
    EXPECT_EQ(ldap_msgfree(msgs[0]), D);
    EXPECT_EQ(ldap_msg_table_get_next_msgid(h.table), id);
}

TEST(MessageTest, SingleMessageInsideUndeliveredPartMovesCursor) {
    FakeHandle h;
    int id = h.start_request();
    std::vector<LDAPMessage *> msgs = h.file(id, {E, E, D});
    // Nothing handed out yet: the cursor is at the head.  Releasing the head
    // singly must move the cursor, not leave it dangling.
    msgs[0]->lm_flags |= LDAP_MSG_SINGLE;
    EXPECT_EQ(ldap_msgfree_direct(msgs[0]), E);
    EXPECT_EQ(h.row(id).row_cursor, msgs[1]);
    // A chain cut from the cursor takes the cursor with it.
    EXPECT_EQ(ldap_msgfree_direct(msgs[1]), D);
    EXPECT_EQ(h.row(id).row_cursor, nullptr);
}

TEST(MessageTest, WalkersAndCounters) {
    FakeHandle h;
    int id = h.start_request();
    std::vector<LDAPMessage *> msgs = h.file(id, {E, E, E, E, E, D});
    EXPECT_EQ(ldap_count_messages(h.ld, msgs[0]), 6);
    EXPECT_EQ(ldap_count_messages(h.ld, msgs[4]), 2);
    EXPECT_EQ(ldap_count_messages(h.ld, nullptr), 0);
    EXPECT_EQ(ldap_msgid(msgs[2]), id);
    EXPECT_EQ(ldap_msgid(nullptr), -1);

    // Walking the chain ends at the final response; the walkers clear the error.
    ldap_set_thread_error(h.ld, LDAP_LOCAL_ERROR, nullptr, nullptr);
    int n = 0;
    LDAPMessage *last = nullptr;
    for (LDAPMessage *m = ldap_first_message(h.ld, msgs[0]); m != nullptr; m = ldap_next_message(h.ld, m)) {
        last = m;
        ++n;
    }
    EXPECT_EQ(n, 6);
    EXPECT_EQ(last, msgs[5]);
    EXPECT_EQ(h.error(), 0);

    // A message handed out singly is a chain of one.
    msgs[1]->lm_flags |= LDAP_MSG_SINGLE;
    EXPECT_EQ(ldap_count_messages(h.ld, msgs[1]), 1);
    EXPECT_EQ(ldap_next_message(h.ld, msgs[1]), nullptr);
    EXPECT_EQ(ldap_next_message_direct(h.ld, nullptr), nullptr);

    // Bad handle or message: NULL.
    EXPECT_EQ(ldap_next_message(nullptr, msgs[0]), nullptr);
    EXPECT_EQ(ldap_first_message(h.ld, nullptr), nullptr);
    h.ld->ld_eyecatcher[0] = 'x';
    EXPECT_EQ(ldap_next_message(h.ld, msgs[0]), nullptr);
    h.ld->ld_eyecatcher[0] = 'L';
}

}  // namespace
