// Extended operations: the generic ExtendedRequest [APPLICATION 23] { name
// [0], value [1] OPTIONAL } in an asynchronous and a synchronous form, the
// directory's transaction, backup and restore requests on top of it, and
// builders of the request values of further operations that callers send
// through the generic form.
#pragma once

#include "ldap_int.h"

// Object identifiers of the directory's own requests.
inline constexpr char LDAP_EXOP_START_TRANSACTION[] = "1.3.18.0.2.12.5";
inline constexpr char LDAP_EXOP_END_TRANSACTION[] = "1.3.18.0.2.12.6";
inline constexpr char LDAP_EXOP_PREPARE_TRANSACTION[] = "1.3.18.0.2.12.64";
inline constexpr char LDAP_EXOP_BACKUP_RESTORE[] = "1.3.18.0.2.12.81";

// Encodes and sends the request on `lc` (NULL: the calling thread's
// connection); `value` may be null (the request then holds the name only).
// 0 with *msgidp set, or the code (recorded): 83, 90, 82, the send's.
int ldap_extended_operation_direct(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                                   int *msgidp, LDAPConn *lc);
// Asynchronous: checks the arguments (89), sets *msgidp to -1, prepares the
// controls (12 for a critical client control; the handle's defaults when
// none are given) and sends.  The _int form does not register the operation.
int ldap_extended_operation(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                            LDAPControl **cctrls, int *msgidp);
int ldap_extended_operation_int(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                                LDAPControl **cctrls, int *msgidp);
// Synchronous: sends, waits for the whole result without a time limit and
// returns the server's code; the response name and value (each may be
// asked for or not) are the caller's (ldap_memfree, ber_bvfree).
int ldap_extended_operations_s(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                               LDAPControl **cctrls, char **retoidp, struct berval **retdatap);

// Transactions.  End and prepare name the transaction by its identifier text
// (NULL: 80, nothing sent); end commits when `commit` is non-zero and rolls
// back otherwise.  The asynchronous forms hand out the message id; the
// synchronous ones return the server's code.  ldap_start_transaction_s hands
// the new transaction's identifier to *tran_idp when asked (ber_bvfree;
// ldap_get_tran_id turns it into text).
int ldap_start_transaction(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_start_transaction_s(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, struct berval **tran_idp);
int ldap_end_transaction(LDAP *ld, const char *tran_id, int commit, LDAPControl **sctrls, LDAPControl **cctrls,
                         int *msgidp);
int ldap_end_transaction_s(LDAP *ld, const char *tran_id, int commit, LDAPControl **sctrls, LDAPControl **cctrls);
int ldap_prepare_transaction(LDAP *ld, const char *tran_id, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp);
int ldap_prepare_transaction_s(LDAP *ld, const char *tran_id, LDAPControl **sctrls, LDAPControl **cctrls);

// The identifier held by `tran_id_bv` as a new NUL-terminated string
// (ldap_memfree), or NULL.
char *ldap_get_tran_id(const struct berval *tran_id_bv);

// Backup and restore of the directory: the server's code; *op_result is the
// outcome of the operation itself as the response reports it (left at 5 for
// backup, 10 for restore when the response carries none).  90 or 80 when the
// request could not be built (nothing sent).
int ldap_backup(LDAP *ld, int *op_result);
int ldap_restore(LDAP *ld, int *op_result);

// Request value builders: a new berval (ber_bvfree), NULL when a required
// argument is missing or the value cannot be built.
struct berval *ldap_create_password_policy_bind_init_request(const char *bind_dn);
struct berval *ldap_create_password_policy_bind_finalize_request(const char *bind_dn, int value);
struct berval *ldap_create_locate_entry_request(const char *dn);
struct berval *ldap_create_online_backup_request(const char *directory_path);
struct berval *ldap_create_get_file_request(int file_type, const char *name);
struct berval *ldap_create_resume_role_request(int role, const char *first, const char *second);
