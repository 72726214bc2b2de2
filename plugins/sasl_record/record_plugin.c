/*
 * A SASL plugin that records every parameter block it is given and the
 * order of its calls, for the library's tests (see record_plugin.h).
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep under strict C99 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "record_plugin.h"
#include "zyl8ldap_plugin.h"

/* Copies what each entry point receives into one exported global, where a test can read it back.
   The initialisation functions fill last_init and the bind function fills last_bind, so a later
   call of the same kind replaces the earlier snapshot; only the event list and the release counter
   build up. After recording, the bind function obeys the argument words: it may store a result,
   install the pass-through layer, send the request or wait before it returns. */
#define EXPORT __attribute__((visibility("default")))

EXPORT struct zyl_record_state zyl_record_state;

/* Must keep the order of the ZYL_P enum, because one index serves both: entry 5 is LDAP_PB_BIND_DN
   and is read back as v[ZYL_P201]. */
static const int kIds[ZYL_NPARAMS] = {
    LDAP_PB_TYPE,         LDAP_PB_ARGV,          LDAP_PB_ARGC,      LDAP_PB_LD,           LDAP_PB_HOSTS,
    LDAP_PB_BIND_DN,      LDAP_PB_CREDENTIALS,   LDAP_PB_MECHANISM, LDAP_PB_CLIENT_CTRLS, LDAP_PB_SERVER_CTRLS,
    LDAP_PB_GSSAPI_PARAM, LDAP_PB_GSSAPI_RESULT, LDAP_PB_BIND_FN};

/* NULL becomes an empty string, and longer text is cut to ZYL_RECORD_TEXT - 1 (127) characters. */
static void copy_text(char *out, const void *in) {
    out[0] = '\0';
    if (in != NULL) {
        /* strncpy leaves out the terminator when the source fills the limit, so the last byte is
           set by hand. */
        strncpy(out, (const char *)in, ZYL_RECORD_TEXT - 1);
        out[ZYL_RECORD_TEXT - 1] = '\0';
    }
}

/* Records the block; returns the value of 102 (argument words) or NULL. */
static char **record_block(LDAPPBlock *pb, struct zyl_record_call *c, int event) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    void *v[ZYL_NPARAMS];
    int i;
    memset(c, 0, sizeof *c);
    c->funcs_version = f->lpf_version;
    for (i = 0; i < ZYL_NPARAMS; ++i) {
        /* Starts as NULL so that a parameter the getter does not store reads as absent below. */
        v[i] = NULL;
        c->present[i] = f->lpf_pblock_get(pb, kIds[i], &v[i]) == 0;
    }
    copy_text(c->type, v[ZYL_P101]);
    c->ld = v[ZYL_P106];
    copy_text(c->hosts, v[ZYL_P107]);
    copy_text(c->dn, v[ZYL_P201]);
    copy_text(c->mechanism, v[ZYL_P204]);
    c->cred = v[ZYL_P202];
    if (c->cred != NULL) {
        const struct berval *bv = (const struct berval *)c->cred;
        /* The full length is kept even when the bytes are cut: a 300-byte credential gives
           cred_len 300 and 128 bytes, without a terminator. */
        c->cred_len = bv->bv_len;
        if (bv->bv_val != NULL)
            memcpy(c->cred_bytes, bv->bv_val, bv->bv_len < ZYL_RECORD_TEXT ? bv->bv_len : ZYL_RECORD_TEXT);
    }
    c->sctrls = v[ZYL_P206];
    c->cctrls = v[ZYL_P205];
    /* The count travels in the pointer value itself, so it is converted and not dereferenced. */
    c->argc = (intptr_t)v[ZYL_P103];
    if (v[ZYL_P102] != NULL) {
        char **argv = (char **)v[ZYL_P102];
        /* Only the first ZYL_RECORD_MAX_ARGS words are copied, while argc keeps the real count;
           record_bind reads the returned array, so later words still take effect. */
        for (i = 0; i < c->argc && i < ZYL_RECORD_MAX_ARGS; ++i) copy_text(c->argv[i], argv[i]);
        /* Reads the slot after the last word, so the array must have argc + 1 entries. */
        c->argv_terminated = argv[c->argc] == NULL;
    }
    c->gssapi_param = (intptr_t)v[ZYL_P208];
    c->gssapi_result = (int *)v[ZYL_P310];
    /* Events past the 32nd are dropped, but the snapshot above is still updated. */
    if (zyl_record_state.nevents < ZYL_RECORD_MAX_EVENTS) zyl_record_state.events[zyl_record_state.nevents++] = event;
    return (char **)v[ZYL_P102];
}

