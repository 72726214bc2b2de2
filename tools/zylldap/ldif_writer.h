// LDIF output (RFC 2849): one "name: value" line per value, base64 for
// values that are not safe strings, lines folded at 76 columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zylldap {

constexpr size_t kLdifLineWidth = 76;

// True when the bytes may be written as they are after "name: ": printable
// ASCII and tab only, not starting with space, ':' or '<', not ending with a
// space.  The empty value is safe.
bool ldif_is_safe(const char *val, size_t len);

// Splits a line longer than `width` columns into a first line of `width`
// columns and continuation lines of one space plus width-1 columns; every
// line ends with "\n".
std::string ldif_fold(std::string_view line, size_t width = kLdifLineWidth);

// One complete line, folded at the output width: "name: value\n" or
// "name:: base64\n".
std::string ldif_attr_line(std::string_view name, const char *val, size_t len);

// The width ldif_attr_line folds at for the rest of the run (-o
// ldif-wrap): kLdifLineWidth unless set; 0: lines are not folded.
void ldif_set_wrap(size_t width);

}  // namespace zylldap
