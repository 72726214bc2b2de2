// The floor for the large search: connect to the canned server, send the
// subtree SearchRequest a client would send (message id 2), read the whole
// response and discard it.  No decoding at all, so this is what moving the
// bytes through the socket costs.
//
//   zylbench_floor --port P --bytes B
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_data.h"
#include "ldap_wire.h"

int main(int argc, char **argv) {
    int port = 0;
    long long expect = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--bytes") == 0) expect = std::atoll(argv[i + 1]);
    }
    if (port <= 0 || expect <= 0) {
        std::fprintf(stderr, "usage: %s --port P --bytes B\n", argv[0]);
        return 1;
    }
    alarm(300);
    timespec t0, t1;
    rusage r0, r1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    getrusage(RUSAGE_SELF, &r0);

    std::string req = wire::search_request(2, bench::kPeopleBase, 2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        std::printf("ok=0 lib=floor rc=91 what=connect msg=%s\n", std::strerror(errno));
        return 2;
    }
    std::vector<char> buf(64 * 1024);
    long long got = 0;
    while (got < expect) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    close(fd);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    getrusage(RUSAGE_SELF, &r1);
    if (got != expect) {
        std::printf("ok=0 lib=floor rc=84 what=read msg=short\n");
        return 2;
    }
    auto us = [](const rusage &r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    double wall = (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6;
    std::printf("ok=1 lib=floor ops=1 work_wall_ms=%.3f work_cpu_ms=%.3f ops_per_s=0 entries=0 values=0 bytes=%lld\n",
                wall, (us(r1) - us(r0)) / 1e3, got);
    return 0;
}
