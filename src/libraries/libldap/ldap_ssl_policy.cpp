// Which protocols and ciphers secure connections may use: the process's
// control values, the protocol switches and cipher lists handed to the
// toolkit, and the filter that keeps weak ciphers away from it.
//
// Only TLS 1.2 and TLS 1.3 are ever switched on: SSL 3, TLS 1.0 and TLS 1.1
// named in a protocol list are dropped (with a trace line saying so).
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ber_alloc.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_ssl.h"
#include "ldap_trace.h"

namespace {

// Used when neither VRB_SSL_CLIENT_SECURITY_PROTOCOL nor LDAP_OPT_SECURITY_PROTOCOL supplies a
// list, for generations other than 7.
constexpr const char *kDefaultProtocols = "TLS12,TLS13";
// Generation 7 needs its own default because ldap_ssl_isValidProtocolList looks for just SSLV3 and
// TLS10 there: "TLS12,TLS13" would count 0 valid names and make loading fail.
constexpr const char *kDefaultProtocolsGen7 = "SSLV3,TLS10";
// Three codes: 35, 2F and 0A. 0A is in kWeakCodes, so the toolkit receives "352F" unless
// LDAP_OPT_ALLOW_WEAK_CIPHER is TRUE.
constexpr const char *kDefaultV3Ciphers = "352F0A";
constexpr const char *kDefaultTls11Ciphers =
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_256_CBC_SHA";
// Suites with forward secrecy first (AEAD before CBC), static RSA key
// exchange last: a server that follows the client's order never picks the
// latter while the former are shared.
constexpr const char *kDefaultTls12Ciphers =
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,"
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,"
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384,TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,"
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,"
    "TLS_RSA_WITH_AES_128_GCM_SHA256,TLS_RSA_WITH_AES_256_GCM_SHA384,TLS_RSA_WITH_AES_128_CBC_SHA256,"
    "TLS_RSA_WITH_AES_256_CBC_SHA256,TLS_RSA_WITH_AES_128_CBC_SHA,TLS_RSA_WITH_AES_256_CBC_SHA,"
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA";

// Two-character codes never handed on while weak ciphers are not allowed:
// NULL, export, RC4, DES and 3DES suites.
constexpr const char *kWeakCodes[] = {"00", "01", "02", "03", "04", "05", "06", "08", "09", "0A", "0B",
                                      "0C", "0D", "0E", "0F", "10", "11", "12", "13", "14", "15", "16",
                                      "17", "18", "19", "1A", "1B", "2C", "2D", "2E", "3B", "62", "64"};
// Codes the toolkit can negotiate (AES suites of TLS 1.2); with the weak
// codes they make up what checkCiphers accepts.
constexpr const char *kUsableCodes[] = {"2F", "33", "35", "39", "3C", "3D", "67", "6B", "9C", "9D", "9E", "9F"};

// Weak suites by name, and the parts of a name that make a suite weak.
constexpr const char *kWeakNames[] = {"TLS_RSA_WITH_NULL_NULL",
                                      "TLS_RSA_WITH_NULL_MD5",
                                      "TLS_RSA_WITH_NULL_SHA",
                                      "TLS_RSA_EXPORT_WITH_RC4_40_MD5",
                                      "TLS_RSA_WITH_RC4_128_MD5",
                                      "TLS_RSA_WITH_RC4_128_SHA",
                                      "TLS_RSA_EXPORT_WITH_RC2_CBC_40_MD5",
                                      "TLS_RSA_WITH_DES_CBC_SHA",
                                      "TLS_RSA_EXPORT1024_WITH_RC4_56_SHA",
                                      "TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA",
                                      "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
                                      "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"};
// Matched as plain substrings. "_DES_" does not occur in "_3DES_" or "_DES40_", which is why those
// two spellings have entries of their own.
constexpr const char *kWeakNameParts[] = {"NULL", "EXPORT", "RC4", "RC2", "3DES", "_DES_", "DES40"};

// The strings are heap copies owned by this record. The accessors below hand out the same
// pointers, so freeing or replacing one would leave earlier callers with a dangling pointer.
struct ControlValues {
    // Set last by loadClientControlEnvVars; while it is false the string fields may still be NULL.
    bool loaded;
    // Stays 8 until the load runs. The value 7 selects the path without settings for TLS 1.1 and
    // later.
    int generation;
    char *protocols;
    char *v3_ciphers;
    char *tls11_ciphers;
    char *tls12_ciphers;
    bool fips;
    int fips_env;  // 1 or 0 when the environment decided, else -1
    char *sigalg;
    // Tells "not looked up yet" from "looked up and not set", since sigalg is NULL in both cases.
    bool sigalg_read;
    char *groups;  // LDAP_OPT_SSL_GROUPS, or NULL
};

// Written under the secure-transport mutex, read-only afterwards.
ControlValues g_control = {false, 8, nullptr, nullptr, nullptr, nullptr, false, -1, nullptr, false, nullptr};

// The caller owns the result and frees it, whichever source it came from. NULL means that copying
// the fallback failed.
char *value_or_default(const char *name, const char *fallback) {
    char *v = ldap_secure_getenv_nonempty(name);
    return v != nullptr ? v : ldap_strdup(fallback);
}

// Compares exactly two characters without regard to case, so `code` may point into the middle of a
// longer list: "0a2F" is seen as 0A.
bool is_weak_code(const char *code) {
    for (const char *w : kWeakCodes)
        if (strncasecmp(code, w, 2) == 0) return true;
    return false;
}

// Weak codes count as known: a list naming 0A passes checkCiphers, and the code is removed later
// by the filter in zylAttributeSetBufferWrapper.
bool is_known_code(const char *code) {
    if (is_weak_code(code)) return true;
    for (const char *u : kUsableCodes)
        if (strncasecmp(code, u, 2) == 0) return true;
    return false;
}

// Tries whole names first, then the parts. TLS_RSA_WITH_3DES_EDE_CBC_SHA is not in kWeakNames but
// is caught by "3DES".
bool is_weak_name(const std::string &name) {
    for (const char *w : kWeakNames)
        if (name == w) return true;
    for (const char *part : kWeakNameParts)
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// Read afresh for each cipher list rather than kept in g_control. Just the word TRUE, in either
// case, turns the filter off; "1" or "yes" leaves it on.
bool weak_ciphers_allowed() {
    char *v = ldap_secure_getenv("LDAP_OPT_ALLOW_WEAK_CIPHER");
    bool allowed = v != nullptr && strcasecmp(v, "TRUE") == 0;
    std::free(v);
    return allowed;
}

// Keeps the order of the remaining codes, so the preference they express survives. A lone last
// character is dropped, and the result is empty when no code is left.
std::string filter_codes(const char *text) {
    std::string out;
    size_t n = std::strlen(text);
    for (size_t i = 0; i + 1 < n; i += 2)
        if (!is_weak_code(text + i)) out.append(text + i, 2);
    return out;
}

// Drops each weak name with the separator after it, then any separators
// left at either end.
std::string filter_names(const char *text) {
    static constexpr const char *kSeparators = ",; \t\n";
    std::string in(text), out;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = in.find_first_of(kSeparators, pos);
        if (end == std::string::npos) end = in.size();
        std::string name = in.substr(pos, end - pos);
        // Steps over one separator, so a dropped name takes its own comma along. In "A,
        // TLS_RSA_WITH_RC4_128_SHA,B" the blank after the first comma is an empty name and is
        // kept, giving "A, B".
        size_t next = end < in.size() ? end + 1 : end;
        if (name.empty() || !is_weak_name(name)) out.append(in, pos, next - pos);
        pos = next;
    }
    // A weak name at the end leaves the separator before it: "A,TLS_RSA_WITH_RC4_128_SHA" has
    // become "A," here and is cut to "A". Text made up of separators alone becomes empty.
    size_t last = out.find_last_not_of(kSeparators);
    out.erase(last == std::string::npos ? 0 : last + 1);
    out.erase(
        0, out.find_first_not_of(kSeparators) == std::string::npos ? out.size() : out.find_first_not_of(kSeparators));
    return out;
}

// Selects the attributes whose value goes through filter_codes. A cipher attribute that is neither
// here nor within 240 to 243 reaches the toolkit unfiltered, so a new one has to be added to one
// of the two tests.
bool is_two_char_attribute(int id) {
    switch (id) {
    case 206:
    case 218:
    case 227:
    case 228:
    case 229:
    case 236:
    case 237:
    case 238: return true;
    default: return false;
    }
}

// A partial match (2) counts as not listed: "TLS123" does not ask for TLS12.
bool listed(const char *protocols, const char *item) { return ldap_ssl_isValue(protocols, item) == 1; }

// Gives -1 when the entry point has not been resolved, otherwise the toolkit's code.
int set_enum(ZylHandle h, int id, int value) {
    if (g_zyl_toolkit.zyl_attribute_set_enum == nullptr) return -1;
    return g_zyl_toolkit.zyl_attribute_set_enum(h, id, value);
}

// Switches one protocol, tracing a failure with its name.
int switch_protocol(ZylHandle h, int id, int value, const char *name, bool on) {
    // `value` alone decides what the toolkit does; `name` and `on` serve the trace, so callers
    // must keep `on` in step with `value`.
    int rc = set_enum(h, id, value);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "Error - ldap_ssl setClientProtocols(): zyl_attribute_set_enum( %s %s ) rc=%d %s\n",
                   name, on ? "ON" : "OFF", rc, ldap_toolkit_strerror(rc));
    return rc;
}

