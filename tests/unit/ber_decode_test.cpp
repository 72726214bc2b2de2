// BER decoder: byte-exact tables for fber_scanf and the primitives,
// including malformed and truncated input from a hostile peer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ber.h"
#include "ber_test_util.h"

namespace {

using namespace ber_test;

// A decoding element over exactly these bytes (no slack after the end, so
// ASan catches any over-read).
BerPtr reader(const Bytes &b) {
    // From an empty initial area the first write allocates exactly b.size().
    BerPtr ber(fber_alloc_sized(0));
    // A short write drops the element, so the caller gets a null pointer instead of a reader over
    // only part of the input.
    if (ber && fber_write(ber.get(), reinterpret_cast<const char *>(b.data()), static_cast<unsigned>(b.size())) !=
                   static_cast<int>(b.size()))
        ber.reset();
    // Switches from writing to reading: the cursor goes back to the first byte. Without this the
    // cursor would stand after the bytes just written.
    if (ber) fber_reset(ber.get(), 1);
    return ber;
}

// Frees the decoded string after copying it, so a scan can summarise and release in one step. Null
// becomes "(null)", which keeps a failed decode apart from an empty string, shown as "".
std::string take(char *s) {
    std::string r = s ? s : "(null)";
    std::free(s);
    return r;
}

// Consumes a null-terminated array along with its strings. Each element is bracketed, so [a][b]
// cannot be confused with one element "ab", and an array holding no elements gives "" while a null
// array gives "(null)".
std::string take_array(char **a) {
    if (a == nullptr) return "(null)";
    std::string r;
    for (char **p = a; *p; ++p) {
        r += "[" + std::string(*p) + "]";
        std::free(*p);
    }
    std::free(a);
    return r;
}

// Copies by bv_len and not up to a NUL, so binary values show whole. ber_bvfree releases each
// berval; the array that held them is freed separately afterwards.
std::string take_bvs(berval **a) {
    if (a == nullptr) return "(null)";
    std::string r;
    for (berval **p = a; *p; ++p) {
        r += "[" + std::string((*p)->bv_val, (*p)->bv_len) + "]";
        ber_bvfree(*p);
    }
    std::free(a);
    return r;
}

// Typed like the results it is compared with, so the tables need no casts.
constexpr std::uint32_t ERR = LBER_ERROR;

// One row: input bytes, a decode that returns fber_scanf's result and a
// textual summary of what it stored, the expected result and summary.
struct ScanRow {
    const char *name;
    const char *bytes;
    // Each scan owns what it decodes and has to free it, on the failing rows too, because strings
    // read before the error remain with the caller.
    std::function<std::uint32_t(BerElement *, std::string &)> scan;
    // On success this is the tag of the last element read, not of the outermost one: "{i" over a
    // SEQUENCE holding an INTEGER gives 0x02. An empty format reads nothing and gives 0.
    std::uint32_t rc;
    const char *got;
};

// The starting value 12345 shows whether the variable was written: rows that fail expect it back
// unchanged, while an INTEGER with no content must overwrite it with 0.
std::uint32_t scan_int(BerElement *b, std::string &g, const char *fmt) {
    int v = 12345;
    std::uint32_t rc = fber_scanf(b, fmt, &v);
    g = std::to_string(v);
    return rc;
}

std::uint32_t scan_a(BerElement *b, std::string &g) {
    char *s = nullptr;
    std::uint32_t rc = fber_scanf(b, "a", &s);
    g = take(s);
    return rc;
}

// The pointer starts as the non-null address 1, so the "(null)" rows pass only if fber_scanf
// stores null itself. If it left the variable alone, take_array would dereference that address.
std::uint32_t scan_v(BerElement *b, std::string &g, const char *fmt) {
    char **v = reinterpret_cast<char **>(1);
    std::uint32_t rc = fber_scanf(b, fmt, &v);
    g = take_array(v);
    return rc;
}

// An attribute's type and value set, as "type|values".
std::uint32_t scan_attribute(BerElement *b, std::string &g) {
    // Both start as null because the call can fail halfway. When the SET is bad, the type has
    // already been stored and still has to be freed, which gives summaries such as "a|(null)".
    char *type = nullptr;
    berval **vals = nullptr;
    std::uint32_t rc = fber_scanf(b, "{a[V]}", &type, &vals);
    g = take(type) + "|" + take_bvs(vals);
    return rc;
}

TEST(BerDecode, ScanfTable) {
    // The integer rows are two's complement and sign-extended from the first content byte: 80 is
    // -128, 00 80 is 128 and FF 38 is -200. Up to four content bytes are accepted; a fifth is
    // refused even when the leading ones are zero.
    auto i = [](BerElement *b, std::string &g) { return scan_int(b, g, "i"); };
    auto v = [](BerElement *b, std::string &g) { return scan_v(b, g, "v"); };
    const ScanRow rows[] = {
        {"result envelope", "65 07 0A 01 20 04 00 04 00",
         [](BerElement *b, std::string &g) {
             // After the header 65 07 come 0A 01 20, which "i" accepts although the tag is not
             // INTEGER and reads as 32, and then two empty strings. The brace may stay open at the
             // end of the format.
             int code = -7;
             char *m = nullptr, *t = nullptr;
             std::uint32_t rc = fber_scanf(b, "{iaa", &code, &m, &t);
             g = std::to_string(code) + "|" + take(m) + "|" + take(t);
             return rc;
         },
         0x04, "32||"},
        {"int -128", "02 01 80", i, 0x02, "-128"},
        {"int 128", "02 02 00 80", i, 0x02, "128"},
        {"int -200", "02 02 FF 38", i, 0x02, "-200"},
        {"int -1", "02 04 FF FF FF FF", i, 0x02, "-1"},
        {"int no content", "02 00", i, 0x02, "0"},
        {"int 5 bytes", "02 05 00 00 00 00 01", i, ERR, "12345"},
        {"int truncated", "02 02 01", i, ERR, "12345"},
        {"bool true", "01 01 FF", [](BerElement *b, std::string &g) { return scan_int(b, g, "b"); }, 0x01,
         "-1"},
        {"bool false", "01 01 00", [](BerElement *b, std::string &g) { return scan_int(b, g, "b"); }, 0x01,
         "0"},
        {"enum in seq", "30 03 0A 01 03", [](BerElement *b, std::string &g) { return scan_int(b, g, "{e}"); },
         0x0A, "3"},
        {"high tag 1F", "1F 01 00", i, ERR, "12345"},
        {"high tag 3F string", "3F 01 41", scan_a, ERR, "(null)"},
        {"string", "04 02 68 69", scan_a, 0x04, "hi"},
        {"any primitive tag is a string", "80 02 68 69", scan_a, 0x80, "hi"},
        {"long form 1 octet", "04 81 02 68 69", scan_a, 0x04, "hi"},
        {"indefinite form reads as 0", "04 80 68", scan_a, 0x04, ""},
        {"length past the end", "04 84 00 00 01 00 41 42 43", scan_a, ERR, "(null)"},
        {"length near 2^32", "04 84 FF FF FF FF 41 42", scan_a, ERR, "(null)"},
        {"five length octets", "04 85 00 00 00 00 01 41", scan_a, ERR, "(null)"},
        {"length octets truncated", "04 84 00 00", scan_a, ERR, "(null)"},
        {"one byte only", "04", scan_a, ERR, "(null)"},
        {"empty input", "", scan_a, ERR, "(null)"},
        {"peek tag then string", "80 02 68 69",
         [](BerElement *b, std::string &g) {
             // "t" stores the tag, 0x80 or 128, and leaves the cursor on it, so "a" still finds
             // the complete header of the same element.
             unsigned t = 0;
             char *s = nullptr;
             std::uint32_t rc = fber_scanf(b, "ta", &t, &s);
             g = std::to_string(t) + "|" + take(s);
             return rc;
         },
         0x80, "128|hi"},
        {"length is not consumed", "04 02 68 69",
         [](BerElement *b, std::string &g) {
             unsigned l = 0;
             char *s = nullptr;
             std::uint32_t rc = fber_scanf(b, "la", &l, &s);
             g = std::to_string(l) + "|" + take(s);
             return rc;
         },
         0x04, "2|hi"},
        {"T consumes the header", "63 03 02 01 07",
         [](BerElement *b, std::string &g) {
             // "T" stores 0x63, or 99, and moves past both tag and length. "i" therefore starts at
             // 02 01 07 inside the element, and its tag becomes the result.
             unsigned t = 0;
             int n = 0;
             std::uint32_t rc = fber_scanf(b, "Ti", &t, &n);
             g = std::to_string(t) + "|" + std::to_string(n);
             return rc;
         },
         0x02, "99|7"},
        {"x skips, next fails", "04 10 61 62",
         [](BerElement *b, std::string &g) {
             // The header claims 16 bytes but two follow. With no enclosing element open, "x"
             // stops at the end of the data and still succeeds; only the next read fails.
             std::uint32_t rc = fber_scanf(b, "x");
             g = b->ber_ptr == b->ber_end ? "at end" : "not at end";
             int n = 0;
             // 0xEE means that "x" succeeded and the following "i" failed. Returning ERR for both
             // would hide which of the two calls went wrong.
             return rc == ERR ? rc : fber_scanf(b, "i", &n) == ERR ? 0xEEu : rc;
         },
         0xEE, "at end"},
        {"x then string", "30 01 00 04 01 41",
         [](BerElement *b, std::string &g) {
             // "x" passes over the whole element 30 01 00 without looking inside, although its tag
             // is a constructed one and its content is no valid element.
             char *s = nullptr;
             std::uint32_t rc = fber_scanf(b, "xa", &s);
             g = take(s);
             return rc;
         },
         0x04, "A"},
        {"unknown letter after i", "02 01 05 02 01 06",
         [](BerElement *b, std::string &g) {
             // Directives run from left to right and "q" ends the call: the first integer is
             // already stored as 5, while the second variable keeps its 0.
             int n = 0, m = 0;
             std::uint32_t rc = fber_scanf(b, "iqi", &n, &m);
             g = std::to_string(n) + "|" + std::to_string(m);
             return rc;
         },
         ERR, "5|0"},
        {"empty format", "02 01 05", [](BerElement *b, std::string &) { return fber_scanf(b, ""); }, 0, ""},
        {"null", "05 00", [](BerElement *b, std::string &) { return fber_scanf(b, "n"); }, 0x05, ""},
        {"non-empty null", "05 01 00", [](BerElement *b, std::string &) { return fber_scanf(b, "n"); }, ERR,
         ""},
        {"s fits capacity 5", "04 04 61 62 63 64",
         [](BerElement *b, std::string &g) {
             // The capacity goes in as the buffer size including the NUL and comes back as the
             // string length without it: four characters and a NUL fill 5 bytes exactly, and 4 is
             // stored.
             char buf[5];
             unsigned cap = 5;
             std::uint32_t rc = fber_scanf(b, "s", buf, &cap);
             g = std::string(buf) + "|" + std::to_string(cap);
             return rc;
         },
         0x04, "abcd|4"},
        {"s exceeds capacity 5", "04 05 61 62 63 64 65",
         [](BerElement *b, std::string &g) {
             // Five characters would need six bytes. The call fails instead of truncating, and the
             // capacity is left at 5 instead of being set to the needed length.
             char buf[5] = "";
             unsigned cap = 5;
             std::uint32_t rc = fber_scanf(b, "s", buf, &cap);
             g = std::to_string(cap);
             return rc;
         },
         ERR, "5"},
        {"o empty", "04 00",
         [](BerElement *b, std::string &g) {
             // The length starts at 99 to prove that it is overwritten. An empty value must still
             // come with an allocated buffer holding a NUL, so callers may read bv_val as a
             // string.
             berval bv{99, nullptr};
             std::uint32_t rc = fber_scanf(b, "o", &bv);
             g = std::to_string(bv.bv_len) + "|" + (bv.bv_val && bv.bv_val[0] == 0 ? "NUL" : "?");
             std::free(bv.bv_val);
             return rc;
         },
         0x04, "0|NUL"},
        {"O with inner NUL", "04 03 61 00 62",
         [](BerElement *b, std::string &g) {
             berval *bv = nullptr;
             std::uint32_t rc = fber_scanf(b, "O", &bv);
             // Comparing four bytes covers the three of the value, including its inner NUL, and
             // the terminator added after them, which bv_len does not count.
             g = bv ? std::to_string(bv->bv_len) + (std::memcmp(bv->bv_val, "a\0b\0", 4) == 0 ? "|ok" : "|?") : "";
             ber_bvfree(bv);
             return rc;
         },
         0x04, "3|ok"},
        {"bitstring 12 bits", "03 03 04 A5 F0",
         [](BerElement *b, std::string &g) {
             // The first content byte is the number of unused bits at the end, so two data bytes
             // give 2 * 8 - 4 = 12 bits. The returned buffer starts at A5, after that count byte.
             char *bits = nullptr;
             unsigned n = 0;
             std::uint32_t rc = fber_scanf(b, "B", &bits, &n);
             g = std::to_string(n) + (bits && (unsigned char)bits[0] == 0xA5 ? "|A5" : "|?");
             std::free(bits);
             return rc;
         },
         0x03, "12|A5"},
        {"bitstring without unused byte", "03 00",
         [](BerElement *b, std::string &) {
             char *bits = nullptr;
             unsigned n = 0;
             return fber_scanf(b, "B", &bits, &n);
         },
         ERR, ""},
        {"bitstring unused > bits", "03 01 09",
         [](BerElement *b, std::string &) {
             // Nine unused bits with no data bytes would make the bit count 0 - 9, which wraps to
             // a huge value in an unsigned, so this must be refused.
             char *bits = nullptr;
             unsigned n = 0;
             return fber_scanf(b, "B", &bits, &n);
         },
         ERR, ""},
        {"v of three", "30 09 04 01 61 04 01 62 04 01 63", v, 0x04, "[a][b][c]"},
        {"{v} reads the header once", "30 09 04 01 61 04 01 62 04 01 63",
         [](BerElement *b, std::string &g) { return scan_v(b, g, "{v}"); }, 0x04, "[a][b][c]"},
        {"v empty keeps previous result", "02 01 05 30 00",
         [](BerElement *b, std::string &g) {
             // The empty SEQUENCE replaces the array pointer with null but reads no element, so
             // the result stays at 0x02 from the integer before it.
             int n = 0;
             char **arr = reinterpret_cast<char **>(1);
             std::uint32_t rc = fber_scanf(b, "iv", &n, &arr);
             g = take_array(arr);
             return rc;
         },
         0x02, "(null)"},
        {"v element truncated", "30 08 04 01 61 04 01 62 04 05 63", v, ERR, "[a][b]"},
        {"v stops at unreadable header", "30 05 04 01 61 1F 00", v, 0x04, "[a]"},
        {"v outer length past data", "30 7F 04 01 61", v, ERR, "(null)"},
        {"V set of values", "31 06 04 01 78 04 01 79",
         [](BerElement *b, std::string &g) {
             // "[" reads the SET's header, and "V" then collects the elements inside without
             // expecting a second header, as "{v}" does for strings.
             berval **vals = nullptr;
             std::uint32_t rc = fber_scanf(b, "[V]", &vals);
             g = take_bvs(vals);
             return rc;
         },
         0x04, "[x][y]"},
        {"search entry", "64 12 04 02 63 3D 30 0C 30 0A 04 02 63 6E 31 04 04 02 68 69",
         [](BerElement *b, std::string &g) {
             char *dn = nullptr, *type = nullptr;
             berval **vals = nullptr;
             std::uint32_t rc = fber_scanf(b, "{a{{a[V]}}}", &dn, &type, &vals);
             g = take(dn) + "|" + take(type) + "|" + take_bvs(vals);
             return rc;
         },
         0x04, "c=|cn|[hi]"},
        // Lengths inside a constructed element are bounded by its end, not
        // by the end of the data: what follows the element is never read
        // as part of it.
        {"string past its SEQUENCE", "30 03 04 05 61 62 63 64 65", [](BerElement *b, std::string &g) {
             // The SEQUENCE holds three bytes: the string's header 04 05 and one byte of content.
             // All five claimed bytes exist in the input, but four of them lie outside the
             // SEQUENCE, so the read fails and stores nothing.
             char *s = nullptr;
             std::uint32_t rc = fber_scanf(b, "{a}", &s);
             g = take(s);
             return rc;
         },
         ERR, "(null)"},
        {"value past its SET", "30 0A 04 01 61 31 03 04 05 62 04 02 63 64", scan_attribute, ERR, "a|"},
        {"SET past its SEQUENCE", "30 05 04 01 61 31 03 04 01 62", scan_attribute, ERR, "a|(null)"},
        {"first header of a SET read inside it", "30 08 04 01 61 31 01 05 02 00", scan_attribute, 0x04, "a|(null)"},
        {"SEQUENCE past the data", "30 10 02 01 05", [](BerElement *b, std::string &g) { return scan_int(b, g, "{i"); },
         ERR, "12345"},
        {"inner SEQUENCE past the outer", "30 04 30 05 02 01 05 02 01 06",
         [](BerElement *b, std::string &g) { return scan_int(b, g, "{{i"); }, ERR, "12345"},
        {"integer past its SEQUENCE", "30 02 02 03 00 00 07",
         [](BerElement *b, std::string &g) { return scan_int(b, g, "{i"); }, ERR, "12345"},
        {"x past its SEQUENCE", "30 03 04 05 61 62 63 64 65",
         [](BerElement *b, std::string &) { return fber_scanf(b, "{x}"); }, ERR, ""},
        {"closing restores the outer end", "30 03 02 01 05 02 01 06",
         [](BerElement *b, std::string &g) {
             // The first integer fills the SEQUENCE's three bytes. Without the restored end the
             // second one, which lies just after them, would count as out of bounds.
             int n = 0, m = 0;
             std::uint32_t rc = fber_scanf(b, "{i}i", &n, &m);
             g = std::to_string(n) + "|" + std::to_string(m);
             return rc;
         },
         0x02, "5|6"},
        {"{v} inside a SEQUENCE", "30 08 30 03 04 01 61 02 01 06",
         [](BerElement *b, std::string &g) {
             // Two ends are in force here. The inner SEQUENCE stops the array after "a", and
             // closing it brings back the outer end, so the integer is not taken for another array
             // element.
             char **v = nullptr;
             int m = 0;
             std::uint32_t rc = fber_scanf(b, "{{v}i}", &v, &m);
             g = take_array(v) + "|" + std::to_string(m);
             return rc;
         },
         0x02, "[a]|6"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        BerPtr ber = reader(hex(row.bytes));
        ASSERT_TRUE(ber);
        std::string got;
        // The scan fills the summary as well as returning the code, so this has to run before the
        // two summaries are compared.
        EXPECT_EQ(row.scan(ber.get(), got), row.rc);
        EXPECT_EQ(got, row.got);
    }
}

TEST(BerDecode, HeaderPrimitives) {
    // SEQUENCE { INTEGER 1, OCTET STRING "ab" } then a NULL.
    BerPtr ber = reader(hex("30 07 02 01 01 04 02 61 62 05 00"));
    std::uint32_t len = 0;
    EXPECT_EQ(fber_peek_tag(ber.get(), &len), 0x30u);
    EXPECT_EQ(len, 7u);
    // Peeking reports tag and length without moving the cursor; the walk below depends on that.
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);

    // fber_first_element enters the SEQUENCE, returns the first inner tag and sets this to the
    // SEQUENCE's end. The loop has to compare against it, because the NULL that follows is
    // readable and would otherwise be taken for a third member.
    char *last = nullptr;
    std::vector<std::uint32_t> tags;
    for (std::uint32_t t = fber_first_element(ber.get(), &len, &last); t != ERR && ber->ber_ptr != last;
         t = fber_peek_tag(ber.get(), &len)) {
        tags.push_back(t);
        // The tag was only peeked at, so this skips header and contents together. Without it the
        // loop would see the same element again.
        ASSERT_EQ(fber_skip_element(ber.get()), 0u);
    }
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{0x02, 0x04}));
    // Two header bytes plus seven bytes of content put the end at offset 9, which is where the
    // NULL starts.
    EXPECT_EQ(last, ber->ber_buf + 9);
    EXPECT_EQ(fber_get_null(ber.get()), 0x05u);
    EXPECT_EQ(fber_skip_tag(ber.get(), &len), ERR);  // nothing left

    struct {
        const char *name;
        const char *bytes;
    } empty_or_bad[] = {{"empty constructed", "30 00"}, {"high tag", "3F 02 04 00"}, {"short", "30"}};
    for (const auto &row : empty_or_bad) {
        SCOPED_TRACE(row.name);
        BerPtr b = reader(hex(row.bytes));
        EXPECT_EQ(fber_first_element(b.get(), &len, &last), ERR);
    }

    // skip_tag reports a length it does not check; skip_element stops at the end.
    BerPtr big = reader(hex("04 84 7F FF FF FF 41"));
    EXPECT_EQ(fber_peek_tag(big.get(), &len), 0x04u);
    EXPECT_EQ(len, 0x7FFFFFFFu);
    EXPECT_EQ(fber_skip_element(big.get()), 0u);
    EXPECT_EQ(big->ber_ptr, big->ber_end);

    // fber_read copies at most what is left.
    BerPtr r = reader(hex("01 02 03"));
    char buf[8] = {};
    EXPECT_EQ(fber_read(r.get(), buf, 2), 2);
    EXPECT_EQ(fber_read(r.get(), buf, 8), 1);
    // The second read asked for 8 bytes and got the one left, the third byte of the input, so the
    // first read moved the cursor by exactly two.
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(fber_read(r.get(), buf, 8), 0);
}

