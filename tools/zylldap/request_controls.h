// Request controls given on the command line, as the peer tools spell them:
//   -E [!]pr=SIZE[/noprompt]       paged results (search)
//   -S [-]ATTR[:RULE][/...]        server-side sort keys (search)
//   -e [!]assert=FILTER            assertion (search and updates)
//   -e [!]proxy=dn:DN              proxied authorization (also authzid=)
// The controls are built with the library's control catalogue once a
// handle exists.
#pragma once

#include <string>
#include <vector>

#include <zyl8ldap.h>

namespace zylldap {

struct SortKeySpec {
    std::string attr;
    std::string rule;  // ordering rule; empty: the attribute's own
    bool reverse = false;
};

struct ControlOptions {
    int page_size = 0;  // 0: no paging
    bool page_critical = false;
    std::vector<SortKeySpec> sort;
    bool have_assertion = false;
    std::string assertion;
    bool have_proxy = false;
    std::string proxy_dn;       // "dn:DN"
    bool manage_dsait = false;  // -M: ManageDsaIT, critical
};

// Reads the argument of -E, -S or -e (`opt`) into *out.  False with *err
// when it is malformed or names an extension the tool does not have.
bool parse_control_option(int opt, const char *arg, ControlOptions *out, std::string *err);

// Owns built controls and keeps them as a null-terminated list.
class ControlList {
  public:
    ControlList() : list_{nullptr} {}
    ~ControlList();
    ControlList(const ControlList &) = delete;
    ControlList &operator=(const ControlList &) = delete;
    void add(LDAPControl *ctrl);  // takes ownership
    // The list, or NULL when it is empty (then the handle's defaults apply).
    LDAPControl **get() { return list_.size() > 1 ? list_.data() : nullptr; }

  private:
    std::vector<LDAPControl *> list_;
};

// Adds the sort control (when keys were given), then the assertion,
// proxied authorization and ManageDsaIT controls.  0, or the builder's code after a message
// on standard error.
int build_sort_control(LDAP *ld, const ControlOptions &opt, ControlList *out);
int build_guard_controls(LDAP *ld, const ControlOptions &opt, ControlList *out);

// Makes the assertion, proxied authorization and ManageDsaIT controls the handle's
// default server controls, which every later update sends.  0 or the code
// (after a message).
int set_default_controls(LDAP *ld, const ControlOptions &opt);

}  // namespace zylldap