// The TLS 1.1 ciphers kept from a list of two-character cipher codes.
std::string tls11_from_v3(const char *codes) {
    std::string out;
    size_t n = std::strlen(codes);
    // Stops at 20 characters, that is ten codes; later ones are left out without a trace.
    for (size_t i = 0; i + 1 < n && out.size() < 20; i += 2) {
        char second = codes[i + 1];
        // Drops a code when its second character is 3, 6, 0, 1 or 2. "33352F" gives "352F": 33
        // goes, 35 and 2F stay. The weak-code filter is applied afterwards, by the wrapper.
        if (std::strchr("36012", second) != nullptr) continue;
        out.append(codes + i, 2);
    }
    return out;
}

// Hands over a list for each protocol named in `protocols`; a NULL list leaves that protocol's
// ciphers as they are, except that TLS11 can fall back on `v3`. The first failure ends the work
// and keeps what was set before it. There is no list for TLS13 here.
int set_cipher_lists(ZylHandle h, const char *scope, const char *protocols, const char *v3, const char *tls11,
                     const char *tls12) {
    // The list is checked even though setClientProtocols later switches SSLV3 off, so a bad code
    // fails the call when SSLV3 is named. Failures here become LDAP_SSL_PARAM_ERROR, while the
    // other branches return the wrapper's code.
    if (v3 != nullptr && listed(protocols, "SSLV3")) {
        int rc = checkCiphers(v3);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "ERROR setClientCipherSpecs. Invalid cipher list rc = %d  [%s]\n", rc, v3);
            return LDAP_SSL_PARAM_ERROR;
        }
        if (zylAttributeSetBufferWrapper(h, ZYL_ATTR_V3_CIPHER_SPECS, v3, 0) != 0) return LDAP_SSL_PARAM_ERROR;
    }
    if (v3 != nullptr && listed(protocols, "TLS10")) {
        int rc = zylAttributeSetBufferWrapper(h, ZYL_ATTR_TLSV10_CIPHER_SPECS, v3, 0);
        if (rc != 0) return rc;
    }
    // Generation 7 gets the two-character lists above and nothing for TLS11 or TLS12.
    if (g_control.generation == 7) return 0;
    if (tls12 != nullptr && listed(protocols, "TLS12")) {
        int rc = zylAttributeSetBufferWrapper(h, ZYL_ATTR_TLSV12_CIPHER_LIST, tls12, 0);
        if (rc != 0) return rc;
    }
    // A list of names wins and goes to attribute 242. Without one the two-character codes are
    // converted and go to attribute 237, which takes codes instead of names.
    if (listed(protocols, "TLS11")) {
        if (tls11 != nullptr) {
            int rc = zylAttributeSetBufferWrapper(h, ZYL_ATTR_TLSV11_CIPHER_LIST, tls11, 0);
            if (rc != 0) return rc;
        } else if (v3 != nullptr) {
            std::string converted = tls11_from_v3(v3);
            // Happens when the conversion keeps nothing, as with "3330": both second characters, 3
            // and 0, are excluded, and 702 is returned instead of setting an empty list.
            if (converted.empty()) {
                LDAP_TRACE(LDAP_TRC_ERR,
                           "setClientCipherSpecs() ERROR setting zyl %s  INVALIDTLS11 user cipher list: (%s)\n", scope,
                           v3);
                return ZYL_INVALID_LENGTH;
            }
            int rc = zylAttributeSetBufferWrapper(h, ZYL_ATTR_TLSV11_CIPHER_SPECS, converted.c_str(), 0);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

}  // namespace

// Takes no lock itself, so the caller must hold the secure-transport mutex. After a failure
// `loaded` stays false and the next call reads the environment again.
int loadClientControlEnvVars() {
    if (g_control.loaded) return 0;
    LDAP_TRACE(LDAP_TRC_FLOW, "loadClientControlEnvVars: loading\n");
    // The generation names the libraries loaded: not taken from the
    // environment of a privileged (set-user-id) process.
    char *version = ldap_secure_getenv("NORVAK_CLIENT_VERSION");
    if (version != nullptr && version[0] != '\0') {
        // atoi stops at the first character that is not a digit, so "7.5" selects generation 7.
        g_control.generation = std::atoi(version);
    } else {
        // Set again explicitly because an earlier load that failed may have left another
        // generation behind.
        g_control.generation = 8;
        LDAP_TRACE(LDAP_TRC_FLOW, "loadClientControlEnvVars: NORVAK_CLIENT_VERSION is not set assuming Norvak 8\n");
    }
    std::free(version);

    // The first variable found wins; the lists are not merged.
    char *protocols = ldap_secure_getenv_nonempty("VRB_SSL_CLIENT_SECURITY_PROTOCOL");
    if (protocols == nullptr) protocols = ldap_secure_getenv_nonempty("LDAP_OPT_SECURITY_PROTOCOL");
    if (protocols == nullptr)
        protocols = ldap_strdup(g_control.generation == 7 ? kDefaultProtocolsGen7 : kDefaultProtocols);
    if (protocols == nullptr) return 1;
    int written = 0;
    // One valid name is enough. "TLS12,TLS99" counts 1 valid of 2 written: the mismatch is traced,
    // but the list is accepted.
    if (ldap_ssl_isValidProtocolList(protocols, &written) < 1) {
        LDAP_TRACE(LDAP_TRC_ERR, "loadClientControlEnvVars: invalid protocols specified: %s\n", protocols);
        std::free(protocols);
        return 1;
    }
    char *v3 = value_or_default("LDAP_OPT_SSL_CIPHER", kDefaultV3Ciphers);
    char *tls11 = value_or_default("LDAP_OPT_TLS11_CIPHER", kDefaultTls11Ciphers);
    char *tls12 = value_or_default("LDAP_OPT_SSL_CIPHER_EX", kDefaultTls12Ciphers);
    // No string has been stored in g_control yet, so freeing the local copies undoes the attempt
    // completely; free accepts the NULL ones.
    if (v3 == nullptr || tls11 == nullptr || tls12 == nullptr) {
        std::free(protocols);
        std::free(v3);
        std::free(tls11);
        std::free(tls12);
        return 1;
    }
    char *fips = ldap_secure_getenv_nonempty("LDAP_OPT_SSL_FIPS_PROCCESSING_MODE");
    if (fips != nullptr) {
        // A value other than ON means off, and that too is a decision of the environment: fips_env
        // becomes 0, and ldap_ssl_set_fips_mode_np can no longer change the mode.
        g_control.fips = strcasecmp(fips, "ON") == 0;
        g_control.fips_env = g_control.fips ? 1 : 0;
        std::free(fips);
    }
    g_control.groups = ldap_secure_getenv_nonempty("LDAP_OPT_SSL_GROUPS");
    // Ownership of the four strings passes to g_control here, after the last point at which
    // loading can fail.
    g_control.protocols = protocols;
    g_control.v3_ciphers = v3;
    g_control.tls11_ciphers = tls11;
    g_control.tls12_ciphers = tls12;
    g_control.loaded = true;
    return 0;
}

char *ldap_ssl_default_v3_ciphers() {
    {
        // The control values are written under this mutex.
        LDAP_GUARD(guard, ldap_ssl_mutex());
        // The copy is made while the guard is held. When the mutex cannot be taken or nothing is
        // loaded yet, control falls through to the environment, using the same variable and
        // fallback as the load, without storing the result.
        if (guard.ok() && g_control.loaded) return ldap_strdup(g_control.v3_ciphers);
    }
    return value_or_default("LDAP_OPT_SSL_CIPHER", kDefaultV3Ciphers);
}

int ldap_ssl_get_client_version() { return g_control.generation; }
bool ldap_ssl_fips_on() { return g_control.fips; }
// This and the next three return pointers owned by g_control: NULL before a successful load, and
// not to be freed by the caller.
const char *ldap_ssl_control_protocols() { return g_control.protocols; }
const char *ldap_ssl_control_v3_ciphers() { return g_control.v3_ciphers; }
const char *ldap_ssl_control_tls11_ciphers() { return g_control.tls11_ciphers; }
const char *ldap_ssl_control_tls12_ciphers() { return g_control.tls12_ciphers; }

// Returns 0 even when the request is ignored. A mode set before the load survives it as long as
// the environment variable is not set, because the load then leaves `fips` alone.
int ldap_ssl_set_fips_mode_np(int mode) {
    if (g_control.fips_env >= 0) {
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_set_fips_mode_np: ignoring FIPS mode=%d using env Var mode=%d\n", mode,
                   g_control.fips_env);
        return 0;
    }
    g_control.fips = mode != 0;
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_set_fips_mode_np: FIPS mode=%d\n", mode);
    return 0;
}