TEST(BerDecode, StringGetters) {
    struct {
        const char *name;
        const char *bytes;
        std::uint32_t rc;
        std::uint32_t len;
    } raw[] = {{"raw", "04 03 61 62 63", 0x04, 3},
               {"raw above limit", "04 84 7F FF FF F0 41", ERR, 0},
               {"raw past end", "04 84 00 00 00 05 41", ERR, 0}};
    for (const auto &row : raw) {
        SCOPED_TRACE(row.name);
        BerPtr b = reader(hex(row.bytes));
        char *s = nullptr;
        std::uint32_t len = 0;
        // A failed call must report length 0 and a null string, whether the length is over the
        // limit or only past the end of the data.
        EXPECT_EQ(fber_get_stringa_raw(b.get(), &s, &len), row.rc);
        EXPECT_EQ(len, row.len);
        if (row.rc != ERR) {
            ASSERT_NE(s, nullptr);
            // The terminator sits at s[len], outside the reported length.
            EXPECT_EQ(s[len], '\0');
        } else {
            EXPECT_EQ(s, nullptr);
        }
        std::free(s);
    }

    BerPtr b = reader(hex("04 02 68 69"));
    char buf[3];
    std::uint32_t cap = 0;
    EXPECT_EQ(fber_get_stringb(b.get(), buf, &cap, 0), ERR);  // no room for the NUL
    // A fresh element makes this attempt independent of how far the refused call had read.
    b = reader(hex("04 02 68 69"));
    // Two characters and the NUL fit exactly; the call then replaces the 3 with the length, 2.
    cap = 3;
    EXPECT_EQ(fber_get_stringb(b.get(), buf, &cap, 0), 0x04u);
    EXPECT_EQ(cap, 2u);
    EXPECT_STREQ(buf, "hi");
}

