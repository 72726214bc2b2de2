/*
 * GSSAPI (RFC 4752) on MIT Kerberos for libzyl8ldap.
 *
 * The client's credentials come from the Kerberos ticket cache
 * (KRB5CCNAME), or, for a service without a cache, from its client keytab
 * (KRB5_CLIENT_KTNAME), as the Kerberos library finds them.  The target is
 * the service "ldap" on the host the bind goes to.  Mutual authentication
 * is required.
 *
 * Settings, each "name=value": words of the plugin's configuration-line
 * arguments give defaults, and the bind's credentials (NUL-separated
 * settings; may be absent) override them:
 *     authzid=ID      the authorisation identity (credentials only)
 *     minssf=N        the weakest security layer accepted (default 0)
 *     maxssf=N        the strongest one wanted (default 0; 0 with a
 *                     minssf above 0 sets no upper bound)
 *     maxbufsize=N    the largest token we receive (default 65536)
 * Layers and their strengths: none 0, integrity 1, confidentiality the
 * session key's strength as Kerberos rates it (256 for AES-256; 56 when
 * it does not say).
 * The bind takes the strongest layer the server offers within
 * minssf..maxssf, and fails with a text saying so when there is none
 * (never leaving the connection less protected than asked).  A layer is
 * handed to the library (lpf_set_security_layer), which wraps every PDU
 * after the successful BindResponse with it.
 *
 * Errors carry what Kerberos said (gss_display_status) in the error text;
 * tokens and keys are never traced.
 *
 * Configuration line:  plugin sasl GSSAPI /path/to/libzyl8sasl_gssapi.so
 */
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gssapi_layer.h"
#include "zyl8ldap_plugin.h"

#define EXPORT         __attribute__((visibility("default")))
#define MAX_SETTING    1024
#define DEFAULT_MAXBUF 65536u
#define MAX_ROUNDS     16

struct settings {
    char authzid[MAX_SETTING];
    unsigned long minssf, maxssf, maxbufsize;
};

/* One "name=value" word; 0, or LDAP_PARAM_ERROR for an unknown or bad one. */
static int apply_setting(struct settings *st, const char *word, size_t len, int from_bind) {
    const char *eq = memchr(word, '=', len);
    size_t nlen, vlen;
    const char *v;
    char num[32];
    char *end = NULL;
    unsigned long n;
    if (eq == NULL) return LDAP_PARAM_ERROR;
    nlen = (size_t)(eq - word);
    v = eq + 1;
    vlen = len - nlen - 1;
    if (nlen == 7 && memcmp(word, "authzid", 7) == 0) {
        if (!from_bind || vlen >= sizeof st->authzid) return LDAP_PARAM_ERROR;
        memcpy(st->authzid, v, vlen);
        st->authzid[vlen] = '\0';
        return 0;
    }
    if (vlen == 0 || vlen >= sizeof num) return LDAP_PARAM_ERROR;
    memcpy(num, v, vlen);
    num[vlen] = '\0';
    if (num[0] < '0' || num[0] > '9') return LDAP_PARAM_ERROR;
    n = strtoul(num, &end, 10);
    if (*end != '\0') return LDAP_PARAM_ERROR;
    if (nlen == 6 && memcmp(word, "minssf", 6) == 0)
        st->minssf = n;
    else if (nlen == 6 && memcmp(word, "maxssf", 6) == 0)
        st->maxssf = n;
    else if (nlen == 10 && memcmp(word, "maxbufsize", 10) == 0 && n <= 0xFFFFFFu)
        st->maxbufsize = n;
    else
        return LDAP_PARAM_ERROR;
    return 0;
}

