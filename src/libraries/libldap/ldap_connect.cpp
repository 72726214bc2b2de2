// Server connections: host-list walking, address resolution, bounded
// connects, per-thread connection overrides and connection lookup.
#include "ldap_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_pblock.h"
#include "ldap_sasl_layer.h"
#include "ldap_settings.h"
#include "ldap_socket.h"
#include "ldap_table.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

constexpr char SOURCE_FILE[] = "src/libraries/libldap/ldap_connect.cpp";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copy of the handle's connect time-out (option 70); false when none is set.
bool fetch_connect_timeout(LDAP *ld, struct timeval *out) {
    if (ld == nullptr) return false;
    LDAPSettings settings;
    if (ldap_settings(ld, &settings) != LDAP_SUCCESS || !settings.has_connect_timeout) return false;
    *out = settings.connect_timeout;
    return true;
}

bool bounds(const struct timeval *tv) { return tv != nullptr && (tv->tv_sec > 0 || tv->tv_usec > 0); }

// The bound of each connect: the shorter of option 70 and `limit` (a zero
// or absent limit bounds nothing), in *out; NULL when neither bounds.
const struct timeval *connect_bound(LDAP *ld, const struct timeval *limit, struct timeval *out) {
    const bool own = fetch_connect_timeout(ld, out);
    if (!bounds(limit)) return own ? out : nullptr;
    if (!own || timercmp(limit, out, <)) *out = *limit;
    return out;
}

// Remembers the host-list entry a connection's socket was opened for.
void remember_host(LDAPConn *lc, const char *host) {
    // The old name is freed first because a connection can go through several host-list entries;
    // the last one whose socket opened is kept. A failed copy leaves NULL and does not fail the
    // connection.
    std::free(lc->lc_conn_host);
    lc->lc_conn_host = host != nullptr ? ldap_strdup(host) : nullptr;
}

// Keeps a copy of the connected peer's address for later reuse checks.
void remember_peer(Sockbuf *sb, const struct sockaddr *addr, socklen_t len) {
    std::free(sb->sb_addr);
    sb->sb_addr = ldap_malloc(len);
    // The length stays 0 until the bytes are copied, so a failed allocation leaves a NULL address
    // with length 0 and never a length without an address. The connection itself goes on.
    sb->sb_addrlen = 0;
    if (sb->sb_addr != nullptr) {
        std::memcpy(sb->sb_addr, addr, len);
        sb->sb_addrlen = len;
    }
}

int connect_local(Sockbuf *sb, const char *path, const struct timeval *timeout) {
    std::size_t len = std::strlen(path);
    // The memcpy below has no bound of its own, so this check is what keeps the path inside
    // sun_path.
    if (len > LDAP_UNIX_PATH_MAX) {
        LDAP_TRACE(LDAP_TRC_ERR, "open_connection: socket path too long (%zu bytes)\n", len);
        return LDAP_CONNECT_ERROR;
    }
    int sd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sd < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Connect_to_host:Return code from socket call s=%i, errno=%i\n", sd, errno);
        return LDAP_CONNECT_ERROR;
    }
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path, len);
    // The length covers the family field, the path and its terminating NUL, which the memset
    // supplied. For "/tmp/s" that is the offset of sun_path plus 6 plus 1.
    socklen_t alen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + 1);
    if (wkd_connect(sd, reinterpret_cast<struct sockaddr *>(&sun), alen, timeout) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "open_connection: [2]connect failed %d\n", errno);
        close(sd);
        return LDAP_CONNECT_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_CONN, "open_connect: connect successful\n");
    sb->sb_sd = sd;
    remember_peer(sb, reinterpret_cast<struct sockaddr *>(&sun), alen);
    return LDAP_SUCCESS;
}

// Splits one host-list entry (NUL-terminated, modified in place) into host
// and port.  IPv6 addresses hold two or more ':' and may be bracketed; a
// bracketed one may carry its own port after "]:" (what server location
// writes for an IPv6 server), otherwise they use the connection's port.
void split_entry(char *entry, int default_port, char **host, int *port) {
    *host = entry;
    *port = default_port;
    char *first = std::strchr(entry, ':');
    if (first != nullptr && std::strchr(first + 1, ':') != nullptr) {
        char *close = std::strchr(entry, ']');
        char *open = std::strchr(entry, '[');
        if (close != nullptr) {
            *close = '\0';
            if (open != nullptr && close[1] == ':' && close[2] >= '0' && close[2] <= '9')
                *port = static_cast<int>(static_cast<unsigned short>(std::strtol(close + 2, nullptr, 10)));
        }
        if (open != nullptr) *host = open + 1;
        return;
    }
    if (first != nullptr) {
        *first = '\0';
        *port = static_cast<int>(static_cast<unsigned short>(std::strtol(first + 1, nullptr, 10)));
    }
}

}  // namespace

