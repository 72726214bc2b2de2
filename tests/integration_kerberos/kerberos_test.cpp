// GSSAPI and SCRAM binds through the shipped plugins against slapd with
// Cyrus SASL, and an MIT KDC, all started by the test in a temporary
// directory inside a private mount namespace (see kerberos_realm.h).
#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ber.h"
#include "gssapi_layer.h"
#include "internal_suite.h"
#include "kerberos_realm.h"
#include "ldap_bind.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_extended.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_sasl_layer.h"
#include "ldap_search.h"
#include "slapd_server.h"
#include "tls_pki.h"

namespace {

using internal_suite::Handle;

const std::string kAlice = "uid=alice,ou=people,dc=example,dc=com";
const std::string kBob = "uid=bob,ou=people,dc=example,dc=com";
// Names run from entry0 to entry9999. The count of 1111 in GssapiLayersProtectEveryPdu and the
// last DN in the ten thousand entry search both follow from this number, so a change here has to
// be carried into those two cases.
constexpr int kBulkEntries = 10000;

// The realm, slapd and the configuration file, once for the program: the
// mount namespace can only be entered before any thread exists, and the
// library reads its configuration file once per process.
class Realm : public ::testing::Environment {
  public:
    // Builds everything in order of dependence: directory, mounts, configuration files, KDC,
    // keytabs, SCRAM user, bulk data, certificates and last slapd. An ASSERT that fails returns at
    // once, so the later steps never see a half-made realm and ready stays false.
    void SetUp() override {
        std::string templ = ::testing::TempDir() + "zyl_krb_XXXXXX";
        // mkdtemp writes the generated name over the X characters, so it needs a writable buffer
        // with its own terminating NUL rather than the string's const data.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        // Leaves with ready still false. The fixture looks at skip before ready, so a reason
        // stored here turns the cases into skips instead of failures.
        if (!enter_private_mounts(dir, &skip)) return;
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before a later step can read it. The same holds for the configuration file
        // written next.
        std::ofstream(dir + "/sasl2/slapd.conf") << "sasldb_path: " << dir << "/sasldb2\n";
        // One line per mechanism name; the three SCRAM names share one plugin. The plugin paths
        // are string literal macros that the preprocessor puts in, joined to their neighbours at
        // compile time.
        std::ofstream(dir + "/quarnldap.conf") << "plugin sasl GSSAPI " ZYL_GSSAPI_PLUGIN
                                                  "\n"
                                                  "plugin sasl SCRAM-SHA-256 " ZYL_SCRAM_PLUGIN
                                                  "\n"
                                                  "plugin sasl SCRAM-SHA-1 " ZYL_SCRAM_PLUGIN
                                                  "\n"
                                                  "plugin sasl SCRAM-SHA-256-PLUS " ZYL_SCRAM_PLUGIN "\n";
        // The variable holds the directory, not the file. It has to be set before the first
        // ldap_init of the program, because a configuration already read would not be read again.
        setenv("QUARNLDAP_CONF", dir.c_str(), 1);
        std::string err;
        ASSERT_TRUE(kdc.start(dir, &err)) << err;
        ASSERT_TRUE(kdc.add_user("alice", "alice-krb-pw", &err)) << err;
        // The principal has to match the host name that open() passes by default: a handle for
        // localhost asks the KDC for a ticket to ldap/localhost.
        ASSERT_TRUE(kdc.add_service("ldap/localhost", dir + "/slapd.keytab", &err)) << err;
        ASSERT_TRUE(kdc.add_service("svc", dir + "/svc.keytab", &err)) << err;
        // An acceptor that is given no explicit credential takes its key from this keytab.
        // ContextPair's server end, which runs in this process, depends on it as well.
        setenv("KRB5_KTNAME", ("FILE:" + dir + "/slapd.keytab").c_str(), 1);
        // With -p saslpasswd2 takes the password from standard input without prompting, and -c
        // creates the user. The file given with -f is the one that sasldb_path in slapd.conf
        // names.
        ASSERT_TRUE(run_logged(
            {"/usr/sbin/saslpasswd2", "-f", dir + "/sasldb2", "-a", "slapd", "-u", "localhost", "-p", "-c", "alice"},
            "alice-scram-pw", dir + "/tools.log"))
            << "saslpasswd2 failed";
        {
            // The enclosing block ends the stream's life, so the LDIF is complete on disk before
            // slapd is given its path.
            std::ofstream bulk(dir + "/bulk.ldif");
            bulk << "dn: ou=bulk,dc=example,dc=com\nobjectClass: organizationalUnit\nou: bulk\n\n";
            for (int i = 0; i < kBulkEntries; ++i)
                bulk << "dn: cn=entry" << i << ",ou=bulk,dc=example,dc=com\nobjectClass: person\ncn: entry" << i
                     << "\nsn: bulk value " << i << "\n\n";
        }
        // Data files, definitions and the LDAPS switch are all set up before start(). The
        // certificate paths exist only after pki.make(), which is why the definitions follow it.
        slapd.add_data_file(dir + "/bulk.ldif");
        std::string why;
        ASSERT_TRUE(pki.make(&why)) << why;
        slapd.define("CACERT", pki.ca_pem);
        slapd.define("CERT", pki.server_cert);
        slapd.define("KEY", pki.server_key);
        slapd.enable_ldaps();
        ASSERT_TRUE(slapd.start("kerberos", &err)) << err;
        // Last statement on purpose: true means that each step above went through.
        ready = true;
    }
    // Also runs when SetUp stopped early, so dir may still be empty; the check keeps rm from being
    // run without a path. The servers are stopped first because their files live in that
    // directory.
    void TearDown() override {
        slapd.stop();
        kdc.stop();
        if (!dir.empty()) {
            std::string rm = "rm -rf '" + dir + "'";
            // The result is tested just to consume it. A directory that could not be removed does
            // not fail the run.
            if (system(rm.c_str()) != 0) {
            }
        }
    }
    // dir stays empty until mkdtemp has succeeded. A non-empty skip is the reason that the fixture
    // hands to GTEST_SKIP.
    std::string dir, skip;
    bool ready = false;
    KerberosRealm kdc;
    tls_test::Pki pki;
    SlapdServer slapd;
};

// Registered during static initialisation, hence before RUN_ALL_TESTS. GoogleTest owns and deletes
// the object, so nothing here may free it; the cast is needed because the call returns the base
// type.
Realm *g_realm = static_cast<Realm *>(::testing::AddGlobalTestEnvironment(new Realm));

class SaslMechanisms : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come before the check of ready, which is false in the skipped case too.
        if (!g_realm->skip.empty()) GTEST_SKIP() << g_realm->skip;
        ASSERT_TRUE(g_realm->ready);
        std::string err;
        // Every case starts with a fresh ticket for alice.
        unsetenv("KRB5_CLIENT_KTNAME");
        // Cases destroy the ticket or replace it with a short-lived one. Pointing at the cache and
        // running kinit again undoes that, so the cases do not depend on their order.
        setenv("KRB5CCNAME", ("FILE:" + g_realm->kdc.ccache()).c_str(), 1);
        ASSERT_TRUE(g_realm->kdc.kinit("alice", "alice-krb-pw", {}, &err)) << err;
    }
    // A handle for slapd under the name its service principal carries.
    static LDAP *open(const char *host = "localhost") { return ldap_init(host, g_realm->slapd.port()); }
};

