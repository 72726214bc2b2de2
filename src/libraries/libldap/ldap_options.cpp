// Handle options and the process-wide default record.
#include "ldap_options.h"
#include "ldap_message.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_ssl.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

// Created once under the global-defaults mutex and kept for the process.
LDAP *global_default = nullptr;

constexpr char VENDOR_NAME[] = "libzyl8ldap developers";
// Shared by get_api_info, which advertises the name, and get_feature_info, which looks it up, so
// the two cannot drift apart.
constexpr char VLV_FEATURE[] = "VIRTUAL_LIST_VIEW";

// Typed as intptr_t so that int_value compares at pointer width, before anything is narrowed to
// int.
constexpr intptr_t INT_LIMIT = INT_MAX;

// An integer value carried in the pointer; false when it lies outside
// [lo, hi] (which also refuses pointer values beyond the int range).
bool int_value(const void *value, intptr_t lo, intptr_t hi, int *out) {
    // The range test has to come before the cast. With 64-bit pointers, 0x100000005 would narrow
    // to 5 and look valid; compared at full width it exceeds INT_MAX and is refused, with *out
    // left alone.
    intptr_t n = reinterpret_cast<intptr_t>(value);
    if (n < lo || n > hi) return false;
    *out = static_cast<int>(n);
    return true;
}

// The inverse of int_value. Going through intptr_t keeps the sign, so -1 arrives as -1 and a range
// starting at 0 refuses it.
const void *as_value(int n) { return reinterpret_cast<const void *>(static_cast<intptr_t>(n)); }

// Options whose value a version-3 caller passes as a pointer to an int.
bool takes_int_pointer(int option) {
    // LDAP_OPT_REFERRALS, LDAP_OPT_FLAG52 and LDAP_OPT_UTF8_IO are not listed, so their number
    // travels in the pointer itself at version 3 too. Adding an option here changes what version 3
    // callers must pass: an integer given directly would then be dereferenced.
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
    case LDAP_OPT_TIMELIMIT:
    case LDAP_OPT_DEREF:
    case LDAP_OPT_RESTART:
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_DEBUG:
    case LDAP_OPT_SSL_TIMEOUT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
    case LDAP_OPT_GSSAPI_PARAM: return true;
    default: return false;
    }
}

// Replaces *field with a copy of the string value (NULL clears); the old
// string stays when the copy fails.
int replace_string(char **field, const void *value) {
    // The copy is made before the old string is freed, so a value that points at the stored string
    // still works.
    char *copy = nullptr;
    if (value != nullptr) {
        copy = ldap_strdup(static_cast<const char *>(value));
        if (copy == nullptr) return LDAP_NO_MEMORY;
    }
    free(*field);
    *field = copy;
    return 0;
}

// Stores a deep copy, so the caller keeps its own list. The copy is taken before the old list is
// freed; if it fails, the field ends up null and the error code is returned.
int replace_controls(LDAPControl ***field, const void *value) {
    LDAPControl **copy = nullptr;
    int rc = ldap_copy_controls(&copy, static_cast<LDAPControl **>(const_cast<void *>(value)));
    ldap_controls_free(*field);
    *field = rc == 0 ? copy : nullptr;
    return rc;
}

// Keeps a private copy of the caller's timeval, or clears the field when value is null. The old
// timeout is freed after the allocation has succeeded, so LDAP_NO_MEMORY leaves the setting as it
// was.
int replace_timeout(LDAP *ld, const void *value) LDAP_REQUIRES(ld->ld_mutex) {
    struct timeval *copy = nullptr;
    if (value != nullptr) {
        copy = static_cast<struct timeval *>(ldap_malloc(sizeof(struct timeval)));
        if (copy == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_set_option_direct: Memory error!!!\n");
            return LDAP_NO_MEMORY;
        }
        *copy = *static_cast<const struct timeval *>(value);
    }
    free(ld->ld_connect_timeout);
    ld->ld_connect_timeout = copy;
    return 0;
}

