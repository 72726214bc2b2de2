// Options: range checks, the passing rule at protocol versions 2 and 3,
// control lists, string and time-out options, the information records,
// derived secure-transport options and the process-wide default record;
// and the control-list copy and free functions behind options 18 and 19.
#include <gtest/gtest.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ber.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_trace.h"

namespace {

// Puts the integer itself into the pointer argument, as ldap_set_option expects for options passed
// by value; as_ptr(250) is a pointer that must not be dereferenced.
const void *as_ptr(intptr_t n) { return reinterpret_cast<const void *>(n); }

// GoogleTest builds a new fixture for each test, so option changes on ld end with that test.
// Process-wide state, such as the trace mask or the default record, outlives the fixture, and a
// test that changes it has to put it back itself.
class HandleOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        // StringOptions reads this exact two-host string back through option 48, so the two places
        // must change together.
        ld = ldap_init("a.example b.example", 0);
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override { EXPECT_EQ(ldap_unbind(ld), 0); }

    // Reads an integer option from h, or from the fixture's handle when h is null. Null therefore
    // cannot address the process-wide record here; tests pass ld_set_global_default() for that. If
    // the get writes nothing, -12345 comes back and the caller's comparison fails too.
    int get_int(int option, LDAP *h = nullptr) {
        int v = -12345;
        EXPECT_EQ(ldap_get_option(h != nullptr ? h : ld, option, &v), 0) << "option " << option;
        return v;
    }
    // Passes the address of the integer, which suits protocol version 3. At version 2 it fits
    // option 17 alone among the integer options set here, because the others would take the
    // address itself as the value.
    int set_int(int option, int value) { return ldap_set_option(ld, option, &value); }

    LDAP *ld = nullptr;
};

// One set attempt with its expected return code; 89 is LDAP_PARAM_ERROR. The value is
// pointer-sized so that the same field serves both ways of passing it.
struct RangeRow {
    int option;
    intptr_t value;
    bool by_pointer;  // version 3: pointer to the int; else the pointer value
    int rc;
};

}  // namespace

