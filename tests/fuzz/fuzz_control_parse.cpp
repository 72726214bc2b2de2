// Fuzzes the response-control parsers: the input is the value of a response
// control (held in a buffer of exactly its size) and every parser of the
// catalogue reads it.  Each either succeeds with readable outputs or fails
// with 84 (or 90) and hands nothing out.  A paged-results response that
// parses is rebuilt as a request control, whose value parses back into the
// same size and cookie.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_handle.h"

namespace {

// The handle is made on the first call and kept for the whole process, so all inputs share it. A
// null result is kept as well, and each run then returns at once.
LDAP *handle() {
    static LDAP *ld = ldap_init("127.0.0.1", 389);
    return ld;
}

void check_failure(int rc) {
    if (rc != LDAP_DECODING_ERROR && rc != LDAP_NO_MEMORY) std::abort();
}

// Reading up to the NUL lets the sanitizer catch a string that is unterminated or already freed.
// Null is accepted, as an output may be absent.
void touch(const char *s) {
    if (s != nullptr) (void)std::strlen(s);
}

void touch(const berval *bv) {
    if (bv == nullptr) return;
    // The volatile sum keeps the compiler from dropping the reads. They go by bv_len, since the
    // value may hold NULs of its own.
    volatile char sum = 0;
    for (unsigned i = 0; i < bv->bv_len; ++i) sum ^= bv->bv_val[i];
    (void)sum;
}

void page(LDAP *ld, LDAPControl **list) {
    int size = 0;
    // This marker is an address no parser would hand out. Finding it unchanged after a failure
    // shows that the output was not written at all, not even with null.
    berval *cookie = reinterpret_cast<berval *>(0x1);
    int rc = ldap_parse_page_control(ld, list, &size, &cookie);
    if (rc != 0) {
        check_failure(rc);
        if (cookie != reinterpret_cast<berval *>(0x1)) std::abort();
        return;
    }
    touch(cookie);
    LDAPControl *req = nullptr;
    if (ldap_create_page_control(ld, size, cookie, 'T', &req) != 0) std::abort();
    LDAPControl *again[] = {req, nullptr};
    int size2 = 0;
    berval *cookie2 = nullptr;
    // The order of the tests matters: cookie2 is read only once the parse has succeeded, and the
    // lengths are compared first so that memcmp stays inside both values.
    if (ldap_parse_page_control(ld, again, &size2, &cookie2) != 0 || size2 != size ||
        cookie2->bv_len != cookie->bv_len || std::memcmp(cookie2->bv_val, cookie->bv_val, cookie->bv_len) != 0)
        std::abort();
    ber_bvfree(cookie2);
    ldap_control_free(req);
    ber_bvfree(cookie);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    LDAP *ld = handle();
    if (ld == nullptr) return 0;
    // The exact size puts the first byte past the value outside the allocation, where the
    // sanitizer reports a read. Empty input asks for one byte because malloc(0) may return null,
    // which would look like a failed allocation; the control's length is still 0.
    char *bytes = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    if (bytes == nullptr) return 0;
    if (size > 0) std::memcpy(bytes, data, size);
    LDAPControl ctrl{nullptr, {static_cast<unsigned>(size), bytes}, 0};
    // The list points at ctrl itself, so changing ldctl_oid below is enough to offer the same
    // bytes as another kind of control.
    LDAPControl *list[] = {&ctrl, nullptr};

    ctrl.ldctl_oid = const_cast<char *>(LDAP_CONTROL_PAGED_RESULTS);
    page(ld, list);

    ctrl.ldctl_oid = const_cast<char *>(LDAP_CONTROL_SORT_RESPONSE);
    int result = 0;
    char *attr = nullptr;
    int rc = ldap_parse_sort_control(ld, list, &result, &attr);
    if (rc == 0) {
        touch(attr);
        ldap_memfree(attr);
    } else {
        check_failure(rc);
    }

    ctrl.ldctl_oid = const_cast<char *>(LDAP_CONTROL_VLV_RESPONSE);
    int pos = 0, count = 0;
    berval *context = nullptr;
    rc = ldap_parse_vlv_control(ld, list, &pos, &count, &context, &result);
    if (rc == 0) {
        touch(context);
        ber_bvfree(context);
    } else {
        check_failure(rc);
    }

    ctrl.ldctl_oid = const_cast<char *>(LDAP_CONTROL_ENTRY_CHANGE);
    int type = 0, has_number = 0, number = 0;
    char *prev = nullptr;
    rc = ldap_parse_entrychange_control(ld, list, &type, &prev, &has_number, &number);
    if (rc == 0) {
        // A previous DN may come only with a rename; with any other change type it must stay null.
        if (prev != nullptr && type != LDAP_CHANGETYPE_MODDN) std::abort();
        touch(prev);
        ldap_memfree(prev);
    } else {
        check_failure(rc);
    }

    ctrl.ldctl_oid = const_cast<char *>(LDAP_CONTROL_LIMIT_NUM_VALUES);
    LDAPLimitNumValuesResponse *resp = nullptr;
    rc = ldap_parse_limit_num_values_response(ld, list, &resp);
    if (rc == 0) {
        touch(resp->lnv_dn);
        for (int i = 0; i < resp->lnv_nattrs; ++i) touch(resp->lnv_attrs[i].lnv_attr);
        ldap_free_limit_num_values_response(resp);
    } else {
        check_failure(rc);
    }

    LDAPPwdPolicyAttr attrs[8];
    int nattrs = 0;
    char **dns = nullptr;
    // This parser takes the OID and the value directly, so the OID left in ctrl plays no part. The
    // 8 is the capacity of attrs, and nattrs tells how many entries to read and release.
    rc = ldap_parse_effective_pwdpolicy_response(LDAP_EXOP_EFFECTIVE_PWDPOLICY_RESPONSE, &ctrl.ldctl_value, attrs, 8,
                                                 &nattrs, &dns);
    if (rc == 0) {
        for (int i = 0; i < nattrs; ++i) {
            touch(attrs[i].pp_attr);
            for (char **v = attrs[i].pp_values; v != nullptr && *v != nullptr; ++v) touch(*v);
        }
        for (char **d = dns; d != nullptr && *d != nullptr; ++d) touch(*d);
        ldap_free_pwdpolicy_attrs(attrs, nattrs);
        ldap_value_free(dns);
    } else {
        check_failure(rc);
    }

    // The generic decoder of a response's controls element, on the same bytes.
    berval whole{static_cast<unsigned>(size), bytes};
    if (BerElement *ber = fber_init2(&whole)) {
        LDAPControl **ctrls = nullptr;
        if (get_ctrls_from_ber(ber, &ctrls) == 0) ldap_controls_free(ctrls);
        fber_free(ber);
    }
    // Both ctrl and whole borrow this buffer, so it is freed after the last parser has run.
    std::free(bytes);
    return 0;
}
