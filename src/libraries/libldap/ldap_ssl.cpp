// Loading the secure-socket toolkit and setting up its environment.
//
// Everything here runs under the secure-transport mutex: the set-up once
// per process, the environment references of secure handles.  The loaded
// toolkit and the control values are written once under it and only read
// afterwards.  Key-database passwords and token PINs are handed to the
// toolkit and never traced.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../../toolkit/zyl_code_texts.h"
#include "ber_alloc.h"
#include "ldap_handle.h"
#include "ldap_load.h"
#include "ldap_loaded_from.h"
#include "ldap_lock.h"
#include "ldap_ssl.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

ZylIoCallbacks g_ldap_ssl_io_callbacks = {client_ssl_read,      client_ssl_write, nullptr,
                                          client_setSocketOpts, nullptr,          nullptr};

namespace {

// Used when the caller's key database name is null or empty. The stash file name is then derived
// from it too, so ldapkey.kdb leads to ldapkey.sth in the same folder.
constexpr const char *kDefaultKeyring = "/opt/quarn/ldap/V6.3.1/etc/ldapkey.kdb";
// Largest session timeout accepted, inclusive. A timeout of 0 is not passed on but replaced by
// kDefaultTimeout.
constexpr int kMaxTimeout = 86400;
constexpr int kDefaultTimeout = 43200;

// Holders of the toolkit libraries (ldap_load.h); the ssl one doubles as the
// loaded mark.
LDAPLibHandle *g_ssl_lib = nullptr;
// These three stay open when a load fails; only the ssl holder is closed. A later attempt
// therefore opens just the holders that are still null.
LDAPLibHandle *g_sys_lib = nullptr;
LDAPLibHandle *g_cms_lib = nullptr;
LDAPLibHandle *g_pcxs_lib = nullptr;

// The reference that new secure handles take. Each set-up replaces it; a replaced reference that
// handles still use lives on until the last of them gives it back in deleteZylEnvRef.
ZylEnvRef *g_env_ref = nullptr;
// Counts completed set-ups of both kinds and is never lowered. Above 0 it makes a further client
// set-up fail and lets ldap_init_secure go ahead.
int g_client_inits = 0;
// Holds 0 for off, 128 or 192; the setter turns other numbers into 0.
int g_suiteb_mode = 0;

// The folder of this library, with a final '/', or "/usr/lib/" when it
// cannot be told.
void library_folder(char *out, size_t size) {
    // The fallback is written first, so every early way out leaves a usable folder in the buffer.
    std::snprintf(out, size, "%s", "/usr/lib/");
    char *self = ldap_loaded_from();
    if (self == nullptr) return;
    char *slash = std::strrchr(self, '/');
    // The length up to and including the slash must leave room for the final null.
    // "/a/lib/libx.so" becomes "/a/lib/"; a path with no slash, or one too long, keeps the
    // fallback.
    if (slash != nullptr && static_cast<size_t>(slash - self + 1) < size) {
        slash[1] = '\0';
        std::snprintf(out, size, "%s", self);
    }
    std::free(self);
}

// A null folder gives the bare file name, which leaves the search to the loader. The buffer holds
// the longest folder (PATH_MAX) and the longest name (1024) that loadNorvakShared can pass, so the
// path is not cut short.
LDAPLibHandle *open_library(const char *name, const char *folder) {
    char path[PATH_MAX + 1024];
    if (folder != nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN, "loadNorvakShared: Loading Norvak library: %s zylLibPath=%s\n", name, folder);
        std::snprintf(path, sizeof path, "%s%s", folder, name);
    } else {
        LDAP_TRACE(LDAP_TRC_CONN, "loadNorvakShared: Loading Norvak library: %s \n", name);
        std::snprintf(path, sizeof path, "%s", name);
    }
    return ldap_dlopen(path, 0);  // traces a failure with the loader's error
}

int set_enum(ZylHandle h, int id, int value) { return g_zyl_toolkit.zyl_attribute_set_enum(h, id, value); }
int set_numeric(ZylHandle h, int id, int value) { return g_zyl_toolkit.zyl_attribute_set_numeric_value(h, id, value); }

