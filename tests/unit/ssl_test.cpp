// Loading the secure-socket toolkit, setting up its environment, and the
// protocol and cipher policy.  The set-up is once per process, so scenarios
// that go through it run in fresh processes; the policy is checked against a
// recording stand-in for the toolkit, the set-up against the real one.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_handle.h"
#include "ldap_ssl.h"
#include "setid_probe.h"
#include "tls_pki.h"
#include "tls_server.h"
#include "trace_child.h"

namespace {

// ---- A recording stand-in for the toolkit ------------------------------------

struct Call {
    int id;
    int value;         // enum or numeric value, -1 for a buffer
    std::string text;  // buffer value
    // Equality covers id, value and text together, so comparing g_calls with a vector of expected
    // calls checks the contents, the number and the order of the calls in one assertion.
    bool operator==(const Call &o) const { return id == o.id && value == o.value && text == o.text; }
};
// GoogleTest picks this operator up to print the vectors when a comparison of calls fails; without
// it a failure would show the raw bytes of the structs.
std::ostream &operator<<(std::ostream &os, const Call &c) {
    return os << "{" << c.id << ", " << c.value << ", \"" << c.text << "\"}";
}

std::vector<Call> g_calls;
int g_fail_id = 0;  // the stand-in refuses this attribute with 701

// A length of 0 means the buffer is a NUL-terminated string, otherwise exactly len bytes are
// taken; both forms are stored alike, so expectations need not know which one the caller used. The
// call is recorded before the refusal is decided, so a refused attribute still shows up in
// g_calls.
int fake_set_buffer(ZylHandle, int id, const char *buf, int len) {
    g_calls.push_back({id, -1, len > 0 ? std::string(buf, static_cast<size_t>(len)) : std::string(buf)});
    return id == g_fail_id ? 701 : 0;
}
// Serves both the enum and the numeric setter, which have the same signature here. The record
// therefore does not tell which of the two entry points was used.
int fake_set_value(ZylHandle, int id, int value) {
    g_calls.push_back({id, value, ""});
    return id == g_fail_id ? 701 : 0;
}
// Does not look at g_fail_id, so setting callbacks cannot be made to fail. The pointer is dropped
// and a fixed text recorded, because its address would differ between runs.
int fake_set_callback(ZylHandle, int id, void *) {
    g_calls.push_back({id, -1, "callbacks"});
    return 0;
}

// Installs the stand-in for the scope of a test.
class FakeToolkit {
  public:
    // The real table is copied in the initialiser list, before the body empties it. Entry points
    // not set here stay null, so code that strays beyond these four setters crashes the test
    // instead of quietly reaching a real toolkit.
    FakeToolkit() : saved_(g_zyl_toolkit) {
        g_zyl_toolkit = {};
        g_zyl_toolkit.zyl_attribute_set_buffer = fake_set_buffer;
        g_zyl_toolkit.zyl_attribute_set_enum = fake_set_value;
        g_zyl_toolkit.zyl_attribute_set_numeric_value = fake_set_value;
        g_zyl_toolkit.zyl_attribute_set_callback = fake_set_callback;
        g_calls.clear();
        g_fail_id = 0;
    }
    // Restoring in the destructor also covers a test that leaves early through a failed ASSERT, so
    // later tests in the same process get back the table they started with.
    ~FakeToolkit() { g_zyl_toolkit = saved_; }