// Who-am-I's answer, "" when it fails.
std::string whoami(LDAP *ld) {
    berval *data = nullptr;
    int rc = ldap_extended_operations_s(ld, "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr, nullptr, nullptr, &data);
    // The bytes are copied by length before the berval is freed. An anonymous connection also
    // answers with an empty identity, so "" by itself does not tell anonymous from failed.
    std::string who = rc == LDAP_SUCCESS && data != nullptr ? std::string(data->bv_val, data->bv_len) : "";
    ber_bvfree(data);
    return who;
}

// Entries under ou=private (readable by authenticated users only).
int private_entries(LDAP *ld) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_st(ld, "ou=private,dc=example,dc=com", 2, "(objectClass=*)", nullptr, 0, nullptr, &res);
    // Three outcomes are kept apart: a count on success, 0 when the server hides the branch as a
    // missing object, and -1 for other errors. A dead connection therefore cannot pass for an
    // anonymous one that sees nothing.
    int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : rc == LDAP_NO_SUCH_OBJECT ? 0 : -1;
    if (res != nullptr) ldap_msgfree(res);
    return n;
}

// Copies the text and frees the library's string. Call it right after the operation of interest,
// in the same thread, before another call on the handle can replace the error.
std::string error_text(LDAP *ld) {
    char *text = nullptr;
    ldap_get_thread_error(ld, nullptr, &text);
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
}

