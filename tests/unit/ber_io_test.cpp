// PDU input and output on sockets: reception in pieces, refused headers,
// the read-ahead, interrupted flushes, select, the toolkit paths and masked
// dumps.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ber.h"
#include "ber_io.h"
#include "ldap_connect.h"
#include "ldap_tls.h"
#include "ldap_toolkit.h"
#include "ldap_trace.h"

namespace {

std::string header(std::uint8_t tag, std::uint32_t len, int octets) {
    std::string h(1, static_cast<char>(tag));
    if (octets == 0) {
        h += static_cast<char>(len);
        return h;
    }
    h += static_cast<char>(0x80 | octets);
    for (int i = octets - 1; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xFF);
    return h;
}

std::string contents(std::size_t n) {
    std::string c;
    for (std::size_t i = 0; i < n; ++i) c += static_cast<char>('a' + i % 26);
    return c;
}

// A connected socket pair; the library reads and writes the non-blocking
// end, the test plays the peer on the other.
class PduPair : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        ASSERT_EQ(fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK), 0);
        sb_.sb_sd = fds_[0];
        state_ = 0;
        ber_ = fber_alloc_sized(0);
        ASSERT_NE(ber_, nullptr);
    }
    void TearDown() override {
        fber_free(ber_);
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }

    void peer_send(const std::string &bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(fds_[1], bytes.data() + off, bytes.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
        }
    }
    void close_peer() {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int next() { return fber_get_next_nb(&sb_, ber_, &state_); }
    void fresh_element() {
        fber_free(ber_);
        ber_ = fber_alloc_sized(0);
        state_ = 0;
    }
    std::string received() const { return std::string(ber_->ber_ptr, ber_->ber_end - ber_->ber_ptr); }

    int fds_[2] = {-1, -1};
    Sockbuf sb_;
    BerElement *ber_ = nullptr;
    std::uint32_t state_ = 0;
};

TEST_F(PduPair, OneBytePerCall) {
    const std::string body = contents(5);
    const std::string pdu = header(0x30, 5, 4) + body;  // 30 84 00 00 00 05 ...
    EXPECT_EQ(next(), LBER_WOULD_BLOCK);                // nothing yet
    EXPECT_EQ(ber_->ber_tag, -1);
    for (std::size_t i = 0; i < pdu.size(); ++i) {
        SCOPED_TRACE("after byte " + std::to_string(i));
        peer_send(pdu.substr(i, 1));
        int rc = next();
        if (i + 1 < pdu.size()) {
            ASSERT_EQ(rc, LBER_WOULD_BLOCK);
            EXPECT_EQ(ber_->ber_tag, 0x30);
            if (i >= 2 && i <= 4) {
                EXPECT_EQ(ber_->ber_lenread, static_cast<std::int32_t>(i - 1));
            }
            if (i >= 6) {
                EXPECT_EQ(state_, pdu.size() - 1 - i);  // content bytes still missing
            }
        } else {
            ASSERT_EQ(rc, 0x30);
        }
    }
    EXPECT_EQ(state_, 0u);
    EXPECT_EQ(ber_->ber_len, 5u);
    EXPECT_EQ(ber_->ber_buf, ber_->ber_ptr);
    EXPECT_EQ(received(), body);
    EXPECT_EQ(*ber_->ber_end, '\0');
    EXPECT_EQ(ber_->ber_lenacc, 0u);
    EXPECT_EQ(ber_->ber_lenread, 0);
}

// Two PDUs in one stream, cut in two at every position: the first call gets
// what was written so far, the rest completes it; the second PDU follows.
TEST_F(PduPair, SplitAtEveryPosition) {
    const std::string first = header(0x30, 200, 1) + contents(200);
    const std::string second = header(0x30, 3, 0) + "xyz";
    const std::string stream = first + second;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        fresh_element();
        peer_send(stream.substr(0, cut));
        int rc = next();
        if (cut < first.size()) {
            ASSERT_EQ(rc, LBER_WOULD_BLOCK);
            peer_send(stream.substr(cut));
            rc = next();
        } else {
            peer_send(stream.substr(cut));
        }
        ASSERT_EQ(rc, 0x30);
        EXPECT_EQ(ber_->ber_len, 200u);
        EXPECT_EQ(received(), contents(200));
        fresh_element();
        ASSERT_EQ(next(), 0x30);
        EXPECT_EQ(received(), "xyz");
        EXPECT_EQ(next(), LBER_WOULD_BLOCK);  // nothing was read ahead
    }
}

