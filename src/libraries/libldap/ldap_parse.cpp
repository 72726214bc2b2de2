// Reading LDAPResults out of response messages: the result as the calling
// thread's error, the general result parser, extended results, and the
// password-policy response control.
//
// Parsers read the message's element through a copy of its BerElement
// record unless they are meant to consume it, so a message can be parsed
// more than once.  Response controls follow the protocol operation, so they
// are read from the end of the operation's contents, whatever optional
// fields of the operation were left unread.
#include "ldap_parse.h"

#include <stdlib.h>
#include <string.h>

#include "ber.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_tags.h"
#include "ldap_trace.h"

namespace {

// Next record of a chain; a message handed out singly is a chain of one.
LDAPMessage *chain_next(const LDAPMessage *m) { return (m->lm_flags & LDAP_MSG_SINGLE) ? nullptr : m->lm_chain; }

// These two message types carry search data instead of an LDAPResult, so the result parsers either
// step over them or refuse them.
bool is_entry_or_reference(const LDAPMessage *m) {
    return m->lm_msgtype == LDAP_RES_SEARCH_ENTRY || m->lm_msgtype == LDAP_RES_SEARCH_REFERENCE;
}

// Takes null as well as a list, so cleanup paths can call it whether or not the list was ever
// allocated.
void free_strings(char **v) {
    if (v == nullptr) return;
    for (char **p = v; *p != nullptr; ++p) free(*p);
    free(v);
}

// The code to report when there is no chain: the thread's own, else 89.
int code_without_chain(LDAP *ld) {
    int code = ldap_get_thread_error_code(ld);
    return code != 0 ? code : LDAP_PARAM_ERROR;
}

}  // namespace

// Steps over the operation's tag and length, then reads result code, matched DN and text in that
// order. For contents 0A 01 00 04 00 04 00 the length is 7, so *op_end lies 7 bytes past the
// header; the code is 0 and both strings are empty. On success `ber` stands after the text, where
// optional fields or the end of the operation follow.
std::uint32_t ldap_read_result_head(BerElement *ber, int *code, char **matched, char **text, char **op_end) {
    *matched = nullptr;
    *text = nullptr;
    std::uint32_t len = 0;
    if (ber == nullptr || fber_skip_tag(ber, &len) == LBER_ERROR || len > fber_remaining(ber)) return LBER_ERROR;
    *op_end = ber->ber_ptr + len;
    // The fields are read inside the operation: none may reach the controls.
    char *data_end = ber->ber_end;
    ber->ber_end = *op_end;
    std::uint32_t tag = fber_scanf(ber, "iaa", code, matched, text);
    // The old end comes back before the outcome is tested, so on success and failure alike the
    // caller's reader again spans the controls.
    ber->ber_end = data_end;
    // Result codes are 0..2^31-1; a negative one would pass for a library
    // value (-1 is "invalid handle"), so it makes the result undecodable.
    if (tag == LBER_ERROR || *code < 0) {
        // The scan may have allocated one or both strings before it failed, or all fields may be
        // read and the code negative.
        free(*matched);
        free(*text);
        *matched = nullptr;
        *text = nullptr;
        return LBER_ERROR;
    }
    return tag;
}

