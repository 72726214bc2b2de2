// Referral chasing across three slapd instances on loopback:
//   A holds dc=example,dc=com (ou=x lives on B, ou=y on C) and dc=traps (a
//     loop through B, a chain of hops alternating A and B, a URL with DN
//     and scope but no filter); anything else is referred to C;
//   B holds ou=x,dc=example,dc=com and refers everything else back to A;
//   C holds dc=other,dc=org.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ldap_bind.h"
#include "ldap_update.h"
#include "ldap_usearch.h"
#include "referral_fixture.h"
#include "slapd_server.h"
#include "slapd_suite.h"

namespace {

using namespace reftest;

constexpr const char *kBase = "dc=example,dc=com";
constexpr const char *kAdminA = "cn=admin,dc=example,dc=com";
constexpr const char *kAdminB = "cn=admin,ou=x,dc=example,dc=com";
constexpr const char *kXuser = "uid=xuser,ou=x,dc=example,dc=com";
constexpr const char *kYuser = "uid=yuser,ou=x,dc=example,dc=com";

class SlapdReferrals : public SlapdTrioSuite {
  protected:
    static int port(int i) { return servers_[i]->port(); }
    static std::string hostport(int i) { return "127.0.0.1:" + std::to_string(port(i)); }
    static LDAP *open(int i = 0) { return ldap_init("127.0.0.1", port(i)); }
    static LDAP *open_bound(int i, const char *dn) {
        LDAP *ld = open(i);
        if (ld != nullptr && ldap_simple_bind_s(ld, dn, "secret") != 0) {
            ldap_unbind(ld);
            return nullptr;
        }
        return ld;
    }
};

// A subtree search meets two continuation references (to B and to C): all
// entries of all three servers arrive under the first request's id, before
// its own SearchResultDone, which is the only final response of the chain.
TEST_F(SlapdReferrals, ContinuationReferencesArriveUnderTheFirstRequestsId) {
    Handle ld(open());
    char no_attrs[] = "1.1";
    char *attrs[] = {no_attrs, nullptr};
    int id = ldap_search(ld, kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 0);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    timeval tv{60, 0};
    ASSERT_EQ(ldap_result(ld, id, LDAP_MSG_ALL, &tv, &res), LDAP_RES_SEARCH_RESULT);
    Outcome o;
    read_chain(ld, res, &o);
    EXPECT_EQ(o.ids, std::set<int>{id});
    EXPECT_EQ(o.dn_set(), (std::set<std::string>{kBase, "ou=people,dc=example,dc=com",
                                                 "uid=alice,ou=people,dc=example,dc=com", "ou=x,dc=example,dc=com",
                                                 kXuser, kYuser, "dc=other,dc=org", "cn=thing,dc=other,dc=org"}));
    ASSERT_FALSE(o.types.empty());
    EXPECT_EQ(o.types.back(), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(count_type(o, LDAP_RES_SEARCH_RESULT), 1);
    EXPECT_EQ(count_type(o, LDAP_RES_SEARCH_REFERENCE), 0);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "");
}

// Below a referral object every operation is carried out on the referred
// server, bound there with what the rebind procedure hands out (called with
// free flag 0, then 1, every time).
TEST_F(SlapdReferrals, OperationsBelowAReferralObjectAreAppliedOnTheReferredServer) {
    Handle ld(open_bound(0, kAdminA));
    ASSERT_NE(ld.get(), nullptr);
    Handle b(open_bound(1, kAdminB));
    ASSERT_NE(b.get(), nullptr);
    reset_rebind(kAdminB, "secret");
    set_rebind(ld);
    const std::string added = "uid=added,ou=x,dc=example,dc=com";
    const std::string renamed = "uid=renamed,ou=x,dc=example,dc=com";

    Outcome base = search(ld, kXuser, LDAP_SCOPE_BASE);
    EXPECT_EQ(base.rc, 0);
    EXPECT_EQ(base.dns, std::vector<std::string>{kXuser});

    char oc[] = "inetOrgPerson", sn[] = "Added", cn[] = "added", uid[] = "added";
    char *ocs[] = {oc, nullptr}, *sns[] = {sn, nullptr}, *cns[] = {cn, nullptr}, *uids[] = {uid, nullptr};
    char t_oc[] = "objectClass", t_sn[] = "sn", t_cn[] = "cn", t_uid[] = "uid";
    LDAPMod m_oc{LDAP_MOD_ADD, t_oc, {ocs}}, m_sn{LDAP_MOD_ADD, t_sn, {sns}}, m_cn{LDAP_MOD_ADD, t_cn, {cns}},
        m_uid{LDAP_MOD_ADD, t_uid, {uids}};
    LDAPMod *entry[] = {&m_oc, &m_sn, &m_cn, &m_uid, nullptr};
    ASSERT_EQ(ldap_add_s(ld, added.c_str(), entry), 0);
    EXPECT_EQ(search(b, added, LDAP_SCOPE_BASE).dns, std::vector<std::string>{added});

    char desc[] = "changed through a referral";
    char *descs[] = {desc, nullptr};
    char t_desc[] = "description";
    LDAPMod m_desc{LDAP_MOD_REPLACE, t_desc, {descs}};
    LDAPMod *mods[] = {&m_desc, nullptr};
    ASSERT_EQ(ldap_modify_s(ld, added.c_str(), mods), 0);
    {
        // The change was made as B's administrator: the rebind DN was used there.
        LDAPMessage *res = nullptr;
        char a_mod[] = "modifiersName", a_desc[] = "description";
        char *attrs[] = {a_mod, a_desc, nullptr};
        ASSERT_EQ(ldap_search_st(b, added.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, &res), 0);
        LDAPMessage *e = ldap_first_entry(b, res);
        ASSERT_NE(e, nullptr);
        berval **by = ldap_get_values_len(b, e, "modifiersName");
        berval **d = ldap_get_values_len(b, e, "description");
        ASSERT_NE(by, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(by[0]->bv_val, by[0]->bv_len), kAdminB);
        EXPECT_EQ(std::string(d[0]->bv_val, d[0]->bv_len), desc);
        ldap_value_free_len(by);
        ldap_value_free_len(d);
        ldap_msgfree(res);
    }

    ASSERT_EQ(ldap_modrdn_s(ld, added.c_str(), "uid=renamed", 1), 0);
    EXPECT_EQ(search(b, renamed, LDAP_SCOPE_BASE).dns, std::vector<std::string>{renamed});
    EXPECT_EQ(search(b, added, LDAP_SCOPE_BASE).rc, LDAP_NO_SUCH_OBJECT);

    ASSERT_EQ(ldap_delete_s(ld, renamed.c_str()), 0);
    EXPECT_EQ(search(b, renamed, LDAP_SCOPE_BASE).rc, LDAP_NO_SUCH_OBJECT);

    RebindLog *log = rebind_log();
    std::lock_guard<std::mutex> lock(log->mu);
    ASSERT_FALSE(log->freeit.empty());
    ASSERT_EQ(log->freeit.size() % 2, 0u);
    for (std::size_t i = 0; i < log->freeit.size(); ++i) EXPECT_EQ(log->freeit[i], static_cast<int>(i % 2)) << i;
    EXPECT_EQ(log->leaked, 0);
}

// A referral URL with a DN and a scope but no filter: the follow-up searches
// the URL's DN with the URL's scope and the referring search's filter.
TEST_F(SlapdReferrals, UrlWithDnAndScopeKeepsTheReferringFilter) {
    Handle ld(open());
    Outcome o = search(ld, "ou=scoped,dc=traps", LDAP_SCOPE_BASE, "(uid=xuser)");
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.dns, std::vector<std::string>{kXuser});
}

