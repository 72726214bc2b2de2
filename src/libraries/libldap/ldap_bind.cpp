// Bind: synchronous simple and SASL binds, the BindRequest encoders, and
// reading the BindResponse.
//
// Passwords and SASL credentials are never traced; packet dumps mask the
// simple credentials of a BindRequest.
#include "ldap_bind.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cstdint>
#include <utility>

#include "ber.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_settings.h"
#include "ldap_table.h"
#include "ldap_trace.h"

namespace {

// Pointers in the %x trace fields, as the traces print them.
unsigned hexptr(const void *p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// The credentials part of a BindRequest.  A simple bind sends `bytes`
// (`len` bytes) as [0] simple; a SASL bind sends the mechanism and, when
// `has_cred` is set, the credentials inside [3] SaslCredentials.
struct BindCreds {
    // Selects the form encode_bind writes; mechanism and has_cred are read only when this is set.
    bool sasl;
    const char *mechanism;
    const char *bytes;
    unsigned len;
    // Separates absent credentials from empty ones: when clear, the field is left out of the
    // request, and when set with no bytes, an empty octet string is sent. external_finish relies
    // on that difference for its second request.
    bool has_cred;
};

// The ctx argument of encode_bind. It points into the stack frame of send_bind, so it must not be
// kept beyond that call.
struct BindArgs {
    const char *dn;
    const BindCreds *cr;
};

// Writes a BindRequest up to its controls, with the handle's protocol version.
int encode_bind(LDAP *ld, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const BindArgs *>(ctx);
    const BindCreds &cr = *a->cr;
    LDAPSettings settings;
    int rc = ldap_settings(ld, &settings);
    if (rc != 0) return rc;
    const int version = settings.version;
    const char *pw = cr.bytes != nullptr ? cr.bytes : "";
    if (!cr.sasl)
        return fber_printf(ber, "{it{isto}", msgid, LDAP_REQ_BIND, version, a->dn, LDAP_AUTH_SIMPLE, pw, cr.len) == -1
                   ? -1
                   : 0;
    if (fber_printf(ber, "{it{ist{s", msgid, LDAP_REQ_BIND, version, a->dn, LDAP_AUTH_SASL, cr.mechanism) == -1)
        return -1;
    if (cr.has_cred && fber_printf(ber, "o", pw, cr.len) == -1) return -1;
    return fber_printf(ber, "}}") == -1 ? -1 : 0;
}

// Sends a BindRequest on `lc` (NULL: the calling thread's connection);
// *msgidp (when given) is the id, or -1.  Waits to be sent at most `timeout`
// (NULL: no limit).  Every outcome is recorded.
int send_bind(LDAP *ld, const char *caller, const char *no_conn_trace, const char *dn, const BindCreds &cr,
              LDAPControl **sctrls, int *msgidp, LDAPConn *lc, struct timeval *timeout = nullptr) {
    const BindArgs args{dn != nullptr ? dn : "", &cr};
    int msgid = -1;
    int rc = ldap_send_request(ld, lc, LDAP_REQ_BIND, encode_bind, &args, sctrls, timeout, &msgid, no_conn_trace);
    if (rc != 0) LDAP_TRACE(LDAP_TRC_ERR, "%s: sending the bind request failed, rc=%d\n", caller, rc);
    if (msgidp != nullptr) *msgidp = msgid;
    return rc;
}

// A simple bind of `len` password bytes: the shared body of the string and
// the berval (empty SASL mechanism) entries.
int simple_bind_send(LDAP *ld, const char *dn, const char *pw, unsigned len, LDAPControl **sctrls, int *msgidp,
                     LDAPConn *lc, struct timeval *timeout = nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW,
               "ldap_simple_bind_direct: entering with ld(%x) dn(%s) pw(***) serverctrls(%x) msgidp(%p) "
               "connection(%x)\n",
               hexptr(ld), dn != nullptr ? dn : "", hexptr(sctrls), static_cast<void *>(msgidp), hexptr(lc));
    if (msgidp != nullptr) *msgidp = -1;
    int rc;
    if (dn != nullptr && dn[0] != '\0' && (pw == nullptr || len == 0)) {
        // A name without a password asks for an unauthenticated bind, which
        // a server may answer with success without checking anything.
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_simple_bind_direct: refusing a bind with a DN and no password\n");
        rc = ldap_record(ld, LDAP_PARAM_ERROR);
    } else {
        BindCreds cr{false, nullptr, pw, pw != nullptr ? len : 0, true};
        rc = send_bind(ld, "ldap_simple_bind_direct", "ldap_simple_bind_direct: found NULL server\n", dn, cr, sctrls,
                       msgidp, lc, timeout);
    }
    LDAP_TRACE(rc == 0 ? LDAP_TRC_FLOW : LDAP_TRC_ERR, "ldap_simple_bind_direct: returning rc=%d, error=%s\n", rc,
               ldap_err2string(ldap_get_thread_error_code(ld)));
    return rc;
}

// Lets the row of `msgid` go when the calling thread owns it: nothing more
// will be collected for it, so its connection can be released (a referral's
// rebind).
void release_own_row(LDAPConn *lc, int msgid) {
    if (lc == nullptr || lc->lc_table == nullptr) return;
    LDAP_GUARD(guard, &lc->lc_table->mt_mutex);
    LDAPMsgRow *row = guard.ok() ? ldap_msg_table_row(lc->lc_table, msgid) : nullptr;
    if (row != nullptr && (row->row_flags & LDAP_ROW_IN_USE) && pthread_equal(row->row_owner, pthread_self()))
        ldap_msg_table_release_msgid_direct(lc->lc_table, msgid);
}

// Waits for the complete result of `msgid`, at most `timeout` (NULL: no
// limit): 0 with *res set, else the failure code (the thread's recorded
// one).  A bind that is not answered in time leaves the connection's
// authentication unknown: the connection is given up (85).
int wait_for_result(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res) {
    *res = nullptr;
    int type = ldap_result_int(ld, msgid, LDAP_MSG_ALL, timeout, res);
    if (type > 0 && *res != nullptr) return 0;
    LDAPConn *lc = get_default_connection(ld);
    if (type == 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_simple_bind_s: no answer to the bind in time, connection given up\n");
        if (lc != nullptr) ldap_conn_fail(lc);
        release_own_row(lc, msgid);
        return ldap_record(ld, LDAP_TIMEOUT);
    }
    int rc = ldap_get_thread_error_code(ld);
    // Nothing will arrive for the id on a lost connection.
    if (rc == LDAP_SERVER_DOWN) release_own_row(lc, msgid);
    // A failed wait never turns into success.
    return rc != 0 ? rc : LDAP_LOCAL_ERROR;
}

int simple_bind_s_int(LDAP *ld, const char *dn, const char *passwd, struct timeval *timeout) {
    int msgid = -1;
    int rc = ldap_simple_bind_direct(ld, dn, passwd, nullptr, &msgid, nullptr);
    if (rc == 0) {
        LDAPMessage *res = nullptr;
        rc = wait_for_result(ld, msgid, timeout, &res);
        if (rc == 0) rc = ldap_result2error_direct(ld, res, 1);
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_simple_bind_s: returning rc(%d)\n", rc);
    return rc;
}

// Makes a deep copy with one extra byte for a terminator: the 3 bytes "abc" take a 4-byte buffer
// and keep bv_len 3. A source without a value pointer yields length 0 and an empty string. Returns
// null when memory runs out, with nothing left allocated.
struct berval *copy_berval(const struct berval *src) {
    auto *bv = static_cast<struct berval *>(ldap_calloc(1, sizeof(struct berval)));
    if (bv == nullptr) return nullptr;
    bv->bv_val = static_cast<char *>(ldap_malloc(src->bv_len + 1));
    if (bv->bv_val == nullptr) {
        free(bv);
        return nullptr;
    }
    if (src->bv_len > 0 && src->bv_val != nullptr) memcpy(bv->bv_val, src->bv_val, src->bv_len);
    bv->bv_len = src->bv_val != nullptr ? src->bv_len : 0;
    bv->bv_val[bv->bv_len] = '\0';
    return bv;
}

// Releases a copy of SASL credentials (for PLAIN the password itself).
void free_berval(struct berval *bv) {
    if (bv == nullptr) return;
    ldap_free_secret(bv->bv_val, bv->bv_len);
    free(bv);
}

// The canonical (upper-case) form of a SASL mechanism name, in place.
void canonical_mechanism(char *mech) {
    for (char *p = mech; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

// Stores the settings a referral rebind repeats: method, mechanism, a copy
// of the credentials, and copies of the control lists as the handle's
// defaults (an absent list clears them).  0 or 90; a lock failure is
// recorded (129) and the bind goes on without storing.
int store_bind_settings(LDAP *ld, const char *mechanism, const struct berval *cred, LDAPControl **sctrls,
                        LDAPControl **cctrls) {
    char *mech = ldap_strdup(mechanism);
    struct berval *cr = cred != nullptr ? copy_berval(cred) : nullptr;
    LDAPControl **sc = nullptr;
    LDAPControl **cc = nullptr;
    int rc = (mech == nullptr || (cred != nullptr && cr == nullptr)) ? LDAP_NO_MEMORY : 0;
    // Names are compared without regard to case; the stored one is canonical.
    if (mech != nullptr) canonical_mechanism(mech);
    if (rc == 0) rc = ldap_copy_controls(&sc, sctrls);
    if (rc == 0) rc = ldap_copy_controls(&cc, cctrls);
    if (rc == 0) {
        LDAP_GUARD(guard, &ld->ld_mutex);
        if (!guard.ok()) {
            ldap_record(ld, LDAP_LOCK_ERROR);
        } else {
            ld->ld_auth_method = LDAP_AUTH_METHOD_SASL;
            std::swap(ld->ld_sasl_mech, mech);
            std::swap(ld->ld_auth_cred, cr);
            std::swap(ld->ld_sctrls, sc);
            std::swap(ld->ld_cctrls, cc);
        }
    }
    // Whatever is left here is either the replaced settings or the unused copies.
    free(mech);
    free_berval(cr);
    ldap_controls_free(sc);
    ldap_controls_free(cc);
    return rc;
}

// Replaces the default connection's bind-response controls with `ctrls`
// (taken over).
void store_bind_controls(LDAP *ld, LDAPControl **ctrls) {
    LDAPConn *lc = ld->ld_defconn;
    // Ownership of ctrls passes to this function on every path, so it is freed here when there is
    // no connection and also when the lock fails.
    if (lc == nullptr) {
        ldap_controls_free(ctrls);
        return;
    }
    LDAP_GUARD(guard, &lc->lc_mutex);
    if (!guard.ok()) {
        ldap_controls_free(ctrls);
        return;
    }
    // After the swap, ctrls holds the previous list. The mutex is dropped first, so the freeing
    // does not happen under it.
    std::swap(lc->lc_ctrls, ctrls);
    guard.unlock();
    ldap_controls_free(ctrls);
}

int sasl_send_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred, LDAPControl **sctrls,
                     int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_int: Sending %s Bind request\n", mechanism);
    return ldap_sasl_bind_encode_and_send(ld, dn, mechanism, cred, sctrls, msgidp, nullptr);
}

// Completes a synchronous EXTERNAL bind.  Servers may answer the request
// without credentials with an empty challenge (14); the answer to it is one
// more request with empty credentials, which completes the exchange.
int external_finish(LDAP *ld, const char *dn, const char *mechanism, LDAPControl **sctrls, int msgid,
                    struct berval **servercredp) {
    // Any code other than "in progress" ends the exchange, success included. The second answer is
    // returned as it is, so a further challenge after it reaches the caller as
    // LDAP_SASL_BIND_IN_PROGRESS.
    int rc = ldap_sasl_bind_finish(ld, msgid, servercredp);
    if (rc != LDAP_SASL_BIND_IN_PROGRESS) return rc;
    // The first response may have brought credentials. They are released here because the second
    // finish resets the pointer and would lose them.
    if (servercredp != nullptr) {
        ber_bvfree(*servercredp);
        *servercredp = nullptr;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_int: answering the server's %s challenge\n", mechanism);
    static char empty[] = "";
    // A non-null berval of length 0 makes the encoder write an empty credentials field; passing
    // null would repeat the first request, which has none.
    const struct berval none = {0, empty};
    rc = ldap_sasl_bind_encode_and_send(ld, dn, mechanism, &none, sctrls, &msgid, nullptr);
    if (rc != 0) return rc;
    return ldap_sasl_bind_finish(ld, msgid, servercredp);
}

}  // namespace

int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *passwd, LDAPControl **sctrls, int *msgidp,
                            LDAPConn *lc, struct timeval *timeout) {
    unsigned len = passwd != nullptr ? static_cast<unsigned>(strlen(passwd)) : 0;
    return simple_bind_send(ld, dn, passwd, len, sctrls, msgidp, lc, timeout);
}

int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_simple_bind_s: ld(%p) dn(%s) pw(***)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "");
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    return simple_bind_s_int(ld, dn, passwd, nullptr);
}

