// SASL binds against a real slapd through the library's internal bind
// entry: EXTERNAL over the unix socket with the peer's credentials mapped to
// a DN, and PLAIN through the shipped plugin (directory passwords, an
// authorisation identity, a wrong password, a refused identity).  The bound
// identity is checked through the server's access rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ber.h"
#include "internal_suite.h"
#include "ldap_bind.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_search.h"
#include "plain_plugin_env.h"

namespace {

// One configuration file for the whole run (it is read once per process):
// it names the PLAIN plugin built with the tree.
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(
    new PlainPluginEnvironment("zyl_saslconf_", "# test configuration\nplugin sasl PLAIN " ZYL_PLAIN_PLUGIN "\n"));

using internal_suite::Handle;

class SaslIntegration : public InternalSlapdSuite {
  protected:
    static void SetUpTestSuite() { start_server("sasl"); }
    static void TearDownTestSuite() { stop_server(); }
    static LDAP *over_socket() { return ldap_init(server_->ldapi_path().c_str(), 0); }
    static LDAP *over_tcp() { return open(); }
};

berval bv(const std::string &s) { return berval{static_cast<unsigned>(s.size()), const_cast<char *>(s.data())}; }

// Number of entries a base search of `dn` returns, asking for `attr`; -1
// when the search fails with anything but "no such object".
int visible(LDAP *ld, const std::string &dn, const char *attr) {
    char *attrs[] = {const_cast<char *>(attr), nullptr};
    LDAPMessage *res = nullptr;
    int rc = ldap_search_st(ld, dn.c_str(), 0, "(objectClass=*)", attrs, 0, nullptr, &res);
    int n = -1;
    if (rc == LDAP_SUCCESS || rc == LDAP_NO_SUCH_OBJECT) {
        n = 0;
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            berval **vals = ldap_get_values_len(ld, e, attr);
            if (vals != nullptr) ++n;
            ldap_value_free_len(vals);
        }
    }
    if (res != nullptr) ldap_msgfree(res);
    return n;
}

const std::string kSecret = "cn=secret,dc=example,dc=com";
std::string person(const char *uid) { return std::string("uid=") + uid + ",ou=people,dc=example,dc=com"; }

}  // namespace

TEST_F(SaslIntegration, ExternalOverTheSocketBindsAsTheMappedPeer) {
    Handle ld(over_socket());
    ASSERT_NE(ld.get(), nullptr);
    EXPECT_EQ(visible(ld, kSecret, "description"), 0) << "anonymous sees the peer's entry";
    berval *servercred = nullptr;
    ASSERT_EQ(ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, &servercred), LDAP_SUCCESS);
    ber_bvfree(servercred);
    EXPECT_EQ(visible(ld, kSecret, "description"), 1);
    EXPECT_EQ(ld.get()->ld_auth_method, LDAP_AUTH_METHOD_SASL);
}

TEST_F(SaslIntegration, ExternalOverTcpHasNoMechanism) {
    Handle ld(over_tcp());
    ASSERT_NE(ld.get(), nullptr);
    int rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(rc, LDAP_SUCCESS);
    EXPECT_NE(rc, LDAP_SASL_BIND_IN_PROGRESS);
    EXPECT_EQ(visible(ld, kSecret, "description"), 0);
}

TEST_F(SaslIntegration, PlainIdentitiesAndRefusals) {
    const std::string to_bob = "dn:" + person("bob");
    const std::string to_carol = "dn:" + person("carol");
    struct Row {
        const char *name;
        const char *dn;
        std::string cred;
        int rc;
        const char *self;  // whose userPassword the bound identity reads, nullptr: none
    } rows[] = {
        {"password with the name as identity", "alice", "alicepw", LDAP_SUCCESS, "alice"},
        {"whole message without authorisation identity", nullptr, std::string("\0alice\0alicepw", 14), LDAP_SUCCESS,
         "alice"},
        {"authorisation identity allowed by authzTo", nullptr, to_bob + '\0' + "alice" + '\0' + "alicepw", LDAP_SUCCESS,
         "bob"},
        {"wrong password", "alice", "bobpw", LDAP_INVALID_CREDENTIALS, nullptr},
        {"authorisation identity not allowed", nullptr, to_carol + '\0' + "alice" + '\0' + "alicepw",
         LDAP_INSUFFICIENT_ACCESS, nullptr},
        {"an identity may name itself", nullptr, to_bob + '\0' + "bob" + '\0' + "bobpw", LDAP_SUCCESS, "bob"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Handle ld(over_socket());
        ASSERT_NE(ld.get(), nullptr);
        berval c = bv(row.cred);
        EXPECT_EQ(ldap_sasl_bind_s(ld, row.dn, "PLAIN", &c, nullptr, nullptr, nullptr), row.rc);
        EXPECT_EQ(ldap_get_thread_error_code(ld), row.rc);
        for (const char *uid : {"alice", "bob"}) {
            bool self = row.self != nullptr && std::string(row.self) == uid;
            EXPECT_EQ(visible(ld, person(uid), "userPassword"), self ? 1 : 0) << uid;
        }
    }
}

TEST_F(SaslIntegration, PlainInClearOverTcpIsRefused) {
    Handle ld(over_tcp());
    ASSERT_NE(ld.get(), nullptr);
    std::string pw = "alicepw";
    berval c = bv(pw);
    EXPECT_EQ(ldap_sasl_bind_s(ld, "alice", "PLAIN", &c, nullptr, nullptr, nullptr), LDAP_INAPPROPRIATE_AUTH);
}