// The A-B loop and the chain of sixteen referrals end at the hop limit: the
// search ends with code 0 and the "Referral:" text naming the URL that was
// not followed.  With a hop limit of N, N referrals are followed: the
// (N+1)-th names A or B and the next hop.
TEST_F(SlapdReferrals, HopLimitEndsLoopsAndLongChains) {
    const std::string a = hostport(0), b = hostport(1);
    struct Case {
        const char *name;
        const char *base;
        int option;  // 0: the default limit
        int limit;
        std::string url_part;  // the URL not followed starts with this
    } cases[] = {
        {"loop, default limit", "ou=loop,dc=traps", 0, 10, "ldap://" + b + "/ou=loop,dc=traps"},
        {"chain, default limit", "ou=hop1,dc=traps", 0, 10, "ldap://" + b + "/ou=hop7,dc=traps"},
        {"chain, limit 0 (option 53)", "ou=hop1,dc=traps", LDAP_OPT_REFERRAL_HOP_LIMIT, 0,
         "ldap://" + b + "/ou=hop2,dc=traps"},
        {"chain, limit 3 (option 5)", "ou=hop1,dc=traps", LDAP_OPT_REFHOPLIMIT, 3, "ldap://" + a + "/ou=hop3,dc=traps"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Handle ld(open());
        if (c.option != 0) set_int(ld, c.option, c.limit);
        Outcome o = search(ld, c.base, LDAP_SCOPE_BASE);
        EXPECT_EQ(o.rc, 0);
        EXPECT_TRUE(o.dns.empty());
        EXPECT_EQ(o.code, 0);
        ASSERT_EQ(o.text.rfind("Referral:\n" + c.url_part, 0), 0u) << o.text;
        // One URL, one line.
        EXPECT_EQ(o.text.find('\n', std::string("Referral:\n").size()), o.text.size() - 1) << o.text;
    }
    // With room for all sixteen hops the chain ends where the entry is
    // missing, and that server's own result comes back.
    Handle ld(open());
    set_int(ld, LDAP_OPT_REFHOPLIMIT, 20);
    Outcome o = search(ld, "ou=hop1,dc=traps", LDAP_SCOPE_BASE);
    EXPECT_EQ(o.rc, LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(o.text.find("Referral:"), std::string::npos) << o.text;
}

// Chasing off: references are handed out as they are (0x73), the entries of
// the chain are A's own.
TEST_F(SlapdReferrals, ChasingOffHandsOutReferences) {
    Handle ld(open());
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), 0);
    Outcome o = search(ld, kBase, LDAP_SCOPE_SUBTREE);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(count_type(o, LDAP_RES_SEARCH_REFERENCE), 2);
    EXPECT_EQ(o.dn_set(),
              (std::set<std::string>{kBase, "ou=people,dc=example,dc=com", "uid=alice,ou=people,dc=example,dc=com"}));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(connections(ld), 1);
}

