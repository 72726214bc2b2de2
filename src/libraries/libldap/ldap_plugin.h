// SASL plugins: the registered-plugin table, loading and initialising a
// plugin library named in the configuration file, and the argument words
// handed to a plugin.
#pragma once

#include "ldap_conf.h"
#include "ldap_load.h"
#include "zyl8ldap_plugin.h"

inline constexpr char LDAP_PLUGIN_TYPE_SASL[] = "sasl";
inline constexpr char LDAP_PLUGIN_DEFAULT_INIT[] = "ldap_plugin_init";
inline constexpr int LDAP_PLUGIN_MAX_ARGS = 64;
// The library's own block entry: the error text a plugin set (malloc'ed).
inline constexpr int LDAP_PB_ERROR_TEXT = 900;
// The security layer a plugin handed over (lpf_set_security_layer), until
// the bind function has returned.
inline constexpr int LDAP_PB_LAYER_OPS = 901;
inline constexpr int LDAP_PB_LAYER_CTX = 902;
// The message table held for it (ldap_bind_barrier_hold) until then.
inline constexpr int LDAP_PB_LAYER_HOLD = 903;

// A plugin to load: type, mechanism, library, initialisation function name
// (NULL: "ldap_plugin_init"), arguments (NULL: none).
struct plugin_info {
    const char *type;
    const char *mechanism;
    const char *library;
    const char *init_name;
    const char *args;
};

// A registered plugin.  Records are never changed or freed once in the
// table, so the bind path reads them without a lock.
struct LDAPPlugin {
    char *lp_type;
    char *lp_mechanism;
    char *lp_library;
    char *lp_init_name;  // NULL: the default name
    char *lp_args;       // NULL: none
    LDAPPluginBindFn lp_bind;
    LDAPPluginInitFn lp_init;
    LDAPLibHandle *lp_lib;
    LDAPPlugin *lp_next;
};

// True when the plugin's type and mechanism equal those of `key` (exactly).
bool ldap_gpt_eval(const LDAPPlugin *plugin, const plugin_info *key);
// The registered plugin of that type and mechanism, or NULL.  No lock.
const LDAPPlugin *ldap_lookup_plugin(const char *type, const char *mechanism);

// The plugin serving a SASL mechanism, loaded and registered from the
// process-wide configuration list on first use: 0 with *plugin set, 12 when
// no line names the mechanism, else the loader's code (1, 90, 129, 193,
// 194, 195).
int ldap_find_sasl_plugin(const char *mechanism, const LDAPPlugin **plugin);
// The same over `list`.
int ldap_find_sasl_plugin_in(LDAPConfList *list, const char *mechanism, const LDAPPlugin **plugin);

// Loads a plugin library (name after the suffix rule of
// ldap_plugin_library_name) and makes it the most recently loaded one.
// The caller holds the configuration lock.  0, 90 or 193.
int ldap_load_plugin(const char *library);
// The file actually loaded for a configured library name: the text after
// the last '.' of the file name is replaced by "so", or ".so" is appended
// when the file name has no '.' (malloc'ed; NULL when out of memory).
char *ldap_plugin_library_name(const char *library);
// Loads, initialises and registers a plugin, replacing a registered one of
// the same type and mechanism: 0, 1, 90, 129, 193, 194 or 195.
int ldap_register_plugin(const plugin_info *info);

// Splits plugin arguments at blanks, tabs and newlines into at most
// LDAP_PLUGIN_MAX_ARGS words: *argv is a NULL-terminated list (release with
// ldap_plugin_free_args), *argc its length.  0 or 90.
int ldap_plugin_split_args(const char *args, char ***argv, int *argc);
void ldap_plugin_free_args(char **argv);
