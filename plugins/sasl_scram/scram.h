/*
 * The client side of a SCRAM exchange (RFC 5802, RFC 7677), without any
 * transport: it builds the client's two messages and checks the server's
 * two.  The SASL plugin around it sends them in BindRequests.
 *
 * Channel binding (RFC 5802 section 6): the GS2 header's flag is "n" (no
 * binding), "y" (the client could bind but the server did not offer a
 * -PLUS mechanism) or "p=TYPE", and c= then carries the connection's
 * binding data after the header.
 */
#ifndef ZYL8SASL_SCRAM_H
#define ZYL8SASL_SCRAM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Iteration counts above this are refused: a server could otherwise make
 * the client spin for as long as it likes. */
#define SCRAM_MAX_ITERATIONS 1000000u
#define SCRAM_MAX_DIGEST     64

/* Results of the steps; scram_error_text() turns them into words. */
enum scram_rc {
    SCRAM_OK = 0,
    SCRAM_NO_MEMORY,
    SCRAM_BAD_INPUT,      /* the caller's identity or password cannot be used */
    SCRAM_BAD_MESSAGE,    /* the server's message is malformed */
    SCRAM_BAD_NONCE,      /* the server's nonce does not extend ours */
    SCRAM_BAD_ITERATIONS, /* iteration count 0 or above SCRAM_MAX_ITERATIONS */
    SCRAM_SERVER_ERROR,   /* the server sent e=...; see scram_server_error() */
    SCRAM_BAD_SIGNATURE,  /* the server could not prove it knows the password */
    SCRAM_CRYPTO_FAILED
};

struct scram_client {
    const void *sc_md; /* the OpenSSL digest (const EVP_MD *) */
    size_t sc_md_len;
    char *sc_gs2_header;       /* "n,a=authzid,", "n,,", "y,,", "p=tls-exporter,," ... */
    unsigned char *sc_cb_data; /* channel-binding data after "p=" (else NULL) */
    size_t sc_cb_len;
    char *sc_client_first; /* the whole client-first message */
    char *sc_client_nonce; /* points into sc_client_first */
    char *sc_auth_message; /* set by scram_client_final */
    char *sc_server_error; /* the text of e=... */
    unsigned char sc_server_key[SCRAM_MAX_DIGEST];
};

/* The digest of a SCRAM mechanism name ("SCRAM-SHA-1", "SCRAM-SHA-256",
 * "SCRAM-SHA-512", each also with "-PLUS", case-insensitive); NULL when not
 * a SCRAM mechanism. */
const void *scram_digest_for(const char *mechanism);
/* True for a -PLUS (channel-binding) mechanism name. */
int scram_is_plus(const char *mechanism);

/* Starts an exchange: *msg (malloc'ed, NUL-terminated) is the client-first
 * message for `authcid` (and `authzid`, may be NULL or empty) with the
 * printable `nonce`. */
int scram_client_first(struct scram_client *sc, const void *md, const char *authcid, const char *authzid,
                       const char *nonce, char **msg);
/* The same with the GS2 flag `cb_flag`: "n", "y", or "p=TYPE" with the
 * channel-binding data (cb, cblen > 0) that c= will carry. */
int scram_client_first_bound(struct scram_client *sc, const void *md, const char *authcid, const char *authzid,
                             const char *nonce, const char *cb_flag, const unsigned char *cb, size_t cblen, char **msg);
/* From the server-first message and the password (SASLprep'ed inside),
 * the client-final message in *msg (malloc'ed). */
int scram_client_final(struct scram_client *sc, const char *server_first, size_t len, const char *password,
                       size_t pwlen, char **msg);
/* Checks the server-final message: SCRAM_OK only for the right signature. */
int scram_server_final(struct scram_client *sc, const char *server_final, size_t len);
/* Releases the exchange's memory, wiping the keys. */
void scram_client_free(struct scram_client *sc);

const char *scram_error_text(int rc);

/* SASLprep (RFC 4013) as far as it goes here: non-ASCII spaces become
 * U+0020, the characters "commonly mapped to nothing" are dropped, control
 * characters and malformed UTF-8 are refused.  Other non-ASCII text is kept
 * as it is: no Unicode normalisation (NFKC) is done, so such a password must
 * already be in normal form.  *out is malloc'ed; the caller wipes it. */
int scram_saslprep(const char *in, size_t len, char **out, size_t *outlen);

/* Base64 without line breaks; strict decoding (padding required, no
 * stray characters).  Both malloc *out (NUL-terminated for encode). */
int scram_b64_encode(const unsigned char *in, size_t len, char **out);
int scram_b64_decode(const char *in, size_t len, unsigned char **out, size_t *outlen);

void scram_wipe(void *p, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* ZYL8SASL_SCRAM_H */