TEST_F(PduPair, HeaderForms) {
    struct Row {
        const char *name;
        std::string bytes;
        int rc;
        std::uint32_t len;
    };
    const Row rows[] = {
        {"short form", header(0x30, 5, 0) + contents(5), 0x30, 5},
        {"one length octet", header(0x30, 128, 1) + contents(128), 0x30, 128},
        {"four length octets", header(0x30, 5, 4) + contents(5), 0x30, 5},
        {"other tag", header(0x61, 2, 0) + "ok", 0x61, 2},
        {"five length octets", std::string("\x30\x85\x00\x00\x00\x00\x05", 7) + contents(5), -1, 0},
        {"high tag number", std::string("\x3F\x01\x05", 3) + contents(5), -1, 0},
        {"zero length", std::string("\x30\x00", 2), -1, 0},
        {"indefinite length", std::string("\x30\x80", 2) + contents(4), -1, 0},
        {"length 0x7FFFFFFF", std::string("\x30\x84\x7F\xFF\xFF\xFF", 6), -1, 0},
        {"length 0xFFFFFFFF", std::string("\x30\x84\xFF\xFF\xFF\xFF", 6), -1, 0},
        {"tag equal to would-block", std::string("\x0B\x01\x00", 3), -1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh_element();
        peer_send(r.bytes);
        int rc = next();
        EXPECT_EQ(rc, r.rc);
        if (r.rc > 0 && rc == r.rc) {
            EXPECT_EQ(ber_->ber_len, r.len);
            EXPECT_EQ(received(), r.bytes.substr(r.bytes.size() - r.len));
        }
        // Drain leftovers of refused rows.
        char sink[64];
        while (read(fds_[0], sink, sizeof sink) > 0) {
        }
    }
}

TEST_F(PduPair, PeerClosesMidPdu) {
    struct Row {
        const char *name;
        std::string sent;
    };
    const std::string pdu = header(0x30, 100, 1) + contents(100);
    const Row rows[] = {
        {"before anything", ""},
        {"after the tag", pdu.substr(0, 1)},
        {"inside the length", pdu.substr(0, 2)},
        {"half the contents", pdu.substr(0, 53)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        peer_send(r.sent);
        if (!r.sent.empty()) {
            EXPECT_EQ(next(), LBER_WOULD_BLOCK);
        }
        close_peer();
        EXPECT_EQ(next(), -1);
        // The element stays releasable in mid-reception (checked by ASan).
    }
}

TEST(PduArgs, NullArgumentsAndBadCounts) {
    Sockbuf sb;
    std::uint32_t state = 0;
    BerElement *ber = fber_alloc_sized(0);
    EXPECT_EQ(fber_get_next_nb(nullptr, ber, &state), -1);
    EXPECT_EQ(fber_get_next_nb(&sb, nullptr, &state), -1);
    EXPECT_EQ(fber_get_next_nb(&sb, ber, nullptr), -1);
    EXPECT_EQ(fber_flush_nb(nullptr, ber), -1);
    EXPECT_EQ(fber_flush_nb(&sb, nullptr), -1);
    EXPECT_EQ(fber_select(nullptr, nullptr), -1);
    char buf[4];
    int left = 0;
    EXPECT_EQ(FBerReadDirect_nb(&sb, buf, 0, &left), -1);
    EXPECT_EQ(FBerReadDirect_nb(&sb, buf, -3, &left), -1);
    // A state word that does not match the element is refused, not obeyed.
    state = 500;
    EXPECT_EQ(fber_get_next_nb(&sb, ber, &state), -1);
    fber_free(ber);
}

TEST_F(PduPair, SelectReadableTimeoutAndLargeDescriptor) {
    struct timeval tv = {0, 50 * 1000};
    EXPECT_EQ(fber_select(&sb_, &tv), 0);
    EXPECT_EQ(tv.tv_usec, 50 * 1000);  // the caller's time-out is left alone
    peer_send("x");
    EXPECT_GE(fber_select(&sb_, &tv), 1);
    EXPECT_GE(fber_select(&sb_, nullptr), 1);

    // A descriptor beyond the system's default set size.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    const int high = 5000;
    if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
        rlimit raised = rl;
        raised.rlim_cur = rl.rlim_max;
        if (rl.rlim_max <= static_cast<rlim_t>(high) || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "cannot open descriptor " << high;
    }
    ASSERT_EQ(dup2(fds_[0], high), high);
    Sockbuf hi;
    hi.sb_sd = high;
    EXPECT_GE(fber_select(&hi, &tv), 1);
    close(high);
    setrlimit(RLIMIT_NOFILE, &rl);
    hi.sb_sd = LBER_SELECT_MAX_FD + 1;
    EXPECT_EQ(fber_select(&hi, &tv), -1);
}

// ---- Read-ahead ------------------------------------------------------------

// Bytes the kernel still holds for the library's end of the pair.
int socket_pending(int fd) {
    int n = -1;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Several PDUs written at once come out one per call, each whole in an
// element of its exact size, and then the end of the stream.  The peer
// closes right after writing, so whatever arrives after the first call can
// only have come from the read-ahead.
TEST_F(PduPair, PdusWrittenTogetherComeOutOneByOne) {
    struct Row {
        const char *name;
        std::vector<std::uint32_t> sizes;
    };
    const Row rows[] = {
        {"three small", {5, 200, 3}},
        // 60 x 303 bytes: PDUs straddle the end of the read-ahead buffer.
        {"more than the buffer holds", std::vector<std::uint32_t>(60, 300)},
        // Contents larger than the buffer between small ones: part comes
        // from the read-ahead, the rest straight from the socket.
        {"large between small", {10, 40000, 10}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        std::string stream;
        for (std::size_t i = 0; i < r.sizes.size(); ++i) {
            const std::uint8_t tag = i % 2 == 0 ? 0x30 : 0x61;
            stream += header(tag, r.sizes[i], r.sizes[i] < 128 ? 0 : 2) + contents(r.sizes[i]);
        }
        peer_send(stream);
        close_peer();
        for (std::size_t i = 0; i < r.sizes.size(); ++i) {
            SCOPED_TRACE("PDU " + std::to_string(i));
            fresh_element();
            ASSERT_EQ(next(), i % 2 == 0 ? 0x30 : 0x61);
            EXPECT_EQ(state_, 0u);
            EXPECT_EQ(ber_->ber_len, r.sizes[i]);
            EXPECT_EQ(ber_->ber_buf, ber_->ber_ptr);
            EXPECT_EQ(received(), contents(r.sizes[i]));
            EXPECT_EQ(*ber_->ber_end, '\0');
            if (i == 0 && stream.size() <= static_cast<std::size_t>(LBER_READ_AHEAD)) {
                EXPECT_EQ(socket_pending(fds_[0]), 0) << "one read should have taken the whole stream";
            }
        }
        fresh_element();
        EXPECT_EQ(next(), -1);
    }
}

// A PDU much larger than the buffer, arriving in uneven pieces, followed by
// a small one in the same stream.
TEST_F(PduPair, PduLargerThanTheBuffer) {
    const std::uint32_t big = 5 * LBER_READ_AHEAD + 123;
    const std::string stream = header(0x30, big, 3) + contents(big) + header(0x30, 3, 0) + "end";
    std::thread writer([&] {
        std::size_t off = 0, piece = 1;
        while (off < stream.size()) {
            std::size_t n = std::min(piece, stream.size() - off);
            ssize_t w = write(fds_[1], stream.data() + off, n);
            if (w <= 0) break;
            off += static_cast<std::size_t>(w);
            piece = piece * 3 + 7;  // 1, 10, 37, ... up past the buffer size
        }
    });
    int rc;
    struct timeval tv = {10, 0};
    while ((rc = next()) == LBER_WOULD_BLOCK)
        if (fber_select(&sb_, &tv) <= 0) break;
    ASSERT_EQ(rc, 0x30);
    EXPECT_EQ(ber_->ber_len, big);
    EXPECT_EQ(static_cast<std::uint32_t>(ber_->ber_end - ber_->ber_ptr), big);
    EXPECT_TRUE(received() == contents(big));
    fresh_element();
    while ((rc = next()) == LBER_WOULD_BLOCK)
        if (fber_select(&sb_, &tv) <= 0) break;
    writer.join();
    ASSERT_EQ(rc, 0x30);
    EXPECT_EQ(received(), "end");
}

// Memory follows what arrives: a peer that announces the largest PDU and
// sends a few bytes makes the client hold a small buffer, not 2 GiB; the
// buffer grows with the bytes that do arrive and never runs ahead of them
// by more than a factor of two (or the first buffer).
TEST_F(PduPair, AnnouncedLengthIsNotAllocatedUpFront) {
    constexpr std::size_t kSmall = 1u << 20;
    auto held = [&] { return static_cast<std::size_t>(ber_->ber_end - ber_->ber_ptr); };
    auto arrived = [&] { return static_cast<std::size_t>(ber_->ber_buf - ber_->ber_ptr); };
    peer_send(header(0x30, LBER_MAX_PDU_LEN, 4) + "\x02\x01\x07");
    ASSERT_EQ(next(), LBER_WOULD_BLOCK);
    EXPECT_EQ(ber_->ber_len, LBER_MAX_PDU_LEN);
    EXPECT_EQ(state_, LBER_MAX_PDU_LEN - 3);
    EXPECT_EQ(arrived(), 3u);
    EXPECT_LE(held(), kSmall);

    // More arrives in pieces: the buffer keeps up with it, and no further.
    std::size_t sent = 3;
    for (std::size_t piece : {std::size_t{1000}, kSmall, 3 * kSmall}) {
        std::thread writer([&] { peer_send(std::string(piece, 'z')); });
        int rc;
        struct timeval tv = {10, 0};
        while ((rc = next()) == LBER_WOULD_BLOCK && arrived() < sent + piece)
            if (fber_select(&sb_, &tv) <= 0) break;
        writer.join();
        sent += piece;
        ASSERT_EQ(rc, LBER_WOULD_BLOCK);
        EXPECT_EQ(arrived(), sent);
        EXPECT_EQ(state_, LBER_MAX_PDU_LEN - sent);
        EXPECT_LE(held(), std::max(2 * sent, kSmall));
    }
    EXPECT_EQ(std::string(ber_->ber_ptr, 3), "\x02\x01\x07");
    close_peer();
    EXPECT_EQ(next(), -1);
}

// Bytes held in the read-ahead are invisible to select() on the descriptor,
// so fber_select must report them itself.  Once they are taken, a wait
// times out again, and a PDU whose start was read ahead survives that
// time-out and completes when the rest arrives.
TEST_F(PduPair, SelectReportsReadAheadAndPartialSurvivesTimeout) {
    const std::string second = header(0x30, 50, 0) + contents(50);
    peer_send(header(0x30, 3, 0) + "one" + second.substr(0, 20));
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(socket_pending(fds_[0]), 0);
    struct timeval zero = {0, 0};
    EXPECT_EQ(fber_select(&sb_, &zero), 1);

    fresh_element();
    EXPECT_EQ(next(), LBER_WOULD_BLOCK);  // takes the 20 read-ahead bytes
    EXPECT_EQ(state_, 50u - 18u);
    struct timeval tv = {0, 20 * 1000};
    EXPECT_EQ(fber_select(&sb_, &tv), 0);
    peer_send(second.substr(20));
    EXPECT_GE(fber_select(&sb_, &tv), 1);
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), contents(50));
}

// A refused header ends the stream: what was read ahead behind it is not
// served to a later call.
TEST_F(PduPair, RefusedHeaderDropsReadAhead) {
    // Behind the refused two header bytes waits what looks like a whole PDU.
    peer_send(std::string("\x3F\x01", 2) + header(0x30, 3, 0) + "abc");
    EXPECT_EQ(next(), -1);
    struct timeval zero = {0, 0};
    EXPECT_EQ(fber_select(&sb_, &zero), 0);
    fresh_element();
    EXPECT_EQ(next(), LBER_WOULD_BLOCK);
}

// The read-ahead is held only while bytes wait in it: taking the last one
// gives the buffer back, and the next read takes a new one.
TEST_F(PduPair, DrainedReadAheadIsReleased) {
    peer_send(header(0x30, 1, 0) + "a" + header(0x30, 1, 0) + "b");
    ASSERT_EQ(next(), 0x30);
    EXPECT_NE(sb_.sb_rabuf, nullptr) << "the second PDU waits in the read-ahead";
    fresh_element();
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), "b");
    EXPECT_EQ(sb_.sb_rabuf, nullptr);
    peer_send(header(0x30, 1, 0) + "c");
    fresh_element();
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), "c");
    EXPECT_EQ(sb_.sb_rabuf, nullptr);
}

