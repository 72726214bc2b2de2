// Controls on the wire: the encoded controls element, the strict decoder
// (order and repetition of criticality and value, malformed elements),
// removing a control from a list, and the controls a request goes out with.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ber.h"
#include "ber_test_util.h"
#include "fake_server.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_options.h"
#include "offline_handle.h"

namespace {

using ber_test::cons;  // the length always in the four-byte long form, as the encoder writes it
using fake::octets;
using fake::tlv;

// Builds a whole BOOLEAN element: tag 0x01, length 1, then 0xFF for true or 0x00 for false. TRUE
// is pinned to 0xFF, so an encoder that wrote another nonzero byte would fail the byte comparison.
std::string boolean(bool v) { return std::string("\x01\x01", 2) + (v ? '\xFF' : '\x00'); }

// Takes the bytes between the start of the buffer and the write position. The count is explicit
// because the encoding contains zero bytes, which would end a C string early.
std::string written(BerElement *ber) {
    return std::string(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));
}

// Borrows both pointers, so the result must never reach ldap_control_free or ldap_controls_free.
// The length is passed separately to allow NUL bytes in a value. A null value pointer stands for
// no value, while "" with length 0 stands for a value that is present but empty.
LDAPControl make(const char *oid, const char *value, unsigned len, int crit) {
    return LDAPControl{const_cast<char *>(oid), {len, const_cast<char *>(value)}, crit};
}

TEST(ControlsEncode, ElementLayouts) {
    LDAPControl plain = make("1.2.3", nullptr, 0, 0);
    LDAPControl crit_value = make("1.2.840.113556.1.4.319", "\x30\x00", 2, 1);
    LDAPControl empty_value = make("1.1", "", 0, 0);
    LDAPControl *none[] = {nullptr};
    LDAPControl *one_plain[] = {&plain, nullptr};
    LDAPControl *one_crit[] = {&crit_value, nullptr};
    LDAPControl *one_empty[] = {&empty_value, nullptr};
    LDAPControl *two[] = {&crit_value, &plain, nullptr};

    const std::string plain_seq = cons(0x30, octets("1.2.3") + boolean(false));
    // The string is built with length 2, because the plain literal would stop at its zero byte and
    // leave just 0x30.
    const std::string crit_seq =
        cons(0x30, octets("1.2.840.113556.1.4.319") + boolean(true) + octets(std::string("\x30\x00", 2)));
    struct Row {
        const char *name;
        LDAPControl **ctrls;
        std::string bytes;
    } rows[] = {
        {"null list writes nothing", nullptr, ""},
        {"empty list writes nothing", none, ""},
        {"FALSE criticality is written, no value element", one_plain, cons(0xA0, plain_seq)},
        {"critical with value", one_crit, cons(0xA0, crit_seq)},
        {"value pointer with length 0 is an empty OCTET STRING", one_empty,
         cons(0xA0, cons(0x30, octets("1.1") + boolean(false) + octets("")))},
        {"two controls in list order", two, cons(0xA0, crit_seq + plain_seq)},
    };
    // Each row gets a fresh element, so the bytes compared come from that row's call alone. For
    // the null and empty lists this shows that not even an empty 0xA0 wrapper is written.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BerElement *ber = fber_alloc();
        ASSERT_NE(ber, nullptr);
        EXPECT_EQ(put_ctrls_into_ber(ber, r.ctrls), 0);
        EXPECT_EQ(written(ber), r.bytes);
        fber_free(ber);
    }
}

TEST(ControlsEncode, ControlWithoutOidIsAnEncodingError) {
    LDAPControl good = make("1.2", nullptr, 0, 0);
    LDAPControl no_oid = make(nullptr, nullptr, 0, 0);
    // The good control comes first, so the encoder meets the missing OID after it has already
    // handled one entry.
    LDAPControl *list[] = {&good, &no_oid, nullptr};
    BerElement *ber = fber_alloc();
    EXPECT_EQ(put_ctrls_into_ber(ber, list), LDAP_ENCODING_ERROR);
    fber_free(ber);
    EXPECT_EQ(put_ctrls_into_ber(nullptr, list), LDAP_ENCODING_ERROR);
}

// What a decoded control should hold; value nullptr means "no value".
struct Want {
    std::string oid;
    int crit;
    const char *value;
    // A null value with a nonzero len means that a value of that length must be present but its
    // bytes are not compared; the 200-byte row uses this. Null with len 0 means that no value may
    // be present.
    unsigned len;
};

