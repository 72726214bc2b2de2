// Translation of strings between the local code page and UTF-8.
//
// One set of converters serves the whole process; every conversion runs under
// the code-page mutex.  The local code page comes from LDAP_CODEPAGE, else
// from the code set of the environment's locale, else ISO8859-1.
#pragma once

#include <cstdint>

#include "ldap_lock.h"

// Converts *len bytes at *buf.  On success *buf is a new zero-filled buffer
// (malloc, three times the input length) and *len the number of bytes
// produced; with free_input non-zero the old buffer is freed.  On failure
// *buf and *len are unchanged and nothing is left allocated.
// Returns 0, LDAP_NO_MEMORY (90), LDAP_LOCAL_ERROR (82), LDAP_LOCK_ERROR
// (129) or one of LDAP_XLATE_OUTPUT_OVERFLOW (160), LDAP_XLATE_INPUT_TRUNCATED
// (161), LDAP_XLATE_BAD_CHARACTER (162), LDAP_XLATE_NO_MAPPING (163).
// Callers converting a string include its terminating NUL in *len.
int ldap_xlate_local_to_utf8(char **buf, std::uint32_t *len, int free_input);
int xlate_utf8_to_local(char **buf, std::uint32_t *len, int free_input);

// Sets the locale whose code set is used when LDAP_CODEPAGE is unset; NULL
// or "" takes it from the environment (LC_ALL, LC_CTYPE, LANG).  The process
// locale itself is never changed.  Re-chooses the local code page.  0 or 129.
int ldap_set_locale(const char *locale);
// Sets the local code page; NULL chooses it as described above.  Raises the
// reopen flag of every converter.  0 or 129.
int ldap_set_iconv_local_codepage(const char *codepage);
// The code page name to hand to the converter: "ISO8859-1" for NULL or "".
const char *ldap_get_iconv_compliant_codepage(const char *codepage);

// Converter directions.
enum LdapXlateDir {
    LDAP_XLATE_LOCAL_TO_UTF8 = 0,
    LDAP_XLATE_UTF8_TO_LOCAL = 1,
    LDAP_XLATE_LOCAL_TO_UCS2 = 2,  // LDAP_USE_UNICODE route
    LDAP_XLATE_UCS2_TO_LOCAL = 3,
};
// Makes the converter of a direction ready (caller holds the code-page
// mutex).  0, 82 or 163.
int ldap_init_iconv(int direction) LDAP_REQUIRES(*ldap_codepage_mutex());

// The current choices, for traces and tests (caller holds the code-page
// mutex or accepts a racy read).
const char *ldap_get_local_codepage();
const char *ldap_get_locale_name();
