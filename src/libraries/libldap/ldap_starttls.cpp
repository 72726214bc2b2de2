// StartTLS: the ExtendedRequest on the handle's plain default connection,
// then the handshake that puts the secure layer under it; ldap_ssl_start,
// which makes the default connection secure without the request; and
// ldap_stop_tls_s_np.
#include "ldap_starttls.h"

#include <cstdlib>

#include <sys/socket.h>

#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_extended.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_table.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

using namespace tls_layer;

constexpr char kStartTlsOid[] = "1.3.6.1.4.1.1466.20037";

// The handshake on the default connection; the connection's write and read
// mutexes are held, so no request or reader uses the socket meanwhile.
int do_handshake(LDAP *ld, LDAPConn *lc) {
    static const char who[] = "ldap_start_tls_s_np()";
    LDAP_TRACE(LDAP_TRC_CONN, "In ldap_tls:doHandshake(): from ldap_start_tls_s_np() \n");
    Sockbuf *sb = &lc->lc_sb;
    if (sb->sb_ssl != nullptr) return LDAP_SSL_ALREADY_INITIALIZED;
    ZylHandle env = nullptr;
    int rc = handle_environment(ld, &env);
    if (rc != 0) return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    SecureSettings s;
    if (!copy_settings(ld, &s)) return LDAP_NO_MEMORY;

    rc = attach(env, sb, lc->lc_conn_host, "In ldap_start_tls_s_np()");
    if (rc != 0) return rc;
    ZylHandle conn = sb->sb_ssl->zsh_conn;
    int zrc;
    if (s.label != nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN, "In ldap_start_tls_s_np(): ld->ssl_cert_label == <%s>.\n", s.label);
        zrc = zylAttributeSetBufferWrapper(conn, ZYL_ATTR_KEYRING_LABEL, s.label, 0);
        if (zrc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "In ldap_start_tls_s_np(): zyl_attribute_set_buffer(...certlabel...) rc=%d.\n",
                       zrc);
            // As for LDAPS: a parameter failure, the toolkit's code saying why.
            ldap_set_thread_ext_error(ld, zrc);
            return LDAP_SSL_PARAM_ERROR;
        }
    }
    if (ldap_ssl_get_client_version() == 7) {
        zrc = g_zyl_toolkit.zyl_attribute_set_enum(conn, ZYL_ATTR_SSLV2, ZYL_SSLV2_OFF);
        if (zrc != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "In ldap_start_tls_s_np(): zyl_attribute_set_enum( SSLV2 OFF ) rc = %d %s\n", zrc,
                       ldap_toolkit_strerror(zrc));
    }
    if (s.protocol != nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN, "In ldap_start_tls_s_np(): set protocol to caller specified [%s] on zyl socket\n",
                   s.protocol);
        (void)setClientProtocols(conn, 1, s.protocol, s.cipher, nullptr, s.cipher_ex);
    }
    if ((zrc = setZylUserData(sb, nullptr, 0, 2, ZYL_ENV_TYPE_CLIENT)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ERROR - ldap_start_tls_s_np: setZylUserData failed. rc: %d \n", zrc);
        return LDAP_SSL_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_CONN, "In ldap_start_tls_s_np(): starting zyl_secure_soc_init() \n");
    zrc = g_zyl_toolkit.zyl_secure_soc_init(conn);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "In ldap_start_tls_s_np(): zyl_secure_soc_init() rc=%d %s\n", zrc,
                   ldap_toolkit_strerror(zrc));
        record_handshake_failure(ld, conn, zrc);
        return LDAP_SSL_HANDSHAKE_FAILED;
    }
    trace_negotiated(conn, who);
    if ((zrc = setZylUserDatahandshakeMode(sb, nullptr, 0)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error -  ldap_start_tls_s_np: setZylUserDatahandshakeMode OFF failed. rc: %d \n",
                   zrc);
        return LDAP_SSL_PARAM_ERROR;
    }
    return 0;
}

}  // namespace

namespace {

// How long the StartTLS exchange may take without a time-out of the
// caller's: the handshake time-out (NULL when that is unlimited).
struct timeval *handshake_bound(struct timeval *out) {
    ZylUserData ud{};
    ud.ud_env_type = ZYL_ENV_TYPE_CLIENT;
    initZylUserData(&ud);
    if (ud.ud_timeout_sec < 1 && ud.ud_timeout_usec < 1) return nullptr;
    out->tv_sec = ud.ud_timeout_sec;
    out->tv_usec = ud.ud_timeout_usec;
    return out;
}

// The ExtendedRequest, without controls (the handle's default controls are
// not the StartTLS request's), and the server's answer within `timeout`:
// the server's code, or the failure (recorded).  A server that does not
// answer in time may still switch to TLS later: the connection is given up.
int start_tls_exchange(LDAP *ld, LDAPConn *lc, struct timeval *timeout) {
    int msgid = -1;
    int rc = ldap_extended_operation_direct(ld, kStartTlsOid, nullptr, nullptr, &msgid, lc);
    if (rc != 0) return rc;
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, msgid, LDAP_MSG_ALL, timeout, &res);
    if (got > 0 && res != nullptr) return ldap_result2error_direct(ld, res, 1);
    rc = ldap_get_thread_error_code(ld);
    if (got == 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_start_tls_s_np: no answer to StartTLS in time, connection given up\n");
        ldap_conn_fail(lc);
        rc = LDAP_TIMEOUT;
    }
    ldap_msg_table_release_msgid(lc->lc_table, msgid);
    return ldap_record(ld, rc != 0 ? rc : LDAP_LOCAL_ERROR);
}

