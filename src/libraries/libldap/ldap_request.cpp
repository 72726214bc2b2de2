// The request writer: lazy open of a connection, then a non-blocking flush
// of the request's element with bounded waits for writability.
#include "ldap_request.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ber.h"
#include "ber_io.h"
#include "ldap_bind_barrier.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_socket.h"
#include "ldap_table.h"
#include "ldap_trace.h"

namespace {

pthread_once_t write_timeout_once = PTHREAD_ONCE_INIT;
int write_timeout_seconds = -1;

void read_write_timeout() {
    char *value = ldap_getenv("LDAP_LIB_WRITE_TIMEOUT");
    write_timeout_seconds = ldap_parse_write_timeout(value);
    std::free(value);
}

// The write mutex is held; every failure below kills the connection.
int flush_request(LDAP *ld, LDAPConn *lc, BerElement *ber, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_write_msg: connected to host\n");
    // The flush is tried first and the writability wait made only when the
    // socket is full: a request nearly always fits the socket buffer, and
    // the wait would cost a system call on every request for nothing.
    for (;;) {
        int rc = fber_flush_nb(&lc->lc_sb, ber);
        if (rc == 0) return LDAP_SUCCESS;
        if (rc == LBER_WRITE_WOULD_BLOCK && waitOnSocket(lc->lc_sb.sb_sd, timeout) > 0) continue;
        // A flush error, or the socket stayed full for the whole wait.
        ldap_conn_fail(lc);
        ldap_record(ld, LDAP_SERVER_DOWN);
        return LDAP_SERVER_DOWN;
    }
}

}  // namespace

// The row keeps the request whether or not the write succeeds: a caller whose
// send failed releases the id when *recorded is 1 (which releases the request
// with the row), otherwise it releases the id and the request itself.  The
// request is recorded once the bind barrier lets it through; a failure there
// (time-out, dead connection while waiting) leaves *recorded 0.
int ldap_msg_table_send_message(LDAPMsgTable *table, LDAP *ld, LDAPMessage *request, int *recorded,
                                struct timeval *timeout) {
    if (recorded != nullptr) *recorded = 0;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msg_table_send_message entered: table=%p msg=%p msgid=%d\n",
               static_cast<void *>(table), static_cast<void *>(request), request != nullptr ? request->lm_msgid : -1);
    if (table == nullptr || request == nullptr || recorded == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    ldap_record(ld, LDAP_SUCCESS);
    int rc = ldap_bind_barrier_enter(ld, table, request, timeout);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msg_table_send_message: returning rc=%d\n", rc);
        return rc;
    }
    *recorded = 1;
    rc = ldap_write_msg(ld, request, timeout);
    LDAP_TRACE(rc == 0 ? LDAP_TRC_FLOW : LDAP_TRC_ERR, "ldap_msg_table_send_message: returning rc=%d\n", rc);
    return rc;
}

int ldap_parse_write_timeout(const char *value) {
    if (value == nullptr) return -1;
    long v = std::strtol(value, nullptr, 10);
    if (v < 1) return -1;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int ldap_write_timeout() {
    pthread_once(&write_timeout_once, read_write_timeout);
    return write_timeout_seconds;
}

int waitOnSocket(int sd, struct timeval *timeout) {
    if (ldap_trace_enabled()) {
        int port = ldap_local_port(sd);
        if (port < 0) {
            LDAP_TRACE(LDAP_TRC_CONN, "ERROR: getsockname() FAILED for sd=%d, errno=%d\n", sd, errno);
            LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket entered for sd=%d, port=ERROR\n", sd);
            LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket returning %d\n", -1);
            return -1;
        }
        LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket entered for sd=%d, port=%d\n", sd, port);
    }
    struct timeval fixed;
    const struct timeval *wait = timeout;
    int configured = ldap_write_timeout();
    if (configured > 0) {
        // The process-wide setting wins over whatever the caller asked for.
        fixed.tv_sec = configured;
        fixed.tv_usec = 0;
        wait = &fixed;
        LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket: using timeout sec=%d\n", configured);
    } else if (timeout != nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket: using timeout sec=%d\n", static_cast<int>(timeout->tv_sec));
    } else {
        LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket: using NULL timeout.\n");
    }
    int rc = ldap_wait_socket(sd, POLLOUT, wait);
    if (rc < 0)
        LDAP_TRACE(LDAP_TRC_ERR, "Error - waitOnSocket: select failed errno %d\n", errno);
    else if (rc == 0)
        LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket: select timed out\n");
    else
        LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket: select rc=%d\n", rc);
    LDAP_TRACE(LDAP_TRC_CONN, "waitOnSocket returning %d\n", rc);
    return rc;
}

int ldap_open_if_closed(LDAP *ld, LDAPConn *lc) {
    if (ldap_conn_is_connected(lc)) return 0;
    int orc = open_ldap_connection(ld, lc);
    // Out of memory before any socket was opened: the connection stays as
    // it was and can be opened later.
    if (orc == LDAP_NO_MEMORY) return orc;
    if (orc != LDAP_SUCCESS) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_write_msg: open_ldap_connection returned error!\n");
        ldap_conn_fail(lc);
        std::free(lc->lc_peer_name);
        lc->lc_peer_name = nullptr;
        // A secure transport's failure keeps its own code (and the extended
        // error recorded with it); a server that cannot be reached is 81.
        const bool secure_failure = orc >= LDAP_SSL_ALREADY_INITIALIZED && orc <= LDAP_SSL_PASSWORD_NOT_SPECIFIED;
        return orc == LDAP_CONNECT_ERROR || secure_failure ? orc : LDAP_SERVER_DOWN;
    }
    ldap_conn_set_connected(lc, true);
    return 0;
}