// Does nothing until setClientProtocols has read the list, which happens when it first switches
// TLS12 on.
int setExtnSigalg(ZylHandle handle) {
    if (g_control.sigalg == nullptr) return 0;
    return zylAttributeSetBufferWrapper(handle, ZYL_ATTR_EXTN_SIGALG, g_control.sigalg, 0);
}

int setKeyExchangeGroups(ZylHandle environment) {
    if (g_control.groups == nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN,
                   "setKeyExchangeGroups: LDAP_OPT_SSL_GROUPS not set, the OpenSSL configuration decides\n");
        return 0;
    }
    // Attribute 246 belongs to neither group of cipher attributes, so the wrapper passes the text
    // on unchanged.
    int rc = zylAttributeSetBufferWrapper(environment, ZYL_ATTR_KEY_EXCHANGE_GROUPS, g_control.groups, 0);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "Error - setKeyExchangeGroups: groups [%s] rc=%d %s\n", g_control.groups, rc,
                   ldap_toolkit_strerror(rc));
    else
        LDAP_TRACE(LDAP_TRC_CONN, "setKeyExchangeGroups: key-exchange groups [%s]\n", g_control.groups);
    return rc;
}

int ldap_ssl_isValue(const char *list, const char *item) {
    // An empty item must be refused: strstr would find it at every position, including the
    // terminator, and the search from p + 1 would run past the end of the list.
    if (list == nullptr || item == nullptr || item[0] == '\0') return 0;
    size_t n = std::strlen(item);
    bool partial = false;
    // Goes on after a partial match because the full item may follow: for TLS1 in "TLS12,TLS1" the
    // first hit is followed by 2, the second by the end, and the answer is 1.
    for (const char *p = std::strstr(list, item); p != nullptr; p = std::strstr(p + 1, item)) {
        char after = p[n];
        if (after == '\0' || after == ' ' || after == ',') return 1;
        partial = true;
    }
    if (partial) LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_isValue: partial match of %s in %s\n", item, list);
    return partial ? 2 : 0;
}