  private:
    ZylToolkit saved_;
};

// A connection-scope handle for the stand-in: anything but the environment.
ZylHandle conn_handle() {
    // The static gives a non-null address that stays valid for the whole process. The environment
    // handle in the SslPrepare test is a different static, so the two cannot be confused.
    static int dummy;
    return &dummy;
}

// Flat text form of the recorded calls for scenarios that run in a fresh process and report their
// trouble as a string.
std::string calls_text() {
    std::string s;
    for (const Call &c : g_calls) s += "{" + std::to_string(c.id) + "," + std::to_string(c.value) + "," + c.text + "} ";
    return s;
}

// ---- Policy -------------------------------------------------------------------

TEST(SslPolicy, ProtocolListItems) {
    // The result tells three cases apart: 1 for a whole item, 2 for text found only inside a
    // longer item, 0 for absent. "TLS1" in "SSLV3,TLS10" gives 2 because it is just the start of
    // "TLS10". Comma and blank both separate items, and a null list counts as holding nothing.
    struct {
        const char *list, *item;
        int expected;
    } items[] = {
        {"SSLV3,TLS10,TLS11,TLS12", "TLS12", 1},
        {"TLS12 TLS13", "TLS12", 1},
        {"TLS120", "TLS12", 2},
        {"SSLV3,TLS10", "TLS1", 2},
        {"SSLV3", "TLS10", 0},
        {nullptr, "TLS10", 0},
    };
    for (const auto &c : items) EXPECT_EQ(ldap_ssl_isValue(c.list, c.item), c.expected) << c.list << " " << c.item;

    // Starts at -1, a value no count can have, so the later checks prove that the function stored
    // its result.
    int written = -1;
    EXPECT_EQ(ldap_ssl_isValidProtocolList("TLS1", &written), 0) << "partial only";
    EXPECT_EQ(ldap_ssl_isValidProtocolList("SSLV3,TLS10,TLS11,TLS12", &written), 4);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(ldap_ssl_isValidProtocolList("TLS12,TLS13", &written), 2);
    // The return value counts the recognised protocols and the output counts the items in the
    // list: of "TLS12" and "TLS99" one is known, so the call returns 1 and stores 2.
    EXPECT_EQ(ldap_ssl_isValidProtocolList("TLS12,TLS99", &written), 1);
    EXPECT_EQ(written, 2);
}

// The specification is a run of two-digit hex codes in either case. "352" has an odd length,
// "35ZZ" is not hex, and "A1" is well-formed hex but still not an accepted code. "05" passes,
// because this check looks at validity; weak codes are taken out later, in
// zylAttributeSetBufferWrapper.
TEST(SslPolicy, CheckCiphers) {
    struct {
        const char *spec;
        int expected;
    } cases[] = {{"352F0A", 0}, {"9c9D", 0}, {"05", 0}, {"352", 115}, {"35ZZ", 115}, {"A1", 115}, {nullptr, 115}};
    for (const auto &c : cases) EXPECT_EQ(checkCiphers(c.spec), c.expected) << (c.spec ? c.spec : "NULL");
}

TEST(SslPolicy, WeakCiphersNeverReachTheToolkit) {
    FakeToolkit fake;
    // The variable may be set in the shell that runs the tests and would turn the filter off, so
    // it is removed before the first group of cases.
    unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
    struct {
        int id;
        const char *in, *out;
    } cases[] = {
        {206, "05352F0A", "352F"},
        {218, "000162", ""},
        {242, "TLS_RSA_WITH_RC4_128_MD5, TLS_RSA_WITH_AES_128_CBC_SHA;TLS_RSA_EXPORT_WITH_RC4_40_MD5,",
         "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {243, "TLS_RSA_WITH_AES_128_GCM_SHA256,TLS_RSA_WITH_3DES_EDE_CBC_SHA,TLS_RSA_WITH_NULL_SHA256,TLS_X",
         "TLS_RSA_WITH_AES_128_GCM_SHA256,TLS_X"},
        {201, "/keys/05.kdb", "/keys/05.kdb"},
    };
    // "05352F0A" splits into 05, 35, 2F and 0A, of which 05 and 0A go, leaving "352F". When
    // nothing is left, as with "000162", the attribute is still set, with empty text. Name lists
    // lose blanks, semicolons and the trailing comma, while an unknown name such as TLS_X stays,
    // so the filter removes known weak entries rather than admitting known good ones. The path
    // under 201 contains "05" and must pass untouched.
    for (const auto &c : cases) {
        g_calls.clear();
        EXPECT_EQ(zylAttributeSetBufferWrapper(conn_handle(), c.id, c.in, 0), 0);
        // An ASSERT, not an EXPECT, because the next line indexes g_calls[0] and would read past
        // the end of an empty vector.
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].text, c.out) << c.id;
    }
    // The switch works without reloading any settings, in the same process that has just filtered
    // the same text, so it must be looked up again for the new call.
    setenv("LDAP_OPT_ALLOW_WEAK_CIPHER", "true", 1);
    g_calls.clear();
    EXPECT_EQ(zylAttributeSetBufferWrapper(conn_handle(), 206, "05352F0A", 0), 0);
    unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].text, "05352F0A");
}

