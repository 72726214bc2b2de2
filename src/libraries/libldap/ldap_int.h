// The handle and connection records shared by the whole library.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "../../../ber/ber_alloc.h"
#include "../../../ber/sockbuf.h"
#include "ldap_lock.h"
#include "zyl8ldap.h"

struct LDAPMsgTable;  // per-connection message table
struct LDAPPBlock;    // SASL plugin parameter block

inline constexpr char LDAP_HANDLE_EYECATCHER[8] = {'L', 'D', 'A', 'P', ' ', 'H', 'D', 'L'};

// ld_options bits.
inline constexpr int LDAP_BITOPT_REFERRALS = 0x2;
inline constexpr int LDAP_BITOPT_RESTART = 0x4;

// One per-thread error record (result code, extended code, matched DN, text).
struct LDAPThreadError {
    pthread_t thread;
    int result_code;
    int ext_code;
    char *matched_dn;
    char *error_text;
    LDAPThreadError *next;
};

// Per-thread connection override: the thread's operations use lc_conn.
struct LDAPThreadConn {
    pthread_t thread;
    struct LDAPConn *conn;
    LDAPThreadConn *next;
};

struct LDAPConn {
    char *lc_host;       // host list this connection was created for
    char *lc_peer_name;  // name of the connected peer, filled on demand
    int lc_port;
    Sockbuf lc_sb;
    int lc_connected;                                    // 1 after a successful open
    LDAPMsgTable *lc_table;                              // requests and responses of this connection
    ldap_mutex_t lc_mutex;                               // guards lc_ctrls
    ldap_mutex_t lc_read_mutex;                          // one reader at a time
    ldap_mutex_t lc_write_mutex;                         // one request on the wire at a time
    pthread_t lc_reader LDAP_GUARDED_BY(lc_read_mutex);  // thread currently reading, 0 when none
    LDAPConn *lc_next;
    LDAPControl **lc_ctrls LDAP_GUARDED_BY(lc_mutex);  // controls of the last bind response
    LDAP *lc_ld;
    LDAPPBlock *lc_pblock;
    int lc_dead;         // 1 once failed; never reopened
    int lc_wrote;        // 1 once a request has been written; accessed atomically
    char *lc_conn_host;  // host-list entry the socket is connected to: the name its certificate must carry
    // Threads holding this connection (handed out by ldap_find_connection,
    // not yet given back); guarded by the handle's ld_conn_mutex.  A
    // connection is released only while nobody holds it.
    int lc_holds;
};

struct ldap {
    char ld_eyecatcher[8];  // "LDAP HDL" while alive, "EYEDEAD" after release
    char *ld_sasl_mech LDAP_GUARDED_BY(ld_mutex);
    int ld_auth_method LDAP_GUARDED_BY(ld_mutex);
    struct berval *ld_auth_cred LDAP_GUARDED_BY(ld_mutex);
    int ld_version LDAP_GUARDED_BY(ld_mutex);  // also stored atomically: ldap_alloc_ber reads it unlocked
    int ld_timelimit LDAP_GUARDED_BY(ld_mutex);
    int ld_sizelimit LDAP_GUARDED_BY(ld_mutex);
    int ld_deref LDAP_GUARDED_BY(ld_mutex);
    int ld_options LDAP_GUARDED_BY(ld_mutex);
    // Operations running on the handle.  This and ld_unbind_started are
    // only read and written atomically (std::atomic_ref, ldap_handle.cpp), so
    // that the bracket of every call takes no lock.
    int ld_operations;
    int ld_refhoplimit LDAP_GUARDED_BY(ld_mutex);
    LDAPControl **ld_sctrls LDAP_GUARDED_BY(ld_mutex);
    LDAPControl **ld_cctrls LDAP_GUARDED_BY(ld_mutex);
    LDAPConn *ld_defconn;
    LDAPConn *ld_servers LDAP_GUARDED_BY(ld_conn_mutex);
    // Lock order: README.md, "Locks"; the analysis checks it within the record.
    ldap_mutex_t ld_mutex LDAP_ACQUIRED_AFTER(ld_conn_mutex);  // options, bind state; ld_op_cond
    ldap_mutex_t ld_conn_mutex;                                // ld_servers
    ldap_mutex_t ld_err_mutex LDAP_ACQUIRED_AFTER(ld_mutex);   // ld_errors
    pthread_cond_t ld_op_cond;                 // signalled when the last operation ends while ldap_unbind waits
    int ld_noxlate LDAP_GUARDED_BY(ld_mutex);  // also stored atomically: ldap_alloc_ber reads it unlocked
    LDAP_REBIND_PROC ld_rebind_proc LDAP_GUARDED_BY(ld_mutex);
    int ld_unbind_started;  // set once, by ldap_unbind under ld_mutex; atomic like ld_operations
    char *ssl_cert_label LDAP_GUARDED_BY(ld_mutex);
    int ld_ssl;
    void *ld_ssl_env;
    char *ld_ssl_cipher LDAP_GUARDED_BY(ld_mutex);
    char *ld_ssl_cipher_ex LDAP_GUARDED_BY(ld_mutex);
    char *ld_ssl_protocol LDAP_GUARDED_BY(ld_mutex);
    int ld_opt52 LDAP_GUARDED_BY(ld_mutex);
    int ld_ssl_timeout LDAP_GUARDED_BY(ld_mutex);
    LDAPThreadError *ld_errors LDAP_GUARDED_BY(ld_err_mutex);
    ldap_mutex_t ld_thread_conn_mutex LDAP_ACQUIRED_AFTER(ld_err_mutex);  // ld_thread_conns
    LDAPThreadConn *ld_thread_conns LDAP_GUARDED_BY(ld_thread_conn_mutex);
    int ld_gssapi_param LDAP_GUARDED_BY(ld_mutex);
    int ld_gssapi_result LDAP_GUARDED_BY(ld_mutex);
    char *ld_defhost;
    int ld_defport;
    struct timeval *ld_connect_timeout LDAP_GUARDED_BY(ld_mutex);
    unsigned long long ld_serial;  // process-wide creation number, never reused (0: none)
};

// The head of ld_servers (the default connection) is set when the handle is
// built and cleared only when it is released; later connections are linked
// behind it.  So the head alone may be read without ld_conn_mutex.
inline LDAPConn *ldap_servers_head(const LDAP *ld) LDAP_NO_THREAD_SAFETY_ANALYSIS { return ld->ld_servers; }
