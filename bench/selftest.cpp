// Checks of the benchmark's own wire helpers and statistics: the canned
// server frames requests with these, and the report rests on the medians.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bench_data.h"
#include "ldap_wire.h"
#include "stats.h"

namespace {

// The pointer borrows the string's buffer, so it is valid only while that string lives unchanged.
// The data may hold NUL bytes, which is why callers pass the size separately.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The rows sit on the edges where the sign bit forces another octet: 127 fits in 7f, but 128 needs
// a leading 00 because 80 alone reads as -128. Likewise -129 takes two octets, ff 7f.
TEST(BenchWire, IntegerContentsAreMinimalTwosComplement) {
    struct Row {
        int32_t v;
        // Expected values containing a zero byte are built with an explicit count, since a plain
        // literal would stop at the first NUL.
        std::string want;
    } rows[] = {{0, std::string(1, '\0')},
                {127, "\x7f"},
                {128, std::string("\x00\x80", 2)},
                {-1, "\xff"},
                {-128, "\x80"},
                {-129, "\xff\x7f"},
                {256, std::string("\x01\x00", 2)},
                {0x7fffffff, "\x7f\xff\xff\xff"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.v);
        EXPECT_EQ(wire::int_contents(r.v), r.want);
    }
}

// Lengths up to 127 take one octet. Above that, the first octet is 0x80 plus the number of
// big-endian length octets that follow: 70000 is 0x011170, giving 83 01 11 70.
TEST(BenchWire, LengthForms) {
    struct Row {
        size_t len;
        std::string want;
    } rows[] = {{0, std::string(1, '\0')},
                {127, "\x7f"},
                {128, "\x81\x80"},
                {255, "\x81\xff"},
                {256, std::string("\x82\x01\x00", 3)},
                {70000, std::string("\x83\x01\x11\x70", 4)}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        std::string out;
        wire::put_length(out, r.len);
        EXPECT_EQ(out, r.want);
    }
}

// A complete message must be recognised with more data behind it, and any shorter cut of it must
// ask for more rather than be refused.
TEST(BenchWire, SearchRequestFramesAndEveryPrefixNeedsMore) {
    // The ids vary the encoded width: 200 needs two octets because of its sign bit, 70000 needs
    // three, and -5 checks sign extension.
    for (int32_t id : {1, 2, 200, 70000, -5}) {
        for (int scope : {0, 2}) {
            SCOPED_TRACE("msgid " + std::to_string(id) + " scope " + std::to_string(scope));
            std::string pdu = wire::search_request(id, bench::kPeopleBase, scope);
            std::string two = pdu + wire::envelope(id + 1, wire::tlv(0x42, ""));
            wire::Request req;
            ASSERT_EQ(wire::parse_request(bytes(two), two.size(), &req), wire::Frame::kComplete);
            // The size covers the first message only, not the whole buffer, so the start of the
            // next message can be found from it.
            EXPECT_EQ(req.size, pdu.size());
            EXPECT_EQ(req.msgid, id);
            EXPECT_EQ(req.op, 0x63);
            EXPECT_EQ(req.scope, scope);
            // Starts at zero, so empty input also counts as incomplete.
            for (size_t n = 0; n < pdu.size(); ++n)
                ASSERT_EQ(wire::parse_request(bytes(pdu), n, &req), wire::Frame::kNeedMore) << n;
        }
    }
}

// Where the outer length is acceptable, the outer message is fully present, so more input could
// not repair it. The rows with five length octets or an excessive length carry no body: they must
// be refused from the header alone, without waiting for the rest.
TEST(BenchWire, MalformedRequestsAreRefused) {
    const std::string ok_id = wire::integer(3);
    struct Row {
        const char *name;
        std::string pdu;
    } rows[] = {
        {"not a sequence", wire::tlv(0x31, ok_id + wire::tlv(0x42, ""))},
        {"indefinite length", std::string("\x30\x80\x02\x01\x01\x42\x00\x00\x00", 9)},
        {"five length octets", std::string("\x30\x85\x00\x00\x00\x00\x05", 7)},
        {"length above the limit", std::string("\x30\x84\x7f\xff\xff\xff", 6)},
        {"empty message id", wire::tlv(0x30, wire::tlv(0x02, "") + wire::tlv(0x42, ""))},
        {"five-byte message id", wire::tlv(0x30, wire::tlv(0x02, "\x01\x02\x03\x04\x05") + wire::tlv(0x42, ""))},
        {"message id not an integer", wire::tlv(0x30, wire::octets("1") + wire::tlv(0x42, ""))},
        {"no operation", wire::tlv(0x30, ok_id)},
        {"operation longer than the message", wire::tlv(0x30, ok_id + std::string("\x63\x10", 2))},
        {"search without scope", wire::tlv(0x30, ok_id + wire::tlv(0x63, wire::octets("o=x")))},
        {"search with a two-byte scope",
         wire::tlv(0x30, ok_id + wire::tlv(0x63, wire::octets("o=x") + wire::tlv(0x0A, "\x00\x02")))},
        {"base longer than the search", wire::tlv(0x30, ok_id + wire::tlv(0x63, std::string("\x04\x20o=x", 5)))},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        wire::Request req;
        EXPECT_EQ(wire::parse_request(bytes(r.pdu), r.pdu.size(), &req), wire::Frame::kMalformed);
    }
}

// An even count averages the middle two, so 1, 2, 3, 4 gives 2.5. The ratios divide first by
// second, pair by pair: 2/1, 6/2 and 9/3 remain, and the median of 2, 3, 3 is 3. With nothing
// usable the result is empty, not zero.
TEST(BenchStats, MediansOfRunsAndOfPairwiseRatios) {
    const double nan = std::nan("");
    EXPECT_FALSE(bench::median({}).has_value());
    EXPECT_EQ(*bench::median({3, 1, 2}), 2);
    EXPECT_EQ(*bench::median({4, 1, 3, 2}), 2.5);
    // Pairs with a failed run or a zero rival figure do not count.
    EXPECT_EQ(*bench::median_ratio({2, 6, nan, 9, 5}, {1, 2, 4, 3, 0}), 3);
    EXPECT_FALSE(bench::median_ratio({nan}, {1}).has_value());
    EXPECT_EQ(bench::completed({1, nan, 2}), (std::vector<double>{1, 2}));
}

TEST(BenchData, LdifHoldsEveryEntryWithTenAttributesOfTwoValues) {
    std::string ldif = bench::tree_ldif(3);
    size_t dns = 0, lines = 0;
    // Stepping one past each match keeps find from returning the same newline forever.
    for (size_t pos = 0; (pos = ldif.find('\n', pos)) != std::string::npos; ++pos) ++lines;
    for (size_t pos = 0; (pos = ldif.find("dn: uid=user", pos)) != std::string::npos; ++pos) ++dns;
    EXPECT_EQ(dns, 3u);
    EXPECT_NE(ldif.find("dn: " + bench::entry_dn(2) + "\n"), std::string::npos);
    // Two header entries (5 + 3 lines + blank each), then per entry: dn, 20 values, password, blank.
    EXPECT_EQ(lines, 6u + 4u + 3u * (1 + bench::kAttrs * bench::kValues + 1 + 1));
}

}  // namespace