// The current flags are read first and only O_NONBLOCK is added, so other status flags survive.
// The result is 0 or the errno value, saved before tracing can change it.
int ldap_set_socket_nonblocking(int sd) {
    int flags = fcntl(sd, F_GETFL, 0);
    if (flags < 0 || fcntl(sd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int err = errno;
        LDAP_TRACE(LDAP_TRC_ERR, "set_socket_nb_sd: failed to set socket non-blocking, errno=%d\n", err);
        return err;
    }
    return 0;
}

int ldap_set_socket_blocking(int sd) {
    int flags = fcntl(sd, F_GETFL, 0);
    if (flags < 0 || fcntl(sd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        int err = errno;
        LDAP_TRACE(LDAP_TRC_ERR, "set_socket_blocking_sd: failed to set socket blocking, errno=%d\n", err);
        return err;
    }
    return 0;
}

// Can be called again on the same Sockbuf: the descriptor becomes -1 and the address NULL, so a
// second call closes nothing. The shutdown ends the stream for both directions even if a duplicate
// of the descriptor is still open, which close alone would not do.
void ldap_close_socket(Sockbuf *sb) {
    if (sb == nullptr) return;
    if (sb->sb_sd >= 0) {
        shutdown(sb->sb_sd, SHUT_RDWR);
        close(sb->sb_sd);
    }
    sb->sb_sd = -1;
    std::free(sb->sb_addr);
    sb->sb_addr = nullptr;
    sb->sb_addrlen = 0;
    fber_sockbuf_release(sb);  // bytes read ahead belong to the closed stream
}

// Returns 0 or -1 with errno set, like connect. With a time-out the socket is made non-blocking
// for the attempt and switched back afterwards, so callers get a blocking socket and must set
// O_NONBLOCK themselves if they need it.
int wkd_connect(int sd, const struct sockaddr *address, socklen_t length, const struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_CONN, "wkd_connect: socket(%d), address(%p), address_len(%d), connect_to(%p)\n", sd,
               static_cast<const void *>(address), static_cast<int>(length), static_cast<const void *>(timeout));
    if (timeout == nullptr) return connect(sd, address, length);

    if (ldap_set_socket_nonblocking(sd) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "wkd_connect: failed to set socket to non blocking\n");
        return -1;
    }
    int result;
    int rc = connect(sd, address, length);
    // EINPROGRESS means that the connect goes on in the background and is waited for here.
    // Immediate success, or another error, such as a refusal on a local socket, takes the else
    // branch with connect's own result.
    if (rc < 0 && errno == EINPROGRESS) {
        LDAP_TRACE(LDAP_TRC_CONN, "wkd_connect - connect rc = %d\n", rc);
        int ready = ldap_wait_socket(sd, POLLOUT, timeout);
        if (ready < 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "Error - wkd_connect: select failed errno %d\n", errno);
            result = -1;
        } else if (ready == 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "wkd_connect: select timed out\n");
            errno = ETIMEDOUT;
            result = -1;
        } else {
            LDAP_TRACE(LDAP_TRC_CONN, "wkd_connect: select rc=%d\n", ready);
            // A writable socket only shows that the attempt is over, not that it worked. SO_ERROR
            // holds the outcome: 0 is a connection, while a value such as ECONNREFUSED is copied
            // to errno so that the caller sees what a blocking connect would report.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (getsockopt(sd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
                LDAP_TRACE(LDAP_TRC_ERR, "wkd_connect: getsockopt FAILED errno=%d\n", errno);
                result = -1;
            } else {
                LDAP_TRACE(LDAP_TRC_CONN, "wkd_connect: so_error=%d\n", so_error);
                result = so_error == 0 ? 0 : -1;
                if (so_error != 0) errno = so_error;
            }
        }
    } else {
        LDAP_TRACE(LDAP_TRC_CONN, "Connect returned rc=%d\n", rc);
        result = rc;
    }
    // The fcntl calls and traces in the switch back can overwrite errno, which callers read after
    // a failure.
    int saved = errno;
    ldap_set_socket_blocking(sd);
    errno = saved;
    return result;
}

