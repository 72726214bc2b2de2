// String translation between the local code page and UTF-8.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap_charset.h"
#include "zyl8ldap.h"

namespace {

// Restores the translation environment after each test.
class CharsetTest : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv("LDAP_CODEPAGE");
        unsetenv("LDAP_USE_UNICODE");
        unsetenv("LDAP_BACKSLASH");
        unsetenv("LC_ALL");
        ldap_set_locale(nullptr);
    }

    static void use_codepage(const char *cp) {
        setenv("LDAP_CODEPAGE", cp, 1);
        ASSERT_EQ(ldap_set_iconv_local_codepage(nullptr), 0);
    }

    // Converts a copy of in; returns the code and the produced bytes.
    static int run(bool to_utf8, const std::string &in, std::string *out) {
        char *buf = static_cast<char *>(std::malloc(in.size() + 1));
        std::memcpy(buf, in.data(), in.size());
        char *orig = buf;
        std::uint32_t len = static_cast<std::uint32_t>(in.size());
        int rc = to_utf8 ? ldap_xlate_local_to_utf8(&buf, &len, 0) : xlate_utf8_to_local(&buf, &len, 0);
        if (rc == 0) {
            EXPECT_NE(buf, orig);
            out->assign(buf, len);
            std::free(buf);
        } else {
            // A failure leaves the caller's buffer and length alone.
            EXPECT_EQ(buf, orig);
            EXPECT_EQ(len, in.size());
            out->clear();
        }
        std::free(orig);
        return rc;
    }
};

TEST_F(CharsetTest, CodepageChoice) {
    struct Row {
        const char *name;
        const char *ldap_codepage;  // NULL: unset
        const char *lc_all;
        const char *expect;
    };
    const Row rows[] = {
        {"locale without code set", nullptr, "xx_NOWHERE.nothing", "ISO8859-1"},
        {"locale code set", nullptr, "C.UTF-8", "UTF-8"},
        {"LDAP_CODEPAGE wins", "UTF-16", "C.UTF-8", "UTF-16"},
        {"empty LDAP_CODEPAGE", "", "C.UTF-8", "ISO8859-1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.ldap_codepage != nullptr)
            setenv("LDAP_CODEPAGE", r.ldap_codepage, 1);
        else
            unsetenv("LDAP_CODEPAGE");
        setenv("LC_ALL", r.lc_all, 1);
        ASSERT_EQ(ldap_set_locale(nullptr), 0);
        EXPECT_STREQ(ldap_get_local_codepage(), r.expect);
        EXPECT_STREQ(ldap_get_locale_name(), r.lc_all);
    }
    EXPECT_STREQ(ldap_get_iconv_compliant_codepage(nullptr), "ISO8859-1");
    EXPECT_STREQ(ldap_get_iconv_compliant_codepage(""), "ISO8859-1");
    EXPECT_STREQ(ldap_get_iconv_compliant_codepage("EUC-JP"), "EUC-JP");
}

// The same table runs on the direct route and on the UCS-2 route.
TEST_F(CharsetTest, ConversionsAndErrors) {
    struct Row {
        const char *name;
        const char *codepage;
        bool to_utf8;
        std::string in;
        int rc;
        std::string out;
    };
    const Row rows[] = {
        {"latin1 e-acute with NUL", "ISO8859-1", true, std::string("\xE9\0", 2), 0, std::string("\xC3\xA9\0", 3)},
        {"utf8 back to latin1", "ISO8859-1", false, std::string("\xC3\xA9\0", 3), 0, std::string("\xE9\0", 2)},
        {"ascii unchanged", "ISO8859-1", true, "cn=abc", 0, "cn=abc"},
        {"empty input", "ISO8859-1", true, "", 0, ""},
        {"truncated utf8", "ISO8859-1", false, "ab\xC3", LDAP_XLATE_INPUT_TRUNCATED, ""},
        {"invalid utf8", "ISO8859-1", false,
         "a\xFF"
         "b",
         LDAP_XLATE_BAD_CHARACTER, ""},
        {"stray continuation", "ISO8859-1", false, "\x80", LDAP_XLATE_BAD_CHARACTER, ""},
        {"not in latin1", "ISO8859-1", false, "\xE2\x82\xAC", LDAP_XLATE_BAD_CHARACTER, ""},
        {"unknown code set", "NO-SUCH-CODESET-42", true, "a", LDAP_XLATE_NO_MAPPING, ""},
        {"euro from cp1252", "CP1252", true, "\x80", 0, "\xE2\x82\xAC"},
    };
    for (const char *unicode : {"no", "yes"}) {
        setenv("LDAP_USE_UNICODE", unicode, 1);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " LDAP_USE_UNICODE=" + unicode);
            use_codepage(r.codepage);
            std::string out;
            EXPECT_EQ(run(r.to_utf8, r.in, &out), r.rc);
            EXPECT_EQ(out, r.out);
        }
    }
}