// Option 7: a list of two-character cipher codes the policy accepts (else
// 89, the stored list kept); NULL puts the process's default back.
int replace_cipher_codes(LDAP *ld, const char *codes) LDAP_REQUIRES(ld->ld_mutex) {
    if (codes != nullptr) {
        // The check runs before the stored string is touched, which is what keeps the old list in
        // place on a refusal.
        if (checkCiphers(codes) != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_set_option_direct: invalid cipher codes [%s]\n", codes);
            return LDAP_PARAM_ERROR;
        }
        return replace_string(&ld->ld_ssl_cipher, codes);
    }
    // The default is fetched before the old list is freed, so a failure changes nothing. The
    // pointer is stored without copying and therefore belongs to the record: the next replacement
    // frees it.
    char *fallback = ldap_ssl_default_v3_ciphers();
    if (fallback == nullptr) return LDAP_NO_MEMORY;
    free(ld->ld_ssl_cipher);
    ld->ld_ssl_cipher = fallback;
    return 0;
}

// With *bits 6 and bit 4, switching off gives 6 & ~4 = 2 and switching on leaves 6; the other
// flags in the word are kept.
void set_bit(int *bits, int bit, int on) { *bits = on ? (*bits | bit) : (*bits & ~bit); }

// Expects the normalised form that set_option_locked produces: integers inside the pointer, other
// values as themselves. Range checks come before the store, so a refused integer leaves the old
// setting. A new integer option needs a case here, one in get_value, and an entry in
// takes_int_pointer if version 3 callers pass its address.
int set_value(LDAP *ld, int option, const void *value) LDAP_REQUIRES(ld->ld_mutex) {
    int n = 0;
    switch (option) {
    case LDAP_OPT_SIZELIMIT:
        if (!int_value(value, 0, INT_LIMIT, &n)) return LDAP_PARAM_ERROR;
        ld->ld_sizelimit = n;
        return 0;
    case LDAP_OPT_TIMELIMIT:
        if (!int_value(value, 0, INT_LIMIT, &n)) return LDAP_PARAM_ERROR;
        ld->ld_timelimit = n;
        return 0;
    case LDAP_OPT_REFERRALS:
        if (!int_value(value, 0, 1, &n)) return LDAP_PARAM_ERROR;
        // Referrals and restart share the ld_options word, so one bit is changed rather than the
        // whole field.
        set_bit(&ld->ld_options, LDAP_BITOPT_REFERRALS, n);
        return 0;
    case LDAP_OPT_DEREF:
        if (!int_value(value, LDAP_DEREF_NEVER, LDAP_DEREF_ALWAYS, &n)) return LDAP_PARAM_ERROR;
        ld->ld_deref = n;
        return 0;
    case LDAP_OPT_RESTART:
        if (!int_value(value, 0, 1, &n)) return LDAP_PARAM_ERROR;
        set_bit(&ld->ld_options, LDAP_BITOPT_RESTART, n);
        return 0;
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT:
        if (!int_value(value, 0, INT_LIMIT, &n)) return LDAP_PARAM_ERROR;
        ld->ld_refhoplimit = n;
        return 0;
    case LDAP_OPT_DEBUG:
        // The trace mask is process-wide whichever record is addressed.
        if (!int_value(value, 0, 65535, &n)) return LDAP_PARAM_ERROR;
        ldap_trace_set_mask(static_cast<uint32_t>(n));
        return 0;
    case LDAP_OPT_SSL_CIPHER: return replace_cipher_codes(ld, static_cast<const char *>(value));
    case LDAP_OPT_SSL_TIMEOUT:
        if (!int_value(value, 0, 86400, &n)) return LDAP_PARAM_ERROR;
        ld->ld_ssl_timeout = n;
        return 0;
    case LDAP_OPT_REBIND_FN:
        ld->ld_rebind_proc = reinterpret_cast<LDAP_REBIND_PROC>(const_cast<void *>(value));
        return 0;
    case LDAP_OPT_PROTOCOL_VERSION:
        if (!int_value(value, LDAP_VERSION2, LDAP_VERSION3, &n)) return LDAP_PARAM_ERROR;
        __atomic_store_n(&ld->ld_version, n, __ATOMIC_RELAXED);  // read unlocked by ldap_alloc_ber
        return 0;
    case LDAP_OPT_SERVER_CONTROLS: return replace_controls(&ld->ld_sctrls, value);
    case LDAP_OPT_CLIENT_CONTROLS:
        // Client controls are not supported, so a critical one can never be
        // honoured: refuse the list and keep the old one.
        if (ldap_controls_have_critical(static_cast<LDAPControl *const *>(value)))
            return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        return replace_controls(&ld->ld_cctrls, value);
    case LDAP_OPT_FLAG52:
        if (!int_value(value, 0, 1, &n)) return LDAP_PARAM_ERROR;
        ld->ld_opt52 = n;
        return 0;
    case LDAP_OPT_GSSAPI_PARAM:
        if (!int_value(value, 2, 3, &n)) return LDAP_PARAM_ERROR;
        ld->ld_gssapi_param = n;
        return 0;
    case LDAP_OPT_CONNECT_TIMEOUT: return replace_timeout(ld, value);
    case LDAP_OPT_SSL_PROTOCOL: return replace_string(&ld->ld_ssl_protocol, value);
    case LDAP_OPT_SSL_CIPHER_EX: return replace_string(&ld->ld_ssl_cipher_ex, value);
    case LDAP_OPT_UTF8_IO:
        if (!int_value(value, 0, 1, &n)) return LDAP_PARAM_ERROR;
        __atomic_store_n(&ld->ld_noxlate, n, __ATOMIC_RELAXED);  // read unlocked by ldap_alloc_ber
        return 0;
    default:
        // Read-only, record-valued and unknown options.
        return LDAP_PARAM_ERROR;
    }
}

