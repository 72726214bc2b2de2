// Secure connections: the toolkit connection on a connected socket, for a
// secure handle (at connection opening) and for StartTLS, and closing it.
//
// The server is always verified: the host the connection was opened for is
// handed to the toolkit (attribute 260), which checks the certificate's
// chain and names.  A failed check is a failed handshake (116) whose
// extended error is the toolkit's code (8 untrusted, 401 expired or not yet
// valid, 415 name mismatch, ...).
#include "ldap_tls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_trace.h"

namespace tls_layer {

// NULL in gives NULL out, and a failed allocation gives NULL too, so a caller that must tell "not
// set" from "no memory" has to look at the source pointer again, as copy_settings does.
char *dup_or_null(const char *s) { return s != nullptr ? ldap_strdup(s) : nullptr; }

// The strings are duplicated so that the mutex need not stay held while the handshake waits on the
// network, and so that a later change to the handle cannot touch what this opening is using. On
// false, `out` may hold some of the copies; its destructor frees them, so the caller has nothing
// to undo.
bool copy_settings(LDAP *ld, SecureSettings *out) {
    LDAP_GUARD(guard, &ld->ld_mutex);
    if (!guard.ok()) return false;
    out->label = dup_or_null(ld->ssl_cert_label);
    out->protocol = dup_or_null(ld->ld_ssl_protocol);
    out->cipher = dup_or_null(ld->ld_ssl_cipher);
    out->cipher_ex = dup_or_null(ld->ld_ssl_cipher_ex);
    // A NULL copy counts as a failure only where the handle has a value. With a label set and no
    // cipher, for example, label must be non-NULL while a NULL cipher passes.
    return (ld->ssl_cert_label == nullptr || out->label != nullptr) &&
           (ld->ld_ssl_protocol == nullptr || out->protocol != nullptr) &&
           (ld->ld_ssl_cipher == nullptr || out->cipher != nullptr) &&
           (ld->ld_ssl_cipher_ex == nullptr || out->cipher_ex != nullptr);
}

// Records a failed handshake for the calling thread: 116, the toolkit's
// code as the extended error and its text (with the toolkit's detail).
void record_handshake_failure(LDAP *ld, ZylHandle conn, int code) {
    // Longer text is cut to 511 characters and a terminator by snprintf. The detail is read from
    // `conn`, so this has to run before the toolkit connection is closed.
    char text[512];
    const char *detail = nullptr;
    int len = 0;
    if (g_zyl_toolkit.zyl_attribute_get_buffer(conn, ZYL_ATTR_HANDSHAKE_DETAIL, &detail, &len) != 0) detail = nullptr;
    // The toolkit returns the detail with a length, so the precision in %.*s bounds what is read
    // and no terminator is relied on.
    if (detail != nullptr && len > 0)
        std::snprintf(text, sizeof text, "%s: %.*s", ldap_toolkit_strerror(code), len, detail);
    else
        std::snprintf(text, sizeof text, "%s", ldap_toolkit_strerror(code));
    ldap_set_thread_error(ld, LDAP_SSL_HANDSHAKE_FAILED, nullptr, text);
    ldap_set_thread_ext_error(ld, code);
}

void trace_negotiated(ZylHandle conn, const char *where) {
    // Leaves before the four attribute queries, which serve the trace alone.
    if (!ldap_trace_enabled()) return;
    const char *buf = nullptr;
    int len = 0;
    int rc = g_zyl_toolkit.zyl_attribute_get_buffer(conn, ZYL_ATTR_CONNECTION_CIPHER, &buf, &len);
    // `len` is passed twice: once as the number shown in parentheses, once as the precision that
    // bounds the text. Each query is checked by its own rc, so one that fails skips its line and
    // the values left in buf and len from the query before are not printed.
    if (rc == 0 && buf != nullptr) LDAP_TRACE(LDAP_TRC_CONN, "In %s: cipher used(%d) %.*s\n", where, len, len, buf);
    rc = g_zyl_toolkit.zyl_attribute_get_buffer(conn, ZYL_ATTR_CONNECTION_PROTOCOL, &buf, &len);
    if (rc == 0 && buf != nullptr) LDAP_TRACE(LDAP_TRC_CONN, "In %s: protocol used(%d) %.*s\n", where, len, len, buf);
    rc = g_zyl_toolkit.zyl_attribute_get_buffer(conn, ZYL_ATTR_CONNECTION_GROUP, &buf, &len);
    if (rc == 0 && buf != nullptr) LDAP_TRACE(LDAP_TRC_CONN, "In %s: key exchange group %.*s\n", where, len, buf);
    rc = g_zyl_toolkit.zyl_attribute_get_buffer(conn, ZYL_ATTR_CONNECTION_HANDSHAKE, &buf, &len);
    if (rc == 0 && buf != nullptr) LDAP_TRACE(LDAP_TRC_CONN, "In %s: handshake %.*s\n", where, len, buf);
}

// The environment a handle's connections use; takes a hold on the client
// set-up's environment for a handle that has none yet (a handle made from
// an ldaps:// URL).  0, 118 (toolkit not loaded) or 114.
int handle_environment(LDAP *ld, ZylHandle *env) {
    // A NULL entry point is the sign that the toolkit is not loaded. *env is written only on
    // success, and it is the handle's own environment, not a new hold for the caller to give back.
    if (g_zyl_toolkit.zyl_secure_soc_open == nullptr) return LDAP_SSL_NOT_AVAILABLE;
    int rc = ldap_ssl_take_env_ref(ld);
    if (rc != 0) return rc;
    *env = static_cast<ZylEnvRef *>(ld->ld_ssl_env)->zer_env;
    return 0;
}

// Opens the toolkit connection on `sb` and gives it the descriptor and the
// server's name: 0, 90, 113 or 115 (the holder is attached once opened).
int attach(ZylHandle env, Sockbuf *sb, const char *host, const char *who) {
    // Allocated on the heap because it stays with the socket buffer after this function returns;
    // ssl_close_direct frees it.
    auto *holder = static_cast<ZylSecureHolder *>(ldap_calloc(1, sizeof(ZylSecureHolder)));
    if (holder == nullptr) return LDAP_NO_MEMORY;
    int zrc = g_zyl_toolkit.zyl_secure_soc_open(env, &holder->zsh_conn);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: zyl_secure_soc_open() rc=%d %s\n", who, zrc, ldap_toolkit_strerror(zrc));
        // The holder is not on `sb` yet, so it is freed here and `sb` is left as it was.
        std::free(holder);
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    // From here on the holder belongs to `sb`. The failures below return 115 without freeing
    // anything, and the caller has to run ssl_close_direct, which closes the toolkit connection
    // and frees the holder together.
    ldap_tls_attach_io(sb, holder);
    LDAP_TRACE(LDAP_TRC_CONN, "%s: set sd=%d\n", who, sb->sb_sd);
    zrc = g_zyl_toolkit.zyl_attribute_set_numeric_value(holder->zsh_conn, ZYL_ATTR_FD, sb->sb_sd);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: zyl_attribute_set_numeric() rc=%d %s\n", who, zrc,
                   ldap_toolkit_strerror(zrc));
        return LDAP_SSL_PARAM_ERROR;
    }
    // Sessions are resumed only with the server they came from: its port
    // with the host name.
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    // The port is optional: when the peer cannot be read, is not an IP address, or the toolkit
    // refuses the value, the connection goes on without it. The descriptor and the server name, in
    // contrast, must be accepted.
    if (getpeername(sb->sb_sd, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0 &&
        (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
        // The port is in network byte order in both address forms: the bytes 0x02 0x7C become 636
        // (2 * 256 + 124) on any host.
        const int port = ntohs(peer.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&peer)->sin_port
                                                         : reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port);
        zrc = g_zyl_toolkit.zyl_attribute_set_numeric_value(holder->zsh_conn, ZYL_ATTR_PEER_PORT, port);
        if (zrc != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: setting the server port rc=%d %s\n", who, zrc,
                       ldap_toolkit_strerror(zrc));
    }
    // The name the certificate must carry: the host as the caller gave it.
    zrc = zylAttributeSetBufferWrapper(holder->zsh_conn, ZYL_ATTR_PEER_HOSTNAME, host != nullptr ? host : "", 0);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: setting the server name rc=%d %s\n", who, zrc,
                   ldap_toolkit_strerror(zrc));
        return LDAP_SSL_PARAM_ERROR;
    }
    return 0;
}

}  // namespace tls_layer