// What cred holds depends on the mechanism: settings such as minssf=1 for GSSAPI, a password for
// SCRAM. Parts are separated by NUL bytes, which survive because the length travels in the berval.
// An empty cred is passed as a null pointer, not as a zero-length value.
int sasl_as(LDAP *ld, const char *mech, const char *dn, const std::string &cred) {
    berval c{static_cast<unsigned>(cred.size()), const_cast<char *>(cred.data())};
    return ldap_sasl_bind_s(ld, dn, mech, cred.empty() ? nullptr : &c, nullptr, nullptr, nullptr);
}

TEST_F(SaslMechanisms, GssapiWithoutLayerThenSearchAndWhoami) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    // The baseline for the last check: the branch yields 0 entries before the bind, so the 1
    // afterwards must come from the new identity.
    EXPECT_EQ(private_entries(ld), 0) << "anonymous reads the private branch";
    ASSERT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_SUCCESS) << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + kAlice);
    EXPECT_EQ(private_entries(ld), 1);
}

TEST_F(SaslMechanisms, GssapiSettings) {
    // who_or_text serves two purposes: for a successful bind it is a part of the Who-am-I answer,
    // otherwise a part of the error text. Settings with a NUL inside need their length spelled
    // out: 8 + 1 + 8 = 17 bytes for minssf=0, NUL, maxssf=0. With minssf 2 and maxssf 40 nothing
    // fits, since integrity alone counts as 1 and the confidentiality offered lies above 40.
    struct Row {
        const char *name;
        std::string settings;
        int rc;
        const char *who_or_text;
    } rows[] = {
        {"authorisation identity allowed by authzTo", "authzid=dn:" + kBob, LDAP_SUCCESS, "bob"},
        {"explicit no layer", std::string("minssf=0\0maxssf=0", 17), LDAP_SUCCESS, "alice"},
        {"confidentiality at the session key's strength", "minssf=128", LDAP_SUCCESS, "alice"},
        {"a layer stronger than any offered", "minssf=257", LDAP_AUTH_UNKNOWN, "no security layer the server offers"},
        {"a layer only above what is allowed", std::string("minssf=2\0maxssf=40", 18), LDAP_AUTH_UNKNOWN,
         "within minssf 2 and maxssf 40"},
        {"unknown setting", "colour=blue", LDAP_PARAM_ERROR, "not understood"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Handle ld(open());
        ASSERT_NE(ld.get(), nullptr);
        int rc = sasl_as(ld, "GSSAPI", nullptr, row.settings);
        EXPECT_EQ(rc, row.rc) << error_text(ld);
        // Branches on the actual result rather than the expected one, so a row that goes the wrong
        // way still prints the identity or the error that it got.
        if (rc == LDAP_SUCCESS)
            EXPECT_NE(whoami(ld).find(row.who_or_text), std::string::npos);
        else
            EXPECT_NE(error_text(ld).find(row.who_or_text), std::string::npos) << error_text(ld);
    }
}

TEST_F(SaslMechanisms, GssapiFailuresSayWhatKerberosSaid) {
    {
        SCOPED_TRACE("no ticket");
        // Removes the ticket that SetUp has just fetched; without this the bind would succeed.
        g_realm->kdc.kdestroy();
        Handle ld(open());
        ASSERT_NE(ld.get(), nullptr);
        EXPECT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_LOCAL_ERROR);
        EXPECT_NE(error_text(ld).find("No Kerberos credentials"), std::string::npos) << error_text(ld);
        // Expecting 0 and not -1 also shows that the connection still works, anonymously, after a
        // bind that failed on the client's side.
        EXPECT_EQ(private_entries(ld), 0);
    }
    std::string err;
    // A valid ticket is needed again, otherwise the next block would fail for the lack of
    // credentials and never get as far as the server's principal.
    ASSERT_TRUE(g_realm->kdc.kinit("alice", "alice-krb-pw", {}, &err)) << err;
    {
        SCOPED_TRACE("server principal unknown to the realm");
        // The same slapd, reached by its numeric address. The service name is built from the host
        // given to ldap_init, and the realm has a principal for localhost alone.
        Handle ld(open("127.0.0.1"));
        ASSERT_NE(ld.get(), nullptr);
        EXPECT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_LOCAL_ERROR);
        EXPECT_NE(error_text(ld).find("ldap/127.0.0.1@EXAMPLE.TEST not found"), std::string::npos) << error_text(ld);
    }
}

