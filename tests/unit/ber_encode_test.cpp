// BER element and encoder: byte-exact output, growth and failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ber.h"
#include "ber_test_util.h"
#include "ldap_int.h"
#include "ldap_message.h"

namespace {

using namespace ber_test;

// The range runs from ber_buf to the write position ber_ptr, so it is the encoded output only
// while the element is being written; after fber_reset to reading, ber_ptr sits at the start and
// the result would be empty.
Bytes written(const BerElement *ber) {
    return Bytes(reinterpret_cast<unsigned char *>(ber->ber_buf), reinterpret_cast<unsigned char *>(ber->ber_ptr));
}

// A new element keeps its buffer directly behind the struct. Growth moves ber_buf to another
// place, so a mismatch here means that the element has grown at least once.
bool in_initial_area(const BerElement *ber) { return ber->ber_buf == reinterpret_cast<const char *>(ber + 1); }

struct EncodeRow {
    const char *name;
    std::function<int(BerElement *)> encode;
    int rc;
    // Hex text of what the element must hold afterwards. Failing rows fill it in too, because a
    // failed call may leave the directives before the bad one in place.
    const char *bytes;
};

TEST(BerEncode, ByteExactTable) {
    // The arrays are one byte longer than the memset calls fill. Static storage starts zeroed, so
    // the last byte stays NUL and both work as C strings.
    static char s127[128], s128[129];
    std::memset(s127, 'a', 127);
    std::memset(s128, 'b', 128);
    static char v1[] = "x", v2[] = "yz", v3[] = "";
    static char *three[] = {v1, v2, v3, nullptr};
    static char *none[] = {nullptr};
    static berval bv1{2, const_cast<char *>("ab")}, bv2{0, const_cast<char *>("")};
    static berval *bvs[] = {&bv1, &bv2, nullptr};
    static berval *nobvs[] = {nullptr};
    // Twelve bits need two octets with 4 bits unused, so the contents are 04 A5 F0 and the length
    // is 3, the unused-bits octet included. Zero bits still produce that one octet.
    static const char bits[] = "\xA5\xF0";

    // Integers from 0 to 127 take one content byte; others, -1 included, take four and are not
    // shortened. SEQUENCE and SET headers carry four length bytes even for tiny contents. A "t"
    // override replaces the tag of the next directive only, also when that comes in a later call;
    // for an array it covers every string, as in "tvi", where the integer after it is 02 again.
    const EncodeRow rows[] = {
        {"seq enum", [](BerElement *b) { return fber_printf(b, "{e}", 5); }, 0, "30 84 00 00 00 03 0A 01 05"},
        {"tag override one directive", [](BerElement *b) { return fber_printf(b, "tii", 0x80, 0, 0); }, 0,
         "80 01 00 02 01 00"},
        {"override across calls",
         [](BerElement *b) { return (fber_printf(b, "t", 0x81) || fber_printf(b, "ii", 1, 2)) ? -1 : 0; }, 0,
         "81 01 01 02 01 02"},
        {"int 0", [](BerElement *b) { return fber_printf(b, "i", 0); }, 0, "02 01 00"},
        {"int 127", [](BerElement *b) { return fber_printf(b, "i", 127); }, 0, "02 01 7F"},
        {"int 128", [](BerElement *b) { return fber_printf(b, "i", 128); }, 0, "02 04 00 00 00 80"},
        {"int -1", [](BerElement *b) { return fber_printf(b, "i", -1); }, 0, "02 04 FF FF FF FF"},
        {"int max", [](BerElement *b) { return fber_printf(b, "i", 0x7FFFFFFF); }, 0, "02 04 7F FF FF FF"},
        {"enum 200", [](BerElement *b) { return fber_printf(b, "e", 200); }, 0, "0A 04 00 00 00 C8"},
        {"bool", [](BerElement *b) { return fber_printf(b, "bbb", 1, 0, 7); }, 0, "01 01 FF 01 01 00 01 01 FF"},
        {"null", [](BerElement *b) { return fber_printf(b, "n", 0); }, 0, "05 00"},
        {"string", [](BerElement *b) { return fber_printf(b, "s", "abc"); }, 0, "04 03 61 62 63"},
        {"empty string", [](BerElement *b) { return fber_printf(b, "s", ""); }, 0, "04 00"},
        {"octets with NUL", [](BerElement *b) { return fber_printf(b, "o", "a\0b", 3u); }, 0, "04 03 61 00 62"},
        {"tagged string", [](BerElement *b) { return fber_printf(b, "ts", 0x87, "cn"); }, 0, "87 02 63 6E"},
        {"bits 12", [](BerElement *b) { return fber_printf(b, "B", bits, 12u); }, 0, "03 03 04 A5 F0"},
        {"bits 0", [](BerElement *b) { return fber_printf(b, "B", bits, 0u); }, 0, "03 01 00"},
        {"bits 8", [](BerElement *b) { return fber_printf(b, "B", bits, 8u); }, 0, "03 02 00 A5"},
        {"tagged array", [](BerElement *b) { return fber_printf(b, "tvi", 0x85, three, 1); }, 0,
         "85 01 78 85 02 79 7A 85 00 02 01 01"},
        {"NULL array", [](BerElement *b) { return fber_printf(b, "v", (char **)nullptr); }, 0, ""},
        {"empty array", [](BerElement *b) { return fber_printf(b, "v", none); }, 0, ""},
        {"berval array", [](BerElement *b) { return fber_printf(b, "V", bvs); }, 0, "04 02 61 62 04 00"},
        {"empty berval array",
         [](BerElement *b) { return (fber_printf(b, "V", nobvs) || fber_printf(b, "V", (berval **)nullptr)) ? -1 : 0; },
         0, ""},
        {"set and nesting", [](BerElement *b) { return fber_printf(b, "{[i]}", 3); }, 0,
         "30 84 00 00 00 09 31 84 00 00 00 03 02 01 03"},
        {"tagged seq, ] closes {", [](BerElement *b) { return fber_printf(b, "t{n]", 0x63); }, 0,
         "63 84 00 00 00 02 05 00"},
        {"seq across calls",
         [](BerElement *b) {
             // The || chain stops at the first failing call. The contents are 3 bytes of integer
             // and 3 of string, so the "}" in the last call has to fill in length 6 for a sequence
             // opened two calls earlier.
             return (fber_printf(b, "{i", 1) || fber_printf(b, "s", "a") || fber_printf(b, "}")) ? -1 : 0;
         },
         0, "30 84 00 00 00 06 02 01 01 04 01 61"},
        {"empty format", [](BerElement *b) { return fber_printf(b, ""); }, 0, ""},
        {"close with nothing open", [](BerElement *b) { return fber_printf(b, "}"); }, -1, ""},
        {"unknown directive keeps earlier bytes", [](BerElement *b) { return fber_printf(b, "iqi", 1, 2); }, -1,
         "02 01 01"},
        {"NULL string", [](BerElement *b) { return fber_printf(b, "s", (char *)nullptr); }, -1, ""},
        {"NULL octets with length", [](BerElement *b) { return fber_printf(b, "o", (char *)nullptr, 3u); }, -1, ""},
        {"raw front end", [](BerElement *b) { return fber_printf_raw(b, "{s}", "x"); }, 0,
         "30 84 00 00 00 03 04 01 78"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A new element per row keeps a pending tag or a still open sequence from leaking into the
        // next one.
        BerPtr ber(fber_alloc());
        ASSERT_TRUE(ber);
        EXPECT_EQ(row.encode(ber.get()), row.rc);
        // Checked for failing rows as well: "iqi" must leave exactly the first integer, 02 01 01.
        // Comparing hex text makes a mismatch readable in the report.
        EXPECT_EQ(to_hex(written(ber.get())), to_hex(hex(row.bytes)));
        // ber_len is compared with the output only after success; the table makes no promise about
        // it after a failure.
        if (row.rc == 0) {
            EXPECT_EQ(ber->ber_len, written(ber.get()).size());
        }
        // An override must not outlive the directive that used it, so the tag field is back at -1
        // after every row.
        EXPECT_EQ(ber->ber_tag, -1);
    }

    // Length forms at the 127/128 boundary.
    struct {
        const char *name;
        const char *s;
        // Tag and length octets expected before the contents. Up to 127 the length is one byte;
        // from 128 it is 84 and four bytes, with no shorter long form, so the header jumps from 2
        // bytes to 6.
        const char *head;
        size_t body;
    } lens[] = {{"127", s127, "04 7F", 127}, {"128", s128, "04 84 00 00 00 80", 128}};
    for (const auto &row : lens) {
        SCOPED_TRACE(row.name);
        BerPtr ber(fber_alloc());
        ASSERT_EQ(fber_printf(ber.get(), "s", row.s), 0);
        Bytes head = hex(row.head);
        Bytes out = written(ber.get());
        // This has to be an ASSERT: the slices below would run past the end of a shorter output.
        ASSERT_EQ(out.size(), head.size() + row.body);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + head.size()), head);
        EXPECT_EQ(std::memcmp(out.data() + head.size(), row.s, row.body), 0);
    }
}

