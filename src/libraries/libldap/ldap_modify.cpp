// Modify: ModifyRequest [APPLICATION 6] { DN, SEQUENCE OF { operation,
// { type, SET OF value } } }, in four layers.  The operation is mod_op with
// LDAP_MOD_BVALUES cleared, sent as it is; that bit says whether the values
// are bervals or strings.
#include "ber.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// Borrowed pointers handed to encode_modify through the untyped ctx argument. Nothing is copied,
// and the struct sits on the entry point's stack, so ctx is valid only until that entry point
// returns.
struct ModifyArgs {
    const char *dn;
    LDAPMod **mods;
};

int encode_modify(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const ModifyArgs *>(ctx);
    // Three levels open here (message, request, list of changes) and the final "}}" closes two of
    // them. The message sequence stays open, because LDAP puts controls after the operation inside
    // it.
    if (fber_printf(ber, "{it{s{", msgid, LDAP_REQ_MODIFY, a->dn) == -1) return -1;
    for (LDAPMod **m = a->mods; *m != nullptr; ++m) {
        // LDAP_MOD_REPLACE | LDAP_MOD_BVALUES goes out as LDAP_MOD_REPLACE; the flag has no
        // meaning in the protocol.
        const int op = (*m)->mod_op & ~LDAP_MOD_BVALUES;
        // The flag also picks the member to read, mod_bvalues or mod_values. In the berval branch
        // "{e{s" leaves two levels open for "[V]}}" to close, and a failed first write skips the
        // second.
        int rc =
            ((*m)->mod_op & LDAP_MOD_BVALUES)
                ? (fber_printf(ber, "{e{s", op, (*m)->mod_type) == -1 ? -1
                                                                      : fber_printf(ber, "[V]}}", (*m)->mod_bvalues))
                : fber_printf(ber, "{e{s[v]}}", op, (*m)->mod_type, (*m)->mod_values);
        if (rc == -1) return -1;
    }
    return fber_printf(ber, "}}");
}

constexpr LDAPOperation kModify = {LDAP_REQ_MODIFY,
                                   encode_modify,
                                   "ldap_modify_ext_s",
                                   "ldap_modify_ext_s: ldap_modify_ext failed with",
                                   "ldap_modify_ext_int",
                                   "ldap_modify_ext_direct",
                                   "ldap_modify_ext_direct: NULL server connection\n",
                                   false};

}  // namespace

int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods) {
    return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
}

int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_modify_ext_s: ld(%p) dn(%s)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "NULL");
    const ModifyArgs args{dn, mods};
    return ldap_operation_s(ld, kModify, &args, dn != nullptr && mods != nullptr, sctrls, cctrls);
}

int ldap_modify_ext_int(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls, LDAPControl **cctrls,
                        int *msgidp) {
    const ModifyArgs args{dn, mods};
    return ldap_operation_int(ld, kModify, &args, dn != nullptr && mods != nullptr, sctrls, cctrls, msgidp);
}

int ldap_modify_ext_direct(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    // No argument check is passed on here, so dn and mods must already be non-null: encode_modify
    // walks mods up to its null entry.
    const ModifyArgs args{dn, mods};
    return ldap_operation_direct(ld, kModify, &args, sctrls, msgidp, lc);
}
