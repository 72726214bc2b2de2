// Referral chasing; see ldap_referrals.h.
#include "ldap_referrals.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ber_alloc.h"
#include "ldap_clock.h"
#include "ldap_connect.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_filter.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_settings.h"
#include "ldap_tags.h"
#include "ldap_trace.h"
#include "ldap_url.h"

namespace {

// What starts the referral list of a version-2 error text.
constexpr char kReferralMarker[] = "Referral:\n";

// Plain counters, bumped atomically: no static object with a constructor.
unsigned long g_calls[LDAP_REFCALL_COUNT];

void count_call(int point) { __atomic_add_fetch(&g_calls[point], 1, __ATOMIC_RELAXED); }

// A table mutex taken and released in different scopes along the parent
// walk (RootLock), so not through a guard; results are checked and traced
// in the same way.
bool lock_table(ldap_mutex_t *m, int line) LDAP_TSA(try_acquire_capability(true, *m)) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    return ldap_guard_lock(m, __FILE__, line, LockTrace::standard) == 0;
}

void unlock_table(ldap_mutex_t *m, int line) LDAP_RELEASE(*m) LDAP_NO_THREAD_SAFETY_ANALYSIS {
    (void)ldap_guard_unlock(m, __FILE__, line, LockTrace::standard);
}

// NULL when the message, its connection or the connection's table is missing. A caller that can
// cope without a table tests this one result instead of the three links.
LDAPMsgTable *table_of(const LDAPMessage *msg) {
    return msg != nullptr && msg->lm_conn != nullptr ? msg->lm_conn->lc_table : nullptr;
}

// Walks from row `msgid` of `table` to the root along the parent links,
// holding one table mutex at a time.  On success the root's table mutex is
// held (release it with unlock_table()).  The walk hands the mutex from one table
// to the next, which the lock analysis cannot follow.
class RootLock {
  public:
    RootLock(LDAPMsgTable *table, int msgid) LDAP_NO_THREAD_SAFETY_ANALYSIS {
        // A parent chain is as long as the hop limit allows (any int): the
        // walk is not bounded by a depth of its own.
        while (table != nullptr) {
            if (!lock_table(&table->mt_mutex, __LINE__)) return;
            LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
            if (row == nullptr || row->row_parent == nullptr) {
                table_ = table;
                row_ = row;
                return;
            }
            LDAPMsgTable *next = row->row_parent->lk_table;
            int next_id = row->row_parent->lk_msgid;
            unlock_table(&table->mt_mutex, __LINE__);
            table = next;
            msgid = next_id;
        }
    }
    ~RootLock() { release(); }
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;
    bool ok() const { return table_ != nullptr; }
    LDAPMsgRow *row() const { return row_; }
    void release() LDAP_NO_THREAD_SAFETY_ANALYSIS {
        if (table_ != nullptr) unlock_table(&table_->mt_mutex, __LINE__);
        table_ = nullptr;
        row_ = nullptr;
    }

  private:
    LDAPMsgTable *table_ = nullptr;
    LDAPMsgRow *row_ = nullptr;
};

// Adds `url` to the referral text of the root of row `msgid`: 0, 90 or 129.
int add_to_root_text_at(LDAPMsgTable *table, int msgid, const char *url) {
    if (table == nullptr) return LDAP_LOCAL_ERROR;
    RootLock root(table, msgid);
    if (!root.ok()) return LDAP_LOCK_ERROR;
    if (root.row() == nullptr) return LDAP_LOCAL_ERROR;
    return append_referral(&root.row()->row_referrals, url != nullptr ? url : "");
}

// The same for the root of msg's row.
int add_to_root_text(LDAPMessage *msg, const char *url) {
    return msg != nullptr ? add_to_root_text_at(table_of(msg), msg->lm_msgid, url) : LDAP_LOCAL_ERROR;
}

// Takes `msg` out of its row's responses and frees it.
void remove_and_free(LDAPMessage *msg) {
    LDAPMsgTable *table = table_of(msg);
    if (table != nullptr && lock_table(&table->mt_mutex, __LINE__)) {
        ldap_msg_table_unlink_msg(table, msg);
        unlock_table(&table->mt_mutex, __LINE__);
    }
    free_msg(msg, 0);
}

// Links `msg` into `row` just before `before`, which is in the row (table
// mutex held).  The cursor is not moved: `before` has been handed out, so
// whatever goes in front of it has been handed out too.
void insert_before(LDAPMsgRow *row, LDAPMessage *msg, LDAPMessage *before) {
    // With a row A, P and a new M to go before P, M first takes P as successor and A as
    // predecessor, then A (or the row's head, if P was first) is pointed at M, giving A, M, P.
    msg->lm_chain = before;
    msg->lm_prev = before->lm_prev;
    if (before->lm_prev != nullptr)
        before->lm_prev->lm_chain = msg;
    else
        row->row_head = msg;
    // This comes last because the steps above still need the old predecessor of `before`.
    before->lm_prev = msg;
}

