// Per-connection message table: one row per message id, holding the request
// sent under that id and the responses to it in arrival order, plus the queue
// of responses read from the socket but not yet filed (ldap_queue.h).
//
// Locks: mt_mutex guards the rows and counters, mt_queue_mutex only the queue;
// neither is held while the socket is read or written.  The bind barrier's
// state (ldap_bind_barrier.h) is guarded by mt_mutex too, and its condition
// variable waits on mt_mutex.  Lock order: README.md, "Locks".
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

#include "ldap_int.h"

inline constexpr unsigned LDAP_MAX_TBL_SIZE = 65536;  // rows; ids run 1..65535
inline constexpr unsigned LDAP_TBL_GROW = 256;        // rows added per growth step
inline constexpr int LDAP_DEFAULT_TBL_ROWS = 256;     // a handle's default connection
inline constexpr int LDAP_REFERRAL_TBL_ROWS = 8;      // a referral connection

// Message id asking for any row of the calling thread (ldap_result).
inline constexpr int LDAP_RES_ANY = -1;

// Row flags.
inline constexpr int LDAP_ROW_IN_USE = 0x01;            // id given out
inline constexpr int LDAP_ROW_FINAL = 0x02;             // final response filed
inline constexpr int LDAP_ROW_REFSET = 0x04;            // referral settings captured
inline constexpr int LDAP_ROW_CHASE = 0x08;             // captured: chase referrals
inline constexpr int LDAP_ROW_ABANDONED = 0x10;         // refuse every further response
inline constexpr int LDAP_ROW_RELEASE_ON_FINAL = 0x20;  // release the id when the final response is filed
inline constexpr int LDAP_ROW_OUTSTANDING = 0x40;       // counted in mt_outstanding (bind barrier)
inline constexpr int LDAP_ROW_RETIRED = 0x80;           // abandoned and emptied; the id is held back (retire)

// Retired rows a referral connection may hold before it is given up: a
// server that has left that many abandoned requests unanswered is not
// answering at all.
inline constexpr unsigned LDAP_MAX_RETIRED_ROWS = 1024;

// Link between a row and the row following (or served by) its referral,
// possibly in another connection's table.  In a child link `lk_placeholder` is
// the parent's response that carried the referral; in a parent link it is NULL.
// The placeholder lives in the parent's response list and is not owned here.
// `lk_url` (child links made by the chaser) names the URL that was followed,
// for the referral text should the follow-up fail; it is stored in the same
// allocation as the link, so freeing the link frees it.  NULL when unknown.
struct LDAPRowLink {
    LDAPMsgTable *lk_table;
    int lk_msgid;
    LDAPMessage *lk_placeholder;
    const char *lk_url;
};

// One row; every field is zero while the row is free.
struct LDAPMsgRow {
    pthread_t row_owner;       // collecting thread; 0 = not claimed yet
    LDAPMessage *row_request;  // request written under this id
    LDAPMessage *row_head;     // responses, in arrival order
    LDAPMessage *row_tail;
    LDAPMessage *row_cursor;       // first response not yet handed out
    int row_flags;                 // LDAP_ROW_*
    int row_hoplimit;              // captured with LDAP_ROW_REFSET; -1 when given out
    LDAPRowLink *row_parent;       // malloc'ed; freed with the row
    LDAPRowLink *row_child;        // malloc'ed; freed with the row
    char *row_referrals;           // referral text still to report (malloc'ed)
    LDAPMessage *row_held_result;  // final response held back while referrals run
    // mt_recorded when the request was recorded; for a retired row, when it
    // was retired.
    std::uint64_t row_seq;
};

// The message being received while its PDU is incomplete; survives time-outs.
struct LDAPPartialRead {
    LDAPMessage *pr_msg;
    BerElement *pr_ber;
    std::uint32_t pr_state;  // reception state word of fber_get_next_nb
};

// Rows are stored in chunks of LDAP_ROW_CHUNK; a chunk exists only while one
// of its rows is (or was recently) used, so a table's memory follows the ids
// in use rather than its size.  Rows of a missing chunk are free (all zero).
inline constexpr unsigned LDAP_ROW_CHUNK = 8;

