/*
 * The client side of a SCRAM exchange on OpenSSL's digests, HMAC and
 * PBKDF2.  Every buffer that held a password or a key is wiped before it is
 * released.
 */
#include "scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Runs the client half of a SCRAM exchange in steps that share one struct scram_client. The first
   step stores the GS2 header, the binding data and the client's opening message; the second checks
   the server's nonce, salt and iteration count, derives the keys and leaves the auth message and
   server key behind; the third uses those two to verify the server's signature. The second and
   third steps return SCRAM_BAD_INPUT if the state they need is missing. Call scram_client_free
   after a failure too, since a failed step can leave allocations in the struct. Secrets are
   cleared with OPENSSL_cleanse because a plain memset before free may be optimised away. */
void scram_wipe(void *p, size_t len) {
    if (p != NULL) OPENSSL_cleanse(p, len);
}

/* The name must be longer than the suffix, so "-PLUS" alone does not count. Case is ignored. */
int scram_is_plus(const char *mechanism) {
    size_t n = mechanism != NULL ? strlen(mechanism) : 0;
    return n > 5 && strcasecmp(mechanism + n - 5, "-PLUS") == 0;
}

/* Compares the exact length as well as the text, so "SCRAM-SHA-1" cannot match the start of a
   longer name. "SCRAM-SHA-256-PLUS" has 18 characters, less 5 for the suffix gives 13, which
   selects SHA-256. The result belongs to OpenSSL and is not freed. */
const void *scram_digest_for(const char *mechanism) {
    size_t n;
    if (mechanism == NULL) return NULL;
    n = strlen(mechanism) - (scram_is_plus(mechanism) ? 5 : 0);
    if (n == 11 && strncasecmp(mechanism, "SCRAM-SHA-1", n) == 0) return EVP_sha1();
    if (n == 13 && strncasecmp(mechanism, "SCRAM-SHA-256", n) == 0) return EVP_sha256();
    if (n == 13 && strncasecmp(mechanism, "SCRAM-SHA-512", n) == 0) return EVP_sha512();
    return NULL;
}

const char *scram_error_text(int rc) {
    switch (rc) {
    case SCRAM_OK: return "success";
    case SCRAM_NO_MEMORY: return "out of memory";
    case SCRAM_BAD_INPUT: return "the identity or password cannot be used";
    case SCRAM_BAD_MESSAGE: return "malformed message from the server";
    case SCRAM_BAD_NONCE: return "the server's nonce does not extend the client's";
    case SCRAM_BAD_ITERATIONS: return "iteration count from the server is 0 or too large";
    case SCRAM_SERVER_ERROR: return "the server reported an error";
    case SCRAM_BAD_SIGNATURE: return "server signature mismatch: the server did not prove it knows the password";
    default: return "digest computation failed";
    }
}

/* ---- Base64 ---------------------------------------------------------- */

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int scram_b64_encode(const unsigned char *in, size_t len, char **out) {
    /* Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8. Empty
       input gives an empty string. */
    size_t n = 4 * ((len + 2) / 3);
    char *p = malloc(n + 1);
    size_t i, o = 0;
    if (p == NULL) return SCRAM_NO_MEMORY;
    /* Written as i + 2 < len because len - 2 would wrap around for inputs shorter than two bytes. */
    for (i = 0; i + 2 < len; i += 3) {
        uint32_t v = ((uint32_t)in[i] << 16) | ((uint32_t)in[i + 1] << 8) | in[i + 2];
        p[o++] = kB64[(v >> 18) & 63];
        p[o++] = kB64[(v >> 12) & 63];
        p[o++] = kB64[(v >> 6) & 63];
        p[o++] = kB64[v & 63];
    }
    /* One leftover byte gives two characters and "==", two give three characters and "=". The byte
       0x4D becomes "TQ==". */
    if (i < len) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < len) v |= (uint32_t)in[i + 1] << 8;
        p[o++] = kB64[(v >> 18) & 63];
        p[o++] = kB64[(v >> 12) & 63];
        p[o++] = i + 1 < len ? kB64[(v >> 6) & 63] : '=';
        p[o++] = '=';
    }
    p[o] = '\0';
    *out = p;
    return SCRAM_OK;
}