int ldap_ssl_isValidProtocolList(const char *list, int *count) {
    if (count != nullptr) *count = 0;
    if (list == nullptr) return 0;
    int valid = 0;
    // The order matters: generations up to 7 use just the first two entries.
    const char *items[] = {"TLS10", "SSLV3", "TLS11", "TLS12", "TLS13"};
    const int known = g_control.generation > 7 ? 5 : 2;
    for (int i = 0; i < known; ++i)
        if (ldap_ssl_isValue(list, items[i]) == 1) ++valid;
    int written = 0;
    // Counts names by how they begin: a T for the TLS names, "SSL" for SSLV3. "SSLV3,TLS10" gives
    // 2. A name written twice adds 2 here but 1 to `valid`, which produces the error trace without
    // lowering the result.
    for (const char *p = list; *p != '\0'; ++p) {
        if (*p == 'T') ++written;
        if (std::strncmp(p, "SSL", 3) == 0) ++written;
    }
    if (count != nullptr) *count = written;
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_isValidProtocolList %s return %d of %d[%s]\n",
               valid < written ? "ERROR invalid protocols listed" : "", valid, written, list);
    return valid;
}

// Checks form and known codes, not strength: "352F0A" passes, while "352" fails for its odd
// length. An empty string is accepted.
int checkCiphers(const char *text) {
    if (text == nullptr) return LDAP_SSL_PARAM_ERROR;
    size_t n = std::strlen(text);
    if (n % 2 != 0) return LDAP_SSL_PARAM_ERROR;
    for (size_t i = 0; i < n; i += 2)
        if (!is_known_code(text + i)) return LDAP_SSL_PARAM_ERROR;
    return 0;
}