// ZYL_STRICTCHECK_CBCPADBYTES and its SSL twin: 0 or 702.
int strict_cbc_check(ZylHandle env, const char *variable, int id) {
    char *v = ldap_secure_getenv_nonempty(variable);
    int value = 1;
    int rc = 0;
    if (v != nullptr) {
        if (std::strcmp(v, "ZYL_FALSE") == 0) {
            value = 0;
        } else if (std::strcmp(v, "ZYL_TRUE") != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "%s invalid value: (%s) should be ZYL_FALSE or ZYL_TRUE\n", variable, v);
            rc = ZYL_INVALID_LENGTH;
        }
    }
    std::free(v);
    if (rc == 0 && set_numeric(env, id, value) != 0) rc = ZYL_INVALID_LENGTH;
    return rc;
}

// Releases the current reference after a failed open.
void drop_bad_reference(const char *who) {
    LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: Delete bad Norvak environment reference.\n", who);
    // A reference that handles still count on is not freed here. Once g_env_ref no longer points
    // to it, the last deleteZylEnvRef frees it.
    if (g_env_ref != nullptr && g_env_ref->zer_count == 0) freeZylEnvRef(g_env_ref);
    g_env_ref = nullptr;
}

// PKCS#11 settings check; `accel_code` is what a bad accelerator mode gives.
int check_pkcs11(const char *keyring, const LDAPPkcs11Settings *p, int accel_code) {
    if (p == nullptr) return LDAP_SSL_PARAM_ERROR;
    if (p->pk_accel_mode < 0 || p->pk_accel_mode > 7) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "ldap_ssl_pkcs11_client_init: Accelerator mode (0-7) not set to appropriate value %d \n",
                   p->pk_accel_mode);
        return accel_code;
    }
    if (p->pk_key_storage < 0 || p->pk_key_storage > 1) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_ssl_pkcs11_client_init: PKCS#11 Keystorage must be [0/1]\n");
        return LDAP_SSL_PARAM_ERROR;
    }
    if (p->pk_library == nullptr || p->pk_library[0] == '\0') return LDAP_SSL_PARAM_ERROR;
    if (p->pk_key_storage == 1 && (keyring == nullptr || keyring[0] == '\0') &&
        (p->pk_token_label == nullptr || p->pk_token_label[0] == '\0' || p->pk_token_password == nullptr ||
         p->pk_token_password[0] == '\0'))
        return LDAP_SSL_PARAM_ERROR;
    return 0;
}

// The shared body of the client and environment set-ups (lock held).
int setup_locked(const char *who, bool client, const char *keyring, const char *keyring_pw, int ssl_timeout,
                 int *reason, const LDAPPkcs11Settings *pkcs11) {
    // The two kinds of set-up report this failure differently: the client one with an LDAP code,
    // the environment one with -1. The reason stays 0 in both cases.
    if (loadClientControlEnvVars() != 0) return client ? LDAP_SSL_INITIALIZE_FAILED : -1;
    // Any earlier completed set-up blocks a client one, even if it was an environment set-up.
    // Environment set-ups are not stopped here and may be repeated, each making a new current
    // reference.
    if (client && g_client_inits > 0) {
        LDAP_TRACE(LDAP_TRC_CONN, "ldap_ssl_client_init_setup: Multiple calls have been made.  Attempt %d.\n",
                   g_client_inits);
        return LDAP_SSL_ALREADY_INITIALIZED;
    }
    if (!client) LDAP_TRACE(LDAP_TRC_CONN, "%s: Loading Norvak functions... \n", who);
    // Loading comes before createZylEnvRef because releasing an old reference and opening the new
    // environment both call into the toolkit.
    int rc = loadNorvakShared();
    if (rc != 0) {
        *reason = rc;
        return rc;
    }
    // If a later step fails and leaves this reference in g_env_ref, the next set-up's
    // createZylEnvRef frees it, provided no handle has taken it.
    rc = createZylEnvRef();
    if (rc != 0) return rc;
    int zrc = g_zyl_toolkit.zyl_environment_open(&g_env_ref->zer_env);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: zyl_environment_open() returns rc=%d %s\n", who, zrc,
                   ldap_toolkit_strerror(zrc));
        drop_bad_reference(who);
        *reason = zrc;
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    rc = prepare_zyl_init_data(keyring, keyring_pw, ssl_timeout, reason, pkcs11);
    // Must return at once: prepare_zyl_init_data may have dropped the reference and set g_env_ref
    // to null, and the code below dereferences it.
    if (rc != 0) return rc;
    if (client) {
        ZylHandle env = g_env_ref->zer_env;
        // Only client set-ups read these two variables. The values are set while the environment
        // is open but not yet initialised by initNorvakEnv.
        if (strict_cbc_check(env, "ZYL_STRICTCHECK_CBCPADBYTES", ZYL_ATTR_STRICT_CBC_TLS) != 0 ||
            strict_cbc_check(env, "ZYL_STRICTCHECK_CBCPADBYTES_SSL", ZYL_ATTR_STRICT_CBC_SSL) != 0) {
            *reason = ZYL_INVALID_LENGTH;
            return LDAP_SSL_INITIALIZE_FAILED;
        }
    }
    zrc = initNorvakEnv(g_env_ref->zer_env, keyring_pw, pkcs11);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: zyl_environment_init() returns rc=%d %s\n", who, zrc,
                   ldap_toolkit_strerror(zrc));
        *reason = zrc;
        return LDAP_SSL_INITIALIZE_FAILED;
    }
    // Reached only when every step has succeeded, so a failed client set-up can be tried again.
    ++g_client_inits;
    return 0;
}