// Result code of a response, read on a copy of its decoding position.
int peek_result_code(LDAPMessage *msg) {
    if (msg == nullptr || msg->lm_ber == nullptr) return LDAP_DECODING_ERROR;
    // The position is put back whether or not decoding worked, so the message can still be parsed
    // from its start by whoever receives it. A response that cannot be read counts as
    // LDAP_DECODING_ERROR, which merge_child_msg treats like any other failure code.
    char *saved = msg->lm_ber->ber_ptr;
    std::int32_t code = 0;
    std::uint32_t rc = fber_scanf(msg->lm_ber, "{i", &code);
    msg->lm_ber->ber_ptr = saved;
    return rc == LBER_ERROR ? LDAP_DECODING_ERROR : code;
}

// A one-URL vector (malloc'ed, for chase_v3_referrals to take over).
char **single_url(const char *url) {
    // Two zeroed slots: the second one stays NULL and ends the vector, so ldap_value_free can
    // release it like a decoded list.
    auto **v = static_cast<char **>(ldap_calloc(2, sizeof(char *)));
    if (v == nullptr) return nullptr;
    v[0] = ldap_strdup(url);
    if (v[0] == nullptr) {
        std::free(v);
        return nullptr;
    }
    return v;
}

// A received-looking message from the encoded response `enc` (freed
// here): same connection and id as given, positioned after the message id.
// 0 with *out set, or 90.
int built_message(BerElement *enc, LDAPConn *lc, int msgid, int type, LDAPMessage **out) {
    *out = nullptr;
    struct berval *flat = nullptr;
    int rc = fber_flatten(enc, &flat);
    fber_free(enc);
    if (rc == -1 || flat == nullptr) return LDAP_NO_MEMORY;
    BerElement *dec = fber_init2(flat);
    ber_bvfree(flat);
    std::int32_t id = 0;
    if (dec == nullptr || fber_scanf(dec, "{i", &id) == LBER_ERROR) {
        fber_free(dec);
        return LDAP_NO_MEMORY;
    }
    LDAPMessage *m = ldap_msginit(lc);
    if (m == nullptr) {
        fber_free(dec);
        return LDAP_NO_MEMORY;
    }
    m->lm_msgid = msgid;
    m->lm_msgtype = type;
    m->lm_flags = LDAP_MSG_BUILT;
    m->lm_ber = dec;
    *out = m;
    return 0;
}

// A copy of the final response `src` with the referral text `refs` added
// to its error text: its code, matched DN, further fields and response
// controls stay as its server sent them (a paging cookie goes on working).
// 0 with *out set, 84 when `src` cannot be read, or 90.
int with_referral_text(LDAPMessage *src, const char *refs, LDAPMessage **out) {
    *out = nullptr;
    if (src == nullptr || src->lm_ber == nullptr || refs == nullptr) return LDAP_DECODING_ERROR;
    BerElement view = *src->lm_ber;
    int code = 0;
    char *matched = nullptr, *text = nullptr, *op_end = nullptr;
    if (ldap_read_result_head(&view, &code, &matched, &text, &op_end) == LBER_ERROR || op_end > view.ber_end) {
        std::free(matched);
        std::free(text);
        return LDAP_DECODING_ERROR;
    }
    const std::size_t own = text != nullptr ? std::strlen(text) : 0;
    auto *combined = static_cast<char *>(ldap_malloc(own + std::strlen(refs) + 2));
    LDAP *ld = src->lm_conn != nullptr ? src->lm_conn->lc_ld : nullptr;
    BerElement *enc = combined != nullptr ? ldap_alloc_ber(ld, 0) : nullptr;
    int rc = enc == nullptr ? LDAP_NO_MEMORY : 0;
    if (rc == 0) {
        combined[0] = '\0';
        if (own > 0) {
            std::memcpy(combined, text, own + 1);
            if (text[own - 1] != '\n') std::strcat(combined, "\n");
        }
        std::strcat(combined, refs);
        // The operation's remaining fields, then what follows the operation
        // (the controls), byte for byte.
        const auto rest = static_cast<unsigned>(view.ber_ptr < op_end ? op_end - view.ber_ptr : 0);
        const auto tail = static_cast<unsigned>(view.ber_end - op_end);
        if (fber_printf(enc, "{it{ess", src->lm_msgid, src->lm_msgtype, code, matched != nullptr ? matched : "",
                        combined) == -1 ||
            (rest > 0 && fber_write(enc, view.ber_ptr, rest) != static_cast<int>(rest)) ||
            fber_printf(enc, "}") == -1 || (tail > 0 && fber_write(enc, op_end, tail) != static_cast<int>(tail)) ||
            fber_printf(enc, "}") == -1)
            rc = LDAP_NO_MEMORY;
    }
    std::free(combined);
    std::free(matched);
    std::free(text);
    if (rc != 0) {
        fber_free(enc);
        return rc;
    }
    return built_message(enc, src->lm_conn, src->lm_msgid, src->lm_msgtype, out);
}

