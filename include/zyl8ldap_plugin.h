/*
 * zyl8ldap_plugin.h - interface for SASL plugins of libzyl8ldap.
 *
 * A SASL mechanism is served by a plugin: a shared library named on a line
 * of the configuration file "quarnldap.conf", found in the directory given
 * by QUARNLDAP_CONF, else in /opt/quarn/ldap/V6.3.1/etc, else in
 * /opt/quarn/ldap/V6.3.1 (set-user-id and set-group-id programs ignore
 * QUARNLDAP_CONF).  A line has the form
 *
 *     plugin sasl MECHANISM LIBRARY [INIT-FUNCTION [ARGUMENTS...]]
 *
 * fields separated by blanks or tabs; ARGUMENTS is the rest of the line.
 * The library name's last suffix is replaced by "so" (libx.a loads libx.so,
 * libx loads libx.so).  Mechanism names match case-sensitively.  Lines that
 * start with '#', have fewer than four words, are longer than 511
 * characters or hold a NUL byte are ignored.
 *
 * On the first bind with the mechanism the library loads the plugin and
 * calls its initialisation function (INIT-FUNCTION, default
 * "ldap_plugin_init") with a parameter block.  The function stores its bind
 * function under LDAP_PB_BIND_FN and returns 0; any other value refuses the
 * plugin.  Each synchronous SASL bind then calls the bind function with a
 * new parameter block holding the bind's values (the LDAP_PB_ numbers
 * below); its return value is the bind's result code.  A plugin that
 * returns LDAP_UNAVAILABLE_CRITICAL_EXTENSION (12) makes the library send
 * the bind request itself.
 *
 * Plugins need no link against libzyl8ldap: every parameter block starts
 * with a pointer to the library's function table (LDAPPluginFuncs), through
 * which a plugin reads and writes the block, sends its BindRequests and
 * writes trace lines.  The table is versioned: a plugin checks lpf_version
 * (and lpf_size before using members added later).  Values in a block are
 * pointer-sized; counts are stored as (void *)(intptr_t)n.  Values the
 * library stores belong to the library and stay valid until the bind
 * function returns.  Never write a password or credentials to a trace.
 *
 * A worked example, a plugin that sends the caller's credentials once:
 *
 *     #include <zyl8ldap_plugin.h>
 *
 *     static int example_bind(LDAPPBlock *pb)
 *     {
 *         const LDAPPluginFuncs *f = pb->pb_funcs;
 *         void *ld, *dn, *mech, *cred, *sctrls, *cctrls;
 *         if (f->lpf_pblock_get(pb, LDAP_PB_LD, &ld) != 0 ||
 *             f->lpf_pblock_get(pb, LDAP_PB_MECHANISM, &mech) != 0)
 *             return LDAP_PARAM_ERROR;
 *         if (f->lpf_pblock_get(pb, LDAP_PB_BIND_DN, &dn) != 0) dn = NULL;
 *         if (f->lpf_pblock_get(pb, LDAP_PB_CREDENTIALS, &cred) != 0) cred = NULL;
 *         if (f->lpf_pblock_get(pb, LDAP_PB_SERVER_CTRLS, &sctrls) != 0) sctrls = NULL;
 *         if (f->lpf_pblock_get(pb, LDAP_PB_CLIENT_CTRLS, &cctrls) != 0) cctrls = NULL;
 *         return f->lpf_sasl_bind((LDAP *)ld, (const char *)dn, (const char *)mech,
 *                                 (const struct berval *)cred, (LDAPControl **)sctrls,
 *                                 (LDAPControl **)cctrls, NULL);
 *     }
 *
 *     int ldap_plugin_init(LDAPPBlock *pb)
 *     {
 *         if (pb->pb_funcs->lpf_version < LDAP_PLUGIN_FUNCS_VERSION) return 1;
 *         return pb->pb_funcs->lpf_pblock_set(pb, LDAP_PB_BIND_FN,
 *                                             (void *)&example_bind);
 *     }
 *
 * built with  cc -shared -fPIC -o libexample.so example.c  and configured as
 *
 *     plugin sasl EXAMPLE /usr/local/lib/libexample.so
 *
 * The project ships plugins built this way: libzyl8sasl_plain.so (SASL
 * PLAIN, RFC 4616), libzyl8sasl_scram.so (SCRAM-SHA-1, SCRAM-SHA-256 and
 * SCRAM-SHA-512, each also -PLUS, RFC 5802 and RFC 7677),
 * libzyl8sasl_gssapi.so (GSSAPI,
 * RFC 4752, on MIT Kerberos) and libzyl8sasl_record.so (records what it is
 * given; for tests).  `cmake --install` writes a quarnldap.conf naming the
 * first three next to them, in LIBDIR/zyl8ldap, where the library looks
 * when no other configuration file is found.
 */
