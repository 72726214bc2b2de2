// A directory server that does no directory work: it answers every request
// from pre-encoded responses as fast as the socket takes them, so client
// benchmarks measure the client.  BindRequest -> success; base search ->
// one entry and SearchResultDone; one-level search -> one entry holding one
// large value (--large BYTES, default 16 MiB); subtree search -> the whole tree.
// One thread per connection; pipelined requests on a shared connection are
// answered in order, in one send per batch.
//
// Prints "port=P s1_bytes=B" on stdout once listening (B: size of the
// whole-tree response to message id 2), then serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "ldap_wire.h"

namespace {

struct Canned {
    std::string bind_op;              // BindResponse protocolOp
    std::string done_op;              // SearchResultDone protocolOp
    std::vector<std::string> entries; // SearchResultEntry protocolOps
    std::string large_op;             // SearchResultEntry with one large value
    // Whole-tree responses for the message ids clients use after a bind.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::vector<std::pair<int32_t, std::string>> tree_by_id;
};

std::string entry_op(int i) {
    std::string attrs;
    for (int a = 0; a < bench::kAttrs; ++a) {
        std::string vals;
        for (int k = 0; k < bench::kValues; ++k) vals += wire::octets(bench::entry_value(i, a, k));
        attrs += wire::tlv(0x30, wire::octets(bench::kAttrNames[a]) + wire::tlv(0x31, vals));
    }
    return wire::tlv(0x64, wire::octets(bench::entry_dn(i)) + wire::tlv(0x30, attrs));
}

std::string build_tree(const Canned &c, int32_t msgid) {
    std::string out;
    out.reserve(c.entries.size() * (c.entries.empty() ? 0 : c.entries[0].size() + 8) + 64);
    for (const auto &e : c.entries) out += wire::envelope(msgid, e);
    out += wire::envelope(msgid, c.done_op);
    return out;
}

// The whole-tree response for msgid, cached for up to kCached ids (clients
// use small ids); beyond that it is built into *scratch.  Cached strings are
// never moved or removed, so the returned pointer stays valid.
constexpr size_t kCached = 64;
const std::string *tree_for(Canned &c, int32_t msgid, std::string *scratch) {
    pthread_mutex_lock(&c.lock);
    for (auto &p : c.tree_by_id)
        if (p.first == msgid) {
            pthread_mutex_unlock(&c.lock);
            return &p.second;
        }
    pthread_mutex_unlock(&c.lock);
    std::string built = build_tree(c, msgid);
    pthread_mutex_lock(&c.lock);
    const std::string *ref = nullptr;
    if (c.tree_by_id.size() < kCached) {
        c.tree_by_id.emplace_back(msgid, std::move(built));
        ref = &c.tree_by_id.back().second;
    }
    pthread_mutex_unlock(&c.lock);
    if (ref != nullptr) return ref;
    *scratch = std::move(built);
    return scratch;
}

bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void serve(Canned *c, int fd) {
    std::vector<uint8_t> in;
    std::string out, scratch;
    std::vector<uint8_t> chunk(256 * 1024);
    bool open = true;
    while (open) {
        ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.insert(in.end(), chunk.begin(), chunk.begin() + n);
        size_t used = 0;
        out.clear();
        while (open) {
            wire::Request req;
            wire::Frame f = wire::parse_request(in.data() + used, in.size() - used, &req);
            if (f == wire::Frame::kNeedMore) break;
            if (f == wire::Frame::kMalformed) {
                open = false;
                break;
            }
            used += req.size;
            switch (req.op) {
            case 0x60: out += wire::envelope(req.msgid, c->bind_op); break;
            case 0x63:
                if (req.scope == 1) {
                    const std::string big = wire::envelope(req.msgid, c->large_op);
                    if (!send_all(fd, out.data(), out.size()) || !send_all(fd, big.data(), big.size())) open = false;
                    out.clear();
                    out += wire::envelope(req.msgid, c->done_op);
                } else if (req.scope == 0) {
                    out += wire::envelope(req.msgid, c->entries.empty() ? c->done_op : c->entries[0]);
                    out += wire::envelope(req.msgid, c->done_op);
                } else {
                    const std::string *tree = tree_for(*c, req.msgid, &scratch);
                    if (!send_all(fd, out.data(), out.size()) || !send_all(fd, tree->data(), tree->size()))
                        open = false;
                    out.clear();
                }
                break;
            case 0x42: open = false; break;  // UnbindRequest
            default: break;                  // abandon and the rest: no response
            }
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
        if (!out.empty() && !send_all(fd, out.data(), out.size())) break;
    }
    close(fd);
}

}  // namespace

int main(int argc, char **argv) {
    int entries = bench::kEntries;
    long large = 16L << 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--large") == 0) large = std::atol(argv[i + 1]);
    }

    auto *c = new Canned;
    c->bind_op = wire::success_result(0x61);
    c->done_op = wire::success_result(0x65);
    c->tree_by_id.reserve(kCached);
    c->entries.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) c->entries.push_back(entry_op(i));
    c->large_op = wire::tlv(0x64, wire::octets("cn=large," + std::string(bench::kPeopleBase)) +
                                      wire::tlv(0x30, wire::tlv(0x30, wire::octets("description") +
                                                                          wire::tlv(0x31, wire::octets(std::string(
                                                                                              static_cast<size_t>(large), 'v'))))));
    std::string scratch;
    for (int32_t id = 1; id <= 3; ++id) tree_for(*c, id, &scratch);

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 128) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        std::fprintf(stderr, "canned server: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("port=%d s1_bytes=%zu\n", ntohs(a.sin_port), tree_for(*c, 2, &scratch)->size());
    std::fflush(stdout);
    for (;;) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            return 1;
        }
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, c, fd).detach();
    }
}