// Final-result handling for a response without referral: what to hand out
// in its place.  NULL with *code set when no memory is left.
LDAPMessage *final_result(LDAP *ld, LDAPMessage *msg, int *code) {
    *code = 0;
    LDAPMsgTable *table = table_of(msg);
    if (table == nullptr) return msg;
    if (!lock_table(&table->mt_mutex, __LINE__)) {
        ldap_record(ld, LDAP_LOCK_ERROR);
        *code = LDAP_LOCK_ERROR;
        return msg;
    }
    LDAPMessage *out = msg;
    LDAPMsgRow *row = ldap_msg_table_row(table, msg->lm_msgid);
    // A child's response goes to its parent unchanged; the parent merges it.
    // On the root the server's own final result stays the final result;
    // referrals that could not be followed are added to its error text.
    if (row != nullptr && row->row_parent == nullptr && row->row_referrals != nullptr) {
        LDAPMessage *built = nullptr;
        int rc = with_referral_text(msg, row->row_referrals, &built);
        if (rc == LDAP_DECODING_ERROR) {
            // Unreadable: the text goes into a result of our own.
            int type = row->row_request != nullptr ? row->row_request->lm_msgtype : msg->lm_msgtype;
            rc = get_return_error_msg(msg, ldap_referral_unfollowed_code(type), row->row_referrals, &built);
        }
        if (rc != 0) {
            ldap_record(ld, LDAP_NO_MEMORY);
            *code = LDAP_NO_MEMORY;
            out = nullptr;
        } else {
            std::free(row->row_referrals);
            row->row_referrals = nullptr;
            out = built;
        }
    }
    if (out != nullptr && out != msg) {
        ldap_msg_table_unlink_msg(table, msg);
        ldap_msg_table_append_msg(row, out);
        free_msg(msg, 0);
    }
    unlock_table(&table->mt_mutex, __LINE__);
    return out;
}

// set_parent_child_pointers; the child link also keeps `url` (may be NULL),
// the URL followed, in its own allocation.
int link_rows(LDAPMessage *msg, LDAPMsgTable *child_table, int child_msgid, const char *url) {
    LDAPMsgTable *parent_table = table_of(msg);
    if (parent_table == nullptr || child_table == nullptr) return LDAP_PARAM_ERROR;
    const std::size_t url_size = url != nullptr ? std::strlen(url) + 1 : 0;
    auto *down = static_cast<LDAPRowLink *>(ldap_calloc(1, sizeof(LDAPRowLink) + url_size));
    auto *up = static_cast<LDAPRowLink *>(ldap_calloc(1, sizeof(LDAPRowLink)));
    if (down == nullptr || up == nullptr) {
        std::free(down);
        std::free(up);
        return LDAP_NO_MEMORY;
    }
    char *kept_url = nullptr;
    if (url != nullptr) {
        kept_url = reinterpret_cast<char *>(down + 1);
        std::memcpy(kept_url, url, url_size);
    }
    *down = {child_table, child_msgid, msg, kept_url};
    *up = {parent_table, msg->lm_msgid, nullptr, nullptr};
    int hoplimit = 0;
    if (!lock_table(&parent_table->mt_mutex, __LINE__)) {
        std::free(down);
        std::free(up);
        return LDAP_LOCK_ERROR;
    }
    LDAPMsgRow *row = ldap_msg_table_row(parent_table, msg->lm_msgid);
    if (row == nullptr || row->row_child != nullptr) {
        // One referral of a row is followed at a time.
        unlock_table(&parent_table->mt_mutex, __LINE__);
        std::free(down);
        std::free(up);
        return LDAP_LOCAL_ERROR;
    }
    row->row_child = down;
    hoplimit = row->row_hoplimit;
    unlock_table(&parent_table->mt_mutex, __LINE__);

    if (!lock_table(&child_table->mt_mutex, __LINE__)) {
        if (lock_table(&parent_table->mt_mutex, __LINE__)) {
            row = ldap_msg_table_row(parent_table, msg->lm_msgid);
            if (row != nullptr && row->row_child == down) row->row_child = nullptr;
            unlock_table(&parent_table->mt_mutex, __LINE__);
        }
        std::free(down);
        std::free(up);
        return LDAP_LOCK_ERROR;
    }
    LDAPMsgRow *crow = ldap_msg_table_row(child_table, child_msgid);
    if (crow != nullptr) {
        crow->row_parent = up;
        crow->row_hoplimit = hoplimit - 1;
        crow->row_flags |= LDAP_ROW_REFSET | LDAP_ROW_CHASE;
        // The thread that follows the referral collects the child.
        crow->row_owner = pthread_self();
    } else {
        std::free(up);
    }
    unlock_table(&child_table->mt_mutex, __LINE__);
    return 0;
}

// A referral whose URL vector cannot be read: 84 (or 90) is recorded and
// becomes the referral error value; -1 for look_for_referrals.
int undecodable(LDAP *ld, int rc, int *referral_error) {
    LDAP_TRACE(LDAP_TRC_ERR, "look_for_referrals: referral URLs cannot be decoded\n");
    *referral_error = ldap_record(ld, rc);
    return -1;
}

// 1 when a request of this type can be sent again to a referred server.
bool referable(int request_type) {
    switch (request_type) {
    case LDAP_REQ_DELETE:
    case LDAP_REQ_SEARCH:
    case LDAP_REQ_MODIFY:
    case LDAP_REQ_ADD:
    case LDAP_REQ_MODDN:
    case LDAP_REQ_COMPARE: return true;
    default: return false;
    }
}

