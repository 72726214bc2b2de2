// Reading entries: walking a chain, names, the attribute cursor, values, and
// malformed entries, all on messages built from encoded PDUs exactly as the
// result engine leaves them (element positioned after the message id).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ber.h"
#include "fake_server.h"
#include "ldap_charset.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"

namespace {

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ld_ = ldap_init("127.0.0.1", 389);
        ASSERT_NE(ld_, nullptr);
    }
    void TearDown() override {
        for (LDAPMessage *m : msgs_) free_msg(m, 0);
        ldap_unbind(ld_);
    }

    // A received message holding `pdu`: the envelope header and message id
    // are consumed, the type is the operation's tag (or the one given).
    LDAPMessage *msg(const std::string &pdu, int type = -1) {
        LDAPMessage *m = ldap_msginit(ld_->ld_defconn);
        BerElement *ber = ldap_alloc_ber(ld_, 1);
        EXPECT_TRUE(m != nullptr && ber != nullptr);
        EXPECT_EQ(fber_write(ber, pdu.data(), static_cast<unsigned>(pdu.size())), static_cast<int>(pdu.size()));
        fber_reset(ber, 1);
        std::int32_t id = 0;
        std::uint32_t len = 0;
        fber_skip_tag(ber, &len);
        fber_get_int(ber, &id);
        m->lm_msgid = id;
        m->lm_msgtype = type >= 0 ? type : static_cast<int>(fber_peek_tag(ber, &len));
        m->lm_ber = ber;
        msgs_.push_back(m);
        return m;
    }

    // Links messages into one chain, in order.
    static LDAPMessage *chain(std::vector<LDAPMessage *> ms) {
        for (std::size_t i = 0; i + 1 < ms.size(); ++i) {
            ms[i]->lm_chain = ms[i + 1];
            ms[i + 1]->lm_prev = ms[i];
        }
        return ms.empty() ? nullptr : ms[0];
    }

    int err() { return ldap_get_thread_error_code(ld_); }
    void set_err(int code) { ldap_set_thread_error(ld_, code, nullptr, nullptr); }

    // Every attribute name through the cursor, which is freed at the end.
    std::vector<std::string> names(LDAPMessage *e) {
        std::vector<std::string> out;
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
            out.emplace_back(a);
            ldap_memfree(a);
        }
        ldap_ber_free(ber, 1);
        return out;
    }

    static std::vector<std::string> strings(struct berval **vals) {
        std::vector<std::string> out;
        for (struct berval **v = vals; v != nullptr && *v != nullptr; ++v) {
            out.emplace_back((*v)->bv_val, (*v)->bv_len);
            EXPECT_EQ((*v)->bv_val[(*v)->bv_len], '\0');
        }
        return out;
    }

    LDAP *ld_ = nullptr;
    std::vector<LDAPMessage *> msgs_;
};

const Attrs kPerson = {{"cn", {"Ann Smith", "Ann"}}, {"mail", {"ann@example.com"}}};

// A SearchResultEntry PDU followed by the message's controls [0].
std::string entry_with_controls(const std::string &dn, const Attrs &attrs) {
    std::string pdu = fake::entry(1, dn, attrs);
    std::string ctrl = fake::tlv(0xA0, fake::tlv(0x30, fake::octets("1.2.3.4") + fake::tlv(0x01, "\xFF")));
    // Re-wrap the envelope contents with the controls appended.
    std::string body = pdu.substr(2 + (static_cast<unsigned char>(pdu[1]) & 0x80 ? (pdu[1] & 0x7F) : 0));
    return fake::tlv(0x30, body + ctrl);
}

