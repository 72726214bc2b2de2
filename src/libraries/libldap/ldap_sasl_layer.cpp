// The SASL security layer's I/O table: see ldap_sasl_layer.h.
#include "ldap_sasl_layer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ber_alloc.h"
#include "ber_io.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_trace.h"

namespace {

// The largest token taken when the plugin names no limit of its own: the
// most a GSSAPI peer can announce (three octets).
constexpr std::size_t kDefaultMaxIn = 0xFFFFFF;
constexpr std::size_t kPrefix = 4;

struct SaslLayer {
    const ldap_plugin_layer *ops = nullptr;
    void *ctx = nullptr;
    // The table, context and read-ahead this layer was stacked over.
    Sockbuf lower;
    std::size_t max_out = 0;  // clear bytes per outgoing token
    std::size_t max_in = 0;   // largest incoming token
    ldap_mutex_t mutex;       // the plugin's wrap and unwrap

    // Reading (read mutex): the length prefix, then the token.
    unsigned char head[kPrefix] = {};
    std::size_t head_have = 0;
    char *token = nullptr;
    std::size_t token_cap = 0, token_len = 0, token_have = 0;  // token_len 0: prefix not complete
    void *clear = nullptr;                                     // the plugin's unwrapped buffer
    std::size_t clear_pos = 0, clear_end = 0;
    bool read_failed = false;
    char failure[320] = {};  // why the read failed, until recorded