TEST(SslPolicy, ProtocolSwitchesAtConnectionScope) {
    FakeToolkit fake;
    unsetenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
    unsetenv("LDAP_OPT_SUITEB_MODE");
    // Old protocols are dropped however they are asked for; their cipher
    // codes are still checked and handed on.
    EXPECT_EQ(setClientProtocols(conn_handle(), 1, "SSLV3,TLS10,TLS12", "352F0A", nullptr, nullptr), 0);
    // The one cipher text goes to both 206 and 218, each time without the weak 0A. The ciphers
    // come before the protocol switches, and protocols that were not asked for are switched off
    // explicitly instead of being left out, so the handle does not depend on the toolkit's own
    // defaults for them.
    EXPECT_EQ(g_calls, (std::vector<Call>{{206, -1, "352F"},
                                          {218, -1, "352F"},
                                          {ZYL_ATTR_SSLV3, ZYL_SSLV3_OFF, ""},
                                          {ZYL_ATTR_TLSV10, ZYL_TLSV10_OFF, ""},
                                          {ZYL_ATTR_TLSV11, 0, ""},
                                          {ZYL_ATTR_TLSV12, 1, ""},
                                          {ZYL_ATTR_TLSV13, 0, ""}}));

    g_calls.clear();
    EXPECT_EQ(setClientProtocols(conn_handle(), 2, "TLS13", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(g_calls, (std::vector<Call>{{ZYL_ATTR_SSLV3, ZYL_SSLV3_OFF, ""},
                                          {ZYL_ATTR_TLSV10, ZYL_TLSV10_OFF, ""},
                                          {ZYL_ATTR_TLSV11, 0, ""},
                                          {ZYL_ATTR_TLSV12, 0, ""},
                                          {ZYL_ATTR_TLSV13, 1, ""}}))
        << "no cipher given: the toolkit's defaults stay";

    // These cases stop before the first toolkit call. "35A" fails the format check with 115.
    // "0306" is well formed, but both codes are weak, so the filter leaves nothing and the result
    // is 702. Without a protocol list the function succeeds and does nothing, even though ciphers
    // were given.
    struct {
        const char *what, *protocols, *v3;
        int expected;
    } failures[] = {
        {"bad cipher codes", "SSLV3,TLS12", "35A", 115},
        {"nothing left for TLS 1.1", "TLS11,TLS12", "0306", 702},
        {"no protocol list", nullptr, "352F", 0},
    };
    for (const auto &f : failures) {
        g_calls.clear();
        EXPECT_EQ(setClientProtocols(conn_handle(), 2, f.protocols, f.v3, nullptr, nullptr), f.expected) << f.what;
        // An empty record shows that a refused combination leaves the connection handle unchanged,
        // rather than half configured.
        EXPECT_TRUE(g_calls.empty()) << f.what << ": " << calls_text();
    }
    // A refusal by the toolkit comes back with the toolkit's own code. g_fail_id stays set after
    // this, which is harmless because the next FakeToolkit resets it.
    g_fail_id = ZYL_ATTR_TLSV12;
    EXPECT_EQ(setClientProtocols(conn_handle(), 2, "TLS12", nullptr, nullptr, nullptr), 701);
}

TEST(SslPolicy, ControlValuesFromTheEnvironment) {
    // The scenario reports an empty string for success and a description otherwise. The extra
    // parentheses round the lambda keep the preprocessor from splitting it into several macro
    // arguments at its commas. "TLS1" is refused because it matches protocol names only in part.
    EXPECT_IN_FRESH_PROCESS(([] {
        setenv("VRB_SSL_CLIENT_SECURITY_PROTOCOL", "TLS1", 1);
        return std::string(loadClientControlEnvVars() == 1 ? "" : "a partial protocol was accepted");
    }));
    EXPECT_IN_FRESH_PROCESS(([] {
        // Variables inherited from the caller would hide the defaults checked below, so they are
        // removed first.
        for (const char *v : {"VRB_SSL_CLIENT_SECURITY_PROTOCOL", "LDAP_OPT_SECURITY_PROTOCOL", "LDAP_OPT_SSL_CIPHER",
                              "LDAP_OPT_SSL_FIPS_PROCCESSING_MODE", "NORVAK_CLIENT_VERSION"})
            unsetenv(v);
        if (loadClientControlEnvVars() != 0) return std::string("defaults refused");
        std::string why;
        if (std::string(ldap_ssl_control_protocols()) != "TLS12,TLS13") why += "protocols ";
        if (std::string(ldap_ssl_control_v3_ciphers()) != "352F0A") why += "v3 ciphers ";
        if (ldap_ssl_get_client_version() != 8) why += "generation ";
        // With no FIPS variable in the environment the call decides the mode. The next scenario
        // shows the opposite precedence: once the variable says "On", a call with 0 does not turn
        // the mode off.
        ldap_ssl_set_fips_mode_np(1);
        if (!ldap_ssl_fips_on()) why += "fips call ";
        return why;
    }));
    EXPECT_IN_FRESH_PROCESS(([] {
        // The first variable would win if it had a value. Being empty, it lets
        // LDAP_OPT_SECURITY_PROTOCOL decide, so the expected list is "TLS12" and neither an empty
        // list nor the default.
        setenv("VRB_SSL_CLIENT_SECURITY_PROTOCOL", "", 1);  // empty counts as unset
        setenv("LDAP_OPT_SECURITY_PROTOCOL", "TLS12", 1);
        setenv("LDAP_OPT_SSL_FIPS_PROCCESSING_MODE", "On", 1);
        setenv("NORVAK_CLIENT_VERSION", "9", 1);
        if (loadClientControlEnvVars() != 0) return std::string("refused");
        std::string why;
        if (std::string(ldap_ssl_control_protocols()) != "TLS12") why += "protocols ";
        if (ldap_ssl_get_client_version() != 9) why += "generation ";
        ldap_ssl_set_fips_mode_np(0);
        if (!ldap_ssl_fips_on()) why += "the environment's FIPS mode was overridden ";
        return why;
    }));
}

// A set-user-id program takes none of the secure transport's settings from
// its caller's environment: protocols, cipher lists, the weak-cipher switch
// and the time-outs stay at their defaults.
TEST(SslPolicy, SetIdProgramIgnoresTheSecureTransportVariables) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id copy";
    setid_probe::Probe probe(ZYL_SECURE_ENV_PROBE);
    ASSERT_TRUE(probe.ok());
    const std::string env =
        "LDAP_OPT_SECURITY_PROTOCOL=TLS12 LDAP_OPT_SSL_CIPHER_EX=TLS_RSA_WITH_AES_128_CBC_SHA "
        "LDAP_OPT_ALLOW_WEAK_CIPHER=TRUE VRB_SSL_CLIENT_HANDSHAKE_TIMEOUT_MILLISECS=300 VRB_SSL_DATA_TIMEOUT=7";
    // The ordinary run comes first to prove that the variables do take effect: 300 milliseconds
    // become 0.300000 seconds, and the weak codes 05 and 0A survive. Without this the set-user-id
    // run could pass merely because a variable was misspelt.
    EXPECT_EQ(probe.run(env, "tls", false),
              "protocols=TLS12 tls12=TLS_RSA_WITH_AES_128_CBC_SHA weak=05352F0A handshake=0.300000 data=7\n");
    // The system may refuse to honour set-user-id copies, for example through mount options. No
    // output is taken as that case and skips the test instead of failing it.
    std::string setid = probe.run(env, "tls", true);
    if (setid.empty()) GTEST_SKIP() << "set-user-id programs do not run here";
    // Only the start of the default cipher list is compared, so the list can grow or be reordered
    // after its first name's prefix. The second check then pins the end of the line, where
    // "weak=352F" shows that the filter stayed on and the time-outs are 5 and 2 seconds.
    EXPECT_EQ(setid.rfind("protocols=TLS12,TLS13 tls12=TLS_ECDHE_", 0), 0u) << setid;
    EXPECT_NE(setid.find(" weak=352F handshake=5.000000 data=2\n"), std::string::npos) << setid;
}

TEST(SslSuiteB, ModeTextAndAttributes) {
    struct {
        const char *text;
        int rc, mode;
    } cases[] = {{"12a", 89, 0}, {"", 89, 0}, {"64", 0, 0}, {"192", 0, 192}, {"128", 0, 128}};
    for (const auto &c : cases) {
        // Puts the mode back to 0 before the next text, so that a mode of 0 after a refused text
        // is not confused with a value left by the row before. "64" is accepted but leaves the
        // mode at 0.
        ldap_ssl_set_suiteb_mode("0");
        EXPECT_EQ(ldap_ssl_set_suiteb_mode(c.text), c.rc) << c.text;
        EXPECT_EQ(ldap_ssl_get_suiteb_mode(), c.mode) << c.text;
    }
    FakeToolkit fake;
    // Works on the mode left by the last row of the table, 128; that is why ZYL_ATTR_SUITEB_128 is
    // expected below. Moving the rows or adding one at the end changes what this call sets.
    EXPECT_EQ(setSuiteBMode(), 0);
    EXPECT_EQ(g_calls, (std::vector<Call>{{ZYL_ATTR_BASE_CRYPTO, ZYL_BASE_CRYPTO_PCX, ""},
                                          {ZYL_ATTR_FIPS_SUITEB, ZYL_FIPS_SUITEB_VALUE, ""},
                                          {ZYL_ATTR_SUITEB_128, 1, ""}}));
    g_fail_id = ZYL_ATTR_SUITEB_128;
    EXPECT_EQ(setSuiteBMode(), 701);
    EXPECT_EQ(ldap_ssl_get_suiteb_mode(), 0) << "a refused mode is dropped";
}

TEST(SslTexts, ToolkitCodes) {
    // The text for -1 belongs to the client itself, and 12345 shows the fallback for a code
    // without an entry.
    EXPECT_STREQ(ldap_ssl_err2string(-1), "The LDAP client is not SSL/TLS enabled.");
    EXPECT_STREQ(ldap_ssl_err2string(502), "Would block");
    EXPECT_STREQ(ldap_ssl_err2string(706), "Invalid setting");
    EXPECT_STREQ(ldap_ssl_err2string(12345), "Unknown SSL error");
}

// ---- Preparing the environment (stand-in toolkit) ---------------------------

TEST(SslPrepare, AttributesOfTheEnvironment) {
    EXPECT_IN_FRESH_PROCESS(([] {
        unsetenv("LDAP_OPT_SUITEB_MODE");
        FakeToolkit fake;
        if (createZylEnvRef() != 0) return std::string("no reference");
        static int env;
        ldap_ssl_current_env_ref()->zer_env = &env;
        std::string why;
        int reason = 0;
        // 86401 is one second more than a day and is refused with 115. A time-out of 0, used in
        // the next call, is replaced by 43200 seconds, that is twelve hours.
        if (prepare_zyl_init_data("/k/key.p12", "", 86401, &reason, nullptr) != 115) why += "86401 accepted; ";
        g_calls.clear();
        // The missing label must produce no call of its own. The accelerator value 3 leads to two
        // calls, one for ZYL_PKCS11_ACCEL_551 and one for ZYL_PKCS11_ACCEL_549.
        LDAPPkcs11Settings p11 = {const_cast<char *>("/lib/p11.so"), nullptr, const_cast<char *>("pin"), 0, 3};
        if (prepare_zyl_init_data("/k.d/key", "", 0, &reason, &p11) != 0) why += "prepare failed; ";
        // The order is part of the expectation. The stash name is built from the keyring name: in
        // "/k.d/key" the dot belongs to the folder, so ".sth" is appended to give "/k.d/key.sth".
        // Cutting at the last dot of the whole path would wrongly give "/k.sth".
        std::vector<Call> expected = {{ZYL_ATTR_SESSION_TIMEOUT, 43200, ""},
                                      {ZYL_ATTR_TLSV10, ZYL_TLSV10_OFF, ""},
                                      {ZYL_ATTR_FIPS_MODE, ZYL_FIPS_OFF, ""},
                                      {ZYL_ATTR_PKCS11_DRIVER_PATH, -1, "/lib/p11.so"},
                                      {ZYL_ATTR_PKCS11_TOKEN_PWD, -1, "pin"},
                                      {ZYL_ATTR_PKCS11_ACCEL, ZYL_PKCS11_ACCEL_551, ""},
                                      {ZYL_ATTR_PKCS11_ACCEL, ZYL_PKCS11_ACCEL_549, ""},
                                      {ZYL_ATTR_KEYRING_FILE, -1, "/k.d/key"},
                                      {ZYL_ATTR_KEYRING_STASH_FILE, -1, "/k.d/key.sth"},
                                      {ZYL_ATTR_IO_CALLBACK, -1, "callbacks"},
                                      {ZYL_ATTR_SSLV2, ZYL_SSLV2_OFF, ""},
                                      {ZYL_ATTR_SSLV2_HELLO, 0, ""}};
        if (g_calls != expected) why += "calls: " + calls_text();
        // With a password the stash file is not named; a refused
        // password is 120.
        g_calls.clear();
        prepare_zyl_init_data("/k/key.p12", "pw", 10, &reason, nullptr);
        for (const Call &c : g_calls)
            if (c.id == ZYL_ATTR_KEYRING_STASH_FILE) why += "stash named with a password; ";
        // Which step was refused is told by the return value, 120 for the password and 119 for the
        // keyring, while the reason receives the toolkit's 701.
        g_fail_id = ZYL_ATTR_KEYRING_PW;
        if (prepare_zyl_init_data("/k/key.p12", "pw", 10, &reason, nullptr) != 120 || reason != 701)
            why += "refused password; ";
        g_fail_id = ZYL_ATTR_KEYRING_FILE;
        // A null keyring name does not skip the attribute: a default name is tried, and its
        // refusal is reported in the same way.
        if (prepare_zyl_init_data(nullptr, "pw", 10, &reason, nullptr) != 119) why += "refused default keyring; ";
        // A Suite B mode from the environment reaches the environment's
        // attributes, and then SSL version 2 is left alone.
        g_fail_id = 0;
        g_calls.clear();
        // Set only now, after several preparations in the same process, so the mode has to be
        // picked up by the next call. The refusal was cleared above, since it would stop the
        // preparation at the keyring.
        setenv("LDAP_OPT_SUITEB_MODE", "192", 1);
        prepare_zyl_init_data("/k/key.p12", "pw", 10, &reason, nullptr);
        bool suiteb = false;
        for (const Call &c : g_calls) {
            if (c.id == ZYL_ATTR_SUITEB_192 && c.value == 1) suiteb = true;
            if (c.id == ZYL_ATTR_SSLV2) why += "SSL version 2 switched with Suite B; ";
        }
        if (!suiteb || ldap_ssl_get_suiteb_mode() != 192) why += "Suite B 192 not set; ";
        return why;
    }));
}

TEST(SslPkcs11, SettingsAreCheckedFirst) {
    // The settings structure holds non-const char pointers, so the literals need casts; the helper
    // keeps these out of the table.
    auto settings = [](const char *lib, const char *label, const char *pw, int storage, int accel) {
        return LDAPPkcs11Settings{const_cast<char *>(lib), const_cast<char *>(label), const_cast<char *>(pw), storage,
                                  accel};
    };
    struct {
        const char *what;
        LDAPPkcs11Settings p;
        int client, environment;
    } cases[] = {
        {"accelerator mode 8", settings("/p11.so", "t", "pw", 0, 8), 115, 89},
        {"key storage 2", settings("/p11.so", "t", "pw", 2, 1), 115, 115},
        {"no library", settings(nullptr, "t", "pw", 1, 0), 115, 115},
        {"key storage without label", settings("/p11.so", nullptr, "pw", 1, 0), 115, 115},
    };
    // The loop variable is not const because the address of its settings is passed on. The keyring
    // and password are null throughout, so the expected codes must come from the PKCS #11
    // settings. Both variants refuse the same cases, but accelerator mode 8 gives 115 from one and
    // 89 from the other.
    for (auto &c : cases) {
        int reason = 0;
        EXPECT_EQ(ldap_ssl_pkcs11_client_init(nullptr, nullptr, 0, &reason, &c.p), c.client) << c.what;
        EXPECT_EQ(ldap_ssl_pkcs11_environment_init(nullptr, nullptr, 0, &reason, &c.p), c.environment) << c.what;
    }
    // These calls run in the test process itself, not in a fresh one. The count of 0 shows that
    // the refused settings did not use up the one set-up a process has.
    EXPECT_EQ(ldap_ssl_client_init_count(), 0);
}

// ---- Loading and set-up with the real toolkit ----------------------------------

// The folder of the running test program, which stands in for the library
// (the build puts links to the toolkit beside it), with a final '/'.
std::string program_folder() {
    char self[4096];
    // readlink does not add a terminating NUL, so the string is built from the returned length. If
    // it fails, the text is empty, rfind gives npos, npos + 1 wraps to 0 and the result is an
    // empty folder. A program "/a/b/ssl_test" gives "/a/b/".
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string folder(self, n > 0 ? static_cast<size_t>(n) : 0);
    return folder.erase(folder.rfind('/') + 1);
}

// What is wrong with the entry points and library handles after a load.
std::string loaded_state() {
    const ZylToolkit &t = g_zyl_toolkit;
    // A sample of the table instead of the whole of it, enough to notice a load that stopped part
    // of the way.
    const void *all[] = {reinterpret_cast<const void *>(t.zyl_environment_open),
                         reinterpret_cast<const void *>(t.zyl_secure_soc_read),
                         reinterpret_cast<const void *>(t.zyl_attribute_get_cert_info),
                         reinterpret_cast<const void *>(t.zyl_strerror), t.zyl_get_cert_by_label};
    for (const void *p : all)
        if (p == nullptr) return "unresolved entry point; ";
    void *ssl = nullptr, *sys = nullptr, *cms = nullptr, *pcxs = nullptr;
    getZYLLibrary(&ssl, &sys, &cms, &pcxs);
    if (!ssl || !sys || !cms || !pcxs) return "a library is not held; ";
    return ldap_toolkit_strerror(406) == std::string("I/O error") ? "" : "texts; ";
}

TEST(SslLoad, FromTheLibrarysOwnFolderInOrder) {
    EXPECT_IN_FRESH_PROCESS(([] {
        unsetenv("NORVAK_LOCAL_INSTALL_MODE");
        unsetenv("NORVAK_SHIPPED_PCX");
        int rc = -1, again = -1;
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&] {
            rc = loadNorvakShared();
            // A second load must succeed without opening the libraries again, which the message
            // about an already loaded library confirms further down.
            again = loadNorvakShared();
        });
        std::string why = rc == 0 && again == 0 ? "" : "rc " + std::to_string(rc) + "; ";
        size_t at = 0;
        for (const char *lib : {"libzyl8sys.so", "libzyl8cms.so", "libzyl8ssl.so", "libzyl8pcxs.so"}) {
            std::string line = std::string("Loading Norvak library: ") + lib + " zylLibPath=" + program_folder();
            // The search resumes at the previous hit, so a library that was loaded too early is
            // not found and is reported together with the missing ones. The expected order is sys,
            // cms, ssl, pcxs.
            size_t found = trace.find(line, at);
            if (found == std::string::npos)
                why += "missing or out of order: " + line + "; ";
            else
                at = found;
        }
        if (trace.find("Norvak library has already loaded") == std::string::npos) why += "second load; ";
        return why + loaded_state();
    }));
    EXPECT_IN_FRESH_PROCESS(([] {
        unsetenv("NORVAK_LOCAL_INSTALL_MODE");
        unsetenv("NORVAK_SHIPPED_PCX");
        setenv("NORVAK_CLIENT_VERSION", "9", 1);
        // The generation is taken from the environment here, so this must come before the load.
        // With 9 instead of the default 8, the load fails with 118.
        loadClientControlEnvVars();
        if (loadNorvakShared() != 118) return std::string("a missing generation loaded");
        // Starts as a non-null address, so finding null afterwards proves that getZYLLibrary
        // cleared it. The other outputs are passed as null because they are not wanted.
        void *ssl = &ssl;
        getZYLLibrary(&ssl, nullptr, nullptr, nullptr);
        return std::string(ssl == nullptr && g_zyl_toolkit.zyl_environment_open == nullptr ? "" : "counts as loaded");
    }));
    EXPECT_IN_FRESH_PROCESS(([] {
        unsetenv("NORVAK_LOCAL_INSTALL_MODE");
        setenv("NORVAK_SHIPPED_PCX", "True", 1);
        return std::string(loadNorvakShared() == 118 ? "" : "shipped PCX accepted");
    }));
}