TEST(BerEncode, NestingLimit) {
    BerPtr ber(fber_alloc());
    std::string hundred(100, '{');
    ASSERT_EQ(fber_printf(ber.get(), hundred.c_str()), 0);
    EXPECT_EQ(ber->ber_sos->sos_count, 100u);
    // The hundred and first level is refused and must write nothing; the 600 bytes checked below,
    // 100 headers of 6, would show a stray header.
    EXPECT_EQ(fber_printf(ber.get(), "{"), -1);
    // All hundred close again; the innermost is empty, the outermost holds 99 headers.
    std::string closes(100, '}');
    ASSERT_EQ(fber_printf(ber.get(), closes.c_str()), 0);
    // The closes above emptied the stack of open sequences, so one more has nothing to match.
    EXPECT_EQ(fber_printf(ber.get(), "}"), -1);
    Bytes out = written(ber.get());
    ASSERT_EQ(out.size(), 600u);
    // The outermost length covers the other 99 headers: 594 bytes, which is 0x0252.
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 6)), "30 84 00 00 02 52");  // 99 * 6
    EXPECT_EQ(to_hex(Bytes(out.end() - 6, out.end())), "30 84 00 00 00 00");
}

TEST(BerEncode, NotAnFberWritesNothing) {
    BerPtr ber(fber_alloc());
    // Clearing the options removes the mark that fber_alloc sets. The call then returns 0 all the
    // same, so the return code alone does not tell a caller that nothing was encoded.
    ber->ber_options = 0;
    EXPECT_EQ(fber_printf(ber.get(), "i", 5), 0);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    EXPECT_EQ(ber->ber_len, 0u);
}