// Bytes the server sent after its answer and before our handshake (in the
// read-ahead or on the socket) were put into the stream by someone else: a
// genuine server says nothing until it has our ClientHello.
bool clear_bytes_waiting(LDAPConn *lc) {
    if (fber_sockbuf_buffered(&lc->lc_sb)) return true;
    char byte;
    return recv(lc->lc_sb.sb_sd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

int ldap_start_tls_s_np(LDAP *ld) { return ldap_start_tls_st_np(ld, nullptr); }

int ldap_start_tls_st_np(LDAP *ld, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_start_tls_s_np: ld(%p)\n", static_cast<void *>(ld));
    OperationScope op(ld);
    if (op.rc() != 0) return LDAP_PARAM_ERROR;
    LDAPConn *lc = ld->ld_defconn;
    if (lc == nullptr || lc->lc_table == nullptr) return ldap_record(ld, LDAP_SERVER_DOWN);
    struct timeval bound {};
    int rc = start_tls_exchange(ld, lc, timeout != nullptr ? timeout : handshake_bound(&bound));
    if (rc != 0) return rc;  // recorded, with the server's text when it refused
    if (!ldap_conn_is_connected(lc) || ldap_conn_is_dead(lc)) return ldap_record(ld, LDAP_SERVER_DOWN);
    {
        // No request goes out and no reader reads while the connection
        // turns from plain to secure.
        LDAP_GUARD(wguard, &lc->lc_write_mutex);
        if (!wguard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
        LDAP_GUARD(rguard, &lc->lc_read_mutex);
        if (!rguard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
        bool had_secure_layer = lc->lc_sb.sb_ssl != nullptr;
        if (!had_secure_layer && clear_bytes_waiting(lc)) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_start_tls_s_np: data in clear after the StartTLS response, refused\n");
            ldap_set_thread_error(ld, LDAP_SSL_HANDSHAKE_FAILED, nullptr,
                                  "StartTLS refused: the server sent data in clear after its StartTLS response "
                                  "(an injection attempt)");
            ldap_set_thread_ext_error(ld, 0);
            rc = LDAP_SSL_HANDSHAKE_FAILED;
        } else {
            rc = do_handshake(ld, lc);
        }
        // After a failure past the server's agreement the stream is in
        // neither state: nothing more may go out on it, in clear least of all.
        if (rc != 0 && !had_secure_layer) ldap_conn_fail(lc);
    }
    if (rc == LDAP_SSL_HANDSHAKE_FAILED) return rc;  // recorded with its extended error
    return ldap_record(ld, rc);
}

int ldap_stop_tls_s_np(LDAP *ld) {
    if (ldap_validate_handle(ld) != 1) return LDAP_PARAM_ERROR;
    LDAPConn *lc = ld->ld_defconn;
    if (lc != nullptr && lc->lc_sb.sb_ssl != nullptr) {
        int zrc;
        {
            LDAP_GUARD(wguard, &lc->lc_write_mutex);
            if (!wguard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
            zrc = ssl_close_direct(&lc->lc_sb);
        }
        if (zrc != 0) return ldap_record(ld, LDAP_OTHER);
    }
    return ldap_unbind(ld);
}

int ldap_ssl_start(LDAP *ld, const char *keyring, const char *keyring_pw, const char *label) {
    LDAP_TRACE(LDAP_TRC_FLOW, "In ldap_ssl_start(): this is a deprecated function.\n");
    OperationScope op(ld);
    if (op.rc() != 0) return LDAP_PARAM_ERROR;
    int timeout = 0;
    {
        LDAP_GUARD(guard, &ld->ld_mutex);
        if (!guard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
        timeout = ld->ld_ssl_timeout;
    }
    int reason = 0;
    int rc = ldap_ssl_client_init(keyring, keyring_pw, timeout, &reason);
    LDAP_TRACE(LDAP_TRC_CONN, "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=%d\n", rc);
    if (rc != 0 && rc != LDAP_SSL_ALREADY_INITIALIZED) return ldap_record(ld, rc);
    if ((rc = ldap_ssl_take_env_ref(ld)) != 0) return ldap_record(ld, rc);
    if (label != nullptr) {
        char *copy = ldap_strdup(label);
        if (copy == nullptr) return ldap_record(ld, LDAP_NO_MEMORY);
        LDAP_GUARD(guard, &ld->ld_mutex);
        if (!guard.ok()) {
            std::free(copy);
            return ldap_record(ld, LDAP_LOCK_ERROR);
        }
        std::free(ld->ssl_cert_label);
        ld->ssl_cert_label = copy;
    }
    LDAPConn *lc = ld->ld_defconn;
    if (lc == nullptr) return ldap_record(ld, LDAP_SERVER_DOWN);
    LDAP_GUARD(wguard, &lc->lc_write_mutex);
    if (!wguard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
    if (lc->lc_sb.sb_ssl != nullptr) return ldap_record(ld, LDAP_SSL_ALREADY_INITIALIZED);
    if (!ldap_conn_is_connected(lc)) {
        // The handle's own flag stays as it is: the connection is opened
        // plain and made secure here.
        rc = open_ldap_connection(nullptr, lc);
        if (rc != 0) return ldap_record(ld, rc);
    }
    rc = open_ssl_connection(ld, &lc->lc_sb, lc->lc_conn_host);
    if (rc != 0) ldap_conn_fail(lc);
    return rc == LDAP_SSL_HANDSHAKE_FAILED ? rc : ldap_record(ld, rc);
}
