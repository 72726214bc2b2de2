// Dynamic loading through an owned handle holder.
#include "ldap_load.h"
#include "ber_alloc.h"

#include <dlfcn.h>

#include <cstdlib>

#include "ldap_trace.h"
#include "zyl8ldap.h"

// Wraps the dynamic loader: an opened library lives in a heap holder that the caller owns, looks
// symbols up through and hands back once to ldap_dlclose.
LDAPLibHandle *ldap_dlopen(const char *library, int flags) {
    if (flags == 0) flags = RTLD_NOW | RTLD_GLOBAL;
    // dlopen(NULL) would succeed with the main program's handle, so a missing name must fail
    // before the call.
    void *handle = library != nullptr ? dlopen(library, flags) : nullptr;
    if (handle == nullptr) {
        const char *err = library != nullptr ? dlerror() : "no library name";
        LDAP_TRACE(LDAP_TRC_ERR, "dlopen(%s,%d) failed at %d in %s with error: %s\n",
                   library != nullptr ? library : "NULL", flags, __LINE__, "src/libraries/libldap/ldap_load",
                   err != nullptr ? err : "");
        return nullptr;
    }
    auto *holder = static_cast<LDAPLibHandle *>(ldap_malloc(sizeof(LDAPLibHandle)));
    if (holder == nullptr) {
        // Without a holder nothing could close the library later.
        dlclose(handle);
        return nullptr;
    }
    holder->lh_handle = handle;
    return holder;
}

void *ldap_dlsym(LDAPLibHandle *holder, const char *name) {
    if (holder == nullptr || holder->lh_handle == nullptr || name == nullptr) return nullptr;
    return dlsym(holder->lh_handle, name);
}

// Consumes the holder: afterwards neither it nor symbols looked up through it may be used. 0 says
// nothing about dlclose's own result.
int ldap_dlclose(LDAPLibHandle *holder) {
    if (holder == nullptr) return LDAP_OTHER;
    if (holder->lh_handle != nullptr) dlclose(holder->lh_handle);
    std::free(holder);
    return 0;
}
