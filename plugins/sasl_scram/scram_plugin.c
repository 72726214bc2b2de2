/*
 * SCRAM-SHA-1, SCRAM-SHA-256 and SCRAM-SHA-512 (RFC 5802, RFC 7677) for
 * libzyl8ldap.
 *
 * The bind's credentials name the identities as for PLAIN: either the
 * password alone (the bind DN is then the user name), or the whole
 * "[authzid] NUL authcid NUL password".  The exchange takes two
 * BindRequests; the server's final message must carry the signature that
 * only a server knowing the password can compute, else the bind fails even
 * when the server said success.  The password is SASLprep'ed (see scram.h
 * for what is normalised), used for the key derivation and wiped; it is
 * never sent or traced.
 *
 * The -PLUS mechanisms bind the exchange to the TLS connection it runs on
 * (RFC 5802 section 6): "tls-exporter" (RFC 9266) under TLS 1.3, else
 * "tls-server-end-point" (RFC 5929); the library gives the data.  They
 * fail before sending anything on a connection that is not secure.  The
 * plain mechanisms over TLS send the flag "y": this client could bind, so
 * a server that offered -PLUS (and sees the flag) knows the offer was
 * stripped on the way.
 *
 * Configuration lines (the one argument, cbinding=tls-server-end-point,
 * keeps to that type under TLS 1.3 too, for servers that know no other):
 *     plugin sasl SCRAM-SHA-256      /path/to/libzyl8sasl_scram.so
 *     plugin sasl SCRAM-SHA-256-PLUS /path/to/libzyl8sasl_scram.so
 *     plugin sasl SCRAM-SHA-1-PLUS   /path/to/libzyl8sasl_scram.so ldap_plugin_init cbinding=tls-server-end-point
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "scram.h"
#include "zyl8ldap_plugin.h"

#define EXPORT      __attribute__((visibility("default")))
#define NONCE_BYTES 24

struct identity {
    const char *authzid; /* NULL: none */
    const char *authcid;
    const char *password;
    size_t pwlen;
    char *storage; /* NUL-terminated copies of the three */
    size_t storage_len;
};

/* Splits the credentials into the identities; 0 or an LDAP result code. */
static int read_identity(const char *dn, const struct berval *cred, struct identity *id) {
    const char *c = cred->bv_val, *nul1, *nul2;
    size_t len = cred->bv_len;
    memset(id, 0, sizeof *id);
    if (c == NULL || len == 0) return LDAP_PARAM_ERROR;
    id->storage_len = len + (dn != NULL ? strlen(dn) : 0) + 2;
    id->storage = malloc(id->storage_len);
    if (id->storage == NULL) return LDAP_NO_MEMORY;
    nul1 = memchr(c, '\0', len);
    if (nul1 == NULL) {
        if (dn == NULL || dn[0] == '\0') return LDAP_PARAM_ERROR;
        strcpy(id->storage, dn);
        id->authcid = id->storage;
        id->password = id->storage + strlen(dn) + 1;
        memcpy((char *)id->password, c, len);
        ((char *)id->password)[len] = '\0';
        id->pwlen = len;
        return 0;
    }
    nul2 = memchr(nul1 + 1, '\0', len - (size_t)(nul1 - c) - 1);
    if (nul2 == NULL || nul2 == nul1 + 1 || nul2 + 1 == c + len) return LDAP_PARAM_ERROR;
    memcpy(id->storage, c, len);
    id->storage[len] = '\0';
    id->authzid = nul1 > c ? id->storage : NULL;
    id->authcid = id->storage + (nul1 - c) + 1;
    id->password = id->storage + (nul2 - c) + 1;
    id->pwlen = (size_t)(c + len - nul2 - 1);
    return 0;
}

static int make_nonce(char **out) {
    unsigned char raw[NONCE_BYTES];
    size_t got = 0;
    int rc;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SCRAM_CRYPTO_FAILED;
        }
        got += (size_t)n;
    }
    rc = scram_b64_encode(raw, sizeof raw, out);
    scram_wipe(raw, sizeof raw);
    return rc;
}

/* Records why the bind failed and hands back its result code. */
static int fail(LDAPPBlock *pb, int ldap_rc, const char *mech, const char *why, const char *detail) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    char text[512];
    snprintf(text, sizeof text, "%s: %s%s%s", mech, why, detail != NULL ? ": " : "", detail != NULL ? detail : "");
    if (LDAP_PLUGIN_HAS(f, lpf_set_error_text)) f->lpf_set_error_text(pb, text);
    f->lpf_trace("scram_bind: %s rc=%d\n", text, ldap_rc);
    return ldap_rc;
}