// Every range check, at version 3; a refused value leaves the old one.
TEST_F(HandleOptions, RangeChecks) {
    // The rows share one handle, so their order matters: an accepted value comes before refused
    // ones to give them something to preserve. After INT32_MAX is accepted as size limit, the
    // refused -1 and INT32_MIN must both still read INT32_MAX. The protocol version stays 3
    // throughout, which keeps the by_pointer column valid.
    const RangeRow rows[] = {
        {LDAP_OPT_SIZELIMIT, 100, true, 0},
        {LDAP_OPT_SIZELIMIT, INT32_MAX, true, 0},
        {LDAP_OPT_SIZELIMIT, -1, true, 89},
        {LDAP_OPT_SIZELIMIT, INT32_MIN, true, 89},
        {LDAP_OPT_TIMELIMIT, 30, true, 0},
        {LDAP_OPT_TIMELIMIT, -5, true, 89},
        {LDAP_OPT_REFERRALS, 0, false, 0},
        {LDAP_OPT_REFERRALS, 1, false, 0},
        {LDAP_OPT_REFERRALS, 2, false, 89},
        {LDAP_OPT_REFERRALS, -1, false, 89},
        {LDAP_OPT_DEREF, 3, true, 0},
        {LDAP_OPT_DEREF, 4, true, 89},
        {LDAP_OPT_DEREF, -1, true, 89},
        {LDAP_OPT_RESTART, 1, true, 0},
        {LDAP_OPT_RESTART, 2, true, 89},
        {LDAP_OPT_REFHOPLIMIT, 0, true, 0},
        {LDAP_OPT_REFHOPLIMIT, -1, true, 89},
        {LDAP_OPT_REFERRAL_HOP_LIMIT, 7, true, 0},
        {LDAP_OPT_REFERRAL_HOP_LIMIT, -7, true, 89},
        {LDAP_OPT_SSL_TIMEOUT, 86400, true, 0},
        {LDAP_OPT_SSL_TIMEOUT, 86401, true, 89},
        {LDAP_OPT_SSL_TIMEOUT, -1, true, 89},
        {LDAP_OPT_PROTOCOL_VERSION, 1, true, 89},
        {LDAP_OPT_PROTOCOL_VERSION, 4, true, 89},
        {LDAP_OPT_PROTOCOL_VERSION, 3, true, 0},
        {LDAP_OPT_FLAG52, 1, false, 0},
        {LDAP_OPT_FLAG52, 2, false, 89},
        {LDAP_OPT_GSSAPI_PARAM, 2, true, 0},
        {LDAP_OPT_GSSAPI_PARAM, 1, true, 89},
        {LDAP_OPT_GSSAPI_PARAM, 4, true, 89},
        {LDAP_OPT_UTF8_IO, 0, false, 0},
        {LDAP_OPT_UTF8_IO, 5, false, 89},
    };
    for (const RangeRow &r : rows) {
        SCOPED_TRACE("option " + std::to_string(r.option) + " value " + std::to_string(r.value));
        // Taken before the set, since a refused row is compared with this value and not with a
        // fixed default.
        int before = get_int(r.option);
        int v = static_cast<int>(r.value);
        int rc = ldap_set_option(ld, r.option, r.by_pointer ? static_cast<const void *>(&v) : as_ptr(r.value));
        EXPECT_EQ(rc, r.rc);
        // The recorded code is checked before get_int makes another call on the same handle.
        EXPECT_EQ(ldap_get_errno(ld), r.rc) << "outcome not recorded";
        // For example, dereference value 3 is accepted, then 4 returns 89 and the option must
        // still read 3.
        EXPECT_EQ(get_int(r.option), r.rc == 0 ? static_cast<int>(r.value) : before);
    }
}