    // Writing (write mutex): one framed token in flight, covering out_clear
    // bytes of the caller's buffer.
    char *out = nullptr;
    std::size_t out_cap = 0, out_pos = 0, out_end = 0, out_clear = 0;
    bool write_failed = false;
};

SaslLayer *layer_of(Sockbuf *sb) { return static_cast<SaslLayer *>(sb->sb_io_ctx); }

void drop_clear(SaslLayer *l) {
    if (l->clear != nullptr) l->ops->lpl_free_buffer(l->ctx, l->clear);
    l->clear = nullptr;
    l->clear_pos = l->clear_end = 0;
}

void release_layer(SaslLayer *l) {
    drop_clear(l);
    l->ops->lpl_release(l->ctx);
    std::free(l->token);
    std::free(l->out);
    pthread_mutex_destroy(&l->mutex);
    l->~SaslLayer();
    std::free(l);
}

int refuse(SaslLayer *l, const char *what, const char *detail) {
    std::snprintf(l->failure, sizeof l->failure, "security layer: %s%s%s", what, detail[0] != '\0' ? ": " : "", detail);
    LDAP_TRACE(LDAP_TRC_ERR, "sasl_layer_read: %s\n", l->failure);
    l->read_failed = true;
    return -1;
}

// Unwraps the complete token into the clear buffer.  0 or -1.
int unwrap_token(SaslLayer *l) {
    char err[256] = "";
    void *plain = nullptr;
    std::size_t plen = 0;
    int rc;
    {
        LDAP_GUARD(guard, &l->mutex);
        if (!guard.ok()) return refuse(l, "lock failure", "");
        rc = l->ops->lpl_unwrap(l->ctx, l->token, l->token_len, &plain, &plen, err, sizeof err);
    }
    l->head_have = l->token_len = l->token_have = 0;
    if (rc != 0) {
        if (plain != nullptr) l->ops->lpl_free_buffer(l->ctx, plain);
        err[sizeof err - 1] = '\0';
        return refuse(l, "a token from the server failed to unwrap", err);
    }
    l->clear = plain;
    l->clear_pos = 0;
    l->clear_end = plain != nullptr ? plen : 0;
    return 0;
}

// Reads from the table below until one token is unwrapped: 1; 0 with *err
// set to LBER_WOULD_BLOCK when the rest is not there yet, 0 at the end of
// input between tokens; -1.
int next_token(SaslLayer *l, int *err) {
    for (;;) {
        char *dst;
        std::size_t want;
        if (l->token_len == 0) {
            dst = reinterpret_cast<char *>(l->head) + l->head_have;
            want = kPrefix - l->head_have;
        } else {
            dst = l->token + l->token_have;
            want = l->token_len - l->token_have;
        }
        if (want > static_cast<std::size_t>(INT32_MAX)) want = INT32_MAX;
        int e = 0;
        int n = fber_socket_read_nb(&l->lower, dst, static_cast<int>(want), &e);
        if (n < 0) return -1;  // the layer below keeps its own reason
        if (n == 0) {
            if (e == LBER_WOULD_BLOCK) {
                *err = LBER_WOULD_BLOCK;
                return 0;
            }
            if (l->head_have == 0) return 0;
            return refuse(l, "the connection ended inside a token", "");
        }
        if (l->token_len == 0) {
            l->head_have += static_cast<std::size_t>(n);
            if (l->head_have < kPrefix) continue;
            std::size_t len = static_cast<std::size_t>(l->head[0]) << 24 | static_cast<std::size_t>(l->head[1]) << 16 |
                              static_cast<std::size_t>(l->head[2]) << 8 | l->head[3];
            if (len == 0) return refuse(l, "an empty token", "");
            if (len > l->max_in) {
                char detail[64];
                std::snprintf(detail, sizeof detail, "%zu bytes, the limit is %zu", len, l->max_in);
                return refuse(l, "a token over the maximum size", detail);
            }
            if (len > l->token_cap) {
                char *grown = static_cast<char *>(ldap_malloc(len));
                if (grown == nullptr) return refuse(l, "no memory for a token", "");
                std::free(l->token);
                l->token = grown;
                l->token_cap = len;
            }
            l->token_len = len;
            l->token_have = 0;
            continue;
        }
        l->token_have += static_cast<std::size_t>(n);
        if (l->token_have < l->token_len) continue;
        if (unwrap_token(l) != 0) return -1;
        if (l->clear_end > 0) return 1;
        drop_clear(l);  // an empty message: on to the next token
    }
}

int layer_read(Sockbuf *sb, char *buf, int len, int *err) {
    SaslLayer *l = layer_of(sb);
    if (l->read_failed) return -1;
    if (len <= 0) return 0;
    if (l->clear_pos == l->clear_end) {
        drop_clear(l);
        int rc = next_token(l, err);
        if (rc <= 0) return rc;
    }
    std::size_t n = l->clear_end - l->clear_pos;
    if (n > static_cast<std::size_t>(len)) n = static_cast<std::size_t>(len);
    std::memcpy(buf, static_cast<const char *>(l->clear) + l->clear_pos, n);
    l->clear_pos += n;
    if (l->clear_pos == l->clear_end) drop_clear(l);
    return static_cast<int>(n);
}

// Wraps the next piece of buf into the token in flight.  0 or -1.
int wrap_piece(SaslLayer *l, const char *buf, std::size_t len) {
    const std::size_t take = len < l->max_out ? len : l->max_out;
    char err[256] = "";
    void *token = nullptr;
    std::size_t tlen = 0;
    int rc;
    {
        LDAP_GUARD(guard, &l->mutex);
        if (!guard.ok()) return -1;
        rc = l->ops->lpl_wrap(l->ctx, buf, take, &token, &tlen, err, sizeof err);
    }
    if (rc != 0 || token == nullptr || tlen == 0 || tlen > 0xFFFFFFFFu) {
        if (token != nullptr) l->ops->lpl_free_buffer(l->ctx, token);
        err[sizeof err - 1] = '\0';
        LDAP_TRACE(LDAP_TRC_ERR, "sasl_layer_write: wrapping %zu bytes failed: %s\n", take, err);
        return -1;
    }
    if (kPrefix + tlen > l->out_cap) {
        char *grown = static_cast<char *>(ldap_malloc(kPrefix + tlen));
        if (grown == nullptr) {
            l->ops->lpl_free_buffer(l->ctx, token);
            return -1;
        }
        std::free(l->out);
        l->out = grown;
        l->out_cap = kPrefix + tlen;
    }
    const auto n = static_cast<std::uint32_t>(tlen);
    l->out[0] = static_cast<char>(n >> 24);
    l->out[1] = static_cast<char>(n >> 16);
    l->out[2] = static_cast<char>(n >> 8);
    l->out[3] = static_cast<char>(n);
    std::memcpy(l->out + kPrefix, token, tlen);
    l->ops->lpl_free_buffer(l->ctx, token);
    l->out_pos = 0;
    l->out_end = kPrefix + tlen;
    l->out_clear = take;
    return 0;
}

// The writer resumes a would-block with the same bytes (it holds the write
// mutex for the whole PDU), so the token in flight stands for the start of
// buf until it is all out; only then are its clear bytes reported written.
long layer_write(Sockbuf *sb, const char *buf, std::size_t len) {
    SaslLayer *l = layer_of(sb);
    if (l->write_failed) return -1;
    if (l->out_end == 0) {
        if (len == 0) return 0;
        if (wrap_piece(l, buf, len) != 0) {
            l->write_failed = true;
            return -1;
        }
    }
    while (l->out_pos < l->out_end) {
        long n = BerWrite_nb(&l->lower, l->out + l->out_pos, l->out_end - l->out_pos);
        if (n == LBER_WRITE_WOULD_BLOCK) return n;
        if (n <= 0) {
            l->write_failed = true;
            return -1;
        }
        l->out_pos += static_cast<std::size_t>(n);
    }
    const std::size_t done = l->out_clear;
    l->out_pos = l->out_end = l->out_clear = 0;
    return static_cast<long>(done);
}

bool layer_pending(Sockbuf *sb) {
    SaslLayer *l = layer_of(sb);
    if (l->clear_pos < l->clear_end) return true;
    Sockbuf *below = &l->lower;
    return below->sb_io == nullptr ? fber_sockbuf_buffered(below) : below->sb_io->pending(below);
}

constexpr SockbufIO kLayerIo = {layer_read, layer_write, layer_pending};

}  // namespace

