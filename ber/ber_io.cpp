// PDU input and output on non-blocking sockets.
//
// Reception keeps its progress in the element and in the caller's state
// word, so a PDU can arrive in any number of pieces and be continued by any
// thread.  The content buffer follows what arrives, not what the header
// announces: it starts small and grows geometrically, never beyond the
// announced length, so a peer has to send the bytes to make us hold them.
// A plain connection reads through a per-connection
// read-ahead, so one read() usually brings in many PDUs; contents of that
// size or more are read straight into the element.  The secure layer reads
// through the same read-ahead (fber_read_ahead), one SSL_read per record
// instead of one per header, length and contents.

#include "ber_io.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ldap_trace.h"

namespace {

// Descriptor set large enough for descriptors 0..LBER_SELECT_MAX_FD
// (8,184 bytes), independent of the system's FD_SETSIZE.
constexpr std::size_t kSelectSetBytes = (LBER_SELECT_MAX_FD + 1) / 8;
constexpr std::size_t kWordBits = sizeof(unsigned long) * CHAR_BIT;
static_assert(kSelectSetBytes == 8184, "descriptor set size");
static_assert(kSelectSetBytes % sizeof(unsigned long) == 0, "descriptor set words");

// First content buffer of a PDU (or its exact size when smaller); each
// growth doubles it, up to the announced length.
constexpr std::uint32_t kFirstContentArea = 64 * 1024;

// How far before a dumped part the masking looks for a description.
constexpr std::size_t kMaskContext = 1u << 20;

bool is_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// ---- Password masking ---------------------------------------------------

struct Tlv {
    std::uint8_t tag;
    std::size_t hdr;    // tag and length bytes
    std::uint64_t len;  // content length
};

// Reads a header at pos, entirely inside [0, n).  Short or long form with
// 1..4 length octets.
bool read_tlv(const unsigned char *c, std::size_t n, std::size_t pos, Tlv *t) {
    if (pos >= n || n - pos < 2) return false;
    t->tag = c[pos];
    if ((t->tag & 0x1F) == 0x1F) return false;
    std::uint8_t l0 = c[pos + 1];
    if ((l0 & 0x80) == 0) {
        t->hdr = 2;
        t->len = l0;
        return true;
    }
    std::size_t k = l0 & 0x7F;
    if (k == 0 || k > 4 || n - pos - 2 < k) return false;
    std::uint64_t len = 0;
    for (std::size_t i = 0; i < k; ++i) len = (len << 8) | c[pos + 2 + i];
    t->hdr = 2 + k;
    t->len = len;
    return true;
}

// Overwrites up to len bytes from pos with 'x', never at or past n.
void fill_x(unsigned char *c, std::size_t n, std::size_t pos, std::uint64_t len) {
    if (pos >= n) return;
    std::size_t count = len < n - pos ? static_cast<std::size_t>(len) : n - pos;
    std::memset(c + pos, 'x', count);
}

bool equals_ignore_case(const unsigned char *p, const char *lower, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char ch = p[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch - 'A' + 'a');
        if (ch != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

// Values that follow an attribute description "userpassword": the values of
// a following SET (attribute lists) or the single following value (filters).
void mask_user_password(unsigned char *c, std::size_t n) {
    static const char kName[] = "userpassword";
    constexpr std::size_t kLen = sizeof kName - 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] != 0x04) continue;
        Tlv d;
        if (!read_tlv(c, n, i, &d) || d.len != kLen || n - i - d.hdr < kLen) continue;
        if (!equals_ignore_case(c + i + d.hdr, kName, kLen)) continue;
        std::size_t next = i + d.hdr + kLen;
        Tlv v;
        if (!read_tlv(c, n, next, &v)) continue;
        std::size_t body = next + v.hdr;
        if ((v.tag & 0x20) == 0) {
            fill_x(c, n, body, v.len);
            continue;
        }
        std::size_t end = v.len < n - body ? body + static_cast<std::size_t>(v.len) : n;
        for (std::size_t p = body; p < end;) {
            Tlv e;
            if (!read_tlv(c, end, p, &e)) break;
            fill_x(c, end, p + e.hdr, e.len);
            if (e.len >= end - p - e.hdr) break;
            p += e.hdr + static_cast<std::size_t>(e.len);
        }
    }
}