TEST(SslLoad, ByNameThroughTheLoadersSearch) {
    EXPECT_IN_FRESH_PROCESS(([] {
        setenv("NORVAK_LOCAL_INSTALL_MODE", "1", 1);
        unsetenv("NORVAK_SHIPPED_PCX");
        int rc = -1;
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}},
                                                    [&] { rc = loadNorvakShared(); });
        // The blank and newline directly after the name matter: they show that no folder was
        // added, unlike in the load from the program's own folder.
        if (trace.find("Loading Norvak library: libzyl8ssl.so \n") == std::string::npos)
            return std::string("not opened by its bare name");
#ifdef ZYL_SANITIZED
        (void)rc;
        // With ZYL_SANITIZED defined only the trace is judged and the result of the load is
        // ignored; the cast keeps the otherwise unused variable from causing a warning.
        return std::string();
#else
        return rc == 0 ? loaded_state() : "rc " + std::to_string(rc);
#endif
    }));
}

// Blocking callbacks over a real descriptor, standing in for the library's
// timed I/O.
int test_read(int fd, void *buf, int len, void *) {
    // Returns data, end of stream or an error at once; only EAGAIN leads to waiting and another
    // read. This makes a non-blocking descriptor behave like a blocking one.
    for (;;) {
        ssize_t n = read(fd, buf, static_cast<size_t>(len));
        if (n >= 0 || errno != EAGAIN) return static_cast<int>(n);
        pollfd p{fd, POLLIN, 0};
        // Gives up after 30 seconds so that a stuck handshake fails the test instead of hanging
        // it. errno is set to EIO because the EAGAIN left by read would look like a temporary
        // condition.
        if (poll(&p, 1, 30000) <= 0) {
            errno = EIO;
            return -1;
        }
    }
}
int test_write(int fd, void *buf, int len, void *) {
    // If the server has already closed its end, MSG_NOSIGNAL turns the SIGPIPE that would kill the
    // process into an ordinary error return.
    return static_cast<int>(send(fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL));
}