// Threads sharing one handle chase at once; each gets exactly its own
// entries, through the one connection to B they share.
TEST_F(SlapdReferrals, ThreadsSharingAHandleGetTheirOwnResults) {
    Handle ld(open());
    constexpr int kThreads = 16, kRounds = 15;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const bool x = t % 2 == 0;
            for (int i = 0; i < kRounds; ++i) {
                Outcome o = search(ld, x ? kXuser : kYuser, LDAP_SCOPE_BASE);
                if (o.rc != 0 || o.dns != std::vector<std::string>{x ? kXuser : kYuser}) ++wrong;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(connections(ld), 2);
}

// Referral connections are reused: a thousand chased searches keep the
// handle's connection list and the process's descriptors where the first
// ones left them.
TEST_F(SlapdReferrals, ChasedSearchesReuseTheirConnections) {
    Handle ld(open());
    for (int i = 0; i < 5; ++i) ASSERT_EQ(search(ld, kXuser, LDAP_SCOPE_BASE).dns.size(), 1u);
    const int conns = connections(ld), fds = open_descriptors();
    EXPECT_EQ(conns, 2);
    int wrong = 0;
    for (int i = 0; i < 1000; ++i) wrong += search(ld, kXuser, LDAP_SCOPE_BASE).dns.size() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(connections(ld), conns);
    EXPECT_LE(open_descriptors(), fds);
}

// URL searches: on the handle's own server an ordinary search, on another
// server a search tied to a request on the default connection; either way
// the call returns 0 and the search's own code is in the chain.
TEST_F(SlapdReferrals, UrlSearchOnTheOwnAndOnAnotherServer) {
    const std::string a = hostport(0), c = hostport(2);
    struct Case {
        const char *name;
        std::string url;
        std::set<std::string> dns;
        int code;
        const char *matched;
    } cases[] = {
        {"own server",
         "ldap://" + a + "/dc=example,dc=com?cn?sub?(uid=alice)",
         {"uid=alice,ou=people,dc=example,dc=com"},
         0,
         ""},
        {"own server, missing base",
         "ldap://" + a + "/ou=none,dc=example,dc=com",
         {},
         LDAP_NO_SUCH_OBJECT,
         "dc=example,dc=com"},
        {"other server",
         "ldap://" + c + "/dc=other,dc=org??sub",
         {"dc=other,dc=org", "cn=thing,dc=other,dc=org"},
         0,
         ""},
        {"other server, missing base",
         "ldap://" + c + "/cn=none,dc=other,dc=org",
         {},
         LDAP_NO_SUCH_OBJECT,
         "dc=other,dc=org"},
    };
    Handle ld(open());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LDAPMessage *res = nullptr;
        timeval tv{60, 0};
        EXPECT_EQ(ldap_url_search_st(ld, k.url.c_str(), 0, &tv, &res), 0);
        ASSERT_NE(res, nullptr);
        Outcome o;
        read_chain(ld, res, &o);
        EXPECT_EQ(o.dn_set(), k.dns);
        EXPECT_EQ(o.ids.size(), 1u);
        EXPECT_EQ(o.code, k.code);
        EXPECT_EQ(o.matched, k.matched);
        EXPECT_EQ(o.text, "");
        EXPECT_EQ(count_type(o, LDAP_RES_SEARCH_RESULT), 1);
    }
}

}  // namespace