static int local_code(int scram_rc) {
    if (scram_rc == SCRAM_NO_MEMORY) return LDAP_NO_MEMORY;
    if (scram_rc == SCRAM_BAD_INPUT) return LDAP_PARAM_ERROR;
    return LDAP_LOCAL_ERROR;
}

static int has_text(const struct berval *bv) { return bv != NULL && bv->bv_val != NULL && bv->bv_len > 0; }

/* The GS2 flag and binding data for the exchange: for -PLUS "p=TYPE" with
 * the connection's data, else "y" over TLS and "n" otherwise.  0, or the
 * bind's result code with the reason recorded. */
static int choose_binding(LDAPPBlock *pb, const char *mech, char *flag, size_t flagsize, unsigned char *cb,
                          size_t *cblen) {
    static const char *const kTypes[] = {"tls-exporter", "tls-server-end-point"};
    const LDAPPluginFuncs *f = pb->pb_funcs;
    int plus = scram_is_plus(mech), rc = LDAP_NOT_SUPPORTED;
    size_t room = *cblen, i, first = 0;
    void *argv = NULL;
    *cblen = 0;
    snprintf(flag, flagsize, "n");
    /* "cbinding=tls-server-end-point" on the configuration line: for
     * servers that know no other type, even under TLS 1.3. */
    if (f->lpf_pblock_get(pb, LDAP_PB_ARGV, &argv) == 0 && argv != NULL) {
        char **w;
        for (w = (char **)argv; *w != NULL; ++w) {
            if (strcmp(*w, "cbinding=tls-server-end-point") == 0)
                first = 1;
            else if (strncmp(*w, "cbinding=", 9) == 0 && strcmp(*w, "cbinding=tls-exporter") != 0)
                return fail(pb, LDAP_PARAM_ERROR, mech, "unknown channel-binding type", *w + 9);
        }
    }
    if (!LDAP_PLUGIN_HAS(f, lpf_channel_binding))
        return plus ? fail(pb, LDAP_NOT_SUPPORTED, mech, "the library gives no channel binding", NULL) : 0;
    for (i = first; i < sizeof kTypes / sizeof kTypes[0]; ++i) {
        size_t len = room;
        rc = f->lpf_channel_binding(pb, kTypes[i], cb, &len);
        if (rc == 0) {
            if (plus) {
                snprintf(flag, flagsize, "p=%s", kTypes[i]);
                *cblen = len;
            } else {
                snprintf(flag, flagsize, "y");
            }
            f->lpf_trace("scram_bind: GS2 flag %s\n", flag);
            return 0;
        }
        if (rc != LDAP_NOT_SUPPORTED) break;
    }
    if (!plus) return 0; /* a connection that cannot open fails at the first request */
    if (rc == LDAP_NOT_SUPPORTED)
        return fail(pb, rc, mech, "channel binding needs a TLS connection that can give it", NULL);
    return fail(pb, rc, mech, "no channel binding from the connection", NULL);
}