// Type of the request of msg's row: 0 with *type set, or 129 (recorded).
int request_type_of(LDAP *ld, LDAPMessage *msg, int *type) {
    *type = 0;
    LDAPMsgTable *table = table_of(msg);
    if (table == nullptr || !lock_table(&table->mt_mutex, __LINE__)) return ldap_record(ld, LDAP_LOCK_ERROR);
    LDAPMsgRow *row = ldap_msg_table_row(table, msg->lm_msgid);
    if (row != nullptr && row->row_request != nullptr) *type = row->row_request->lm_msgtype;
    unlock_table(&table->mt_mutex, __LINE__);
    return 0;
}

// chase_v3_referrals; `keep_on_failure` leaves the carrying response in
// place when the chase fails (the version-2 path tries further URLs).
// The chase only sends the follow-up and links the rows: the collector
// (ldap_return_one_msg) then collects the child row like any other, so a
// chain of referrals is followed in a loop, never by recursion per hop.
LDAPMessage *chase(LDAP *ld, char **urls, LDAPMessage *msg, struct timeval *timeout, int *referral_error, int hoplimit,
                   bool keep_on_failure) {
    LDAP_TRACE(LDAP_TRC_FLOW, "chase_v3_referrals:\n");
    // The bind, the follow-up's responses and the parent's next one share
    // the time-out.
    LdapDeadline deadline(timeout);
    // The first URL names the referral in the referral text.
    char *first = ldap_strdup(urls != nullptr && urls[0] != nullptr ? urls[0] : "");
    auto give_up = [&](bool list_it) -> LDAPMessage * {
        if (list_it) {
            int rc = first != nullptr ? add_to_root_text(msg, first) : LDAP_NO_MEMORY;
            if (rc != 0) *referral_error = rc;
        }
        ldap_value_free(urls);
        urls = nullptr;
        std::free(first);
        if (!keep_on_failure) remove_and_free(msg);
        return nullptr;
    };
    if (hoplimit < 0) {
        LDAP_TRACE(LDAP_TRC_FLOW, "chase_v3_referrals: hop limit exceeded\n");
        *referral_error = LDAP_REFERRAL_LIMIT_EXCEEDED;
        return give_up(true);
    }
    // A request that cannot be sent elsewhere (an extended request may mean
    // something else on another server) is refused before anything is
    // connected or bound.
    int request_type = 0;
    if (int rc = request_type_of(ld, msg, &request_type); rc != 0) {
        *referral_error = rc;
        return give_up(true);
    }
    if (!referable(request_type)) {
        LDAP_TRACE(LDAP_TRC_ERR, "re_encode_request: Uknown request to encode, tag = %d\n", request_type);
        *referral_error = ldap_record(ld, LDAP_OTHER);
        return give_up(true);
    }
    LDAPConn *lc = nullptr;
    LDAPURLDesc *lud = nullptr;
    int child_id = -1;
    for (int attempt = 0;; ++attempt) {
        int error = 0;
        lc = get_referral_connection(ld, urls, &lud, &error, timeout);
        if (lc == nullptr) {
            *referral_error = error;
            return give_up(error != LDAP_NO_MEMORY);
        }
        *referral_error = 0;
        child_id = reencode_and_send(ld, lc->lc_table, lud, msg, referral_error, timeout);
        ldap_free_urldesc(lud);
        lud = nullptr;
        if (child_id == -2 && attempt == 0) {
            // Down since it was last used: once more with a fresh connection.
            ldap_release_connection(ld, lc);
            continue;
        }
        if (child_id < 0) {
            if (*referral_error == 0) *referral_error = LDAP_SERVER_DOWN;
            // A dead connection is not kept for later referrals.
            ldap_keep_connection(ld, lc);
            return give_up(true);
        }
        break;
    }
    // This chase holds the connection (the child's table) until it returns.
    ConnectionHold hold(ld, lc);
    ldap_value_free(urls);
    urls = nullptr;

    int rc = link_rows(msg, lc->lc_table, child_id, first);
    std::free(first);
    if (rc != 0) {
        *referral_error = rc;
        ldap_msg_table_release_msgid(lc->lc_table, child_id);
        if (!keep_on_failure) remove_and_free(msg);
        return nullptr;
    }
    // Followed: the child row's responses come through the collector.
    *referral_error = 0;
    return nullptr;
}

}  // namespace

unsigned long ldap_referral_call_count(int point) {
    if (point < 0 || point >= LDAP_REFCALL_COUNT) return 0;
    return __atomic_load_n(&g_calls[point], __ATOMIC_RELAXED);
}

// Values not listed come back unchanged, so a response type may be passed in as well. A caller
// that has only a response at hand, such as final_result on a row without a request, can use the
// same mapping.
int ldap_referral_response_type(int request_type) {
    switch (request_type) {
    case 74: return 107;   // delete
    case 99: return 101;   // search
    case 102: return 103;  // modify
    case 104: return 105;  // add
    case 108: return 109;  // modify DN
    case 110: return 111;  // compare
    case 119: return 120;  // extended: its final result must be one
    default: return request_type;
    }
}

