#include "tls.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "diagnostics.h"
#include "exit_codes.h"
#include "ldap_error.h"
#include "ldap_ssl.h"
#include "ldap_starttls.h"
#include "ldap_tls.h"
#include "password.h"

namespace zylldap {

namespace {

bool is_ldaps_url(const char *host) { return host != nullptr && strncasecmp(host, "ldaps://", 8) == 0; }

// The toolkit is looked for beside the code that loads it, here this
// program; an installed zylldap finds it through its run path instead.
void point_loader_at_toolkit() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    char *slash = strrchr(self, '/');
    if (slash == nullptr) return;
    std::string beside = std::string(self, static_cast<size_t>(slash - self + 1)) + "libzyl8ssl.so";
    if (access(beside.c_str(), R_OK) != 0) setenv("NORVAK_LOCAL_INSTALL_MODE", "1", 1);
}

// Where Debian keeps the CA certificates the system trusts.
constexpr char kSystemCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

// The key database or CA file: --keydb, --cacert, TLS_CACERT, else the
// system's CA store.
const char *trust_source(const ToolOptions &opt) {
    if (opt.keydb != nullptr) return opt.keydb;
    if (opt.cacert != nullptr) return opt.cacert;
    if (opt.default_cacert != nullptr) return opt.default_cacert;
    return access(kSystemCaFile, F_OK) == 0 ? kSystemCaFile : nullptr;
}

int setup(const ToolOptions &opt) {
    const char *keydb = trust_source(opt);
    if (keydb == nullptr) {
        fprintf(stderr, "zylldap: a secure connection needs --cacert FILE or --keydb FILE (there is no %s)\n",
                kSystemCaFile);
        return LDAP_PARAM_ERROR;
    }
    if (access(keydb, R_OK) != 0) {
        fprintf(stderr, "zylldap: cannot read %s %s: %s\n", opt.keydb != nullptr ? "key database" : "CA file", keydb,
                strerror(errno));
        return kExitFile;
    }
    std::string pw;
    if (opt.keydb_pw_file != nullptr) {
        std::string err;
        if (!password_from_file(opt.keydb_pw_file, &pw, &err)) {
            fprintf(stderr, "zylldap: %s\n", err.c_str());
            return kExitFile;
        }
    }
    point_loader_at_toolkit();
    int reason = 0;
    int rc = ldap_ssl_client_init(keydb, pw.empty() ? nullptr : pw.c_str(), 0, &reason);
    explicit_bzero(pw.data(), pw.size());
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) {
        fprintf(stderr, "zylldap: cannot set up the key database \"%s\": %d %s", keydb, rc, zyl_ldap_err2string(rc));
        if (reason != 0) fprintf(stderr, " (%d %s)", reason, ldap_ssl_err2string(reason));
        fputc('\n', stderr);
        return rc;
    }
    return LDAP_SUCCESS;
}

}  // namespace

// A handle to a secure server: ldaps:// in -H, or the url command's URL.
bool secure_server(const ToolOptions &opt, const char *host) {
    return (host == opt.host && opt.servers.secure) || is_ldaps_url(host);
}

bool tls_wanted(const ToolOptions &opt, const char *host) {
    return opt.starttls > 0 || secure_server(opt, host) || opt.cacert != nullptr || opt.keydb != nullptr;
}

int tls_create_handle(const ToolOptions &opt, const char *host, LDAP **ld) {
    int rc = setup(opt);
    if (rc != LDAP_SUCCESS) return rc;
    // A certificate label goes with the handle; a secure handle needs one
    // made for it, a StartTLS handle is a plain one with the label set.
    *ld = ldap_init_secure(host, opt.port, opt.cert_label);
    if (*ld != nullptr && !secure_server(opt, host)) (*ld)->ld_ssl = 0;
    if (*ld == nullptr) {
        fprintf(stderr, "zylldap: cannot create a handle for \"%s\"\n", host ? host : "(this machine)");
        return LDAP_PARAM_ERROR;
    }
    return LDAP_SUCCESS;
}

int tls_start(const ToolOptions &opt, LDAP *ld) {
    if (opt.starttls == 0) return LDAP_SUCCESS;
    // -T bounds the wait for the server's answer (else the handshake time-out does).
    struct timeval tv = {opt.timeout, 0};
    int rc = ldap_start_tls_st_np(ld, opt.timeout > 0 ? &tv : nullptr);
    if (rc == LDAP_SUCCESS) return rc;
    // A server's refusal leaves the connection as it was, plain; any other
    // failure leaves nothing to go on with.
    const bool refused = rc > 0 && rc < LDAP_SERVER_DOWN;
    if (refused && opt.starttls == 1) {
        fprintf(stderr, "zylldap: warning: the server refused StartTLS (%d %s); going on in clear\n", rc,
                zyl_ldap_err2string(rc));
        return LDAP_SUCCESS;
    }
    fprintf(stderr, "zylldap: StartTLS failed: %d %s\n", rc, zyl_ldap_err2string(rc));
    print_thread_diagnostics(ld);
    return rc;
}

void tls_explain(LDAP *ld, int rc) {
    if (rc < LDAP_SSL_ALREADY_INITIALIZED || rc > LDAP_SSL_PASSWORD_NOT_SPECIFIED) return;
    int ext = ldap_get_thread_ext_error(ld);
    if (ext != 0) fprintf(stderr, "\tTLS: %d %s\n", ext, ldap_ssl_err2string(ext));
}

}  // namespace zylldap
