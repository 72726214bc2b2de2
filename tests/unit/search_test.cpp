// Search against the scripted fake server: the SearchRequest on the wire,
// collected results, refusals, and time-outs that release their ids later.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ber_test_util.h"
#include "engine_fixture.h"
#include "ldap_charset.h"
#include "ldap_controls.h"
#include "ldap_options.h"
#include "ldap_search.h"

namespace {

using ber_test::cons;
using ber_test::os;
using ber_test::prim;
using enginetest::EngineFixture;
using enginetest::ms_tv;

// ---- Expected encodings (this encoder's forms) ------------------------------

// Integers: one content byte up to 127, else four.
std::string num(unsigned char tag, std::uint32_t v) {
    // The top bit of the first content byte is the sign, so 127 is the largest value that fits in
    // one byte here. 200 becomes 00 00 00 C8 and 1000 becomes 00 00 03 E8, highest byte first. A
    // minimal BER encoder would use fewer bytes, but the tests compare byte for byte, so the width
    // must match too.
    if (v <= 127) return prim(tag, std::string(1, static_cast<char>(v)));
    std::string b;
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
    return prim(tag, b);
}
// BER accepts any nonzero byte as true. The byte-for-byte comparison needs exactly FF.
std::string boolean(bool v) { return prim(0x01, std::string(1, v ? '\xFF' : '\x00')); }

// The rows of RequestLayout fill this by position, so the field order is part of their meaning:
// swapping two of the int fields would still compile and would silently change what is expected.
// The defaults serve tests that set only a few fields.
struct Expect {
    int msgid = 1;
    std::string base;
    int scope = 2, deref = 0, size = 0, time = 0;
    bool attrsonly = false;
    std::string filter;  // encoded Filter
    std::vector<std::string> attrs;
    std::string controls;  // encoded [0] element, or empty
};

// Builds the message from the inside out, because each enclosing element needs the length of its
// finished contents. The operands must stand in the order the protocol fixes: base, scope, deref,
// size limit, time limit, attrsonly, filter, attributes. With no attributes the closing sequence
// is still written, as 30 00.
std::string search_request(const Expect &e) {
    std::string attrs;
    for (const auto &a : e.attrs) attrs += os(a);
    std::string op = os(e.base) + num(0x0A, static_cast<std::uint32_t>(e.scope)) +
                     num(0x0A, static_cast<std::uint32_t>(e.deref)) + num(0x02, static_cast<std::uint32_t>(e.size)) +
                     num(0x02, static_cast<std::uint32_t>(e.time)) + boolean(e.attrsonly) + e.filter +
                     cons(0x30, attrs);
    // 0x63 is the constructed application tag 3 of a SearchRequest. The controls are already
    // encoded and follow the operation, so an empty string adds no bytes at all.
    return cons(0x30, num(0x02, static_cast<std::uint32_t>(e.msgid)) + cons(0x63, op) + e.controls);
}

// 0xA3 is the equalityMatch choice of a Filter, holding the attribute name and then the value,
// without the parentheses or the equals sign of the text form.
std::string eqf(const std::string &a, const std::string &v) { return cons(0xA3, os(a) + os(v)); }

std::string hexs(const std::string &b) { return ber_test::to_hex(b); }

// A control list owned by the test.
struct Controls {
    // The second vector holds addresses of this one's elements, so nothing may be added here after
    // the constructor has run. A copy of the struct would still point at the records of the
    // original.
    std::vector<LDAPControl> recs;
    std::vector<LDAPControl *> list;
    Controls(std::initializer_list<LDAPControl> cs) : recs(cs) {
        for (auto &c : recs) list.push_back(&c);
        // The library finds the end of the list by this null. With no controls the array holds the
        // null alone, which is a valid empty list and not the same as passing no list.
        list.push_back(nullptr);
    }
    LDAPControl **get() { return list.data(); }
};
// The strings are not copied, so they must outlive the control; the callers pass literals. The
// const_casts only satisfy the non-const fields of the struct.
LDAPControl ctrl(const char *oid, const char *value, int critical) {
    LDAPControl c{};
    c.ldctl_oid = const_cast<char *>(oid);
    c.ldctl_value.bv_val = const_cast<char *>(value);
    // A null value and an empty one both get length 0 and differ only in the pointer. The expected
    // encodings rely on that: null leaves the value element out, while "" sends an empty octet
    // string.
    c.ldctl_value.bv_len = value != nullptr ? static_cast<unsigned>(std::strlen(value)) : 0;
    c.ldctl_iscritical = critical;
    return c;
}

// Answers every search with its entries named after the request's id, then
// the search-done response.
std::vector<std::string> answer_two_entries(const std::string &req) {
    // Taking the id from the request lets one responder serve any number of searches. Request 2
    // gets cn=a2, cn=b and the done response, a chain of three messages.
    int id = fake::pdu_msgid(req);
    return {fake::entry(id, "cn=a" + std::to_string(id), {{"cn", {"a"}}}), fake::entry(id, "cn=b"),
            fake::search_done(id)};
}

class SearchTest : public EngineFixture {
  protected:
    // The option value travels in the pointer argument itself, not behind it. A failed ASSERT
    // leaves only this helper, so the calling test goes on.
    void set_int(int option, int value) {
        ASSERT_EQ(ldap_set_option_direct(ld_, option, reinterpret_cast<void *>(static_cast<std::intptr_t>(value))), 0);
    }
    // The one request the server received.
    std::string only_request() {
        // The request may still be on its way when the client call returns, hence the wait. EXPECT
        // is used because the ASSERT macros cannot leave a function that returns a value. If
        // nothing arrived, the empty string makes the caller's comparison fail instead of indexing
        // an empty vector.
        EXPECT_TRUE(srv_->wait_for_requests(1, 60000));
        auto reqs = srv_->requests();
        return reqs.empty() ? std::string() : reqs[0];
    }
};

TEST_F(SearchTest, RequestLayout) {
    char cn[] = "cn", mail[] = "mail";
    char *two[] = {cn, mail, nullptr};
    char *none[] = {nullptr};
    Controls defaults{ctrl("1.2.3", "v", 1), ctrl("1.2.4", nullptr, 0)};
    Controls mine{ctrl("9.9", "", 0)};
    Controls empty(std::initializer_list<LDAPControl>{});
    // The second control has no value, so its sequence ends after the boolean. Its false is
    // expected on the wire even though that is the protocol's default.
    const std::string default_ctrls =
        cons(0xA0, cons(0x30, os("1.2.3") + boolean(true) + os("v")) + cons(0x30, os("1.2.4") + boolean(false)));

    struct Row {
        const char *name;
        int size, time, deref;
        bool with_defaults;  // handle's default server controls (option 18)
        // Returns 0 when the search went out under id 1. ldap_search returns the id itself and is
        // compared with 1, while the other calls return a code and store the id separately.
        std::function<int(LDAP *)> call;
        Expect want;
    };
    const std::vector<Row> rows = {
        {"ldap_search with the handle's limits and deref",
         50,
         30,
         LDAP_DEREF_ALWAYS,
         false,
         [&](LDAP *ld) { return ldap_search(ld, "o=test", 2, "(cn=Babs Jensen)", two, 0) == 1 ? 0 : -1; },
         {1, "o=test", 2, 3, 50, 30, false, eqf("cn", "Babs Jensen"), {"cn", "mail"}, ""}},
        {"null base and attributes, attrsonly, four-byte limits",
         200,
         1000,
         LDAP_DEREF_FINDING,
         false,
         [&](LDAP *ld) { return ldap_search(ld, nullptr, 0, "cn=x", nullptr, 1) == 1 ? 0 : -1; },
         {1, "", 0, 2, 200, 1000, true, eqf("cn", "x"), {}, ""}},
        {"half a second becomes a time limit of 1",
         50,
         30,
         0,
         false,
         [&](LDAP *ld) {
             // Rounding down would give 0, which means no limit in the protocol, so 0.5 s has to
             // become 1. The size limit argument of 7 also wins over the 50 set on the handle.
             timeval tv{0, 500000};
             int id = -1;
             return ldap_search_ext_direct(ld, "o=t", 1, "(a=1)", none, 0, nullptr, 7, &tv, &id) || id != 1;
         },
         {1, "o=t", 1, 0, 7, 1, false, eqf("a", "1"), {}, ""}},
        {"no time-out takes the handle's time limit",
         0,
         12,
         0,
         false,
         [&](LDAP *ld) {
             int id = -1;
             return ldap_search_ext_direct(ld, "o=t", 1, "(a=1)", nullptr, 0, nullptr, 0, nullptr, &id);
         },
         {1, "o=t", 1, 0, 0, 12, false, eqf("a", "1"), {}, ""}},
        {"default server controls go out",
         0,
         0,
         0,
         true,
         [&](LDAP *ld) {
             // The null in the server control position is what selects the handle's defaults. The
             // following rows pass a list there instead.
             int id = -1;
             return ldap_search_ext(ld, "o=t", 2, "(a=1)", nullptr, 0, nullptr, nullptr, nullptr, 0, &id);
         },
         {1, "o=t", 2, 0, 0, 0, false, eqf("a", "1"), {}, default_ctrls}},
        {"given controls replace the defaults",
         0,
         0,
         0,
         true,
         [&](LDAP *ld) {
             int id = -1;
             return ldap_search_ext(ld, "o=t", 2, "(a=1)", nullptr, 0, mine.get(), nullptr, nullptr, 0, &id);
         },
         {1, "o=t", 2, 0, 0, 0, false, eqf("a", "1"), {}, cons(0xA0, cons(0x30, os("9.9") + boolean(false) + os("")))}},
        {"an empty control list sends none",
         0,
         0,
         0,
         true,
         [&](LDAP *ld) {
             // The pointer is not null but its list has no entries. That counts as given controls,
             // so the defaults stay out and no controls element is written.
             int id = -1;
             return ldap_search_ext(ld, "o=t", 2, "(a=1)", nullptr, 0, empty.get(), nullptr, nullptr, 0, &id);
         },
         {1, "o=t", 2, 0, 0, 0, false, eqf("a", "1"), {}, ""}},
        {"ldap_search sends the default controls",
         0,
         0,
         0,
         true,
         [&](LDAP *ld) { return ldap_search(ld, "o=t", 2, "(a=1)", nullptr, 0) == 1 ? 0 : -1; },
         {1, "o=t", 2, 0, 0, 0, false, eqf("a", "1"), {}, default_ctrls}},
        {"non-critical client controls are ignored",
         0,
         0,
         0,
         false,
         [&](LDAP *ld) {
             // The list sits in the client control position here, so nothing of it may reach the
             // wire. RefusedBeforeSending covers the critical case.
             int id = -1;
             return ldap_search_ext(ld, "o=t", 2, "(a=1)", nullptr, 0, nullptr, mine.get(), nullptr, 0, &id);
         },
         {1, "o=t", 2, 0, 0, 0, false, eqf("a", "1"), {}, ""}},
    };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        // Every row starts over, so each request is expected under id 1 and no option carries over
        // from the row before. The script is empty because only the request matters and no answer
        // is awaited.
        start({});
        set_int(LDAP_OPT_SIZELIMIT, c.size);
        set_int(LDAP_OPT_TIMELIMIT, c.time);
        set_int(LDAP_OPT_DEREF, c.deref);
        if (c.with_defaults) {
            ASSERT_EQ(ldap_set_option_direct(ld_, LDAP_OPT_SERVER_CONTROLS, defaults.get()), 0);
        }
        ASSERT_EQ(c.call(ld_), 0);
        // Both sides are turned into hex so that a mismatch prints as readable text.
        EXPECT_EQ(hexs(only_request()), hexs(search_request(c.want)));
        EXPECT_NE(row(1)->row_request, nullptr) << "request kept in its row";
    }
}

