// GSSAPI and SCRAM binds through the shipped plugins against slapd with
// Cyrus SASL, and an MIT KDC, all started by the test in a temporary
// directory inside a private mount namespace (see kerberos_realm.h).
#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
#include "ldap_search.h"
#include "slapd_server.h"

namespace {

using internal_suite::Handle;

const std::string kAlice = "uid=alice,ou=people,dc=example,dc=com";
const std::string kBob = "uid=bob,ou=people,dc=example,dc=com";

// The realm, slapd and the configuration file, once for the program: the
// mount namespace can only be entered before any thread exists, and the
// library reads its configuration file once per process.
class Realm : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string templ = ::testing::TempDir() + "zyl_krb_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        if (!enter_private_mounts(dir, &skip)) return;
        std::ofstream(dir + "/sasl2/slapd.conf") << "sasldb_path: " << dir << "/sasldb2\n";
        std::ofstream(dir + "/quarnldap.conf") << "plugin sasl GSSAPI " ZYL_GSSAPI_PLUGIN
                                                  "\n"
                                                  "plugin sasl SCRAM-SHA-256 " ZYL_SCRAM_PLUGIN
                                                  "\n"
                                                  "plugin sasl SCRAM-SHA-1 " ZYL_SCRAM_PLUGIN "\n";
        setenv("QUARNLDAP_CONF", dir.c_str(), 1);
        std::string err;
        ASSERT_TRUE(kdc.start(dir, &err)) << err;
        ASSERT_TRUE(kdc.add_user("alice", "alice-krb-pw", &err)) << err;
        ASSERT_TRUE(kdc.add_service("ldap/localhost", dir + "/slapd.keytab", &err)) << err;
        ASSERT_TRUE(kdc.add_service("svc", dir + "/svc.keytab", &err)) << err;
        setenv("KRB5_KTNAME", ("FILE:" + dir + "/slapd.keytab").c_str(), 1);
        ASSERT_TRUE(run_logged(
            {"/usr/sbin/saslpasswd2", "-f", dir + "/sasldb2", "-a", "slapd", "-u", "localhost", "-p", "-c", "alice"},
            "alice-scram-pw", dir + "/tools.log"))
            << "saslpasswd2 failed";
        ASSERT_TRUE(slapd.start("kerberos", &err)) << err;
        ready = true;
    }
    void TearDown() override {
        slapd.stop();
        kdc.stop();
        if (!dir.empty()) {
            std::string rm = "rm -rf '" + dir + "'";
            if (system(rm.c_str()) != 0) {
            }
        }
    }
    std::string dir, skip;
    bool ready = false;
    KerberosRealm kdc;
    SlapdServer slapd;
};

Realm *g_realm = static_cast<Realm *>(::testing::AddGlobalTestEnvironment(new Realm));

class SaslMechanisms : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_realm->skip.empty()) GTEST_SKIP() << g_realm->skip;
        ASSERT_TRUE(g_realm->ready);
        std::string err;
        // Every case starts with a fresh ticket for alice.
        unsetenv("KRB5_CLIENT_KTNAME");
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
    std::string who = rc == LDAP_SUCCESS && data != nullptr ? std::string(data->bv_val, data->bv_len) : "";
    ber_bvfree(data);
    return who;
}

// Entries under ou=private (readable by authenticated users only).
int private_entries(LDAP *ld) {
    LDAPMessage *res = nullptr;
    int rc = ldap_search_st(ld, "ou=private,dc=example,dc=com", 2, "(objectClass=*)", nullptr, 0, nullptr, &res);
    int n = rc == LDAP_SUCCESS ? ldap_count_entries(ld, res) : rc == LDAP_NO_SUCH_OBJECT ? 0 : -1;
    if (res != nullptr) ldap_msgfree(res);
    return n;
}

std::string error_text(LDAP *ld) {
    char *text = nullptr;
    ldap_get_thread_error(ld, nullptr, &text);
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
}

int sasl_as(LDAP *ld, const char *mech, const char *dn, const std::string &cred) {
    berval c{static_cast<unsigned>(cred.size()), const_cast<char *>(cred.data())};
    return ldap_sasl_bind_s(ld, dn, mech, cred.empty() ? nullptr : &c, nullptr, nullptr, nullptr);
}

