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

struct BerDeleter {
    void operator()(BerElement *b) const { fber_free(b); }
};
using BerPtr = std::unique_ptr<BerElement, BerDeleter>;

}  // namespace ber_test