// Gives setup_locked a reason pointer that is never null and starts at 0, then holds the mutex for
// the whole set-up. If the lock cannot be taken, the reason stays 0.
int setup(const char *who, bool client, const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
          const LDAPPkcs11Settings *pkcs11) {
    int ignored = 0;
    if (reason == nullptr) reason = &ignored;
    *reason = 0;
    LDAP_TRACE(LDAP_TRC_CONN, "%s\n", who);
    LDAP_GUARD(lock, ldap_ssl_mutex());
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    return setup_locked(who, client, keyring, keyring_pw, ssl_timeout, reason, pkcs11);
}

// The stash file's name: the key database's, its extension replaced by
// "sth" (appended when the file name has none).
char *stash_name(const char *keyring) {
    size_t n = std::strlen(keyring);
    const char *slash = std::strrchr(keyring, '/');
    const char *dot = std::strrchr(keyring, '.');
    // A dot in a folder name is not an extension: "/etc/my.d/keys" becomes "/etc/my.d/keys.sth",
    // while "/etc/a.kdb" becomes "/etc/a.sth".
    if (dot != nullptr && slash != nullptr && dot < slash) dot = nullptr;
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - keyring) : n;
    // The extra 5 bytes are the four characters of ".sth" and the final null. For "/etc/a.kdb" the
    // stem is 6, so 11 bytes are allocated. The caller frees the result.
    char *out = static_cast<char *>(ldap_malloc(stem + 5));
    if (out == nullptr) return nullptr;
    std::memcpy(out, keyring, stem);
    std::memcpy(out + stem, ".sth", 5);
    return out;
}

}  // namespace

// ---- Loading ----------------------------------------------------------------