// Option 6 acts on the process: 0 silences the trace for every handle.
TEST_F(HandleOptions, TraceMaskIsProcessWide) {
    // The mask belongs to the process, so it is saved here and restored at the end for the tests
    // that run later.
    std::uint32_t saved = ldap_trace_get_mask();
    // 65536 and -1 lie just outside the range 0 to 65535; both must be refused without touching
    // the mask.
    EXPECT_EQ(set_int(LDAP_OPT_DEBUG, 65536), LDAP_PARAM_ERROR);
    EXPECT_EQ(set_int(LDAP_OPT_DEBUG, -1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_trace_get_mask(), saved);
    EXPECT_EQ(set_int(LDAP_OPT_DEBUG, 0x1234), 0);
    EXPECT_EQ(ldap_trace_get_mask(), 0x1234u);
    EXPECT_EQ(set_int(LDAP_OPT_DEBUG, 0), 0);
    EXPECT_EQ(ldap_trace_get_mask(), 0u);
    // This handle is created after the mask became 0 and never sets the option itself, so the 0 it
    // reports comes from the shared mask.
    LDAP *other = ldap_init("c.example", 0);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(get_int(LDAP_OPT_DEBUG, other), 0);
    ldap_unbind(other);
    ldap_trace_set_mask(saved);
}

// Version 3 takes integers by pointer; below 3 the pointer is the integer.
TEST_F(HandleOptions, PassingRuleFollowsProtocolVersion) {
    // At version 3 a null pointer gives no integer to read, so it is an error and not a zero.
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(set_int(LDAP_OPT_SIZELIMIT, 100), 0);
    EXPECT_EQ(get_int(LDAP_OPT_SIZELIMIT), 100);

    // From here on the handle reads integer options out of the pointer value, so the rows below go
    // through as_ptr instead of set_int.
    EXPECT_EQ(set_int(LDAP_OPT_PROTOCOL_VERSION, 2), 0);
    EXPECT_EQ(get_int(LDAP_OPT_PROTOCOL_VERSION), 2);
    // The two wide values catch a check made after narrowing: cut to 32 bits, 0x100000003 becomes
    // 3, a valid dereference value, and 0x100000000 becomes 0, a valid size limit. They need a
    // 64-bit intptr_t.
    struct Row {
        int option;
        intptr_t value;
        int rc;
    } rows[] = {
        {LDAP_OPT_SIZELIMIT, 250, 0},
        {LDAP_OPT_SIZELIMIT, 0, 0},  // NULL is the integer 0 here
        {LDAP_OPT_SIZELIMIT, -1, 89},
        {LDAP_OPT_DEREF, 2, 0},
        {LDAP_OPT_DEREF, 4, 89},
        // Pointer values beyond the int range are out of range too, not
        // silently truncated to an acceptable int.
        {LDAP_OPT_DEREF, static_cast<intptr_t>(0x100000003LL), 89},
        {LDAP_OPT_SIZELIMIT, static_cast<intptr_t>(0x100000000LL), 89},
        {LDAP_OPT_SSL_TIMEOUT, 600, 0},
        {LDAP_OPT_REFERRALS, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE("option " + std::to_string(r.option) + " value " + std::to_string(r.value));
        // Getting writes through a pointer at either version, so get_int still works here although
        // set_int would not.
        int before = get_int(r.option);
        EXPECT_EQ(ldap_set_option(ld, r.option, as_ptr(r.value)), r.rc);
        // The dereference value 2 set by an earlier row must survive both refused values, 4 and
        // 0x100000003.
        EXPECT_EQ(get_int(r.option), r.rc == 0 ? static_cast<int>(r.value) : before);
    }
    // Option 17 keeps taking a pointer, so the handle can go back to 3.
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, nullptr), LDAP_PARAM_ERROR);
    // The address passed by set_int is followed even at version 2. Once this succeeds, the size
    // limit below is taken by pointer again.
    EXPECT_EQ(set_int(LDAP_OPT_PROTOCOL_VERSION, 3), 0);
    EXPECT_EQ(set_int(LDAP_OPT_SIZELIMIT, 42), 0);
    EXPECT_EQ(get_int(LDAP_OPT_SIZELIMIT), 42);
}

// Elements made for a handle copy its pass-through setting without the
// handle mutex while another thread changes it (checked by ThreadSanitizer).
TEST_F(HandleOptions, ElementsCopySettingsWhileTheyChange) {
    // Flips the setting between on and off while the main thread allocates elements; the many
    // rounds on both sides make the accesses likely to overlap.
    std::thread setter([this] {
        for (int i = 0; i < 2000; ++i)
            EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_UTF8_IO, i % 2 ? LDAP_OPT_ON : LDAP_OPT_OFF), 0);
    });
    for (int i = 0; i < 2000; ++i) {
        BerElement *ber = ldap_alloc_ber(ld, 0);
        ASSERT_NE(ber, nullptr);
        // Which setting an element gets depends on timing, so either 0 or 1 is correct; any other
        // value would mean a bad copy.
        EXPECT_TRUE(*ber->ber_noxlate == 0 || *ber->ber_noxlate == 1);
        EXPECT_EQ(*ber->ber_version, LDAP_VERSION3);
        fber_free(ber);
    }
    // The setter uses ld, so it must finish before TearDown unbinds the handle; destroying a
    // std::thread that is still joinable would also end the process.
    setter.join();
}

