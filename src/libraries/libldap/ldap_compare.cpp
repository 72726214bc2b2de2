// Compare: CompareRequest [APPLICATION 14] { entry DN, AttributeValueAssertion
// { attribute description, assertion value } }, in the update layers.
#include "ldap_compare.h"

#include <stdlib.h>
#include <string.h>

#include "ber.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_request.h"
#include "ldap_tags.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// Carries the operation's arguments through the untyped ctx pointer of ldap_send_request to
// encode_compare. The pointers are borrowed and the struct sits on the stack of
// ldap_compare_ext_direct, so encoding has to finish before that call returns; ldap_compare frees
// its berval as soon as ldap_compare_ext is back.
struct CompareArgs {
    const char *dn;
    const char *attr;
    const struct berval *value;
};

// The format opens three sequences and closes two: the request and its assertion are complete, but
// the outer message is still open when ldap_send_request gets ber back. The t code puts the
// compare tag on the sequence after the message id.
int encode_compare(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const CompareArgs *>(ctx);
    if (a->value->bv_val == nullptr && a->value->bv_len != 0) return -1;  // no bytes to send
    // A NULL pointer with length 0 is a valid empty value; it goes out as a zero-length string.
    const char *bytes = a->value->bv_val != nullptr ? a->value->bv_val : "";
    return fber_printf(ber, "{it{s{so}}", msgid, LDAP_REQ_COMPARE, a->dn, a->attr, bytes,
                       static_cast<unsigned>(a->value->bv_len));
}

constexpr LDAPOperation kCompare = {LDAP_REQ_COMPARE,
                                    encode_compare,
                                    "ldap_compare_ext_s",
                                    "ldap_compare_ext_s: ldap_compare_ext failed",
                                    "ldap_compare_ext_int",
                                    "ldap_compare_ext_direct",
                                    "ldap_compare_ext_direct: NULL server connection\n",
                                    false};

// A berval holding a copy of `value` (length without the NUL), or NULL.
struct berval *string_berval(const char *value) {
    // Struct and bytes are separate allocations, which the callers release together with
    // ber_bvfree. For "abc" bv_len is 3. If the copy fails the struct is freed here, so NULL means
    // nothing is left to release.
    auto *bv = static_cast<struct berval *>(ldap_malloc(sizeof(struct berval)));
    if (bv == nullptr) return nullptr;
    bv->bv_len = static_cast<unsigned>(strlen(value));
    bv->bv_val = ldap_strdup(value);
    if (bv->bv_val == nullptr) {
        free(bv);
        return nullptr;
    }
    return bv;
}

}  // namespace

int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_compare_s\n");
    // Without a handle there is nowhere to record an error, so the result is -1 rather than an
    // LDAP code.
    if (ld == nullptr) return -1;
    if (dn == nullptr || attr == nullptr || value == nullptr) return ldap_record(ld, LDAP_PARAM_ERROR);
    struct berval *bv = string_berval(value);
    if (bv == nullptr) return ldap_record(ld, LDAP_NO_MEMORY);
    int rc = ldap_compare_ext_s(ld, dn, attr, bv, nullptr, nullptr);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_compare_s: returning rc=%d\n", rc);
    ber_bvfree(bv);
    return rc;
}

int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue, LDAPControl **sctrls,
                       LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_compare_ext_s\n");
    const CompareArgs args{dn, attr, bvalue};
    return ldap_operation_s(ld, kCompare, &args, dn != nullptr && attr != nullptr && bvalue != nullptr, sctrls, cctrls);
}

int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_compare\n");
    if (dn == nullptr || attr == nullptr || value == nullptr) {
        ldap_record(ld, LDAP_PARAM_ERROR);
        return -1;
    }
    struct berval *bv = string_berval(value);
    if (bv == nullptr) {
        ldap_record(ld, LDAP_NO_MEMORY);
        return -1;
    }
    int msgid = -1;
    int rc = ldap_compare_ext(ld, dn, attr, bv, nullptr, nullptr, &msgid);
    ber_bvfree(bv);
    return rc == 0 ? msgid : -1;
}

int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue, LDAPControl **sctrls,
                     LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_compare_ext\n");
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    return ldap_compare_ext_int(ld, dn, attr, bvalue, sctrls, cctrls, msgidp);
}

int ldap_compare_ext_int(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue, LDAPControl **sctrls,
                         LDAPControl **cctrls, int *msgidp) {
    const CompareArgs args{dn, attr, bvalue};
    return ldap_operation_int(ld, kCompare, &args, dn != nullptr && attr != nullptr && bvalue != nullptr, sctrls,
                              cctrls, msgidp);
}

int ldap_compare_ext_direct(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                            LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    if (msgidp == nullptr || bvalue == nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "%s\n", kCompare.direct_name);
        return ldap_record(ld, LDAP_PARAM_ERROR);
    }
    *msgidp = -1;
    const CompareArgs args{dn, attr, bvalue};
    return ldap_operation_direct(ld, kCompare, &args, sctrls, msgidp, lc);
}
