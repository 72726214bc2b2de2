// Small dynamic-loading helpers shared by the plugin loader and the secure
// transport: a library handle held in an owned record, symbol look-up and
// closing.
#pragma once

// Holds one handle returned by dlopen.
struct LDAPLibHandle {
    void *lh_handle;
};

// Opens `library` with `flags` (0: RTLD_NOW | RTLD_GLOBAL).  A new holder,
// or NULL with the loader's error traced.
LDAPLibHandle *ldap_dlopen(const char *library, int flags);
// The symbol's address; NULL when absent or for a NULL holder or name.
void *ldap_dlsym(LDAPLibHandle *holder, const char *name);
// Closes the library and releases the holder: 0, or 80 for a NULL holder.
int ldap_dlclose(LDAPLibHandle *holder);
