// Helpers of the referral suites: handles, searches whose outcome is kept
// as plain values (message types, ids, DNs, the final result read through
// the result parser), a recording rebind procedure, and descriptor counts.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal_suite.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_search.h"

namespace reftest {

using internal_suite::Handle;

inline void set_int(LDAP *ld, int option, int value) {
    ASSERT_EQ(ldap_set_option(ld, option, &value), 0) << "option " << option;
}

// What a request ended with, as plain values.
struct Outcome {
    int rc = -1;                   // what the call returned
    std::vector<int> types;        // message types of the chain, in order
    std::set<int> ids;             // message ids in the chain
    std::vector<std::string> dns;  // entry DNs, in order
    int code = -1;                 // final result, through the result parser
    std::string matched, text;
    std::set<std::string> dn_set() const { return {dns.begin(), dns.end()}; }
};

inline std::string take(char *s) {
    std::string out = s != nullptr ? s : "";
    std::free(s);
    return out;
}

// Fills everything but rc from a chain and frees the chain.
inline void read_chain(LDAP *ld, LDAPMessage *res, Outcome *o) {
    for (LDAPMessage *m = res; m != nullptr; m = m->lm_chain) {
        o->types.push_back(m->lm_msgtype);
        o->ids.insert(m->lm_msgid);
    }
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e))
        o->dns.push_back(take(ldap_get_dn(ld, e)));
    if (res != nullptr) {
        char *matched = nullptr, *text = nullptr;
        if (ldap_parse_result(ld, res, &o->code, &matched, &text, nullptr, nullptr, 0) == 0) {
            o->matched = take(matched);
            o->text = take(text);
        }
        ldap_msgfree(res);
    }
}

inline Outcome search(LDAP *ld, const std::string &base, int scope, const char *filter = "(objectClass=*)") {
    Outcome o;
    LDAPMessage *res = nullptr;
    char no_attrs[] = "1.1";
    char *attrs[] = {no_attrs, nullptr};
    timeval tv{60, 0};  // a bound for a fault, not a timing check
    o.rc = ldap_search_st(ld, base.c_str(), scope, filter, attrs, 0, &tv, &res);
    read_chain(ld, res, &o);
    return o;
}

// Counts of the messages of each kind in a chain.
inline int count_type(const Outcome &o, int type) {
    int n = 0;
    for (int t : o.types) n += t == type;
    return n;
}

// Number of connections the handle holds.
inline int connections(LDAP *ld) {
    int n = 0;
    pthread_mutex_lock(&ld->ld_conn_mutex);
    for (LDAPConn *lc = ld->ld_servers; lc != nullptr; lc = lc->lc_next) ++n;
    pthread_mutex_unlock(&ld->ld_conn_mutex);
    return n;
}

inline int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// A rebind procedure that hands out the credentials set in `creds` and
// records how it was called.
struct RebindLog {
    std::mutex mu;
    std::string dn, pw;
    int method = 0x80;
    std::vector<int> freeit;  // the free flag of each call
    char *handed_dn = nullptr, *handed_pw = nullptr;
    int leaked = 0;  // strings handed out and never given back
};
inline RebindLog *rebind_log() {
    static RebindLog *log = new RebindLog;  // plain pointer: no static destructor
    return log;
}
inline int recording_rebind(LDAP *, char **dnp, char **pwp, int *methodp, int freeit) {
    RebindLog *log = rebind_log();
    std::lock_guard<std::mutex> lock(log->mu);
    log->freeit.push_back(freeit);
    if (freeit == 0) {
        *dnp = strdup(log->dn.c_str());
        *pwp = strdup(log->pw.c_str());
        *methodp = log->method;
        log->leaked += 2;
    } else {
        if (*dnp != nullptr) --log->leaked;
        if (*pwp != nullptr) --log->leaked;
        std::free(*dnp);
        std::free(*pwp);
        *dnp = *pwp = nullptr;
    }
    return 0;
}
inline void reset_rebind(const std::string &dn, const std::string &pw) {
    RebindLog *log = rebind_log();
    std::lock_guard<std::mutex> lock(log->mu);
    log->dn = dn;
    log->pw = pw;
    log->method = 0x80;
    log->freeit.clear();
    log->leaked = 0;
}

inline void set_rebind(LDAP *ld) {
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_REBIND_FN, reinterpret_cast<void *>(&recording_rebind)), 0);
}

}  // namespace reftest
