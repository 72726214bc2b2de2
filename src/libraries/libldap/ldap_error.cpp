// Result-code texts and the per-thread error records of a handle.
//
// Each handle keeps one LDAPThreadError per thread that ever recorded an
// outcome on it, so threads sharing a handle read only their own last result.
// The list is touched only under ld_err_mutex, and no other lock is taken
// while that mutex is held.  A record's own fields belong to its thread; a
// per-thread cache finds it without the list walk, and recording a success
// over a clean record writes nothing at all.
#include "ldap_error.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_trace.h"

namespace {

struct CodeText {
    int code;
    const char *text;
};

constexpr const char UNKNOWN_ERROR[] = "Unknown error";

// Searched linearly; ended by code -1.
constexpr CodeText ERROR_TEXTS[] = {
    {LDAP_SUCCESS, "Success"},
    {LDAP_OPERATIONS_ERROR, "Operations error"},
    {LDAP_PROTOCOL_ERROR, "Protocol error"},
    {LDAP_TIMELIMIT_EXCEEDED, "Timelimit exceeded"},
    {LDAP_SIZELIMIT_EXCEEDED, "Sizelimit exceeded"},
    {LDAP_COMPARE_FALSE, "Compare false"},
    {LDAP_COMPARE_TRUE, "Compare true"},
    {LDAP_STRONG_AUTH_NOT_SUPPORTED, "Strong authentication not supported"},
    {LDAP_STRONG_AUTH_REQUIRED, "Strong authentication required"},
    {LDAP_PARTIAL_RESULTS, "Partial results and referral received"},
    {LDAP_REFERRAL, "Referral returned"},
    {LDAP_ADMINLIMIT_EXCEEDED, "Administration limit exceeded"},
    {LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "Critical extension not supported"},
    {LDAP_CONFIDENTIALITY_REQUIRED, "Confidentiality is required"},
    {LDAP_SASL_BIND_IN_PROGRESS, "SASL Bind in progress"},
    {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
    {LDAP_UNDEFINED_TYPE, "Undefined attribute type"},
    {LDAP_INAPPROPRIATE_MATCHING, "Inappropriate matching"},
    {LDAP_CONSTRAINT_VIOLATION, "Constraint violation"},
    {LDAP_TYPE_OR_VALUE_EXISTS, "Type or value exists"},
    {LDAP_INVALID_SYNTAX, "Invalid syntax"},
    {LDAP_NO_SUCH_OBJECT, "No such object"},
    {LDAP_ALIAS_PROBLEM, "Alias problem"},
    {LDAP_INVALID_DN_SYNTAX, "Invalid DN syntax"},
    {LDAP_IS_LEAF, "Object is a leaf"},
    {LDAP_ALIAS_DEREF_PROBLEM, "Alias dereferencing problem"},
    {LDAP_INAPPROPRIATE_AUTH, "Inappropriate authentication"},
    {LDAP_INVALID_CREDENTIALS, "Invalid credentials"},
    {LDAP_INSUFFICIENT_ACCESS, "Insufficient access"},
    {LDAP_BUSY, "DSA is busy"},
    {LDAP_UNAVAILABLE, "DSA is unavailable"},
    {LDAP_UNWILLING_TO_PERFORM, "DSA is unwilling to perform"},
    {LDAP_LOOP_DETECT, "Loop detected"},
    {LDAP_SORT_CONTROL_MISSING, "Sort control missing"},
    {LDAP_INDEX_RANGE_ERROR, "Index range error"},
    {LDAP_NAMING_VIOLATION, "Naming violation"},
    {LDAP_OBJECT_CLASS_VIOLATION, "Object class violation"},
    {LDAP_NOT_ALLOWED_ON_NONLEAF, "Operation not allowed on nonleaf"},
    {LDAP_NOT_ALLOWED_ON_RDN, "Operation not allowed on RDN"},
    {LDAP_ALREADY_EXISTS, "Already exists"},
    {LDAP_NO_OBJECT_CLASS_MODS, "Cannot modify object class"},
    {LDAP_RESULTS_TOO_LARGE, "Results too large"},
    {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple DSAS"},
    {LDAP_OTHER, "Unknown error"},
    {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
    {LDAP_LOCAL_ERROR, "Local error"},
    {LDAP_ENCODING_ERROR, "Encoding error"},
    {LDAP_DECODING_ERROR, "Decoding error"},
    {LDAP_TIMEOUT, "Timed out"},
    {LDAP_AUTH_UNKNOWN, "Unknown authentication method"},
    {LDAP_FILTER_ERROR, "Bad search filter"},
    {LDAP_USER_CANCELLED, "User cancelled operation"},
    {LDAP_PARAM_ERROR, "Bad parameter to an ldap routine"},
    {LDAP_NO_MEMORY, "Out of memory"},
    {LDAP_CONNECT_ERROR, "Connection error"},
    {LDAP_NOT_SUPPORTED, "Not Supported"},
    {LDAP_CONTROL_NOT_FOUND, "Control not found"},
    {LDAP_NO_RESULTS_RETURNED, "No results returned"},
    {LDAP_MORE_RESULTS_TO_RETURN, "More result to return"},
    {LDAP_URL_ERR_NOT_LDAP, "URL doesn't begin with ldap://"},
    {LDAP_URL_ERR_NO_DN, "URL has no DN (required)"},
    {LDAP_URL_ERR_BAD_SCOPE, "URL scope string is invalid"},
    {LDAP_URL_ERR_MEMORY, "can't allocate memory space"},
    {LDAP_CLIENT_LOOP, "Client loop"},
    {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral limit exceeded"},
    {LDAP_SSL_ALREADY_INITIALIZED, "ldap_ssl_client_init successfully called previously in this process."},
    {LDAP_SSL_INITIALIZE_FAILED, "SSL initialization call failed"},
    {LDAP_SSL_CLIENT_INIT_NOT_CALLED, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {LDAP_SSL_PARAM_ERROR, "An invalid ssl parameter was previously specified."},
    {LDAP_SSL_HANDSHAKE_FAILED, "Failed to connect to ssl server."},
    {LDAP_SSL_GET_CIPHER_FAILED, "Failed to identify the maximum SSL encryption level for this host."},
    {LDAP_SSL_NOT_AVAILABLE, "The SSL library cannot be loaded."},
    {LDAP_SSL_KEYRING_NOT_FOUND, "SSL Keyring file not found"},
    {LDAP_SSL_PASSWORD_NOT_SPECIFIED, "SSL password not specified"},
    {LDAP_ASSERTION_FAILED, "The assertion filter evaluates to false or undefined"},
    {LDAP_NO_EXPLICIT_OWNER, "No explicit owner found"},
    {LDAP_LOCK_ERROR, "Could not obtain lock"},
    {LDAP_DNS_NO_SERVERS, "No LDAP servers found"},
    {LDAP_DNS_TRUNCATED, "Truncated DNS results"},
    {LDAP_DNS_INVALID_DATA, "Invalid DNS data"},
    {LDAP_DNS_RESOLVE_ERROR, "Can't resolve system domain or nameserver"},
    {LDAP_DNS_CONF_FILE_ERROR, "DNS Configuration file error"},
    {LDAP_XLATE_OUTPUT_OVERFLOW, "Output buffer overflow"},
    {LDAP_XLATE_INPUT_TRUNCATED, "Input buffer truncated"},
    {LDAP_XLATE_BAD_CHARACTER, "Unusable input character"},
    {LDAP_XLATE_NO_MAPPING, "No codeset point to map to"},
    {LDAP_REGISTRY_FILE_NOT_FOUND, "NT Registry file not found"},
    {LDAP_REGISTRY_CANNOT_OPEN, "Cannot open NT Registry"},
    {LDAP_REGISTRY_ENTRY_NOT_FOUND, "Cannot find NT Registry entry"},
    {LDAP_PLUGIN_CONF_NOT_OPENED, "Plugin configuration file not opened"},
    {LDAP_PLUGIN_NOT_LOADED, "Plugin library not loaded"},
    {LDAP_PLUGIN_FUNCTION_NOT_RESOLVED, "Plugin function not resolved"},
    {LDAP_PLUGIN_NOT_INITIALIZED, "Plugin library not initialized"},
    {LDAP_PLUGIN_COULD_NOT_BIND, "Plugin function could not bind"},
    {LDAP_GSSAPI_INIT_FAILED, "gss_init_sec_context failed"},
    {-1, nullptr},
};

// Outcome codes of the password-policy response control; the "%ld" texts
// are formats for the control's numeric value.
constexpr CodeText PWDPOLICY_TEXTS[] = {
    {0, "Success"},
    {1, "Warning, time before expiration is %ld"},
    {2, "Warning, %ld grace logins remain"},
    {3, "Error, Password has expired"},
    {4, "Error, Account is locked"},
    {5, "Error, Password must be changed after reset"},
    {6, "Error, Password may not be modified"},
    {7, "Error, Must supply old password"},
    {8, "Error, Invalid password syntax"},
    {9, "Error, Password too short"},
    {10, "Error, Password too young"},
    {11, "Error, Password in History"},
    {-1, nullptr},
};

const char *lookup(const CodeText *table, int code) {
    // -1 ends the table, so it is never a valid key.
    if (code == -1) return UNKNOWN_ERROR;
    for (const CodeText *e = table; e->code != -1; ++e)
        if (e->code == code) return e->text;
    return UNKNOWN_ERROR;
}

// The calling thread's last record, so it finds its own without walking the
// list.  Only the owning thread reads or writes its cache.  The handle's
// creation serial tells a handle freed and a new one at the same address
// apart; a handle without a serial (0) is never cached.
struct RecordCache {
    const LDAP *ld;
    unsigned long long serial;
    LDAPThreadError *rec;
};
thread_local RecordCache t_cache = {nullptr, 0, nullptr};

unsigned long long g_handle_serial = 0;  // advanced atomically only

// The cached record of the calling thread on `ld`, or null.  Records live as
// long as their handle, and a live handle's serial is its own, so a hit is
// the thread's record.  Safe without ld_err_mutex: the record's fields other
// than `thread` and `next` are only ever touched by their own thread.
inline LDAPThreadError *cached_record(const LDAP *ld) {
    if (t_cache.ld == ld && t_cache.serial == ld->ld_serial && ld->ld_serial != 0) return t_cache.rec;
    return nullptr;
}

inline void remember_record(const LDAP *ld, LDAPThreadError *e) {
    if (ld->ld_serial == 0) return;
    t_cache.ld = ld;
    t_cache.serial = ld->ld_serial;
    t_cache.rec = e;
}

// The calling thread's record; ld_err_mutex must be held.
LDAPThreadError *find_record(LDAP *ld) LDAP_REQUIRES(ld->ld_err_mutex) {
    if (LDAPThreadError *e = cached_record(ld)) return e;
    pthread_t self = pthread_self();
    for (LDAPThreadError *e = ld->ld_errors; e != nullptr; e = e->next)
        if (pthread_equal(e->thread, self)) {
            remember_record(ld, e);
            return e;
        }
    return nullptr;
}

// Copies an optional string: true on success (*out null for a null source).
bool copy_optional(const char *s, char **out) {
    *out = nullptr;
    if (s == nullptr) return true;
    *out = ldap_strdup(s);
    return *out != nullptr;
}

// A new zeroed record for the calling thread, put at the head of the list;
// ld_err_mutex must be held.  Null when out of memory.
LDAPThreadError *add_record(LDAP *ld) LDAP_REQUIRES(ld->ld_err_mutex) {
    auto *e = static_cast<LDAPThreadError *>(ldap_calloc(1, sizeof(LDAPThreadError)));
    if (e == nullptr) return nullptr;
    e->thread = pthread_self();
    e->next = ld->ld_errors;
    ld->ld_errors = e;
    remember_record(ld, e);
    return e;
}

}  // namespace

const char *ldap_err2string(int err) { return lookup(ERROR_TEXTS, err); }

const char *ldap_pwdpolicy_err2string(int code) { return lookup(PWDPOLICY_TEXTS, code); }

int ldap_set_thread_error(LDAP *ld, int code, const char *matched, const char *text) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    // Nearly every call records a success over a record that already says
    // success: then there is nothing to write, and the error mutex (which
    // guards the list, not this thread's own fields) is not needed.
    if (code == 0 && matched == nullptr && text == nullptr) {
        const LDAPThreadError *c = cached_record(ld);
        if (c != nullptr && c->result_code == 0 && c->matched_dn == nullptr && c->error_text == nullptr) return 0;
    }
    LDAP_GUARD(guard, &ld->ld_err_mutex);
    if (!guard.ok()) return LDAP_LOCK_ERROR;

    // Copies first, so that a failure leaves the earlier record as it was.
    char *m = nullptr;
    char *t = nullptr;
    if (!copy_optional(matched, &m) || !copy_optional(text, &t)) {
        free(m);
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_set_thread_error: no memory for copies\n");
        return LDAP_NO_MEMORY;
    }

    LDAPThreadError *e = find_record(ld);
    if (e == nullptr) {
        e = add_record(ld);
        if (e == nullptr) {
            free(m);
            free(t);
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_set_thread_error: no memory for record\n");
            return LDAP_NO_MEMORY;
        }
    }
    free(e->matched_dn);
    free(e->error_text);
    e->matched_dn = m;
    e->error_text = t;
    e->result_code = code;
    return 0;
}

int ldap_get_thread_error_code(LDAP *ld) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    LDAP_GUARD(guard, &ld->ld_err_mutex);
    if (!guard.ok()) return LDAP_LOCK_ERROR;
    const LDAPThreadError *e = find_record(ld);
    return e != nullptr ? e->result_code : 0;
}

int ldap_get_thread_error(LDAP *ld, char **matched, char **text) {
    if (matched != nullptr) *matched = nullptr;
    if (text != nullptr) *text = nullptr;
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    LDAP_GUARD(guard, &ld->ld_err_mutex);
    if (!guard.ok()) return LDAP_LOCK_ERROR;
    const LDAPThreadError *e = find_record(ld);
    if (e == nullptr) return 0;
    // A failed copy leaves that out string null.
    if (matched != nullptr) copy_optional(e->matched_dn, matched);
    if (text != nullptr) copy_optional(e->error_text, text);
    return e->result_code;
}

int ldap_set_thread_ext_error(LDAP *ld, int code) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    LDAP_GUARD(guard, &ld->ld_err_mutex);
    if (!guard.ok()) return LDAP_LOCK_ERROR;
    LDAPThreadError *e = find_record(ld);
    if (e == nullptr) e = add_record(ld);  // result code stays 0
    if (e == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_set_thread_ext_error: no memory for record\n");
        return LDAP_NO_MEMORY;
    }
    e->ext_code = code;
    return 0;
}

int ldap_get_thread_ext_error(LDAP *ld) {
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    LDAP_GUARD(guard, &ld->ld_err_mutex);
    if (!guard.ok()) return LDAP_LOCK_ERROR;
    const LDAPThreadError *e = find_record(ld);
    return e != nullptr ? e->ext_code : 0;
}

int ldap_get_errno(LDAP *ld) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_errno: ld(%p)\n", static_cast<void *>(ld));
    OperationScope op(ld);
    if (op.rc() != 0) return -1;
    int rc = ldap_get_thread_error_code(ld);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_errno: return(%d)\n", rc);
    return rc;
}

void ldap_perror(LDAP *ld, const char *prefix) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_perror: ld(%p)\n", static_cast<void *>(ld));
    OperationScope op(ld);
    if (op.rc() != 0) return;

    char *matched = nullptr;
    char *text = nullptr;
    int code = ldap_get_thread_error(ld, &matched, &text);
    const char *p = prefix != nullptr ? prefix : "";
    fprintf(stderr, "%s: %s\n", p, ldap_err2string(code));
    if (matched != nullptr && *matched != '\0') fprintf(stderr, "%s: matched: %s\n", p, matched);
    if (text != nullptr && *text != '\0') fprintf(stderr, "%s: additional info: %s\n", p, text);
    free(matched);
    free(text);
    fflush(stderr);
}

unsigned long long ldap_new_handle_serial() { return __atomic_add_fetch(&g_handle_serial, 1, __ATOMIC_RELAXED); }

// Runs while the handle is released, when no other thread may use it.
void ldap_free_thread_errors(LDAP *ld) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    if (ld == nullptr) return;
    ld->ld_serial = ldap_new_handle_serial();  // caches of these records never hit again
    LDAPThreadError *e = ld->ld_errors;
    ld->ld_errors = nullptr;
    while (e != nullptr) {
        LDAPThreadError *next = e->next;
        free(e->matched_dn);
        free(e->error_text);
        free(e);
        e = next;
    }
}
