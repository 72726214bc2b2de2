// The PDU reader: one attempt to read one LDAPMessage from a connection
// into its table's queue, under the connection's read mutex.  Result
// collection and the bind barrier read through here.
#include "ldap_reader.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ber_io.h"
#include "ldap_clock.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_queue.h"
#include "ldap_sasl_layer.h"
#include "ldap_table.h"
#include "ldap_tags.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

// Releases an incomplete partial read (read mutex held).
void drop_partial(LDAPMsgTable *table) {
    LDAPPartialRead *pr = table->mt_partial;
    if (pr == nullptr) return;
    if (pr->pr_msg == nullptr || pr->pr_msg->lm_ber != pr->pr_ber) fber_free(pr->pr_ber);
    free_msg(pr->pr_msg, 0);
    std::free(pr);
    table->mt_partial = nullptr;
}

// What an unsolicited notification (message id 0, extended response) was.
enum class Notification { Disconnection, Advisory, Unreadable };

// Decodes an unsolicited notification and releases it.  A notice of
// disconnection records its code and text for the waiting caller (a notice
// with code 0 records 81: the connection is gone all the same, and one with
// a negative code, which no result can have, 84); an unreadable one records
// 84.  Any other notification is advisory: traced and
// otherwise ignored, so the caller goes on waiting for its own response.
Notification consume_unsolicited(LDAP *ld, LDAPMessage *msg) {
    int code = 0;
    char *matched = nullptr, *text = nullptr, *name = nullptr;
    std::uint32_t rc = fber_scanf(msg->lm_ber, "{iaaa", &code, &matched, &text, &name);
    Notification kind = Notification::Advisory;
    if (rc == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_msg: error in fber_scanf.\n");
        // The caller is told why its wait ended even when the notice is unreadable.
        ldap_record(ld, LDAP_DECODING_ERROR);
        kind = Notification::Unreadable;
    } else if (name != nullptr && std::strcmp(name, LDAP_NOTICE_OF_DISCONNECTION) == 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_msg: %s\n", text != nullptr ? text : "");
        const int recorded = code > 0 ? code : code == 0 ? LDAP_SERVER_DOWN : LDAP_DECODING_ERROR;
        ldap_set_thread_error(ld, recorded, nullptr, text);
        kind = Notification::Disconnection;
    } else {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_msg: unsolicited notification %s (code %d) ignored\n",
                   name != nullptr ? name : "(no name)", code);
    }
    std::free(matched);
    std::free(text);
    std::free(name);
    free_msg(msg, 0);
    return kind;
}

// Every failure of a read attempt: the code recorded, -1 returned.
int fail_read(LDAP *ld, int code) {
    ldap_record(ld, code);
    return -1;
}

// False (traced) when the connection is dead, or (`check_open`) was never
// opened.
bool connection_readable(const LDAPConn *lc, bool check_open) {
    if (ldap_conn_is_dead(lc)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_msg: Socket connection was closed earlier\n");
        return false;
    }
    if (check_open && !ldap_conn_is_connected(lc)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_msg: FATAL ERROR - Socket is not yet created\n");
        return false;
    }
    return true;
}

// While this thread waited for the read mutex, the reader before it may have
// read what row `msgid` waits for; reading now could block for good.  Files
// the queue and answers 1 when the row has something to hand out (or will
// get nothing more), 0 when a read is needed, -1 when the table cannot be
// locked.  Read mutex held (it comes before the table mutex in the lock
// order, README.md).
int row_already_served(LDAPMsgTable *table, int msgid) {
    LDAP_GUARD(table_guard, &table->mt_mutex);
    if (!table_guard.ok()) return -1;
    flush_queue(table);
    LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
    return row == nullptr || row->row_cursor != nullptr ||
                   (msgid != 0 && (!(row->row_flags & LDAP_ROW_IN_USE) || (row->row_flags & LDAP_ROW_ABANDONED)))
               ? 1
               : 0;
}

