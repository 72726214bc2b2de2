// Releasing every resource of a handle.
//
// Runs once no operation is running on the handle (ldap_unbind) or on a
// half-built one (ldap_init); it takes no lock.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_pblock.h"
#include "ldap_sasl_layer.h"
#include "ldap_ssl.h"
#include "ldap_table.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

constexpr char SOURCE_FILE[] = "src/libraries/libldap/ldap_free.cpp";

void destroy_mutex(ldap_mutex_t *m, int line) {
    int rc = pthread_mutex_destroy(m);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n",
                   SOURCE_FILE, line, rc);
}

}  // namespace

// A connection is freed once no other thread can reach it (unlinked, or its
// handle released), so its fields are read without their mutexes.
void ldap_lc_free(LDAPConn *lc) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    if (lc == nullptr) return;
    free(lc->lc_host);
    free(lc->lc_peer_name);
    lc->lc_peer_name = nullptr;
    free(lc->lc_conn_host);
    lc->lc_conn_host = nullptr;
    // The SASL layer goes before the table below it is taken away.
    ldap_sasl_layer_detach(&lc->lc_sb);
    // The secure layer goes first: its close may still say goodbye on the socket.
    if (ssl_close_direct(&lc->lc_sb) != 0) {
        // The toolkit kept its connection; the holder goes with the record.
        free(lc->lc_sb.sb_ssl);
        ldap_tls_detach_io(&lc->lc_sb);
    }
    if (ldap_conn_is_connected(lc)) ldap_close_socket(&lc->lc_sb);
    // A failed open may have left the peer address (and read-ahead) behind.
    free(lc->lc_sb.sb_addr);
    lc->lc_sb.sb_addr = nullptr;
    fber_sockbuf_release(&lc->lc_sb);
    ldap_pblock_free(lc->lc_pblock);
    lc->lc_pblock = nullptr;
    ldap_msg_table_free(lc->lc_table);
    ldap_controls_free(lc->lc_ctrls);
    lc->lc_ctrls = nullptr;
    destroy_mutex(&lc->lc_read_mutex, __LINE__);
    destroy_mutex(&lc->lc_write_mutex, __LINE__);
    destroy_mutex(&lc->lc_mutex, __LINE__);
    lc->lc_host = nullptr;
    lc->lc_table = nullptr;
    lc->lc_next = nullptr;
    free(lc);
}

// Runs when no operation is left on the handle (ldap_unbind) or it was never
// shared (a failed ldap_init): nothing is locked.
void ldap_ld_free(LDAP *ld) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_ld_free: ld(%p)\n", static_cast<void *>(ld));
    if (!ldap_validate_handle(ld)) return;

    // Any later use of this record is refused by the eyecatcher test.
    memcpy(ld->ld_eyecatcher, "EYEDEAD", 7);

    // The bound SASL plugin's clean-up function (identifier 302 in the
    // default connection's parameter block) is called here once plugins exist.

    LDAPConn *lc = ld->ld_servers;
    ld->ld_servers = nullptr;
    ld->ld_defconn = nullptr;
    while (lc != nullptr) {
        LDAPConn *next = lc->lc_next;
        ldap_lc_free(lc);
        lc = next;
    }

    // Thread overrides still registered would otherwise be lost; the
    // connections they point at were released with ld_servers above.
    for (LDAPThreadConn *tc = ld->ld_thread_conns; tc != nullptr;) {
        LDAPThreadConn *next = tc->next;
        free(tc);
        tc = next;
    }
    ld->ld_thread_conns = nullptr;

    free(ld->ld_sasl_mech);
    if (ld->ld_auth_cred != nullptr) {
        ldap_free_secret(ld->ld_auth_cred->bv_val, ld->ld_auth_cred->bv_len);
        free(ld->ld_auth_cred);
    }
    ldap_controls_free(ld->ld_sctrls);
    ldap_controls_free(ld->ld_cctrls);
    if (ld->ld_ssl_env != nullptr) deleteZylEnvRef(ld->ld_ssl_env);
    ld->ld_ssl_env = nullptr;
    free(ld->ld_ssl_cipher);
    free(ld->ld_ssl_cipher_ex);
    free(ld->ssl_cert_label);
    free(ld->ld_ssl_protocol);
    free(ld->ld_defhost);
    free(ld->ld_connect_timeout);

    destroy_mutex(&ld->ld_mutex, __LINE__);
    destroy_mutex(&ld->ld_conn_mutex, __LINE__);
    destroy_mutex(&ld->ld_err_mutex, __LINE__);
    int rc = pthread_cond_destroy(&ld->ld_op_cond);
    if (rc != 0)
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_ld_free: Error in pthread_mutex_destroy File %s, Line %d, errno %d\n",
                   SOURCE_FILE, __LINE__, rc);
    destroy_mutex(&ld->ld_thread_conn_mutex, __LINE__);

    ldap_free_thread_errors(ld);
    free(ld);
}