// On success *result is a list that the caller must release with freeaddrinfo; on failure it is
// NULL if result itself was given. A NULL host is passed on to getaddrinfo as NULL, not as an
// empty name.
int vrb_getaddrinfo(const char *host, int port, struct addrinfo **result) {
    LDAP_TRACE(LDAP_TRC_CONN, "vrb_getaddrinfo: host(%s), port(%d), res(%p)\n", host != nullptr ? host : "NULL", port,
               static_cast<void *>(result));
    if (result == nullptr) return LDAP_PARAM_ERROR;
    *result = nullptr;
    char hostbuf[LDAP_HOSTNAME_BUF];
    std::memset(hostbuf, 0, sizeof hostbuf);
    if (host != nullptr) {
        std::size_t len = std::strlen(host);
        // A name that would fill the buffer completely is refused too, so at least one zero byte
        // from the memset remains as terminator.
        if (len >= sizeof hostbuf) {
            LDAP_TRACE(LDAP_TRC_ERR, "vrb_getaddrinfo: host name too long (%zu bytes)\n", len);
            return LDAP_PARAM_ERROR;
        }
        std::memcpy(hostbuf, host, len);
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    // A scoped IPv6 address ("fe80::1%eth0").
    if (host != nullptr && std::strchr(hostbuf, '%') != nullptr) hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG;
    char service[20];
    std::snprintf(service, sizeof service, "%d", port);

    // The resolver may read the environment, which the library guards with this mutex.
    LDAP_SYSCALL_GUARD(guard);
    if (!guard.ok()) {
        LDAP_TRACE(LDAP_TRC_ERR, "vrb_getaddrinfo: Failed to lock.\n");
        return LDAP_LOCK_ERROR;
    }
    int rc = getaddrinfo(host != nullptr ? hostbuf : nullptr, service, &hints, result);
    // The mutex is needed only around the resolver call; releasing it here keeps tracing and error
    // mapping outside it.
    guard.unlock();
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "getaddrinfo failed. \n");
        *result = nullptr;
        // Running out of memory is kept apart from a name that does not resolve. getaddrinfo
        // reports most failures through its return value, so errno is set here for callers that
        // look at it.
        if (rc == EAI_MEMORY) return LDAP_NO_MEMORY;
        errno = EHOSTUNREACH;
        return LDAP_SERVER_DOWN;
    }
    LDAP_TRACE(LDAP_TRC_CONN, "vrb_getaddrinfo: rc=%d\n", rc);
    return LDAP_SUCCESS;
}

// Tries the resolved addresses in order until one connects. The time-out applies to each attempt,
// not to the whole call: with 5 s and three silent addresses it can take 15 s. After failures on
// all of them, the code is that of the last attempt.
int open_connection(Sockbuf *sb, const char *host, int port, const struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_CONN, "open_connection: entered sb(%p) host(%s) port(%d)\n", static_cast<void *>(sb),
               host != nullptr ? host : "NULL", port);
    if (host == nullptr || sb == nullptr) return LDAP_SERVER_DOWN;
    // Cleared before anything can fail, because the early returns below, and those in
    // connect_local, leave the field untouched.
    sb->sb_sd = -1;
    if (host[0] == '/') return connect_local(sb, host, timeout);

    struct addrinfo *list = nullptr;
    int rc = vrb_getaddrinfo(host, port, &list);
    if (rc != LDAP_SUCCESS) return rc;

    rc = LDAP_SERVER_DOWN;  // an empty address list
    int sd = -1;
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        sd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (sd < 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "Connect_to_host:Return code from socket call s=%i, errno=%i\n", sd, errno);
            rc = LDAP_CONNECT_ERROR;
            continue;
        }
        // Keep-alive and no-delay are improvements, not requirements: if setting them fails, this
        // is traced and the connect goes ahead.
        int on = 1;
        if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "connect_to_host: setsockopt failed. errno = %d\n", errno);
        // A request is one small write: without this, one written right after
        // a TLS 1.3 handshake waits for the server's delayed ACK.
        if ((ai->ai_family == AF_INET || ai->ai_family == AF_INET6) &&
            setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "connect_to_host: setsockopt(TCP_NODELAY) failed. errno = %d\n", errno);
        if (wkd_connect(sd, ai->ai_addr, ai->ai_addrlen, timeout) == 0) {
            LDAP_TRACE(LDAP_TRC_CONN, "open_connect: connect successful\n");
            remember_peer(sb, ai->ai_addr, ai->ai_addrlen);
            rc = LDAP_SUCCESS;
            break;
        }
        LDAP_TRACE(LDAP_TRC_ERR, "open_connection: [2]connect failed %d\n", errno);
        close(sd);
        // The descriptor was just closed and its number may be reused by another thread, so it
        // must not reach sb_sd after the loop.
        sd = -1;
        rc = LDAP_SERVER_DOWN;
    }
    sb->sb_sd = sd;
    freeaddrinfo(list);
    // The local port is wanted for the trace only, so the extra system call is skipped when
    // tracing is off.
    if (ldap_trace_enabled() && sd >= 0) {
        int lport = ldap_local_port(sd);
        if (lport < 0) {
            LDAP_TRACE(LDAP_TRC_CONN, "ERROR: getsockname() FAILED for sd=%d, errno=%d\n", sd, errno);
            LDAP_TRACE(LDAP_TRC_CONN, "open_connection: sd=%d, port=ERROR\n", sd);
        } else {
            LDAP_TRACE(LDAP_TRC_CONN, "open_connection: sd=%d, port=%d\n", sd, lport);
        }
    }
    LDAP_TRACE(LDAP_TRC_CONN, "open_connection: returning rc=%d\n", rc);
    return rc;
}

