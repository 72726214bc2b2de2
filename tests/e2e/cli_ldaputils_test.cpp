// zylldap used as an ldap-utils user would use it: options anywhere on the
// command line, the ldap-utils flags, defaults from ldap.conf, ldaprc and
// the environment, URL lists and ldapi:// sockets.  Where ldapsearch,
// ldapadd, ldapmodify or ldapdelete have the feature, the same command line
// goes through them too, and both must end with the same exit status and
// the same LDIF entries (comment lines aside).
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli_run.h"
#include "ldif_reader.h"
#include "slapd_server.h"

namespace {

using zyl_e2e::Scratch;
using zyl_e2e::slurp;
using zyl_e2e::spit;
using zyl_e2e::ToolRun;

// The DNs are matched as exact text against what the tools print, so case and spacing must stay as
// in the data that slapd_.start("basic") loads and SetUp extends.
const char kAdmin[] = "cn=admin,dc=example,dc=com";
const char kBase[] = "dc=example,dc=com";
const char kPeople[] = "ou=people,dc=example,dc=com";
const char kAlice[] = "uid=alice,ou=people,dc=example,dc=com";

// Replaces in place and goes on behind the inserted text, so a replacement that contains the
// searched text is not replaced again. The searched text must not be empty: find would then match
// at every position and the loop would not end.
void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// The records of an LDIF text (comment lines are skipped by the reader);
// false when it does not parse.
bool parse_ldif(const std::string &text, std::vector<zylldap::LdifRecord> *recs) {
    // The vector is cleared first, so records of an earlier call cannot mix with the new ones.
    // After a parse error it still holds the records read before it.
    recs->clear();
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // fmemopen may refuse a buffer of size zero. A tool that printed nothing has valid output
    // without records, so that refusal counts as success, while a null stream for a text with
    // content is a failure.
    if (f == nullptr) return text.empty();
    bool ok = true;
    {
        // The reader works on f, so this inner scope ends its life before fclose closes the
        // stream.
        zylldap::LdifReader reader(f);
        zylldap::LdifRecord rec;
        std::string err;
        int rc;
        // The reader returns 0 at the end of the text, a negative number on a syntax error and a
        // positive one for a record. Reading stops at the first error, as the text behind it tells
        // nothing reliable.
        while ((rc = reader.next(&rec, &err)) != 0) {
            if (rc < 0) {
                ok = false;
                break;
            }
            recs->push_back(rec);
        }
    }
    fclose(f);
    return ok;
}

// An entry as "dn" and sorted "attr: value" lines, to compare two tools'
// output whatever their folding and encoding.
std::vector<std::string> entry_lines(const zylldap::LdifRecord &rec) {
    std::vector<std::string> lines;
    for (const auto &m : rec.mods)
        for (const auto &v : m.values) {
            // Attribute types are case-insensitive in LDAP and two tools may print them
            // differently, so only the type is lowered. The value keeps its case, and a difference
            // there still fails the comparison.
            std::string type = m.type;
            std::transform(type.begin(), type.end(), type.begin(), ::tolower);
            lines.push_back(type + ": " + v);
        }
    std::sort(lines.begin(), lines.end());
    // The DN goes in after the sort, so it is the first element whatever the attributes are
    // called. The case loop relies on this when it takes the DN from e[0].
    lines.insert(lines.begin(), "dn: " + rec.dn);
    return lines;
}

// Keeps the entries in the order they were printed. On a parse error *ok is false and the entries
// before the error are still returned, so the caller has to look at *ok before it draws
// conclusions from a short list.
std::vector<std::vector<std::string>> entries_of(const std::string &out, bool *ok) {
    std::vector<zylldap::LdifRecord> recs;
    *ok = parse_ldif(out, &recs);
    std::vector<std::vector<std::string>> entries;
    for (const auto &r : recs) entries.push_back(entry_lines(r));
    return entries;
}

bool have_peer_tools() { return access("/usr/bin/ldapsearch", X_OK) == 0 && access("/usr/bin/ldapmodify", X_OK) == 0; }

// GoogleTest builds a new fixture for each test, so each one has its own server and scratch
// folder, and updates made in one test are not seen by the next. If an assertion in SetUp fails,
// the test body does not run.
class LdapUtilsUser : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(slapd_.start("basic", &why)) << why;
        spit(pw(), "secret");  // ldap-utils take a line end as part of the password
        // A password file that other users may read makes zylldap print a warning, which
        // LocalMistakesAreNamed provokes with mode 0644. Mode 0600 keeps that warning out of the
        // other tests' error output.
        chmod(pw().c_str(), 0600);
        // A long value, an alias of alice, and a referral object (added
        // with -M, as a server takes them only then).
        const std::string ldif =
            "dn: uid=long,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: long\n"
            "cn: Long\nsn: Long\ndescription: " +
            std::string(150, 'w') +
            "\n\n"
            "dn: cn=alias-alice,ou=people,dc=example,dc=com\nobjectClass: alias\n"
            "objectClass: extensibleObject\ncn: alias-alice\n"
            "aliasedObjectName: uid=alice,ou=people,dc=example,dc=com\n\n"
            "dn: ou=elsewhere,dc=example,dc=com\nobjectClass: referral\n"
            "objectClass: extensibleObject\nou: elsewhere\nref: ldap://127.0.0.1:1/ou=elsewhere,"
            "dc=example,dc=com\n";
        // The long entry has a description line of 163 characters (13 for "description: " and 150
        // for the value), well past the width of 40 that a folding case asks for. It also raises
        // the people with a uid to four: alice, bob, carol and long. The alias has no uid, so
        // "(uid=*)" does not match it. Tests count on both facts.
        spit(tmp_.path("extra.ldif"), ldif);
        // The extra entries are added by zylldap itself, so a broken add command stops the whole
        // fixture here and not just the add cases.
        ToolRun add = zyl({"add", "-M", "-H", slapd_.url(), "-f", tmp_.path("extra.ldif"), "-D", kAdmin, "-y", pw()});
        ASSERT_EQ(add.status, 0) << add.err;
    }

    std::string pw() const { return tmp_.path("admin.pw"); }

    ToolRun zyl(const std::vector<std::string> &args, const std::vector<std::string> &env = {},
                const std::string &input = "", const std::string &cwd = "") {
        std::vector<std::string> argv = {ZYLLDAP_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, env, input, cwd);
    }

    // Standard input is a file in the scratch folder, rewritten for each run, so a command that
    // reads it meets an end of file and cannot wait for a terminal. The output files are reused
    // too, but their text is copied into the result, so an earlier ToolRun stays valid after later
    // runs.
    ToolRun run(const std::vector<std::string> &argv, const std::vector<std::string> &env, const std::string &input,
                const std::string &cwd) {
        spit(tmp_.path("stdin"), input);
        ToolRun r = zyl_e2e::run_program(argv, tmp_.path("stdin"), tmp_.path("stdout"), tmp_.path("stderr"), env, cwd);
        r.out = slurp(tmp_.path("stdout"));
        r.err = slurp(tmp_.path("stderr"));
        return r;
    }

    SlapdServer slapd_;
    Scratch tmp_;
};

