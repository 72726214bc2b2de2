// The update operations: add, modify, delete and rename (modify DN).
//
// Each is built in four layers:
//   _s         the classic synchronous call, _ext_s without controls;
//   _ext_s     synchronous with controls: registers the operation, sends
//              through _ext_int, waits for the whole result without a time
//              limit and turns it into the calling thread's error;
//   _ext_int   checks the arguments, sets *msgidp to -1, prepares the
//              controls (the handle's defaults when none are given, a
//              critical client control refused with 12), sends as
//              _ext_direct does;
//   _ext_direct encodes the request on `lc` (NULL: the calling thread's
//              connection) and sends it with ldap_send_request.
// The layers' bodies are one ladder (ldap_operation_s, _int, _send and
// _direct below); each operation gives it its encoder, its argument record
// and the names it traces under (an LDAPOperation).  Compare and the
// extended operation climb the same ladder.
// The rename's layers are ldap_modrdn_s, ldap_rename_s, ldap_rename_int and
// ldap_rename_direct; ldap_rename_s and ldap_modrdn_s answer -1 when the
// request cannot be sent or its result cannot be collected (the calling
// thread's error record holds the reason).
#pragma once

#include "ldap_int.h"
#include "ldap_request.h"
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

// ---- Shared by the four operations, compare and the extended operation
// (ldap_update.cpp); they send through ldap_send_request (ldap_request.h) --

// One request kind of the ladder: its encoder and the names its steps
// trace under.
struct LDAPOperation {
    int tag;                     // LDAP_REQ_*
    LdapRequestEncoder encode;   // writes the request up to its controls
    const char *sync_name;       // the synchronous call, as the wait traces it
    const char *send_failed;     // the synchronous call's trace of a failed send, up to " rc=N"
    const char *int_name;        // the argument layer's trace
    const char *direct_name;     // the send layer's trace
    const char *null_conn_text;  // the send layer's trace when there is no connection
    bool minus_one;              // the synchronous call answers -1 for a failed send or wait
};

// The synchronous layer: registers the operation, sends through
// ldap_operation_int and waits with ldap_update_wait.
[[nodiscard]] int ldap_operation_s(LDAP *ld, const LDAPOperation &op, const void *args, bool args_ok,
                                   LDAPControl **sctrls, LDAPControl **cctrls);
// The argument layer: 89 when `args_ok` is false or msgidp is NULL (*msgidp
// untouched); else *msgidp = -1 and ldap_operation_send.
[[nodiscard]] int ldap_operation_int(LDAP *ld, const LDAPOperation &op, const void *args, bool args_ok,
                                     LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
// Prepares the controls (ldap_update_controls), sends on the calling
// thread's connection and frees a copy of the default controls.
[[nodiscard]] int ldap_operation_send(LDAP *ld, const LDAPOperation &op, const void *args, LDAPControl **sctrls,
                                      LDAPControl **cctrls, int *msgidp);
// The send layer: encodes `args` with op.encode and sends on `lc` (NULL: the
// calling thread's connection).
[[nodiscard]] int ldap_operation_direct(LDAP *ld, const LDAPOperation &op, const void *args, LDAPControl **sctrls,
                                        int *msgidp, LDAPConn *lc);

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
// The wait's collection alone: 0 with the whole chain in *res (the caller's),
// or the recorded failure code (82 when none was recorded).
[[nodiscard]] int ldap_update_collect(LDAP *ld, int msgid, const char *caller, LDAPMessage **res);
