// Compare: asks the server whether an entry holds a value of an attribute.
// The server answers 6 (LDAP_COMPARE_TRUE) or 5 (LDAP_COMPARE_FALSE) when the
// comparison could be made, another code otherwise.
//
// The layers mirror the updates' (ldap_update.h):
//   ldap_compare_s       synchronous, string value, no controls;
//   ldap_compare_ext_s   synchronous with controls, berval value: registers
//                        the operation, sends through _ext_int, waits for the
//                        result without a time limit and records it as the
//                        calling thread's error (code, matched DN, text);
//   ldap_compare         asynchronous, string value: the message id, or -1
//                        (the reason is in the calling thread's error);
//   ldap_compare_ext     asynchronous with controls: registers, runs _ext_int;
//   ldap_compare_ext_int checks the arguments, sets *msgidp to -1, prepares
//                        the controls, calls _ext_direct;
//   ldap_compare_ext_direct encodes the CompareRequest on `lc` (NULL: the
//                        calling thread's connection) and sends it.
#pragma once

#include "ldap_int.h"

int ldap_compare_s(LDAP *ld, const char *dn, const char *attr, const char *value);
int ldap_compare_ext_s(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue, LDAPControl **sctrls,
                       LDAPControl **cctrls);
int ldap_compare(LDAP *ld, const char *dn, const char *attr, const char *value);
int ldap_compare_ext(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue, LDAPControl **sctrls,
                     LDAPControl **cctrls, int *msgidp);
int ldap_compare_ext_int(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue, LDAPControl **sctrls,
                         LDAPControl **cctrls, int *msgidp);
int ldap_compare_ext_direct(LDAP *ld, const char *dn, const char *attr, const struct berval *bvalue,
                            LDAPControl **sctrls, int *msgidp, LDAPConn *lc);