// Closing the socket releases the buffer and forgets its bytes.
TEST_F(PduPair, CloseReleasesReadAhead) {
    peer_send(header(0x30, 1, 0) + "a" + header(0x30, 1, 0) + "b");
    ASSERT_EQ(next(), 0x30);
    ASSERT_NE(sb_.sb_rabuf, nullptr);
    ldap_close_socket(&sb_);
    fds_[0] = -1;
    EXPECT_EQ(sb_.sb_rabuf, nullptr);
    EXPECT_EQ(sb_.sb_raend, 0u);
    struct timeval zero = {0, 0};
    EXPECT_EQ(fber_select(&sb_, &zero), -1);  // no descriptor, nothing held
}

// ---- Writing -------------------------------------------------------------

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sends the trace (dump level on) to a file for the lifetime of the object.
class TraceToFile {
  public:
    TraceToFile() {
        char tmpl[] = "/tmp/ber_io_traceXXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path_ = tmpl;
        ldap_trace_start();
        old_mask_ = ldap_trace_get_mask();
        ldap_trace_set_file(path_.c_str());
        ldap_trace_set_mask(0x10);
    }
    ~TraceToFile() {
        ldap_trace_set_mask(old_mask_);
        ldap_trace_set_file("stderr");
        unlink(path_.c_str());
    }
    std::string text() const { return slurp(path_); }
    // The ASCII column of every hex dump line, joined.
    std::string dumped_ascii() const {
        std::string all;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line)) {
            auto tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string l = line.substr(tab + 1);
            if (l.size() < 59 || l[0] != '|' || l[5] != '|' || l[41] != '|' || l[58] != '|') continue;
            if (!std::isxdigit(static_cast<unsigned char>(l[1]))) continue;
            all += l.substr(42, 16);
        }
        return all;
    }

  private:
    std::string path_;
    std::uint32_t old_mask_ = 0;
};