// The byte E9 is a small e with acute accent in ISO8859-1, and its UTF-8 form is C3 A9. The base
// and the filter value go through separate encoding paths, so both are checked.
TEST_F(SearchTest, StringsTranslatedUnlessOption224) {
    setenv("LDAP_CODEPAGE", "ISO8859-1", 1);
    ASSERT_EQ(ldap_set_iconv_local_codepage(nullptr), 0);
    struct {
        const char *name;
        int noxlate;
        std::string base, value;
    } rows[] = {
        {"converted", 0, "o=\xC3\xA9", "\xC3\xA9"},
        {"left alone", 1, "o=\xE9", "\xE9"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        start({});
        // Set after start and before the search, since the strings are encoded during the search
        // call.
        ld_->ld_noxlate = row.noxlate;
        ASSERT_EQ(ldap_search(ld_, "o=\xE9", 0, "(cn=\xE9)", nullptr, 0), 1);
        Expect e;
        e.base = row.base;
        e.scope = 0;
        e.filter = eqf("cn", row.value);
        EXPECT_EQ(hexs(only_request()), hexs(search_request(e)));
    }
    // The environment belongs to the whole process, so the variable is removed and the code page
    // set again; otherwise later tests would run with this one's setting.
    unsetenv("LDAP_CODEPAGE");
    ldap_set_iconv_local_codepage(nullptr);
}

TEST_F(SearchTest, ResultCollected) {
    struct {
        const char *name;
        int code;
        const char *text;
        int count;
    } rows[] = {
        {"entries and success", 0, "", 3},
        {"server's failure code with text", 32, "no such entry", 1},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        int code = c.code;
        std::string text = c.text;
        start({}, [&](const std::string &req) {
            int id = fake::pdu_msgid(req);
            if (code != 0) return std::vector<std::string>{fake::search_done(id, code, text)};
            return answer_two_entries(req);
        });
        LDAPMessage *res = nullptr;
        timeval tv = ms_tv(10000);
        // The return value is the server's own result code, so 32 comes back as 32. The chain is
        // delivered in that case as well and still has to be freed.
        ASSERT_EQ(ldap_search_st(ld_, "o=t", 2, "(objectClass=*)", nullptr, 0, &tv, &res), c.code);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(ldap_count_messages(ld_, res), c.count);
        std::string got_text;
        EXPECT_EQ(enginetest::thread_error(ld_, &got_text), c.code);
        EXPECT_EQ(got_text, c.text);
        // Only the successful search has entries. They must come in arrival order with the done
        // response (0x65) last.
        if (c.count == 3) {
            EXPECT_EQ(res->lm_msgtype, 0x64);
            EXPECT_EQ(enginetest::entry_dn(res), "cn=a1");
            EXPECT_EQ(enginetest::entry_dn(res->lm_chain), "cn=b");
            EXPECT_EQ(res->lm_chain->lm_chain->lm_msgtype, 0x65);
        }
        // ldap_msgfree returns the type of the last message in the chain, so both rows give 0x65,
        // whether two entries come first or none.
        EXPECT_EQ(ldap_msgfree(res), 0x65);
        EXPECT_EQ(row(1)->row_flags, 0) << "id released with the chain";
    }
}

TEST_F(SearchTest, RefusedBeforeSending) {
    // Its address is a starting value that is neither null nor a real result, which shows whether
    // a call wrote to the result pointer.
    LDAPMessage sentinel_msg{};
    char *attrs_none[] = {nullptr};
    Controls critical{ctrl("1.1", nullptr, 1)};
    struct Row {
        const char *name;
        std::function<int(LDAP *, LDAPMessage **)> call;
        int rc;
    };
    const std::vector<Row> rows = {
        {"scope 3",
         [](LDAP *ld, LDAPMessage **r) { return ldap_search_st(ld, "o=t", 3, "(a=1)", nullptr, 0, nullptr, r); },
         LDAP_PARAM_ERROR},
        {"negative scope",
         [](LDAP *ld, LDAPMessage **r) { return ldap_search_st(ld, "o=t", -1, "(a=1)", nullptr, 0, nullptr, r); },
         LDAP_PARAM_ERROR},
        {"null filter",
         [](LDAP *ld, LDAPMessage **r) { return ldap_search_st(ld, "o=t", 0, nullptr, nullptr, 0, nullptr, r); },
         LDAP_PARAM_ERROR},
        {"bad filter",
         [&](LDAP *ld, LDAPMessage **r) { return ldap_search_st(ld, "o=t", 0, "(cn=x", attrs_none, 0, nullptr, r); },
         LDAP_FILTER_ERROR},
        {"bad escape",
         [](LDAP *ld, LDAPMessage **r) { return ldap_search_st(ld, "o=t", 0, "(cn=\\zz)", nullptr, 0, nullptr, r); },
         LDAP_FILTER_ERROR},
        {"no place for the result",
         [](LDAP *ld, LDAPMessage **) { return ldap_search_st(ld, "o=t", 0, "(a=1)", nullptr, 0, nullptr, nullptr); },
         LDAP_PARAM_ERROR},
        {"critical client control",
         [&](LDAP *ld, LDAPMessage **) {
             // Starting at 5 makes the reset to -1 visible. If the id is not reset, -100 is
             // returned, which matches no expected code.
             int id = 5;
             int rc = ldap_search_ext(ld, "o=t", 0, "(a=1)", nullptr, 0, nullptr, critical.get(), nullptr, 0, &id);
             return id == -1 ? rc : -100;
         },
         LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"ldap_search with scope 3",
         [](LDAP *ld, LDAPMessage **) {
             // ldap_search reports failure only as -1, so the lambda maps that to the expected
             // code. The actual code is checked through thread_error in the loop below.
             return ldap_search(ld, "o=t", 3, "(a=1)", nullptr, 0) == -1 ? LDAP_PARAM_ERROR : 0;
         },
         LDAP_PARAM_ERROR},
        {"ext with a null msgid pointer",
         [](LDAP *ld, LDAPMessage **) {
             return ldap_search_ext(ld, "o=t", 0, "(a=1)", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr);
         },
         LDAP_PARAM_ERROR},
    };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        start({});
        const unsigned free_before = table()->mt_free_rows;
        LDAPMessage *res = &sentinel_msg;
        EXPECT_EQ(c.call(ld_, &res), c.rc);
        EXPECT_EQ(enginetest::thread_error(ld_), c.rc);
        // Rows that never pass the pointer on leave the sentinel in place. A call that did write
        // to it must have written null.
        if (res != &sentinel_msg) {
            EXPECT_EQ(res, nullptr);
        }
        // The connection is opened by the first send, so a handle that is still unconnected proves
        // that no bytes went out.
        EXPECT_EQ(conn()->lc_connected, 0) << "nothing was sent";
        EXPECT_EQ(table()->mt_free_rows, free_before) << "no id kept";
    }
    // A damaged handle is refused without a trace of work.
    start({});
    // Only a copy is damaged, so the fixture can still close the real handle. The copy shares the
    // original's pointers and must not be unbound.
    LDAP bad = *ld_;
    std::memcpy(bad.ld_eyecatcher, "EYEDEAD", 7);
    LDAPMessage *res = &sentinel_msg;
    EXPECT_EQ(ldap_search_st(&bad, "o=t", 0, "(a=1)", nullptr, 0, nullptr, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(ldap_search(&bad, "o=t", 0, "(a=1)", nullptr, 0), -1);
    int id = 0;
    EXPECT_EQ(ldap_search_ext(&bad, "o=t", 0, "(a=1)", nullptr, 0, nullptr, nullptr, nullptr, 0, &id),
              LDAP_PARAM_ERROR);
}

TEST_F(SearchTest, NoConnectionGivesEncodingError) {
    start({});
    LDAPConn *saved = ld_->ld_defconn;
    ld_->ld_defconn = nullptr;
    int id = 0;
    EXPECT_EQ(ldap_search_ext_direct(ld_, "o=t", 0, "(a=1)", nullptr, 0, nullptr, 0, nullptr, &id),
              LDAP_ENCODING_ERROR);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_ENCODING_ERROR);
    // The fixture's handle gets its connection back before teardown. The checks above are all
    // EXPECT, so a failure cannot skip this line.
    ld_->ld_defconn = saved;
}

TEST_F(SearchTest, FailedSendReleasesTheId) {
    // Nothing listens on this path: the lazy open fails.
    start({});
    // The fixture's handle is closed before ld_ is overwritten, or it would leak. From here on
    // table() refers to the new handle, so the free rows must be counted after ldap_init.
    ldap_unbind(ld_);
    ld_ = ldap_init("/nonexistent/zyl-search.sock", 0);
    ASSERT_NE(ld_, nullptr);
    const unsigned free_before = table()->mt_free_rows;
    LDAPMessage *res = nullptr;
    int rc = ldap_search_st(ld_, "o=t", 0, "(a=1)", nullptr, 0, nullptr, &res);
    // Either code is accepted because the test is about the id going back, not about how the
    // failed open is reported.
    EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) << rc;
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(table()->mt_free_rows, free_before);
}