// Options that cannot be set must be refused under both passing rules. Some of them can be read,
// as other tests show, so being refused here does not mean that an option is unknown.
TEST_F(HandleOptions, RefusedOptions) {
    // A non-null record with version 1, which the information get accepts, is passed for each
    // option, so a refusal comes from the option and not from a missing value.
    LDAPAPIInfo info = {};
    info.ldapai_info_version = 1;
    const int rows[] = {LDAP_OPT_API_INFO,
                        LDAP_OPT_API_FEATURE_INFO,
                        LDAP_OPT_SSL_SECURE,
                        LDAP_OPT_SSL_PLAIN,
                        LDAP_OPT_HOST_NAME,
                        LDAP_OPT_ERROR_NUMBER,
                        LDAP_OPT_ERROR_STRING,
                        LDAP_OPT_EXT_ERROR,
                        LDAP_OPT_GSSAPI_RESULT,
                        LDAP_OPT_SSL_ATTR_673,
                        LDAP_OPT_SSL_SOCKET,
                        12,
                        99,
                        -1,
                        100000};
    // Version 3 comes first because the handle starts there; the loop leaves it at version 2, and
    // the gets below run in that state.
    for (int version : {3, 2}) {
        ASSERT_EQ(set_int(LDAP_OPT_PROTOCOL_VERSION, version), 0);
        for (int option : rows) {
            SCOPED_TRACE("version " + std::to_string(version) + " option " + std::to_string(option));
            EXPECT_EQ(ldap_set_option(ld, option, &info), LDAP_PARAM_ERROR);
        }
    }
    int v = 0;
    // LDAP_OPT_SSL_PROTOCOL can be set but not read back; StringOptions covers the setting side.
    for (int option : {LDAP_OPT_SSL_PROTOCOL, 12, -1}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(ldap_get_option(ld, option, &v), LDAP_PARAM_ERROR);
    }
    // The option itself is readable, so this refusal is due to the null output pointer.
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(HandleOptions, ControlListsAreCopiedInAndOut) {
    LDAPControl a = {const_cast<char *>("1.2.3"), {3, const_cast<char *>("abc")}, 0};
    LDAPControl b = {const_cast<char *>("1.2.4"), {0, nullptr}, 0};
    LDAPControl crit = {const_cast<char *>("1.2.5"), {0, nullptr}, 1};
    // Control lists are arrays of pointers ended by a null entry, so no count is passed.
    LDAPControl *list[] = {&a, &b, nullptr};
    LDAPControl *with_crit[] = {&a, &crit, nullptr};

    for (int option : {LDAP_OPT_SERVER_CONTROLS, LDAP_OPT_CLIENT_CONTROLS}) {
        SCOPED_TRACE(option);
        ASSERT_EQ(ldap_set_option(ld, option, list), 0);
        // Looks at the handle's own field, because comparing pointers is the way to prove that
        // both the array and its controls were copied.
        LDAPControl **held = option == LDAP_OPT_SERVER_CONTROLS ? ld->ld_sctrls : ld->ld_cctrls;
        ASSERT_NE(held, nullptr);
        EXPECT_NE(held, list);
        EXPECT_NE(held[0], &a);

        // The get makes a further copy that belongs to the caller. It must be released with
        // ldap_controls_free, and doing so leaves the handle's list in place.
        LDAPControl **out = nullptr;
        ASSERT_EQ(ldap_get_option(ld, option, &out), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_NE(out, held);
        EXPECT_STREQ(out[0]->ldctl_oid, "1.2.3");
        EXPECT_STREQ(out[1]->ldctl_oid, "1.2.4");
        EXPECT_EQ(out[2], nullptr);
        ldap_controls_free(out);

        // An empty list clears; the get then hands out a null list.
        LDAPControl *empty[] = {nullptr};
        ASSERT_EQ(ldap_set_option(ld, option, empty), 0);
        // Starts as a non-null marker, so the null check below proves that the get wrote the
        // pointer.
        out = reinterpret_cast<LDAPControl **>(0x1);
        ASSERT_EQ(ldap_get_option(ld, option, &out), 0);
        EXPECT_EQ(out, nullptr);
    }

    // A critical server control is accepted; a critical client control is
    // refused with 12 and the old client list stays.
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, with_crit), 0);
    // The loop above left the client list empty, so a valid list is set first to give the refusal
    // something to keep.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, list), 0);
    LDAPControl **kept = ld->ld_cctrls;
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, with_crit), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    EXPECT_EQ(ldap_get_errno(ld), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // Comparing the pointer, not the contents, shows that the old list was neither released nor
    // rebuilt.
    EXPECT_EQ(ld->ld_cctrls, kept);

    // A list the copy refuses leaves no list.
    LDAPControl no_oid = {nullptr, {0, nullptr}, 0};
    // The first control is valid and the second has no OID, so the copy fails partway. Unlike the
    // refused critical client control, this failure also drops the list held before: the server
    // list with the critical control is gone afterwards.
    LDAPControl *bad[] = {&a, &no_oid, nullptr};
    EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, bad), LDAP_PARAM_ERROR);
    EXPECT_EQ(ld->ld_sctrls, nullptr);
}