/* A layer whose tokens are the clear bytes. */
static int layer_copy(void *ctx, const void *in, size_t len, void **out, size_t *outlen, char *err, size_t errsize) {
    (void)ctx;
    (void)err;
    (void)errsize;
    *out = malloc(len > 0 ? len : 1);
    /* At least one byte is requested, so NULL means out of memory even for empty input. */
    if (*out == NULL) return -1;
    memcpy(*out, in, len);
    *outlen = len;
    return 0;
}
static void layer_free(void *ctx, void *buf) {
    (void)ctx;
    free(buf);
}
static void layer_release(void *ctx) {
    (void)ctx;
    ++zyl_record_state.layer_released;
}
static size_t layer_size(void *ctx) {
    (void)ctx;
    return 4096;
}
/* The same copy function fills the first two slots, so bytes pass unchanged through either. */
static const struct ldap_plugin_layer record_layer = {layer_copy,    layer_copy, layer_free,
                                                      layer_release, layer_size, layer_size};

/* All words are read before anything is sent, so their order does not matter; of several "rc="
   words the last one wins. */
static int record_bind(LDAPPBlock *pb) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    struct zyl_record_call *c = &zyl_record_state.last_bind;
    char **argv = record_block(pb, c, ZYL_RECORD_BIND);
    int rc = 0;
    int send = 0, linger = 0;
    intptr_t i;
    for (i = 0; argv != NULL && i < c->argc; ++i) {
        if (strncmp(argv[i], "rc=", 3) == 0) rc = atoi(argv[i] + 3);
        if (strncmp(argv[i], "gssapi=", 7) == 0 && c->gssapi_result != NULL) *c->gssapi_result = atoi(argv[i] + 7);
        if (strcmp(argv[i], "send") == 0) send = 1;
        if (strcmp(argv[i], "linger") == 0) linger = 1;
        /* Checks that the function table has this entry before calling through it. */
        if (strcmp(argv[i], "layer") == 0 && LDAP_PLUGIN_HAS(f, lpf_set_security_layer))
            f->lpf_set_security_layer(pb, &record_layer, NULL);
    }
    f->lpf_trace("record_bind: mechanism(%s) rc(%d) send(%d)\n", c->mechanism, rc, send);
    if (send) {
        void *dn = NULL, *cred = NULL, *sctrls = NULL, *cctrls = NULL;
        f->lpf_pblock_get(pb, LDAP_PB_BIND_DN, &dn);
        f->lpf_pblock_get(pb, LDAP_PB_CREDENTIALS, &cred);
        f->lpf_pblock_get(pb, LDAP_PB_SERVER_CTRLS, &sctrls);
        f->lpf_pblock_get(pb, LDAP_PB_CLIENT_CTRLS, &cctrls);
        /* The server's answer replaces any "rc=" value. The mechanism is the recorded copy, the
           other arguments come straight from the block. */
        rc = f->lpf_sasl_bind((LDAP *)c->ld, (const char *)dn, c->mechanism, (const struct berval *)cred,
                              (LDAPControl **)sctrls, (LDAPControl **)cctrls, NULL);
    }
    if (linger) {
        struct timespec half = {0, 500000000L};
        nanosleep(&half, NULL);
    }
    return rc;
}

/* Records before the version check, so a refused initialisation still leaves its event. */
EXPORT int ldap_plugin_init(LDAPPBlock *pb) {
    record_block(pb, &zyl_record_state.last_init, ZYL_RECORD_INIT);
    if (pb->pb_funcs->lpf_version < LDAP_PLUGIN_FUNCS_VERSION) return 1;
    return pb->pb_funcs->lpf_pblock_set(pb, LDAP_PB_BIND_FN, (void *)&record_bind);
}

EXPORT int record_init_fail(LDAPPBlock *pb) {
    record_block(pb, &zyl_record_state.last_init, ZYL_RECORD_INIT);
    return 7;
}

EXPORT int record_init_nobind(LDAPPBlock *pb) {
    record_block(pb, &zyl_record_state.last_init, ZYL_RECORD_INIT);
    return 0;
}

EXPORT int record_init_nullbind(LDAPPBlock *pb) {
    record_block(pb, &zyl_record_state.last_init, ZYL_RECORD_INIT);
    return pb->pb_funcs->lpf_pblock_set(pb, LDAP_PB_BIND_FN, NULL);
}
