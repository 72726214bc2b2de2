// zylldap and referrals, against three slapd instances that refer to each
// other (A holds dc=example,dc=com with ou=x on B and ou=y on C's
// dc=other,dc=org): references are printed and not followed unless -C asks,
// as ldapsearch does; with -C --rebind-creds the bind credentials go to
// referred servers over LDAPS only, never in clear; every reference that
// could not be followed is named.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "fake_server.h"
#include "slapd_server.h"
#include "slapd_suite.h"
#include "tls_pki.h"

namespace {

using zyl_e2e::Scratch;
using zyl_e2e::ToolRun;

const char kBase[] = "dc=example,dc=com";
const char kAdmin[] = "cn=admin,dc=example,dc=com";

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// The DNs of the entries in LDIF output, in order.
std::vector<std::string> dns_of(const std::string &ldif) {
    std::vector<std::string> dns;
    for (size_t pos = 0, nl; (nl = ldif.find('\n', pos)) != std::string::npos; pos = nl + 1)
        if (ldif.compare(pos, 4, "dn: ") == 0) dns.push_back(ldif.substr(pos + 4, nl - pos - 4));
    return dns;
}

class ZylldapReferrals : public SlapdTrioSuite {
  protected:
    void SetUp() override {
        SlapdTrioSuite::SetUp();
        zyl_e2e::spit(tmp_.path("admin.pw"), "secret\n");
    }
    static std::string url(int i) { return servers_[i]->url(); }
    // The URL server A refers to for server i's part of the tree.
    static std::string ref(int i, const char *dn) {
        return "ldap://127.0.0.1:" + std::to_string(servers_[i]->port()) + "/" + dn;
    }