tls_test::Pki *pki() { return tls_test::shared_pki(); }

// A handshake on the set-up's environment: "" or what went wrong;
// *protocol receives the negotiated protocol and *cipher (when given) the
// suite; `server_max` caps the server's protocol (0: OpenSSL's).
std::string handshake(std::string *protocol, const char *label = nullptr, bool client_cert = false, int server_max = 0,
                      std::string *cipher = nullptr) {
    ZylEnvRef *ref = ldap_ssl_current_env_ref();
    if (ref == nullptr) return "no environment";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair";
    tls_test::ServerConfig cfg;
    cfg.cert = pki()->server_cert;
    cfg.key = pki()->server_key;
    if (client_cert) cfg.client_ca = pki()->ca_pem;
    cfg.max_version = server_max;
    // Takes the other end of the pair and must exist before zyl_secure_soc_init below, which
    // blocks in the test callbacks until the server answers.
    auto server = std::make_unique<tls_test::TlsServer>(sv[1], cfg);
    ZylHandle conn = nullptr;
    std::string why;
    const ZylToolkit &t = g_zyl_toolkit;
    // From here on a step runs only while no trouble has been noted, so the first failure is the
    // one reported and the code still reaches the clean-up at the end.
    if (t.zyl_secure_soc_open(ref->zer_env, &conn) != 0) why = "open";
    if (why.empty() && t.zyl_attribute_set_numeric_value(conn, ZYL_ATTR_FD, sv[0]) != 0) why = "fd";
    if (why.empty() && zylAttributeSetBufferWrapper(conn, ZYL_ATTR_PEER_HOSTNAME, "localhost", 0) != 0) why = "host";
    if (why.empty() && label != nullptr && zylAttributeSetBufferWrapper(conn, ZYL_ATTR_KEYRING_LABEL, label, 0) != 0)
        why = "label";
    int rc = why.empty() ? t.zyl_secure_soc_init(conn) : 0;
    if (why.empty() && rc != 0) why = std::string("handshake ") + ldap_toolkit_strerror(rc);
    const char *buf = nullptr;
    int len = 0;
    // The toolkit returns a pointer and a length, so the text is copied by length, and before the
    // connection that supplied it is closed.
    if (why.empty() && t.zyl_attribute_get_buffer(conn, ZYL_ATTR_CONNECTION_PROTOCOL, &buf, &len) == 0)
        *protocol = std::string(buf, static_cast<size_t>(len));
    if (why.empty() && cipher != nullptr &&
        t.zyl_attribute_get_buffer(conn, ZYL_ATTR_CONNECTION_CIPHER, &buf, &len) == 0)
        *cipher = std::string(buf, static_cast<size_t>(len));
    // The connection is closed while its descriptor is still open, and the descriptor before
    // waiting for the server, so that the server's side sees the end of the stream and does not
    // wait for more data.
    if (conn != nullptr) t.zyl_secure_soc_close(&conn);
    close(sv[0]);
    const tls_test::ServerResult &r = server->wait();
    // Compares the name the server saw in the client certificate with the requested label, so a
    // caller that sets client_cert must also pass a label; comparing a string with a null pointer
    // is undefined.
    if (why.empty() && client_cert && r.client_cn != label) why = "client certificate " + r.client_cn;
    return why;
}