static int b64_value(char c) {
    /* strchr also finds the terminator, so a NUL byte would otherwise count as the value 64. */
    const char *hit = c != '\0' ? strchr(kB64, c) : NULL;
    return hit != NULL ? (int)(hit - kB64) : -1;
}

int scram_b64_decode(const char *in, size_t len, unsigned char **out, size_t *outlen) {
    unsigned char *p;
    size_t i, o = 0;
    *out = NULL;
    *outlen = 0;
    if (len == 0 || len % 4 != 0) return SCRAM_BAD_MESSAGE;
    /* Three bytes per group is the upper bound; padding makes the real length in *outlen smaller. */
    p = malloc(len / 4 * 3);
    if (p == NULL) return SCRAM_NO_MEMORY;
    for (i = 0; i < len; i += 4) {
        int v[4];
        int k, pad = 0;
        for (k = 0; k < 4; ++k) {
            /* '=' is accepted only in the last two places of the final group. Once one is seen,
               pad > 0 refuses any other character, so "TQ=A" fails. */
            if (in[i + k] == '=' && i + 4 == len && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = b64_value(in[i + k])) < 0) {
                free(p);
                return SCRAM_BAD_MESSAGE;
            }
        }
        /* Bits below the padding must be zero: one text per value. */
        if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0)) {
            free(p);
            return SCRAM_BAD_MESSAGE;
        }
        {
            /* "TQ==" gives the values 19, 16, 0, 0 and w = 0x4D0000; with pad 2 only the top byte,
               0x4D, is written. */
            uint32_t w = ((uint32_t)v[0] << 18) | ((uint32_t)v[1] << 12) | ((uint32_t)v[2] << 6) | (uint32_t)v[3];
            p[o++] = (unsigned char)(w >> 16);
            if (pad < 2) p[o++] = (unsigned char)(w >> 8);
            if (pad < 1) p[o++] = (unsigned char)w;
        }
    }
    *out = p;
    *outlen = o;
    return SCRAM_OK;
}

/* ---- SASLprep -------------------------------------------------------- */

/* One code point from UTF-8 at s (len bytes left): its length, 0 if malformed. */
static size_t utf8_next(const unsigned char *s, size_t len, unsigned long *cp) {
    size_t n, k;
    unsigned long v;
    /* Reads s[0] without checking len, so the caller must have at least one byte left. */
    if (s[0] < 0x80) {
        *cp = s[0];
        return 1;
    }
    /* 0xC0 and 0xC1 could only start overlong forms, so they fall through to the malformed case. */
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        n = 1;
        v = s[0] & 0x1F;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        n = 2;
        v = s[0] & 0x0F;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        n = 3;
        v = s[0] & 0x07;
    } else {
        return 0;
    }
    for (k = 1; k <= n; ++k) {
        if (k >= len || (s[k] & 0xC0) != 0x80) return 0;
        /* Each continuation byte adds six bits: C2 A0 starts with 2 and becomes (2 << 6) | 0x20 =
           0xA0. */
        v = (v << 6) | (s[k] & 0x3F);
    }
    /* Refuses overlong three- and four-byte forms, surrogates and values past U+10FFFF. E0 80 80
       decodes to 0, below 0x800, and is refused. */
    if ((n == 2 && v < 0x800) || (n == 3 && v < 0x10000) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n + 1;
}

static int is_non_ascii_space(unsigned long c) {
    return c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000;
}

static int maps_to_nothing(unsigned long c) {
    return c == 0xAD || c == 0x34F || c == 0x1806 || (c >= 0x180B && c <= 0x180D) || (c >= 0x200B && c <= 0x200D) ||
           c == 0x2060 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

static int is_prohibited(unsigned long c) {
    /* NUL falls in the first range, so prepared text never contains one and its strlen equals its
       reported length. */
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF) ||
           (c >= 0xFFF9 && c <= 0xFFFF) || c >= 0xF0000 || (c >= 0x2028 && c <= 0x2029) ||
           (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x206A && c <= 0x206F);
}

/* Turns the listed non-ASCII spaces into ' ', drops the characters that map to nothing and copies
   the rest byte for byte. Malformed UTF-8 or a prohibited character refuses the whole input. */