TEST_F(SaslMechanisms, GssapiExpiredTicket) {
    std::string err;
    ASSERT_TRUE(g_realm->kdc.kinit("alice", "alice-krb-pw", {"-l", "2s"}, &err)) << err;
    // The ticket lives two seconds, so after three it has passed its end by a second. The cache
    // still exists, which makes this a different failure from having no ticket.
    sleep(3);
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    EXPECT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_LOCAL_ERROR);
    EXPECT_NE(error_text(ld).find("expired"), std::string::npos) << error_text(ld);
}

TEST_F(SaslMechanisms, GssapiServiceFromItsClientKeytab) {
    // Alice's ticket has to go first, or the bind would use it. With no ticket in the cache, the
    // Kerberos library gets one by itself from the client keytab named next; SetUp unsets that
    // variable for the following case.
    g_realm->kdc.kdestroy();
    setenv("KRB5_CLIENT_KTNAME", ("FILE:" + g_realm->dir + "/svc.keytab").c_str(), 1);
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_SUCCESS) << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:uid=svc,ou=people,dc=example,dc=com");
}

TEST_F(SaslMechanisms, ScramRightAndWrongPassword) {
    for (const char *mech : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
        SCOPED_TRACE(mech);
        {
            Handle ld(open());
            ASSERT_NE(ld.get(), nullptr);
            ASSERT_EQ(sasl_as(ld, mech, "alice", "alice-scram-pw"), LDAP_SUCCESS) << error_text(ld);
            EXPECT_EQ(whoami(ld), "dn:" + kAlice);
            EXPECT_EQ(private_entries(ld), 1);
        }
        {
            Handle ld(open());
            ASSERT_NE(ld.get(), nullptr);
            EXPECT_EQ(sasl_as(ld, mech, "alice", "not-the-password"), LDAP_INVALID_CREDENTIALS);
            // 0 rather than -1: the refused bind leaves a usable connection that is still
            // anonymous.
            EXPECT_EQ(private_entries(ld), 0);
        }
    }
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    // The three-part form of the credential: authorisation identity, NUL, user, NUL, password.
    // Adding '\0' as a character keeps it in the string, where a literal would end at it. The DN
    // argument is null because the user is named inside.
    EXPECT_EQ(sasl_as(ld, "SCRAM-SHA-256", nullptr, "dn:" + kBob + '\0' + "alice" + '\0' + "alice-scram-pw"),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + kBob);
}

}  // namespace

