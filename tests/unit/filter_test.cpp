// Search filter encoder: byte-exact Filter encodings and refused filters.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ber.h"
#include "ber_test_util.h"
#include "ldap_charset.h"
#include "ldap_filter.h"

namespace {

using namespace ber_test;

// An encoding element; noxlate 1 keeps the filter string as it is.
BerPtr element(int noxlate) {
    // Allocation can fail at this point, so the marker is set only on a live element. A null
    // pointer is passed back as it is, and encode turns it into -2.
    BerPtr ber(fber_alloc());
    if (ber) {
        // The marker is a pointer to an integer, not a plain flag, so it needs storage of its own
        // before a value can be written through it.
        ber->ber_noxlate = static_cast<std::int32_t *>(std::malloc(sizeof(std::int32_t)));
        *ber->ber_noxlate = noxlate;
    }
    return ber;
}

// ---- Expected encodings ---------------------------------------------------

std::string ava(unsigned char tag, const std::string &a, const std::string &v) { return cons(tag, os(a) + os(v)); }
// 0xA3 is the equality choice of an LDAP filter. Greater-or-equal (0xA5), less-or-equal (0xA6) and
// approx (0xA8) have the same two-string body, so the table calls ava directly for those and
// changes just the tag.
std::string eq(const std::string &a, const std::string &v) { return ava(0xA3, a, v); }
// Substrings: pieces given as (tag, text).
std::string subs(const std::string &a, const std::vector<std::pair<unsigned char, std::string>> &pieces) {
    // Pieces are joined in the order given, which the encoding must keep: initial (0x80), any
    // (0x81), final (0x82). They sit in a sequence of their own after the attribute. With no
    // pieces that sequence is still written, only empty, and this is what "(cn=**)" has to
    // produce.
    std::string inner;
    for (const auto &[tag, text] : pieces) inner += prim(tag, text);
    return cons(0xA4, os(a) + cons(0x30, inner));
}
// Expected form of an extensible match: rule 0x81, attribute 0x82, value 0x83, dn flag 0x84. A
// null rule or type leaves its element out altogether, while an empty string would still add one
// of length zero.
std::string ext(const char *rule, const char *type, const std::string &value, bool dn) {
    std::string inner;
    if (rule) inner += prim(0x81, rule);
    if (type) inner += prim(0x82, type);
    inner += prim(0x83, value);
    // The dn flag is written even when false, so a comparison fails if the encoder drops it as a
    // default. The string is built by count because a literal holding one zero byte would convert
    // to an empty string.
    inner += prim(0x84, std::string(1, dn ? '\xFF' : '\x00'));
    return cons(0xA9, inner);
}

// Comparing in hex rather than raw bytes keeps zero and non-ASCII bytes readable in a failure
// message.
std::string hexs(const std::string &b) { return ber_test::to_hex(b); }

// Encodes `filter` on a fresh element: 0 with the bytes, or -1.
int encode(const std::string &filter, std::string *out, int noxlate = 1) {
    BerPtr ber = element(noxlate);
    // A value apart from -1, so a failed allocation cannot pass for a refused filter in the rows
    // that expect a refusal.
    if (!ber) return -2;
    int rc = put_filter(ber.get(), filter.c_str(), 0);
    // The output runs from ber_buf up to the write position ber_ptr. It is copied by length
    // because encodings contain zero bytes. This happens after a refusal too, so the bytes are
    // meaningful only when the result is 0.
    out->assign(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));
    return rc;
}

// An empty expectation can stand for refusal because an accepted filter yields at least a tag and
// a length: even "(&)" gives six bytes.
struct Row {
    const char *name;
    std::string filter;
    std::string expected;  // empty: the filter is refused
};

