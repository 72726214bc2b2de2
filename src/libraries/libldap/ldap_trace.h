// Process-wide trace facility and guarded environment access.
//
// A trace call names a level code 0xC8nn0000; the line is written only when
// the mask of table entry nn and the process trace mask share a bit.  Callers
// use LDAP_TRACE so that no argument is evaluated while that level is off.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "ldap_mutex.h"

// Level codes in use.
inline constexpr std::uint32_t LDAP_TRC_FLOW = 0xC8010000u;   // operation flow
inline constexpr std::uint32_t LDAP_TRC_CONN = 0xC8040000u;   // connections, secure transport
inline constexpr std::uint32_t LDAP_TRC_XLATE = 0xC8050000u;  // code-page translation
inline constexpr std::uint32_t LDAP_TRC_BER = 0xC8060000u;    // BER and packet dumps
inline constexpr std::uint32_t LDAP_TRC_MUTEX = 0xC80B0000u;  // mutex creation
inline constexpr std::uint32_t LDAP_TRC_DN = 0xC80D0000u;     // DN parsing
inline constexpr std::uint32_t LDAP_TRC_ERR = 0xC8110000u;    // errors
inline constexpr std::uint32_t LDAP_TRC_WARN = 0xC8130000u;   // warnings

// Writes one trace line (format as printf) when the level is on.
void ldap_trace_print(std::uint32_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ldap_trace_vprint(std::uint32_t level, const char *fmt, va_list ap);

// The current process trace mask (non-zero: some tracing is on).
std::uint32_t ldap_trace_enabled();
// True when a line of this level would be written now.
bool ldap_trace_level_on(std::uint32_t level);
void ldap_trace_set_mask(std::uint32_t mask);
std::uint32_t ldap_trace_get_mask();

// Framed hex table of a buffer; length is a signed 16-bit count.
void ldap_hex_dump(const void *addr, std::int16_t length, const char *title);

// Runs the trace once-initialisation, then reads LDAP_DEBUG_TIME.
void ldap_trace_start();

// Redirects the trace: "stdout", "stderr", or a file opened for appending.
// A previous file is closed first; NULL, "" or a failed open leave no stream.
// Returns 0 when a stream is open afterwards, else -1.
int ldap_trace_set_file(const char *name);

// LDAP_DEBUG syntax: optional "-", then one or more decimal digits.  Stores
// the value (negative values set the high bits) and returns true when valid.
bool ldap_trace_parse_mask(const char *text, std::uint32_t *mask);

// Timestamp formats, chosen once from PLOX_TIMESTAMP_FORMAT.
enum {
    LDAP_TS_LOCAL = 0,
    LDAP_TS_EPOCH,
    LDAP_TS_GT,
    LDAP_TS_UTC,
    LDAP_TS_AUDIT,
    LDAP_TS_LEGACY,
};
inline constexpr std::size_t LDAP_TS_BUFSIZE = 33;
// Maps a PLOX_TIMESTAMP_FORMAT value (any case; NULL allowed) to a format.
int ldap_timestamp_format_from_name(const char *value);
// Formats `tv` (NULL or zero: now) in `format`.  With buf NULL a buffer of
// LDAP_TS_BUFSIZE bytes is allocated (free()).  Returns the text, or NULL
// when the space is too small (buf then holds "") or allocation fails.
char *ldap_format_timestamp(int format, const struct timeval *tv, char *buf, std::size_t size);
// Local time minus UTC in minutes for the same instant given both ways.
int ldap_utc_offset_minutes(const struct tm *local, const struct tm *utc);

// The process trace mask (ldap_trace_set_mask), read inline so that a trace
// point costs one load while tracing is off.
extern std::atomic<std::uint32_t> ldap_trace_mask;

#define LDAP_TRACE(level, ...)                                                                  \
    do {                                                                                        \
        if (ldap_trace_mask.load(std::memory_order_relaxed) != 0 && ldap_trace_level_on(level)) \
            ldap_trace_print((level), __VA_ARGS__);                                             \
    } while (0)

// Environment access, serialised by the system-call mutex.
char *ldap_getenv(const char *name);           // new copy (free()), or NULL
char *ldap_getenv_nonempty(const char *name);  // as ldap_getenv, but NULL also for an empty value
int ldap_chkenv(const char *name);             // strlen(value)+1 when set, else 0
int ldap_putenv(char *string);                 // NAME=value, stays allocated; 0 or -1
int ldap_change_env_var(int position, const char *name, const char *separator, const char *value);
// As ldap_getenv, but NULL in a set-user-id or set-group-id program
// (secure_getenv; ldap_secure_getenv_untraced in ldap_mutex.h): variables that name a file, a
// directory or a library are read with these, so such a program never lets
// its caller choose what it opens or loads.
char *ldap_secure_getenv(const char *name);
// As ldap_secure_getenv, but NULL also for an empty value.  The secure
// transport reads all its variables so: a set-id program's protocols,
// ciphers and time-outs are not its caller's to weaken.
char *ldap_secure_getenv_nonempty(const char *name);

// The system-call mutex (environment access and address resolution); take it
// with LDAP_SYSCALL_GUARD (ldap_lock.h) where a scope fits.
// Return 0 on success, else the pthread error.
int ldap_lock_syscall_mutex();
int ldap_unlock_syscall_mutex();