// Passes the string's own size, so zero bytes inside the encoding reach the decoder. The element
// is released by the caller with fber_free.
BerElement *reader(const std::string &bytes) {
    berval bv{static_cast<unsigned>(bytes.size()), const_cast<char *>(bytes.data())};
    return fber_init2(&bv);
}

// Several malformed rows have enough bytes in the buffer but cross an element's limit. In "control
// longer than the controls element" the SEQUENCE claims 9 bytes and its OID element fills 7; the
// two bytes "zz" would complete it but lie outside 0xA0. In "value runs past its control" the
// value claims 2 bytes, and "ab" lies inside 0xA0 but after the SEQUENCE. A decoder that checked
// lengths just against the end of the buffer would accept both.
TEST(ControlsDecode, Table) {
    const std::string oid_a = octets("1.2.3");
    const std::string oid_b = octets("2.16.840.1.113730.3.4.2");
    const std::string val = octets("v\x00w");
    // Lengths are given explicitly here and below; without them the FALSE element would lose its
    // final zero byte.
    const std::string truev = std::string("\x01\x01\xFF", 3);
    const std::string falsev = std::string("\x01\x01\x00", 3);
    struct Row {
        const char *name;
        std::string bytes;
        int rc;
        // Empty for failures and also for successful rows that yield no controls; rc tells the two
        // apart.
        std::vector<Want> want;
    } rows[] = {
        {"nothing after the operation", "", 0, {}},
        {"next element is not [0]", octets("x"), 0, {}},
        {"empty controls element", tlv(0xA0, ""), 0, {}},
        {"OID only: not critical, no value", tlv(0xA0, tlv(0x30, oid_a)), 0, {{"1.2.3", 0, nullptr, 0}}},
        {"OID, TRUE, value",
         tlv(0xA0, tlv(0x30, oid_a + truev + octets(std::string("v\0w", 3)))),
         0,
         {{"1.2.3", 1, "v\0w", 3}}},
        {"OID, FALSE", tlv(0xA0, tlv(0x30, oid_a + falsev)), 0, {{"1.2.3", 0, nullptr, 0}}},
        {"OID and value without criticality", tlv(0xA0, tlv(0x30, oid_a + octets("xy"))), 0, {{"1.2.3", 0, "xy", 2}}},
        {"empty value", tlv(0xA0, tlv(0x30, oid_a + octets(""))), 0, {{"1.2.3", 0, "", 0}}},
        {"two controls, long-form lengths",
         cons(0xA0, cons(0x30, oid_a + truev) + tlv(0x30, oid_b + octets(std::string(200, 'z')))),
         0,
         {{"1.2.3", 1, nullptr, 0}, {"2.16.840.1.113730.3.4.2", 0, nullptr, 200}}},
        {"value before criticality", tlv(0xA0, tlv(0x30, oid_a + octets("xy") + truev)), LDAP_DECODING_ERROR, {}},
        {"criticality twice", tlv(0xA0, tlv(0x30, oid_a + truev + falsev)), LDAP_DECODING_ERROR, {}},
        {"value twice", tlv(0xA0, tlv(0x30, oid_a + octets("a") + octets("b"))), LDAP_DECODING_ERROR, {}},
        {"unknown element in a control", tlv(0xA0, tlv(0x30, oid_a + fake::ber_int(1))), LDAP_DECODING_ERROR, {}},
        {"empty control SEQUENCE", tlv(0xA0, tlv(0x30, "")), LDAP_DECODING_ERROR, {}},
        {"OID runs past the data",
         tlv(0xA0, tlv(0x30, std::string("\x04\x09"
                                         "1.2",
                                         5))),
         LDAP_DECODING_ERROR,
         {}},
        {"control longer than the controls element",
         tlv(0xA0, std::string("\x30\x09", 2) + oid_a) + octets("zz"),
         LDAP_DECODING_ERROR,
         {}},
        {"value runs past its control",
         tlv(0xA0, tlv(0x30, oid_a + std::string("\x04\x02", 2)) + "ab"),
         LDAP_DECODING_ERROR,
         {}},
        {"good control, then a malformed one",
         tlv(0xA0, tlv(0x30, oid_a) + tlv(0x30, oid_b + octets("a") + truev)),
         LDAP_DECODING_ERROR,
         {}},
        {"criticality that cannot be read",
         tlv(0xA0, tlv(0x30, oid_a + std::string("\x01\x05\xFF", 3))),
         LDAP_DECODING_ERROR,
         {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BerElement *ber = reader(r.bytes);
        ASSERT_NE(ber, nullptr);
        // Starting from a non-null pointer proves that the decoder itself clears the output, on
        // errors as well as when there are no controls. Starting from null would hide a decoder
        // that left it untouched.
        LDAPControl *sentinel[] = {nullptr};
        LDAPControl **out = sentinel;
        EXPECT_EQ(get_ctrls_from_ber(ber, &out), r.rc);
        if (r.want.empty()) {
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_NE(out, nullptr);
            for (std::size_t i = 0; i < r.want.size(); ++i) {
                SCOPED_TRACE(i);
                ASSERT_NE(out[i], nullptr);
                EXPECT_EQ(out[i]->ldctl_oid, r.want[i].oid);
                EXPECT_EQ(out[i]->ldctl_iscritical, r.want[i].crit);
                // A missing value must decode to a null pointer, whereas the "empty value" row
                // takes the other branch and needs a non-null pointer with length 0. Callers can
                // then tell the two apart.
                if (r.want[i].value == nullptr && r.want[i].len == 0) {
                    EXPECT_EQ(out[i]->ldctl_value.bv_val, nullptr);
                } else {
                    ASSERT_NE(out[i]->ldctl_value.bv_val, nullptr);
                    ASSERT_EQ(out[i]->ldctl_value.bv_len, r.want[i].len);
                    if (r.want[i].value != nullptr) {
                        EXPECT_EQ(std::memcmp(out[i]->ldctl_value.bv_val, r.want[i].value, r.want[i].len), 0);
                    }
                    // Values carry an uncounted NUL.
                    EXPECT_EQ(out[i]->ldctl_value.bv_val[r.want[i].len], '\0');
                }
            }
            // The entry after the last expected control must be the null terminator, which also
            // catches surplus controls.
            EXPECT_EQ(out[r.want.size()], nullptr);
        }
        // Runs for the failure rows too, where out is null, so ldap_controls_free has to accept a
        // null list.
        ldap_controls_free(out);
        fber_free(ber);
    }
    // With no element to read there is nothing to decode, and the result is success even though
    // the output pointer is null as well.
    EXPECT_EQ(get_ctrls_from_ber(nullptr, nullptr), 0);
}

TEST(ControlsDecode, RoundTripOfEncodedList) {
    LDAPControl a = make("1.2.840.113556.1.4.473", "\x30\x03\x04\x01\x63", 5, 1);
    LDAPControl b = make("1.3.6.1.4.1.42.2.27.8.5.1", nullptr, 0, 0);
    LDAPControl c = make("1.1", "", 0, 0);
    LDAPControl *list[] = {&a, &b, &c, nullptr};
    BerElement *ber = fber_alloc();
    ASSERT_EQ(put_ctrls_into_ber(ber, list), 0);
    // Switches the element from writing to reading, so that decoding starts at the first byte just
    // encoded.
    fber_reset(ber, 1);
    LDAPControl **out = nullptr;
    ASSERT_EQ(get_ctrls_from_ber(ber, &out), 0);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(list[i]->ldctl_oid);
        ASSERT_NE(out[i], nullptr);
        EXPECT_STREQ(out[i]->ldctl_oid, list[i]->ldctl_oid);
        EXPECT_EQ(out[i]->ldctl_iscritical, list[i]->ldctl_iscritical);
        // Compares whether a value exists, not its address. This keeps b, which has no value,
        // distinct from c, whose value is empty; the lengths alone are 0 for both.
        EXPECT_EQ(out[i]->ldctl_value.bv_val == nullptr, list[i]->ldctl_value.bv_val == nullptr);
        EXPECT_EQ(out[i]->ldctl_value.bv_len, list[i]->ldctl_value.bv_len);
    }
    EXPECT_EQ(std::memcmp(out[0]->ldctl_value.bv_val, a.ldctl_value.bv_val, 5), 0);
    EXPECT_EQ(out[3], nullptr);
    ldap_controls_free(out);
    fber_free(ber);
}

// A list of heap controls, as decoded or copied lists are.
LDAPControl **heap_list(const std::vector<const char *> &oids) {
    std::vector<LDAPControl> src;
    for (const char *o : oids) src.push_back(make(o, nullptr, 0, 0));
    std::vector<LDAPControl *> ptrs;
    // Pointers are taken in a second loop, once src is complete. Taking them while src still grew
    // could leave them dangling after a reallocation.
    for (auto &c : src) ptrs.push_back(&c);
    ptrs.push_back(nullptr);
    LDAPControl **out = nullptr;
    // EXPECT is used because a fatal ASSERT cannot return from a function with a non-void result.
    // Callers check the returned list for null instead.
    EXPECT_EQ(ldap_copy_controls(&out, ptrs.data()), 0);
    return out;
}

TEST(ControlsRemove, KeepsTheOthersInOrder) {
    LDAPControl **list = heap_list({"1.1", "1.2", "1.3"});
    ASSERT_NE(list, nullptr);
    // Kept for comparing addresses and not to be dereferenced after the removal, which puts a
    // different array in list.
    LDAPControl **old = list;
    // The surviving controls are later compared by address, so removal must move the same objects
    // into the new array and not copy them.
    LDAPControl *first = list[0];
    LDAPControl *last = list[2];
    // The flag 1 has the removed control freed as well, so "1.2" must not be touched afterwards.
    ASSERT_EQ(ldap_remove_control(list[1], &list, 1), 0);
    EXPECT_NE(list, old);
    ASSERT_EQ(list[0], first);
    ASSERT_EQ(list[1], last);
    EXPECT_EQ(list[2], nullptr);

    // Removing without the free flag hands the control back to the caller.
    ASSERT_EQ(ldap_remove_control(first, &list, 0), 0);
    EXPECT_EQ(list[0], last);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_STREQ(first->ldctl_oid, "1.1");
    ldap_control_free(first);

    // The last control gone: an empty list remains.
    ASSERT_EQ(ldap_remove_control(last, &list, 1), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    ldap_controls_free(list);

    LDAPControl **none = nullptr;
    // Removing nothing from a null list succeeds and leaves the list null.
    EXPECT_EQ(ldap_remove_control(nullptr, &none, 1), 0);
    EXPECT_EQ(none, nullptr);
}

class RequestControls : public OfflineHandleTest {};

TEST_F(RequestControls, DefaultsCopiedOnlyWhenNoListIsGiven) {
    LDAPControl def = make("1.2.840.113556.1.4.805", nullptr, 0, 1);
    LDAPControl *defaults[] = {&def, nullptr};
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, defaults), 0);

    LDAPControl **sctrls = nullptr;
    LDAPControl **cctrls = nullptr;
    // Neither 0 nor 1, so the check below passes only if the call really sets the flag.
    int copied = -1;
    ASSERT_EQ(ldap_prepare_request_controls(ld_, &sctrls, &cctrls, &copied), 0);
    EXPECT_EQ(copied, 1);
    ASSERT_NE(sctrls, nullptr);
    EXPECT_NE(sctrls, ld_->ld_sctrls);  // a copy, never the handle's list
    EXPECT_STREQ(sctrls[0]->ldctl_oid, "1.2.840.113556.1.4.805");
    EXPECT_EQ(sctrls[1], nullptr);
    ldap_controls_free(sctrls);

    // A given list, even an empty one, is used as it is.
    LDAPControl *empty[] = {nullptr};
    // This list lives on the stack, so the flag must come back as 0; a caller that freed it on a
    // wrong 1 would free memory that is not on the heap.
    sctrls = empty;
    ASSERT_EQ(ldap_prepare_request_controls(ld_, &sctrls, &cctrls, &copied), 0);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(sctrls, empty);

    // No defaults: a null list, still a copy to free.
    ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, nullptr), 0);
    sctrls = nullptr;
    // The address of the client controls may itself be null, for requests that have none.
    ASSERT_EQ(ldap_prepare_request_controls(ld_, &sctrls, nullptr, &copied), 0);
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(sctrls, nullptr);
}

