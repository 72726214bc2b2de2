// SASL plugins: found through the configuration file, loaded and
// initialised once under the configuration lock, kept in a process-wide
// table that only grows.
//
// The table is a list published through an atomic head: a registration
// (under the lock) puts a new record in front, so a replaced plugin is
// shadowed by its successor and readers never see a record change.  Old
// records stay in the list, as their libraries stay loaded.
#include "ldap_plugin.h"
#include "ber_alloc.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ldap_lock.h"
#include "ldap_pblock.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

namespace {

constinit std::atomic<LDAPPlugin *> g_plugins{nullptr};

// Every library loaded for a plugin, so that none is lost when its
// initialisation fails (libraries are never unloaded); the first is the
// most recently loaded.  Guarded by the configuration lock.
struct LoadedLib {
    LDAPLibHandle *ll_lib;
    LoadedLib *ll_next;
};
LoadedLib *g_loaded = nullptr;

bool is_word_sep(char c) { return c == ' ' || c == '\t' || c == '\n'; }

char *dup_or_null(const char *s, bool *failed) {
    if (s == nullptr) return nullptr;
    char *copy = ldap_strdup(s);
    if (copy == nullptr) *failed = true;
    return copy;
}

void free_record(LDAPPlugin *p) {
    std::free(p->lp_type);
    std::free(p->lp_mechanism);
    std::free(p->lp_library);
    std::free(p->lp_init_name);
    std::free(p->lp_args);
    std::free(p);
}

// Steps after the lock: a registered plugin is kept unless `force`; else
// the library is loaded (unless registered), initialised and recorded.
int register_locked(const plugin_info *info, bool force) {
    const LDAPPlugin *existing = ldap_lookup_plugin(info->type, info->mechanism);
    // Another thread may have registered it since the caller looked.
    if (existing != nullptr && !force) return LDAP_SUCCESS;

    LDAPPBlock *pb = ldap_pblock_new();
    if (pb == nullptr) return LDAP_NO_MEMORY;
    if (ldap_pblock_set(pb, LDAP_PB_TYPE, const_cast<char *>(info->type)) != 0) {
        ldap_pblock_free(pb);
        return 1;
    }
    LDAPLibHandle *lib = nullptr;
    if (existing != nullptr) {
        // Re-registering: the plugin's own library, not whichever library
        // another plugin loaded last.
        lib = existing->lp_lib;
    } else {
        int rc = ldap_load_plugin(info->library);
        if (rc != LDAP_SUCCESS) {
            ldap_pblock_free(pb);
            return rc;
        }
        lib = g_loaded->ll_lib;
    }

    const char *init_name = info->init_name != nullptr ? info->init_name : LDAP_PLUGIN_DEFAULT_INIT;
    void *sym = ldap_dlsym(lib, init_name);
    if (sym == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_register_plugin: %s not found in %s\n", init_name, info->library);
        ldap_pblock_free(pb);
        return LDAP_PLUGIN_FUNCTION_NOT_RESOLVED;
    }
    auto init = reinterpret_cast<LDAPPluginInitFn>(sym);
    int irc = init(pb);
    if (irc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_register_plugin: %s of %s returned %d\n", init_name, info->library, irc);
        ldap_pblock_free(pb);
        return LDAP_PLUGIN_NOT_INITIALIZED;
    }
    void *bind = nullptr;
    int got = ldap_pblock_get(pb, LDAP_PB_BIND_FN, &bind);
    ldap_pblock_free(pb);
    if (got != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_register_plugin: %s stored no bind function\n", info->library);
        return 1;
    }

    auto *rec = static_cast<LDAPPlugin *>(ldap_calloc(1, sizeof(LDAPPlugin)));
    if (rec == nullptr) return LDAP_NO_MEMORY;
    bool failed = false;
    rec->lp_type = dup_or_null(info->type, &failed);
    rec->lp_mechanism = dup_or_null(info->mechanism, &failed);
    rec->lp_library = dup_or_null(info->library, &failed);
    rec->lp_init_name = dup_or_null(info->init_name, &failed);
    rec->lp_args = dup_or_null(info->args, &failed);
    if (failed) {
        free_record(rec);
        return LDAP_NO_MEMORY;
    }
    rec->lp_bind = reinterpret_cast<LDAPPluginBindFn>(bind);
    rec->lp_init = init;
    rec->lp_lib = lib;
    rec->lp_next = g_plugins.load(std::memory_order_relaxed);
    g_plugins.store(rec, std::memory_order_release);
    return LDAP_SUCCESS;
}

int load_and_register(LDAPConfList *list, const plugin_info *info, bool force) {
    // Read before the lock: the read takes it itself.
    ldap_read_conf_file(list);
    if (info == nullptr || info->type == nullptr || info->mechanism == nullptr || info->library == nullptr)
        return LDAP_PARAM_ERROR;
    if (ldap_lock_config_mutex() != 0) return LDAP_LOCK_ERROR;
    int rc = register_locked(info, force);
    ldap_unlock_config_mutex();
    return rc;
}

}  // namespace

bool ldap_gpt_eval(const LDAPPlugin *plugin, const plugin_info *key) {
    if (plugin == nullptr || key == nullptr || key->type == nullptr || key->mechanism == nullptr) return false;
    return std::strcmp(plugin->lp_type, key->type) == 0 && std::strcmp(plugin->lp_mechanism, key->mechanism) == 0;
}