int ldap_write_msg(LDAP *ld, LDAPMessage *request, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_write_msg entered: ld=%p, lm=%p\n", static_cast<void *>(ld),
               static_cast<void *>(request));
    if (request == nullptr || request->lm_conn == nullptr || request->lm_ber == nullptr) return LDAP_PARAM_ERROR;
    LDAPConn *lc = request->lm_conn;
    if (ldap_conn_is_dead(lc)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_write_msg: Socket connection was closed earlier\n");
        ldap_record(ld, LDAP_SERVER_DOWN);
        return LDAP_SERVER_DOWN;
    }

    int rc;
    {
        LDAP_GUARD(guard, &lc->lc_write_mutex);
        if (!guard.ok()) {
            ldap_record(ld, LDAP_LOCK_ERROR);
            return LDAP_LOCK_ERROR;
        }
        // Another writer may have failed while this one queued for the mutex;
        // a dead connection is never opened again.
        if (ldap_conn_is_dead(lc)) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_write_msg: Socket connection was closed earlier\n");
            ldap_record(ld, LDAP_SERVER_DOWN);
            return LDAP_SERVER_DOWN;
        }
        if (int orc = ldap_open_if_closed(ld, lc); orc != 0) {
            guard.unlock();
            if (orc != LDAP_SSL_HANDSHAKE_FAILED) ldap_record(ld, orc);
            return orc;
        }
        rc = flush_request(ld, lc, request->lm_ber, timeout);
        // From now on there is something to read: barrier waiters may read.
        if (rc == LDAP_SUCCESS) ldap_conn_mark_written(lc);
    }
    LDAP_TRACE(rc == 0 ? LDAP_TRC_FLOW : LDAP_TRC_ERR, "ldap_write_msg: returning %d\n", rc);
    return rc;
}

int ldap_send_request(LDAP *ld, LDAPConn *lc, int optag, LdapRequestEncoder encode, const void *ctx,
                      LDAPControl **sctrls, struct timeval *timeout, int *msgidp, const char *null_conn_trace) {
    if (lc == nullptr) lc = get_default_connection(ld);
    if (lc == nullptr || lc->lc_table == nullptr) {
        if (lc == nullptr) LDAP_TRACE(LDAP_TRC_ERR, "%s", null_conn_trace);
        return ldap_record(ld, LDAP_ENCODING_ERROR);
    }
    LDAPMsgTable *table = lc->lc_table;

    // One clean-up rule: until the table has recorded the request, `req`
    // (and the element it holds) is ours to free; once recorded, the row
    // owns it and releasing the id frees it.  The id is released either way.
    LDAPMessage *req = ldap_msginit(lc);
    if (req == nullptr) return ldap_record(ld, LDAP_NO_MEMORY);
    int msgid = ldap_msg_table_get_next_msgid(table);
    if (msgid <= 0) {
        free_msg(req, 0);
        return ldap_record(ld, LDAP_LOCAL_ERROR);
    }
    req->lm_msgid = msgid;
    req->lm_msgtype = optag;
    req->lm_ber = ldap_alloc_ber(ld, 0);

    int rc = req->lm_ber == nullptr ? LDAP_NO_MEMORY : encode(ld, req->lm_ber, msgid, ctx);
    if (rc == -1 || (rc == 0 && (put_ctrls_into_ber(req->lm_ber, sctrls) != 0 || fber_printf(req->lm_ber, "}") == -1)))
        rc = LDAP_ENCODING_ERROR;
    int recorded = 0;
    if (rc == 0) rc = ldap_msg_table_send_message(table, ld, req, &recorded, timeout);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_send_request: request type 0x%x not sent, rc=%d\n", static_cast<unsigned>(optag),
                   rc);
        if (!recorded) free_msg(req, 0);  // releases lm_ber with it
        ldap_msg_table_release_msgid(table, msgid);
        // A failed handshake was recorded with the toolkit's reason as its
        // text; recording the bare code again would lose it.
        if (rc == LDAP_SSL_HANDSHAKE_FAILED) return rc;
        return ldap_record(ld, rc);
    }
    *msgidp = msgid;
    return ldap_record(ld, LDAP_SUCCESS);
}
