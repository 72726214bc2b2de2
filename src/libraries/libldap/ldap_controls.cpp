// Control records and control lists: wire encoding and decoding, copying,
// trimming and releasing, and the controls a request goes out with.
#include "ldap_controls.h"

#include <stdlib.h>
#include <string.h>

#include <cstdint>

#include "ber.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_tags.h"
#include "ldap_trace.h"

namespace {

// One control duplicated: 0, 89 or 90; *out only set on success.
int copy_one(const LDAPControl *src, LDAPControl **out) {
    // A control without an OID is refused before anything is allocated, so there is nothing to
    // undo; put_one_ctrl refuses such a record too.
    if (src->ldctl_oid == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_copy_controls: OID is missing in control\n");
        return LDAP_PARAM_ERROR;
    }
    // The length field is unsigned in the record; callers filling it from a
    // signed count can leave a "negative" length behind.
    if (static_cast<int>(src->ldctl_value.bv_len) < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_copy_controls: length of value can't be less than 0\n");
        return LDAP_PARAM_ERROR;
    }
    // The zeroed record lets ldap_control_free release it at any later step, because members not
    // filled yet are null.
    auto *c = static_cast<LDAPControl *>(ldap_calloc(1, sizeof(LDAPControl)));
    if (c == nullptr) return LDAP_NO_MEMORY;
    c->ldctl_oid = ldap_strdup(src->ldctl_oid);
    if (c->ldctl_oid == nullptr) {
        free(c);
        return LDAP_NO_MEMORY;
    }
    c->ldctl_iscritical = src->ldctl_iscritical;
    // The length is copied even when there is no value pointer; put_one_ctrl looks at the pointer
    // alone, so such a length never reaches the wire.
    c->ldctl_value.bv_len = src->ldctl_value.bv_len;
    if (src->ldctl_value.bv_val != nullptr) {
        // An empty value keeps a byte pointer, so the copy still carries an
        // (empty) value on the wire instead of none at all.
        size_t n = src->ldctl_value.bv_len;
        c->ldctl_value.bv_val = static_cast<char *>(ldap_malloc(n > 0 ? n : 1));
        if (c->ldctl_value.bv_val == nullptr) {
            ldap_control_free(c);
            return LDAP_NO_MEMORY;
        }
        if (n > 0) memcpy(c->ldctl_value.bv_val, src->ldctl_value.bv_val, n);
    }
    *out = c;
    return 0;
}

}  // namespace

// Makes a deep copy: the new list shares no memory with `source` and is released with
// ldap_controls_free. A null and an empty source both give a null list and 0. On failure *out is
// left as it was.
int ldap_copy_controls(LDAPControl ***out, LDAPControl **source) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_copy_controls\n");
    if (out == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_copy_controls: Invalid input to_here(%x)\n", 0u);
        return LDAP_PARAM_ERROR;
    }
    if (source == nullptr || source[0] == nullptr) {
        *out = nullptr;
        return 0;
    }
    size_t count = 0;
    while (source[count] != nullptr) ++count;
    auto **list = static_cast<LDAPControl **>(ldap_calloc(count + 1, sizeof(LDAPControl *)));
    if (list == nullptr) return LDAP_NO_MEMORY;
    for (size_t i = 0; i < count; ++i) {
        int rc = copy_one(source[i], &list[i]);
        if (rc != 0) {
            ldap_controls_free(list);  // the array stays null-terminated at i
            return rc;
        }
    }
    *out = list;
    return 0;
}

void ldap_control_free(LDAPControl *ctrl) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_control_free: (%p)\n", static_cast<void *>(ctrl));
    if (ctrl == nullptr) return;
    free(ctrl->ldctl_oid);
    free(ctrl->ldctl_value.bv_val);
    free(ctrl);
}

// Releases the controls and then the array, so the list must be null-terminated. Code that has
// handed the controls to another owner must free the array alone.
void ldap_controls_free(LDAPControl **ctrls) {
    if (ctrls == nullptr) return;
    for (LDAPControl **c = ctrls; *c != nullptr; ++c) ldap_control_free(*c);
    free(ctrls);
}

