// The handle's settings as the library's own operations read them: one
// snapshot taken under the handle mutex, so a search does not go through
// the public option switch (and the secure-transport code behind it).
// The default controls are copied by ldap_copy_default_controls
// (ldap_controls.h), beside the control-list copy.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"

struct LDAPSettings {
    int sizelimit = 0;
    int timelimit = 0;
    int deref = 0;
    int referrals = 0;  // 1: chase referrals
    int hoplimit = 0;
    int version = LDAP_VERSION3;
    LDAP_REBIND_PROC rebind_proc = nullptr;
    bool has_connect_timeout = false;  // option 70 set
    struct timeval connect_timeout = {};
};

// Fills *out from `ld` under its mutex: 0; 89 for a NULL or damaged handle
// (nothing recorded); 129 when the mutex cannot be taken (recorded).  *out
// is left alone on failure.
[[nodiscard]] int ldap_settings(LDAP *ld, LDAPSettings *out);
