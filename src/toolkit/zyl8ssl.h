/*
 * libzyl8ssl: the secure-socket toolkit libzyl8ldap loads at run time.
 *
 * The toolkit is a thin layer over OpenSSL 3.  libzyl8ldap never links it:
 * it opens libzyl8sys.so, libzyl8cms.so, libzyl8ssl.so and libzyl8pcxs.so
 * with dlopen and calls the entry points below through a table.  Handles
 * are opaque; every entry point returns 0 or one of the codes below, whose
 * text zyl_strerror gives.
 *
 * Environment (zyl_environment_open, attributes, zyl_environment_init):
 *   ZYL_KEYRING_FILE (201)   key database, one of
 *       - a PKCS#12 file (made with `openssl pkcs12 -export -name LABEL ...`):
 *         every certificate without a private key in it is a trusted CA;
 *         each certificate with its key is a client certificate whose
 *         friendly name is its label;
 *       - a PEM file of trusted CA certificates (no client certificates).
 *   ZYL_KEYRING_PW (202)     the PKCS#12 password, or
 *   ZYL_KEYRING_STASH_FILE (204)  a stash file: a file whose first line is
 *       the password (a final newline is not part of it), e.g.
 *       `umask 077; printf '%s\n' "$PW" > key.sth`.  Keep it mode 0600.
 *   ZYL_KEYRING_LABEL (203)  default client certificate label; without a
 *       label no client certificate is sent.
 *   ZYL_PKCS11_DRIVER_PATH (213), ZYL_PKCS11_TOKEN_LABEL (214) and
 *   ZYL_PKCS11_TOKEN_PWD (215, the PIN): a PKCS#11 token, used through
 *   OpenSSL's pkcs11 engine.  A label not in the key database names the
 *   private key and certificate objects on the token (object=LABEL); the
 *   key never leaves the token.  A wrong PIN gives 432, a missing object
 *   407, a driver that cannot be used 429.  The engine is process-wide:
 *   once logged in, the token stays logged in for the process.
 *   Protocol switches, cipher lists, session time-out, FIPS and Suite B
 *   modes as listed below.  zyl_environment_init loads the key database.
 *
 * Connection (zyl_secure_soc_open on an initialised environment):
 *   ZYL_FD (300) the descriptor, passed to the I/O callbacks only: the
 *   toolkit never reads or writes a descriptor itself.  All traffic goes
 *   through the callback table (ZYL_IO_CALLBACK, 800) with the user data
 *   (ZYL_USER_DATA, 200; the toolkit keeps its own copy and hands that copy
 *   to the callbacks).  ZYL_PEER_HOSTNAME (260) names the server: it is sent
 *   as SNI (for a DNS name) and the server certificate must match it.
 *
 * Verification is always on: the server's chain must verify against the
 * key database's CA certificates and its certificate must match the host
 * name (subjectAltName DNS or IP entries; a wildcard only as the whole
 * left-most label; the common name only when there is no subjectAltName
 * of any kind).
 * A failed check fails zyl_secure_soc_init with ZYL_ERR_UNTRUSTED (8),
 * ZYL_ERR_SELF_SIGNED (417), ZYL_ERR_BAD_DATE (401), ZYL_ERR_BAD_PEER (415,
 * name mismatch or no host name given), ZYL_ERR_BAD_CERT_SIG (413) or
 * ZYL_ERR_BAD_CERT (414).
 *
 * Key exchange: the groups of ZYL_KEY_EXCHANGE_GROUPS (246, OpenSSL's names
 * separated by ':', in order of preference) when set on the connection or
 * the environment, else those of the process's OpenSSL configuration (the
 * system's policy).  A list OpenSSL does not know fails the handshake with
 * ZYL_ERR_INVALID_SETTING (706).  ZYL_CONNECTION_GROUP (210) names the group
 * a connection negotiated.
 *
 * Channel binding (for SASL mechanisms that tie their exchange to the
 * secure connection): on an established connection, ZYL_CHANNEL_BINDING_END_POINT
 * (247) gives the tls-server-end-point data of RFC 5929, the hash of the
 * server certificate's DER encoding with the hash of the certificate's
 * signature (SHA-256 when that is MD5 or SHA-1), and
 * ZYL_CHANNEL_BINDING_EXPORTER (248) the tls-exporter data of RFC 9266, 32
 * bytes of keying material exported with the label
 * "EXPORTER-Channel-Binding" and an empty context.  Both are binary.  The
 * exporter is given for TLS 1.3 only, the end point only for a certificate
 * whose signature names a hash (not Ed25519, say): otherwise
 * ZYL_ERR_UNSUPPORTED (412).
 *
 * Session resumption: the connections of one environment share the sessions
 * servers hand out (TLS 1.3 tickets, TLS 1.2 session ids).  A session is
 * kept for the host name, port (ZYL_PEER_PORT, 261: without it no session
 * is kept or offered), SNI, trusted CA set and client certificate label of
 * the connection that got it, and offered only to a later connection with
 * all of these the same; a TLS 1.3 ticket is offered once.  A session is
 * kept for at most ZYL_V3_SESSION_TIMEOUT seconds (302; 300 when unset, 0
 * keeps none) and never longer than the server allows.  Early data is never
 * sent.  A resumed connection's server certificate (the one verified when
 * the session was made) is checked against the host name again.
 * ZYL_CONNECTION_HANDSHAKE (211) says "resumed" or "full".
 *
 * Protocols: only TLS 1.2 and TLS 1.3 are ever negotiated (both on by
 * default, switched by 438 and 440).  Requests to switch SSL 2, SSL 3,
 * TLS 1.0 or TLS 1.1 on are accepted and have no effect.
 *
 * Ciphers for TLS 1.2: a name list (243, else 242; IANA names such as
 * TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256), else a list of two-character
 * cipher codes (206, 218, 237: the low byte of each 0x00nn suite in hex),
 * else OpenSSL's defaults.  Suites without authentication or encryption
 * are never offered.  TLS 1.3 uses OpenSSL's default suites.
 */
