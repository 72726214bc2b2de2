// Referral chasing against scripted fake servers: the forms of referral that
// other servers use, malformed referral data, what referred servers are sent
// (binds, re-sent requests), servers that are down or never answer a
// connect, and URL searches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ber.h"
#include "fake_server.h"
#include "ldap_bind.h"
#include "ldap_compare.h"
#include "ldap_controls.h"
#include "ldap_extended.h"
#include "ldap_filter.h"
#include "ldap_referrals.h"
#include "ldap_update.h"
#include "ldap_url.h"
#include "ldap_usearch.h"
#include "plain_plugin_env.h"
#include "referral_fixture.h"
#include "slapd_server.h"

namespace {

using namespace reftest;

constexpr int kBind = 0x60, kSearch = 0x63, kModify = 0x66;

// Referral field of an LDAPResult.
std::string referral_field(const std::vector<std::string> &urls) {
    std::string body;
    for (const auto &u : urls) body += fake::octets(u);
    return fake::tlv(0xA3, body);
}

// A fake directory: binds succeed, other requests are answered by `answer`
// (request PDU, its id -> reply PDUs).
struct FakeDir {
    using Answer = std::function<std::vector<std::string>(const std::string &req, int id)>;
    std::unique_ptr<fake::FakeServer> srv = std::make_unique<fake::FakeServer>();

    explicit FakeDir(Answer answer, bool unix_socket = false, std::vector<fake::Step> script = {}) {
        srv->script(std::move(script));
        srv->responder([answer](const std::string &req) -> std::vector<std::string> {
            int id = fake::pdu_msgid(req);
            if (fake::pdu_optag(req) == kBind) return {fake::result(id, 0x61, 0)};
            return answer(req, id);
        });
        EXPECT_TRUE(unix_socket ? srv->start_unix() : srv->start_tcp());
    }
    std::string url(const std::string &rest = "") const {
        return "ldap://127.0.0.1:" + std::to_string(srv->port()) + "/" + rest;
    }
    std::vector<int> optags() const {
        std::vector<int> out;
        for (const auto &r : srv->requests()) out.push_back(fake::pdu_optag(r));
        return out;
    }
    std::vector<std::string> requests_of(int tag) const {
        std::vector<std::string> out;
        for (const auto &r : srv->requests())
            if (fake::pdu_optag(r) == tag) out.push_back(r);
        return out;
    }
};

// Answers every search with one entry named `dn` and success.
FakeDir::Answer entry_answer(const std::string &dn) {
    return [dn](const std::string &, int id) {
        return std::vector<std::string>{fake::entry(id, dn), fake::search_done(id)};
    };
}

// Answers every search with the given reply PDUs.
FakeDir::Answer fixed(std::function<std::vector<std::string>(int id)> f) {
    return [f](const std::string &, int id) { return f(id); };
}

LDAP *open_on(const FakeDir &d) { return ldap_init("127.0.0.1", d.srv->port()); }

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// The forms servers refer with, each followed to B: a v3 referral, a search
// reference followed by success (what some servers answer for a base search
// at a referral entry), a v2 "Referral:" error text (with a line that is no
// URL before the good one), and a URL list whose first URLs are unusable.
TEST(FakeReferrals, EveryFormOfReferralIsFollowed) {
    FakeDir b(entry_answer("cn=from-b"));
    const std::string to_b = b.url("o=b");
    struct Case {
        const char *name;
        int version;
        std::function<std::vector<std::string>(int)> a_answer;
        std::string text;  // the final result's error text
    } cases[] = {
        {"v3 referral", 3,
         [&](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))}; },
         ""},
        {"reference then success", 3,
         [&](int id) {
             return std::vector<std::string>{fake::reference(id, {to_b}), fake::search_done(id)};
         },
         ""},
        {"v2 error text", 2,
         [&](int id) {
             return std::vector<std::string>{
                 fake::search_done(id, 9, "go elsewhere Referral:\nnot a url\n" + to_b + "\n")};
         },
         "Referral:\nnot a url\n"},
        {"unusable URLs first", 3,
         [&](int id) {
             return std::vector<std::string>{
                 fake::result(id, 0x65, 10, "", "",
                              referral_field({"http://127.0.0.1/", "ldap://[::1", "ldaps://127.0.0.1:1/", to_b}))};
         },
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDir a(fixed(c.a_answer));
        Handle ld(open_on(a));
        set_int(ld, LDAP_OPT_PROTOCOL_VERSION, c.version);
        Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.dns, std::vector<std::string>{"cn=from-b"});
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(count_type(o, LDAP_RES_SEARCH_RESULT), 1);
        EXPECT_EQ(count_type(o, LDAP_RES_SEARCH_REFERENCE), 0);
    }
    // The search went to B with B's DN every time.
    auto searches = b.requests_of(kSearch);
    EXPECT_EQ(searches.size(), 4u);
    for (const auto &s : searches) EXPECT_TRUE(contains(s, "o=b"));
}

