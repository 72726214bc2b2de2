// Control records and control lists: wire encoding and decoding, copying,
// trimming and releasing, and the controls a request goes out with.
//
// A control list is a null-terminated array of LDAPControl pointers; the list
// and every control in it (OID and value bytes) belong to whoever holds the
// list.  A null list and a list whose first element is null both mean "no
// controls".
#pragma once

#include "ldap_int.h"
#include "zyl8ldap.h"

// Deep copy of `source` into *out: 0, 89 (null out, control without OID or
// with a negative value length) or 90.  A null or empty source gives a null
// list.  *out is written only on success.
[[nodiscard]] int ldap_copy_controls(LDAPControl ***out, LDAPControl **source);

// Releases one control with its OID and value bytes; null is accepted.
void ldap_control_free(LDAPControl *ctrl);
// Releases every control of a list, then the array; null is accepted.
void ldap_controls_free(LDAPControl **ctrls);
// Releases only the array of *ctrls (its controls live on elsewhere) and
// clears *ctrls.
void ldap_free_empty_control_list(LDAPControl ***ctrls);

// 1 when any control of the list is marked critical, else 0.
int ldap_controls_have_critical(LDAPControl *const *ctrls);

// Writes the controls element ([0] { SEQUENCE { oid, criticality [, value] }
// ... }) of an LDAPMessage.  Nothing is written for a null or empty list.
// 0, or LDAP_ENCODING_ERROR (83).
[[nodiscard]] int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls);

// Reads the response controls that follow a response's protocol operation.
// *ctrls_p is null when there are none and after any failure.  Inside a
// control the criticality may come at most once and only before the value,
// the value at most once, and nothing else may appear.  0, 84 or 90.
[[nodiscard]] int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrls_p);

// Replaces *list with a new array without `ctrl` (other controls keep their
// order); the old array is freed, and `ctrl` too when `freeit` is set and it
// was in the list.  0 or 90 (then *list is unchanged).
int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***list, int freeit);

// Copies of the handle's default server controls (option 18) into *sctrls
// and client controls (19) into *cctrls (either may be NULL: not copied),
// taken under the handle mutex.  0 (NULL lists for a NULL handle); 89 for a
// damaged handle; 129 or the copy's failure, recorded.  Nothing is written
// on failure.
[[nodiscard]] int ldap_copy_default_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl ***cctrls);

// The controls a request goes out with.  A critical client control gives 12
// (recorded for the calling thread); non-critical ones are ignored.  When
// *sctrls is null it receives a copy of the handle's default server controls
// and *copied is set to 1: the caller frees that copy after sending.
// 0, 12, or the failure of reading the default controls.
[[nodiscard]] int ldap_prepare_request_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl ***cctrls, int *copied);
