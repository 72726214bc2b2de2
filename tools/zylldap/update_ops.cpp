/*
 * Sends single changes from LDIF records and deletes whole subtrees, waiting for the server's
 * answer to one request before sending the next. send_change starts the library call that fits the
 * record, collects the result through wait_result and returns the server's code. delete_tree first
 * reads the DNs of the subtree in pages, then sends one delete per entry through send_change,
 * longest DN first. Two text helpers tell LDIF input from a plain list of DNs and split such a
 * list.
 */
#include "update_ops.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ber.h"
#include "ldap_abandon.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_update.h"

namespace zylldap {

namespace {

// Waits for the whole result of `msgid`, `timeout` seconds at most (0: no
// limit): 0 with *res set, or the code (85 on a time-out, the request
// abandoned).
int wait_result(LDAP *ld, int msgid, int timeout, LDAPMessage **res) {
    struct timeval tv = {timeout, 0};
    const int got = ldap_result(ld, msgid, LDAP_MSG_ALL, timeout > 0 ? &tv : nullptr, res);
    if (got > 0 && *res != nullptr) return LDAP_SUCCESS;
    if (got == 0) {
        (void)ldap_abandon(ld, msgid);
        return LDAP_TIMEOUT;
    }
    // The library may have recorded no error for this failure; LDAP_LOCAL_ERROR then keeps it from
    // being taken for success.
    const int rc = ldap_get_thread_error_code(ld);
    return rc != LDAP_SUCCESS ? rc : LDAP_LOCAL_ERROR;
}

}  // namespace

// mods is used for adds and modifies alone, so other changes can pass null. A null referrals drops
// the URLs; otherwise they are appended to what the vector holds.
int send_change(LDAP *ld, const LdifRecord &rec, LDAPMod **mods, const ControlOptions &copt, int timeout,
                std::vector<std::string> *referrals) {
    int msgid = -1;
    int rc;
    const char *dn = rec.dn.c_str();
    // No explicit controls: the handle's defaults (the -e options) go along.
    switch (rec.change) {
    case LdifChange::None:
    case LdifChange::Add: rc = ldap_add_ext_int(ld, dn, mods, nullptr, nullptr, &msgid); break;
    case LdifChange::Modify: rc = ldap_modify_ext_int(ld, dn, mods, nullptr, nullptr, &msgid); break;
    case LdifChange::Delete: rc = ldap_delete_ext_int(ld, dn, nullptr, nullptr, &msgid); break;
    case LdifChange::Modrdn:
        // A null new superior keeps the entry under its present parent.
        rc = ldap_rename_int(ld, dn, rec.newrdn.c_str(), rec.has_newsuperior ? rec.newsuperior.c_str() : nullptr,
                             rec.deleteoldrdn ? 1 : 0, nullptr, nullptr, &msgid);
        break;
    default: return LDAP_PARAM_ERROR;
    }
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *res = nullptr;
    if ((rc = wait_result(ld, msgid, timeout, &res)) != LDAP_SUCCESS) return rc;
    // Records the code, matched DN and text as the thread's error.
    rc = ldap_result2error(ld, res, 0);
    LDAPControl **ctrls = nullptr;
    char **refs = nullptr;
    // The last argument frees res, so the error had to be taken from it before, with 0 there to
    // keep the message.
    if (ldap_parse_result(ld, res, nullptr, nullptr, nullptr, &refs, &ctrls, 1) == 0) {
        print_response_controls(ld, ctrls, copt);
        ldap_controls_free(ctrls);
        for (char **r = refs; referrals != nullptr && r != nullptr && *r != nullptr; ++r) referrals->push_back(*r);
        ldap_value_free(refs);
    }
    return rc;
}

namespace {

// The DNs of the subtree at `dn`, read page by page.
int subtree_dns(LDAP *ld, const std::string &dn, const ControlOptions &copt, int timeout,
                std::vector<std::string> *out) {
    // The name "1.1" asks the server for no attributes, as just the DNs are needed.
    char no_attrs[] = "1.1";
    char *attrs[] = {no_attrs, nullptr};
    struct berval *cookie = nullptr;
    int rc;
    for (;;) {
        ControlList list;
        LDAPControl *page = nullptr;
        // The control is not critical: a server without paging may ignore it and send everything,
        // and with no cookie in the answer the loop ends after one round.
        rc = ldap_create_page_control(ld, 500, cookie, 'F', &page);
        if (rc != LDAP_SUCCESS) break;
        list.add(page);
        // Referral objects are entries to delete, not references to follow.
        rc = build_manage_dsait(ld, copt, &list);
        if (rc != LDAP_SUCCESS) break;
        int msgid = -1;
        rc = ldap_search_ext(ld, dn.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 1, list.get(), nullptr,
                             nullptr, 0, &msgid);
        if (rc != LDAP_SUCCESS) break;
        LDAPMessage *res = nullptr;
        if ((rc = wait_result(ld, msgid, timeout, &res)) != LDAP_SUCCESS) break;
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            char *name = ldap_get_dn(ld, e);
            if (name != nullptr) out->push_back(name);
            free(name);
        }
        rc = ldap_result2error(ld, res, 0);
        LDAPControl **ctrls = nullptr;
        ldap_parse_result(ld, res, nullptr, nullptr, nullptr, nullptr, &ctrls, 1);
        // The old cookie was needed until the search was sent. Clearing the pointer keeps the free
        // after the loop from releasing it twice when no new cookie arrives.
        ber_bvfree(cookie);
        cookie = nullptr;
        const bool more = rc == LDAP_SUCCESS && ldap_parse_page_control(ld, ctrls, nullptr, &cookie) == 0 &&
                          cookie != nullptr && cookie->bv_len > 0;
        ldap_controls_free(ctrls);
        if (!more) break;
    }
    ber_bvfree(cookie);
    return rc;
}

}  // namespace

