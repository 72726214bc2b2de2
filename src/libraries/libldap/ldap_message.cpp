// Result messages: creation, the eyecatcher check, release with unlinking
// from the table row, and the small chain walkers.
#include "ldap_message.h"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_table.h"
#include "ldap_trace.h"

namespace {

// Reaction to a damaged message eyecatcher: -1 until read, then >= 0.  Kept
// apart from the handle-check level; read once from the same variable.
pthread_once_t g_msg_check_once = PTHREAD_ONCE_INIT;
int g_msg_check_level = -1;

// Runs at most once per process, through pthread_once in ldap_msg_check. An unset, empty or
// negative value ends as level 0, and so does text without leading digits, because strtol then
// yields 0; "2" gives 2. The stored level is therefore never -1 afterwards.
void read_msg_check_level() {
    int level = -1;
    char *value = ldap_getenv("QUARNLDAP_HANDLE_INVALID_LEVEL");
    if (value != nullptr) {
        if (value[0] != '\0') level = static_cast<int>(std::strtol(value, nullptr, 10));
        // ldap_getenv hands back memory that this function has to release, unlike the plain
        // getenv.
        std::free(value);
    }
    g_msg_check_level = level < 0 ? 0 : level;
}

// Walks from `msg` to the last record of its chain (a single one ends at itself).
const LDAPMessage *chain_last(const LDAPMessage *msg) {
    if (msg->lm_flags & LDAP_MSG_SINGLE) return msg;
    while (msg->lm_chain != nullptr) msg = msg->lm_chain;
    return msg;
}

// Releases one record: its element, then the record marked dead.
void release_record(LDAPMessage *msg) {
    // A BindRequest carries the password or the SASL credentials.
    if (msg->lm_msgtype == LDAP_REQ_BIND)
        fber_free_secret(msg->lm_ber);
    else
        fber_free(msg->lm_ber);
    msg->lm_ber = nullptr;
    std::memcpy(msg->lm_eyecatcher, LDAP_DEAD_EYECATCHER, sizeof LDAP_DEAD_EYECATCHER);
    std::free(msg);
}

}  // namespace

BerElement *ldap_alloc_ber(LDAP *ld, int small) {
    BerElement *ber = fber_alloc_sized(small ? 0 : LBER_DEFAULT_SIZE);
    if (ld == nullptr) return ber;  // no handle: an element without settings
    if (ber != nullptr) {
        // The copies live in the element itself.
        ber->ber_noxlate = &ber->ber_settings[0];
        ber->ber_version = &ber->ber_settings[1];
        // Read without the handle mutex, which a caller may hold; the
        // option setter stores both atomically.
        *ber->ber_noxlate = __atomic_load_n(&ld->ld_noxlate, __ATOMIC_RELAXED);
        *ber->ber_version = __atomic_load_n(&ld->ld_version, __ATOMIC_RELAXED);
        return ber;
    }
    LDAP_TRACE(LDAP_TRC_ERR, "ldap_alloc_ber: out of memory\n");
    ldap_set_thread_error(ld, LDAP_NO_MEMORY, nullptr, nullptr);
    return nullptr;
}

LDAPMessage *ldap_msginit(LDAPConn *lc) {
    auto *msg = static_cast<LDAPMessage *>(ldap_calloc(1, sizeof(LDAPMessage)));
    if (msg == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msginit: out of memory\n");
        return nullptr;
    }
    // The other fields start as zero from the calloc, so a new record has no links and no
    // LDAP_MSG_SINGLE flag; the type needs a value of its own until the PDU is read.
    msg->lm_msgtype = LDAP_MSGTYPE_UNKNOWN;
    msg->lm_conn = lc;
    std::memcpy(msg->lm_eyecatcher, LDAP_MSG_EYECATCHER, sizeof LDAP_MSG_EYECATCHER);
    return msg;
}

int ldap_msg_check(const LDAPMessage *msg) {
    if (msg == nullptr) return 0;
    // The eyecatcher has no terminating NUL, so it must be compared by size and not as a string.
    if (std::memcmp(msg->lm_eyecatcher, LDAP_MSG_EYECATCHER, sizeof LDAP_MSG_EYECATCHER) == 0) return 1;
    std::uint32_t first4;
    // Copied out bytewise because a char array need not be aligned for an integer. The traced
    // value follows the machine's byte order: in ASCII, "EYED" shows as 44455945 on a
    // little-endian machine and as 45594544 on a big-endian one.
    std::memcpy(&first4, msg->lm_eyecatcher, sizeof first4);
    LDAP_TRACE(LDAP_TRC_ERR, "ERROR: EYECATCHER INVALID msg(%p)  [%lX]\n", static_cast<const void *>(msg),
               static_cast<unsigned long>(first4));
    // The environment is looked at only when the first damaged message turns up; a change to the
    // variable after that has no effect.
    pthread_once(&g_msg_check_once, read_msg_check_level);
    if (g_msg_check_level > 0) std::abort();
    return 0;
}