TEST_F(SearchTest, TimeOutReleasesTheIdWhenTheResultArrives) {
    // The first search's answer waits for gate 1; later searches are answered at once.
    start({{1, {fake::gate(1), fake::send(fake::entry(1, "cn=late")), fake::send(fake::search_done(1))}}},
          answer_two_entries);
    LDAPMessage *res = nullptr;
    timeval short_wait = ms_tv(200);
    EXPECT_EQ(ldap_search_st(ld_, "o=t", 2, "(a=1)", nullptr, 0, &short_wait, &res), LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_TIMEOUT);
    // The id cannot be reused yet, because its answer may still arrive and would be taken for that
    // of a newer search. The row therefore stays in use, marked to be released by its final
    // response.
    EXPECT_TRUE(row(1)->row_flags & LDAP_ROW_RELEASE_ON_FINAL);
    EXPECT_TRUE(row(1)->row_flags & LDAP_ROW_IN_USE);

    srv_->open_gate(1);
    // The next search reads the late answer on its way and files it.
    timeval wait = ms_tv(10000);
    ASSERT_EQ(ldap_search_st(ld_, "o=t", 2, "(a=1)", nullptr, 0, &wait, &res), 0);
    ASSERT_NE(res, nullptr);
    // Row 1 was still taken when this search began, so it got id 2. The count of 3 shows that the
    // late entry was not mixed into its chain.
    EXPECT_EQ(res->lm_msgid, 2);
    EXPECT_EQ(ldap_count_messages(ld_, res), 3);
    EXPECT_EQ(ldap_msgfree(res), 0x65);
    EXPECT_EQ(row(1)->row_flags, 0) << "late answer released the timed-out id";
    EXPECT_EQ(row(1)->row_head, nullptr);
    // Every row is free again, the timed-out one included.
    EXPECT_EQ(table()->mt_free_rows, table()->mt_size);
}

