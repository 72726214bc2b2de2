// Abandon: tells the server to stop working on a request and drops whatever
// the library has not handed out for it yet.  The row is flagged abandoned,
// so every later response for the id is refused when filed and nobody can
// collect the row any more.  A request that was referred elsewhere (child
// link) is abandoned there too.
#pragma once

#include "ldap_int.h"
#include "ldap_tags.h"

struct LDAPMsgTable;

// 0, or -1 with the reason recorded (89 for a message id of 0 or less).
// Sends no controls.
int ldap_abandon(LDAP *ld, int msgid);
// Result code; the request carries `sctrls`, or the handle's default server
// controls when none are given; a critical client control gives 12.
int ldap_abandon_ext(LDAP *ld, int msgid, LDAPControl **sctrls, LDAPControl **cctrls);
// Abandons `msgid` in the calling thread's connection's table; 83 without one.
int ldap_abandon_ext_direct(LDAP *ld, int msgid, LDAPControl **ctrls);
// Abandons one row of `table` and then, through its child link, the row
// following its referral.  0, 89 (bad, free, already abandoned or fully
// delivered id), 129, or the code of a failed AbandonRequest (the row stays
// abandoned).
int abandon_table_row(LDAP *ld, LDAPMsgTable *table, int msgid, LDAPControl **ctrls);

// After a synchronous call timed out on `msgid` of the calling thread's
// connection: when its request was referred (the row has a child link),
// the chain is given up at once, since nobody will collect it and a
// referred server that never answers would keep its rows forever.  A row
// whose final response is in is released.  A referred row still waiting is
// sent an AbandonRequest and retired (ldap_msg_table_retire_msgid); a
// referral connection with more retired rows than its table's cap
// (LDAP_MAX_RETIRED_ROWS) is given up.  The caller's own row, still
// waiting, is released by its final response (flag 0x20).
// 1 when the chain was given up; 0 when the row has no child link or is not
// the caller's (nothing done: the caller flags it 0x20 itself); 129
// (recorded) when a table cannot be locked.
int ldap_abandon_timed_out_chain(LDAP *ld, int msgid);