int scram_saslprep(const char *in, size_t len, char **out, size_t *outlen) {
    const unsigned char *s = (const unsigned char *)in;
    char *p;
    size_t i = 0, o = 0;
    *out = NULL;
    *outlen = 0;
    /* Mapping never lengthens the text (the two bytes of U+00A0 become one space), so the input
       length plus a terminator is enough. */
    p = malloc(len + 1);
    if (p == NULL) return SCRAM_NO_MEMORY;
    while (i < len) {
        unsigned long cp = 0;
        size_t n = utf8_next(s + i, len - i, &cp);
        if (n == 0 || is_prohibited(cp)) {
            /* The partial output may already hold part of a password. */
            scram_wipe(p, len + 1);
            free(p);
            return SCRAM_BAD_INPUT;
        }
        if (is_non_ascii_space(cp)) {
            p[o++] = ' ';
        } else if (!maps_to_nothing(cp)) {
            memcpy(p + o, s + i, n);
            o += n;
        }
        i += n;
    }
    /* Reached for empty input and for input made only of dropped characters, such as a lone soft
       hyphen. */
    if (o == 0) {
        free(p);
        return SCRAM_BAD_INPUT;
    }
    p[o] = '\0';
    *out = p;
    *outlen = o;
    return SCRAM_OK;
}

/* ---- Messages -------------------------------------------------------- */

/* A growing string; `failed` sticks once an allocation failed. */
struct buf {
    char *b;
    /* len leaves out the terminator; cap is the size of the allocation. */
    size_t len, cap;
    int failed;
};

static void put(struct buf *b, const char *s, size_t n) {
    if (b->failed) return;
    if (b->len + n + 1 > b->cap) {
        size_t cap = (b->len + n + 1) * 2;
        /* A fresh block is used instead of realloc, which could release the old one before it is
           wiped. */
        char *nb = malloc(cap);
        if (nb == NULL) {
            b->failed = 1;
            return;
        }
        if (b->b != NULL) {
            memcpy(nb, b->b, b->len);
            scram_wipe(b->b, b->cap);
            free(b->b);
        }
        b->b = nb;
        b->cap = cap;
    }
    memcpy(b->b + b->len, s, n);
    b->len += n;
    /* The text is terminated after each append, so it can be read as a C string; before the first
       append b is still NULL. */
    b->b[b->len] = '\0';
}

static void puts_(struct buf *b, const char *s) { put(b, s, strlen(s)); }

/* A SCRAM name: ',' and '=' escaped as "=2C" and "=3D". */
static void put_name(struct buf *b, const char *s) {
    /* A raw comma would end the attribute early. The name "a=b,c" is written as "a=3Db=2Cc". */
    for (; *s != '\0'; ++s) {
        if (*s == ',')
            puts_(b, "=2C");
        else if (*s == '=')
            puts_(b, "=3D");
        else
            put(b, s, 1);
    }
}

/* Hands the buffer to the caller, or frees it after a failed append; either way the struct no
   longer owns it. */
static int finish(struct buf *b, char **out) {
    if (b->failed) {
        free(b->b);
        return SCRAM_NO_MEMORY;
    }
    *out = b->b;
    return SCRAM_OK;
}

static int printable_nonce(const char *s) {
    /* An empty nonce is refused, as are spaces, control characters, bytes above 0x7E and commas,
       which would end the r= attribute. */
    if (*s == '\0') return 0;
    for (; *s != '\0'; ++s)
        if (*s < 0x21 || *s > 0x7E || *s == ',') return 0;
    return 1;
}

int scram_client_first(struct scram_client *sc, const void *md, const char *authcid, const char *authzid,
                       const char *nonce, char **msg) {
    return scram_client_first_bound(sc, md, authcid, authzid, nonce, "n", NULL, 0, msg);
}

/* Clears the struct without freeing anything, so sc must not still own memory from an earlier
   exchange. */