// Each row goes from unset to set to cleared on the same handle. For a string that cannot be read
// back, the test looks at the handle's field instead.
TEST_F(HandleOptions, StringOptions) {
    struct Row {
        int option;
        bool readable;
    } rows[] = {{LDAP_OPT_SSL_CIPHER, true}, {LDAP_OPT_SSL_CIPHER_EX, true}, {LDAP_OPT_SSL_PROTOCOL, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.option);
        char *out = nullptr;
        EXPECT_EQ(ldap_get_option(ld, r.option, &out), LDAP_PARAM_ERROR) << "unset string";
        // A writable array, so that the caller's text can be changed after the set.
        char value[] = "0A2F";
        ASSERT_EQ(ldap_set_option(ld, r.option, value), 0);
        value[0] = 'X';  // the handle holds its own copy
        if (r.readable) {
            ASSERT_EQ(ldap_get_option(ld, r.option, &out), 0);
            EXPECT_STREQ(out, "0A2F");
            // The string handed out is a heap copy that the caller releases with free.
            free(out);
        } else {
            EXPECT_STREQ(ld->ld_ssl_protocol, "0A2F");
        }
        ASSERT_EQ(ldap_set_option(ld, r.option, nullptr), 0);
        out = nullptr;
        // The cipher option does not return to its first state: before any set the get was
        // refused, but after a null set it yields the default list.
        if (r.option == LDAP_OPT_SSL_CIPHER) {
            // NULL puts the default cipher codes back.
            ASSERT_EQ(ldap_get_option(ld, r.option, &out), 0);
            EXPECT_STREQ(out, "352F0A");
            free(out);
        } else {
            EXPECT_EQ(ldap_get_option(ld, r.option, &out), LDAP_PARAM_ERROR) << "NULL clears";
        }
    }
    // Cipher codes the policy does not know are refused; the list stays.
    for (const char *bad : {"ZZ", "352", "AES256-SHA"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, bad), LDAP_PARAM_ERROR);
        char *out = nullptr;
        ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_SSL_CIPHER, &out), 0);
        EXPECT_STREQ(out, "352F0A");
        free(out);
    }

    // Option 48: a copy of the host list the handle was created for.
    char *host = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host), 0);
    EXPECT_STREQ(host, "a.example b.example");
    // The result must differ from the connection's own string, since the caller frees it on the
    // next line.
    EXPECT_NE(host, ld->ld_defconn->lc_host);
    free(host);
}

TEST_F(HandleOptions, ConnectTimeoutIsCopied) {
    // The get stores a pointer to a timeval, or null when no time-out is set. The non-null start
    // value shows that null really was written.
    struct timeval *out = reinterpret_cast<struct timeval *>(0x1);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &out), 0);
    EXPECT_EQ(out, nullptr);
    // This is 5.25 seconds. The seconds are changed after the set, so reading 5 back proves that
    // the handle kept its own copy.
    struct timeval tv = {5, 250000};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv), 0);
    tv.tv_sec = 99;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, ld->ld_connect_timeout);
    EXPECT_EQ(out->tv_sec, 5);
    EXPECT_EQ(out->tv_usec, 250000);
    free(out);
    // Null removes the time-out; it does not mean a time-out of zero.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, nullptr), 0);
    EXPECT_EQ(ld->ld_connect_timeout, nullptr);
}