int loadNorvakShared() {
    char *shipped = ldap_secure_getenv("NORVAK_SHIPPED_PCX");
    bool refused = shipped != nullptr && strcasecmp(shipped, "TRUE") == 0;
    std::free(shipped);
    if (refused) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "loadNorvakShared: Error Check the supported version of NORVAK in the install guide.\n");
        return LDAP_SSL_NOT_AVAILABLE;
    }
    if (g_ssl_lib != nullptr) {
        LDAP_TRACE(LDAP_TRC_CONN, "loadNorvakShared: Norvak library has already loaded\n");
        return 0;
    }
    char names[4][1024];
    const char *suffixes[4] = {"ssl.so", "sys.so", "cms.so", "pcxs.so"};
    for (int i = 0; i < 4; ++i) {
        int n =
            std::snprintf(names[i], sizeof names[i], "%s%d%s", "libzyl", ldap_ssl_get_client_version(), suffixes[i]);
        if (n < 0 || n >= static_cast<int>(sizeof names[i])) {
            LDAP_TRACE(LDAP_TRC_ERR, "loadNorvakShared: Missing Norvak library name\n");
            return LDAP_SSL_NOT_AVAILABLE;
        }
    }
    // The toolkit is installed next to this library.  With
    // NORVAK_LOCAL_INSTALL_MODE the loader's own search finds it (this
    // library's run path is its own folder).
    char *local = ldap_secure_getenv("NORVAK_LOCAL_INSTALL_MODE");
    char folder[PATH_MAX];
    const char *where = nullptr;
    if (local == nullptr) {
        library_folder(folder, sizeof folder);
        where = folder;
    }
    std::free(local);
    LDAPLibHandle **holders[4] = {&g_sys_lib, &g_cms_lib, &g_ssl_lib, &g_pcxs_lib};
    const char *order[4] = {names[1], names[2], names[0], names[3]};
    for (int i = 0; i < 4; ++i)
        if (*holders[i] == nullptr) *holders[i] = open_library(order[i], where);
    if (g_sys_lib == nullptr || g_cms_lib == nullptr || g_ssl_lib == nullptr || g_pcxs_lib == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - loadNorvakShared: Failed to load libraries %s %s %s and %s\n", names[1],
                   names[2], names[0], names[3]);
        // Without all four the toolkit does not count as loaded.
        if (g_ssl_lib != nullptr) {
            ldap_dlclose(g_ssl_lib);
            g_ssl_lib = nullptr;
        }
        return LDAP_SSL_NOT_AVAILABLE;
    }

    ZylToolkit t = {};
    struct {
        const char *name;
        void **slot;
    } symbols[] = {
        {"zyl_environment_open", reinterpret_cast<void **>(&t.zyl_environment_open)},
        {"zyl_environment_close", reinterpret_cast<void **>(&t.zyl_environment_close)},
        {"zyl_environment_init", reinterpret_cast<void **>(&t.zyl_environment_init)},
        {"zyl_secure_soc_open", reinterpret_cast<void **>(&t.zyl_secure_soc_open)},
        {"zyl_secure_soc_init", reinterpret_cast<void **>(&t.zyl_secure_soc_init)},
        {"zyl_secure_soc_close", reinterpret_cast<void **>(&t.zyl_secure_soc_close)},
        {"zyl_secure_soc_read", reinterpret_cast<void **>(&t.zyl_secure_soc_read)},
        {"zyl_secure_soc_write", reinterpret_cast<void **>(&t.zyl_secure_soc_write)},
        {"zyl_attribute_set_buffer", reinterpret_cast<void **>(&t.zyl_attribute_set_buffer)},
        {"zyl_attribute_get_buffer", reinterpret_cast<void **>(&t.zyl_attribute_get_buffer)},
        {"zyl_attribute_set_callback", reinterpret_cast<void **>(&t.zyl_attribute_set_callback)},
        {"zyl_attribute_get_cert_info", reinterpret_cast<void **>(&t.zyl_attribute_get_cert_info)},
        {"zyl_attribute_set_numeric_value", reinterpret_cast<void **>(&t.zyl_attribute_set_numeric_value)},
        {"zyl_attribute_get_numeric_value", reinterpret_cast<void **>(&t.zyl_attribute_get_numeric_value)},
        {"zyl_attribute_set_enum", reinterpret_cast<void **>(&t.zyl_attribute_set_enum)},
        {"zyl_attribute_get_enum", reinterpret_cast<void **>(&t.zyl_attribute_get_enum)},
        {"zyl_strerror", reinterpret_cast<void **>(&t.zyl_strerror)},
        {"zyl_get_cert_by_label", &t.zyl_get_cert_by_label},
    };
    for (auto &s : symbols) {
        *s.slot = ldap_dlsym(g_ssl_lib, s.name);
        if (*s.slot == nullptr) {
            clearLoadNorvak(&g_ssl_lib, s.name);
            return LDAP_SSL_NOT_AVAILABLE;
        }
    }
    g_zyl_toolkit = t;
    LDAP_TRACE(LDAP_TRC_CONN, "loadNorvakShared: Successfully resolved the required Norvak function addresses\n");
    return 0;
}

// Each output pointer may be null and is then skipped. A library that is not loaded is reported as
// a null handle. The handles stay owned by the holders here, so the caller must not close them.
void getZYLLibrary(void **ssl, void **sys, void **cms, void **pcxs) {
    auto raw = [](const LDAPLibHandle *lib) { return lib != nullptr ? lib->lh_handle : nullptr; };
    if (ssl != nullptr) *ssl = raw(g_ssl_lib);
    if (sys != nullptr) *sys = raw(g_sys_lib);
    if (cms != nullptr) *cms = raw(g_cms_lib);
    if (pcxs != nullptr) *pcxs = raw(g_pcxs_lib);
}

