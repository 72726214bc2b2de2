// Scripted fake directory server; see fake_server.h.
#include "fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace fake {

// ---- BER helpers ------------------------------------------------------------

std::string ber_len(std::size_t n) {
    // Short form: a length up to 127 is its own single octet. Longer ones are built most
    // significant octet first and preceded by 0x80 plus the octet count, so 300 becomes 82 01 2C.
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    std::string octs;
    while (n > 0) {
        octs.insert(octs.begin(), static_cast<char>(n & 0xFF));
        n >>= 8;
    }
    return std::string(1, static_cast<char>(0x80 | octs.size())) + octs;
}

std::string tlv(unsigned char tag, const std::string &contents) {
    return std::string(1, static_cast<char>(tag)) + ber_len(contents.size()) + contents;
}

// Lays the value out in two's complement, high octet first, then trims it to the shortest form. 5
// ends as 05, while 128 keeps two octets, 00 80, because a lone 80 would read as -128.
std::string ber_int(unsigned char tag, long value) {
    std::string octs;
    unsigned long v = static_cast<unsigned long>(value);
    for (int i = 0; i < static_cast<int>(sizeof(long)); ++i) {
        octs.insert(octs.begin(), static_cast<char>(v & 0xFF));
        v >>= 8;
    }
    // Drop leading octets that only repeat the sign.
    while (octs.size() > 1) {
        unsigned char a = static_cast<unsigned char>(octs[0]);
        unsigned char b = static_cast<unsigned char>(octs[1]);
        // An octet may go when the next one still shows the same sign: 00 before a clear top bit,
        // FF before a set one. The loop keeps at least one octet, so 0 is encoded as 00.
        if ((a == 0x00 && !(b & 0x80)) || (a == 0xFF && (b & 0x80)))
            octs.erase(octs.begin());
        else
            break;
    }
    return tlv(tag, octs);
}

// `protocol_op` must already be a complete encoded element; pdu_msgid() and pdu_optag() take this
// layout apart again.
std::string envelope(int msgid, const std::string &protocol_op) { return tlv(0x30, ber_int(msgid) + protocol_op); }

std::string result(int msgid, unsigned char tag, int code, const std::string &matched, const std::string &text,
                   const std::string &extra) {
    // `extra` is appended as it stands inside the operation, so it has to be encoded already, as
    // the [10] element of the disconnection notice is.
    return envelope(msgid, tlv(tag, ber_enum(code) + octets(matched) + octets(text) + extra));
}

std::string entry(int msgid, const std::string &dn,
                  const std::vector<std::pair<std::string, std::vector<std::string>>> &attrs) {
    // Built from the inside out, since a length has to be known before its header: values into a
    // set, name and set into a sequence, those into the attribute list. An attribute without
    // values yields an empty set.
    std::string list;
    for (const auto &[name, values] : attrs) {
        std::string set;
        for (const auto &v : values) set += octets(v);
        list += tlv(0x30, octets(name) + tlv(0x31, set));
    }
    return envelope(msgid, tlv(0x64, octets(dn) + tlv(0x30, list)));
}

std::string reference(int msgid, const std::vector<std::string> &urls) {
    std::string body;
    for (const auto &u : urls) body += octets(u);
    return envelope(msgid, tlv(0x73, body));
}

// Message id 0 belongs to no request, which is how LDAP marks an unsolicited notification.
std::string notice_of_disconnection(int code, const std::string &text) {
    // responseName is [10] in an ExtendedResponse.
    return result(0, 0x78, code, "", text, tlv(0x8A, "1.3.6.1.4.1.1466.20036"));
}

namespace {

// Header of the element at `pos`: sets *hdr (header bytes) and *len (content
// length).  0 when more bytes are needed, -1 when invalid, 1 when read.
int read_header(const std::string &buf, std::size_t pos, std::size_t *hdr, std::size_t *len) {
    // The shortest header is two octets, one tag and one length.
    if (buf.size() < pos + 2) return 0;
    // Low five tag bits all set announce a tag number continued in further octets, which this
    // reader does not handle.
    if ((static_cast<unsigned char>(buf[pos]) & 0x1F) == 0x1F) return -1;
    unsigned char first = static_cast<unsigned char>(buf[pos + 1]);
    if (!(first & 0x80)) {
        *hdr = 2;
        *len = first;
        return 1;
    }
    std::size_t n = first & 0x7F;
    // A count of 0 (octet 0x80) is BER's indefinite length, which LDAP forbids; more than four
    // length octets are refused as well.
    if (n == 0 || n > 4) return -1;
    if (buf.size() < pos + 2 + n) return 0;
    std::size_t l = 0;
    for (std::size_t i = 0; i < n; ++i) l = (l << 8) | static_cast<unsigned char>(buf[pos + 2 + i]);
    *hdr = 2 + n;
    *len = l;
    return 1;
}

}  // namespace