TEST_F(PduPair, FlushSmallElementAndNoSigpipe) {
    BerElement *req = fber_alloc();
    ASSERT_EQ(fber_printf(req, "{is}", 7, "hello"), 0);
    const std::string bytes(req->ber_buf, req->ber_ptr - req->ber_buf);
    EXPECT_EQ(fber_flush_nb(&sb_, req), 0);
    EXPECT_EQ(req->ber_rwptr, req->ber_ptr);
    std::string got(bytes.size(), '\0');
    ASSERT_EQ(read(fds_[1], got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(fber_flush_nb(&sb_, req), 0);  // nothing left to send

    // A peer that has gone away is an error, not a signal.
    req->ber_rwptr = nullptr;
    close_peer();
    EXPECT_EQ(fber_flush_nb(&sb_, req), -1);
    fber_free(req);
}

TEST_F(PduPair, PlainWriteInPiecesOf65535) {
    int size = 4 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const std::string data = contents(100000);
    EXPECT_EQ(BerWrite_nb(&sb_, data.data(), data.size()), 65535);
}

// A flush that the socket interrupts keeps its place in ber_rwptr; the next
// call continues from there and its dump title says so.
TEST_F(PduPair, InterruptedFlushResumes) {
    int small = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    BerElement *req = fber_alloc();
    const std::string payload = contents(1 << 20);
    ASSERT_EQ(fber_write(req, payload.data(), static_cast<unsigned>(payload.size())), static_cast<int>(payload.size()));

    TraceToFile trace;
    ASSERT_EQ(fber_flush_nb(&sb_, req), LBER_WRITE_WOULD_BLOCK);
    ASSERT_NE(req->ber_rwptr, nullptr);
    EXPECT_GT(req->ber_rwptr, req->ber_buf);
    EXPECT_LT(req->ber_rwptr, req->ber_ptr);
    const std::string first = trace.text();
    EXPECT_NE(first.find("fber_flush_nb: 1048576 bytes to sd=" + std::to_string(fds_[0]) + "\n"), std::string::npos);
    EXPECT_EQ(first.find("(re-flush)"), std::string::npos);

    // The peer starts reading; flush again whenever the socket is writable.
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < payload.size()) {
            ssize_t n = read(fds_[1], buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    int rc = LBER_WRITE_WOULD_BLOCK;
    for (int rounds = 0; rc == LBER_WRITE_WOULD_BLOCK && rounds < 100000; ++rounds) {
        struct pollfd p = {fds_[0], POLLOUT, 0};
        poll(&p, 1, 5000);
        rc = fber_flush_nb(&sb_, req);
    }
    EXPECT_EQ(rc, 0);
    reader.join();
    EXPECT_EQ(got, payload);
    const std::string all = trace.text();
    EXPECT_NE(all.find(" (re-flush)\n"), std::string::npos);
    fber_free(req);
}

// ---- Secure connections through the toolkit table ------------------------

struct FakeToolkit {
    static int read_rc;
    static int read_count;
    static int pending;
    static int write_rc;
    static int last_len;
    // When set, reads are served from it and counted.
    static std::string stream;
    static int calls;
    static int read(ZylHandle, char *buf, int len, int *count) {
        if (buf == nullptr) {
            *count = pending;
            return 0;
        }
        last_len = len;
        if (!stream.empty()) {
            const std::size_t n = std::min(stream.size(), static_cast<std::size_t>(len));
            std::memcpy(buf, stream.data(), n);
            stream.erase(0, n);
            *count = static_cast<int>(n);
            ++calls;
            return 0;
        }
        if (read_rc == 0) {
            int n = read_count < len ? read_count : len;
            std::memset(buf, 'q', static_cast<std::size_t>(n));
            *count = read_count;
        }
        return read_rc;
    }
    static int write(ZylHandle, char *, int len, int *count) {
        *count = len;
        return write_rc;
    }
    static const char *text(int) { return "fake toolkit text"; }
};
int FakeToolkit::read_rc = 0;
int FakeToolkit::read_count = 0;
int FakeToolkit::pending = 0;
int FakeToolkit::write_rc = 0;
int FakeToolkit::last_len = 0;
std::string FakeToolkit::stream;
int FakeToolkit::calls = 0;

class PduSecure : public PduPair {
  protected:
    void SetUp() override {
        PduPair::SetUp();
        saved_ = g_zyl_toolkit;
        g_zyl_toolkit.zyl_secure_soc_read = &FakeToolkit::read;
        g_zyl_toolkit.zyl_secure_soc_write = &FakeToolkit::write;
        g_zyl_toolkit.zyl_strerror = &FakeToolkit::text;
        ldap_tls_attach_io(&sb_, &holder_);
        FakeToolkit::stream.clear();
        FakeToolkit::calls = 0;
    }
    void TearDown() override {
        g_zyl_toolkit = saved_;
        PduPair::TearDown();
    }
    ZylToolkit saved_;
    ZylSecureHolder holder_ = {nullptr, 0};
};

TEST_F(PduSecure, ReadWriteCodesAndPendingData) {
    struct Row {
        const char *name;
        int rc;
        int count;
        int want;  // result of fber_socket_read_nb
        int want_err;
    };
    const Row rows[] = {
        {"data", 0, 3, 3, 0},
        {"would block", ZYL_WOULD_BLOCK, 0, 0, LBER_WOULD_BLOCK},
        {"I/O error", ZYL_IO_ERROR, 0, -1, 0},
        {"other error", 17, 0, -1, 0},
        {"count beyond the buffer", 0, LBER_READ_AHEAD + 1, -1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        FakeToolkit::read_rc = r.rc;
        FakeToolkit::read_count = r.count;
        char buf[4];
        int err = 0;
        EXPECT_EQ(fber_socket_read_nb(&sb_, buf, sizeof buf, &err), r.want);
        EXPECT_EQ(err, r.want_err);
    }

    // Decrypted bytes in the toolkit make the socket count as readable,
    // although nothing waits on the descriptor itself.
    struct timeval tv = {0, 20 * 1000};
    FakeToolkit::pending = 0;
    EXPECT_EQ(fber_select(&sb_, &tv), 0);
    FakeToolkit::pending = 5;
    EXPECT_EQ(fber_select(&sb_, &tv), 1);

    const char data[] = "abc";
    FakeToolkit::write_rc = 0;
    EXPECT_EQ(BerWrite_nb(&sb_, data, 3), 3);
    FakeToolkit::write_rc = ZYL_WOULD_BLOCK;
    EXPECT_EQ(BerWrite_nb(&sb_, data, 3), LBER_WRITE_WOULD_BLOCK);
    FakeToolkit::write_rc = 99;
    EXPECT_EQ(BerWrite_nb(&sb_, data, 3), -1);

    // Without a loaded toolkit a secure connection cannot move data.
    g_zyl_toolkit = saved_;
    int err = 0;
    char buf[4];
    EXPECT_EQ(fber_socket_read_nb(&sb_, buf, sizeof buf, &err), -1);
    EXPECT_EQ(BerWrite_nb(&sb_, data, 3), -1);
}

// A secure connection reads through the read-ahead: one toolkit read of a
// whole buffer serves the headers, lengths and contents of several PDUs.  A
// PDU held there is delivered, and counts as waiting input, although
// neither the descriptor nor the toolkit has anything more; large contents
// go straight into the element; bytes on the descriptor itself are left to
// the toolkit.
TEST_F(PduSecure, PdusFromOneToolkitReadThroughTheReadAhead) {
    peer_send("raw bytes");
    const std::uint32_t big = 2 * LBER_READ_AHEAD;
    FakeToolkit::pending = 0;
    FakeToolkit::stream = header(0x30, 3, 0) + "one" + header(0x30, 300, 2) + contents(300) + header(0x30, big, 4);
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), "one");
    EXPECT_EQ(FakeToolkit::calls, 1);
    EXPECT_EQ(FakeToolkit::last_len, LBER_READ_AHEAD);

    struct timeval zero = {0, 0};
    fresh_element();
    FakeToolkit::stream.clear();  // the toolkit has nothing more now
    EXPECT_EQ(fber_select(&sb_, &zero), 1);
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), contents(300));
    EXPECT_EQ(FakeToolkit::calls, 1);

    fresh_element();
    FakeToolkit::stream = contents(big);
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), contents(big));
    EXPECT_GE(FakeToolkit::last_len, LBER_READ_AHEAD);
    EXPECT_EQ(sb_.sb_rabuf, nullptr);
    EXPECT_EQ(socket_pending(fds_[0]), 9);
}

