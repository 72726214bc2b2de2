// Result-code texts and the per-thread error records of a handle.
#pragma once

#include "ldap_int.h"

const char *ldap_err2string(int err);
const char *ldap_pwdpolicy_err2string(int code);

int ldap_set_thread_error(LDAP *ld, int code, const char *matched, const char *text);
// The codec reports every failure alike; a codec failure (83, 84, 87) after
// an allocation of this operation failed is "no memory" (90).
inline int ldap_codec_code(int code) {
    if ((code == LDAP_ENCODING_ERROR || code == LDAP_DECODING_ERROR || code == LDAP_FILTER_ERROR) &&
        ldap_alloc_failed())
        return LDAP_NO_MEMORY;
    return code;
}
// Records `code` (without matched DN or text; read through ldap_codec_code)
// as the calling thread's error on `ld` (ignored when `ld` is NULL) and hands
// it back, so a failure can be recorded and returned in one step.
inline int ldap_record(LDAP *ld, int code) {
    code = ldap_codec_code(code);
    if (ld != nullptr) ldap_set_thread_error(ld, code, nullptr, nullptr);
    return code;
}
int ldap_get_thread_error_code(LDAP *ld);
int ldap_get_thread_error(LDAP *ld, char **matched, char **text);
int ldap_set_thread_ext_error(LDAP *ld, int code);
int ldap_get_thread_ext_error(LDAP *ld);

int ldap_get_errno(LDAP *ld);
void ldap_perror(LDAP *ld, const char *prefix);

// A new process-wide handle serial (never 0, never reused) for ld_serial.
unsigned long long ldap_new_handle_serial();

// Releases the handle's error list (with the handle).
void ldap_free_thread_errors(LDAP *ld);