// A server that answers below a referral entry with 32 and a matched DN
// gives no referral: the caller gets the 32.
TEST(FakeReferrals, NoSuchObjectWithMatchedDnIsNoReferral) {
    FakeDir a(fixed([](int id) { return std::vector<std::string>{fake::result(id, 0x65, 32, "ou=ref,o=a")}; }));
    Handle ld(open_on(a));
    Outcome o = search(ld, "cn=below,ou=ref,o=a", LDAP_SCOPE_BASE);
    EXPECT_EQ(o.rc, LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(o.matched, "ou=ref,o=a");
    EXPECT_EQ(connections(ld), 1);
}

// Malformed referral data never crashes, follows nothing it should not and
// ends the search with code 0 and the referral text naming what was given.
TEST(FakeReferrals, MalformedReferralDataEndsCleanly) {
    FakeDir b(entry_answer("cn=from-b"));
    FakeDir local(entry_answer("cn=local"), /*unix_socket=*/true);
    std::string path_url = "ldap://";
    for (char ch : local.srv->unix_path()) path_url += ch == '/' ? std::string("%2F") : std::string(1, ch);
    path_url += "/o=x";
    const std::string b_port = std::to_string(b.srv->port());
    struct Case {
        const char *name;
        int version;
        std::function<std::vector<std::string>(int)> a_answer;
        std::string text;
    } cases[] = {
        {"referral without URLs", 3, [](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10)}; },
         "Referral:\n \n"},
        {"empty URL vector", 3,
         [](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({}))}; },
         "Referral:\n \n"},
        {"reference without URLs", 3,
         [](int id) {
             return std::vector<std::string>{fake::reference(id, {}), fake::search_done(id)};
         },
         "Referral:\n \n"},
        {"bad URL", 3,
         [](int id) {
             return std::vector<std::string>{fake::reference(id, {"ldap://[::1"}), fake::search_done(id)};
         },
         "Referral:\nldap://[::1\n"},
        {"unknown scheme", 3,
         [&](int id) {
             return std::vector<std::string>{
                 fake::result(id, 0x65, 10, "", "", referral_field({"http://127.0.0.1:" + b_port + "/"}))};
         },
         "Referral:\nhttp://127.0.0.1:" + b_port + "/\n"},
        {"local socket path as host", 3,
         [&](int id) {
             return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({path_url}))};
         },
         "Referral:\n" + path_url + "\n"},
        {"host list as host", 3,
         [&](int id) {
             return std::vector<std::string>{
                 fake::result(id, 0x65, 10, "", "", referral_field({"ldap://127.0.0.2%20127.0.0.1:" + b_port + "/"}))};
         },
         "Referral:\nldap://127.0.0.2%20127.0.0.1:" + b_port + "/\n"},
        {"v2 text of garbage lines", 2,
         [](int id) { return std::vector<std::string>{fake::search_done(id, 1, "Referral:\n\x01\x02\n::::\n")}; },
         "Referral:\n\x01\x02\n::::\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDir a(fixed(c.a_answer));
        Handle ld(open_on(a));
        set_int(ld, LDAP_OPT_PROTOCOL_VERSION, c.version);
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON), 0);
        Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.dns.empty());
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.text, c.text);
        EXPECT_EQ(connections(ld), 1);
    }
    EXPECT_EQ(b.srv->accepted(), 0);
    EXPECT_EQ(local.srv->accepted(), 0);
}

// A referral field that is not a SEQUENCE OF LDAPURL strings is a decoding
// error: nothing in it is read as a URL and nothing is contacted.
TEST(FakeReferrals, ReferralFieldsThatAreNoUrlListsAreDecodingErrors) {
    FakeDir b(entry_answer("cn=from-b"));
    const std::string to_b = b.url("o=b");
    struct Case {
        const char *name;
        std::function<std::vector<std::string>(int)> a_answer;
    } cases[] = {
        {"referral of two INTEGERs",
         [](int id) {
             return std::vector<std::string>{
                 fake::result(id, 0x65, 10, "", "", fake::tlv(0xA3, fake::ber_int(1) + fake::ber_int(2)))};
         }},
        {"a URL, then an INTEGER",
         [&](int id) {
             return std::vector<std::string>{
                 fake::result(id, 0x65, 10, "", "", fake::tlv(0xA3, fake::octets(to_b) + fake::ber_int(2)))};
         }},
        {"reference holding an INTEGER",
         [](int id) {
             return std::vector<std::string>{fake::envelope(id, fake::tlv(0x73, fake::ber_int(7))),
                                             fake::search_done(id)};
         }},
        {"reference whose string overruns",
         [](int id) {
             return std::vector<std::string>{fake::envelope(id, fake::tlv(0x73, "\x04\x09short")),
                                             fake::search_done(id)};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDir a(fixed(c.a_answer));
        Handle ld(open_on(a));
        Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
        EXPECT_EQ(o.rc, LDAP_DECODING_ERROR);
        EXPECT_TRUE(o.types.empty());
    }
    EXPECT_EQ(b.srv->accepted(), 0);
}

// What the referred server is sent to authenticate: nothing without a
// rebind procedure, and nothing either when the handle's stored SASL
// settings would carry a secret; EXTERNAL is repeated, a rebind procedure's
// simple credentials are used.
TEST(FakeReferrals, ReferredServersGetOnlyWhatTheCallerHandsOut) {
    struct Case {
        const char *name;
        bool rebind;
        const char *stored_mech;  // nullptr: no stored SASL settings
        int binds;                // BindRequests B sees
        std::vector<std::string> in_bind, not_in_bind;
    } cases[] = {
        {"no rebind procedure", false, nullptr, 0, {}, {}},
        {"stored PLAIN, rebind procedure", true, "PLAIN", 0, {}, {}},
        {"stored PLAIN, no rebind procedure", false, "PLAIN", 0, {}, {}},
        {"stored EXTERNAL", true, "EXTERNAL", 1, {"EXTERNAL"}, {"cn=rebind", "stored-secret", "rebind-pw"}},
        {"simple, rebind procedure", true, nullptr, 1, {"cn=rebind", "rebind-pw"}, {"stored-secret"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDir b(entry_answer("cn=from-b"));
        const std::string to_b = b.url("o=b");
        FakeDir a(fixed([&](int id) {
            return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))};
        }));
        Handle ld(open_on(a));
        reset_rebind("cn=rebind", "rebind-pw");
        if (c.rebind) set_rebind(ld);
        if (c.stored_mech != nullptr) {
            // As a successful SASL bind leaves the handle.
            ld.get()->ld_auth_method = LDAP_AUTH_METHOD_SASL;
            ld.get()->ld_sasl_mech = strdup(c.stored_mech);
            auto *cred = static_cast<berval *>(std::malloc(sizeof(berval)));
            cred->bv_val = strdup("stored-secret");
            cred->bv_len = 13;
            ld.get()->ld_auth_cred = cred;
        }
        LDAPControl mark{const_cast<char *>("1.3.6.1.4.1.4203.1.10.1"), {0, nullptr}, 0};
        LDAPControl *defaults[] = {&mark, nullptr};
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, defaults), 0);
        Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
        EXPECT_EQ(o.dns, std::vector<std::string>{"cn=from-b"});
        // Binding on the referred server leaves the handle's defaults alone.
        LDAPControl **after = nullptr;
        ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SERVER_CONTROLS, &after), 0);
        ASSERT_NE(after, nullptr);
        EXPECT_STREQ(after[0]->ldctl_oid, mark.ldctl_oid);
        ldap_controls_free(after);
        auto binds = b.requests_of(kBind);
        ASSERT_EQ(static_cast<int>(binds.size()), c.binds);
        for (const auto &s : c.in_bind) EXPECT_TRUE(contains(binds[0], s)) << s;
        for (const auto &s : c.not_in_bind) EXPECT_FALSE(contains(binds[0], s)) << s;
        // Nothing anywhere on B's wire carries the stored secret.
        for (const auto &r : b.srv->requests()) EXPECT_FALSE(contains(r, "stored-secret"));
        EXPECT_EQ(rebind_log()->leaked, 0);
    }
}

