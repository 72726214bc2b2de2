// The small DNS client of server location: the system's resolver settings,
// one question at a time to one name server over UDP or TCP, and the
// answers turned into server records (SRV, TXT lists, CNAME) or into a
// server's LDAP attributes (TXT).  The host's resolver library only turns a
// name server's name into a socket address.
//
// Responses are accepted only from the queried address and port, with the
// id of the last question and that question echoed.  Ids start at a random
// value per location call, and UDP source ports come from binding to port 0,
// so an off-path sender cannot easily forge an answer.
#include "ldap_dns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ber_alloc.h"
#include "ldap_lock.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

namespace {

// fgets takes at most 255 bytes into a buffer of this size, so a longer line of the resolver file
// comes back in pieces and the later pieces are matched like lines of their own.
constexpr std::size_t RESOLV_LINE = 256;
constexpr std::size_t HOSTNAME_LEN = 256;
// The classic limit for DNS over UDP. recvfrom cuts a longer datagram to this length, and the
// parser then sees just the first 512 bytes.
constexpr std::size_t UDP_MSG = 512;
// Six 16-bit fields: id, flags, and the counts of questions, answers, authority records and
// additional records.
constexpr std::size_t HEADER_LEN = 12;
constexpr std::size_t MAX_NAME_WIRE = 255;  // a name's encoded length, length bytes included
constexpr int MAX_POINTERS = 127;           // more jumps than a legal name can need
constexpr std::uint16_t FLAG_RD = 0x0100;
constexpr std::uint16_t FLAG_TC = 0x0200;
constexpr std::uint16_t CLASS_IN = 1;

// ---- Test seams -------------------------------------------------------

constexpr std::size_t SEAM_PATH = 4096;
// An empty string in one of these buffers means the path is not overridden, and the path functions
// below then return their default.
char g_resolv_conf[SEAM_PATH];
char g_server_info[SEAM_PATH];
char g_user_info[SEAM_PATH];
std::atomic<int> g_dns_port{0};

// Sets one path override; null clears it, so the default path applies again. A value longer than
// 4095 bytes is cut.
void set_seam(char *dst, const char *value) {
    if (value == nullptr) {
        dst[0] = '\0';
        return;
    }
    // strncpy writes no terminator when the value fills the whole length, so the last byte is set
    // by hand.
    strncpy(dst, value, SEAM_PATH - 1);
    dst[SEAM_PATH - 1] = '\0';
}

// ---- Small list helpers -----------------------------------------------

// Appends a copy of the first len bytes of s to a null-terminated list.
int list_add(char ***list, const char *s, std::size_t len) {
    // The list carries no count, so its length is found by walking to the null entry. A null list
    // counts as empty.
    std::size_t n = 0;
    if (*list != nullptr)
        while ((*list)[n] != nullptr) ++n;
    // One slot for the new string and one for the closing null: a list of two strings grows to
    // four pointers.
    auto **grown = static_cast<char **>(ldap_realloc(*list, (n + 2) * sizeof(char *)));
    if (grown == nullptr) return LDAP_NO_MEMORY;
    *list = grown;
    // If this copy fails, the slot holds null and simply ends the list where it ended before. The
    // list therefore stays valid and the caller can still pass it to list_free.
    grown[n] = ldap_strndup(s, len);
    grown[n + 1] = nullptr;
    return grown[n] != nullptr ? 0 : LDAP_NO_MEMORY;
}

void list_free(char **list) {
    if (list == nullptr) return;
    for (char **p = list; *p != nullptr; ++p) free(*p);
    free(list);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Removes one final newline. The last line of a file may lack one and is then left as it is.
void drop_newline(char *s) {
    std::size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n') s[n - 1] = '\0';
}

// ---- Time-outs --------------------------------------------------------

long long now_ms() {
    struct timespec ts;
    // The monotonic clock does not jump when the system time is set, so a deadline computed from
    // it keeps its length.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until sd is ready for `events` or the deadline passes (deadline < 0:
// no limit).  Returns >0 ready, 0 timed out, <0 error.  poll has no limit on
// descriptor numbers.
int wait_ready(int sd, short events, long long deadline) {
    for (;;) {
        // -1 makes poll wait without limit, which is what a negative deadline asks for.
        int ms = -1;
        if (deadline >= 0) {
            long long left = deadline - now_ms();
            // A deadline already passed gives 0, so poll still looks once and data that has
            // arrived is reported as ready. Longer waits are capped at the largest int that poll
            // accepts.
            ms = left <= 0 ? 0 : static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
        }
        struct pollfd pfd {
            sd, events, 0
        };
        int rc = poll(&pfd, 1, ms);
        // A signal restarts the wait. The remaining time is computed again from the fixed
        // deadline, so repeated signals cannot stretch it.
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

// Changes just the O_NONBLOCK bit and keeps the other status flags. When the flags cannot be read,
// the socket stays as it was.
void set_blocking(int sd, bool blocking) {
    int flags = fcntl(sd, F_GETFL, 0);
    if (flags < 0) return;
    fcntl(sd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// ---- Message buffer ---------------------------------------------------

int reserve(LDAPDnsContext *ctx, std::size_t size) {
    // The buffer never shrinks and is reused for queries and responses. The null test matters for
    // size 0, where the capacity alone would suggest that a buffer exists.
    if (ctx->msg_cap >= size && ctx->msg != nullptr) return 0;
    // At least one byte is requested, so that a null result can mean nothing but lack of memory.
    // On failure the old buffer and its capacity stay in the context.
    auto *grown = static_cast<unsigned char *>(ldap_realloc(ctx->msg, size > 0 ? size : 1));
    if (grown == nullptr) return LDAP_NO_MEMORY;
    ctx->msg = grown;
    ctx->msg_cap = size;
    return 0;
}

// Writes in network byte order at pos and moves on, so 0x0100 becomes the bytes 01 00. The limit
// is msg_len, not the capacity: a writer must set msg_len to the full message length before the
// first call.
int put16(LDAPDnsContext *ctx, std::uint16_t v) {
    if (ctx->pos + 2 > ctx->msg_len) return LDAP_DNS_INVALID_DATA;
    ctx->msg[ctx->pos++] = static_cast<unsigned char>(v >> 8);
    ctx->msg[ctx->pos++] = static_cast<unsigned char>(v);
    return 0;
}

// Reads a 16-bit number in network byte order. If fewer than two bytes are left, neither pos nor
// the output changes.
int get16(LDAPDnsContext *ctx, std::uint16_t *v) {
    if (ctx->pos + 2 > ctx->msg_len) return LDAP_DNS_INVALID_DATA;
    *v = static_cast<std::uint16_t>((ctx->msg[ctx->pos] << 8) | ctx->msg[ctx->pos + 1]);
    ctx->pos += 2;
    return 0;
}

// Passes over n bytes without looking at them; a step beyond the message is refused and leaves pos
// in place.
int skip(LDAPDnsContext *ctx, std::size_t n) {
    if (ctx->pos + n > ctx->msg_len) return LDAP_DNS_INVALID_DATA;
    ctx->pos += n;
    return 0;
}

// Encodes a dotted name as labels.  A trailing dot ends the name like the
// end of the text.  Empty or over-long labels and names over 255 bytes are
// refused: they cannot be asked for.  Returns the encoded length or -1.
long encode_name(const char *name, unsigned char *out, std::size_t room) {
    std::size_t n = 0;
    const char *p = name;
    while (*p != '\0') {
        const char *dot = strchr(p, '.');
        std::size_t len = dot != nullptr ? static_cast<std::size_t>(dot - p) : strlen(p);
        // Besides the label and its length byte, the test keeps one byte free for the closing
        // zero. 63 is the longest label, because the two top bits of a length byte mark
        // compression pointers in DNS messages.
        if (len == 0 || len > 63 || n + 1 + len + 1 > room) return -1;
        out[n++] = static_cast<unsigned char>(len);
        memcpy(out + n, p, len);
        n += len;
        p += len;
        if (*p == '.') ++p;
    }
    // Matters for a name without labels; the loop has already kept this byte free for others. An
    // empty text thus encodes as the single zero byte of the root name.
    if (n + 1 > room) return -1;
    out[n++] = 0;
    return static_cast<long>(n);
}

// Reads one character-string that must lie before `end`.
int read_string(LDAPDnsContext *ctx, std::size_t end, char **out) {
    // The string is one length byte followed by that many bytes, so at least the length byte must
    // lie before the end of the record data.
    if (ctx->pos >= end) return LDAP_DNS_INVALID_DATA;
    std::size_t len = ctx->msg[ctx->pos];
    // The end passed in must not exceed msg_len; ldapdns_parse_answers checks that before it
    // computes it. The position moves on after a successful copy and stays put on failure.
    if (ctx->pos + 1 + len > end) return LDAP_DNS_INVALID_DATA;
    *out = ldap_strndup(reinterpret_cast<const char *>(ctx->msg + ctx->pos + 1), len);
    if (*out == nullptr) return LDAP_NO_MEMORY;
    ctx->pos += 1 + len;
    return 0;
}

int replace(char **field, const char *value) {
    // The copy is made before the old text is freed, so on lack of memory the field keeps its
    // value. A null value clears the field.
    char *copy = value != nullptr ? ldap_strdup(value) : nullptr;
    if (value != nullptr && copy == nullptr) return LDAP_NO_MEMORY;
    free(*field);
    *field = copy;
    return 0;
}

// A new record found under the current service label and domain.
LDAPServerInfo *found_record(LDAPDnsContext *ctx) {
    LDAPServerInfo *rec = ldap_server_info_new();
    if (rec == nullptr) return nullptr;
    // The record gets its own copies, so it stays valid when the context moves on to another label
    // or domain. A null label or domain leaves the field null.
    if (replace(&rec->service, ctx->service_label) != 0 || replace(&rec->domain, ctx->domain) != 0) {
        ldap_server_info_free(rec);
        return nullptr;
    }
    return rec;
}

// Text that does not start with a number gives 0, since strtoul reports no digits as zero.
std::uint16_t number16(const char *s) { return static_cast<std::uint16_t>(strtoul(s, nullptr, 10)); }

// A TXT record that names one server: priority, weight, port and host, in
// one string of blank-separated words or in four strings.
int parse_txt_entry(LDAPDnsContext *ctx, std::size_t end) {
    char *strings[4] = {};
    int count = 0;
    int rc = 0;
    char *first = nullptr;
    // Reads at most four strings. Whatever follows in the record data is ignored, because the
    // caller moves pos to the end of the record afterwards.
    while (ctx->pos < end && count < 4) {
        char *s = nullptr;
        if ((rc = read_string(ctx, end, &s)) != 0) break;
        if (count == 0) first = s;
        strings[count++] = s;
    }
    char *words[4] = {};
    bool complete = false;
    if (rc == 0 && count == 1) {
        // One string: its first four blank-separated words.
        int w = 0;
        char *save = nullptr;
        // strtok_r cuts the string in place, so the words point into strings[0] and must not be
        // freed themselves or used after it is. For "0 5 389 ldap1" the words are "0", "5", "389"
        // and "ldap1"; with fewer than four words no record is made.
        for (char *tok = strtok_r(first, " \t", &save); tok != nullptr && w < 4; tok = strtok_r(nullptr, " \t", &save))
            words[w++] = tok;
        complete = w == 4;
    } else if (rc == 0 && count == 4) {
        for (int i = 0; i < 4; ++i) words[i] = strings[i];
        complete = true;
    }
    if (complete) {
        LDAPServerInfo *rec = found_record(ctx);
        if (rec == nullptr) {
            rc = LDAP_NO_MEMORY;
        } else {
            rec->priority = number16(words[0]);
            rec->weight = number16(words[1]);
            rec->port = number16(words[2]);
            std::size_t hl = strlen(words[3]);
            // A trailing dot marks a full name, which is stored without the dot. Any other name is
            // taken as relative to the current domain: "ldap1" under "example.com" becomes
            // "ldap1.example.com".
            if (hl > 0 && words[3][hl - 1] == '.') {
                rec->host = ldap_strndup(words[3], hl - 1);
            } else {
                const char *dom = ctx->domain != nullptr ? ctx->domain : "";
                // Host, dot, domain and the terminating zero: 5 + 1 + 11 + 1 = 18 bytes for
                // "ldap1" and "example.com".
                std::size_t need = hl + 1 + strlen(dom) + 1;
                rec->host = static_cast<char *>(ldap_malloc(need));
                if (rec->host != nullptr) snprintf(rec->host, need, "%s.%s", words[3], dom);
            }
            if (rec->host == nullptr) {
                ldap_server_info_free(rec);
                rc = LDAP_NO_MEMORY;
            } else {
                LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: TXT record found: %d %d %d %s\n", rec->priority, rec->weight,
                           rec->port, rec->host);
                // From here the record belongs to the context's current list, so it is not freed
                // on this path.
                ldapdns_insert_by_priority(ctx, rec);
            }
        }
    }
    // Runs on success and failure alike. The words are pointers into these strings, which is why
    // they are freed only after the record holds its own values.
    for (int i = 0; i < count; ++i) free(strings[i]);
    return rc;
}

// TXT strings "key:value" as attributes of a known server.
int parse_txt_attributes(LDAPDnsContext *ctx, LDAPServerInfo *rec, std::size_t end) {
    while (ctx->pos < end) {
        char *s = nullptr;
        int rc = read_string(ctx, end, &s);
        if (rc != 0) return rc;
        char *colon = strchr(s, ':');
        if (colon != nullptr) {
            *colon = '\0';
            char *value = colon + 1;
            while (is_blank(*value)) ++value;
            // Keys are compared with exact letter case, while the values of "ldaptype" ignore it.
            // An unknown key, or an unknown "ldaptype" value, leaves the record as it is.
            if (strcmp(s, "service") == 0) {
                rc = ldapdns_read_service_url(rec, value);
            } else if (strcmp(s, "ldaptype") == 0) {
                if (strcasecmp(value, "replica") == 0)
                    rec->replica = 2;
                else if (strcasecmp(value, "master") == 0)
                    rec->replica = 1;
            } else if (strcmp(s, "ldapvendor") == 0) {
                // An empty value does not erase a vendor that an earlier string has set.
                if (*value != '\0') rc = replace(&rec->vendor, value);
            } else if (strcmp(s, "ldapinfo") == 0) {
                if (*value != '\0') rc = replace(&rec->info, value);
            }
        }
        // The value points into s, so the string is freed after the handlers above have copied
        // what they keep.
        free(s);
        if (rc != 0) return rc;
    }
    return 0;
}

// Skips one question of a response; with `check`, the question must be the
// one last sent.  Returns 0, LDAPDNS_NOT_OURS or a read error.
int read_question(LDAPDnsContext *ctx, bool check) {
    char *name = nullptr;
    // The name must be read even when it is not compared, since its length is known only by
    // walking it. On success pos stands at the type field.
    int rc = ldapdns_read_name(ctx, &name);
    if (rc != 0) return rc;
    std::uint16_t type = 0, cls = 0;
    if ((rc = get16(ctx, &type)) == 0) rc = get16(ctx, &cls);
    if (rc == 0 && check) {
        const char *asked = ctx->asked_name != nullptr ? ctx->asked_name : "";
        // Names compare without regard to letter case, as DNS requires. The asked name is stored
        // without a trailing dot, and ldapdns_read_name gives none either, so the two texts match
        // directly.
        if (type != ctx->asked_type || cls != CLASS_IN || strcasecmp(name, asked) != 0) rc = LDAPDNS_NOT_OURS;
    }
    free(name);
    return rc;
}

// Compares family, port and address one by one instead of the raw bytes, because a socket address
// also has fields and padding that may differ for the same peer. An address of another family, or
// one shorter than its structure, does not match.
bool same_sender(const LDAPDnsContext *ctx, const struct sockaddr_storage *from, socklen_t len) {
    const auto *want = &ctx->server_addr;
    if (from->ss_family != want->ss_family) return false;
    if (from->ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(from);
        const auto *b = reinterpret_cast<const sockaddr_in *>(want);
        return len >= static_cast<socklen_t>(sizeof *a) && a->sin_port == b->sin_port &&
               a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (from->ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(from);
        const auto *b = reinterpret_cast<const sockaddr_in6 *>(want);
        return len >= static_cast<socklen_t>(sizeof *a) && a->sin6_port == b->sin6_port &&
               memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

// Reads exactly n bytes from a stream socket before the deadline.  Returns
// the count read (short at end of stream), or -1 (errno) / -2 (time-out).
long read_stream(int sd, unsigned char *buf, std::size_t n, long long deadline) {
    std::size_t got = 0;
    // TCP may deliver a message in any number of pieces, so reading goes on until n bytes have
    // arrived. The deadline covers the whole read, not a single piece.
    while (got < n) {
        int ready = wait_ready(sd, POLLIN, deadline);
        if (ready == 0) return -2;
        if (ready < 0) return -1;
        ssize_t r = recv(sd, buf + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // The peer has closed the stream; the short count tells the caller how much of the message
        // arrived.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

// Traces a failed read_stream (-1 or -2): 91.
int stream_failure(long r) {
    if (r == -2)
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: connection has timed out\n");
    else
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: error receiving response: rc = %d\n", errno);
    return LDAP_CONNECT_ERROR;
}

// Receives one message into the buffer: 0, or 90/91.
int receive_one(LDAPDnsContext *ctx, long long deadline) {
    // The old message is dropped first, so after a failure the parser finds an empty message and
    // not the previous response.
    ctx->pos = 0;
    ctx->msg_len = 0;
    if (ctx->sock_type == SOCK_DGRAM) {
        if (reserve(ctx, UDP_MSG) != 0) return LDAP_NO_MEMORY;
        for (;;) {
            int ready = wait_ready(ctx->sd, POLLIN, deadline);
            if (ready == 0) {
                LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: connection has timed out\n");
                return LDAP_CONNECT_ERROR;
            }
            // The socket is not connected, so datagrams from other hosts can reach it too. The
            // sender's address is recorded here to tell them apart.
            struct sockaddr_storage from;
            socklen_t flen = sizeof from;
            ssize_t r =
                ready < 0 ? -1 : recvfrom(ctx->sd, ctx->msg, UDP_MSG, 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: error receiving response: rc = %d\n", errno);
                return LDAP_CONNECT_ERROR;
            }
            if (!same_sender(ctx, &from, flen)) {
                LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: discarding a datagram from another sender\n");
                // The deadline stays the same, so discarded datagrams do not lengthen the wait.
                continue;
            }
            ctx->msg_len = static_cast<std::size_t>(r);
            return 0;
        }
    }
    unsigned char lenbuf[2];
    long r = read_stream(ctx->sd, lenbuf, 2, deadline);
    if (r < 0) return stream_failure(r);
    if (r < 2) return 0;  // no length: an empty message, which fails as invalid data
    // Over TCP a two-byte length in network byte order precedes the message: the bytes 01 2C
    // announce 300 bytes.
    std::size_t len = static_cast<std::size_t>((lenbuf[0] << 8) | lenbuf[1]);
    if (reserve(ctx, len) != 0) return LDAP_NO_MEMORY;
    r = read_stream(ctx->sd, ctx->msg, len, deadline);
    if (r < 0) return stream_failure(r);
    // If the stream ended early, the length is what really arrived. The parser then runs into the
    // end of the data instead of reading leftover bytes in the buffer.
    ctx->msg_len = static_cast<std::size_t>(r);
    return 0;
}

}  // namespace

// ---- Test seams ---------------------------------------------------------

void ldapdns_set_test_paths(const char *resolv_conf, const char *server_info_file, const char *user_info_file) {
    set_seam(g_resolv_conf, resolv_conf);
    set_seam(g_server_info, server_info_file);
    set_seam(g_user_info, user_info_file);
}

// Zero stands for no override, so a port outside 1 to 65535 brings back the default.
void ldapdns_set_test_port(int port) { g_dns_port.store(port > 0 && port <= 65535 ? port : 0); }

const char *ldapdns_resolv_conf_path() { return g_resolv_conf[0] != '\0' ? g_resolv_conf : "/etc/resolv.conf"; }
const char *ldapdns_server_info_path() {
    return g_server_info[0] != '\0' ? g_server_info : "/etc/ldap_server_info.conf";
}
// There is no default path here: callers get null unless an override is set.
const char *ldapdns_user_info_path() { return g_user_info[0] != '\0' ? g_user_info : nullptr; }
int ldapdns_port() {
    int p = g_dns_port.load();
    return p != 0 ? p : 53;
}

// ---- Server records -------------------------------------------------------

LDAPServerInfo *ldap_server_info_new() { return static_cast<LDAPServerInfo *>(ldap_calloc(1, sizeof(LDAPServerInfo))); }

// Frees one record with its strings and leaves its neighbours alone. A record that is still in a
// list must be unlinked first, or the neighbours keep pointers to freed memory.
void ldap_server_info_free(LDAPServerInfo *info) {
    if (info == nullptr) return;
    free(info->host);
    free(info->suffix);
    free(info->service);
    free(info->domain);
    free(info->vendor);
    free(info->info);
    free(info);
}

void ldap_server_free_list(LDAPServerInfo *list) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_free_list(%p)\n", static_cast<void *>(list));
    while (list != nullptr) {
        // The link is read before the record that holds it is freed. The walk goes forward only,
        // so the call must be given the head for the whole list to be released.
        LDAPServerInfo *next = list->next;
        ldap_server_info_free(list);
        list = next;
    }
}

// Returns a copy with its own strings that belongs to no list, or null when memory runs out. The
// source must not be null.
LDAPServerInfo *ldap_server_info_copy(const LDAPServerInfo *info) {
    LDAPServerInfo *c = ldap_server_info_new();
    if (c == nullptr) return nullptr;
    *c = *info;
    // The structure copy also took over the links, which would tie the copy to the source's
    // neighbours.
    c->prev = c->next = nullptr;
    // After the structure copy these fields still point to the source's strings, and the loop
    // replaces them one after another. Any new string field of the record must be added here, or
    // copy and source would share it and both free it.
    char **fields[] = {&c->host, &c->suffix, &c->service, &c->domain, &c->vendor, &c->info};
    bool failed = false;
    for (char **f : fields) {
        if (*f == nullptr) continue;
        if (failed) {
            *f = nullptr;
            continue;
        }
        *f = ldap_strdup(*f);
        failed = *f == nullptr;
    }
    if (failed) {
        ldap_server_info_free(c);
        return nullptr;
    }
    return c;
}

// Links the tail behind the last record. The tail may itself head a chain, as its next link is
// left alone. A null tail changes nothing.
void ldap_server_list_append(LDAPServerInfo **head, LDAPServerInfo *tail) {
    if (tail == nullptr) return;
    if (*head == nullptr) {
        *head = tail;
        tail->prev = nullptr;
        return;
    }
    LDAPServerInfo *last = *head;
    while (last->next != nullptr) last = last->next;
    last->next = tail;
    tail->prev = last;
}

// Takes a record out without freeing it; the caller owns it afterwards. The record must be in the
// list of this head, since a record without a predecessor is taken to be the first.
void ldap_server_list_unlink(LDAPServerInfo **head, LDAPServerInfo *info) {
    if (info->prev != nullptr)
        info->prev->next = info->next;
    else
        *head = info->next;
    if (info->next != nullptr) info->next->prev = info->prev;
    info->prev = info->next = nullptr;
}

// ---- Context --------------------------------------------------------------

void ldapdns_ctx_init(LDAPDnsContext *ctx) {
    memset(ctx, 0, sizeof *ctx);
    // Zero is a valid descriptor, so the closed state needs its own value; without it
    // ldapdns_close would close descriptor 0.
    ctx->sd = -1;
    std::uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        // No random source: at least not a constant.
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        id = static_cast<std::uint16_t>(ts.tv_nsec ^ (ts.tv_nsec >> 16) ^ getpid());
    }
    ctx->next_id = id;
}

// Frees what the context holds but not the context itself. Pointers are reset afterwards, so a
// second call finds nothing left to free.
void ldapdns_ctx_free(LDAPDnsContext *ctx) {
    ldapdns_close(ctx);
    free(ctx->service_label);
    free(ctx->protocol_label);
    free(ctx->query_name);
    free(ctx->msg);
    free(ctx->asked_name);
    // The lists may belong to the caller; they are freed only when ldapdns_read_system_config
    // built them.
    if (ctx->own_domains) list_free(ctx->domains);
    if (ctx->own_name_servers) list_free(ctx->name_servers);
    ldap_server_free_list(ctx->current);
    ldap_server_free_list(ctx->file_records);
    ldap_server_free_list(ctx->result);
    ctx->service_label = ctx->protocol_label = ctx->query_name = ctx->asked_name = nullptr;
    ctx->msg = nullptr;
    ctx->msg_cap = ctx->msg_len = ctx->pos = 0;
    ctx->domains = ctx->name_servers = nullptr;
    ctx->current = ctx->file_records = ctx->result = nullptr;
}

// ---- System configuration -------------------------------------------------

int ldapdns_read_system_config(LDAPDnsContext *ctx) {
    // A list given by the caller wins over the system's settings. A null list and a list without
    // entries both count as not given.
    bool want_domain = ctx->domains == nullptr || ctx->domains[0] == nullptr;
    // Name servers are not looked for when the location source is a file, so a missing resolver
    // file is no error in that case.
    bool want_servers =
        (ctx->name_servers == nullptr || ctx->name_servers[0] == nullptr) && ctx->source != LDAP_LOCATE_SOURCE_FILE;
    char **domains = nullptr;
    char **servers = nullptr;
    int rc = 0;

    if (want_domain) {
        // The environment variable comes before the resolver file. Its whole text becomes one
        // domain and is not split at blanks.
        char *local = ldap_getenv("LOCALDOMAIN");
        if (local != nullptr) {
            rc = list_add(&domains, local, strlen(local));
            free(local);
            if (rc != 0) return rc;
            want_domain = false;
        }
    }

    if (want_domain || want_servers) {
        const char *path = ldapdns_resolv_conf_path();
        FILE *f = fopen(path, "re");
        if (f == nullptr) {
            // When only the domain is wanted, an unreadable file is no failure: the host name is
            // tried further down.
            if (want_servers) {
                LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Can't open /etc/resolv.conf: rc = %d\n", errno);
                rc = LDAP_DNS_RESOLVE_ERROR;
            }
        } else {
            char line[RESOLV_LINE];
            while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
                // Name servers add up in file order, whereas each "domain" or "search" line
                // replaces the domains found before it, so the last such line counts.
                if (want_servers && strncmp(line, "nameserver", 10) == 0) {
                    char *p = line + 10;
                    while (is_blank(*p)) ++p;
                    drop_newline(p);
                    rc = list_add(&servers, p, strlen(p));
                } else if (want_domain && strncmp(line, "domain", 6) == 0) {
                    list_free(domains);
                    domains = nullptr;
                    char *p = line + 6;
                    while (is_blank(*p)) ++p;
                    drop_newline(p);
                    rc = list_add(&domains, p, strlen(p));
                } else if (want_domain && strncmp(line, "search", 6) == 0) {
                    list_free(domains);
                    domains = nullptr;
                    // The newline must go before the split, because it is not a blank and would
                    // otherwise end up in the last domain.
                    drop_newline(line);
                    char *p = line + 6;
                    while (rc == 0 && *p != '\0') {
                        while (is_blank(*p)) ++p;
                        char *start = p;
                        while (*p != '\0' && !is_blank(*p)) ++p;
                        // Blanks at the end of the line leave an empty word, which is not added.
                        // "search a.com b.com" gives the two domains "a.com" and "b.com".
                        if (p > start) rc = list_add(&domains, start, static_cast<std::size_t>(p - start));
                    }
                }
            }
            fclose(f);
            if (rc == 0 && want_servers && servers == nullptr) rc = LDAP_DNS_RESOLVE_ERROR;
        }
        if (domains != nullptr) want_domain = false;
    }

    if (rc == 0 && want_domain) {
        // The array has one byte more than gethostname may fill and starts out zeroed, so the text
        // is terminated even if the name was cut.
        char host[HOSTNAME_LEN + 1] = {};
        const char *dot = nullptr;
        if (gethostname(host, HOSTNAME_LEN) == 0) dot = strchr(host, '.');
        // The domain is what follows the first dot: "ldap1.example.com" gives "example.com". A
        // name without a dot, or with nothing after it, supplies no domain and the call fails.
        if (dot == nullptr || dot[1] == '\0')
            rc = LDAP_DNS_RESOLVE_ERROR;
        else
            rc = list_add(&domains, dot + 1, strlen(dot + 1));
    }

    // The context is changed only past this point, so a failure here leaves its lists as they
    // were.
    if (rc != 0) {
        list_free(domains);
        list_free(servers);
        return rc;
    }
    if (domains != nullptr) {
        // The list being replaced may be an empty one from the caller, which must not be freed.
        if (ctx->own_domains) list_free(ctx->domains);
        ctx->domains = domains;
        ctx->own_domains = true;
    }
    if (servers != nullptr) {
        if (ctx->own_name_servers) list_free(ctx->name_servers);
        ctx->name_servers = servers;
        ctx->own_name_servers = true;
    }
    return 0;
}

// ---- Transport ------------------------------------------------------------

int ldapdns_open(LDAPDnsContext *ctx, const char *name_server, int transport) {
    ldapdns_close(ctx);  // one transport at a time
    bool udp = transport == LDAPDNS_TRANSPORT_UDP;
    ctx->sock_type = udp ? SOCK_DGRAM : SOCK_STREAM;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: connecting to %s using %s\n", name_server, udp ? "UDP" : "TCP");

    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = ctx->sock_type;
    // The port is passed as digits, so no service table is searched. AI_ADDRCONFIG leaves out
    // address families that the host has no address for.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV | (udp ? AI_PASSIVE : 0);
    int port = ldapdns_port();
    char service[8];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo *res = nullptr;
    // The resolver may read the environment, which the library guards with this mutex.
    LDAP_SYSCALL_GUARD(guard);
    if (!guard.ok()) return LDAP_LOCAL_ERROR;
    int grc = getaddrinfo(name_server, service, &hints, &res);
    // Unlocking the mutex may change errno, which is needed for the trace when the resolver
    // reports EAI_SYSTEM.
    int saved = errno;
    guard.unlock();
    if (grc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: can't open socket: rc = %d\n", grc == EAI_SYSTEM ? saved : grc);
        return LDAP_LOCAL_ERROR;
    }
    const struct addrinfo *ai = res;
    while (ai != nullptr && ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ai = ai->ai_next;
    if (ai == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: no PF_INET or PF_INET6 addr configured\n");
        freeaddrinfo(res);
        return LDAP_LOCAL_ERROR;
    }
    int family = ai->ai_family;
    int sd = socket(family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sd < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: can't open socket: rc = %d\n", errno);
        freeaddrinfo(res);
        return LDAP_LOCAL_ERROR;
    }
    // The address outlives the resolver's list, which is freed below. It serves as the destination
    // of the query and as the sender that same_sender expects.
    memset(&ctx->server_addr, 0, sizeof ctx->server_addr);
    memcpy(&ctx->server_addr, ai->ai_addr, ai->ai_addrlen);
    ctx->server_len = ai->ai_addrlen;
    if (family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&ctx->server_addr)->sin_port = htons(static_cast<std::uint16_t>(port));
    else
        reinterpret_cast<sockaddr_in6 *>(&ctx->server_addr)->sin6_port = htons(static_cast<std::uint16_t>(port));
    freeaddrinfo(res);
    // The context owns the descriptor from here on, so the failure returns below need not close
    // it: the next ldapdns_open, ldapdns_close or ldapdns_ctx_free does.
    ctx->sd = sd;

    if (udp) {
        // Port 0: the system picks a fresh, unpredictable source port.
        struct sockaddr_storage any;
        memset(&any, 0, sizeof any);
        socklen_t alen;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&any);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            alen = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&any);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_any;
            alen = sizeof *a;
        }
        if (bind(sd, reinterpret_cast<sockaddr *>(&any), alen) != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: can't bind socket: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
        return 0;
    }

    // A blocking connect could wait far longer than the context's time-out. With no time-out set,
    // the socket blocks and the system's own limit applies.
    if (ctx->timeout > 0) set_blocking(sd, false);
    if (connect(sd, reinterpret_cast<sockaddr *>(&ctx->server_addr), ctx->server_len) != 0) {
        if (errno == EINPROGRESS && ctx->timeout > 0) {
            int ready = wait_ready(sd, POLLOUT, now_ms() + ctx->timeout * 1000LL);
            struct sockaddr_storage peer;
            socklen_t plen = sizeof peer;
            if (ready <= 0) {
                LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: connection has time out\n");
                return LDAP_CONNECT_ERROR;
            }
            // A socket also becomes writable when the connection has failed. Only a connected
            // socket has a peer name, so this call tells the two cases apart.
            if (getpeername(sd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0) {
                LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: can't get peer name: rc = %d\n", errno);
                return LDAP_CONNECT_ERROR;
            }
        } else {
            LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: can't connect to server: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
    }
    // Back to blocking mode, so that a send waits for buffer space instead of failing with EAGAIN.
    // Reads keep their time limit through wait_ready.
    set_blocking(sd, true);
    return 0;
}

// May be called on a context that is already closed. Setting -1 keeps a later call from closing a
// descriptor number that has been reused in the meantime.
void ldapdns_close(LDAPDnsContext *ctx) {
    if (ctx->sd >= 0) close(ctx->sd);
    ctx->sd = -1;
}

// ---- Questions and responses ----------------------------------------------

int ldapdns_send_query(LDAPDnsContext *ctx, int qtype, const char *name) {
    if (qtype != LDAPDNS_T_ANY && qtype != LDAPDNS_T_TXT) return LDAP_DNS_INVALID_DATA;
    // The name is encoded apart from the message, because its length decides how large the buffer
    // must be. "example.com" takes 1 + 7 + 1 + 3 + 1 = 13 bytes, which gives a query of 12 + 13 +
    // 4 = 29.
    unsigned char wire[MAX_NAME_WIRE];
    long wlen = encode_name(name, wire, sizeof wire);
    if (wlen < 0) return LDAP_DNS_INVALID_DATA;
    // Room for the TCP length in front, so one send carries the whole query.
    std::size_t qlen = HEADER_LEN + static_cast<std::size_t>(wlen) + 4;
    if (reserve(ctx, qlen + 2) != 0) return LDAP_NO_MEMORY;
    // Must be set before the first put16, which writes only within msg_len.
    ctx->msg_len = qlen + 2;
    ctx->pos = 0;
    // After this step next_id is one ahead of the id sent, which is why ldapdns_check_response
    // compares with next_id - 1.
    std::uint16_t id = ctx->next_id++;
    // The TCP length counts the query without these two bytes themselves. For UDP it is written as
    // well and passed over when sending.
    int rc = put16(ctx, static_cast<std::uint16_t>(qlen));
    if (rc == 0) rc = put16(ctx, id);
    if (rc == 0) rc = put16(ctx, FLAG_RD);
    // One question; the loop below sets the other three counts to zero.
    if (rc == 0) rc = put16(ctx, 1);
    for (int i = 0; i < 3 && rc == 0; ++i) rc = put16(ctx, 0);
    if (rc != 0) return rc;
    memcpy(ctx->msg + ctx->pos, wire, static_cast<std::size_t>(wlen));
    ctx->pos += static_cast<std::size_t>(wlen);
    if ((rc = put16(ctx, static_cast<std::uint16_t>(qtype))) != 0 || (rc = put16(ctx, CLASS_IN)) != 0) return rc;

    // The question a response must echo, without a trailing dot.
    std::size_t nl = strlen(name);
    // The wire form is the same with or without the dot, and names read back from a response carry
    // none.
    if (nl > 0 && name[nl - 1] == '.') --nl;
    free(ctx->asked_name);
    ctx->asked_name = ldap_strndup(name, nl);
    if (ctx->asked_name == nullptr) return LDAP_NO_MEMORY;
    ctx->asked_type = qtype;

    const unsigned char *out = ctx->msg;
    std::size_t total = ctx->msg_len;
    if (ctx->sock_type == SOCK_DGRAM) {
        out += 2;
        total -= 2;
    }
    std::size_t sent = 0;
    while (sent < total) {
        // A datagram goes out whole or not at all, so sendto gets the full query. A stream may
        // accept a part, and the loop sends the rest. MSG_NOSIGNAL turns a closed connection into
        // an error instead of a SIGPIPE.
        ssize_t w = ctx->sock_type == SOCK_DGRAM
                        ? sendto(ctx->sd, out, total, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&ctx->server_addr),
                                 ctx->server_len)
                        : send(ctx->sd, out + sent, total - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0 || (ctx->sock_type == SOCK_DGRAM && static_cast<std::size_t>(w) < total)) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: unable to send query: rc = %d\n", errno);
            return LDAP_CONNECT_ERROR;
        }
        sent += static_cast<std::size_t>(w);
    }
    return 0;
}

int ldapdns_check_response(LDAPDnsContext *ctx) {
    // Works on the message in the buffer from its first byte. On success pos is behind the
    // questions, and the answer count and offset are stored for ldapdns_parse_answers.
    ctx->pos = 0;
    std::uint16_t id = 0, flags = 0, qdcount = 0, ancount = 0;
    int rc = get16(ctx, &id);
    if (rc != 0) return rc;
    // The cast keeps the comparison right when the counter wraps: with next_id at 0, the expected
    // id is 65535 and not -1.
    if (id != static_cast<std::uint16_t>(ctx->next_id - 1)) return LDAPDNS_NOT_OURS;
    if ((rc = get16(ctx, &flags)) != 0) return rc;
    // The four skipped bytes are the counts of authority and additional records, which are not
    // read.
    if ((rc = get16(ctx, &qdcount)) != 0 || (rc = get16(ctx, &ancount)) != 0 || (rc = skip(ctx, 4)) != 0) return rc;
    // The response code is the low four bits of the flags: flags of 0x8183 give code 3.
    std::uint16_t rcode = flags & 0x000F;
    ctx->last_rcode = rcode;

    // The first question must be ours; an error response may carry none.
    if (qdcount == 0 && rcode == 0) return LDAPDNS_NOT_OURS;
    for (std::uint16_t i = 0; i < qdcount; ++i) {
        // Later questions are not compared, but they must be walked through because the answers
        // start behind them.
        rc = read_question(ctx, i == 0);
        if (rc == LDAPDNS_NOT_OURS) return rc;
        if (rc != 0) {
            if (rcode != 0) break;  // the response code is what counts
            return rc;
        }
    }
    if (rcode != 0) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: DNS response code = %d\n", rcode);
        return LDAPDNS_RCODE_ERROR;
    }
    if (flags & FLAG_TC) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: message has been truncated\n");
        // When either transport may be used, the caller learns of the truncation and can ask again
        // over TCP. With a fixed transport the shortened response is used as it is and merely
        // counted.
        if (ctx->transport_mode == LDAPDNS_TRANSPORT_ANY) return LDAP_DNS_TRUNCATED;
        ++ctx->trunc_count;
    }
    ctx->answer_count = ancount;
    ctx->answer_offset = ctx->pos;
    return 0;
}

int ldapdns_receive(LDAPDnsContext *ctx) {
    // One time-out for the whole receive, so that a stream of foreign
    // messages cannot keep the call waiting.
    long long deadline = ctx->timeout > 0 ? now_ms() + ctx->timeout * 1000LL : -1;
    for (;;) {
        // A message that is not ours leads to another read; any other outcome, good or bad, ends
        // the call. At the end of a TCP stream the empty message fails as invalid data, so the
        // loop stops there too.
        int rc = receive_one(ctx, deadline);
        if (rc != 0) return rc;
        rc = ldapdns_check_response(ctx);
        if (rc != LDAPDNS_NOT_OURS) return rc;
        LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: Oops, wrong packet\n");
    }
}

int ldapdns_read_name(LDAPDnsContext *ctx, char **name) {
    *name = nullptr;
    char text[MAX_NAME_WIRE + 1];
    std::size_t tlen = 0;
    std::size_t wire = 0;
    // The walk uses its own position, and ctx->pos changes only on success. A failed read leaves
    // it where the name began.
    std::size_t p = ctx->pos;
    std::size_t resume = 0;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (p >= ctx->msg_len) return LDAP_DNS_INVALID_DATA;
        std::size_t len = ctx->msg[p];
        if (len == 0) {
            ++p;
            break;
        }
        if (len > 63) {
            if (p + 1 >= ctx->msg_len || ++jumps > MAX_POINTERS) return LDAP_DNS_INVALID_DATA;
            // A pointer is two bytes whose low 14 bits are an offset from the start of the
            // message: C0 0C points to offset 12, right behind the header.
            std::size_t off = ((len & 0x3F) << 8) | ctx->msg[p + 1];
            if (off >= ctx->msg_len) return LDAP_DNS_INVALID_DATA;
            // Reading continues after the first pointer, however many further jumps the name
            // takes.
            if (!jumped) resume = p + 2;
            jumped = true;
            p = off;
            continue;
        }
        if (p + 1 + len > ctx->msg_len) return LDAP_DNS_INVALID_DATA;
        // Counts the name as if it were written without compression. With the closing zero it may
        // not exceed 255 bytes, which also keeps the dotted text within the buffer: the text is
        // one byte shorter than this sum.
        wire += len + 1;
        if (wire + 1 > MAX_NAME_WIRE) return LDAP_DNS_INVALID_DATA;
        if (tlen > 0) text[tlen++] = '.';
        // A zero byte would cut the name short without notice.
        if (memchr(ctx->msg + p + 1, '\0', len) != nullptr) return LDAP_DNS_INVALID_DATA;
        memcpy(text + tlen, ctx->msg + p + 1, len);
        tlen += len;
        p += 1 + len;
    }
    // For the root name no label was read and the text is empty, which is still a successful
    // result.
    text[tlen] = '\0';
    *name = ldap_strdup(text);
    if (*name == nullptr) return LDAP_NO_MEMORY;
    ctx->pos = jumped ? resume : p;
    return 0;
}

int ldapdns_read_service_url(LDAPServerInfo *rec, const char *value) {
    const char *p = value;
    int port = 0;
    int sec = 0;
    if (strncasecmp(p, "ldap://", 7) == 0) {
        p += 7;
        port = 389;
        sec = 1;
    } else if (strncasecmp(p, "ldaps://", 8) == 0) {
        p += 8;
        port = 636;
        sec = 2;
    }
    const char *host = p;
    while (sec != 0 && *p != '\0' && *p != '/' && *p != ':') ++p;
    std::size_t hlen = static_cast<std::size_t>(p - host);
    bool ok = sec != 0 && hlen > 0;
    // The scheme's default port, 389 or 636, stays in force when no colon follows the host.
    if (ok && *p == ':') {
        ++p;
        const char *digits = p;
        long v = 0;
        while (*p >= '0' && *p <= '9' && v <= 65535) v = v * 10 + (*p++ - '0');
        // A port beyond 16 bits would silently name another port.
        ok = p > digits && v <= 65535 && (*p == '\0' || *p == '/');
        port = static_cast<int>(v);
    }
    const char *suffix = nullptr;
    std::size_t slen = 0;
    // The suffix runs up to "?" or the end of the text. A slash with nothing behind it is refused.
    if (ok && *p == '/') {
        suffix = ++p;
        while (*p != '\0' && *p != '?') ++p;
        slen = static_cast<std::size_t>(p - suffix);
        ok = slen > 0;
    }
    if (!ok) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Invalid URL line: %s\n", value);
        return LDAP_URL_ERR_NOT_LDAP;
    }
    char *h = ldap_strndup(host, hlen);
    char *s = suffix != nullptr ? ldap_strndup(suffix, slen) : nullptr;
    // Both copies are checked together, so that the record never gets a new host with an old
    // suffix.
    if (h == nullptr || (suffix != nullptr && s == nullptr)) {
        free(h);
        free(s);
        return LDAP_NO_MEMORY;
    }
    free(rec->host);
    rec->host = h;
    // A port that is already known, for example from an SRV record, takes precedence over the one
    // in the URL.
    if (rec->port == 0) rec->port = static_cast<std::uint16_t>(port);
    // A URL without a suffix clears an earlier one, so host and suffix come from the same URL.
    free(rec->suffix);
    rec->suffix = s;
    rec->sec_flag = sec;
    return 0;
}

int ldapdns_parse_answers(LDAPDnsContext *ctx, LDAPServerInfo *record, int wanted_type) {
    // Starts at the offset stored by ldapdns_check_response, so one response can be parsed several
    // times, for instance for SRV and then for TXT. Without a record, matching answers become new
    // entries in the context's list; with one, TXT answers fill in that record.
    ctx->pos = ctx->answer_offset;
    for (std::uint16_t i = 0; i < ctx->answer_count; ++i) {
        char *owner = nullptr;
        int rc = ldapdns_read_name(ctx, &owner);
        // The owner name is read just to get past it. After a failed read the pointer is null,
        // which free accepts.
        free(owner);
        std::uint16_t type = 0, rdlen = 0;
        if (rc == 0) rc = get16(ctx, &type);
        // Class (2 bytes) and time to live (4 bytes) are not used.
        if (rc == 0) rc = skip(ctx, 6);
        if (rc == 0) rc = get16(ctx, &rdlen);
        // Checked once here, so the TXT readers can rely on an end that lies within the message.
        if (rc == 0 && ctx->pos + rdlen > ctx->msg_len) rc = LDAP_DNS_INVALID_DATA;
        if (rc != 0) return rc;
        std::size_t end = ctx->pos + rdlen;

        if (type != wanted_type) {
            // not asked for
        } else if (record != nullptr) {
            // A bad attribute ends the reading of this record's strings but not of the response;
            // attributes set before it are kept.
            if (type == LDAPDNS_T_TXT) (void)parse_txt_attributes(ctx, record, end);
        } else if (type == LDAPDNS_T_SRV) {
            std::uint16_t prio = 0, weight = 0, port = 0;
            char *target = nullptr;
            if ((rc = get16(ctx, &prio)) == 0 && (rc = get16(ctx, &weight)) == 0 && (rc = get16(ctx, &port)) == 0)
                rc = ldapdns_read_name(ctx, &target);
            // Records inserted from earlier answers stay in the context's list when a later answer
            // fails.
            if (rc != 0) return rc;
            LDAPServerInfo *rec = found_record(ctx);
            if (rec == nullptr) {
                free(target);
                return LDAP_NO_MEMORY;
            }
            rec->priority = prio;
            rec->weight = weight;
            rec->port = port;
            // The record takes over the name that was read, so it must not be freed here.
            rec->host = target;
            LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: SRV record found: %d %d %d %s\n", prio, weight, port, target);
            ldapdns_insert_by_priority(ctx, rec);
        } else if (type == LDAPDNS_T_TXT) {
            if ((rc = parse_txt_entry(ctx, end)) != 0) return rc;
        } else if (type == LDAPDNS_T_CNAME) {
            char *target = nullptr;
            if ((rc = ldapdns_read_name(ctx, &target)) != 0) return rc;
            LDAPServerInfo *rec = found_record(ctx);
            if (rec == nullptr) {
                free(target);
                return LDAP_NO_MEMORY;
            }
            // A CNAME carries no priority, weight or port. These stay 0 from the zeroed record,
            // which sorts it among the entries of priority 0.
            rec->host = target;
            LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: CNAME record found: %d %d %d %s\n", 0, 0, 0, target);
            ldapdns_insert_by_priority(ctx, rec);
        }
        // The next answer starts at the length given by this one, whatever the branches above have
        // read. Answers of other types are skipped by this step as well.
        ctx->pos = end;
    }
    return 0;
}

// Puts the record into the context's current list, which runs from the lowest priority value, the
// most preferred server, to the highest. The list owns the record afterwards.
void ldapdns_insert_by_priority(LDAPDnsContext *ctx, LDAPServerInfo *record) {
    record->prev = record->next = nullptr;
    LDAPServerInfo *at = ctx->current;
    LDAPServerInfo *last = nullptr;
    // Passing over equal priorities keeps the order of arrival: a new 10 in the list 10, 20 goes
    // between the two. Weight plays no part here.
    while (at != nullptr && at->priority <= record->priority) {
        last = at;
        at = at->next;
    }
    record->next = at;
    record->prev = last;
    // Both neighbours are linked to the record, and the head moves only when nothing precedes it.
    // This also covers an empty list, where neither neighbour exists.
    if (at != nullptr) at->prev = record;
    if (last != nullptr)
        last->next = record;
    else
        ctx->current = record;
}