using namespace tls_layer;

// Each step runs only while rc is 0, so the first failure falls through to the single clean-up at
// the end. Label, protocols and user data must be set before zyl_secure_soc_init, which does the
// handshake with whatever the connection holds by then.
int open_ssl_connection(LDAP *ld, Sockbuf *sb, const char *host) {
    static const char who[] = "open_ssl_connection()";
    // Returned without being recorded, since there may be no handle to record it on.
    if (ld == nullptr || sb == nullptr) return LDAP_PARAM_ERROR;
    if (g_zyl_toolkit.zyl_secure_soc_open == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "Error - open_ssl_connection(): Could not open ssl connection because Norvak was not loaded\n");
        return ldap_record(ld, LDAP_SSL_NOT_AVAILABLE);
    }
    ZylHandle env = nullptr;
    int rc = handle_environment(ld, &env);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - open_ssl_connection(): no secure environment rc=%d\n", rc);
        return ldap_record(ld, rc);
    }
    SecureSettings s;
    if (!copy_settings(ld, &s)) return ldap_record(ld, LDAP_NO_MEMORY);

    rc = attach(env, sb, host, who);
    // With these two codes attach has put no holder on `sb`, so sb_ssl must not be read and there
    // is nothing to close. Its other failure, 115, comes with the holder attached; it passes this
    // test, skips the steps below and reaches the clean-up.
    if (rc == LDAP_SSL_INITIALIZE_FAILED || rc == LDAP_NO_MEMORY) return ldap_record(ld, rc);
    ZylHandle conn = sb->sb_ssl->zsh_conn;
    int zrc;
    if (rc == 0 && s.label != nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN, "open_ssl_connection(): set certificate label to [%s]\n", s.label);
        zrc = zylAttributeSetBufferWrapper(conn, ZYL_ATTR_KEYRING_LABEL, s.label, 0);
        if (zrc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR,
                       "Error - open_ssl_connection(): zyl_attribute_set_buffer(...certlabel...) rc=%d.\n", zrc);
            // The toolkit's code says why; as a result it would read as a
            // server that cannot be reached.
            ldap_set_thread_ext_error(ld, zrc);
            rc = LDAP_SSL_PARAM_ERROR;
        }
    }
    const int suiteb = ldap_ssl_get_suiteb_mode();
    // In these two modes the handle's protocol and cipher settings are not applied to the
    // connection. Any other mode value takes the branch below.
    if (rc == 0 && (suiteb == 128 || suiteb == 192)) {
        LDAP_TRACE(LDAP_TRC_CONN, "open_ssl_connection(): suite b %d mode is enabled\n", suiteb);
        LDAP_TRACE(LDAP_TRC_CONN, "open_ssl_connection(): protocol to [TLS12]\n");
    } else if (rc == 0) {
        if (s.protocol != nullptr) {
            LDAP_TRACE(LDAP_TRC_CONN, "In open_ssl_connection(): set protocol to caller specified [%s] on zyl socket\n",
                       s.protocol);
            (void)setClientProtocols(conn, 2, s.protocol, s.cipher, nullptr, s.cipher_ex);
        }
        // Runs with or without a caller's protocol setting, and after it, so this value replaces
        // one that setClientProtocols may have given the same attribute.
        zrc = g_zyl_toolkit.zyl_attribute_set_enum(conn, ZYL_ATTR_SSLV2, ZYL_SSLV2_OFF);
        if (zrc != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "Error - open_ssl_connection(): zyl_attribute_set_enum( SSLV2 OFF ) rc=%d %s\n",
                       zrc, ldap_toolkit_strerror(zrc));
    }
    // Without user data the callbacks would wait for the socket without a
    // limit; a Suite B connection gets it as well.
    if (rc == 0 && (zrc = setZylUserData(sb, nullptr, 0, 1, ZYL_ENV_TYPE_CLIENT)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ERROR - open_ssl_connection: setZylUserData failed: %d \n", zrc);
        LDAP_TRACE(LDAP_TRC_ERR,
                   "Error - open_ssl_connection(): zyl_secure_soc_init was not called. zyl_secure_soc_init() rc=%d "
                   "%s\n",
                   zrc, ldap_toolkit_strerror(zrc));
        rc = LDAP_SSL_PARAM_ERROR;
    }
    if (rc == 0) {
        // The blocking step: the toolkit exchanges the handshake through the timed callbacks and
        // checks the certificate against the name set in attach.
        zrc = g_zyl_toolkit.zyl_secure_soc_init(conn);
        if (zrc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "Error - open_ssl_connection(): zyl_secure_soc_init() rc=%d %s\n", zrc,
                       ldap_toolkit_strerror(zrc));
            record_handshake_failure(ld, conn, zrc);
            rc = LDAP_SSL_HANDSHAKE_FAILED;
        } else {
            trace_negotiated(conn, who);
        }
    }
    // Moves the user data to state 901 and resets the remaining time, so that later reads and
    // writes are timed as data and not charged to the handshake's budget. A failure here gives up
    // a connection whose handshake succeeded, and rc is then the toolkit's own code.
    if (rc == 0 && (zrc = setZylUserDatahandshakeMode(sb, nullptr, 0)) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error -  open_ssl_connection setZylUserDatahandshakeMode OFF failed. rc: %d\n", zrc);
        rc = zrc;
    }
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "In open_ssl_connection(): rc: %d (%s) closing ssl session and freeing socket buffer resources.\n",
                   rc, ldap_err2string(rc));
        // record_handshake_failure has already recorded 116 with the toolkit's text and detail;
        // recording again would put the plain code in place of that.
        if (rc != LDAP_SSL_HANDSHAKE_FAILED) ldap_record(ld, rc);
        ssl_close_direct(sb);
    }
    return rc;
}

