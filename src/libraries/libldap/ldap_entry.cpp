// Reading entries, attribute names and values from a result chain.
//
// An entry's element is positioned at its operation (the result engine has
// read the message id):
//   [APPLICATION 4] { objectName, SEQUENCE OF SEQUENCE { type, SET OF value } }
// possibly followed by the message's controls [0].  The calls never move the
// entry's own element: each decodes through a copy of its fields, so many
// cursors (and threads) can read one entry at once, and walking a result
// allocates nothing beyond the strings and arrays handed to the caller.
#include "ldap_entry.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>

#include "ber.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_trace.h"

namespace {

void record(LDAP *ld, int code) { ldap_set_thread_error(ld, code, nullptr, nullptr); }

// The next message of a chain; a message handed out singly ends its chain,
// as the messages after it in the row still belong to the row.
LDAPMessage *chain_next(LDAPMessage *msg) {
    if (msg == nullptr || (msg->lm_flags & LDAP_MSG_SINGLE) != 0) return nullptr;
    return msg->lm_chain;
}

LDAPMessage *entry_from(LDAPMessage *msg) {
    while (msg != nullptr && msg->lm_msgtype != LDAP_RES_SEARCH_ENTRY) msg = chain_next(msg);
    return msg;
}

// True when the entry has an element to read; a missing one counts as malformed.
bool readable(const LDAPMessage *entry) { return entry->lm_ber != nullptr; }

// Reads the attribute name at the cursor into a new 401-byte buffer, skipping
// its values.  0 with *name set, 0 with *name NULL at the end of the
// attributes (end of data or the message's controls), or 90 / 84.
int read_next_name(BerElement *cur, char **name) {
    *name = nullptr;
    if (cur->ber_ptr >= cur->ber_end) return 0;
    std::uint32_t len = 0;
    if (fber_peek_tag(cur, &len) == LDAP_TAG_CONTROLS) return 0;

    auto *buf = static_cast<char *>(std::malloc(LDAP_ATTR_BUF_LEN));
    if (buf == nullptr) return LDAP_NO_MEMORY;
    unsigned cap = LDAP_ATTR_BUF_LEN;
    if (fber_scanf(cur, "{sx}", buf, &cap) == LBER_ERROR) {
        std::free(buf);
        return LDAP_DECODING_ERROR;
    }
    *name = buf;
    return 0;
}

}  // namespace

int ldap_count_entries(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_count_entries: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    OperationScope op(ld);
    if (op.rc() != 0) return -1;
    record(ld, 0);
    int n = 0;
    for (LDAPMessage *m = chain; m != nullptr; m = chain_next(m))
        if (m->lm_msgtype == LDAP_RES_SEARCH_ENTRY) ++n;
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_count_entries: returning (%d)\n", n);
    return n;
}

LDAPMessage *ldap_first_entry(LDAP *ld, LDAPMessage *chain) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_entry: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(chain));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    record(ld, 0);
    LDAPMessage *e = entry_from(chain);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_entry: returning (%p)\n", static_cast<void *>(e));
    return e;
}

LDAPMessage *ldap_next_entry(LDAP *ld, LDAPMessage *entry) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_entry: ld(%p) msg(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(entry));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    record(ld, 0);
    LDAPMessage *e = entry_from(chain_next(entry));
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_entry: returning (%p)\n", static_cast<void *>(e));
    return e;
}

char *ldap_get_dn(LDAP *ld, LDAPMessage *entry) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_dn\n");
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    if (entry == nullptr) {
        record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    char *dn = nullptr;
    if (readable(entry)) {
        BerElement cur = *entry->lm_ber;
        if (fber_scanf(&cur, "{a", &dn) == LBER_ERROR) {
            std::free(dn);
            dn = nullptr;
        }
    }
    if (dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_dn: fber_scanf failed\n");
        record(ld, LDAP_DECODING_ERROR);
    }
    return dn;
}

char *ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_attribute: ld(%p) entry(%p) ber(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(entry), static_cast<void *>(ber));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    record(ld, 0);
    if (entry == nullptr || ber == nullptr) {
        record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    *ber = nullptr;
    if (!readable(entry)) {
        record(ld, LDAP_DECODING_ERROR);
        return nullptr;
    }
    auto *cur = static_cast<BerElement *>(std::malloc(sizeof(BerElement)));
    if (cur == nullptr) {
        record(ld, LDAP_NO_MEMORY);
        return nullptr;
    }
    *cur = *entry->lm_ber;
    *ber = cur;

    char *name = nullptr;
    int rc = fber_scanf(cur, "{x{") == LBER_ERROR ? LDAP_DECODING_ERROR : read_next_name(cur, &name);
    if (rc != 0) {
        record(ld, rc);
        std::free(cur);
        *ber = nullptr;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_attribute: returning (%s)\n", name != nullptr ? name : "NULL");
    return name;
}

char *ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_attribute: ld(%p) entry(%p) ber(%p)\n", static_cast<void *>(ld),
               static_cast<void *>(entry), static_cast<void *>(ber));
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    record(ld, 0);
    if (entry == nullptr || ber == nullptr) {
        record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    char *name = nullptr;
    int rc = read_next_name(ber, &name);
    if (rc != 0) record(ld, rc);
    return name;
}

struct berval **ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_values_len\n");
    OperationScope op(ld);
    if (op.rc() != 0) return nullptr;
    record(ld, 0);
    if (entry == nullptr || attr == nullptr) {
        record(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    if (!readable(entry)) {
        record(ld, LDAP_DECODING_ERROR);
        return nullptr;
    }

    BerElement cur = *entry->lm_ber;
    char type[LDAP_ATTR_BUF_LEN];
    unsigned cap = sizeof type;
    bool found = fber_scanf(&cur, "{x{{s", type, &cap) != LBER_ERROR;
    while (found && strcasecmp(type, attr) != 0) {
        // Skip this attribute's values; past the last attribute (end of data
        // or the message's controls) the name is not in the entry.
        std::uint32_t len = 0;
        found = fber_scanf(&cur, "x}") != LBER_ERROR && cur.ber_ptr < cur.ber_end &&
                fber_peek_tag(&cur, &len) != LDAP_TAG_CONTROLS;
        cap = sizeof type;
        found = found && fber_scanf(&cur, "{s", type, &cap) != LBER_ERROR;
    }
    struct berval **vals = nullptr;
    if (found) {
        // The array reader takes a set whose first value is unreadable for an
        // empty one; only a set of length 0 really has no values.
        std::uint32_t set_len = 0;
        found = fber_peek_tag(&cur, &set_len) != LBER_ERROR && fber_scanf(&cur, "[V]", &vals) != LBER_ERROR &&
                (vals != nullptr || set_len == 0);
        if (found) return vals;
    }

    ldap_value_free_len(vals);  // a partly read value set
    record(ld, LDAP_DECODING_ERROR);
    return nullptr;
}

void ldap_value_free_len(struct berval **vals) {
    if (vals == nullptr) return;
    for (struct berval **v = vals; *v != nullptr; ++v) {
        std::free((*v)->bv_val);
        std::free(*v);
    }
    std::free(vals);
}

void ldap_value_free(char **vals) {
    if (vals == nullptr) return;
    for (char **v = vals; *v != nullptr; ++v) std::free(*v);
    std::free(vals);
}

void ldap_memfree(void *p) { std::free(p); }

void ldap_ber_free(BerElement *ber, int /*freebuf*/) { std::free(ber); }