// Credentials of a BindRequest: [APPLICATION 0] { version INTEGER,
// name OCTET STRING, [0] simple credentials | [3] { mechanism, credentials } }.
// SASL credentials (PLAIN carries the password itself) are masked as well.
void mask_bind_credentials(unsigned char *c, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] != 0x60) continue;
        Tlv b;
        if (!read_tlv(c, n, i, &b)) continue;
        std::size_t body = i + b.hdr;
        std::size_t end = b.len < n - body ? body + static_cast<std::size_t>(b.len) : n;
        Tlv ver;
        if (!read_tlv(c, end, body, &ver) || ver.tag != 0x02 || ver.len > 4) continue;
        std::size_t p = body + ver.hdr + static_cast<std::size_t>(ver.len);
        Tlv name;
        if (!read_tlv(c, end, p, &name) || name.tag != 0x04 || name.len > end - p - name.hdr) continue;
        p += name.hdr + static_cast<std::size_t>(name.len);
        Tlv cred;
        if (!read_tlv(c, end, p, &cred)) continue;
        if (cred.tag == 0x80) {
            fill_x(c, end, p + cred.hdr, cred.len);
            continue;
        }
        if (cred.tag != 0xA3) continue;
        std::size_t sasl = p + cred.hdr;
        std::size_t sasl_end = cred.len < end - sasl ? sasl + static_cast<std::size_t>(cred.len) : end;
        Tlv mech;
        if (!read_tlv(c, sasl_end, sasl, &mech) || mech.tag != 0x04 || mech.len > sasl_end - sasl - mech.hdr) continue;
        std::size_t q = sasl + mech.hdr + static_cast<std::size_t>(mech.len);
        Tlv secret;
        if (read_tlv(c, sasl_end, q, &secret) && secret.tag == 0x04) fill_x(c, sasl_end, q + secret.hdr, secret.len);
    }
}

// Password Modify: the oldPasswd [1] and newPasswd [2] fields of the value
// of an ExtendedRequest named 1.3.6.1.4.1.4203.1.11.1, and the genPasswd [0]
// of a response value that is exactly SEQUENCE { [0] } (the response carries
// no name to tell it by).
void mask_password_modify(unsigned char *c, std::size_t n) {
    static const char kOid[] = "1.3.6.1.4.1.4203.1.11.1";
    constexpr std::size_t kOidLen = sizeof kOid - 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (c[i] != 0x80 && c[i] != 0x8B) continue;
        Tlv t;
        if (!read_tlv(c, n, i, &t)) continue;
        std::size_t value;  // start of the value's SEQUENCE
        std::size_t value_end;
        if (c[i] == 0x80) {
            if (t.len != kOidLen || n - i - t.hdr < kOidLen || std::memcmp(c + i + t.hdr, kOid, kOidLen) != 0) continue;
            std::size_t next = i + t.hdr + kOidLen;
            Tlv v;
            if (!read_tlv(c, n, next, &v) || v.tag != 0x81) continue;
            value = next + v.hdr;
            value_end = v.len < n - value ? value + static_cast<std::size_t>(v.len) : n;
        } else {
            value = i + t.hdr;
            value_end = t.len < n - value ? value + static_cast<std::size_t>(t.len) : n;
        }
        Tlv seq;
        if (!read_tlv(c, value_end, value, &seq) || seq.tag != 0x30) continue;
        std::size_t p = value + seq.hdr;
        if (c[i] == 0x8B) {
            Tlv g;
            if (seq.hdr + seq.len != t.len || !read_tlv(c, value_end, p, &g) || g.tag != 0x80 ||
                g.hdr + g.len != seq.len)
                continue;
            fill_x(c, value_end, p + g.hdr, g.len);
            continue;
        }
        while (p < value_end) {
            Tlv f;
            if (!read_tlv(c, value_end, p, &f)) break;
            if (f.tag == 0x81 || f.tag == 0x82) fill_x(c, value_end, p + f.hdr, f.len);
            if (f.len >= value_end - p - f.hdr) break;
            p += f.hdr + static_cast<std::size_t>(f.len);
        }
    }
}