namespace {

// status is the tool's exit code, or -1 when it could not be started or did not exit normally.
// output holds both of its streams, mixed.
struct ToolResult {
    int status;
    std::string output;
};

// Runs the built zylldap with `args` (already quoted for the shell).
ToolResult zylldap(const std::string &args) {
    // The quotes cover the path of the binary; args is left to the shell to split. Standard error
    // is merged in because the failing rows look for their message there.
    std::string cmd = std::string("'") + ZYLLDAP_BIN + "' " + args + " 2>&1";
    ToolResult r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    // Called after the loop has read to end of file, so the tool cannot block on a full pipe while
    // this side waits for it.
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST_F(SaslMechanisms, ToolBindsWithGssapiAndScram) {
    const std::string url = "-H ldap://localhost:" + std::to_string(g_realm->slapd.port());
    const std::string ldaps =
        "-H ldaps://localhost:" + std::to_string(g_realm->slapd.tls_port()) + " --cacert " + g_realm->pki.ca_pem;
    const std::string pw = g_realm->dir + "/scram.pw";
    // Written without a newline, and closed at the end of the statement, so the tool finds exactly
    // the password in the file.
    std::ofstream(pw) << "alice-scram-pw";
    const std::string wrong = g_realm->dir + "/wrong.pw";
    std::ofstream(wrong) << "nope";
    // output is a substring to find, not the whole text. For failing rows status is the LDAP
    // result code, which the tool returns as its exit code. After -O the settings are separated by
    // commas, where the library call takes NUL bytes.
    struct Row {
        const char *name;
        std::string args;
        int status;
        std::string output;
    } rows[] = {
        {"GSSAPI", "whoami " + url + " -Y GSSAPI", 0, "dn:" + kAlice},
        {"GSSAPI as another identity", "whoami " + url + " -Y GSSAPI -X dn:" + kBob + " -O minssf=0,maxssf=0", 0,
         "dn:" + kBob},
        {"GSSAPI with confidentiality", "whoami " + url + " -Y GSSAPI -O minssf=56", 0, "dn:" + kAlice},
        {"GSSAPI searching with integrity",
         "search " + url + " -Y GSSAPI -O minssf=1,maxssf=1 -b ou=private,dc=example,dc=com", 0,
         "only for authenticated users"},
        // The layer stacked over TLS: the layer's minimum is its own, TLS
        // does not count towards it.
        {"GSSAPI with confidentiality over LDAPS",
         "whoami -H ldaps://localhost:" + std::to_string(g_realm->slapd.tls_port()) +
             " -Y GSSAPI -O minssf=56 --cacert " + g_realm->pki.ca_pem,
         0, "dn:" + kAlice},
        {"GSSAPI demanding more than the server offers", "whoami " + url + " -Y GSSAPI -O minssf=300",
         LDAP_AUTH_UNKNOWN, "no security layer the server offers"},
        {"SCRAM-SHA-256", "whoami " + url + " -Y SCRAM-SHA-256 -U alice -y " + pw, 0, "dn:" + kAlice},
        {"SCRAM-SHA-1 with a wrong password", "whoami " + url + " -Y SCRAM-SHA-1 -U alice -y " + wrong,
         LDAP_INVALID_CREDENTIALS, "SASL SCRAM-SHA-1 bind failed: 49"},
        // Over LDAPS slapd offers -PLUS; the plain mechanism's "y" tells it
        // the offer did not arrive, and it refuses.  (slapd's -PLUS itself
        // names its binding "ldap", not a type this client sends.)
        {"SCRAM-SHA-256 over LDAPS where -PLUS is offered", "whoami " + ldaps + " -Y SCRAM-SHA-256 -U alice -y " + pw,
         LDAP_INVALID_CREDENTIALS, "bind failed: 49"},
        {"SCRAM-SHA-256-PLUS without TLS", "whoami " + url + " -Y SCRAM-SHA-256-PLUS -U alice -y " + pw,
         LDAP_NOT_SUPPORTED, "channel binding needs a TLS connection"},
        {"GSSAPI with -U", "whoami " + url + " -Y GSSAPI -U alice", LDAP_PARAM_ERROR, "takes no password or -U"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ToolResult r = zylldap(row.args);
        EXPECT_EQ(r.status, row.status) << r.output;
        EXPECT_NE(r.output.find(row.output), std::string::npos) << r.output;
    }
}

}  // namespace

// ---- The security layer's tokens, on a context made in this process ----

namespace {

// A context between alice (the ticket cache) and ldap/localhost (the
// keytab of KRB5_KTNAME), both ends here.
struct ContextPair {
    // Both handles must start as GSS_C_NO_CONTEXT: the first init and accept calls create the
    // contexts from that value, and the destructor may run after a constructor that stopped early.
    gss_ctx_id_t client = GSS_C_NO_CONTEXT, server = GSS_C_NO_CONTEXT;
    bool ok = false;
    // Passes tokens between the two ends in memory until both are complete. Failure is not
    // reported from here but leaves ok false, so callers have to check it before using the
    // handles.
    ContextPair() {
        OM_uint32 minor = 0;
        // A host-based service name, which Kerberos turns into the principal ldap/localhost, the
        // one whose key SetUp put into the keytab.
        gss_buffer_desc name{std::strlen("ldap@localhost"), const_cast<char *>("ldap@localhost")};
        gss_name_t target = GSS_C_NO_NAME;
        if (GSS_ERROR(gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target))) return;
        gss_buffer_desc to_server = GSS_C_EMPTY_BUFFER, to_client = GSS_C_EMPTY_BUFFER;
        OM_uint32 cmaj = GSS_S_CONTINUE_NEEDED, smaj = GSS_S_CONTINUE_NEEDED;
        // Normally two rounds: in round 0 the client makes its first token and the server accepts
        // it and replies; in round 1 the client takes the reply and completes. The bound of 8 ends
        // an exchange that would not settle.
        for (int round = 0; round < 8 && (cmaj == GSS_S_CONTINUE_NEEDED || smaj == GSS_S_CONTINUE_NEEDED); ++round) {
            if (cmaj == GSS_S_CONTINUE_NEEDED) {
                // No credential is named, so the default ticket cache is used. Mutual
                // authentication is what makes the server send a reply token; the confidentiality
                // and integrity flags are requested for the wrapping done later.
                cmaj =
                    gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &client, target, GSS_C_NO_OID,
                                         GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG,
                                         0, GSS_C_NO_CHANNEL_BINDINGS, round == 0 ? GSS_C_NO_BUFFER : &to_client,
                                         nullptr, &to_server, nullptr, nullptr);
                gss_release_buffer(&minor, &to_client);
                if (GSS_ERROR(cmaj)) break;
            }
            if (to_server.length > 0) {
                smaj =
                    gss_accept_sec_context(&minor, &server, GSS_C_NO_CREDENTIAL, &to_server, GSS_C_NO_CHANNEL_BINDINGS,
                                           nullptr, nullptr, &to_client, nullptr, nullptr, nullptr);
                // Releasing also sets the length to 0, so a token that has been consumed is not
                // handed to the server a second time.
                gss_release_buffer(&minor, &to_server);
                if (GSS_ERROR(smaj)) break;
            }
        }
        gss_release_name(&minor, &target);
        // An exchange cut off by an error or by the round limit leaves at least one of the two
        // short of complete.
        ok = cmaj == GSS_S_COMPLETE && smaj == GSS_S_COMPLETE;
    }
    ~ContextPair() {
        OM_uint32 minor;
        gss_delete_sec_context(&minor, &client, GSS_C_NO_BUFFER);
        gss_delete_sec_context(&minor, &server, GSS_C_NO_BUFFER);
    }
};

TEST_F(SaslMechanisms, LayerTokensRoundTripAndRefuseTampering) {
    ContextPair pair;
    ASSERT_TRUE(pair.ok);
    const std::string pdu = "searched value: Alice Adams, the secret payload";
    for (int conf : {1, 0}) {
        SCOPED_TRACE(conf ? "confidentiality" : "integrity");
        // One direction of traffic: the client's context wraps and the server's unwraps, both with
        // the same conf value.
        gss_layer out{pair.client, conf, 0, 0, 0};
        gss_layer in{pair.server, conf, 0, 0, 0};
        unsigned char *frame = nullptr, *plain = nullptr;
        size_t flen = 0, plen = 0;
        OM_uint32 minor = 0;
        ASSERT_EQ(gss_layer_wrap(&out, pdu.data(), pdu.size(), &frame, &flen, &minor), GSS_S_COMPLETE);
        std::string wire(reinterpret_cast<char *>(frame), flen);
        // An equality of two conditions, so it checks both cases: the name must be absent from the
        // token with confidentiality and present with integrity alone.
        EXPECT_EQ(wire.find("Alice Adams") == std::string::npos, conf == 1);
        ASSERT_EQ(gss_layer_unwrap(&in, frame, flen, &plain, &plen, &minor), GSS_S_COMPLETE);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plen), pdu);
        std::free(plain);
        std::free(frame);

