// Parameter blocks: an unordered list of (number, value) pairs, headed by
// the library's function table so plugins reach these functions without
// linking against the library.
#include "ldap_pblock.h"
#include "ber_alloc.h"

#include <cstdlib>

#include "ldap_trace.h"

// One numbered value. The block owns the entry but not what pe_value points to, and
// ldap_pblock_set keeps each pe_id unique in the list.
struct LDAPPBlockEntry {
    int pe_id;
    void *pe_value;
    LDAPPBlockEntry *pe_next;
};

// The zeroed allocation leaves pb_entries null, which is the empty list.
LDAPPBlock *ldap_pblock_new() {
    auto *pb = static_cast<LDAPPBlock *>(ldap_calloc(1, sizeof(LDAPPBlock)));
    if (pb == nullptr) return nullptr;
    pb->pb_funcs = ldap_plugin_funcs();
    return pb;
}

int ldap_pblock_set(LDAPPBlock *pb, int id, void *value) {
    if (pb == nullptr) return LDAP_PARAM_ERROR;
    // Searching before adding is what keeps numbers unique; a replaced value is simply
    // overwritten, not freed.
    for (LDAPPBlockEntry *e = pb->pb_entries; e != nullptr; e = e->pe_next) {
        if (e->pe_id == id) {
            e->pe_value = value;
            return 0;
        }
    }
    auto *e = static_cast<LDAPPBlockEntry *>(ldap_malloc(sizeof(LDAPPBlockEntry)));
    if (e == nullptr) return LDAP_NO_MEMORY;
    e->pe_id = id;
    e->pe_value = value;
    e->pe_next = pb->pb_entries;
    pb->pb_entries = e;
    return 0;
}

// A stored NULL also returns 0, so only the return code tells it from an absent number; *value is
// untouched when 1 is returned.
int ldap_pblock_get(LDAPPBlock *pb, int id, void **value) {
    if (pb == nullptr || value == nullptr) return 1;
    for (LDAPPBlockEntry *e = pb->pb_entries; e != nullptr; e = e->pe_next) {
        if (e->pe_id == id) {
            *value = e->pe_value;
            return 0;
        }
    }
    return 1;
}

void ldap_pblock_free(LDAPPBlock *pb) {
    if (pb == nullptr) return;
    LDAPPBlockEntry *e = pb->pb_entries;
    while (e != nullptr) {
        // The link is read before its entry is freed.
        LDAPPBlockEntry *next = e->pe_next;
        std::free(e);
        e = next;
    }
    std::free(pb);
}