int ldap_simple_bind_st(LDAP *ld, const char *dn, const char *passwd, struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_simple_bind_st: ld(%p) dn(%s) pw(***) timeout(%p)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "", static_cast<void *>(timeout));
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    return simple_bind_s_int(ld, dn, passwd, timeout);
}

int ldap_bind_s(LDAP *ld, const char *dn, const char *passwd, int method) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_bind_s: ld(%p) dn(%s) pw(***) method(%d)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "", method);
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    if (method != LDAP_AUTH_SIMPLE) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_bind_s: unknown authentication method %d\n", method);
        return ldap_record(ld, LDAP_AUTH_UNKNOWN);
    }
    return simple_bind_s_int(ld, dn, passwd, nullptr);
}

int ldap_sasl_bind_encode_and_send(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                   LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_encode_and_send: ld(%p) dn(%s) mechanism(%s) credentials(%s)\n",
               static_cast<void *>(ld), dn != nullptr ? dn : "", mechanism != nullptr ? mechanism : "",
               cred != nullptr ? "***" : "none");
    BindCreds cr{true, mechanism != nullptr ? mechanism : "", cred != nullptr ? cred->bv_val : nullptr,
                 cred != nullptr && cred->bv_val != nullptr ? cred->bv_len : 0, cred != nullptr};
    int rc = send_bind(ld, "ldap_sasl_bind_encode_and_send", "ldap_sasl_bind_encode_and_send: NULL server connection\n",
                       dn, cr, sctrls, msgidp, lc);
    LDAP_TRACE(rc == 0 ? LDAP_TRC_FLOW : LDAP_TRC_ERR, "ldap_sasl_bind_encode_and_send: returning rc=%d\n", rc);
    return rc;
}