// One command line for both tools.  "@URL@", "@LDAPI@", "@PW@", "@TMP@" and
// "@WHO@" (zyl or peer, so that the updates of the two runs meet no
// trace of each other) are filled in.
struct Case {
    const char *name;
    const char *command;            // zylldap's command; the peer is its ldap-utils program
    std::vector<std::string> args;  // the whole command line after the command
    std::vector<std::string> env;   // NAME=VALUE for the run
    std::vector<std::string> dns;   // search: the DNs of the entries printed, in any order; {"*"}: any one
    int status;
    std::string input = "";   // standard input
    std::string after = "";   // updates: a DN that must exist afterwards ("!DN": must not)
    bool same_bytes = false;  // search: the two outputs are byte for byte the same
    bool in_tmp = false;      // run in the scratch folder (./ldaprc)
};

TEST_F(LdapUtilsUser, SameCommandLineSameResultAsTheLdapUtils) {
    const std::string url = slapd_.url();
    const std::string ldapi = "ldapi://" + [&] {
        std::string p = slapd_.ldapi_path();
        replace_all(p, "/", "%2F");
        return p;
    }();
    // The base here is ou=groups on purpose. Bob is under ou=people, so the cases that load this
    // file and look for him find him only if another source (the environment, the command line or
    // an ldaprc) overrides the base. With ou=people here they would pass even if the order of
    // precedence were wrong.
    spit(tmp_.path("ldap.conf"), std::string("# system defaults\nURI ") + url + "\nBASE ou=groups,dc=example,dc=com\n");
    spit(tmp_.path("people.conf"), std::string("URI   ") + url + "\n  BASE\t" + kPeople + "\n");
    ASSERT_EQ(mkdir(tmp_.path("home").c_str(), 0700), 0);
    // This file is found through HOME, the ldaprc written next through the working directory. Both
    // set the same base, but the case for HOME does not run in the scratch folder, and the case
    // for ./ldaprc sets in_tmp and leaves HOME alone.
    spit(tmp_.path("home/.ldaprc"), std::string("BASE ") + kPeople + "\n");
    spit(tmp_.path("ldaprc"), std::string("BASE ") + kPeople + "\n");
    const std::string conf = "LDAPCONF=" + tmp_.path("ldap.conf");
    const std::string bob = "uid=bob,ou=people,dc=example,dc=com";
    const std::string carol = "uid=carol,ou=people,dc=example,dc=com";
    const std::string alias = "cn=alias-alice,ou=people,dc=example,dc=com";
    const std::string lng = "uid=long,ou=people,dc=example,dc=com";
    const std::vector<std::string> admin = {"-D", kAdmin, "-y", "@PW@"};
    // The first list is taken by value, so the bind options are appended to a copy and the shared
    // admin list stays as it is for the next case.
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    // The order of the update cases matters, as each builds on the one before. For zylldap, the
    // dry run leaves zyl-new absent, the add creates it, the modify renames it to zyl-renamed, the
    // first delete removes that and the second finds nothing and ends with 32 (noSuchObject). The
    // searches stand before them because the children case lists exactly four people, and an entry
    // added earlier would be a fifth.
    const Case cases[] = {
        // Options before, between and after the arguments; "--" ends them.
        {"options after the filter",
         "search",
         {"(uid=alice)", "uid", "-b", kBase, "-LLL", "-H", "@URL@"},
         {},
         {kAlice},
         0},
        {"options between the filter and attributes",
         "search",
         {"-H", "@URL@", "(uid=alice)", "-LLL", "uid", "-b", kBase},
         {},
         {kAlice},
         0},
        {"-- ends the options",
         "search",
         {"-H", "@URL@", "-b", kBase, "-LLL", "--", "(uid=alice)", "uid"},
         {},
         {kAlice},
         0},
        {"-x is accepted",
         "search",
         {"-x", "-H", "@URL@", "-b", kAlice, "-s", "base", "-LLL", "(objectClass=*)", "uid"},
         {},
         {kAlice},
         0},
        // Scopes, limits, aliases, the referral object.
        {"children scope",
         "search",
         {"-H", "@URL@", "-b", kPeople, "-s", "children", "-LLL", "(uid=*)", "uid"},
         {},
         {kAlice, bob, carol, lng},
         0},
        {"base scope of a missing entry",
         "search",
         {"-H", "@URL@", "-b", "uid=nobody,ou=people,dc=example,dc=com", "-s", "base", "-LLL"},
         {},
         {},
         32},
        {"size limit", "search", {"-H", "@URL@", "-b", kPeople, "-z", "1", "-LLL", "(uid=*)", "uid"}, {}, {"*"}, 4},
        {"aliases not dereferenced",
         "search",
         {"-a", "never", "-H", "@URL@", "-b", alias, "-s", "base", "-LLL", "(objectClass=*)", "cn"},
         {},
         {alias},
         0},
        {"aliases dereferenced",
         "search",
         {"-a", "always", "-H", "@URL@", "-b", alias, "-s", "base", "-LLL", "(objectClass=*)", "uid"},
         {},
         {kAlice},
         0},
        {"referral object read with -M",
         "search",
         {"-M", "-H", "@URL@", "-b", "ou=elsewhere,dc=example,dc=com", "-s", "base", "-LLL", "(objectClass=*)", "ref"},
         {},
         {"ou=elsewhere,dc=example,dc=com"},
         0},
        // Output forms.
        {"comments with -L",
         "search",
         {"-L", "-H", "@URL@", "-b", kAlice, "-s", "base", "(objectClass=*)", "cn"},
         {},
         {kAlice},
         0},
        {"no version line with -LLL",
         "search",
         {"-LLL", "-H", "@URL@", "-b", kAlice, "-s", "base", "(objectClass=*)", "cn", "mail"},
         {},
         {kAlice},
         0,
         "",
         "",
         true},
        {"unfolded lines",
         "search",
         {"-LLL", "-o", "ldif-wrap=no", "-H", "@URL@", "-b", lng, "-s", "base", "(objectClass=*)", "description"},
         {},
         {lng},
         0,
         "",
         "",
         true},
        {"lines folded at 40",
         "search",
         {"-LLL", "-o", "ldif-wrap=40", "-H", "@URL@", "-b", lng, "-s", "base", "(objectClass=*)", "description"},
         {},
         {lng},
         0,
         "",
         "",
         true},
        {"-n sends nothing", "search", {"-n", "-H", "@URL@", "-b", kBase, "(uid=alice)"}, {}, {}, 0},
        // Where the server and base come from.
        {"server list tried in order",
         "search",
         {"-H", "ldap://127.0.0.1:1 @URL@", "-b", kAlice, "-s", "base", "-LLL", "(objectClass=*)", "uid"},
         {},
         {kAlice},
         0},
        {"ldapi socket",
         "search",
         {"-H", "@LDAPI@", "-b", kAlice, "-s", "base", "-LLL", "(objectClass=*)", "uid"},
         {},
         {kAlice},
         0},
        {"URI and BASE from LDAPCONF",
         "search",
         {"-LLL", "(cn=staff)", "cn"},
         {conf},
         {"cn=staff,ou=groups,dc=example,dc=com"},
         0},
        {"environment beats the file",
         "search",
         {"-LLL", "(uid=bob)", "uid"},
         {conf, std::string("LDAPBASE=") + kPeople},
         {bob},
         0},
        {"command line beats the environment",
         "search",
         {"-LLL", "-b", kPeople, "(uid=bob)", "uid"},
         {conf, "LDAPBASE=ou=groups,dc=example,dc=com"},
         {bob},
         0},
        {"LDAPURI and LDAPBASE",
         "search",
         {"-LLL", "(uid=bob)", "uid"},
         {"LDAPURI=@URL@", std::string("LDAPBASE=") + kPeople},
         {bob},
         0},
        {"~/.ldaprc beats the system file",
         "search",
         {"-LLL", "(uid=bob)", "uid"},
         {conf, "HOME=@TMP@/home", "LDAPRC=ldaprc"},
         {bob},
         0},
        {"./ldaprc", "search", {"-LLL", "(uid=bob)", "uid"}, {conf, "LDAPRC=ldaprc"}, {bob}, 0, "", "", false, true},
        {"LDAPNOINIT reads nothing",
         "search",
         {"-H", "@URL@", "-LLL", "-s", "base", "(objectClass=*)", "namingContexts"},
         {conf, std::string("LDAPBASE=") + kPeople, "LDAPNOINIT=1"},
         {""},
         0},
        // Updates: the change is made (or, with -n, not), and shows afterwards.
        {"-n adds nothing",
         "add",
         with({"-n", "-H", "@URL@", "-f", "@TMP@/new.ldif"}, admin),
         {},
         {},
         0,
         "",
         "!uid=@WHO@-new,ou=people,dc=example,dc=com"},
        {"add from a file",
         "add",
         with({"-f", "@TMP@/new.ldif", "-H", "@URL@"}, admin),
         {},
         {},
         0,
         "",
         "uid=@WHO@-new,ou=people,dc=example,dc=com"},
        {"modify from standard input",
         "modify",
         with({"-H", "@URL@"}, admin),
         {},
         {},
         0,
         "dn: uid=@WHO@-new,ou=people,dc=example,dc=com\nchangetype: modrdn\nnewrdn: uid=@WHO@-renamed\n"
         "deleteoldrdn: 1\n",
         "uid=@WHO@-renamed,ou=people,dc=example,dc=com"},
        {"delete after the options",
         "delete",
         with({"-H", "@URL@", "uid=@WHO@-renamed,ou=people,dc=example,dc=com"}, admin),
         {},
         {},
         0,
         "",
         "!uid=@WHO@-renamed,ou=people,dc=example,dc=com"},
        {"delete of a missing entry",
         "delete",
         with({"uid=@WHO@-renamed,ou=people,dc=example,dc=com", "-H", "@URL@"}, admin),
         {},
         {},
         32},
    };
    // Maps a zylldap command to the ldap-utils program that does the same. A new case with another
    // command needs a row here, or its peer run has no program to start.
    struct Peer {
        const char *command, *program;
    } const peers[] = {
        {"search", "ldapsearch"}, {"add", "ldapadd"}, {"modify", "ldapmodify"}, {"delete", "ldapdelete"}};
    const bool peer_tools = have_peer_tools();
    // ADD_FAILURE records the failure without leaving the test. Without the peer tools the test
    // ends as failed, but the zylldap half of the cases still runs and reports its own results.
    if (!peer_tools) ADD_FAILURE() << "ldap-utils are not installed (scripts/deps.sh ldap-utils): zylldap runs alone";

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Index 0 belongs to zylldap and index 1 to the peer. They are declared inside the case
        // loop, so nothing of one case is left over for the next.
        std::string outputs[2];
        std::vector<std::vector<std::string>> entries[2];
        for (int who = 0; who < (peer_tools ? 2 : 1); ++who) {
            SCOPED_TRACE(who == 0 ? "zylldap" : "ldap-utils");
            // Works on a copy, since the same case is filled twice, once for each tool. That gives
            // the two runs different names: "uid=@WHO@-new" becomes uid=zyl-new in the first and
            // uid=peer-new in the second.
            auto fill = [&](std::string s) {
                replace_all(s, "@URL@", url);
                replace_all(s, "@LDAPI@", ldapi);
                replace_all(s, "@PW@", pw());
                // The last character of the folder path, its closing slash, is cut off, because
                // the cases write "@TMP@/new.ldif" with a slash of their own.
                replace_all(s, "@TMP@", tmp_.path("").substr(0, tmp_.path("").size() - 1));
                replace_all(s, "@WHO@", who == 0 ? "zyl" : "peer");
                return s;
            };
            std::vector<std::string> argv;
            if (who == 0) {
                argv = {ZYLLDAP_BIN, c.command};
            } else {
                // The -x makes the peer use simple authentication, where ldap-utils would
                // otherwise try SASL. The zylldap command line gets no such addition, so the
                // peer's line differs only by program name and this option.
                for (const Peer &p : peers)
                    if (strcmp(p.command, c.command) == 0) argv = {p.program, "-x"};
            }
            for (const auto &a : c.args) argv.push_back(fill(a));
            std::vector<std::string> env;
            for (const auto &e : c.env) env.push_back(fill(e));
            // Written anew before each run because the entry's name depends on who runs. A file
            // left from the zylldap run would make ldapadd add zyl-new a second time and fail with
            // an entry that already exists.
            spit(tmp_.path("new.ldif"), fill("dn: uid=@WHO@-new,ou=people,dc=example,dc=com\n"
                                             "objectClass: inetOrgPerson\nuid: @WHO@-new\ncn: New\nsn: New\n"));
            ToolRun r = run(argv, env, fill(c.input), c.in_tmp ? tmp_.path("") : "");
            // Both tools are held to the status written in the case, not just to each other, so a
            // mistake they share is noticed too.
            EXPECT_EQ(r.status, c.status) << r.err;
            outputs[who] = r.out;
            if (strcmp(c.command, "search") == 0) {
                // The output has to parse even when the status is not 0. The size limit case ends
                // with 4 (sizeLimitExceeded) and still prints one entry, and a missing base ends
                // with 32 and prints none.
                bool ok = false;
                entries[who] = entries_of(r.out, &ok);
                EXPECT_TRUE(ok) << r.out;
                // The server's order, which may change as entries change.
                std::vector<std::string> dns, want = c.dns;
                // Drops the four characters of "dn: " that entry_lines put before the DN.
                for (const auto &e : entries[who]) dns.push_back(e[0].substr(4));
                // With a size limit the server chooses which entry it sends, so the case can fix
                // the number but not the DN.
                if (want == std::vector<std::string>{"*"}) {
                    EXPECT_EQ(dns.size(), 1u) << r.out;  // any one entry
                } else {
                    // Both lists are sorted and compared whole, so an entry printed twice or one
                    // too many fails as surely as a missing one.
                    std::sort(dns.begin(), dns.end());
                    std::sort(want.begin(), want.end());
                    EXPECT_EQ(dns, want) << r.out;
                }
            }
            // The tool's own exit status does not prove that the directory changed, so the entry
            // is read back with a base search. Zylldap does this after the peer's updates as well.
            // For an absent entry the search has to end with 32, for a present one with 0.
            if (!c.after.empty()) {
                const bool absent = c.after[0] == '!';
                ToolRun check = zyl({"search", "-H", url, "-b", fill(c.after.substr(absent ? 1 : 0)), "-s", "base"});
                EXPECT_EQ(check.status, absent ? 32 : 0) << check.err;
            }
        }
        // Only searches are compared between the tools. Updates worked on differently named
        // entries, and the read-back above has already checked them.
        if (!peer_tools || strcmp(c.command, "search") != 0) continue;
        // The order of the entries counts here, unlike in the check against the case. Nothing
        // changes the directory between the two searches, so both tools should receive the same
        // sequence, and under the size limit the same single entry.
        EXPECT_EQ(entries[0], entries[1]);
        // entry_lines hides folding, encoding and the case of types. The cases about line width
        // need the raw text, as a line folded at the wrong column would give the same entries.
        if (c.same_bytes) EXPECT_EQ(outputs[0], outputs[1]);
    }
}

