// zylldap run as a program against a throwaway slapd on loopback.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "ldif_reader.h"
#include "slapd_server.h"

// Runs the command-line tool as a child process and judges it by exit status, standard output and
// standard error, mostly against a slapd started for the test. In the fixture-based tests,
// arguments pass from tool() through zylldap() to the shared runner, and the captured text comes
// back as an Outcome. LDIF output is parsed again so that values can be compared as bytes rather
// than as printed lines. Changes are confirmed by a later search, compare or bind, so each step in
// a test relies on the directory state the earlier steps left behind. The password prompt test
// starts the child by hand, because it needs a terminal of its own.
extern char **environ;

namespace {

const char kAdmin[] = "cn=admin,dc=example,dc=com";
const char kAlice[] = "uid=alice,ou=people,dc=example,dc=com";

using Outcome = zyl_e2e::ToolRun;
using zyl_e2e::Scratch;
using zyl_e2e::slurp;
using zyl_e2e::spit;

// The function shares its name with the namespace of the LDIF reader. That works because a name in
// front of :: is looked up among namespaces and types only, so zylldap::LdifRecord still finds the
// namespace.
Outcome zylldap(const Scratch &tmp, const std::vector<std::string> &args, const std::string &input = "") {
    return zyl_e2e::zylldap_input(tmp, args, input);
}

// Base64 by coreutils, independently of the tool.
std::string coreutils_base64(const Scratch &tmp, const std::string &value) {
    // The value goes through a file, not the command line, so NUL bytes, quotes and line ends
    // reach base64 unchanged.
    spit(tmp.path("b64in"), value);
    std::string s;
    // With -w 0 base64 neither wraps its output nor ends it with a newline, so the result can be
    // put straight behind "attr:: " as one LDIF line. If popen fails the result is an empty
    // string.
    if (FILE *p = popen(("base64 -w 0 < '" + tmp.path("b64in") + "'").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) s.append(buf, n);
        pclose(p);
    }
    return s;
}

// Reads LDIF text back into records, in their order in the text. A parse error is recorded as a
// test failure and ends the loop, and the records read before it are still returned, so callers
// check the count before they index.
std::vector<zylldap::LdifRecord> parse_ldif(const std::string &text) {
    std::vector<zylldap::LdifRecord> recs;
    // The cast only satisfies the signature of fmemopen: a stream opened with "r" does not write
    // to the buffer. The text must outlive the stream, which it does, as the stream is closed
    // before the return.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (f == nullptr) return recs;
    {
        // The inner block destroys the reader before fclose, so it never outlives the stream it
        // was given.
        zylldap::LdifReader reader(f);
        zylldap::LdifRecord rec;
        std::string err;
        int rc;
        // A return of 0 ends the input and 1 delivers a record. The loop is also entered on a
        // negative return, so that the expectation below can report the reader's message before
        // the break.
        while ((rc = reader.next(&rec, &err)) != 0) {
            EXPECT_EQ(rc, 1) << err;
            if (rc < 0) break;
            recs.push_back(rec);
        }
    }
    fclose(f);
    return recs;
}

// Finds the values of the first block whose attribute name matches without regard to case, or
// nullptr when there is none. Options belong to the name, so "userCertificate;binary" has to be
// asked for in full. The pointer leads into rec and is valid only while that record lives
// unchanged.
const std::vector<std::string> *values_of(const zylldap::LdifRecord &rec, const std::string &attr) {
    for (const auto &m : rec.mods)
        if (strcasecmp(m.type.c_str(), attr.c_str()) == 0) return &m.values;
    return nullptr;
}

// Replaces in place from left to right. Stepping over the inserted text keeps it from being
// searched again, so a replacement that contains the searched text does not loop. The searched
// text must not be empty, since that matches at every position and the loop would not end.
void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// GoogleTest builds a new fixture object for each test, so each one gets its own server and
// scratch directory. Tests may therefore add, rename and delete entries without undoing it for the
// others.
class ZylldapCli : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        // A fatal failure in SetUp keeps the test body from running, so a server that did not
        // start is reported once with its reason and not as a row of failed searches.
        ASSERT_TRUE(slapd_.start("basic", &why)) << why;
        spit(pwfile(), "secret\n");
    }

    std::string pwfile() const { return tmp_.path("admin.pw"); }

    // Common arguments: the server, and the administrator when `admin`.
    std::vector<std::string> conn(bool admin) const {
        std::vector<std::string> a = {"-H", slapd_.url()};
        if (admin) a.insert(a.end(), {"-D", kAdmin, "-y", pwfile()});
        return a;
    }

    // Builds the command line in a fixed order: command, connection options, then the caller's
    // arguments. Options in rest thus come after those of conn(), which the "no server" row uses:
    // it passes a second -H and expects that address to be the one tried.
    Outcome tool(const std::string &cmd, bool admin, const std::vector<std::string> &rest,
                 const std::string &input = "") {
        std::vector<std::string> args = {cmd};
        for (const auto &a : conn(admin)) args.push_back(a);
        args.insert(args.end(), rest.begin(), rest.end());
        return zylldap(tmp_, args, input);
    }

    // Reads one entry as the administrator. With base scope and a filter that any entry matches,
    // the status doubles as an existence check: 0 when the entry is there, 32 when it is not.
    Outcome search_base(const std::string &dn, const std::vector<std::string> &attrs = {}) {
        std::vector<std::string> rest = {"-b", dn, "-s", "base", "(objectClass=*)"};
        rest.insert(rest.end(), attrs.begin(), attrs.end());
        return tool("search", true, rest);
    }

    SlapdServer slapd_;
    Scratch tmp_;
};

