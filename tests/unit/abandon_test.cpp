// Abandon against the scripted fake server: a search abandoned midway, the
// AbandonRequest's bytes, refused ids, finished requests and referral
// children.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "ldap_abandon.h"
#include "ldap_options.h"

namespace {

using enginetest::EngineFixture;
using fake::Step;

// The codec's AbandonRequest: SEQUENCE (84 and four length bytes) holding
// the id and the primitive [APPLICATION 16] INTEGER, then the controls.
std::string abandon_bytes(int id, int abandoned, const std::string &controls = "") {
    std::string body = std::string("\x02\x01", 2) + static_cast<char>(id) + std::string("\x50\x01", 2) +
                       static_cast<char>(abandoned) + controls;
    std::string out("\x30\x84", 2);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xFF);
    return out + body;
}

// Every further request but an AbandonRequest is answered with a
// search-done of its own id.
std::vector<std::string> answer_done(const std::string &req) {
    if (fake::pdu_optag(req) == LDAP_REQ_ABANDON) return {};
    return {fake::search_done(fake::pdu_msgid(req))};
}

class AbandonTest : public EngineFixture {
  protected:
    // The AbandonRequests the server received, in order.
    std::vector<std::string> abandons() {
        std::vector<std::string> out;
        for (const std::string &r : srv_->requests())
            if (fake::pdu_optag(r) == LDAP_REQ_ABANDON) out.push_back(r);
        return out;
    }
    bool wait_requests(std::size_t n) { return srv_->wait_for_requests(n, 60000); }
};

TEST_F(AbandonTest, SearchInProgress) {
    start({Step{1,
                {fake::send(fake::entry(1, "cn=a")), fake::send(fake::entry(1, "cn=b")), fake::gate(1),
                 fake::send(fake::entry(1, "cn=c")), fake::send(fake::search_done(1))}}},
          answer_done);
    const int id = enginetest::send_request(ld_);
    ASSERT_EQ(id, 1);
    LDAPMessage *a = nullptr, *b = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &a), LDAP_RES_SEARCH_ENTRY);
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ONE, nullptr, &b), LDAP_RES_SEARCH_ENTRY);

    const unsigned free_before = table()->mt_free_rows;
    EXPECT_EQ(ldap_abandon(ld_, id), 0);
    EXPECT_EQ(enginetest::thread_error(ld_), 0);
    EXPECT_EQ(table()->mt_free_rows, free_before);  // the AbandonRequest's own id is free again
    EXPECT_TRUE(row(id)->row_flags & LDAP_ROW_ABANDONED);

    // The rest of the search arrives and is dropped; the stream stays in step
    // for the next request.
    srv_->open_gate(1);
    const int next = enginetest::send_request(ld_, "o=next");
    ASSERT_GT(next, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, next, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(res->lm_msgid, next);
    ldap_msgfree(res);
    ASSERT_EQ(abandons().size(), 1u);
    EXPECT_EQ(abandons()[0], abandon_bytes(2, id));

    res = nullptr;
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_PARAM_ERROR);

    // What was handed out before the abandon is still the caller's.
    EXPECT_EQ(enginetest::entry_dn(a), "cn=a");
    EXPECT_EQ(enginetest::entry_dn(b), "cn=b");
    EXPECT_EQ(row(id)->row_head, a);
    EXPECT_EQ(row(id)->row_tail, b);
    EXPECT_EQ(ldap_msgfree(a), LDAP_RES_SEARCH_ENTRY);
    EXPECT_EQ(ldap_msgfree(b), LDAP_RES_SEARCH_ENTRY);

    // Abandoning it again is refused.
    EXPECT_EQ(ldap_abandon(ld_, id), -1);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_abandon_ext(ld_, id, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(abandons().size(), 1u);
}

TEST_F(AbandonTest, RefusedIds) {
    start({Step{1, {fake::send(fake::search_done(1))}}});
    const int id = enginetest::send_request(ld_);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);

    struct Row {
        const char *name;
        int msgid;
    } rows[] = {
        {"never given out", 200}, {"beyond the table", 5000},         {"zero", 0},
        {"negative", -3},         {"finished and all collected", id},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ldap_set_thread_error(ld_, 0, nullptr, nullptr);
        EXPECT_EQ(ldap_abandon(ld_, r.msgid), -1);
        EXPECT_EQ(enginetest::thread_error(ld_), LDAP_PARAM_ERROR);
        ldap_set_thread_error(ld_, 0, nullptr, nullptr);
        if (r.msgid != id) {  // the first refusal already flagged the finished row
            EXPECT_EQ(ldap_abandon_ext(ld_, r.msgid, nullptr, nullptr), LDAP_PARAM_ERROR);
            EXPECT_EQ(enginetest::thread_error(ld_), LDAP_PARAM_ERROR);
        }
    }
    // The collected chain is untouched and releases its row as usual.
    EXPECT_EQ(enginetest::result_code(res), 0);
    EXPECT_EQ(ldap_msgfree(res), LDAP_RES_SEARCH_RESULT);
    EXPECT_FALSE(row(id)->row_flags & LDAP_ROW_IN_USE);
    EXPECT_TRUE(abandons().empty());

    LDAP bad{};
    EXPECT_EQ(ldap_abandon(&bad, 1), -1);
    EXPECT_EQ(ldap_abandon_ext(&bad, 1, nullptr, nullptr), LDAP_PARAM_ERROR);
}

