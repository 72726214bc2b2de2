// The SASL bind's call into the plugin configured for its mechanism: the
// parameter block with the bind's values, recorded on the connection; and
// the function table through which plugins reach the library.
#include <strings.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ber.h"
#include "ber_alloc.h"
#include "ldap_bind.h"
#include "ldap_bind_barrier.h"
#include "ldap_conf.h"
#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_pblock.h"
#include "ldap_plugin.h"
#include "ldap_request.h"
#include "ldap_sasl_layer.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

// A plugin's SASL exchange step.
int plugin_sasl_bind(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred, LDAPControl **sctrls,
                     LDAPControl **, struct berval **servercredp) {
    return ldap_sasl_bind_step(ld, dn, mechanism, cred, sctrls, servercredp);
}

void plugin_trace(const char *fmt, ...) {
    if (fmt == nullptr || !ldap_trace_level_on(LDAP_TRC_FLOW)) return;
    va_list ap;
    va_start(ap, fmt);
    ldap_trace_vprint(LDAP_TRC_FLOW, fmt, ap);
    va_end(ap);
}

// The plugin's error text, owned by the block until the bind has returned.
void plugin_set_error_text(LDAPPBlock *pb, const char *text) {
    void *old = nullptr;
    if (pb == nullptr) return;
    char *copy = text != nullptr ? ldap_strdup(text) : nullptr;
    if (ldap_pblock_get(pb, LDAP_PB_ERROR_TEXT, &old) == 0) std::free(old);
    if (ldap_pblock_set(pb, LDAP_PB_ERROR_TEXT, copy) != 0) std::free(copy);
}

// The name of the server the bind goes to: the host the connection is
// open to (a bare name or address), else the first entry of the handle's
// host list without its port.
int plugin_server_host(LDAP *ld, char *buf, size_t size) {
    if (ld == nullptr || buf == nullptr || size == 0 || !ldap_validate_handle(ld)) return LDAP_PARAM_ERROR;
    LDAPConn *lc = get_default_connection(ld);
    const char *entry = nullptr;
    std::size_t len = 0;
    if (lc != nullptr && ldap_conn_is_connected(lc) && lc->lc_conn_host != nullptr) {
        entry = lc->lc_conn_host;
        len = std::strlen(entry);
    } else if (ld->ld_defhost != nullptr) {
        entry = ld->ld_defhost + std::strspn(ld->ld_defhost, " \t\n");
        len = std::strcspn(entry, " \t\n");
        const char *end = entry + len;
        if (len > 0 && entry[0] == '[') {
            const char *close = static_cast<const char *>(std::memchr(entry, ']', len));
            if (close == nullptr) return LDAP_PARAM_ERROR;
            ++entry;
            end = close;
        } else if (const char *colon = static_cast<const char *>(std::memchr(entry, ':', len)); colon != nullptr) {
            end = colon;
        }
        len = static_cast<std::size_t>(end - entry);
    }
    if (entry == nullptr || len == 0 || len >= size) return LDAP_PARAM_ERROR;
    std::memcpy(buf, entry, len);
    buf[len] = '\0';
    return 0;
}

// Kept in the block until the bind function returns; the layer is put on
// the connection only once the bind has succeeded.  Meanwhile the
// connection's other requests wait at the bind barrier.
int plugin_set_security_layer(LDAPPBlock *pb, const ldap_plugin_layer *ops, void *ctx) {
    if (ops == nullptr) return LDAP_PARAM_ERROR;
    if (pb == nullptr || ops->lpl_release == nullptr) {
        if (ops->lpl_release != nullptr) ops->lpl_release(ctx);
        return LDAP_PARAM_ERROR;
    }
    void *old_ops = nullptr, *old_ctx = nullptr;
    if (ldap_pblock_get(pb, LDAP_PB_LAYER_OPS, &old_ops) == 0 && old_ops != nullptr &&
        ldap_pblock_get(pb, LDAP_PB_LAYER_CTX, &old_ctx) == 0)
        static_cast<const ldap_plugin_layer *>(old_ops)->lpl_release(old_ctx);
    if (ldap_pblock_set(pb, LDAP_PB_LAYER_OPS, const_cast<ldap_plugin_layer *>(ops)) != 0 ||
        ldap_pblock_set(pb, LDAP_PB_LAYER_CTX, ctx) != 0) {
        ldap_pblock_set(pb, LDAP_PB_LAYER_OPS, nullptr);
        ops->lpl_release(ctx);
        return LDAP_NO_MEMORY;
    }
    void *ld = nullptr, *held = nullptr;
    if (ldap_pblock_get(pb, LDAP_PB_LAYER_HOLD, &held) == 0 && held != nullptr) return 0;
    LDAPConn *lc = ldap_pblock_get(pb, LDAP_PB_LD, &ld) == 0 && ld != nullptr
                       ? get_default_connection(static_cast<LDAP *>(ld))
                       : nullptr;
    if (lc == nullptr || lc->lc_table == nullptr) return 0;
    if (ldap_pblock_set(pb, LDAP_PB_LAYER_HOLD, lc->lc_table) != 0) return 0;  // merely unheld
    if (ldap_bind_barrier_hold(lc->lc_table, true) != 0) ldap_pblock_set(pb, LDAP_PB_LAYER_HOLD, nullptr);
    return 0;
}

