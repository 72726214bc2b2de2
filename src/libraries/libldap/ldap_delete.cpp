// Delete: DelRequest [APPLICATION 10] holding the entry's DN, in four layers.
#include "ber.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// `ctx` is the DN that ldap_delete_ext_direct hands to ldap_send_request. The format opens the
// message SEQUENCE and doesn't close it, since in LDAP the controls follow the operation inside
// the same SEQUENCE.
int encode_delete(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    return fber_printf(ber, "{its", msgid, LDAP_REQ_DELETE, static_cast<const char *>(ctx));
}

constexpr LDAPOperation kDelete = {LDAP_REQ_DELETE,
                                   encode_delete,
                                   "ldap_delete_ext_s",
                                   "ldap_delete_ext_s: ldap_delete_ext failed with",
                                   "ldap_delete_ext_int",
                                   "ldap_delete_ext_direct",
                                   "ldap_delete_ext_direct: NULL server connection\n",
                                   false};

}  // namespace

int ldap_delete_s(LDAP *ld, const char *dn) { return ldap_delete_ext_s(ld, dn, nullptr, nullptr); }

int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_delete_ext_s: ld(%p) dn(%s)\n", static_cast<void *>(ld),
               dn != nullptr ? dn : "NULL");
    return ldap_operation_s(ld, kDelete, dn, dn != nullptr, sctrls, cctrls);
}

int ldap_delete_ext_int(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    return ldap_operation_int(ld, kDelete, dn, dn != nullptr, sctrls, cctrls, msgidp);
}

int ldap_delete_ext_direct(LDAP *ld, const char *dn, LDAPControl **sctrls, int *msgidp, LDAPConn *lc) {
    return ldap_operation_direct(ld, kDelete, dn, sctrls, msgidp, lc);
}
