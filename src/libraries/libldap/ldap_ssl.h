// Secure transport: loading the secure-socket toolkit, the process's one
// toolkit environment and the references secure handles hold on it, the
// protocol and cipher policy, and the texts of toolkit codes.
//
// The toolkit (libzyl8ssl.so and its companions) is opened at run time from
// this library's own folder, or by bare name with NORVAK_LOCAL_INSTALL_MODE
// set; its entry points land in g_zyl_toolkit (ldap_toolkit.h).  The client
// set-up succeeds once per process; secure handles share its environment
// through a reference-counted record.
#pragma once

#include "ldap_handle.h"
#include "ldap_int.h"
#include "ldap_toolkit.h"

// Toolkit attribute ids and values used by the library.
inline constexpr int ZYL_ATTR_USER_DATA = 200;
inline constexpr int ZYL_ATTR_KEYRING_FILE = 201;
inline constexpr int ZYL_ATTR_KEYRING_PW = 202;
inline constexpr int ZYL_ATTR_KEYRING_LABEL = 203;
inline constexpr int ZYL_ATTR_KEYRING_STASH_FILE = 204;
inline constexpr int ZYL_ATTR_V3_CIPHER_SPECS = 206;
inline constexpr int ZYL_ATTR_CONNECTION_CIPHER = 207;
inline constexpr int ZYL_ATTR_CONNECTION_PROTOCOL = 208;
inline constexpr int ZYL_ATTR_HANDSHAKE_DETAIL = 209;      // the toolkit's text for a failed handshake
inline constexpr int ZYL_ATTR_CONNECTION_GROUP = 210;      // the key-exchange group negotiated
inline constexpr int ZYL_ATTR_CONNECTION_HANDSHAKE = 211;  // "resumed" or "full"
inline constexpr int ZYL_ATTR_PKCS11_DRIVER_PATH = 213;
inline constexpr int ZYL_ATTR_PKCS11_TOKEN_LABEL = 214;
inline constexpr int ZYL_ATTR_PKCS11_TOKEN_PWD = 215;
inline constexpr int ZYL_ATTR_TLSV10_CIPHER_SPECS = 218;
inline constexpr int ZYL_ATTR_TLSV11_CIPHER_SPECS = 237;
inline constexpr int ZYL_ATTR_TLSV11_CIPHER_LIST = 242;
inline constexpr int ZYL_ATTR_TLSV12_CIPHER_LIST = 243;
inline constexpr int ZYL_ATTR_EXTN_SIGALG = 245;
inline constexpr int ZYL_ATTR_KEY_EXCHANGE_GROUPS = 246;
inline constexpr int ZYL_ATTR_CHANNEL_BINDING_END_POINT = 247;  // tls-server-end-point data
inline constexpr int ZYL_ATTR_CHANNEL_BINDING_EXPORTER = 248;   // tls-exporter data (TLS 1.3)
inline constexpr int ZYL_ATTR_PEER_HOSTNAME = 260;              // the server name the certificate must match
inline constexpr int ZYL_ATTR_PEER_PORT = 261;  // the server's port: sessions are resumed by host and port
inline constexpr int ZYL_ATTR_FD = 300;
inline constexpr int ZYL_ATTR_SESSION_TIMEOUT = 302;
inline constexpr int ZYL_ATTR_SSLV2 = 403;
inline constexpr int ZYL_ATTR_SSLV3 = 404;
inline constexpr int ZYL_ATTR_TLSV10 = 407;
inline constexpr int ZYL_ATTR_FIPS_MODE = 415;
inline constexpr int ZYL_ATTR_BASE_CRYPTO = 416;
inline constexpr int ZYL_ATTR_PKCS11_ACCEL = 417;
inline constexpr int ZYL_ATTR_FIPS_RETRY = 420;
inline constexpr int ZYL_ATTR_FIPS_SUITEB = 421;
inline constexpr int ZYL_ATTR_TLSV11 = 437;
inline constexpr int ZYL_ATTR_TLSV12 = 438;
inline constexpr int ZYL_ATTR_SSLV2_HELLO = 439;
inline constexpr int ZYL_ATTR_TLSV13 = 440;
inline constexpr int ZYL_ATTR_SUITEB_128 = 455;
inline constexpr int ZYL_ATTR_SUITEB_192 = 456;
inline constexpr int ZYL_ATTR_STRICT_CBC_TLS = 471;
inline constexpr int ZYL_ATTR_STRICT_CBC_SSL = 472;
inline constexpr int ZYL_ATTR_CERT_INFO = 700;
inline constexpr int ZYL_ATTR_IO_CALLBACK = 800;