TEST_F(EntryTest, ChainWalkCountsAndStepsOverNonEntries) {
    LDAPMessage *e1 = msg(fake::entry(1, "cn=a"));
    LDAPMessage *ref = msg(fake::reference(1, {"ldap://h/o=x"}));
    LDAPMessage *e2 = msg(fake::entry(1, "cn=b"));
    LDAPMessage *done = msg(fake::search_done(1));
    LDAPMessage *res = chain({e1, ref, e2, done});

    set_err(LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(ldap_count_entries(ld_, res), 2);
    EXPECT_EQ(err(), 0);
    EXPECT_EQ(ldap_first_entry(ld_, res), e1);
    EXPECT_EQ(ldap_next_entry(ld_, e1), e2);
    EXPECT_EQ(ldap_next_entry(ld_, e2), nullptr);
    EXPECT_EQ(ldap_next_entry(ld_, nullptr), nullptr);
    EXPECT_EQ(ldap_first_entry(ld_, ref), e2);
    EXPECT_EQ(ldap_first_entry(ld_, done), nullptr);
    EXPECT_EQ(ldap_count_entries(ld_, nullptr), 0);
    EXPECT_EQ(ldap_first_entry(ld_, nullptr), nullptr);

    // A message handed out singly is a chain of one: the row's later
    // messages are not the caller's to walk.
    e1->lm_flags |= LDAP_MSG_SINGLE;
    EXPECT_EQ(ldap_count_entries(ld_, e1), 1);
    EXPECT_EQ(ldap_next_entry(ld_, e1), nullptr);
}

TEST_F(EntryTest, RefusedHandleGivesFailureValues) {
    LDAPMessage *e = msg(fake::entry(1, "cn=a", kPerson));
    LDAP bad{};  // no live eyecatcher
    BerElement *ber = reinterpret_cast<BerElement *>(1);
    EXPECT_EQ(ldap_count_entries(&bad, e), -1);
    EXPECT_EQ(ldap_count_entries(nullptr, e), -1);
    EXPECT_EQ(ldap_first_entry(&bad, e), nullptr);
    EXPECT_EQ(ldap_next_entry(&bad, e), nullptr);
    EXPECT_EQ(ldap_get_dn(&bad, e), nullptr);
    EXPECT_EQ(ldap_first_attribute(&bad, e, &ber), nullptr);
    EXPECT_EQ(ber, reinterpret_cast<BerElement *>(1));  // untouched
    EXPECT_EQ(ldap_get_values_len(&bad, e, "cn"), nullptr);
}

TEST_F(EntryTest, NameAttributesAndValues) {
    LDAPMessage *e = msg(fake::entry(1, "cn=Ann Smith,o=example", kPerson));

    set_err(LDAP_NO_SUCH_OBJECT);
    char *dn = ldap_get_dn(ld_, e);
    ASSERT_NE(dn, nullptr);
    EXPECT_STREQ(dn, "cn=Ann Smith,o=example");
    EXPECT_EQ(err(), LDAP_NO_SUCH_OBJECT);  // a success leaves the error alone
    ldap_memfree(dn);

    BerElement *ber = nullptr;
    char *a = ldap_first_attribute(ld_, e, &ber);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(ber, nullptr);
    EXPECT_STREQ(a, "cn");
    ldap_memfree(a);
    a = ldap_next_attribute(ld_, e, ber);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "mail");
    ldap_memfree(a);
    set_err(LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(ldap_next_attribute(ld_, e, ber), nullptr);
    EXPECT_EQ(err(), 0);
    EXPECT_EQ(ldap_next_attribute(ld_, e, ber), nullptr);  // stays at the end
    EXPECT_EQ(err(), 0);

    // The cursor freed alone leaves the entry whole and readable.
    const char *data = e->lm_ber->ber_ptr;
    ldap_ber_free(ber, 1);
    EXPECT_EQ(e->lm_ber->ber_ptr, data);
    EXPECT_EQ(names(e), (std::vector<std::string>{"cn", "mail"}));

    struct {
        const char *attr;
        std::vector<std::string> values;
        int code;
    } rows[] = {
        {"cn", {"Ann Smith", "Ann"}, 0}, {"MAIL", {"ann@example.com"}, 0}, {"Cn", {"Ann Smith", "Ann"}, 0},
        {"sn", {}, LDAP_DECODING_ERROR}, {"c", {}, LDAP_DECODING_ERROR},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.attr);
        struct berval **vals = ldap_get_values_len(ld_, e, r.attr);
        EXPECT_EQ(strings(vals), r.values);
        EXPECT_EQ(err(), r.code);
        ldap_value_free_len(vals);
    }
    dn = ldap_get_dn(ld_, e);
    EXPECT_STREQ(dn, "cn=Ann Smith,o=example");
    ldap_memfree(dn);
}

