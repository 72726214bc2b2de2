#include "request_controls.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_error.h"

namespace zylldap {

namespace {

constexpr char kManageDsaIt[] = "2.16.840.1.113730.3.4.2";

// "NAME=VALUE" after an optional "!": true when `arg` names `name`.
bool named(const char *arg, const char *name, const char **value) {
    size_t n = strlen(name);
    if (strncasecmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *value = arg + n + 1;
    return true;
}

bool parse_page(const char *value, ControlOptions *out, std::string *err) {
    char *end;
    errno = 0;
    long size = strtol(value, &end, 10);
    // Every page is fetched without asking, so "/noprompt" changes nothing.
    bool tail_ok = *end == '\0' || strcasecmp(end, "/noprompt") == 0;
    if (errno != 0 || end == value || !tail_ok || size < 1 || size > INT_MAX) {
        *err = std::string("pr= needs a page size above 0 (pr=SIZE[/noprompt]), found \"") + value + "\"";
        return false;
    }
    out->page_size = (int)size;
    return true;
}

bool parse_sort(const char *arg, ControlOptions *out, std::string *err) {
    std::string keys(arg);
    size_t pos = 0;
    for (;;) {
        size_t slash = keys.find('/', pos);
        std::string one = keys.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        SortKeySpec key;
        if (!one.empty() && one[0] == '-') {
            key.reverse = true;
            one.erase(0, 1);
        }
        size_t colon = one.find(':');
        key.attr = one.substr(0, colon);
        if (colon != std::string::npos) key.rule = one.substr(colon + 1);
        if (key.attr.empty() || (colon != std::string::npos && key.rule.empty())) {
            *err = std::string("-S takes [-]ATTR[:ORDERINGRULE] keys separated by \"/\", found \"") + arg + "\"";
            return false;
        }
        out->sort.push_back(std::move(key));
        if (slash == std::string::npos) return true;
        pos = slash + 1;
    }
}

// The control's criticality as the sort and paging builders take it.
char tf(bool critical) { return critical ? 'T' : 'F'; }

int built(int rc, const char *what) {
    if (rc != LDAP_SUCCESS)
        fprintf(stderr, "zylldap: cannot build the %s control: %d %s\n", what, rc, zyl_ldap_err2string(rc));
    return rc;
}

}  // namespace

bool parse_control_option(int opt, const char *arg, ControlOptions *out, std::string *err) {
    if (opt == 'S') return parse_sort(arg, out, err);
    bool critical = arg[0] == '!';
    const char *spec = critical ? arg + 1 : arg;
    const char *value = nullptr;
    if (opt == 'E') {
        if (named(spec, "pr", &value)) {
            out->page_critical = critical;
            return parse_page(value, out, err);
        }
        *err = std::string("-E knows pr=SIZE, not \"") + arg + "\"";
        return false;
    }
    // Assertion and proxied authorization are always sent critical: a
    // server that does not know them must refuse the operation rather than
    // run it unguarded or as the bound identity.  "!" is accepted as the
    // peer tools write it.
    if (named(spec, "assert", &value)) {
        if (*value == '\0') {
            *err = "assert= needs a filter";
            return false;
        }
        out->have_assertion = true;
        out->assertion = value;
        return true;
    }
    if (named(spec, "proxy", &value) || named(spec, "authzid", &value)) {
        if (strncasecmp(value, "dn:", 3) != 0) {
            *err = std::string("proxy= takes dn:DN, found \"") + value + "\"";
            return false;
        }
        out->have_proxy = true;
        out->proxy_dn = value;
        return true;
    }
    *err = std::string("-e knows assert=FILTER and proxy=dn:DN, not \"") + arg + "\"";
    return false;
}

ControlList::~ControlList() {
    for (LDAPControl *c : list_) ldap_control_free(c);
}

void ControlList::add(LDAPControl *ctrl) {
    list_.back() = ctrl;
    list_.push_back(nullptr);
}

int build_sort_control(LDAP *ld, const ControlOptions &opt, ControlList *out) {
    if (opt.sort.empty()) return LDAP_SUCCESS;
    std::vector<LDAPSortKey> keys(opt.sort.size());
    std::vector<LDAPSortKey *> ptrs;
    for (size_t i = 0; i < opt.sort.size(); ++i) {
        keys[i].sk_attrtype = const_cast<char *>(opt.sort[i].attr.c_str());
        keys[i].sk_matchruleoid = opt.sort[i].rule.empty() ? nullptr : const_cast<char *>(opt.sort[i].rule.c_str());
        keys[i].sk_reverseorder = opt.sort[i].reverse ? 1 : 0;
        ptrs.push_back(&keys[i]);
    }
    ptrs.push_back(nullptr);
    LDAPControl *ctrl = nullptr;
    // Critical: entries in the server's own order are not what was asked for.
    ldap_create_sort_control(ld, ptrs.data(), tf(true), &ctrl);
    int rc = ctrl != nullptr ? LDAP_SUCCESS : ldap_get_thread_error_code(ld);
    if (ctrl == nullptr && rc == LDAP_SUCCESS) rc = LDAP_LOCAL_ERROR;
    if (ctrl != nullptr) out->add(ctrl);
    return built(rc, "sort");
}

int build_guard_controls(LDAP *ld, const ControlOptions &opt, ControlList *out) {
    if (opt.have_assertion) {
        LDAPControl *ctrl = nullptr;
        int rc = ldap_create_assertion_control(ld, opt.assertion.c_str(), 1, &ctrl);
        if (rc == LDAP_FILTER_ERROR) {
            fprintf(stderr, "zylldap: bad assertion filter \"%s\"\n", opt.assertion.c_str());
            return rc;
        }
        if (built(rc, "assertion") != LDAP_SUCCESS) return rc;
        out->add(ctrl);
    }
    if (opt.have_proxy) {
        LDAPControl *ctrl = nullptr;
        int rc = ldap_create_proxyauth_control(ld, opt.proxy_dn.c_str(), 1, &ctrl);
        if (built(rc, "proxied authorization") != LDAP_SUCCESS) return rc;
        out->add(ctrl);
    }
    if (opt.manage_dsait) {
        // Critical: a server that ignored it would act on the referral instead.
        LDAPControl *ctrl = nullptr;
        int rc = ldap_create_novalue_control(ld, kManageDsaIt, 1, &ctrl);
        if (built(rc, "ManageDsaIT") != LDAP_SUCCESS) return rc;
        out->add(ctrl);
    }
    return LDAP_SUCCESS;
}

int set_default_controls(LDAP *ld, const ControlOptions &opt) {
    ControlList list;
    int rc = build_guard_controls(ld, opt, &list);
    if (rc != LDAP_SUCCESS || list.get() == nullptr) return rc;
    rc = zyl_ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, list.get());
    if (rc != LDAP_SUCCESS)
        fprintf(stderr, "zylldap: cannot set the request controls: %d %s\n", rc, zyl_ldap_err2string(rc));
    return rc;
}

}  // namespace zylldap
