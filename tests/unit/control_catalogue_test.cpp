// The control catalogue: every builder byte for byte, the argument checks,
// response parsers on well-formed and malformed values (a malformed value is
// 84 and leaves the caller's outputs alone), the request values of the
// directory-specific extended requests and merging control lists.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ber_test_util.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "offline_handle.h"

namespace {

using ber_test::hex;
using ber_test::to_hex;

// The value is read by its length, so zero bytes inside it are kept. The value pointer must not be
// null; the rows without a value are checked separately.
std::string value_hex(const LDAPControl *c) {
    return to_hex(std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len));
}

// Parses the hex text and prints it again, so an expected value may be written with any spacing
// hex accepts and still compares equal to the output of to_hex.
std::string canon(const char *h) { return to_hex(hex(h)); }

// Lets a smart pointer release a control with the library's own function, even when a failed
// ASSERT leaves the test early.
struct CtrlFree {
    void operator()(LDAPControl *c) const { ldap_control_free(c); }
};
using Ctrl = std::unique_ptr<LDAPControl, CtrlFree>;

class Catalogue : public OfflineHandleTest {};

// Two length styles appear in the expected values and must be kept: most structures use a
// four-octet length (84 00 00 00 nn) even for short contents, while the paged control uses the
// shortest form (30 05). Both are valid BER, but a byte comparison tells them apart.
TEST_F(Catalogue, BuildersEncodeByteForByte) {
    // The sizes pick different length encodings in the paged control: 200 needs one extra octet
    // (81 C8) and 300 needs two (82 01 2C).
    std::string long_cookie(200, '\x5A');
    std::string longer_cookie(300, '\x01');
    // These structures point into the strings above, so the strings must not change or go away
    // before the rows have run.
    berval lc{200, long_cookie.data()}, lc300{300, longer_cookie.data()};
    // A null pointer with length 0 is a valid empty cookie, in contrast to a positive length
    // without bytes, which is refused.
    berval empty_cookie{0, nullptr}, m{1, const_cast<char *>("m")}, ctx{2, const_cast<char *>("ab")};
    char cn[] = "cn", sn[] = "sn", rule[] = "2.5.13.3", a[] = "a", b[] = "b", x[] = "x";
    // The last field reverses the order. The value 5 in k_rev checks that any non-zero number is
    // encoded as FF and not copied as it stands.
    LDAPSortKey k_cn{cn, nullptr, 0}, k_sn{sn, rule, 1}, k_rev{cn, nullptr, 5};
    char *ab[] = {a, b, nullptr}, *xs[] = {x, nullptr};
    // Before, after, offset and count are 2, 3, 10 and 0. With no assertion value set, the
    // position is sent as an offset and count pair.
    LDAPVLVInfo by_offset{1, 2, 3, 10, 0, nullptr, nullptr, nullptr};
    // The sixth field points to an assertion value, which makes the builder send that value
    // instead of offset and count.
    LDAPVLVInfo by_value{1, 2, 3, 0, 0, &m, &ctx, nullptr};
    LDAPVLVInfo offset_ctx{1, 0, 0, 1, 77, nullptr, &ctx, nullptr};

    // build is a function and not a ready control, so each control is created inside its own trace
    // scope and a failure names its row. The lambdas capture by reference and run while the locals
    // above are alive.
    struct Row {
        const char *name;
        std::function<LDAPControl *()> build;
        const char *oid;
        int critical;
        std::string value;  // hex; "none" for a control without value
    } rows[] = {
        {"VLV by offset",
         [&] {
             // The outer length 12 hex is 18: two 3-byte integers for before and after, then a
             // tagged group of 6 header and 6 content bytes holding 0A (10) and 00.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_vlv_control(ld_, &by_offset, &c), 0);
             return c;
         },
         LDAP_CONTROL_VLV_REQUEST, 1, canon("30 84 00 00 00 12 02 01 02 02 01 03 A0 84 00 00 00 06 02 01 0A 02 01 00")},
        {"VLV by assertion value with context",
         [&] {
             // The value form uses tag 81 where the offset form uses A0. Length 0D is 3 + 3 + 3
             // for "m" + 4 for the context "ab".
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_vlv_control(ld_, &by_value, &c), 0);
             return c;
         },
         LDAP_CONTROL_VLV_REQUEST, 1, canon("30 84 00 00 00 0D 02 01 02 02 01 03 81 01 6D 04 02 61 62")},
        {"VLV by offset with context",
         [&] {
             // The context follows the offset group. The count 77 appears as 4D, and the length 16
             // hex is 3 + 3 + 12 + 4 = 22.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_vlv_control(ld_, &offset_ctx, &c), 0);
             return c;
         },
         LDAP_CONTROL_VLV_REQUEST, 1,
         canon("30 84 00 00 00 16 02 01 00 02 01 00 A0 84 00 00 00 06 02 01 01 02 01 4D 04 02 61 62")},
        {"sort, one key",
         [&] {
             // Each key is a SEQUENCE inside the outer one: 4 bytes for "cn", plus a 6-byte
             // header, gives the outer length 0A.
             LDAPSortKey *keys[] = {&k_cn, nullptr};
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_sort_control(ld_, keys, 'T', &c), 0);
             return c;
         },
         LDAP_CONTROL_SORT_REQUEST, 1, canon("30 84 00 00 00 0A 30 84 00 00 00 04 04 02 63 6E")},
        {"sort, ordering rule and reverse, then a reversed key",
         [&] {
             // The rule goes under tag 80 and the reverse flag under 81; a part that is not set is
             // left out. The first key has 4 + 10 + 3 = 17 bytes (11 hex), the second 4 + 3 = 7,
             // and with two 6-byte headers the total is 36 (24 hex).
             LDAPSortKey *keys[] = {&k_sn, &k_rev, nullptr};
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_sort_control(ld_, keys, 'F', &c), 0);
             return c;
         },
         LDAP_CONTROL_SORT_REQUEST, 0,
         canon("30 84 00 00 00 24 30 84 00 00 00 11 04 02 73 6E 80 08 32 2E 35 2E 31 33 2E 33 81 01 FF"
               " 30 84 00 00 00 07 04 02 63 6E 81 01 FF")},
        {"paged, no cookie",
         [&] {
             // A null cookie is not omitted but sent as an empty string, 04 00, because the
             // response and request share a fixed two-field layout.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_page_control(ld_, 4, nullptr, 'T', &c), 0);
             return c;
         },
         LDAP_CONTROL_PAGED_RESULTS, 1, canon("30 05 02 01 04 04 00")},
        {"paged, empty cookie, size 128",
         [&] {
             // 128 is 80 hex, whose top bit would make it negative in one byte, so a zero byte
             // goes in front: 02 02 00 80.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_page_control(ld_, 128, &empty_cookie, 'F', &c), 0);
             return c;
         },
         LDAP_CONTROL_PAGED_RESULTS, 0, canon("30 06 02 02 00 80 04 00")},
        {"paged, 200-byte cookie",
         [&] {
             // The criticality argument here is the character T or not. The number 1 is not T, so
             // the control comes out as not critical.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_page_control(ld_, 0, &lc, 1, &c), 0);
             return c;
         },
         LDAP_CONTROL_PAGED_RESULTS, 0, canon("30 81 CE 02 01 00 04 81 C8") + " " + to_hex(long_cookie)},
        {"paged, 300-byte cookie, size 70000",
         [&] {
             // 70000 is 01 11 70 in three bytes. The total 01 35 is 309: 5 for the integer, 4 for
             // the cookie's header and 300 for the cookie.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_page_control(ld_, 70000, &lc300, 'T', &c), 0);
             return c;
         },
         LDAP_CONTROL_PAGED_RESULTS, 1, canon("30 82 01 35 02 03 01 11 70 04 82 01 2C") + " " + to_hex(longer_cookie)},
        {"assertion",
         [&] {
             // The filter is sent in its BER form and not as text: A3 marks an equality match,
             // with the type and the value as two strings.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_assertion_control(ld_, "(cn=a)", 1, &c), 0);
             return c;
         },
         LDAP_CONTROL_ASSERTION, 1, canon("A3 84 00 00 00 07 04 02 63 6E 04 01 61")},
        {"assertion, bytes not translated",
         [&] {
             // A filter without parentheses is accepted too, and the byte E9 passes through
             // unchanged instead of being converted to another character set.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_assertion_control(ld_, "cn=\xE9", 0, &c), 0);
             return c;
         },
         LDAP_CONTROL_ASSERTION, 0, canon("A3 84 00 00 00 07 04 02 63 6E 04 01 E9")},
        {"persistent search",
         [&] {
             // 15 has the bits 1, 2, 4 and 8 set. The two yes-or-no arguments are sent as INTEGERs
             // 01 and 00; the final 1 sets criticality and is not part of the value.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_persistentsearch_control(ld_, 15, 1, 0, 1, &c), 0);
             return c;
         },
         LDAP_CONTROL_PERSISTENT_SEARCH, 1, canon("30 84 00 00 00 09 02 01 0F 02 01 01 02 01 00")},
        {"limit number of values",
         [&] {
             // Here the flag is a real BOOLEAN, 01 01 FF, unlike the integers of the persistent
             // search. 100 appears as 64.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_limit_num_values_control(ld_, 5, 100, 1, 0, &c), 0);
             return c;
         },
         LDAP_CONTROL_LIMIT_NUM_VALUES, 0, canon("30 84 00 00 00 09 02 01 05 02 01 64 01 01 FF")},
        {"no value, critical above 0",
         [&] {
             // Any number above 0 is stored as 1, so the critical field holds 0 or 1 whatever the
             // caller passed.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_novalue_control(ld_, LDAP_CONTROL_NOVALUE_25, 2, &c), 0);
             return c;
         },
         LDAP_CONTROL_NOVALUE_25, 1, "none"},
        {"no value, -1 is not critical",
         [&] {
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_novalue_control(ld_, LDAP_CONTROL_NOVALUE_33, -1, &c), 0);
             return c;
         },
         LDAP_CONTROL_NOVALUE_33, 0, "none"},
        {"group from a value",
         [&] {
             // The bytes become the control value as they are, without a BER wrapper, while the
             // list builder in the next row encodes its names.
             berval v{3, const_cast<char *>("xyz")};
             return ldap_create_group_control(&v);
         },
         LDAP_CONTROL_GROUP, 1, canon("78 79 7A")},
        {"group from a list", [&] { return ldap_create_group_control_from_list(1, ab); }, LDAP_CONTROL_GROUP, 1,
         canon("30 84 00 00 00 0F 0A 01 01 30 84 00 00 00 06 04 01 61 04 01 62")},
        {"chaining audit", [&] { return ldap_create_chaining_audit_control(xs, "y", 0); }, LDAP_CONTROL_CHAINING_AUDIT,
         0, canon("30 84 00 00 00 0C 30 84 00 00 00 03 04 01 78 04 01 79")},
        {"transaction", [&] { return ldap_create_transaction_control("tx1"); }, LDAP_CONTROL_TRANSACTION, 1,
         canon("74 78 31")},
        {"proxied authorization",
         [&] {
             // The default form is the bare text with "dn:" put in front, again without a BER
             // header; the other encoding is covered by the next test.
             LDAPControl *c = nullptr;
             EXPECT_EQ(ldap_create_proxyauth_control(ld_, "cn=a", 1, &c), 0);
             return c;
         },
         LDAP_CONTROL_PROXIED_AUTH, 1, to_hex(std::string("dn:cn=a"))},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The smart pointer takes the control at once, so the failing checks below cannot leak it.
        Ctrl c(r.build());
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->ldctl_oid, r.oid);
        EXPECT_EQ(c->ldctl_iscritical, r.critical);
        // A control without a value needs a null pointer as well as length 0; an empty but present
        // value is something else to a parser.
        if (r.value == "none") {
            EXPECT_EQ(c->ldctl_value.bv_val, nullptr);
            EXPECT_EQ(c->ldctl_value.bv_len, 0u);
        } else {
            ASSERT_NE(c->ldctl_value.bv_val, nullptr);
            EXPECT_EQ(value_hex(c.get()), r.value);
            // The buffer is one byte longer than bv_len says and ends in a zero, so text values
            // can be read as C strings.
            EXPECT_EQ(c->ldctl_value.bv_val[c->ldctl_value.bv_len], '\0');
        }
    }
}

