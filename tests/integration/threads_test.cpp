// Sixteen threads sharing one handle (and so one connection) against a real
// slapd, running searches, updates and binds at the same time: every thread
// must get exactly its own results and see only its own error records.
// slapd abandons every outstanding operation of a connection when a
// BindRequest arrives, so this also shows that the library keeps binds from
// overlapping other requests on the wire: nothing here takes turns.
#include <thread>

#include "directory_fixture.h"

namespace integ {
namespace {

class ThreadsIntegration : public DirectoryTest {
  protected:
    static void SetUpTestSuite() { start_server("directory"); }
    static void TearDownTestSuite() { stop_server(); }
};

// What one thread saw that it should not have.
struct Report {
    int checks = 0;
    std::vector<std::string> faults;
    void expect(bool ok, const std::string &what) {
        ++checks;
        if (!ok && faults.size() < 10) faults.push_back(what);
    }
    // A call's result and the thread's error record afterwards.
    void expect_rc(LDAP *ld, int rc, int want, const std::string &what) {
        expect(rc == want, what + ": rc " + std::to_string(rc) + ", wanted " + std::to_string(want));
        int err = zyl_ldap_get_errno(ld);
        expect(err == want, what + ": errno " + std::to_string(err) + ", wanted " + std::to_string(want));
    }
};

TEST_F(ThreadsIntegration, SixteenThreadsShareOneHandle) {
    Handle ld(open_admin());
    ASSERT_NE(ld.get(), nullptr);
    constexpr int kThreads = 16;
    std::vector<Report> reports(kThreads);

    struct Person {
        const char *uid;
        const char *cn;
    };
    const Person people[] = {{"alice", "Alice Adams"}, {"bob", "Bob Brown"}, {"carol", "Carol Clark"}};

    // Searches for one person at a time; each must bring back that person only.
    auto searcher = [&](int id, Report &rep) {
        char cn[] = "cn";
        char *attrs[] = {cn, nullptr};
        for (int i = 0; i < 40; ++i) {
            const Person &p = people[(id + i) % 3];
            std::string filter = std::string("(uid=") + p.uid + ")";
            Result res;
            int rc = zyl_ldap_search_st(ld, kPeople, LDAP_SCOPE_ONELEVEL, filter.c_str(), attrs, 0, nullptr, res.out());
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "search " + filter);
            rep.expect(zyl_ldap_count_entries(ld, res.get()) == 1, "one entry for " + filter);
            LDAPMessage *e = zyl_ldap_first_entry(ld, res.get());
            rep.expect(e != nullptr && take_string(zyl_ldap_get_dn(ld, e)) == person(p.uid), "dn for " + filter);
            rep.expect(e != nullptr && values(ld, e, "cn") == std::vector<std::string>{p.cn}, "cn for " + filter);
        }
    };

    // A life cycle of an entry of its own, with the refusals in between.
    auto updater = [&](int id, Report &rep) {
        const std::string uid = "thr" + std::to_string(id);
        const std::string dn = person(uid);
        char oc[] = "objectClass", inet[] = "inetOrgPerson", a_uid[] = "uid", a_cn[] = "cn", a_sn[] = "sn",
             a_desc[] = "description";
        std::vector<char> uidv(uid.begin(), uid.end());
        uidv.push_back('\0');
        char *ocs[] = {inet, nullptr}, *uids[] = {uidv.data(), nullptr}, *cns[] = {uidv.data(), nullptr},
             *sns[] = {uidv.data(), nullptr};
        LDAPMod m_oc{LDAP_MOD_ADD, oc, {ocs}}, m_uid{LDAP_MOD_ADD, a_uid, {uids}}, m_cn{LDAP_MOD_ADD, a_cn, {cns}},
            m_sn{LDAP_MOD_ADD, a_sn, {sns}};
        LDAPMod *entry[] = {&m_oc, &m_uid, &m_cn, &m_sn, nullptr};
        for (int i = 0; i < 12; ++i) {
            std::string desc = uid + " round " + std::to_string(i);
            std::vector<char> descv(desc.begin(), desc.end());
            descv.push_back('\0');
            char *descs[] = {descv.data(), nullptr};
            LDAPMod m_desc{LDAP_MOD_REPLACE, a_desc, {descs}};
            LDAPMod *mods[] = {&m_desc, nullptr};
            const std::string at = dn + " round " + std::to_string(i);

            int rc = zyl_ldap_add_s(ld, dn.c_str(), entry);
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "add " + at);

            rc = zyl_ldap_add_s(ld, dn.c_str(), entry);
            rep.expect_rc(ld, rc, LDAP_ALREADY_EXISTS, "second add " + at);

            rc = zyl_ldap_modify_s(ld, dn.c_str(), mods);
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "modify " + at);

