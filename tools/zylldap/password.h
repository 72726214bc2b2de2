// Ways of obtaining the bind password without putting it on the command line.
#pragma once

#include <string>

namespace zylldap {

// The whole content of `path`, less one trailing line end.  False with
// *err when the file cannot be read.  Warns on standard error when every
// user may read the file.
bool password_from_file(const char *path, std::string *pw, std::string *err);

// Prompts on the controlling terminal with echo switched off.
bool password_from_terminal(std::string *pw, std::string *err);

}  // namespace zylldap