// Large counts of empty elements: the array grows linearly past 1,024 slots
// and everything allocated is owned by the caller (ASan/LSan check the rest).
TEST(BerDecode, ArrayOfManyEmptyElements) {
    const std::uint32_t count = 200000;
    Bytes in;
    for (std::uint32_t k = 0; k < count; ++k) {
        in.push_back(0x04);
        in.push_back(0x00);
    }
    struct {
        const char *name;
        const char *tail;  // replaces the last element
        std::uint32_t rc;
        std::uint32_t expect;
    } rows[] = {{"complete", "04 00", 0x04, count},
                {"last header cut short", "04", 0x04, count - 1},
                {"last contents missing", "04 01", ERR, count - 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Cutting two bytes removes the last empty element, 04 00, and the row's tail takes its
        // place. Each row thus has count - 1 good elements in front of the ending under test.
        Bytes body(in.begin(), in.end() - 2);
        Bytes tail = hex(row.tail);
        body.insert(body.end(), tail.begin(), tail.end());
        Bytes data = {0x30, 0x84};
        // Writes the length as four bytes, high byte first. For the complete row the body is
        // 400000 bytes, written 00 06 1A 80. Taking it from the changed body keeps the outer
        // header correct, so only the tail can cause a failure.
        for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<unsigned char>(body.size() >> s));
        data.insert(data.end(), body.begin(), body.end());
        BerPtr b = reader(data);
        char **arr = nullptr;
        EXPECT_EQ(fber_scanf(b.get(), "v", &arr), row.rc);
        // This holds for the ERR row too: elements decoded before the failure are handed over in a
        // null-terminated array, and the caller has to free them. A header cut short merely ends
        // the array, without an error.
        ASSERT_NE(arr, nullptr);
        std::uint32_t n = 0;
        while (arr[n] != nullptr) {
            EXPECT_EQ(arr[n][0], '\0');
            std::free(arr[n]);
            ++n;
        }
        std::free(arr);
        EXPECT_EQ(n, row.expect);
    }
}