#ifndef ZYL8SSL_H
#define ZYL8SSL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void *zyl_handle;

/* Codes (zyl_strerror gives each one's text). */
enum {
    ZYL_SUCCESS = 0,
    ZYL_ERR_INVALID_HANDLE = 1,
    ZYL_ERR_INTERNAL = 3,
    ZYL_ERR_NO_MEMORY = 4,
    ZYL_ERR_INVALID_STATE = 5,
    ZYL_ERR_UNTRUSTED = 8,
    ZYL_ERR_KEYFILE_IO = 102,
    ZYL_ERR_KEYFILE_FORMAT = 103,
    ZYL_ERR_NO_PASSWORD = 201,
    ZYL_ERR_KEYRING_OPEN = 202,
    ZYL_ERR_FIPS_UNAVAILABLE = 207,
    ZYL_ERR_BAD_DATE = 401,
    ZYL_ERR_NO_CIPHERS = 402,
    ZYL_ERR_NO_CERTIFICATE = 403,
    ZYL_ERR_IO = 406,
    ZYL_ERR_BAD_LABEL = 407,
    ZYL_ERR_BAD_PASSWORD = 408,
    ZYL_ERR_BAD_MESSAGE = 410,
    ZYL_ERR_UNSUPPORTED = 412,
    ZYL_ERR_BAD_CERT_SIG = 413,
    ZYL_ERR_BAD_CERT = 414,
    ZYL_ERR_BAD_PEER = 415,
    ZYL_ERR_SELF_SIGNED = 417,
    ZYL_ERR_NO_READ_FUNCTION = 418,
    ZYL_ERR_NO_WRITE_FUNCTION = 419,
    ZYL_ERR_SOCKET_CLOSED = 420,
    ZYL_ERR_BAD_V3_CIPHER = 422,
    ZYL_ERR_NO_PROTOCOL = 424,
    ZYL_ERR_PKCS11_NOT_LOADED = 429,
    ZYL_ERR_PKCS11_BAD_PASSWORD = 432,
    ZYL_ERR_INVALID_BUFFER_SIZE = 501,
    ZYL_ERR_WOULD_BLOCK = 502,
    ZYL_ERR_INVALID_ATTRIBUTE = 701,
    ZYL_ERR_INVALID_LENGTH = 702,
    ZYL_ERR_INVALID_ENUM = 703,
    ZYL_ERR_INVALID_NUMERIC = 705,
    ZYL_ERR_INVALID_SETTING = 706
};