// Resetting the holder to null matters as much as closing it: loadNorvakShared takes a non-null
// ssl holder to mean that the toolkit is ready.
void clearLoadNorvak(LDAPLibHandle **holder, const char *symbol) {
    if (holder != nullptr && *holder != nullptr) {
        ldap_dlclose(*holder);
        *holder = nullptr;
    }
    LDAP_TRACE(LDAP_TRC_ERR, "clearLoadNorvak: Failed to find symbol %s\n", symbol != nullptr ? symbol : "");
}

// ---- Environment references -------------------------------------------------

int createZylEnvRef() {
    // Only a reference without handles is freed here. One still in use is merely let go of, and
    // its last handle frees it through deleteZylEnvRef.
    if (g_env_ref != nullptr && g_env_ref->zer_count == 0) {
        LDAP_TRACE(LDAP_TRC_CONN, "createZylEnvRef: Delete unused Norvak environment reference.\n");
        freeZylEnvRef(g_env_ref);
    }
    g_env_ref = nullptr;
    LDAP_TRACE(LDAP_TRC_CONN, "createZylEnvRef: Create new Norvak environment reference...\n");
    // The zeroed memory gives a count of 0 and a null environment, so freeZylEnvRef can release a
    // reference that was never opened without calling the toolkit.
    g_env_ref = static_cast<ZylEnvRef *>(ldap_calloc(1, sizeof(ZylEnvRef)));
    return g_env_ref != nullptr ? 0 : LDAP_NO_MEMORY;
}

// Takes no lock itself; the callers here already hold the secure-transport mutex. A failing close
// is only traced, and the memory is released either way.
void freeZylEnvRef(ZylEnvRef *reference) {
    if (reference == nullptr) return;
    LDAP_TRACE(LDAP_TRC_CONN, "freeZylEnvRef: zyl_environment_close(%p) and free %p\n", reference->zer_env,
               static_cast<void *>(reference));
    if (reference->zer_env != nullptr && g_zyl_toolkit.zyl_environment_close != nullptr) {
        int rc = g_zyl_toolkit.zyl_environment_close(&reference->zer_env);
        if (rc != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "Error - freeZylEnvRef: zyl_environment_close() rc=%d %s\n", rc,
                       ldap_toolkit_strerror(rc));
    }
    std::free(reference);
}

void deleteZylEnvRef(void *reference) {
    auto *ref = static_cast<ZylEnvRef *>(reference);
    if (ref == nullptr) return;
    LDAP_GUARD(lock, ldap_ssl_mutex());
    if (!lock.ok()) return;
    if (ref->zer_count > 0) --ref->zer_count;
    LDAP_TRACE(LDAP_TRC_CONN, "deleteZylEnvRef: Reset Norvak environment reference count for %p to %d.\n", reference,
               ref->zer_count);
    if (ref->zer_count == 0 && ref != g_env_ref) freeZylEnvRef(ref);
}

// Lends the pointer without raising the count, so it does not keep the reference alive.
ZylEnvRef *ldap_ssl_current_env_ref() { return g_env_ref; }

int ldap_ssl_take_env_ref(LDAP *ld) {
    LDAP_GUARD(lock, ldap_ssl_mutex());
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    // A handle that already has a reference succeeds without being counted again; a second count
    // would never be given back and the reference would never be freed.
    if (ld->ld_ssl_env != nullptr) return 0;
    // Both tests are needed: after one good set-up, a failed environment set-up can leave
    // g_env_ref null while g_client_inits is still above 0.
    if (g_env_ref == nullptr || g_client_inits == 0) return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    ++g_env_ref->zer_count;
    ld->ld_ssl_env = g_env_ref;
    return 0;
}

// ---- Set-up -----------------------------------------------------------------

int ldap_ssl_client_init_setup(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                               const LDAPPkcs11Settings *pkcs11) {
    return setup("ldap_ssl_client_init_setup", true, keyring, keyring_pw, ssl_timeout, reason, pkcs11);
}

int ldap_ssl_client_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason) {
    return ldap_ssl_client_init_setup(keyring, keyring_pw, ssl_timeout, reason, nullptr);
}

