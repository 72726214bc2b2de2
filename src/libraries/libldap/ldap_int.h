// The handle and connection records shared by the whole library.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include "zyl8ldap.h"
#include "../../../ber/ber_alloc.h"
#include "../../../ber/sockbuf.h"

struct LDAPMsgTable;   // per-connection message table
struct LDAPPBlock;     // SASL plugin parameter block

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
    char *lc_host;           // host list this connection was created for
    char *lc_peer_name;      // name of the connected peer, filled on demand
    int lc_port;
    Sockbuf lc_sb;
    int lc_connected;        // 1 after a successful open
    LDAPMsgTable *lc_table;  // requests and responses of this connection
    pthread_mutex_t lc_mutex;        // guards lc_ctrls
    pthread_mutex_t lc_read_mutex;   // one reader at a time
    pthread_mutex_t lc_write_mutex;  // one request on the wire at a time
    pthread_t lc_reader;             // thread currently reading, 0 when none
    LDAPConn *lc_next;
    LDAPControl **lc_ctrls;  // controls of the last bind response
    LDAP *lc_ld;
    LDAPPBlock *lc_pblock;
    int lc_dead;             // 1 once failed; never reopened
    int lc_wrote;            // 1 once a request has been written; accessed atomically
    char *lc_conn_host;      // host-list entry the socket is connected to: the name its certificate must carry
};

struct ldap {
    char ld_eyecatcher[8];   // "LDAP HDL" while alive, "EYEDEAD" after release
    char *ld_sasl_mech;
    int ld_auth_method;
    struct berval *ld_auth_cred;
    int ld_version;
    int ld_timelimit;
    int ld_sizelimit;
    int ld_deref;
    int ld_options;
    int ld_operations;
    int ld_refhoplimit;
    LDAPControl **ld_sctrls;
    LDAPControl **ld_cctrls;
    LDAPConn *ld_defconn;
    LDAPConn *ld_servers;
    pthread_mutex_t ld_mutex;        // options, bind state, ld_operations, unbind flag
    pthread_mutex_t ld_conn_mutex;   // ld_servers
    pthread_mutex_t ld_err_mutex;    // ld_errors
    pthread_cond_t ld_op_cond;       // signalled whenever an operation ends
    int ld_noxlate;
    LDAP_REBIND_PROC ld_rebind_proc;
    int ld_unbind_started;
    char *ssl_cert_label;
    int ld_ssl;
    void *ld_ssl_env;
    char *ld_ssl_cipher;
    char *ld_ssl_cipher_ex;
    char *ld_ssl_protocol;
    int ld_opt52;
    int ld_ssl_timeout;
    LDAPThreadError *ld_errors;
    pthread_mutex_t ld_thread_conn_mutex;  // ld_thread_conns
    LDAPThreadConn *ld_thread_conns;
    int ld_gssapi_param;
    int ld_gssapi_result;
    char *ld_defhost;
    int ld_defport;
    struct timeval *ld_connect_timeout;
    unsigned long long ld_serial;  // process-wide creation number, never reused (0: none)
};