int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                          LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    if (msgidp != nullptr) *msgidp = -1;
    if (mechanism == nullptr) mechanism = "";
    // The result goes through simple_bind_send, so the refusal of a DN without a password also
    // covers binds that arrive through the SASL interface.
    if (mechanism[0] == '\0') {
        // A simple bind whose password is the credentials' value.
        const char *pw = cred != nullptr ? cred->bv_val : nullptr;
        unsigned len = pw != nullptr ? cred->bv_len : 0;
        return simple_bind_send(ld, dn, pw, len, sctrls, msgidp, lc);
    }
    if (strcasecmp(mechanism, "EXTERNAL") == 0) {
        if (cred != nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_sasl_bind_direct: credentials given for external bind\n");
            return ldap_record(ld, LDAP_PARAM_ERROR);
        }
        return ldap_sasl_bind_encode_and_send(ld, dn, mechanism, nullptr, sctrls, msgidp, lc);
    }
    LDAP_TRACE(LDAP_TRC_ERR, "ldap_sasl_bind_direct: got mechanism %s\n", mechanism);
    return ldap_record(ld, LDAP_PARAM_ERROR);
}

int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred, LDAPControl **sctrls,
                       LDAPControl **cctrls, struct berval **servercredp, int async, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_int: ld(%p) dn(%s) mechanism(%s) async(%d)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "", mechanism != nullptr ? mechanism : "", async);
    if (servercredp != nullptr) *servercredp = nullptr;
    if (async) {
        if (msgidp == nullptr) return ldap_record(ld, LDAP_PARAM_ERROR);
        *msgidp = -1;
    }
    int msgid = -1;
    int rc = 0;
    if (mechanism == nullptr || mechanism[0] == '\0') {
        rc = ldap_sasl_bind_direct(ld, dn, "", cred, sctrls, &msgid, nullptr);
    } else if (strcasecmp(mechanism, "EXTERNAL") == 0) {
        if ((dn != nullptr && dn[0] != '\0') || cred != nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_sasl_bind_int: DN or credentials given for external bind\n");
            return ldap_record(ld, LDAP_PARAM_ERROR);
        }
        rc = store_bind_settings(ld, mechanism, nullptr, sctrls, cctrls);
        if (rc == 0) rc = sasl_send_direct(ld, dn, mechanism, nullptr, sctrls, &msgid);
        if (rc == 0 && !async) return external_finish(ld, dn, mechanism, sctrls, msgid, servercredp);
    } else {
        rc = store_bind_settings(ld, mechanism, cred, sctrls, cctrls);
        if (rc == 0 && !async) {
            rc = ldap_sasl_bind_call_plugin(ld, dn, mechanism, cred, sctrls, cctrls, async, &msgid);
            // Recorded by the plugin call, with the plugin's error text.
            if (rc != LDAP_UNAVAILABLE_CRITICAL_EXTENSION && rc != LDAP_PLUGIN_CONF_NOT_OPENED) return rc;
            LDAP_TRACE(LDAP_TRC_FLOW,
                       "ldap_sasl_bind_int: Attempting to bind with ldap_sasl_bind_s_direct() instead\n");
        }
        if (rc == 0 || rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION || rc == LDAP_PLUGIN_CONF_NOT_OPENED)
            rc = sasl_send_direct(ld, dn, mechanism, cred, sctrls, &msgid);
    }
    if (rc != 0) return ldap_record(ld, rc);
    if (async) {
        *msgidp = msgid;
        return 0;
    }
    return ldap_sasl_bind_finish(ld, msgid, servercredp);
}