int ldap_ssl_pkcs11_client_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                                const LDAPPkcs11Settings *pkcs11) {
    // The last argument is the code for a bad accelerator mode. Here it is the SSL one, while the
    // environment variant passes LDAP_PARAM_ERROR; the other checks report the same code in both.
    int rc = check_pkcs11(keyring, pkcs11, LDAP_SSL_PARAM_ERROR);
    if (rc != 0) return rc;
    return ldap_ssl_client_init_setup(keyring, keyring_pw, ssl_timeout, reason, pkcs11);
}

// Passing false for client allows repeated set-ups and leaves out the strict CBC checks.
int ldap_ssl_environment_init_setup(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                                    const LDAPPkcs11Settings *pkcs11) {
    return setup("ldap_ssl_environment_init_setup", false, keyring, keyring_pw, ssl_timeout, reason, pkcs11);
}

int ldap_ssl_environment_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason) {
    return ldap_ssl_environment_init_setup(keyring, keyring_pw, ssl_timeout, reason, nullptr);
}

int ldap_ssl_pkcs11_environment_init(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                                     const LDAPPkcs11Settings *pkcs11) {
    int rc = check_pkcs11(keyring, pkcs11, LDAP_PARAM_ERROR);
    if (rc != 0) return rc;
    return ldap_ssl_environment_init_setup(keyring, keyring_pw, ssl_timeout, reason, pkcs11);
}

int ldap_ssl_client_init_count() { return g_client_inits; }

