// Rename: ModifyDNRequest [APPLICATION 12] { DN, new RDN, delete-old-RDN
// [, newSuperior [0]] }, in four layers.  The synchronous forms answer -1
// when the request cannot be sent or its result cannot be collected.
#include "ber.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// Sends an LDAP rename and, in the synchronous forms, waits for its outcome. Each layer narrows
// the arguments: the handle's controls are settled first, then this record carries the strings,
// unowned, through ldap_send_request to encode_rename. The record can live on the stack because
// encoding finishes before that call returns.
struct RenameArgs {
    const char *dn;
    const char *newrdn;
    const char *newsuperior;
    int deleteoldrdn;
};

int encode_rename(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const RenameArgs *>(ctx);
    // Two sequences are opened here but encode_rename closes only the inner one; ldap_send_request
    // appends the controls and closes the outer. Any nonzero deleteoldrdn, say 2, is sent as true.
    if (fber_printf(ber, "{it{ssb", msgid, LDAP_REQ_MODDN, a->dn, a->newrdn, a->deleteoldrdn != 0) == -1) return -1;
    // Null leaves the optional field out, while an empty string is still sent.
    if (a->newsuperior != nullptr && fber_printf(ber, "ts", LDAP_TAG_NEWSUPERIOR, a->newsuperior) == -1) return -1;
    return fber_printf(ber, "}");
}

// The synchronous forms answer -1 for a failed send or wait.
constexpr LDAPOperation kRename = {LDAP_REQ_MODDN,
                                   encode_rename,
                                   "ldap_rename_s",
                                   "ldap_rename_s: ldap_rename failed with",
                                   "ldap_rename_int",
                                   "ldap_rename_direct",
                                   "ldap_rename_direct: NULL server connection\n",
                                   true};

}  // namespace

int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn) {
    return ldap_rename_s(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr);
}

int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                  LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_rename_s: ld(%p) dn(%s) newrdn(%s)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "NULL", newrdn != nullptr ? newrdn : "NULL");
    const RenameArgs args{dn, newrdn, newsuperior, deleteoldrdn};
    return ldap_operation_s(ld, kRename, &args, dn != nullptr && newrdn != nullptr, sctrls, cctrls);
}

int ldap_rename_int(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                    LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    const RenameArgs args{dn, newrdn, newsuperior, deleteoldrdn};
    return ldap_operation_int(ld, kRename, &args, dn != nullptr && newrdn != nullptr, sctrls, cctrls, msgidp);
}

int ldap_rename_direct(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                       LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    const RenameArgs args{dn, newrdn, newsuperior, deleteoldrdn};
    return ldap_operation_direct(ld, kRename, &args, sctrls, msgidp, lc);
}
