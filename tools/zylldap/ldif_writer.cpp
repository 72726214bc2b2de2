#include "ldif_writer.h"

#include "base64.h"

namespace zylldap {

namespace {

size_t g_wrap = kLdifLineWidth;  // set once from the command line

}  // namespace

void ldif_set_wrap(size_t width) { g_wrap = width; }

bool ldif_is_safe(const char *val, size_t len) {
    if (len == 0) return true;
    unsigned char first = (unsigned char)val[0];
    if (first == ' ' || first == ':' || first == '<') return false;
    if (val[len - 1] == ' ') return false;  // a reader may strip it
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)val[i];
        // Control characters other than tab would not survive a text round
        // trip (NUL, CR, LF) or make the output unreadable.
        if (c >= 0x7F || (c < 0x20 && c != '\t')) return false;
    }
    return true;
}

std::string ldif_fold(std::string_view line, size_t width) {
    // A width of 1 would make the step width - 1 zero, so the loop below would never advance.
    if (width < 2) width = 2;
    std::string out;
    if (line.size() <= width) {
        out.assign(line);
        out += '\n';
        return out;
    }
    out.reserve(line.size() + line.size() / (width - 1) * 2 + 2);
    out.append(line.substr(0, width));
    out += '\n';
    // Each continuation spends one column on its leading space, so 200 columns at width 76 become
    // pieces of 76, 75 and 49.
    for (size_t pos = width; pos < line.size(); pos += width - 1) {
        out += ' ';
        out.append(line.substr(pos, width - 1));
        out += '\n';
    }
    return out;
}

std::string ldif_attr_line(std::string_view name, const char *val, size_t len) {
    std::string line(name);
    if (ldif_is_safe(val, len)) {
        line += ':';
        if (len > 0) {
            line += ' ';
            line.append(val, len);
        }
    } else {
        line += ":: ";
        line += base64_encode(val, len);
    }
    if (g_wrap == 0) return line + '\n';
    return ldif_fold(line, g_wrap);
}

}  // namespace zylldap