int open_ldap_connection(LDAP *ld, LDAPConn *lc, const struct timeval *limit) {
    LDAP_TRACE(LDAP_TRC_CONN, "open_ldap_connection: ld(%p), lc(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(lc));
    if (lc == nullptr) return LDAP_PARAM_ERROR;
    if (lc->lc_host == nullptr) return LDAP_SERVER_DOWN;
    char *hosts = ldap_strdup(lc->lc_host);
    if (hosts == nullptr) return LDAP_NO_MEMORY;
    struct timeval tv;
    const struct timeval *timeout = connect_bound(ld, limit, &tv);
    const int secure = ld != nullptr && ld->ld_ssl == 1;

    int rc = LDAP_SERVER_DOWN;  // an empty host list
    char *p = hosts;
    for (;;) {
        while (is_blank(*p)) ++p;
        if (*p == '\0') break;
        char *entry = p;
        while (*p != '\0' && !is_blank(*p)) ++p;
        if (*p != '\0') *p++ = '\0';

        char *host;
        int port;
        split_entry(entry, static_cast<int>(static_cast<unsigned short>(lc->lc_port)), &host, &port);
        rc = open_connection(&lc->lc_sb, host, port, timeout);
        if (rc != LDAP_SUCCESS) continue;
        remember_host(lc, host);

        if (secure) {
            LDAP_TRACE(LDAP_TRC_CONN, "open_ldap_connection: SSL In use! setting nonBlocking mode\n");
            ldap_set_socket_nonblocking(lc->lc_sb.sb_sd);
            rc = open_ssl_connection(ld, &lc->lc_sb, host);
            if (rc != LDAP_SUCCESS) {
                LDAP_TRACE(LDAP_TRC_ERR, "open_ldap_connection: open_ssl_connection failed with rc=%d\n", rc);
                ldap_close_socket(&lc->lc_sb);
                ldap_conn_set_connected(lc, false);
                continue;
            }
        }
        rc = ldap_set_socket_nonblocking(lc->lc_sb.sb_sd);
        if (rc == 0) {
            ldap_conn_set_connected(lc, true);
            break;
        }
        if (secure) ssl_close_direct(&lc->lc_sb);
        ldap_close_socket(&lc->lc_sb);
        ldap_conn_set_connected(lc, false);
    }
    std::free(hosts);
    return rc;
}

// ---- Connection records ------------------------------------------------------

LDAPConn *ldap_lc_init(const char *host, int port, int rows) {
    auto *lc = static_cast<LDAPConn *>(ldap_calloc(1, sizeof(LDAPConn)));
    if (lc == nullptr) return nullptr;
    lc->lc_sb.sb_sd = -1;
    lc->lc_table = ldap_msg_table_init(rows);
    if (lc->lc_table == nullptr) {
        free(lc);
        return nullptr;
    }
    lc->lc_table->mt_conn = lc;
    lc->lc_host = ldap_strdup(host != nullptr ? host : "localhost");
    lc->lc_port = port;
    lc->lc_dead = 0;
    if (lc->lc_host == nullptr) {
        ldap_msg_table_free(lc->lc_table);
        free(lc);
        return nullptr;
    }

    ldap_mutex_t *made[3] = {};
    int count = 0;
    int rc = LDAP_MUTEX_INIT(&lc->lc_read_mutex);
    if (rc == 0) {
        made[count++] = &lc->lc_read_mutex;
        rc = LDAP_MUTEX_INIT(&lc->lc_write_mutex);
    }
    if (rc == 0) {
        made[count++] = &lc->lc_write_mutex;
        rc = ldap_mutex_init_untraced(&lc->lc_mutex);
    }
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_lc_init: failed to initialize mutex rc = %d - File %s line %d\n", rc,
                   SOURCE_FILE, __LINE__);
        for (int i = 0; i < count; ++i) pthread_mutex_destroy(made[i]);
        ldap_msg_table_free(lc->lc_table);
        free(lc->lc_host);
        free(lc);
        return nullptr;
    }
    return lc;
}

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
    ldap_destroy_mutex(&lc->lc_read_mutex, SOURCE_FILE, __LINE__);
    ldap_destroy_mutex(&lc->lc_write_mutex, SOURCE_FILE, __LINE__);
    ldap_destroy_mutex(&lc->lc_mutex, SOURCE_FILE, __LINE__);
    lc->lc_host = nullptr;
    lc->lc_table = nullptr;
    lc->lc_next = nullptr;
    free(lc);
}

