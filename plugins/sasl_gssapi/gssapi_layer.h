/*
 * The GSSAPI security layer (RFC 4752, section 3.3): one gss_wrap token
 * per buffer each way.  The library frames the tokens (RFC 4422, section
 * 3.7) and calls these through the ldap_plugin_layer table that the bind
 * hands over (gss_layer_ops) once the server accepted a layer.
 */
#ifndef ZYL8SASL_GSSAPI_LAYER_H
#define ZYL8SASL_GSSAPI_LAYER_H

#include <gssapi/gssapi.h>
#include <stddef.h>

#include "zyl8ldap_plugin.h"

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
    size_t gl_peer_maxbuf; /* the largest token the peer accepts (0: any) */
    size_t gl_own_maxbuf;  /* the largest token we accept */
    size_t gl_max_out;     /* clear bytes that fit one token of gl_peer_maxbuf */
};

/* Wraps `len` bytes into one token in *out (malloc'ed).  GSS_S_COMPLETE or
 * the GSS major status (*minor set); a token without confidentiality when
 * the layer has it, or above the peer's maximum, is GSS_S_FAILURE. */
OM_uint32 gss_layer_wrap(const struct gss_layer *gl, const void *in, size_t len, unsigned char **out, size_t *outlen,
                         OM_uint32 *minor);
/* Unwraps one token into *out (malloc'ed).  A token that fails its
 * integrity check, or that lacks confidentiality when the layer has it, is
 * refused (GSS_S_BAD_SIG or GSS_S_FAILURE). */
OM_uint32 gss_layer_unwrap(const struct gss_layer *gl, const unsigned char *token, size_t len, unsigned char **out,
                           size_t *outlen, OM_uint32 *minor);
/* "GSSAPI: WHAT failed: major text; minor text" from gss_display_status. */
void gss_layer_describe(char *text, size_t size, const char *what, OM_uint32 major, OM_uint32 minor);

/* The table handed to the library; its context is a malloc'ed gss_layer
 * whose GSS context the release function deletes. */
extern const struct ldap_plugin_layer gss_layer_ops;

#ifdef __cplusplus
}
#endif

#endif /* ZYL8SASL_GSSAPI_LAYER_H */