// The variable switches the control value to a SEQUENCE with one string inside. "DN:cn=a" has 7
// bytes, plus a 2-byte header makes 9, and the prefix is not added twice.
TEST_F(Catalogue, ProxiedAuthorizationEncodingChoice) {
    setenv("USE_JAVA_PROXIED_AUTH_CONTROL_ENCODING", "YES", 1);
    LDAPControl *c = nullptr;
    EXPECT_EQ(ldap_create_proxyauth_control(ld_, "DN:cn=a", 0, &c), 0);
    // Unset before anything is asserted, because an early return would otherwise leave the
    // variable set for the tests that run after this one.
    unsetenv("USE_JAVA_PROXIED_AUTH_CONTROL_ENCODING");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(value_hex(c), canon("30 84 00 00 00 09 04 07 44 4E 3A 63 6E 3D 61"));
    EXPECT_EQ(c->ldctl_iscritical, 0);
    ldap_control_free(c);

    // The prefix is recognised in any case and kept as written. "dn" without its colon is not a
    // prefix, so it becomes "dn:dn", and an empty DN becomes "dn:".
    struct Row {
        const char *dn, *want;
    } rows[] = {{"DN:cn=a", "DN:cn=a"}, {"dN:x", "dN:x"}, {"cn=a", "dn:cn=a"}, {"", "dn:"}, {"dn", "dn:dn"}};
    for (const Row &r : rows) {
        char *out = nullptr;
        ASSERT_EQ(ldap_proxy_dn_prefix(&out, r.dn), 0);
        EXPECT_STREQ(out, r.want);
        // Even when no prefix is added the result is a new string, so the caller can free it in
        // each case without touching the input.
        EXPECT_NE(out, r.dn);
        ldap_memfree(out);
    }
    char *out = nullptr;
    EXPECT_EQ(ldap_proxy_dn_prefix(&out, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_proxy_dn_prefix(nullptr, "cn=a"), LDAP_PARAM_ERROR);
}

// One shared output pointer runs through all the rows, so a builder that writes to it before
// checking its arguments is caught at its own row.
TEST_F(Catalogue, BuilderArgumentChecks) {
    // The marker address is compared and never read. It differs from null, so a builder that
    // merely cleared the output on failure would fail too.
    LDAPControl *sentinel = reinterpret_cast<LDAPControl *>(0x1);
    LDAPControl *c = sentinel;
    // The offset is 0 and no assertion value is given, so the request names no position. The count
    // of 10 does not make up for that.
    LDAPVLVInfo offset0{1, 0, 0, 0, 10, nullptr, nullptr, nullptr};
    LDAPSortKey no_type{nullptr, nullptr, 0};
    LDAPSortKey *bad_keys[] = {&no_type, nullptr};
    berval broken{5, nullptr};
    // Code 89 is LDAP_PARAM_ERROR and 87 is LDAP_FILTER_ERROR: a missing filter is a bad argument,
    // an unparsable one has a code of its own. Change types 3 is refused here, whereas the builder
    // test passes 15.
    struct Row {
        const char *name;
        std::function<int()> call;
        int rc;
    } rows[] = {
        {"vlv without handle", [&] { return ldap_create_vlv_control(nullptr, &offset0, &c); }, 89},
        {"vlv without info", [&] { return ldap_create_vlv_control(ld_, nullptr, &c); }, 89},
        {"vlv without out", [&] { return ldap_create_vlv_control(ld_, &offset0, nullptr); }, 89},
        {"vlv offset 0 without a value", [&] { return ldap_create_vlv_control(ld_, &offset0, &c); }, 89},
        {"sort without keys", [&] { return ldap_create_sort_control(ld_, nullptr, 'T', &c); }, 89},
        {"sort key without type", [&] { return ldap_create_sort_control(ld_, bad_keys, 'T', &c); }, 89},
        {"page without handle", [&] { return ldap_create_page_control(nullptr, 1, nullptr, 'T', &c); }, 89},
        {"page without out", [&] { return ldap_create_page_control(ld_, 1, nullptr, 'T', nullptr); }, 89},
        {"page cookie without bytes", [&] { return ldap_create_page_control(ld_, 1, &broken, 'T', &c); }, 89},
        {"assertion without filter", [&] { return ldap_create_assertion_control(ld_, nullptr, 1, &c); }, 89},
        {"assertion with a bad filter", [&] { return ldap_create_assertion_control(ld_, "(cn=a", 1, &c); }, 87},
        {"persistent change types 3", [&] { return ldap_create_persistentsearch_control(ld_, 3, 0, 0, 0, &c); }, 89},
        {"persistent change types 0", [&] { return ldap_create_persistentsearch_control(ld_, 0, 0, 0, 0, &c); }, 89},
        {"persistent changes-only 2", [&] { return ldap_create_persistentsearch_control(ld_, 1, 2, 0, 0, &c); }, 89},
        {"limit negative", [&] { return ldap_create_limit_num_values_control(ld_, 1, -1, 0, 0, &c); }, 89},
        {"limit without handle", [&] { return ldap_create_limit_num_values_control(nullptr, 1, 1, 0, 0, &c); }, 89},
        {"no-value without out", [&] { return ldap_create_novalue_control(ld_, LDAP_CONTROL_NOVALUE_26, 1, nullptr); },
         89},
        {"proxy without DN", [&] { return ldap_create_proxyauth_control(ld_, nullptr, 1, &c); }, 89},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.call(), r.rc);
        EXPECT_EQ(c, sentinel);  // nothing handed out
    }
    // These builders return the control directly and have no error code, so null is their only way
    // to report a bad argument.
    berval nobytes{2, nullptr};
    EXPECT_EQ(ldap_create_group_control(nullptr), nullptr);
    EXPECT_EQ(ldap_create_group_control(&nobytes), nullptr);
    EXPECT_EQ(ldap_create_group_control_from_list(2, nullptr), nullptr);
    EXPECT_EQ(ldap_create_chaining_audit_control(nullptr, "y", 0), nullptr);
    char *list[] = {nullptr};
    EXPECT_EQ(ldap_create_chaining_audit_control(list, nullptr, 0), nullptr);
    EXPECT_EQ(ldap_create_transaction_control(nullptr), nullptr);
}