// A new copy of a string option into *out; 89 when the option is not set.
int copy_string_out(const char *s, void *out) {
    if (s == nullptr) return LDAP_PARAM_ERROR;
    char *copy = ldap_strdup(s);
    // *out is written after the copy exists, so on either error the caller's pointer keeps its
    // previous content.
    if (copy == nullptr) return LDAP_NO_MEMORY;
    *static_cast<char **>(out) = copy;
    return 0;
}

int get_api_info(LDAPAPIInfo *info) {
    // On a version mismatch the supported version is written back, so the caller learns which
    // record layout to use, and the rest of the record stays untouched.
    if (info->ldapai_info_version != LDAP_API_INFO_VERSION) {
        info->ldapai_info_version = LDAP_API_INFO_VERSION;
        return LDAP_PARAM_ERROR;
    }
    info->ldapai_api_version = LDAP_API_VERSION;
    info->ldapai_protocol_version = LDAP_VERSION3;
    info->ldapai_vendor_version = LDAP_VENDOR_VERSION;
    // Both pointers are cleared before the allocations, so a caller that gets LDAP_NO_MEMORY finds
    // null here instead of stale values.
    info->ldapai_extensions = nullptr;
    info->ldapai_vendor_name = nullptr;
    // Two zeroed slots: one for the feature name and one that stays null to end the list.
    auto **ext = static_cast<char **>(ldap_calloc(2, sizeof(char *)));
    if (ext == nullptr) return LDAP_NO_MEMORY;
    ext[0] = ldap_strdup(VLV_FEATURE);
    if (ext[0] == nullptr) {
        free(ext);
        return LDAP_NO_MEMORY;
    }
    info->ldapai_extensions = ext;
    // Points at static storage, with const cast away to fit the field. The caller must not free or
    // modify it, unlike the extensions list.
    info->ldapai_vendor_name = const_cast<char *>(VENDOR_NAME);
    return 0;
}

int get_feature_info(LDAPAPIFeatureInfo *info) {
    if (info->ldapaif_info_version != LDAP_FEATURE_INFO_VERSION) {
        info->ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
        return LDAP_PARAM_ERROR;
    }
    // A null or unknown name is not an error: it yields version 0 with a success code. The
    // comparison is exact, including case.
    bool vlv = info->ldapaif_name != nullptr && strcmp(info->ldapaif_name, VLV_FEATURE) == 0;
    info->ldapaif_version = vlv ? LDAP_VLV_FEATURE_VERSION : 0;
    return 0;
}

// The connection whose secure state options 10, 11, 56, 57 and 69 report.
const LDAPConn *secure_state_conn(LDAP *ld) { return get_default_connection(ld); }