TEST_F(EntryTest, ArgumentErrors) {
    LDAPMessage *e = msg(fake::entry(1, "cn=a", kPerson));
    BerElement *ber = nullptr;
    struct {
        const char *name;
        bool (*call)(LDAP *, LDAPMessage *, BerElement **);
    } rows[] = {
        {"get_dn NULL entry",
         [](LDAP *ld, LDAPMessage *, BerElement **) { return ldap_get_dn(ld, nullptr) == nullptr; }},
        {"first_attribute NULL entry",
         [](LDAP *ld, LDAPMessage *, BerElement **b) { return ldap_first_attribute(ld, nullptr, b) == nullptr; }},
        {"first_attribute NULL cursor pointer",
         [](LDAP *ld, LDAPMessage *m, BerElement **) { return ldap_first_attribute(ld, m, nullptr) == nullptr; }},
        {"next_attribute NULL entry",
         [](LDAP *ld, LDAPMessage *, BerElement **b) { return ldap_next_attribute(ld, nullptr, *b) == nullptr; }},
        {"next_attribute NULL cursor",
         [](LDAP *ld, LDAPMessage *m, BerElement **) { return ldap_next_attribute(ld, m, nullptr) == nullptr; }},
        {"get_values NULL entry",
         [](LDAP *ld, LDAPMessage *, BerElement **) { return ldap_get_values_len(ld, nullptr, "cn") == nullptr; }},
        {"get_values NULL name",
         [](LDAP *ld, LDAPMessage *m, BerElement **) { return ldap_get_values_len(ld, m, nullptr) == nullptr; }},
    };
    char *first = ldap_first_attribute(ld_, e, &ber);
    ldap_memfree(first);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        set_err(0);
        EXPECT_TRUE(r.call(ld_, e, &ber));
        EXPECT_EQ(err(), LDAP_PARAM_ERROR);
    }
    ldap_ber_free(ber, 0);
    ldap_value_free_len(nullptr);
    ldap_value_free(nullptr);
    ldap_memfree(nullptr);
    ldap_ber_free(nullptr, 1);
}