// Has to run before the set-up, which refuses to work without I/O callbacks. Clearing the
// variables makes a scenario start from the defaults, so settings for a case must be made after
// this call.
void use_test_callbacks() {
    g_ldap_ssl_io_callbacks = {test_read, test_write, nullptr, nullptr, nullptr, nullptr};
    for (const char *v :
         {"NORVAK_LOCAL_INSTALL_MODE", "NORVAK_SHIPPED_PCX", "VRB_SSL_CLIENT_SECURITY_PROTOCOL",
          "LDAP_OPT_SECURITY_PROTOCOL", "LDAP_OPT_SSL_FIPS_PROCCESSING_MODE", "ZYL_STRICTCHECK_CBCPADBYTES",
          "NORVAK_CLIENT_VERSION", "LDAP_OPT_SUITEB_MODE", "LDAP_OPT_SSL_CIPHER_EX", "LDAP_OPT_SSL_EXTN_SIGALG"})
        unsetenv(v);
}

TEST(SslSetup, ClientSetUpOnceAndSecureHandles) {
    EXPECT_IN_FRESH_PROCESS(([] {
        use_test_callbacks();
        if (pki() == nullptr) return std::string("no certificates");
        int reason = -1;
        int rc = 0, again = 0;
        std::string protocol, shake;
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&] {
            rc = ldap_ssl_client_init(pki()->keydb_p12.c_str(), tls_test::Pki::kPassword, 0, &reason);
            // The same arguments as before, so the 112 expected for it can come only from the
            // once-per-process rule. The refused attempt is not counted, and the handshake that
            // follows shows that it left the first environment usable.
            again = ldap_ssl_client_init(pki()->keydb_p12.c_str(), tls_test::Pki::kPassword, 0, &reason);
            shake = handshake(&protocol);
        });
        std::string why;
        if (rc != 0) return "set-up rc " + std::to_string(rc) + " reason " + std::to_string(reason);
        if (again != 112) why += "second set-up " + std::to_string(again) + "; ";
        if (ldap_ssl_client_init_count() != 1) why += "count; ";
        if (!shake.empty() || protocol != "TLS13") why += "handshake: " + shake + " " + protocol + "; ";
        if (trace.find(tls_test::Pki::kPassword) != std::string::npos) why += "password in the trace; ";
        if (trace.find("Multiple calls have been made.  Attempt 1.") == std::string::npos) why += "112 trace; ";

        LDAP *ld = ldap_init_secure("localhost", 636, "alpha");
        // Kept in a local variable because ldap_unbind releases the handle, and the checks after
        // it still need the reference.
        ZylEnvRef *ref = ldap_ssl_current_env_ref();
        if (ld == nullptr) return why + "no secure handle";
        // The handle shares the environment of the set-up instead of opening another, and raises
        // its count to 1. After the unbind the count is back at 0 but the reference stays current,
        // ready for the next handle.
        if (ld->ld_ssl != 1 || ld->ld_ssl_env != ref || ref->zer_count != 1 ||
            std::string(ld->ssl_cert_label) != "alpha")
            why += "secure handle fields; ";
        ldap_unbind(ld);
        if (ldap_ssl_current_env_ref() != ref || ref->zer_count != 0) why += "reference after unbind; ";
        return why;
    }));
    EXPECT_IN_FRESH_PROCESS(([] {
        return std::string(ldap_init_secure("localhost", 636, nullptr) == nullptr ? "" : "handle without set-up");
    }));
}