// Sets the cipher lists first, then switches the protocols from oldest to newest, stopping at the
// first failure with the earlier settings left in place. With the default "TLS12,TLS13" it sets
// the TLS12 list, turns SSLV3, TLS10 and TLS11 off, and turns TLS12 and TLS13 on.
int setClientProtocols(ZylHandle handle, int kind, const char *protocols, const char *v3_ciphers,
                       const char *tls11_ciphers, const char *tls12_ciphers) {
    ZylEnvRef *ref = ldap_ssl_current_env_ref();
    // A NULL handle stands for the current environment. The control values fill in missing
    // arguments in this scope alone; for a connection NULL means that nothing of its own was asked
    // for.
    const bool env_scope = handle == nullptr || (ref != nullptr && handle == ref->zer_env);
    if (env_scope) {
        if (handle == nullptr && ref != nullptr) handle = ref->zer_env;
        if (protocols == nullptr) protocols = g_control.protocols;
        if (v3_ciphers == nullptr) v3_ciphers = g_control.v3_ciphers;
        if (tls11_ciphers == nullptr) tls11_ciphers = g_control.tls11_ciphers;
        if (tls12_ciphers == nullptr) tls12_ciphers = g_control.tls12_ciphers;
    }
    const char *scope = env_scope ? "environment" : "connection";
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl setClientProtocols %s zyl %s enable %s [%s]  \n", kind == 1 ? "TLS" : "SSL",
               scope, protocols != nullptr ? "protocols" : "nothing", protocols != nullptr ? protocols : "");
    // Without a list nothing is touched, not even the old protocols; a connection then keeps the
    // settings it already has.
    if (protocols == nullptr) return 0;

    if (!env_scope && v3_ciphers == nullptr && tls11_ciphers == nullptr && tls12_ciphers == nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN, " setClientProtocols(): set zyl %s  protocol [%s] and use default ciphers\n", scope,
                   protocols);
    } else {
        int rc = set_cipher_lists(handle, scope, protocols, v3_ciphers, tls11_ciphers, tls12_ciphers);
        if (rc != 0) return rc;
    }

    // Protocols older than TLS 1.2 stay off whatever the list asks for.
    for (const char *old : {"SSLV3", "TLS10", "TLS11"})
        if (listed(protocols, old))
            LDAP_TRACE(LDAP_TRC_CONN, "setClientProtocols: %s requested and dropped: only TLS12 and TLS13 are used\n",
                       old);
    // Switched off whether listed or not, so the toolkit's own default cannot leave them on. These
    // two attributes take distinct codes for off (513 and 519), whereas TLS11 and later take 0 or
    // 1.
    int rc = switch_protocol(handle, ZYL_ATTR_SSLV3, ZYL_SSLV3_OFF, "SSLV3", false);
    if (rc != 0) return rc;
    rc = switch_protocol(handle, ZYL_ATTR_TLSV10, ZYL_TLSV10_OFF, "TLS10", false);
    if (rc != 0) return rc;
    if (g_control.generation == 7) return 0;
    rc = switch_protocol(handle, ZYL_ATTR_TLSV11, 0, "TLS11", false);
    if (rc != 0) return rc;

    const bool tls12 = listed(protocols, "TLS12");
    // Sent in both cases: a list with just TLS13 has to turn TLS12 off explicitly.
    rc = switch_protocol(handle, ZYL_ATTR_TLSV12, tls12 ? 1 : 0, "TLS12", tls12);
    if (rc != 0) return rc;
    if (tls12) {
        // Looked up once per process; later changes to the variable have no effect.
        if (!g_control.sigalg_read) {
            g_control.sigalg = ldap_secure_getenv_nonempty("LDAP_OPT_SSL_EXTN_SIGALG");
            g_control.sigalg_read = true;
        }
        rc = setExtnSigalg(handle);
        if (rc != 0) return rc;
        // Unlike the signature algorithms, this is read on every pass with TLS12. The result of
        // ldap_ssl_set_suiteb_mode is not checked, so text it rejects does not fail the protocol
        // set-up.
        char *suiteb = ldap_secure_getenv_nonempty("LDAP_OPT_SUITEB_MODE");
        if (suiteb != nullptr) {
            ldap_ssl_set_suiteb_mode(suiteb);
            std::free(suiteb);
        }
    }
    const bool tls13 = listed(protocols, "TLS13");
    return switch_protocol(handle, ZYL_ATTR_TLSV13, tls13 ? 1 : 0, "TLS13", tls13);
}