TEST(BerElement, GrowthFromEmptyAreaAndAcrossOpenSequence) {
    BerPtr ber(fber_alloc_sized(0));
    ASSERT_TRUE(ber);
    EXPECT_EQ(ber->ber_end, ber->ber_buf);
    // The first write of n bytes allocates exactly n bytes.
    ASSERT_EQ(fber_printf(ber.get(), "i", 1), 0);  // ensures room for 6 bytes
    EXPECT_FALSE(in_initial_area(ber.get()));
    // Room is reserved for the longest integer, tag, length and four value bytes, although the
    // value 1 then uses only 3 of the 6.
    EXPECT_EQ(ber->ber_end - ber->ber_buf, 6);
    EXPECT_EQ(to_hex(written(ber.get())), "02 01 01");

    // A SEQUENCE opened before several moves still closes with the right length.
    std::string big(10000, 'q');
    ASSERT_EQ(fber_printf(ber.get(), "{s", big.c_str()), 0);
    ASSERT_EQ(fber_printf(ber.get(), "s}", big.c_str()), 0);
    Bytes out = written(ber.get());
    // The parts are the 3-byte integer, the 6-byte sequence header and two strings of 10000 bytes
    // with 6-byte headers, 20021 in all.
    ASSERT_EQ(out.size(), 3u + 6 + 2 * (6 + 10000));
    // The slice skips the integer written first. The length must land in the header's present
    // position, not where the header stood when "{" was encoded, since the buffer has moved since.
    EXPECT_EQ(to_hex(Bytes(out.begin() + 3, out.begin() + 9)), "30 84 00 00 4E 2C");  // 20012
    EXPECT_LE(ber->ber_ptr, ber->ber_end);

    // A negative size is treated like 0: the element exists but has no room yet.
    BerPtr neg(fber_alloc_sized(-5));
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->ber_end, neg->ber_buf);
}