TEST(SslSetup, ProtocolListOfTheEnvironment) {
    EXPECT_IN_FRESH_PROCESS(([] {
        use_test_callbacks();
        if (pki() == nullptr) return std::string("no certificates");
        // The two old protocols are dropped and TLS 1.3 is not in the list, so TLS12 is what
        // remains to negotiate, although the default list would have led to TLS13.
        setenv("VRB_SSL_CLIENT_SECURITY_PROTOCOL", "SSLV3,TLS10,TLS12", 1);
        int reason = 0, rc = 0;
        std::string protocol, shake;
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&] {
            rc = ldap_ssl_client_init(pki()->ca_pem.c_str(), nullptr, 0, &reason);
            shake = handshake(&protocol);
        });
        std::string why;
        if (rc != 0) return "set-up rc " + std::to_string(rc) + " reason " + std::to_string(reason);
        if (!shake.empty() || protocol != "TLS12") why += "handshake: " + shake + " " + protocol + "; ";
        for (const char *old : {"SSLV3 requested and dropped", "TLS10 requested and dropped"})
            if (trace.find(old) == std::string::npos) why += std::string("no trace: ") + old + "; ";
        return why;
    }));
}

// What a TLS 1.2 server that follows the client's order negotiates with the
// environment's cipher and signature-algorithm settings.
TEST(SslSetup, Tls12CipherOrderAndVariables) {
    struct Case {
        const char *what;
        const char *variable, *value;
        const char *cipher;  // expected suite, nullptr: the handshake fails
    };
    static const Case cases[] = {
        {"default list: forward secrecy first", nullptr, nullptr, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"a list of our own keeps its order", "LDAP_OPT_SSL_CIPHER_EX",
         "TLS_RSA_WITH_AES_256_GCM_SHA384,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
        {"signature algorithms the server's key can serve", "LDAP_OPT_SSL_EXTN_SIGALG", "RSA+SHA384",
         "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"signature algorithms the server's key cannot serve", "LDAP_OPT_SSL_EXTN_SIGALG", "ECDSA+SHA256", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_IN_FRESH_PROCESS(([&c] {
            use_test_callbacks();
            if (pki() == nullptr) return std::string("no certificates");
            if (c.variable != nullptr) setenv(c.variable, c.value, 1);
            int reason = 0;
            int rc = ldap_ssl_client_init(pki()->ca_pem.c_str(), nullptr, 0, &reason);
            if (rc != 0) return "set-up rc " + std::to_string(rc);
            std::string protocol, cipher;
            // The server is capped at TLS 1.2 because TLS 1.3 has its own set of suites, and a
            // list of TLS 1.2 names would then not decide the outcome.
            std::string shake = handshake(&protocol, nullptr, false, TLS1_2_VERSION, &cipher);
            // For a case that must fail, a successful handshake is the error, and the negotiated
            // suite is reported to help explain it.
            if (c.cipher == nullptr) return shake.empty() ? "handshake succeeded with " + cipher : std::string();
            if (!shake.empty()) return shake;
            return cipher == c.cipher ? std::string() : "negotiated " + cipher;
        }));
    }
}

