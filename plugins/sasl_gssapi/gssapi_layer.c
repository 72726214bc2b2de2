/* The GSSAPI security layer's framing: see gssapi_layer.h. */
#include "gssapi_layer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

OM_uint32 gss_layer_wrap(const struct gss_layer *gl, const void *in, size_t len, unsigned char **out, size_t *outlen,
                         OM_uint32 *minor) {
    gss_buffer_desc plain = {len, (void *)in};
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    int conf_state = 0;
    OM_uint32 maj;
    unsigned char *p;
    *out = NULL;
    *outlen = 0;
    maj = gss_wrap(minor, gl->gl_ctx, gl->gl_conf, GSS_C_QOP_DEFAULT, &plain, &conf_state, &token);
    if (GSS_ERROR(maj)) return maj;
    if ((gl->gl_conf && !conf_state) || token.length > 0xFFFFFFFFu ||
        (gl->gl_peer_maxbuf > 0 && token.length > gl->gl_peer_maxbuf)) {
        OM_uint32 ignored;
        gss_release_buffer(&ignored, &token);
        *minor = 0;
        return GSS_S_FAILURE;
    }
    p = malloc(4 + token.length);
    if (p != NULL) {
        uint32_t n = (uint32_t)token.length;
        p[0] = (unsigned char)(n >> 24);
        p[1] = (unsigned char)(n >> 16);
        p[2] = (unsigned char)(n >> 8);
        p[3] = (unsigned char)n;
        memcpy(p + 4, token.value, token.length);
    }
    {
        OM_uint32 ignored;
        gss_release_buffer(&ignored, &token);
    }
    if (p == NULL) {
        *minor = 0;
        return GSS_S_FAILURE;
    }
    *out = p;
    *outlen = 4 + ((size_t)p[0] << 24 | (size_t)p[1] << 16 | (size_t)p[2] << 8 | p[3]);
    return GSS_S_COMPLETE;
}

long gss_layer_frame_length(const unsigned char *buf, size_t len, size_t maxbuf) {
    uint32_t n;
    if (len < 4) return 0;
    n = (uint32_t)buf[0] << 24 | (uint32_t)buf[1] << 16 | (uint32_t)buf[2] << 8 | buf[3];
    if (n == 0 || (maxbuf > 0 && n > maxbuf) || n > 0x7FFFFFFBu) return -1;
    return (long)n + 4;
}

OM_uint32 gss_layer_unwrap(const struct gss_layer *gl, const unsigned char *frame, size_t len, unsigned char **out,
                           size_t *outlen, OM_uint32 *minor) {
    long want = gss_layer_frame_length(frame, len, 0);
    gss_buffer_desc token, plain = GSS_C_EMPTY_BUFFER;
    int conf_state = 0;
    OM_uint32 maj, ignored;
    *out = NULL;
    *outlen = 0;
    *minor = 0;
    if (want <= 0 || (size_t)want != len) return GSS_S_DEFECTIVE_TOKEN;
    token.length = len - 4;
    token.value = (void *)(frame + 4);
    maj = gss_unwrap(minor, gl->gl_ctx, &token, &plain, &conf_state, NULL);
    if (GSS_ERROR(maj)) return maj;
    if (gl->gl_conf && !conf_state) {
        gss_release_buffer(&ignored, &plain);
        return GSS_S_FAILURE;
    }
    *out = malloc(plain.length > 0 ? plain.length : 1);
    if (*out == NULL) {
        gss_release_buffer(&ignored, &plain);
        return GSS_S_FAILURE;
    }
    memcpy(*out, plain.value, plain.length);
    *outlen = plain.length;
    gss_release_buffer(&ignored, &plain);
    return GSS_S_COMPLETE;
}
