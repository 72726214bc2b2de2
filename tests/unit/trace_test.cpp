// Trace facility: LDAP_DEBUG parsing and the level table, line shapes with
// every timestamp format, the short-message rule, LDAP_DEBUG_TIME, hex
// dumps, silence without a stream, errno, and whole lines under threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ldap_trace.h"
#include "trace_child.h"

using trace_child::run_traced;
using trace_child::split_lines;

namespace {

// The id is cast to a signed long, so the tag may carry a minus sign, which is why the patterns
// for concurrent writers accept T-?. Compute it in the same process and thread that writes the
// trace: the checks below call it inside the child, since a tag taken in the parent need not match
// there.
std::string thread_tag() { return "T" + std::to_string(static_cast<long>(pthread_self())); }

// Puts the level number into bits 16 and up of a fixed base, so level 0x13 becomes 0xC8130000.
// Tests can then loop over level numbers, including ones that have no LDAP_TRC_ name at hand.
std::uint32_t level_code(unsigned nn) { return 0xC8000000u | (nn << 16); }

}  // namespace

// The parser is called directly, without environment or child process. Negative text gives the
// two's complement bit pattern, so "-2" becomes 0xFFFFFFFE. Signs other than one leading minus,
// blanks, hex prefixes and trailing letters all reject the whole text instead of yielding a
// partial number.
TEST(TraceMask, ParsesOptionalMinusThenDecimalDigits) {
    struct Row {
        const char *text;
        bool valid;
        std::uint32_t mask;
    } rows[] = {
        {"1", true, 1u},       {"65535", true, 0xFFFFu},  {"-1", true, 0xFFFFFFFFu}, {"0", true, 0u},
        {"512", true, 0x200u}, {"-2", true, 0xFFFFFFFEu}, {"abc", false, 0u},        {"", false, 0u},
        {"-", false, 0u},      {"12a", false, 0u},        {"0x10", false, 0u},       {"+5", false, 0u},
        {" 5", false, 0u},     {"5 ", false, 0u},         {"--1", false, 0u},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("LDAP_DEBUG=\"") + row.text + "\"");
        // Starts at a value no row expects, so an accepted text that leaves the mask unwritten is
        // noticed, above all for "0". For rejected texts only the return value is checked, and the
        // row's mask is a placeholder.
        std::uint32_t mask = 12345;
        EXPECT_EQ(ldap_trace_parse_mask(row.text, &mask), row.valid);
        if (row.valid) {
            EXPECT_EQ(mask, row.mask);
        }
    }
    EXPECT_FALSE(ldap_trace_parse_mask(nullptr, nullptr));
}

// For each LDAP_DEBUG value, a line is written at every level code 01..13;
// the file must hold exactly the levels whose table mask meets the value.
TEST(TraceMask, LevelTableFromEnvironment) {
    struct Row {
        const char *debug;
        // Level numbers expected to write, in ascending order. The order matters because the check
        // compares the whole trace text with lines built from this list, and the levels are
        // printed counting upwards.
        std::vector<unsigned> on;
    } rows[] = {
        {"1", {0x01, 0x05, 0x13}},  // translation (0x0009) shows with flow
        {"8", {0x04, 0x05, 0x13}},
        {"16", {0x06, 0x13}},
        {"512", {0x0B, 0x13}},
        {"32768", {0x11, 0x12, 0x13}},
        {"4096", {0x0E, 0x12, 0x13}},
        {"-1", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"65535", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"abc", {}},
        {"", {}},
        {"0", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("LDAP_DEBUG=\"") + row.debug + "\"");
        // The threadsafe style starts the test binary again and runs this test body anew up to the
        // chosen check, so the captured row exists in the child as well. Anything placed in the
        // body before the check therefore runs in the child too.
        auto check = [&row]() -> std::string {
            std::string text = run_traced({{"LDAP_DEBUG", row.debug}, {"LDAP_DEBUG_TIME", "FALSE"}}, [] {
                // The loop goes one past the table at both ends. Codes 0x00 and 0x14 are in no
                // row's list, so they must stay silent even with mask -1. The message has more
                // than five characters, so it gets the thread prefix.
                for (unsigned nn = 0; nn <= 0x14; ++nn) ldap_trace_print(level_code(nn), "level %02X\n", nn);
            });
            std::string want;
            for (unsigned nn : row.on) {
                char line[64];
                std::snprintf(line, sizeof line, "%s level %02X\n", thread_tag().c_str(), nn);
                want += line;
            }
            if (text != want) return "got:\n" + text + "want:\n" + want;
            return "";
        };
        EXPECT_IN_FRESH_PROCESS(check);
    }
}

