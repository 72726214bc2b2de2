// Simple binds against a real slapd: anonymous and authenticated binds, wrong
// credentials, per-thread error records on a shared handle, the local refusal
// of unauthenticated binds, protocol version 2 and the unix socket.
#include <barrier>
#include <thread>

#include "directory_fixture.h"

namespace integ {
namespace {

class BindIntegration : public DirectoryTest {
  protected:
    static void SetUpTestSuite() { start_server("directory"); }
    static void TearDownTestSuite() { stop_server(); }
};

TEST_F(BindIntegration, BindResultsAndThreadErrors) {
    struct Row {
        const char *name;
        const char *dn;
        const char *pw;
        int rc;
    } rows[] = {
        {"anonymous with nulls", nullptr, nullptr, LDAP_SUCCESS},
        {"anonymous with empty strings", "", "", LDAP_SUCCESS},
        {"rootdn", kAdmin, kAdminPw, LDAP_SUCCESS},
        {"clear-text password", "uid=alice,ou=people,dc=example,dc=com", "alicepw", LDAP_SUCCESS},
        {"salted hash password", "uid=bob,ou=people,dc=example,dc=com", "bobpw", LDAP_SUCCESS},
        {"wrong password", "uid=alice,ou=people,dc=example,dc=com", "bobpw", LDAP_INVALID_CREDENTIALS},
        {"wrong rootdn password", kAdmin, "secreT", LDAP_INVALID_CREDENTIALS},
        {"unknown user", "uid=nobody,ou=people,dc=example,dc=com", "x", LDAP_INVALID_CREDENTIALS},
        {"password of another user", "uid=carol,ou=people,dc=example,dc=com", "alicepw", LDAP_INVALID_CREDENTIALS},
    };
    // One handle for all rows: a failed bind must leave it usable for the next.
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(zyl_ldap_simple_bind_s(ld, r.dn, r.pw), r.rc);
        EXPECT_EQ(zyl_ldap_get_errno(ld), r.rc);
    }
}

// The bound identity is what the server acts on: anonymous users may not
// write, a bound user may.
TEST_F(BindIntegration, BoundIdentityGovernsAccess) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    char desc[] = "description";
    char v1[] = "written after bind";
    char *vals[] = {v1, nullptr};
    LDAPMod mod{LDAP_MOD_REPLACE, desc, {vals}};
    LDAPMod *mods[] = {&mod, nullptr};
    const std::string carol = person("carol");

    ASSERT_EQ(zyl_ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    EXPECT_EQ(zyl_ldap_modify_s(ld, carol.c_str(), mods), LDAP_STRONG_AUTH_REQUIRED);

    ASSERT_EQ(zyl_ldap_simple_bind_s(ld, person("alice").c_str(), "alicepw"), LDAP_SUCCESS);
    EXPECT_EQ(zyl_ldap_modify_s(ld, carol.c_str(), mods), LDAP_SUCCESS);

    // A failed bind leaves the connection anonymous again.
    EXPECT_EQ(zyl_ldap_simple_bind_s(ld, person("alice").c_str(), "nope"), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(zyl_ldap_modify_s(ld, carol.c_str(), mods), LDAP_STRONG_AUTH_REQUIRED);
}

// A DN with an empty password would be an unauthenticated bind, which servers
// may treat as anonymous success; the library refuses it before sending. The
// handle points at a closed port, so contacting a server could only give a
// connection failure.
TEST_F(BindIntegration, UnauthenticatedBindRefusedWithoutContactingServer) {
    const std::string alice = person("alice");
    const char *empty = "";
    struct Row {
        const char *name;
        const char *pw;
    } rows[] = {{"empty password", empty}, {"null password", nullptr}};
    Handle dead(zyl_ldap_init("127.0.0.1", closed_loopback_port()));
    ASSERT_NE(dead.get(), nullptr);
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(zyl_ldap_simple_bind_s(dead, alice.c_str(), r.pw), LDAP_PARAM_ERROR);
        EXPECT_EQ(zyl_ldap_get_errno(dead), LDAP_PARAM_ERROR);
        // Against the live server the refusal is the same and the handle stays usable.
        EXPECT_EQ(zyl_ldap_simple_bind_s(ld, alice.c_str(), r.pw), LDAP_PARAM_ERROR);
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_PARAM_ERROR);
        EXPECT_EQ(zyl_ldap_simple_bind_s(ld, alice.c_str(), "alicepw"), LDAP_SUCCESS);
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_SUCCESS);
    }
}

