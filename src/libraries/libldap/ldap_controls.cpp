// Control records and control lists: copying and releasing.
#include "ldap_controls.h"

#include <stdlib.h>
#include <string.h>

#include "ldap_trace.h"

namespace {

// One control duplicated: 0, 89 or 90; *out only set on success.
int copy_one(const LDAPControl *src, LDAPControl **out) {
    if (src->ldctl_oid == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_copy_controls: OID is missing in control\n");
        return LDAP_PARAM_ERROR;
    }
    // The length field is unsigned in the record; callers filling it from a
    // signed count can leave a "negative" length behind.
    if (static_cast<int>(src->ldctl_value.bv_len) < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_copy_controls: length of value can't be less than 0\n");
        return LDAP_PARAM_ERROR;
    }
    auto *c = static_cast<LDAPControl *>(calloc(1, sizeof(LDAPControl)));
    if (c == nullptr) return LDAP_NO_MEMORY;
    c->ldctl_oid = strdup(src->ldctl_oid);
    if (c->ldctl_oid == nullptr) {
        free(c);
        return LDAP_NO_MEMORY;
    }
    c->ldctl_iscritical = src->ldctl_iscritical;
    c->ldctl_value.bv_len = src->ldctl_value.bv_len;
    if (src->ldctl_value.bv_val != nullptr) {
        // An empty value keeps a byte pointer, so the copy still carries an
        // (empty) value on the wire instead of none at all.
        size_t n = src->ldctl_value.bv_len;
        c->ldctl_value.bv_val = static_cast<char *>(malloc(n > 0 ? n : 1));
        if (c->ldctl_value.bv_val == nullptr) {
            ldap_control_free(c);
            return LDAP_NO_MEMORY;
        }
        if (n > 0) memcpy(c->ldctl_value.bv_val, src->ldctl_value.bv_val, n);
    }
    *out = c;
    return 0;
}

}  // namespace

int ldap_copy_controls(LDAPControl ***out, LDAPControl **source) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_copy_controls\n");
    if (out == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_copy_controls: Invalid input to_here(%x)\n", 0u);
        return LDAP_PARAM_ERROR;
    }
    if (source == nullptr || source[0] == nullptr) {
        *out = nullptr;
        return 0;
    }
    size_t count = 0;
    while (source[count] != nullptr) ++count;
    auto **list = static_cast<LDAPControl **>(calloc(count + 1, sizeof(LDAPControl *)));
    if (list == nullptr) return LDAP_NO_MEMORY;
    for (size_t i = 0; i < count; ++i) {
        int rc = copy_one(source[i], &list[i]);
        if (rc != 0) {
            ldap_controls_free(list);  // the array stays null-terminated at i
            return rc;
        }
    }
    *out = list;
    return 0;
}

void ldap_control_free(LDAPControl *ctrl) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_control_free: (%p)\n", static_cast<void *>(ctrl));
    if (ctrl == nullptr) return;
    free(ctrl->ldctl_oid);
    free(ctrl->ldctl_value.bv_val);
    free(ctrl);
}

void ldap_controls_free(LDAPControl **ctrls) {
    if (ctrls == nullptr) return;
    for (LDAPControl **c = ctrls; *c != nullptr; ++c) ldap_control_free(*c);
    free(ctrls);
}

void ldap_free_empty_control_list(LDAPControl ***ctrls) {
    if (ctrls == nullptr || *ctrls == nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_free_empty_control_list: called with NULL free, skipping ctrl(%p)\n",
                   static_cast<void *>(ctrls != nullptr ? *ctrls : nullptr));
        return;
    }
    free(*ctrls);
    *ctrls = nullptr;
}

int ldap_controls_have_critical(LDAPControl *const *ctrls) {
    if (ctrls == nullptr) return 0;
    for (LDAPControl *const *c = ctrls; *c != nullptr; ++c)
        if ((*c)->ldctl_iscritical != 0) return 1;
    return 0;
}
