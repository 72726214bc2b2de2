// Small helpers shared by the BER tests: hex byte strings and owned elements.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ber.h"

namespace ber_test {

using Bytes = std::vector<unsigned char>;

// Bytes from hex digits; anything else (blanks, separators) is skipped.
inline Bytes hex(const char *s) {
    Bytes out;
    unsigned v = 0;
    int nib = 0;
    for (; *s; ++s) {
        char c = *s;
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            continue;
        v = (v << 4) | static_cast<unsigned>(d);
        if (++nib == 2) {
            out.push_back(static_cast<unsigned char>(v));
            v = 0;
            nib = 0;
        }
    }
    return out;
}

// Bytes as spaced upper-case hex pairs, for readable failure messages.
template <class Seq>
std::string to_hex(const Seq &b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

struct BerDeleter {
    void operator()(BerElement *b) const { fber_free(b); }
};
using BerPtr = std::unique_ptr<BerElement, BerDeleter>;

// ---- Expected encodings in this encoder's forms -------------------------

// Length: short form up to 127, else 84 and four bytes.
inline std::string len_form(std::size_t n) {
    if (n <= 127) return std::string(1, static_cast<char>(n));
    std::string s(1, '\x84');
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((n >> shift) & 0xFF);
    return s;
}
// Primitive element.
inline std::string prim(unsigned char tag, const std::string &v) {
    return std::string(1, static_cast<char>(tag)) + len_form(v.size()) + v;
}
// Constructed element: always 84 and four length bytes.
inline std::string cons(unsigned char tag, const std::string &inner) {
    std::string s(1, static_cast<char>(tag));
    s += '\x84';
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((inner.size() >> shift) & 0xFF);
    return s + inner;
}
inline std::string os(const std::string &v) { return prim(0x04, v); }
// LDAPMessage envelope as the encoder writes it, for ids up to 127.
inline std::string message(int id, const std::string &op, const std::string &controls = "") {
    return cons(0x30, prim(0x02, std::string(1, static_cast<char>(id))) + op + controls);
}

}  // namespace ber_test
