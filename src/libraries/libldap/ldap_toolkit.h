// Entry points of the secure-socket toolkit, resolved at run time.
//
// The toolkit is a separate library loaded once a secure environment is set
// up; until then every pointer in the table is NULL and no connection carries
// a secure handle.  Callers always go through the table, never link the
// toolkit directly.
#pragma once

#include <cstdint>

typedef void *ZylHandle;  // opaque toolkit handle (environment or connection)

// Toolkit codes the library acts on.
inline constexpr int ZYL_OK = 0;
inline constexpr int ZYL_WOULD_BLOCK = 502;
inline constexpr int ZYL_IO_ERROR = 406;

// Text shown for a toolkit code when the toolkit is not loaded.
inline constexpr const char *ZYL_NOT_LOADED_TEXT = "Norvak not loaded";

struct ZylToolkit {
    int (*zyl_environment_open)(ZylHandle *env);
    int (*zyl_environment_init)(ZylHandle env);
    int (*zyl_environment_close)(ZylHandle *env);
    int (*zyl_secure_soc_open)(ZylHandle env, ZylHandle *conn);
    int (*zyl_secure_soc_init)(ZylHandle conn);
    int (*zyl_secure_soc_close)(ZylHandle *conn);
    // buf NULL with len 1 asks how many decrypted bytes are waiting.
    int (*zyl_secure_soc_read)(ZylHandle conn, char *buf, int len, int *count);
    int (*zyl_secure_soc_write)(ZylHandle conn, char *buf, int len, int *count);
    int (*zyl_attribute_set_buffer)(ZylHandle h, int id, const char *buf, int len);
    int (*zyl_attribute_get_buffer)(ZylHandle h, int id, const char **buf, int *len);
    int (*zyl_attribute_set_numeric_value)(ZylHandle h, int id, int value);
    int (*zyl_attribute_get_numeric_value)(ZylHandle h, int id, int *value);
    int (*zyl_attribute_set_enum)(ZylHandle h, int id, int value);
    int (*zyl_attribute_get_enum)(ZylHandle h, int id, int *value);
    int (*zyl_attribute_set_callback)(ZylHandle env, int id, void *table);
    int (*zyl_attribute_get_cert_info)(ZylHandle conn, int id, void **elements, int *count);
    const char *(*zyl_strerror)(int code);
    void *zyl_get_cert_by_label;  // resolved only, never called
};

// The process's table: zero-initialised (constant initialisation, no
// constructor), filled by the toolkit loader.
inline ZylToolkit g_zyl_toolkit = {};

// The holder a secure connection's Sockbuf points at (sb_ssl).
struct ZylSecureHolder {
    ZylHandle zsh_conn;  // the toolkit's connection handle
    // The toolkit's code for the last failed read other than an I/O error
    // (0: none), kept for the reader to report (ldap_ssl_read_failed).
    int zsh_read_failure;
};

// The toolkit's text for a code, or ZYL_NOT_LOADED_TEXT.
inline const char *ldap_toolkit_strerror(int code) {
    if (g_zyl_toolkit.zyl_strerror == nullptr) return ZYL_NOT_LOADED_TEXT;
    const char *t = g_zyl_toolkit.zyl_strerror(code);
    return t != nullptr ? t : "";
}