int zylAttributeSetBufferWrapper(ZylHandle handle, int id, const char *buffer, int length) {
    if (g_zyl_toolkit.zyl_attribute_set_buffer == nullptr) return -1;
    // User data is not text, so the trace shows its address and size rather than its content.
    if (id == ZYL_ATTR_USER_DATA) {
        LDAP_TRACE(LDAP_TRC_CONN, "zylAttributeSetBufferWrapper: setting ZYL_USER_DATA in: %ld 0x%p  size: %d\n",
                   static_cast<long>(reinterpret_cast<intptr_t>(handle)), static_cast<const void *>(buffer), length);
        return g_zyl_toolkit.zyl_attribute_set_buffer(handle, id, buffer, length);
    }
    const bool two_char = is_two_char_attribute(id);
    const bool names = id >= 240 && id <= 243;
    // Other attributes go through untouched with the caller's length. A NULL buffer must leave
    // here as well, because a std::string cannot be built from it.
    if ((!two_char && !names) || buffer == nullptr)
        return g_zyl_toolkit.zyl_attribute_set_buffer(handle, id, buffer, length);

    // With a positive length the buffer need not be terminated; otherwise it has to be.
    std::string text = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string(buffer);
    if (weak_ciphers_allowed()) {
        LDAP_TRACE(LDAP_TRC_CONN, two_char ? "cipher = \"%s\"\n" : "cipher_EX = \"%s\"\n", text.c_str());
    } else if (two_char) {
        text = filter_codes(text.c_str());
        LDAP_TRACE(LDAP_TRC_CONN, "filtered cipher = \"%s\"\n", text.c_str());
    } else {
        text = filter_names(text.c_str());
        LDAP_TRACE(LDAP_TRC_CONN, "filtered cipher_EX = \"%s\"\n", text.c_str());
    }
    // The length is 0 because filtering may have shortened the text, so the caller's length no
    // longer fits; the string is terminated. If the filter removed everything, the empty string is
    // still passed on and the toolkit's code is returned.
    return g_zyl_toolkit.zyl_attribute_set_buffer(handle, id, text.c_str(), 0);
}