    Scratch tmp_;
};

// One command line, run through zylldap and, where the peer has the same
// options, through ldapsearch: both must end with the same status and the
// same entries.
struct Case {
    const char *name;
    std::vector<std::string> args;  // after "-H A"
    int status;
    std::vector<std::string> dns;      // entry DNs, in order
    std::vector<std::string> out_has;  // texts standard output holds
    std::vector<std::string> err_has;  // texts standard error holds
    bool peer = true;                  // ldapsearch takes the same line
};

TEST_F(ZylldapReferrals, ReferencesPrintedUnlessChased) {
    const std::string refB = ref(1, "ou=x,dc=example,dc=com"), refC = ref(2, "dc=other,dc=org");
    const std::vector<std::string> a_entries = {kBase, "ou=people,dc=example,dc=com",
                                                "uid=alice,ou=people,dc=example,dc=com"};
    std::vector<std::string> all = a_entries;
    all.insert(all.end(), {"ou=x,dc=example,dc=com", "uid=xuser,ou=x,dc=example,dc=com",
                           "uid=yuser,ou=x,dc=example,dc=com", "dc=other,dc=org", "cn=thing,dc=other,dc=org"});
    const std::vector<Case> cases = {
        {"not chased: a comment line per reference, the server's own result",
         {"-b", kBase, "(objectClass=*)", "1.1"},
         0,
         a_entries,
         {"# ref" + refB + "??sub\n", "# ref" + refC + "??sub\n"},
         {"result: 0 "}},
        {"a referral result: code 10 with its URL",
         {"-b", "uid=someone,ou=x,dc=example,dc=com", "-s", "base", "(objectClass=*)", "1.1"},
         10,
         {},
         {},
         {"result: 10 ", "\treferral: " + ref(1, "uid=someone,ou=x,dc=example,dc=com")}},
        {"chased: every server's entries", {"-C", "-b", kBase, "(objectClass=*)", "1.1"}, 0, all, {}, {"result: 0 "}},
        {"chased referral result",
         {"-C", "-b", "ou=x,dc=example,dc=com", "-s", "base", "(objectClass=*)", "1.1"},
         0,
         {"ou=x,dc=example,dc=com"},
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"search", "-H", url(0)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun r = zyl_e2e::zylldap_run(tmp_, args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(dns_of(r.out), c.dns) << r.out;
        for (const std::string &t : c.out_has) EXPECT_TRUE(has(r.out, t)) << t << " in\n" << r.out;
        for (const std::string &t : c.err_has) EXPECT_TRUE(has(r.err, t)) << t << " in\n" << r.err;
        if (!c.peer) continue;
        std::vector<std::string> peer = {"ldapsearch", "-x", "-LLL", "-H", url(0)};
        peer.insert(peer.end(), c.args.begin(), c.args.end());
        ToolRun p = zyl_e2e::run_collect(tmp_.path(""), peer);
        EXPECT_EQ(p.status, c.status) << "ldapsearch: " << p.err;
        // ldapsearch collects the whole result before printing, so the
        // entries of referred servers may come in another order.
        std::vector<std::string> want = c.dns, got = dns_of(p.out);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "ldapsearch:\n" << p.out;
    }
}

// An update that the server refers elsewhere ends with 10 and names the
// URL, as ldapmodify does; -C follows it (anonymously, so B refuses it).
TEST_F(ZylldapReferrals, UpdateReferralNamedUnlessChased) {
    const char kX[] = "uid=xuser,ou=x,dc=example,dc=com";
    const std::vector<std::string> bound = {"-H", url(0), "-D", kAdmin, "-y", tmp_.path("admin.pw")};
    auto modify = [&](std::vector<std::string> opts) {
        std::vector<std::string> args = {"modify"};
        args.insert(args.end(), bound.begin(), bound.end());
        args.insert(args.end(), opts.begin(), opts.end());
        return zyl_e2e::zylldap_run(tmp_, args);
    };
    ToolRun r = modify({kX, "replace:description=x"});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_TRUE(has(r.err, "\treferral: " + ref(1, kX))) << r.err;
    zyl_e2e::spit(tmp_.path("change"), std::string("dn: ") + kX +
                                           "\nchangetype: modify\nreplace: description\n"
                                           "description: x\n");
    ToolRun peer = zyl_e2e::run_collect(
        tmp_.path(""), {"ldapmodify", "-x", "-H", url(0), "-D", kAdmin, "-w", "secret", "-f", tmp_.path("change")});
    EXPECT_EQ(peer.status, 10) << peer.err;
    ToolRun chased = modify({"-C", kX, "replace:description=x"});
    EXPECT_EQ(chased.status, 8) << chased.err;  // B takes no anonymous update
}

// --rebind-creds without TLS: the referred servers are not handed the
// password, so their references are not followed, and each is named.
TEST_F(ZylldapReferrals, RebindCredentialsRefusedInClear) {
    ToolRun r = zyl_e2e::zylldap_run(tmp_, {"search", "-H", url(0), "-D", kAdmin, "-y", tmp_.path("admin.pw"), "-C",
                                            "--rebind-creds", "-b", kBase, "(objectClass=*)", "1.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dns_of(r.out), (std::vector<std::string>{kBase, "ou=people,dc=example,dc=com",
                                                       "uid=alice,ou=people,dc=example,dc=com"}));
    EXPECT_TRUE(has(r.err, "not sending the bind password")) << r.err;
    EXPECT_TRUE(has(r.err, "\treferral not followed: " + ref(1, "ou=x,dc=example,dc=com"))) << r.err;
    EXPECT_TRUE(has(r.err, "\treferral not followed: " + ref(2, "dc=other,dc=org"))) << r.err;

    ToolRun lone = zyl_e2e::zylldap_run(tmp_, {"search", "-H", url(0), "-D", kAdmin, "-y", tmp_.path("admin.pw"),
                                               "--rebind-creds", "-b", kBase, "(objectClass=*)"});
    EXPECT_EQ(lone.status, 89) << lone.err;
    EXPECT_TRUE(has(lone.err, "--rebind-creds goes with -C")) << lone.err;
}

// What the referred server receives: a fake server refers the search to a
// second one, which must never see the password.
TEST(ZylldapRebind, PasswordNeverSentInClear) {
    fake::FakeServer referred;
    referred.responder([](const std::string &req) -> std::vector<std::string> {
        int id = fake::pdu_msgid(req);
        if (fake::pdu_optag(req) == 0x60) return {fake::result(id, 0x61, 0)};
        return {fake::search_done(id)};
    });
    ASSERT_TRUE(referred.start_tcp());
    const std::string to = "ldap://127.0.0.1:" + std::to_string(referred.port()) + "/ou=x,dc=example,dc=com";
    fake::FakeServer first;
    first.responder([to](const std::string &req) -> std::vector<std::string> {
        int id = fake::pdu_msgid(req);
        if (fake::pdu_optag(req) == 0x60) return {fake::result(id, 0x61, 0)};
        return {fake::reference(id, {to}), fake::search_done(id)};
    });
    ASSERT_TRUE(first.start_tcp());
    Scratch tmp;
    zyl_e2e::spit(tmp.path("pw"), "the-password\n");
    ToolRun r =
        zyl_e2e::zylldap_run(tmp, {"search", "-H", "ldap://127.0.0.1:" + std::to_string(first.port()), "-D", kAdmin,
                                   "-y", tmp.path("pw"), "-C", "--rebind-creds", "-b", kBase, "(objectClass=*)"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "\treferral not followed: " + to)) << r.err;
    ASSERT_TRUE(first.wait_for_requests(2, 5000));
    EXPECT_TRUE(has(first.requests()[0], "the-password"));  // the fake sees what it would see
    for (const std::string &req : referred.requests()) EXPECT_FALSE(has(req, "the-password"));
}

// Over LDAPS the referred server gets the tool's credentials: only a bind
// as the directory's administrator may read userPassword, which the
// follow-up of a referral to the same server then returns.
TEST(ZylldapRebind, CredentialsFollowOverLdaps) {
    tls_test::Pki pki;
    std::string why;
    ASSERT_TRUE(pki.make(&why)) << why;
    SlapdServer server;
    server.define("CACERT", pki.ca_pem);
    server.define("CERT", pki.server_cert);
    server.define("KEY", pki.server_key);
    server.enable_ldaps();
    ASSERT_TRUE(server.start("tls", &why)) << why;
    const std::string ldaps = "ldaps://127.0.0.1:" + std::to_string(server.tls_port());
    const char kAlpha[] = "uid=alpha,ou=people,dc=example,dc=com";
    Scratch tmp;
    zyl_e2e::spit(tmp.path("pw"), "secret\n");
    const std::vector<std::string> admin = {"-H", ldaps, "--cacert", pki.ca_pem, "-D", kAdmin, "-y", tmp.path("pw")};
    auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin() + 1, admin.begin(), admin.end());
        return zyl_e2e::zylldap_run(tmp, args);
    };
    ToolRun add = tool({"add", "ou=sec,dc=example,dc=com", "objectClass=referral", "objectClass=extensibleObject",
                        "ou=sec", "ref=" + ldaps + "/" + kAlpha});
    ASSERT_EQ(add.status, 0) << add.err;

    const std::vector<std::string> search = {
        "search", "-C", "-b", "ou=sec,dc=example,dc=com", "-s", "base", "(objectClass=*)", "userPassword"};
    std::vector<std::string> with = search;
    with.insert(with.begin() + 2, "--rebind-creds");
    ToolRun bound = tool(with);
    EXPECT_EQ(bound.status, 0) << bound.err;
    EXPECT_TRUE(has(bound.out, std::string("dn: ") + kAlpha + "\nuserPassword: alphapw\n")) << bound.out;

    ToolRun anonymous = tool(search);  // the follow-up binds anonymously
    EXPECT_EQ(anonymous.status, 0) << anonymous.err;
    EXPECT_TRUE(has(anonymous.out, std::string("dn: ") + kAlpha + "\n")) << anonymous.out;
    EXPECT_FALSE(has(anonymous.out, "userPassword")) << anonymous.out;
}

}  // namespace