// The caller guarantees a non-null out whose real type matches the option; nothing here can check
// that. Strings, controls and timeouts go out as copies, since the stored ones may be replaced
// once ld_mutex is released.
int get_value(LDAP *ld, int option, void *out) LDAP_REQUIRES(ld->ld_mutex) {
    int *iout = static_cast<int *>(out);
    switch (option) {
    case LDAP_OPT_SIZELIMIT: *iout = ld->ld_sizelimit; return 0;
    case LDAP_OPT_TIMELIMIT: *iout = ld->ld_timelimit; return 0;
    case LDAP_OPT_REFERRALS: *iout = (ld->ld_options & LDAP_BITOPT_REFERRALS) ? 1 : 0; return 0;
    case LDAP_OPT_DEREF: *iout = ld->ld_deref; return 0;
    case LDAP_OPT_RESTART: *iout = (ld->ld_options & LDAP_BITOPT_RESTART) ? 1 : 0; return 0;
    case LDAP_OPT_REFHOPLIMIT:
    case LDAP_OPT_REFERRAL_HOP_LIMIT: *iout = ld->ld_refhoplimit; return 0;
    case LDAP_OPT_DEBUG: *iout = static_cast<int>(ldap_trace_get_mask()); return 0;
    case LDAP_OPT_SSL_CIPHER: return copy_string_out(ld->ld_ssl_cipher, out);
    case LDAP_OPT_SSL_TIMEOUT: *iout = ld->ld_ssl_timeout; return 0;
    case LDAP_OPT_REBIND_FN: *static_cast<LDAP_REBIND_PROC *>(out) = ld->ld_rebind_proc; return 0;
    case LDAP_OPT_SSL_SECURE:
    case LDAP_OPT_SSL_PLAIN:
    case LDAP_OPT_SSL_SOCKET: {
        // Without a secure-socket handle nothing is written.
        const LDAPConn *lc = secure_state_conn(ld);
        if (lc == nullptr || lc->lc_sb.sb_ssl == nullptr) return 0;
        // A secure-socket handle exists from here on. With ld_ssl at 1 the three options report 1,
        // 0 and 1; with ld_ssl at 0 they report 0, 1 and 1.
        if (option == LDAP_OPT_SSL_SECURE)
            *iout = ld->ld_ssl == 1 ? 1 : 0;
        else if (option == LDAP_OPT_SSL_PLAIN)
            *iout = ld->ld_ssl == 0 ? 1 : 0;
        else
            *iout = 1;
        return 0;
    }
    // A plain read is enough because set_value stores the version under the same mutex; the atomic
    // store there serves readers that do not hold it.
    case LDAP_OPT_PROTOCOL_VERSION: *iout = ld->ld_version; return 0;
    case LDAP_OPT_SERVER_CONTROLS: return ldap_copy_controls(static_cast<LDAPControl ***>(out), ld->ld_sctrls);
    case LDAP_OPT_CLIENT_CONTROLS: return ldap_copy_controls(static_cast<LDAPControl ***>(out), ld->ld_cctrls);
    case LDAP_OPT_API_INFO: return get_api_info(static_cast<LDAPAPIInfo *>(out));
    case LDAP_OPT_API_FEATURE_INFO: return get_feature_info(static_cast<LDAPAPIFeatureInfo *>(out));
    case LDAP_OPT_HOST_NAME: {
        // An existing default connection decides the answer even when its lc_host is null;
        // ld_defhost counts only before there is one. No host gives a null result with success,
        // which is why null is handled before copy_string_out, where it would become
        // LDAP_PARAM_ERROR.
        const char *host = ld->ld_defconn != nullptr ? ld->ld_defconn->lc_host : ld->ld_defhost;
        if (host == nullptr) {
            *static_cast<char **>(out) = nullptr;
            return 0;
        }
        return copy_string_out(host, out);
    }
    case LDAP_OPT_ERROR_NUMBER: *iout = ldap_get_thread_error_code(ld); return 0;
    case LDAP_OPT_ERROR_STRING: {
        char *text = nullptr;
        ldap_get_thread_error(ld, nullptr, &text);
        *static_cast<char **>(out) = text;
        return 0;
    }
    case LDAP_OPT_EXT_ERROR: *iout = ldap_get_thread_ext_error(ld); return 0;
    case LDAP_OPT_FLAG52: *iout = ld->ld_opt52; return 0;
    case LDAP_OPT_GSSAPI_PARAM: *iout = ld->ld_gssapi_param; return 0;
    case LDAP_OPT_GSSAPI_RESULT: *iout = ld->ld_gssapi_result; return 0;
    case LDAP_OPT_SSL_ATTR_673:
    case LDAP_OPT_SSL_ATTR_610: {
        // The peer certificate's subjectAltName (673) or subject (610), as a
        // new copy of its text.
        LDAPConn *lc = get_default_connection(ld);
        if (lc == nullptr || lc->lc_sb.sb_ssl == nullptr) return LDAP_PARAM_ERROR;
        char *text = getSSLCertAltName(&lc->lc_sb, option == LDAP_OPT_SSL_ATTR_673 ? 673 : 610);
        if (text == nullptr) return LDAP_PARAM_ERROR;
        *static_cast<char **>(out) = text;
        return 0;
    }
    case LDAP_OPT_SSL_CIPHER_IN_USE:
    case LDAP_OPT_SSL_KEYRING:
    case LDAP_OPT_SSL_CERT_LABEL: {
        // These three come from the TLS environment and not from a connection, so they can be
        // answered once ld_ssl_env is set, even with no connection open.
        if (ld->ld_ssl_env == nullptr) return LDAP_PARAM_ERROR;
        ZylHandle env = static_cast<ZylEnvRef *>(ld->ld_ssl_env)->zer_env;
        char *text = option == LDAP_OPT_SSL_CIPHER_IN_USE ? getSSLCipher(env)
                     : option == LDAP_OPT_SSL_KEYRING     ? getSSLKeydatabase(env)
                                                          : getSSLClientLabel(env);
        if (text == nullptr) return LDAP_PARAM_ERROR;
        *static_cast<char **>(out) = text;
        return 0;
    }
    case LDAP_OPT_CONNECT_TIMEOUT: {
        // An unset timeout is reported as a null pointer with success, so callers must test the
        // result before reading it.
        struct timeval *copy = nullptr;
        if (ld->ld_connect_timeout != nullptr) {
            copy = static_cast<struct timeval *>(ldap_malloc(sizeof(struct timeval)));
            if (copy == nullptr) return LDAP_NO_MEMORY;
            *copy = *ld->ld_connect_timeout;
        }
        *static_cast<struct timeval **>(out) = copy;
        return 0;
    }
    case LDAP_OPT_SSL_CIPHER_EX: return copy_string_out(ld->ld_ssl_cipher_ex, out);
    case LDAP_OPT_UTF8_IO: *iout = ld->ld_noxlate; return 0;
    default:
        // Write-only (152) and unknown options.
        return LDAP_PARAM_ERROR;
    }
}