int prepare_zyl_init_data(const char *keyring, const char *keyring_pw, int ssl_timeout, int *reason,
                          const LDAPPkcs11Settings *pkcs11) {
    LDAP_TRACE(LDAP_TRC_CONN, "prepare_zyl_init_data\n");
    int ignored = 0;
    if (reason == nullptr) reason = &ignored;
    if (g_env_ref == nullptr || g_env_ref->zer_env == nullptr) return LDAP_SSL_INITIALIZE_FAILED;
    ZylHandle env = g_env_ref->zer_env;
    int rc = 0;
    int zrc;

    if (ssl_timeout > kMaxTimeout || ssl_timeout < 0) return LDAP_SSL_PARAM_ERROR;
    if (ssl_timeout == 0) ssl_timeout = kDefaultTimeout;
    if ((zrc = set_numeric(env, ZYL_ATTR_SESSION_TIMEOUT, ssl_timeout)) != 0) {
        *reason = zrc;
        return LDAP_SSL_PARAM_ERROR;
    }

    // TLS 1.0 is never used; the protocol switches follow at initialisation.
    zrc = set_enum(env, ZYL_ATTR_TLSV10, ZYL_TLSV10_OFF);
    if (zrc == 0 && ldap_ssl_fips_on()) {
        LDAP_TRACE(LDAP_TRC_CONN,
                   "prepare_zyl_init_data: setting base crypto library for FIPS to ZYL_BASE_CRYPTO_PCX\n");
        zrc = set_enum(env, ZYL_ATTR_BASE_CRYPTO, ZYL_BASE_CRYPTO_PCX);
    }
    if (zrc == 0) zrc = set_enum(env, ZYL_ATTR_FIPS_MODE, ldap_ssl_fips_on() ? ZYL_FIPS_ON : ZYL_FIPS_OFF);
    if (zrc != 0) {
        *reason = zrc;
        drop_bad_reference("prepare_zyl_init_data");
        return LDAP_SSL_INITIALIZE_FAILED;
    }

    if (pkcs11 != nullptr) {
        if (pkcs11->pk_key_storage != 1 && pkcs11->pk_accel_mode == 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "prepare_zyl_init_data: Need to set PKCS#11 Keystorage or Acceleration mode\n");
            return LDAP_SSL_PARAM_ERROR;
        }
        zrc = zylAttributeSetBufferWrapper(env, ZYL_ATTR_PKCS11_DRIVER_PATH,
                                           pkcs11->pk_library != nullptr ? pkcs11->pk_library : "", 0);
        if (zrc == 0 && pkcs11->pk_token_password != nullptr)
            zrc = zylAttributeSetBufferWrapper(env, ZYL_ATTR_PKCS11_TOKEN_PWD, pkcs11->pk_token_password, 0);
        if (zrc == 0 && pkcs11->pk_token_label != nullptr)
            zrc = zylAttributeSetBufferWrapper(env, ZYL_ATTR_PKCS11_TOKEN_LABEL, pkcs11->pk_token_label, 0);
        const int mode = pkcs11->pk_accel_mode;
        if (zrc == 0 && (mode & 2) != 0) zrc = set_enum(env, ZYL_ATTR_PKCS11_ACCEL, ZYL_PKCS11_ACCEL_551);
        if (zrc == 0 && (mode & 4) != 0) zrc = set_enum(env, ZYL_ATTR_PKCS11_ACCEL, ZYL_PKCS11_ACCEL_553);
        if (zrc == 0 && (mode & 1) != 0) zrc = set_enum(env, ZYL_ATTR_PKCS11_ACCEL, ZYL_PKCS11_ACCEL_549);
        if (zrc != 0) {
            *reason = zrc;
            return LDAP_SSL_PARAM_ERROR;
        }
    }

    char default_keyring[256];
    const bool given = keyring != nullptr && keyring[0] != '\0';
    if (!given) {
        std::snprintf(default_keyring, sizeof default_keyring, "%s", kDefaultKeyring);
        keyring = default_keyring;
    }
    if ((zrc = zylAttributeSetBufferWrapper(env, ZYL_ATTR_KEYRING_FILE, keyring, 0)) != 0) {
        *reason = zrc;
        return given ? LDAP_SSL_PARAM_ERROR : LDAP_SSL_KEYRING_NOT_FOUND;
    }

    if (keyring_pw != nullptr && keyring_pw[0] != '\0') {
        if ((zrc = zylAttributeSetBufferWrapper(env, ZYL_ATTR_KEYRING_PW, keyring_pw, 0)) != 0) {
            *reason = zrc;
            return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
        }
    } else {
        char *stash = stash_name(keyring);
        if (stash == nullptr) return LDAP_NO_MEMORY;
        LDAP_TRACE(LDAP_TRC_CONN, "prepare_zyl_init_data: set stash file name=[%s]\n", stash);
        zrc = zylAttributeSetBufferWrapper(env, ZYL_ATTR_KEYRING_STASH_FILE, stash, 0);
        std::free(stash);
        if (zrc != 0) {
            *reason = zrc;
            return LDAP_SSL_KEYRING_NOT_FOUND;
        }
    }

    zrc = g_zyl_toolkit.zyl_attribute_set_callback(env, ZYL_ATTR_IO_CALLBACK, &g_ldap_ssl_io_callbacks);
    if (zrc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - prepare_zyl_init_data: setting I/O callback\n");
        *reason = zrc;
        return LDAP_OTHER;
    }

    // A mode named in the environment is applied here: the protocol
    // switches that also read it come after the environment's attributes.
    char *suiteb = ldap_secure_getenv_nonempty("LDAP_OPT_SUITEB_MODE");
    if (suiteb != nullptr) ldap_ssl_set_suiteb_mode(suiteb);
    std::free(suiteb);
    rc = setSuiteBMode();
    if (rc == 0 && (zrc = setKeyExchangeGroups(env)) != 0) rc = LDAP_SSL_PARAM_ERROR;
    if (rc == 0 && g_suiteb_mode == 0) {
        rc = setExtnSigalg(env);
        zrc = set_enum(env, ZYL_ATTR_SSLV2, ZYL_SSLV2_OFF);
        if (zrc != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "prepare_zyl_init_data: zyl_attribute_set_enum( SSLV2 OFF ) rc=%d %s\n", zrc,
                       ldap_toolkit_strerror(zrc));
        if (ldap_ssl_get_client_version() != 7) {
            zrc = set_numeric(env, ZYL_ATTR_SSLV2_HELLO, 0);
            if (zrc != 0)
                LDAP_TRACE(LDAP_TRC_ERR, "prepare_zyl_init_data: SSL version 2 hello off rc=%d %s\n", zrc,
                           ldap_toolkit_strerror(zrc));
        }
    }
    if (rc != 0) *reason = rc;
    LDAP_TRACE(LDAP_TRC_CONN, "prepare_zyl_init_data: rc=%d\n", rc);
    return rc;
}