#ifndef ZYL8LDAP_PLUGIN_H
#define ZYL8LDAP_PLUGIN_H

#include <stddef.h>

#include "zyl8ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parameter numbers. */
#define LDAP_PB_TYPE          101 /* const char *: plugin type, "sasl" */
#define LDAP_PB_ARGV          102 /* char **: argument words, NULL-terminated */
#define LDAP_PB_ARGC          103 /* intptr_t: number of argument words */
#define LDAP_PB_LD            106 /* LDAP *: the handle being bound */
#define LDAP_PB_HOSTS         107 /* const char *: the handle's host list */
#define LDAP_PB_BIND_DN       201 /* const char *: bind DN (not for GSSAPI) */
#define LDAP_PB_CREDENTIALS   202 /* const struct berval *: may be NULL */
#define LDAP_PB_MECHANISM     204 /* const char *: mechanism name */
#define LDAP_PB_CLIENT_CTRLS  205 /* LDAPControl **: may be NULL */
#define LDAP_PB_SERVER_CTRLS  206 /* LDAPControl **: may be NULL */
#define LDAP_PB_GSSAPI_PARAM  208 /* intptr_t: handle option 54 (GSSAPI only) */
#define LDAP_PB_GSSAPI_RESULT 310 /* int *: handle option 55, for the plugin to set (GSSAPI only) */
#define LDAP_PB_BIND_FN       301 /* LDAPPluginBindFn, stored by the initialisation function */

typedef struct LDAPPBlock LDAPPBlock;

/* A security layer a plugin negotiated (RFC 4422, section 3.7), handed to
 * the library with lpf_set_security_layer.  The library frames the tokens
 * (a four-octet big-endian length before each), splits what it sends into
 * pieces of at most lpl_max_out(ctx) clear bytes, refuses longer incoming
 * tokens than lpl_max_in(ctx) (0: no limit of the plugin's) and calls
 * lpl_wrap and lpl_unwrap for one token each.  Calls on one context never
 * run at the same time: the library serialises them.  wrap and unwrap put a
 * buffer of the plugin's in *out (released with lpl_free_buffer) and return
 * 0, or -1 with a text (never a secret) in err.  The library calls
 * lpl_release(ctx) once, when the connection goes or another layer
 * replaces this one. */
struct ldap_plugin_layer {
    int (*lpl_wrap)(void *ctx, const void *in, size_t len, void **out, size_t *outlen, char *err, size_t errsize);
    int (*lpl_unwrap)(void *ctx, const void *in, size_t len, void **out, size_t *outlen, char *err, size_t errsize);
    void (*lpl_free_buffer)(void *ctx, void *buf);
    void (*lpl_release)(void *ctx);
    size_t (*lpl_max_out)(void *ctx);
    size_t (*lpl_max_in)(void *ctx);
};

/* The plugin's functions; both return 0 on success. */
typedef int (*LDAPPluginInitFn)(LDAPPBlock *pb);
typedef int (*LDAPPluginBindFn)(LDAPPBlock *pb); /* returns the bind's result code */