void free_msg(LDAPMessage *msg, int all) {
    if (msg == nullptr) return;
    LDAP_TRACE(LDAP_TRC_FLOW, "free_msg: msg(%p), all(%d)\n", static_cast<void *>(msg), all);
    if (!ldap_msg_check(msg)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: free_msg invalid parm: %p\n", static_cast<void *>(msg));
        return;
    }
    // The link has to be saved now, since release_record frees the memory that holds it.
    LDAPMessage *next = msg->lm_chain;
    release_record(msg);
    if (all != 1) {
        // The following record is only examined and stays allocated. A damaged one is reported
        // here, and at a level above 0 the check ends the process.
        if (next != nullptr && !ldap_msg_check(next))
            LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_msgfree:3 invalid msg in list: %p\n", static_cast<void *>(next));
        return;
    }
    while (next != nullptr) {
        // Each record is checked before its own link is read. At the first damaged one the walk
        // stops, so neither that record nor those behind it are released.
        if (!ldap_msg_check(next)) {
            LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_msgfree:2 invalid msg in list: %p\n", static_cast<void *>(next));
            return;
        }
        LDAPMessage *after = next->lm_chain;
        release_record(next);
        next = after;
    }
}

int ldap_msgfree(LDAPMessage *msg) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msgfree entered, msg=%p\n", static_cast<void *>(msg));
    if (msg == nullptr) return 0;
    if (!ldap_msg_check(msg)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_msgfree invalid parm: %p\n", static_cast<void *>(msg));
        return 0;
    }
    if (msg->lm_conn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msgfree: server pointer NULL\n");
        return 0;
    }
    LDAP *ld = msg->lm_conn->lc_ld;
    if (ld == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_msgfree: ld pointer NULL\n");
        return 0;
    }
    // Accepted while ldap_unbind waits for running operations: a call that
    // finished meanwhile may give back its chain.
    OperationScope op(ld, /*release=*/true);
    if (op.rc() != 0) return 0;
    return ldap_msgfree_direct(msg);
}

int ldap_msgfree_direct(LDAPMessage *msg) {
    if (!ldap_msg_check(msg)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: ldap_msgfree_direct invalid parm: %p\n", static_cast<void *>(msg));
        return 0;
    }
    // Decides the extent of the release for all paths below: a single message goes alone, anything
    // else takes the chain behind it along.
    const bool single = (msg->lm_flags & LDAP_MSG_SINGLE) != 0;
    LDAPMsgTable *table = msg->lm_conn != nullptr ? msg->lm_conn->lc_table : nullptr;
    if (table == nullptr) {
        // Not filed anywhere: nothing to unlink.
        int rc = chain_last(msg)->lm_msgtype;
        free_msg(msg, single ? 0 : 1);
        return rc;
    }

    int rc;
    {
        LDAP_GUARD(guard, &table->mt_mutex);
        if (!guard.ok()) return 0;
        // Lookup, unlinking and the possible release of the row happen under one hold of the table
        // mutex, so the row found here stays valid throughout.
        LDAPMsgRow *row = ldap_msg_table_row(table, msg->lm_msgid);
        // A matching msgid alone does not prove membership. The message must be the row's head, or
        // its predecessor must point back at it.
        const bool linked =
            row != nullptr && (row->row_head == msg || (msg->lm_prev != nullptr && msg->lm_prev->lm_chain == msg));
        if (!linked) {
            // Not (or no longer) in its row's list; release it as it stands.
            rc = chain_last(msg)->lm_msgtype;
            // The type was read before this point because free_msg destroys the records; the
            // release itself needs no table lock.
            guard.unlock();
            free_msg(msg, single ? 0 : 1);
            return rc;
        }
        if (row->row_head == msg) LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msgfree_direct: removing head message\n");
        if (single) {
            ldap_msg_table_unlink_msg(table, msg);
            rc = msg->lm_msgtype;
        } else {
            // The cut always reaches the end of the list, so the row's tail is the last record
            // released. With A-B-C-D and msg = C, B becomes the tail, C and D are freed, and the
            // type of D is returned.
            rc = row->row_tail != nullptr ? row->row_tail->lm_msgtype : chain_last(msg)->lm_msgtype;
            // Cut the list before msg; undelivered messages in the cut part go with it.
            for (LDAPMessage *m = msg; m != nullptr; m = m->lm_chain)
                if (m == row->row_cursor) {
                    row->row_cursor = nullptr;
                    break;
                }
            if (row->row_head == msg) {
                row->row_head = row->row_tail = nullptr;
            } else {
                msg->lm_prev->lm_chain = nullptr;
                row->row_tail = msg->lm_prev;
                msg->lm_prev = nullptr;
            }
        }
        // An empty row is kept while its request can still receive responses; only the final flag
        // together with an empty list lets it go.
        if ((row->row_flags & LDAP_ROW_FINAL) && row->row_head == nullptr)
            ldap_msg_table_release_msgid_direct(table, msg->lm_msgid);
    }
    // A single message has no next link any more, so only it goes.
    free_msg(msg, 1);
    return rc;
}