        // One byte changed inside the token, and a cut token: refused.
        ASSERT_EQ(gss_layer_wrap(&out, pdu.data(), pdu.size(), &frame, &flen, &minor), GSS_S_COMPLETE);
        // The change is made in a copy, because the untouched frame is needed again below for the
        // token that is cut by one byte.
        std::string tampered(reinterpret_cast<char *>(frame), flen);
        tampered[flen - 5] ^= 0x01;
        EXPECT_TRUE(GSS_ERROR(gss_layer_unwrap(&in, reinterpret_cast<const unsigned char *>(tampered.data()), flen,
                                               &plain, &plen, &minor)));
        // plain still held the pointer freed above, so this passes only if the failing unwrap
        // itself set it to null.
        EXPECT_EQ(plain, nullptr);
        EXPECT_TRUE(GSS_ERROR(gss_layer_unwrap(&in, frame, flen - 1, &plain, &plen, &minor)));
        std::free(frame);
    }
}

}  // namespace

// ---- Security layers on the connection ----------------------------------

namespace {

// A TCP relay on 127.0.0.1 in front of slapd: keeps every byte in both
// directions, and on request flips one byte of the server's next chunk.
class Relay {
  public:
    // Port 0 lets the system pick a free port, which getsockname then reads back. If a step fails,
    // port_ stays 0 and no thread is started. The socket already listens before the thread runs,
    // so a client may connect as soon as the constructor returns.
    explicit Relay(int target) : target_(target) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: the thread polls listen_ until it has seen stop_, so the socket is closed
    // after the join. Both loops wake at least every 50 ms when idle, which bounds the wait.
    ~Relay() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    // Takes effect once, on the next chunk read from the server. Set it after the bind, or it
    // would hit the handshake.
    void tamper_next() { tamper_ = true; }
    // Returns a copy made under the lock, since the relay thread may be appending at the same
    // time.
    std::string from_server() {
        std::lock_guard<std::mutex> g(mutex_);
        return from_server_;
    }
    std::string from_client() {
        std::lock_guard<std::mutex> g(mutex_);
        return from_client_;
    }

