// Result messages: one LDAPMessage per request sent or response received.
//
// The responses of one request form a doubly linked list in arrival order
// (lm_chain / lm_prev) whose head and tail are held by the request's table row.
// A message handed out singly (LDAP_MSG_SINGLE) counts as a chain of one.
#pragma once

#include "ldap_int.h"
#include "ldap_tags.h"

inline constexpr char LDAP_MSG_EYECATCHER[8] = {'E', 'Y', 'E', 'A', 'L', 'I', 'V', 'E'};
inline constexpr char LDAP_DEAD_EYECATCHER[7] = {'E', 'Y', 'E', 'D', 'E', 'A', 'D'};

// lm_flags bits.
inline constexpr int LDAP_MSG_SINGLE = 0x2;  // handed out singly by ldap_result(all 0)

// lm_msgtype until the PDU's operation tag is known.
inline constexpr int LDAP_MSGTYPE_UNKNOWN = LDAP_TAG_MESSAGE;

struct ldapmsg {
    int lm_msgid;           // 0 for unsolicited messages
    int lm_msgtype;         // protocol operation tag of the PDU
    int lm_flags;           // LDAP_MSG_SINGLE
    BerElement *lm_ber;     // PDU contents after the envelope, or the encoded request
    LDAPConn *lm_conn;      // connection the message belongs to
    LDAPMessage *lm_chain;  // next message of the row's list (or of the queue)
    LDAPMessage *lm_prev;   // previous message of the row's list
    char lm_eyecatcher[8];  // "EYEALIVE" while live, "EYEDEAD" once released
    // Entry reading: offset from lm_ber's ber_buf of an attribute whose name
    // no earlier attribute shares, as last returned by an attribute cursor;
    // 0 for none.  Accessed atomically (readers of one chain may race).
    unsigned lm_attr_hint;
};

// An element for the handle: small != 0 gives an empty initial area (for
// responses), else LBER_DEFAULT_SIZE.  Copies ld_noxlate and ld_version.
// On failure sets the handle's error to LDAP_NO_MEMORY and returns NULL.
BerElement *ldap_alloc_ber(LDAP *ld, int small);

// New zero-filled record for `lc` (calloc), or NULL.
LDAPMessage *ldap_msginit(LDAPConn *lc);
// 1 when `msg` carries a live eyecatcher.  Otherwise traces it and answers 0,
// or stops the process when QUARNLDAP_HANDLE_INVALID_LEVEL is above 0.
// NULL answers 0 silently.
int ldap_msg_check(const LDAPMessage *msg);
// Releases `msg` (all != 1) or `msg` and every record chained after it (all 1).
void free_msg(LDAPMessage *msg, int all);

// Unlinks `msg` (or the chain from it) from its row, releases the row when it
// is empty and finished, releases the records.  Type of the last record
// released, 0 when nothing was.  ldap_msgfree adds the operation bracket.
int ldap_msgfree(LDAPMessage *msg);
int ldap_msgfree_direct(LDAPMessage *msg);

// 1 when the message type is a final response (ends its request's chain).
int ldap_is_final_msgtype(int msgtype);
int is_last_msg(const LDAPMessage *msg);

// Chain walkers used by the result parsers; both clear the thread's error.
LDAPMessage *ldap_first_message_direct(LDAP *ld, LDAPMessage *msg);
LDAPMessage *ldap_next_message_direct(LDAP *ld, LDAPMessage *msg);
// The same inside the operation bracket, refusing a bad handle or message.
LDAPMessage *ldap_first_message(LDAP *ld, LDAPMessage *msg);
LDAPMessage *ldap_next_message(LDAP *ld, LDAPMessage *msg);

// lm_msgid, or -1 for NULL.
int ldap_msgid(const LDAPMessage *msg);
// 1 for a message handed out singly, else the chain length from it; 0 for NULL.
int ldap_count_messages(LDAP *ld, LDAPMessage *msg);
