// Base64 (RFC 4648, standard alphabet, padded) for LDIF values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zylldap {

std::string base64_encode(const void *data, size_t len);

// Strict decoding: only alphabet characters, a length that is a multiple of
// four and at most two trailing '=' are accepted.  False on malformed input.
bool base64_decode(std::string_view in, std::string *out);

}  // namespace zylldap