// Works in two passes: a probe counts the elements and checks their tags, then the strings are
// read into an array of exactly that size plus a terminator. Entering the sequence narrows `ber`,
// so each exit after that point has to put `outer_end` back.
int ldap_read_url_sequence(BerElement *ber, char ***urls) {
    *urls = nullptr;
    char *outer_end = nullptr;
    if (ber == nullptr || !fber_enter_element(ber, &outer_end)) return LDAP_DECODING_ERROR;
    constexpr std::uint32_t kOctetString = 0x04;
    std::size_t n = 0;
    // The probe is a copy, so counting leaves `ber` at the first string for the second pass.
    for (BerElement probe = *ber; fber_remaining(&probe) > 0; ++n)
        if (fber_peek_tag(&probe, nullptr) != kOctetString || !fber_skip_inside(&probe)) {
            ber->ber_end = outer_end;
            return LDAP_DECODING_ERROR;
        }
    int rc = 0;
    if (n > 0) {
        // Zeroed memory keeps the list null-terminated at every moment: if string 2 of 5 cannot be
        // read, free_strings releases what came before it and stops at the first empty slot.
        auto **v = static_cast<char **>(ldap_calloc(n + 1, sizeof(char *)));
        if (v == nullptr) rc = LDAP_NO_MEMORY;
        for (std::size_t i = 0; rc == 0 && i < n; ++i)
            if (fber_get_stringa(ber, &v[i], fber_scan_translate(ber)) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
        if (rc != 0)
            free_strings(v);
        else
            *urls = v;
    }
    ber->ber_end = outer_end;
    return rc;
}

// Moves forward only; a reader already at the end of the operation stays put. Both parsers call it
// just before reading controls, because an unread referral or response value would otherwise be
// taken for them.
void ldap_skip_to_op_end(BerElement *ber, char *op_end) {
    if (ber->ber_ptr < op_end) ber->ber_ptr = op_end;
}

int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result2error: ld(%p) res(%p) freeit(%d)\n", static_cast<void *>(ld),
               static_cast<void *>(res), freeit);
    // A null chain is answered from the thread's record before any operation is opened on the
    // handle.
    if (res == nullptr) {
        int code = ldap_get_errno(ld);
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result2error:  errno=%d\n", code);
        return code != 0 ? code : LDAP_PARAM_ERROR;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return LDAP_PARAM_ERROR;
    return ldap_result2error_direct(ld, res, freeit);
}

// Works on the last record because a search chain ends with its result: for entry, entry, done it
// is the done message that supplies the code. ldap_parse_result differs in taking the first record
// that is not an entry or reference.
int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit) {
    if (res == nullptr) return code_without_chain(ld);
    if (!ldap_msg_check(res)) {
        ldap_set_thread_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    LDAPMessage *last = res;
    for (LDAPMessage *m = chain_next(res); m != nullptr; m = chain_next(m)) last = m;

    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    if (is_entry_or_reference(last)) {
        code = LDAP_PARAM_ERROR;
    } else if (last->lm_ber == nullptr) {
        code = LDAP_DECODING_ERROR;
    } else {
        BerElement copy = *last->lm_ber;
        char *op_end = nullptr;
        if (ldap_read_result_head(&copy, &code, &matched, &text, &op_end) == LBER_ERROR)
            code = ldap_codec_code(LDAP_DECODING_ERROR);
    }
    // The strings still belong to this function and are released right after being recorded. The
    // chain goes last, and `res` rather than `last` is passed because `res` is its head.
    ldap_set_thread_error(ld, code, matched, text);
    free(matched);
    free(text);
    if (freeit) ldap_msgfree_direct(res);
    return code;
}

// Keeps two codes apart: `rc` is the outcome of the parsing and is what is returned, while `code`
// is the server's answer. A refused bind with code 49 that decodes well therefore returns 0 and
// puts 49 in *errcodep. Everything is gathered in locals and handed over only once all steps have
// succeeded.
int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp, char ***referralsp,
                      LDAPControl ***serverctrlsp, int freeit) {
    OperationScope op(ld);
    if (op.rc() != 0) return LDAP_PARAM_ERROR;
    if (matcheddnp != nullptr) *matcheddnp = nullptr;
    if (errmsgp != nullptr) *errmsgp = nullptr;
    if (referralsp != nullptr) *referralsp = nullptr;
    if (serverctrlsp != nullptr) *serverctrlsp = nullptr;

    // A chain made up of entries and references alone ends with `m` null and is reported as
    // holding no result.
    LDAPMessage *m = ldap_msg_check(res) ? res : nullptr;
    while (m != nullptr && is_entry_or_reference(m)) m = chain_next(m);
    if (m == nullptr || m->lm_ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_result: NULLMSG passed\n");
        if (freeit && res != nullptr) ldap_msgfree_direct(res);
        return LDAP_OPERATIONS_ERROR;
    }

    int rc = 0;
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    char **refs = nullptr;
    LDAPControl **ctrls = nullptr;
    // The copy has its own read position but points into the message's data, so it must not be
    // used once the message is freed.
    BerElement copy = *m->lm_ber;
    char *op_end = nullptr;
    if (ldap_read_result_head(&copy, &code, &matched, &text, &op_end) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
    } else {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_result: msgid=%d, resulttype=%d, resultcode=%d\n", m->lm_msgid,
                   m->lm_msgtype, code);
        // The referral field is optional even with code 10; only an element
        // inside the operation can be it (controls come after the operation).
        std::uint32_t len = 0;
        if (code == LDAP_REFERRAL && referralsp != nullptr && copy.ber_ptr < op_end &&
            fber_peek_tag(&copy, &len) == LDAP_TAG_REFERRAL) {
            // Ending this second copy at `op_end` keeps a referral with an overlong length from
            // reaching into the controls. `copy` itself stays in front of the referral, and the
            // skip to the operation's end passes over it.
            BerElement inner = copy;
            inner.ber_end = op_end;
            rc = ldap_read_url_sequence(&inner, &refs);
        }
        if (rc == 0 && serverctrlsp != nullptr) {
            ldap_skip_to_op_end(&copy, op_end);
            rc = get_ctrls_from_ber(&copy, &ctrls);
        }
    }
    rc = ldap_codec_code(rc);
    // This has to follow the last read through `copy`. The decoded strings, URLs and controls are
    // held in locals and are handed over or released below.
    if (freeit) ldap_msgfree_direct(res);

    if (rc != 0) {
        free(matched);
        free(text);
        free_strings(refs);
        ldap_controls_free(ctrls);
        return rc;
    }
    // Written on success only, so after a failure *errcodep still holds whatever the caller put
    // there.
    if (errcodep != nullptr) *errcodep = code;
    if (matcheddnp != nullptr)
        *matcheddnp = matched;
    else
        free(matched);
    if (errmsgp != nullptr)
        *errmsgp = text;
    else
        free(text);
    if (referralsp != nullptr)
        *referralsp = refs;
    else
        free_strings(refs);
    if (serverctrlsp != nullptr)
        *serverctrlsp = ctrls;
    else
        ldap_controls_free(ctrls);
    return 0;
}