            Result res;
            rc = zyl_ldap_search_st(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, res.out());
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "read " + at);
            LDAPMessage *e = zyl_ldap_first_entry(ld, res.get());
            rep.expect(e != nullptr && values(ld, e, "description") == std::vector<std::string>{desc},
                       "description of " + at);
            res.reset();

            rc = zyl_ldap_delete_s(ld, dn.c_str());
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "delete " + at);

            rc = zyl_ldap_delete_s(ld, dn.c_str());
            rep.expect_rc(ld, rc, LDAP_NO_SUCH_OBJECT, "second delete " + at);
        }
    };

    // Binds reaching the server in the middle of everything else, as users
    // that may all write (a failed bind would leave the connection anonymous
    // and fail the updaters, so every bind here succeeds); the empty-password
    // refusal is local.  Each thread's last bind is as admin.
    auto binder = [&](int id, Report &rep) {
        for (int i = 0; i < 10; ++i) {
            const std::string at = " round " + std::to_string(i);
            int rc = zyl_ldap_simple_bind_s(ld, person("alice").c_str(), "");
            rep.expect_rc(ld, rc, LDAP_PARAM_ERROR, "empty password" + at);

            rc = zyl_ldap_simple_bind_s(ld, person("alice").c_str(), "alicepw");
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "alice bind" + at);
            rc = zyl_ldap_simple_bind_s(ld, kAdmin, kAdminPw);
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "admin bind" + at);
            // Other threads' failures meanwhile stay in their own records.
            std::this_thread::yield();
            rep.expect(zyl_ldap_get_errno(ld) == LDAP_SUCCESS, "errno after the binds" + at);
        }
    };

    // Searches that fail, on the server or in the library.
    auto failing_searcher = [&](int id, Report &rep) {
        for (int i = 0; i < 30; ++i) {
            const std::string at = " round " + std::to_string(i);
            Result res;
            int rc = zyl_ldap_search_st(ld, "ou=nowhere,dc=example,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr,
                                        0, nullptr, res.out());
            rep.expect_rc(ld, rc, LDAP_NO_SUCH_OBJECT, "missing base" + at);
            rep.expect(zyl_ldap_first_entry(ld, res.get()) == nullptr, "no entry for missing base" + at);
            res.reset();

            rc = zyl_ldap_search_st(ld, kBase, LDAP_SCOPE_BASE, "(cn=\\zz)", nullptr, 0, nullptr, res.out());
            rep.expect_rc(ld, rc, LDAP_FILTER_ERROR, "bad filter" + at);
            res.reset();

            rc = zyl_ldap_search_st(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, res.out());
            rep.expect_rc(ld, rc, LDAP_SUCCESS, "base entry" + at);
            rep.expect(entry_dns(ld, res.get()) == std::set<std::string>{kBase}, "base dn" + at);
        }
    };

    std::vector<std::thread> threads;
    const char *roles[] = {"searcher", "updater", "binder", "failing searcher"};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            switch (t % 4) {
            case 0: searcher(t, reports[t]); break;
            case 1: updater(t, reports[t]); break;
            case 2: binder(t, reports[t]); break;
            default: failing_searcher(t, reports[t]); break;
            }
        });
    }
    for (auto &th : threads) th.join();

    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(std::string("thread ") + std::to_string(t) + " (" + roles[t % 4] + ")");
        EXPECT_GT(reports[t].checks, 0);
        for (const std::string &f : reports[t].faults) ADD_FAILURE() << f;
    }
    // The handle is still bound as admin and fully usable.
    Found f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(objectClass=*)");
    EXPECT_EQ(f.rc, LDAP_SUCCESS);
    EXPECT_EQ(f.dns, (std::set<std::string>{person("alice"), person("bob"), person("carol")}));
}

}  // namespace
}  // namespace integ