// Ends the hold of plugin_set_security_layer, if there is one.
void end_layer_hold(LDAPPBlock *pb) {
    void *held = nullptr;
    if (ldap_pblock_get(pb, LDAP_PB_LAYER_HOLD, &held) != 0 || held == nullptr) return;
    ldap_pblock_set(pb, LDAP_PB_LAYER_HOLD, nullptr);
    ldap_bind_barrier_hold(static_cast<LDAPMsgTable *>(held), false);
}

// Takes the plugin's layer out of the block: installed on the bound
// connection after a successful bind (a connection that cannot take it is
// of no further use: the server now expects tokens), released otherwise.
int settle_security_layer(LDAP *ld, LDAPPBlock *pb, int rc) {
    void *ops = nullptr, *ctx = nullptr;
    if (ldap_pblock_get(pb, LDAP_PB_LAYER_OPS, &ops) != 0 || ops == nullptr) return rc;
    ldap_pblock_get(pb, LDAP_PB_LAYER_CTX, &ctx);
    ldap_pblock_set(pb, LDAP_PB_LAYER_OPS, nullptr);
    ldap_pblock_set(pb, LDAP_PB_LAYER_CTX, nullptr);
    const auto *layer = static_cast<const ldap_plugin_layer *>(ops);
    if (rc != LDAP_SUCCESS) {
        layer->lpl_release(ctx);
        return rc;
    }
    LDAPConn *lc = get_default_connection(ld);
    int irc = ldap_sasl_layer_install(lc, layer, ctx);
    if (irc == 0) return rc;
    LDAP_TRACE(LDAP_TRC_ERR, "ldap_sasl_bind_call_plugin: the security layer was not installed, rc=%d\n", irc);
    if (lc != nullptr) ldap_conn_fail(lc);
    return irc;
}

// Served from the secure layer of the connection the bind's requests go
// to, opened here when the bind is the handle's first request: the plugin
// needs the data before it sends anything.
int plugin_channel_binding(LDAPPBlock *pb, const char *type, unsigned char *buf, size_t *len) {
    void *ldv = nullptr;
    if (pb == nullptr || len == nullptr || ldap_pblock_get(pb, LDAP_PB_LD, &ldv) != 0 || ldv == nullptr)
        return LDAP_PARAM_ERROR;
    auto *ld = static_cast<LDAP *>(ldv);
    LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr) return LDAP_SERVER_DOWN;
    LDAP_GUARD(guard, &lc->lc_write_mutex);
    if (!guard.ok()) return LDAP_LOCK_ERROR;
    if (ldap_conn_is_dead(lc)) return LDAP_SERVER_DOWN;
    if (int rc = ldap_open_if_closed(ld, lc); rc != 0) return rc;
    return ldap_tls_channel_binding(&lc->lc_sb, type, buf, len);
}

constexpr LDAPPluginFuncs kFuncs = {
    LDAP_PLUGIN_FUNCS_VERSION,
    sizeof(LDAPPluginFuncs),
    ldap_pblock_get,
    ldap_pblock_set,
    plugin_sasl_bind,
    ber_bvfree,
    plugin_trace,
    plugin_set_error_text,
    plugin_server_host,
    plugin_set_security_layer,
    plugin_channel_binding,
};

void *as_value(const void *p) { return const_cast<void *>(p); }