// Measures the first PDU in `buf`, header included, and ignores what follows it. 0 asks for more
// bytes and -1 means no valid header, so serve() can call it on a half-filled buffer: 30 0C with
// twelve octets behind it gives 14.
long pdu_length(const std::string &buf) {
    std::size_t hdr = 0, len = 0;
    int rc = read_header(buf, 0, &hdr, &len);
    if (rc <= 0) return rc;
    if (buf.size() < hdr + len) return 0;
    return static_cast<long>(hdr + len);
}

namespace {

// Position of the message id inside a PDU (after the outer header), or npos.
std::size_t inner_start(const std::string &pdu) {
    std::size_t hdr = 0, len = 0;
    if (read_header(pdu, 0, &hdr, &len) != 1 || pdu[0] != 0x30) return std::string::npos;
    return hdr;
}

}  // namespace

int pdu_msgid(const std::string &pdu) {
    std::size_t pos = inner_start(pdu);
    if (pos == std::string::npos) return -1;
    std::size_t hdr = 0, len = 0;
    // At most four content octets are accepted so that the id fits an int.
    if (read_header(pdu, pos, &hdr, &len) != 1 || pdu[pos] != 0x02 || len == 0 || len > 4 ||
        pdu.size() < pos + hdr + len)
        return -1;
    // Starting from -1 for a set top bit extends the sign: FF yields -1, while 00 80 yields 128.
    long v = (static_cast<unsigned char>(pdu[pos + hdr]) & 0x80) ? -1 : 0;
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(pdu[pos + hdr + i]);
    return static_cast<int>(v);
}

int pdu_optag(const std::string &pdu) {
    std::size_t pos = inner_start(pdu);
    if (pos == std::string::npos) return -1;
    std::size_t hdr = 0, len = 0;
    if (read_header(pdu, pos, &hdr, &len) != 1) return -1;
    // Steps over the whole message id element to land on the operation's tag, 0x63 for a search
    // request.
    pos += hdr + len;
    if (pdu.size() <= pos) return -1;
    return static_cast<unsigned char>(pdu[pos]);
}

std::vector<std::string> split(const std::string &bytes, std::size_t pieces) {
    std::vector<std::string> out;
    if (pieces == 0) pieces = 1;
    // More pieces than bytes would leave empty ones, so the count is capped; empty input still
    // gives one empty piece.
    pieces = std::min(pieces, std::max<std::size_t>(bytes.size(), 1));
    std::size_t pos = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        // Dividing the remainder by the pieces still to come uses up every byte: 10 bytes in 3
        // pieces come out as 3, 3 and 4.
        std::size_t n = (bytes.size() - pos) / (pieces - i);
        out.push_back(bytes.substr(pos, n));
        pos += n;
    }
    return out;
}

// ---- Server -----------------------------------------------------------------

bool FakeServer::start_listening(int fd) {
    // Takes over `fd`: it is closed here on failure and by stop() after success.
    if (listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    // Non-blocking, so that accept4() in run() cannot hang if the client has gone between poll()
    // and accept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Must be set before the thread starts, because run() polls it without taking the lock.
    listen_fd_ = fd;
    thread_ = std::thread([this] { run(); });
    return true;
}

bool FakeServer::start_tcp() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() then reads back which one, for
    // clients to connect to.
    sa.sin_port = 0;
    socklen_t slen = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &slen) != 0) {
        close(fd);
        return false;
    }
    port_ = ntohs(sa.sin_port);
    return start_listening(fd);
}

bool FakeServer::start_unix() {
    char tmpl[] = "/tmp/zylfakeXXXXXX";
    // A fresh directory guarantees a socket path that does not exist yet, as bind() fails on an
    // existing one. The paths are stored before the later steps, so stop() can remove them even
    // when one of those fails.
    if (mkdtemp(tmpl) == nullptr) return false;
    unix_dir_ = tmpl;
    unix_path_ = unix_dir_ + "/s";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, unix_path_.c_str(), sizeof sa.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return false;
    }
    return start_listening(fd);
}