int scram_client_first_bound(struct scram_client *sc, const void *md, const char *authcid, const char *authzid,
                             const char *nonce, const char *cb_flag, const unsigned char *cb, size_t cblen,
                             char **msg) {
    struct buf gs2 = {0}, all = {0};
    int rc, bound;
    memset(sc, 0, sizeof *sc);
    *msg = NULL;
    if (md == NULL || authcid == NULL || authcid[0] == '\0' || nonce == NULL || !printable_nonce(nonce) ||
        cb_flag == NULL)
        return SCRAM_BAD_INPUT;
    /* "p=" names a binding whose data must be there; "n" and "y" have none. */
    bound = strncmp(cb_flag, "p=", 2) == 0;
    /* A comma in the flag would split the GS2 header into extra fields. Without a binding, the
       flag must be exactly "n" or "y" and no data may be given. */
    if (bound ? cb == NULL || cblen == 0 || cb_flag[2] == '\0' || strchr(cb_flag, ',') != NULL
              : (strcmp(cb_flag, "n") != 0 && strcmp(cb_flag, "y") != 0) || cblen != 0)
        return SCRAM_BAD_INPUT;
    sc->sc_md = md;
    sc->sc_md_len = (size_t)EVP_MD_get_size((const EVP_MD *)md);
    /* A negative size from OpenSSL turns into a huge size_t and is caught by the upper limit,
       which also protects the fixed key arrays. */
    if (sc->sc_md_len == 0 || sc->sc_md_len > SCRAM_MAX_DIGEST) return SCRAM_CRYPTO_FAILED;
    if (bound) {
        /* Copied because scram_client_final needs the data later for its c= attribute. */
        sc->sc_cb_data = malloc(cblen);
        if (sc->sc_cb_data == NULL) return SCRAM_NO_MEMORY;
        memcpy(sc->sc_cb_data, cb, cblen);
        sc->sc_cb_len = cblen;
    }
    puts_(&gs2, cb_flag);
    puts_(&gs2, ",");
    /* The header is "n,," without an authorisation identity and "n,a=bob," with "bob". */
    if (authzid != NULL && authzid[0] != '\0') {
        puts_(&gs2, "a=");
        put_name(&gs2, authzid);
    }
    puts_(&gs2, ",");
    if ((rc = finish(&gs2, &sc->sc_gs2_header)) != SCRAM_OK) return rc;
    puts_(&all, sc->sc_gs2_header);
    puts_(&all, "n=");
    put_name(&all, authcid);
    puts_(&all, ",r=");
    puts_(&all, nonce);
    if ((rc = finish(&all, &sc->sc_client_first)) != SCRAM_OK) return rc;
    /* Points into sc_client_first, so it must not be freed by itself. The first ",r=" after the
       header is the real one, because commas in the name have been escaped. */
    sc->sc_client_nonce = strstr(sc->sc_client_first + strlen(sc->sc_gs2_header), ",r=") + 3;
    *msg = malloc(strlen(sc->sc_client_first) + 1);
    if (*msg == NULL) return SCRAM_NO_MEMORY;
    strcpy(*msg, sc->sc_client_first);
    return SCRAM_OK;
}

/* The value of attribute `name` ("r", "s", ...) at the start of `*p`
 * (up to the next ','), advancing *p past it; NULL when absent. */
static const char *take_attr(const char **p, const char *end, char name, size_t *vlen) {
    const char *s = *p, *comma;
    /* On a mismatch *p stays where it was, so a caller can try another attribute name at the same
       place. */
    if (end - s < 2 || s[0] != name || s[1] != '=') return NULL;
    s += 2;
    /* The value is not terminated: for "r=abc,s=..." the result points to "abc...", *vlen is 3 and
       *p moves to "s=". */
    comma = memchr(s, ',', (size_t)(end - s));
    *vlen = (size_t)((comma != NULL ? comma : end) - s);
    *p = comma != NULL ? comma + 1 : end;
    return s;
}

static int hmac(const struct scram_client *sc, const unsigned char *key, size_t klen, const void *data, size_t dlen,
                unsigned char *out) {
    unsigned int len = 0;
    return HMAC((const EVP_MD *)sc->sc_md, key, (int)klen, data, dlen, out, &len) != NULL && len == sc->sc_md_len;
}

/* Checks the server's message before touching the password. Failures up to the salt return
   directly; later ones go through out, where the secrets are wiped. */
