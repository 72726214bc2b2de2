// Helpers of the tests that play a SCRAM server against the plugin: base64
// through the plugin's own codec, the digests the server side computes, and
// the attributes of a SCRAM message.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <string>

#include "scram.h"

namespace scram_test {

inline std::string b64(const std::string &s) {
    char *out = nullptr;
    scram_b64_encode(reinterpret_cast<const unsigned char *>(s.data()), s.size(), &out);
    std::string r = out != nullptr ? out : "";
    std::free(out);
    return r;
}
inline std::string unb64(const std::string &s) {
    unsigned char *out = nullptr;
    std::size_t len = 0;
    if (scram_b64_decode(s.data(), s.size(), &out, &len) != SCRAM_OK) return "";
    std::string r(reinterpret_cast<char *>(out), len);
    std::free(out);
    return r;
}
inline std::string hmac256(const std::string &key, const std::string &data) {
    unsigned char out[32];
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
         data.size(), out, &len);
    return std::string(reinterpret_cast<char *>(out), len);
}
inline std::string sha256(const std::string &data) {
    unsigned char out[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char *>(out), len);
}
// "name=value" attribute of a SCRAM message ("" when absent).
inline std::string attr(const std::string &msg, char name) {
    std::size_t p = 0;
    while (p < msg.size()) {
        std::size_t comma = msg.find(',', p);
        if (comma == std::string::npos) comma = msg.size();
        if (msg[p] == name && p + 1 < msg.size() && msg[p + 1] == '=') return msg.substr(p + 2, comma - p - 2);
        p = comma + 1;
    }
    return "";
}

}  // namespace scram_test
