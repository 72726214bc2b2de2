// The handle's settings read in one step under the handle mutex.
#include "ldap_settings.h"

#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"

int ldap_settings(LDAP *ld, LDAPSettings *out) {
    if (!ldap_validate_handle(ld)) return LDAP_PARAM_ERROR;
    LDAP_GUARD(guard, &ld->ld_mutex);
    if (!guard.ok()) {
        ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    out->sizelimit = ld->ld_sizelimit;
    out->timelimit = ld->ld_timelimit;
    out->deref = ld->ld_deref;
    out->referrals = (ld->ld_options & LDAP_BITOPT_REFERRALS) ? 1 : 0;
    out->hoplimit = ld->ld_refhoplimit;
    out->version = ld->ld_version;
    out->rebind_proc = ld->ld_rebind_proc;
    out->has_connect_timeout = ld->ld_connect_timeout != nullptr;
    if (out->has_connect_timeout) out->connect_timeout = *ld->ld_connect_timeout;
    return 0;
}