TEST_F(RequestControls, ClientControls) {
    LDAPControl soft = make("1.2.3", nullptr, 0, 0);
    LDAPControl hard = make("1.2.4", nullptr, 0, 1);
    LDAPControl *noncritical[] = {&soft, nullptr};
    // The critical control is second, so a check that looked at just the first entry would miss
    // it.
    LDAPControl *critical[] = {&soft, &hard, nullptr};
    LDAPControl *given[] = {&soft, nullptr};

    LDAPControl **sctrls = given;
    LDAPControl **cctrls = noncritical;
    int copied = -1;
    // Noncritical client controls do not stop the request, and the given server list is not
    // copied.
    EXPECT_EQ(ldap_prepare_request_controls(ld_, &sctrls, &cctrls, &copied), 0);
    EXPECT_EQ(copied, 0);

    // Clears the stored error, so the code read at the end must come from the refused call.
    ldap_set_thread_error(ld_, 0, nullptr, nullptr);
    cctrls = critical;
    sctrls = nullptr;
    EXPECT_EQ(ldap_prepare_request_controls(ld_, &sctrls, &cctrls, &copied), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(copied, 0);
    EXPECT_EQ(sctrls, nullptr);  // refused before the defaults are fetched
    EXPECT_EQ(ldap_get_thread_error_code(ld_), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
}

}  // namespace