// ---- Which connection an operation uses ------------------------------------

// ld_thread_conns is tested without its mutex (most handles never have an
// override), so its head is loaded and stored atomically.
LDAPConn *get_default_connection(LDAP *ld) {
    if (ld == nullptr) return nullptr;
    // ldap_set_thread_connection adds entries for the calling thread only, so a thread that finds
    // the list empty has no override of its own and can skip the mutex. This test does not follow
    // the pointer; the nodes are read under the lock.
    if (__atomic_load_n(&ld->ld_thread_conns, __ATOMIC_ACQUIRE) == nullptr) return ld->ld_defconn;
    LDAP_GUARD(guard, &ld->ld_thread_conn_mutex);
    if (!guard.ok()) {
        LDAP_TRACE(LDAP_TRC_ERR, "get_default_connection: FATAL ERRRO  - Unable to get lock at File %s, Line %d\n",
                   "src/libraries/libldap/ldap_connect.cpp", __LINE__);
        return nullptr;
    }
    pthread_t self = pthread_self();
    for (LDAPThreadConn *tc = ld->ld_thread_conns; tc != nullptr; tc = tc->next)
        if (pthread_equal(tc->thread, self)) return tc->conn;
    return ld->ld_defconn;
}

int ldap_set_thread_connection(LDAP *ld, LDAPConn *lc) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    LDAP_GUARD(guard, &ld->ld_thread_conn_mutex);
    if (!guard.ok()) {
        ldap_record(ld, LDAP_LOCK_ERROR);
        return LDAP_LOCK_ERROR;
    }
    pthread_t self = pthread_self();
    LDAPThreadConn *prev = nullptr;
    LDAPThreadConn *tc = ld->ld_thread_conns;
    while (tc != nullptr && !pthread_equal(tc->thread, self)) {
        prev = tc;
        tc = tc->next;
    }
    if (lc != nullptr) {
        if (tc != nullptr) {
            tc->conn = lc;
            return LDAP_SUCCESS;
        }
        tc = static_cast<LDAPThreadConn *>(ldap_calloc(1, sizeof *tc));
        if (tc == nullptr) {
            guard.unlock();  // the error mutex comes before this one (lock table)
            ldap_record(ld, LDAP_NO_MEMORY);
            return LDAP_NO_MEMORY;
        }
        tc->thread = self;
        tc->conn = lc;
        tc->next = ld->ld_thread_conns;
        __atomic_store_n(&ld->ld_thread_conns, tc, __ATOMIC_RELEASE);
        return LDAP_SUCCESS;
    }
    if (tc != nullptr) {
        if (prev != nullptr)
            prev->next = tc->next;
        else
            __atomic_store_n(&ld->ld_thread_conns, tc->next, __ATOMIC_RELEASE);
        std::free(tc);
    }
    return LDAP_SUCCESS;
}

// ---- Finding connections to other servers ------------------------------------