TEST_F(EntryTest, EntryWithoutAttributesLeavesTheCursorWithTheCaller) {
    LDAPMessage *e = msg(fake::entry(1, "o=empty"));
    BerElement *ber = nullptr;
    set_err(LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(ldap_first_attribute(ld_, e, &ber), nullptr);
    EXPECT_EQ(err(), 0);
    EXPECT_NE(ber, nullptr);
    ldap_ber_free(ber, 0);
}

TEST_F(EntryTest, AttributeWalkStopsAtTheMessageControls) {
    LDAPMessage *e = msg(entry_with_controls("cn=a", kPerson));
    EXPECT_EQ(names(e), (std::vector<std::string>{"cn", "mail"}));
    EXPECT_EQ(err(), 0);
    EXPECT_EQ(ldap_get_values_len(ld_, e, "sn"), nullptr);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    struct berval **vals = ldap_get_values_len(ld_, e, "mail");
    EXPECT_EQ(strings(vals), std::vector<std::string>{"ann@example.com"});
    ldap_value_free_len(vals);

    LDAPMessage *bare = msg(entry_with_controls("cn=b", {}));
    BerElement *ber = nullptr;
    EXPECT_EQ(ldap_first_attribute(ld_, bare, &ber), nullptr);
    EXPECT_EQ(err(), 0);
    ldap_ber_free(ber, 0);
}

TEST_F(EntryTest, EmptyValueSetGivesNullWithoutError) {
    LDAPMessage *e = msg(fake::entry(1, "cn=a", {{"cn", {}}, {"sn", {"x"}}}));
    set_err(LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(ldap_get_values_len(ld_, e, "cn"), nullptr);
    EXPECT_EQ(err(), 0);
    EXPECT_EQ(names(e), (std::vector<std::string>{"cn", "sn"}));
}

TEST_F(EntryTest, AttributeNameLengthLimit) {
    struct {
        std::size_t len;
        int code;
    } rows[] = {{399, 0}, {400, 0}, {401, LDAP_DECODING_ERROR}, {4000, LDAP_DECODING_ERROR}};
    for (const auto &r : rows) {
        SCOPED_TRACE("name of " + std::to_string(r.len) + " bytes");
        const std::string name(r.len, 'a');
        LDAPMessage *e = msg(fake::entry(1, "cn=a", {{"cn", {"v"}}, {name, {"long"}}}));
        BerElement *ber = nullptr;
        char *first = ldap_first_attribute(ld_, e, &ber);
        EXPECT_STREQ(first, "cn");
        ldap_memfree(first);
        char *next = ldap_next_attribute(ld_, e, ber);
        EXPECT_EQ(err(), r.code);
        EXPECT_EQ(next != nullptr, r.code == 0);
        if (next != nullptr) {
            EXPECT_EQ(std::string(next), name);
        }
        ldap_memfree(next);
        ldap_ber_free(ber, 0);

        struct berval **vals = ldap_get_values_len(ld_, e, name.c_str());
        EXPECT_EQ(err(), r.code);
        EXPECT_EQ(strings(vals), r.code == 0 ? std::vector<std::string>{"long"} : std::vector<std::string>{});
        ldap_value_free_len(vals);

        // The same name first in the entry: the failure releases the cursor.
        LDAPMessage *e2 = msg(fake::entry(1, "cn=a", {{name, {"long"}}}));
        ber = nullptr;
        first = ldap_first_attribute(ld_, e2, &ber);
        EXPECT_EQ(err(), r.code);
        EXPECT_EQ(ber != nullptr, r.code == 0);
        ldap_memfree(first);
        ldap_ber_free(ber, 0);
    }
}

// Malformed entries never crash or over-read; each call reports 84.
TEST_F(EntryTest, MalformedEntriesGiveDecodingErrors) {
    using fake::octets;
    using fake::tlv;
    const std::string good_attrs = tlv(0x30, tlv(0x30, octets("cn") + tlv(0x31, octets("v"))));
    const std::string good = fake::entry(1, "cn=a", {{"cn", {"v"}}});
    struct Row {
        const char *name;
        std::string pdu;
        bool dn_ok;    // ldap_get_dn succeeds
        bool attr_ok;  // ldap_first_attribute returns "cn"
    } rows[] = {
        {"no operation at all", fake::envelope(1, ""), false, false},
        {"entry holding nothing", fake::envelope(1, tlv(0x64, "")), false, false},
        {"name only", fake::envelope(1, tlv(0x64, octets("cn=a"))), true, false},
        {"name with high tag", fake::envelope(1, tlv(0x64, "\x1F\x01x" + good_attrs)), false, false},
        {"name length beyond data", fake::envelope(1, tlv(0x64, std::string("\x04\x84\x00\x00\x10\x00", 6) + "cn=a")),
         false, false},
        {"five length octets", fake::envelope(1, tlv(0x64, std::string("\x04\x85\x00\x00\x00\x00\x04", 7) + "cn=a")),
         false, false},
        // Cut short, the entry claims more than the message holds.
        {"attribute list truncated", good.substr(0, good.size() - 6), false, false},
        {"attribute is a primitive", fake::envelope(1, tlv(0x64, octets("cn=a") + tlv(0x30, octets("cn")))), true,
         false},
        {"value set truncated", good.substr(0, good.size() - 2), false, false},
        // Lengths that run past the element they are in, with bytes after
        // it that a read bounded only by the message would take in.
        {"name past the entry",
         fake::envelope(1, tlv(0x64,
                               "\x04\x08"
                               "cn=a") +
                               tlv(0xA0, tlv(0x30, octets("1.2")))),
         false, false},
        {"attribute past the list",
         fake::envelope(1, tlv(0x64, octets("cn=a") + "\x30\x03" + tlv(0x30, octets("cn") + tlv(0x31, octets("v"))))),
         true, false},
        {"name past its attribute",
         fake::envelope(1, tlv(0x64, octets("cn=a") + tlv(0x30,
                                                          "\x30\x03\x04\x05"
                                                          "cn" +
                                                              tlv(0x31, octets("v"))))),
         true, false},
        {"value set past its attribute",
         fake::envelope(1, tlv(0x64, octets("cn=a") + tlv(0x30, "\x30\x09" + octets("cn") + "\x31\x05" + octets("v") +
                                                                    tlv(0x30, octets("sn") + tlv(0x31, octets("w")))))),
         true, false},
        {"value past its set",
         fake::envelope(1, tlv(0x64, octets("cn=a") + tlv(0x30, tlv(0x30, octets("cn") + "\x31\x03\x04\x05v") +
                                                                    tlv(0x30, octets("sn") + tlv(0x31, octets("w")))))),
         true, true},
        {"value with high tag",
         fake::envelope(1, tlv(0x64, octets("cn=a") + tlv(0x30, tlv(0x30, octets("cn") + tlv(0x31, "\x3F\x01v"))))),
         true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LDAPMessage *e = msg(r.pdu, LDAP_RES_SEARCH_ENTRY);

        set_err(0);
        char *dn = ldap_get_dn(ld_, e);
        EXPECT_EQ(dn != nullptr, r.dn_ok);
        EXPECT_EQ(err(), r.dn_ok ? 0 : LDAP_DECODING_ERROR);
        ldap_memfree(dn);

        BerElement *ber = nullptr;
        char *a = ldap_first_attribute(ld_, e, &ber);
        if (r.attr_ok) {
            EXPECT_STREQ(a, "cn");
        } else {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(ber, nullptr);
            EXPECT_EQ(err(), LDAP_DECODING_ERROR);
        }
        ldap_memfree(a);
        ldap_ber_free(ber, 0);

        struct berval **vals = ldap_get_values_len(ld_, e, "cn");
        EXPECT_EQ(vals, nullptr);
        EXPECT_EQ(err(), LDAP_DECODING_ERROR);
        ldap_value_free_len(vals);
    }

    // A message without element.
    LDAPMessage *hollow = ldap_msginit(ld_->ld_defconn);
    hollow->lm_msgtype = LDAP_RES_SEARCH_ENTRY;
    msgs_.push_back(hollow);
    BerElement *ber = nullptr;
    EXPECT_EQ(ldap_get_dn(ld_, hollow), nullptr);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    EXPECT_EQ(ldap_first_attribute(ld_, hollow, &ber), nullptr);
    EXPECT_EQ(ber, nullptr);
    EXPECT_EQ(ldap_get_values_len(ld_, hollow, "cn"), nullptr);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
}

// With translation on (option 224 cleared, version 3) names and values come
// back in the local code page, and the name lookup compares translated names.
TEST_F(EntryTest, TranslatedNamesAndValues) {
    ASSERT_EQ(ldap_set_iconv_local_codepage("ISO8859-1"), 0);
    ld_->ld_noxlate = 0;
    ld_->ld_version = LDAP_VERSION3;
    LDAPMessage *e = msg(fake::entry(1, "cn=Jos\xC3\xA9", {{"caf\xC3\xA9", {"cr\xC3\xA8me"}}}));
    char *dn = ldap_get_dn(ld_, e);
    EXPECT_STREQ(dn, "cn=Jos\xE9");
    ldap_memfree(dn);
    EXPECT_EQ(names(e), std::vector<std::string>{"caf\xE9"});
    struct berval **vals = ldap_get_values_len(ld_, e, "caf\xE9");
    EXPECT_EQ(strings(vals), std::vector<std::string>{"cr\xE8me"});
    ldap_value_free_len(vals);

    // A value that is no UTF-8 text (a JPEG header, a lone continuation
    // byte, a truncated sequence) comes back exactly as sent, next to the
    // values that do convert.
    const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11);
    LDAPMessage *bin = msg(fake::entry(1, "cn=a", {{"jpegPhoto", {jpeg, "caf\xC3\xA9", "\x80", "x\xC3"}}}));
    vals = ldap_get_values_len(ld_, bin, "jpegphoto");
    EXPECT_EQ(err(), 0);
    EXPECT_EQ(strings(vals), (std::vector<std::string>{jpeg, "caf\xE9", "\x80", "x\xC3"}));
    ldap_value_free_len(vals);

    // Without translation the bytes come back as sent.
    ld_->ld_noxlate = 1;
    LDAPMessage *raw = msg(fake::entry(1, "cn=Jos\xC3\xA9", {{"caf\xC3\xA9", {"v"}}}));
    dn = ldap_get_dn(ld_, raw);
    EXPECT_STREQ(dn, "cn=Jos\xC3\xA9");
    ldap_memfree(dn);
    EXPECT_EQ(names(raw), std::vector<std::string>{"caf\xC3\xA9"});
    ldap_set_iconv_local_codepage(nullptr);
}

// Values looked up while the cursor walks: whatever the cursor has read, the
// lookup answers as a walk from the first attribute would, so a name given
// twice (in any letter case) yields the first attribute's values, and a
// cursor of another entry or one that failed leads nowhere else.
TEST_F(EntryTest, ValuesDuringTheWalkMatchAWalkFromTheStart) {
    using fake::octets;
    using fake::tlv;
    const Attrs dup = {{"cn", {"first"}}, {"mail", {"m"}}, {"CN", {"second"}}, {"sn", {"s"}}, {"Mail", {"m2"}}};
    struct Row {
        const char *name;
        std::string pdu;
        // Per attribute returned by the cursor: the values its name gives.
        std::vector<std::vector<std::string>> values;
    } rows[] = {
        {"names given twice", fake::entry(1, "cn=a", dup), {{"first"}, {"m"}, {"first"}, {"s"}, {"m"}}},
        {"distinct names", fake::entry(1, "cn=a", kPerson), {{"Ann Smith", "Ann"}, {"ann@example.com"}}},
        // A NUL inside a name ends it, as in the decoded copy.
        {"name with a NUL",
         fake::envelope(
             1,
             tlv(0x64, octets("cn=a") + tlv(0x30, tlv(0x30, octets(std::string("cn\0x", 4)) + tlv(0x31, octets("v1"))) +
                                                      tlv(0x30, octets("cn") + tlv(0x31, octets("v2")))))),
         {{"v1"}, {"v1"}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LDAPMessage *e = msg(r.pdu, LDAP_RES_SEARCH_ENTRY);
        BerElement *ber = nullptr;
        std::size_t i = 0;
        for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber), ++i) {
            SCOPED_TRACE(a);
            ASSERT_LT(i, r.values.size());
            struct berval **vals = ldap_get_values_len(ld_, e, a);
            EXPECT_EQ(strings(vals), r.values[i]);
            EXPECT_EQ(err(), 0);
            ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        EXPECT_EQ(i, r.values.size());
        ldap_ber_free(ber, 0);
    }

    // A cursor of one entry stepped with another entry: lookups in the other
    // entry still find its own attributes.
    LDAPMessage *ann = msg(fake::entry(1, "cn=a", kPerson));
    LDAPMessage *bob = msg(fake::entry(1, "cn=b", {{"mail", {"bob@example.com"}}, {"cn", {"Bob"}}}));
    BerElement *ber = nullptr;
    char *a = ldap_first_attribute(ld_, ann, &ber);
    ldap_memfree(a);
    a = ldap_next_attribute(ld_, bob, ber);  // ann's "mail", read through bob
    ASSERT_STREQ(a, "mail");
    struct berval **vals = ldap_get_values_len(ld_, bob, a);
    EXPECT_EQ(strings(vals), std::vector<std::string>{"bob@example.com"});
    ldap_value_free_len(vals);
    vals = ldap_get_values_len(ld_, bob, "cn");
    EXPECT_EQ(strings(vals), std::vector<std::string>{"Bob"});
    ldap_value_free_len(vals);
    ldap_memfree(a);
    ldap_ber_free(ber, 0);

    // A walk that failed on a malformed attribute: the name it could not
    // read is not in the entry for a lookup either, also after the cursor
    // went on reading from wherever it stood.
    const std::string bad = fake::envelope(
        1, tlv(0x64, octets("cn=a") + tlv(0x30, tlv(0x30, octets("cn") + tlv(0x31, octets("v"))) +
                                                    tlv(0x30, std::string("\x1F\x01x", 3) + tlv(0x31, octets("w"))) +
                                                    tlv(0x30, octets("sn") + tlv(0x31, octets("s"))))));
    LDAPMessage *e = msg(bad, LDAP_RES_SEARCH_ENTRY);
    a = ldap_first_attribute(ld_, e, &ber);
    EXPECT_STREQ(a, "cn");
    ldap_memfree(a);
    EXPECT_EQ(ldap_next_attribute(ld_, e, ber), nullptr);
    EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    for (int k = 0; k < 4; ++k) ldap_memfree(ldap_next_attribute(ld_, e, ber));
    ldap_ber_free(ber, 0);
    for (const char *name : {"sn", "x", "w"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ldap_get_values_len(ld_, e, name), nullptr);
        EXPECT_EQ(err(), LDAP_DECODING_ERROR);
    }
    vals = ldap_get_values_len(ld_, e, "CN");
    EXPECT_EQ(strings(vals), std::vector<std::string>{"v"});
    ldap_value_free_len(vals);
}

// A large result walked end to end: every entry, name and value is read in
// place through cursors; the caller is handed only its strings and arrays.
TEST_F(EntryTest, LargeResultWalk) {
    constexpr int kEntries = 10000;
    constexpr int kAttrs = 10;
    Attrs attrs;
    for (int a = 0; a < kAttrs; ++a) attrs.push_back({"attr" + std::to_string(a), {"value" + std::to_string(a)}});
    std::vector<LDAPMessage *> ms;
    ms.reserve(kEntries + 1);
    for (int i = 0; i < kEntries; ++i) ms.push_back(msg(fake::entry(1, "cn=e" + std::to_string(i), attrs)));
    ms.push_back(msg(fake::search_done(1)));
    LDAPMessage *res = chain(ms);

    ASSERT_EQ(ldap_count_entries(ld_, res), kEntries);
    int entries = 0;
    long names_seen = 0;
    long values_seen = 0;
    for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e), ++entries) {
        char *dn = ldap_get_dn(ld_, e);
        ASSERT_NE(dn, nullptr);
        ASSERT_EQ(std::string(dn), "cn=e" + std::to_string(entries));
        ldap_memfree(dn);
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
            ++names_seen;
            struct berval **vals = ldap_get_values_len(ld_, e, a);
            if (vals != nullptr && vals[0] != nullptr && vals[1] == nullptr) ++values_seen;
            ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        ldap_ber_free(ber, 0);
    }
    EXPECT_EQ(entries, kEntries);
    EXPECT_EQ(names_seen, static_cast<long>(kEntries) * kAttrs);
    EXPECT_EQ(values_seen, static_cast<long>(kEntries) * kAttrs);
}

}  // namespace
