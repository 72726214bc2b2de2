/* The GSSAPI security layer: see gssapi_layer.h. */
#include "gssapi_layer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns clear data into GSS tokens and back once a bind has negotiated a layer. The library enters
   through gss_layer_ops with the gss_layer as ctx; the adapters call the wrap or unwrap function
   and, on a GSS error, have gss_layer_describe fill err before returning -1. Both directions share
   the one GSS context in gl_ctx, which ops_release deletes, so no call may follow the release.
   Results are malloc'ed copies, which ops_free_buffer gives back. */
OM_uint32 gss_layer_wrap(const struct gss_layer *gl, const void *in, size_t len, unsigned char **out, size_t *outlen,
                         OM_uint32 *minor) {
    gss_buffer_desc plain = {len, (void *)in};
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    int conf_state = 0;
    OM_uint32 maj, ignored;
    unsigned char *p;
    *out = NULL;
    *outlen = 0;
    maj = gss_wrap(minor, gl->gl_ctx, gl->gl_conf, GSS_C_QOP_DEFAULT, &plain, &conf_state, &token);
    if (GSS_ERROR(maj)) return maj;
    /* gss_wrap can succeed without encrypting, so conf_state is checked too. With gl_peer_maxbuf
       65536 a token of 65536 bytes passes and one of 65537 is refused. */
    if ((gl->gl_conf && !conf_state) || token.length == 0 ||
        (gl->gl_peer_maxbuf > 0 && token.length > gl->gl_peer_maxbuf)) {
        gss_release_buffer(&ignored, &token);
        *minor = 0;
        return GSS_S_FAILURE;
    }
    /* The token is copied because GSS memory must go back through gss_release_buffer, while
       ops_free_buffer uses plain free. */
    p = malloc(token.length);
    if (p != NULL) memcpy(p, token.value, token.length);
    *outlen = token.length;
    gss_release_buffer(&ignored, &token);
    if (p == NULL) {
        *outlen = 0;
        *minor = 0;
        return GSS_S_FAILURE;
    }
    *out = p;
    return GSS_S_COMPLETE;
}

OM_uint32 gss_layer_unwrap(const struct gss_layer *gl, const unsigned char *token, size_t len, unsigned char **out,
                           size_t *outlen, OM_uint32 *minor) {
    gss_buffer_desc in, plain = GSS_C_EMPTY_BUFFER;
    int conf_state = 0;
    OM_uint32 maj, ignored;
    *out = NULL;
    *outlen = 0;
    *minor = 0;
    if (len == 0) return GSS_S_DEFECTIVE_TOKEN;
    in.length = len;
    in.value = (void *)token;
    maj = gss_unwrap(minor, gl->gl_ctx, &in, &plain, &conf_state, NULL);
    if (GSS_ERROR(maj)) return maj;
    if (gl->gl_conf && !conf_state) {
        gss_release_buffer(&ignored, &plain);
        return GSS_S_FAILURE;
    }
    *out = malloc(plain.length > 0 ? plain.length : 1);
    /* NULL means out of memory even for an empty message: one byte is requested then, as malloc(0)
       may itself return NULL. */
    if (*out == NULL) {
        gss_release_buffer(&ignored, &plain);
        return GSS_S_FAILURE;
    }
    memcpy(*out, plain.value, plain.length);
    *outlen = plain.length;
    gss_release_buffer(&ignored, &plain);
    return GSS_S_COMPLETE;
}

void gss_layer_describe(char *text, size_t size, const char *what, OM_uint32 major, OM_uint32 minor) {
    /* snprintf returns the length it wanted, so used can pass size after truncation; the used <
       size test below then stops size - used from wrapping around. */
    size_t used = (size_t)snprintf(text, size, "GSSAPI: %s failed", what);
    int pass;
    for (pass = 0; pass < 2; ++pass) {
        OM_uint32 code = pass == 0 ? major : minor;
        OM_uint32 ctx = 0, min2;
        int type = pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE;
        if (pass == 1 && minor == 0) break;
        /* One status code can carry several messages; gss_display_status keeps its place in ctx
           and sets it to 0 after the last. */
        do {
            gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
            if (GSS_ERROR(gss_display_status(&min2, code, type, GSS_C_NO_OID, &ctx, &msg))) break;
            if (used < size)
                used += (size_t)snprintf(text + used, size - used, "%s %.*s", pass == 0 && ctx == 0 ? ":" : ";",
                                         (int)msg.length, (const char *)msg.value);
            gss_release_buffer(&min2, &msg);
        } while (ctx != 0);
    }
}

/* ---- The table the library calls ---------------------------------------- */

static int ops_wrap(void *ctx, const void *in, size_t len, void **out, size_t *outlen, char *err, size_t errsize) {
    OM_uint32 minor = 0, maj;
    unsigned char *token = NULL;
    maj = gss_layer_wrap(ctx, in, len, &token, outlen, &minor);
    if (GSS_ERROR(maj)) {
        gss_layer_describe(err, errsize, "gss_wrap", maj, minor);
        return -1;
    }
    *out = token;
    return 0;
}

static int ops_unwrap(void *ctx, const void *in, size_t len, void **out, size_t *outlen, char *err, size_t errsize) {
    OM_uint32 minor = 0, maj;
    unsigned char *plain = NULL;
    maj = gss_layer_unwrap(ctx, in, len, &plain, outlen, &minor);
    if (GSS_ERROR(maj)) {
        gss_layer_describe(err, errsize, "gss_unwrap", maj, minor);
        return -1;
    }
    *out = plain;
    return 0;
}

static void ops_free_buffer(void *ctx, void *buf) {
    (void)ctx;
    free(buf);
}

static void ops_release(void *ctx) {
    struct gss_layer *gl = ctx;
    OM_uint32 minor;
    if (gl == NULL) return;
    /* The context goes first, since its handle is stored in the structure freed next. */
    if (gl->gl_ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &gl->gl_ctx, GSS_C_NO_BUFFER);
    free(gl);
}

static size_t ops_max_out(void *ctx) { return ((const struct gss_layer *)ctx)->gl_max_out; }

/* The bind announces this same number to the server as its receive limit. */
static size_t ops_max_in(void *ctx) { return ((const struct gss_layer *)ctx)->gl_own_maxbuf; }

/* The initialisers are positional and must follow the member order of struct ldap_plugin_layer. */
const struct ldap_plugin_layer gss_layer_ops = {ops_wrap,    ops_unwrap,  ops_free_buffer,
                                                ops_release, ops_max_out, ops_max_in};