int ldap_sasl_bind_finish(LDAP *ld, int msgid, struct berval **servercredp) {
    if (servercredp != nullptr) *servercredp = nullptr;
    LDAPMessage *res = nullptr;
    int rc = wait_for_result(ld, msgid, nullptr, &res);
    if (rc != 0) return rc;
    LDAPControl **ctrls = nullptr;
    int prc = ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 0);
    if (prc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_sasl_bind_s_int: couldn't parse result for controls. rc = %d\n", prc);
        ctrls = nullptr;
    }
    store_bind_controls(ld, ctrls);
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, 1);
}

int ldap_sasl_bind_step(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                        LDAPControl **sctrls, struct berval **servercredp) {
    if (servercredp != nullptr) *servercredp = nullptr;
    // There is no OperationScope here, so the handle is checked directly. An empty mechanism is
    // refused because this path always encodes the SASL form and would not turn it into a simple
    // bind.
    if (ld == nullptr || !ldap_validate_handle(ld) || mechanism == nullptr || mechanism[0] == '\0')
        return LDAP_PARAM_ERROR;
    int msgid = -1;
    int rc = ldap_sasl_bind_encode_and_send(ld, dn, mechanism, cred, sctrls, &msgid, nullptr);
    if (rc != 0) return rc;
    return ldap_sasl_bind_finish(ld, msgid, servercredp);
}