TEST_F(SearchTest, ManyTimedOutSearchesDoNotGrowTheTable) {
    // Each request is answered only when the next one comes in, so every
    // search times out and its answer arrives during the next search.
    std::mutex mu;
    // With -1 the first request gets no answer. After that, request 2 brings the answer for id 1,
    // request 3 the one for id 2, and so on.
    int previous = -1;
    start({}, [&](const std::string &req) {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<std::string> out;
        if (previous > 0) out = {fake::entry(previous, "cn=x"), fake::search_done(previous)};
        previous = fake::pdu_msgid(req);
        return out;
    });
    const unsigned size = table()->mt_size;
    // Three times as many searches as rows: if timed-out ids were kept, the table would be full
    // after the first third and would have to grow.
    const int rounds = 3 * static_cast<int>(size);
    for (int i = 0; i < rounds; ++i) {
        LDAPMessage *res = nullptr;
        timeval tv = ms_tv(5);
        int rc = ldap_search_st(ld_, "o=t", 2, "(a=1)", nullptr, 0, &tv, &res);
        ASSERT_EQ(rc, LDAP_TIMEOUT) << "round " << i;
        ASSERT_EQ(res, nullptr);
        // Keeps a slow server (a loaded machine) from falling more than a
        // few answers behind, so the rows still waiting for theirs stay few
        // whatever the scheduler does.
        ASSERT_TRUE(srv_->wait_for_requests(static_cast<std::size_t>(i) + 1, 60000)) << "round " << i;
    }
    EXPECT_EQ(table()->mt_size, size) << "timed-out ids were given back";
    // Only the last searches, whose answers are still to come or on their way, are pending.
    EXPECT_GE(table()->mt_free_rows, size - 8);
}

