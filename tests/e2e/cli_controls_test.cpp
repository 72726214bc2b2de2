// zylldap's request controls against slapd with the paging, sort,
// assertion and proxied-authorization support of the controls server:
// -E pr=, -S, -e assert= and -e proxy= on search and on the updates.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_run.h"
#include "slapd_suite.h"

namespace {

using zyl_e2e::Scratch;
using zyl_e2e::ToolRun;

const char kAdmin[] = "cn=admin,dc=example,dc=com";
const char kPeople[] = "ou=people,dc=example,dc=com";
const char kProxy[] = "uid=proxy,ou=pp,dc=example,dc=com";

std::string person(const char *uid) { return std::string("uid=") + uid + "," + kPeople; }

// The people in the order of their surnames.
const std::vector<std::string> kBySurname = {
    person("user01"), person("user04"), person("user03"), person("user06"), person("user08"),
    person("user07"), person("user09"), person("user00"), person("user05"), person("user02"),
};

// The DNs of the entries in LDIF output, in order (the DNs here are short
// enough not to be folded).
std::vector<std::string> dns_of(const std::string &ldif) {
    std::vector<std::string> dns;
    for (size_t pos = 0, nl; (nl = ldif.find('\n', pos)) != std::string::npos; pos = nl + 1)
        if (ldif.compare(pos, 4, "dn: ") == 0) dns.push_back(ldif.substr(pos + 4, nl - pos - 4));
    return dns;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

class ZylldapControls : public SlapdSuite {
  protected:
    static void SetUpTestSuite() { start_server("controls"); }
    static void TearDownTestSuite() { stop_server(); }
    void SetUp() override {
        SlapdSuite::SetUp();
        if (HasFatalFailure()) return;
        zyl_e2e::spit(tmp_.path("admin.pw"), "secret\n");
        zyl_e2e::spit(tmp_.path("proxy.pw"), "proxypw\n");
    }

    // `cmd` bound as `who` (kAdmin or kProxy), then `rest`.
    ToolRun tool(const std::string &cmd, const char *who, const std::vector<std::string> &rest) {
        std::vector<std::string> args = {
            cmd, "-H", server_->url(), "-D", who, "-y", tmp_.path(who == kAdmin ? "admin.pw" : "proxy.pw")};
        args.insert(args.end(), rest.begin(), rest.end());
        return zyl_e2e::zylldap_run(tmp_, args);
    }
    // A one-level search of the people with `opts`, returning their DNs.
    ToolRun people(const std::vector<std::string> &opts) {
        std::vector<std::string> rest = {"-b", kPeople, "-s", "one"};
        rest.insert(rest.end(), opts.begin(), opts.end());
        rest.insert(rest.end(), {"(objectClass=inetOrgPerson)", "1.1"});
        // slapd frees a closed connection's sort state in the background, so
        // a sort on the next connection can meet the last one's and be told
        // 51 (busy); busy is transient by definition, so ask again.
        ToolRun run = tool("search", kAdmin, rest);
        for (int tries = 0; run.status == 51 && tries < 100; ++tries) {
            usleep(20000);
            run = tool("search", kAdmin, rest);
        }
        return run;
    }

    Scratch tmp_;
};

// Pages of 4 are fetched one after the other (three searches for ten
// people) and every entry is printed once, under one version line.
TEST_F(ZylldapControls, PagedResultsPrintEveryPage) {
    for (const char *spec : {"pr=4", "!pr=4/noprompt"}) {
        SCOPED_TRACE(spec);
        ToolRun run = people({"-d", "-1", "-E", spec});
        ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
        std::vector<std::string> dns = dns_of(run.out);
        std::sort(dns.begin(), dns.end());
        std::vector<std::string> want = kBySurname;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(dns, want);
        EXPECT_EQ(count(run.out, "version: 1\n"), 1u);
        EXPECT_EQ(count(run.err, "ldap_search_ext_direct\n"), 3u) << "one search per page";
    }
}

// -S sorts on the server, ascending or with "-" descending, also across
// pages; a key the server cannot order fails, as the control is critical.
TEST_F(ZylldapControls, ServerSideSort) {
    std::vector<std::string> reversed(kBySurname.rbegin(), kBySurname.rend());
    const struct {
        const char *name;
        std::vector<std::string> opts;
        int status;
        std::vector<std::string> dns;
    } rows[] = {
        {"ascending", {"-S", "sn:caseIgnoreOrderingMatch"}, 0, kBySurname},
        {"descending", {"-S", "-sn:caseIgnoreOrderingMatch"}, 0, reversed},
        {"descending in pages", {"-S", "-sn:caseIgnoreOrderingMatch", "-E", "pr=3"}, 0, reversed},
        {"two keys",
         {"-S", "employeeNumber:integerOrderingMatch/sn:caseIgnoreOrderingMatch"},
         0,
         {person("user09"), person("user08"), person("user07"), person("user06"), person("user05"), person("user04"),
          person("user03"), person("user02"), person("user01"), person("user00")}},
        {"no ordering rule", {"-S", "sn"}, 18, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ToolRun run = people(r.opts);
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_EQ(dns_of(run.out), r.dns);
    }
}

// A false assertion refuses the search (no entry) and the change (nothing
// changed) with 122; a true one lets both through.
TEST_F(ZylldapControls, AssertionGuardsSearchAndUpdates) {
    const std::string user = person("user02");
    auto description = [&] {
        ToolRun run = tool("search", kAdmin, {"-b", user, "-s", "base", "(objectClass=*)", "description"});
        size_t at = run.out.find("description: ");
        return at == std::string::npos ? std::string() : run.out.substr(at + 13, run.out.find('\n', at) - at - 13);
    };
    ToolRun no = tool("search", kAdmin, {"-e", "assert=(sn=Nobody)", "-b", user, "-s", "base"});
    EXPECT_EQ(no.status, 122) << no.err;
    EXPECT_EQ(no.out, "");
    EXPECT_NE(no.err.find("result: 122 "), std::string::npos) << no.err;
    ToolRun yes = tool("search", kAdmin, {"-e", "!assert=(sn=Young)", "-b", user, "-s", "base"});
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(dns_of(yes.out), std::vector<std::string>{user});

    ToolRun refused = tool("modify", kAdmin, {"-e", "assert=(sn=Nobody)", user, "replace:description=refused"});
    EXPECT_EQ(refused.status, 122) << refused.err;
    EXPECT_EQ(description(), "");
    ToolRun done = tool("modify", kAdmin, {"-e", "assert=(sn=Young)", user, "replace:description=guarded"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(description(), "guarded");

    const std::string scratch = "cn=scratch,ou=pp,dc=example,dc=com";
    ASSERT_EQ(tool("add", kAdmin, {scratch, "objectClass=organizationalRole", "cn=scratch"}).status, 0);
    EXPECT_EQ(tool("delete", kAdmin, {"-e", "assert=(cn=other)", scratch}).status, 122);
    EXPECT_EQ(tool("delete", kAdmin, {"-e", "assert=(cn=scratch)", scratch}).status, 0);

    ToolRun bad = tool("search", kAdmin, {"-e", "assert=(sn=Young", "-b", user, "-s", "base"});
    EXPECT_EQ(bad.status, 87) << bad.err;
    EXPECT_NE(bad.err.find("bad assertion filter"), std::string::npos) << bad.err;
}

// With proxy= the proxy's operations run as the target: the search sees
// what only the target may read, the change is recorded as the target's;
// a target the proxy may not act for gives 123.
TEST_F(ZylldapControls, ProxiedAuthorization) {
    const std::string target = person("user01");
    const std::string as_target = "proxy=dn:" + target;
    ToolRun own = tool("search", kProxy, {"-b", target, "-s", "base", "(objectClass=*)", "userPassword"});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out.find("userPassword"), std::string::npos) << own.out;
    ToolRun proxied =
        tool("search", kProxy, {"-e", as_target, "-b", target, "-s", "base", "(objectClass=*)", "userPassword"});
    EXPECT_EQ(proxied.status, 0) << proxied.err;
    EXPECT_NE(proxied.out.find("userPassword: pw01\n"), std::string::npos) << proxied.out;

    ToolRun change = tool("modify", kProxy, {"-e", as_target, target, "replace:description=by proxy"});
    EXPECT_EQ(change.status, 0) << change.err;
    ToolRun who =
        tool("search", kAdmin, {"-b", target, "-s", "base", "(objectClass=*)", "modifiersName", "description"});
    EXPECT_NE(who.out.find("modifiersName: " + target + "\n"), std::string::npos) << who.out;
    EXPECT_NE(who.out.find("description: by proxy\n"), std::string::npos) << who.out;

    const std::string to_admin = std::string("proxy=dn:") + kAdmin;
    ToolRun denied = tool("search", kProxy, {"-e", to_admin, "-b", "dc=example,dc=com", "-s", "base"});
    EXPECT_EQ(denied.status, 123) << denied.err;
    EXPECT_NE(denied.err.find("result: 123 "), std::string::npos) << denied.err;
    EXPECT_EQ(tool("delete", kProxy, {"-e", to_admin, target}).status, 123);
    EXPECT_EQ(tool("search", kAdmin, {"-b", target, "-s", "base"}).status, 0) << "not deleted";
}

TEST(ZylldapControlUsage, MalformedControlOptionsExit89) {
    Scratch tmp;
    const struct {
        const char *name;
        std::vector<std::string> args;
    } rows[] = {
        {"page size 0", {"search", "-E", "pr=0"}},
        {"page size not a number", {"search", "-E", "pr=ten"}},
        {"prompting pages", {"search", "-E", "pr=5/prompt"}},
        {"unknown -E", {"search", "-E", "frob=cn"}},
        {"bad sort keys in sss=", {"search", "-E", "sss=sn:"}},
        {"vlv without counts", {"search", "-E", "vlv=1"}},
        {"vlv at offset 0", {"search", "-E", "vlv=0/1/0/5"}},
        {"vlv with text after the count", {"search", "-E", "vlv=0/1/1/5x"}},
        {"OID value not base64", {"search", "-E", "1.2.3::not base64"}},
        {"OID ending in a dot", {"search", "-e", "1.2.=x"}},
        {"empty sort key", {"search", "-S", ""}},
        {"sort rule missing", {"search", "-S", "sn:"}},
        {"empty key in a list", {"search", "-S", "sn//cn"}},
        {"assertion without filter", {"search", "-e", "assert="}},
        {"proxy without dn:", {"search", "-e", "proxy=u:bob"}},
        {"unknown -e", {"search", "-e", "frob"}},
        {"-E on an update", {"modify", "-E", "pr=2"}},
        {"-e on compare", {"compare", "-e", "assert=(cn=x)", "cn=x", "cn:x"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ToolRun run = zyl_e2e::zylldap_run(tmp, r.args);
        EXPECT_EQ(run.status, 89) << run.err;
        EXPECT_NE(run.err.find("--help\" for its options"), std::string::npos) << run.err;
    }
}

// zylldap dn needs no server: the RDNs, the friendly form, or the parser's
// code with the reason.
TEST(ZylldapDn, ExplodesOrNamesTheFault) {
    Scratch tmp;
    const struct {
        const char *dn;
        int status;
        const char *out;
        const char *err;
    } rows[] = {
        {"cn=John Smith, o=Acme,c=US", 0, "rdn: cn=John Smith\nrdn: o=Acme\nrdn: c=US\nufn: John Smith,Acme,US\n", ""},
        {"cn=a+sn=b,o=x", 0, "rdn: cn=a+sn=b\nrdn: o=x\nufn: a+b,x\n", ""},
        {"cn=\"Smith, John\",o=x", 0, "rdn: cn=Smith\\, John\nrdn: o=x\nufn: Smith\\, John,x\n", ""},
        {"one.two@three", 0, "rdn: one\nrdn: two\nrdn: three\nufn: one.two@three\n", ""},
        {"", 0, "ufn: \n", ""},
        {"cn=a=b", 6, "", "bad DN \"cn=a=b\": a special character"},
        {"cn=a\\q", 2, "", "(parse code 2)"},
        {"cn=\"a\"b", 9, "", "after the closing quotation mark"},
        {"1..2=x", 7, "", "(parse code 7)"},
        {"cn=", 255, "", "the text ends right after \"=\" (parse code -1)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.dn);
        ToolRun run = zyl_e2e::zylldap_run(tmp, {"dn", r.dn});
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_EQ(run.out, r.out);
        EXPECT_NE(run.err.find(r.err), std::string::npos) << run.err;
    }
    EXPECT_EQ(zyl_e2e::zylldap_run(tmp, {"dn"}).status, 89);
    EXPECT_EQ(zyl_e2e::zylldap_run(tmp, {"dn", "cn=a", "cn=b"}).status, 89);
}

}  // namespace