int delete_tree(LDAP *ld, const std::string &dn, const ControlOptions &copt, int timeout,
                bool (*report_one)(LDAP *, const std::string &, int, void *), void *arg) {
    std::vector<std::string> dns;
    int rc = subtree_dns(ld, dn, copt, timeout, &dns);
    // A read that fails on a later page also stops here, before any delete, so a partial list is
    // never acted on.
    if (rc != LDAP_SUCCESS) {
        fprintf(stderr, "zylldap: cannot read the subtree of \"%s\": %d %s\n", dn.c_str(), rc, zyl_ldap_err2string(rc));
        return rc;
    }
    // A child's DN is its parent's with an RDN in front: longer names first
    // puts every entry before its parent.
    std::stable_sort(dns.begin(), dns.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    int first_error = LDAP_SUCCESS;
    for (const std::string &one : dns) {
        LdifRecord rec;
        rec.change = LdifChange::Delete;
        rec.dn = one;
        rc = send_change(ld, rec, nullptr, copt, timeout);
        // The first failure is kept because a child that cannot be deleted makes its parents fail
        // too, with a less telling code.
        if (rc != LDAP_SUCCESS && first_error == LDAP_SUCCESS) first_error = rc;
        // The callback sees successes as well as failures, and its false ends the run with the
        // remaining entries left in place.
        if (!report_one(ld, one, rc, arg)) break;
    }
    return first_error;
}

bool looks_like_ldif(const std::string &text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first line that is neither empty nor a comment decides: "# x" followed by "dn: cn=a"
        // gives true, "cn=a,dc=b" gives false.
        if (!line.empty() && line[0] != '#')
            return strncasecmp(line.c_str(), "dn:", 3) == 0 || strncasecmp(line.c_str(), "version:", 8) == 0;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return false;
}

std::vector<std::string> dn_list(const std::string &text) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Empty lines are dropped and the rest kept as they are, so "cn=a", an empty line and
        // "cn=b" give two DNs; the last line needs no newline.
        if (!line.empty()) out.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

}  // namespace zylldap
