// `zylldap COMMAND --help`: the part of the tool's help text (made from
// zylldap.txt) that concerns one command.
#pragma once

#include <string>

namespace zylldap {

// From `usage` (the SYNOPSIS, OPTIONS and EXIT STATUS text of --help): the
// synopsis lines of `command`, the option groups whose heading names it
// (a heading is an unindented line ending in ':' that lists its commands in
// parentheses, "every command but X" included) and the exit statuses.
std::string command_help(const std::string &usage, const std::string &command);

}  // namespace zylldap