// Takes bytes one by one, so zeros inside a length field survive where a string literal would be
// cut short.
std::string raw(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// The first row is written out by hand to anchor the helpers: attribute 2+2 bytes plus value 2+11
// bytes make 17, or 0x11, held in a four-byte length after 0x84. The next row encodes the same
// filter through eq, so an error in the helpers would show up there instead of being shared
// silently by the later rows.
TEST(FilterEncode, ByteExactTable) {
    // The length is explicit because the literal has a zero in the middle; without it the string
    // would end after "a".
    const std::string s0("a\0b", 3);
    const std::vector<Row> rows = {
        {"equality, spelled out", "(cn=Babs Jensen)",
         raw({0xA3, 0x84, 0,   0,   0,   0x11, 0x04, 0x02, 'c', 'n', 0x04, 0x0B,
              'B',  'a',  'b', 's', ' ', 'J',  'e',  'n',  's', 'e', 'n'})},
        {"equality without parentheses", "cn=Babs Jensen", eq("cn", "Babs Jensen")},
        {"white space around the whole filter", " \t(cn=Babs Jensen)  ", eq("cn", "Babs Jensen")},
        {"and holding equality and or", "(&(objectClass=person)(|(sn=Jensen)(cn=Babs*)))",
         cons(0xA0, eq("objectClass", "person") + cons(0xA1, eq("sn", "Jensen") + subs("cn", {{0x80, "Babs"}})))},
        {"white space inside lists", "( & (a=1) ( | (b=2) ) )", cons(0xA0, eq("a", "1") + cons(0xA1, eq("b", "2")))},
        {"not", "(!(cn=x))", cons(0xA2, eq("cn", "x"))},
        {"empty and", "(&)", raw({0xA0, 0x84, 0, 0, 0, 0})},
        {"empty or", "(|)", cons(0xA1, "")},
        {"nested lists", "(|(&(a=1)(!(b=2)))(c=3))",
         cons(0xA1, cons(0xA0, eq("a", "1") + cons(0xA2, eq("b", "2"))) + eq("c", "3"))},
        {"presence", "(cn=*)", raw({0x87, 0x02, 'c', 'n'})},
        {"greater or equal", "(age>=21)", ava(0xA5, "age", "21")},
        {"less or equal", "(age<=21)", ava(0xA6, "age", "21")},
        {"approx", "(cn~=jensen)", ava(0xA8, "cn", "jensen")},
        {"operator beats star", "(cn>=a*)", ava(0xA5, "cn", "a*")},
        {"substrings initial", "(cn=a*)", subs("cn", {{0x80, "a"}})},
        {"substrings final", "(cn=*a)", subs("cn", {{0x82, "a"}})},
        {"substrings any", "(cn=*a*)", subs("cn", {{0x81, "a"}})},
        {"substrings two any", "(cn=*a*b*)", subs("cn", {{0x81, "a"}, {0x81, "b"}})},
        {"substrings initial final", "(cn=a*b)", subs("cn", {{0x80, "a"}, {0x82, "b"}})},
        {"substrings initial any final", "(cn=a*b*c)", subs("cn", {{0x80, "a"}, {0x81, "b"}, {0x82, "c"}})},
        {"substrings initial any", "(cn=a*b*)", subs("cn", {{0x80, "a"}, {0x81, "b"}})},
        {"substrings any final", "(cn=*b*c)", subs("cn", {{0x81, "b"}, {0x82, "c"}})},
        {"substrings empty pieces skipped", "(cn=a**b)", subs("cn", {{0x80, "a"}, {0x82, "b"}})},
        {"substrings without pieces", "(cn=**)", subs("cn", {})},
        {"substrings with escapes", "(cn=\\2a*\\5C*\\28)", subs("cn", {{0x80, "*"}, {0x81, "\\"}, {0x82, "("}})},
        {"escaped star is equality", "(cn=\\2a)", eq("cn", "*")},
        {"escaped parentheses", "(cn=\\28x\\29)", eq("cn", "(x)")},
        {"escaped backslash", "(cn=\\5c)", eq("cn", "\\")},
        {"escaped zero byte", "(cn=a\\00b)", eq("cn", s0)},
        {"upper-case escape digits", "(cn=\\2A\\5C)", eq("cn", "*\\")},
        {"balanced parentheses in a value", "(cn=a(b)c)", eq("cn", "a(b)c")},
        {"escaped parenthesis not counted", "(cn=a\\29b)", eq("cn", "a)b")},
        {"value white space trimmed", "(cn=  x  )", eq("cn", "x")},
        {"escaped trailing space kept", "(cn=x\\20)", eq("cn", "x ")},
        {"attribute keeps white space", "(cn =x)", eq("cn ", "x")},
        {"empty value", "(cn=)", eq("cn", "")},
        {"extensible with attribute, dn and rule", "(cn:dn:2.5.13.5:=x)", ext("2.5.13.5", "cn", "x", true)},
        {"extensible with attribute and dn", "(cn:dn:=x)", ext(nullptr, "cn", "x", true)},
        {"extensible with rule only", "(:2.5.13.5:=x)", ext("2.5.13.5", nullptr, "x", false)},
        {"extensible with attribute and rule", "(cn:2.5.13.5:=x)", ext("2.5.13.5", "cn", "x", false)},
        {"extensible rule starting with dn", "(cn:dnx:=x)", ext("dnx", "cn", "x", false)},
        {"extensible value unescaped", "(cn:dn:=a\\2ab\\29)", ext(nullptr, "cn", "a*b)", true)},
        // Every form also without the outer parentheses.
        {"bare presence", "cn=*", raw({0x87, 0x02, 'c', 'n'})},
        {"bare substrings", "cn=a*b*c", subs("cn", {{0x80, "a"}, {0x81, "b"}, {0x82, "c"}})},
        {"bare greater or equal", "age>=21", ava(0xA5, "age", "21")},
        {"bare less or equal", "age<=21", ava(0xA6, "age", "21")},
        {"bare approx", "cn~=jensen", ava(0xA8, "cn", "jensen")},
        {"bare extensible", "cn:dn:2.5.13.5:=x", ext("2.5.13.5", "cn", "x", true)},
        {"bare escapes", "cn=\\28x\\29\\2a\\5c", eq("cn", "(x)*\\")},
        {"bare balanced parentheses in a value", "cn=a(b)c", eq("cn", "a(b)c")},
        {"bare with white space around", "  cn=Babs Jensen \t", eq("cn", "Babs Jensen")},
        // Refused.
        {"empty", "", ""},
        {"only white space", " \t\n", ""},
        {"close alone", ")", ""},
        {"unbalanced open", "(cn=x", ""},
        {"unbalanced value", "(cn=a(b)", ""},
        {"unbalanced list", "(&(cn=x)", ""},
        {"extra close", "(cn=x))", ""},
        {"missing equals", "(cnx)", ""},
        {"missing equals without parentheses", "cnx", ""},
        {"missing equals in a list", "(&(a=1)(b))", ""},
        {"list item without parentheses", "(&cn=x)", ""},
        {"short escape", "(cn=\\2)", ""},
        {"non-hex escape", "(cn=\\zz)", ""},
        {"escape at the end", "(cn=x\\)", ""},
        {"bad escape in a substring", "(cn=a*\\2)", ""},
        {"bad escape in an extensible value", "(cn:dn:=\\zz)", ""},
        {"extensible without rule or dn", "(cn:=x)", ""},
        {"extensible with empty component", "(cn::dn:=x)", ""},
        {"extensible with empty component after dn", "(cn:dn::r:=x)", ""},
        {"not with two filters", "(!(a=1)(b=2))", ""},
        {"empty not", "(!)", ""},
        {"garbage after a list", "(&(a=1))x", ""},
        // A search carries one filter: text after it, and parentheses that
        // a bare item leaves unbalanced, would otherwise reach the server
        // as a different filter or as part of a value.
        {"bare item with an unbalanced close", "cn=Alice Adams)(junk", ""},
        {"bare item with a close", "cn=x)", ""},
        {"bare item with an unbalanced open", "cn=a(b", ""},
        {"bare item closing before opening", "cn=a)b(c", ""},
        {"close after a whole filter", "(a=b))", ""},
        {"item after a whole filter", "(a=b)x", ""},
        {"bare item after a whole filter", "(a=b)c=d", ""},
        {"two filters in a row", "(a=1)(b=2)", ""},
        {"two filters with space", "(a=1) (b=2)", ""},
        {"open list", "(&(a=b)", ""},
        {"item in a list after its close", "(&(a=1))(b=2)", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got;
        int rc = encode(row.filter, &got);
        // For a refused row the bytes are only printed, never compared, since partial output may
        // remain in the element.
        if (row.expected.empty()) {
            EXPECT_EQ(rc, -1) << hexs(got);
        } else {
            // A wrong result code ends the whole table here, whereas a byte mismatch on the next
            // line lets the remaining rows run.
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(hexs(got), hexs(row.expected));
        }
    }
}

// compress_hex decodes escapes in place, so put_filter has to work on a copy of its own. This
// filter has an escape in a substring piece, an escape in an extensible value and a list around
// both. The comparison includes the terminating zero, so a cut made anywhere in the text would be
// noticed.
TEST(FilterEncode, CallerStringUnchanged) {
    const char original[] = "(&(cn=a\\2ab*c)(x:dn:=\\41))";
    char copy[sizeof original];
    std::memcpy(copy, original, sizeof original);
    BerPtr ber = element(1);
    ASSERT_EQ(put_filter(ber.get(), copy, 0), 0);
    EXPECT_EQ(std::memcmp(copy, original, sizeof original), 0);
}

TEST(FilterEncode, DeepNesting) {
    // Builds depth operators around one equality: nested("&", 2) gives "(&(&(a=1)))".
    auto nested = [](const char *op, int depth) {
        std::string f;
        for (int i = 0; i < depth; ++i) f += std::string("(") + op;
        f += "(a=1)";
        f += std::string(static_cast<std::size_t>(depth), ')');
        return f;
    };
    // The rows at 99 and 100 pin the limit to the exact level. Those at 100000 must come back as a
    // plain -1, where unbounded recursion would exhaust the stack.
    struct {
        const char *name;
        const char *op;
        int depth;
        int rc;
    } rows[] = {
        // The equality opens one more element: 99 lists + 1 fill the encoder's 100.
        {"and at the encoder's limit", "&", 99, 0}, {"and one beyond", "&", 100, -1},
        {"not at the limit", "!", 99, 0},           {"very deep and", "&", 100000, -1},
        {"very deep not", "!", 100000, -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got;
        EXPECT_EQ(encode(nested(row.op, row.depth), &got), row.rc);
        if (row.rc == 0) {
            std::string want = eq("a", "1");
            // Wraps from the inside out, one constructed element per level, so the equality ends
            // up innermost as it does in the text.
            for (int i = 0; i < row.depth; ++i) want = cons(row.op[0] == '&' ? 0xA0 : 0xA2, want);
            EXPECT_EQ(got, want);
        }
    }
    // Unbalanced at depth: refused without running off the string.
    std::string open(200000, '(');
    std::string got;
    EXPECT_EQ(encode(open, &got), -1);
    // An even run of backslashes: a scan that steps over the character after each one lands
    // exactly on the terminator and must stop there.
    EXPECT_EQ(encode(std::string(200000, '\\'), &got), -1);
}

TEST(FilterEncode, VeryLong) {
    // A value beyond 127 bytes takes the long length form.
    std::string value(100000, 'v');
    std::string got;
    ASSERT_EQ(encode("(cn=" + value + ")", &got), 0);
    EXPECT_EQ(got, eq("cn", value));

    // A flat or of many items.
    std::string filter = "(|", want;
    // Items side by side do not add depth: 5000 of them fit although nesting stops at 100 open
    // elements. The expected bytes are gathered in the same loop, so the order of the items is
    // checked as well.
    for (int i = 0; i < 5000; ++i) {
        filter += "(uid=u" + std::to_string(i) + ")";
        want += eq("uid", "u" + std::to_string(i));
    }
    filter += ")";
    ASSERT_EQ(encode(filter, &got), 0);
    EXPECT_EQ(got, cons(0xA1, want));

    // Many escapes in one value.
    std::string esc, plain;
    // Three characters shrink to one byte each time, so 9000 characters of input must give a value
    // of length 3000, not the length of the escaped text.
    for (int i = 0; i < 3000; ++i) {
        esc += "\\2a";
        plain += '*';
    }
    ASSERT_EQ(encode("(cn=" + esc + ")", &got), 0);
    EXPECT_EQ(got, eq("cn", plain));
}

// The decoded length is returned separately because the result may contain zeros: "\00\00" decodes
// to two zero bytes, which strlen would count as 0.
TEST(FilterEncode, CompressHex) {
    struct {
        const char *name;
        std::string in;
        int rc;
        std::string out;
    } rows[] = {
        {"nothing to do", "abc", 0, "abc"},
        {"one escape", "a\\41b", 0, "aAb"},
        {"zero byte counted", "\\00\\00", 0, std::string("\0\0", 2)},
        {"mixed case", "\\fF\\Ff", 0, "\xFF\xFF"},
        {"backslash at the end", "ab\\", -1, ""},
        {"one digit", "\\4", -1, ""},
        {"second digit bad", "\\4g", -1, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The function writes into its argument, so each row gets a writable buffer, with the
        // terminator added by hand because a vector has none.
        std::vector<char> buf(row.in.begin(), row.in.end());
        buf.push_back('\0');
        // Starts at a value no decoding can give, so a success that forgets to store the length
        // does not go unnoticed.
        long len = -5;
        ASSERT_EQ(compress_hex(buf.data(), &len), row.rc);
        if (row.rc == 0) {
            EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(len)), row.out);
        }
    }
}

// The scan starts one level deep, since the opening parenthesis lies before the text. In
// "(a)(b))x" the closes at 2 and 5 only end inner pairs and the one at 6 matches. In "a\))" the
// close at 2 is escaped, so the answer is 3.
TEST(FilterEncode, FindMatchingParen) {
    struct {
        const char *name;
        const char *in;  // text after an opening parenthesis
        long at;         // offset of the closing one, -1 for none
    } rows[] = {
        {"simple", "a=1)", 3},
        {"nested", "(a)(b))x", 6},
        {"escaped close", "a\\))", 3},
        {"two backslashes cancel", "a\\\\)", 3},
        {"none", "(a)", -1},
        {"trailing backslash", "a\\", -1},
        {"empty", "", -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const char *p = find_matching_paren(row.in);
        // Null is mapped to -1 before any subtraction, which would be meaningless on a null
        // pointer.
        EXPECT_EQ(p == nullptr ? -1L : static_cast<long>(p - row.in), row.at);
    }
}

// These functions take the attribute and value already split at the operator. The extensible one
// gets "cn:dn" without the colon that belongs to ":=".
TEST(FilterEncode, PiecesCalledDirectly) {
    struct {
        const char *name;
        int (*fn)(BerElement *, const char *, const char *);
        const char *a, *v;
        std::string expected;  // empty: refused
    } rows[] = {
        {"substrings", put_substring_filter, "cn", "a*b", subs("cn", {{0x80, "a"}, {0x82, "b"}})},
        {"substrings without a star", put_substring_filter, "cn", "ab", ""},
        {"extensible", put_extensible_filter, "cn:dn", "x", ext(nullptr, "cn", "x", true)},
        {"extensible without colon", put_extensible_filter, "cn", "x", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        BerPtr ber = element(1);
        int rc = row.fn(ber.get(), row.a, row.v);
        if (row.expected.empty()) {
            EXPECT_EQ(rc, -1);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(std::string(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf)), row.expected);
        }
    }
    // One element serves all the calls that follow, so their output accumulates. The final
    // comparison therefore also shows that the empty list and the refused "a=1" left no bytes
    // behind.
    BerPtr ber = element(1);
    EXPECT_EQ(put_simple_filter(ber.get(), "sn<=x"), 0);
    EXPECT_EQ(put_filter_list(ber.get(), "(a=1)(b=2)"), 0);
    EXPECT_EQ(put_filter_list(ber.get(), ""), 0);
    EXPECT_EQ(put_filter_list(ber.get(), "a=1"), -1);
    EXPECT_EQ(std::string(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf)),
              ava(0xA6, "sn", "x") + eq("a", "1") + eq("b", "2"));
    // A missing element or filter is refused with -1 like a malformed filter, so callers have a
    // single failure value to test.
    EXPECT_EQ(put_filter(nullptr, "(a=1)", 0), -1);
    EXPECT_EQ(put_filter(ber.get(), nullptr, 0), -1);
}

// Translation of the whole filter from the local code page.
class FilterXlate : public ::testing::Test {
  protected:
    void TearDown() override {
        // The variable must go before the call below, because a null argument makes the library
        // take the code page from the environment. In the other order the test's page would stay
        // in force for later tests in the process.
        unsetenv("LDAP_CODEPAGE");
        ldap_set_iconv_local_codepage(nullptr);
    }
    static void use_codepage(const char *cp) {
        // The last argument overwrites an existing value, so a page set outside the test program
        // cannot win.
        setenv("LDAP_CODEPAGE", cp, 1);
        ASSERT_EQ(ldap_set_iconv_local_codepage(nullptr), 0);
    }
};

// Shows the order of the two steps: translation runs on the filter text first and escapes are
// decoded afterwards. A literal E9 becomes C3 A9, while "\e9" is plain ASCII during translation
// and ends up as the single byte E9.
TEST_F(FilterXlate, ConvertedUnlessElementSaysNot) {
    use_codepage("ISO8859-1");
    struct {
        const char *name;
        int noxlate;
        std::string filter;
        int rc;
        std::string expected;
    } rows[] = {
        {"converted to UTF-8", 0, "(cn=Ren\xE9)", 0, eq("cn", "Ren\xC3\xA9")},
        {"escapes are not converted", 0, "(cn=\\e9)", 0, eq("cn", "\xE9")},
        {"left alone when marked", 1, "(cn=Ren\xE9)", 0, eq("cn", "Ren\xE9")},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got;
        ASSERT_EQ(encode(row.filter, &got, row.noxlate), row.rc);
        EXPECT_EQ(hexs(got), hexs(row.expected));
    }
}

// The repair runs once over the whole translated string, up to its first "=", before the filter is
// split into items. In "(&(cn~=x)(sn~=y))" only the first item gets its tilde back. The second
// keeps the overline as the last character of its attribute, so it encodes as an equality on that
// name, not as an approx match.
TEST_F(FilterXlate, OverlineBeforeTheOperatorBecomesTilde) {
    // This code page turns '~' into U+203E (E2 80 BE in UTF-8).
    use_codepage("SHIFT_JIS");
    const std::string overline = "\xE2\x80\xBE";
    struct {
        const char *name;
        std::string filter;
        std::string expected;
    } rows[] = {
        {"approx operator repaired", "(cn~=x)", ava(0xA8, "cn", "x")},
        {"in the attribute too", "(c~n=x)", eq("c~n", "x")},
        {"value after the operator keeps it", "(cn=a~b)", eq("cn", "a" + overline + "b")},
        {"only before the first operator", "(&(cn~=x)(sn~=y))",
         cons(0xA0, ava(0xA8, "cn", "x") + eq("sn" + overline, "y"))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string got;
        ASSERT_EQ(encode(row.filter, &got, 0), 0);
        EXPECT_EQ(hexs(got), hexs(row.expected));
    }
}

// Even with UTF-8 as the local page the text goes through conversion, which rejects malformed
// input. C3 needs a continuation byte and the parenthesis after it is not one; FF cannot occur in
// UTF-8. With the marker set, the same byte passes as opaque data.
TEST_F(FilterXlate, UntranslatableFilterIsRefused) {
    use_codepage("UTF-8");
    std::string got;
    EXPECT_EQ(encode("(cn=\xC3)", &got, 0), -1);  // truncated UTF-8 sequence
    EXPECT_EQ(encode("(cn=\xFF\xFE)", &got, 0), -1);
    EXPECT_EQ(encode("(cn=\xC3)", &got, 1), 0);  // not converted at all
}

}  // namespace
