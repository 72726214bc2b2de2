// Handle options and the process-wide default record.
//
// ldap_set_option/ldap_get_option lock the handle mutex (of the default
// record when ld is NULL); the _direct forms expect it held, or a handle no
// other thread can see yet.
#pragma once

#include "ldap_int.h"

// API information record (option 20).  The caller sets ldapai_info_version
// to LDAP_API_INFO_VERSION; the get fills the rest.  ldapai_extensions and
// its strings are allocated (free()); ldapai_vendor_name is static.
struct LDAPAPIInfo {
    int ldapai_info_version;
    int ldapai_api_version;
    int ldapai_protocol_version;
    char **ldapai_extensions;
    char *ldapai_vendor_name;
    int ldapai_vendor_version;
};

// Feature information record (option 21): the caller sets the version and
// the name; the get fills ldapaif_version (0 for an unknown feature).
struct LDAPAPIFeatureInfo {
    int ldapaif_info_version;
    char *ldapaif_name;
    int ldapaif_version;
};

inline constexpr int LDAP_API_INFO_VERSION = 1;
inline constexpr int LDAP_FEATURE_INFO_VERSION = 1;
inline constexpr int LDAP_API_VERSION = 2004;
inline constexpr int LDAP_VENDOR_VERSION = 510;
inline constexpr int LDAP_VLV_FEATURE_VERSION = 1000;

// The exported setter.  At protocol version 3 integer options take a
// pointer to the int; below 3 the pointer value itself is the integer.
// Option 17 always takes a pointer to the int.
int ldap_set_option(LDAP *ld, int option, const void *invalue);
// Writes the option's value where outvalue points (copies are the caller's).
int ldap_get_option(LDAP *ld, int option, void *outvalue);

// Integer values arrive as (void *)(intptr_t)value, pointers as themselves.
int ldap_set_option_direct(LDAP *ld, int option, const void *value) LDAP_REQUIRES(ld->ld_mutex);
int ldap_get_option_direct(LDAP *ld, int option, void *outvalue) LDAP_REQUIRES(ld->ld_mutex);

// The process-wide default record, created on first use; NULL when it
// cannot be created.
LDAP *ld_set_global_default();