TEST(TraceMask, SetMaskChangesLevelsAndMacroSkipsArguments) {
    auto check = []() -> std::string {
        // Counts how often the macro evaluates its arguments. Under mask 1 the BER line is skipped
        // and the flow line prints 1; after the mask becomes 0x10 the flow line is skipped and the
        // BER line prints 2. A macro that evaluated arguments before testing the level would leave
        // 4 here.
        int evaluated = 0;
        std::string text = run_traced({{"LDAP_DEBUG", "1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&evaluated] {
            LDAP_TRACE(LDAP_TRC_BER, "ber %d\n", ++evaluated);
            LDAP_TRACE(LDAP_TRC_FLOW, "flow %d\n", ++evaluated);
            ldap_trace_set_mask(0x10);
            LDAP_TRACE(LDAP_TRC_FLOW, "flow %d\n", ++evaluated);
            LDAP_TRACE(LDAP_TRC_BER, "ber %d\n", ++evaluated);
        });
        if (evaluated != 2) return "arguments evaluated " + std::to_string(evaluated) + " times";
        // Both calls must report the new mask: with an open stream, the enabled value is the mask
        // itself and not just a yes or no.
        if (ldap_trace_get_mask() != 0x10 || ldap_trace_enabled() != 0x10) return "mask not 0x10";
        std::string want = thread_tag() + " flow 1\n" + thread_tag() + " ber 2\n";
        if (text != want) return "got:\n" + text + "want:\n" + want;
        return "";
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// A mask set before the first trace start (option 6 on the process-wide
// defaults, before any handle exists) survives that start and writes.
TEST(TraceMask, MaskSetBeforeFirstStartIsKept) {
    auto check = []() -> std::string {
        // run_traced cannot be used here, because it starts the trace before it runs its actions,
        // while this check needs the mask set ahead of the first start.
        std::string path = trace_child::temp_path("early");
        setenv("LDAP_DEBUG_FILE", path.c_str(), 1);
        // The environment asks for no tracing at all, so a start that took its mask from
        // LDAP_DEBUG would lose the flow line and report 0 instead of 0x1.
        setenv("LDAP_DEBUG", "0", 1);
        setenv("LDAP_DEBUG_TIME", "FALSE", 1);
        ldap_trace_set_mask(0x1);
        ldap_trace_start();
        LDAP_TRACE(LDAP_TRC_FLOW, "early flow\n");
        std::string text = trace_child::slurp(path);
        unlink(path.c_str());
        if (ldap_trace_get_mask() != 0x1) return "mask overwritten by the first start";
        if (text != thread_tag() + " early flow\n") return "got: " + text;
        return "";
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// One line per PLOX_TIMESTAMP_FORMAT value: timestamp, blank, T<thread>,
// blank, message.  Fragments of five characters or fewer carry no prefix.
TEST(TraceLine, TimestampFormatsAndPrefixRule) {
    // The hour of the UTC offset has no leading zero, so one or two digits are accepted, as in
    // +5:30 or +10:00. The zone of the test machine is left alone here; exact offsets are checked
    // in the TraceTimestamp tests.
    const char *local = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}[+-]\d{1,2}:\d{2})";
    const char *epoch = R"(\d{10}\.\d{6})";
    const char *gt = R"(\d{14}\.\d{6}Z)";
    const char *utc = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";
    struct Row {
        const char *format;  // nullptr: unset
        const char *stamp;
    } rows[] = {
        {nullptr, local},
        {"Local", local},
        {"default", local},
        {"bogus", local},
        {"Epoch", epoch},
        {"EPOCH", epoch},
        {"GT", gt},
        {"generalizedTime", gt},
        {"GeneralX", gt},
        {"UTC", utc},
        {"utc", utc},
        {"Audit", R"(\d{4}-\d{2}-\d{2}-\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{1,2}:\d{2}(DST)?)"},
        {"Legacy", R"(\d{3}:\d{2}:\d{2}:\d{2})"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("PLOX_TIMESTAMP_FORMAT=") + (row.format ? row.format : "(unset)"));
        auto check = [&row]() -> std::string {
            // A null format makes run_traced unset the variable, so the first row tests the
            // default even if the caller's environment defines a format.
            std::string text = run_traced({{"LDAP_DEBUG", "1"}, {"PLOX_TIMESTAMP_FORMAT", row.format}}, [] {
                ldap_trace_print(LDAP_TRC_FLOW, "hello %s\n", "world");
                // The three short fragments must appear bare and join up: the lone newline gives
                // an empty line, then "abcde" and "x\n" form "abcdex". "abcde" sits exactly on the
                // limit of five characters, while "abcdef\n" is above it and gets a full prefix
                // again.
                ldap_trace_print(LDAP_TRC_FLOW, "\n");
                ldap_trace_print(LDAP_TRC_FLOW, "abcde");
                ldap_trace_print(LDAP_TRC_FLOW, "%s", "x\n");
                ldap_trace_print(LDAP_TRC_FLOW, "abcdef\n");
            });
            std::string tag = thread_tag();
            std::regex want(std::string("^") + row.stamp + " " + tag + " hello world\n\nabcdex\n" + row.stamp + " " +
                            tag + " abcdef\n$");
            if (!std::regex_match(text, want)) return "unexpected trace:\n" + text;
            return "";
        };
        EXPECT_IN_FRESH_PROCESS(check);
    }
}

// "FALSE" switches timestamps off at a trace start, any other value (also
// "false") leaves them as they are, and nothing switches them back on.
TEST(TraceLine, DebugTimeSwitch) {
    // Three starts happen in one process, because the switch is read at each start and its effect
    // lasts. Epoch format keeps the pattern for the first line simple. The expected text holds all
    // three lines, so a repeated start must also keep what the file already contains.
    auto check = []() -> std::string {
        std::string tag = thread_tag();
        std::string text =
            run_traced({{"LDAP_DEBUG", "1"}, {"LDAP_DEBUG_TIME", "false"}, {"PLOX_TIMESTAMP_FORMAT", "Epoch"}}, [] {
                ldap_trace_print(LDAP_TRC_FLOW, "first line\n");
                setenv("LDAP_DEBUG_TIME", "FALSE", 1);
                ldap_trace_start();
                ldap_trace_print(LDAP_TRC_FLOW, "second line\n");
                setenv("LDAP_DEBUG_TIME", "TRUE", 1);
                ldap_trace_start();
                ldap_trace_print(LDAP_TRC_FLOW, "third line\n");
            });
        std::regex want("^\\d{10}\\.\\d{6} " + tag + " first line\n" + tag + " second line\n" + tag + " third line\n$");
        if (!std::regex_match(text, want)) return "unexpected trace:\n" + text;
        return "";
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// Exact texts for one instant in several zones, including offsets west of
// UTC with half hours and local dates on the other side of midnight or of
// the year's end.
TEST(TraceTimestamp, FormatsAndUtcOffsets) {
    struct Row {
        // POSIX zone strings count the offset westwards, the reverse of the printed sign:
        // "IST-5:30" lies east of UTC and prints +5:30. For 22:13:20 UTC that gives 03:43:20 on
        // the next day. In the "XYZ+0:30" row the hour is zero, so the minus in -0:30 cannot come
        // from printing a signed hour.
        const char *tz;
        long secs;
        int format;
        // Legacy text starts with the day of the year counted from zero: 14 November 2023 is the
        // 318th day and prints as 317. Audit cuts the microseconds to milliseconds, 123456 to 123,
        // and adds DST while summer time is in force. Epoch seconds are padded to ten digits.
        const char *want;
    } rows[] = {
        {"UTC0", 1700000000, LDAP_TS_EPOCH, "1700000000.123456"},
        {"UTC0", 1700000000, LDAP_TS_GT, "20231114221320.123456Z"},
        {"UTC0", 1700000000, LDAP_TS_UTC, "2023-11-14T22:13:20.123456Z"},
        {"UTC0", 1700000000, LDAP_TS_LEGACY, "317:22:13:20"},
        {"UTC0", 1700000000, LDAP_TS_LOCAL, "2023-11-14T22:13:20.123456+0:00"},
        {"IST-5:30", 1700000000, LDAP_TS_LOCAL, "2023-11-15T03:43:20.123456+5:30"},
        {"NST+3:30", 1700000000, LDAP_TS_LOCAL, "2023-11-14T18:43:20.123456-3:30"},
        {"XYZ-10", 1700000000, LDAP_TS_LOCAL, "2023-11-15T08:13:20.123456+10:00"},
        {"XYZ+0:30", 1700000000, LDAP_TS_LOCAL, "2023-11-14T21:43:20.123456-0:30"},
        {"XYZ+2", 1704067200, LDAP_TS_LOCAL, "2023-12-31T22:00:00.123456-2:00"},
        {"XYZ-10", 1703980800 + 20 * 3600, LDAP_TS_LOCAL, "2024-01-01T06:00:00.123456+10:00"},
        {"XYZ-1", 1706742000, LDAP_TS_LOCAL, "2024-02-01T00:00:00.123456+1:00"},  // month boundary
        {"UTC0", 1700000000, LDAP_TS_AUDIT, "2023-11-14-22:13:20.123+0:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1690000000, LDAP_TS_AUDIT, "2023-07-22-00:26:40.123-4:00DST"},
        {"EST5EDT,M3.2.0,M11.1.0", 1700000000, LDAP_TS_AUDIT, "2023-11-14-17:13:20.123-5:00"},
        {"UTC0", 5, LDAP_TS_EPOCH, "0000000005.123456"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.tz) + " " + row.want);
        auto check = [&row]() -> std::string {
            setenv("TZ", row.tz, 1);
            // Makes the C library take up the new TZ value before any conversion. The fresh
            // process keeps the changed zone away from the other rows and tests.
            tzset();
            struct timeval tv = {row.secs, 123456};
            char buf[LDAP_TS_BUFSIZE];
            char *got = ldap_format_timestamp(row.format, &tv, buf, sizeof buf);
            // With a caller's buffer, success is reported by returning that same pointer, so any
            // other value counts as failure before the text is looked at.
            if (got != buf) return "no timestamp";
            if (std::strcmp(buf, row.want) != 0) return std::string("got ") + buf;
            return "";
        };
        EXPECT_IN_FRESH_PROCESS(check);
    }
}

TEST(TraceTimestamp, SpaceChecksAllocationAndCurrentTime) {
    struct Row {
        int format;
        // Smallest buffer size accepted, terminator included. Epoch needs 10 + 1 + 6 characters
        // plus the terminator, 18 in all. Local and Audit demand 33 whatever the zone, room for a
        // two-digit offset hour and, in Audit, the DST suffix, so their text can be shorter than
        // the size suggests.
        std::size_t needed;
    } rows[] = {
        {LDAP_TS_EPOCH, 18}, {LDAP_TS_GT, 23}, {LDAP_TS_UTC, 28}, {LDAP_TS_LOCAL, 33}, {LDAP_TS_AUDIT, 33},
    };
    struct timeval tv = {1700000000, 1};
    for (const Row &row : rows) {
        SCOPED_TRACE("format " + std::to_string(row.format));
        char buf[LDAP_TS_BUFSIZE];
        // Fills the buffer with a visible character so that the test for an empty string after the
        // refused call shows a terminator really was written. One byte less than needed must give
        // null, and exactly the needed size must succeed.
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(ldap_format_timestamp(row.format, &tv, buf, row.needed - 1), nullptr);
        EXPECT_EQ(buf[0], '\0');
        EXPECT_EQ(ldap_format_timestamp(row.format, &tv, buf, row.needed), buf);
        EXPECT_LT(std::strlen(buf), row.needed);
        // A null buffer asks the function to allocate the text itself. The caller owns the result
        // and releases it with free, and it must equal the text written into the caller's buffer.
        char *own = ldap_format_timestamp(row.format, &tv, nullptr, 0);
        ASSERT_NE(own, nullptr);
        EXPECT_STREQ(own, buf);
        std::free(own);
    }
    // A zero time means now.
    struct timeval zero = {0, 0};
    char buf[LDAP_TS_BUFSIZE];
    ASSERT_EQ(ldap_format_timestamp(LDAP_TS_EPOCH, &zero, buf, sizeof buf), buf);
    // Conversion stops at the decimal point, leaving whole seconds. The tolerance of a minute
    // allows for a slow machine while still telling the present from the literal time zero.
    long secs = std::strtol(buf, nullptr, 10);
    EXPECT_NEAR(static_cast<double>(secs), static_cast<double>(time(nullptr)), 60.0);
}

// Letter case is ignored and unknown, empty or null names fall back to Local. Names must match in
// full, so "GTX" and "Epochs" fall back, except for words beginning with "General", which select
// GT; "Genera" is one letter short of that.
TEST(TraceTimestamp, FormatNames) {
    struct Row {
        const char *name;
        int format;
    } rows[] = {
        {nullptr, LDAP_TS_LOCAL},   {"Local", LDAP_TS_LOCAL},
        {"DEFAULT", LDAP_TS_LOCAL}, {"x", LDAP_TS_LOCAL},
        {"", LDAP_TS_LOCAL},        {"epoch", LDAP_TS_EPOCH},
        {"gt", LDAP_TS_GT},         {"GENERALIZEDTIME", LDAP_TS_GT},
        {"General", LDAP_TS_GT},    {"Genera", LDAP_TS_LOCAL},
        {"GTX", LDAP_TS_LOCAL},     {"Utc", LDAP_TS_UTC},
        {"audit", LDAP_TS_AUDIT},   {"LEGACY", LDAP_TS_LEGACY},
        {"Epochs", LDAP_TS_LOCAL},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name ? row.name : "(null)");
        EXPECT_EQ(ldap_timestamp_format_from_name(row.name), row.format);
    }
}

namespace {

// Frame line of 59 characters: a corner, 57 dashes and a corner. The dump lines share this width,
// and the test checks its own expectations against it.
const std::string kSep = "+" + std::string(57, '-') + "+";

// "|" + 57 characters + "|" with `text` at `pos` (frame positions).
std::string framed(int pos, const std::string &text) {
    // Position 0 is the left bar, so the text area runs from 1 to 57. The replacement keeps the
    // line at 59 characters only while the text fits inside that area; longer titles are built
    // separately.
    std::string line = "|" + std::string(57, ' ') + "|";
    line.replace(pos, text.size(), text);
    return line;
}

// Builds the column header for a dump at this address. Only the low 32 bits appear, as eight
// upper-case hex digits, which keeps the line at 59 characters on 64-bit systems. The address must
// come from the process that dumps, which holds because the child builds the rows again itself.
std::string header(const void *addr, const char *len_hex) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(addr)));
    return std::string("|OSet| Address = ") + hex + "  Length = " + len_hex + " |     ASCII      |";
}

}  // namespace

TEST(TraceDump, FramedTables) {
    // The last bytes probe the text column: 0x20 and 0x7E appear as themselves, while 0x5E, 0x7F
    // and 0x00 are expected as dots. Twenty bytes also give one full line of 16 and a second line
    // with 4, padded with blanks in both columns.
    static const unsigned char data20[20] = {'A', 'B', 'C', 'D', 'E', 'F',  'G',  'H',  'I',  'J',
                                             'K', 'L', 'M', 'N', 'O', 0x5E, 0x20, 0x7E, 0x7F, 0x00};
    static const unsigned char data32[32] = {0};
    const std::string long_title(70, 'x');
    struct Row {
        const char *name;
        const void *addr;
        // Narrowed to 16 bits at the call. Zero and negative lengths give no data lines, just the
        // header between frame lines. A length of -7 is expected to show as FFFF, not as its own
        // bit pattern FFF9.
        int len;
        const char *title;
        std::vector<std::string> body;  // lines after the title block
    } rows[] = {
        {"20 bytes with title",
         data20,
         20,
         "PDU",
         {header(data20, "0014"), kSep, "|0000|41424344 45464748 494A4B4C 4D4E4F5E|ABCDEFGHIJKLMNO.|",
          "|0010|207E7F00" + std::string(27, ' ') + "| ~.." + std::string(12, ' ') + "|", kSep}},
        {"32 bytes, two full lines",
         data32,
         32,
         nullptr,
         {header(data32, "0020"), kSep, "|0000|00000000 00000000 00000000 00000000|................|",
          "|0010|00000000 00000000 00000000 00000000|................|", kSep}},
        {"zero length", data20, 0, "", {header(data20, "0000"), kSep, kSep}},
        {"negative length", data20, -7, nullptr, {header(data20, "FFFF"), kSep, kSep}},
        {"long title",
         data20,
         1,
         long_title.c_str(),
         {header(data20, "0001"), kSep, "|0000|41" + std::string(33, ' ') + "|A" + std::string(15, ' ') + "|", kSep}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto check = [&row, &long_title]() -> std::string {
            // The dump needs only an open stream, not a trace level.
            std::string text = run_traced({{"LDAP_DEBUG", "0"}}, [&row] {
                ldap_hex_dump(row.addr, static_cast<std::int16_t>(row.len), row.title);
            });
            std::vector<std::string> want = {kSep};
            if (row.title != nullptr && row.title[0] != '\0') {
                // Compares pointers, not text: the row holds the very pointer taken from
                // long_title, which is not modified in between. This title of 70 characters is cut
                // to the 57 that fit, without centring.
                if (row.title == long_title.c_str())
                    want.push_back("|" + long_title.substr(0, 57) + "|");
                else
                    want.push_back(framed(28, row.title));  // (57 - 3) / 2 + 1
                want.push_back(kSep);
            }
            want.insert(want.end(), row.body.begin(), row.body.end());
            std::vector<std::string> lines = split_lines(text);
            // Dump lines carry the thread tag, a colon and a tab, with no timestamp, although this
            // run does not set LDAP_DEBUG_TIME.
            std::string prefix = thread_tag() + ":\t";
            std::string why;
            if (lines.size() != want.size()) why += "line count " + std::to_string(lines.size()) + "\n";
            // Walks only as far as both lists reach, so a wrong line count is reported together
            // with the first differing lines instead of reading past the end.
            for (std::size_t i = 0; i < lines.size() && i < want.size(); ++i) {
                // Guards the expectations themselves: a miscounted blank in a row is reported as
                // such and not blamed on the dump.
                if (want[i].size() != 59) why += "bad expectation " + std::to_string(i) + "\n";
                if (lines[i] != prefix + want[i])
                    why += "line " + std::to_string(i) + ": [" + lines[i] + "]\n  want [" + prefix + want[i] + "]\n";
            }
            return why;
        };
        EXPECT_IN_FRESH_PROCESS(check);
    }
}

// With a destination that cannot be opened (or an empty name) nothing is
// written anywhere, whatever the mask says.
TEST(TraceStream, UnopenableDestinationIsSilent) {
    const char *destinations[] = {"/nonexistent-dir/zyl/trace.log", ""};
    for (const char *dest : destinations) {
        SCOPED_TRACE(std::string("LDAP_DEBUG_FILE=\"") + dest + "\"");
        auto check = [dest]() -> std::string {
            std::string out = trace_child::temp_path("stdout");
            std::string err = trace_child::temp_path("stderr");
            // Both standard streams go to files so that a fallback to either of them would be
            // caught. This has to happen before the trace starts.
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) return "freopen";
            // All levels are on, so the missing stream is the one thing left that can keep the
            // print and the dump silent.
            setenv("LDAP_DEBUG", "-1", 1);
            setenv("LDAP_DEBUG_FILE", dest, 1);
            ldap_trace_start();
            bool on = ldap_trace_level_on(LDAP_TRC_FLOW);
            ldap_trace_print(LDAP_TRC_WARN, "warning line\n");
            unsigned char byte = 1;
            ldap_hex_dump(&byte, 1, "t");
            // Output redirected to a file is normally held in the stdio buffer; without these
            // flushes, stray text could still be there when the files are read and the check would
            // pass wrongly.
            std::fflush(stdout);
            std::fflush(stderr);
            std::string written = trace_child::slurp(out) + trace_child::slurp(err);
            unlink(out.c_str());
            unlink(err.c_str());
            if (on) return "level reported on without a stream";
            if (!written.empty()) return "written: " + written;
            return "";
        };
        EXPECT_IN_FRESH_PROCESS(check);
    }
}

// "stdout" and "stderr" select the standard streams; a new destination
// closes the previous file, and later lines go to the new one only.
TEST(TraceStream, StandardStreamsAndRedirection) {
    // Moves one trace through three destinations and then none. run_traced reads the first file
    // after the actions have ended, so it would also reveal lines that went there after the
    // switch.
    auto check = []() -> std::string {
        std::string out = trace_child::temp_path("stdout");
        if (!std::freopen(out.c_str(), "w", stdout)) return "freopen";
        std::string second = trace_child::temp_path("second");
        std::string first = run_traced({{"LDAP_DEBUG", "1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&second] {
            ldap_trace_print(LDAP_TRC_FLOW, "to first\n");
            // Aborting ends the child by a signal, which does not count as exit code 0, so a
            // failed switch fails the test without passing a text out of the lambda.
            if (ldap_trace_set_file(second.c_str()) != 0) std::abort();
            ldap_trace_print(LDAP_TRC_FLOW, "to second\n");
            if (ldap_trace_set_file("stdout") != 0) std::abort();
            ldap_trace_print(LDAP_TRC_FLOW, "to stdout\n");
        });
        std::fflush(stdout);
        std::string tag = thread_tag();
        std::string why;
        if (first != tag + " to first\n") why += "first: " + first + "\n";
        if (trace_child::slurp(second) != tag + " to second\n") why += "second: " + trace_child::slurp(second) + "\n";
        if (trace_child::slurp(out) != tag + " to stdout\n") why += "stdout: " + trace_child::slurp(out) + "\n";
        // A null name returns -1 and leaves no stream open, so the flow level must then read as
        // off although the mask still has it. This comes after the flush and has no part in the
        // texts compared above.
        if (ldap_trace_set_file(nullptr) != -1 || ldap_trace_level_on(LDAP_TRC_FLOW)) why += "stream kept\n";
        unlink(second.c_str());
        unlink(out.c_str());
        return why;
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

TEST(TraceStream, KeepsErrno) {
    auto check = []() -> std::string {
        std::string why;
        // A different errno value is planted right before each call, so a value left by the
        // previous step cannot pass for a preserved one. The returned trace is ignored; only the
        // notes gathered in why decide.
        run_traced({{"LDAP_DEBUG", "-1"}, {"PLOX_TIMESTAMP_FORMAT", "Audit"}}, [&why] {
            unsigned char byte = 0;
            errno = EADDRINUSE;
            ldap_trace_print(LDAP_TRC_ERR, "failed: %s\n", "x");
            if (errno != EADDRINUSE) why += "print changed errno\n";
            errno = ECONNRESET;
            ldap_hex_dump(&byte, 1, "one");
            if (errno != ECONNRESET) why += "dump changed errno\n";
            errno = ENOENT;
            ldap_trace_start();
            if (errno != ENOENT) why += "start changed errno\n";
        });
        return why;
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// Lines and dumps from several threads come out whole: each line belongs to
// one writer and dumps are not interleaved with other lines.
TEST(TraceStream, ConcurrentWritersKeepLinesWhole) {
    auto check = []() -> std::string {
        constexpr int kThreads = 6;
        constexpr int kLines = 150;
        std::string text = run_traced({{"LDAP_DEBUG", "1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [] {
            pthread_t threads[kThreads];
            for (auto &t : threads) {
                // The thread function has no captures because pthread_create needs a plain
                // function pointer. It can still use kLines, which is a compile-time constant.
                pthread_create(
                    &t, nullptr,
                    [](void *) -> void * {
                        unsigned char buf[40];
                        std::memset(buf, 'z', sizeof buf);
                        for (int i = 0; i < kLines; ++i) {
                            ldap_trace_print(LDAP_TRC_FLOW, "worker line %d %s\n", i, "abcdefghijklmnopqrstuvwxyz");
                            if (i % 50 == 0) ldap_hex_dump(buf, sizeof buf, "chunk");
                        }
                        return nullptr;
                    },
                    nullptr);
            }
            // Waits for every writer before run_traced reads the file; otherwise the counts below
            // could miss lines still to come.
            for (auto &t : threads) pthread_join(t, nullptr);
        });
        std::regex line_re(R"(T-?\d+ worker line \d+ abcdefghijklmnopqrstuvwxyz)");
        std::regex dump_re(R"(T-?\d+:\t[|+].{57}[|+])");
        int plain = 0;
        std::vector<std::string> lines = split_lines(text);
        // Each line is either a whole worker line or the start of a dump. A 40-byte dump has three
        // data lines (16, 16 and 8 bytes), one title line, one header and four frame lines, which
        // makes the nine.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (std::regex_match(lines[i], line_re)) {
                ++plain;
                continue;
            }
            // A titled 40-byte dump is 9 lines from one thread in a row.
            if (i + 9 > lines.size()) return "cut dump at " + std::to_string(i);
            // The tag ends before the colon, and the comparison below includes the colon, so T12
            // is not taken for the start of T123.
            std::string tid = lines[i].substr(0, lines[i].find(':'));
            for (std::size_t k = i; k < i + 9; ++k)
                if (!std::regex_match(lines[k], dump_re) || lines[k].compare(0, tid.size() + 1, tid + ":") != 0)
                    return "broken line " + std::to_string(k) + ": " + lines[k];
            // Skips the other eight lines of the dump; the loop's own increment adds the ninth.
            i += 8;
        }
        // Dumps are checked for wholeness, and plain lines also for number: 6 threads times 150
        // lines must give 900, so a lost line is noticed too.
        if (plain != kThreads * kLines) return "plain lines: " + std::to_string(plain);
        return "";
    };
    EXPECT_IN_FRESH_PROCESS(check);
}