// The configuration naming the PLAIN plugin built with the tree, for the
// whole run (it is read once per process).
[[maybe_unused]] auto *const g_plain_env = ::testing::AddGlobalTestEnvironment(
    new PlainPluginEnvironment("zyl_refconf_", "plugin sasl PLAIN " ZYL_PLAIN_PLUGIN "\n"));

// After a real SASL PLAIN bind, a referred server is sent neither a bind
// nor the PLAIN credentials, with or without a rebind procedure.
TEST(FakeReferrals, PlainCredentialsAreNotRepeatedOnAReferredServer) {
    for (bool rebind : {false, true}) {
        SCOPED_TRACE(rebind ? "rebind procedure" : "no rebind procedure");
        FakeDir b(entry_answer("cn=from-b"));
        const std::string to_b = b.url("o=b");
        FakeDir a(fixed([&](int id) {
            return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))};
        }));
        Handle ld(open_on(a));
        const std::string secret("\0alice\0plain-secret", 19);
        berval cred{static_cast<unsigned>(secret.size()), const_cast<char *>(secret.data())};
        ASSERT_EQ(ldap_sasl_bind_s(ld, nullptr, "PLAIN", &cred, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(ld.get()->ld_auth_method, LDAP_AUTH_METHOD_SASL);
        ASSERT_TRUE(contains(a.requests_of(kBind).at(0), "plain-secret"));
        reset_rebind("cn=rebind", "rebind-pw");
        if (rebind) set_rebind(ld);
        EXPECT_EQ(search(ld, "o=a", LDAP_SCOPE_BASE).dns, std::vector<std::string>{"cn=from-b"});
        EXPECT_TRUE(b.requests_of(kBind).empty());
        for (const auto &r : b.srv->requests()) EXPECT_FALSE(contains(r, "plain-secret"));
        EXPECT_EQ(rebind_log()->leaked, 0);
    }
}

// A modify referred to B is re-sent there with a new id and the same
// changes, and B's code is the caller's; the search's paged-results control
// stays behind while its other controls go along.
TEST(FakeReferrals, ReferredRequestsAreReSentFaithfully) {
    FakeDir b([](const std::string &req, int id) {
        if (fake::pdu_optag(req) == kModify) return std::vector<std::string>{fake::result(id, 0x67, 50)};
        return std::vector<std::string>{fake::search_done(id)};
    });
    const std::string to_b = b.url("cn=t,o=b");
    FakeDir a([&](const std::string &req, int id) {
        int tag = fake::pdu_optag(req) == kModify ? 0x67 : 0x65;
        return std::vector<std::string>{fake::result(id, tag, 10, "", "", referral_field({to_b}))};
    });
    Handle ld(open_on(a));
    char v[] = "new", t[] = "description";
    char *vals[] = {v, nullptr};
    LDAPMod mod{LDAP_MOD_REPLACE, t, {vals}};
    LDAPMod *mods[] = {&mod, nullptr};
    EXPECT_EQ(ldap_modify_s(ld, "cn=t,o=a", mods), 50);
    auto sent_a = a.requests_of(kModify), sent_b = b.requests_of(kModify);
    ASSERT_EQ(sent_a.size(), 1u);
    ASSERT_EQ(sent_b.size(), 1u);
    // Same changes (everything after the DN), another DN.
    const std::string changes = sent_a[0].substr(sent_a[0].find("cn=t,o=a") + 8);
    EXPECT_TRUE(contains(sent_b[0], "cn=t,o=b" + changes));

    LDAPControl paged{const_cast<char *>("1.2.840.113556.1.4.319"), {0, nullptr}, 0};
    LDAPControl other{const_cast<char *>("1.3.6.1.4.1.4203.1.10.1"), {0, nullptr}, 0};
    LDAPControl *ctrls[] = {&paged, &other, nullptr};
    int id = -1;
    ASSERT_EQ(ldap_search_ext(ld, "o=a", LDAP_SCOPE_BASE, "(cn=*)", nullptr, 0, ctrls, nullptr, nullptr, 0, &id), 0);
    LDAPMessage *res = nullptr;
    timeval tv{60, 0};
    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_SEARCH_RESULT);
    ldap_msgfree(res);
    auto searched = b.requests_of(kSearch);
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_FALSE(contains(searched[0], "1.2.840.113556.1.4.319"));
    EXPECT_TRUE(contains(searched[0], "1.3.6.1.4.1.4203.1.10.1"));
    EXPECT_TRUE(contains(a.requests_of(kSearch)[0], "1.2.840.113556.1.4.319"));
}