// The commented form (-L) has ldapsearch's comment lines around the same
// entries, and -LL none.
TEST_F(LdapUtilsUser, OutputForms) {
    const std::vector<std::string> base = {"search", "-H",   slapd_.url(),      "-b", kAlice,
                                           "-s",     "base", "(objectClass=*)", "uid"};
    // The form goes behind the filter and the attribute, so these calls also depend on options
    // being accepted after the arguments.
    auto run_form = [&](const char *form) {
        std::vector<std::string> a = base;
        if (*form != '\0') a.push_back(form);
        return zyl(a);
    };
    const std::string entry = std::string("dn: ") + kAlice + "\nuid: alice\n\n";
    ToolRun l = run_form("-L");
    // The whole text is compared, including the blank after "uid" in the requesting line. Two
    // responses for one entry is right, as the final search result is counted as a response of its
    // own.
    EXPECT_EQ(l.out, std::string("version: 1\n\n#\n# LDAPv3\n# base <") + kAlice +
                         "> with scope base\n# filter: (objectClass=*)\n# requesting: uid \n#\n\n"
                         "# alice, people, example.com\n" +
                         entry + "# search result\n\n# numResponses: 2\n# numEntries: 1\n");
    EXPECT_EQ(run_form("-LL").out, "version: 1\n\n" + entry);
    EXPECT_EQ(run_form("").out, "version: 1\n\n" + entry);
    EXPECT_EQ(run_form("-LLL").out, entry);
    // Paged, the closing comments come once, after the last page.
    ToolRun paged = zyl({"search", "-L", "-E", "pr=1", "-H", slapd_.url(), "-b", kPeople, "(uid=*)", "uid"});
    // With a page size of 1 the four matching entries need several requests. A trailer printed for
    // each page would show up in the count below.
    EXPECT_EQ(paged.status, 0) << paged.err;
    size_t trailers = 0;
    // Stepping one character past each hit is enough to find the next one, and the search ends
    // when find returns npos.
    for (size_t pos = 0; (pos = paged.out.find("# search result\n", pos)) != std::string::npos; ++pos) ++trailers;
    EXPECT_EQ(trailers, 1u) << paged.out;
    // The number is the sum over the pages: alice, bob, carol and long. A counter reset at each
    // page could not reach 4.
    EXPECT_NE(paged.out.find("# numEntries: 4\n"), std::string::npos) << paged.out;
    // The url command takes -LLL too.
    ToolRun url = zyl({"url", "-LLL", slapd_.url() + "/" + kAlice + "?uid?base"});
    EXPECT_EQ(url.out, entry) << url.err;
}