TEST(BerElement, TypicalSearchRequestNeedsNoGrowth) {
    BerPtr ber(fber_alloc());
    static char a1[] = "cn", a2[] = "mail", a3[] = "objectClass";
    static char *attrs[] = {a1, a2, a3, nullptr};
    // The 0x63 tags the inner "{", and both sequences stay open across the following calls until
    // the final "}}" closes them.
    ASSERT_EQ(fber_printf(ber.get(), "{it{seeiib", 7, 0x63, "ou=people,dc=example,dc=com", 2, 0, 0, 0, 0), 0);
    ASSERT_EQ(fber_printf(ber.get(), "t[", 0xA0), 0);
    // Each of the five filter items takes 34 bytes: a 6-byte header, 13 for the attribute name and
    // 15 for the value.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(fber_printf(ber.get(), "t{ss}", 0xA3, "objectClass", "inetOrgPerson"), 0);
    ASSERT_EQ(fber_printf(ber.get(), "]{v}}}", attrs), 0);
    // The complete request comes to 264 bytes. If the default area shrinks or the headers get
    // longer, this is the check that notices the extra allocation.
    EXPECT_TRUE(in_initial_area(ber.get()));
    EXPECT_EQ(ber->ber_sos->sos_count, 0u);
    EXPECT_EQ(static_cast<unsigned char>(ber->ber_buf[0]), 0x30);
}

TEST(BerElement, FlattenResetInitAndWrite) {
    BerPtr ber(fber_alloc());
    ASSERT_EQ(fber_printf(ber.get(), "{e}", 5), 0);
    // A non-null junk pointer shows that fber_flatten overwrites the output argument without
    // looking at its old value.
    berval *bv = reinterpret_cast<berval *>(1);
    ASSERT_EQ(fber_flatten(ber.get(), &bv), 0);
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->bv_len, 9u);
    // One NUL follows the data and is not counted in bv_len, here 9: six header bytes and three
    // for the enumerated value.
    EXPECT_EQ(bv->bv_val[9], '\0');
    EXPECT_EQ(std::memcmp(bv->bv_val, ber->ber_buf, 9), 0);

    // The flattened copy decodes back through fber_init2.
    BerPtr rd(fber_init2(bv));
    ASSERT_TRUE(rd);
    EXPECT_EQ(rd->ber_end - rd->ber_ptr, 9);
    int e = 0;
    // The result is the tag of the last element decoded, 0x0A, not that of the enclosing sequence.
    EXPECT_EQ(fber_scanf(rd.get(), "{e}", &e), 0x0Au);
    EXPECT_EQ(e, 5);
    // The flattened berval belongs to the caller and is released separately from the element it
    // came from.
    ber_bvfree(bv);

    berval *empty = nullptr;
    // A null element is not an error: the caller still gets an allocated berval, of length 0 and
    // without data, and has to free it.
    ASSERT_EQ(fber_flatten(nullptr, &empty), 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->bv_len, 0u);
    EXPECT_EQ(empty->bv_val, nullptr);
    ber_bvfree(empty);
    ber_bvfree(nullptr);

    EXPECT_EQ(fber_init2(nullptr), nullptr);
    // A length without data is refused, while length 0 without data gives a valid element that is
    // already at its end.
    berval bad{4, nullptr};
    EXPECT_EQ(fber_init2(&bad), nullptr);
    berval zero{0, nullptr};
    BerPtr z(fber_init2(&zero));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->ber_ptr, z->ber_end);

    // fber_reset: writing -> readable, reading -> at end; both clear ber_rwptr.
    BerPtr w(fber_alloc_sized(4));
    EXPECT_EQ(fber_write(w.get(), "\x04\x02hi", 4), 4);  // grows: 4 bytes would reach the end
    // Stands in for a flush that stopped part way, so that the reset has a position to clear.
    w->ber_rwptr = w->ber_buf + 1;
    fber_reset(w.get(), 1);
    EXPECT_EQ(w->ber_ptr, w->ber_buf);
    // Switching to reading pulls ber_end back to the end of the written data, so the spare room
    // left by growth is not taken for input.
    EXPECT_EQ(w->ber_end - w->ber_buf, 4);
    EXPECT_EQ(w->ber_rwptr, nullptr);
    fber_reset(w.get(), 0);
    EXPECT_EQ(w->ber_ptr, w->ber_end);
    EXPECT_EQ(fber_write(nullptr, "x", 1), -1);
    fber_free(nullptr);
}

