// zylldap over secure connections, run as a program against a throwaway
// slapd with TLS: LDAPS and StartTLS (-Z, -ZZ), the CA file or the key
// database with its password file, a client certificate by label with SASL
// EXTERNAL, and the exit status of a failed handshake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.h"
#include "fake_server.h"
#include "slapd_server.h"
#include "tls_pki.h"

// Starts the program as a child process against two live servers, one with certificates and one
// without, and judges each run by its exit status, standard output and error text. The
// certificates, the password file and both servers are made once and shared by the tests through
// static members. The certificates come first, because the secure server's settings are paths to
// them.
extern char **environ;

namespace {

using Outcome = zyl_e2e::ToolRun;

// Runs zylldap with `env` (NAME=VALUE) added; output goes to files in `dir`.
Outcome zylldap(const std::string &dir, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {ZYLLDAP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return zyl_e2e::run_collect(dir, argv, env);
}

class ZylldapTls : public ::testing::Test {
  protected:
    // A failed step leaves its pointer null rather than reporting anything here; SetUp turns that
    // into a failure or a skip. Without certificates the early return leaves both servers null as
    // well.
    static void SetUpTestSuite() {
        pki_ = new tls_test::Pki;
        std::string why;
        if (!pki_->make(&why)) {
            delete pki_;
            pki_ = nullptr;
            return;
        }
        pw_file_ = pki_->dir + "/keydb.pw";
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the file is complete before a test passes its path on.
        std::ofstream(pw_file_) << tls_test::Pki::kPassword << "\n";
        secure_ = new SlapdServer;
        secure_->define("CACERT", pki_->ca_pem);
        secure_->define("CERT", pki_->server_cert);
        secure_->define("KEY", pki_->server_key);
        secure_->enable_ldaps();
        if (!secure_->start("tls", &why)) {
            delete secure_;
            secure_ = nullptr;
        }
        plain_ = new SlapdServer;
        if (!plain_->start("basic", &why)) {
            delete plain_;
            plain_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        // Deleting null does nothing, so this also works after a setup that stopped half way.
        delete secure_;
        delete plain_;
        delete pki_;
        secure_ = plain_ = nullptr;
        pki_ = nullptr;
    }
    void SetUp() override {
        // Certificates are checked first: when they are missing the servers are null too, and the
        // other order would report a skip instead of a failure. Either outcome keeps the test body
        // from running.
        if (pki_ == nullptr) FAIL() << "no certificates";
        if (secure_ == nullptr || plain_ == nullptr) GTEST_SKIP() << "slapd cannot start";
    }
    std::string ldaps(const std::string &host = "127.0.0.1") const {
        return "ldaps://" + host + ":" + std::to_string(secure_->tls_port());
    }

    static tls_test::Pki *pki_;
    static SlapdServer *secure_, *plain_;
    static std::string pw_file_;
};
tls_test::Pki *ZylldapTls::pki_ = nullptr;
SlapdServer *ZylldapTls::secure_ = nullptr;
SlapdServer *ZylldapTls::plain_ = nullptr;
std::string ZylldapTls::pw_file_;

TEST_F(ZylldapTls, SearchesOverLdapsAndStartTls) {
    const std::string base_search[] = {"-b", "dc=example,dc=com", "-s", "base"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err_has;           // "" when anything goes
        std::vector<std::string> env;  // NAME=VALUE for the run
    } cases[] = {
        {"ldaps with a CA file", {"-H", ldaps(), "--cacert", pki_->ca_pem}, 0, ""},
        {"ldaps with the key database", {"-H", ldaps(), "--keydb", pki_->keydb_p12, "--keydb-pw", pw_file_}, 0, ""},
        {"StartTLS required", {"-ZZ", "-H", secure_->url(), "--cacert", pki_->ca_pem}, 0, ""},
        {"StartTLS refused: goes on in clear", {"-Z", "-H", plain_->url(), "--cacert", pki_->ca_pem}, 0, "warning"},
        {"StartTLS required but refused", {"-ZZ", "-H", plain_->url(), "--cacert", pki_->ca_pem}, 2, "StartTLS"},
        // slapd sends its CA with its certificate: a chain ending in a CA we
        // do not trust.
        {"untrusted server", {"-H", ldaps(), "--cacert", pki_->other_ca_pem}, 116, "TLS: 417 "},
        {"wrong host name", {"-H", ldaps("127.0.0.2"), "--cacert", pki_->ca_pem}, 116, "TLS: 415 "},
        {"StartTLS to an untrusted server",
         {"-ZZ", "-H", secure_->url(), "--cacert", pki_->other_ca_pem},
         116,
         "TLS: 417 "},
        {"CA file from LDAPTLS_CACERT", {"-H", ldaps()}, 0, "", {"LDAPTLS_CACERT=" + pki_->ca_pem}},
        {"--cacert beats LDAPTLS_CACERT",
         {"-H", ldaps(), "--cacert", pki_->ca_pem},
         0,
         "",
         {"LDAPTLS_CACERT=" + pki_->other_ca_pem}},
        {"TLS_REQCERT never does not switch verification off",
         {"-H", ldaps(), "--cacert", pki_->other_ca_pem},
         116,
         "ignoring \"TLS_REQCERT never\"",
         {"LDAPTLS_REQCERT=never"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"search"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), std::begin(base_search), std::end(base_search));
        Outcome r = zylldap(pki_->dir, args, c.env);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("dn: dc=example,dc=com"), std::string::npos) << r.out;
        }
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
}

// -T bounds every wait for the server: a server that takes the connection
// and never answers StartTLS, the bind or an update ends the run with 85 in
// time.
TEST_F(ZylldapTls, DashTBoundsStartTlsTheBindAndUpdates) {
    const struct {
        const char *name;
        const char *command;
        std::vector<std::string> args;
        std::vector<std::string> tail;
    } cases[] = {
        {"StartTLS never answered", "search", {"-ZZ", "--cacert", pki_->ca_pem}, {"-b", "", "-s", "base"}},
        {"simple bind never answered", "search", {"-D", "cn=someone", "-w", "secret"}, {"-b", "", "-s", "base"}},
        {"delete never answered", "delete", {}, {"cn=x,dc=example,dc=com"}},
        {"subtree delete's search never answered", "delete", {"-r"}, {"cn=x,dc=example,dc=com"}},
        {"rename never answered", "modrdn", {}, {"cn=x,dc=example,dc=com", "cn=y"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::FakeServer peer;
        peer.script({{1, {fake::stop_reading()}}});
        ASSERT_TRUE(peer.start_tcp());
        std::vector<std::string> args = {c.command, "-H", "ldap://127.0.0.1:" + std::to_string(peer.port()), "-T", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), c.tail.begin(), c.tail.end());
        auto start = std::chrono::steady_clock::now();
        Outcome r = zylldap(pki_->dir, args);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "no hang";
        EXPECT_EQ(r.status, 85) << r.err;
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

TEST_F(ZylldapTls, ClientCertificateByLabelWithExternal) {
    Outcome r = zylldap(pki_->dir, {"whoami", "-H", ldaps(), "--keydb", pki_->keydb_p12, "--keydb-pw", pw_file_,
                                    "--cert-label", "beta", "-Y", "EXTERNAL", "-d", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The command line gives no DN, so the one printed is the identity the server derived from the
    // certificate labelled beta.
    EXPECT_NE(r.out.find("dn:uid=beta,ou=people,dc=example,dc=com"), std::string::npos) << r.out;
    // The trace is on: the key database's password is not in it.
    EXPECT_NE(r.err.find("open_ssl_connection"), std::string::npos);
    EXPECT_EQ(r.err.find(tls_test::Pki::kPassword), std::string::npos);
}

// Without --cacert, --keydb or TLS_CACERT the system's CA store is
// trusted, so -ZZ alone works against a server whose CA the system trusts.
// The store is replaced in a private mount namespace: a bundle holding the
// test CA after another certificate, one without it, and none at all.
TEST_F(ZylldapTls, SystemCaStoreWhenNoCaIsGiven) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    if (access("/etc/ssl/certs", F_OK) != 0) GTEST_SKIP() << "no /etc/ssl/certs to mount over";
    if (zyl_e2e::run_collect(pki_->dir, {"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "no private mount namespace here (unshare -m failed)";
    const std::string trusted = pki_->dir + "/bundle-trusted.crt", untrusted = pki_->dir + "/bundle-other.crt";
    std::ofstream(trusted) << zyl_e2e::slurp(pki_->other_ca_pem) << zyl_e2e::slurp(pki_->ca_pem);
    std::ofstream(untrusted) << zyl_e2e::slurp(pki_->other_ca_pem);
    // $1: the bundle to install as the system store, "" for none.
    const char script[] =
        "set -e\n"
        "mount -t tmpfs none /etc/ssl/certs\n"
        "if [ -n \"$1\" ]; then cp \"$1\" /etc/ssl/certs/ca-certificates.crt; fi\n"
        "shift\n"
        "exec \"$@\"\n";
    const struct {
        const char *name;
        std::string bundle;
        std::vector<std::string> args;
        int status;
        const char *err_has;
    } rows[] = {
        {"StartTLS against a trusted CA", trusted, {"-ZZ", "-H", secure_->url()}, 0, ""},
        {"LDAPS against a trusted CA", trusted, {"-H", ldaps()}, 0, ""},
        {"the store lacks the CA", untrusted, {"-ZZ", "-H", secure_->url()}, 116, "TLS: 417 "},
        {"no store at all", "", {"-ZZ", "-H", secure_->url()}, 89, "--cacert"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, "sh", r.bundle, ZYLLDAP_BIN, "search"};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        argv.insert(argv.end(), {"-b", "dc=example,dc=com", "-s", "base"});
        Outcome out = zyl_e2e::run_collect(pki_->dir, argv);
        EXPECT_EQ(out.status, r.status) << out.err;
        EXPECT_NE(out.err.find(r.err_has), std::string::npos) << out.err;
        if (r.status == 0) EXPECT_NE(out.out.find("dn: dc=example,dc=com"), std::string::npos) << out.out;
    }
}

}  // namespace