inline constexpr int ZYL_SSLV2_OFF = 511;
inline constexpr int ZYL_SSLV3_ON = 512;
inline constexpr int ZYL_SSLV3_OFF = 513;
inline constexpr int ZYL_TLSV10_ON = 518;
inline constexpr int ZYL_TLSV10_OFF = 519;
inline constexpr int ZYL_FIPS_ON = 544;
inline constexpr int ZYL_FIPS_OFF = 545;
inline constexpr int ZYL_BASE_CRYPTO_PCX = 547;
inline constexpr int ZYL_PKCS11_ACCEL_549 = 549;
inline constexpr int ZYL_PKCS11_ACCEL_551 = 551;
inline constexpr int ZYL_PKCS11_ACCEL_553 = 553;
inline constexpr int ZYL_FIPS_RETRY_VALUE = 573;
inline constexpr int ZYL_FIPS_SUITEB_VALUE = 575;

// Toolkit codes acted on besides those of ldap_toolkit.h.
inline constexpr int ZYL_FIPS_NOT_AVAILABLE = 207;
inline constexpr int ZYL_INVALID_LENGTH = 702;

// The toolkit's I/O callback table (attribute 800): read, write, none,
// socket options, none, none.
typedef int (*ZylIoFn)(int fd, void *buffer, int length, void *user_data);
typedef int (*ZylSockoptFn)(int fd, int command, void *user_data);
struct ZylIoCallbacks {
    ZylIoFn zio_read;
    ZylIoFn zio_write;
    void *zio_unused1;
    ZylSockoptFn zio_setsocketopts;
    void *zio_unused2;
    void *zio_unused3;
};
// The table handed to the environment: the timed I/O of secure connections
// (ldap_tls.h).  Were its read or write missing, the set-up would fail with 80.
extern ZylIoCallbacks g_ldap_ssl_io_callbacks;

// PKCS#11 settings of the PKCS#11 set-up variants.
struct LDAPPkcs11Settings {
    char *pk_library;  // driver path
    char *pk_token_label;
    char *pk_token_password;  // never traced
    int pk_key_storage;       // 0 or 1
    int pk_accel_mode;        // 0 to 7
};

// The environment a secure handle shares (ld_ssl_env points at one).
struct ZylEnvRef {
    int zer_count;      // handles holding it; under the secure-transport mutex
    ZylHandle zer_env;  // the toolkit environment
};

// ---- Loading ----------------------------------------------------------------

// Opens the four toolkit libraries and resolves the entry points into
// g_zyl_toolkit: 0, or 118.
int loadNorvakShared();
// The four library handles (dlopen handles, NULL while not open).
void getZYLLibrary(void **ssl, void **sys, void **cms, void **pcxs);
// Closes `*holder`, clears it and traces the missing symbol.
struct LDAPLibHandle;
void clearLoadNorvak(LDAPLibHandle **holder, const char *symbol);

// ---- Environment references -------------------------------------------------

// Replaces the process's current reference with a new zeroed one (an old
// one no handle holds is released): 0 or 90.  Caller holds the mutex.
int createZylEnvRef();
// Drops a handle's hold; at 0 a reference that is no longer current is
// released.  Takes the secure-transport mutex.
void deleteZylEnvRef(void *reference);
// Closes the environment (a failure is only traced) and frees the record.
void freeZylEnvRef(ZylEnvRef *reference);
// The process's current reference, or NULL.
ZylEnvRef *ldap_ssl_current_env_ref();
// Gives `ld` a hold on the current environment (nothing to do when it has
// one): 0, or 114 without one.
int ldap_ssl_take_env_ref(LDAP *ld);