TEST(SslSetup, FailuresCarryTheToolkitReason) {
    struct Case {
        const char *what;
        const char *variable, *value;  // set for the case
        bool keyring_missing;
        const char *password;
        int timeout;
        int rc, reason;
    };
    static const Case cases[] = {
        {"wrong password", nullptr, nullptr, false, "wrong", 0, 113, 408},
        {"missing key database", nullptr, nullptr, true, "pw", 0, 113, 202},
        {"time-out too long", nullptr, nullptr, false, tls_test::Pki::kPassword, 86401, 115, 0},
        {"bad CBC check value", "ZYL_STRICTCHECK_CBCPADBYTES", "maybe", false, tls_test::Pki::kPassword, 0, 113, 702},
        {"stash file", nullptr, nullptr, false, nullptr, 0, 0, 0},
        {"FIPS unavailable: retried without", "LDAP_OPT_SSL_FIPS_PROCCESSING_MODE", "ON", false,
         tls_test::Pki::kPassword, 0, 0, 0},
        {"library's shipped PCX", "NORVAK_SHIPPED_PCX", "TRUE", false, tls_test::Pki::kPassword, 0, 118, 118},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_IN_FRESH_PROCESS(([&c] {
            use_test_callbacks();
            if (pki() == nullptr) return std::string("no certificates");
            if (c.variable != nullptr) setenv(c.variable, c.value, 1);
            std::string keyring = c.keyring_missing ? pki()->dir + "/none.p12" : pki()->keydb_p12;
            int reason = 0;
            int rc = ldap_ssl_client_init(keyring.c_str(), c.password, c.timeout, &reason);
            // Both values must match. The return code gives the class of failure and the reason
            // the toolkit's code behind it: a wrong password and a missing key database both give
            // 113, but with 408 and 202. The over-long time-out has reason 0.
            if (rc != c.rc || reason != c.reason)
                return "rc " + std::to_string(rc) + " reason " + std::to_string(reason);
            std::string protocol;
            // A set-up that reports success must also carry a handshake, which matters for the
            // stash file and for the retry without FIPS, where the return code alone proves
            // little.
            return rc == 0 ? handshake(&protocol) : std::string();
        }));
    }
    EXPECT_IN_FRESH_PROCESS(([] {
        use_test_callbacks();
        // Undoes the callbacks just installed while keeping the cleared variables, so the missing
        // callbacks are what leads to 80.
        g_ldap_ssl_io_callbacks = {};
        int reason = 0;
        int rc = ldap_ssl_client_init(pki()->ca_pem.c_str(), nullptr, 0, &reason);
        return rc == 80 ? std::string() : "without callbacks: " + std::to_string(rc);
    }));
}

TEST(SslSetup, Pkcs11TokenKey) {
    if (!tls_test::Pki::token_tools_available()) GTEST_SKIP() << "SoftHSM2, opensc or the pkcs11 engine is missing";
    EXPECT_IN_FRESH_PROCESS(([] {
        use_test_callbacks();
        std::string why;
        if (pki() == nullptr || !pki()->make_token(&why)) return "no token: " + why;
        // Key storage 1 takes the client's key from the token, which is why a token label is
        // given; accelerator mode 0 asks for none of the accelerators.
        LDAPPkcs11Settings p11 = {const_cast<char *>(tls_test::Pki::kTokenModule),
                                  const_cast<char *>(tls_test::Pki::kTokenLabel),
                                  const_cast<char *>(tls_test::Pki::kTokenPin), 1, 0};
        int reason = 0, rc = 0;
        std::string protocol, shake;
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&] {
            rc = ldap_ssl_pkcs11_client_init(pki()->ca_pem.c_str(), nullptr, 0, &reason, &p11);
            // The server is told to verify a client certificate, and the handshake helper then
            // checks that the name it saw is "carol", so a connection made without the token's key
            // does not pass.
            shake = handshake(&protocol, "carol", true);
        });
        if (rc != 0) return "set-up rc " + std::to_string(rc) + " reason " + std::to_string(reason);
        if (!shake.empty()) why += "handshake: " + shake + "; ";
        if (trace.find(tls_test::Pki::kTokenPin) != std::string::npos) why += "PIN in the trace; ";
        return why;
    }));
}

TEST(SslSetup, EnvironmentVariantHasNoOnceCheck) {
    EXPECT_IN_FRESH_PROCESS(([] {
        use_test_callbacks();
        if (pki() == nullptr) return std::string("no certificates");
        int reason = 0;
        std::string why;
        if (ldap_ssl_environment_init(pki()->ca_pem.c_str(), nullptr, 0, &reason) != 0) why += "first; ";
        // The same call succeeds a second time and raises the count to 2. The client variant then
        // gives 112 although it was not called before, because the environment set-ups count
        // towards its once-per-process check.
        if (ldap_ssl_environment_init(pki()->ca_pem.c_str(), nullptr, 0, &reason) != 0) why += "second; ";
        if (ldap_ssl_client_init_count() != 2) why += "count; ";
        if (ldap_ssl_client_init(pki()->ca_pem.c_str(), nullptr, 0, &reason) != 112) why += "client after; ";
        std::string protocol;
        return why + handshake(&protocol);
    }));
}

}  // namespace
