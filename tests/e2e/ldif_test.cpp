// The LDIF reader and writer and the base64 code of zylldap.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <zyl8ldap.h>

#include "base64.h"
#include "ldif_reader.h"
#include "ldif_writer.h"

using namespace zylldap;

namespace {

// Reads every record of `text`; malformed records appear as "error: ...".
std::vector<std::string> read_all(const std::string &text);

// Turns a record into one line that the tables can compare as text, such as "modify [cn=a]
// +mail(m1|m2) =sn(S)". A moddn record prints as "modrdn" too, since both end up with the same
// change kind.
std::string describe(const LdifRecord &r) {
    // Indexed by the numeric value of r.change, so the order here must match the enumerators of
    // LdifChange. A kind added or moved there without a change here would print the wrong word or
    // read past the array.
    static const char *const kinds[] = {"content", "add", "delete", "modify", "modrdn"};
    std::string s = std::string(kinds[(int)r.change]) + " [" + r.dn + "]";
    for (const LdifMod &m : r.mods) {
        if (r.change == LdifChange::Modify)
            s += m.op == LDAP_MOD_ADD ? " +" : m.op == LDAP_MOD_DELETE ? " -" : " =";
        else
            s += " ";
        s += m.type + "(";
        // A modification without values and one with a single empty value both print as "()", so
        // the expected strings cannot tell them apart.
        for (size_t i = 0; i < m.values.size(); ++i) s += (i ? "|" : "") + m.values[i];
        s += ")";
    }
    if (r.change == LdifChange::Modrdn) s += " newrdn=" + r.newrdn + (r.deleteoldrdn ? " delete" : " keep");
    if (r.has_newsuperior) s += " under=" + r.newsuperior;
    return s;
}

// Calls next until it returns 0, the end of input. A positive result is a record and a negative
// one is an error, after which the loop goes on, so one text can yield records and errors in input
// order.
std::vector<std::string> read_all(const std::string &text) {
    std::vector<std::string> out;
    // The stream reads straight from the caller's string, which has to stay alive and unchanged
    // until fclose. Mode "r" means nothing is written through the cast pointer.
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // fmemopen may refuse a size of zero, so empty input comes from /dev/null, which is at end of
    // file at once.
    if (text.empty()) f = fopen("/dev/null", "r");
    if (f == nullptr) return {"fmemopen failed"};
    {
        // The inner block destroys the reader before its stream is closed. The stream stays the
        // caller's to close.
        LdifReader reader(f);
        // The same rec serves every call, so next must clear what the previous record left behind.
        // The table row expecting "delete [cn=b]" after a content record with cn(a) fails if old
        // modifications survive.
        LdifRecord rec;
        std::string err;
        // The bound ends the loop even if the reader never reports the end. The surplus results
        // then fail the comparison instead of hanging the test.
        for (int i = 0; i < 100; ++i) {
            int rc = reader.next(&rec, &err);
            if (rc == 0) break;
            out.push_back(rc > 0 ? describe(rec) : "error: " + err);
        }
    }
    fclose(f);
    return out;
}

}  // namespace

// The rows cover input lengths that need two, one and no padding characters. Those with NUL bytes
// give the length explicitly, because a string built from the bare literal would stop at the first
// NUL.
TEST(ZylldapBase64, KnownVectorsAndRoundTrip) {
    const struct {
        std::string raw, enc;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},
        {std::string(" :<\0x", 5), "IDo8AHg="},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.enc);
        EXPECT_EQ(base64_encode(r.raw.data(), r.raw.size()), r.enc);
        std::string back;
        ASSERT_TRUE(base64_decode(r.enc, &back));
        EXPECT_EQ(back, r.raw);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back((char)i);
    // Steps of 37 give the lengths 0, 37, 74 and so on to 222. As 37 leaves 1 when divided by 3,
    // the lengths run through all three padding cases in turn.
    for (size_t len = 0; len <= all.size(); len += 37) {
        SCOPED_TRACE(len);
        std::string back;
        ASSERT_TRUE(base64_decode(base64_encode(all.data(), len), &back));
        EXPECT_EQ(back, all.substr(0, len));
    }
}