TEST_F(SaslMechanisms, GssapiWithoutLayerThenSearchAndWhoami) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    EXPECT_EQ(private_entries(ld), 0) << "anonymous reads the private branch";
    ASSERT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_SUCCESS) << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + kAlice);
    EXPECT_EQ(private_entries(ld), 1);
}

TEST_F(SaslMechanisms, GssapiSettings) {
    struct Row {
        const char *name;
        std::string settings;
        int rc;
        const char *who_or_text;
    } rows[] = {
        {"authorisation identity allowed by authzTo", "authzid=dn:" + kBob, LDAP_SUCCESS, "bob"},
        {"explicit no layer", std::string("minssf=0\0maxssf=0", 17), LDAP_SUCCESS, "alice"},
        {"a layer demanded", "minssf=1", LDAP_AUTH_UNKNOWN, "security layer is required"},
        {"unknown setting", "colour=blue", LDAP_PARAM_ERROR, "not understood"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Handle ld(open());
        ASSERT_NE(ld.get(), nullptr);
        int rc = sasl_as(ld, "GSSAPI", nullptr, row.settings);
        EXPECT_EQ(rc, row.rc) << error_text(ld);
        if (rc == LDAP_SUCCESS)
            EXPECT_NE(whoami(ld).find(row.who_or_text), std::string::npos);
        else
            EXPECT_NE(error_text(ld).find(row.who_or_text), std::string::npos) << error_text(ld);
    }
}

TEST_F(SaslMechanisms, GssapiFailuresSayWhatKerberosSaid) {
    {
        SCOPED_TRACE("no ticket");
        g_realm->kdc.kdestroy();
        Handle ld(open());
        ASSERT_NE(ld.get(), nullptr);
        EXPECT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_LOCAL_ERROR);
        EXPECT_NE(error_text(ld).find("No Kerberos credentials"), std::string::npos) << error_text(ld);
        EXPECT_EQ(private_entries(ld), 0);
    }
    std::string err;
    ASSERT_TRUE(g_realm->kdc.kinit("alice", "alice-krb-pw", {}, &err)) << err;
    {
        SCOPED_TRACE("server principal unknown to the realm");
        Handle ld(open("127.0.0.1"));
        ASSERT_NE(ld.get(), nullptr);
        EXPECT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_LOCAL_ERROR);
        EXPECT_NE(error_text(ld).find("ldap/127.0.0.1@EXAMPLE.TEST not found"), std::string::npos) << error_text(ld);
    }
}

TEST_F(SaslMechanisms, GssapiExpiredTicket) {
    std::string err;
    ASSERT_TRUE(g_realm->kdc.kinit("alice", "alice-krb-pw", {"-l", "2s"}, &err)) << err;
    sleep(3);
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    EXPECT_EQ(sasl_as(ld, "GSSAPI", nullptr, ""), LDAP_LOCAL_ERROR);
    EXPECT_NE(error_text(ld).find("expired"), std::string::npos) << error_text(ld);
}

TEST_F(SaslMechanisms, GssapiServiceFromItsClientKeytab) {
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
            EXPECT_EQ(private_entries(ld), 0);
        }
    }
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    EXPECT_EQ(sasl_as(ld, "SCRAM-SHA-256", nullptr, "dn:" + kBob + '\0' + "alice" + '\0' + "alice-scram-pw"),
              LDAP_SUCCESS)
        << error_text(ld);
    EXPECT_EQ(whoami(ld), "dn:" + kBob);
}

}  // namespace