// Dumps len bytes at slice.  The copy starts at ctx (at or before slice,
// the start of the element's data) so that a value whose description lies
// before the dumped part is still recognised.
void dump_masked(const char *ctx, const char *slice, std::size_t len) {
    if (len == 0 || slice == nullptr) {
        ldap_hex_dump(slice, 0, nullptr);
        return;
    }
    // The hex dump takes a 16-bit count; longer parts are cut.
    std::size_t shown = len > INT16_MAX ? static_cast<std::size_t>(INT16_MAX) : len;
    if (ctx == nullptr || ctx > slice) ctx = slice;
    if (static_cast<std::size_t>(slice - ctx) > kMaskContext) ctx = slice - kMaskContext;
    std::size_t pre = static_cast<std::size_t>(slice - ctx);
    std::size_t total = pre + shown;
    char *copy = static_cast<char *>(ldap_malloc(total != 0 ? total : 1));
    if (copy == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_dump: no memory for a dump of %zu bytes\n", total);
        return;
    }
    if (total != 0) std::memcpy(copy, ctx, total);
    fber_mask_passwords(copy, total);
    ldap_hex_dump(copy + pre, static_cast<std::int16_t>(shown), nullptr);
    std::free(copy);
}

// The part a dump mode covers; empty when the pointers do not describe one.
void dump_part(const BerElement *ber, int mode, const char **from, std::size_t *len) {
    const char *a = mode == 1 ? ber->ber_ptr : ber->ber_buf;
    const char *b = mode == 1 ? ber->ber_end : ber->ber_ptr;
    *from = a;
    *len = (a != nullptr && b != nullptr && b >= a) ? static_cast<std::size_t>(b - a) : 0;
}

void dump_element(BerElement *ber, int mode, const int *sd) {
    if (ber == nullptr || !ldap_trace_level_on(LDAP_TRC_BER)) return;
    if (sd != nullptr)
        ldap_trace_print(LDAP_TRC_BER, "fber_dump_with_fd: buf=%p ptr=%p end=%p sd=%d\n",
                         static_cast<void *>(ber->ber_buf), static_cast<void *>(ber->ber_ptr),
                         static_cast<void *>(ber->ber_end), *sd);
    else
        ldap_trace_print(LDAP_TRC_BER, "fber_dump: buf=%p ptr=%p end=%p\n", static_cast<void *>(ber->ber_buf),
                         static_cast<void *>(ber->ber_ptr), static_cast<void *>(ber->ber_end));
    const char *from = nullptr;
    std::size_t len = 0;
    dump_part(ber, mode, &from, &len);
    ldap_trace_print(LDAP_TRC_BER, "          current len=%ld, contents:\n", static_cast<long>(len));
    // While a PDU is being received ber_ptr is the start of the data.
    const char *start = ber->ber_buf;
    if (start == nullptr || (ber->ber_ptr != nullptr && ber->ber_ptr < start)) start = ber->ber_ptr;
    dump_masked(start, from, len);
}

}  // namespace

void fber_mask_passwords(char *buf, std::size_t len) {
    if (buf == nullptr || len == 0) return;
    auto *c = reinterpret_cast<unsigned char *>(buf);
    mask_user_password(c, len);
    mask_bind_credentials(c, len);
    mask_password_modify(c, len);
}

void fber_dump(BerElement *ber, int mode) { dump_element(ber, mode, nullptr); }

void fber_dump_with_fd(BerElement *ber, int mode, int sd) { dump_element(ber, mode, &sd); }

// ---- Reading --------------------------------------------------------------