// ---- Set-up -----------------------------------------------------------------

// The client set-up: LDAP result code, the toolkit code behind a failure in
// *reason.  A second call after a success returns 112.
int ldap_ssl_client_init_setup(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                               const LDAPPkcs11Settings *pkcs11);
int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason);
int ldap_ssl_pkcs11_client_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                                const LDAPPkcs11Settings *pkcs11);
// The same without the check for an earlier set-up (a success still counts).
int ldap_ssl_environment_init_setup(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                                    const LDAPPkcs11Settings *pkcs11);
int ldap_ssl_environment_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason);
int ldap_ssl_pkcs11_environment_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                                     const LDAPPkcs11Settings *pkcs11);

int prepare_zyl_init_data(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                          const LDAPPkcs11Settings *pkcs11);
// Applies the environment's protocols and ciphers and initialises it, with
// one retry without FIPS processing when FIPS is not available.  Returns
// the toolkit code.
int initNorvakEnv(ZylHandle environment, const char *keyring_pw, const LDAPPkcs11Settings *pkcs11);

// Number of successful set-ups in this process.
int ldap_ssl_client_init_count();

// ---- Suite B, FIPS ----------------------------------------------------------

int setSuiteBMode();
// Decimal digits only (else 89): 128 and 192 are kept, any other number is 0.
int ldap_ssl_set_suiteb_mode(const char *text);
int ldap_ssl_get_suiteb_mode();
// Sets the signature-algorithm list (245) on `handle` when one is known.
int setExtnSigalg(ZylHandle handle);
// Sets the key-exchange groups (246) of LDAP_OPT_SSL_GROUPS on the
// environment when the variable is set; without it OpenSSL's configuration
// decides.  0 or the toolkit's code.
int setKeyExchangeGroups(ZylHandle environment);
int ldap_ssl_set_fips_mode_np(int mode);

// 0 once a client set-up was made (ldap_ssl_client_init), else 114 with a
// trace, or 129 when the secure-transport mutex cannot be taken.
int ldap_ssl_check_client_init();

// The text of a toolkit code ("Unknown SSL error" for codes not known).
const char *ldap_ssl_err2string(int code);

// ---- Protocol and cipher policy ----------------------------------------------

// Reads the control values once: 0, or 1 on failure.
int loadClientControlEnvVars();
int ldap_ssl_get_client_version();  // toolkit generation
bool ldap_ssl_fips_on();
const char *ldap_ssl_control_protocols();
const char *ldap_ssl_control_v3_ciphers();
// A copy (malloc) of the process's default two-character cipher codes: the
// control value once read, else what it will be read as; NULL without memory.
char *ldap_ssl_default_v3_ciphers();
const char *ldap_ssl_control_tls11_ciphers();
const char *ldap_ssl_control_tls12_ciphers();

// 1: item followed by the end, a blank or a comma; 2: only followed by
// something else; 0: absent.
int ldap_ssl_isValue(const char *list, const char *item);
// Number of valid protocols in `list`; *count receives the number written.
int ldap_ssl_isValidProtocolList(const char *list, int *count);
// kind 1: TLS started on a plain port; 2: SSL/TLS on the secure port.
int setClientProtocols(ZylHandle handle, int kind, const char *protocols, const char *v3_ciphers,
                       const char *tls11_ciphers, const char *tls12_ciphers);
// 0 when a list of two-character cipher codes is acceptable, else 115.
int checkCiphers(const char *text);
// Every zyl_attribute_set_buffer call of the library goes through here.
int zylAttributeSetBufferWrapper(ZylHandle handle, int id, const char *buffer, int length);