// Fills the block with the bind's values; GSSAPI gets the two handle values
// in place of the DN (option 54 read under the handle mutex).  0, 90 or 129.
int fill_block(LDAPPBlock *pb, LDAP *ld, const LDAPPlugin *plugin, char **argv, int argc, const char *dn,
               const char *mechanism, const struct berval *cred, LDAPControl **sctrls, LDAPControl **cctrls,
               bool gssapi) {
    struct Value {
        int id;
        void *value;
    };
    const Value common[] = {
        {LDAP_PB_LD, ld},
        {LDAP_PB_TYPE, plugin->lp_type},
        {LDAP_PB_ARGC, reinterpret_cast<void *>(static_cast<std::intptr_t>(argc))},
        {LDAP_PB_ARGV, argv},
        {LDAP_PB_MECHANISM, as_value(mechanism)},
        {LDAP_PB_CREDENTIALS, as_value(cred)},
        {LDAP_PB_SERVER_CTRLS, sctrls},
        {LDAP_PB_CLIENT_CTRLS, cctrls},
        {LDAP_PB_HOSTS, ld->ld_defhost},
    };
    for (const Value &v : common)
        if (ldap_pblock_set(pb, v.id, v.value) != 0) return LDAP_NO_MEMORY;
    if (!gssapi) return ldap_pblock_set(pb, LDAP_PB_BIND_DN, as_value(dn)) != 0 ? LDAP_NO_MEMORY : 0;
    int gssapi_param = 0;
    {
        LDAP_GUARD(guard, &ld->ld_mutex);
        if (!guard.ok()) return LDAP_LOCK_ERROR;
        gssapi_param = ld->ld_gssapi_param;
    }
    if (ldap_pblock_set(pb, LDAP_PB_GSSAPI_PARAM, reinterpret_cast<void *>(static_cast<std::intptr_t>(gssapi_param))) !=
            0 ||
        ldap_pblock_set(pb, LDAP_PB_GSSAPI_RESULT, &ld->ld_gssapi_result) != 0)
        return LDAP_NO_MEMORY;
    return 0;
}

// Records the block as the connection's lc_pblock, releasing the one of an
// earlier bind.  Done once the plugin has returned, so that a bind on
// another thread never releases a block still in use.
void keep_block(LDAP *ld, LDAPPBlock *pb) {
    LDAPConn *lc = get_default_connection(ld);
    if (lc == nullptr) {
        ldap_pblock_free(pb);
        return;
    }
    LDAP_GUARD(guard, &lc->lc_mutex);
    if (!guard.ok()) {
        ldap_pblock_free(pb);
        return;
    }
    std::swap(lc->lc_pblock, pb);
    guard.unlock();
    ldap_pblock_free(pb);
}

}  // namespace

const LDAPPluginFuncs *ldap_plugin_funcs() { return &kFuncs; }

int ldap_sasl_bind_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                               LDAPControl **sctrls, LDAPControl **cctrls, int async, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_call_plugin: ld(%p) dn(%s) mechanism(%s) credentials(%s)\n",
               static_cast<void *>(ld), dn != nullptr ? dn : "", mechanism != nullptr ? mechanism : "",
               cred != nullptr ? "***" : "none");
    if (msgidp != nullptr) *msgidp = -1;
    if (mechanism == nullptr || mechanism[0] == '\0') return ldap_record(ld, LDAP_PARAM_ERROR);
    ldap_read_conf_file(ldap_conf_list());
    const LDAPPlugin *plugin = nullptr;
    int rc = ldap_find_sasl_plugin(mechanism, &plugin);
    if (rc != LDAP_SUCCESS) return ldap_record(ld, rc);
    if (plugin->lp_bind == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_sasl_bind_call_plugin: %s bind function not defined in plugin\n",
                   async ? "Asynchronous" : "Synchronous");
        return ldap_record(ld, LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    }

    char **argv = nullptr;
    int argc = 0;
    if (ldap_plugin_split_args(plugin->lp_args, &argv, &argc) != 0) return ldap_record(ld, LDAP_NO_MEMORY);
    LDAPPBlock *pb = ldap_pblock_new();
    if (pb == nullptr) {
        ldap_plugin_free_args(argv);
        return ldap_record(ld, LDAP_NO_MEMORY);
    }

    bool gssapi = strcasecmp(mechanism, "GSSAPI") == 0;
    if (gssapi && plugin->lp_init(pb) != 0) {
        rc = LDAP_PLUGIN_NOT_INITIALIZED;
    } else {
        rc = fill_block(pb, ld, plugin, argv, argc, dn, mechanism, cred, sctrls, cctrls, gssapi);
        if (rc == 0) rc = plugin->lp_bind(pb);
    }
    rc = settle_security_layer(ld, pb, rc);
    end_layer_hold(pb);
    // The words and the error text are released once the plugin is done
    // with them; the block stays on the connection without them.
    void *text = nullptr;
    if (ldap_pblock_get(pb, LDAP_PB_ERROR_TEXT, &text) == 0) ldap_pblock_set(pb, LDAP_PB_ERROR_TEXT, nullptr);
    ldap_pblock_set(pb, LDAP_PB_ARGV, nullptr);
    ldap_pblock_set(pb, LDAP_PB_ARGC, nullptr);
    ldap_plugin_free_args(argv);
    keep_block(ld, pb);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_call_plugin: returning rc=%d\n", rc);
    if (text == nullptr) return ldap_record(ld, rc);
    rc = ldap_codec_code(rc);
    ldap_set_thread_error(ld, rc, nullptr, static_cast<const char *>(text));
    std::free(text);
    return rc;
}