// The type may be that of a request or a response: 99 maps to 101 and 100 stays 100, and both
// count as a search. Searches end in success because the entries already delivered stand; any
// other operation was not carried out, so its code is LDAP_REFERRAL.
int ldap_referral_unfollowed_code(int request_type) {
    int type = ldap_referral_response_type(request_type);
    return type == LDAP_RES_SEARCH_RESULT || type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE
               ? LDAP_SUCCESS
               : LDAP_REFERRAL;
}

int ldap_referral_host_ok(const char *host) {
    if (host == nullptr) return 1;  // the default connection's server
    if (*host == '\0' || *host == '/') return 0;
    bool colon = false;
    for (const char *p = host; *p != '\0'; ++p) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // would be refused by the comparison with a blank. As it stands, that test catches control
        // characters and blanks only.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7F || c == '/' || c == ',') return 0;
        if (c == ':') colon = true;
    }
    if (colon) {
        // Only an IPv6 literal may hold colons; anything else would hide a port.
        unsigned char buf[16];
        // "::1" parses as an IPv6 address and is accepted, while "host:389" is refused although
        // each of its characters passed the loop.
        return inet_pton(AF_INET6, host, buf) == 1 ? 1 : 0;
    }
    return 1;
}

// On failure *text is left as it was. On success the old string is freed and replaced, so pointers
// into it held elsewhere are no longer valid. The caller must hold whatever mutex guards the
// string.
int append_referral(char **text, const char *url) {
    if (text == nullptr) return LDAP_PARAM_ERROR;
    const char *add = url != nullptr && *url != '\0' ? url : " ";
    const bool fresh = *text == nullptr || **text == '\0';
    std::size_t old = fresh ? 0 : std::strlen(*text);
    // The 2 covers the line break and the terminator. A first URL of 8 characters needs 10 + 8 + 2
    // = 20 bytes and gives a text of length 19; a second one of the same length needs 19 + 8 + 2 =
    // 29, as the marker is written once.
    std::size_t need = old + (fresh ? sizeof kReferralMarker - 1 : 0) + std::strlen(add) + 2;
    auto *out = static_cast<char *>(ldap_malloc(need));
    if (out == nullptr) return LDAP_NO_MEMORY;
    out[0] = '\0';
    if (fresh)
        std::strcpy(out, kReferralMarker);
    else
        std::memcpy(out, *text, old + 1);
    std::strcat(out, add);
    std::strcat(out, "\n");
    std::free(*text);
    *text = out;
    return 0;
}

// The entries point into `text`, which is cut up in place: free only the vector, and keep the text
// alive as long as the entries are used. NULL means either no referral or no memory; *nomem tells
// which.
char **ldap_v2_referral_urls(char *text, int *nomem) {
    if (nomem != nullptr) *nomem = 0;
    if (text == nullptr || std::strlen(text) <= 9) return nullptr;
    const std::size_t mlen = sizeof kReferralMarker - 1;
    char *mark = nullptr;
    for (char *p = text; *p != '\0'; ++p)
        if (strncasecmp(p, kReferralMarker, mlen) == 0) {
            mark = p;
            break;
        }
    if (mark == nullptr) return nullptr;
    char *lines = mark + mlen;
    std::size_t n = 1;
    for (char *p = lines; *p != '\0'; ++p)
        if (*p == '\n') ++n;
    auto **urls = static_cast<char **>(ldap_calloc(n + 1, sizeof(char *)));
    if (urls == nullptr) {
        if (nomem != nullptr) *nomem = 1;
        return nullptr;
    }
    *mark = '\0';
    std::size_t k = 0;
    for (char *p = lines; *p != '\0';) {
        char *end = std::strchr(p, '\n');
        if (end != nullptr) *end = '\0';
        if (*p != '\0') urls[k++] = p;  // a blank line names nothing
        // The last line may lack its break. Stopping here avoids stepping beyond the terminator.
        if (end == nullptr) break;
        p = end + 1;
    }
    urls[k] = nullptr;
    return urls;
}

int ldap_decode_referral_urls(BerElement *ber, unsigned tag, char ***urls) {
    *urls = nullptr;
    if (ber == nullptr) return LDAP_DECODING_ERROR;
    std::uint32_t len = 0;
    if (fber_remaining(ber) == 0 || fber_peek_tag(ber, &len) != tag) return 0;
    return ldap_read_url_sequence(ber, urls);
}

int get_return_error_msg(LDAPMessage *msg, int code, const char *text, LDAPMessage **newmsg) {
    count_call(LDAP_REFCALL_RETURN_ERROR);
    if (newmsg != nullptr) *newmsg = nullptr;
    if (msg == nullptr || newmsg == nullptr || code == LDAP_NO_MEMORY) return LDAP_NO_MEMORY;
    LDAP *ld = msg->lm_conn != nullptr ? msg->lm_conn->lc_ld : nullptr;
    const int type = ldap_referral_response_type(msg->lm_msgtype);

    BerElement *enc = ldap_alloc_ber(ld, 0);
    if (enc == nullptr) return LDAP_NO_MEMORY;
    if (fber_printf(enc, "{it{ess}}", msg->lm_msgid, type, code, "", text != nullptr ? text : "") == -1) {
        fber_free(enc);
        return LDAP_NO_MEMORY;
    }
    return built_message(enc, msg->lm_conn, msg->lm_msgid, type, newmsg);
}