namespace {

// Bytes waiting in the read-ahead.
std::uint32_t read_ahead_held(const Sockbuf *sb) {
    return sb->sb_rabuf != nullptr && sb->sb_raend > sb->sb_rapos ? sb->sb_raend - sb->sb_rapos : 0;
}

// Moves up to len held bytes to buf.  Once all are taken the buffer goes
// back to the allocator: a connection holds it only while bytes wait in it,
// so idle connections cost nothing and a process with many handles needs
// about one buffer per reading thread.
int take_read_ahead(Sockbuf *sb, char *buf, int len) {
    const std::uint32_t held = read_ahead_held(sb);
    const std::uint32_t n = static_cast<std::uint32_t>(len) < held ? static_cast<std::uint32_t>(len) : held;
    std::memcpy(buf, sb->sb_rabuf + sb->sb_rapos, n);
    sb->sb_rapos += n;
    if (sb->sb_rapos == sb->sb_raend) fber_sockbuf_release(sb);
    return static_cast<int>(n);
}

// One read() on a plain descriptor with the would-block handling.
int plain_read(Sockbuf *sb, char *buf, std::size_t len, int *err) {
    ssize_t n = read(sb->sb_sd, buf, len);
    if (n < 0) {
        int e = errno;
        LDAP_TRACE(LDAP_TRC_BER, "fber_socket_read_nb: sd=%d errno=%d EWOULDBLOCK=%d EAGAIN=%d\n", sb->sb_sd, e,
                   EWOULDBLOCK, EAGAIN);
        if (is_would_block(e)) {
            *err = LBER_WOULD_BLOCK;
            return 0;
        }
        return -1;
    }
    return static_cast<int>(n);
}

// The plain read behind fber_socket_read_nb.
int plain_socket_read(Sockbuf *sb, char *buf, int len, int *err) {
    if (len == 0) return plain_read(sb, buf, 0, err);
    return fber_read_ahead(sb, buf, len, err, [](Sockbuf *s, char *b, int n, int *e) {
        return plain_read(s, b, static_cast<std::size_t>(n), e);
    });
}

}  // namespace

int fber_read_ahead(Sockbuf *sb, char *buf, int len, int *err, FberFill fill) {
    if (read_ahead_held(sb) > 0) return take_read_ahead(sb, buf, len);
    // A request that fills the buffer by itself gains nothing from a copy.
    if (len >= LBER_READ_AHEAD) return fill(sb, buf, len, err);
    if (sb->sb_rabuf == nullptr) {
        sb->sb_rabuf = static_cast<char *>(ldap_malloc(LBER_READ_AHEAD));
        // Without the buffer the read is merely unbuffered.
        if (sb->sb_rabuf == nullptr) return fill(sb, buf, len, err);
    }
    int n = fill(sb, sb->sb_rabuf, LBER_READ_AHEAD, err);
    if (n <= 0) return n;
    sb->sb_rapos = 0;
    sb->sb_raend = static_cast<std::uint32_t>(n);
    return take_read_ahead(sb, buf, len);
}

int fber_socket_read_nb(Sockbuf *sb, char *buf, int len, int *err) {
    if (sb == nullptr || err == nullptr || len < 0 || (buf == nullptr && len > 0)) return -1;
    if (sb->sb_io != nullptr) return sb->sb_io->read(sb, buf, len, err);
    return plain_socket_read(sb, buf, len, err);
}

int FBerReadDirect_nb(Sockbuf *sb, char *buf, int len, int *left) {
    if (len <= 0 || buf == nullptr || left == nullptr) return -1;
    int remaining = len;
    while (remaining > 0) {
        int err = 0;
        int n = fber_socket_read_nb(sb, buf, remaining, &err);
        if (n < 0) return -1;
        if (n == 0) {
            if (err == LBER_WOULD_BLOCK) {
                *left = remaining;
                return LBER_WOULD_BLOCK;
            }
            return -1;  // the peer closed the connection before all arrived
        }
        buf += n;
        remaining -= n;
    }
    *left = 0;
    return 0;
}