// Frees the array without looking inside it, so its controls must already be released or owned
// elsewhere. It suits what ldap_remove_control leaves after taking out the last control: an array
// holding just the terminator.
void ldap_free_empty_control_list(LDAPControl ***ctrls) {
    if (ctrls == nullptr || *ctrls == nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_free_empty_control_list: called with NULL free, skipping ctrl(%p)\n",
                   static_cast<void *>(ctrls != nullptr ? *ctrls : nullptr));
        return;
    }
    free(*ctrls);
    *ctrls = nullptr;
}

int ldap_controls_have_critical(LDAPControl *const *ctrls) {
    if (ctrls == nullptr) return 0;
    for (LDAPControl *const *c = ctrls; *c != nullptr; ++c)
        if ((*c)->ldctl_iscritical != 0) return 1;
    return 0;
}

namespace {

// BER universal tags of the two optional elements that may follow the OID; get_one_ctrl tells them
// apart by peeking at these.
constexpr std::uint32_t kBooleanTag = 0x01;
constexpr std::uint32_t kOctetStringTag = 0x04;

// Writes one SEQUENCE of OID, criticality and optional value. The criticality is written even when
// it is 0. After -1 the element may be half written, so the caller has to give up the whole
// encoding.
int put_one_ctrl(BerElement *ber, const LDAPControl *c) {
    if (c->ldctl_oid == nullptr) return -1;
    if (fber_printf(ber, "{sb", c->ldctl_oid, c->ldctl_iscritical) == -1) return -1;
    // The pointer, not the length, decides whether a value is sent: a non-null pointer with length
    // 0 goes out as an empty octet string, a null pointer as no element.
    if (c->ldctl_value.bv_val != nullptr && fber_printf(ber, "o", c->ldctl_value.bv_val, c->ldctl_value.bv_len) == -1)
        return -1;
    return fber_printf(ber, "}");
}

// Reads one control SEQUENCE into `c`, which ends at or before `outer_end`.
int get_one_ctrl(BerElement *ber, const char *outer_end, LDAPControl *c) {
    std::uint32_t len = 0;
    char *end = nullptr;
    // Two bounds are checked here: the control may not claim more bytes than its list has, and the
    // OID may not run past the control. An OID already stored in `c` is released by the caller
    // along with the list.
    if (fber_first_element(ber, &len, &end) == LBER_ERROR || end > outer_end ||
        fber_scanf(ber, "a", &c->ldctl_oid) == LBER_ERROR || ber->ber_ptr > end) {
        LDAP_TRACE(LDAP_TRC_ERR, "get_ctrls_from_ber: Error decoding a control OID\n");
        return LDAP_DECODING_ERROR;
    }
    // These flags enforce order and uniqueness. For OID, value, boolean, the boolean arrives with
    // have_value set, matches neither branch and gives LDAP_DECODING_ERROR. A control with just an
    // OID skips the loop and keeps the zeroed defaults: not critical, no value.
    bool have_crit = false;
    bool have_value = false;
    while (ber->ber_ptr < end) {
        std::uint32_t tag = fber_peek_tag(ber, &len);
        if (tag == kBooleanTag && !have_crit && !have_value) {
            int crit = 0;
            if (fber_scanf(ber, "b", &crit) == LBER_ERROR) return LDAP_DECODING_ERROR;
            // BER accepts any non-zero byte as true, so the result is normalized to 0 or 1.
            c->ldctl_iscritical = crit != 0 ? 1 : 0;
            have_crit = true;
        } else if (tag == kOctetStringTag && !have_value) {
            if (fber_scanf(ber, "o", &c->ldctl_value) == LBER_ERROR) {
                // The caller frees bv_val when it discards the list, so a failed scan must not
                // leave a pointer there.
                c->ldctl_value.bv_val = nullptr;
                c->ldctl_value.bv_len = 0;
                return LDAP_DECODING_ERROR;
            }
            have_value = true;
        } else {
            // Unknown element, a repeated field, or the criticality after
            // the value: the control is not well formed.
            LDAP_TRACE(LDAP_TRC_ERR, "get_ctrls_from_ber: unexpected element tag 0x%x in a control\n", tag);
            return LDAP_DECODING_ERROR;
        }
        // An element that runs past its control's end is malformed too.
        if (ber->ber_ptr > end) return LDAP_DECODING_ERROR;
    }
    return 0;
}

void trace_ctrl(const LDAPControl *c) {
    if (!ldap_trace_level_on(LDAP_TRC_FLOW)) return;
    ldap_trace_print(LDAP_TRC_FLOW, "get_ctrls_from_ber: Control OID = %s, critical = %s, value follows\n",
                     c->ldctl_oid, c->ldctl_iscritical ? "Yes" : "No");
    if (c->ldctl_value.bv_val == nullptr) {
        ldap_trace_print(LDAP_TRC_FLOW, "get_ctrls_from_ber: control value is NULL. \n");
    } else if (ldap_trace_level_on(LDAP_TRC_BER)) {
        std::uint32_t n = c->ldctl_value.bv_len;
        // The dump length is a signed 16-bit number, so longer values are cut: 40000 becomes
        // 32767, where a bare cast would give -25536.
        ldap_hex_dump(c->ldctl_value.bv_val, static_cast<std::int16_t>(n > INT16_MAX ? INT16_MAX : n),
                      "get_ctrls_from_ber: control value:");
    }
}

}  // namespace