// Several texts are a multiple of four long, so the length alone cannot reject them: "Zm9v!A=="
// and "Zm9\n" have a character outside the alphabet, and "Zg==Zg==" has padding before the end.
TEST(ZylldapBase64, RejectsMalformedText) {
    for (const char *bad : {"Zg=", "Zg", "Zg=a", "Z===", "====", "Zm9v!A==", "=Zm9", "Zm 9v", "Zg==Zg==", "Zm9\n"}) {
        SCOPED_TRACE(bad);
        std::string out;
        EXPECT_FALSE(base64_decode(bad, &out));
    }
}

// A value stays readable unless it starts with a space, colon or less-than, ends with a space, or
// holds NUL, CR, LF, DEL or a non-ASCII byte. Otherwise the name is followed by two colons and
// base64, as " lead" becomes "cn:: IGxlYWQ=". An empty value has no space after its colon.
TEST(ZylldapLdifWriter, SafeValuesAndBase64Lines) {
    const struct {
        const char *name;
        std::string value;
        std::string line;
    } rows[] = {
        {"plain", "Alice Adams", "cn: Alice Adams\n"},
        {"empty", "", "cn:\n"},
        {"inner colon, less-than and spaces", "a:b <c> d", "cn: a:b <c> d\n"},
        {"tab inside", "a\tb", "cn: a\tb\n"},
        {"leading space", " lead", "cn:: IGxlYWQ=\n"},
        {"leading colon", ":x", "cn:: Ong=\n"},
        {"leading less-than", "<x", "cn:: PHg=\n"},
        {"trailing space", "trail ", "cn:: dHJhaWwg\n"},
        {"NUL byte", std::string("a\0b", 3), "cn:: YQBi\n"},
        {"line feed", "a\nb", "cn:: YQpi\n"},
        {"carriage return", "a\rb", "cn:: YQ1i\n"},
        {"non-ASCII UTF-8", "Zo\xc3\xab", "cn:: Wm/Dqw==\n"},
        {"DEL", "a\x7f", "cn:: YX8=\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ldif_attr_line("cn", r.value.data(), r.value.size()), r.line);
    }
}

// A continuation line spends one of its 76 columns on the leading space and so carries 75
// characters. 77 characters therefore give widths 76 and 2, and 151 fill exactly two lines.
TEST(ZylldapLdifWriter, FoldsAt76Columns) {
    const struct {
        size_t len;
        std::vector<size_t> widths;
    } rows[] = {
        {76, {76}},
        {77, {76, 2}},
        {76 + 75, {76, 76}},
        {76 + 75 + 1, {76, 76, 2}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        std::string line;
        // Running through the alphabet makes a lost, doubled or swapped character visible once the
        // pieces are joined again.
        for (size_t i = 0; i < r.len; ++i) line.push_back('a' + (char)(i % 26));
        std::string folded = ldif_fold(line);
        std::vector<size_t> widths;
        std::string unfolded;
        size_t start = 0;
        for (size_t nl; (nl = folded.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string piece = folded.substr(start, nl - start);
            widths.push_back(piece.size());
            // Every piece but the first must open with the one space that marks a continuation. It
            // counts towards the width but is removed before joining.
            if (start > 0) {
                ASSERT_EQ(piece[0], ' ');
                piece.erase(0, 1);
            }
            unfolded += piece;
        }
        // start is just past the last line feed, so this holds only if the folded text ends with
        // one and nothing follows it.
        EXPECT_EQ(start, folded.size());
        EXPECT_EQ(widths, r.widths);
        EXPECT_EQ(unfolded, line);
    }
}

// What the writer produces, the reader gives back byte for byte.
TEST(ZylldapLdifWriter, OutputReadsBackUnchanged) {
    std::string binary;
    // 7 and 256 share no factor, so the first 256 steps produce each byte value once, and the
    // remaining 44 repeat the beginning.
    for (int i = 0; i < 300; ++i) binary.push_back((char)(i * 7));
    const std::vector<std::string> values = {
        "x", std::string(200, 'q'), binary, " both ends ", ":", "<", std::string("\0", 1), "caf\xc3\xa9", "",
    };
    // The non-ASCII character forces the dn into base64, so the reader's decoding of "dn::" is
    // covered as well.
    std::string dn = "cn= lead\xc3\xa9,dc=example";
    std::string text = ldif_attr_line("dn", dn.data(), dn.size());
    for (const auto &v : values) text += ldif_attr_line("description", v.data(), v.size());
    for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
        EXPECT_LE(nl - pos, kLdifLineWidth);

    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    LdifReader reader(f);
    LdifRecord rec;
    std::string err;
    ASSERT_EQ(reader.next(&rec, &err), 1) << err;
    EXPECT_EQ(rec.dn, dn);
    ASSERT_EQ(rec.mods.size(), 1u);
    // All nine values were written under one name, so the reader must gather them into a single
    // modification and keep their order, the empty one included.
    EXPECT_EQ(rec.mods[0].values, values);
    EXPECT_EQ(reader.next(&rec, &err), 0);
    fclose(f);
}

// Rules held by the rows: attribute names match without regard to case and keep their first
// spelling; unfolding removes exactly one space, so "one" and "  two" give "one two"; a folded
// comment goes together with its continuation; the last modify block may end without "-".
TEST(ZylldapLdifReader, Records) {
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> records;
    } rows[] = {
        {"content record with version, comments and grouped attributes",
         "version: 1\n# a comment\ndn: cn=a,dc=x\nobjectClass: top\ncn: a\nobjectclass: person\n",
         {"content [cn=a,dc=x] objectClass(top|person) cn(a)"}},
        {"version line alone, then records", "version: 1\n\ndn: cn=a\ncn: a\n", {"content [cn=a] cn(a)"}},
        {"continuation lines, CRLF ends",
         "dn: cn=a,\r\n dc=x\r\ndescription: one\r\n  two\r\n",
         {"content [cn=a,dc=x] description(one two)"}},
        {"folded comment is dropped", "dn: cn=a\n# comment\n that goes on\ncn: a\n", {"content [cn=a] cn(a)"}},
        {"base64 dn and values, space after the colons",
         "dn:: Y249YQ==\ncn::   IGxlYWQ=\nsn:no space\n",
         {"content [cn=a] cn( lead) sn(no space)"}},
        {"empty value", "dn: cn=a\ndescription:\n", {"content [cn=a] description()"}},
        {"several records, extra blank lines and comment blocks",
         "\n\ndn: cn=a\ncn: a\n\n\n# between\n\ndn: cn=b\nchangetype: delete\n\n\n",
         {"content [cn=a] cn(a)", "delete [cn=b]"}},
        {"add", "dn: cn=a\nchangetype: add\ncn: a\n", {"add [cn=a] cn(a)"}},
        {"modify with every block kind",
         "dn: cn=a\nchangetype: modify\nadd: mail\nmail: m1\nmail: m2\n-\nreplace: sn\nsn: S\n-\n"
         "delete: description\n-\ndelete: cn\ncn: old\n",
         {"modify [cn=a] +mail(m1|m2) =sn(S) -description() -cn(old)"}},
        {"replace with no values", "dn: cn=a\nchangetype: modify\nreplace: sn\n-\n", {"modify [cn=a] =sn()"}},
        {"modrdn and moddn",
         "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 1\n\n"
         "dn: cn=c\nchangetype: moddn\nnewrdn: cn=d\ndeleteoldrdn: 0\n",
         {"modrdn [cn=a] newrdn=cn=b delete", "modrdn [cn=c] newrdn=cn=d keep"}},
        {"modrdn with a new superior",
         "dn: cn=a,dc=x\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: 0\nnewsuperior: dc=y\n",
         {"modrdn [cn=a,dc=x] newrdn=cn=b keep under=dc=y"}},
        {"only comments", "# nothing\n# here\n", {}},
        {"empty input", "", {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(read_all(r.text), r.records);
    }
}

// Comments and blank lines count towards the line number. When something is missing, the error
// names the line that opened the block or record: the add: line for a block without values, the dn
// line for a modrdn without deleteoldrdn.
TEST(ZylldapLdifReader, MalformedRecordsNameTheirLine) {
    const struct {
        const char *name;
        std::string text;
        std::string error;
    } rows[] = {
        {"no dn first", "cn: a\ndn: cn=a\n", "line 1: record does not start with \"dn:\""},
        {"line without colon", "dn: cn=a\ncn: a\nobjectClass top\n", "line 3: expected \"name: value\""},
        {"bad attribute name", "dn: cn=a\nc n: a\n", "line 2: invalid attribute name \"c n\""},
        {"bad base64", "dn: cn=a\n# c\ncn:: Zg=\n", "line 3: invalid base64 value for \"cn\""},
        {"URL value", "dn: cn=a\njpegPhoto:< file:///x\n", "line 2: URL values"},
        {"unknown changetype", "dn: cn=a\nchangetype: rename\n", "line 2: unknown changetype \"rename\""},
        {"control line", "dn: cn=a\ncontrol: 1.2.3\nchangetype: delete\n", "line 2: controls are not supported"},
        {"entry without attributes", "\ndn: cn=a\n", "line 2: entry has no attributes"},
        {"delete with more lines", "dn: cn=a\nchangetype: delete\ncn: a\n",
         "line 3: unexpected line in a delete record"},
        {"modify block missing its separator", "dn: cn=a\nchangetype: modify\nreplace: mail\nmail: x\nsn: y\n",
         "line 5: attribute \"sn\" inside the replace: block for \"mail\""},
        {"modify with unknown operation", "dn: cn=a\nchangetype: modify\nincrement: n\nn: 1\n",
         "line 3: expected \"add:\", \"delete:\" or \"replace:\""},
        {"add block without values", "dn: cn=a\nchangetype: modify\nadd: mail\n-\n",
         "line 3: add: block for \"mail\" has no values"},
        {"modrdn without deleteoldrdn", "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\n", "line 1: modrdn record needs"},
        {"modrdn with a bad flag", "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\ndeleteoldrdn: yes\n",
         "line 4: deleteoldrdn must be 0 or 1"},
        {"newsuperior before deleteoldrdn", "dn: cn=a\nchangetype: modrdn\nnewrdn: cn=b\nnewsuperior: dc=y\n",
         "line 4: unexpected \"newsuperior:\" in a modrdn record"},
        {"continuation opening a record", "dn: cn=a\ncn: a\n\n cn: b\ndn: cn=b\n",
         "line 4: continuation line with no line to continue"},
        {"unsupported version", "version: 2\ndn: cn=a\ncn: a\n", "line 1: unsupported LDIF version \"2\""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> got = read_all(r.text);
        ASSERT_FALSE(got.empty());
        // Only the last result is compared, since a row may begin with a good record, as the
        // continuation row does. It also shows that the rest of a bad record, there "dn: cn=b", is
        // not read as a record of its own.
        std::string last = got.back();
        EXPECT_EQ(last.rfind("error: " + r.error, 0), 0u) << last;
    }
}

// After a malformed record the reader goes on with the next one, and the
// line numbers stay those of the input.
TEST(ZylldapLdifReader, ContinuesAfterAMalformedRecord) {
    // "broken" is the eighth line. Reading resumes after the blank line that follows it, and the
    // half-read modify record yields nothing but the error. The third dn is folded without a
    // second space, so its parts join to "cn=ccont".
    std::vector<std::string> got = read_all(
        "dn: cn=a\ncn: a\n\ndn: cn=b\nchangetype: modify\nreplace: sn\nsn: x\nbroken\n\n"
        "dn: cn=c\n cont\nchangetype: delete\n");
    std::vector<std::string> want = {"content [cn=a] cn(a)", "error: line 8: expected \"name: value\"",
                                     "delete [cn=ccont]"};
    EXPECT_EQ(got, want);
}