bool ldap_sasl_layer_present(const Sockbuf *sb) { return sb != nullptr && sb->sb_io == &kLayerIo; }

int ldap_sasl_layer_attach(Sockbuf *sb, const ldap_plugin_layer *ops, void *ctx) {
    if (ops == nullptr) return LDAP_PARAM_ERROR;
    if (sb == nullptr || ops->lpl_wrap == nullptr || ops->lpl_unwrap == nullptr || ops->lpl_free_buffer == nullptr ||
        ops->lpl_release == nullptr || ops->lpl_max_out == nullptr || ops->lpl_max_out(ctx) == 0) {
        if (ops->lpl_release != nullptr) ops->lpl_release(ctx);
        return LDAP_PARAM_ERROR;
    }
    void *mem = ldap_calloc(1, sizeof(SaslLayer));
    if (mem == nullptr) {
        ops->lpl_release(ctx);
        return LDAP_NO_MEMORY;
    }
    auto *l = new (mem) SaslLayer;
    if (ldap_mutex_init_untraced(&l->mutex) != 0) {
        l->~SaslLayer();
        std::free(mem);
        ops->lpl_release(ctx);
        return LDAP_NO_MEMORY;
    }
    l->ops = ops;
    l->ctx = ctx;
    l->max_out = ops->lpl_max_out(ctx);
    l->max_in = ops->lpl_max_in != nullptr ? ops->lpl_max_in(ctx) : 0;
    if (l->max_in == 0 || l->max_in > kDefaultMaxIn) l->max_in = kDefaultMaxIn;

    // A new layer replaces the old one over the same table below.
    SaslLayer *old = ldap_sasl_layer_present(sb) ? layer_of(sb) : nullptr;
    Sockbuf *below = old != nullptr ? &old->lower : sb;
    l->lower.sb_sd = below->sb_sd;
    l->lower.sb_ssl = below->sb_ssl;
    l->lower.sb_io = below->sb_io;
    l->lower.sb_io_ctx = below->sb_io_ctx;
    // Bytes read ahead after the BindResponse are the layer's first input.
    l->lower.sb_rabuf = below->sb_rabuf;
    l->lower.sb_rapos = below->sb_rapos;
    l->lower.sb_raend = below->sb_raend;
    below->sb_rabuf = nullptr;
    below->sb_rapos = below->sb_raend = 0;
    sb->sb_io = &kLayerIo;
    sb->sb_io_ctx = l;
    if (old != nullptr) release_layer(old);
    LDAP_TRACE(LDAP_TRC_CONN, "ldap_sasl_layer_attach: sd=%d, %zu clear bytes per token out, tokens up to %zu in\n",
               sb->sb_sd, l->max_out, l->max_in);
    return 0;
}

void ldap_sasl_layer_detach(Sockbuf *sb) {
    if (!ldap_sasl_layer_present(sb)) return;
    SaslLayer *l = layer_of(sb);
    sb->sb_io = l->lower.sb_io;
    sb->sb_io_ctx = l->lower.sb_io_ctx;
    release_layer(l);
}

int ldap_sasl_layer_install(LDAPConn *lc, const ldap_plugin_layer *ops, void *ctx) {
    auto refuse_install = [&](int code) {
        if (ops != nullptr && ops->lpl_release != nullptr) ops->lpl_release(ctx);
        return code;
    };
    if (lc == nullptr) return refuse_install(LDAP_PARAM_ERROR);
    // No request is on the wire and no reader is inside a PDU while the
    // table changes; write before read, as StartTLS takes them.
    LDAP_GUARD(write_guard, &lc->lc_write_mutex);
    if (!write_guard.ok()) return refuse_install(LDAP_LOCK_ERROR);
    LDAP_GUARD(read_guard, &lc->lc_read_mutex);
    if (!read_guard.ok()) return refuse_install(LDAP_LOCK_ERROR);
    return ldap_sasl_layer_attach(&lc->lc_sb, ops, ctx);
}

bool ldap_sasl_layer_read_failed(LDAP *ld, Sockbuf *sb) {
    if (!ldap_sasl_layer_present(sb)) return false;
    SaslLayer *l = layer_of(sb);
    if (l->failure[0] == '\0') return false;
    ldap_set_thread_error(ld, LDAP_SERVER_DOWN, nullptr, l->failure);
    l->failure[0] = '\0';
    return true;
}