// The record is not shared until it is returned.
LDAP *create_global_default() LDAP_NO_THREAD_SAFETY_ANALYSIS {
    // Zeroed memory supplies the remaining defaults: limits of 0, no strings, no control lists, no
    // timeout. The fields set below switch referrals on, choose version 3 and allow 10 referral
    // hops.
    auto *ld = static_cast<LDAP *>(ldap_calloc(1, sizeof(LDAP)));
    if (ld == nullptr) return nullptr;
    memcpy(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, sizeof LDAP_HANDLE_EYECATCHER);
    ld->ld_options = LDAP_BITOPT_REFERRALS;
    ld->ld_version = LDAP_VERSION3;
    ld->ld_refhoplimit = 10;
    int rc = LDAP_MUTEX_INIT(&ld->ld_mutex);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ld_set_global_default: pthread_mutex_init failed, errno %d\n", rc);
        free(ld);
        return nullptr;
    }
    // Results of option calls on the record are kept per thread like on a
    // handle, so it needs its own error mutex as well.
    rc = ldap_mutex_init_untraced(&ld->ld_err_mutex);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ld_set_global_default: pthread_mutex_init failed, errno %d\n", rc);
        // The first mutex already exists at this point, so it is destroyed before its memory is
        // freed.
        pthread_mutex_destroy(&ld->ld_mutex);
        free(ld);
        return nullptr;
    }
    return ld;
}

