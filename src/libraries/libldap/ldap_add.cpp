// Add: AddRequest [APPLICATION 8] { entry DN, SEQUENCE OF { type, SET OF
// value } }, in four layers.  Of mod_op only LDAP_MOD_BVALUES counts: it says
// whether the values are bervals or strings.
#include "ber.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_request.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// Carries the DN and attribute list through the single untyped ctx pointer that ldap_send_request
// hands to encode_add. Both pointers are borrowed from the caller and nothing here frees them.
struct AddArgs {
    const char *dn;
    LDAPMod **attrs;
};

// The braces stay unbalanced by one: "{it{s{" opens three sequences, each attribute opens and
// closes its own, and the last "}}" closes the attribute list and the AddRequest. The message
// sequence is left open so that controls can follow.
int encode_add(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const AddArgs *>(ctx);
    if (fber_printf(ber, "{it{s{", msgid, LDAP_REQ_ADD, a->dn) == -1) return -1;
    // A null entry ends the array, so an array holding nothing else encodes an empty attribute
    // list.
    for (LDAPMod **m = a->attrs; *m != nullptr; ++m) {
        // The flag is tested per attribute, so one request may mix string and berval values.
        int rc = ((*m)->mod_op & LDAP_MOD_BVALUES)
                     ? (fber_printf(ber, "{s", (*m)->mod_type) == -1 ? -1 : fber_printf(ber, "[V]}", (*m)->mod_bvalues))
                     : fber_printf(ber, "{s[v]}", (*m)->mod_type, (*m)->mod_values);
        if (rc == -1) return -1;
    }
    return fber_printf(ber, "}}");
}

}  // namespace

int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs) { return ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr); }

int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add_ext_s: ld(%p) dn(%s)\n", static_cast<void *>(ld), dn != nullptr ? dn : "NULL");
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    int msgid = -1;
    int rc = ldap_add_ext_int(ld, dn, attrs, sctrls, cctrls, &msgid);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_add_ext_s: ldap_add_ext failed with rc=%d\n", rc);
        return rc;
    }
    int wait_failed = 0;
    return ldap_update_wait(ld, msgid, "ldap_add_ext_s", &wait_failed);
}

int ldap_add_ext_int(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls, LDAPControl **cctrls,
                     int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add_ext_int\n");
    if (dn == nullptr || attrs == nullptr || msgidp == nullptr) {
        ldap_set_thread_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    *msgidp = -1;
    int copied = 0;
    // sctrls goes in by address because the call may replace it with a list of its own. When
    // copied is set, that list belongs to this function and is freed once the request has been
    // sent.
    int rc = ldap_update_controls(ld, &sctrls, cctrls, &copied);
    if (rc != 0) return rc;
    rc = ldap_add_ext_direct(ld, dn, attrs, sctrls, msgidp, nullptr);
    if (copied) ldap_controls_free(sctrls);
    return rc;
}

int ldap_add_ext_direct(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add_ext_direct\n");
    const AddArgs args{dn, attrs};
    return ldap_send_request(ld, lc, LDAP_REQ_ADD, encode_add, &args, sctrls, nullptr, msgidp,
                             "ldap_add_ext_direct, NULL server connection\n");
}