// -v shows the connection and each operation before it is sent; -n shows
// them and contacts no server (the port here has none).
TEST_F(LdapUtilsUser, DryRunAndVerbose) {
    // Two records of different kinds, separated by a blank line, show that a dry run goes on
    // through the file and does not stop after the first operation.
    spit(tmp_.path("two.ldif"),
         "dn: uid=x1,ou=people,dc=example,dc=com\nchangetype: delete\n\n"
         "dn: uid=x2,ou=people,dc=example,dc=com\nchangetype: modrdn\nnewrdn: uid=x3\n"
         "deleteoldrdn: 1\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> shown;
    } rows[] = {
        {"search",
         {"search", "-n", "-H", "127.0.0.1:1", "-b", kBase, "-s", "one", "(uid=a)", "cn"},
         {"would connect to 127.0.0.1:1, anonymously",
          "would search base \"dc=example,dc=com\" scope one filter \"(uid=a)\" for cn"}},
        {"updates from a file",
         {"modify", "-n", "-H", "ldap://127.0.0.1:1", "-D", kAdmin, "-y", pw(), "-f", tmp_.path("two.ldif")},
         {"would connect to 127.0.0.1:1, bind as \"cn=admin,dc=example,dc=com\"",
          "would delete \"uid=x1,ou=people,dc=example,dc=com\"",
          "would modrdn \"uid=x2,ou=people,dc=example,dc=com\" to \"uid=x3\""}},
        {"compare",
         {"compare", "-n", "-H", "127.0.0.1:1", kAlice, "cn:x"},
         {"would compare \"uid=alice,ou=people,dc=example,dc=com\" cn"}},
        {"whoami, verbose", {"whoami", "-v", "-H", slapd_.url()}, {"zylldap: ask who am I"}},
    };
    // The dry run rows name port 1, where a connection attempt would fail, so status 0 is itself
    // evidence that none was made. The whoami row uses -v without -n and therefore needs the real
    // server.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ToolRun run = zyl(r.args);
        EXPECT_EQ(run.status, 0) << run.err;
        // The texts are looked for in the error output, which keeps standard output free for LDIF.
        // Each is searched from the start, so their order is not checked.
        for (const auto &s : r.shown) EXPECT_NE(run.err.find(s), std::string::npos) << run.err;
    }
    // -n checks the LDIF all the same.
    ToolRun bad = zyl({"add", "-n", "-H", "127.0.0.1:1"}, {}, "dn: uid=y,dc=example,dc=com\nno colon here\n");
    EXPECT_EQ(bad.status, 201) << bad.err;
}

