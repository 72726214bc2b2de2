/*
 * Asks the dynamic loader which file contains this function's own address, then returns a fresh
 * copy of that path, resolved by realpath where it can be.
 */
#include "ldap_loaded_from.h"

#include "ber_alloc.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

char *ldap_loaded_from() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&ldap_loaded_from), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    char path[4096];
    char canonical[4096];
    strncpy(path, info.dli_fname, sizeof path - 1);
    path[sizeof path - 1] = '\0';
    if (realpath(path, canonical) == nullptr) {
        memcpy(canonical, path, sizeof canonical);
    }
    return ldap_strdup(canonical);
}