const LDAPPlugin *ldap_lookup_plugin(const char *type, const char *mechanism) {
    plugin_info key{type, mechanism, nullptr, nullptr, nullptr};
    for (const LDAPPlugin *p = g_plugins.load(std::memory_order_acquire); p != nullptr; p = p->lp_next)
        if (ldap_gpt_eval(p, &key)) return p;
    return nullptr;
}

char *ldap_plugin_library_name(const char *library) {
    if (library == nullptr) return nullptr;
    std::size_t len = std::strlen(library);
    const char *base = std::strrchr(library, '/');
    base = base != nullptr ? base + 1 : library;
    const char *dot = std::strrchr(base, '.');
    std::size_t keep = dot != nullptr ? static_cast<std::size_t>(dot - library) : len;
    auto *name = static_cast<char *>(ldap_malloc(keep + sizeof ".so"));
    if (name == nullptr) return nullptr;
    std::memcpy(name, library, keep);
    std::memcpy(name + keep, ".so", sizeof ".so");
    return name;
}

int ldap_load_plugin(const char *library) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_load_plugin(): %s\n", library != nullptr ? library : "NULL");
    if (library == nullptr) return LDAP_PLUGIN_NOT_LOADED;
    char *name = ldap_plugin_library_name(library);
    if (name == nullptr) return LDAP_NO_MEMORY;
    auto *node = static_cast<LoadedLib *>(ldap_malloc(sizeof(LoadedLib)));
    if (node == nullptr) {
        std::free(name);
        return LDAP_NO_MEMORY;
    }
    LDAPLibHandle *lib = ldap_dlopen(name, 0);
    std::free(name);
    if (lib == nullptr) {
        std::free(node);
        return LDAP_PLUGIN_NOT_LOADED;
    }
    node->ll_lib = lib;
    node->ll_next = g_loaded;
    g_loaded = node;
    return LDAP_SUCCESS;
}

int ldap_register_plugin(const plugin_info *info) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_register_plugin: plugin_info(%p)\n", static_cast<const void *>(info));
    int rc = load_and_register(ldap_conf_list(), info, true);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_register_plugin: returing rc=%d\n", rc);
    return rc;
}

int ldap_find_sasl_plugin_in(LDAPConfList *list, const char *mechanism, const LDAPPlugin **plugin) {
    if (plugin != nullptr) *plugin = nullptr;
    if (list == nullptr || mechanism == nullptr || plugin == nullptr) return LDAP_PARAM_ERROR;
    // An unreadable file leaves the list empty: the mechanism is then
    // simply not configured.
    ldap_read_conf_file(list);
    const LDAPPlugin *found = ldap_lookup_plugin(LDAP_PLUGIN_TYPE_SASL, mechanism);
    if (found == nullptr) {
        LDAPConfLine key{};
        key.cl_fields[0] = const_cast<char *>("plugin");
        key.cl_fields[1] = const_cast<char *>(LDAP_PLUGIN_TYPE_SASL);
        key.cl_fields[2] = const_cast<char *>(mechanism);
        // The list only grows and its lines never change once read.
        const LDAPConfLine *line = nullptr;
        if (list->cfl_read.load(std::memory_order_acquire) != 0)
            for (line = list->cfl_head; line != nullptr && !ldap_conf_eval(line, &key); line = line->cl_next) {
            }
        if (line == nullptr) {
            LDAP_TRACE(LDAP_TRC_FLOW, "ldap_find_sasl_plugin: no plugin configured for mechanism %s\n", mechanism);
            return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        }
        plugin_info info{line->cl_fields[1], line->cl_fields[2], line->cl_fields[3], line->cl_fields[4],
                         line->cl_fields[5]};
        int rc = load_and_register(list, &info, false);
        if (rc != LDAP_SUCCESS) return rc;
        found = ldap_lookup_plugin(LDAP_PLUGIN_TYPE_SASL, mechanism);
        if (found == nullptr) return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    *plugin = found;
    return LDAP_SUCCESS;
}

int ldap_find_sasl_plugin(const char *mechanism, const LDAPPlugin **plugin) {
    return ldap_find_sasl_plugin_in(ldap_conf_list(), mechanism, plugin);
}

int ldap_plugin_split_args(const char *args, char ***argvp, int *argcp) {
    *argvp = nullptr;
    *argcp = 0;
    auto **argv = static_cast<char **>(ldap_calloc(LDAP_PLUGIN_MAX_ARGS + 1, sizeof(char *)));
    if (argv == nullptr) return LDAP_NO_MEMORY;
    int argc = 0;
    const char *p = args != nullptr ? args : "";
    while (argc < LDAP_PLUGIN_MAX_ARGS) {
        while (*p != '\0' && is_word_sep(*p)) ++p;
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && !is_word_sep(*p)) ++p;
        argv[argc] = ldap_strndup(start, static_cast<std::size_t>(p - start));
        if (argv[argc] == nullptr) {
            ldap_plugin_free_args(argv);
            return LDAP_NO_MEMORY;
        }
        ++argc;
    }
    *argvp = argv;
    *argcp = argc;
    return LDAP_SUCCESS;
}

void ldap_plugin_free_args(char **argv) {
    if (argv == nullptr) return;
    for (char **a = argv; *a != nullptr; ++a) std::free(*a);
    std::free(argv);
}
