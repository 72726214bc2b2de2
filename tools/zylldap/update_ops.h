// The updates of zylldap through the library's internal operations, which
// hand back the response controls: each change is sent with the handle's
// default controls (the -e options) and the entries that pre-read and
// post-read controls return are printed.  Also the subtree delete of
// `delete -r` and the DN lists that delete reads.
#pragma once

#include <string>
#include <vector>

#include <zyl8ldap.h>

#include "ldif_reader.h"
#include "request_controls.h"

namespace zylldap {

// Sends one change (`mods` for add and modify) and waits for its result,
// which becomes the calling thread's error (for the diagnostics); prints the
// response controls the options asked for.  The URLs of a referral result
// (not followed) go to *referrals when it is given.  The wait lasts
// `timeout` seconds at most (0: no limit; 85 and the request abandoned when
// it runs out).  The LDAP result code.
int send_change(LDAP *ld, const LdifRecord &rec, LDAPMod **mods, const ControlOptions &copt, int timeout,
                std::vector<std::string> *referrals = nullptr);

// Deletes `dn` and everything below it, children first.  The subtree is
// read with a paged one-attribute search (so a server's size limit does not
// stop it); each delete is reported through `report_one` (the code of one
// delete; returns false to stop).  Every wait lasts `timeout` seconds at
// most, as for send_change.  The first failure's code, or 0.
int delete_tree(LDAP *ld, const std::string &dn, const ControlOptions &copt, int timeout,
                bool (*report_one)(LDAP *, const std::string &, int, void *), void *arg);

// True when `text` holds LDIF (its first line that is neither empty nor a
// comment starts with "dn:" or "version:"); otherwise it is a list of DNs.
bool looks_like_ldif(const std::string &text);
// The DNs of a list, one a line; empty lines are skipped, a CR before the
// line end is dropped.
std::vector<std::string> dn_list(const std::string &text);

}  // namespace zylldap
