// SASL binds for zylldap.  The exported interface has no SASL bind, so this
// part of the tool calls the library's internal bind entry, linked from its
// internal archive; everything else stays on the exported interface.
#pragma once

#include <zyl8ldap.h>

#include "commands.h"

namespace zylldap {

// Checks the SASL options (-Y, -U, -X with -D and the password): "" when
// they fit together, else the reason.
const char *sasl_options_error(const ToolOptions &opt, bool have_password);
// Binds `ld` with the mechanism of -Y: the LDAP result code.
int sasl_bind(LDAP *ld, const ToolOptions &opt);

}  // namespace zylldap