// Mistakes found before anything is sent: what is wrong is named, and each
// kind has its own exit status.
TEST_F(LdapUtilsUser, LocalMistakesAreNamed) {
    // The line end is deliberate: the row that uses this file expects the bind to succeed, so
    // zylldap must not count the newline as part of the password, as ldap-utils do.
    spit(tmp_.path("open.pw"), "secret\n");
    // The mode is set explicitly because the one a new file gets depends on the umask, and the
    // warning needs a file that others may read.
    chmod(tmp_.path("open.pw").c_str(), 0644);
    spit(tmp_.path("bad.ldif"),
         "dn: uid=z,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
         "uid: z\n-\nsn z\n");
    spit(tmp_.path("conf"), "URI ldap://127.0.0.1:1\n");
    // Read through HOME and LDAPRC in the BINDDN row. The bind DN then comes from a file and not
    // from -D, and the message has to say where it came from.
    spit(tmp_.path("user.rc"), std::string("BINDDN ") + kAdmin + "\n");
    const std::string url = slapd_.url();
    // The statuses separate the kinds of mistake: 89 for a bad URL, port or scope, 200 for a file
    // that cannot be read, 201 for malformed LDIF and 202 for a missing password. The rows about
    // files and passwords name the running server, so a failed connection cannot be what ends
    // them. Port 65536 is the first number above the valid range.
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char *err_has;
    } rows[] = {
        {"unknown scheme", {"search", "-H", "ldpa://127.0.0.1"}, {}, 89, "unknown scheme \"ldpa://\""},
        {"bad port", {"search", "-H", "ldap://127.0.0.1:65536"}, {}, 89, "bad port \"65536\""},
        {"port not a number", {"search", "-H", "127.0.0.1:ldap"}, {}, 89, "bad port \"ldap\""},
        {"bad scope in -H", {"search", "-H", "ldap://127.0.0.1/dc=x??subtree"}, {}, 89, "bad scope"},
        {"bad scope in a URL search", {"url", url + "/dc=example,dc=com??deep"}, {}, 89, "bad scope"},
        {"ldaps and ldap in one list", {"search", "-H", "ldaps://a ldap://b"}, {}, 89, "mixes ldaps://"},
        {"ldapi with a relative path", {"search", "-H", "ldapi://run%2Fldapi"}, {}, 89, "absolute path"},
        {"bad URI in ldap.conf", {"search"}, {"LDAPURI=ldap://h:0"}, 89, "(URI from LDAPURI)"},
        {"missing LDIF file", {"add", "-H", url, "-f", tmp_.path("none.ldif")}, {}, 200, "none.ldif"},
        {"LDIF file is a folder", {"add", "-H", url, "-f", tmp_.path("")}, {}, 200, "Is a directory"},
        {"missing password file", {"search", "-H", url, "-D", kAdmin, "-y", tmp_.path("none.pw")}, {}, 200, "none.pw"},
        {"missing CA file", {"search", "-ZZ", "-H", url, "--cacert", tmp_.path("none.pem")}, {}, 200, "none.pem"},
        {"malformed LDIF",
         {"add", "-H", url, "-D", kAdmin, "-y", pw(), "-f", tmp_.path("bad.ldif")},
         {},
         201,
         "line 4: "},
        {"-D without a password", {"search", "-H", url, "-D", kAdmin}, {}, 202, "no password given"},
        {"BINDDN without a password",
         {"whoami", "-H", url},
         {"HOME=" + tmp_.path(""), "LDAPRC=user.rc"},
         202,
         "(BINDDN from "},
        {"PLAIN without a password", {"search", "-H", url, "-Y", "PLAIN", "-U", "alice"}, {}, 202, "no password given"},
        // Not mistakes, but warned about.
        {"password file others may read",
         {"whoami", "-H", url, "-D", kAdmin, "-y", tmp_.path("open.pw")},
         {},
         0,
         "warning: every user of this machine may read the password file"},
        {"verification cannot be switched off",
         {"whoami", "-H", url},
         {"LDAPTLS_REQCERT=never"},
         0,
         "ignoring \"TLS_REQCERT never\""},
        {"SASL PLAIN without its plugin",
         {"whoami", "-H", url, "-Y", "PLAIN", "-U", "alice", "-y", pw()},
         {"QUARNLDAP_CONF=" + tmp_.path("")},
         12,
         "plugin sasl PLAIN "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ToolRun run = zyl(r.args, r.env);
        EXPECT_EQ(run.status, r.status) << run.err;
        // Only a fragment of the message is required, chosen to name the faulty value or its
        // source, so the wording around it may change.
        EXPECT_NE(run.err.find(r.err_has), std::string::npos) << run.err;
    }
}

