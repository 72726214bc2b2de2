// Size and time limits against a real slapd: the server's own limits (4 and
// 3, which the rootdn is exempt from), the handle's size limit, and the
// client's time-out (85) against a database that answers slowly, including a
// long run of timed-out searches that must not exhaust the message ids.
#include <chrono>
#include <map>

#include "directory_fixture.h"

namespace integ {
namespace {

constexpr const char *kSlow = "dc=slow,dc=com";
constexpr const char *kUser = "uid=user01,ou=people,dc=example,dc=com";
constexpr const char *kUserPw = "pw01";

class LimitsIntegration : public DirectoryTest {
  protected:
    static void SetUpTestSuite() { start_server("limits"); }
    static void TearDownTestSuite() { stop_server(); }

    // A handle bound as an ordinary user: the rootdn is exempt from the limits.
    static LDAP *open_user() {
        LDAP *ld = open();
        if (ld != nullptr && zyl_ldap_simple_bind_s(ld, kUser, kUserPw) != LDAP_SUCCESS) {
            zyl_ldap_unbind(ld);
            return nullptr;
        }
        return ld;
    }
};

// Entries of the limits directory: the suffix, ou=people and ten users.
constexpr int kAllEntries = 12;

TEST_F(LimitsIntegration, SizeLimits) {
    struct Row {
        const char *name;
        bool as_admin;
        int handle_sizelimit;  // LDAP_OPT_SIZELIMIT; 0 = none
        const char *filter;
        int rc;
        int entries;
    } rows[] = {
        {"server limit for a user", false, 0, "(objectClass=*)", LDAP_SIZELIMIT_EXCEEDED, 5},
        {"within the server limit", false, 0, "(|(uid=user01)(uid=user02))", LDAP_SUCCESS, 2},
        {"rootdn is exempt", true, 0, "(objectClass=*)", LDAP_SUCCESS, kAllEntries},
        {"handle limit below the server's", false, 2, "(objectClass=*)", LDAP_SIZELIMIT_EXCEEDED, 2},
        {"handle limit applies to the rootdn", true, 3, "(objectClass=*)", LDAP_SIZELIMIT_EXCEEDED, 3},
        {"handle limit not reached", true, 20, "(objectClass=*)", LDAP_SUCCESS, kAllEntries},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle ld(r.as_admin ? open_admin() : open_user());
        ASSERT_NE(ld.get(), nullptr);
        if (r.handle_sizelimit != 0) {
            ASSERT_EQ(zyl_ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &r.handle_sizelimit), LDAP_SUCCESS);
        }
        Result res;
        EXPECT_EQ(zyl_ldap_search_st(ld, kBase, LDAP_SCOPE_SUBTREE, r.filter, nullptr, 0, nullptr, res.out()), r.rc);
        EXPECT_EQ(zyl_ldap_get_errno(ld), r.rc);
        // The entries sent before the limit struck are in the chain.
        EXPECT_EQ(zyl_ldap_count_entries(ld, res.get()), r.entries);
        EXPECT_EQ(entry_dns(ld, res.get()).size(), static_cast<size_t>(r.entries));
        EXPECT_EQ(res.release(), LDAP_RES_SEARCH_RESULT);
    }
}

// The slow database sleeps 2 s before searching, beyond the server's time
// limit of 1 s for ordinary users.
TEST_F(LimitsIntegration, ServerTimeLimit) {
    Handle ld(open_user());
    ASSERT_NE(ld.get(), nullptr);
    Result res;
    EXPECT_EQ(zyl_ldap_search_st(ld, kSlow, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, res.out()),
              LDAP_TIMELIMIT_EXCEEDED);
    EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_TIMELIMIT_EXCEEDED);
    EXPECT_EQ(zyl_ldap_first_entry(ld, res.get()), nullptr);
}

// The client gives up first: 85, and the handle stays usable while the late
// answer to the abandoned wait is still on its way.
TEST_F(LimitsIntegration, ClientTimeout) {
    Handle ld(open_user());
    ASSERT_NE(ld.get(), nullptr);
    timeval short_wait{0, 300000};
    auto start = std::chrono::steady_clock::now();
    {
        Result res;
        EXPECT_EQ(zyl_ldap_search_st(ld, kSlow, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &short_wait,
                                     res.out()),
                  LDAP_TIMEOUT);
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_TIMEOUT);
        EXPECT_EQ(zyl_ldap_first_entry(ld, res.get()), nullptr);
    }
    // The server takes 2 s; the time-out must have ended the wait well before.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1800));

    // A quick search right after gets its own answer.
    const std::set<std::string> two{person("user03"), person("user04")};
    Found f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(|(uid=user03)(uid=user04))");
    EXPECT_EQ(f.rc, LDAP_SUCCESS);
    EXPECT_EQ(f.dns, two);

    // A slow search without a time-out waits for its own result (3), during
    // which the late answer to the timed-out search arrives and is set aside.
    Result res;
    EXPECT_EQ(zyl_ldap_search_st(ld, kSlow, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, res.out()),
              LDAP_TIMELIMIT_EXCEEDED);
    res.reset();
    f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(|(uid=user03)(uid=user04))");
    EXPECT_EQ(f.rc, LDAP_SUCCESS);
    EXPECT_EQ(f.dns, two);
}

// Each timed-out search leaves its message id to be released when the late
// answer comes; a long run of them must keep getting ids and time out each
// time, never failing for want of an id.
TEST_F(LimitsIntegration, TimedOutSearchesDoNotExhaustMessageIds) {
    constexpr int kSearches = 2000;
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    int timeouts = 0;
    std::map<int, int> other;  // result code -> count, for the failure message
    for (int i = 0; i < kSearches; ++i) {
        timeval wait{0, 1000};
        Result res;
        int rc = zyl_ldap_search_st(ld, kSlow, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &wait, res.out());
        if (rc == LDAP_TIMEOUT && zyl_ldap_get_errno(ld) == LDAP_TIMEOUT)
            ++timeouts;
        else
            ++other[rc];
    }
    EXPECT_EQ(timeouts, kSearches);
    for (const auto &[rc, n] : other) ADD_FAILURE() << n << " searches returned " << rc;
    // The server queues the slow searches of that connection behind each other;
    // a second handle is served at once.
    Handle fresh(open());
    ASSERT_NE(fresh.get(), nullptr);
    EXPECT_EQ(search_dns(fresh, kPeople, LDAP_SCOPE_BASE, "(objectClass=*)").rc, LDAP_SUCCESS);
}

}  // namespace
}  // namespace integ