// A null or empty list writes nothing and returns 0, even with a null `ber`. Otherwise the
// controls go into one constructed element whose tag is LDAP_TAG_CONTROLS instead of the usual
// SEQUENCE tag.
int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "put_ctrls_into_ber: ctrls=%p\n", static_cast<void *>(ctrls));
    int rc = 0;
    if (ctrls != nullptr && ctrls[0] != nullptr) {
        if (ber == nullptr || fber_printf(ber, "t{", static_cast<int>(LDAP_TAG_CONTROLS)) == -1) {
            rc = LDAP_ENCODING_ERROR;
        } else {
            for (LDAPControl **c = ctrls; *c != nullptr && rc == 0; ++c)
                if (put_one_ctrl(ber, *c) == -1) rc = LDAP_ENCODING_ERROR;
            if (rc == 0 && fber_printf(ber, "}") == -1) rc = LDAP_ENCODING_ERROR;
        }
    }
    LDAP_TRACE(rc == 0 ? LDAP_TRC_FLOW : LDAP_TRC_ERR, "put_ctrls_into_ber: return(rc=%d)\n", rc);
    return rc;
}

// Decodes the optional controls element at the current read position. The result is all or
// nothing: one malformed control discards those decoded before it. When another element comes
// next, the list is null and the result 0, since controls are optional.
int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrls_p) {
    LDAP_TRACE(LDAP_TRC_FLOW, "get_ctrls_from_ber: ctrls_p=%p\n", static_cast<void *>(ctrls_p));
    if (ctrls_p == nullptr) return 0;
    *ctrls_p = nullptr;
    if (ber == nullptr) return 0;

    std::uint32_t len = 0;
    char *last = nullptr;
    if (fber_peek_tag(ber, &len) != static_cast<std::uint32_t>(LDAP_TAG_CONTROLS) ||
        fber_first_element(ber, &len, &last) == LBER_ERROR)
        return 0;

    LDAPControl **list = nullptr;
    int count = 0;
    int rc = 0;
    while (ber->ber_ptr < last && fber_peek_tag(ber, &len) != LBER_ERROR) {
        // Room for the new control and the terminator: 2 slots on the first pass, 3 on the second.
        // The result goes to `grown` first because a failed realloc leaves the old block valid,
        // and `list` is still needed to release it.
        auto **grown = static_cast<LDAPControl **>(ldap_realloc(list, (count + 2) * sizeof(LDAPControl *)));
        if (grown == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "get_ctrls_from_ber: No memory to (re)allocate controls array\n");
            rc = LDAP_NO_MEMORY;
            break;
        }
        list = grown;
        // realloc does not clear new slots. Setting both keeps the list terminated even if the
        // next allocation fails, so the cleanup below can walk it.
        list[count] = nullptr;
        list[count + 1] = nullptr;
        auto *c = static_cast<LDAPControl *>(ldap_calloc(1, sizeof(LDAPControl)));
        if (c == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "get_ctrls_from_ber: No memory for LDAPControl structure\n");
            rc = LDAP_NO_MEMORY;
            break;
        }
        list[count++] = c;  // owned by the list from here on, even half-filled
        rc = get_one_ctrl(ber, last, c);
        if (rc != 0) break;
        trace_ctrl(c);
    }
    if (rc != 0) {
        ldap_controls_free(list);
        list = nullptr;
        count = 0;
    }
    *ctrls_p = list;
    LDAP_TRACE(rc == 0 ? LDAP_TRC_FLOW : LDAP_TRC_ERR,
               "get_ctrls_from_ber: return(%d), ctrls=%p, %d controls returned\n", rc, static_cast<void *>(list),
               count);
    return rc;
}