static int read_settings(LDAPPBlock *pb, struct settings *st, const char **bad) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    void *argv = NULL, *cred = NULL;
    memset(st, 0, sizeof *st);
    st->maxbufsize = DEFAULT_MAXBUF;
    *bad = NULL;
    if (f->lpf_pblock_get(pb, LDAP_PB_ARGV, &argv) == 0 && argv != NULL) {
        char **w;
        for (w = (char **)argv; *w != NULL; ++w)
            if (apply_setting(st, *w, strlen(*w), 0) != 0) {
                *bad = "a configuration argument";
                return LDAP_PARAM_ERROR;
            }
    }
    if (f->lpf_pblock_get(pb, LDAP_PB_CREDENTIALS, &cred) == 0 && cred != NULL) {
        const struct berval *bv = (const struct berval *)cred;
        size_t i = 0;
        while (bv->bv_val != NULL && i < bv->bv_len) {
            const char *s = bv->bv_val + i;
            const char *nul = memchr(s, '\0', bv->bv_len - i);
            size_t len = nul != NULL ? (size_t)(nul - s) : bv->bv_len - i;
            if (len > 0 && apply_setting(st, s, len, 1) != 0) {
                *bad = "a bind setting";
                return LDAP_PARAM_ERROR;
            }
            i += len + 1;
        }
    }
    if (st->minssf > st->maxssf && st->maxssf != 0) {
        *bad = "minssf above maxssf";
        return LDAP_PARAM_ERROR;
    }
    return 0;
}

static int fail_text(LDAPPBlock *pb, int rc, const char *text) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    if (LDAP_PLUGIN_HAS(f, lpf_set_error_text)) f->lpf_set_error_text(pb, text);
    f->lpf_trace("gssapi_bind: %s rc=%d\n", text, rc);
    return rc;
}

static int fail_gss(LDAPPBlock *pb, const char *what, OM_uint32 major, OM_uint32 minor) {
    char text[1024];
    gss_layer_describe(text, sizeof text, what, major, minor);
    return fail_text(pb, LDAP_LOCAL_ERROR, text);
}

struct exchange {
    LDAPPBlock *pb;
    LDAP *ld;
    LDAPControl **sctrls, **cctrls;
};

/* One BindRequest with `out` (NULL: no credentials); the server's reply in *in. */
static int step(struct exchange *x, const void *data, size_t len, struct berval **in) {
    const LDAPPluginFuncs *f = x->pb->pb_funcs;
    struct berval out;
    out.bv_val = (char *)data;
    out.bv_len = (unsigned)len;
    *in = NULL;
    return f->lpf_sasl_bind(x->ld, "", "GSSAPI", &out, x->sctrls, x->cctrls, in);
}

/* The strength of the context's confidentiality as Kerberos rates it (the
 * session key's bits, 256 for AES-256), 56 when it does not say. */
static unsigned long conf_ssf(gss_ctx_id_t ctx) {
    gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
    OM_uint32 minor;
    unsigned long ssf = 56;
    if (!GSS_ERROR(gss_inquire_sec_context_by_oid(&minor, ctx, GSS_C_SEC_CONTEXT_SASL_SSF, &set)) && set != NULL &&
        set->count > 0 && set->elements[0].length == 4) {
        const unsigned char *b = set->elements[0].value;
        unsigned long n = (unsigned long)b[0] << 24 | (unsigned long)b[1] << 16 | (unsigned long)b[2] << 8 | b[3];
        if (n > 1) ssf = n;
    }
    if (set != GSS_C_NO_BUFFER_SET) gss_release_buffer_set(&minor, &set);
    return ssf;
}

/* The layer to choose from the server's offer: a GSS_LAYER_ bit, or 0
 * when none is within minssf..maxssf (or the context or the library cannot
 * provide it). */
