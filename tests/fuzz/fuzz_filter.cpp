// Fuzzes the search filter encoder: the input is a filter string (escapes,
// nesting, extensible matches and all).  A filter that encodes must come out
// as well-formed BER: exactly one filter element whose constructed parts hold
// elements that fill them exactly, with the filter choices' tags.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ber.h"
#include "ldap_filter.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The element at p (at most `left` bytes): its header size and content
// length, as the encoder writes them (short form or 0x84 and four bytes).
bool header(const std::uint8_t *p, std::size_t left, std::size_t *hdr, std::size_t *len) {
    if (left < 2) return false;
    if ((p[1] & 0x80) == 0) {
        *hdr = 2;
        *len = p[1];
    } else {
        if (p[1] != 0x84 || left < 6) return false;
        *hdr = 6;
        *len = static_cast<std::size_t>(p[2]) << 24 | static_cast<std::size_t>(p[3]) << 16 |
               static_cast<std::size_t>(p[4]) << 8 | p[5];
    }
    return *len <= left - *hdr;
}

// Elements from p to end fill it exactly; constructed ones recursively.
// Filters nest at most as deep as the input is long.
bool well_formed(const std::uint8_t *p, const std::uint8_t *end, int depth) {
    if (depth > 10000) return false;
    while (p < end) {
        std::size_t hdr = 0, len = 0;
        if (!header(p, static_cast<std::size_t>(end - p), &hdr, &len)) return false;
        if ((p[0] & 0x20) != 0 && !well_formed(p + hdr, p + hdr + len, depth + 1)) return false;
        p += hdr + len;
    }
    return true;
}

bool is_filter_tag(std::uint8_t t) {
    return (t >= LDAP_FILTER_AND && t <= LDAP_FILTER_LE) || t == LDAP_FILTER_PRESENT || t == LDAP_FILTER_APPROX ||
           t == LDAP_FILTER_EXTENSIBLE;
}

// For a plain equality filter "(type=value)" with an ASCII value of
// literal characters and \XX escapes only: the value the encoder must put on
// the wire, unescaped.  False for every other filter.
bool plain_equality(const std::string &f, std::string *type, std::string *value) {
    if (f.size() < 5 || f.front() != '(' || f.back() != ')') return false;
    std::size_t eq = f.find('=');
    if (eq == std::string::npos || eq < 2) return false;
    *type = f.substr(1, eq - 1);
    for (char c : *type)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ';' ||
              c == '-'))
            return false;
    const std::string raw = f.substr(eq + 1, f.size() - eq - 2);
    if (raw.empty()) return false;
    value->clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x80 || c < 0x21 || c == '*' || c == '(' || c == ')') return false;
        if (c != '\\') {
            value->push_back(static_cast<char>(c));
            continue;
        }
        auto hex = [](char h) {
            if (h >= '0' && h <= '9') return h - '0';
            if (h >= 'a' && h <= 'f') return h - 'a' + 10;
            if (h >= 'A' && h <= 'F') return h - 'A' + 10;
            return -1;
        };
        if (i + 2 >= raw.size() || hex(raw[i + 1]) < 0 || hex(raw[i + 2]) < 0) return false;
        value->push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
        i += 2;
    }
    return true;
}

std::string octet_string(const std::string &s) {
    std::string out(1, '\x04');
    if (s.size() <= 127) {
        out.push_back(static_cast<char>(s.size()));
    } else {
        out += "\x84";
        for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<char>(s.size() >> sh));
    }
    return out + s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string filter(reinterpret_cast<const char *>(data), size);  // stops at an inner NUL, as C does
    BerElement *ber = fber_alloc_sized(0);
    if (ber == nullptr) return 0;
    if (put_filter(ber, filter.c_str(), 0) == 0) {
        const auto *start = reinterpret_cast<const std::uint8_t *>(ber->ber_buf);
        const auto *end = reinterpret_cast<const std::uint8_t *>(ber->ber_ptr);
        // Every element opened was closed (no stack: nothing was nested).
        check(ber->ber_sos == nullptr || ber->ber_sos->sos_count == 0);
        check(well_formed(start, end, 0));
        // Exactly one element, and it is a filter choice.
        std::size_t hdr = 0, len = 0;
        check(header(start, static_cast<std::size_t>(end - start), &hdr, &len));
        check(is_filter_tag(*start));
        check(start + hdr + len == end);
        // Escapes decode to exactly the bytes they name.
        std::string type, value;
        if (plain_equality(filter, &type, &value)) {
            const std::string body = octet_string(type) + octet_string(value);
            std::string expect = "\xA3\x84";
            for (int sh = 24; sh >= 0; sh -= 8) expect.push_back(static_cast<char>(body.size() >> sh));
            check(std::string(reinterpret_cast<const char *>(start), end - start) == expect + body);
        }
    }
    fber_free(ber);
    return 0;
}