// Applies the passing rule under the record's mutex.
int set_option_locked(LDAP *ld, int option, const void *invalue) {
    // ld_version is read and the option stored under one lock, so another thread cannot change the
    // version between choosing how to read invalue and applying it.
    LDAP_GUARD(guard, &ld->ld_mutex);
    if (!guard.ok()) {
        ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    const void *value = invalue;
    // Example: at version 3, LDAP_OPT_SIZELIMIT with a pointer to 500 is dereferenced and passed
    // on as the value 500; at version 2 the caller passes (void *)500 and it goes through
    // unchanged. The protocol version itself is read through a pointer at either version, so its
    // calling convention does not depend on the setting it changes.
    if (option == LDAP_OPT_PROTOCOL_VERSION || (ld->ld_version >= LDAP_VERSION3 && takes_int_pointer(option))) {
        // Null must be caught before the dereference below. On the other path it stays legal,
        // meaning 0 for an integer or "clear" for a string, list or timeout.
        if (invalue == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_set_option: NULL value for option %d\n", option);
            ldap_set_thread_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
            return LDAP_PARAM_ERROR;
        }
        value = as_value(*static_cast<const int *>(invalue));
    } else if (ld->ld_version >= LDAP_VERSION3 &&
               (option == LDAP_OPT_API_INFO || option == LDAP_OPT_API_FEATURE_INFO)) {
        ldap_set_thread_error(ld, LDAP_PARAM_ERROR, nullptr, nullptr);
        return LDAP_PARAM_ERROR;
    }
    return ldap_set_option_direct(ld, option, value);
}

}  // namespace

LDAP *ld_set_global_default() {
    // Test and creation share one lock, so two first callers cannot build two records. The lock is
    // released on return, before callers take the record's own mutex.
    LDAP_GUARD(guard, ldap_global_defaults_mutex());
    if (!guard.ok()) return nullptr;
    // A failed creation leaves the pointer null, so the next call tries again.
    if (global_default == nullptr) global_default = create_global_default();
    return global_default;
}

int ldap_set_option_direct(LDAP *ld, int option, const void *value) {
    int rc = set_value(ld, option, value);
    if (rc != 0) LDAP_TRACE(LDAP_TRC_ERR, "ldap_set_option_direct: option %d refused, rc=%d\n", option, rc);
    // Success is recorded too, so a set that works replaces the thread's earlier error with 0.
    ldap_set_thread_error(ld, rc, nullptr, nullptr);
    return rc;
}

int ldap_get_option_direct(LDAP *ld, int option, void *outvalue) {
    int rc = get_value(ld, option, outvalue);
    // Unlike the setter, a successful get leaves the thread's error alone. Otherwise reading
    // LDAP_OPT_ERROR_NUMBER would wipe the error before LDAP_OPT_ERROR_STRING could be read.
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_option_direct: option %d failed, rc=%d\n", option, rc);
        ldap_set_thread_error(ld, rc, nullptr, nullptr);
    }
    return rc;
}

int ldap_set_option(LDAP *ld, int option, const void *invalue) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_option: ld(%p) option(%d)\n", static_cast<void *>(ld), option);
    if (ld == nullptr) {
        LDAP *def = ld_set_global_default();
        // Null covers both a failed allocation or mutex creation and a failed lock on the
        // global-defaults mutex; the caller sees LDAP_NO_MEMORY for each.
        if (def == nullptr) return LDAP_NO_MEMORY;
        return set_option_locked(def, option, invalue);
    }
    // The scope is checked before the handle's mutex is touched, and it stays open until
    // set_option_locked has released that mutex. The default record takes the branch above and
    // does not enter a scope.
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    return set_option_locked(ld, option, invalue);
}

int ldap_get_option(LDAP *ld, int option, void *outvalue) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_option: ld(%p) option(%d)\n", static_cast<void *>(ld), option);
    // Refused before anything else, because get_value writes through the pointer without testing
    // it.
    if (outvalue == nullptr) return LDAP_PARAM_ERROR;
    if (ld == nullptr) {
        // From here on ld is the default record, so the lock and the lookup below serve both
        // cases.
        ld = ld_set_global_default();
        if (ld == nullptr) return LDAP_NO_MEMORY;
    } else if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_option: invalid ld(%p)\n", static_cast<void *>(ld));
        return LDAP_PARAM_ERROR;
    }
    LDAP_GUARD(guard, &ld->ld_mutex);
    if (!guard.ok()) {
        ldap_set_thread_error(ld, LDAP_LOCK_ERROR, nullptr, nullptr);
        return LDAP_LOCK_ERROR;
    }
    return ldap_get_option_direct(ld, option, outvalue);
}