// The table's partial read, started afresh when there is none: NULL (traced)
// when memory runs out.  Read mutex held.
LDAPPartialRead *partial_read(LDAP *ld, LDAPConn *lc, LDAPMsgTable *table) {
    if (table->mt_partial != nullptr) return table->mt_partial;
    auto *pr = static_cast<LDAPPartialRead *>(ldap_calloc(1, sizeof(LDAPPartialRead)));
    LDAPMessage *msg = pr != nullptr ? ldap_msginit(lc) : nullptr;
    if (msg == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_msg: Failed with memory error\n");
        std::free(pr);
        return nullptr;
    }
    BerElement *ber = ldap_alloc_ber(ld, 1);
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_msg: Failed to alloc memory\n");
        free_msg(msg, 0);
        std::free(pr);
        return nullptr;
    }
    pr->pr_msg = msg;
    pr->pr_ber = ber;
    pr->pr_state = 0;
    table->mt_partial = pr;
    return pr;
}

// The completed partial read as a message holding its element; the table
// has no partial read afterwards.  Read mutex held.
LDAPMessage *take_complete(LDAPMsgTable *table) {
    LDAPPartialRead *pr = table->mt_partial;
    LDAPMessage *msg = pr->pr_msg;
    msg->lm_ber = pr->pr_ber;
    std::free(pr);
    table->mt_partial = nullptr;
    return msg;
}

// Reads the envelope: message id and operation tag into lm_msgid and
// lm_msgtype.  An LDAPMessage is a SEQUENCE starting with the message id;
// anything else (false, traced) means the stream is out of step and cannot
// be resynchronised.
bool read_envelope(LDAPMessage *msg) {
    std::int32_t id = 0;
    std::uint32_t len = 0;
    std::uint32_t tag = LBER_ERROR;
    if (msg->lm_ber->ber_tag == LDAP_TAG_MESSAGE && fber_get_int(msg->lm_ber, &id) != LBER_ERROR)
        tag = fber_peek_tag(msg->lm_ber, &len);
    if (tag == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_msg: malformed LDAPMessage (tag 0x%x), connection dropped\n",
                   static_cast<unsigned>(msg->lm_ber->ber_tag));
        return false;
    }
    msg->lm_msgid = id;
    msg->lm_msgtype = static_cast<int>(tag);
    return true;
}

}  // namespace

int wait_for_message(LDAPConn *lc, BerElement *ber, std::uint32_t *state, struct timeval *timeout) {
    if (lc == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ERROR: wait_for_message() lc == NULL!\n");
        return -1;
    }
    if (ber == nullptr || state == nullptr) return -1;
    const int sd = lc->lc_sb.sb_sd;
    if (ldap_trace_enabled() != 0) {
        sockaddr_storage sa{};
        socklen_t slen = sizeof sa;
        if (getsockname(sd, reinterpret_cast<sockaddr *>(&sa), &slen) != 0) {
            int err = errno;
            LDAP_TRACE(LDAP_TRC_ERR, "ERROR: getsockname() FAILED for sd=%d, errno=%d\n", sd, err);
            LDAP_TRACE(LDAP_TRC_FLOW, "wait_for_message entered for sd=%d, port=ERROR\n", sd);
            LDAP_TRACE(LDAP_TRC_FLOW, "wait_for_message returning -1\n");
            return -1;
        }
        int port = 0;  // a local socket has none
        if (sa.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
        else if (sa.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port);
        LDAP_TRACE(LDAP_TRC_FLOW, "wait_for_message entered for sd=%d, port=%d\n", sd, port);
    }
    // At the start of a PDU with nothing read ahead, a read right away would
    // nearly always find nothing (the response is still on its way): wait
    // first.  Within a PDU, or with bytes at hand, read first.
    bool read_now = *state != 0 || lc->lc_sb.sb_ssl != nullptr || fber_sockbuf_buffered(&lc->lc_sb);
    // A PDU that trickles in takes many waits; together they stay within the
    // time-out.
    LdapDeadline deadline(timeout);
    for (;; read_now = true) {
        if (read_now) {
            int rc = fber_get_next_nb(&lc->lc_sb, ber, state);
            if (rc == -1) return -1;
            if (rc != LBER_WOULD_BLOCK) return 1;
        }
        int sel;
        if (timeout != nullptr && timeout->tv_usec > 999999) {
            LDAP_TRACE(LDAP_TRC_ERR, "wait_for_message: BAD TIMEOUT value received. tv_sec=%ld  tv_usec=%ld \n",
                       static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec));
            // Linux's select() quietly normalises such a value; the wait
            // fails here as select() does where it checks the range.
            errno = EINVAL;
            sel = -1;
        } else {
            sel = fber_select(&lc->lc_sb, deadline.left());
        }
        if (sel == -1) {
            LDAP_TRACE(LDAP_TRC_ERR, "wait_for_message: select 2 failed with socket error: rc=%d, errno=%d\n", sel,
                       errno);
            return -1;
        }
        if (sel == 0) return LDAP_WAIT_TIMEOUT;
    }
}