// Looks at `res` alone and does not walk a chain. The server's code and a local failure share one
// return value, with the local failure taking precedence, and the same value is recorded for the
// thread.
int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap, int freeit,
                                      LDAPControl ***serverctrlsp) {
    ldap_set_thread_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
    if (!ldap_msg_check(res) || res->lm_msgtype != LDAP_RES_EXTENDED || res->lm_ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_extended_result_direct: not an extended response (%p)\n",
                   static_cast<void *>(res));
        ldap_set_thread_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }

    // No copy is made here, so reading moves the message's own position and a later parse of the
    // same message would not start at the operation.
    BerElement *ber = res->lm_ber;
    int code = 0;
    int fail = 0;  // local failure, which replaces the server's code
    char *matched = nullptr;
    char *text = nullptr;
    char *op_end = nullptr;
    char *oid = nullptr;
    struct berval *data = nullptr;
    LDAPControl **ctrls = nullptr;
    if (ldap_read_result_head(ber, &code, &matched, &text, &op_end) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_extended_result_direct: cannot decode the result\n");
        fail = LDAP_DECODING_ERROR;
    } else {
        // With any other result code, or when neither field is wanted, the name and value stay
        // unread and are passed over on the way to the controls.
        if (code == LDAP_SUCCESS && (retoidp != nullptr || retdatap != nullptr)) {
            // Optional fields in order: a referral, the name, the value.
            std::uint32_t len = 0;
            // Each pass consumes one element. Referrals, unwanted fields and a repeated name or
            // value all take the skip branch, so the first occurrence wins and no earlier
            // allocation is overwritten.
            while (fail == 0 && ber->ber_ptr < op_end) {
                std::uint32_t tag = fber_peek_tag(ber, &len);
                std::uint32_t got = 0;
                if (tag == LDAP_TAG_EXOP_RES_OID && retoidp != nullptr && oid == nullptr)
                    got = fber_scanf(ber, "a", &oid);
                else if (tag == LDAP_TAG_EXOP_RES_VALUE && retdatap != nullptr && data == nullptr)
                    got = fber_scanf(ber, "O", &data);
                else
                    got = fber_skip_element(ber);
                // The reader's end was not narrowed to the operation, so an element can be read
                // successfully and still run into the controls; the position test catches that.
                if (got == LBER_ERROR || ber->ber_ptr > op_end) fail = LDAP_DECODING_ERROR;
            }
            // A missing name or value is not a failure: the caller gets null together with the
            // result code.
            if (retoidp != nullptr && oid == nullptr)
                LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_extended_result_direct: No optional oid returned\n");
            if (retdatap != nullptr && data == nullptr)
                LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_extended_result_direct: No optional data returned\n");
        }
        if (fail == 0 && serverctrlsp != nullptr) {
            ldap_skip_to_op_end(ber, op_end);
            fail = get_ctrls_from_ber(ber, &ctrls);
        }
    }
    free(matched);
    free(text);
    // Only the value 1 frees the message here, whereas the other parsers accept any non-zero
    // value.
    if (freeit == 1) ldap_msgfree_direct(res);

    // If the server reports 0 but the controls are malformed, the call returns the decoding error,
    // and a name or value already read is released instead of being handed out.
    if (fail != 0) {
        code = fail;
        free(oid);
        ber_bvfree(data);
        ldap_controls_free(ctrls);
    } else {
        if (retoidp != nullptr) *retoidp = oid;
        if (retdatap != nullptr) *retdatap = data;
        if (serverctrlsp != nullptr) *serverctrlsp = ctrls;
    }
    ldap_set_thread_error(ld, code, nullptr, nullptr);
    return code;
}