  private:
    // Serves one connection at a time: pump() returns when that one ends, and a second client
    // waits in the listen queue until then.
    void run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0) continue;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) pump(c, s);
            close(s);
            close(c);
        }
    }
    void pump(int c, int s) {
        char buf[65536];
        while (!stop_) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors are let through to recv as well, whose result of 0 or less
                // then ends the connection instead of leaving the loop spinning on the event.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                // The index is tested first, so a chunk from the client does not use up the
                // request, and exchange clears it in the same step. The last byte is changed, well
                // away from the length at the front of a token.
                if (i == 1 && tamper_.exchange(false)) buf[n - 1] ^= 0x01;
                {
                    // Recorded before it is forwarded, so once the client has an answer its bytes
                    // are already in the record that the test reads.
                    std::lock_guard<std::mutex> g(mutex_);
                    (i == 0 ? from_client_ : from_server_).append(buf, static_cast<std::size_t>(n));
                }
                // A short send counts as the end of the connection. MSG_NOSIGNAL keeps a peer that
                // has closed from killing the test program with SIGPIPE.
                if (send(i == 0 ? s : c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }
    int target_, listen_ = -1, port_ = 0;
    std::atomic<bool> stop_{false}, tamper_{false};
    std::mutex mutex_;
    std::string from_server_, from_client_;
    std::thread thread_;
};

// 8 + 1 + 8 = 17 bytes. Without the length the string would end at the NUL and lose maxssf=1,
// which is what rules out a confidentiality layer here.
const std::string kIntegrity("minssf=1\0maxssf=1", 17);
// Integrity counts as 1, so a minimum of 56 leaves confidentiality as the only kind of layer that
// qualifies.
const std::string kConfidentiality = "minssf=56";

// Looks at the default connection's socket buffer; a handle without a connection counts as having
// no layer.
bool has_layer(LDAP *ld) { return ld->ld_defconn != nullptr && ldap_sasl_layer_present(&ld->ld_defconn->lc_sb); }

TEST_F(SaslMechanisms, GssapiLayersProtectEveryPdu) {
    struct Row {
        const char *name;
        std::string settings;
        bool sealed;
    } rows[] = {
        {"integrity", kIntegrity, false},
        {"confidentiality", kConfidentiality, true},
        // The server must cut its answers into tokens this small.
        {"confidentiality, small tokens in", std::string("minssf=56\0maxbufsize=1024", 26), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Relay relay(g_realm->slapd.port());
        ASSERT_GT(relay.port(), 0);
        // The host stays localhost so that the service principal still matches; the port alone
        // leads through the relay. Declared after relay, ld is destroyed before it, while the
        // relay is still forwarding.
        Handle ld(ldap_init("localhost", relay.port()));
        ASSERT_NE(ld.get(), nullptr);
        ASSERT_EQ(sasl_as(ld, "GSSAPI", nullptr, row.settings), LDAP_SUCCESS) << error_text(ld);
        EXPECT_TRUE(has_layer(ld));
        EXPECT_EQ(whoami(ld), "dn:" + kAlice);
        EXPECT_EQ(private_entries(ld), 1);
        // A request far above the server's buffer size goes out in pieces.
        const std::string filter = "(cn=" + std::string(200000, 'q') + ")";
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_st(ld, "dc=example,dc=com", 2, filter.c_str(), nullptr, 0, nullptr, &res), LDAP_SUCCESS)
            << error_text(ld);
        // No entry has a cn of 200000 letters, so success with 0 entries means that the server put
        // the pieces together and evaluated the filter. The -1 keeps a missing result from looking
        // like an empty one.
        EXPECT_EQ(res != nullptr ? ldap_count_entries(ld, res) : -1, 0);
        if (res != nullptr) ldap_msgfree(res);
        LDAPMessage *bulk = nullptr;
        EXPECT_EQ(ldap_search_st(ld, "ou=bulk,dc=example,dc=com", 1, "(cn=entry1*)", nullptr, 0, nullptr, &bulk),
                  LDAP_SUCCESS);
        // Names that start with entry1: entry1 itself, 10 from entry10 to entry19, 100 from
        // entry100 and 1000 from entry1000, which makes 1111.
        EXPECT_EQ(bulk != nullptr ? ldap_count_entries(ld, bulk) : -1, 1111);
        if (bulk != nullptr) ldap_msgfree(bulk);
        // Integrity alone leaves the values readable on the wire (which
        // shows the relay sees them); confidentiality hides them both ways.
        EXPECT_EQ(relay.from_server().find("only for authenticated users") == std::string::npos, row.sealed);
        // The client's own search base, sent by private_entries(), is the text looked for in this
        // direction.
        EXPECT_EQ(relay.from_client().find("ou=private") == std::string::npos, row.sealed);
        EXPECT_EQ(relay.from_server().find(kAlice) == std::string::npos, row.sealed);
    }
}

TEST_F(SaslMechanisms, GssapiTamperedTokenKillsTheConnection) {
    for (const std::string &settings : {kIntegrity, kConfidentiality}) {
        SCOPED_TRACE(settings);
        Relay relay(g_realm->slapd.port());
        Handle ld(ldap_init("localhost", relay.port()));
        ASSERT_NE(ld.get(), nullptr);
        ASSERT_EQ(sasl_as(ld, "GSSAPI", nullptr, settings), LDAP_SUCCESS) << error_text(ld);
        // Set once the bind is done, so the damaged chunk belongs to the answer of the search
        // below and not to the exchange that sets up the layer.
        relay.tamper_next();
        LDAPMessage *res = nullptr;
        EXPECT_EQ(ldap_search_st(ld, "ou=private,dc=example,dc=com", 2, "(objectClass=*)", nullptr, 0, nullptr, &res),
                  LDAP_SERVER_DOWN);
        if (res != nullptr) ldap_msgfree(res);
        EXPECT_NE(error_text(ld).find("a token from the server failed to unwrap: GSSAPI: gss_unwrap failed"),
                  std::string::npos)
            << error_text(ld);
        // whoami() returns "" when the operation fails. Alice's DN here would mean that the handle
        // went on using the connection.
        EXPECT_EQ(whoami(ld), "") << "the connection outlived a refused token";
    }
}

TEST_F(SaslMechanisms, GssapiConfidentialitySearchOfTenThousandEntries) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(sasl_as(ld, "GSSAPI", nullptr, kConfidentiality), LDAP_SUCCESS) << error_text(ld);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_st(ld, "ou=bulk,dc=example,dc=com", 1, "(objectClass=person)", nullptr, 0, nullptr, &res),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(ldap_count_entries(ld, res), kBulkEntries);
    // A counter rather than a flag, so that an entry delivered twice shows up as 2.
    int seen_last = 0;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        if (dn != nullptr && std::string(dn) == "cn=entry9999,ou=bulk,dc=example,dc=com") ++seen_last;
        ldap_memfree(dn);
    }
    EXPECT_EQ(seen_last, 1);
    ldap_msgfree(res);
    // Shows that the layer is still in step after a result that large: a further request and its
    // answer get through.
    EXPECT_EQ(whoami(ld), "dn:" + kAlice);
}

TEST_F(SaslMechanisms, GssapiSixteenThreadsOnOneProtectedHandle) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    ASSERT_EQ(sasl_as(ld, "GSSAPI", nullptr, kConfidentiality), LDAP_SUCCESS) << error_text(ld);
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Neighbouring threads run different operations at the same step, so an answer
                // handed to the wrong thread is likely to fail its check. Even threads do 13
                // searches and 12 Who-am-I calls, odd ones the reverse, 200 of each in all.
                bool ok = (i + t) % 2 == 0 ? private_entries(ld) == 1 : whoami(ld) == "dn:" + kAlice;
                // The conditional picks which counter to raise. Both are atomic, and the checks on
                // them are left to the main thread.
                ++(ok ? good : bad);
            }
        });
    // The threads use ld and the counters by reference, so they have to be finished before the
    // totals are read and before the scope ends.
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // 400 good rounds in total; together with bad being 0 this shows that no thread ended early.
    EXPECT_EQ(good.load(), 16 * 25);
    EXPECT_TRUE(has_layer(ld));
}

}  // namespace