// The order matters: raise the flag, wake the waits, join the thread, and close the listening
// socket last, since run() uses it until it ends. A repeated call finds nothing left to release.
void FakeServer::stop() {
    {
        // Changing the flag under the lock keeps a waiter from missing the wake-up between testing
        // its condition and going to sleep.
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    // The socket file goes first because rmdir() needs an empty directory.
    if (!unix_path_.empty()) unlink(unix_path_.c_str());
    if (!unix_dir_.empty()) rmdir(unix_dir_.c_str());
    unix_path_.clear();
    unix_dir_.clear();
}

bool FakeServer::stopping() const {
    // Takes `mu_` itself, so a caller already holding that lock would deadlock.
    std::lock_guard<std::mutex> lk(mu_);
    return stop_;
}

std::vector<std::string> FakeServer::requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
}

bool FakeServer::wait_for_requests(std::size_t n, int ms) const {
    std::unique_lock<std::mutex> lk(mu_);
    // Counts requests over all connections so far and returns at once if enough are recorded;
    // false means the time ran out.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return requests_.size() >= n; });
}

int FakeServer::accepted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return accepted_;
}

bool FakeServer::wait_for_peer_close(int ms) const {
    std::unique_lock<std::mutex> lk(mu_);
    // Satisfied by an end of input or failed read that serve() has met on any connection so far. A
    // connection ended by a scripted close or reset does not count.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return peer_closes_ > 0; });
}

void FakeServer::open_gate(int n) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The number stays in the list, so a gate opened before the script reaches it lets the
        // script straight through.
        open_gates_.push_back(n);
    }
    cv_.notify_all();
}

// Sleeps, waking early only to stop; false when stopping.
bool FakeServer::pause_ms(int ms) {
    std::unique_lock<std::mutex> lk(mu_);
    // wait_for() returns the condition's value, true when stopping, hence the negation.
    return !cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_; });
}

void FakeServer::run() {
    while (!stopping()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit bounds how long a stop goes unnoticed while no client connects.
        if (poll(&p, 1, 50) <= 0) continue;
        // write_all() and read_some() depend on the connection being non-blocking: EAGAIN is what
        // tells them to wait or to return.
        int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) continue;
        int one = 1;
        // Pieces of a PDU must leave as separate segments.
        setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++accepted_;
        }
        // Connections are served one after another; a second client stays in the listen queue
        // until this returns.
        serve(conn);
    }
}

namespace {

// Writes everything, waiting for writability in short slices so that a
// client that stops reading cannot keep the server from stopping.
bool write_all(int fd, const std::string &bytes, const std::function<bool()> &stopping) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (stopping()) return false;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// Reads what is available within `wait_ms`; false on a read failure or EOF.
bool FakeServer::read_some(int conn, std::string *inbuf, int wait_ms, bool *eof) {
    *eof = false;
    pollfd p{conn, POLLIN, 0};
    int rc = poll(&p, 1, wait_ms);
    // Nothing arriving in time is no failure, so the caller simply tries again later.
    if (rc <= 0) return true;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n > 0) {
            inbuf->append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        *eof = true;
        // Bytes read before the end stay in `inbuf`, and serve() still splits them into requests
        // before it acts on `eof`.
        return false;
    }
}

