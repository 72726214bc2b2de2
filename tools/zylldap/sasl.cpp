#include "sasl.h"

#include <string.h>

#include <cstdio>
#include <string>

#include "ldap_bind.h"
#include "ldap_plugin.h"

namespace zylldap {

const char *sasl_options_error(const ToolOptions &opt, bool have_password) {
    if (opt.sasl_mech == nullptr) {
        if (opt.authcid != nullptr || opt.authzid != nullptr) return "-U and -X need -Y";
        return "";
    }
    if (opt.binddn != nullptr) return "-D cannot be combined with -Y";
    if (strcmp(opt.sasl_mech, "EXTERNAL") == 0) {
        if (have_password || opt.authcid != nullptr || opt.authzid != nullptr)
            return "-Y EXTERNAL takes no password, -U or -X";
        return "";
    }
    if (strcmp(opt.sasl_mech, "PLAIN") == 0) {
        if (opt.authcid == nullptr) return "-Y PLAIN needs -U";
        if (!have_password) return "-Y PLAIN needs a password (-w, -y or -W)";
        return "";
    }
    return "-Y takes EXTERNAL or PLAIN";
}

int sasl_bind(LDAP *ld, const ToolOptions &opt) {
    int rc;
    if (strcmp(opt.sasl_mech, "EXTERNAL") == 0) {
        rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
    } else {
        // PLAIN is served by a plugin the library's configuration file names.
        const LDAPPlugin *plugin = nullptr;
        rc = ldap_find_sasl_plugin("PLAIN", &plugin);
        if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION) {
            fprintf(stderr,
                    "zylldap: SASL PLAIN needs its plugin: add the line\n"
                    "  plugin sasl PLAIN LIBDIR/zyl8ldap/plugins/libzyl8sasl_plain.so\n"
                    "to quarnldap.conf in the folder that QUARNLDAP_CONF names (LIBDIR: where libzyl8ldap.so is "
                    "installed)\n");
            return rc;
        }
        if (rc != LDAP_SUCCESS) {
            fprintf(stderr, "zylldap: cannot load the SASL PLAIN plugin: %d %s\n", rc, zyl_ldap_err2string(rc));
            return rc;
        }
        // PLAIN: the whole message, so the plugin sends it as given.
        std::string msg = opt.authzid != nullptr ? opt.authzid : "";
        msg += '\0';
        msg += opt.authcid;
        msg += '\0';
        msg += opt.password;
        struct berval cred = {static_cast<unsigned>(msg.size()), msg.data()};
        rc = ldap_sasl_bind_s(ld, nullptr, "PLAIN", &cred, nullptr, nullptr, nullptr);
        explicit_bzero(msg.data(), msg.size());
    }
    if (rc != LDAP_SUCCESS)
        fprintf(stderr, "zylldap: SASL %s bind failed: %d %s\n", opt.sasl_mech, rc, zyl_ldap_err2string(rc));
    return rc;
}

}  // namespace zylldap