// The sort builder also leaves its outcome in the thread's error record.
TEST_F(Catalogue, SortRecordsItsOutcome) {
    // The failing call comes first on purpose: the successful call after it must overwrite the
    // recorded error with 0.
    char cn[] = "cn";
    LDAPSortKey key{cn, nullptr, 0};
    LDAPSortKey *keys[] = {&key, nullptr};
    LDAPControl *c = nullptr;
    EXPECT_EQ(ldap_create_sort_control(ld_, nullptr, 'T', &c), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_thread_error_code(ld_), LDAP_PARAM_ERROR);
    // The builder wants the character T, so the number 1 is accepted as an argument but gives a
    // control that is not critical.
    EXPECT_EQ(ldap_create_sort_control(ld_, keys, 1, &c), 0);
    EXPECT_EQ(ldap_get_thread_error_code(ld_), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->ldctl_iscritical, 0);  // only 'T' makes it critical
    ldap_control_free(c);
}

// A response control whose value sits in a buffer of exactly its size, so a
// read past the value is caught by the address sanitizer.
class Response {
  public:
    // An empty value still gets a one-byte buffer, because malloc(0) may return null and a present
    // empty value must differ from a missing one. Passing has_value as false gives the missing
    // kind.
    Response(const char *oid, const std::vector<unsigned char> &value, bool has_value = true) {
        bytes_.reset(static_cast<char *>(std::malloc(value.empty() ? 1 : value.size())));
        if (!value.empty()) std::memcpy(bytes_.get(), value.data(), value.size());
        // The OID is borrowed and not copied, so it must outlive this object; the tests pass
        // constants.
        ctrl_ = LDAPControl{
            const_cast<char *>(oid), {static_cast<unsigned>(value.size()), has_value ? bytes_.get() : nullptr}, 0};
        // A control with another OID comes first, so a parser has to search the list instead of
        // taking its first element.
        list_[0] = &other_;
        list_[1] = &ctrl_;
    }
    // The list points at members of this object, so the object must stay where it is for as long
    // as a parser uses the list.
    LDAPControl **list() { return list_; }