TEST(BerElement, HandleElementsCopySettings) {
    // The handle is only zeroed memory with two fields set, so ldap_alloc_ber is exercised without
    // opening a connection.
    auto *ld = static_cast<LDAP *>(std::calloc(1, sizeof(LDAP)));
    ASSERT_NE(ld, nullptr);
    ld->ld_noxlate = 1;
    ld->ld_version = 3;
    struct {
        const char *name;
        int small;
        long area;
    } rows[] = {{"request", 0, LBER_DEFAULT_SIZE}, {"response", 1, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        BerPtr ber(ldap_alloc_ber(ld, row.small));
        ASSERT_TRUE(ber);
        // A response element starts without an area, since its buffer is sized during reception; a
        // request element gets the default size at once.
        EXPECT_EQ(ber->ber_end - ber->ber_buf, row.area);
        ASSERT_NE(ber->ber_noxlate, nullptr);
        ASSERT_NE(ber->ber_version, nullptr);
        EXPECT_EQ(*ber->ber_noxlate, 1);
        EXPECT_EQ(*ber->ber_version, 3);
        EXPECT_EQ(ber->ber_options, LBER_FBER_MARK);
        EXPECT_EQ(ber->ber_tag, -1);
    }
    // An element made without a handle has null pointers for both settings, so code that reads
    // them must check first.
    BerPtr plain(fber_alloc());
    EXPECT_EQ(plain->ber_noxlate, nullptr);
    EXPECT_EQ(plain->ber_version, nullptr);
    std::free(ld);
}

}  // namespace

// ---- String translation --------------------------------------------------
// The legacy-mode setting and the code page are fixed once per process, so
// each case runs in a fresh process with ISO8859-1 as the local code page.

#include "trace_child.h"