int set_parent_child_pointers(LDAPMessage *msg, LDAPMsgTable *child_table, int child_msgid) {
    return link_rows(msg, child_table, child_msgid, nullptr);
}

int merge_child_msg(LDAPMessage **msg, LDAPMsgTable *table, int msgid, int released, int *referral_error) {
    count_call(LDAP_REFCALL_MERGE);
    if (msg == nullptr || *msg == nullptr || table == nullptr) return 0;
    LDAPMessage *m = *msg;
    if (!lock_table(&table->mt_mutex, __LINE__)) {
        free_msg(m, 0);
        *msg = nullptr;
        if (referral_error != nullptr) *referral_error = LDAP_LOCK_ERROR;
        return 0;
    }
    LDAPMsgRow *row = ldap_msg_table_row(table, msgid);
    LDAPMessage *placeholder = row != nullptr && row->row_child != nullptr ? row->row_child->lk_placeholder : nullptr;
    m->lm_msgid = msgid;
    m->lm_conn = table->mt_conn;
    m->lm_flags &= LDAP_MSG_BUILT;
    int answer = 0;
    char *failed_url = nullptr;  // listed once the mutex is released
    if (row == nullptr) {
        unlock_table(&table->mt_mutex, __LINE__);
        free_msg(m, 0);
        *msg = nullptr;
        return 0;
    }
    if (m->lm_msgtype != LDAP_RES_SEARCH_RESULT) {
        if (ldap_is_final_msgtype(m->lm_msgtype)) row->row_flags |= LDAP_ROW_FINAL;
        if (placeholder != nullptr)
            insert_before(row, m, placeholder);
        else
            ldap_msg_table_append_msg(row, m);
        answer = 1;
    } else {
        // A child's SearchResultDone ends the follow-up.  After a continuation
        // reference the parent's own SearchResultDone follows: a follow-up
        // that failed is listed in the root's referral text, its code never
        // takes the place of the parent's result.  After a referral result
        // (the whole request was sent elsewhere) the referred server's answer
        // is the parent's: an error comes back as it is, success as a result
        // of our own with code 0 (carrying the referral text on the root).
        const int code = peek_result_code(m);
        LDAPMessage *source = placeholder != nullptr ? placeholder : row->row_request;
        const bool reference = placeholder != nullptr && placeholder->lm_msgtype == LDAP_RES_SEARCH_REFERENCE;
        LDAPMessage *out = nullptr;
        if (reference || source == nullptr) {
            if (code != 0 && row->row_child != nullptr && row->row_child->lk_url != nullptr) {
                failed_url = ldap_strdup(row->row_child->lk_url);
                if (failed_url == nullptr && referral_error != nullptr) *referral_error = LDAP_NO_MEMORY;
            }
        } else if (code != 0) {
            if (row->row_parent == nullptr && row->row_referrals != nullptr &&
                with_referral_text(m, row->row_referrals, &out) == 0) {
                std::free(row->row_referrals);
                row->row_referrals = nullptr;
            } else {
                out = m;
                m = nullptr;
            }
        } else if (row->row_parent == nullptr && row->row_referrals != nullptr) {
            int type = row->row_request != nullptr ? row->row_request->lm_msgtype : source->lm_msgtype;
            if (get_return_error_msg(source, ldap_referral_unfollowed_code(type), row->row_referrals, &out) == 0) {
                std::free(row->row_referrals);
                row->row_referrals = nullptr;
            }
        } else {
            get_return_error_msg(source, 0, nullptr, &out);
        }
        if (out == nullptr && !reference && source != nullptr) {
            // No memory for a result of our own: the child's stands in, as
            // the request must end.
            out = m;
            m = nullptr;
        }
        free_msg(m, 0);
        *msg = nullptr;
        if (out != nullptr) {
            out->lm_msgid = msgid;
            out->lm_conn = table->mt_conn;
            // The row's final response is in (for a URL search's parent the
            // first that is): releasing the chain releases the row.
            row->row_flags |= LDAP_ROW_FINAL;
            if (placeholder != nullptr)
                insert_before(row, out, placeholder);
            else
                ldap_msg_table_append_msg(row, out);
            *msg = out;
            answer = 1;
        }
    }
    if (released == 1 && row->row_child != nullptr) {
        if (placeholder != nullptr) {
            ldap_msg_table_unlink_msg(table, placeholder);
            free_msg(placeholder, 0);
        }
        std::free(row->row_child);
        row->row_child = nullptr;
    }
    unlock_table(&table->mt_mutex, __LINE__);
    if (failed_url != nullptr) {
        int rc = add_to_root_text_at(table, msgid, failed_url);
        if (rc != 0 && referral_error != nullptr) *referral_error = rc;
        std::free(failed_url);
    }
    return answer;
}