// Two threads bind on one handle at the same time, one with a wrong
// password: each sees its own result in its own error record, also after the
// other thread's bind.  slapd abandons whatever is outstanding when a bind
// arrives, so the library must keep the two binds apart on the wire; neither
// may go without its response.
TEST_F(BindIntegration, WrongPasswordErrorIsPerThread) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    constexpr int kRounds = 40;
    std::barrier sync(2);
    int bad_rc[kRounds], bad_errno[kRounds], good_rc[kRounds], good_errno[kRounds];
    auto run = [&](bool failing, int *rc, int *err) {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait();  // both binds start together
            rc[i] = failing ? zyl_ldap_simple_bind_s(ld, person("alice").c_str(), "wrong")
                            : zyl_ldap_simple_bind_s(ld, person("bob").c_str(), "bobpw");
            sync.arrive_and_wait();  // both binds are done
            err[i] = zyl_ldap_get_errno(ld);
        }
    };
    std::thread bad(run, true, bad_rc, bad_errno);
    std::thread good(run, false, good_rc, good_errno);
    bad.join();
    good.join();
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        EXPECT_EQ(bad_rc[i], LDAP_INVALID_CREDENTIALS);
        EXPECT_EQ(bad_errno[i], LDAP_INVALID_CREDENTIALS);
        EXPECT_EQ(good_rc[i], LDAP_SUCCESS);
        EXPECT_EQ(good_errno[i], LDAP_SUCCESS);
    }
    // The main thread did nothing on the handle, so a record shared between
    // threads would show one of the binds' codes here.
    EXPECT_NE(zyl_ldap_get_errno(ld), LDAP_INVALID_CREDENTIALS);
}

TEST_F(BindIntegration, ProtocolVersion2) {
    const int v2 = LDAP_VERSION2;
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(zyl_ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v2), LDAP_SUCCESS);
    EXPECT_EQ(zyl_ldap_simple_bind_s(ld, person("alice").c_str(), "alicepw"), LDAP_SUCCESS);
    EXPECT_EQ(zyl_ldap_simple_bind_s(ld, person("alice").c_str(), "wrong"), LDAP_INVALID_CREDENTIALS);
    ASSERT_EQ(zyl_ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    Found f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(uid=*)");
    EXPECT_EQ(f.rc, LDAP_SUCCESS);
    EXPECT_EQ(f.dns, (std::set<std::string>{person("alice"), person("bob"), person("carol")}));

    // A server that does not allow version 2 binds answers protocolError, so the
    // version really travelled in the request.
    SlapdServer strict;
    std::string err;
    ASSERT_TRUE(strict.start("basic", &err)) << err;
    Handle v2ld(zyl_ldap_init("127.0.0.1", strict.port()));
    ASSERT_NE(v2ld.get(), nullptr);
    ASSERT_EQ(zyl_ldap_set_option(v2ld, LDAP_OPT_PROTOCOL_VERSION, &v2), LDAP_SUCCESS);
    EXPECT_EQ(zyl_ldap_simple_bind_s(v2ld, person("alice").c_str(), "alicepw"), LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(zyl_ldap_get_errno(v2ld), LDAP_PROTOCOL_ERROR);
}

// A host-list entry that starts with '/' is a unix socket path.
TEST_F(BindIntegration, UnixSocketThroughHostList) {
    const std::string path = server().ldapi_path();
    const std::string with_dead_first = "127.0.0.1:" + std::to_string(closed_loopback_port()) + " " + path;
    struct Row {
        const char *name;
        std::string hosts;
    } rows[] = {{"socket path alone", path}, {"after a refusing host", with_dead_first}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Handle ld(zyl_ldap_init(r.hosts.c_str(), 0));
        ASSERT_NE(ld.get(), nullptr);
        EXPECT_EQ(zyl_ldap_simple_bind_s(ld, kAdmin, kAdminPw), LDAP_SUCCESS);
        EXPECT_EQ(zyl_ldap_simple_bind_s(ld, kAdmin, "wrong"), LDAP_INVALID_CREDENTIALS);
        Found f = search_dns(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)");
        EXPECT_EQ(f.rc, LDAP_SUCCESS);
        EXPECT_EQ(f.dns, std::set<std::string>{kBase});
    }
}

}  // namespace
}  // namespace integ