// A finished request whose responses were not all collected: they are
// dropped without an AbandonRequest, as the server is done with it.
TEST_F(AbandonTest, FinishedRequestWithUndeliveredResponses) {
    start({Step{
        2, {fake::send(fake::entry(1, "cn=a")), fake::send(fake::search_done(1)), fake::send(fake::search_done(2))}}});
    const int first = enginetest::send_request(ld_);
    const int second = enginetest::send_request(ld_);
    LDAPMessage *res = nullptr;
    // Collecting the second request reads and files the first one's responses.
    ASSERT_EQ(ldap_result(ld_, second, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(res);
    {
        LDAPMsgRow *r = row(first);
        ASSERT_TRUE(r->row_flags & LDAP_ROW_FINAL);
        ASSERT_NE(r->row_cursor, nullptr);
    }
    EXPECT_EQ(ldap_abandon(ld_, first), 0);
    EXPECT_EQ(row(first)->row_head, nullptr);
    EXPECT_EQ(row(first)->row_cursor, nullptr);
    // Nothing is left to collect.
    EXPECT_EQ(ldap_result(ld_, first, LDAP_MSG_ONE, nullptr, &res), -1);
    EXPECT_EQ(res, nullptr);
    EXPECT_TRUE(abandons().empty());
}

TEST_F(AbandonTest, ControlsAndClientControls) {
    start({});
    LDAPControl c{const_cast<char *>("1.2"), {0, nullptr}, 0};
    LDAPControl *list[] = {&c, nullptr};
    const std::string ctrl_bytes =
        std::string("\xA0\x84\x00\x00\x00\x0E\x30\x84\x00\x00\x00\x08", 12) + std::string(
                                                                                  "\x04\x03"
                                                                                  "1.2"
                                                                                  "\x01\x01\x00",
                                                                                  8);
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, list), 0);

    // ldap_abandon_ext takes the handle's defaults; ldap_abandon sends none.
    const int id1 = enginetest::send_request(ld_);
    const int id2 = enginetest::send_request(ld_);
    ASSERT_TRUE(wait_requests(2));
    EXPECT_EQ(ldap_abandon_ext(ld_, id1, nullptr, nullptr), 0);
    EXPECT_EQ(ldap_abandon(ld_, id2), 0);
    ASSERT_TRUE(wait_requests(4));
    auto got = abandons();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], abandon_bytes(fake::pdu_msgid(got[0]), id1, ctrl_bytes));
    EXPECT_EQ(got[1], abandon_bytes(fake::pdu_msgid(got[1]), id2));

    // A critical client control stops the abandon before anything happens.
    const int id3 = enginetest::send_request(ld_);
    LDAPControl crit{const_cast<char *>("1.3"), {0, nullptr}, 1};
    LDAPControl *clist[] = {&crit, nullptr};
    EXPECT_EQ(ldap_abandon_ext(ld_, id3, nullptr, clist), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_FALSE(row(id3)->row_flags & LDAP_ROW_ABANDONED);
}

// A request referred to another row (child link) is abandoned there too.
TEST_F(AbandonTest, FollowsTheChildLink) {
    start({Step{2, {fake::gate(1)}}}, answer_done);
    const int parent = enginetest::send_request(ld_);
    const int child = enginetest::send_request(ld_, "o=referred");
    ASSERT_TRUE(wait_requests(2));
    const unsigned free_before = table()->mt_free_rows;
    {
        auto *link = static_cast<LDAPRowLink *>(std::calloc(1, sizeof(LDAPRowLink)));
        link->lk_table = table();
        link->lk_msgid = child;
        row(parent)->row_child = link;
    }
    EXPECT_EQ(ldap_abandon(ld_, parent), 0);
    EXPECT_TRUE(row(parent)->row_flags & LDAP_ROW_ABANDONED);
    EXPECT_TRUE(row(child)->row_flags & LDAP_ROW_ABANDONED);
    EXPECT_EQ(table()->mt_free_rows, free_before);  // both AbandonRequest ids released
    srv_->open_gate(1);
    ASSERT_TRUE(wait_requests(4));
    auto got = abandons();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], abandon_bytes(fake::pdu_msgid(got[0]), parent));
    EXPECT_EQ(got[1], abandon_bytes(fake::pdu_msgid(got[1]), child));

    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(ld_, child, LDAP_MSG_ALL, nullptr, &res), -1);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_PARAM_ERROR);
}

// When the AbandonRequest cannot be written the row still refuses everything.
TEST_F(AbandonTest, SendFailureLeavesTheRowAbandoned) {
    start({Step{1, {fake::close_conn()}}});
    const int id = enginetest::send_request(ld_);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, nullptr, &res), -1);  // the peer closed: dead
    ASSERT_TRUE(dead());
    EXPECT_EQ(ldap_abandon_ext(ld_, id, nullptr, nullptr), LDAP_SERVER_DOWN);
    EXPECT_TRUE(row(id)->row_flags & LDAP_ROW_ABANDONED);
    EXPECT_EQ(ldap_abandon(ld_, id), -1);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_PARAM_ERROR);
}

}  // namespace