// Decrypted bytes still held when the secure layer goes are dropped, never
// taken for input of the bare socket.
TEST_F(PduSecure, DetachDropsTheReadAhead) {
    FakeToolkit::stream = header(0x30, 1, 0) + "a" + header(0x30, 1, 0) + "b";
    ASSERT_EQ(next(), 0x30);
    ASSERT_TRUE(fber_sockbuf_buffered(&sb_));
    ldap_tls_detach_io(&sb_);
    EXPECT_FALSE(fber_sockbuf_buffered(&sb_));
    EXPECT_EQ(sb_.sb_rabuf, nullptr);
}

// ---- Masked dumps ----------------------------------------------------------

std::string bytes_of(BerElement *ber) { return std::string(ber->ber_buf, ber->ber_ptr - ber->ber_buf); }

// Replaces every occurrence of each secret by as many 'x'.
std::string expect_masked(std::string s, const std::vector<std::string> &secrets) {
    for (const std::string &sec : secrets)
        for (auto at = s.find(sec); at != std::string::npos; at = s.find(sec, at))
            s.replace(at, sec.size(), std::string(sec.size(), 'x'));
    return s;
}

TEST(PduDump, MasksPasswordsInRequests) {
    struct Row {
        const char *name;
        std::vector<std::string> secrets;
        int (*encode)(BerElement *);
    };
    const Row rows[] = {
        {"modify replacing userPassword",
         {"Secret-One", "s2"},
         [](BerElement *b) {
             return fber_printf(b, "{it{s{{e{s[ss]}}{e{s[s]}}}}}", 3, 0x66, "cn=alice,o=x", 2, "UsErPaSsWoRd",
                                "Secret-One", "s2", 2, "description", "stays visible");
         }},
        {"add with userPassword",
         {"hunter2-hunter2"},
         [](BerElement *b) {
             return fber_printf(b, "{it{s{{s[s]}{s[s]}}}}", 4, 0x68, "cn=bob,o=x", "cn", "bob", "userpassword",
                                "hunter2-hunter2");
         }},
        {"simple bind",
         {"bind-secret"},
         [](BerElement *b) { return fber_printf(b, "{it{ists}}", 1, 0x60, 3, "cn=admin,o=x", 0x80, "bind-secret"); }},
        {"SASL bind credentials",
         {"authz\x01"
          "plain-secret"},
         [](BerElement *b) {
             return fber_printf(b, "{it{ist{so}}}", 7, 0x60, 3, "", 0xA3, "PLAIN", "authz\x01plain-secret",
                                static_cast<unsigned>(18));
         }},
        {"SASL bind without credentials",
         {},
         [](BerElement *b) { return fber_printf(b, "{it{ist{s}}}", 8, 0x60, 3, "", 0xA3, "EXTERNAL"); }},
        {"filter assertion",
         {"guess-me"},
         [](BerElement *b) { return fber_printf(b, "{t{ss}}", 0xA3, "USERPASSWORD", "guess-me"); }},
        {"long password value",
         {std::string(300, 'P')},
         [](BerElement *b) {
             const std::string pw(300, 'P');
             return fber_printf(b, "{it{s{{e{s[s]}}}}}", 5, 0x66, "cn=c", 0, "userPassword", pw.c_str());
         }},
        {"password modify request",
         {"old-secret", "new-secret"},
         [](BerElement *b) {
             const std::string v =
                 std::string("\x30\x21\x80\x09uid=a,o=x\x81\x0a", 15) + "old-secret" + "\x82\x0a" + "new-secret";
             return fber_printf(b, "{it{tsto}}", 9, 0x77, 0x80, "1.3.6.1.4.1.4203.1.11.1", 0x81, v.data(),
                                static_cast<unsigned>(v.size()));
         }},
        {"password modify response",
         {"server-chosen"},
         [](BerElement *b) {
             const std::string v = std::string("\x30\x0f\x80\x0d") + "server-chosen";
             return fber_printf(b, "{it{essto}}", 9, 0x78, 0, "", "", 0x8B, v.data(), static_cast<unsigned>(v.size()));
         }},
        {"other extended values untouched",
         {},
         [](BerElement *b) {
             const std::string v = std::string("\x30\x09\x81\x07") + "visible";
             return fber_printf(b, "{it{tsto}}", 9, 0x77, 0x80, "1.3.6.1.4.1.9", 0x81, v.data(),
                                static_cast<unsigned>(v.size()));
         }},
        {"other attributes untouched",
         {},
         [](BerElement *b) {
             return fber_printf(b, "{it{s{{s[s]}{s[s]}}}}", 6, 0x68, "cn=d", "userPasswordHint", "visible", "passwd",
                                "visible-too");
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BerElement *ber = fber_alloc();
        ASSERT_EQ(r.encode(ber), 0);
        const std::string original = bytes_of(ber);
        std::string copy = original;
        fber_mask_passwords(copy.data(), copy.size());
        EXPECT_EQ(copy, expect_masked(original, r.secrets));

        // The dump shows the masked copy; the element keeps its bytes.
        {
            TraceToFile trace;
            fber_dump(ber, 0);
            std::string ascii = trace.dumped_ascii();
            std::string shown = expect_masked(original, r.secrets);
            for (char &c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '^') c = '.';
            EXPECT_EQ(ascii.substr(0, shown.size()), shown);
            EXPECT_NE(trace.text().find("current len=" + std::to_string(original.size()) + ", contents:"),
                      std::string::npos);
        }
        EXPECT_EQ(bytes_of(ber), original);
        fber_free(ber);
    }
}

// Every prefix of a request, in a buffer of exactly that size, is masked
// without reading or writing past it (ASan watches), and exactly as the
// same bytes are in the whole request: a value cut off by the end of the
// part is masked as far as it goes.
TEST(PduDump, MaskingStaysInsideTruncatedParts) {
    BerElement *ber = fber_alloc();
    const std::string pm = std::string("\x30\x0e\x81\x04uvwx\x82\x06", 10) + "yzABCD";  // Password Modify
    ASSERT_EQ(fber_printf(ber, "{it{s{{e{s[ss]}}}}}{it{ists}}{it{tsto}}", 3, 0x66, "cn=a", 2, "userPassword",
                          "abcdefgh", "ijkl", 4, 0x60, 3, "cn=b", 0x80, "mnopqrst", 5, 0x77, 0x80,
                          "1.3.6.1.4.1.4203.1.11.1", 0x81, pm.data(), static_cast<unsigned>(pm.size())),
              0);
    const std::string all = bytes_of(ber);
    std::string masked = all;
    fber_mask_passwords(masked.data(), masked.size());
    EXPECT_EQ(masked, expect_masked(all, {"abcdefgh", "ijkl", "mnopqrst", "uvwx", "yzABCD"}));
    for (std::size_t n = 0; n <= all.size(); ++n) {
        SCOPED_TRACE("prefix of " + std::to_string(n));
        char *exact = static_cast<char *>(std::malloc(n ? n : 1));
        std::memcpy(exact, all.data(), n);
        fber_mask_passwords(exact, n);
        EXPECT_EQ(std::string(exact, n), masked.substr(0, n));
        std::free(exact);
    }
    fber_free(ber);
}

// A received PDU is dumped (masked) after reception; the element keeps the
// password, since the caller still needs it.
TEST_F(PduPair, ReceptionDumpIsMasked) {
    BerElement *resp = fber_alloc();
    ASSERT_EQ(fber_printf(resp, "{it{s{{s[s]}}}}", 2, 0x64, "cn=e", "userPassword", "from-the-server"), 0);
    const std::string pdu = bytes_of(resp);
    fber_free(resp);
    TraceToFile trace;
    peer_send(pdu);
    ASSERT_EQ(next(), 0x30);
    EXPECT_NE(received().find("from-the-server"), std::string::npos);
    const std::string text = trace.text();
    EXPECT_NE(text.find("fber_get_next_nb: tag 0x30 len="), std::string::npos);
    EXPECT_NE(text.find("fber_dump_with_fd: buf="), std::string::npos);
    EXPECT_NE(trace.dumped_ascii().find("xxxxxxxxxxxxxxx"), std::string::npos);
    EXPECT_EQ(trace.dumped_ascii().find("server"), std::string::npos);
}

}  // namespace

// A layer stacked on the connection through its I/O table (as a security
// layer would be): it turns every byte over (XOR 0x5A) and calls through the
// table it replaced, here the plain socket functions.  Reader, writer and
// select go through it; without the table the bytes are plain again.
namespace {

unsigned char flip(unsigned char c) { return c ^ 0x5A; }

int flip_read(Sockbuf *sb, char *buf, int len, int *err) {
    auto *below = static_cast<const SockbufIO *>(sb->sb_io_ctx);
    int n = below->read(sb, buf, len, err);
    for (int i = 0; i < n; ++i) buf[i] = static_cast<char>(flip(static_cast<unsigned char>(buf[i])));
    return n;
}

long flip_write(Sockbuf *sb, const char *buf, std::size_t len) {
    auto *below = static_cast<const SockbufIO *>(sb->sb_io_ctx);
    std::string turned(buf, len);
    for (char &c : turned) c = static_cast<char>(flip(static_cast<unsigned char>(c)));
    return below->write(sb, turned.data(), turned.size());
}

bool flip_pending(Sockbuf *sb) { return static_cast<const SockbufIO *>(sb->sb_io_ctx)->pending(sb); }

const SockbufIO kFlipIo = {flip_read, flip_write, flip_pending};

std::string flipped(std::string s) {
    for (char &c : s) c = static_cast<char>(flip(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

TEST_F(PduPair, StackedLayerCarriesBothDirections) {
    sb_.sb_io = &kFlipIo;
    sb_.sb_io_ctx = const_cast<SockbufIO *>(&fber_plain_io);

    const std::string body = contents(5);
    const std::string pdu = header(0x30, 5, 1) + body;
    peer_send(flipped(pdu + pdu));  // two PDUs: the second waits in the read-ahead
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), body);
    struct timeval none = {0, 0};
    EXPECT_EQ(fber_select(&sb_, &none), 1);  // the layer's pending input counts
    fresh_element();
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), body);

    BerElement *req = fber_alloc();
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(fber_printf(req, "{is}", 7, "hello"), 0);
    const std::string wire(req->ber_buf, req->ber_ptr - req->ber_buf);
    EXPECT_EQ(fber_flush_nb(&sb_, req), 0);
    fber_free(req);
    std::string got(wire.size(), '\0');
    ASSERT_EQ(read(fds_[1], got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, flipped(wire));

    sb_.sb_io = nullptr;  // taken off: plain bytes again
    sb_.sb_io_ctx = nullptr;
    fresh_element();
    peer_send(pdu);
    ASSERT_EQ(next(), 0x30);
    EXPECT_EQ(received(), body);
}
