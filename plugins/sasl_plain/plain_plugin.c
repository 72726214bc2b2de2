/*
 * SASL PLAIN (RFC 4616) for libzyl8ldap.
 *
 * The bind's credentials are either
 *   - the password alone (no NUL byte): the bind DN is then the
 *     authentication identity, and no authorisation identity is asked for;
 *   - the whole message "[authzid] NUL authcid NUL password".
 * The identities and the password must be non-empty (the authorisation
 * identity may be absent), at most 255 octets, valid UTF-8 and free of NUL.
 * The message is sent in one BindRequest with an empty name; it is wiped
 * from memory afterwards and never traced.
 *
 * Configuration line:  plugin sasl PLAIN /path/to/libzyl8sasl_plain.so
 */
#include <stdlib.h>
#include <string.h>

#include "zyl8ldap_plugin.h"

#define EXPORT          __attribute__((visibility("default")))
#define PLAIN_MAX_FIELD 255

/* Well-formed UTF-8 without NUL, 1 to PLAIN_MAX_FIELD octets. */
static int valid_field(const unsigned char *s, size_t len) {
    size_t i = 0;
    if (len == 0 || len > PLAIN_MAX_FIELD) return 0;
    while (i < len) {
        unsigned char c = s[i];
        size_t n;
        size_t k;
        unsigned long cp;
        if (c == 0) return 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return 0;
        }
        for (k = 1; k <= n; ++k) {
            if (i + k >= len || (s[i + k] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        /* Overlong forms, surrogates and values past U+10FFFF. */
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        i += n + 1;
    }
    return 1;
}

static void wipe(char *p, size_t len) {
    volatile char *v = p;
    while (len-- > 0) *v++ = 0;
}

/* Builds the PLAIN message (malloc'ed) in *msg; 0 or an LDAP result code. */
static int build_message(const char *dn, const struct berval *cred, struct berval *msg) {
    const char *c = cred->bv_val;
    size_t len = cred->bv_len;
    const char *nul1 = c != NULL ? memchr(c, '\0', len) : NULL;
    msg->bv_val = NULL;
    msg->bv_len = 0;
    if (c == NULL || len == 0) return LDAP_PARAM_ERROR;
    if (nul1 == NULL) {
        /* The password alone: the DN names the authentication identity. */
        size_t idlen = dn != NULL ? strlen(dn) : 0;
        if (!valid_field((const unsigned char *)dn, idlen) || !valid_field((const unsigned char *)c, len))
            return LDAP_PARAM_ERROR;
        msg->bv_len = (unsigned)(1 + idlen + 1 + len);
        msg->bv_val = malloc(msg->bv_len);
        if (msg->bv_val == NULL) return LDAP_NO_MEMORY;
        msg->bv_val[0] = '\0';
        memcpy(msg->bv_val + 1, dn, idlen);
        msg->bv_val[1 + idlen] = '\0';
        memcpy(msg->bv_val + 2 + idlen, c, len);
        return 0;
    } else {
        /* The whole message: check its three fields. */
        size_t zlen = (size_t)(nul1 - c);
        const char *authcid = nul1 + 1;
        const char *nul2 = memchr(authcid, '\0', len - zlen - 1);
        const char *pw;
        if (nul2 == NULL) return LDAP_PARAM_ERROR;
        pw = nul2 + 1;
        if ((zlen > 0 && !valid_field((const unsigned char *)c, zlen)) ||
            !valid_field((const unsigned char *)authcid, (size_t)(nul2 - authcid)) ||
            !valid_field((const unsigned char *)pw, (size_t)(c + len - pw)))
            return LDAP_PARAM_ERROR;
        msg->bv_val = malloc(len);
        if (msg->bv_val == NULL) return LDAP_NO_MEMORY;
        memcpy(msg->bv_val, c, len);
        msg->bv_len = (unsigned)len;
        return 0;
    }
}

static int plain_bind(LDAPPBlock *pb) {
    const LDAPPluginFuncs *f = pb->pb_funcs;
    void *ld = NULL, *dn = NULL, *cred = NULL, *mech = NULL, *sctrls = NULL, *cctrls = NULL;
    struct berval msg;
    struct berval *servercred = NULL;
    int rc;
    if (f->lpf_pblock_get(pb, LDAP_PB_LD, &ld) != 0 || f->lpf_pblock_get(pb, LDAP_PB_MECHANISM, &mech) != 0)
        return LDAP_PARAM_ERROR;
    f->lpf_pblock_get(pb, LDAP_PB_BIND_DN, &dn);
    f->lpf_pblock_get(pb, LDAP_PB_CREDENTIALS, &cred);
    f->lpf_pblock_get(pb, LDAP_PB_SERVER_CTRLS, &sctrls);
    f->lpf_pblock_get(pb, LDAP_PB_CLIENT_CTRLS, &cctrls);
    if (cred == NULL) {
        f->lpf_trace("plain_bind: no password given\n");
        return LDAP_PARAM_ERROR;
    }
    rc = build_message((const char *)dn, (const struct berval *)cred, &msg);
    if (rc != 0) {
        f->lpf_trace("plain_bind: credentials refused, rc=%d\n", rc);
        return rc;
    }
    rc = f->lpf_sasl_bind((LDAP *)ld, "", (const char *)mech, &msg, (LDAPControl **)sctrls, (LDAPControl **)cctrls,
                          &servercred);
    wipe(msg.bv_val, msg.bv_len);
    free(msg.bv_val);
    f->lpf_berval_free(servercred);
    /* PLAIN has a single step: a server that asks for more breaks it. */
    if (rc == LDAP_SASL_BIND_IN_PROGRESS) rc = LDAP_PROTOCOL_ERROR;
    f->lpf_trace("plain_bind: returning rc=%d\n", rc);
    return rc;
}

EXPORT int ldap_plugin_init(LDAPPBlock *pb) {
    if (pb == NULL || pb->pb_funcs == NULL || pb->pb_funcs->lpf_version < LDAP_PLUGIN_FUNCS_VERSION) return 1;
    return pb->pb_funcs->lpf_pblock_set(pb, LDAP_PB_BIND_FN, (void *)&plain_bind);
}