int initNorvakEnv(ZylHandle environment, const char *keyring_pw, const LDAPPkcs11Settings *pkcs11) {
    LDAP_TRACE(LDAP_TRC_CONN, "initNorvakEnv: initialize the server Norvak environment\n");
    // The protocol switches must be in place before zyl_environment_init; a failure here ends the
    // set-up without initialising.
    int rc = setClientProtocols(environment, 2, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - initNorvakEnv(): setClientProtocols() rc=%d\n", rc);
        return rc;
    }
    rc = g_zyl_toolkit.zyl_environment_init(environment);
    // Only this code leads to a second attempt, and there is just one. The results of the calls
    // that prepare it are not looked at; the second initialisation decides.
    if (rc == ZYL_FIPS_NOT_AVAILABLE) {
        LDAP_TRACE(LDAP_TRC_CONN, "initNorvakEnv: FIPS mode not available, initialising without it\n");
        set_enum(environment, ZYL_ATTR_FIPS_MODE, ZYL_FIPS_OFF);
        set_enum(environment, ZYL_ATTR_FIPS_RETRY, ZYL_FIPS_RETRY_VALUE);
        // With PKCS#11 settings the token password is set again, otherwise the key database
        // password. A null or empty one is left out, as when a stash file is used.
        const char *pw = pkcs11 != nullptr ? pkcs11->pk_token_password : keyring_pw;
        if (pw != nullptr && pw[0] != '\0')
            zylAttributeSetBufferWrapper(environment,
                                         pkcs11 != nullptr ? ZYL_ATTR_PKCS11_TOKEN_PWD : ZYL_ATTR_KEYRING_PW, pw, 0);
        rc = g_zyl_toolkit.zyl_environment_init(environment);
    }
    if (rc != 0) LDAP_TRACE(LDAP_TRC_ERR, "Error - initNorvakEnv(): pZylEnvInit()\n");
    return rc;
}

// ---- Suite B, FIPS ----------------------------------------------------------

int ldap_ssl_set_suiteb_mode(const char *text) {
    // Only digits are accepted, so "-1" and " 128" are refused and the current mode stays as it
    // was.
    if (text == nullptr || text[0] == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - ldap_ssl_set_suiteb_mode: incorrect suite mode value: %s\n",
                   text != nullptr ? text : "NULL");
        return LDAP_PARAM_ERROR;
    }
    long mode = std::strtol(text, nullptr, 10);
    // Any other number, such as 256, switches Suite B off and still counts as success. A number
    // too large for strtol ends up as 0 as well.
    g_suiteb_mode = mode == 128 || mode == 192 ? static_cast<int>(mode) : 0;
    return 0;
}

int ldap_ssl_get_suiteb_mode() { return g_suiteb_mode; }

int setSuiteBMode() {
    if (g_suiteb_mode != 128 && g_suiteb_mode != 192) {
        if (g_suiteb_mode != 0)
            LDAP_TRACE(LDAP_TRC_ERR, "setSuiteBMode: Incorrect value set for LDAP_OPT_SUITEB_MODE : %d\n",
                       g_suiteb_mode);
        return 0;
    }
    ZylHandle env = g_env_ref != nullptr ? g_env_ref->zer_env : nullptr;
    int rc = 0;
    // With FIPS on, prepare_zyl_init_data has already chosen this base crypto library.
    if (!ldap_ssl_fips_on()) rc = set_enum(env, ZYL_ATTR_BASE_CRYPTO, ZYL_BASE_CRYPTO_PCX);
    if (rc == 0) rc = set_enum(env, ZYL_ATTR_FIPS_SUITEB, ZYL_FIPS_SUITEB_VALUE);
    if (rc == 0) rc = set_numeric(env, g_suiteb_mode == 128 ? ZYL_ATTR_SUITEB_128 : ZYL_ATTR_SUITEB_192, 1);
    // Clears the mode so that ldap_ssl_get_suiteb_mode does not report one that could not be
    // applied.
    if (rc != 0) g_suiteb_mode = 0;
    return rc;
}

// ---- Secure handles, texts --------------------------------------------------

int ldap_ssl_check_client_init() {
    LDAP_GUARD(lock, ldap_ssl_mutex());
    if (!lock.ok()) return LDAP_LOCK_ERROR;
    if (g_client_inits == 0) {
        LDAP_TRACE(LDAP_TRC_ERR,
                   "ldap_init_secure: Call ldap_ssl_client_init before attempting to use an ssl connection\n");
        return LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    }
    return 0;
}

const char *ldap_ssl_err2string(int code) { return zyl_code_text(code); }