int ldap_referral_child_failed(LDAP *ld, LDAPMsgTable *parent_table, int parent_id, LDAPMsgTable *child_table,
                               int child_id, int why) {
    char *url = nullptr;
    LDAPMessage *placeholder = nullptr;
    if (!lock_table(&parent_table->mt_mutex, __LINE__)) return ldap_record(ld, LDAP_LOCK_ERROR);
    LDAPMsgRow *row = ldap_msg_table_row(parent_table, parent_id);
    const bool linked = row != nullptr && row->row_child != nullptr && row->row_child->lk_table == child_table &&
                        row->row_child->lk_msgid == child_id;
    if (linked) {
        placeholder = row->row_child->lk_placeholder;
        if (row->row_child->lk_url != nullptr) url = ldap_strdup(row->row_child->lk_url);
    }
    unlock_table(&parent_table->mt_mutex, __LINE__);
    if (!linked) return 0;
    LDAPConn *lc = child_table->mt_conn;

    ldap_msg_table_release_parent_link(ld, child_table, child_id);
    if (!lock_table(&parent_table->mt_mutex, __LINE__)) {
        std::free(url);
        return ldap_record(ld, LDAP_LOCK_ERROR);
    }
    row = ldap_msg_table_row(parent_table, parent_id);
    if (row != nullptr && row->row_child != nullptr) {
        // The link is cut even when the release left it: a link that stays
        // would make the parent follow it forever.
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_return_one_msg: child link still set after the clean-up, cut\n");
        std::free(row->row_child);
        row->row_child = nullptr;
    }
    // The response that referred has been dealt with: the parent goes on
    // with its other responses, or ends as its state says.
    if (placeholder != nullptr && ldap_msg_table_unlink_msg(parent_table, placeholder) == 1) free_msg(placeholder, 0);
    unlock_table(&parent_table->mt_mutex, __LINE__);

    // 89: the child had nothing more to give (its own failure is listed
    // already); anything else is a follow-up that failed.  A link without
    // URL (a URL search's) is no referral: its failure is the request's.
    int rc = 0;
    if (why != LDAP_PARAM_ERROR && url != nullptr) rc = add_to_root_text_at(parent_table, parent_id, url);
    std::free(url);
    // A dead connection nobody holds goes now, not at the next lookup.
    ldap_reclaim_connection(ld, lc);
    return rc == LDAP_LOCK_ERROR ? ldap_record(ld, rc) : 0;
}

LDAPConn *get_referral_connection(LDAP *ld, char **urls, LDAPURLDesc **ludp, int *error,
                                  const struct timeval *timeout) {
    *ludp = nullptr;
    *error = 0;
    for (int i = 0; urls != nullptr && urls[i] != nullptr; ++i) {
        LDAP_TRACE(LDAP_TRC_FLOW, "get_referral_connection: parsing %s\n", urls[i]);
        LDAPURLDesc *lud = nullptr;
        int rc = ldap_url_parse_internal(urls[i], &lud);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "chase_v3_referrals error parsing referral: %d - %s\n", rc, ldap_err2string(rc));
            if (rc == LDAP_URL_ERR_MEMORY) {
                LDAP_TRACE(LDAP_TRC_ERR, "get_referral_connection: memory error\n");
                ldap_record(ld, LDAP_NO_MEMORY);
                *error = LDAP_NO_MEMORY;
                return nullptr;
            }
            continue;
        }
        const bool secure = lud->lud_scheme != nullptr && strcasecmp(lud->lud_scheme, "ldaps") == 0;
        if (ld->ld_ssl != 1 && secure) {
            LDAP_TRACE(LDAP_TRC_FLOW,
                       "get_referral_connection: Non-SSL client got an SSL URL to refer. Skipping the URL");
            ldap_free_urldesc(lud);
            continue;
        }
        if (ld->ld_ssl == 1 && !secure) {
            LDAP_TRACE(LDAP_TRC_FLOW,
                       "get_referral_connection: SSL client got a Non-SSL URL to refer. Skipping the URL");
            ldap_free_urldesc(lud);
            continue;
        }
        // A referral comes from a server: it may name a server to connect
        // to, never a local socket or a list of hosts.
        if (!ldap_referral_host_ok(lud->lud_host)) {
            LDAP_TRACE(LDAP_TRC_ERR, "get_referral_connection: refusing host <%s> of a referral\n", lud->lud_host);
            ldap_free_urldesc(lud);
            continue;
        }
        int frc = 0;
        LDAPConn *lc = ldap_find_connection(ld, lud->lud_host, lud->lud_port, 1, &frc, 0, timeout);
        if (lc != nullptr && lc->lc_table != nullptr) {
            *ludp = lud;
            return lc;
        }
        ldap_keep_connection(ld, lc);
        ldap_free_urldesc(lud);
        if (frc == LDAP_NO_MEMORY) {
            LDAP_TRACE(LDAP_TRC_ERR, "get_referral_connection: memory error 2\n");
            *error = LDAP_NO_MEMORY;
            return nullptr;
        }
        if (frc == 0 || frc == LDAP_SERVER_DOWN || frc == LDAP_CONNECT_ERROR || frc == LDAP_TIMEOUT) {
            // This server cannot be reached: the next URL may name one that can.
            ldap_record(ld, LDAP_SUCCESS);
            continue;
        }
        LDAP_TRACE(LDAP_TRC_ERR, "get_referral_connection: unknown err %d\n", frc);
        *error = LDAP_OTHER;
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_ERR, "get_referral_connection: No valid connection found\n");
    ldap_record(ld, LDAP_SERVER_DOWN);
    *error = LDAP_SERVER_DOWN;
    return nullptr;
}