namespace {

constexpr std::uint32_t kWarningOldTag = 0x80;  // warning, older form
constexpr std::uint32_t kWarningTag = 0xA0;     // warning [0] CHOICE
constexpr std::uint32_t kErrorTag = 0x81;       // error [1] ENUMERATED
// The same byte as kWarningOldTag; position tells them apart, since this one is looked for inside
// the warning element and the other at the start of the sequence.
constexpr std::uint32_t kTimeBeforeExpiration = 0x80;
constexpr std::uint32_t kGraceLoginsRemaining = 0x81;
// Error 0 becomes 3 and error 8 becomes 11, which keeps errors clear of 0 for none and of warnings
// 1 and 2.
constexpr int kErrorBase = 3;  // error n is code n + 3 of the text table

// Warning code of an inner CHOICE tag, 0 for an unknown one.
int warning_of(std::uint32_t tag) {
    if (tag == kTimeBeforeExpiration) return 1;
    if (tag == kGraceLoginsRemaining) return 2;
    return 0;
}

// Reads one response value; 0 or LDAP_DECODING_ERROR.
int read_pwdpolicy_value(BerElement *ber, int *errorp, int *warningp, int *valuep) {
    std::uint32_t len = 0;
    if (fber_skip_tag(ber, &len) == LBER_ERROR) return LDAP_DECODING_ERROR;
    std::uint32_t first = fber_peek_tag(ber, &len);
    std::int32_t n = 0;
    if (first == kWarningOldTag) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_pwdpolicy_response: have LDAP_PWDPOLICY_WARNING\n");
        if (fber_skip_tag(ber, &len) == LBER_ERROR) return LDAP_DECODING_ERROR;
        // In this form the inner tag is stepped over and a complete integer element follows it: 80
        // 05 80 03 02 01 05 gives warning 1 with value 5.
        std::uint32_t inner = fber_skip_tag(ber, &len);
        if (warning_of(inner) == 0 || fber_get_int(ber, &n) == LBER_ERROR) return LDAP_DECODING_ERROR;
        *warningp = warning_of(inner);
        *valuep = n;
        return 0;
    }
    if (first == kWarningTag) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_pwdpolicy_response: have OPENLDAP_PWDPOLICY_WARNING\n");
        if (fber_skip_tag(ber, &len) == LBER_ERROR) return LDAP_DECODING_ERROR;
        // Here the inner tag is only peeked at, because the integer is tagged with it directly: A0
        // 03 81 01 02 gives warning 2 with value 2.
        std::uint32_t inner = fber_peek_tag(ber, &len);
        if (warning_of(inner) == 0 || fber_get_int(ber, &n) == LBER_ERROR) return LDAP_DECODING_ERROR;
        *warningp = warning_of(inner);
        *valuep = n;
        // An error part may follow the warning.
        if (fber_peek_tag(ber, &len) == kErrorTag) {
            // `n` is reused for the error, which works because the warning's number has already
            // been stored in *valuep.
            if (fber_get_int(ber, &n) == LBER_ERROR) return LDAP_DECODING_ERROR;
            *errorp = n + kErrorBase;
        }
        return 0;
    }
    if (first == kErrorTag) {
        std::size_t left = static_cast<std::size_t>(ber->ber_end - ber->ber_ptr);
        // Some servers wrap the ENUMERATED in a [1] SEQUENCE, others tag it
        // directly; the size tells which to try first.
        const char *wrapped = "{e}}";
        const char *bare = "e}";
        // A directly tagged error such as 81 01 02 takes 3 bytes and is tried bare first; the
        // wrapped 81 03 0A 01 02 takes 5. Both yield n = 2, reported as error 5.
        bool rfc = left <= 3;
        const char *start = ber->ber_ptr;
        if (fber_scanf(ber, rfc ? bare : wrapped, &n) == LBER_ERROR) {
            // The failed scan may have moved the position, so it is rewound before the other shape
            // is tried. Flipping `rfc` also makes the trace name the shape that matched.
            ber->ber_ptr = const_cast<char *>(start);
            rfc = !rfc;
            if (fber_scanf(ber, rfc ? bare : wrapped, &n) == LBER_ERROR) return LDAP_DECODING_ERROR;
        }
        LDAP_TRACE(LDAP_TRC_FLOW, rfc ? "ldap_parse_pwdpolicy_response: LDAP_PWDPOLICY_ERROR (RFC)\n"
                                      : "ldap_parse_pwdpolicy_response: LDAP_PWDPOLICY_ERROR (nonRFC)\n");
        *errorp = n + kErrorBase;
        return 0;
    }
    // A SEQUENCE with neither part: nothing to report.
    return 0;
}

}  // namespace

