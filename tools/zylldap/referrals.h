// Referrals for zylldap.  As the peer tools do, nothing is chased unless
// -C asks for it; unchased continuation references and referral results are
// printed with their URLs.  With -C --rebind-creds the tool's simple-bind
// credentials go to the referred servers through the library's rebind
// procedure, but only over secure (ldaps://) connections: a referred server
// reached in clear is not followed rather than handed the password.
#pragma once

#include <string>
#include <vector>

#include <zyl8ldap.h>

#include "commands.h"

namespace zylldap {

// Applies -C and --rebind-creds to a new handle (before the bind): 0 or the
// code to exit with, after a message.  `opt` must outlive the handle's use.
int set_referral_options(LDAP *ld, const ToolOptions &opt);

// "# refURL" comment lines, one per URL, as the peer tools print references
// they do not follow.
std::string reference_comments(char **urls);

// Splits a result's diagnostic text at the library's "Referral:" list of
// the follow-ups that failed: *rest receives the text before it, and the
// URLs are returned.
std::vector<std::string> split_unfollowed(const char *text, std::string *rest);

}  // namespace zylldap
