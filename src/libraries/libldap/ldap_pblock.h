// The parameter block through which the library and a plugin exchange
// numbered values (the record and the numbers are in zyl8ldap_plugin.h).
#pragma once

#include "zyl8ldap_plugin.h"

// A new empty block whose function table is the library's; NULL when out
// of memory.
LDAPPBlock *ldap_pblock_new();
// Sets `id` to `value`, replacing a value already present: 0 or 90.
int ldap_pblock_set(LDAPPBlock *pb, int id, void *value);
// 0 with *value set, or 1 when `id` is absent (or pb or value is NULL).
int ldap_pblock_get(LDAPPBlock *pb, int id, void **value);
// Releases the block (not the values it points to); NULL is allowed.
void ldap_pblock_free(LDAPPBlock *pb);

// The library's function table for plugins.
const LDAPPluginFuncs *ldap_plugin_funcs();