// False ends the serving of this connection, on a failed write or a stop. Close and reset merely
// set `*closed`; the descriptor itself is closed at the end of serve().
bool FakeServer::do_action(int conn, const Action &a, bool *reading, bool *closed) {
    auto stop_fn = [this] { return stopping(); };
    switch (a.kind) {
    case Action::kSend: return write_all(conn, a.bytes, stop_fn);
    case Action::kSleep: return pause_ms(a.ms);
    case Action::kGate: {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] {
            return stop_ || std::find(open_gates_.begin(), open_gates_.end(), a.gate) != open_gates_.end();
        });
        return !stop_;
    }
    case Action::kStopReading: *reading = false; return true;
    case Action::kClose: {
        // FIN after what was sent; unread input is drained first so that the
        // close does not turn into a reset.
        char sink[4096];
        while (recv(conn, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        shutdown(conn, SHUT_WR);
        *closed = true;
        return true;
    }
    case Action::kReset: {
        // Lingering for zero seconds makes the later close() send a reset and discard unsent data.
        linger lg{1, 0};
        setsockopt(conn, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        *closed = true;
        return true;
    }
    }
    return false;
}

// Input and replies belong to this connection, but `next_step_` is a member, so a script carries
// on with the next connection where the last one left off.
void FakeServer::serve(int conn) {
    std::string inbuf;
    std::deque<std::deque<std::string>> pending;  // responder output per request
    std::deque<std::string> unassigned;           // received, not yet claimed
    bool reading = true, closed = false, ok = true;
    auto stop_fn = [this] { return stopping(); };

    while (ok && !closed && !stopping()) {
        // Steps whose requests have all arrived; what the script does not
        // claim goes to the responder.
        while (ok && !closed && next_step_ < steps_.size() &&
               unassigned.size() >= static_cast<std::size_t>(std::max(steps_[next_step_].requests, 0))) {
            const Step &st = steps_[next_step_];
            // Advanced before the actions run, so a step that closes the connection is not
            // repeated on the next one.
            ++next_step_;
            // Claims the step's requests, which keeps them from the responder. A step asking for 0
            // claims none and runs without waiting for input.
            unassigned.erase(unassigned.begin(), unassigned.begin() + std::max(st.requests, 0));
            for (const Action &a : st.actions) {
                if (!do_action(conn, a, &reading, &closed)) {
                    ok = false;
                    break;
                }
                if (closed) break;
            }
        }
        if (!ok || closed) break;
        // While steps remain, requests wait in `unassigned` for them; the responder's turn comes
        // after the last step.
        if (next_step_ >= steps_.size()) {
            for (const std::string &pdu : unassigned) {
                if (!responder_) break;
                // Runs on the server thread without `mu_` held. A responder that blocks holds up
                // reading and sending alike, which the unbind test uses to stall the server.
                std::vector<std::string> reply = responder_(pdu);
                if (!reply.empty()) pending.emplace_back(reply.begin(), reply.end());
            }
            unassigned.clear();
        }

        // One PDU of every outstanding responder reply, in turn.
        for (auto it = pending.begin(); ok && it != pending.end();) {
            // Sending one PDU per reply and round interleaves the answers: replies A1 A2 and B1
            // leave as A1, B1, A2.
            if (trickle_bytes_ == 0) ok = write_all(conn, it->front(), stop_fn);
            // Trickling cuts a PDU into chunks with a pause before each but the first: 10 bytes at
            // 4 per chunk go out as 4, 4 and 2 with two pauses.
            for (std::size_t at = 0; ok && trickle_bytes_ != 0 && at < it->front().size(); at += trickle_bytes_)
                ok = (at == 0 || pause_ms(trickle_ms_)) &&
                     write_all(conn, it->front().substr(at, trickle_bytes_), stop_fn);
            it->pop_front();
            // Erasing from a deque invalidates its iterators, so the loop goes on from the one
            // erase() returns.
            it = it->empty() ? pending.erase(it) : it + 1;
        }
        if (!ok) break;

        // Input is left in the socket, so a client's close goes unnoticed here too; the pause
        // keeps the loop from spinning while replies still go out.
        if (!reading) {
            pause_ms(20);
            continue;
        }
        bool eof = false;
        // With replies outstanding the poll does not wait, so reading does not delay them.
        read_some(conn, &inbuf, pending.empty() ? 50 : 0, &eof);
        // One read may bring several PDUs or part of one; an incomplete tail stays in `inbuf` for
        // the next round.
        for (;;) {
            long n = pdu_length(inbuf);
            if (n == 0) break;
            std::string pdu;
            if (n < 0) {
                pdu.swap(inbuf);  // not BER: record what came and drop it
            } else {
                pdu = inbuf.substr(0, static_cast<std::size_t>(n));
                inbuf.erase(0, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lk(mu_);
                requests_.push_back(pdu);
            }
            cv_.notify_all();
            if (n < 0) break;  // garbage is recorded, never answered
            unassigned.push_back(std::move(pdu));
        }
        // Checked after the split, so requests sent just before the close are still recorded,
        // though no longer answered.
        if (eof) {
            {
                std::lock_guard<std::mutex> lk(mu_);
                ++peer_closes_;
            }
            cv_.notify_all();
            break;
        }
    }
    close(conn);
}

}  // namespace fake