// One call holds as many elements open as the encoder can nest, each
// bounding the next; the decoder never recurses.
TEST(BerDecode, DeepNesting) {
    const int depth = static_cast<int>(LBER_SOS_MAX);
    Bytes in = {0x02, 0x01, 0x2A};
    // Wraps the input from the inside out. Every pass adds a six-byte header with the true length
    // of what it encloses: 3 for the innermost SEQUENCE, 9 for the next, then 15.
    for (int k = 0; k < depth; ++k) {
        Bytes outer = {0x30, 0x84};
        for (int s = 24; s >= 0; s -= 8) outer.push_back(static_cast<unsigned char>(in.size() >> s));
        outer.insert(outer.end(), in.begin(), in.end());
        in.swap(outer);
    }
    std::string fmt(depth, '{');
    BerPtr b = reader(in);
    int n = 0;
    // Every brace is closed again, and the result is still the integer's tag, as closing an
    // element reads nothing new.
    EXPECT_EQ(fber_scanf(b.get(), (fmt + "i" + std::string(depth, '}')).c_str(), &n), 0x02u);
    EXPECT_EQ(n, 42);
    // One more than that is refused.
    BerPtr c = reader(in);
    EXPECT_EQ(fber_scanf(c.get(), (fmt + "{i").c_str(), &n), ERR);

    // Indefinite lengths read as 0: an element of length 0 holds nothing,
    // so no header inside it can be read.
    BerPtr d = reader(hex("30 80 30 80 02 01 2A"));
    EXPECT_EQ(fber_scanf(d.get(), "{{i", &n), ERR);
}

}  // namespace

