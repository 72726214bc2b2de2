// Reading a search result: entries of a message chain, an entry's name, its
// attribute names and the values of one attribute, and releasing what these
// calls hand out.
//
// Every call reads the entry's received element without changing it: each
// works on a cursor, a copy of the element's fields that shares its data.
// The cursor of ldap_first_attribute is handed to the caller and released
// with ldap_ber_free, which frees the cursor record alone (never the data).
#pragma once

#include "ldap_int.h"
#include "ldap_tags.h"

// Longest attribute name accepted, in bytes (after translation); names are
// read into a buffer one byte larger.
inline constexpr unsigned LDAP_MAX_ATTR_LEN = 400;
inline constexpr unsigned LDAP_ATTR_BUF_LEN = LDAP_MAX_ATTR_LEN + 1;

// Number of search entries in the chain (0 for NULL), -1 when the operation
// cannot be registered on the handle.
int ldap_count_entries(LDAP *ld, LDAPMessage *chain);
// The first search entry of the chain, starting with `chain` itself, or NULL.
LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain);
// The next search entry after `entry`, or NULL.
LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry);

// The entry's name as a new string in the local code page (ldap_memfree),
// or NULL with 89 or 84 recorded.  A success leaves the thread's error alone.
char *ldap_get_dn(LDAP *ld, LDAPMessage *entry);

// First attribute name (new string), or NULL; *ber receives the cursor, which
// stays with the caller even when the entry has no attributes (NULL, error 0).
// On a failure the cursor is released and *ber set to NULL.
char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber);
// Next attribute name (new string), or NULL: error 0 at the end of the
// attributes, 89, 90 or 84 otherwise.
char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);

// The values of the attribute named `attr` (letter case ignored) as a new
// NULL-terminated array of new bervals (ldap_value_free_len), or NULL: error
// 0 for an empty value set, 89 or 84 (also when the entry lacks the attribute).
struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr);

// Release functions; NULL is ignored by each.
void ldap_value_free_len(struct berval **vals);
void ldap_value_free(char **vals);
void ldap_memfree(void *p);
// Frees an attribute cursor record only; `freebuf` is ignored, as the data
// belongs to the entry.
void ldap_ber_free(BerElement *ber, int freebuf);