// A compare is followed like the updates; an extended request never is
// (it may mean something else elsewhere): it ends with 10 and the URL in its
// error text, and the referred server is sent nothing.  An update whose
// referred server is down ends with 10 as well.
TEST(FakeReferrals, CompareIsFollowedExtendedIsNot) {
    FakeDir b([](const std::string &req, int id) {
        return std::vector<std::string>{fake::result(id, fake::pdu_optag(req) == 0x6E ? 0x6F : 0x78, 6)};
    });
    const std::string to_b = b.url("cn=t,o=b");
    FakeDir a([&](const std::string &req, int id) {
        int tag = fake::pdu_optag(req) == 0x6E ? 0x6F : 0x78;
        return std::vector<std::string>{fake::result(id, tag, 10, "", "", referral_field({to_b}))};
    });
    Handle ld(open_on(a));
    EXPECT_EQ(ldap_compare_s(ld, "cn=t,o=a", "cn", "t"), LDAP_COMPARE_TRUE);
    auto compared = b.requests_of(0x6E);
    ASSERT_EQ(compared.size(), 1u);
    EXPECT_TRUE(contains(compared[0], "cn=t,o=b"));

    // The extended request's referral names a server of its own, which must
    // see nothing at all: not a connect, not a bind (a rebind procedure is set).
    FakeDir e(entry_answer("cn=never"));
    const std::string to_e = e.url("cn=t,o=e");
    FakeDir x([&](const std::string &, int id) {
        return std::vector<std::string>{fake::result(id, 0x78, 10, "", "", referral_field({to_e}))};
    });
    Handle xld(open_on(x));
    reset_rebind("cn=rebind", "rebind-pw");
    set_rebind(xld);
    int id = -1;
    ASSERT_EQ(ldap_extended_operation(xld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, &id), 0);
    LDAPMessage *res = nullptr;
    timeval tv{60, 0};
    ASSERT_EQ(ldap_result(xld, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_EXTENDED);
    Outcome o;
    read_chain(xld, res, &o);
    EXPECT_EQ(o.types, std::vector<int>{LDAP_RES_EXTENDED});
    EXPECT_EQ(o.code, LDAP_REFERRAL);
    EXPECT_EQ(o.text, "Referral:\n" + to_e + "\n");
    EXPECT_EQ(e.srv->accepted(), 0);
    EXPECT_EQ(connections(xld), 1);
    EXPECT_EQ(rebind_log()->freeit.size(), 0u);

    const std::string down = "ldap://127.0.0.1:" + std::to_string(free_loopback_port()) + "/cn=t,o=d";
    FakeDir c([&](const std::string &, int id) {
        return std::vector<std::string>{fake::result(id, 0x6B, 10, "", "", referral_field({down}))};
    });
    Handle ld2(open_on(c));
    EXPECT_EQ(ldap_delete_s(ld2, "cn=t,o=c"), LDAP_REFERRAL);
    std::string text;
    char *matched = nullptr, *err = nullptr;
    ldap_get_thread_error(ld2, &matched, &err);
    text = err != nullptr ? err : "";
    std::free(matched);
    std::free(err);
    EXPECT_EQ(text, "Referral:\n" + down + "\n");
}

// A SearchResultDone with code 0 and a paged-results cookie, and the
// server's own text.
std::string done_with_cookie(int id, const std::string &cookie, const std::string &text = "") {
    std::string op = fake::tlv(0x65, fake::ber_enum(0) + fake::octets("") + fake::octets(text));
    std::string value = fake::tlv(0x30, fake::ber_int(0) + fake::octets(cookie));
    std::string ctrl = fake::tlv(0x30, fake::octets("1.2.840.113556.1.4.319") + fake::octets(value));
    return fake::envelope(id, op + fake::tlv(0xA0, ctrl));
}

// A follow-up that fails keeps what arrived and never takes the place of
// the result of the server the caller asked: entries received stay in the
// chain, the caller's server's own final result (its code, its controls:
// here a paging cookie) ends it, and the URL that failed is listed in its
// text.  Failing means anything: a referred server that drops the
// connection part-way, one that refuses the bind, one that refuses the
// search with an error code.
TEST(FakeReferrals, FailedFollowUpsAreListedAndKeepTheCallersResult) {
    const std::string b_entry = fake::entry(1, "cn=from-b");
    struct Case {
        const char *name;
        bool continuation;  // A refers with a reference, else with code 10
        bool rebind;
        std::vector<fake::Step> b_script;  // B's connection, its requests numbered from 1
        std::vector<std::string> dns;
    } cases[] = {
        {"referral, B drops after an entry",
         false,
         false,
         {fake::Step{1, {fake::send(b_entry), fake::close_conn()}}},
         {"cn=from-b"}},
        {"reference, B drops after an entry",
         true,
         false,
         {fake::Step{1, {fake::send(b_entry), fake::close_conn()}}},
         {"cn=a1", "cn=from-b"}},
        {"reference, B refuses the search",
         true,
         false,
         {fake::Step{1,
                     {fake::send(b_entry), fake::send(fake::search_done(1, 1, "unavailable without authentication"))}}},
         {"cn=a1", "cn=from-b"}},
        {"reference, B refuses the bind",
         true,
         true,
         {fake::Step{1, {fake::send(fake::result(1, 0x61, 49))}}},
         {"cn=a1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeServer b;
        b.script(c.b_script);
        ASSERT_TRUE(b.start_tcp());
        const std::string to_b = "ldap://127.0.0.1:" + std::to_string(b.port()) + "/o=b";
        FakeDir a(fixed([&](int id) {
            if (!c.continuation)
                return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))};
            return std::vector<std::string>{fake::entry(id, "cn=a1"), fake::reference(id, {to_b}),
                                            done_with_cookie(id, "page-2", "page 1")};
        }));
        Handle ld(open_on(a));
        reset_rebind("cn=rebind", "rebind-pw");
        if (c.rebind) set_rebind(ld);
        LDAPMessage *res = nullptr;
        timeval tv{60, 0};
        ASSERT_EQ(ldap_search_st(ld, "o=a", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res), 0);
        int code = -1;
        char *matched = nullptr, *text = nullptr;
        LDAPControl **ctrls = nullptr;
        ASSERT_EQ(ldap_parse_result(ld, res, &code, &matched, &text, nullptr, &ctrls, 0), 0);
        EXPECT_EQ(code, 0);
        const std::string listed = "Referral:\n" + to_b + "\n";
        if (c.continuation) {
            EXPECT_EQ(take(text), "page 1\n" + listed);
            ASSERT_NE(ctrls, nullptr);
            ASSERT_NE(ctrls[0], nullptr);
            EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.840.113556.1.4.319");
            EXPECT_TRUE(contains(std::string(ctrls[0]->ldctl_value.bv_val, ctrls[0]->ldctl_value.bv_len), "page-2"));
        } else {
            EXPECT_EQ(take(text), listed);
        }
        std::free(matched);
        ldap_controls_free(ctrls);
        Outcome o;
        read_chain(ld, res, &o);
        EXPECT_EQ(o.dns, c.dns);
        EXPECT_EQ(count_type(o, LDAP_RES_SEARCH_RESULT), 1);
        EXPECT_EQ(o.types.back(), LDAP_RES_SEARCH_RESULT);
        EXPECT_EQ(o.ids.size(), 1u);
        EXPECT_EQ(rebind_log()->leaked, 0);
    }
}