// The stored reason is cleared as it is taken, so one failure is reported once: a second call
// returns false until another reason has been stored.
bool ldap_ssl_read_failed(LDAP *ld, Sockbuf *sb) {
    if (sb == nullptr || sb->sb_ssl == nullptr || sb->sb_ssl->zsh_read_failure == 0) return false;
    int code = sb->sb_ssl->zsh_read_failure;
    sb->sb_ssl->zsh_read_failure = 0;
    record_handshake_failure(ld, sb->sb_ssl->zsh_conn, code);
    return true;
}

// A buffer without a secure layer counts as closed, so calling this again after a success is
// harmless.
int ssl_close_direct(Sockbuf *sb) {
    if (sb == nullptr || sb->sb_ssl == nullptr) return 0;
    if (g_zyl_toolkit.zyl_secure_soc_close == nullptr) return LDAP_SSL_NOT_AVAILABLE;
    int zrc = g_zyl_toolkit.zyl_secure_soc_close(&sb->sb_ssl->zsh_conn);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "In ssl_close_direct(): zyl_secure_soc_close() rc=%d %s\n", zrc,
                   ldap_toolkit_strerror(zrc));
        // Holder and I/O table stay in place, so sb_ssl still points to valid memory and the close
        // can be tried again.
        return zrc;
    }
    std::free(sb->sb_ssl);
    ldap_tls_detach_io(sb);
    return 0;
}