namespace {

int get_next(Sockbuf *sb, BerElement *ber, std::uint32_t *state) {
    LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb: length=%d\n", static_cast<int>(*state));

    if (*state == 0) {
        // Header: tag and first length byte, or only the length byte when
        // the tag arrived alone in an earlier call.
        unsigned char hdr[2];
        const int want = ber->ber_tag == -1 ? 2 : 1;
        int left = 0;
        int rc = FBerReadDirect_nb(sb, reinterpret_cast<char *>(hdr), want, &left);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->BFerReadDirect_nb:1 rc=%d\n", rc);
            if (rc != LBER_WOULD_BLOCK) return -1;
            if (want == 2 && left == 1) ber->ber_tag = hdr[0];
            return LBER_WOULD_BLOCK;
        }
        const std::uint8_t tag = want == 2 ? hdr[0] : static_cast<std::uint8_t>(ber->ber_tag);
        if ((tag & 0x1F) == 0x1F) {
            LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb: multi-byte tag 0x%x refused\n", tag);
            return -1;
        }
        // A complete PDU is reported by its tag, so a tag equal to the
        // "call again" result could not be told apart from it (and would
        // never start an LDAPMessage).
        if (tag == LBER_WOULD_BLOCK) {
            LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb: tag 0x%x refused\n", tag);
            return -1;
        }
        ber->ber_tag = tag;
        ber->ber_len = hdr[want - 1];
        ber->ber_rwptr = nullptr;
        ber->ber_buf = nullptr;
        ber->ber_ptr = nullptr;
        ber->ber_end = nullptr;
        ber->ber_lenacc = 0;
        ber->ber_lenread = 0;
        *state = 2;
    }

