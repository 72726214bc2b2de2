// Bind: synchronous simple and SASL binds, the BindRequest encoders, and
// reading the BindResponse.
//
// A simple bind with a DN but without a password would be an
// unauthenticated bind, which servers may accept as success without
// checking anything; every path that sends a simple bind refuses it with
// LDAP_PARAM_ERROR before anything is sent.  A bind with neither DN nor
// password stays an anonymous bind.
#pragma once

#include "ldap_int.h"
#include "ldap_tags.h"

// ld_auth_method once a SASL mechanism has been accepted.
inline constexpr int LDAP_AUTH_METHOD_SASL = 2;

// Synchronous simple bind on the calling thread's connection.  Result code,
// also recorded for the calling thread (with the server's matched DN and
// text).
int ldap_simple_bind_s(LDAP *ld, const char *dn, const char *passwd);
// As ldap_simple_bind_s, the answer awaited at most `timeout` (NULL: no
// limit).  A bind not answered in time gives 85 and the connection is given
// up: what the server made of the bind is not known.
int ldap_simple_bind_st(LDAP *ld, const char *dn, const char *passwd, struct timeval *timeout);
// As ldap_simple_bind_s when `method` is LDAP_AUTH_SIMPLE, else 86.
int ldap_bind_s(LDAP *ld, const char *dn, const char *passwd, int method);

// Encodes and sends a simple BindRequest on `lc` (NULL: the calling
// thread's connection); *msgidp receives its id (-1 on failure).  The wait
// to be sent (the bind barrier, the socket) lasts at most `timeout` (NULL:
// no limit).  0 or the failure code, recorded.
int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *passwd, LDAPControl **sctrls, int *msgidp,
                            LDAPConn *lc, struct timeval *timeout = nullptr);

// Synchronous SASL bind.  An empty mechanism is a simple bind with the
// credentials' value as password; "EXTERNAL" takes neither DN nor
// credentials, and a server's empty challenge to it is answered with one
// more request carrying empty credentials.  Server credentials of the response go to *servercredp (a
// new berval, or NULL) when it is given.
int ldap_sasl_bind_s(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred, LDAPControl **sctrls,
                     LDAPControl **cctrls, struct berval **servercredp);
// The same without the operation bracket; with `async` set the request is
// only sent and its id stored in *msgidp.
int ldap_sasl_bind_int(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred, LDAPControl **sctrls,
                       LDAPControl **cctrls, struct berval **servercredp, int async, int *msgidp);
// Sends a bind for an empty mechanism (simple) or "EXTERNAL" without
// credentials; any other mechanism is refused with 89.
int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                          LDAPControl **sctrls, int *msgidp, LDAPConn *lc);
// Encodes and sends a SASL BindRequest; as ldap_simple_bind_direct.
int ldap_sasl_bind_encode_and_send(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                   LDAPControl **sctrls, int *msgidp, LDAPConn *lc);
// Hands a SASL bind to the plugin configured for its mechanism (in
// ldap_bind_plugin.cpp): the plugin's result, recorded; 12 when no plugin
// serves the mechanism, so the caller sends the request itself.
int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                               LDAPControl **sctrls, LDAPControl **cctrls, int async, int *msgidp);

// The synchronous end of a SASL bind whose request `msgid` was sent: waits
// for the response, keeps its controls as the bind-response controls and
// reads it (as ldap_parse_sasl_bind_result_direct).
int ldap_sasl_bind_finish(LDAP *ld, int msgid, struct berval **servercredp);
// One SASL exchange step for plugins: sends a SASL BindRequest on the
// calling thread's connection and finishes it as ldap_sasl_bind_finish.
int ldap_sasl_bind_step(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                        LDAPControl **sctrls, struct berval **servercredp);

// Reads a BindResponse: its result code (recorded), and the server's SASL
// credentials into *servercredp (a new berval, NULL when absent) when it is
// given.  89 for a message that is no BindResponse, 84 when undecodable.
// The message is freed when `freeit` is set.
int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit);

// A copy of the controls of the last BindResponse read on the SASL path
// (NULL when there were none): 0, 89 or 90.
int ldap_get_bind_controls(LDAP *ld, LDAPControl ***ctrlsp);