int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout) { return ldap_get_msg(ld, lc, timeout, -1); }

int ldap_get_msg(LDAP *ld, LDAPConn *lc, struct timeval *timeout, int msgid) {
    if (lc == nullptr || lc->lc_table == nullptr || !connection_readable(lc, true))
        return fail_read(ld, LDAP_SERVER_DOWN);
    LDAP_GUARD(read_guard, &lc->lc_read_mutex);
    if (!read_guard.ok()) return fail_read(ld, LDAP_LOCK_ERROR);
    // Another reader may have lost the connection while this one waited for
    // the mutex; the stream cannot be trusted after that.
    if (!connection_readable(lc, false)) return fail_read(ld, LDAP_SERVER_DOWN);
    LDAPMsgTable *table = lc->lc_table;
    if (msgid >= 0) {
        int served = row_already_served(table, msgid);
        if (served < 0) return fail_read(ld, LDAP_LOCK_ERROR);
        if (served > 0) return 1;
    }
    LDAPPartialRead *pr = partial_read(ld, lc, table);
    if (pr == nullptr) return fail_read(ld, LDAP_NO_MEMORY);

    lc->lc_reader = pthread_self();
    unsigned long failures = ldap_alloc_failures();
    int rc = wait_for_message(lc, pr->pr_ber, &pr->pr_state, timeout);
    int code = LDAP_SUCCESS;      // the failure to report; the connection dies with 81
    bool disconnected = false;    // a notice of disconnection was read
    bool secure_failure = false;  // recorded with the secure layer's reason
    if (rc == 1) {
        LDAPMessage *msg = take_complete(table);
        if (!read_envelope(msg)) {
            free_msg(msg, 0);
            code = LDAP_SERVER_DOWN;
        } else if (msg->lm_msgid == 0 && msg->lm_msgtype == LDAP_RES_EXTENDED) {
            Notification kind = consume_unsolicited(ld, msg);
            if (kind != Notification::Advisory) rc = LDAP_GETMSG_UNSOLICITED;
            // The server closes the connection after its notice; whether or
            // not it does, nothing more may be written on it or read from it.
            if (kind == Notification::Disconnection) disconnected = true;
        } else if (put_msg_in_queue(table, msg) != LDAP_SUCCESS) {
            // The response is lost; the stream itself is still in step.
            free_msg(msg, 0);
            code = LDAP_LOCK_ERROR;
        }
    } else if (rc != LDAP_WAIT_TIMEOUT) {
        drop_partial(table);
        code = LDAP_SERVER_DOWN;
        // A secure layer that failed with a reason: recorded with it (116).
        secure_failure = ldap_ssl_read_failed(ld, &lc->lc_sb) || ldap_sasl_layer_read_failed(ld, &lc->lc_sb);
    }
    // Marked dead before the read mutex is released: the next reader must
    // not start on a stream that is out of step.
    if (code == LDAP_SERVER_DOWN || disconnected) ldap_conn_fail(lc);
    // Tell the server at once; the descriptor itself is closed with the
    // connection (a writer on another thread may still hold it).
    if (disconnected) ::shutdown(lc->lc_sb.sb_sd, SHUT_RDWR);
    lc->lc_reader = 0;
    read_guard.unlock();

    // A PDU whose contents found no memory is lost with the stream: the
    // connection is dead, but what the caller ran out of is memory.
    if (code == LDAP_SERVER_DOWN && rc == -1 && ldap_alloc_failures() != failures) code = LDAP_NO_MEMORY;
    if (code == LDAP_SERVER_DOWN && secure_failure) return -1;
    if (code != LDAP_SUCCESS) return fail_read(ld, code);
    if (rc == LDAP_WAIT_TIMEOUT) {
        ldap_record(ld, LDAP_TIMEOUT);
        return 0;
    }
    return rc;
}
