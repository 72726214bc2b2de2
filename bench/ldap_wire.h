// Just enough LDAP wire format for the benchmark's own programs: a BER
// writer for pre-encoded responses and requests, and a bounded reader that
// frames incoming LDAPMessages and picks out message id, operation and
// search scope.  Independent of the library under test on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wire {

inline void put_length(std::string &out, size_t len) {
    if (len < 0x80) {
        out += static_cast<char>(len);
        return;
    }
    int n = len > 0xFFFFFF ? 4 : len > 0xFFFF ? 3 : len > 0xFF ? 2 : 1;
    out += static_cast<char>(0x80 | n);
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xFF);
}

inline std::string tlv(uint8_t tag, const std::string &content) {
    std::string out(1, static_cast<char>(tag));
    put_length(out, content.size());
    out += content;
    return out;
}

// Minimal two's-complement INTEGER / ENUMERATED contents.
inline std::string int_contents(int32_t v) {
    std::string bytes;
    for (int i = 3; i >= 0; --i) bytes += static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
    size_t skip = 0;
    while (skip < 3) {
        auto b0 = static_cast<uint8_t>(bytes[skip]), b1 = static_cast<uint8_t>(bytes[skip + 1]);
        if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80)))
            ++skip;
        else
            break;
    }
    return bytes.substr(skip);
}

inline std::string integer(int32_t v, uint8_t tag = 0x02) { return tlv(tag, int_contents(v)); }
inline std::string octets(const std::string &s, uint8_t tag = 0x04) { return tlv(tag, s); }

// LDAPMessage envelope around an already encoded protocolOp.
inline std::string envelope(int32_t msgid, const std::string &op) { return tlv(0x30, integer(msgid) + op); }

// LDAPResult contents with code 0 and empty matched DN and message.
inline std::string success_result(uint8_t op_tag) { return tlv(op_tag, integer(0, 0x0A) + octets("") + octets("")); }

inline std::string search_request(int32_t msgid, const std::string &base, int scope) {
    std::string filter = tlv(0x87, "objectClass");  // present filter
    std::string body = octets(base) + integer(scope, 0x0A) + integer(0, 0x0A) + integer(0) + integer(0) +
                       tlv(0x01, std::string(1, '\0')) + filter + tlv(0x30, "");
    return envelope(msgid, tlv(0x63, body));
}

enum class Frame { kComplete, kNeedMore, kMalformed };

// Reads one tag and definite length at p[*off] within n bytes.  Length forms
// of up to four octets; lengths above `limit` are refused.
inline Frame read_header(const uint8_t *p, size_t n, size_t *off, uint8_t *tag, size_t *len, size_t limit = 1u << 24) {
    size_t i = *off;
    if (i >= n) return Frame::kNeedMore;
    *tag = p[i++];
    if ((*tag & 0x1F) == 0x1F) return Frame::kMalformed;  // multi-byte tags never occur in requests here
    if (i >= n) return Frame::kNeedMore;
    uint8_t first = p[i++];
    size_t l = first;
    if (first & 0x80) {
        int k = first & 0x7F;
        if (k == 0 || k > 4) return Frame::kMalformed;
        if (n - i < static_cast<size_t>(k)) return Frame::kNeedMore;
        l = 0;
        for (int j = 0; j < k; ++j) l = (l << 8) | p[i++];
    }
    if (l > limit) return Frame::kMalformed;
    *off = i;
    *len = l;
    return Frame::kComplete;
}

struct Request {
    size_t size = 0;  // bytes of the whole LDAPMessage
    int32_t msgid = 0;
    uint8_t op = 0;  // protocolOp tag
    int scope = -1;  // search scope, -1 for other operations
};

// Frames the LDAPMessage at the front of p[0..n): kNeedMore until it is
// complete, kMalformed when it cannot be an LDAPMessage.
inline Frame parse_request(const uint8_t *p, size_t n, Request *req) {
    size_t off = 0, len = 0;
    uint8_t tag = 0;
    Frame f = read_header(p, n, &off, &tag, &len);
    if (f != Frame::kComplete) return f;
    if (tag != 0x30) return Frame::kMalformed;
    if (n - off < len) return Frame::kNeedMore;
    const size_t end = off + len;
    req->size = end;
    // From here on the message is complete: anything short is malformed.
    size_t ilen = 0;
    if (read_header(p, end, &off, &tag, &ilen) != Frame::kComplete || tag != 0x02 || ilen == 0 || ilen > 4 ||
        end - off < ilen)
        return Frame::kMalformed;
    uint32_t id = (p[off] & 0x80) ? 0xFFFFFFFFu : 0;
    for (size_t j = 0; j < ilen; ++j) id = (id << 8) | p[off + j];
    req->msgid = static_cast<int32_t>(id);
    off += ilen;
    size_t oplen = 0;
    if (read_header(p, end, &off, &req->op, &oplen) != Frame::kComplete || end - off < oplen) return Frame::kMalformed;
    req->scope = -1;
    if (req->op == 0x63) {
        const size_t opend = off + oplen;
        size_t blen = 0, slen = 0;
        if (read_header(p, opend, &off, &tag, &blen) != Frame::kComplete || tag != 0x04 || opend - off < blen)
            return Frame::kMalformed;
        off += blen;
        if (read_header(p, opend, &off, &tag, &slen) != Frame::kComplete || tag != 0x0A || slen != 1 || opend - off < 1)
            return Frame::kMalformed;
        req->scope = p[off];
    }
    return Frame::kComplete;
}

}  // namespace wire