namespace {

// An element as made for a handle with these settings.
BerPtr handle_element(int noxlate, int version) {
    BerPtr ber(fber_alloc());
    // The settings are held through pointers, so each element gets its own heap copies, as
    // separate allocations.
    ber->ber_noxlate = static_cast<std::int32_t *>(std::malloc(sizeof(std::int32_t)));
    ber->ber_version = static_cast<std::int32_t *>(std::malloc(sizeof(std::int32_t)));
    *ber->ber_noxlate = noxlate;
    *ber->ber_version = version;
    return ber;
}

// Encodes every row and reports the rows whose bytes differ ("" when none).
std::string encode_xlate_mismatches(bool legacy) {
    // In ISO8859-1 the byte E9 is U+00E9, which UTF-8 writes as C3 A9. The data is static so that
    // the lambdas below can use it without capturing.
    static char e1[] = "\xE9", e2[] = "a\xE9";
    static char *arr[] = {e1, e2, nullptr};
    static berval bv{1, e1};
    static berval *bvs[] = {&bv, nullptr};
    // Translation turns the 50 high bytes into 100, so 100 bytes become 150. That crosses the 127
    // limit: the length must be taken after translation and needs the long form.
    static const std::string s100 = std::string(50, 'a') + std::string(50, '\xE9');
    static const std::string utf150 = [] {
        std::string u(50, 'a');
        for (int k = 0; k < 50; ++k) u += "\xC3\xA9";
        return u;
    }();
    struct Row {
        const char *name;
        int noxlate, version;
        std::function<int(BerElement *)> encode;
        std::string translated;  // expected when translation applies
        std::string plain;       // expected otherwise
    };
    auto h = [](const char *x) { return to_hex(hex(x)); };
    // Builds the expected string element with the raw front end, which does not translate, so a
    // translation error cannot creep into the expectation as well.
    auto os = [](const std::string &body) {
        BerPtr ref(fber_alloc());
        fber_printf_raw(ref.get(), "o", body.data(), static_cast<unsigned>(body.size()));
        return to_hex(written(ref.get()));
    };
    // Translation applies only with noxlate 0 and version 3. The last three rows break one
    // condition each or use the raw call, so both their columns are the same.
    const Row rows[] = {
        {"s", 0, 3, [](BerElement *b) { return fber_printf(b, "s", "\xE9"); }, h("04 02 C3 A9"), h("04 01 E9")},
        {"o", 0, 3, [](BerElement *b) { return fber_printf(b, "o", "\xE9x", 2u); }, h("04 03 C3 A9 78"),
         h("04 02 E9 78")},
        {"tagged v", 0, 3, [](BerElement *b) { return fber_printf(b, "tv", 0x80, arr); },
         h("80 02 C3 A9 80 03 61 C3 A9"), h("80 01 E9 80 02 61 E9")},
        {"V", 0, 3, [](BerElement *b) { return fber_printf(b, "V", bvs); }, h("04 02 C3 A9"), h("04 01 E9")},
        {"empty string", 0, 3, [](BerElement *b) { return fber_printf(b, "s", ""); }, h("04 00"), h("04 00")},
        {"100 bytes grow to 150", 0, 3, [](BerElement *b) { return fber_printf(b, "s", s100.c_str()); }, os(utf150),
         os(s100)},
        {"raw never translates", 0, 3, [](BerElement *b) { return fber_printf_raw(b, "s", "\xE9"); }, h("04 01 E9"),
         h("04 01 E9")},
        {"handle passes UTF-8 through", 1, 3, [](BerElement *b) { return fber_printf(b, "s", "\xE9"); }, h("04 01 E9"),
         h("04 01 E9")},
        {"version 2 not converted", 0, 2, [](BerElement *b) { return fber_printf(b, "s", "\xE9"); }, h("04 01 E9"),
         h("04 01 E9")},
    };
    std::string why;
    for (const auto &row : rows) {
        BerPtr ber = handle_element(row.noxlate, row.version);
        int rc = row.encode(ber.get());
        std::string got = to_hex(written(ber.get()));
        const std::string &want = legacy ? row.plain : row.translated;
        // Mismatches are collected as text because the rows run in a separate process, and the
        // text is what the caller gets back.
        if (rc != 0 || got != want)
            why += std::string(row.name) + ": rc " + std::to_string(rc) + " got " + got + " want " + want + "\n";
    }
    return why;
}

TEST(BerXlate, EncodeTranslatesLocalToUtf8) {
    EXPECT_IN_FRESH_PROCESS([] {
        // The environment must be set before the first encode, which fixes the code page and the
        // mode for the whole process.
        setenv("LDAP_CODEPAGE", "ISO8859-1", 1);
        // Unset rather than emptied, because an empty value would still switch legacy mode on.
        unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        return encode_xlate_mismatches(false);
    });
}

// The variable counts as set even when empty; the choice is traced once.
TEST(BerXlate, EncodeLegacyModeTranslatesNothing) {
    EXPECT_IN_FRESH_PROCESS([] {
        setenv("LDAP_CODEPAGE", "ISO8859-1", 1);
        std::string why;
        // The encoding runs inside the traced call, so the mode is chosen while its trace line can
        // be captured. The lambda assigns why, and the trace checks below append to it.
        std::string text = trace_child::run_traced(
            {{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}, {"LDAP_LEGACY_UTF8_XLATE_MODE", ""}},
            [&] { why = encode_xlate_mismatches(true); });
        // The variable was given an empty value, yet the trace reports it as true. Searching again
        // from pos + 1 finds any second mention, although many strings were encoded.
        auto pos = text.find("LDAP_LEGACY_UTF8_XLATE_MODE = true\n");
        if (pos == std::string::npos)
            why += "no legacy trace line\n";
        else if (text.find("LDAP_LEGACY_UTF8_XLATE_MODE", pos + 1) != std::string::npos)
            why += "legacy mode traced twice\n";
        return why;
    });
}

}  // namespace
