// Control records and control lists: copying and releasing.
//
// A control list is a null-terminated array of LDAPControl pointers; the list
// and every control in it (OID and value bytes) belong to whoever holds the
// list.  A null list and a list whose first element is null both mean "no
// controls".
#pragma once

#include "zyl8ldap.h"

// Deep copy of `source` into *out: 0, 89 (null out, control without OID or
// with a negative value length) or 90.  A null or empty source gives a null
// list.  *out is written only on success.
int ldap_copy_controls(LDAPControl ***out, LDAPControl **source);

// Releases one control with its OID and value bytes; null is accepted.
void ldap_control_free(LDAPControl *ctrl);
// Releases every control of a list, then the array; null is accepted.
void ldap_controls_free(LDAPControl **ctrls);
// Releases only the array of *ctrls (its controls live on elsewhere) and
// clears *ctrls.
void ldap_free_empty_control_list(LDAPControl ***ctrls);

// 1 when any control of the list is marked critical, else 0.
int ldap_controls_have_critical(LDAPControl *const *ctrls);