bool ldap_conn_peer_closed(const LDAPConn *lc) {
    if (lc == nullptr || !ldap_conn_is_connected(lc)) return false;
    const int sd = lc->lc_sb.sb_sd;
    if (sd < 0) return false;
    struct pollfd pfd {
        sd, static_cast<short>(POLLIN | POLLRDHUP), 0
    };
    if (poll(&pfd, 1, 0) <= 0) return false;
    if (pfd.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) return true;
    // Readable without a hang-up seen: a peek (nothing is taken) tells an
    // end of stream from data a reader is due.
    char c;
    return (pfd.revents & POLLIN) && recv(sd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

namespace {

// A row of a table given up with its connection, and the parent row it
// served (NULL table: none).
struct GivenUpRow {
    int msgid;
    LDAPMsgTable *parent_table;
    int parent_msgid;
};

// True when `table` is the table of one of ld's connections.
bool table_of_handle(LDAP *ld, const LDAPMsgTable *table) LDAP_REQUIRES(ld->ld_conn_mutex) {
    for (LDAPConn *lc = ld->ld_servers; lc != nullptr; lc = lc->lc_next)
        if (lc->lc_table == table) return true;
    return false;
}

// A parent row whose follow-up was given up: the link to it goes, and a
// parent nobody waits for either (flagged to go with its final response,
// which is in) goes as well.
void cut_parent_link(LDAP *ld, const LDAPMsgTable *child_table, const GivenUpRow &r) LDAP_REQUIRES(ld->ld_conn_mutex) {
    if (r.parent_table == nullptr || r.parent_table == child_table || !table_of_handle(ld, r.parent_table)) return;
    LDAP_GUARD(guard, &r.parent_table->mt_mutex);
    if (!guard.ok()) return;
    LDAPMsgRow *prow = ldap_msg_table_stored_row(r.parent_table, static_cast<unsigned>(r.parent_msgid));
    if (prow == nullptr || !(prow->row_flags & LDAP_ROW_IN_USE) || prow->row_child == nullptr ||
        prow->row_child->lk_table != child_table || prow->row_child->lk_msgid != r.msgid)
        return;
    std::free(prow->row_child);
    prow->row_child = nullptr;
    const int gone = LDAP_ROW_FINAL | LDAP_ROW_RELEASE_ON_FINAL;
    if ((prow->row_flags & gone) == gone) ldap_msg_table_release_msgid_direct(r.parent_table, r.parent_msgid);
}

// The end of an unheld connection that is dead or whose peer has closed:
// when every row left in its table belongs to a request whose caller gave
// up waiting (LDAP_ROW_RELEASE_ON_FINAL; no response will come now), the
// connection is marked dead, those rows are released and the connection
// can go (true).  Rows a caller still collects keep it: that caller's next
// read fails, releases its row, and a later pass frees the connection.
bool give_up_dead(LDAP *ld, LDAPConn *lc) LDAP_REQUIRES(ld->ld_conn_mutex) {
    LDAPMsgTable *table = lc->lc_table;
    if (table == nullptr) return true;
    GivenUpRow *rows = nullptr;
    std::size_t n = 0;
    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) return false;
        const unsigned in_use = table->mt_size - table->mt_free_rows;
        if (in_use > 0) {
            rows = static_cast<GivenUpRow *>(ldap_calloc(in_use, sizeof(GivenUpRow)));
            if (rows == nullptr) return false;
            for (unsigned id = 1; id < table->mt_size && n < in_use; ++id) {
                LDAPMsgRow *row = ldap_msg_table_stored_row(table, id);
                if (row == nullptr || !(row->row_flags & LDAP_ROW_IN_USE)) continue;
                // A retired row (a timed-out follow-up, abandoned) waits only
                // for the server to show it read the abandon: on a dead
                // connection nothing more comes, so it goes with the rest.
                if (row->row_flags & LDAP_ROW_RETIRED) continue;
                if (!(row->row_flags & LDAP_ROW_RELEASE_ON_FINAL)) {
                    std::free(rows);
                    return false;  // somebody still waits for this one
                }
                rows[n++] = {static_cast<int>(id), row->row_parent != nullptr ? row->row_parent->lk_table : nullptr,
                             row->row_parent != nullptr ? row->row_parent->lk_msgid : 0};
            }
        }
    }
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_release_connection: lc(%p) is dead, %zu abandoned request(s) released\n",
               static_cast<void *>(lc), n);
    ldap_conn_fail(lc);
    // Parents first, so that no link leads into the table once it goes.
    for (std::size_t i = 0; i < n; ++i) cut_parent_link(ld, table, rows[i]);
    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (guard.ok()) {
            for (std::size_t i = 0; i < n; ++i) ldap_msg_table_release_msgid_direct(table, rows[i].msgid);
            ldap_msg_table_release_retired(table);
        }
    }
    std::free(rows);
    LDAP_GUARD(guard, &table->mt_mutex);
    return guard.ok() && table->mt_free_rows == table->mt_size;
}

