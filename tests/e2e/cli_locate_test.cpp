// zylldap with a URL without a host: the servers are located through a real
// name server (dnsmasq on a loopback address, port 53) named in
// /etc/resolv.conf.  The tool runs in a private mount namespace in which a
// scratch resolver file is mounted over /etc/resolv.conf, so the machine's
// own file is never changed.  Needs root (port 53, the mount namespace);
// skipped otherwise.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pwd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "dnsmasq_server.h"
#include "slapd_server.h"

extern char **environ;

namespace {

using Outcome = zyl_e2e::ToolRun;

// Runs argv with output to files in dir.
Outcome run(const std::string &dir, const std::vector<std::string> &args) { return zyl_e2e::run_collect(dir, args); }

// Mounts the scratch resolver file over /etc/resolv.conf and hides any
// server information files of the machine, then runs the command.
const char kInNamespace[] =
    "set -e\n"
    "mount --bind \"$1\" /etc/resolv.conf\n"
    "for f in /etc/ldap_server_info.conf \"$2/ldap_user_info\"; do\n"
    "  if [ -e \"$f\" ]; then mount --bind /dev/null \"$f\"; fi\n"
    "done\n"
    "shift 2\n"
    "exec \"$@\"\n";

}  // namespace

TEST(CliLocate, SearchThroughALocatedServerWithTheLocationTrace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a name server on port 53 and a private mount namespace";
    if (DnsmasqServer::binary().empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    char tmpl[] = "/tmp/zylclilocXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    if (run(dir, {"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "no private mount namespace here (unshare -m failed)";

    SlapdServer slapd;
    std::string err;
    ASSERT_TRUE(slapd.start("basic", &err)) << err;
    const std::string sp = std::to_string(slapd.port());

    // A loopback address of its own, so port 53 is free whatever else runs.
    const std::string ns = "127.53." + std::to_string(getpid() % 200 + 20) + "." + std::to_string(getpid() % 250 + 1);
    DnsmasqServer dns;
    if (!dns.start(ns, 53,
                   {"srv-host=ldap.tcp.example.com,ds1.example.com," + sp + ",0,10",
                    "txt-record=ds1.example.com,\"service:ldap://127.0.0.1:" + sp + "/dc=example,dc=com\""},
                   &err))
        GTEST_SKIP() << "cannot serve DNS on " << ns << ":53: " << err;
    std::ofstream(dir + "/resolv.conf") << "nameserver " << ns << "\nsearch example.com\n";
    struct passwd *pw = getpwuid(getuid());
    const std::string home = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/nonexistent";

    Outcome r =
        run(dir, {"unshare", "-m", "sh", "-c", kInNamespace, "sh", dir + "/resolv.conf", home, ZYLLDAP_BIN, "search",
                  "-H", "ldap:///dc=example,dc=com", "-b", "dc=example,dc=com", "-d", "1", "(uid=alice)", "mail"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("dn: uid=alice,ou=people,dc=example,dc=com\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mail: alice@example.com\n"), std::string::npos) << r.out;
    // The location trace: the name asked for and the host list it gave.
    EXPECT_NE(r.err.find("ldapdns: Querying for ldap.tcp.example.com\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("auto_server_locate: hosts list=127.0.0.1:" + sp + "\n"), std::string::npos) << r.err;

    // A DN no located server holds: no handle.
    r = run(dir, {"unshare", "-m", "sh", "-c", kInNamespace, "sh", dir + "/resolv.conf", home, ZYLLDAP_BIN, "search",
                  "-H", "ldap:///o=elsewhere", "-b", "o=elsewhere"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot create a handle"), std::string::npos) << r.err;
    std::system(("rm -rf '" + dir + "'").c_str());
}
