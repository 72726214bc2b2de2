// Secure connections for zylldap: LDAPS (-H ldaps://...), StartTLS (-Z,
// -ZZ), and the key database the process's secure environment is set up
// with (--cacert or --keydb with --keydb-pw, --cert-label; without either,
// TLS_CACERT, else the system's CA store).  These use the library's internal
// secure-transport operations.
#pragma once

#include <zyl8ldap.h>

#include "commands.h"

namespace zylldap {

// True when the options ask for a secure connection of any kind.
bool tls_wanted(const ToolOptions &opt, const char *host);
// Sets up the secure environment and creates the handle (a secure one for
// an ldaps:// URL).  0 with *ld set, or the code to exit with.
int tls_create_handle(const ToolOptions &opt, const char *host, LDAP **ld);
// -Z / -ZZ on a handle just created: 0, or the code to exit with.  With -Z
// a server that refuses StartTLS is warned about and the command goes on in
// clear.
int tls_start(const ToolOptions &opt, LDAP *ld);
// After a failed operation: for a failed handshake, why the toolkit gave up.
void tls_explain(LDAP *ld, int rc);

}  // namespace zylldap