#define LDAP_PLUGIN_FUNCS_VERSION 2

/* The library's functions for plugins (version 2; version 1 ended with
 * lpf_trace). */
typedef struct LDAPPluginFuncs {
    int lpf_version; /* LDAP_PLUGIN_FUNCS_VERSION of the library */
    size_t lpf_size; /* sizeof the library's table */
    /* 0, or 1 when the number is absent. */
    int (*lpf_pblock_get)(LDAPPBlock *pb, int id, void **value);
    /* 0, or 90 (no memory).  Replaces a value already present. */
    int (*lpf_pblock_set)(LDAPPBlock *pb, int id, void *value);
    /* Sends one SASL BindRequest on the handle's connection and waits for
     * its response: the result code (14 while the exchange goes on).  The
     * server's credentials go to *servercredp (NULL when absent) when it is
     * given; release them with lpf_berval_free.  credentials NULL sends no
     * credentials element.  The response's controls become the handle's
     * bind-response controls. */
    int (*lpf_sasl_bind)(LDAP *ld, const char *dn, const char *mechanism, const struct berval *credentials,
                         LDAPControl **sctrls, LDAPControl **cctrls, struct berval **servercredp);
    void (*lpf_berval_free)(struct berval *bv);
    /* One line in the library's trace (operation-flow level), printf-style. */
    void (*lpf_trace)(const char *fmt, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 1, 2)))
#endif
        ;
    /* Version 2. */
    /* The text to record with the bind's result code as the calling
     * thread's error text (copied; the last call wins).  Never a secret. */
    void (*lpf_set_error_text)(LDAPPBlock *pb, const char *text);
    /* The host name of the server the bind goes to (the connected host-list
     * entry, else the first entry of the handle's host list), without a
     * port, into buf: 0, or 89 when there is none or it does not fit. */
    int (*lpf_server_host)(LDAP *ld, char *buf, size_t size);
    /* Added after lpf_server_host (check with LDAP_PLUGIN_HAS). */
    /* The security layer the bind negotiates: installed on the bound
     * connection when the bind function returns 0, so that every PDU after
     * the successful BindResponse goes through it; released when the bind
     * fails.  Call it before sending the final BindRequest: from then until
     * the bind function returns, other requests on the connection wait, so
     * none goes out in clear after the server's answer.  ops must stay
     * valid while the plugin is loaded; ctx belongs to the library from
     * this call on, whatever it returns: 0, 89 (bad arguments) or 90. */
    int (*lpf_set_security_layer)(LDAPPBlock *pb, const struct ldap_plugin_layer *ops, void *ctx);
    /* Added after lpf_set_security_layer (check with LDAP_PLUGIN_HAS). */
    /* The channel-binding data of the connection the bind goes to, for
     * `type` "tls-server-end-point" (RFC 5929) or "tls-exporter" (RFC 9266,
     * TLS 1.3 only), into buf; *len is its size on the way in and the
     * data's length on the way out.  A connection not opened yet is opened
     * (and made secure) first.  0; 92 when the connection is not secure or
     * cannot give this type; 89 for an unknown type or a buffer too small
     * (*len then says how much is needed); 81, 91 or a secure-transport
     * code when the connection cannot be opened. */
    int (*lpf_channel_binding)(LDAPPBlock *pb, const char *type, unsigned char *buf, size_t *len);
} LDAPPluginFuncs;

/* True when the library's table has member m (for members after version 1). */
#define LDAP_PLUGIN_HAS(funcs, m) \
    ((funcs)->lpf_size >= offsetof(LDAPPluginFuncs, m) + sizeof((funcs)->m) && (funcs)->m != NULL)

/* A parameter block.  Plugins use pb_funcs only; the rest is the library's. */
struct LDAPPBlock {
    const LDAPPluginFuncs *pb_funcs;
    struct LDAPPBlockEntry *pb_entries;
};

#ifdef __cplusplus
}
#endif

#endif /* ZYL8LDAP_PLUGIN_H */
