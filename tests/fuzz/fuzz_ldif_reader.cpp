// Fuzzes the LDIF reader of the command-line tool: the input is an LDIF
// file.  Reading must end (every call moves on, also past a malformed
// record), and each content record read must come back unchanged when it is
// written out with the tool's LDIF writer and read again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base64.h"
#include "ldif_reader.h"
#include "ldif_writer.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool same_record(const zylldap::LdifRecord &a, const zylldap::LdifRecord &b) {
    if (a.change != b.change || a.dn != b.dn || a.mods.size() != b.mods.size()) return false;
    for (std::size_t i = 0; i < a.mods.size(); ++i)
        if (a.mods[i].op != b.mods[i].op || a.mods[i].type != b.mods[i].type || a.mods[i].values != b.mods[i].values)
            return false;
    return true;
}

// Reads every record of `text`; calls `each` for the records that parse.
template <class F>
void read_all(const std::string &text, F each) {
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (in == nullptr) return;
    {
        zylldap::LdifReader reader(in);
        zylldap::LdifRecord rec;
        std::string err;
        int last_line = 0;
        // Each record takes at least one line, so there are no more calls
        // than lines (plus the final one).
        std::size_t calls = 0;
        for (int rc; (rc = reader.next(&rec, &err)) != 0;) {
            check(++calls <= text.size() + 2);
            if (rc == 1) {
                check(rec.line > last_line);
                last_line = rec.line;
                each(rec);
                rec = zylldap::LdifRecord();
            } else {
                check(rc == -1 && !err.empty());
            }
            err.clear();
        }
    }
    fclose(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    read_all(text, [](const zylldap::LdifRecord &rec) {
        if (rec.change != zylldap::LdifChange::None) return;
        std::string out = zylldap::ldif_attr_line("dn", rec.dn.data(), rec.dn.size());
        for (const auto &mod : rec.mods)
            for (const auto &v : mod.values) out += zylldap::ldif_attr_line(mod.type, v.data(), v.size());
        int seen = 0;
        read_all(out, [&](const zylldap::LdifRecord &again) {
            ++seen;
            check(same_record(rec, again));
        });
        check(seen == 1);
    });
    // Base64 as the reader decodes it: what the writer encodes decodes back.
    std::string back;
    check(zylldap::base64_decode(zylldap::base64_encode(data, size), &back) && back == text);
    return 0;
}