// An A <-> B referral loop ends with the hop limit's outcome for any limit,
// on a thread with a small stack: each hop is one more round of the
// collector's loop, not one more stack frame.  The handle's own server
// refers to A (a fake server serves one connection at a time, and the
// handle's connection is not reused for referrals).
TEST(FakeReferrals, ReferralLoopsEndAtTheHopLimitOnASmallStack) {
    std::string to_a, to_b;
    auto refer = [](const std::string *to) {
        return fixed([to](int id) {
            return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({*to}))};
        });
    };
    FakeDir front(refer(&to_a)), a(refer(&to_b)), b(refer(&to_a));
    to_a = a.url("o=loop");
    to_b = b.url("o=loop");
    for (int limit : {10, 1000, 100000}) {
        SCOPED_TRACE(limit);
        Handle ld(open_on(front));
        set_int(ld, LDAP_OPT_REFHOPLIMIT, limit);
        struct Run {
            LDAP *ld;
            Outcome o;
        } run{ld.get(), {}};
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
        pthread_t t;
        ASSERT_EQ(pthread_create(
                      &t, &attr,
                      [](void *arg) -> void * {
                          auto *r = static_cast<Run *>(arg);
                          r->o = search(r->ld, "o=loop", LDAP_SCOPE_BASE);
                          return nullptr;
                      },
                      &run),
                  0);
        pthread_attr_destroy(&attr);
        ASSERT_EQ(pthread_join(t, nullptr), 0);
        EXPECT_EQ(run.o.rc, 0);
        EXPECT_EQ(run.o.code, 0);
        EXPECT_TRUE(run.o.dns.empty());
        // The referral after the last one followed is named: the odd ones
        // lead to A, the even ones to B.
        EXPECT_EQ(run.o.text, "Referral:\n" + (limit % 2 == 0 ? to_a : to_b) + "\n");
        EXPECT_EQ(count_type(run.o, LDAP_RES_SEARCH_RESULT), 1);
    }
}

