// The socket part of a connection record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

struct ZylSecureHolder;  // holder of the toolkit's secure-connection handle
struct Sockbuf;

// How a connection's bytes move.  A Sockbuf without a table (sb_io NULL)
// uses the plain socket functions of the codec (fber_plain_io); a layer that
// attaches to the connection (the secure layer, at opening or for StartTLS)
// installs its own table with its context in sb_io_ctx, and takes both away
// when it goes.  A layer stacked over another keeps the table and context it
// replaced and calls through them for its own traffic.
struct SockbufIO {
    // Up to len bytes into buf: the count (0 at end of input), 0 with *err
    // set to LBER_WOULD_BLOCK when nothing is there now, or -1.
    int (*read)(Sockbuf *sb, char *buf, int len, int *err);
    // Up to len bytes from buf: the count, LBER_WRITE_WOULD_BLOCK or -1.
    long (*write)(Sockbuf *sb, const char *buf, std::size_t len);
    // True when input waits inside the layer, where the descriptor does not
    // show it.
    bool (*pending)(Sockbuf *sb);
};

struct Sockbuf {
    std::int32_t sb_sd = -1;            // socket descriptor, -1 when none
    ZylSecureHolder *sb_ssl = nullptr;  // NULL for a plain connection
    const SockbufIO *sb_io = nullptr;   // NULL: the plain socket functions
    void *sb_io_ctx = nullptr;          // the installed table's own record
    // Addresses of the connected peer, kept for connection reuse checks;
    // owned, released with the connection.
    void *sb_addr = nullptr;
    std::uint32_t sb_addrlen = 0;
    // Read-ahead of a plain connection: bytes received from the socket but
    // not yet taken by the PDU reader are sb_rabuf[sb_rapos .. sb_raend).
    // They belong to the connection (not to the element being received),
    // are touched only by the thread holding the connection's read mutex,
    // and are dropped when the socket is closed.  Allocated by a read that
    // fills it and released as soon as its last byte is taken.
    char *sb_rabuf = nullptr;
    std::uint32_t sb_rapos = 0;
    std::uint32_t sb_raend = 0;

    Sockbuf() = default;
    // The read-ahead is owned; a copy would release it twice.
    Sockbuf(const Sockbuf &) = delete;
    Sockbuf &operator=(const Sockbuf &) = delete;
    // Records inside calloc'd connections are released through
    // ldap_close_socket; this covers a Sockbuf that lives on its own.
    ~Sockbuf() { std::free(sb_rabuf); }
};

// True when read-ahead bytes wait to be taken.
inline bool fber_sockbuf_buffered(const Sockbuf *sb) { return sb->sb_rabuf != nullptr && sb->sb_raend > sb->sb_rapos; }

// Releases the read-ahead buffer and drops the bytes it held; the Sockbuf
// stays usable.  Called when the socket is closed.
inline void fber_sockbuf_release(Sockbuf *sb) {
    if (sb == nullptr) return;
    std::free(sb->sb_rabuf);
    sb->sb_rabuf = nullptr;
    sb->sb_rapos = sb->sb_raend = 0;
}