// An entry printed by search and fed back through add, under another name,
// reads back with the same values.
TEST_F(ZylldapCli, SearchOutputRoundTripsThroughAdd) {
    Outcome orig = search_base(kAlice);
    ASSERT_EQ(orig.status, 0) << orig.err;
    EXPECT_NE(orig.err.find("result: 0 "), std::string::npos) << orig.err;
    ASSERT_NE(orig.out.find("dn: uid=alice,ou=people,dc=example,dc=com\n"), std::string::npos) << orig.out;

    std::string copy = orig.out;
    replace_all(copy, "uid=alice,", "uid=alice2,");
    replace_all(copy, "\nuid: alice\n", "\nuid: alice2\n");
    spit(tmp_.path("copy.ldif"), copy);
    Outcome add = tool("add", true, {"-f", tmp_.path("copy.ldif")});
    ASSERT_EQ(add.status, 0) << add.err;

    Outcome again = search_base("uid=alice2,ou=people,dc=example,dc=com");
    ASSERT_EQ(again.status, 0) << again.err;
    // Compares the complete text, so the order of attributes and the line folding have to be the
    // same as well as the values.
    EXPECT_EQ(again.out, copy);
    auto recs = parse_ldif(again.out);
    ASSERT_EQ(recs.size(), 1u);
    ASSERT_NE(values_of(recs[0], "mail"), nullptr);
    EXPECT_EQ(*values_of(recs[0], "mail"), std::vector<std::string>{"alice@example.com"});
}