/* Attribute ids. */
enum {
    ZYL_USER_DATA = 200,            /* buffer, connection */
    ZYL_KEYRING_FILE = 201,         /* text, environment */
    ZYL_KEYRING_PW = 202,           /* text, environment; never read back */
    ZYL_KEYRING_LABEL = 203,        /* text, environment or connection */
    ZYL_KEYRING_STASH_FILE = 204,   /* text, environment */
    ZYL_V3_CIPHER_SPECS = 206,      /* two-character codes */
    ZYL_CONNECTION_CIPHER = 207,    /* get: negotiated suite (IANA name) or the TLS 1.2 list */
    ZYL_CONNECTION_PROTOCOL = 208,  /* get: "TLS12" or "TLS13" */
    ZYL_HANDSHAKE_DETAIL = 209,     /* get: OpenSSL's text for the last handshake failure */
    ZYL_CONNECTION_GROUP = 210,     /* get: negotiated key-exchange group ("x25519"), "" when none */
    ZYL_CONNECTION_HANDSHAKE = 211, /* get: "resumed" or "full" */
    ZYL_PKCS11_DRIVER_PATH = 213,
    ZYL_PKCS11_TOKEN_LABEL = 214,
    ZYL_PKCS11_TOKEN_PWD = 215, /* never read back */
    ZYL_TLSV10_CIPHER_SPECS = 218,
    ZYL_TLSV11_CIPHER_SPECS = 237,
    ZYL_TLSV11_CIPHER_LIST = 242,
    ZYL_TLSV12_CIPHER_LIST = 243,
    ZYL_EXTN_SIGALG = 245,
    ZYL_KEY_EXCHANGE_GROUPS = 246,       /* text, environment or connection: "X25519:P-256" */
    ZYL_CHANNEL_BINDING_END_POINT = 247, /* get: tls-server-end-point binding data (see below) */
    ZYL_CHANNEL_BINDING_EXPORTER = 248,  /* get: tls-exporter binding data (see below) */
    ZYL_PEER_HOSTNAME = 260,             /* text, connection: the server's expected name */
    ZYL_PEER_PORT = 261,                 /* numeric, connection: the server's port (sessions are kept by it) */
    ZYL_FD = 300,                        /* numeric, connection */
    ZYL_V3_SESSION_TIMEOUT = 302,        /* numeric seconds, environment: how long a session is kept */
    ZYL_PROTOCOL_SSLV2 = 403,            /* 510 on (no effect), 511 off */
    ZYL_PROTOCOL_SSLV3 = 404,            /* 512 on (no effect), 513 off */
    ZYL_PROTOCOL_TLSV1 = 407,            /* 518 on (no effect), 519 off */
    ZYL_FIPS_MODE_PROCESSING = 415,      /* 544 on, 545 off */
    ZYL_BASE_CRYPTO_LIBRARY = 416,
    ZYL_PKCS11_ACCELERATOR = 417,
    ZYL_FIPS_RETRY = 420,
    ZYL_FIPS_SUITEB = 421,
    ZYL_PROTOCOL_TLSV11 = 437, /* 1 on (no effect), 0 off */
    ZYL_PROTOCOL_TLSV12 = 438, /* 1 on, 0 off */
    ZYL_SSLV2_HELLO = 439,
    ZYL_PROTOCOL_TLSV13 = 440, /* 1 on, 0 off */
    ZYL_SUITEB_128 = 455,
    ZYL_SUITEB_192 = 456,
    ZYL_STRICT_CBC_TLS = 471,
    ZYL_STRICT_CBC_SSL = 472,
    ZYL_CERT_INFO = 700,  /* zyl_attribute_get_cert_info, connection */
    ZYL_IO_CALLBACK = 800 /* zyl_attribute_set_callback, environment */
};

