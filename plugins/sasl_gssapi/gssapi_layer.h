/*
 * The GSSAPI security layer's framing (RFC 4752, section 3.3 and
 * RFC 4422, section 3.7): every buffer travels as a four-octet big-endian
 * length followed by one gss_wrap token.  These functions do one buffer
 * each way; they are what a connection's I/O layer calls once a layer has
 * been negotiated.  Nothing installs them yet: the bind refuses to
 * negotiate a layer, so every connection stays without one.
 */
#ifndef ZYL8SASL_GSSAPI_LAYER_H
#define ZYL8SASL_GSSAPI_LAYER_H

#include <gssapi/gssapi.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Layer bits of the negotiation message. */
#define GSS_LAYER_NONE      1
#define GSS_LAYER_INTEGRITY 2
#define GSS_LAYER_CONF      4

struct gss_layer {
    gss_ctx_id_t gl_ctx;
    int gl_conf;           /* 1: confidentiality, 0: integrity only */
    size_t gl_peer_maxbuf; /* the largest token the peer accepts */
};

/* Wraps `len` bytes into *out (malloc'ed: length prefix and token).
 * GSS_S_COMPLETE or the GSS major status (*minor set). */
OM_uint32 gss_layer_wrap(const struct gss_layer *gl, const void *in, size_t len, unsigned char **out, size_t *outlen,
                         OM_uint32 *minor);
/* The length of the next frame in buf (prefix included) once its four
 * length octets are there, 0 before; -1 when it exceeds `maxbuf`. */
long gss_layer_frame_length(const unsigned char *buf, size_t len, size_t maxbuf);
/* Unwraps one whole frame into *out (malloc'ed).  A token that fails its
 * integrity check, or that lacks confidentiality when the layer has it, is
 * refused (GSS_S_BAD_SIG or GSS_S_FAILURE). */
OM_uint32 gss_layer_unwrap(const struct gss_layer *gl, const unsigned char *frame, size_t len, unsigned char **out,
                           size_t *outlen, OM_uint32 *minor);

#ifdef __cplusplus
}
#endif

#endif /* ZYL8SASL_GSSAPI_LAYER_H */