int ldap_parse_pwdpolicy_response(LDAPControl **ctrls, int *errorp, int *warningp, int *valuep) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_pwdpolicy_response: ctrls(%p)\n", static_cast<void *>(ctrls));
    if (ctrls == nullptr || errorp == nullptr || warningp == nullptr || valuep == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_pwdpolicy_response: missing argument\n");
        return LDAP_PARAM_ERROR;
    }
    *errorp = 0;
    *warningp = 0;
    *valuep = 0;
    // The search goes on after a match, so a later policy control overwrites the parts it contains
    // and leaves the others as they were. Controls with another OID or without a value are passed
    // over, and if none match the call succeeds with zeros.
    for (LDAPControl **c = ctrls; *c != nullptr; ++c) {
        const LDAPControl *ctrl = *c;
        if (ctrl->ldctl_oid == nullptr || strcmp(ctrl->ldctl_oid, LDAP_CONTROL_PWDPOLICY) != 0 ||
            ctrl->ldctl_value.bv_val == nullptr || ctrl->ldctl_value.bv_len == 0)
            continue;
        BerElement *ber = fber_init2(&ctrl->ldctl_value);
        if (ber == nullptr) return LDAP_NO_MEMORY;
        int rc = read_pwdpolicy_value(ber, errorp, warningp, valuep);
        // Released before `rc` is examined, so the decoding-error return needs no cleanup of its
        // own.
        fber_free(ber);
        // A warning may already be stored when the error part after it fails to decode, or an
        // earlier control may have filled the outputs; clearing all three keeps a partial answer
        // from reaching the caller.
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_parse_pwdpolicy_response: cannot decode the control value\n");
            *errorp = 0;
            *warningp = 0;
            *valuep = 0;
            return rc;
        }
    }
    return 0;
}
