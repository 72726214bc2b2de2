/*
 * Checks the SASL options of the command line and carries out the bind they describe.
 * sasl_options_error has to accept the options first, because sasl_bind uses the mechanism name
 * and, for PLAIN and SCRAM, the identity and password without testing them for null. Both use one
 * parser for -O, first to validate and then to produce the settings. The branches of sasl_bind
 * differ in the credentials they pass to ldap_sasl_bind_s and share one failure message.
 */
#include "sasl.h"

#include <string.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ldap_bind.h"
#include "ldap_error.h"
#include "ldap_plugin.h"

namespace zylldap {

namespace {

// SCRAM-SHA-1, -256 and -512, each also as -PLUS (bound to the TLS connection).
bool is_scram(const char *mech) { return strncasecmp(mech, "SCRAM-SHA-", 10) == 0; }

// -O as the GSSAPI plugin's settings: "minssf=N,maxssf=N,maxbufsize=N"
// becomes NUL-separated words.  False when a part is not one of these.
bool secprops_settings(const char *props, std::string *out) {
    // "minssf=1,maxssf=256" becomes "minssf=1", NUL, "maxssf=256", NUL. Words are appended, so
    // what `out` held before stays in front; on false it may already hold the parts before the bad
    // one.
    std::string s = props;
    std::size_t p = 0;
    // With <= an empty string or a trailing comma still yields an empty part, which the name test
    // refuses.
    while (p <= s.size()) {
        std::size_t comma = s.find(',', p);
        if (comma == std::string::npos) comma = s.size();
        std::string part = s.substr(p, comma - p);
        std::size_t eq = part.find('=');
        std::string name = part.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
        // Nine digits at most keep each number below 1000000000, which fits a 32-bit int.
        if ((name != "minssf" && name != "maxssf" && name != "maxbufsize") || value.empty() ||
            value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9)
            return false;
        *out += part;
        *out += '\0';
        p = comma + 1;
    }
    return true;
}

}  // namespace

// Returns a string literal that the caller must not free; the empty string means the options fit
// together.
const char *sasl_options_error(const ToolOptions &opt, bool have_password) {
    if (opt.sasl_mech == nullptr) {
        if (opt.authcid != nullptr || opt.authzid != nullptr) return "-U and -X need -Y";
        if (opt.secprops != nullptr) return "-O needs -Y";
        return "";
    }
    if (opt.binddn != nullptr) return "-D cannot be combined with -Y";
    if (opt.secprops != nullptr) {
        // Only the verdict counts here; sasl_bind builds the settings again.
        std::string ignored;
        if (strcasecmp(opt.sasl_mech, "GSSAPI") != 0) return "-O applies to -Y GSSAPI only";
        if (!secprops_settings(opt.secprops, &ignored)) return "-O takes minssf=N,maxssf=N,maxbufsize=N";
    }
    if (strcmp(opt.sasl_mech, "EXTERNAL") == 0) {
        if (have_password || opt.authcid != nullptr || opt.authzid != nullptr)
            return "-Y EXTERNAL takes no password, -U or -X";
        return "";
    }
    if (strcmp(opt.sasl_mech, "GSSAPI") == 0) {
        // The identity is the Kerberos ticket's.
        if (have_password || opt.authcid != nullptr) return "-Y GSSAPI takes no password or -U (run kinit)";
        return "";
    }
    // For SCRAM only the prefix is compared, so the rest of the name is left to the plugin lookup
    // in sasl_bind.
    if (strcmp(opt.sasl_mech, "PLAIN") == 0 || is_scram(opt.sasl_mech)) {
        if (opt.authcid == nullptr) return "-Y PLAIN and SCRAM-SHA-* need -U";
        if (!have_password) return "-Y PLAIN and SCRAM-SHA-* need a password (-w, -y or -W)";
        return "";
    }
    return "-Y takes EXTERNAL, PLAIN, GSSAPI, SCRAM-SHA-1, SCRAM-SHA-256 or SCRAM-SHA-512 (each also -PLUS)";
}

int sasl_bind(LDAP *ld, const ToolOptions &opt) {
    int rc;
    if (strcmp(opt.sasl_mech, "EXTERNAL") == 0) {
        rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
    } else if (strcmp(opt.sasl_mech, "GSSAPI") == 0) {
        // The plugin's settings: NUL-separated name=value words.
        std::string settings;
        // Goes in front of the -O words and in the same form, each word closed by its own NUL.
        if (opt.authzid != nullptr) {
            settings = std::string("authzid=") + opt.authzid;
            settings += '\0';
        }
        // The result can be ignored because sasl_options_error has already accepted this text.
        if (opt.secprops != nullptr) secprops_settings(opt.secprops, &settings);
        // `cred` points into `settings`, which therefore must not change until the bind returns.
        struct berval cred = {static_cast<unsigned>(settings.size()), settings.data()};
        rc = ldap_sasl_bind_s(ld, nullptr, "GSSAPI", settings.empty() ? nullptr : &cred, nullptr, nullptr, nullptr);
    } else {
        // PLAIN and SCRAM are served by plugins the library's configuration
        // file names.
        const bool plain = strcmp(opt.sasl_mech, "PLAIN") == 0;
        const LDAPPlugin *plugin = nullptr;
        rc = ldap_find_sasl_plugin(opt.sasl_mech, &plugin);
        // This code gets instructions for the configuration file; other lookup failures print the
        // code alone. Both return at once, so the bind message at the end is not added.
        if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION) {
            fprintf(stderr,
                    "zylldap: SASL %s needs its plugin: add the line\n"
                    "  plugin sasl %s LIBDIR/zyl8ldap/plugins/libzyl8sasl_%s.so\n"
                    "to quarnldap.conf in the folder that QUARNLDAP_CONF names (LIBDIR: where libzyl8ldap.so is "
                    "installed)\n",
                    opt.sasl_mech, opt.sasl_mech, plain ? "plain" : "scram");
            return rc;
        }
        if (rc != LDAP_SUCCESS) {
            fprintf(stderr, "zylldap: cannot load the SASL %s plugin: %d %s\n", opt.sasl_mech, rc,
                    zyl_ldap_err2string(rc));
            return rc;
        }
        // PLAIN and SCRAM: the whole message, so the plugin sends it as given.
        std::string msg = opt.authzid != nullptr ? opt.authzid : "";
        msg += '\0';
        msg += opt.authcid;
        msg += '\0';
        msg += opt.password;
        // The length comes from the string object, because strlen would stop at the first NUL
        // inside the message.
        struct berval cred = {static_cast<unsigned>(msg.size()), msg.data()};
        rc = ldap_sasl_bind_s(ld, nullptr, opt.sasl_mech, &cred, nullptr, nullptr, nullptr);
        // Wipes the password from this buffer before it is released; a plain memset here could be
        // dropped as a dead store.
        explicit_bzero(msg.data(), msg.size());
    }
    if (rc != LDAP_SUCCESS) {
        char *text = nullptr;
        // Fetches the diagnostic text, which may be null or empty and is then left out together
        // with its colon. The caller owns it and frees it below.
        ldap_get_thread_error(ld, nullptr, &text);
        fprintf(stderr, "zylldap: SASL %s bind failed: %d %s%s%s\n", opt.sasl_mech, rc, zyl_ldap_err2string(rc),
                text != nullptr && text[0] != '\0' ? ": " : "", text != nullptr ? text : "");
        std::free(text);
    }
    return rc;
}

}  // namespace zylldap
