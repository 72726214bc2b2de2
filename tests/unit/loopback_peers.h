// Loopback peers for connection and writer tests: a listener, a port that
// refuses, a listener whose accept queue is full (connects to it hang, like
// a black-holed address), a local-socket listener, and a reading peer.
// Everything stays on 127.0.0.1, ::1 or a socket file in a temporary directory.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_handle.h"

namespace peers {

// A handle from ldap_init, released with the test.
struct Handle {
    LDAP *ld = nullptr;
    Handle(const std::string &hosts, int port) : ld(ldap_init(hosts.c_str(), port)) {}
    ~Handle() {
        if (ld != nullptr) ldap_unbind(ld);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    LDAPConn *conn() const { return ld->ld_defconn; }
};

inline int port_of(int fd, bool peer = false) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    if (rc != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

inline int family_of_peer(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
    return ss.ss_family;
}

// A TCP listener on 127.0.0.1 (or ::1) with an ephemeral port.  It never
// accepts by itself: the kernel completes connects up to the backlog.
struct TcpListener {
    int fd = -1;
    int port = 0;

    explicit TcpListener(int family = AF_INET, int backlog = 64) {
        fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0) return;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int rc;
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (rc != 0 || listen(fd, backlog) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        port = port_of(fd);
    }
    ~TcpListener() {
        if (fd >= 0) close(fd);
    }
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;
    bool ok() const { return fd >= 0; }

    // One accepted connection within `ms`, or -1.
    int accept_one(int ms = 5000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        return accept(fd, nullptr, nullptr);
    }
    // True when a connection is waiting to be accepted.
    bool pending() const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
};

// A loopback port nothing listens on: connects are refused at once.
inline int closed_port() {
    TcpListener l;
    return l.port;  // closed again when l goes
}

// A listener whose accept queue is full and never drained: the kernel drops
// further SYNs, so a connect hangs until the client gives up.
struct BlackHole {
    TcpListener listener{AF_INET, 0};
    std::vector<int> fillers;
    bool ok = false;

    BlackHole() {
        if (!listener.ok()) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(listener.port));
        for (int i = 0; i < 16 && !ok; ++i) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(c, F_SETFL, O_NONBLOCK);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(c);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) ok = true;  // this one hangs: the queue is full
        }
    }
    ~BlackHole() {
        for (int c : fillers) close(c);
    }
    int port() const { return listener.port; }
};

// A stream listener on a socket file in a fresh temporary directory.
struct UnixListener {
    std::string dir;
    std::string path;
    int fd = -1;

    UnixListener() {
        std::string templ = "/tmp/zylc_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) return;
        dir = buf.data();
        path = dir + "/ldapi";
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~UnixListener() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    bool ok() const { return fd >= 0; }
};

// Accepts one connection on a listener and reads everything until the peer
// closes or `expect` bytes have arrived; `chunk_pause` slows the reader so
// the writer's socket fills up.
struct ReadingPeer {
    std::vector<unsigned char> received;
    std::atomic<bool> done{false};
    std::thread worker;

    ReadingPeer(const TcpListener &l, std::size_t expect, std::chrono::milliseconds chunk_pause = {}) {
        int lfd = l.fd;
        worker = std::thread([this, lfd, expect, chunk_pause] {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 10000) == 1) {
                int c = accept(lfd, nullptr, nullptr);
                unsigned char buf[16384];
                while (c >= 0 && received.size() < expect) {
                    pollfd q{c, POLLIN, 0};
                    if (poll(&q, 1, 10000) != 1) break;
                    ssize_t n = read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    received.insert(received.end(), buf, buf + n);
                    if (chunk_pause.count() > 0) std::this_thread::sleep_for(chunk_pause);
                }
                if (c >= 0) close(c);
            }
            done = true;
        });
    }
    ~ReadingPeer() { join(); }
    void join() {
        if (worker.joinable()) worker.join();
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace peers