    if (ber->ber_ptr == nullptr) {
        // Length, then the content buffer.
        if (*state != 2 || ber->ber_buf != nullptr || ber->ber_end != nullptr) return -1;
        if ((ber->ber_len & 0x80) != 0) {
            const int octets = static_cast<int>(ber->ber_len & 0x7F);
            if (octets > 4) {
                LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb: %d length octets refused\n", octets);
                return -1;
            }
            if (ber->ber_lenread < 0 || ber->ber_lenread > octets) return -1;
            const int missing = octets - ber->ber_lenread;
            if (missing > 0) {
                unsigned char oct[4];
                int left = 0;
                int rc = FBerReadDirect_nb(sb, reinterpret_cast<char *>(oct), missing, &left);
                if (rc != 0 && rc != LBER_WOULD_BLOCK) {
                    LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb->FBerReadDirect_nb:2 rc=%d, %d bytes to read\n", rc,
                               missing);
                    return -1;
                }
                const int got = rc == 0 ? missing : missing - left;
                for (int i = 0; i < got; ++i) ber->ber_lenacc = (ber->ber_lenacc << 8) | oct[i];
                ber->ber_lenread += got;
                if (rc == LBER_WOULD_BLOCK) return LBER_WOULD_BLOCK;
            }
            ber->ber_len = ber->ber_lenacc;
            ber->ber_lenacc = 0;
            ber->ber_lenread = 0;
        }
        if (ber->ber_len == 0 || ber->ber_len > LBER_MAX_PDU_LEN) {
            LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb: content length %lu refused\n",
                       static_cast<unsigned long>(ber->ber_len));
            return -1;
        }
        const std::uint32_t cap = ber->ber_len < kFirstContentArea ? ber->ber_len : kFirstContentArea;
        char *area = static_cast<char *>(ldap_malloc(static_cast<std::size_t>(cap) + 1));
        if (area == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb: calloc failed, ber->ber_len=%d\n",
                       static_cast<int>(ber->ber_len));
            return -1;
        }
        ber->ber_ptr = area;
        ber->ber_buf = area;
        ber->ber_end = area + cap;
        *state = ber->ber_len;
    }

    // Contents: ber_ptr..ber_end is the buffer allocated so far, ber_buf the
    // fill position, and the state word counts the bytes still missing of
    // the ber_len announced.
    if (*state == 0 || *state > LBER_MAX_PDU_LEN || ber->ber_buf == nullptr || ber->ber_end == nullptr ||
        ber->ber_buf < ber->ber_ptr || ber->ber_end < ber->ber_buf ||
        static_cast<std::uint64_t>(ber->ber_end - ber->ber_ptr) > ber->ber_len ||
        static_cast<std::uint64_t>(ber->ber_buf - ber->ber_ptr) + *state != ber->ber_len)
        return -1;
    for (;;) {
        if (ber->ber_buf == ber->ber_end) {
            // Full, and bytes are still missing: double the buffer, up to
            // the announced length.
            const std::size_t have = static_cast<std::size_t>(ber->ber_end - ber->ber_ptr);
            const std::size_t cap = have * 2 < ber->ber_len ? have * 2 : ber->ber_len;
            char *area = static_cast<char *>(ldap_realloc(ber->ber_ptr, cap + 1));
            if (area == nullptr) {
                LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb: calloc failed, ber->ber_len=%d\n",
                           static_cast<int>(ber->ber_len));
                return -1;
            }
            ber->ber_ptr = area;
            ber->ber_buf = area + have;
            ber->ber_end = area + cap;
        }
        const std::uint32_t room = static_cast<std::uint32_t>(ber->ber_end - ber->ber_buf);
        const std::uint32_t want = room < *state ? room : *state;
        int left = 0;
        int rc = FBerReadDirect_nb(sb, ber->ber_buf, static_cast<int>(want), &left);
        if (rc == LBER_WOULD_BLOCK) {
            ber->ber_buf += want - static_cast<std::uint32_t>(left);
            *state -= want - static_cast<std::uint32_t>(left);
            LDAP_TRACE(LDAP_TRC_BER, "fber_get_next_nb->FBerReadDirect_nb rc=%d: %d bytes left to read\n", rc,
                       static_cast<int>(*state));
            return LBER_WOULD_BLOCK;
        }
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "fber_get_next_nb->FBerReadDirect_nb:3 rc=%d\n", rc);
            return -1;
        }
        ber->ber_buf += want;
        *state -= want;
        if (*state == 0) break;
    }
    // All arrived, so the buffer holds exactly the contents, plus the NUL.
    *ber->ber_end = '\0';
    ber->ber_buf = ber->ber_ptr;
    if (ldap_trace_level_on(LDAP_TRC_BER)) {
        ldap_trace_print(LDAP_TRC_BER, "fber_get_next_nb: tag 0x%lx len=%ld contents:\n",
                         static_cast<unsigned long>(ber->ber_tag), static_cast<long>(ber->ber_len));
        fber_dump_with_fd(ber, 1, sb->sb_sd);
    }
    return ber->ber_tag;
}

}  // namespace

int fber_get_next_nb(Sockbuf *sb, BerElement *ber, std::uint32_t *state) {
    if (sb == nullptr || ber == nullptr || state == nullptr) return -1;
    int rc = get_next(sb, ber, state);
    // A failed stream cannot be picked up again: what was read ahead of the
    // failure goes with it, and only bytes still on the socket remain.
    if (rc == -1) sb->sb_rapos = sb->sb_raend = 0;
    return rc;
}

int fber_select(Sockbuf *sb, struct timeval *timeout) {
    if (sb == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_select: Bad params sb(%p)\n", static_cast<void *>(sb));
        return -1;
    }
    // Bytes already read ahead are input the descriptor no longer shows.
    // So may bytes an installed layer holds.
    if (sb->sb_io == nullptr ? read_ahead_held(sb) > 0 : sb->sb_io->pending(sb)) return 1;

    const int sd = sb->sb_sd;
    if (sd < 0 || sd > LBER_SELECT_MAX_FD) {
        LDAP_TRACE(LDAP_TRC_ERR, "fber_select: returning %d\n", -1);
        return -1;
    }
    unsigned long bits[kSelectSetBytes / sizeof(unsigned long)];
    struct timeval tv = {};
    struct timeval *tvp = nullptr;
    if (timeout != nullptr) {
        tv = *timeout;
        tvp = &tv;
    }
    int rc;
    do {
        // select() leaves the set undefined on failure; rebuild it each time.
        std::memset(bits, 0, sizeof bits);
        bits[static_cast<std::size_t>(sd) / kWordBits] |= 1UL << (static_cast<std::size_t>(sd) % kWordBits);
        // A signal must not end the connection; Linux leaves the remaining
        // time in tv, so the wait continues where it stopped.
        rc = select(sd + 1, reinterpret_cast<fd_set *>(bits), nullptr, nullptr, tvp);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) LDAP_TRACE(LDAP_TRC_ERR, "fber_select: returning %d\n", rc);
    return rc;
}

