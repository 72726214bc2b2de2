// StartTLS and the older ldap_ssl_start: an operation that turns the
// handle's plain default connection secure, and its undoing.
#pragma once

#include <sys/time.h>

#include "ldap_int.h"

// Opens the secure layer on the handle's default connection after a client
// set-up with the given key database (112 from the set-up is accepted).
int ldap_ssl_start(LDAP *ld, const char *keyring, const char *keyring_pw, const char *label);

// StartTLS on the handle's plain default connection: the server's result,
// or 85, 89, 112, 113, 114, 115, 116, 129.  Recorded for the calling
// thread.  The request carries no controls.  The server's answer is awaited
// at most `timeout`, or without one the handshake time-out (85, and the
// connection is given up).  Bytes in clear after the answer fail it with 116
// and the connection is given up.
int ldap_start_tls_st_np(LDAP *ld, struct timeval *timeout);
int ldap_start_tls_s_np(LDAP *ld);
// Closes the secure layer of the default connection, then releases the
// handle as unbinding does: 0, or 80 when the toolkit refuses the close (the
// handle is then not released).
int ldap_stop_tls_s_np(LDAP *ld);
