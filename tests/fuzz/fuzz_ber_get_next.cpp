// Fuzzes PDU reception: the input (after a two-byte seed) is the byte
// stream a peer sends, delivered through a socket pair in slices whose sizes
// come from the seed.  Each complete PDU must be exactly what its header
// announced; the peer closes at the end.  Headers may announce any length:
// the buffer held for a PDU must follow the bytes that arrived, never the
// announced length.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ber_io.h"

namespace {

// What a PDU in reception may hold beyond twice what arrived: the first
// buffer of the reader.
constexpr std::size_t kFirstBuffer = 64 * 1024;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    std::uint32_t rng = (static_cast<std::uint32_t>(data[0]) << 8 | data[1]) * 2654435761u + 1;
    data += 2;
    size -= 2;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    Sockbuf sb;
    sb.sb_sd = fds[0];

    BerElement *ber = fber_alloc_sized(0);
    std::uint32_t state = 0;
    std::size_t off = 0;
    bool closed = false;
    for (;;) {
        int rc = fber_get_next_nb(&sb, ber, &state);
        if (rc == -1) break;
        if (rc == LBER_WOULD_BLOCK) {
            if (closed) break;  // a closed peer gives -1, never "call again"
            if (ber->ber_ptr != nullptr && state != 0) {
                std::size_t held = static_cast<std::size_t>(ber->ber_end - ber->ber_ptr);
                std::size_t arrived = static_cast<std::size_t>(ber->ber_buf - ber->ber_ptr);
                check(arrived + state == ber->ber_len);
                check(held <= kFirstBuffer || held <= 2 * arrived);
            }
            if (off == size) {
                close(fds[1]);
                closed = true;
                continue;
            }
            rng ^= rng << 13;
            rng ^= rng >> 17;
            rng ^= rng << 5;
            std::size_t slice = (rng & 3) == 0 ? 1 + rng % 512 : 1 + rng % 8;
            if (slice > size - off) slice = size - off;
            ssize_t w = write(fds[1], data + off, slice);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
            continue;
        }
        // A complete PDU: the announced contents, NUL-terminated, at the start.
        check(state == 0);
        check(rc == ber->ber_tag && (rc & 0x1F) != 0x1F);
        check(ber->ber_len > 0 && ber->ber_len <= size);
        check(ber->ber_buf == ber->ber_ptr);
        check(static_cast<std::size_t>(ber->ber_end - ber->ber_ptr) == ber->ber_len);
        check(*ber->ber_end == '\0');
        fber_free(ber);
        ber = fber_alloc_sized(0);
        state = 0;
    }
    check(!closed || off == size);
    fber_free(ber);
    close(fds[0]);
    if (!closed) close(fds[1]);
    return 0;
}
