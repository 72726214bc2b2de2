/*
 * Builds DNS messages as raw byte strings and runs a small server that replies with whatever bytes
 * a handler returns. start() opens the sockets and launches a thread in serve(), which polls UDP,
 * TCP and a wake pipe. Incoming bytes go through parse_question() to answer(), which records the
 * question, calls the handler and sends its replies. The recorded questions are shared with the
 * calling threads under mutex_, and stop() ends the thread through the pipe.
 */
#include "dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace dnsfake {

// High byte first, as DNS wants: 0x1234 becomes the bytes 12 34 on any host.
std::string u16(std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

std::string u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v));
}

// "a.bc" becomes 1 'a' 2 'b' 'c' 0. An empty name gives just the zero byte (the root), and a
// trailing dot changes nothing because the loop ends there. Label lengths are not checked, so
// callers keep them to 63 bytes.
std::string name(const std::string &dotted) {
    std::string out;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) dot = dotted.size();
        out += static_cast<char>(dot - start);
        out += dotted.substr(start, dot - start);
        start = dot + 1;
    }
    return out + '\0';
}

// The two top bits mark a pointer instead of a label length: offset 12 gives C0 0C.
std::string pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }

// The class is fixed to 1 (Internet), and the length field is taken from rdata, which must already
// be in wire form.
std::string rr(const std::string &owner, std::uint16_t type, const std::string &rdata, std::uint32_t ttl) {
    return owner + u16(type) + u16(1) + u32(ttl) + u16(static_cast<std::uint16_t>(rdata.size())) + rdata;
}

std::string srv(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const std::string &target) {
    return u16(priority) + u16(weight) + u16(port) + target;
}

// Each string gets a one-byte length in front, so it can hold at most 255 bytes.
std::string txt(const std::vector<std::string> &strings) {
    std::string out;
    for (const std::string &s : strings) out += static_cast<char>(s.size()) + s;
    return out;
}

namespace {

std::string header(std::uint16_t id, std::uint16_t flags, std::size_t qd, std::size_t an) {
    return u16(id) + u16(flags) + u16(static_cast<std::uint16_t>(qd)) + u16(static_cast<std::uint16_t>(an)) + u16(0) +
           u16(0);
}

}  // namespace

std::string response(const Question &q, const std::vector<std::string> &answers, std::uint16_t flags, int id_delta) {
    // 0x8180 sets the response, recursion desired and recursion available bits. Extra flags are
    // ORed in, so TC gives 0x8380. The cast makes a shifted id wrap at 16 bits.
    std::string out = header(static_cast<std::uint16_t>(q.id + id_delta), static_cast<std::uint16_t>(0x8180 | flags), 1,
                             answers.size());
    out += name(q.qname) + u16(q.qtype) + u16(q.qclass);
    for (const std::string &a : answers) out += a;
    return out;
}

std::string response_for(const Question &q, const std::string &other_name, std::uint16_t other_type,
                         const std::vector<std::string> &answers) {
    std::string out = header(q.id, 0x8180, 1, answers.size());
    out += name(other_name) + u16(other_type) + u16(1);
    for (const std::string &a : answers) out += a;
    return out;
}

bool parse_question(const std::string &msg, Question *q) {
    // The shortest question is 17 bytes: 12 of header, 1 for the root name, 2 of type and 2 of
    // class.
    if (msg.size() < 17) return false;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(msg[i]); };
    q->id = static_cast<std::uint16_t>(at(0) << 8 | at(1));
    q->flags = static_cast<std::uint16_t>(at(2) << 8 | at(3));
    std::size_t p = 12;
    std::string dotted;
    while (p < msg.size() && at(p) != 0) {
        std::size_t len = at(p);
        // A length above 63 also covers compression pointers, which are therefore refused here.
        if (len > 63 || p + 1 + len > msg.size()) return false;
        if (!dotted.empty()) dotted += '.';
        dotted += msg.substr(p + 1, len);
        p += 1 + len;
    }
    // Needs the ending zero byte plus type and class. This also catches a name that ran to the end
    // of the message without a zero byte. By now id and flags in *q are already overwritten, even
    // when the result is false.
    if (p + 5 > msg.size()) return false;
    q->qname = dotted;
    q->qtype = static_cast<std::uint16_t>(at(p + 1) << 8 | at(p + 2));
    q->qclass = static_cast<std::uint16_t>(at(p + 3) << 8 | at(p + 4));
    q->raw = msg;
    return true;
}

