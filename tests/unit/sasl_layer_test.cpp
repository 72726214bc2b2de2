// The SASL security layer's I/O table over a socket pair, with a fake wrap
// (the clear bytes followed by a four-octet checksum): framing, splitting at
// the peer's limit, reassembly across reads, several tokens in one read,
// partial writes resumed, and the refusals that kill a connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ber_io.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_sasl_layer.h"

namespace {

// Context handed to the fake callbacks as their void pointer. It is heap-allocated and freed by
// fake_release, so the release count lives outside it, behind a pointer that must outlast the
// layer.
struct FakeLayer {
    std::size_t max_out;
    std::size_t max_in;
    int *released;
};

// Rolling sum modulo 2^32. Because 31 is odd, changing any single byte always changes the result,
// which the tampering case relies on.
std::uint32_t checksum(const unsigned char *p, std::size_t n) {
    std::uint32_t sum = 0x5a5a5a5au;
    for (std::size_t i = 0; i < n; ++i) sum = sum * 31u + p[i];
    return sum;
}

// The token is a fresh malloc block that fake_free can release, four bytes longer than the clear
// text.
int fake_wrap(void *, const void *in, std::size_t len, void **out, std::size_t *outlen, char *, std::size_t) {
    auto *t = static_cast<unsigned char *>(std::malloc(len + 4));
    std::memcpy(t, in, len);
    std::uint32_t sum = checksum(t, len);
    // The sum is copied in host byte order, and memcpy is used because t + len need not be
    // aligned. frame does the same, so both produce identical tokens.
    std::memcpy(t + len, &sum, 4);
    *out = t;
    *outlen = len + 4;
    return 0;
}

int fake_unwrap(void *, const void *in, std::size_t len, void **out, std::size_t *outlen, char *err,
                std::size_t errsize) {
    const auto *t = static_cast<const unsigned char *>(in);
    std::uint32_t sum = 0;
    if (len >= 4) std::memcpy(&sum, t + len - 4, 4);
    // The length test comes first: with fewer than four bytes, len - 4 would wrap to a huge size
    // and checksum would run off the buffer.
    if (len < 4 || sum != checksum(t, len - 4)) {
        std::snprintf(err, errsize, "checksum mismatch");
        return -1;
    }
    *out = std::malloc(len - 4 + 1);
    // The block is one byte larger than the clear text, so a token holding only a checksum still
    // gets a nonzero allocation.
    std::memcpy(*out, t, len - 4);
    *outlen = len - 4;
    return 0;
}

void fake_free(void *, void *buf) { std::free(buf); }
void fake_release(void *ctx) {
    auto *f = static_cast<FakeLayer *>(ctx);
    ++*f->released;
    delete f;
}
std::size_t fake_max_out(void *ctx) { return static_cast<FakeLayer *>(ctx)->max_out; }
std::size_t fake_max_in(void *ctx) { return static_cast<FakeLayer *>(ctx)->max_in; }

constexpr ldap_plugin_layer kFake = {fake_wrap, fake_unwrap, fake_free, fake_release, fake_max_out, fake_max_in};

// What the fake wrap sends for `clear`, framed.
std::string frame(const std::string &clear) {
    std::string token = clear;
    std::uint32_t sum = checksum(reinterpret_cast<const unsigned char *>(clear.data()), clear.size());
    token.append(reinterpret_cast<const char *>(&sum), 4);
    const auto n = static_cast<std::uint32_t>(token.size());
    // The big-endian prefix counts clear bytes plus checksum but not itself. For "hello" the token
    // is 9 bytes, the prefix 00 00 00 09, and 13 bytes go on the wire.
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + token;
}

// A layered Sockbuf on one end of a socket pair; the test speaks raw
// frames on the other.
struct Layered {
    int fd[2] = {-1, -1};
    Sockbuf sb;
    int released = 0;
    explicit Layered(std::size_t max_out = 1000, std::size_t max_in = 0) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        // Only the layer's end is non-blocking. Without this, a read with an incomplete token
        // would hang instead of reporting LBER_WOULD_BLOCK.
        fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
        sb.sb_sd = fd[0];
        // The layer takes over the context, which points back at the released member, so a Layered
        // must stay where it was built until the layer is detached.
        EXPECT_EQ(ldap_sasl_layer_attach(&sb, &kFake, new FakeLayer{max_out, max_in, &released}), 0);
    }
    ~Layered() {
        // Detaching comes first, while the descriptors and the counter still exist. A test may
        // already have detached the layer, so a second detach must be harmless.
        ldap_sasl_layer_detach(&sb);
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void send_raw(const std::string &bytes) const {
        ASSERT_EQ(send(fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // One read through the layer: the bytes, or "" with *rc the result.
    std::string read_once(int *rc, int *err) {
        char buf[4096];
        *err = 0;
        *rc = fber_socket_read_nb(&sb, buf, sizeof buf, err);
        // An empty string covers both "nothing yet" and failure; callers tell them apart by rc, 0
        // or -1, and by err.
        return *rc > 0 ? std::string(buf, static_cast<std::size_t>(*rc)) : std::string();
    }
    std::string raw_available() const {
        std::string got;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
            // Stops when the socket is empty or closed, so the result is whatever had arrived by
            // now, possibly nothing.
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

TEST(SaslLayer, WritesAreSplitAtThePeersLimitAndFramed) {
    Layered l(1000);
    std::string pdu(2500, '\0');
    // The pattern repeats every 256 bytes, which does not divide 1000, so the pieces differ and a
    // repeated or swapped one would show.
    for (std::size_t i = 0; i < pdu.size(); ++i) pdu[i] = static_cast<char>(i * 7);
    std::size_t done = 0;
    while (done < pdu.size()) {
        long n = BerWrite_nb(&l.sb, pdu.data() + done, pdu.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    // 2500 bytes become pieces of 1000, 1000 and 500, each with 8 bytes of prefix and checksum,
    // 2524 bytes in all.
    EXPECT_EQ(l.raw_available(), frame(pdu.substr(0, 1000)) + frame(pdu.substr(1000, 1000)) + frame(pdu.substr(2000)));
}

TEST(SaslLayer, TokensAreReassembledAcrossReadsAndSeveralInOneRead) {
    Layered l;
    int rc = 0, err = 0;
    // One token in three pieces: nothing comes out before its last byte.
    const std::string one = frame("first PDU");
    // The frame is 17 bytes long. The cuts fall inside the length prefix, then four bytes into the
    // token.
    l.send_raw(one.substr(0, 2));
    EXPECT_EQ(l.read_once(&rc, &err), "");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, LBER_WOULD_BLOCK);
    l.send_raw(one.substr(2, 6));
    EXPECT_EQ(l.read_once(&rc, &err), "");
    EXPECT_EQ(err, LBER_WOULD_BLOCK);
    l.send_raw(one.substr(8));
    EXPECT_EQ(l.read_once(&rc, &err), "first PDU");

    // Three tokens in one write; a small read leaves clear bytes behind,
    // which pending reports while the socket itself is empty.
    l.send_raw(frame("alpha") + frame("beta") + frame("gamma"));
    char two[2];
    ASSERT_EQ(fber_socket_read_nb(&l.sb, two, 2, &err), 2);
    EXPECT_EQ(std::string(two, 2), "al");
    EXPECT_TRUE(l.sb.sb_io->pending(&l.sb));
    // The buffer has room for more, but a read stops at the end of the current token rather than
    // joining the next one on.
    EXPECT_EQ(l.read_once(&rc, &err), "pha");
    EXPECT_EQ(l.read_once(&rc, &err), "beta");
    EXPECT_EQ(l.read_once(&rc, &err), "gamma");
    EXPECT_FALSE(l.sb.sb_io->pending(&l.sb));
    EXPECT_EQ(l.read_once(&rc, &err), "");
    EXPECT_EQ(err, LBER_WOULD_BLOCK);
}

TEST(SaslLayer, BadInputKillsTheStreamWithAReason) {
    std::string tampered = frame("searched value");
    // Byte 6 is the third clear byte, after the four-byte prefix, so the length stays valid and
    // only the checksum fails.
    tampered[6] ^= 0x01;
    std::string cut = frame("cut short");
    // The prefix still promises 13 token bytes, but only 10 follow.
    cut.resize(cut.size() - 3);
    struct Case {
        const char *name;
        std::string bytes;
        bool close_after;
        const char *reason;
    } cases[] = {
        {"a modified byte", tampered, false, "failed to unwrap: checksum mismatch"},
        {"a length over the maximum", std::string("\x00\x01\x00\x01", 4), false, "over the maximum size"},
        {"an empty token", std::string(4, '\0'), false, "an empty token"},
        {"the peer closes inside a token", cut, true, "ended inside a token"},
    };
    // This handle only receives the recorded error; the bytes themselves travel over the socket
    // pair.
    LDAP *ld = ldap_init("localhost", 389);
    ASSERT_NE(ld, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // With a maximum of 65536, the prefix 00 01 00 01 announces 65537, one byte too many.
        Layered l(1000, 65536);
        l.send_raw(c.bytes);
        // Closing only the sending direction gives the layer an end of stream while the descriptor
        // stays valid for the destructor.
        if (c.close_after) shutdown(l.fd[1], SHUT_WR);
        int rc = 0, err = 0;
        l.read_once(&rc, &err);
        EXPECT_EQ(rc, -1);
        ASSERT_TRUE(ldap_sasl_layer_read_failed(ld, &l.sb));
        char *text = nullptr;
        EXPECT_EQ(ldap_get_thread_error(ld, nullptr, &text), LDAP_SERVER_DOWN);
        EXPECT_NE(std::string(text != nullptr ? text : "").find(c.reason), std::string::npos) << text;
        std::free(text);
        // Nothing after a refusal is taken, even a sound token.
        if (!c.close_after) l.send_raw(frame("later"));
        EXPECT_EQ(l.read_once(&rc, &err), "");
        EXPECT_EQ(rc, -1);
    }
    ldap_unbind(ld);
}

TEST(SaslLayer, APartialWriteIsResumedWithTheSameToken) {
    Layered l(60000);
    int small = 4096;
    // A small send buffer makes a 60008-byte frame overflow the socket, forcing the partial writes
    // under test.
    setsockopt(l.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string pdu(150000, 'x');
    for (std::size_t i = 0; i < pdu.size(); ++i) pdu[i] = static_cast<char>('a' + i % 26);
    std::string wire;
    std::size_t done = 0;
    int blocked = 0;
    while (done < pdu.size()) {
        long n = BerWrite_nb(&l.sb, pdu.data() + done, pdu.size() - done);
        if (n == LBER_WRITE_WOULD_BLOCK) {
            ++blocked;
            // Draining the peer's end makes room. done is unchanged, so the retry passes the same
            // bytes again, as resuming the pending token requires.
            wire += l.raw_available();
            continue;
        }
        ASSERT_GT(n, 0);
        // A token's clear bytes count as written only once it is all out.
        EXPECT_EQ(n % 60000 == 0 || done + static_cast<std::size_t>(n) == pdu.size(), true);
        done += static_cast<std::size_t>(n);
    }
    wire += l.raw_available();
    EXPECT_GT(blocked, 0) << "the socket never filled";
    EXPECT_EQ(wire, frame(pdu.substr(0, 60000)) + frame(pdu.substr(60000, 60000)) + frame(pdu.substr(120000)));
}

TEST(SaslLayer, ReplacingALayerReleasesTheOldOneAndKeepsTheTableBelow) {
    Layered l;
    int second = 0;
    ASSERT_EQ(ldap_sasl_layer_attach(&l.sb, &kFake, new FakeLayer{500, 0, &second}), 0);
    EXPECT_EQ(l.released, 1);
    ASSERT_EQ(BerWrite_nb(&l.sb, "hello", 5), 5);
    // Had the new layer been stacked on the old one, the frame would itself have been wrapped and
    // framed again.
    EXPECT_EQ(l.raw_available(), frame("hello")) << "a token wrapped twice";
    ldap_sasl_layer_detach(&l.sb);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(l.sb.sb_io, nullptr);
    // A layer that cannot say how much a token carries is refused, and its
    // context released at once.
    int refused = 0;
    EXPECT_EQ(ldap_sasl_layer_attach(&l.sb, &kFake, new FakeLayer{0, 0, &refused}), LDAP_PARAM_ERROR);
    EXPECT_EQ(refused, 1);
    EXPECT_FALSE(ldap_sasl_layer_present(&l.sb));
}

}  // namespace