static unsigned choose_layer(const LDAPPluginFuncs *f, const struct settings *st, unsigned offered, OM_uint32 ret_flags,
                             gss_ctx_id_t ctx) {
    struct {
        unsigned bit;
        unsigned long ssf;
        OM_uint32 flag;
    } layers[] = {{GSS_LAYER_CONF, 0, GSS_C_CONF_FLAG}, {GSS_LAYER_INTEGRITY, 1, GSS_C_INTEG_FLAG}};
    unsigned long max = st->maxssf != 0 ? st->maxssf : st->minssf > 0 ? ~0UL : 0;
    size_t i;
    layers[0].ssf = conf_ssf(ctx);
    if (LDAP_PLUGIN_HAS(f, lpf_set_security_layer))
        for (i = 0; i < sizeof layers / sizeof layers[0]; ++i)
            if ((offered & layers[i].bit) && (ret_flags & layers[i].flag) && layers[i].ssf >= st->minssf &&
                layers[i].ssf <= max)
                return layers[i].bit;
    return (offered & GSS_LAYER_NONE) && st->minssf == 0 ? GSS_LAYER_NONE : 0;
}

/* Answers the server's layer offer (RFC 4752, section 3.1).  When the
 * server accepts a layer, the context goes to the library with it (*ctx
 * set to GSS_C_NO_CONTEXT). */
static int negotiate_layer(struct exchange *x, gss_ctx_id_t *ctx, OM_uint32 ret_flags, const struct settings *st,
                           const struct berval *offer, struct berval **in) {
    const LDAPPluginFuncs *f = x->pb->pb_funcs;
    unsigned char *plain = NULL, *msg = NULL;
    size_t zlen = strlen(st->authzid);
    OM_uint32 maj, minor = 0, max_in = 0;
    unsigned layers, chosen;
    unsigned long server_maxbuf, own_maxbuf = 0;
    gss_buffer_desc token, wrapped = GSS_C_EMPTY_BUFFER, unwrapped = GSS_C_EMPTY_BUFFER;
    struct gss_layer *gl = NULL;
    char text[256];
    int rc;
    token.length = offer->bv_len;
    token.value = offer->bv_val;
    maj = gss_unwrap(&minor, *ctx, &token, &unwrapped, NULL, NULL);
    if (GSS_ERROR(maj)) return fail_gss(x->pb, "unwrapping the server's layer offer", maj, minor);
    if (unwrapped.length != 4) {
        gss_release_buffer(&minor, &unwrapped);
        return fail_text(x->pb, LDAP_LOCAL_ERROR, "GSSAPI: the server's layer offer is not 4 octets");
    }
    plain = unwrapped.value;
    layers = plain[0];
    server_maxbuf = (unsigned long)plain[1] << 16 | (unsigned long)plain[2] << 8 | plain[3];
    gss_release_buffer(&minor, &unwrapped);
    f->lpf_trace("gssapi_bind: server offers layers 0x%x, max buffer %lu\n", layers, server_maxbuf);
    chosen = choose_layer(f, st, layers, ret_flags, *ctx);
    if (chosen == 0) {
        snprintf(text, sizeof text,
                 "GSSAPI: no security layer the server offers (0x%x) is within minssf %lu and maxssf %lu", layers,
                 st->minssf, st->maxssf);
        return fail_text(x->pb, LDAP_AUTH_UNKNOWN, text);
    }
    if (chosen != GSS_LAYER_NONE) {
        if (server_maxbuf == 0)
            return fail_text(x->pb, LDAP_LOCAL_ERROR, "GSSAPI: the server offers a layer with no buffer size");
        maj = gss_wrap_size_limit(&minor, *ctx, chosen == GSS_LAYER_CONF, GSS_C_QOP_DEFAULT, (OM_uint32)server_maxbuf,
                                  &max_in);
        if (GSS_ERROR(maj)) return fail_gss(x->pb, "gss_wrap_size_limit", maj, minor);
        if (max_in == 0)
            return fail_text(x->pb, LDAP_LOCAL_ERROR, "GSSAPI: the server's buffer size leaves no room for data");
        gl = calloc(1, sizeof *gl);
        if (gl == NULL) return fail_text(x->pb, LDAP_NO_MEMORY, "GSSAPI: out of memory");
        /* A layer with no room to receive would leave the server mute. */
        own_maxbuf = st->maxbufsize > 0 ? st->maxbufsize : DEFAULT_MAXBUF;
        gl->gl_conf = chosen == GSS_LAYER_CONF;
        gl->gl_peer_maxbuf = server_maxbuf;
        gl->gl_own_maxbuf = own_maxbuf;
        gl->gl_max_out = max_in;
    }
    /* The choice and our maximum buffer (0 without a layer), then the
     * authorisation identity. */
    msg = malloc(4 + zlen);
    if (msg == NULL) {
        free(gl);
        return fail_text(x->pb, LDAP_NO_MEMORY, "GSSAPI: out of memory");
    }
    msg[0] = (unsigned char)chosen;
    msg[1] = (unsigned char)(own_maxbuf >> 16);
    msg[2] = (unsigned char)(own_maxbuf >> 8);
    msg[3] = (unsigned char)own_maxbuf;
    memcpy(msg + 4, st->authzid, zlen);
    token.length = 4 + zlen;
    token.value = msg;
    maj = gss_wrap(&minor, *ctx, 0, GSS_C_QOP_DEFAULT, &token, NULL, &wrapped);
    free(msg);
    if (GSS_ERROR(maj)) {
        free(gl);
        return fail_gss(x->pb, "wrapping the layer choice", maj, minor);
    }
    if (gl != NULL) {
        /* Handed over before the choice goes out: the library installs it
         * when the server's answer is success, and meanwhile keeps other
         * requests from going out in clear.  The context is the layer's. */
        gl->gl_ctx = *ctx;
        *ctx = GSS_C_NO_CONTEXT;
        f->lpf_trace("gssapi_bind: %s layer, %lu clear bytes per token\n",
                     gl->gl_conf ? "confidentiality" : "integrity", (unsigned long)gl->gl_max_out);
        rc = f->lpf_set_security_layer(x->pb, &gss_layer_ops, gl);
        if (rc != 0) {
            gss_release_buffer(&minor, &wrapped);
            return fail_text(x->pb, rc, "GSSAPI: the library did not take the security layer");
        }
    }
    rc = step(x, wrapped.value, wrapped.length, in);
    gss_release_buffer(&minor, &wrapped);
    return rc;
}

