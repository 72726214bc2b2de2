// zylldap's controls given by name or OID (-e, -E), the entries pre-read and
// post-read controls return, delete -r and DN lists, and modrdn with a new
// superior, against slapd with its sort, virtual list view and password
// policy overlays.  Where ldap-utils has the same command line, it runs on
// the same server and must end the same way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_run.h"
#include "fake_server.h"
#include "slapd_suite.h"

namespace {

using zyl_e2e::Scratch;
using zyl_e2e::ToolRun;

const char kAdmin[] = "cn=admin,dc=example,dc=com";
const char kPeople[] = "ou=people,dc=example,dc=com";

std::string person(const char *uid) { return std::string("uid=") + uid + "," + kPeople; }

std::vector<std::string> dns_of(const std::string &ldif) {
    std::vector<std::string> dns;
    for (size_t pos = 0, nl; (nl = ldif.find('\n', pos)) != std::string::npos; pos = nl + 1)
        if (ldif.compare(pos, 4, "dn: ") == 0) dns.push_back(ldif.substr(pos + 4, nl - pos - 4));
    return dns;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

class ZylldapOps : public SlapdSuite {
  protected:
    static void SetUpTestSuite() { start_server("controls"); }
    static void TearDownTestSuite() { stop_server(); }
    void SetUp() override {
        SlapdSuite::SetUp();
        if (HasFatalFailure()) return;
        zyl_e2e::spit(tmp_.path("admin.pw"), "secret\n");
        zyl_e2e::spit(tmp_.path("peer.pw"), "secret");  // ldap-utils take the whole file
    }
    std::vector<std::string> admin() const { return {"-H", server_->url(), "-D", kAdmin, "-y", tmp_.path("admin.pw")}; }

    // `cmd` bound as the administrator, then `rest`, with `input`.
    ToolRun tool(const std::string &cmd, const std::vector<std::string> &rest, const std::string &input = "") {
        std::vector<std::string> args = {cmd};
        for (const auto &a : admin()) args.push_back(a);
        args.insert(args.end(), rest.begin(), rest.end());
        return zyl_e2e::zylldap_input(tmp_, args, input);
    }
    // An ldap-utils program bound as the administrator, with `input`.
    ToolRun peer(const std::string &program, const std::vector<std::string> &rest, const std::string &input = "") {
        std::vector<std::string> args = {program, "-x", "-H", server_->url(), "-D", kAdmin, "-y", tmp_.path("peer.pw")};
        args.insert(args.end(), rest.begin(), rest.end());
        zyl_e2e::spit(tmp_.path("peer.in"), input);
        ToolRun r = zyl_e2e::run_program(args, tmp_.path("peer.in"), tmp_.path("peer.out"), tmp_.path("peer.err"));
        r.out = zyl_e2e::slurp(tmp_.path("peer.out"));
        r.err = zyl_e2e::slurp(tmp_.path("peer.err"));
        return r;
    }
    // Whether `dn` exists (a base search as the administrator).
    bool exists(const std::string &dn) {
        ToolRun r = tool("search", {"-b", dn, "-s", "base", "(objectClass=*)", "1.1"});
        EXPECT_TRUE(r.status == 0 || r.status == 32) << r.err;
        return r.status == 0;
    }
    // Adds `ldif` (content records) as the administrator.
    void add(const std::string &ldif) {
        ToolRun r = tool("add", {}, ldif);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    Scratch tmp_;
};

std::string tree_ldif(const std::string &top, int leaves) {
    std::string out = "dn: " + top + "\nobjectClass: organizationalUnit\nou: " + top.substr(3, top.find(',') - 3) +
                      "\n\ndn: ou=mid," + top + "\nobjectClass: organizationalUnit\nou: mid\n\n";
    for (int i = 0; i < leaves; ++i) {
        const std::string cn = "leaf" + std::to_string(i);
        out += "dn: cn=" + cn + ",ou=mid," + top + "\nobjectClass: organizationalRole\ncn: " + cn + "\n\n";
    }
    return out;
}

// Search controls by name and by OID, through zylldap and ldapsearch.
TEST_F(ZylldapOps, SearchControlsByNameAndOid) {
    // The people in the order of their surnames.
    const std::vector<std::string> by_sn = {person("user01"), person("user04"), person("user03"), person("user06"),
                                            person("user08"), person("user07"), person("user09"), person("user00"),
                                            person("user05"), person("user02")};
    const std::vector<std::string> reversed(by_sn.rbegin(), by_sn.rend());
    struct Case {
        const char *name;
        std::vector<std::string> opts;
        int status;
        std::vector<std::string> dns;
        bool ordered;
        // ldapsearch runs a virtual list view as an interactive window
        // that asks for the next one.
        bool peer = true;
    } cases[] = {
        {"sort by name", {"-E", "sss=sn:caseIgnoreOrderingMatch"}, 0, by_sn, true},
        {"critical reverse sort", {"-E", "!sss=-sn:caseIgnoreOrderingMatch"}, 0, reversed, true},
        {"virtual list view by offset",
         {"-E", "sss=sn:caseIgnoreOrderingMatch", "-E", "vlv=0/2/3/0"},
         0,
         {by_sn[2], by_sn[3], by_sn[4]},
         true,
         false},
        {"virtual list view by value",
         {"-E", "sss=sn:caseIgnoreOrderingMatch", "-E", "vlv=1/1:H"},
         0,
         {by_sn[4], by_sn[5], by_sn[6]},
         true,
         false},
        // The sort request spelled out: SEQUENCE { SEQUENCE { "sn", [0] "caseIgnoreOrderingMatch" } }.
        {"sort control by OID, base64 value",
         {"-E", "1.2.840.113556.1.4.473=::MB8wHQQCc26AF2Nhc2VJZ25vcmVPcmRlcmluZ01hdGNo"},
         0,
         by_sn,
         true},
        {"unknown critical control", {"-e", "!1.2.3.4"}, 12, {}, false},
        {"unknown control, not critical", {"-E", "1.2.3.4=:some value"}, 0, by_sn, false},
        // slapd takes relax with updates only.
        {"relax, critical", {"-e", "!relax"}, 12, {}, false},
        {"ManageDsaIT, critical", {"-e", "!manageDSAit"}, 0, by_sn, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> rest = {"-b", kPeople, "-s", "one"};
        rest.insert(rest.end(), c.opts.begin(), c.opts.end());
        rest.insert(rest.end(), {"(objectClass=inetOrgPerson)", "1.1"});
        // slapd may still hold a closed connection's sort state and answer
        // 51 (busy), which is transient: ask again.
        ToolRun mine = tool("search", rest), theirs = peer("ldapsearch", [&] {
                                                 std::vector<std::string> p = {"-LLL"};
                                                 p.insert(p.end(), rest.begin(), rest.end());
                                                 return p;
                                             }());
        for (int tries = 0; (mine.status == 51 || theirs.status == 51) && tries < 100; ++tries) {
            usleep(20000);
            if (mine.status == 51) mine = tool("search", rest);
            if (theirs.status == 51) {
                std::vector<std::string> p = {"-LLL"};
                p.insert(p.end(), rest.begin(), rest.end());
                theirs = peer("ldapsearch", p);
            }
        }
        EXPECT_EQ(mine.status, c.status) << mine.err;
        EXPECT_EQ(c.ordered ? dns_of(mine.out) : sorted(dns_of(mine.out)), c.ordered ? c.dns : sorted(c.dns))
            << mine.out;
        if (!c.peer) continue;
        EXPECT_EQ(theirs.status, c.status) << "ldapsearch: " << theirs.err;
        EXPECT_EQ(c.ordered ? dns_of(theirs.out) : sorted(dns_of(theirs.out)), c.ordered ? c.dns : sorted(c.dns))
            << "ldapsearch:\n"
            << theirs.out;
    }
    ToolRun no_sort = tool("search", {"-b", kPeople, "-E", "vlv=0/2/3/0", "(objectClass=*)"});
    EXPECT_EQ(no_sort.status, 89) << no_sort.err;
    EXPECT_TRUE(has(no_sort.err, "needs a sort order")) << no_sort.err;
}

// -e preread= and postread= print the entry as it was and as it is now.
TEST_F(ZylldapOps, PreAndPostReadEntriesArePrinted) {
    const std::string dn = "cn=reader,dc=example,dc=com";
    ASSERT_NO_FATAL_FAILURE(add("dn: " + dn + "\nobjectClass: organizationalRole\ncn: reader\ndescription: old\n"));
    ToolRun r =
        tool("modify", {"-e", "preread=description", "-e", "!postread=description,cn", dn, "replace:description=new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "# ==> preread\ndn: " + dn + "\ndescription: old\n# <== preread\n")) << r.out;
    EXPECT_TRUE(has(r.out, "# ==> postread\ndn: " + dn + "\ncn: reader\ndescription: new\n# <== postread\n") ||
                has(r.out, "# ==> postread\ndn: " + dn + "\ndescription: new\ncn: reader\n# <== postread\n"))
        << r.out;
    // All user attributes when none are named.
    ToolRun del = tool("delete", {"-e", "preread", dn});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_TRUE(has(del.out, "# ==> preread\ndn: " + dn + "\n")) << del.out;
    EXPECT_TRUE(has(del.out, "objectClass: organizationalRole\n")) << del.out;
}

// -e ppolicy goes with the bind, and the server's answer is reported.
TEST_F(ZylldapOps, PasswordPolicyOfTheBind) {
    zyl_e2e::spit(tmp_.path("warn.pw"), "warnpw\n");
    ToolRun r = zyl_e2e::zylldap_run(
        tmp_, {"search", "-H", server_->url(), "-D", "uid=pp-warn,ou=pp,dc=example,dc=com", "-y", tmp_.path("warn.pw"),
               "-e", "ppolicy", "-b", kPeople, "-s", "base", "(objectClass=*)", "1.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "password policy: seconds before the password expires: ")) << r.err;
}

// delete -r removes a subtree, children first, read in pages.
TEST_F(ZylldapOps, DeleteSubtree) {
    ASSERT_NO_FATAL_FAILURE(
        add(tree_ldif("ou=small,dc=example,dc=com", 3) + tree_ldif("ou=peer,dc=example,dc=com", 3)));
    ToolRun mine = tool("delete", {"-r", "ou=small,dc=example,dc=com"});
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_LT(mine.out.find("delete \"cn=leaf0,ou=mid,ou=small"), mine.out.find("delete \"ou=mid,ou=small"))
        << mine.out;
    EXPECT_FALSE(exists("ou=small,dc=example,dc=com"));
    ToolRun theirs = peer("ldapdelete", {"-r", "ou=peer,dc=example,dc=com"});
    EXPECT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_FALSE(exists("ou=peer,dc=example,dc=com"));

    // More entries than one page of the subtree search (500) holds.
    ASSERT_NO_FATAL_FAILURE(add(tree_ldif("ou=big,dc=example,dc=com", 520)));
    ToolRun big = tool("delete", {"-r", "ou=big,dc=example,dc=com"});
    EXPECT_EQ(big.status, 0) << big.err.substr(0, 2000);
    EXPECT_FALSE(exists("ou=big,dc=example,dc=com"));

    ToolRun missing = tool("delete", {"-r", "ou=nowhere,dc=example,dc=com"});
    EXPECT_EQ(missing.status, 32) << missing.err;
    EXPECT_EQ(peer("ldapdelete", {"-r", "ou=nowhere,dc=example,dc=com"}).status, 32);
}

// delete reads DNs one a line from standard input or -f, as ldapdelete
// does; LDIF input stays LDIF.
TEST_F(ZylldapOps, DeleteDnLists) {
    std::string ldif;
    for (const char *cn : {"l1", "l2", "l3", "l4", "l5", "l6", "l7"})
        ldif += std::string("dn: cn=") + cn + ",dc=example,dc=com\nobjectClass: organizationalRole\ncn: " + cn + "\n\n";
    ASSERT_NO_FATAL_FAILURE(add(ldif));
    const auto dn = [](const char *cn) { return std::string("cn=") + cn + ",dc=example,dc=com"; };

    ToolRun from_stdin = tool("delete", {}, dn("l1") + "\n\n" + dn("l2") + "\r\n");
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    zyl_e2e::spit(tmp_.path("list"), dn("l3") + "\n");
    ToolRun from_file = tool("delete", {"-f", tmp_.path("list")});
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    ToolRun as_ldif = tool("delete", {}, "# a comment\ndn: " + dn("l4") + "\nchangetype: delete\n");
    EXPECT_EQ(as_ldif.status, 0) << as_ldif.err;
    ToolRun theirs = peer("ldapdelete", {}, dn("l5") + "\n" + dn("l6") + "\n");
    EXPECT_EQ(theirs.status, 0) << theirs.err;
    for (const char *cn : {"l1", "l2", "l3", "l4", "l5", "l6"}) EXPECT_FALSE(exists(dn(cn))) << cn;
    EXPECT_TRUE(exists(dn("l7")));

    // A missing entry stops the list, unless -c; both tools end with 32.
    const std::string list = dn("gone") + "\n" + dn("l7") + "\n";
    EXPECT_EQ(tool("delete", {}, list).status, 32);
    EXPECT_TRUE(exists(dn("l7")));
    EXPECT_EQ(tool("delete", {"-c"}, list).status, 32);
    EXPECT_FALSE(exists(dn("l7")));
    EXPECT_EQ(peer("ldapdelete", {"-c"}, list).status, 32);
}

// modrdn -s moves the entry under a new parent, as ldapmodrdn -s does.
TEST_F(ZylldapOps, ModrdnWithNewSuperior) {
    ASSERT_NO_FATAL_FAILURE(
        add("dn: ou=from,dc=example,dc=com\nobjectClass: organizationalUnit\nou: from\n\n"
            "dn: ou=to,dc=example,dc=com\nobjectClass: organizationalUnit\nou: to\n\n"
            "dn: cn=m1,ou=from,dc=example,dc=com\nobjectClass: organizationalRole\ncn: m1\n\n"
            "dn: cn=m2,ou=from,dc=example,dc=com\nobjectClass: organizationalRole\ncn: m2\n\n"
            "dn: cn=m3,ou=from,dc=example,dc=com\nobjectClass: organizationalRole\ncn: m3\n"));
    ToolRun mine = tool("modrdn", {"-s", "ou=to,dc=example,dc=com", "cn=m1,ou=from,dc=example,dc=com", "cn=m1"});
    EXPECT_EQ(mine.status, 0) << mine.err;
    EXPECT_TRUE(has(mine.out, "under \"ou=to,dc=example,dc=com\": done")) << mine.out;
    ToolRun theirs = peer("ldapmodrdn", {"-s", "ou=to,dc=example,dc=com", "cn=m2,ou=from,dc=example,dc=com", "cn=m2"});
    EXPECT_EQ(theirs.status, 0) << theirs.err;
    ToolRun ldif = tool("modrdn", {},
                        "dn: cn=m3,ou=from,dc=example,dc=com\nchangetype: modrdn\nnewrdn: cn=m3b\ndeleteoldrdn: 1\n"
                        "newsuperior: ou=to,dc=example,dc=com\n");
    EXPECT_EQ(ldif.status, 0) << ldif.err;
    for (const char *dn :
         {"cn=m1,ou=to,dc=example,dc=com", "cn=m2,ou=to,dc=example,dc=com", "cn=m3b,ou=to,dc=example,dc=com"})
        EXPECT_TRUE(exists(dn)) << dn;
    for (const char *dn : {"cn=m1,ou=from,dc=example,dc=com", "cn=m3,ou=from,dc=example,dc=com"})
        EXPECT_FALSE(exists(dn)) << dn;
    // Under a parent that does not exist: both tools end with 32.
    const std::vector<std::string> bad = {"-s", "ou=none,dc=example,dc=com", "cn=m1,ou=to,dc=example,dc=com", "cn=m1"};
    EXPECT_EQ(tool("modrdn", bad).status, 32);
    EXPECT_EQ(peer("ldapmodrdn", bad).status, 32);
}

// The controls as they go on the wire: a fake server records the search.
TEST(ZylldapControlWire, ControlsByNameAndOidAsSent) {
    // Control ::= SEQUENCE { type, criticality DEFAULT FALSE, value OPTIONAL }
    // as the library writes it: criticality always, four-byte lengths.
    auto control = [](const std::string &oid, bool critical, const std::string *value) {
        std::string inner = fake::octets(oid) + std::string("\x01\x01", 2) + (critical ? "\xFF" : std::string(1, '\0'));
        if (value != nullptr) inner += fake::octets(*value);
        return inner;
    };
    const std::string manage_dsait = "2.16.840.1.113730.3.4.2";
    const std::string flag1("\x30\x03\x02\x01\x01", 5), raw = "some value", bin("\x00\x01\xFF", 3);
    struct {
        const char *name;
        std::vector<std::string> opts;
        std::string oid;  // the one control these options send
        bool critical;
        const std::string *value;
    } rows[] = {
        {"domain scope", {"-E", "domainScope"}, "1.2.840.113556.1.4.1339", false, nullptr},
        {"show deleted, critical", {"-E", "!showDeleted"}, "1.2.840.113556.1.4.417", true, nullptr},
        {"extended DN in standard form", {"-E", "extendedDn=1"}, "1.2.840.113556.1.4.529", false, &flag1},
        {"OID with a value", {"-e", "!1.2.3.4=some value"}, "1.2.3.4", true, &raw},
        {"OID with a base64 value", {"-E", "1.2.3.4::AAH/"}, "1.2.3.4", false, &bin},
        {"OID in the peer tools' spelling", {"-E", "1.2.3.4=::AAH/"}, "1.2.3.4", false, &bin},
        {"OID without a value", {"-e", "1.2.3.4"}, "1.2.3.4", false, nullptr},
        {"-M: ManageDsaIT, critical", {"-M"}, manage_dsait, true, nullptr},
        {"-e manageDSAit: not critical", {"-e", "manageDSAit"}, manage_dsait, false, nullptr},
        {"-M and -e manageDSAit: one control", {"-e", "manageDSAit", "-M"}, manage_dsait, true, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fake::FakeServer server;
        server.responder([](const std::string &req) -> std::vector<std::string> {
            return {fake::search_done(fake::pdu_msgid(req))};
        });
        ASSERT_TRUE(server.start_tcp());
        Scratch tmp;
        std::vector<std::string> args = {"search", "-H", "ldap://127.0.0.1:" + std::to_string(server.port()), "-b",
                                         "dc=example,dc=com"};
        args.insert(args.end(), row.opts.begin(), row.opts.end());
        args.push_back("(objectClass=*)");
        ToolRun r = zyl_e2e::zylldap_run(tmp, args);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(server.wait_for_requests(1, 5000));
        const std::string req = server.requests()[0];
        EXPECT_TRUE(has(req, control(row.oid, row.critical, row.value))) << r.err;
        size_t times = 0;  // each control once, however many options asked for it
        for (size_t at = req.find(row.oid); at != std::string::npos; at = req.find(row.oid, at + 1)) ++times;
        EXPECT_EQ(times, 1u);
    }
}

}  // namespace