// ---- What the options read ------------------------------------------------------

char *getSSLCertAltName(Sockbuf *sb, int element_id) {
    if (sb == nullptr || sb->sb_ssl == nullptr || g_zyl_toolkit.zyl_attribute_get_cert_info == nullptr) return nullptr;
    void *elements = nullptr;
    int count = 0;
    int zrc = g_zyl_toolkit.zyl_attribute_get_cert_info(sb->sb_ssl->zsh_conn, ZYL_ATTR_CERT_INFO, &elements, &count);
    if (zrc != 0 || elements == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "getSSLCertAltName: zyl_attribute_get_cert_info() rc=%d %s\n", zrc,
                   ldap_toolkit_strerror(zrc));
        return nullptr;
    }
    // The toolkit's element: id, text, one further word.
    struct Element {
        // The field order and sizes must match the toolkit's array, because e[i] steps by the size
        // of this struct. With 8-byte pointers that is 24 bytes (4 for id, 4 of padding, 8 for
        // text, 4 for length, 4 of padding), so `length` is needed for the stride although it is
        // not read.
        int id;
        char *text;
        int length;
    };
    const auto *e = static_cast<const Element *>(elements);
    // The first match wins: of several elements with the same id, only the first that has text is
    // returned.
    for (int i = 0; i < count; ++i)
        if (e[i].id == element_id && e[i].text != nullptr) return ldap_strdup(e[i].text);
    return nullptr;
}

