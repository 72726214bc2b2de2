// Server connections: opening a connection from its host list, choosing the
// connection an operation uses, finding or creating connections for other
// servers, and the socket helpers the request and result code share.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "ldap_int.h"

// Longest path of a local (Unix-domain) socket entry, in bytes.
inline constexpr std::size_t LDAP_UNIX_PATH_MAX = 107;
// Host names handed to the resolver are shorter than this.
inline constexpr std::size_t LDAP_HOSTNAME_BUF = 512;
// Highest descriptor a wait on one socket is guaranteed to handle.
inline constexpr int LDAP_MAX_WAIT_SD = 65471;

// Opens `lc` by trying its host list entry by entry (secure handshake for a
// secure handle).  Each connect is bounded by the handle's connect time-out
// (option 70) and by `limit` when given, whichever is shorter.  0 with
// lc_connected 1, else the code of the last attempt.  Called with lc's write
// mutex held, or on a connection no other thread can reach yet.
[[nodiscard]] int open_ldap_connection(LDAP *ld, LDAPConn *lc, const struct timeval *limit = nullptr);

// Connects to one host (name, IPv4 or IPv6 address, or "/path" of a local
// socket).  Stores the descriptor in sb->sb_sd (-1 after a failure) and the
// connected peer address in sb_addr.  0, 81, 91, 89, 90 or 129.
[[nodiscard]] int open_connection(Sockbuf *sb, const char *host, int port, const struct timeval *timeout);

// getaddrinfo under the system-call mutex: 0 with *result set (release with
// freeaddrinfo), 81 (errno EHOSTUNREACH), 89 for a host of 512 bytes or more,
// 90 or 129.
[[nodiscard]] int vrb_getaddrinfo(const char *host, int port, struct addrinfo **result);

// connect(), bounded by `timeout` when it is not NULL.  0 or -1; the socket
// is left in blocking mode.
[[nodiscard]] int wkd_connect(int sd, const struct sockaddr *address, socklen_t length, const struct timeval *timeout);

// The connection the calling thread's operations use: its override, else
// ld_defconn.  NULL when the override list cannot be locked.
LDAPConn *get_default_connection(LDAP *ld);
// Installs or replaces (lc != NULL) or removes (lc == NULL) the calling
// thread's override.  0, 90 or 129 (recorded).
int ldap_set_thread_connection(LDAP *ld, LDAPConn *lc);

// A connection of `ld` to the same server as host/port (-1 or -2: the
// default port), or a new one opened and appended when `create` is 1.  The
// caller holds what it gets (the default connection excepted, which lives as
// long as the handle) and gives it back with ldap_release_connection or
// ldap_keep_connection, exactly once.  Connections that are dead or whose
// peer has closed are never handed out; unheld ones whose rows nobody waits
// for are released on the way.  A new connection is opened without
// ld_conn_mutex, each connect bounded by `timeout` (NULL or zero: only by
// option 70).  NULL with *rc set when none is found or the new one cannot be
// opened.
LDAPConn *ldap_find_connection(LDAP *ld, const char *host, int port, int create, int *rc, int include_default,
                               const struct timeval *timeout = nullptr);
// Drops the caller's hold.  A connection nobody holds any more is unlinked
// from ld_servers and released when its table has no id in use, or when it
// is dead (or its peer closed) and its remaining rows are only those of
// requests whose callers gave up waiting, which are released with it.
void ldap_release_connection(LDAP *ld, LDAPConn *lc);
// Drops the caller's hold and keeps a live connection for later follow-ups;
// a dead one is treated as by ldap_release_connection.
void ldap_keep_connection(LDAP *ld, LDAPConn *lc);

// Releases a dead connection that nobody holds (as ldap_release_connection
// would) without dropping a hold: for a thread that reached it through its
// own row's child link, which needs no hold.  A live or held one is left.
void ldap_reclaim_connection(LDAP *ld, LDAPConn *lc);

// Holds a connection from ldap_find_connection until the end of the scope,
// then keeps it for reuse (or releases it when dead).
class ConnectionHold {
  public:
    ConnectionHold(LDAP *ld, LDAPConn *lc) : ld_(ld), lc_(lc) {}
    ~ConnectionHold() { ldap_keep_connection(ld_, lc_); }
    ConnectionHold(const ConnectionHold &) = delete;
    ConnectionHold &operator=(const ConnectionHold &) = delete;

  private:
    LDAP *ld_;
    LDAPConn *lc_;
};

// True when the peer of an open connection has closed its side (or the
// socket has failed): checked without reading, so no byte a reader is due
// is taken.
bool ldap_conn_peer_closed(const LDAPConn *lc);

// O_NONBLOCK on or off: 0 or the errno value.
int ldap_set_socket_nonblocking(int sd);
int ldap_set_socket_blocking(int sd);
// Shuts a connection's socket down both ways, closes it, and drops the
// stored peer address.  The secure layer is closed by the caller first.
void ldap_close_socket(Sockbuf *sb);

// Local port of a socket for traces: 0 for a local socket, -1 when
// getsockname fails.
int ldap_local_port(int sd);

// Connection flags.  They are read without the connection's mutexes (a
// writer checks the dead flag before queueing for the write mutex, a
// barrier waiter the written flag under the table mutex), so they are only
// accessed through these.
// lc_dead: set once, never cleared; a dead connection is never opened again.
inline int ldap_conn_is_dead(const LDAPConn *lc) { return __atomic_load_n(&lc->lc_dead, __ATOMIC_ACQUIRE); }
inline void ldap_conn_mark_dead(LDAPConn *lc) { __atomic_store_n(&lc->lc_dead, 1, __ATOMIC_RELEASE); }
// lc_connected: the socket is open (set and cleared under the write mutex
// or the connection-list mutex).
inline bool ldap_conn_is_connected(const LDAPConn *lc) {
    return __atomic_load_n(&lc->lc_connected, __ATOMIC_ACQUIRE) == 1;
}
inline void ldap_conn_set_connected(LDAPConn *lc, bool connected) {
    __atomic_store_n(&lc->lc_connected, connected ? 1 : 0, __ATOMIC_RELEASE);
}
// lc_wrote: a request has been written, so there is something to read.
inline bool ldap_conn_has_written(const LDAPConn *lc) { return __atomic_load_n(&lc->lc_wrote, __ATOMIC_ACQUIRE) == 1; }
inline void ldap_conn_mark_written(LDAPConn *lc) {
    if (__atomic_load_n(&lc->lc_wrote, __ATOMIC_RELAXED) == 0) __atomic_store_n(&lc->lc_wrote, 1, __ATOMIC_RELEASE);
}

// The connection's death: marks it dead and wakes every thread waiting on
// its table, whose next write or read then reports 81.  The socket stays
// open until the connection is released.  May be called with the
// connection's read or write mutex held.
void ldap_conn_fail(LDAPConn *lc);