// ldaps URLs are not followed on a handle without secure connections (81);
// a referred server that is down, or whose connects go unanswered, is given
// up within the connect time-out while the handle's other users go on.
TEST(FakeReferrals, UnreachableReferredServersAreGivenUp) {
    FakeDir secure(entry_answer("cn=secure"));
    {
        Handle ld(ldap_init("127.0.0.1", 389));
        char url[64];
        std::snprintf(url, sizeof url, "ldaps://127.0.0.1:%d/o=x", secure.srv->port());
        char *urls[] = {url, nullptr};
        LDAPURLDesc *lud = nullptr;
        int error = 0;
        EXPECT_EQ(get_referral_connection(ld, urls, &lud, &error), nullptr);
        EXPECT_EQ(error, LDAP_SERVER_DOWN);
        EXPECT_EQ(lud, nullptr);
    }
    EXPECT_EQ(secure.srv->accepted(), 0);

    // A listener whose accept queue is full: further connects get no answer.
    int hole = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(hole, 0), 0);
    ASSERT_EQ(getsockname(hole, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        fillers.push_back(s);
    }
    const std::string hole_url = "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/o=h";
    const std::string down_url = "ldap://127.0.0.1:" + std::to_string(free_loopback_port()) + "/o=d";

    for (const std::string &url : {down_url, hole_url}) {
        SCOPED_TRACE(url);
        FakeDir a([&](const std::string &req, int id) {
            if (contains(req, "o=busy"))
                return std::vector<std::string>{fake::entry(id, "cn=busy"), fake::search_done(id)};
            return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({url}))};
        });
        Handle ld(open_on(a));
        timeval ct{1, 0};
        ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &ct), 0);
        ASSERT_EQ(search(ld, "o=busy", LDAP_SCOPE_BASE).dns.size(), 1u);  // connected
        std::atomic<int> others_wrong{0};
        std::thread other([&] {
            for (int i = 0; i < 20; ++i)
                if (search(ld, "o=busy", LDAP_SCOPE_BASE).dns != std::vector<std::string>{"cn=busy"}) ++others_wrong;
        });
        Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
        other.join();
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.text, "Referral:\n" + url + "\n");
        EXPECT_EQ(others_wrong.load(), 0);
        EXPECT_EQ(connections(ld), 1);
    }
    for (int s : fillers) close(s);
    close(hole);
}

// A referred server whose connection fails during the rebind is tried once
// more on a fresh connection.
TEST(FakeReferrals, ReferredServerDownDuringTheBindIsRetriedOnce) {
    // The first request (the bind) is answered by hanging up.
    FakeDir b(entry_answer("cn=from-b"), false, {fake::Step{1, {fake::close_conn()}}});
    const std::string to_b = b.url("o=b");
    FakeDir a(fixed(
        [&](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))}; }));
    Handle ld(open_on(a));
    reset_rebind("cn=rebind", "rebind-pw");
    set_rebind(ld);
    Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.dns, std::vector<std::string>{"cn=from-b"});
    EXPECT_EQ(b.srv->accepted(), 2);
    EXPECT_EQ(b.requests_of(kBind).size(), 2u);
    EXPECT_EQ(connections(ld), 2);  // the dead one was let go
    EXPECT_EQ(rebind_log()->leaked, 0);
}

// A referred server that accepts the connection but never answers the
// rebind is given up within the caller's time-out, and its connection is
// dropped rather than kept for later requests.
TEST(FakeReferrals, ReferredServerThatNeverAnswersTheBindIsGivenUp) {
    FakeDir b(entry_answer("cn=from-b"), false, {fake::Step{1, {fake::gate(1)}}});
    const std::string to_b = b.url("o=b");
    FakeDir a(fixed(
        [&](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))}; }));
    Handle ld(open_on(a));
    reset_rebind("cn=rebind", "rebind-pw");
    set_rebind(ld);
    LDAPMessage *res = nullptr;
    timeval tv{0, 300000};
    int rc = ldap_search_st(ld, "o=a", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res);
    Outcome o;
    o.rc = rc;
    read_chain(ld, res, &o);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.text, "Referral:\n" + to_b + "\n");
    EXPECT_EQ(connections(ld), 1);
    EXPECT_TRUE(b.requests_of(kSearch).empty());
    EXPECT_EQ(rebind_log()->leaked, 0);
    b.srv->open_gate(1);
}