  private:
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    // The parsers do not own the value; it is released together with this object, so results used
    // later must be copies.
    std::unique_ptr<char, Free> bytes_;
    LDAPControl other_{const_cast<char *>("1.2.3.4"), {0, nullptr}, 0};
    LDAPControl ctrl_{};
    // The third slot is never filled and ends the list.
    LDAPControl *list_[3] = {nullptr, nullptr, nullptr};
};

// Malformed values every parser refuses, whatever it reads.
const char *const kMalformedEverywhere[] = {
    "",                               // empty value
    "30",                             // half a header
    "31 03 02 01 00",                 // SET instead of SEQUENCE
    "10 03 02 01 00",                 // SEQUENCE tag without the constructed bit
    "30 80 02 01 00 00 00",           // indefinite length
    "30 85 00 00 00 00 03 02 01 00",  // five length octets
    "30 84 FF FF FF FF 02 01 00",     // length far past the value
    "30 04 02 01 00",                 // length one past the value
    "1F 01 00",                       // high tag number
};

// The good values also cover non-minimal lengths, such as 84 00 00 00 02 for a two-byte cookie,
// and signed integers: 02 01 FF is -1 and 02 02 01 00 is 256. The cookie holding 00 FF is built
// with an explicit length because a plain literal would stop at its zero byte.
TEST_F(Catalogue, PagedResponse) {
    struct Good {
        const char *value;
        int size;
        std::string cookie;
    } good[] = {
        {"30 05 02 01 05 04 00", 5, ""},
        {"30 08 02 01 00 04 03 61 62 63", 0, "abc"},
        {"30 81 0C 02 02 01 00 04 84 00 00 00 02 00 FF", 256, std::string("\0\xFF", 2)},
        {"30 06 02 01 FF 04 01 7A", -1, "z"},
        {"30 09 02 04 7F FF FF FF 04 01 7A", 0x7FFFFFFF, "z"},
    };
    for (const Good &g : good) {
        SCOPED_TRACE(g.value);
        Response r(LDAP_CONTROL_PAGED_RESULTS, hex(g.value));
        // No row expects -7, so this value shows whether the parser wrote to the output.
        int size = -7;
        berval *cookie = nullptr;
        ASSERT_EQ(ldap_parse_page_control(ld_, r.list(), &size, &cookie), 0);
        EXPECT_EQ(size, g.size);
        // An empty cookie is still returned as an allocated structure of length 0, so the caller
        // has to free it as well.
        ASSERT_NE(cookie, nullptr);
        EXPECT_EQ(std::string(cookie->bv_val, cookie->bv_len), g.cookie);
        ber_bvfree(cookie);
    }
    // The shared malformed values come first, followed by those that break the layout of this
    // control in particular.
    std::vector<const char *> bad(std::begin(kMalformedEverywhere), std::end(kMalformedEverywhere));
    // Most of these have a correct outer header and fail inside. In "30 05 02 01 05 04 01" the
    // five content bytes end right where the cookie's one byte should start; in "30 05 02 01 05 04
    // 00 00" one byte is left over.
    for (const char *v : {"30 03 02 01 05",                    // no cookie
                          "30 05 04 00 02 01 05",              // fields swapped
                          "30 05 02 01 05 04 01",              // cookie cut short
                          "30 05 02 00 04 00 00",              // integer without octets
                          "30 09 02 05 01 00 00 00 00 04 00",  // integer of five octets
                          "30 07 02 01 05 04 00 05 00",        // extra field
                          "30 05 02 01 05 04 00 00",           // bytes after the SEQUENCE
                          "30 05 02 01 05 24 00"})             // constructed OCTET STRING
        bad.push_back(v);
    for (const char *v : bad) {
        SCOPED_TRACE(v);
        Response r(LDAP_CONTROL_PAGED_RESULTS, hex(v));
        int size = -7;
        // A parser that cleared or filled its outputs before it had read the whole value would be
        // caught by these markers.
        berval *cookie = reinterpret_cast<berval *>(0x1);
        EXPECT_EQ(ldap_parse_page_control(ld_, r.list(), &size, &cookie), LDAP_DECODING_ERROR);
        EXPECT_EQ(size, -7);
        EXPECT_EQ(cookie, reinterpret_cast<berval *>(0x1));
    }
    // A control that is present without a value is a decoding error, and one that is absent from
    // the list is not found. Null output pointers are allowed in both cases.
    Response no_value(LDAP_CONTROL_PAGED_RESULTS, {}, false);
    EXPECT_EQ(ldap_parse_page_control(ld_, no_value.list(), nullptr, nullptr), LDAP_DECODING_ERROR);
    Response other(LDAP_CONTROL_SORT_RESPONSE, hex("30 03 0A 01 00"));
    EXPECT_EQ(ldap_parse_page_control(ld_, other.list(), nullptr, nullptr), LDAP_CONTROL_NOT_FOUND);
    LDAPControl *empty[] = {nullptr};
    EXPECT_EQ(ldap_parse_page_control(ld_, empty, nullptr, nullptr), LDAP_CONTROL_NOT_FOUND);
    // A null list is a wrong argument, unlike an empty list, which is merely one without the
    // control.
    EXPECT_EQ(ldap_parse_page_control(ld_, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_parse_page_control(nullptr, other.list(), nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(Catalogue, SortAndVlvResponses) {
    // A null attr means that the server named no attribute. Result 10 hex is 16 and 35 hex is 53.
    // The refused rows have a wrong tag, a repeated attribute, a length of 5 with two bytes left,
    // and no result at all.
    struct SortCase {
        const char *value;
        int rc, result;
        const char *attr;
    } sorts[] = {
        {"30 03 0A 01 00", 0, 0, nullptr},
        {"30 07 0A 01 10 80 02 63 6E", 0, 16, "cn"},
        {"30 07 02 01 35 04 02 73 6E", 0, 53, "sn"},  // INTEGER and OCTET STRING accepted too
        {"30 03 04 01 00", 84, 0, nullptr},
        {"30 07 0A 01 10 81 02 63 6E", 84, 0, nullptr},
        {"30 0B 0A 01 10 80 02 63 6E 80 02 63 6E", 84, 0, nullptr},
        {"30 07 0A 01 10 80 05 63 6E", 84, 0, nullptr},
        {"30 00", 84, 0, nullptr},
    };
    for (const SortCase &s : sorts) {
        SCOPED_TRACE(s.value);
        Response r(LDAP_CONTROL_SORT_RESPONSE, hex(s.value));
        int result = -7;
        char *attr = reinterpret_cast<char *>(0x1);
        // Asserted because what follows depends on the outcome: after an unexpected failure the
        // marker pointer would be read as a string and freed.
        ASSERT_EQ(ldap_parse_sort_control(ld_, r.list(), &result, &attr), s.rc);
        if (s.rc != 0) {
            EXPECT_EQ(result, -7);
            EXPECT_EQ(attr, reinterpret_cast<char *>(0x1));
            continue;
        }
        EXPECT_EQ(result, s.result);
        // Success without an attribute must set the output to null, or the caller would go on to
        // free whatever it held before.
        if (s.attr == nullptr) {
            EXPECT_EQ(attr, nullptr);
        } else {
            EXPECT_STREQ(attr, s.attr);
            ldap_memfree(attr);
        }
    }
    // The order is position, count, result and an optional context. A count of 200 needs two
    // bytes, 00 C8, to stay positive. The context carries the plain tag 04; tag 80, a second
    // context, or a position sent as ENUMERATED is refused.
    struct VlvCase {
        const char *value;
        int rc, pos, count, result;
        const char *context;
    } vlvs[] = {
        {"30 09 02 01 05 02 01 64 0A 01 00", 0, 5, 100, 0, nullptr},
        {"30 0E 02 01 01 02 02 00 C8 0A 01 4C 04 02 AB CD", 0, 1, 200, 76, "\xAB\xCD"},
        {"30 06 02 01 05 02 01 64", 84, 0, 0, 0, nullptr},
        {"30 0D 02 01 01 02 01 01 0A 01 00 80 02 AB CD", 84, 0, 0, 0, nullptr},
        {"30 10 02 01 01 02 01 01 0A 01 00 04 02 AB CD 04 01 00", 84, 0, 0, 0, nullptr},
        {"30 09 0A 01 05 02 01 64 0A 01 00", 84, 0, 0, 0, nullptr},
    };
    for (const VlvCase &v : vlvs) {
        SCOPED_TRACE(v.value);
        Response r(LDAP_CONTROL_VLV_RESPONSE, hex(v.value));
        int pos = -7, count = -7, result = -7;
        berval *context = reinterpret_cast<berval *>(0x1);
        // The outputs come back in a different order from the encoding: the context pointer is
        // passed before the result.
        ASSERT_EQ(ldap_parse_vlv_control(ld_, r.list(), &pos, &count, &context, &result), v.rc);
        if (v.rc != 0) {
            EXPECT_EQ(pos, -7);
            EXPECT_EQ(context, reinterpret_cast<berval *>(0x1));
            continue;
        }
        EXPECT_EQ(pos, v.pos);
        EXPECT_EQ(count, v.count);
        EXPECT_EQ(result, v.result);
        if (v.context == nullptr) {
            EXPECT_EQ(context, nullptr);
        } else {
            ASSERT_NE(context, nullptr);
            // The context is compared by its own length, as it need not end in a zero byte.
            EXPECT_EQ(std::string(context->bv_val, context->bv_len), v.context);
            ber_bvfree(context);
        }
    }
    // Both parsers get null for each output, so the header checks have to work without anywhere to
    // store a result.
    for (const char *m : kMalformedEverywhere) {
        SCOPED_TRACE(m);
        Response s(LDAP_CONTROL_SORT_RESPONSE, hex(m));
        EXPECT_EQ(ldap_parse_sort_control(ld_, s.list(), nullptr, nullptr), LDAP_DECODING_ERROR);
        Response v(LDAP_CONTROL_VLV_RESPONSE, hex(m));
        EXPECT_EQ(ldap_parse_vlv_control(ld_, v.list(), nullptr, nullptr, nullptr, nullptr), LDAP_DECODING_ERROR);
    }
    EXPECT_EQ(ldap_parse_vlv_control(ld_, nullptr, nullptr, nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(Catalogue, EntryChangeAndLimitedValuesResponses) {
    // The change type decides whether the old name may appear: type 8 requires it, and for type 1
    // it is an error. The number is optional for each type, and has_number tells a missing one
    // from a number that is 0.
    struct Case {
        const char *value;
        int rc, type;
        const char *prev;
        int has_number, number;
    } cases[] = {
        {"30 03 0A 01 01", 0, 1, nullptr, 0, 0},
        {"30 06 0A 01 04 02 01 07", 0, 4, nullptr, 1, 7},
        {"30 0A 0A 01 08 04 05 6F 3D 6F 6C 64", 0, 8, "o=old", 0, 0},
        {"30 0D 0A 01 08 04 05 6F 3D 6F 6C 64 02 01 09", 0, 8, "o=old", 1, 9},
        {"30 03 0A 01 08", 84, 0, nullptr, 0, 0},                       // modify DN without the old name
        {"30 0A 0A 01 01 04 05 6F 3D 6F 6C 64", 84, 0, nullptr, 0, 0},  // old name for an add
        {"30 09 0A 01 01 02 01 07 02 01 08", 84, 0, nullptr, 0, 0},
        {"30 03 04 01 01", 84, 0, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Response r(LDAP_CONTROL_ENTRY_CHANGE, hex(c.value));
        // All outputs start at values no row expects. On success a missing number must be written
        // as 0 together with has 0, and not be left alone.
        int type = -7, has = -7, number = -7;
        char *prev = reinterpret_cast<char *>(0x1);
        ASSERT_EQ(ldap_parse_entrychange_control(ld_, r.list(), &type, &prev, &has, &number), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(type, -7);
            EXPECT_EQ(prev, reinterpret_cast<char *>(0x1));
            continue;
        }
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(has, c.has_number);
        EXPECT_EQ(number, c.number);
        if (c.prev == nullptr) {
            EXPECT_EQ(prev, nullptr);
        } else {
            EXPECT_STREQ(prev, c.prev);
            ldap_memfree(prev);
        }
    }

    // The length 1D is 29: 5 bytes for the name "o=x" and two attribute groups of 12 bytes, each
    // holding a type and two counts.
    Response good(LDAP_CONTROL_LIMIT_NUM_VALUES,
                  hex("30 1D 04 03 6F 3D 78 30 0A 04 02 63 6E 02 01 03 02 01 05 30 0A 04 02 73 6E 02 01 00 02 01 01"));
    LDAPLimitNumValuesResponse *resp = nullptr;
    ASSERT_EQ(ldap_parse_limit_num_values_response(ld_, good.list(), &resp), 0);
    ASSERT_NE(resp, nullptr);
    EXPECT_STREQ(resp->lnv_dn, "o=x");
    // The array is read by index below, so a wrong count has to stop the test here.
    ASSERT_EQ(resp->lnv_nattrs, 2);
    EXPECT_STREQ(resp->lnv_attrs[0].lnv_attr, "cn");
    EXPECT_EQ(resp->lnv_attrs[0].lnv_count1, 3);
    EXPECT_EQ(resp->lnv_attrs[0].lnv_count2, 5);
    EXPECT_STREQ(resp->lnv_attrs[1].lnv_attr, "sn");
    EXPECT_EQ(resp->lnv_attrs[1].lnv_count2, 1);
    // One call releases the name, the attribute array and the strings in it, so none of them may
    // be used afterwards.
    ldap_free_limit_num_values_response(resp);
    // The first value is valid and is singled out by its text in the loop. The rest break the
    // nested groups: a count missing, an inner length far past the end, lengths that cut a count
    // short, and an integer in place of the name.
    for (const char *v : {"30 05 04 03 6F 3D 78",                                // no attributes: accepted
                          "30 0E 04 03 6F 3D 78 30 07 04 02 63 6E 02 01 03",     // one count missing
                          "30 0F 04 03 6F 3D 78 30 84 FF FF FF FF 04 02 63 6E",  // huge inner length
                          "30 0D 04 03 6F 3D 78 30 06 04 02 63 6E 02 01 03 02 01 05", "30 03 02 01 00"}) {
        SCOPED_TRACE(v);
        Response r(LDAP_CONTROL_LIMIT_NUM_VALUES, hex(v));
        // The marker shows that a failure found deep inside the value, after some attributes were
        // read, still hands nothing out.
        resp = reinterpret_cast<LDAPLimitNumValuesResponse *>(0x1);
        int rc = ldap_parse_limit_num_values_response(ld_, r.list(), &resp);
        if (std::strcmp(v, "30 05 04 03 6F 3D 78") == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(resp->lnv_nattrs, 0);
            ldap_free_limit_num_values_response(resp);
        } else {
            EXPECT_EQ(rc, LDAP_DECODING_ERROR);
            EXPECT_EQ(resp, reinterpret_cast<LDAPLimitNumValuesResponse *>(0x1));
        }
    }
}

TEST(CatalogueValues, ExtendedRequestValues) {
    char cn[] = "cn", sn[] = "sn";
    char *attrs[] = {cn, sn, nullptr};
    // The requests are built while the array is initialised, before the loop runs, so a builder
    // that fails shows up as a null pointer in its row. A null attribute list drops the inner
    // SEQUENCE altogether. The end request starts with one raw byte, 01 for any non-zero flag such
    // as 7 and 00 for 0, followed by the identifier without BER.
    struct Row {
        const char *name;
        berval *bv;
        std::string want;
    } rows[] = {
        {"effective policy", ldap_create_effective_pwdpolicy_request("o=x"), canon("30 84 00 00 00 05 04 03 6F 3D 78")},
        {"account status", ldap_create_account_status_request("o=x"), canon("30 84 00 00 00 05 04 03 6F 3D 78")},
        {"group evaluation", ldap_create_group_eval_request("o=x", attrs),
         canon("30 84 00 00 00 13 04 03 6F 3D 78 30 84 00 00 00 08 04 02 63 6E 04 02 73 6E")},
        {"group evaluation, no attributes", ldap_create_group_eval_request("o=x", nullptr),
         canon("30 84 00 00 00 05 04 03 6F 3D 78")},
        {"prepare transaction", ldap_create_prepare_transaction_request("abc"), canon("61 62 63")},
        {"end transaction, commit", ldap_create_end_transaction_request("abc", 7), canon("01 61 62 63")},
        {"end transaction, roll back", ldap_create_end_transaction_request("abc", 0), canon("00 61 62 63")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.bv, nullptr);
        EXPECT_EQ(to_hex(std::string(r.bv->bv_val, r.bv->bv_len)), r.want);
        // The caller owns both the structure and its bytes, and this call releases them together.
        ber_bvfree(r.bv);
    }
    // Null input gives null instead of an empty request, so a caller has to check the result
    // before sending it.
    EXPECT_EQ(ldap_create_effective_pwdpolicy_request(nullptr), nullptr);
    EXPECT_EQ(ldap_create_group_eval_request(nullptr, attrs), nullptr);
    EXPECT_EQ(ldap_create_account_status_request(nullptr), nullptr);
    EXPECT_EQ(ldap_create_prepare_transaction_request(nullptr), nullptr);
    EXPECT_EQ(ldap_create_end_transaction_request(nullptr, 1), nullptr);
}

TEST(CatalogueValues, EffectivePasswordPolicyResponse) {
    // { { pwdMaxAge, {10} }, { pwdLockout, {TRUE, x} }, { o=p1, o=p2 } }
    std::vector<unsigned char> value =
        hex("30 2E 30 0F 04 09 70 77 64 4D 61 78 41 67 65 31 02 04 00"
            "30 11 04 0A 70 77 64 4C 6F 63 6B 6F 75 74 31 03 04 01 54"
            "31 08 04 02 6F 3D 04 02 70 31");
    // The outer length is worked out from the bytes: 48 in all, less the 2-byte header, is 46 or
    // 2E. Writing a single octet works as long as the contents stay below 128 bytes.
    value[1] = static_cast<unsigned char>(value.size() - 2);
    berval bv{static_cast<unsigned>(value.size()), reinterpret_cast<char *>(value.data())};
    // The caller supplies the array and its capacity, here 4; the parser reports through n how
    // many elements it filled.
    LDAPPwdPolicyAttr attrs[4];
    int n = -1;
    char **dns = nullptr;
    ASSERT_EQ(ldap_parse_effective_pwdpolicy_response(LDAP_EXOP_EFFECTIVE_PWDPOLICY_RESPONSE, &bv, attrs, 4, &n, &dns),
              0);
    // Elements past n are not initialised, so the checks below depend on this count.
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(attrs[0].pp_attr, "pwdMaxAge");
    ASSERT_NE(attrs[0].pp_values, nullptr);
    // An empty value is a real entry, an empty string, and is not confused with the null that ends
    // the list.
    EXPECT_STREQ(attrs[0].pp_values[0], "");
    EXPECT_EQ(attrs[0].pp_values[1], nullptr);
    EXPECT_STREQ(attrs[1].pp_attr, "pwdLockout");
    EXPECT_STREQ(attrs[1].pp_values[0], "T");
    ASSERT_NE(dns, nullptr);
    EXPECT_STREQ(dns[0], "o=");
    EXPECT_STREQ(dns[1], "p1");
    EXPECT_EQ(dns[2], nullptr);
    // Frees what the first n elements hold; the array itself is a local and is not freed. The name
    // list is separate and has its own call.
    ldap_free_pwdpolicy_attrs(attrs, n);
    ldap_value_free(dns);

    // Too many attributes for the array, another response name, bad values:
    // each an error with nothing left behind.
    n = -1;
    // The value has two attributes and the capacity is 1. That is an error and not a shortened
    // result, and n keeps its old value.
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response(LDAP_EXOP_EFFECTIVE_PWDPOLICY_RESPONSE, &bv, attrs, 1, &n, &dns),
              LDAP_DECODING_ERROR);
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response("1.2.3", &bv, attrs, 4, &n, &dns), LDAP_DECODING_ERROR);
    EXPECT_EQ(n, -1);
    // In order: an attribute without its SET of values, a SET claiming two bytes that are not
    // there, a plain string where an attribute SEQUENCE belongs, and an outer SET instead of a
    // SEQUENCE. The last inner length, 7F, runs past the end.
    for (const char *m : {"30 05 30 03 04 01 61", "30 07 30 05 04 01 61 31 02", "30 02 04 00", "31 00",
                          "30 04 30 7F 04 00"}) {  // an attribute SEQUENCE past the value
        SCOPED_TRACE(m);
        std::vector<unsigned char> b = hex(m);
        berval mv{static_cast<unsigned>(b.size()), reinterpret_cast<char *>(b.data())};
        EXPECT_EQ(
            ldap_parse_effective_pwdpolicy_response(LDAP_EXOP_EFFECTIVE_PWDPOLICY_RESPONSE, &mv, attrs, 4, &n, &dns),
            LDAP_DECODING_ERROR);
    }
    EXPECT_EQ(ldap_parse_effective_pwdpolicy_response(nullptr, &bv, attrs, 4, &n, &dns), LDAP_PARAM_ERROR);
}

TEST(CatalogueLists, MergeControlLists) {
    // Builds a null-terminated array on the C heap; calloc zeroes one slot more than there are
    // items, and that slot is the terminator. The test releases merged arrays with std::free, so
    // they have to come from the same allocator family.
    auto list = [](std::initializer_list<LDAPControl *> items) {
        auto **l = static_cast<LDAPControl **>(std::calloc(items.size() + 1, sizeof(LDAPControl *)));
        std::size_t i = 0;
        for (LDAPControl *c : items) l[i++] = c;
        return l;
    };
    // The controls are locals compared by address, so merging has to carry the pointers over as
    // they are and must not free or copy what they point to.
    LDAPControl a{}, b{}, c{};
    LDAPControl **dest = list({&a});
    // The source array is built in the call and the test keeps no pointer to it, so it can examine
    // and free only the merged array.
    ASSERT_EQ(ldap_merge_control_lists(&dest, list({&b, &c})), 0);
    ASSERT_NE(dest, nullptr);
    // The added controls go in front and keep their order, followed by the ones already there: b,
    // c, a.
    EXPECT_EQ(dest[0], &b);
    EXPECT_EQ(dest[1], &c);
    EXPECT_EQ(dest[2], &a);
    EXPECT_EQ(dest[3], nullptr);

    // Kept to show that merging nothing returns the very same array, not merely one with equal
    // contents.
    LDAPControl **before = dest;
    LDAPControl *empty[] = {nullptr};
    EXPECT_EQ(ldap_merge_control_lists(&dest, empty), 0);  // an empty input changes nothing
    EXPECT_EQ(ldap_merge_control_lists(&dest, nullptr), 0);
    EXPECT_EQ(dest, before);
    std::free(dest);

    // A null list counts as an empty one, so callers need not allocate a destination first. A null
    // address of the list is a wrong argument.
    LDAPControl **none = nullptr;
    ASSERT_EQ(ldap_merge_control_lists(&none, list({&c})), 0);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], &c);
    EXPECT_EQ(none[1], nullptr);
    std::free(none);
    EXPECT_EQ(ldap_merge_control_lists(nullptr, nullptr), LDAP_PARAM_ERROR);
}

}  // namespace