// ---- Writing ----------------------------------------------------------------

namespace {

long plain_socket_write(Sockbuf *sb, const char *buf, std::size_t len) {
    const std::size_t piece = len < LBER_WRITE_PIECE ? len : LBER_WRITE_PIECE;
    ssize_t w = send(sb->sb_sd, buf, piece, MSG_NOSIGNAL);
    if (w < 0) {
        int e = errno;
        if (is_would_block(e)) {
            LDAP_TRACE(LDAP_TRC_BER, "BerWrite_nb() errno=%d\n", e);
            return LBER_WRITE_WOULD_BLOCK;
        }
        LDAP_TRACE(LDAP_TRC_ERR, "BerWrite_nb() errno=%d\n", e);
        return -1;
    }
    return static_cast<long>(w);
}

bool plain_socket_pending(Sockbuf *sb) { return read_ahead_held(sb) > 0; }

}  // namespace

const SockbufIO fber_plain_io = {plain_socket_read, plain_socket_write, plain_socket_pending};

long BerWrite_nb(Sockbuf *sb, const char *buf, std::size_t len) {
    if (sb == nullptr || (buf == nullptr && len != 0)) return -1;
    if (sb->sb_io != nullptr) return sb->sb_io->write(sb, buf, len);
    return plain_socket_write(sb, buf, len);
}

int fber_flush_nb(Sockbuf *sb, BerElement *ber) {
    if (sb == nullptr || ber == nullptr) return -1;
    if (ber->ber_rwptr == nullptr) ber->ber_rwptr = ber->ber_buf;
    if (ber->ber_rwptr < ber->ber_buf || ber->ber_rwptr > ber->ber_ptr) return -1;
    std::size_t count = static_cast<std::size_t>(ber->ber_ptr - ber->ber_rwptr);

    if (ldap_trace_level_on(LDAP_TRC_BER)) {
        ldap_trace_print(LDAP_TRC_BER, "fber_flush_nb: %ld bytes to sd=%d%s\n", static_cast<long>(count), sb->sb_sd,
                         ber->ber_rwptr != ber->ber_buf ? " (re-flush)" : "");
        ldap_trace_print(LDAP_TRC_BER, "fber_dump_with_fd: buf=%p ptr=%p end=%p sd=%d\n",
                         static_cast<void *>(ber->ber_buf), static_cast<void *>(ber->ber_ptr),
                         static_cast<void *>(ber->ber_end), sb->sb_sd);
        ldap_trace_print(LDAP_TRC_BER, "          current len=%ld, contents:\n", static_cast<long>(count));
        dump_masked(ber->ber_buf, ber->ber_rwptr, count);
    }

    while (ber->ber_rwptr < ber->ber_ptr) {
        long n = BerWrite_nb(sb, ber->ber_rwptr, static_cast<std::size_t>(ber->ber_ptr - ber->ber_rwptr));
        if (n < 0) return n == LBER_WRITE_WOULD_BLOCK ? LBER_WRITE_WOULD_BLOCK : -1;
        if (n == 0) {
            // No progress for a non-empty write: neither sent nor worth a retry.
            LDAP_TRACE(LDAP_TRC_ERR, "fber_flush_nb: write of %ld bytes wrote nothing\n",
                       static_cast<long>(ber->ber_ptr - ber->ber_rwptr));
            return -1;
        }
        ber->ber_rwptr += n;
    }
    return 0;
}
