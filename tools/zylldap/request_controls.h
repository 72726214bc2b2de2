// Request controls given on the command line, as the peer tools spell them:
//   -E [!]pr=SIZE[/noprompt]       paged results (search)
//   -S [-]ATTR[:RULE][/...]        server-side sort keys (search)
//   -e [!]assert=FILTER            assertion (search and updates)
//   -e [!]proxy=dn:DN              proxied authorization (also authzid=)
//   -e [!]OID[=VALUE|::BASE64]     any control (-E: search only)
//   -E [!]sss=[-]ATTR[:RULE][/...] server-side sort (as -S)
//   -E [!]vlv=BEFORE/AFTER/OFFSET/COUNT or BEFORE/AFTER:VALUE  virtual list view
//   -E [!]domainScope, [!]showDeleted, [!]extendedDn=0|1   (Active Directory)
//   -e [!]ppolicy, [!]relax, [!]manageDSAit   controls without a value
//   -e [!]preread=ATTRS, [!]postread=ATTRS    the entry before/after a change
// A leading "!" makes a control critical.  The controls are built with the
// library's control catalogue, where it has a builder, once a handle exists.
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

inline constexpr char LDAP_CONTROL_MANAGE_DSAIT[] = "2.16.840.1.113730.3.4.2";
inline constexpr char LDAP_CONTROL_RELAX[] = "1.3.6.1.4.1.4203.666.5.12";
inline constexpr char LDAP_CONTROL_PRE_READ[] = "1.3.6.1.1.13.1";
inline constexpr char LDAP_CONTROL_POST_READ[] = "1.3.6.1.1.13.2";
inline constexpr char LDAP_CONTROL_DOMAIN_SCOPE[] = "1.2.840.113556.1.4.1339";
inline constexpr char LDAP_CONTROL_SHOW_DELETED[] = "1.2.840.113556.1.4.417";
inline constexpr char LDAP_CONTROL_EXTENDED_DN[] = "1.2.840.113556.1.4.529";

// A control given by OID, or one of the named controls without a value.
struct GenericControl {
    std::string oid;
    bool has_value = false;
    std::string value;
    bool critical = false;
};

struct ReadControl {  // pre-read or post-read
    bool wanted = false;
    bool critical = false;
    std::vector<std::string> attrs;  // empty: all user attributes
};

struct ControlOptions {
    int page_size = 0;  // 0: no paging
    bool page_critical = false;
    std::vector<SortKeySpec> sort;
    bool have_assertion = false;
    std::string assertion;
    bool have_proxy = false;
    std::string proxy_dn;                 // "dn:DN"
    bool sort_critical = true;            // -S: critical; -E sss=: as written
    std::vector<GenericControl> generic;  // -e: every operation
    std::vector<GenericControl> search;   // -E OID: search only
    bool manage_dsait = false;            // -M or -e manageDSAit (add_manage_dsait)
    bool manage_dsait_critical = false;
    bool ppolicy = false;  // -e ppolicy: report the response
    ReadControl preread, postread;
    bool have_vlv = false;
    int vlv_before = 0, vlv_after = 0, vlv_offset = 0, vlv_count = 0;
    bool vlv_by_value = false;
    std::string vlv_value;
};

// Asks for the ManageDsaIT control (-M, critical; -e [!]manageDSAit):
// referral objects are entries to work on rather than referrals.  Given
// twice it is one control, critical when either asked for that.
void add_manage_dsait(ControlOptions *out, bool critical);

// A new control record (ldap_control_free) with a copy of `oid` and of the
// value's `len` bytes (no value when `value` is NULL), or NULL.
LDAPControl *make_control(const char *oid, const char *value, size_t len, bool critical);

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
// The ManageDsaIT control alone, when it was asked for (also for the
// searches delete -r makes).  0, or the code after a message.
int build_manage_dsait(LDAP *ld, const ControlOptions &opt, ControlList *out);
// The virtual list view and the controls given by OID or name that go with
// a search (-e and -E).  0, or the code after a message.
int build_search_controls(LDAP *ld, const ControlOptions &opt, ControlList *out);

// Prints what response controls the options asked about: pre-read and
// post-read entries as LDIF on standard output, the password policy's
// warnings and errors and the virtual list view's position on standard error.
void print_response_controls(LDAP *ld, LDAPControl **ctrls, const ControlOptions &opt);

// A simple bind that asks for the password policy (-e ppolicy) and prints
// what the server's response control says, also when the bind fails.  The
// bind's result code.
int bind_with_ppolicy(LDAP *ld, const char *dn, const char *password, const ControlOptions &opt);

// Makes the assertion, proxied authorization, ManageDsaIT, pre-read,
// post-read and -e controls the handle's default server controls, which
// every later update sends.  0 or the code
// (after a message).
int set_default_controls(LDAP *ld, const ControlOptions &opt);

}  // namespace zylldap