static int scram_bind(LDAPPBlock *pb) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    void *ld = NULL, *dn = NULL, *cred = NULL, *mechv = NULL, *sctrls = NULL, *cctrls = NULL;
    const char *mech;
    const void *md;
    struct identity id;
    struct scram_client sc;
    char *nonce = NULL, *first = NULL, *final = NULL;
    struct berval out, *in = NULL;
    int rc, src;
    if (f->lpf_pblock_get(pb, LDAP_PB_LD, &ld) != 0 || f->lpf_pblock_get(pb, LDAP_PB_MECHANISM, &mechv) != 0)
        return LDAP_PARAM_ERROR;
    mech = (const char *)mechv;
    f->lpf_pblock_get(pb, LDAP_PB_BIND_DN, &dn);
    f->lpf_pblock_get(pb, LDAP_PB_CREDENTIALS, &cred);
    f->lpf_pblock_get(pb, LDAP_PB_SERVER_CTRLS, &sctrls);
    f->lpf_pblock_get(pb, LDAP_PB_CLIENT_CTRLS, &cctrls);
    md = scram_digest_for(mech);
    if (md == NULL) return fail(pb, LDAP_AUTH_UNKNOWN, mech, "mechanism not served by this plugin", NULL);
    if (cred == NULL) return fail(pb, LDAP_PARAM_ERROR, mech, "no password given", NULL);
    rc = read_identity((const char *)dn, (const struct berval *)cred, &id);
    if (rc != 0) {
        if (id.storage != NULL) scram_wipe(id.storage, id.storage_len);
        free(id.storage);
        return fail(pb, rc, mech, "credentials refused", NULL);
    }
    memset(&sc, 0, sizeof sc);

    {
        char flag[32];
        unsigned char cb[64];
        size_t cblen = sizeof cb;
        rc = choose_binding(pb, mech, flag, sizeof flag, cb, &cblen);
        if (rc != 0) goto out;
        src = make_nonce(&nonce);
        if (src == SCRAM_OK)
            src = scram_client_first_bound(&sc, md, id.authcid, id.authzid, nonce, flag, cb, cblen, &first);
    }
    if (src != SCRAM_OK) {
        rc = fail(pb, local_code(src), mech, "cannot start the exchange", scram_error_text(src));
        goto out;
    }
    out.bv_val = first;
    out.bv_len = (unsigned)strlen(first);
    rc = f->lpf_sasl_bind((LDAP *)ld, "", mech, &out, (LDAPControl **)sctrls, (LDAPControl **)cctrls, &in);
    if (rc != LDAP_SASL_BIND_IN_PROGRESS) {
        if (rc == LDAP_SUCCESS) rc = fail(pb, LDAP_LOCAL_ERROR, mech, "the server ended the exchange early", NULL);
        goto out;
    }
    if (!has_text(in)) {
        rc = fail(pb, LDAP_LOCAL_ERROR, mech, "no challenge from the server", NULL);
        goto out;
    }
    src = scram_client_final(&sc, in->bv_val, in->bv_len, id.password, id.pwlen, &final);
    scram_wipe(id.storage, id.storage_len);
    f->lpf_berval_free(in);
    in = NULL;
    if (src != SCRAM_OK) {
        rc = fail(pb, local_code(src), mech, "server's first message refused", scram_error_text(src));
        goto out;
    }
    out.bv_val = final;
    out.bv_len = (unsigned)strlen(final);
    rc = f->lpf_sasl_bind((LDAP *)ld, "", mech, &out, (LDAPControl **)sctrls, (LDAPControl **)cctrls, &in);
    if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
        /* A refusal may say why in an e= message. */
        if (has_text(in) && scram_server_final(&sc, in->bv_val, in->bv_len) == SCRAM_SERVER_ERROR &&
            sc.sc_server_error != NULL)
            rc = fail(pb, rc, mech, "the server refused the bind", sc.sc_server_error);
        goto out;
    }
    if (!has_text(in)) {
        rc = fail(pb, LDAP_LOCAL_ERROR, mech, "the server sent no signature", NULL);
        goto out;
    }
    src = scram_server_final(&sc, in->bv_val, in->bv_len);
    if (src != SCRAM_OK) {
        rc = fail(pb, local_code(src), mech, scram_error_text(src),
                  src == SCRAM_SERVER_ERROR ? sc.sc_server_error : NULL);
        goto out;
    }
    if (rc == LDAP_SASL_BIND_IN_PROGRESS) {
        /* The server wants an empty last step after its signature. */
        f->lpf_berval_free(in);
        in = NULL;
        out.bv_val = NULL;
        out.bv_len = 0;
        rc = f->lpf_sasl_bind((LDAP *)ld, "", mech, &out, (LDAPControl **)sctrls, (LDAPControl **)cctrls, &in);
        if (rc == LDAP_SASL_BIND_IN_PROGRESS)
            rc = fail(pb, LDAP_LOCAL_ERROR, mech, "the server asked for more than the exchange has", NULL);
    }
out:
    f->lpf_berval_free(in);
    if (final != NULL) scram_wipe(final, strlen(final));
    free(final);
    free(first);
    free(nonce);
    scram_client_free(&sc);
    scram_wipe(id.storage, id.storage_len);
    free(id.storage);
    f->lpf_trace("scram_bind: returning rc=%d\n", rc);
    return rc;
}

EXPORT int ldap_plugin_init(LDAPPBlock *pb) {
    if (pb == NULL || pb->pb_funcs == NULL || pb->pb_funcs->lpf_version < LDAP_PLUGIN_FUNCS_VERSION) return 1;
    return pb->pb_funcs->lpf_pblock_set(pb, LDAP_PB_BIND_FN, (void *)&scram_bind);
}
