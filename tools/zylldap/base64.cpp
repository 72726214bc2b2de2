/*
 * Converts between raw bytes and padded Base64 text, three bytes to four characters at a time.
 * Both directions gather a group in a 24-bit number and cut it up again, the encoder through the
 * alphabet table and the decoder through its inverse.
 */
#include "base64.h"

namespace zylldap {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (unsigned)p[i] << 16 | (unsigned)p[i + 1] << 8 | p[i + 2];
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // A leftover byte is shifted to the top of the group: 0x41 gives the sextets 16 and 16, hence
    // "QQ==".
    if (len - i == 1) {
        unsigned v = (unsigned)p[i] << 16;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += "==";
    } else if (len - i == 2) {
        unsigned v = (unsigned)p[i] << 16 | (unsigned)p[i + 1] << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

// Empty input succeeds with empty output. After a failure the output may still hold the groups
// decoded so far.
bool base64_decode(std::string_view in, std::string *out) {
    out->clear();
    if (in.size() % 4 != 0) return false;
    out->reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int pad = 0;
        // Padding counts only in the last group; elsewhere '=' is refused by sextet().
        if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
        int s[4];
        for (int k = 0; k < 4 - pad; ++k)
            if ((s[k] = sextet(in[i + k])) < 0) return false;
        for (int k = 4 - pad; k < 4; ++k) s[k] = 0;
        unsigned v = (unsigned)s[0] << 18 | (unsigned)s[1] << 12 | (unsigned)s[2] << 6 | (unsigned)s[3];
        out->push_back((char)(v >> 16));
        if (pad < 2) out->push_back((char)(v >> 8 & 0xFF));
        if (pad < 1) out->push_back((char)(v & 0xFF));
    }
    return true;
}

}  // namespace zylldap