struct LDAPMsgTable {
    // row id = chunk * LDAP_ROW_CHUNK + slot; NULL: chunk not stored
    LDAPMsgRow **mt_chunks LDAP_GUARDED_BY(mt_mutex) LDAP_PT_GUARDED_BY(mt_mutex);
    LDAPMsgRow *mt_spare LDAP_GUARDED_BY(mt_mutex);  // one empty (zeroed) chunk kept for the next one needed, or NULL
    LDAPConn *mt_conn;                               // back pointer, set by the table's creator
    ldap_mutex_t mt_mutex;
    unsigned mt_free_rows LDAP_GUARDED_BY(mt_mutex);             // rows not in use, row 0 included
    unsigned mt_size LDAP_GUARDED_BY(mt_mutex);                  // rows (the logical capacity); ids run 1..mt_size-1
    LDAPMessage *mt_queue_head LDAP_GUARDED_BY(mt_queue_mutex);  // read but not filed, chained through lm_chain
    LDAPMessage *mt_queue_tail LDAP_GUARDED_BY(mt_queue_mutex);
    ldap_mutex_t mt_queue_mutex LDAP_ACQUIRED_AFTER(mt_mutex);
    unsigned mt_last_id LDAP_GUARDED_BY(mt_mutex);        // id handed out last
    unsigned mt_last_any_row LDAP_GUARDED_BY(mt_mutex);   // row last taken for LDAP_RES_ANY
    LDAPPartialRead *mt_partial;                          // malloc'ed, or NULL; the connection's read mutex guards it
    std::uint64_t mt_recorded LDAP_GUARDED_BY(mt_mutex);  // requests recorded so far
    unsigned mt_retired LDAP_GUARDED_BY(mt_mutex);        // retired rows
    std::uint64_t mt_retired_min LDAP_GUARDED_BY(mt_mutex);  // smallest row_seq of a retired row
    unsigned mt_retired_cap LDAP_GUARDED_BY(mt_mutex);       // LDAP_MAX_RETIRED_ROWS (tests lower it)

    // Bind barrier (ldap_bind_barrier.h), all guarded by mt_mutex.
    unsigned mt_outstanding LDAP_GUARDED_BY(mt_mutex);   // requests let through and still awaiting their final response
    int mt_bind_msgid LDAP_GUARDED_BY(mt_mutex);         // id of the bind in progress, 0 when none
    bool mt_layer_hold LDAP_GUARDED_BY(mt_mutex);        // a bind's security layer is on its way
    unsigned mt_gate_waiters LDAP_GUARDED_BY(mt_mutex);  // threads waiting on mt_gate_cond
    unsigned mt_readers LDAP_GUARDED_BY(mt_mutex);       // threads reading the connection (a collector or a barrier
                                                         // waiter); others wait on mt_gate_cond until it stops
    pthread_cond_t mt_gate_cond;                         // barrier or reader state changed; waits on mt_mutex
};

// New table of `rows` rows (at least 2), or NULL.  The caller sets mt_conn.
LDAPMsgTable *ldap_msg_table_init(int rows);
// Releases every row in use, the partial read, the rows and the record.
void ldap_msg_table_free(LDAPMsgTable *table);

