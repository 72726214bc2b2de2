// Referral chasing entry points of the result engine; see ldap_referrals.h.
#include "ldap_referrals.h"

#include <cstdlib>

#include "ber.h"
#include "ldap_message.h"
#include "ldap_trace.h"

namespace {

// Plain counters, bumped atomically: no static object with a constructor.
unsigned long g_calls[LDAP_REFCALL_COUNT];

void count(int point) { __atomic_add_fetch(&g_calls[point], 1, __ATOMIC_RELAXED); }

}  // namespace

unsigned long ldap_referral_call_count(int point) {
    if (point < 0 || point >= LDAP_REFCALL_COUNT) return 0;
    return __atomic_load_n(&g_calls[point], __ATOMIC_RELAXED);
}

int ldap_referral_response_type(int request_type) {
    switch (request_type) {
    case 74: return 107;   // delete
    case 99: return 101;   // search
    case 102: return 103;  // modify
    case 104: return 105;  // add
    case 108: return 109;  // modify DN
    case 110: return 111;  // compare
    default: return request_type;
    }
}

int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **replacement, struct timeval *timeout,
                       int *referral_error, int hoplimit) {
    count(LDAP_REFCALL_LOOK);
    if (replacement != nullptr) *replacement = msg;
    if (msg == nullptr) return -1;
    return msg->lm_msgtype;
}

int merge_child_msg(LDAPMessage **msg, LDAPMsgTable *table, int msgid, int released, int *referral_error) {
    count(LDAP_REFCALL_MERGE);
    return (msg != nullptr && *msg != nullptr) ? 1 : 0;
}

int get_return_error_msg(LDAPMessage *msg, int code, const char *text, LDAPMessage **newmsg) {
    count(LDAP_REFCALL_RETURN_ERROR);
    if (newmsg != nullptr) *newmsg = nullptr;
    if (msg == nullptr || newmsg == nullptr || code == LDAP_NO_MEMORY) return LDAP_NO_MEMORY;
    LDAP *ld = msg->lm_conn != nullptr ? msg->lm_conn->lc_ld : nullptr;
    const int type = ldap_referral_response_type(msg->lm_msgtype);

    BerElement *enc = ldap_alloc_ber(ld, 0);
    if (enc == nullptr) return LDAP_NO_MEMORY;
    struct berval *flat = nullptr;
    int rc = fber_printf(enc, "{it{ess}}", msg->lm_msgid, type, code, "", text != nullptr ? text : "");
    if (rc != -1) rc = fber_flatten(enc, &flat);
    fber_free(enc);
    if (rc == -1 || flat == nullptr) return LDAP_NO_MEMORY;

    // Decode view positioned after the message id, like a received PDU.
    BerElement *dec = fber_init2(flat);
    ber_bvfree(flat);
    std::int32_t id = 0;
    if (dec == nullptr || fber_scanf(dec, "{i", &id) == LBER_ERROR) {
        fber_free(dec);
        return LDAP_NO_MEMORY;
    }
    LDAPMessage *out = ldap_msginit(msg->lm_conn);
    if (out == nullptr) {
        fber_free(dec);
        return LDAP_NO_MEMORY;
    }
    out->lm_msgid = msg->lm_msgid;
    out->lm_msgtype = type;
    out->lm_ber = dec;
    *newmsg = out;
    return 0;
}