TEST_F(SearchTest, ZeroTimeLimitDoesNotBoundTheWrite) {
    // A request far larger than the socket buffers, with time limit 0 (none).
    start({}, [](const std::string &req) { return std::vector<std::string>{fake::search_done(fake::pdu_msgid(req))}; });
    set_int(LDAP_OPT_TIMELIMIT, 0);
    // 32u << 20 is 33,554,432 bytes of filter value. If the limit of 0 were taken as a deadline,
    // the write would fail as soon as the socket buffers filled up, and the connection would be
    // marked dead.
    std::string filter = "(cn=" + std::string(32u << 20, 'x') + ")";
    LDAPMessage *res = nullptr;
    timeval wait = ms_tv(60000);
    EXPECT_EQ(ldap_search_st(ld_, "o=t", 0, filter.c_str(), nullptr, 0, &wait, &res), 0);
    EXPECT_FALSE(dead());
    if (res != nullptr) ldap_msgfree(res);
}

TEST_F(SearchTest, TwoThreadsEachGetTheirOwnResult) {
    start({}, [](const std::string &req) {
        int id = fake::pdu_msgid(req);
        std::string tag = std::to_string(id);
        return std::vector<std::string>{fake::entry(id, "cn=" + tag), fake::entry(id, "cn=" + tag + "b"),
                                        fake::search_done(id)};
    });
    // The threads only record what they saw, and the checks run after the joins. A thread stops at
    // its first bad round, so the values of that round are the ones left to check.
    struct Out {
        int rc = -1, count = 0;
        bool own = false;
    } out[2];
    auto run = [&](Out *o) {
        for (int i = 0; i < 20; ++i) {
            LDAPMessage *res = nullptr;
            timeval tv = ms_tv(10000);
            o->rc = ldap_search_st(ld_, "o=t", 2, "(a=1)", nullptr, 0, &tv, &res);
            if (o->rc != 0 || res == nullptr) return;
            std::string id = std::to_string(res->lm_msgid);
            // Entry names carry the id of the request they answer: for id 7 the chain must start
            // with cn=7 and cn=7b. A response filed under the other thread's search would break
            // this match.
            o->own = enginetest::entry_dn(res) == "cn=" + id && enginetest::entry_dn(res->lm_chain) == "cn=" + id + "b";
            o->count = ldap_count_messages(ld_, res);
            ldap_msgfree(res);
            if (!o->own || o->count != 3) return;
        }
    };
    // Both threads search through the same handle, so either one may read responses meant for the
    // other off the shared connection.
    std::thread a(run, &out[0]), b(run, &out[1]);
    a.join();
    b.join();
    for (const Out &o : out) {
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.own);
        EXPECT_EQ(o.count, 3);
    }
    // After up to 40 searches no id is still held, so each chain gave its row back when it was
    // freed.
    EXPECT_EQ(table()->mt_free_rows, table()->mt_size);
}

}  // namespace
