// The recording SASL plugin's shared state, as the tests read it.
#pragma once

#include "ldap_load.h"
#include "record_plugin.h"

// The plugin stays loaded for the whole test run, as the library keeps it.
inline zyl_record_state *record_state() {
    static LDAPLibHandle *lib = ldap_dlopen(ZYL_RECORD_PLUGIN, 0);
    return static_cast<zyl_record_state *>(ldap_dlsym(lib, "zyl_record_state"));
}
