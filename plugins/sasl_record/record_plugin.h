/*
 * State of the recording SASL plugin (libzyl8sasl_record.so), read by tests
 * through dlsym("zyl_record_state").
 *
 * Initialisation functions: ldap_plugin_init (stores the bind function),
 * record_init_fail (returns 7), record_init_nobind (stores nothing),
 * record_init_nullbind (stores a NULL bind function).  Argument words:
 * "rc=N" makes the bind function return N (default 0), "gssapi=N" makes it
 * store N through parameter 310, "send" makes it send the bind request
 * through the library's function table and return the server's answer,
 * "layer" makes it hand the library a security layer whose tokens are the
 * clear bytes themselves (layer_released counts its releases), before it
 * sends, "linger" makes it wait half a second before it returns.
 */
#ifndef ZYL_RECORD_PLUGIN_H
#define ZYL_RECORD_PLUGIN_H

#include <stdint.h>

#define ZYL_RECORD_MAX_EVENTS 32
#define ZYL_RECORD_MAX_ARGS   8
#define ZYL_RECORD_TEXT       128

enum { ZYL_RECORD_INIT = 1, ZYL_RECORD_BIND = 2 };

/* Which numbered parameters a block held, by index. */
enum {
    ZYL_P101,
    ZYL_P102,
    ZYL_P103,
    ZYL_P106,
    ZYL_P107,
    ZYL_P201,
    ZYL_P202,
    ZYL_P204,
    ZYL_P205,
    ZYL_P206,
    ZYL_P208,
    ZYL_P310,
    ZYL_P301,
    ZYL_NPARAMS
};

struct zyl_record_call {
    int present[ZYL_NPARAMS];
    char type[ZYL_RECORD_TEXT];
    void *ld;
    char hosts[ZYL_RECORD_TEXT];
    char dn[ZYL_RECORD_TEXT];
    char mechanism[ZYL_RECORD_TEXT];
    const void *cred; /* the berval pointer as given */
    char cred_bytes[ZYL_RECORD_TEXT];
    unsigned cred_len;
    void *sctrls;
    void *cctrls;
    intptr_t argc;
    int argv_terminated; /* argv[argc] was NULL */
    char argv[ZYL_RECORD_MAX_ARGS][ZYL_RECORD_TEXT];
    intptr_t gssapi_param;
    int *gssapi_result;
    int funcs_version;
};

struct zyl_record_state {
    int events[ZYL_RECORD_MAX_EVENTS]; /* ZYL_RECORD_INIT / ZYL_RECORD_BIND in call order */
    int nevents;
    struct zyl_record_call last_init;
    struct zyl_record_call last_bind;
    int layer_released;
};

#endif
