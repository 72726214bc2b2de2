// The referral benchmark's tree: the same 10,000 people as bench_data.h,
// split between two servers.  Server A holds dc=example,dc=com with people
// 0..4,999 under ou=people and a referral object ou=x whose subtree, people
// 5,000..9,999, lives on server B.  A subtree search of dc=example,dc=com on
// A returns A's half and one continuation reference to B.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench_data.h"

namespace bench {

constexpr int kReferredFrom = kEntries / 2;  // people from here on live on B
inline const char *const kReferredBase = "ou=x,dc=example,dc=com";

inline std::string split_entry_dn(int i) {
    if (i < kReferredFrom) return entry_dn(i);
    char buf[96];
    std::snprintf(buf, sizeof buf, "uid=user%05d,%s", i, kReferredBase);
    return buf;
}

inline void append_person(std::string *out, int i) {
    *out += "dn: " + split_entry_dn(i) + "\n";
    for (int a = 0; a < kAttrs; ++a)
        for (int k = 0; k < kValues; ++k) *out += std::string(kAttrNames[a]) + ": " + entry_value(i, a, k) + "\n";
    *out += "\n";
}

// Server A's data; @PORT2@ is B's port, filled in when the server starts.
inline std::string referring_ldif() {
    std::string out;
    out.reserve(static_cast<size_t>(kReferredFrom) * 700 + 512);
    out += "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n";
    out += "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n";
    out +=
        "dn: ou=x,dc=example,dc=com\nobjectClass: referral\nobjectClass: extensibleObject\nou: x\n"
        "ref: ldap://127.0.0.1:@PORT2@/ou=x,dc=example,dc=com\n\n";
    for (int i = 0; i < kReferredFrom; ++i) append_person(&out, i);
    return out;
}

// Server B's data: the real ou=x and the other half of the people.
inline std::string referred_ldif() {
    std::string out;
    out.reserve(static_cast<size_t>(kEntries - kReferredFrom) * 700 + 256);
    out += "dn: ou=x,dc=example,dc=com\nobjectClass: organizationalUnit\nou: x\n\n";
    for (int i = kReferredFrom; i < kEntries; ++i) append_person(&out, i);
    return out;
}

// Order-independent digest of a set of DNs: the sum of their 64-bit FNV-1a
// hashes, so a client can report what it saw without keeping every DN.
inline uint64_t dn_hash(const char *dn) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(dn); *p != 0; ++p)
        h = (h ^ *p) * 0x100000001b3ULL;
    return h;
}

}  // namespace bench