TEST_F(HandleOptions, RebindProcedureAndErrorOptions) {
    // A lambda without captures converts to a plain function pointer, which is what the option
    // stores.
    LDAP_REBIND_PROC proc = [](LDAP *, char **, char **, int *, int) { return 0; };
    // The procedure is passed as the value itself, not by address, while the get below writes it
    // through the address of got.
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REBIND_FN, reinterpret_cast<const void *>(proc)), 0);
    LDAP_REBIND_PROC got = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_REBIND_FN, &got), 0);
    EXPECT_EQ(got, proc);

    // Error details are kept per thread, so they are set and read on the same thread.
    ASSERT_EQ(ldap_set_thread_error(ld, LDAP_NO_SUCH_OBJECT, "o=x", "no entry"), 0);
    ASSERT_EQ(ldap_set_thread_ext_error(ld, 77), 0);
    // The reads must not reset what they report: after two successful gets the error text still
    // has to be there.
    EXPECT_EQ(get_int(LDAP_OPT_ERROR_NUMBER), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(get_int(LDAP_OPT_EXT_ERROR), 77);
    char *text = nullptr;
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &text), 0);
    EXPECT_STREQ(text, "no entry");
    free(text);
}

// Without a secure socket or environment: 10, 11 and 69 write nothing and
// succeed, the others refuse.
TEST_F(HandleOptions, SecureTransportOptionsWithoutSecureSocket) {
    struct Row {
        int option;
        int rc;
    } rows[] = {{LDAP_OPT_SSL_SECURE, 0},    {LDAP_OPT_SSL_PLAIN, 0},      {LDAP_OPT_SSL_SOCKET, 0},
                {LDAP_OPT_SSL_ATTR_673, 89}, {LDAP_OPT_SSL_ATTR_610, 89},  {LDAP_OPT_SSL_CIPHER_IN_USE, 89},
                {LDAP_OPT_SSL_KEYRING, 89},  {LDAP_OPT_SSL_CERT_LABEL, 89}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.option);
        // Pointer-sized, so it has room for an integer or a pointer result, and filled with a
        // marker that shows any write.
        intptr_t out = 0x5a5a;
        EXPECT_EQ(ldap_get_option(ld, r.option, &out), r.rc);
        EXPECT_EQ(out, 0x5a5a) << "written without a secure socket";
    }
}

TEST_F(HandleOptions, InformationRecords) {
    LDAPAPIInfo info = {};
    // A wrong record version is refused, but the call writes the supported version, 1, into the
    // record. The second call can therefore reuse it unchanged and succeed.
    info.ldapai_info_version = 0;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_API_INFO, &info), LDAP_PARAM_ERROR);
    EXPECT_EQ(info.ldapai_info_version, 1);
    ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_API_INFO, &info), 0);
    EXPECT_EQ(info.ldapai_api_version, 2004);
    EXPECT_EQ(info.ldapai_protocol_version, 3);
    EXPECT_EQ(info.ldapai_vendor_version, 510);
    EXPECT_NE(info.ldapai_vendor_name, nullptr);
    ASSERT_NE(info.ldapai_extensions, nullptr);
    EXPECT_STREQ(info.ldapai_extensions[0], "VIRTUAL_LIST_VIEW");
    EXPECT_EQ(info.ldapai_extensions[1], nullptr);
    // The caller owns the extension list: first the single name in it, then the array.
    free(info.ldapai_extensions[0]);
    free(info.ldapai_extensions);

    // An unknown or null feature name is not an error and gives feature version 0. A wrong record
    // version is refused: the feature version keeps its initial -1, while the record version is
    // corrected to 1.
    struct Row {
        int version;
        const char *name;
        int rc;
        int feature_version;
    } rows[] = {{1, "VIRTUAL_LIST_VIEW", 0, 1000},
                {1, "SOMETHING_ELSE", 0, 0},
                {1, nullptr, 0, 0},
                {2, "VIRTUAL_LIST_VIEW", 89, -1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name ? r.name : "(null)");
        LDAPAPIFeatureInfo fi = {r.version, const_cast<char *>(r.name), -1};
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_API_FEATURE_INFO, &fi), r.rc);
        EXPECT_EQ(fi.ldapaif_version, r.feature_version);
        EXPECT_EQ(fi.ldapaif_info_version, 1);
    }
}

