// PDU reception throughput: a 1 MiB LDAPMessage arrives on a socket pair
// from a writer thread and is assembled by fber_get_next_nb/fber_select.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "ber.h"
#include "ber_io.h"

namespace {

// A writer thread feeds one prebuilt message into a socket pair while the benchmark thread
// assembles it from the other end into a fresh BerElement. The message is tag 0x30, then 0x84
// announcing four big-endian length bytes, then filler; 1 MiB of content gives 00 10 00 00 and
// 1048582 bytes in total.
std::string make_pdu(std::uint32_t content) {
    std::string pdu = {'\x30',
                       '\x84',
                       static_cast<char>(content >> 24),
                       static_cast<char>(content >> 16),
                       static_cast<char>(content >> 8),
                       static_cast<char>(content)};
    pdu.append(content, 'v');
    return pdu;
}

void write_all(int fd, const std::string &bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

void BM_ReceivePdu1MiB(benchmark::State &state) {
    const std::string pdu = make_pdu(1u << 20);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    // Only the reading end is non-blocking; the writer's end still blocks, so write_all waits
    // whenever the socket buffer is full.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    Sockbuf sb;
    sb.sb_sd = fds[0];
    for (auto _ : state) {
        std::thread writer(write_all, fds[1], std::cref(pdu));
        BerElement *ber = fber_alloc_sized(0);
        std::uint32_t st = 0;
        int rc;
        // The same ber and st go into every retry, so a partly received message continues where it
        // stopped.
        while ((rc = fber_get_next_nb(&sb, ber, &st)) == LBER_WOULD_BLOCK) {
            if (fber_select(&sb, nullptr) < 0) break;
        }
        // Joined before any exit from the loop body, since destroying a joinable std::thread
        // terminates the process.
        writer.join();
        if (rc != 0x30) {
            state.SkipWithError("reception failed");
            fber_free(ber);
            break;
        }
        benchmark::DoNotOptimize(ber->ber_ptr);
        fber_free(ber);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pdu.size()));
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_ReceivePdu1MiB)->UseRealTime();

}  // namespace
