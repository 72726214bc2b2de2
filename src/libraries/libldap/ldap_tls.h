// Secure connections: the toolkit connection on a connected socket (LDAPS
// and StartTLS), the user-data record that tells the I/O callbacks how long
// they may wait, the timed callbacks themselves, closing, and what the
// options read from a secure connection.
//
// The toolkit never touches the descriptor itself: all its traffic goes
// through client_ssl_read / client_ssl_write, which wait for readiness with
// select under a time budget and send with MSG_NOSIGNAL.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "ldap_int.h"
#include "ldap_ssl.h"

// User-data record (toolkit attribute 200): 22 32-bit words, handed to the
// toolkit by value; the callbacks receive the toolkit's copy.
inline constexpr int ZYL_UD_KEY_RECORD = -1;
inline constexpr int ZYL_UD_HANDSHAKE = 900;
inline constexpr int ZYL_UD_READWRITE = 901;
inline constexpr int ZYL_ENV_TYPE_SERVER = 1;
inline constexpr int ZYL_ENV_TYPE_CLIENT = 2;
// The toolkit's "Invalid handle" code, for a connection without a secure layer.
inline constexpr int ZYL_BAD_HANDLE = 1;

struct ZylUserData {
    std::int32_t ud_key;          // -1: a record
    std::int32_t ud_state;        // 900 handshake, 901 read/write
    std::int32_t ud_timeout_sec;  // both below 1: no limit
    std::int32_t ud_timeout_usec;
    std::int32_t ud_remain_sec;
    std::int32_t ud_remain_usec;
    std::int32_t ud_block_sec;  // traced only
    std::int32_t ud_block_usec;
    std::int32_t ud_trace;  // trace flags (bit 8: no entry trace)
    std::int32_t ud_conn_type;
    std::int32_t ud_env_type;      // 2 client, 1 server
    std::int32_t ud_counters[11];  // would-block results and loop passes of one call
};
static_assert(sizeof(ZylUserData) == 88, "user-data record size");

// ---- User data ----------------------------------------------------------------

// Fills the timing fields from the environment (computed once per
// environment type, then copied from that type's template).
void initZylUserData(ZylUserData *record);
// Stores `record` (NULL: a fresh one for the given types) on the connection
// of `sb`: 0 or the toolkit's code.  `reinit` re-reads the timing fields.
int setZylUserData(Sockbuf *sb, ZylUserData *record, int reinit, int connection_type, int environment_type);
// Copies the toolkit's record into *record: its size (88), or 0 with the
// toolkit's code in *code.
int getZylUserData(Sockbuf *sb, ZylUserData *record, int *code);
// State 900 (on) or 901 (off), remaining time reset: 0 or the toolkit's code.
int setZylUserDatahandshakeMode(Sockbuf *sb, ZylUserData *record, int on);

// The data time-out in seconds (process-wide; 0: reads and writes after the
// handshake never wait in the callbacks).
int ldap_ssl_data_timeout();

// ---- The toolkit's callbacks ----------------------------------------------------

int client_ssl_read(int fd, void *buffer, int length, void *user_data);
int client_ssl_write(int fd, void *buffer, int length, void *user_data);
int client_setSocketOpts(int fd, int command, void *user_data);
// The timed loops behind them: bytes moved, 0 at end of input, -1 (errno
// set), -2 (a handshake wait expired) or -3 (the handshake budget is used
// up), both with errno EIO.  *moved receives the bytes moved before a
// would-block result.
int ssl_read(int fd, char *buffer, int length, void *user_data, int *moved);
int ssl_write(int fd, const char *buffer, int length, void *user_data, int *moved);

// ---- The connection's I/O while the secure layer is attached ------------------

// Puts `holder` on `sb` (sb_ssl) and installs the secure layer's I/O table,
// so the PDU reader and writer go through the toolkit.
void ldap_tls_attach_io(Sockbuf *sb, ZylSecureHolder *holder);
// Takes the secure layer off `sb` (the holder is the caller's to free):
// the plain socket functions again.
void ldap_tls_detach_io(Sockbuf *sb);

// ---- Secure connections ---------------------------------------------------------

// The secure layer on the connected socket of `sb`, verified against `host`
// (the name the connection was opened for): 0, or 118, 113, 90, 115, 116 or
// a toolkit code; on failure the secure layer is closed and cleared.  A
// failed handshake is recorded as 116 for the calling thread with the
// toolkit's code as the extended error.
int open_ssl_connection(LDAP *ld, Sockbuf *sb, const char *host);
// After a failed read on `sb`: when the secure layer gave a reason other
// than a failed socket, records it for the calling thread as a failed
// handshake does (116, the toolkit's code as the extended error, its text)
// and returns true; else false, nothing recorded.
bool ldap_ssl_read_failed(LDAP *ld, Sockbuf *sb);
// Closes the toolkit connection: 0 (holder released, slot cleared) or the
// toolkit's code (the holder is kept).
int ssl_close_direct(Sockbuf *sb);

// ---- Steps shared with StartTLS (ldap_starttls.cpp) ---------------------------

namespace tls_layer {

// The handle's per-connection secure settings, copied under its mutex.
struct SecureSettings {
    char *label = nullptr;
    char *protocol = nullptr;
    char *cipher = nullptr;
    char *cipher_ex = nullptr;
    SecureSettings() = default;
    SecureSettings(const SecureSettings &) = delete;
    SecureSettings &operator=(const SecureSettings &) = delete;
    ~SecureSettings() {
        std::free(label);
        std::free(protocol);
        std::free(cipher);
        std::free(cipher_ex);
    }
};

// Copies the handle's secure settings under its mutex: false when the
// mutex cannot be taken or a copy fails.
bool copy_settings(LDAP *ld, SecureSettings *out);
// Records a failed handshake for the calling thread: 116, the toolkit's
// code as the extended error, its text.
void record_handshake_failure(LDAP *ld, ZylHandle conn, int code);
// Traces the protocol and cipher a handshake agreed on.
void trace_negotiated(ZylHandle conn, const char *where);
// The environment the handle's secure connections use: 0 or non-zero when
// none is set up.
int handle_environment(LDAP *ld, ZylHandle *env);
// A toolkit connection on the socket of `sb`, verified against `host`: 0 or
// the failure; `who` starts its traces.
int attach(ZylHandle env, Sockbuf *sb, const char *host, const char *who);

}  // namespace tls_layer

// ---- What the options read ------------------------------------------------------

// A copy (malloc) of the text of the first element `element_id` of the peer
// certificate (673 subjectAltName, 610 subject DN), or NULL.
char *getSSLCertAltName(Sockbuf *sb, int element_id);
// The channel-binding data `type` ("tls-server-end-point" or "tls-exporter")
// of the secure connection on `sb` into buf (*len: its size in, the data's
// length out): 0; 92 without a secure connection or when the connection
// cannot give that type; 89 for an unknown type or a buffer too small (*len
// is then the length needed).
int ldap_tls_channel_binding(const Sockbuf *sb, const char *type, unsigned char *buf, size_t *len);
// The environment's attribute 207, 201 or 203 as a copy (malloc), or NULL.
char *getSSLCipher(ZylHandle environment);
char *getSSLKeydatabase(ZylHandle environment);
char *getSSLClientLabel(ZylHandle environment);