// A NULL handle addresses the process-wide record, which handles do not copy.
TEST_F(HandleOptions, NullHandleSetsProcessWideRecordOnly) {
    // The process-wide size limit is kept in saved and put back at the end, because the record
    // outlives this test.
    int v = 0;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &v), 0);
    const int saved = v;
    // ld_set_global_default() returns the record as a handle, so get_int can read it; repeated
    // calls must return the same one.
    EXPECT_EQ(get_int(LDAP_OPT_REFERRALS, ld_set_global_default()), 1);
    EXPECT_EQ(get_int(LDAP_OPT_PROTOCOL_VERSION, ld_set_global_default()), 3);
    EXPECT_EQ(get_int(LDAP_OPT_REFHOPLIMIT, ld_set_global_default()), 10);
    EXPECT_EQ(ld_set_global_default(), ld_set_global_default());

    v = 77;
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &v), 0);
    v = 0;
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &v), 0);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(get_int(LDAP_OPT_SIZELIMIT), 0) << "existing handle changed";
    // Created after the default became 77, yet it must start at 0, so new handles take their start
    // values from elsewhere.
    LDAP *fresh = ldap_init("c.example", 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(get_int(LDAP_OPT_SIZELIMIT, fresh), 0) << "new handle copied the default";
    ldap_unbind(fresh);

    // The record is at version 3, as checked above, so null is refused as a missing integer and
    // not read as 0.
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_DEREF, nullptr), LDAP_PARAM_ERROR);
    // The record has no host list: the get succeeds and replaces the marker with null.
    char *host = reinterpret_cast<char *>(0x1);
    ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_HOST_NAME, &host), 0);
    EXPECT_EQ(host, nullptr);
    ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &saved), 0);
}

// ---- Control list copy and release.

TEST(ControlCopy, CopiesEveryFieldIntoNewMemory) {
    // The value is four bytes long and ends in a zero byte. A copy made by string length would
    // stop after three, so the length field has to decide, and the check further down uses memcmp
    // over 4 bytes.
    LDAPControl with_value = {
        const_cast<char *>("1.2.840.113556.1.4.319"), {4, const_cast<char *>("\x30\x02\x01\x00")}, 1};
    LDAPControl empty_value = {const_cast<char *>("1.1"), {0, const_cast<char *>("")}, 0};
    LDAPControl no_value = {const_cast<char *>("1.2"), {0, nullptr}, 0};
    LDAPControl *src[] = {&with_value, &empty_value, &no_value, nullptr};
    LDAPControl **out = nullptr;
    ASSERT_EQ(ldap_copy_controls(&out, src), 0);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(src[i]->ldctl_oid);
        ASSERT_NE(out[i], nullptr);
        EXPECT_NE(out[i], src[i]);
        // The OID must be new memory as well, since releasing the copy must not touch the string
        // literals of the source.
        EXPECT_NE(out[i]->ldctl_oid, src[i]->ldctl_oid);
        EXPECT_STREQ(out[i]->ldctl_oid, src[i]->ldctl_oid);
        EXPECT_EQ(out[i]->ldctl_iscritical, src[i]->ldctl_iscritical);
        EXPECT_EQ(out[i]->ldctl_value.bv_len, src[i]->ldctl_value.bv_len);
        // An empty value stays a value; no value stays none.
        EXPECT_EQ(out[i]->ldctl_value.bv_val == nullptr, src[i]->ldctl_value.bv_val == nullptr);
        if (src[i]->ldctl_value.bv_val != nullptr) {
            EXPECT_NE(out[i]->ldctl_value.bv_val, src[i]->ldctl_value.bv_val);
        }
    }
    EXPECT_EQ(memcmp(out[0]->ldctl_value.bv_val, "\x30\x02\x01\x00", 4), 0);
    EXPECT_EQ(out[3], nullptr);
    ldap_controls_free(out);
}

