// Handle creation: host list and default port from the host argument, the
// handle record with its default connection, and the initial options.  No
// server is contacted; the connection opens on the first request.
#include <ctype.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ldap_connect.h"
#include "ldap_dns.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_options.h"
#include "ldap_ssl.h"
#include "ldap_table.h"
#include "ldap_trace.h"
#include "ldap_url.h"

namespace {

constexpr char SOURCE_FILE[] = "src/libraries/libldap/ldap_init.cpp";
constexpr char DEFAULT_LDAP_HOME[] = "/opt/quarn/ldap/V6.3.1";
constexpr size_t URL_SCAN_LEN = 256;  // characters searched for a URL scheme
constexpr size_t HOSTNAME_BUF = 257;

// Host list for a URL without a host: the servers located for the URL's DN
// with the default request, secure ones when asked.
char *locate_servers(const char *dn, int secure) {
    LDAPServerRequest request{};
    request.timeout = LDAP_LOCATE_DEFAULT_TIMEOUT;
    request.dn = dn;
    return auto_server_locate(&request, secure);
}

ldap_mutex_t g_ulmdir_mutex = LDAP_MUTEX_INITIALIZER;

// The code-page library finds its tables through ULMDIR.  The test and the
// setting form one step, so that handles created at the same time set the
// variable once (a second putenv would also strand the first string).
void prepare_codepage_env() {
    LDAP_GUARD(guard, &g_ulmdir_mutex);
    if (!guard.ok()) return;
    if (ldap_chkenv("ULMDIR") != 0) return;
    // The directory decides which tables are read: a set-id program keeps
    // the installation's.
    char *home = ldap_secure_getenv("VRB_LDAP_HOME");
    ldap_change_env_var(0, "ULMDIR", ":", home != nullptr ? home : DEFAULT_LDAP_HOME);
    free(home);
}

// Host list and port from a URL argument: the list (malloc'ed) or NULL.
char *hosts_from_url(const char *url, int secure, int *port) {
    LDAPURLDesc *lud = nullptr;
    int rc = ldap_url_parse(url, &lud);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: ldap_url_parse failed rc=%d\n", rc);
        return nullptr;
    }
    char *hosts = nullptr;
    if (lud->lud_host != nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: Found host (%s) in URL\n", lud->lud_host);
        hosts = ldap_strdup(lud->lud_host);
        if (lud->lud_port > 0) *port = lud->lud_port;
    } else {
        if (lud->lud_dn != nullptr) LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: Found DN (%s) in URL\n", lud->lud_dn);
        hosts = locate_servers(lud->lud_dn, secure);
    }
    ldap_free_urldesc(lud);
    if (hosts == nullptr) LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: failed to get hostname\n");
    return hosts;
}

char *local_hostname() {
    auto *buf = static_cast<char *>(ldap_malloc(HOSTNAME_BUF));
    if (buf == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: allocate for hostname failed\n");
        return nullptr;
    }
    if (gethostname(buf, HOSTNAME_BUF) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: can't get hostname\n");
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: failed to get hostname\n");
        free(buf);
        return nullptr;
    }
    buf[HOSTNAME_BUF - 1] = '\0';  // a truncated name may lack its terminator
    return buf;
}

int init_mutex(ldap_mutex_t *m, int line) {
    int rc = LDAP_MUTEX_INIT(m);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc, SOURCE_FILE,
                   line);
    return rc;
}

// Mutexes, condition and initial options of a new handle; 0 or a code.
// *locks_ready tells whether the handle mutex and condition exist, so that
// the caller can release a half-built handle through ldap_unbind.
int finish_handle(LDAP *ld, bool *locks_ready) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    *locks_ready = false;
    if (init_mutex(&ld->ld_mutex, __LINE__) != 0) return LDAP_LOCAL_ERROR;
    if (init_mutex(&ld->ld_conn_mutex, __LINE__) != 0) return LDAP_LOCAL_ERROR;
    if (init_mutex(&ld->ld_err_mutex, __LINE__) != 0) return LDAP_LOCAL_ERROR;
    int rc = pthread_cond_init(&ld->ld_op_cond, nullptr);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: failed to initialize conditional variable, rc=%d - File %s line %d\n", rc,
                   SOURCE_FILE, __LINE__);
        return LDAP_LOCAL_ERROR;
    }
    *locks_ready = true;
    ld->ld_unbind_started = 0;
    rc = ldap_mutex_init_untraced(&ld->ld_thread_conn_mutex);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: failed to initialize mutex rc=%d - File %s line %d\n", rc, SOURCE_FILE,
                   __LINE__);
        return LDAP_LOCAL_ERROR;
    }
    const void *on = reinterpret_cast<const void *>(static_cast<intptr_t>(1));
    if ((rc = ldap_set_option_direct(ld, LDAP_OPT_PROTOCOL_VERSION,
                                     reinterpret_cast<const void *>(static_cast<intptr_t>(LDAP_VERSION3)))) != 0)
        return rc;
    if ((rc = ldap_set_option_direct(ld, LDAP_OPT_UTF8_IO, on)) != 0) return rc;
    if ((rc = ldap_set_option_direct(ld, LDAP_OPT_REFERRALS, on)) != 0) return rc;
    return ldap_set_option_direct(ld, LDAP_OPT_REFHOPLIMIT, reinterpret_cast<const void *>(static_cast<intptr_t>(10)));
}