// URL searches on another server: no BindRequest there without a rebind
// procedure, the URL's attributes and filter with the handle's limits in the
// request, results under the default connection's id; a bad scheme is 89;
// a search that does not finish in time is 85 with no chain.
TEST(FakeReferrals, UrlSearchOnAnotherServer) {
    FakeDir other(entry_answer("cn=other"));
    FakeDir home(entry_answer("cn=home"));
    Handle ld(open_on(home));
    set_int(ld, LDAP_OPT_SIZELIMIT, 7);
    set_int(ld, LDAP_OPT_TIMELIMIT, 9);
    set_int(ld, LDAP_OPT_DEREF, 2);
    ASSERT_EQ(search(ld, "o=home", LDAP_SCOPE_BASE).dns, std::vector<std::string>{"cn=home"});

    const std::string url = other.url("o=other?cn,sn?one?(cn=x*)");
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_url_search_st(ld, url.c_str(), 1, nullptr, &res), 0);
    Outcome o;
    read_chain(ld, res, &o);
    EXPECT_EQ(o.dns, std::vector<std::string>{"cn=other"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.ids.size(), 1u);
    EXPECT_EQ(other.optags(), std::vector<int>{kSearch});

    // The request as the URL and the handle's settings say.
    BerElement *want = fber_alloc();
    const char *attrs[] = {"cn", "sn", nullptr};
    ASSERT_EQ(
        fber_printf(want, "{it{seeiib", fake::pdu_msgid(other.srv->requests()[0]), 0x63, "o=other", 1, 2, 7, 9, 1), 0);
    ASSERT_EQ(put_filter(want, "(cn=x*)", 0), 0);
    ASSERT_EQ(fber_printf(want, "{v}}}", attrs), 0);
    EXPECT_EQ(other.srv->requests()[0], std::string(want->ber_buf, want->ber_ptr - want->ber_buf));
    fber_free(want);

    res = nullptr;
    EXPECT_EQ(ldap_url_search_st(ld, "http://127.0.0.1/o=x", 0, nullptr, &res), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_thread_error_code(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(res, nullptr);

    // A server that hangs up on the search: the search fails at once, with
    // nothing left behind on the default connection.
    fake::FakeServer rude;
    rude.script({fake::Step{1, {fake::close_conn()}}});
    ASSERT_TRUE(rude.start_tcp());
    const std::string rude_url = "ldap://127.0.0.1:" + std::to_string(rude.port()) + "/o=r";
    timeval long_wait{60, 0};
    int failed = ldap_url_search_st(ld, rude_url.c_str(), 0, &long_wait, &res);
    EXPECT_NE(failed, 0);
    EXPECT_NE(failed, LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);

    // A server that never answers: the time-out is reported as one.
    fake::FakeServer silent;
    silent.script({fake::Step{1, {fake::gate(1)}}});
    ASSERT_TRUE(silent.start_tcp());
    const std::string silent_url = "ldap://127.0.0.1:" + std::to_string(silent.port()) + "/o=s";
    timeval tv{0, 300000};
    EXPECT_EQ(ldap_url_search_st(ld, silent_url.c_str(), 0, &tv, &res), LDAP_TIMEOUT);
    EXPECT_EQ(ldap_get_thread_error_code(ld), LDAP_TIMEOUT);
    EXPECT_EQ(res, nullptr);
    // Nothing of it stays on the default connection.
    LDAPMsgTable *def = ld.get()->ld_defconn->lc_table;
    EXPECT_EQ(def->mt_free_rows, def->mt_size);
    silent.open_gate(1);
}

// A URL search on another server whose bind there is never answered, with
// a rebind procedure or on a version-2 handle (which binds without one):
// the bind uses up the call's time-out, which the call reports (85), and
// no search is sent.
TEST(FakeReferrals, UrlSearchBindOnAnotherServerKeepsTheTimeOut) {
    struct Row {
        const char *name;
        bool rebind;
        int version;
    } rows[] = {{"rebind procedure", true, LDAP_VERSION3}, {"version 2", false, LDAP_VERSION2}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        FakeDir other(entry_answer("cn=other"), false, {fake::Step{1, {fake::gate(1)}}});
        FakeDir home(entry_answer("cn=home"));
        Handle ld(open_on(home));
        set_int(ld, LDAP_OPT_PROTOCOL_VERSION, r.version);
        reset_rebind("cn=rebind", "rebind-pw");
        if (r.rebind) set_rebind(ld);
        const std::string url = other.url("o=other");
        LDAPMessage *res = nullptr;
        timeval tv{2, 0};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ldap_url_search_st(ld, url.c_str(), 0, &tv, &res), LDAP_TIMEOUT);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0 + 3.0);
        EXPECT_EQ(ldap_get_thread_error_code(ld), LDAP_TIMEOUT);
        EXPECT_EQ(res, nullptr);
        EXPECT_EQ(other.optags(), std::vector<int>{kBind});
        EXPECT_EQ(rebind_log()->leaked, 0);
        other.srv->open_gate(1);
    }
}

// A chased search's time-out covers the rebind on the referred server and
// the wait for the follow-up's responses together: a slow bind leaves the
// follow-up only what is left of it.
TEST(FakeReferrals, ChasedSearchTimeOutCoversTheBindAndTheFollowUp) {
    // B answers the bind late and the search never.
    FakeDir b(fixed([](int) { return std::vector<std::string>{}; }), false,
              {fake::Step{1, {fake::sleep_ms(1800), fake::send(fake::result(1, 0x61, 0))}}});
    const std::string to_b = b.url("o=b");
    FakeDir a(fixed(
        [&](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))}; }));
    Handle ld(open_on(a));
    reset_rebind("cn=rebind", "rebind-pw");
    set_rebind(ld);
    LDAPMessage *res = nullptr;
    timeval tv{2, 0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ldap_search_st(ld, "o=a", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res), LDAP_TIMEOUT);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0 + 1.5);
    EXPECT_EQ(res, nullptr);
    EXPECT_TRUE(b.srv->wait_for_requests(3, 10000));
    EXPECT_EQ(b.optags(), (std::vector<int>{kBind, kSearch, LDAP_REQ_ABANDON}));
}

// A rebind waits behind another thread's follow-up on the same referred
// connection (a bind goes on the wire alone) only within its own search's
// time-out; the other search is not disturbed.
TEST(FakeReferrals, RebindWaitingBehindAnotherFollowUpKeepsItsTimeOut) {
    // B: the first thread's bind is answered, its search only once gate 1
    // opens; later requests go to the responder.
    FakeDir b(
        entry_answer("cn=from-b"), false,
        {fake::Step{1, {fake::send(fake::result(1, 0x61, 0))}},
         fake::Step{1, {fake::gate(1), fake::send(fake::entry(2, "cn=slow")), fake::send(fake::search_done(2))}}});
    const std::string to_b = b.url("o=b");
    FakeDir a(fixed(
        [&](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to_b}))}; }));
    Handle ld(open_on(a));
    reset_rebind("cn=rebind", "rebind-pw");
    set_rebind(ld);
    Outcome slow;
    std::thread first([&] { slow = search(ld, "o=a", LDAP_SCOPE_BASE); });
    ASSERT_TRUE(b.srv->wait_for_requests(2, 10000));
    // Opens the gate late, so that a wait without limit shows as one.
    std::atomic<bool> returned{false};
    std::thread opener([&] {
        for (int i = 0; i < 800 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        b.srv->open_gate(1);
    });
    LDAPMessage *res = nullptr;
    timeval tv{1, 0};
    auto t0 = std::chrono::steady_clock::now();
    ldap_search_st(ld, "o=a", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0 + 3.0);
    ldap_msgfree(res);
    returned = true;
    first.join();
    opener.join();
    EXPECT_EQ(slow.rc, 0);
    EXPECT_EQ(slow.dns, std::vector<std::string>{"cn=slow"});
}