int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred, LDAPControl **sctrls,
                     LDAPControl **cctrls, struct berval **servercredp) {
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    return ldap_sasl_bind_int(ld, dn, mechanism, cred, sctrls, cctrls, servercredp, 0, nullptr);
}

int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit) {
    ldap_record(ld, LDAP_SUCCESS);
    if (servercredp != nullptr) *servercredp = nullptr;
    if (!ldap_msg_check(res)) return ldap_record(ld, LDAP_PARAM_ERROR);
    if (res->lm_msgtype != LDAP_RES_BIND || res->lm_ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_sasl_bind_result_direct: not a bind response, type 0x%x\n",
                   res->lm_msgtype);
        if (freeit) ldap_msgfree_direct(res);
        return ldap_record(ld, LDAP_PARAM_ERROR);
    }

    BerElement copy = *res->lm_ber;
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char *op_end = nullptr;
    struct berval *cred = nullptr;
    bool bad = ldap_read_result_head(&copy, &code, &matched, &text, &op_end) == LBER_ERROR;
    if (!bad && servercredp != nullptr) {
        // The credentials follow the error text, after a referral if any.
        std::uint32_t len = 0;
        while (!bad && cred == nullptr && copy.ber_ptr < op_end) {
            std::uint32_t got = fber_peek_tag(&copy, &len) == LDAP_TAG_SASL_RES_CREDS ? fber_scanf(&copy, "O", &cred)
                                                                                      : fber_skip_element(&copy);
            bad = got == LBER_ERROR || copy.ber_ptr > op_end;
        }
        if (!bad && cred == nullptr)
            LDAP_TRACE(LDAP_TRC_FLOW,
                       "ldap_parse_sasl_bind_result_direct: No credentials were returned from the server for the "
                       "sasl_bind\n");
    }
    free(matched);
    free(text);
    if (freeit) ldap_msgfree_direct(res);
    if (bad) {
        ber_bvfree(cred);
        return ldap_record(ld, LDAP_DECODING_ERROR);
    }
    if (servercredp != nullptr) *servercredp = cred;
    if (code != 0) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "ldap_parse_sasl_bind_result_direct: msgrc in ldap_sasl_bind returned non-zero value of 0x%x \n",
                   code);
        return ldap_record(ld, code);
    }
    return 0;
}

int ldap_get_bind_controls(LDAP *ld, LDAPControl ***ctrlsp) {
    if (ctrlsp == nullptr) return LDAP_PARAM_ERROR;
    *ctrlsp = nullptr;
    if (ld == nullptr || !ldap_validate_handle(ld) || ld->ld_defconn == nullptr) return LDAP_PARAM_ERROR;
    // The list is copied under the connection's mutex because store_bind_controls swaps it under
    // the same mutex and then frees the old one. The caller receives its own copy, which a later
    // bind does not affect.
    LDAP_GUARD(guard, &ld->ld_defconn->lc_mutex);
    if (!guard.ok()) return ldap_record(ld, LDAP_LOCK_ERROR);
    return ldap_copy_controls(ctrlsp, ld->ld_defconn->lc_ctrls);
}