bool table_empty(LDAPConn *lc) {
    if (lc->lc_table == nullptr) return true;
    LDAP_GUARD(guard, &lc->lc_table->mt_mutex);
    return guard.ok() && lc->lc_table->mt_free_rows == lc->lc_table->mt_size;
}

// Whether an unheld referral connection goes now: a dead one (or one whose
// peer closed) once its rows are given up; a live idle one when `idle_goes`.
bool connection_goes(LDAP *ld, LDAPConn *lc, bool idle_goes) LDAP_REQUIRES(ld->ld_conn_mutex) {
    if (lc == ld->ld_defconn || lc->lc_holds > 0) return false;
    if (ldap_conn_is_dead(lc) || ldap_conn_peer_closed(lc)) return give_up_dead(ld, lc);
    return idle_goes && table_empty(lc);
}

// Unlinks `lc` (the link that points at it) and puts it on `freed`.
void unlink_onto(LDAPConn **link, LDAPConn **freed) {
    LDAPConn *lc = *link;
    *link = lc->lc_next;
    lc->lc_next = *freed;
    *freed = lc;
}

void free_list(LDAPConn *lc) {
    while (lc != nullptr) {
        LDAPConn *next = lc->lc_next;
        lc->lc_next = nullptr;
        ldap_lc_free(lc);
        lc = next;
    }
}

// Same first address, in length and bytes.
bool same_first_address(const struct addrinfo *a, const struct addrinfo *b) {
    // The socket address includes the port, so equal hosts on different ports differ. Only the
    // heads of the lists are compared: a host resolving to A then B does not match one resolving
    // to B then A.
    return a != nullptr && b != nullptr && a->ai_addrlen == b->ai_addrlen &&
           std::memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen) == 0;
}

// Resolved addresses, released however the lookup ends.
struct AddrList {
    struct addrinfo *ai = nullptr;
    AddrList() = default;
    AddrList(const AddrList &) = delete;
    AddrList &operator=(const AddrList &) = delete;
    ~AddrList() { reset(); }
    void reset() {
        if (ai != nullptr) freeaddrinfo(ai);
        ai = nullptr;
    }
};

// The first connection of ld_servers for host/port that may be handed out,
// held for the caller; unheld dead ones met on the way go onto `freed`.
LDAPConn *match_connection(LDAP *ld, const char *host, int port, int include_default, LDAPConn **freed)
    LDAP_REQUIRES(ld->ld_conn_mutex) {
    AddrList wanted;
    bool wanted_resolved = false;
    for (LDAPConn **link = &ld->ld_servers; *link != nullptr;) {
        LDAPConn *lc = *link;
        if (lc == ld->ld_defconn) {
            link = &lc->lc_next;
            if (include_default != 1 || lc->lc_port != port || lc->lc_host == nullptr) continue;
        } else if (connection_goes(ld, lc, false)) {
            unlink_onto(link, freed);
            continue;
        } else {
            link = &lc->lc_next;
            // A dead connection is never reopened, and one whose peer has
            // closed answers nothing more: a new one is made instead.
            if (lc->lc_port != port || lc->lc_host == nullptr || ldap_conn_is_dead(lc) || ldap_conn_peer_closed(lc))
                continue;
        }
        bool same = std::strcmp(lc->lc_host, host) == 0;
        if (!same) {
            if (!wanted_resolved) {
                wanted_resolved = true;
                // A name that does not resolve leaves wanted.ai NULL: no address match.
                (void)vrb_getaddrinfo(host, port, &wanted.ai);
            }
            if (wanted.ai == nullptr) continue;
            AddrList have;
            same = vrb_getaddrinfo(lc->lc_host, lc->lc_port, &have.ai) == LDAP_SUCCESS &&
                   same_first_address(have.ai, wanted.ai);
            if (same) LDAP_TRACE(LDAP_TRC_CONN, "ldap_find_connection: %s matches %s by address\n", lc->lc_host, host);
        }
        if (!same) continue;
        if (lc != ld->ld_defconn) ++lc->lc_holds;
        return lc;
    }
    return nullptr;
}

