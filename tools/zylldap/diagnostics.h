// The server's matched DN and diagnostic message, printed on standard error
// after a command's result as peer tools print them.  These read results
// through the library's internal result parser and error records.
#pragma once

#include <zyl8ldap.h>

namespace zylldap {

// Prints "\tmatched DN: ..." and "\tadditional info: ..." for the parts
// that are present and not empty.
void print_server_info(const char *matched, const char *text);
// From the calling thread's error record on `ld`: what the last synchronous
// operation recorded.
void print_thread_diagnostics(LDAP *ld);
// From the final result of a result chain (left as it is).
void print_result_diagnostics(LDAP *ld, LDAPMessage *res);

}  // namespace zylldap
