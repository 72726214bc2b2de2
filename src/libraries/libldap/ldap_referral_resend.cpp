// Re-sending a referred request: its new encoding (the URL's DN, scope and
// filter where it gives them, the paged-results control left out) and the
// send on the referral connection after the referral bind; see
// ldap_referrals.h.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_referrals.h"
#include "ldap_request.h"
#include "ldap_table.h"
#include "ldap_tags.h"
#include "ldap_trace.h"
#include "ldap_url.h"

namespace {

// A paging cookie belongs to the server that handed it out: the control
// is not re-sent.
constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";

const char *scope_name(int scope) {
    switch (scope) {
    case -1: return "NONE";
    case LDAP_SCOPE_BASE: return "BASE";
    case LDAP_SCOPE_ONELEVEL: return "ONE";
    case LDAP_SCOPE_SUBTREE: return "SUB";
    default: return "invalid scope";
    }
}

// Copies the next element of `in` byte for byte into `out`: 0 or the code.
int copy_element(BerElement *in, BerElement *out) {
    char *start = in->ber_ptr;
    if (fber_skip_element(in) == LBER_ERROR) return LDAP_DECODING_ERROR;
    auto n = static_cast<unsigned>(in->ber_ptr - start);
    return fber_write(out, start, n) == static_cast<int>(n) ? 0 : LDAP_ENCODING_ERROR;
}

// The controls of the encoded request `bytes` (they follow its protocol
// operation), without paged results: 0 with *out set (NULL for none), 84 or 90.
int referring_controls(const struct berval *bytes, LDAPControl ***out) {
    *out = nullptr;
    BerElement *in = fber_init2(bytes);
    if (in == nullptr) return LDAP_NO_MEMORY;
    std::int32_t id = 0;
    unsigned tag = 0;
    int rc = 0;
    if (fber_scanf(in, "{it", &id, &tag) == LBER_ERROR || fber_skip_element(in) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
    } else {
        LDAPControl **ctrls = nullptr;
        rc = get_ctrls_from_ber(in, &ctrls);
        if (rc == 0 && ctrls != nullptr) {
            int kept = 0;
            for (int i = 0; ctrls[i] != nullptr; ++i) {
                if (ctrls[i]->ldctl_oid != nullptr && std::strcmp(ctrls[i]->ldctl_oid, kPagedResultsOid) == 0)
                    ldap_control_free(ctrls[i]);
                else
                    ctrls[kept++] = ctrls[i];
            }
            ctrls[kept] = nullptr;
        }
        if (rc != 0 && rc != LDAP_NO_MEMORY) rc = LDAP_DECODING_ERROR;
        *out = ctrls;
    }
    fber_free(in);
    return rc;
}

// The request-specific part of re_encode_request: `in` is inside the
// protocol operation, after its DN; `out` has the DN written.
int re_encode_body(int tag, BerElement *in, BerElement *out, LDAPURLDesc *lud) {
    switch (tag) {
    case LDAP_REQ_DELETE: return 0;  // the DN is the whole operation
    case LDAP_REQ_SEARCH: {
        std::int32_t scope = 0, deref = 0, size = 0, time = 0, attrsonly = 0;
        if (fber_scanf(in, "eiiii", &scope, &deref, &size, &time, &attrsonly) == LBER_ERROR) return LDAP_DECODING_ERROR;
        if (lud != nullptr && lud->lud_scope != -1) scope = lud->lud_scope;
        if (fber_printf(out, "eeiib", scope, deref, size, time, attrsonly) == -1) return LDAP_ENCODING_ERROR;
        if (lud != nullptr && lud->lud_filter != nullptr) {
            if (fber_skip_element(in) == LBER_ERROR) return LDAP_DECODING_ERROR;
            if (put_filter(out, lud->lud_filter, 0) != 0) return LDAP_ENCODING_ERROR;
        } else {
            int rc = copy_element(in, out);
            if (rc != 0) return rc;
        }
        char **attrs = nullptr;
        if (fber_scanf(in, "{v}", &attrs) == LBER_ERROR) {
            ldap_value_free(attrs);
            return LDAP_DECODING_ERROR;
        }
        int rc = fber_printf(out, "{v}}", attrs) == -1 ? LDAP_ENCODING_ERROR : 0;
        ldap_value_free(attrs);
        return rc;
    }
    case LDAP_REQ_MODIFY:
    case LDAP_REQ_ADD:
    case LDAP_REQ_COMPARE: {
        int rc = copy_element(in, out);
        if (rc != 0) return rc;
        return fber_printf(out, "}") == -1 ? LDAP_ENCODING_ERROR : 0;
    }
    case LDAP_REQ_MODDN: {
        char *rdn = nullptr;
        std::int32_t delold = 0;
        if (fber_scanf(in, "ai", &rdn, &delold) == LBER_ERROR) {
            std::free(rdn);
            return LDAP_DECODING_ERROR;
        }
        int rc = fber_printf(out, "sb", rdn, delold) == -1 ? LDAP_ENCODING_ERROR : 0;
        std::free(rdn);
        if (rc != 0) return rc;
        std::uint32_t len = 0;
        if (fber_remaining(in) > 0 && fber_peek_tag(in, &len) == static_cast<std::uint32_t>(LDAP_TAG_NEWSUPERIOR)) {
            unsigned t = 0;
            char *sup = nullptr;
            if (fber_scanf(in, "ta", &t, &sup) == LBER_ERROR) {
                std::free(sup);
                return LDAP_DECODING_ERROR;
            }
            rc = fber_printf(out, "ts", static_cast<int>(static_cast<std::uint32_t>(LDAP_TAG_NEWSUPERIOR)), sup) == -1
                     ? LDAP_ENCODING_ERROR
                     : 0;
            std::free(sup);
            if (rc != 0) return rc;
        }
        return fber_printf(out, "}") == -1 ? LDAP_ENCODING_ERROR : 0;
    }
    default: return LDAP_OTHER;
    }
}

// Writes the referred request under `msgid` into `out`, from the opening of
// the message up to its controls, from the referring request `bytes`: the
// URL's DN (and for a search its scope and filter) where it gives them,
// everything else as it was.  0 or the code (80 for a request that is not
// re-sent elsewhere, 83, 84, 90).
int encode_operation(const struct berval *bytes, BerElement *out, int msgid, LDAPURLDesc *lud) {
    LDAP_TRACE(LDAP_TRC_FLOW, "re_encode_request: new msgid %d, new dn <%s>, new scope <%s>, new filter <%s>\n", msgid,
               lud != nullptr && lud->lud_dn != nullptr ? lud->lud_dn : "NONE",
               scope_name(lud != nullptr ? lud->lud_scope : -1),
               lud != nullptr && lud->lud_filter != nullptr ? lud->lud_filter : "NONE");
    BerElement *in = fber_init2(bytes);
    if (in == nullptr) return LDAP_NO_MEMORY;
    int rc = 0;
    std::int32_t old_id = 0;
    unsigned tag = 0;
    char *dn = nullptr;
    if (fber_scanf(in, "{it", &old_id, &tag) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
    if (rc == 0 && tag != LDAP_REQ_DELETE && tag != LDAP_REQ_SEARCH && tag != LDAP_REQ_MODIFY && tag != LDAP_REQ_ADD &&
        tag != LDAP_REQ_MODDN && tag != LDAP_REQ_COMPARE) {
        LDAP_TRACE(LDAP_TRC_ERR, "re_encode_request: Uknown request to encode, tag = %d\n", static_cast<int>(tag));
        rc = LDAP_OTHER;
    }
    if (rc == 0) {
        std::uint32_t got = tag == LDAP_REQ_DELETE ? fber_scanf(in, "a", &dn) : fber_scanf(in, "{a", &dn);
        if (got == LBER_ERROR) rc = LDAP_DECODING_ERROR;
    }
    if (rc == 0) {
        const char *new_dn = lud != nullptr && lud->lud_dn != nullptr && *lud->lud_dn != '\0' ? lud->lud_dn
                             : dn != nullptr                                                  ? dn
                                                                                              : "";
        int w = tag == LDAP_REQ_DELETE ? fber_printf(out, "{its", msgid, static_cast<int>(tag), new_dn)
                                       : fber_printf(out, "{it{s", msgid, static_cast<int>(tag), new_dn);
        rc = w == -1 ? LDAP_ENCODING_ERROR : re_encode_body(static_cast<int>(tag), in, out, lud);
    }
    std::free(dn);
    fber_free(in);
    return rc;
}

// What the send function's encoder needs for a referred request.
struct Resend {
    const struct berval *request;  // the referring request, encoded
    LDAPURLDesc *lud;
};

int resend_encoder(LDAP *ld, BerElement *ber, int msgid, const void *ctx) {
    const auto *r = static_cast<const Resend *>(ctx);
    int rc = encode_operation(r->request, ber, msgid, r->lud);
    return rc == LDAP_ENCODING_ERROR ? -1 : rc;
}

}  // namespace

BerElement *re_encode_request(LDAP *ld, BerElement *ber, int msgid, LDAPURLDesc *lud) {
    if (ber == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    // Read from the start of the encoded request, on a copy of its bytes.
    struct berval *bytes = nullptr;
    if (fber_flatten(ber, &bytes) != 0) {
        ldap_record(ld, LDAP_NO_MEMORY);
        return nullptr;
    }
    BerElement *out = ldap_alloc_ber(ld, 0);
    LDAPControl **ctrls = nullptr;
    int rc = out == nullptr ? LDAP_NO_MEMORY : referring_controls(bytes, &ctrls);
    if (rc == 0) rc = encode_operation(bytes, out, msgid, lud);
    if (rc == 0) rc = put_ctrls_into_ber(out, ctrls);
    if (rc == 0 && fber_printf(out, "}") == -1) rc = LDAP_ENCODING_ERROR;
    ldap_controls_free(ctrls);
    ber_bvfree(bytes);
    if (rc != 0) {
        fber_free(out);
        ldap_record(ld, rc);
        return nullptr;
    }
    return out;
}

int reencode_and_send(LDAP *ld, LDAPMsgTable *table, LDAPURLDesc *lud, LDAPMessage *msg, int *referral_error,
                      struct timeval *timeout) {
    LDAP_TRACE(LDAP_TRC_FLOW, "reencode_and_send: entered\n");
    int rc = send_referral_bind_request(ld, table, timeout);
    if (rc == LDAP_NO_MEMORY) {
        *referral_error = LDAP_NO_MEMORY;
        return -1;
    }
    if (rc == LDAP_SERVER_DOWN) return -2;
    if (rc != 0) {
        *referral_error = rc;
        return -1;
    }
    // The referring request: the caller's, or the one the previous chase sent.
    LDAPMsgTable *ptable = msg != nullptr && msg->lm_conn != nullptr ? msg->lm_conn->lc_table : nullptr;
    struct berval *bytes = nullptr;
    int type = 0;
    if (ptable == nullptr) {
        *referral_error = ldap_record(ld, LDAP_LOCK_ERROR);
        return -1;
    }
    {
        LDAP_GUARD(guard, &ptable->mt_mutex);
        if (!guard.ok()) {
            *referral_error = ldap_record(ld, LDAP_LOCK_ERROR);
            return -1;
        }
        LDAPMsgRow *row = ldap_msg_table_row(ptable, msg->lm_msgid);
        if (row == nullptr || row->row_request == nullptr || row->row_request->lm_ber == nullptr) {
            rc = LDAP_LOCAL_ERROR;
        } else {
            type = row->row_request->lm_msgtype;
            if (fber_flatten(row->row_request->lm_ber, &bytes) != 0) rc = LDAP_NO_MEMORY;
        }
    }
    LDAPControl **ctrls = nullptr;
    if (rc == 0) rc = referring_controls(bytes, &ctrls);
    int id = -1;
    if (rc == 0) {
        Resend ctx{bytes, lud};
        rc = ldap_send_request(ld, table->mt_conn, type, resend_encoder, &ctx, ctrls, nullptr, &id,
                               "reencode_and_send: NULL connection\n");
    }
    ldap_controls_free(ctrls);
    ber_bvfree(bytes);
    if (rc != 0) {
        *referral_error = rc;
        // A connection that died since it was last used gets one fresh try.
        return rc == LDAP_SERVER_DOWN ? -2 : -1;
    }
    return id;
}
