// The update operations: add, modify, delete and rename (modify DN).
//
// Each is built in four layers:
//   _s         the classic synchronous call, _ext_s without controls;
//   _ext_s     synchronous with controls: registers the operation, sends
//              through _ext_int, waits for the whole result without a time
//              limit and turns it into the calling thread's error;
//   _ext_int   checks the arguments, sets *msgidp to -1, prepares the
//              controls (the handle's defaults when none are given, a
//              critical client control refused with 12), calls _ext_direct;
//   _ext_direct encodes the request on `lc` (NULL: the calling thread's
//              connection) and sends it with ldap_send_request.
// The rename's layers are ldap_modrdn_s, ldap_rename_s, ldap_rename_int and
// ldap_rename_direct; ldap_rename_s and ldap_modrdn_s answer -1 when the
// request cannot be sent or its result cannot be collected (the calling
// thread's error record holds the reason).
#pragma once

#include "ldap_int.h"
#include "ldap_tags.h"

int ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);
int ldap_add_ext_s(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_add_ext_int(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls, LDAPControl **cctrls,
                     int *msgidp);
int ldap_add_ext_direct(LDAP *ld, const char *dn, LDAPMod **attrs, LDAPControl **sctrls, int *msgidp, LDAPConn *lc);

int ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);
int ldap_modify_ext_s(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_modify_ext_int(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls, LDAPControl **cctrls,
                        int *msgidp);
int ldap_modify_ext_direct(LDAP *ld, const char *dn, LDAPMod **mods, LDAPControl **sctrls, int *msgidp, LDAPConn *lc);

int ldap_delete_s(LDAP *ld, const char *dn);
int ldap_delete_ext_s(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_delete_ext_int(LDAP *ld, const char *dn, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_delete_ext_direct(LDAP *ld, const char *dn, LDAPControl **sctrls, int *msgidp, LDAPConn *lc);

int ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
int ldap_rename_s(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                  LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_rename_int(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                    LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_rename_direct(LDAP *ld, const char *dn, const char *newrdn, const char *newsuperior, int deleteoldrdn,
                       LDAPControl **sctrls, int *msgidp, LDAPConn *lc);

// ---- Shared by the four operations (ldap_update.cpp); they send through
// ldap_send_request (ldap_request.h) -------------------------------------

// The argument layer's control step: a critical client control gives 12;
// with no server controls, *sctrls becomes a copy of the handle's defaults
// and *copied is set (free with ldap_controls_free after sending).
// 0 or the code, recorded.
[[nodiscard]] int ldap_update_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl **cctrls, int *copied);

// The synchronous layer's wait: collects the whole result of `msgid` without
// a time limit and converts it into the calling thread's error (the chain is
// freed).  Returns the server's result code; when the collection fails,
// *wait_failed is set and the recorded failure code is returned (82 when
// none was recorded).  `caller` names the operation in the trace.
[[nodiscard]] int ldap_update_wait(LDAP *ld, int msgid, const char *caller, int *wait_failed);