int scram_client_final(struct scram_client *sc, const char *server_first, size_t len, const char *password,
                       size_t pwlen, char **msg) {
    const char *p = server_first, *end = server_first + len;
    const char *nonce, *salt64, *iter;
    size_t nlen = 0, slen = 0, ilen = 0, saltlen = 0, preplen = 0, i;
    unsigned long iterations = 0;
    unsigned char *salt = NULL;
    char *prepped = NULL, *cbind = NULL, *proof64 = NULL, *bare;
    unsigned char salted[SCRAM_MAX_DIGEST], client_key[SCRAM_MAX_DIGEST], stored_key[SCRAM_MAX_DIGEST];
    unsigned char client_sig[SCRAM_MAX_DIGEST];
    unsigned int stored_len = 0;
    struct buf wo = {0}, am = {0};
    int rc;
    *msg = NULL;
    if (sc->sc_client_first == NULL) return SCRAM_BAD_INPUT;
    /* The auth message is later measured with strlen, so an embedded NUL would cut off what gets
       signed. */
    if (server_first == NULL || memchr(server_first, '\0', len) != NULL) return SCRAM_BAD_MESSAGE;
    /* A mandatory extension ("m=") is one this client cannot know. */
    nonce = take_attr(&p, end, 'r', &nlen);
    /* The attributes must come in the order r, s, i. Anything after them is not interpreted, but
       stays in the auth message. */
    salt64 = nonce != NULL ? take_attr(&p, end, 's', &slen) : NULL;
    iter = salt64 != NULL ? take_attr(&p, end, 'i', &ilen) : NULL;
    if (iter == NULL || nlen == 0 || ilen == 0 || ilen > 10) return SCRAM_BAD_MESSAGE;
    {
        size_t cn = strlen(sc->sc_client_nonce);
        char *copy;
        /* The server must add at least one character: for the client nonce "abc", "abc" is refused
           and "abcX" passes. */
        if (nlen <= cn || memcmp(nonce, sc->sc_client_nonce, cn) != 0) return SCRAM_BAD_NONCE;
        copy = malloc(nlen + 1);
        if (copy == NULL) return SCRAM_NO_MEMORY;
        memcpy(copy, nonce, nlen);
        copy[nlen] = '\0';
        rc = printable_nonce(copy) ? SCRAM_OK : SCRAM_BAD_MESSAGE;
        free(copy);
        if (rc != SCRAM_OK) return rc;
    }
    for (i = 0; i < ilen; ++i) {
        if (iter[i] < '0' || iter[i] > '9') return SCRAM_BAD_MESSAGE;
        iterations = iterations * 10 + (unsigned long)(iter[i] - '0');
    }
    /* The limit bounds the PBKDF2 work a server can demand. */
    if (iterations == 0 || iterations > SCRAM_MAX_ITERATIONS) return SCRAM_BAD_ITERATIONS;
    if ((rc = scram_b64_decode(salt64, slen, &salt, &saltlen)) != SCRAM_OK) return rc;

    rc = scram_saslprep(password, pwlen, &prepped, &preplen);
    if (rc == SCRAM_OK) {
        /* c= is the header followed by the binding data, if any. */
        struct buf cb = {0};
        /* For the header "n,," without binding data, c= is "biws". */
        puts_(&cb, sc->sc_gs2_header);
        /* Binding data may contain NUL bytes, so it is added by length and not as a string. */
        if (sc->sc_cb_len > 0) put(&cb, (const char *)sc->sc_cb_data, sc->sc_cb_len);
        rc = cb.failed ? SCRAM_NO_MEMORY : scram_b64_encode((const unsigned char *)cb.b, cb.len, &cbind);
        free(cb.b);
    }
    if (rc != SCRAM_OK) goto out;
    /* wo holds the final message without its proof. The auth message takes this form, so ",p=" may
       only be added after the signature is computed. */
    puts_(&wo, "c=");
    puts_(&wo, cbind);
    puts_(&wo, ",r=");
    put(&wo, nonce, nlen);
    /* The GS2 header is left out of the auth message: "n,,n=al,r=xyz" contributes "n=al,r=xyz". */
    bare = sc->sc_client_first + strlen(sc->sc_gs2_header);
    puts_(&am, bare);
    puts_(&am, ",");
    put(&am, server_first, len);
    puts_(&am, ",");
    if (!wo.failed) put(&am, wo.b, wo.len);
    if (wo.failed || am.failed) {
        rc = SCRAM_NO_MEMORY;
        goto out;
    }
    /* Ownership moves to sc for scram_server_final; clearing am.b keeps the cleanup from freeing
       it. */
    sc->sc_auth_message = am.b;
    am.b = NULL;

    /* The chain runs from the salted password to the client key, to its digest (the stored key),
       to the signature of the auth message. The server key comes from the same salted password and
       is kept in sc. */
    if (PKCS5_PBKDF2_HMAC(prepped, (int)preplen, salt, (int)saltlen, (int)iterations, (const EVP_MD *)sc->sc_md,
                          (int)sc->sc_md_len, salted) != 1 ||
        !hmac(sc, salted, sc->sc_md_len, "Client Key", 10, client_key) ||
        EVP_Digest(client_key, sc->sc_md_len, stored_key, &stored_len, (const EVP_MD *)sc->sc_md, NULL) != 1 ||
        !hmac(sc, stored_key, sc->sc_md_len, sc->sc_auth_message, strlen(sc->sc_auth_message), client_sig) ||
        !hmac(sc, salted, sc->sc_md_len, "Server Key", 10, sc->sc_server_key)) {
        rc = SCRAM_CRYPTO_FAILED;
        goto out;
    }
    /* The proof is the client key XOR the signature, and it replaces the key in place. A server
       that knows the stored key can compute the signature and undo the XOR: 0x5A ^ 0x0F = 0x55,
       and 0x55 ^ 0x0F = 0x5A. */
    for (i = 0; i < sc->sc_md_len; ++i) client_key[i] ^= client_sig[i];
    if ((rc = scram_b64_encode(client_key, sc->sc_md_len, &proof64)) != SCRAM_OK) goto out;
    puts_(&wo, ",p=");
    puts_(&wo, proof64);
    rc = finish(&wo, msg);
    /* finish has already passed on or freed this buffer, so the cleanup must not free it again. */
    wo.b = NULL;
out:
    scram_wipe(salted, sizeof salted);
    scram_wipe(client_key, sizeof client_key);
    scram_wipe(stored_key, sizeof stored_key);
    scram_wipe(client_sig, sizeof client_sig);
    if (prepped != NULL) scram_wipe(prepped, preplen);
    free(prepped);
    if (proof64 != NULL) scram_wipe(proof64, strlen(proof64));
    free(proof64);
    free(cbind);
    free(salt);
    free(wo.b);
    free(am.b);
    return rc;
}