// Rows in use in the tables of the handle's connections: all of them, or
// those not given up.
unsigned rows_in_use(LDAP *ld, bool live_only = false) {
    unsigned n = 0;
    pthread_mutex_lock(&ld->ld_conn_mutex);
    for (LDAPConn *lc = ld->ld_servers; lc != nullptr; lc = lc->lc_next) {
        if (live_only && __atomic_load_n(&lc->lc_dead, __ATOMIC_ACQUIRE) != 0) continue;
        pthread_mutex_lock(&lc->lc_table->mt_mutex);
        n += lc->lc_table->mt_size - lc->lc_table->mt_free_rows;
        pthread_mutex_unlock(&lc->lc_table->mt_mutex);
    }
    pthread_mutex_unlock(&ld->ld_conn_mutex);
    return n;
}

// A referral to `to` for every request.
FakeDir::Answer refer_to(const std::string &to) {
    return fixed(
        [to](int id) { return std::vector<std::string>{fake::result(id, 0x65, 10, "", "", referral_field({to}))}; });
}

int timed_out_search(LDAP *ld) {
    LDAPMessage *res = nullptr;
    timeval tv{0, 20000};
    int rc = ldap_search_st(ld, "o=a", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &tv, &res);
    EXPECT_EQ(res, nullptr);
    return rc;
}

// Chased searches (and URL searches) that time out against a referred
// server that does not answer keep no rows on the referring server's
// connection and a bounded number on the referred one: the referred server
// is told to stop (AbandonRequest) and the follow-up's row is retired.  A
// referral connection with too many retired rows is given up and a new one
// opened.  Once the referred server answers again, a chased search gets
// its entries, and that answer frees the retired rows.
TEST(FakeReferrals, TimedOutChasedSearchesKeepBoundedRows) {
    std::atomic<bool> answering{false};
    FakeDir b([&](const std::string &req, int id) {
        if (!answering || fake::pdu_optag(req) != kSearch) return std::vector<std::string>{};
        return std::vector<std::string>{fake::entry(id, "cn=from-b"), fake::search_done(id)};
    });
    FakeDir a(refer_to(b.url("o=b")));
    Handle ld(open_on(a));
    constexpr int kUrlSearches = 5;
    const std::string url_b = b.url("o=b");
    for (int i = 0; i < kUrlSearches; ++i) {
        LDAPMessage *res = nullptr;
        timeval tv{0, 20000};
        ASSERT_EQ(ldap_url_search_st(ld, url_b.c_str(), 0, &tv, &res), LDAP_TIMEOUT) << "URL search " << i;
    }
    // A small cap on the referred connection, so that a few dozen time-outs
    // reach it.
    constexpr unsigned kCap = 40;
    ASSERT_EQ(connections(ld), 2);
    LDAPMsgTable *referred = ld.get()->ld_defconn->lc_next->lc_table;
    pthread_mutex_lock(&referred->mt_mutex);
    referred->mt_retired_cap = kCap;
    pthread_mutex_unlock(&referred->mt_mutex);
    const int searches = static_cast<int>(kCap) + 10;
    for (int i = 0; i < searches; ++i) ASSERT_EQ(timed_out_search(ld), LDAP_TIMEOUT) << "search " << i;
    LDAPMsgTable *def = ld.get()->ld_defconn->lc_table;
    EXPECT_EQ(def->mt_free_rows, def->mt_size);
    EXPECT_LE(rows_in_use(ld, true), kCap);
    EXPECT_EQ(b.srv->accepted(), 2) << "the connection with too many retired rows was given up";

    answering = true;
    Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.dns, std::vector<std::string>{"cn=from-b"});
    EXPECT_EQ(b.requests_of(LDAP_REQ_ABANDON).size(), static_cast<std::size_t>(kUrlSearches + searches));
    EXPECT_EQ(rows_in_use(ld), 0u);
}

// The id of a follow-up that timed out is not handed out again before the
// referred server has shown that it read the AbandonRequest: a response it
// sent for the old request is refused, not filed for a new one.
TEST(FakeReferrals, LateResponseOfATimedOutFollowUpIsNeverFiledForANewOne) {
    // A referral connection's first ids are 1 to 7; the server answers only
    // the eighth search, after a late answer to the first.
    std::atomic<int> searches{0};
    FakeDir b([&](const std::string &req, int id) {
        if (fake::pdu_optag(req) != kSearch || ++searches < 8) return std::vector<std::string>{};
        return std::vector<std::string>{fake::entry(1, "cn=stale"), fake::search_done(1), fake::entry(id, "cn=fresh"),
                                        fake::search_done(id)};
    });
    FakeDir a(refer_to(b.url("o=b")));
    Handle ld(open_on(a));
    for (int i = 0; i < 7; ++i) ASSERT_EQ(timed_out_search(ld), LDAP_TIMEOUT) << "search " << i;
    Outcome o = search(ld, "o=a", LDAP_SCOPE_BASE);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.dns, std::vector<std::string>{"cn=fresh"});
    EXPECT_EQ(rows_in_use(ld), 0u);
}

}  // namespace
