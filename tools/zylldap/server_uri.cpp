/*
 * Reads the -H value into a space-separated host list and one secure flag. parse_server_list cuts
 * the value into items and treats one without "://" as a host name or socket path, an ldapi URL as
 * a percent-encoded socket path, and an ldap or ldaps URL as host and port. Accepted items are
 * appended in the order given, and the first bad one ends the parse with a message that quotes it.
 * A URL without a host is handed on whole instead.
 */
#include "server_uri.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zylldap {

namespace {

// Where Debian's slapd listens for ldapi:// when the URL names no socket.
constexpr char kDefaultLdapiSocket[] = "/var/run/slapd/ldapi";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Turns "%2Frun" into "/run". A cut-off "%2" fails just as "%zz" does, with *out holding the part
// decoded so far.
bool percent_decode(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        int hi = i + 1 < in.size() ? hex_digit(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? hex_digit(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool parse_port(const std::string &text, int *port) {
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    // At most five digits get here, so the value cannot exceed 99999 and strtol cannot overflow;
    // the digit check has also kept out the sign and leading blanks that strtol would accept.
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

// Items are separated by blanks, or by a comma that starts another URL
// ("ldap://a,ldap://b"); other commas belong to the DN of a URL.
std::vector<std::string> split_items(const char *value) {
    std::vector<std::string> items;
    std::string cur;
    auto starts_url = [](const char *p) {
        while (isalpha(static_cast<unsigned char>(*p))) ++p;
        return strncmp(p, "://", 3) == 0;
    };
    // The loop has no end condition because the terminating NUL must still pass through the body,
    // where it pushes the last item.
    for (const char *p = value;; ++p) {
        const bool blank = *p == ' ' || *p == '\t' || *p == '\n';
        if (*p == '\0' || blank || (*p == ',' && (starts_url(p + 1) || cur.find("://") == std::string::npos))) {
            if (!cur.empty()) items.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return items;
}

// The scope field of "dn?attrs?scope?..." after the host, when present.
bool scope_ok(const std::string &rest) {
    size_t q1 = rest.find('?');
    if (q1 == std::string::npos) return true;
    size_t q2 = rest.find('?', q1 + 1);
    if (q2 == std::string::npos) return true;
    // For "/dc=x?cn?sub?(a=b)" this cuts out "sub"; without a third "?" the length comes out huge
    // and substr stops at the end of the text.
    std::string scope = rest.substr(q2 + 1, rest.find('?', q2 + 1) - q2 - 1);
    for (const char *ok : {"", "base", "one", "sub", "children"})
        if (strcasecmp(scope.c_str(), ok) == 0) return true;
    return false;
}

// "host[:port]", "[v6addr][:port]" or a plain IPv6 address, checked.
bool host_entry(const std::string &hostport, int default_port, std::string *entry, std::string *why) {
    std::string host = hostport, port_text;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) {
            *why = "an IPv6 address without its closing \"]\"";
            return false;
        }
        host = hostport.substr(0, close + 1);
        if (close + 1 < hostport.size()) {
            if (hostport[close + 1] != ':') {
                *why = "text after the IPv6 address";
                return false;
            }
            port_text = hostport.substr(close + 2);
            if (port_text.empty()) port_text = "-";  // "[::1]:" has no port
        }
    } else if (std::count(hostport.begin(), hostport.end(), ':') == 1) {
        size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        port_text = colon + 1 < hostport.size() ? hostport.substr(colon + 1) : "-";
    }
    // A default of 0, used for bare names, leaves the entry without a port; parse_port never
    // yields 0 itself.
    int port = default_port;
    // Empty text means no port was given and keeps the default; the "-" marker fails parse_port
    // and is shown as an empty port in the message.
    if (!port_text.empty() && !parse_port(port_text, &port)) {
        *why = "bad port \"" + (port_text == "-" ? std::string() : port_text) + "\" (a number from 1 to 65535)";
        return false;
    }
    *entry = port > 0 ? host + ":" + std::to_string(port) : host;
    return true;
}

}  // namespace

// A null value is read as empty and refused. Use *out only after true: on failure it can still
// hold the hosts accepted before the bad item.
bool parse_server_list(const char *value, ServerList *out, std::string *err) {
    *out = ServerList{};
    std::vector<std::string> items = split_items(value != nullptr ? value : "");
    if (items.empty()) {
        *err = "-H needs at least one server";
        return false;
    }
    bool plain = false;
    for (const std::string &item : items) {
        auto bad = [&](const std::string &why) {
            *err = "-H \"" + item + "\": " + why;
            return false;
        };
        size_t sep = item.find("://");
        std::string entry;
        if (sep == std::string::npos) {
            // A host-list entry as the library reads it: a name or a socket path.
            if (item[0] == '/') {
                entry = item;
            } else {
                std::string why;
                if (!host_entry(item, 0, &entry, &why)) return bad(why);
            }
            plain = true;
            out->hosts += (out->hosts.empty() ? "" : " ") + entry;
            continue;
        }
        std::string scheme = item.substr(0, sep);
        std::string rest = item.substr(sep + 3);
        size_t slash = rest.find_first_of("/?");
        std::string hostport = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "" : rest.substr(slash);
        if (strcasecmp(scheme.c_str(), "ldapi") == 0) {
            std::string socket;
            if (!percent_decode(hostport, &socket)) return bad("bad %-escape in the socket path");
            if (socket.empty()) socket = kDefaultLdapiSocket;
            if (socket[0] != '/')
                return bad(
                    "the socket must be an absolute path, written with %2F for \"/\" "
                    "(ldapi://%2Fpath%2Fto%2Fsocket)");
            // Spaces separate the entries of the host list, so a path with a blank in it would
            // read as two entries.
            if (socket.find_first_of(" \t,") != std::string::npos) return bad("a socket path with blanks or commas");
            plain = true;
            out->hosts += (out->hosts.empty() ? "" : " ") + socket;
            continue;
        }
        const bool ldaps = strcasecmp(scheme.c_str(), "ldaps") == 0;
        if (!ldaps && strcasecmp(scheme.c_str(), "ldap") != 0)
            return bad("unknown scheme \"" + scheme + "://\" (ldap://, ldaps:// or ldapi://)");
        if (!scope_ok(path)) return bad("bad scope (base, one, sub or children)");
        if (hostport.empty()) {
            // ldap:///DN: the library locates the servers for DN.
            if (items.size() > 1) return bad("a URL without a host cannot be part of a list");
            // The URL itself fills hosts, so it cannot share the string with other servers;
            // returning here skips the mix check, which a single item cannot fail.
            out->hosts = item;
            out->secure = ldaps;
            return true;
        }
        std::string why;
        if (!host_entry(hostport, ldaps ? 636 : 389, &entry, &why)) return bad(why);
        if (ldaps) {
            out->secure = true;
        } else {
            plain = true;
        }
        out->hosts += (out->hosts.empty() ? "" : " ") + entry;
    }
    // secure is one flag for the whole list, so it cannot describe some servers with TLS and
    // others without.
    if (out->secure && plain) {
        *err = "-H mixes ldaps:// with plain servers; give one kind (StartTLS, -ZZ, secures ldap:// ones)";
        return false;
    }
    return true;
}

}  // namespace zylldap