// Drops a hold (ld_conn_mutex held); the connection goes when `goes` says
// so.  The default connection and connections of other handles are left
// alone.
void drop_hold(LDAP *ld, LDAPConn *lc, bool idle_goes, bool held = true) {
    if (ld == nullptr || lc == nullptr || lc == ld->ld_defconn) return;
    LDAPConn *freed = nullptr;
    {
        LDAP_GUARD(guard, &ld->ld_conn_mutex);
        if (!guard.ok()) {
            ldap_record(ld, LDAP_LOCK_ERROR);
            return;
        }
        LDAPConn **link = &ld->ld_servers;
        while (*link != nullptr && *link != lc) link = &(*link)->lc_next;
        if (*link == nullptr) return;  // not one of ours: leave it alone
        if (held && lc->lc_holds > 0) --lc->lc_holds;
        if (connection_goes(ld, lc, idle_goes)) {
            unlink_onto(link, &freed);
        } else if (lc->lc_holds == 0 && idle_goes) {
            LDAP_TRACE(LDAP_TRC_CONN, "ldap_release_connection: lc(%p) still has requests, kept\n",
                       static_cast<void *>(lc));
        }
    }
    free_list(freed);
}

}  // namespace

LDAPConn *ldap_find_connection(LDAP *ld, const char *host, int port, int create, int *rc, int include_default,
                               const struct timeval *timeout) {
    int dummy;
    if (rc == nullptr) rc = &dummy;
    *rc = LDAP_SUCCESS;
    if (ld == nullptr) {
        *rc = LDAP_PARAM_ERROR;
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_find_connection: ld(%p) host(%s) port(%d) create(%d)\n", static_cast<void *>(ld),
               host != nullptr ? host : "NULL", port, create);
    if (host == nullptr) return ld->ld_defconn;
    if (port == -1 || port == -2)
        port = (ld->ld_defconn != nullptr && ld->ld_defconn->lc_sb.sb_ssl != nullptr) ? LDAPS_PORT : LDAP_PORT;

    LDAPConn *freed = nullptr;
    LDAPConn *found = nullptr;
    {
        LDAP_GUARD(guard, &ld->ld_conn_mutex);
        if (!guard.ok()) {
            *rc = LDAP_LOCK_ERROR;
            ldap_record(ld, LDAP_LOCK_ERROR);
            return nullptr;
        }
        found = match_connection(ld, host, port, include_default, &freed);
    }
    free_list(freed);
    if (found != nullptr || create != 1) return found;

    // The connect runs without ld_conn_mutex, so other threads' operations
    // go on meanwhile; the new connection is nobody else's until linked.
    LDAPConn *lc = ldap_lc_init(host, port, LDAP_REFERRAL_TBL_ROWS);
    if (lc == nullptr) {
        *rc = LDAP_NO_MEMORY;
        ldap_record(ld, LDAP_NO_MEMORY);
        return nullptr;
    }
    lc->lc_ld = ld;
    int orc = open_ldap_connection(ld, lc, timeout);
    if (orc != LDAP_SUCCESS) {
        *rc = orc;
        ldap_lc_free(lc);
        return nullptr;
    }
    freed = nullptr;
    {
        LDAP_GUARD(guard, &ld->ld_conn_mutex);
        if (!guard.ok()) {
            *rc = LDAP_LOCK_ERROR;
            ldap_record(ld, LDAP_LOCK_ERROR);
            ldap_lc_free(lc);
            return nullptr;
        }
        // Another thread may have opened one to the same server meanwhile:
        // theirs is shared and ours goes.
        found = match_connection(ld, host, port, include_default, &freed);
        if (found == nullptr) {
            LDAPConn **tail = &ld->ld_servers;
            while (*tail != nullptr) tail = &(*tail)->lc_next;
            lc->lc_next = nullptr;
            lc->lc_holds = 1;
            *tail = lc;
            found = lc;
            lc = nullptr;
        }
    }
    free_list(freed);
    if (lc != nullptr) ldap_lc_free(lc);
    return found;
}

void ldap_release_connection(LDAP *ld, LDAPConn *lc) { drop_hold(ld, lc, true); }

void ldap_keep_connection(LDAP *ld, LDAPConn *lc) { drop_hold(ld, lc, false); }

void ldap_reclaim_connection(LDAP *ld, LDAPConn *lc) { drop_hold(ld, lc, false, false); }

// Returns the port in host byte order, 0 for a socket family without ports, or -1 with errno from
// getsockname.
int ldap_local_port(int sd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(sd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<struct sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_port);
    return 0;  // local sockets have no port
}

void ldap_conn_fail(LDAPConn *lc) {
    if (lc == nullptr) return;
    // Marked dead before the waiters are woken, so that a woken thread finds the new state instead
    // of going back to wait. From then on ldap_find_connection passes over it, unless it is the
    // default connection.
    ldap_conn_mark_dead(lc);
    ldap_msg_table_wake_waiters(lc->lc_table);
}