/* Enumeration values. */
enum {
    ZYL_SSLV2_ON = 510,
    ZYL_SSLV2_OFF = 511,
    ZYL_SSLV3_ON = 512,
    ZYL_SSLV3_OFF = 513,
    ZYL_TLSV1_ON = 518,
    ZYL_TLSV1_OFF = 519,
    ZYL_FIPS_ON = 544,
    ZYL_FIPS_OFF = 545
};

/* Elements of ZYL_CERT_INFO (the server certificate). */
enum {
    ZYL_CERT_SUBJECT_DN = 610,
    ZYL_CERT_ISSUER_DN = 611,
    ZYL_CERT_SERIAL = 612,
    ZYL_CERT_NOT_BEFORE = 613,
    ZYL_CERT_NOT_AFTER = 614,
    ZYL_CERT_SUBJECT_ALT_NAME = 673 /* "DNS:a, IP:127.0.0.1" */
};

typedef struct {
    int cert_data_id;
    char *cert_data_p; /* zero-terminated text, owned by the connection */
    int cert_data_l;   /* its length */
} zyl_cert_elem;

/* The I/O callback table (ZYL_IO_CALLBACK).  read and write return a byte
 * count, or -1 with errno EWOULDBLOCK (the toolkit call then returns 502)
 * or another errno (406).  setsocketopts is called with 900 before the
 * handshake and 901 before data is read or written.  After the handshake
 * read is asked for more than one record: like read(2) it returns what has
 * come rather than wait for the whole length. */
typedef int (*zyl_io_fn)(int fd, void *buffer, int length, void *user_data);
typedef int (*zyl_sockopt_fn)(int fd, int command, void *user_data);
typedef struct {
    zyl_io_fn read;
    zyl_io_fn write;
    void *unused1;
    zyl_sockopt_fn setsocketopts;
    void *unused2;
    void *unused3;
} zyl_io_callback;

int zyl_environment_open(zyl_handle *env);
int zyl_environment_init(zyl_handle env);
int zyl_environment_close(zyl_handle *env);
int zyl_secure_soc_open(zyl_handle env, zyl_handle *conn);
int zyl_secure_soc_init(zyl_handle conn);
int zyl_secure_soc_close(zyl_handle *conn);
/* buf NULL with len 1: *count = decrypted bytes waiting, those of records
 * already received from the callback included (it calls no callback).  0
 * with *count 0 means the peer closed the connection. */
int zyl_secure_soc_read(zyl_handle conn, char *buf, int len, int *count);
int zyl_secure_soc_write(zyl_handle conn, char *buf, int len, int *count);
/* len 0: buf is zero-terminated text. */
int zyl_attribute_set_buffer(zyl_handle h, int id, const char *buf, int len);
int zyl_attribute_get_buffer(zyl_handle h, int id, const char **buf, int *len);
int zyl_attribute_set_numeric_value(zyl_handle h, int id, int value);
int zyl_attribute_get_numeric_value(zyl_handle h, int id, int *value);
int zyl_attribute_set_enum(zyl_handle h, int id, int value);
int zyl_attribute_get_enum(zyl_handle h, int id, int *value);
int zyl_attribute_set_callback(zyl_handle env, int id, void *table);
int zyl_attribute_get_cert_info(zyl_handle conn, int id, void **elements, int *count);
const char *zyl_strerror(int code);
/* Present for the loader; always ZYL_ERR_INVALID_ATTRIBUTE. */
int zyl_get_cert_by_label(zyl_handle env, const char *label, void **cert);

#ifdef __cplusplus
}
#endif

#endif