// The type is checked before the connection, so an unknown type gives 89 even when there is no
// secure layer, and *len is then unchanged.
int ldap_tls_channel_binding(const Sockbuf *sb, const char *type, unsigned char *buf, size_t *len) {
    if (type == nullptr || len == nullptr) return LDAP_PARAM_ERROR;
    int id = 0;
    if (std::strcmp(type, "tls-server-end-point") == 0)
        id = ZYL_ATTR_CHANNEL_BINDING_END_POINT;
    else if (std::strcmp(type, "tls-exporter") == 0)
        id = ZYL_ATTR_CHANNEL_BINDING_EXPORTER;
    else
        return LDAP_PARAM_ERROR;
    if (sb == nullptr || sb->sb_ssl == nullptr || g_zyl_toolkit.zyl_attribute_get_buffer == nullptr)
        return LDAP_NOT_SUPPORTED;
    const char *data = nullptr;
    int dlen = 0;
    int zrc = g_zyl_toolkit.zyl_attribute_get_buffer(sb->sb_ssl->zsh_conn, id, &data, &dlen);
    if (zrc != 0 || data == nullptr || dlen <= 0) {
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_tls_channel_binding: %s not available rc=%d %s\n", type, zrc,
                   ldap_toolkit_strerror(zrc));
        return LDAP_NOT_SUPPORTED;
    }
    // The caller's size is saved before *len is overwritten with the length needed. For 32 bytes
    // of data and *len 16, the call returns 89 with *len 32 and copies nothing; repeated with a
    // 32-byte buffer it copies and returns 0. A NULL buf asks for the length in the same way.
    size_t room = *len;
    *len = static_cast<size_t>(dlen);
    if (buf == nullptr || room < *len) return LDAP_PARAM_ERROR;
    std::memcpy(buf, data, *len);
    return 0;
}

namespace {

// The toolkit's buffer comes with a length, hence the bounded copy. A length of 0 is accepted and
// yields an empty string, so NULL means that the value could not be read or copied.
char *environment_text(ZylHandle environment, int id, const char *who) {
    if (environment == nullptr || g_zyl_toolkit.zyl_attribute_get_buffer == nullptr) return nullptr;
    const char *buf = nullptr;
    int len = 0;
    int zrc = g_zyl_toolkit.zyl_attribute_get_buffer(environment, id, &buf, &len);
    if (zrc != 0 || buf == nullptr || len < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: zyl_attribute_get_buffer(%d) rc=%d %s\n", who, id, zrc,
                   ldap_toolkit_strerror(zrc));
        return nullptr;
    }
    return ldap_strndup(buf, static_cast<size_t>(len));
}

}  // namespace

// Asks the environment, not a connection, so this is the environment's own value; trace_negotiated
// reads the same attribute from a connection to learn what a handshake agreed on.
char *getSSLCipher(ZylHandle environment) {
    return environment_text(environment, ZYL_ATTR_CONNECTION_CIPHER, "getSSLCipher");
}
char *getSSLKeydatabase(ZylHandle environment) {
    return environment_text(environment, ZYL_ATTR_KEYRING_FILE, "getSSLKeydatabase");
}
char *getSSLClientLabel(ZylHandle environment) {
    return environment_text(environment, ZYL_ATTR_KEYRING_LABEL, "getSSLClientLabel");
}