bool DnsServer::start(Handler handler, std::string *err, const std::string &address, int port) {
    handler_ = std::move(handler);
    address_ = address;
    // The error text is built before stop() runs, since the calls in stop() may change errno.
    auto fail = [&](const char *what) {
        *err = std::string(what) + ": " + std::strerror(errno);
        stop();
        return false;
    };
    auto bind_to = [&](int fd, const std::string &addr, int p) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(p));
        inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        return bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    };
    // UDP first (any free port), then TCP on the same port; retry when the
    // TCP side of that port is taken.
    for (int attempt = 0; attempt < 20; ++attempt) {
        udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (udp_ < 0 || !bind_to(udp_, address, port)) return fail("udp bind");
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        // With port 0 the system chose the port, so it is read back for the TCP socket to use the
        // same one.
        getsockname(udp_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp_ >= 0 && bind_to(tcp_, address, port_) && listen(tcp_, 8) == 0) break;
        close(tcp_);
        close(udp_);
        tcp_ = udp_ = -1;
        // A fixed port would be the same on the next attempt, so only port 0 retries.
        if (port != 0) return fail("tcp bind");
    }
    if (tcp_ < 0) return fail("no port free for UDP and TCP");
    other_port_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (other_port_ < 0 || !bind_to(other_port_, address, 0)) return fail("second udp socket");
    if (pipe2(wake_, O_CLOEXEC) != 0) return fail("pipe");
    // Started last, so the thread finds the handler and all descriptors already set.
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Can be called repeatedly, or after a partial start: without a thread it only closes what is
// open. It must not be called from the handler, because the server thread would then join itself.
void DnsServer::stop() {
    if (thread_.joinable()) {
        char c = 'x';
        (void)!write(wake_[1], &c, 1);
        // The thread has to finish before the descriptors it polls are closed.
        thread_.join();
    }
    for (int *fd : {&udp_, &tcp_, &other_port_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

std::vector<Question> DnsServer::questions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::size_t DnsServer::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
}

void DnsServer::answer(const Question &q, int tcp_fd, const sockaddr_in &peer) {
    {
        // The lock is released before the handler runs, so the handler may call count() or
        // questions(), and both already include this question.
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(q);
    }
    for (const Reply &r : handler_(q)) {
        // tcp_fd is -1 for UDP. Over TCP each reply gets a two-byte length in front, and its from
        // field is ignored.
        if (tcp_fd >= 0) {
            std::string framed = u16(static_cast<std::uint16_t>(r.bytes.size())) + r.bytes;
            (void)!send(tcp_fd, framed.data(), framed.size(), MSG_NOSIGNAL);
            continue;
        }
        int fd = udp_;
        int temp = -1;
        if (r.from == Reply::From::OtherPort) fd = other_port_;
        if (r.from == Reply::From::OtherAddress) {
            // Same port, another loopback address.
            temp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<std::uint16_t>(port_));
            inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
            int one = 1;
            setsockopt(temp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(temp, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
                close(temp);
                continue;
            }
            fd = temp;
        }
        sendto(fd, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
        if (temp >= 0) close(temp);
    }
}

void DnsServer::serve() {
    std::map<int, std::string> conns;  // TCP connection -> bytes read so far
    for (;;) {
        // Rebuilt each round because connections come and go. Slots 0 to 2 are fixed, and clients
        // start at slot 3.
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        for (auto &c : conns) fds.push_back({c.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            char buf[4096];
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &plen);
            Question q;
            if (n > 0 && parse_question(std::string(buf, static_cast<std::size_t>(n)), &q)) answer(q, -1, peer);
        }
        if (fds[2].revents & POLLIN) {
            int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            // Creates an empty buffer; the connection is first polled in the next round.
            if (c >= 0) conns[c];
        }
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                close(fd);
                conns.erase(fd);
                continue;
            }
            std::string &in = conns[fd];
            in.append(buf, static_cast<std::size_t>(n));
            // TCP may split or join messages, so bytes collect until one is whole: a length of 29
            // needs 31 bytes buffered.
            while (in.size() >= 2) {
                std::size_t len = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
                if (in.size() < 2 + len) break;
                Question q;
                if (parse_question(in.substr(2, len), &q)) {
                    q.tcp = true;
                    answer(q, fd, sockaddr_in{});
                }
                // Removed even if parsing failed, so the next message starts at its own length
                // field.
                in.erase(0, 2 + len);
            }
        }
    }
    for (auto &c : conns) close(c.first);
}

}  // namespace dnsfake