TEST_F(CharsetTest, OutputOverflowAndOutsidePlane) {
    // UTF-32 needs four bytes per character (plus a mark), more than the
    // three bytes per input byte the output buffer holds.
    use_codepage("UTF-32");
    std::string out;
    EXPECT_EQ(run(false, "a", &out), LDAP_XLATE_OUTPUT_OVERFLOW);

    // A character outside the basic plane has no UCS-2 form, but the direct
    // route handles it.
    use_codepage("UTF-8");
    const std::string smiley = "\xF0\x9F\x98\x80";
    EXPECT_EQ(run(false, smiley, &out), 0);
    EXPECT_EQ(out, smiley);
    setenv("LDAP_USE_UNICODE", "Y", 1);
    use_codepage("UTF-8");
    EXPECT_EQ(run(false, smiley, &out), LDAP_XLATE_BAD_CHARACTER);
    EXPECT_EQ(run(false, "\xED\xA0\x80", &out), LDAP_XLATE_BAD_CHARACTER);  // encoded surrogate
    EXPECT_EQ(run(false, "\xC0\xAF", &out), LDAP_XLATE_BAD_CHARACTER);      // overlong
}

// Inputs longer than one 2,000-byte piece, with multi-byte sequences that
// straddle the piece boundaries, convert as if in one go.
TEST_F(CharsetTest, LongInputAcrossPieces) {
    use_codepage("ISO8859-1");
    std::string utf8 = "a";  // odd offset: every boundary splits a sequence
    std::string latin1 = "a";
    while (utf8.size() < 5000) {
        utf8 += "\xC3\xA9";
        latin1 += "\xE9";
    }
    std::string out;
    ASSERT_EQ(run(false, utf8, &out), 0);
    EXPECT_EQ(out, latin1);
    ASSERT_EQ(run(true, latin1, &out), 0);
    EXPECT_EQ(out, utf8);

    // Truncation is only reported at the very end, not at a piece boundary.
    ASSERT_EQ(run(false, utf8 + "\xC3", &out), LDAP_XLATE_INPUT_TRUNCATED);
}

TEST_F(CharsetTest, FreeInputAndReopenAfterCodepageChange) {
    use_codepage("ISO8859-1");
    char *buf = strdup("\xE9");
    std::uint32_t len = 1;
    ASSERT_EQ(ldap_xlate_local_to_utf8(&buf, &len, 1), 0);  // old buffer freed (checked by ASan)
    EXPECT_EQ(std::string(buf, len), "\xC3\xA9");

    // Changing the code page reopens the open converters.
    ASSERT_EQ(ldap_set_iconv_local_codepage("ISO8859-7"), 0);
    EXPECT_STREQ(ldap_get_local_codepage(), "ISO8859-7");
    char *greek = strdup("\xE1");  // alpha
    len = 1;
    ASSERT_EQ(ldap_xlate_local_to_utf8(&greek, &len, 1), 0);
    EXPECT_EQ(std::string(greek, len), "\xCE\xB1");
    std::free(greek);
    std::free(buf);

    // The backslash modifier still gives a working converter.
    setenv("LDAP_BACKSLASH", "YES", 1);
    use_codepage("ISO8859-1");
    std::string out;
    ASSERT_EQ(run(true, "a\\b", &out), 0);
    EXPECT_EQ(out, "a\\b");
}

TEST_F(CharsetTest, BadArguments) {
    std::uint32_t len = 3;
    char *buf = nullptr;
    EXPECT_EQ(ldap_xlate_local_to_utf8(&buf, &len, 0), LDAP_PARAM_ERROR);
    EXPECT_EQ(xlate_utf8_to_local(nullptr, &len, 0), LDAP_PARAM_ERROR);
}

}  // namespace