// Next free message id (growing the table when needed), or -1.
[[nodiscard]] int ldap_msg_table_get_next_msgid(LDAPMsgTable *table);
// Clears the row of `msgid` (request, responses, links) and counts it free.
// The _direct form expects mt_mutex held.  -1, 0 and ids beyond the table
// are ignored, as are rows not in use.
void ldap_msg_table_release_msgid(LDAPMsgTable *table, int msgid);
void ldap_msg_table_release_msgid_direct(LDAPMsgTable *table, int msgid) LDAP_REQUIRES(table->mt_mutex);
// Retires the row of `msgid`, whose request was abandoned before its final
// response came: everything it holds is released and it refuses every
// response, but its id is not handed out again until the server has shown
// that it read past the AbandonRequest (it answered a request recorded
// later), so that a response it had sent before is never filed for a new
// request under the same id.  Expects mt_mutex held.  The number of
// retired rows of the table.
unsigned ldap_msg_table_retire_msgid(LDAPMsgTable *table, int msgid) LDAP_REQUIRES(table->mt_mutex);
// Releases every retired row (the connection is dead: nothing more can be
// filed).  Expects mt_mutex held.
void ldap_msg_table_release_retired(LDAPMsgTable *table) LDAP_REQUIRES(table->mt_mutex);
// Takes mt_mutex; releases a finished row that has nothing left to hand out
// and no child link.  1 when released, else 0.
int ldap_msg_table_release_if_finished(LDAPMsgTable *table, int msgid);
// Error clean-up of a referral child: when the calling thread owns the row
// and it has a parent link, releases the row and drops the parent's child link.
void ldap_msg_table_release_parent_link(LDAP *ld, LDAPMsgTable *table, int msgid);
// ORs `bits` into the row of `msgid` in the calling thread's default
// connection's table and into every row reached through child links.
// 0, or the code recorded (89, 129).
[[nodiscard]] int ldap_msg_table_set_flags_along_chain(LDAP *ld, int msgid, int bits);

// Takes mt_mutex and wakes every thread waiting on the table (the bind
// barrier's waiters, ldap_bind_barrier.h), so that they look again: used
// when the table's connection dies.  May be called with the connection's
// read or write mutex held.
void ldap_msg_table_wake_waiters(LDAPMsgTable *table);
// Sleeps on the table's waiters' condition (mt_mutex held, released while
// asleep) until they are woken: a reader stopped reading, a bind ended, the
// connection died.  At the latest at `until_us` on the monotonic clock
// (ldap_clock.h).  0, or the pthread error.
[[nodiscard]] int ldap_msg_table_wait(LDAPMsgTable *table, std::int64_t until_us) LDAP_REQUIRES(table->mt_mutex);

// Files one message into its row: 0, or 80 when it is refused (the caller
// releases a refused message).  Expects mt_mutex held.
[[nodiscard]] int put_msg_in_table(LDAPMsgTable *table, LDAPMessage *msg) LDAP_REQUIRES(table->mt_mutex);

// Checks `*msgid` for collection and claims its row for the calling thread;
// -1 (any) is replaced by the row chosen.  0, -1 (82 recorded), 89 or 129.
[[nodiscard]] int verify_msgid_n_acquire_row(LDAP *ld, LDAPMsgTable *table, int *msgid, int all);
// Chooses a row of the calling thread for LDAP_RES_ANY (mt_mutex held):
// 0 with *msgid set, or 89 (recorded).
[[nodiscard]] int ldap_get_msg_any(LDAP *ld, LDAPMsgTable *table, int *msgid, int all) LDAP_REQUIRES(table->mt_mutex);

// Row of `msgid`, or NULL when out of range (or when its storage cannot be
// allocated).  Expects mt_mutex held.  Row pointers stay valid while the
// mutex is held; an empty chunk is only given back when an id is handed out.
LDAPMsgRow *ldap_msg_table_row(LDAPMsgTable *table, int msgid) LDAP_REQUIRES(table->mt_mutex);
// Row of `msgid` when its storage exists, else NULL (a free row); never
// allocates.  Expects mt_mutex held.
LDAPMsgRow *ldap_msg_table_stored_row(LDAPMsgTable *table, unsigned msgid) LDAP_REQUIRES(table->mt_mutex);
// Removes `msg` alone from its row's response list (mt_mutex held); the
// cursor moves past it.  1 when it was in the list, else 0.
int ldap_msg_table_unlink_msg(LDAPMsgTable *table, LDAPMessage *msg) LDAP_REQUIRES(table->mt_mutex);
// Links `msg` as the last response of `row` (mt_mutex held); the cursor is
// not moved.
void ldap_msg_table_append_msg(LDAPMsgRow *row, LDAPMessage *msg);