// Binary and non-ASCII values go out as base64 and come back unchanged;
// long values are folded.
TEST_F(ZylldapCli, BinaryValuesSurviveBase64) {
    std::string photo = slurp(slapd_template_root() + "/basic/photo.bin");
    std::string cert = slurp(slapd_template_root() + "/basic/dave.der");
    ASSERT_FALSE(photo.empty());
    ASSERT_FALSE(cert.empty());
    // The input is base64-encoded by coreutils, independently of the tool.
    auto b64 = [&](const std::string &value) { return coreutils_base64(tmp_, value); };
    // The non-ASCII letters and the trailing space each rule out the plain "attr: value" form. The
    // value is 135 bytes long, which makes 180 base64 characters, so the printed attribute cannot
    // fit on one line of 76 and has to be folded.
    const std::string text = "Zo\xc3\xab \xc3\x9cnicode " + std::string(120, 'x') + " ";
    std::string ldif =
        "dn: uid=dave,ou=people,dc=example,dc=com\n"
        "objectClass: inetOrgPerson\nuid: dave\ncn: Dave\nsn: Dunn\n"
        "jpegPhoto:: " +
        b64(photo) +
        "\n"
        "userCertificate;binary:: " +
        b64(cert) +
        "\n"
        "description:: " +
        b64(text) + "\n";
    spit(tmp_.path("dave.ldif"), ldif);
    Outcome add = tool("add", true, {"-f", tmp_.path("dave.ldif")});
    ASSERT_EQ(add.status, 0) << add.err;

    Outcome s =
        search_base("uid=dave,ou=people,dc=example,dc=com", {"jpegPhoto", "userCertificate;binary", "description"});
    ASSERT_EQ(s.status, 0) << s.err;
    // Walks the output line by line; nl - pos is the length without the newline. Continuation
    // lines are measured with their leading space, so the limit of 76 applies to what is really
    // printed.
    for (size_t pos = 0, nl; (nl = s.out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        EXPECT_LE(nl - pos, 76u) << s.out.substr(pos, nl - pos);
    EXPECT_NE(s.out.find("\njpegPhoto:: "), std::string::npos);
    EXPECT_NE(s.out.find("\ndescription:: "), std::string::npos);
    auto recs = parse_ldif(s.out);
    ASSERT_EQ(recs.size(), 1u);
    const struct {
        const char *attr;
        // The rows refer to photo, cert and text instead of copying them, which is sound because
        // these locals outlive the table.
        const std::string &want;
    } rows[] = {{"jpegPhoto", photo}, {"userCertificate;binary", cert}, {"description", text}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.attr);
        const auto *vals = values_of(recs[0], r.attr);
        ASSERT_NE(vals, nullptr) << s.out;
        ASSERT_EQ(vals->size(), 1u);
        EXPECT_EQ((*vals)[0], r.want);
    }
}

// A malformed record is reported with its line and nothing of it reaches
// the server; -c goes on with the records after it.
TEST_F(ZylldapCli, LdifErrorsAreReportedAndChangeNothing) {
    const std::string good_add =
        "dn: uid=erin,ou=people,dc=example,dc=com\n"
        "objectClass: inetOrgPerson\nuid: erin\ncn: Erin\nsn: Evans\n";
    const struct {
        const char *name;
        std::string ldif;
        bool keep_going;
        const char *error;  // expected on stderr
        bool erin_added;
    } rows[] = {
        {"modify block runs into another attribute",
         "dn: uid=alice,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: mail\n"
         "mail: changed@example.com\nsn: Changed\n",
         false, "line 5: ", false},
        {"add with a line without colon",
         "# new person\ndn: uid=erin,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid erin\n", false,
         "line 4: ", false},
        {"bad base64 stops before the next record",
         "dn: uid=alice,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: mail\nmail:: !!!!\n-\n\n" + good_add,
         false, "line 4: ", false},
        {"with -c the next record is applied",
         "dn: uid=alice,ou=people,dc=example,dc=com\nchangetype: modify\nreplace: mail\nmail:: !!!!\n-\n\n" + good_add,
         true, "line 4: ", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> rest;
        if (r.keep_going) rest.push_back("-c");
        Outcome run = tool("add", true, rest, r.ldif);
        // The status is 201 in the -c row too: applying the later record does not hide the earlier
        // error.
        EXPECT_EQ(run.status, 201) << run.err;
        EXPECT_NE(run.err.find(std::string("standard input: ") + r.error), std::string::npos) << run.err;

        // In the first row the replacement of mail is complete before the faulty sn line appears.
        // Finding the old mail afterwards shows that a record is sent whole or not at all.
        Outcome alice = search_base(kAlice, {"mail", "sn"});
        EXPECT_EQ(alice.status, 0) << alice.err;
        EXPECT_NE(alice.out.find("\nmail: alice@example.com\n"), std::string::npos) << alice.out;
        EXPECT_NE(alice.out.find("\nsn: Adams\n"), std::string::npos) << alice.out;
        Outcome erin = search_base("uid=erin,ou=people,dc=example,dc=com");
        EXPECT_EQ(erin.status, r.erin_added ? 0 : 32) << erin.err;
        // Removes the entry again so that a row added after this one also starts without erin.
        if (r.erin_added) tool("delete", true, {"uid=erin,ou=people,dc=example,dc=com"});
    }
}

// Change records of every kind from a file, and the argument forms.
TEST_F(ZylldapCli, ChangeRecordsAndArgumentForms) {
    // The records build on each other and must be applied in this order. The newline and one space
    // in the first dn are a fold and vanish on reading. mail goes from f1 to f1 and f2, then to f2
    // alone; sn ends as Fuchs; and deleteoldrdn: 1 drops the uid value frank, leaving only fred.
    spit(tmp_.path("changes.ldif"),
         "version: 1\n\n"
         "# a new entry, folded\n"
         "dn: uid=frank,ou=people,\n dc=example,dc=com\nchangetype: add\nobjectClass: inetOrgPerson\n"
         "uid: frank\ncn: Frank\nsn: Fox\nmail: f1@example.com\n\n"
         "dn: uid=frank,ou=people,dc=example,dc=com\nchangetype: modify\nadd: mail\nmail: f2@example.com\n-\n"
         "replace: sn\nsn: Fuchs\n-\ndelete: mail\nmail: f1@example.com\n-\n\n"
         "dn: uid=frank,ou=people,dc=example,dc=com\nchangetype: modrdn\nnewrdn: uid=fred\ndeleteoldrdn: 1\n");
    // The modify command is given add and modrdn records here as well, so the changetype in the
    // file decides the operation, not the command name.
    Outcome run = tool("modify", true, {"-f", tmp_.path("changes.ldif")});
    ASSERT_EQ(run.status, 0) << run.err;
    Outcome fred = search_base("uid=fred,ou=people,dc=example,dc=com", {"uid", "sn", "mail"});
    ASSERT_EQ(fred.status, 0) << fred.err;
    auto recs = parse_ldif(fred.out);
    ASSERT_EQ(recs.size(), 1u) << fred.out;
    EXPECT_EQ(recs[0].dn, "uid=fred,ou=people,dc=example,dc=com");
    const struct {
        const char *attr;
        std::vector<std::string> values;
    } want[] = {{"uid", {"fred"}}, {"sn", {"Fuchs"}}, {"mail", {"f2@example.com"}}};
    for (const auto &w : want) {
        SCOPED_TRACE(w.attr);
        ASSERT_NE(values_of(recs[0], w.attr), nullptr) << fred.out;
        EXPECT_EQ(*values_of(recs[0], w.attr), w.values);
    }

    // The two replace:mail arguments have to be merged into one replacement with two values. Sent
    // as two replacements, the second would wipe out the first and leave only b@x. Deleting sn
    // works although the object class requires it, because the same request adds a new value and
    // the entry is checked after the whole list of changes.
    run = tool("modify", true,
               {"uid=fred,ou=people,dc=example,dc=com", "replace:mail=a@x", "replace:mail=b@x", "add:description=hello",
                "delete:sn=Fuchs", "add:sn=Fox"});
    ASSERT_EQ(run.status, 0) << run.err;
    fred = search_base("uid=fred,ou=people,dc=example,dc=com", {"mail", "description", "sn"});
    EXPECT_NE(fred.out.find("mail: a@x\nmail: b@x\n"), std::string::npos) << fred.out;
    EXPECT_NE(fred.out.find("description: hello\n"), std::string::npos) << fred.out;
    EXPECT_NE(fred.out.find("sn: Fox\n"), std::string::npos) << fred.out;

    run = tool("add", true,
               {"cn=extra,ou=groups,dc=example,dc=com", "objectClass=groupOfNames", "cn=extra",
                std::string("member=") + kAlice});
    ASSERT_EQ(run.status, 0) << run.err;
    // -r removes the old naming value. Without it the entry would keep "cn: extra" next to "cn:
    // spare", and the exact output expected below would differ.
    run = tool("modrdn", true, {"-r", "cn=extra,ou=groups,dc=example,dc=com", "cn=spare"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(search_base("cn=extra,ou=groups,dc=example,dc=com").status, 32);
    Outcome spare = search_base("cn=spare,ou=groups,dc=example,dc=com", {"cn"});
    EXPECT_EQ(spare.out, "version: 1\n\ndn: cn=spare,ou=groups,dc=example,dc=com\ncn: spare\n\n");

    run = tool("delete", true, {"cn=spare,ou=groups,dc=example,dc=com", "uid=fred,ou=people,dc=example,dc=com"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(search_base("cn=spare,ou=groups,dc=example,dc=com").status, 32);
    EXPECT_EQ(search_base("uid=fred,ou=people,dc=example,dc=com").status, 32);
}

// The exit status is the LDAP result code of the operation.
TEST_F(ZylldapCli, ResultCodesAreTheExitStatus) {
    spit(tmp_.path("wrong.pw"), "not-the-password\n");
    // Rows that bring their own -D and -y leave admin false, so that conn() does not add a second
    // identity. Code 81 in the last row is the client's own, since no server was there to answer.
    const struct {
        const char *name;
        std::string cmd;
        bool admin;
        std::vector<std::string> rest;
        int status;
    } rows[] = {
        {"missing search base", "search", false, {"-b", "ou=nowhere,dc=example,dc=com", "(objectClass=*)"}, 32},
        {"wrong password", "search", false, {"-D", kAdmin, "-y", tmp_.path("wrong.pw"), "-b", "dc=example,dc=com"}, 49},
        {"entry exists",
         "add",
         true,
         {"ou=people,dc=example,dc=com", "objectClass=organizationalUnit", "ou=people"},
         68},
        {"delete of a missing entry", "delete", true, {"uid=nobody,ou=people,dc=example,dc=com"}, 32},
        {"anonymous update", "modify", false, {kAlice, "replace:sn=X"}, 8},  // slapd: stronger auth needed
        {"size limit", "search", false, {"-z", "1", "-b", "ou=people,dc=example,dc=com", "(uid=*)", "uid"}, 4},
        {"no server", "search", false, {"-H", "127.0.0.1:1", "-b", "dc=example,dc=com"}, 81},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome run = tool(r.cmd, r.admin, r.rest);
        EXPECT_EQ(run.status, r.status) << run.err;
        // The space after the number keeps a short code from matching a longer one: "result: 4 "
        // is not found in "result: 49 ".
        EXPECT_NE(run.err.find("result: " + std::to_string(r.status) + " "), std::string::npos) << run.err;
    }
    // A size-limited search still prints the entries it received.
    Outcome run = tool("search", false, {"-z", "1", "-b", "ou=people,dc=example,dc=com", "(uid=*)", "uid"});
    EXPECT_EQ(parse_ldif(run.out).size(), 1u) << run.out;
}

// -y reads the password from a file, with or without a line end, and the
// password shows up nowhere, not even in a full trace.
TEST_F(ZylldapCli, PasswordFileWorksAndStaysSecret) {
    // Each run stores its row name as the description, so the search after the loop can tell that
    // the last row, with no line end in the file, really changed the entry. A line end taken as
    // part of the password would make the bind fail.
    const struct {
        const char *name;
        std::string content;
    } rows[] = {{"line end", "secret\n"}, {"CRLF", "secret\r\n"}, {"no line end", "secret"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        spit(tmp_.path("pw"), r.content);
        Outcome run = tool(
            "modify", false,
            {"-d", "-1", "-D", kAdmin, "-y", tmp_.path("pw"), kAlice, std::string("replace:description=") + r.name});
        EXPECT_EQ(run.status, 0) << run.err.substr(0, 2000);
        EXPECT_EQ(run.out.find("secret"), std::string::npos);
        EXPECT_EQ(run.err.find("secret"), std::string::npos);
        // Shows that tracing was on. Without this check, a run that printed no trace at all would
        // pass the two searches for the password above.
        EXPECT_NE(run.err.find("ldap_"), std::string::npos) << "no trace on standard error";
    }
    Outcome check = search_base(kAlice, {"description"});
    EXPECT_NE(check.out.find("description: no line end\n"), std::string::npos) << check.out;
    // A password file that cannot be read ends with 200, a status of the tool itself and not a
    // result code from the server.
    Outcome missing = tool("search", false, {"-D", kAdmin, "-y", tmp_.path("absent.pw")});
    EXPECT_EQ(missing.status, 200);
}

// url runs the search an LDAP URL describes; the exit status is the
// search's own result code.
TEST_F(ZylldapCli, UrlSearch) {
    // The URL parts after the DN are the attributes and the scope. The second URL below gives
    // neither and relies on the base scope that LDAP URLs default to.
    Outcome run = zylldap(tmp_, {"url", slapd_.url() + "/" + kAlice + "?mail?base"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string("version: 1\n\ndn: ") + kAlice + "\nmail: alice@example.com\n\n");
    Outcome missing = zylldap(tmp_, {"url", slapd_.url() + "/uid=nobody,ou=people,dc=example,dc=com"});
    EXPECT_EQ(missing.status, 32) << missing.err;
}

// -W asks on the controlling terminal with echo off; the typed password
// does not come back on the terminal.
TEST_F(ZylldapCli, PromptReadsThePasswordWithoutEcho) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer that a later call may overwrite, so the name is copied at
    // once.
    std::string slave = ptsname(master);
    std::string out = tmp_.path("stdout"), err = tmp_.path("stderr");
    std::vector<std::string> args = {"modify", "-H", slapd_.url(), "-D",
                                     kAdmin,   "-W", kAlice,       "replace:description=prompted"};
    // The argument and environment arrays are completed before the fork, which leaves the child
    // little more than system calls to make before execve. They hold pointers into args and vars,
    // so neither vector may change after this.
    std::vector<char *> argv = {const_cast<char *>(ZYLLDAP_BIN)};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = zyl_e2e::tool_environment();
    std::vector<char *> envp;
    for (auto &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A new session whose first terminal opened becomes its controlling one.
        setsid();
        // Opened without O_NOCTTY on purpose, since this open is what gives the new session its
        // controlling terminal. The test's own opens of the pair pass O_NOCTTY so that they do not
        // acquire it.
        int t = open(slave.c_str(), O_RDWR);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit codes 120 and 121 tell a failed open from a failed execve in the final status
        // check. _exit is used so that the child does not run the test program's exit handlers or
        // flush its copied output buffers.
        if (t < 0 || o < 0 || e < 0) _exit(120);
        dup2(t, 0);
        // Output and errors go to files, so text that arrives on the master side was written to
        // the terminal itself, and the prompt cannot be mistaken for ordinary output.
        dup2(o, 1);
        dup2(e, 2);
        execve(ZYLLDAP_BIN, argv.data(), envp.data());
        _exit(121);
    }
    // Wait for the prompt, then check that echo is off before typing.
    std::string screen;
    bool prompted = false;
    for (int i = 0; i < 1200 && !prompted; ++i) {  // up to 60 s on a loaded machine
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, (size_t)n);
        }
        // Searches the text gathered so far, not only the last read, so a prompt that arrives in
        // two pieces is still found.
        prompted = screen.find("password: ") != std::string::npos;
    }
    EXPECT_TRUE(prompted) << screen;
    // Terminal settings belong to the device, so this second descriptor shows what the child has
    // set. The check has to follow the prompt, because before it the child may not have turned
    // echo off yet. Keeping the descriptor open also prevents a hang-up on the master when the
    // child exits.
    int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(s, 0);
    termios tio;
    ASSERT_EQ(tcgetattr(s, &tio), 0);
    EXPECT_EQ(tio.c_lflag & ECHO, 0u);
    ASSERT_EQ(write(master, "secret\n", 7), 7);
    int status = 0;
    bool done = false;
    // Reading goes on while the child finishes, so that an echoed password would be caught in
    // screen. With WNOHANG waitpid returns 0 while the child still runs, and its pid once it has
    // been reaped.
    for (int i = 0; i < 6000 && !done; ++i) {  // up to 60 s
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) screen.append(buf, (size_t)n);
        }
        done = waitpid(pid, &status, WNOHANG) == pid;
    }
    // A child that is still running after the wait is killed and reaped so that it does not
    // outlive the test. Its status then shows a signal and not an exit, which makes the WIFEXITED
    // check below fail.
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(s);
    close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(err);
    EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
    EXPECT_NE(search_base(kAlice, {"description"}).out.find("description: prompted\n"), std::string::npos);
}

// Protocol version 2 binds (anonymously when no DN is given) before searching.
TEST(ZylldapVersion2, BindsAndSearches) {
    // Uses its own server with the "directory" setup, because the "basic" one of the fixture
    // refuses version 2 binds with result 2, as the diagnostics test expects.
    SlapdServer slapd;
    std::string why;
    ASSERT_TRUE(slapd.start("directory", &why)) << why;
    Scratch tmp;
    Outcome run = zylldap(tmp, {"search", "-P", "2", "-H", slapd.url(), "-b", "dc=example,dc=com", "-s", "base"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("dn: dc=example,dc=com\n"), std::string::npos) << run.out;
}

// SASL binds: EXTERNAL over the unix socket, PLAIN through the shipped
// plugin with and without an authorisation identity, a wrong password.
TEST(ZylldapSasl, ExternalAndPlainBinds) {
    SlapdServer slapd;
    std::string why;
    ASSERT_TRUE(slapd.start("sasl", &why)) << why;
    Scratch tmp;
    spit(tmp.path("quarnldap.conf"), "plugin sasl PLAIN " ZYL_PLAIN_PLUGIN "\n");
    spit(tmp.path("alice.pw"), "alicepw\n");
    // Set before the first run and removed at the end of the test, since a value left in this
    // process could reach tools started by later tests.
    setenv("QUARNLDAP_CONF", tmp.path("").c_str(), 1);
    const std::string ldapi = slapd.ldapi_path();
    auto search = [&](std::vector<std::string> bind, const std::string &base, const char *attr) {
        std::vector<std::string> args = {"search", "-H", ldapi};
        args.insert(args.end(), bind.begin(), bind.end());
        args.insert(args.end(), {"-b", base, "-s", "base", "(objectClass=*)", attr});
        return zylldap(tmp, args);
    };
    const std::string secret = "cn=secret,dc=example,dc=com";
    // The entry is hidden from anonymous users: they get 32, as if it did not exist. The EXTERNAL
    // search that follows therefore proves its identity simply by finding it.
    Outcome anon = search({}, secret, "description");
    EXPECT_EQ(anon.status, 32) << anon.err;
    Outcome ext = search({"-Y", "EXTERNAL"}, secret, "description");
    EXPECT_EQ(ext.status, 0) << ext.err;
    EXPECT_NE(ext.out.find("description: seen only by the local peer\n"), std::string::npos) << ext.out;

    const std::vector<std::string> plain = {"-Y", "PLAIN", "-U", "alice", "-y", tmp.path("alice.pw")};
    Outcome self = search(plain, kAlice, "userPassword");
    EXPECT_EQ(self.status, 0) << self.err;
    EXPECT_NE(self.out.find("userPassword: alicepw\n"), std::string::npos) << self.out;

    // alice still authenticates with her own password, and -X asks to act as bob. Reading bob's
    // userPassword shows that the search ran with his identity. The same request for carol is
    // refused with 50, so the right to switch depends on the target.
    std::vector<std::string> as_bob = plain;
    as_bob.insert(as_bob.end(), {"-X", "dn:uid=bob,ou=people,dc=example,dc=com"});
    Outcome bob = search(as_bob, "uid=bob,ou=people,dc=example,dc=com", "userPassword");
    EXPECT_EQ(bob.status, 0) << bob.err;
    EXPECT_NE(bob.out.find("userPassword: bobpw\n"), std::string::npos) << bob.out;

    std::vector<std::string> as_carol = plain;
    as_carol.insert(as_carol.end(), {"-X", "dn:uid=carol,ou=people,dc=example,dc=com"});
    EXPECT_EQ(search(as_carol, kAlice, "cn").status, 50);
    // This is bob's valid password under alice's name, so the refusal shows that name and password
    // are checked as a pair.
    spit(tmp.path("wrong.pw"), "bobpw\n");
    Outcome wrong = search({"-Y", "PLAIN", "-U", "alice", "-y", tmp.path("wrong.pw")}, kAlice, "cn");
    EXPECT_EQ(wrong.status, 49) << wrong.err;
    EXPECT_NE(wrong.err.find("SASL PLAIN bind failed: 49"), std::string::npos) << wrong.err;
    unsetenv("QUARNLDAP_CONF");
}

TEST(ZylldapUsage, BadUsageExits89) {
    Scratch tmp;
    spit(tmp.path("pw"), "x\n");
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool usage_text;  // a usage mistake, found before the command runs
    } rows[] = {
        {"no command", {}, true},
        {"unknown command", {"frobnicate"}, true},
        {"unknown option", {"search", "-Q"}, true},
        {"option of another command", {"search", "-f", "x.ldif"}, true},
        {"missing option value", {"search", "-b"}, true},
        {"bad scope", {"search", "-s", "deep"}, true},
        {"bad port", {"search", "-p", "0"}, true},
        {"port not a number", {"search", "-p", "38x"}, true},
        {"bad protocol version", {"search", "-P", "4"}, true},
        {"bad time-out", {"search", "-T", "0"}, true},
        {"two password sources", {"search", "-w", "x", "-y", tmp.path("pw")}, true},
        {"url without URL", {"url"}, true},
        {"file and arguments", {"add", "-f", "x.ldif", "cn=a", "cn=a"}, true},
        {"new superior for LDIF input", {"modrdn", "-s", "ou=x", "-f", "x.ldif"}, true},
        {"add without values", {"add", "-H", "127.0.0.1:1", "cn=a,dc=x"}, false},
        {"modify with a bad change", {"modify", "-H", "127.0.0.1:1", "cn=a,dc=x", "frob:cn=x"}, false},
        {"modrdn without new RDN", {"modrdn", "-H", "127.0.0.1:1", "cn=a,dc=x"}, false},
        {"unknown SASL mechanism", {"search", "-Y", "DIGEST-MD5"}, true},
        // Mechanism names are case-blind: "external" is EXTERNAL, which takes no -U.
        {"lower-case EXTERNAL with -U", {"search", "-Y", "external", "-U", "alice"}, true},
        {"-U without -Y", {"search", "-U", "alice"}, true},
        {"-X without -Y", {"search", "-X", "dn:cn=x"}, true},
        {"EXTERNAL with a password", {"search", "-Y", "EXTERNAL", "-y", tmp.path("pw")}, true},
        {"EXTERNAL with -U", {"search", "-Y", "EXTERNAL", "-U", "alice"}, true},
        {"PLAIN without -U", {"search", "-Y", "PLAIN", "-y", tmp.path("pw")}, true},
        {"-D with -Y", {"search", "-Y", "PLAIN", "-U", "alice", "-y", tmp.path("pw"), "-D", "cn=x"}, true},
        {"GSSAPI with a password", {"search", "-Y", "GSSAPI", "-y", tmp.path("pw")}, true},
        {"SCRAM without -U", {"search", "-Y", "SCRAM-SHA-256", "-y", tmp.path("pw")}, true},
        {"-O without -Y", {"search", "-O", "minssf=0"}, true},
        {"-O for a mechanism without layers", {"search", "-Y", "EXTERNAL", "-O", "maxssf=0"}, true},
        {"-O with an unknown property", {"search", "-Y", "GSSAPI", "-O", "minssf=0,colour=1"}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome run = zylldap(tmp, r.args);
        EXPECT_EQ(run.status, 89) << run.err;
        // One line naming the mistake and one saying where the help is,
        // never the whole usage text.
        EXPECT_EQ(run.err.find("usage:"), std::string::npos) << run.err;
        // Compares two booleans, so the hint must be absent for mistakes the command itself finds,
        // just as it must be present for the others.
        EXPECT_EQ(run.err.find("Try \"zylldap ") != std::string::npos, r.usage_text) << run.err;
        if (r.usage_text) EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    }
    Outcome help = zylldap(tmp, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage:"), std::string::npos);
}

// ---- compare, whoami, passwd, diagnostics, help, installation ------------

// compare exits 6 or 5 and says TRUE or FALSE; other answers are the
// server's code with its diagnostics; binary values go as base64.
TEST_F(ZylldapCli, Compare) {
    // The explicit length keeps the bytes after the NUL. The full value and its one-byte prefix
    // are tested together: if both add and compare cut the value at the NUL, the full value would
    // still answer TRUE, but the prefix "p" would then answer TRUE as well and fail its row.
    const std::string secret("p\0w\xff", 4);
    const std::string ldif =
        "dn: uid=bin,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: bin\ncn: Bin\n"
        "sn: Bin\nuserPassword:: " +
        coreutils_base64(tmp_, secret) + "\n";
    spit(tmp_.path("bin.ldif"), ldif);
    ASSERT_EQ(tool("add", true, {"-f", tmp_.path("bin.ldif")}).status, 0);
    const std::string bin = "uid=bin,ou=people,dc=example,dc=com";
    const struct {
        const char *name;
        bool admin;
        std::vector<std::string> rest;
        int status;
        const char *out;   // standard output
        const char *info;  // expected on standard error
    } rows[] = {
        {"value held", false, {kAlice, "cn:Alice Adams"}, 6, "TRUE\n", "result: 6 Compare true"},
        {"value not held", false, {kAlice, "cn:Bob"}, 5, "FALSE\n", "result: 5 Compare false"},
        {"binary value, base64", true, {bin, "userPassword::" + coreutils_base64(tmp_, secret)}, 6, "TRUE\n", ""},
        {"binary prefix only",
         true,
         {bin, "userPassword::" + coreutils_base64(tmp_, secret.substr(0, 1))},
         5,
         "FALSE\n",
         ""},
        {"missing entry",
         false,
         {"uid=nobody,ou=people,dc=example,dc=com", "cn:x"},
         32,
         "",
         "\tmatched DN: ou=people,dc=example,dc=com\n"},
        {"attribute the entry lacks", false, {"uid=carol,ou=people,dc=example,dc=com", "mail:x"}, 16, "", ""},
        {"no equality rule", false, {kAlice, "jpegPhoto:x"}, 18, "", ""},
        {"no colon", false, {kAlice, "cn"}, 89, "", "ATTR:VALUE"},
        {"bad base64", false, {kAlice, "cn::%%%"}, 89, "", "not valid base64"},
        {"no value", false, {kAlice}, 89, "", "compare needs DN and ATTR:VALUE"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome run = tool("compare", r.admin, r.rest);
        EXPECT_EQ(run.status, r.status) << run.err;
        EXPECT_EQ(run.out, r.out);
        // An empty info string is found at position 0, so rows without an expected message pass
        // this check.
        EXPECT_NE(run.err.find(r.info), std::string::npos) << run.err;
        // The server's diagnostics follow the result line, as for the other commands.
        if (r.info[0] == '\t') EXPECT_LT(run.err.find("result: "), run.err.find(r.info)) << run.err;
    }
}

// The server answers with an authorisation identity, which is why a DN is printed behind "dn:". An
// anonymous session has no such identity and is shown as a word instead.
TEST_F(ZylldapCli, WhoAmI) {
    Outcome anon = tool("whoami", false, {});
    EXPECT_EQ(anon.status, 0) << anon.err;
    EXPECT_EQ(anon.out, "anonymous\n");
    Outcome admin = tool("whoami", true, {});
    EXPECT_EQ(admin.status, 0) << admin.err;
    EXPECT_EQ(admin.out, std::string("dn:") + kAdmin + "\n");
    EXPECT_EQ(tool("whoami", false, {"extra"}).status, 89);
}

// passwd -s sets the given password; without -s the server chooses one and
// the tool prints it; another user's password is refused with the server's
// code.
TEST_F(ZylldapCli, Passwd) {
    const std::string carol = "uid=carol,ou=people,dc=example,dc=com";
    // This file has to follow the password on the server, as each later run binds with it. It is
    // rewritten after each change: carolpw, newcarol, a generated one, Zq9chosen, and a generated
    // one again. A missed update would make the next bind fail.
    spit(tmp_.path("carol.pw"), "carolpw");
    Outcome set = tool("passwd", false, {"-D", carol, "-y", tmp_.path("carol.pw"), "-s", "newcarol"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    spit(tmp_.path("carol.pw"), "newcarol");
    Outcome who = tool("whoami", false, {"-D", carol, "-y", tmp_.path("carol.pw")});
    EXPECT_EQ(who.status, 0) << who.err;
    EXPECT_EQ(who.out, "dn:" + carol + "\n");

    Outcome gen = tool("passwd", false, {"-D", carol, "-y", tmp_.path("carol.pw"), carol});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const std::string prefix = "New password: ";
    ASSERT_EQ(gen.out.compare(0, prefix.size(), prefix), 0) << gen.out;
    // Requires at least one character between the prefix and the final newline, so that an empty
    // generated password is caught before the lengths below are worked out.
    ASSERT_GT(gen.out.size(), prefix.size() + 1);
    // Cuts off the 14 characters of the prefix and the newline at the end. For "New password:
    // abc\n", 18 characters long, the length is 18 - 14 - 1 = 3.
    spit(tmp_.path("carol.pw"), gen.out.substr(prefix.size(), gen.out.size() - prefix.size() - 1));
    EXPECT_EQ(tool("whoami", false, {"-D", carol, "-y", tmp_.path("carol.pw")}).status, 0);

    // Neither the chosen nor the generated password shows in a full trace.
    Outcome traced = tool("passwd", false, {"-d", "-1", "-D", carol, "-y", tmp_.path("carol.pw"), "-s", "Zq9chosen"});
    ASSERT_EQ(traced.status, 0) << traced.err.substr(0, 2000);
    EXPECT_NE(traced.err.find("ldap_"), std::string::npos) << "no trace on standard error";
    EXPECT_EQ(traced.err.find("Zq9chosen"), std::string::npos);
    spit(tmp_.path("carol.pw"), "Zq9chosen");
    traced = tool("passwd", false, {"-d", "-1", "-D", carol, "-y", tmp_.path("carol.pw")});
    ASSERT_EQ(traced.status, 0) << traced.err.substr(0, 2000);
    ASSERT_EQ(traced.out.compare(0, prefix.size(), prefix), 0) << traced.out;
    const std::string generated = traced.out.substr(prefix.size(), traced.out.size() - prefix.size() - 1);
    // Only standard error is searched, because standard output is where the generated password is
    // meant to appear.
    EXPECT_EQ(traced.err.find(generated), std::string::npos) << generated;
    spit(tmp_.path("carol.pw"), generated);

    // The bind uses carol's current password and succeeds, so 50 is the answer to the password
    // change itself.
    Outcome other = tool("passwd", false, {"-D", carol, "-y", tmp_.path("carol.pw"), "-s", "x", kAlice});
    EXPECT_EQ(other.status, 50) << other.err;
    EXPECT_NE(other.err.find("result: 50 "), std::string::npos) << other.err;
    EXPECT_EQ(tool("passwd", false, {"a", "b"}).status, 89);
}

// Every command shows the server's matched DN and message after its result.
TEST_F(ZylldapCli, ServerDiagnosticsAreShown) {
    const struct {
        const char *name;
        std::string cmd;
        bool admin;
        std::vector<std::string> rest;
        int status;
        const char *info;
    } rows[] = {
        {"search below a missing entry",
         "search",
         false,
         {"-b", "ou=nowhere,ou=people,dc=example,dc=com"},
         32,
         "\tmatched DN: ou=people,dc=example,dc=com\n"},
        {"delete of a missing entry",
         "delete",
         true,
         {"uid=nobody,ou=people,dc=example,dc=com"},
         32,
         "\tmatched DN: ou=people,dc=example,dc=com\n"},
        {"delete of a non-leaf", "delete", true, {"ou=people,dc=example,dc=com"}, 66, "\tadditional info: "},
        {"bind refused",
         "search",
         false,
         {"-P", "2", "-b", "dc=example,dc=com"},
         2,
         "\tadditional info: historical protocol version requested, use LDAPv3 instead\n"},
        {"unknown attribute", "modify", true, {kAlice, "replace:noSuchAttr=x"}, 17, "\tadditional info: "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Outcome run = tool(r.cmd, r.admin, r.rest);
        EXPECT_EQ(run.status, r.status) << run.err;
        // Matched DN lines are compared in full up to the newline, while most of the additional
        // info rows check only the label, leaving the wording to the server.
        EXPECT_NE(run.err.find(r.info), std::string::npos) << run.err;
    }
    // Nothing is added when the server gave nothing.
    Outcome ok = tool("compare", false, {kAlice, "cn:Alice Adams"});
    // Both kinds of diagnostic line start with a tab, so the absence of tabs rules out either one.
    EXPECT_EQ(ok.err.find("\t"), std::string::npos) << ok.err;
}

// The man page, as installed.
std::string man_text(const std::string &path) {
    // Undoes the two roff escapes so that the page can be compared with plain help text. The order
    // matters: "\e-" stands for a backslash and a hyphen, and if "\e" were replaced first, the
    // resulting "\-" would then shrink to a hyphen.
    std::string t = slurp(path);
    replace_all(t, "\\-", "-");
    replace_all(t, "\\e", "\\");
    return t;
}

TEST(ZylldapHelp, HelpAndVersionGoToStandardOutput) {
    Scratch tmp;
    Outcome help = zylldap(tmp, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char *word : {"usage:", "  compare ", "  whoami", "  passwd ", "-H URL...", "EXIT STATUS", "202 "})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    Outcome version = zylldap(tmp, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "zylldap " ZYL_PROJECT_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

// cmake --install puts zylldap in bin/ and its man page in man1/; the page
// holds every line of --help.
TEST(ZylldapInstall, ToolAndManPage) {
    Scratch tmp;
    const std::string prefix = tmp.path("prefix");
    // Paths are quoted for the shell, and 2>&1 comes after the redirection so that errors also
    // reach the log, which is printed if the installation fails.
    const std::string cmd = std::string("'") + ZYL_CMAKE_COMMAND + "' --install '" + ZYL_BUILD_DIR + "' --prefix '" +
                            prefix + "' > '" + tmp.path("install.log") + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << slurp(tmp.path("install.log"));
    const std::string bin = prefix + "/bin/zylldap";
    ASSERT_EQ(access(bin.c_str(), X_OK), 0);
    Outcome version = zylldap(tmp, {"--version"});
    const std::string installed_version = tmp.path("installed-version");
    // Runs the installed copy by its path, so the comparison is between that file and the version
    // text obtained just above.
    ASSERT_EQ(std::system(("'" + bin + "' --version > '" + installed_version + "'").c_str()), 0);
    EXPECT_EQ(slurp(installed_version), version.out);

    const std::string page = man_text(prefix + "/share/man/man1/zylldap.1");
    ASSERT_FALSE(page.empty());
    // 12 is the length of the string compared, including the space at its end, so a title that
    // merely begins with the same letters does not match.
    EXPECT_EQ(page.compare(0, 12, ".TH ZYLLDAP "), 0) << page.substr(0, 40);
    Outcome help = zylldap(tmp, {"--help"});
    // Each help line must appear unbroken somewhere in the page, so rewrapping the man page text
    // makes this fail. Order is not checked, and blank lines match trivially.
    for (size_t pos = 0, nl; (nl = help.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = help.out.substr(pos, nl - pos);
        EXPECT_NE(page.find(line), std::string::npos) << line;
    }
}

}  // namespace