LDAPMessage *chase_v3_referrals(LDAP *ld, char **urls, LDAPMessage *msg, struct timeval *timeout, int *referral_error,
                                int hoplimit) {
    // The last argument makes a failed chase remove and free `msg`, so the caller must not touch
    // it after NULL with an error set.
    return chase(ld, urls, msg, timeout, referral_error, hoplimit, false);
}

LDAPMessage *Chase_v2_referrals(LDAP *ld, LDAPMessage *msg, char *text, struct timeval *timeout, int *referral_error,
                                int hoplimit) {
    int nomem = 0;
    char **lines = ldap_v2_referral_urls(text, &nomem);
    if (lines == nullptr) {
        if (nomem) *referral_error = LDAP_NO_MEMORY;
        return nomem ? nullptr : msg;
    }
    if (lines[0] == nullptr) {  // the marker and blank lines: nothing to follow
        std::free(lines);
        return msg;
    }
    LDAPMessage *out = nullptr;
    bool removed = false;
    for (int i = 0; lines[i] != nullptr; ++i) {
        const bool last = lines[i + 1] == nullptr;
        char **one = single_url(lines[i]);
        if (one == nullptr) {
            *referral_error = LDAP_NO_MEMORY;
            break;
        }
        out = chase(ld, one, msg, timeout, referral_error, hoplimit, !last);
        removed = last;
        if (out != nullptr || *referral_error == 0) break;
    }
    std::free(lines);
    // The carrying response goes once every URL has been tried in vain.
    if (out == nullptr && *referral_error != 0 && !removed) remove_and_free(msg);
    return out;
}

int look_for_referrals(LDAP *ld, LDAPMessage *msg, LDAPMessage **replacement, struct timeval *timeout,
                       int *referral_error, int hoplimit) {
    count_call(LDAP_REFCALL_LOOK);
    if (replacement != nullptr) *replacement = msg;
    if (msg == nullptr || replacement == nullptr || referral_error == nullptr) return -1;
    const int type = msg->lm_msgtype;
    if (type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_BIND || msg->lm_ber == nullptr ||
        (msg->lm_flags & LDAP_MSG_BUILT))
        return type;

    BerElement *ber = msg->lm_ber;
    char *saved = ber->ber_ptr;
    LDAPMessage *out = msg;
    if (type == LDAP_RES_SEARCH_REFERENCE) {
        LDAP_TRACE(LDAP_TRC_FLOW, "look_for_referrals: Search reference detected\n");
        char **urls = nullptr;
        int rc = ldap_decode_referral_urls(ber, LDAP_RES_SEARCH_REFERENCE, &urls);
        ber->ber_ptr = saved;
        if (rc != 0) return undecodable(ld, rc, referral_error);
        out = chase_v3_referrals(ld, urls, msg, timeout, referral_error, hoplimit - 1);
    } else {
        std::int32_t code = 0;
        char *matched = nullptr, *text = nullptr;
        if (fber_scanf(ber, "{iaa", &code, &matched, &text) == LBER_ERROR) {
            ber->ber_ptr = saved;
            std::free(matched);
            std::free(text);
            // A result that cannot be read is handed on for its parser to
            // judge; one that could not be copied for want of memory would
            // pass a referral off as the outcome: the collection fails.
            if (ldap_alloc_failed()) return undecodable(ld, LDAP_NO_MEMORY, referral_error);
            return type;
        }
        LDAPSettings settings;
        const int version = ldap_settings(ld, &settings) == 0 ? settings.version : LDAP_VERSION3;
        if (code == LDAP_REFERRAL) {
            LDAP_TRACE(LDAP_TRC_FLOW, "look_for_referrals: V3 Referral detected\n");
            char **urls = nullptr;
            int rc = ldap_decode_referral_urls(ber, LDAP_TAG_REFERRAL, &urls);
            ber->ber_ptr = saved;
            if (rc != 0) {
                std::free(matched);
                std::free(text);
                return undecodable(ld, rc, referral_error);
            }
            out = chase_v3_referrals(ld, urls, msg, timeout, referral_error, hoplimit - 1);
        } else if (code != 0 && version == LDAP_VERSION2) {
            LDAP_TRACE(LDAP_TRC_FLOW, "look_for_referrals: V2 Referral detected\n");
            ber->ber_ptr = saved;
            out = Chase_v2_referrals(ld, msg, text, timeout, referral_error, hoplimit - 1);
            if (out == msg) out = final_result(ld, msg, referral_error);
        } else {
            LDAP_TRACE(LDAP_TRC_FLOW, "look_for_referrals: No Referral detected. Checking for error\n");
            ber->ber_ptr = saved;
            out = final_result(ld, msg, referral_error);
        }
        std::free(matched);
        std::free(text);
    }
    *replacement = out;
    if (out != nullptr) return out->lm_msgtype;
    return *referral_error != 0 ? -1 : 0;
}