namespace {

struct ToolResult {
    int status;
    std::string output;
};

// Runs the built zylldap with `args` (already quoted for the shell).
ToolResult zylldap(const std::string &args) {
    std::string cmd = std::string("'") + ZYLLDAP_BIN + "' " + args + " 2>&1";
    ToolResult r{-1, ""};
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST_F(SaslMechanisms, ToolBindsWithGssapiAndScram) {
    const std::string url = "-H ldap://localhost:" + std::to_string(g_realm->slapd.port());
    const std::string pw = g_realm->dir + "/scram.pw";
    std::ofstream(pw) << "alice-scram-pw";
    const std::string wrong = g_realm->dir + "/wrong.pw";
    std::ofstream(wrong) << "nope";
    struct Row {
        const char *name;
        std::string args;
        int status;
        std::string output;
    } rows[] = {
        {"GSSAPI", "whoami " + url + " -Y GSSAPI", 0, "dn:" + kAlice},
        {"GSSAPI as another identity", "whoami " + url + " -Y GSSAPI -X dn:" + kBob + " -O minssf=0,maxssf=0", 0,
         "dn:" + kBob},
        {"GSSAPI demanding a layer", "whoami " + url + " -Y GSSAPI -O minssf=56", LDAP_AUTH_UNKNOWN,
         "security layer is required"},
        {"SCRAM-SHA-256", "whoami " + url + " -Y SCRAM-SHA-256 -U alice -y " + pw, 0, "dn:" + kAlice},
        {"SCRAM-SHA-1 with a wrong password", "whoami " + url + " -Y SCRAM-SHA-1 -U alice -y " + wrong,
         LDAP_INVALID_CREDENTIALS, "SASL SCRAM-SHA-1 bind failed: 49"},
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
    gss_ctx_id_t client = GSS_C_NO_CONTEXT, server = GSS_C_NO_CONTEXT;
    bool ok = false;
    ContextPair() {
        OM_uint32 minor = 0;
        gss_buffer_desc name{std::strlen("ldap@localhost"), const_cast<char *>("ldap@localhost")};
        gss_name_t target = GSS_C_NO_NAME;
        if (GSS_ERROR(gss_import_name(&minor, &name, GSS_C_NT_HOSTBASED_SERVICE, &target))) return;
        gss_buffer_desc to_server = GSS_C_EMPTY_BUFFER, to_client = GSS_C_EMPTY_BUFFER;
        OM_uint32 cmaj = GSS_S_CONTINUE_NEEDED, smaj = GSS_S_CONTINUE_NEEDED;
        for (int round = 0; round < 8 && (cmaj == GSS_S_CONTINUE_NEEDED || smaj == GSS_S_CONTINUE_NEEDED); ++round) {
            if (cmaj == GSS_S_CONTINUE_NEEDED) {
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
                gss_release_buffer(&minor, &to_server);
                if (GSS_ERROR(smaj)) break;
            }
        }
        gss_release_name(&minor, &target);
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
        gss_layer out{pair.client, conf, 0, 0, 0};
        gss_layer in{pair.server, conf, 0, 0, 0};
        unsigned char *frame = nullptr, *plain = nullptr;
        size_t flen = 0, plen = 0;
        OM_uint32 minor = 0;
        ASSERT_EQ(gss_layer_wrap(&out, pdu.data(), pdu.size(), &frame, &flen, &minor), GSS_S_COMPLETE);
        std::string wire(reinterpret_cast<char *>(frame), flen);
        EXPECT_EQ(wire.find("Alice Adams") == std::string::npos, conf == 1);
        ASSERT_EQ(gss_layer_unwrap(&in, frame, flen, &plain, &plen, &minor), GSS_S_COMPLETE);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), plen), pdu);
        std::free(plain);
        std::free(frame);

        // One byte changed inside the token, and a cut token: refused.
        ASSERT_EQ(gss_layer_wrap(&out, pdu.data(), pdu.size(), &frame, &flen, &minor), GSS_S_COMPLETE);
        std::string tampered(reinterpret_cast<char *>(frame), flen);
        tampered[flen - 5] ^= 0x01;
        EXPECT_TRUE(GSS_ERROR(gss_layer_unwrap(&in, reinterpret_cast<const unsigned char *>(tampered.data()), flen,
                                               &plain, &plen, &minor)));
        EXPECT_EQ(plain, nullptr);
        EXPECT_TRUE(GSS_ERROR(gss_layer_unwrap(&in, frame, flen - 1, &plain, &plen, &minor)));
        std::free(frame);
    }
}

}  // namespace