// Finds the control by address, not by OID, and puts the remaining ones into a new array in their
// old order: {A, B, C} without B becomes {A, C}. The array is replaced even when nothing matches,
// so pointers into the old one become stale.
int ldap_remove_control(LDAPControl *ctrl, LDAPControl ***list, int freeit) {
    if (list == nullptr || *list == nullptr) return 0;
    size_t count = 0;
    while ((*list)[count] != nullptr) ++count;
    // Allocated before anything is changed, so running out of memory leaves the caller's list
    // intact.
    auto **kept = static_cast<LDAPControl **>(ldap_calloc(count + 1, sizeof(LDAPControl *)));
    if (kept == nullptr) return LDAP_NO_MEMORY;
    size_t n = 0;
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
        if ((*list)[i] == ctrl)
            found = true;
        else
            kept[n++] = (*list)[i];
    }
    free(*list);
    *list = kept;
    // Freed after the loop, so a control listed twice is dropped twice but released once. With
    // `freeit` 0 it stays with the caller; an unlisted control is never freed.
    if (found && freeit) ldap_control_free(ctrl);
    return 0;
}

// Copies the handle's default lists for the caller to own; a null out argument skips that list.
// The outputs are assigned after both copies succeed, so a failure leaves the caller's pointers
// untouched.
int ldap_copy_default_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl ***cctrls) {
    if (ld == nullptr) {
        // No handle, no request on the wire: nothing to go with one.
        if (sctrls != nullptr) *sctrls = nullptr;
        if (cctrls != nullptr) *cctrls = nullptr;
        return 0;
    }
    if (!ldap_validate_handle(ld)) return LDAP_PARAM_ERROR;
    LDAPControl **s = nullptr, **c = nullptr;
    int rc = 0;
    {
        // Both lists are copied under one hold of the mutex, so they belong to the same state of
        // the handle. The block ends the hold before any copy error is recorded.
        LDAP_GUARD(guard, &ld->ld_mutex);
        if (!guard.ok()) {
            ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
            return LDAP_LOCK_ERROR;
        }
        if (sctrls != nullptr) rc = ldap_copy_controls(&s, ld->ld_sctrls);
        if (rc == 0 && cctrls != nullptr) rc = ldap_copy_controls(&c, ld->ld_cctrls);
    }
    if (rc != 0) {
        // Just `s` can need releasing: the client list is copied last, and a failed copy leaves
        // `c` null.
        ldap_controls_free(s);
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_copy_default_controls: copy failed, rc=%d\n", rc);
        return ldap_record(ld, rc);
    }
    if (sctrls != nullptr) *sctrls = s;
    if (cctrls != nullptr) *cctrls = c;
    return 0;
}

// Settles which controls a request is sent with. A critical client control is refused before any
// copying, so a refusal leaves nothing to release.
int ldap_prepare_request_controls(LDAP *ld, LDAPControl ***sctrls, LDAPControl ***cctrls, int *copied) {
    if (copied != nullptr) *copied = 0;
    if (cctrls != nullptr && ldap_controls_have_critical(*cctrls)) {
        LDAP_TRACE(LDAP_TRC_ERR, "Critical client controls not supported\n");
        ldap_set_thread_error(ld, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, nullptr, nullptr);
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    // A non-null list stands as given, even an empty one, so a caller can suppress the handle's
    // defaults by passing an array with just the terminator.
    if (sctrls == nullptr || *sctrls != nullptr) return 0;
    LDAPControl **defaults = nullptr;
    int rc = ldap_copy_default_controls(ld, &defaults, nullptr);
    if (rc != 0) return rc;
    *sctrls = defaults;
    // Tells the caller that it now owns *sctrls and must release it. This is set even when the
    // handle has no defaults and the list is null, which ldap_controls_free accepts.
    if (copied != nullptr) *copied = 1;
    return 0;
}