TEST(ControlCopy, RefusalsLeaveTheOutListAlone) {
    LDAPControl good = {const_cast<char *>("1.2"), {0, nullptr}, 0};
    LDAPControl no_oid = {nullptr, {1, const_cast<char *>("x")}, 0};
    // 0x80000000 is the smallest length that turns negative when read as a signed 32-bit integer.
    LDAPControl negative = {const_cast<char *>("1.3"), {0x80000000u, const_cast<char *>("x")}, 0};
    // The valid control comes first, so the failure happens after copying has something to undo,
    // and the output must still stay untouched.
    LDAPControl *second_no_oid[] = {&good, &no_oid, nullptr};
    LDAPControl *negative_len[] = {&negative, nullptr};
    struct Row {
        const char *name;
        LDAPControl **src;
    } rows[] = {{"second control without OID", second_no_oid}, {"negative value length", negative_len}};
    // Its address serves as a known non-null start value: it must survive a refusal and be
    // replaced by null when the source is null or empty.
    LDAPControl *sentinel[] = {nullptr};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LDAPControl **out = sentinel;
        EXPECT_EQ(ldap_copy_controls(&out, r.src), LDAP_PARAM_ERROR);
        EXPECT_EQ(out, sentinel);
    }
    EXPECT_EQ(ldap_copy_controls(nullptr, second_no_oid), LDAP_PARAM_ERROR);

    // Null and empty sources give a null list.
    LDAPControl *empty[] = {nullptr};
    for (LDAPControl **src : {static_cast<LDAPControl **>(nullptr), empty}) {
        LDAPControl **out = sentinel;
        EXPECT_EQ(ldap_copy_controls(&out, src), 0);
        EXPECT_EQ(out, nullptr);
    }
}

TEST(ControlCopy, FreeFunctions) {
    // The release functions must accept null, and the list variant both a null list and a null
    // pointer to the list.
    ldap_control_free(nullptr);
    ldap_controls_free(nullptr);
    LDAPControl **none = nullptr;
    ldap_free_empty_control_list(&none);
    ldap_free_empty_control_list(nullptr);

    // The array goes, the controls it pointed at stay usable.
    LDAPControl good = {const_cast<char *>("1.2"), {2, const_cast<char *>("ab")}, 0};
    LDAPControl *src[] = {&good, nullptr};
    LDAPControl **copy = nullptr;
    ASSERT_EQ(ldap_copy_controls(&copy, src), 0);
    // The pointer is saved before the array is released; from then on this test owns the control
    // and frees it by itself.
    LDAPControl *moved = copy[0];
    ldap_free_empty_control_list(&copy);
    // The function also clears the caller's pointer, so the released array cannot be reached
    // through it.
    EXPECT_EQ(copy, nullptr);
    EXPECT_STREQ(moved->ldctl_oid, "1.2");
    ldap_control_free(moved);

    EXPECT_EQ(ldap_controls_have_critical(nullptr), 0);
    LDAPControl crit = {const_cast<char *>("1.3"), {0, nullptr}, 1};
    // The critical control is in second place, so a check that looked at the first entry alone
    // would miss it.
    LDAPControl *mixed[] = {&good, &crit, nullptr};
    EXPECT_EQ(ldap_controls_have_critical(src), 0);
    EXPECT_EQ(ldap_controls_have_critical(mixed), 1);
}