int ldap_is_final_msgtype(int msgtype) {
    switch (msgtype) {
    case LDAP_RES_BIND:
    case LDAP_RES_SEARCH_RESULT:
    case LDAP_RES_MODIFY:
    case LDAP_RES_ADD:
    case LDAP_RES_DELETE:
    case LDAP_RES_MODRDN:
    case LDAP_RES_COMPARE:
    case LDAP_RES_EXTENDED: return 1;
    // A search sends entries and references ahead of its result, so those types land here and do
    // not end the request.
    default: return 0;
    }
}

// Judges by the message type alone; whether another record is chained behind it plays no part.
int is_last_msg(const LDAPMessage *msg) {
    if (msg == nullptr) return 0;
    if (ldap_is_final_msgtype(msg->lm_msgtype)) {
        LDAP_TRACE(LDAP_TRC_FLOW, "is_last_msg: returning TRUE, msgid=%d\n", msg->lm_msgid);
        return 1;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "is_last_msg: returning FALSE, msgid=%d\n", msg->lm_msgid);
    return 0;
}

LDAPMessage *ldap_first_message_direct(LDAP *ld, LDAPMessage *msg) {
    ldap_set_thread_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    return msg;
}

LDAPMessage *ldap_next_message_direct(LDAP *ld, LDAPMessage *msg) {
    ldap_set_thread_error(ld, LDAP_SUCCESS, nullptr, nullptr);
    // The thread's error has already been cleared, so NULL here means the end of the chain and not
    // a failure. For a single message lm_chain is ignored even if it is set.
    if (msg == nullptr || (msg->lm_flags & LDAP_MSG_SINGLE)) return nullptr;
    return msg->lm_chain;
}

namespace {

// The bracketed walkers share their argument checks.
LDAPMessage *bracketed_walk(LDAP *ld, LDAPMessage *msg, const char *name, LDAPMessage *(*walk)(LDAP *, LDAPMessage *)) {
    // The handle is checked before the bracket is opened on it, and the message before `walk`
    // reads its fields. A NULL message is refused here, although the direct walkers accept one.
    if (!ldap_validate_handle(ld)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: %s invalid ld: %p\n", name, static_cast<void *>(ld));
        return nullptr;
    }
    if (!ldap_msg_check(msg)) {
        LDAP_TRACE(LDAP_TRC_ERR, "INVALID: %s invalid parm: %p\n", name, static_cast<void *>(msg));
        return nullptr;
    }
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    return walk(ld, msg);
}

}  // namespace

LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *msg) {
    return bracketed_walk(ld, msg, "ldap_first_message", ldap_first_message_direct);
}

LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg) {
    return bracketed_walk(ld, msg, "ldap_next_message", ldap_next_message_direct);
}

// 0 is a real id, used for unsolicited messages, so NULL needs a different answer.
int ldap_msgid(const LDAPMessage *msg) { return msg == nullptr ? -1 : msg->lm_msgid; }

int ldap_count_messages(LDAP *ld, LDAPMessage *msg) {
    if (msg == nullptr) return 0;
    if (msg->lm_flags & LDAP_MSG_SINGLE) return 1;
    int n = 0;
    // Counts from `msg` onwards, not from the row's head: for A-B-C, passing B gives 2.
    for (const LDAPMessage *m = msg; m != nullptr; m = m->lm_chain) ++n;
    return n;
}