int scram_server_final(struct scram_client *sc, const char *server_final, size_t len) {
    const char *p = server_final, *end = server_final + len, *v;
    size_t vlen = 0, siglen = 0;
    unsigned char *sig = NULL;
    unsigned char expect[SCRAM_MAX_DIGEST];
    int rc;
    if (sc->sc_auth_message == NULL) return SCRAM_BAD_INPUT;
    if (server_final == NULL || len == 0 || memchr(server_final, '\0', len) != NULL) return SCRAM_BAD_MESSAGE;
    /* An error report is looked for first. SCRAM_SERVER_ERROR is returned even if its text could
       not be copied, so sc_server_error may be NULL. */
    if ((v = take_attr(&p, end, 'e', &vlen)) != NULL) {
        free(sc->sc_server_error);
        sc->sc_server_error = malloc(vlen + 1);
        if (sc->sc_server_error != NULL) {
            memcpy(sc->sc_server_error, v, vlen);
            sc->sc_server_error[vlen] = '\0';
        }
        return SCRAM_SERVER_ERROR;
    }
    if ((v = take_attr(&p, end, 'v', &vlen)) == NULL) return SCRAM_BAD_MESSAGE;
    if ((rc = scram_b64_decode(v, vlen, &sig, &siglen)) != SCRAM_OK) return rc;
    /* Only the server key and the auth message are needed here, not the password. The length is
       compared before the bytes, so the constant-time comparison stays inside expect. */
    if (!hmac(sc, sc->sc_server_key, sc->sc_md_len, sc->sc_auth_message, strlen(sc->sc_auth_message), expect))
        rc = SCRAM_CRYPTO_FAILED;
    else if (siglen != sc->sc_md_len || CRYPTO_memcmp(sig, expect, siglen) != 0)
        rc = SCRAM_BAD_SIGNATURE;
    scram_wipe(expect, sizeof expect);
    free(sig);
    return rc;
}

/* Frees the members but not the struct itself. The final wipe clears the server key and zeroes the
   pointers, so a second call has nothing left to free. */
void scram_client_free(struct scram_client *sc) {
    free(sc->sc_gs2_header);
    free(sc->sc_cb_data);
    free(sc->sc_client_first);
    free(sc->sc_auth_message);
    free(sc->sc_server_error);
    scram_wipe(sc, sizeof *sc);
}