// ---- String translation and the dump --------------------------------------
// Settings read once per process: each case runs in a fresh process.

#include "trace_child.h"

namespace {

// Adds the two settings that string translation depends on. They are reached through pointers, so
// each needs storage of its own. Translation needs noxlate 0 and version 3; the rows with noxlate
// 1 or version 2 expect the bytes unchanged.
BerPtr handle_reader(const char *bytes, int noxlate, int version) {
    BerPtr ber = reader(hex(bytes));
    ber->ber_noxlate = static_cast<std::int32_t *>(std::malloc(sizeof(std::int32_t)));
    ber->ber_version = static_cast<std::int32_t *>(std::malloc(sizeof(std::int32_t)));
    *ber->ber_noxlate = noxlate;
    *ber->ber_version = version;
    return ber;
}

// Collects mismatches as text instead of using EXPECT macros, since it runs inside the fresh
// process and its result is what the test body returns. An empty result means that every row
// matched.
std::string decode_xlate_mismatches(bool legacy) {
    struct Row {
        const char *name;
        const char *bytes;
        int noxlate, version;
        std::function<std::uint32_t(BerElement *, std::string &)> scan;
        // The two modes need separate codes because a lone C3 is an incomplete UTF-8 sequence:
        // translating it fails, while legacy mode passes it on as an ordinary byte.
        std::uint32_t rc, legacy_rc;
        const char *translated;
        const char *plain;
    };
    const Row rows[] = {
        {"a", "04 02 C3 A9", 0, 3, scan_a, 0x04, 0x04, "\xE9", "\xC3\xA9"},
        {"O length after translation", "04 03 61 C3 A9", 0, 3,
         [](BerElement *b, std::string &g) {
             // Translation shortens the value, 61 C3 A9 becoming 61 E9, so bv_len must be 2,
             // counted after the conversion and not taken from the element's header.
             berval *bv = nullptr;
             std::uint32_t rc = fber_scanf(b, "O", &bv);
             g = bv ? std::to_string(bv->bv_len) + ":" + std::string(bv->bv_val) : "(null)";
             ber_bvfree(bv);
             return rc;
         },
         0x04, 0x04, "2:a\xE9", "3:a\xC3\xA9"},
        {"o is never translated", "04 02 C3 A9", 0, 3,
         [](BerElement *b, std::string &g) {
             berval bv{0, nullptr};
             std::uint32_t rc = fber_scanf(b, "o", &bv);
             g = take(bv.bv_val);
             return rc;
         },
         0x04, 0x04, "\xC3\xA9", "\xC3\xA9"},
        {"s capacity counts translated bytes", "04 02 C3 A9", 0, 3,
         [](BerElement *b, std::string &g) {
             // Three bytes are enough either way: one translated character plus NUL, or the two
             // original bytes plus NUL. The capacity returned is 1 or 2 accordingly.
             char buf[3];
             unsigned cap = 3;
             std::uint32_t rc = fber_scanf(b, "s", buf, &cap);
             // The buffer starts uninitialised, so it is read only when the call succeeded.
             g = std::to_string(cap) + ":" + (rc == ERR ? "" : buf);
             return rc;
         },
         0x04, 0x04, "1:\xE9", "2:\xC3\xA9"},
        {"v", "30 07 04 02 C3 A9 04 01 62", 0, 3, [](BerElement *b, std::string &g) { return scan_v(b, g, "v"); }, 0x04,
         0x04, "[\xE9][b]", "[\xC3\xA9][b]"},
        {"truncated UTF-8 fails", "04 01 C3", 0, 3, scan_a, ERR, 0x04, "(null)", "\xC3"},
        {"handle passes UTF-8 through", "04 02 C3 A9", 1, 3, scan_a, 0x04, 0x04, "\xC3\xA9", "\xC3\xA9"},
        {"version 2 not converted", "04 02 C3 A9", 0, 2, scan_a, 0x04, 0x04, "\xC3\xA9", "\xC3\xA9"},
    };
    std::string why;
    for (const auto &row : rows) {
        BerPtr ber = handle_reader(row.bytes, row.noxlate, row.version);
        std::string got;
        std::uint32_t rc = row.scan(ber.get(), got);
        std::uint32_t want_rc = legacy ? row.legacy_rc : row.rc;
        std::string want = legacy ? row.plain : row.translated;
        if (rc != want_rc || got != want)
            why += std::string(row.name) + ": rc " + std::to_string(rc) + " got '" + got + "' want '" + want + "'\n";
    }
    return why;
}

TEST(BerXlate, DecodeTranslatesUtf8ToLocal) {
    EXPECT_IN_FRESH_PROCESS([] {
        // Both variables must be settled before the first decode, since the settings are read
        // once. In ISO8859-1 the pair C3 A9 becomes the single byte E9.
        setenv("LDAP_CODEPAGE", "ISO8859-1", 1);
        // The variable may be inherited from the environment of the test run, which would switch
        // translation off and fail the translated rows.
        unsetenv("LDAP_LEGACY_UTF8_XLATE_MODE");
        return decode_xlate_mismatches(false);
    });
}

TEST(BerXlate, DecodeLegacyModeTranslatesNothing) {
    EXPECT_IN_FRESH_PROCESS([] {
        setenv("LDAP_CODEPAGE", "ISO8859-1", 1);
        setenv("LDAP_LEGACY_UTF8_XLATE_MODE", "", 1);
        return decode_xlate_mismatches(true);
    });
}

// Before the first directive: a dump of the unread bytes for a fresh element,
// the offset line once something has been read.
TEST(BerDecodeTrace, ScanfTitleAndDump) {
    EXPECT_IN_FRESH_PROCESS([] {
        std::string text = trace_child::run_traced({{"LDAP_DEBUG", "16"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [] {
            // Eight bytes in all. "{i" uses the two header bytes and the three of the integer, so
            // the second call starts at offset 5, as its expected trace line says.
            BerPtr ber = reader(hex("30 06 02 01 07 04 01 41"));
            int n = 0;
            char *s = nullptr;
            fber_scanf(ber.get(), "{i", &n);
            fber_scanf(ber.get(), "a", &s);
            std::free(s);
        });
        std::string why;
        auto first = text.find("fber_scanf fmt ({i) ber:\n");
        // The search starts at the first title, so an earlier dump does not count. If that title
        // is missing it starts at 0, which keeps one fault from being reported as two.
        auto dump = text.find("fber_dump", first == std::string::npos ? 0 : first);
        auto second = text.find("fber_scanf fmt (a) offset=5 length=8\n");
        if (first == std::string::npos) why += "no title for the first call\n";
        // A dump that comes after the second title belongs to a later call and does not satisfy
        // the check.
        if (dump == std::string::npos || (second != std::string::npos && dump > second))
            why += "no dump after the first title\n";
        if (second == std::string::npos) why += "no offset line for the second call\n";
        if (!why.empty()) why += "trace was:\n" + text;
        return why;
    });
}

}  // namespace
