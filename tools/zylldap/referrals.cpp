#include "referrals.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ldap_int.h"

namespace zylldap {

namespace {

// The credentials the rebind procedure hands out.  The library gives the
// procedure no argument of its own, so they are kept here for the one
// handle a run of the tool has.
const ToolOptions *g_rebind_opt = nullptr;
bool g_warned = false;

// Simple-bind credentials for a referred server, only on a secure handle:
// such a handle follows ldaps:// URLs only, each connection verified as the
// first one was.  StartTLS protects the first connection alone (referred
// connections are opened in clear), so there the referral is given up.
int rebind_proc(LDAP *ld, char **dnp, char **passwdp, int *authmethodp, int freeit) {
    if (freeit != 0) return LDAP_SUCCESS;  // the strings stay the tool's
    if (g_rebind_opt == nullptr) return LDAP_LOCAL_ERROR;
    if (ld == nullptr || ld->ld_ssl != 1) {
        if (!g_warned)
            fprintf(stderr,
                    "zylldap: --rebind-creds: not sending the bind password to a referred server over a connection "
                    "without TLS (only ldaps:// protects referred connections); that reference is not followed\n");
        g_warned = true;
        return LDAP_CONFIDENTIALITY_REQUIRED;
    }
    *dnp = const_cast<char *>(g_rebind_opt->binddn != nullptr ? g_rebind_opt->binddn : "");
    *passwdp = const_cast<char *>(g_rebind_opt->password.c_str());
    *authmethodp = LDAP_AUTH_SIMPLE;
    return LDAP_SUCCESS;
}

}  // namespace

int set_referral_options(LDAP *ld, const ToolOptions &opt) {
    int rc = zyl_ldap_set_option(ld, LDAP_OPT_REFERRALS, opt.chase_referrals ? LDAP_OPT_ON : LDAP_OPT_OFF);
    if (rc == LDAP_SUCCESS && opt.chase_referrals && opt.rebind_creds) {
        g_rebind_opt = &opt;
        rc = zyl_ldap_set_option(ld, LDAP_OPT_REBIND_FN, reinterpret_cast<const void *>(&rebind_proc));
    }
    if (rc != LDAP_SUCCESS)
        fprintf(stderr, "zylldap: cannot set the referral options: %d %s\n", rc, zyl_ldap_err2string(rc));
    return rc;
}

std::string reference_comments(char **urls) {
    std::string out;
    for (char **r = urls; r != nullptr && *r != nullptr; ++r) out += std::string("# ref") + *r + "\n";
    return out;
}

std::vector<std::string> split_unfollowed(const char *text, std::string *rest) {
    std::vector<std::string> out;
    rest->assign(text != nullptr ? text : "");
    static const char kMarker[] = "Referral:\n";
    const char *mark = nullptr;
    for (const char *p = rest->c_str(); *p != '\0'; ++p)
        if (strncasecmp(p, kMarker, sizeof kMarker - 1) == 0) {
            mark = p;
            break;
        }
    if (mark == nullptr) return out;
    std::string urls(mark + sizeof kMarker - 1);
    rest->resize(static_cast<size_t>(mark - rest->c_str()));
    while (!rest->empty() && (rest->back() == '\n' || rest->back() == ' ')) rest->pop_back();
    for (size_t pos = 0; pos < urls.size();) {
        size_t nl = urls.find('\n', pos);
        std::string url = urls.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!url.empty() && url != " ") out.push_back(url);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

}  // namespace zylldap