static int gssapi_bind(LDAPPBlock *pb) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    void *ld = NULL, *sctrls = NULL, *cctrls = NULL;
    struct settings st;
    struct exchange x;
    const char *bad = NULL;
    char host[512], service[600], text[700];
    gss_buffer_desc name_buf, out = GSS_C_EMPTY_BUFFER, inbuf = GSS_C_EMPTY_BUFFER;
    gss_name_t target = GSS_C_NO_NAME;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    OM_uint32 maj, minor = 0, ret_flags = 0;
    struct berval *in = NULL;
    int rc, rounds;
    if (f->lpf_pblock_get(pb, LDAP_PB_LD, &ld) != 0) return LDAP_PARAM_ERROR;
    f->lpf_pblock_get(pb, LDAP_PB_SERVER_CTRLS, &sctrls);
    f->lpf_pblock_get(pb, LDAP_PB_CLIENT_CTRLS, &cctrls);
    if (!LDAP_PLUGIN_HAS(f, lpf_server_host)) return LDAP_NOT_SUPPORTED;
    if (read_settings(pb, &st, &bad) != 0) {
        snprintf(text, sizeof text, "GSSAPI: %s is not understood (authzid=, minssf=, maxssf=, maxbufsize=)", bad);
        return fail_text(pb, LDAP_PARAM_ERROR, text);
    }
    if (f->lpf_server_host((LDAP *)ld, host, sizeof host) != 0)
        return fail_text(pb, LDAP_PARAM_ERROR, "GSSAPI: no server host name to name the service by");
    snprintf(service, sizeof service, "ldap@%s", host);
    name_buf.value = service;
    name_buf.length = strlen(service);
    maj = gss_import_name(&minor, &name_buf, GSS_C_NT_HOSTBASED_SERVICE, &target);
    if (GSS_ERROR(maj)) return fail_gss(pb, "gss_import_name", maj, minor);
    f->lpf_trace("gssapi_bind: target %s\n", service);

    x.pb = pb;
    x.ld = (LDAP *)ld;
    x.sctrls = (LDAPControl **)sctrls;
    x.cctrls = (LDAPControl **)cctrls;
    rc = LDAP_LOCAL_ERROR;
    for (rounds = 0; rounds < MAX_ROUNDS; ++rounds) {
        maj = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &ctx, target, GSS_C_NO_OID,
                                   GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_INTEG_FLAG | GSS_C_CONF_FLAG, 0,
                                   GSS_C_NO_CHANNEL_BINDINGS, in != NULL ? &inbuf : GSS_C_NO_BUFFER, NULL, &out,
                                   &ret_flags, NULL);
        f->lpf_berval_free(in);
        in = NULL;
        if (GSS_ERROR(maj)) {
            rc = fail_gss(pb, "gss_init_sec_context", maj, minor);
            goto out;
        }
        /* After the context: an empty response asks for the layer offer. */
        rc = step(&x, out.value, out.length, &in);
        gss_release_buffer(&minor, &out);
        if (rc != LDAP_SASL_BIND_IN_PROGRESS) {
            if (rc == LDAP_SUCCESS)
                rc = fail_text(pb, LDAP_LOCAL_ERROR, "GSSAPI: the server ended the exchange before the layer choice");
            goto out;
        }
        if (in == NULL || in->bv_val == NULL || in->bv_len == 0) {
            f->lpf_berval_free(in);
            in = NULL;
            if (maj == GSS_S_COMPLETE) {
                /* The server wants an empty response before its offer. */
                rc = step(&x, NULL, 0, &in);
                if (rc != LDAP_SASL_BIND_IN_PROGRESS) goto out;
                if (in == NULL || in->bv_val == NULL || in->bv_len == 0) {
                    rc = fail_text(pb, LDAP_LOCAL_ERROR, "GSSAPI: no layer offer from the server");
                    goto out;
                }
            }
        }
        if (maj == GSS_S_COMPLETE) break;
        inbuf.value = in != NULL ? in->bv_val : NULL;
        inbuf.length = in != NULL ? in->bv_len : 0;
    }
    if (maj != GSS_S_COMPLETE) {
        rc = fail_text(pb, LDAP_LOCAL_ERROR, "GSSAPI: the context was not established within the exchange's rounds");
        goto out;
    }
    if (!(ret_flags & GSS_C_MUTUAL_FLAG)) {
        rc = fail_text(pb, LDAP_LOCAL_ERROR,
                       "GSSAPI: the server did not authenticate itself (no mutual authentication)");
        goto out;
    }
    if (in == NULL || in->bv_val == NULL || in->bv_len == 0) {
        rc = fail_text(pb, LDAP_LOCAL_ERROR, "GSSAPI: no layer offer from the server");
        goto out;
    }
    {
        struct berval *offer = in;
        in = NULL;
        rc = negotiate_layer(&x, &ctx, ret_flags, &st, offer, &in);
        f->lpf_berval_free(offer);
    }
    if (rc == LDAP_SASL_BIND_IN_PROGRESS)
        rc = fail_text(pb, LDAP_LOCAL_ERROR, "GSSAPI: the server asked for more after the layer choice");
out:
    f->lpf_berval_free(in);
    /* A context not handed over with a layer has no further use. */
    if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    f->lpf_trace("gssapi_bind: returning rc=%d\n", rc);
    return rc;
}

EXPORT int ldap_plugin_init(LDAPPBlock *pb) {
    if (pb == NULL || pb->pb_funcs == NULL || pb->pb_funcs->lpf_version < LDAP_PLUGIN_FUNCS_VERSION) return 1;
    return pb->pb_funcs->lpf_pblock_set(pb, LDAP_PB_BIND_FN, (void *)&gssapi_bind);
}
