// Size and time limits against a real slapd: the server's own limits (4 and
// 3, which the rootdn is exempt from), the handle's size limit, and the
// client's time-out (85) against a server held still, including a long run
// of timed-out searches that must not exhaust the message ids.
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

// The server's time limit (3) reaches the caller as the search's result and
// as the thread's error, with no entry in the chain.  An entry that always
// answers 3 shows that whatever the machine's load; a real search that
// outlasts the limit may end either way (slapd looks at its clock when it
// gets round to it), and both ways the code, the error record and the
// entries must agree.
TEST_F(LimitsIntegration, ServerTimeLimit) {
    Handle ld(open_user());
    ASSERT_NE(ld.get(), nullptr);
    {
        Result res;
        EXPECT_EQ(zyl_ldap_search_st(ld, "cn=timelimit,ou=codes,dc=slow,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)",
                                     nullptr, 0, nullptr, res.out()),
                  LDAP_TIMELIMIT_EXCEEDED);
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_TIMELIMIT_EXCEEDED);
        EXPECT_EQ(zyl_ldap_first_entry(ld, res.get()), nullptr);
        EXPECT_EQ(res.release(), LDAP_RES_SEARCH_RESULT);
    }
    Result res;
    int rc = zyl_ldap_search_st(ld, kSlow, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, res.out());
    ASSERT_TRUE(rc == LDAP_TIMELIMIT_EXCEEDED || rc == LDAP_SUCCESS) << rc;
    EXPECT_EQ(zyl_ldap_get_errno(ld), rc);
    const std::set<std::string> want = rc == LDAP_SUCCESS ? std::set<std::string>{kSlow} : std::set<std::string>{};
    EXPECT_EQ(entry_dns(ld, res.get()), want);
}

// Holds the server still for the scope, so that no answer can come before
// the client's time-out, however loaded the machine is.
class Paused {
  public:
    explicit Paused(SlapdServer &s) : s_(s) { ok_ = s_.pause(); }
    ~Paused() { s_.resume(); }
    Paused(const Paused &) = delete;
    Paused &operator=(const Paused &) = delete;
    bool ok() const { return ok_; }

  private:
    SlapdServer &s_;
    bool ok_;
};

// The client gives up first: 85, and the handle stays usable while the late
// answer to the abandoned wait is still on its way.
TEST_F(LimitsIntegration, ClientTimeout) {
    Handle ld(open_user());
    ASSERT_NE(ld.get(), nullptr);
    {
        Paused still(server());
        ASSERT_TRUE(still.ok());
        timeval short_wait{0, 300000};
        Result res;
        EXPECT_EQ(
            zyl_ldap_search_st(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(uid=user01)", nullptr, 0, &short_wait, res.out()),
            LDAP_TIMEOUT);
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_TIMEOUT);
        EXPECT_EQ(res.get(), nullptr);
    }
    // A search right after gets its own answer, never the late one for
    // user01, whether that arrives before this request or while it waits.
    const std::set<std::string> two{person("user03"), person("user04")};
    Found f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(|(uid=user03)(uid=user04))");
    EXPECT_EQ(f.rc, LDAP_SUCCESS);
    EXPECT_EQ(f.dns, two);
    f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(uid=user05)");
    EXPECT_EQ(f.rc, LDAP_SUCCESS);
    EXPECT_EQ(f.dns, std::set<std::string>{person("user05")});
}

// Each timed-out search leaves its message id to be released when the late
// answer comes; a long run of them must keep getting ids and time out each
// time, never failing for want of an id.  The server is held still while a
// batch of searches times out and let go between batches, so the late
// answers of one batch arrive while the next one waits for its own.
TEST_F(LimitsIntegration, TimedOutSearchesDoNotExhaustMessageIds) {
    constexpr int kBatches = 10;
    constexpr int kPerBatch = 200;
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    int timeouts = 0;
    std::map<int, int> other;  // result code -> count, for the failure message
    for (int b = 0; b < kBatches; ++b) {
        {
            Paused still(server());
            ASSERT_TRUE(still.ok());
            for (int i = 0; i < kPerBatch; ++i) {
                timeval wait{0, 1000};
                Result res;
                int rc =
                    zyl_ldap_search_st(ld, kPeople, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &wait, res.out());
                if (rc == LDAP_TIMEOUT && zyl_ldap_get_errno(ld) == LDAP_TIMEOUT)
                    ++timeouts;
                else
                    ++other[rc];
            }
        }
        // A search without a time-out gets its own answer among the late
        // ones; slapd has then read the batch, so the requests of the next
        // one never fill the socket.
        Found f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(uid=user07)");
        EXPECT_EQ(f.rc, LDAP_SUCCESS);
        EXPECT_EQ(f.dns, std::set<std::string>{person("user07")});
    }
    EXPECT_EQ(timeouts, kBatches * kPerBatch);
    for (const auto &[rc, n] : other) ADD_FAILURE() << n << " searches returned " << rc;
}

}  // namespace
}  // namespace integ