// Builds the handle for a host list; NULL on failure.  No other thread sees
// the handle before it is returned, so nothing is locked.
LDAP *build_handle(const char *hosts, int port, bool secure) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    auto *ld = static_cast<LDAP *>(ldap_calloc(1, sizeof(LDAP)));
    if (ld == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: no memory for the handle\n");
        return nullptr;
    }
    memcpy(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, sizeof LDAP_HANDLE_EYECATCHER);
    ld->ld_serial = ldap_new_handle_serial();
    if (secure) ld->ld_ssl = 1;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: defhost(%s) defport(%d)\n", hosts, port);

    bool locks_ready = false;
    int rc = LDAP_NO_MEMORY;
    LDAPConn *lc = ldap_lc_init(hosts, port, LDAP_DEFAULT_TBL_ROWS);
    if (lc != nullptr) {
        lc->lc_ld = ld;
        ld->ld_servers = lc;
        ld->ld_defconn = lc;
        rc = finish_handle(ld, &locks_ready);
    }
    if (rc == 0) {
        ld->ld_defport = port;
        ld->ld_defhost = ldap_strdup(hosts);
        if (ld->ld_defhost == nullptr) rc = LDAP_NO_MEMORY;
    }
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: failed to build the handle rc=%d\n", rc);
        // Without its mutexes the half-built record cannot go through the
        // unbind wait; nothing can be running on it in either case.
        if (locks_ready)
            ldap_unbind(ld);
        else
            ldap_ld_free(ld);
        return nullptr;
    }
    return ld;
}

}  // namespace

LDAP *ldap_init(const char *host, int port) {
    ldap_trace_start();
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: defhost=%s, defport=%d\n", host != nullptr ? host : "(null)", port);
    if (port < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: bad port (%d)\n", port);
        return nullptr;
    }
    if (port == 0) port = LDAP_PORT;

    prepare_codepage_env();

    char *owned = nullptr;  // a host list this call allocated
    const char *hosts = host;
    bool secure = false;
    if (host != nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: parsing the passing hostname\n");
        char lower[URL_SCAN_LEN + 1];
        size_t n = strnlen(host, URL_SCAN_LEN);
        for (size_t i = 0; i < n; ++i) lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
        lower[n] = '\0';
        secure = strstr(lower, "ldaps://") != nullptr;
        if (secure || strstr(lower, "ldap://") != nullptr) {
            // The whole argument, as given, is one URL.
            owned = hosts_from_url(host, secure ? 1 : 0, &port);
            if (owned == nullptr) return nullptr;
            hosts = owned;
        }
    } else {
        owned = local_hostname();
        if (owned == nullptr) return nullptr;
        hosts = owned;
    }

    if (hosts[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_init: invalid hostname (blank) is used\n");
        free(owned);
        return nullptr;
    }

    LDAP *ld = build_handle(hosts, port, secure);
    free(owned);
    return ld;
}

// The new handle is not shared before it is returned, so its label is set
// without the handle mutex.
LDAP *ldap_init_secure(const char *host, int port, const char *label) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    if (ldap_ssl_check_client_init() != 0) return nullptr;
    LDAP *ld = ldap_init(host, port);
    if (ld == nullptr) return nullptr;
    if (label != nullptr) {
        ld->ssl_cert_label = ldap_strdup(label);
        if (ld->ssl_cert_label == nullptr) {
            ldap_unbind(ld);
            return nullptr;
        }
    }
    ld->ld_ssl = 1;
    if (ldap_ssl_take_env_ref(ld) != 0) {
        ldap_unbind(ld);
        return nullptr;
    }
    return ld;
}