// zylldap COMMAND --help: that command's synopsis and options, exit 0.
TEST(ZylldapCommandHelp, EachCommandHasItsOwnHelp) {
    // Help needs no server, so this is a plain test without the fixture and starts no slapd.
    Scratch tmp;
    const struct {
        std::vector<std::string> args;
        // The lacks column guards against one command's help showing another's options. For
        // example, dn takes no connection, so neither -ZZ nor -D may appear, and search must not
        // offer the -c of modify.
        std::vector<std::string> has, lacks;
    } rows[] = {
        {{"search", "--help"},
         {"usage: zylldap search ", "-b BASE", "-LLL", "-H URL", "--cacert", "202 "},
         {"zylldap compare", "-c  continue"}},
        {{"modify", "-H", "x", "--help"},
         {"usage: zylldap modify ", "-c  continue", "-f FILE", "-D DN"},
         {"-b BASE", "zylldap search"}},
        {{"dn", "--help"}, {"usage: zylldap dn "}, {"-ZZ", "-D DN"}},
        {{"help", "passwd"}, {"usage: zylldap passwd ", "-s NEWPASSWORD"}, {"-b BASE"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.args[0]);
        ToolRun run = zyl_e2e::zylldap_run(tmp, r.args);
        EXPECT_EQ(run.status, 0) << run.err;
        // Help that was asked for is a result and belongs on standard output. The modify row also
        // shows that --help wins over the options before it, as its "-H x" leads to no complaint.
        EXPECT_EQ(run.err, "");
        for (const auto &h : r.has) EXPECT_NE(run.out.find(h), std::string::npos) << h << "\n" << run.out;
        for (const auto &l : r.lacks) EXPECT_EQ(run.out.find(l), std::string::npos) << l << "\n" << run.out;
    }
}

}  // namespace
