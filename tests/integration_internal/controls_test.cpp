// Controls against a real slapd, through the internal search, update and
// bind functions: paged results, server-side sort and virtual list views,
// the assertion control, proxied authorization, and the password-policy
// response on binds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ber.h"
#include "internal_suite.h"
#include "ldap_bind.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_update.h"

namespace {

// Each test opens its own connection, builds request controls with the library's create functions
// and runs the operation. It then compares the server's result code, the entries and the parsed
// response controls with fixed expectations. search() and bind_with_policy() both send, wait in
// collect() and copy what they need before the result is freed. All the tests share one server for
// the suite, so what they write stays there: a changed description on user02 and a locked
// pp-lockme account. Controls are owned by Ctrl, while the arrays passed to the library only
// borrow them.
constexpr const char *kBase = "dc=example,dc=com";
constexpr const char *kPeople = "ou=people,dc=example,dc=com";
constexpr const char *kAdmin = "cn=admin,dc=example,dc=com";
constexpr const char *kProxy = "uid=proxy,ou=pp,dc=example,dc=com";
constexpr int kProxiedAuthDenied = 123;
constexpr int kVlvError = 76;

std::string person(const char *uid) { return std::string("uid=") + uid + "," + kPeople; }

// The people in the order of their surnames.
const std::vector<std::string> kBySurname = {
    person("user01"), person("user04"), person("user03"), person("user06"), person("user08"),
    person("user07"), person("user09"), person("user00"), person("user05"), person("user02"),
};

// Lets a unique_ptr release a control with the library's own free function. The owner must live
// until the last operation using the control is done, because list_of() arrays hold only raw
// pointers.
struct CtrlFree {
    void operator()(LDAPControl *c) const { ldap_control_free(c); }
};
using Ctrl = std::unique_ptr<LDAPControl, CtrlFree>;

// What a search came back with: the result code, the entries' DNs in the
// order received, the values of one attribute per entry, and the response
// controls (owned).
struct Outcome {
    int rc = -1;
    std::vector<std::string> dns;
    std::vector<std::vector<std::string>> values;
    LDAPControl **ctrls = nullptr;
    Outcome() = default;
    // Copying is barred because ctrls is a raw owning pointer: two copies would free the same
    // array twice.
    Outcome(const Outcome &) = delete;
    Outcome &operator=(const Outcome &) = delete;
    Outcome(Outcome &&o) noexcept : rc(o.rc), dns(std::move(o.dns)), values(std::move(o.values)), ctrls(o.ctrls) {
        // Clearing the source leaves a single owner, otherwise both destructors would free the
        // same controls.
        o.ctrls = nullptr;
    }
    ~Outcome() { ldap_controls_free(ctrls); }
};

using internal_suite::Handle;

class ControlsIntegration : public InternalSlapdSuite {
  protected:
    static void SetUpTestSuite() { start_server("controls"); }
    static void TearDownTestSuite() { stop_server(); }

    // Waits for the whole result of msgid; bounded so a silent server fails
    // the test instead of hanging it.
    static int collect(LDAP *ld, int msgid, LDAPMessage **res) {
        timeval tv{60, 0};
        int type = ldap_result(ld, msgid, 1, &tv, res);
        return type > 0 ? 0 : ldap_get_thread_error_code(ld);
    }

    // Sends the search, waits for it and fills an Outcome. rc holds either a local failure from
    // sending or waiting, with the other fields left empty, or the server's result code. The
    // default attribute "1.1" is the LDAP way to ask for no attributes, so the entries come back
    // with DNs only.
    static Outcome search(LDAP *ld, const char *base, int scope, const char *filter, LDAPControl **sctrls,
                          const char *attr = "1.1") {
        Outcome out;
        char *attrs[] = {const_cast<char *>(attr), nullptr};
        int msgid = -1;
        out.rc = ldap_search_ext(ld, base, scope, filter, attrs, 0, sctrls, nullptr, nullptr, 0, &msgid);
        if (out.rc != 0) return out;
        LDAPMessage *res = nullptr;
        out.rc = collect(ld, msgid, &res);
        if (out.rc != 0) return out;
        for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
            char *dn = ldap_get_dn(ld, e);
            // A DN that cannot be read still adds an empty string, so that dns[i] and values[i]
            // describe the same entry.
            out.dns.emplace_back(dn != nullptr ? dn : "");
            ldap_memfree(dn);
            std::vector<std::string> vals;
            if (berval **bv = ldap_get_values_len(ld, e, attr)) {
                // Values are copied by length, not as C strings, so bytes after an embedded zero
                // are kept.
                for (berval **v = bv; *v != nullptr; ++v) vals.emplace_back((*v)->bv_val, (*v)->bv_len);
                ldap_value_free_len(bv);
            }
            // Pushed even when the attribute was not returned. An empty inner vector thus means
            // "entry seen, attribute absent or hidden", while an empty outer one means no entry at
            // all.
            out.values.push_back(std::move(vals));
        }
        int code = -1;
        // The final 1 makes this call free res, so every entry has to be read before it. The
        // response controls are handed to out.ctrls and outlive the message.
        EXPECT_EQ(ldap_parse_result(ld, res, &code, nullptr, nullptr, nullptr, &out.ctrls, 1), 0);
        out.rc = code;
        return out;
    }

    // A simple bind on `ld` that asks for the password-policy response.
    struct PolicyBind {
        int rc = -1;      // the bind's result code
        int parsed = -1;  // what reading the policy response gave
        int error = -1, warning = -1, value = -1;
    };
    // Leaves every field at -1 when the bind cannot be sent or no result arrives. Callers expect
    // codes of 0 or more, so such a failure shows up in their comparisons.
    static PolicyBind bind_with_policy(LDAP *ld, const char *dn, const char *pw) {
        PolicyBind out;
        // The request carries no value, only its OID. The last 0 makes it non-critical, so a
        // server that does not know the control would still process the bind.
        LDAPControl request{const_cast<char *>(LDAP_CONTROL_PWDPOLICY), {0, nullptr}, 0};
        LDAPControl *sctrls[] = {&request, nullptr};
        int msgid = -1;
        LDAPMessage *res = nullptr;
        if (ldap_simple_bind_direct(ld, dn, pw, sctrls, &msgid, nullptr) != 0 || collect(ld, msgid, &res) != 0)
            return out;
        LDAPControl **ctrls = nullptr;
        EXPECT_EQ(ldap_parse_result(ld, res, &out.rc, nullptr, nullptr, nullptr, &ctrls, 1), 0);
        // Reads the response into plain integers, so nothing in out points into ctrls once the
        // array is freed below.
        out.parsed = ldap_parse_pwdpolicy_response(ctrls, &out.error, &out.warning, &out.value);
        ldap_controls_free(ctrls);
        return out;
    }
};

// Builds the null-terminated array the library expects: {sort, vlv} becomes sort, vlv, nullptr.
// The returned pointer belongs to *store and is valid only while that vector lives unchanged, so
// two lists in use at once need two stores.
LDAPControl **list_of(std::initializer_list<LDAPControl *> ctrls, std::vector<LDAPControl *> *store) {
    store->assign(ctrls.begin(), ctrls.end());
    store->push_back(nullptr);
    return store->data();
}

TEST_F(ControlsIntegration, PagedResultsWalkEveryPage) {
    Handle ld(open_as(kAdmin, "secret"));
    ASSERT_NE(ld.get(), nullptr);
    std::vector<int> pages;
    std::vector<std::string> seen;
    // Null asks for the first page. Afterwards it holds the cookie from the latest response, which
    // the next request must send back to continue.
    berval *cookie = nullptr;
    // Three rounds are enough for ten people in pages of four. The limit stops a server that never
    // returns an empty cookie, and the page sizes then fail to match.
    for (int round = 0; round < 10; ++round) {
        LDAPControl *page = nullptr;
        ASSERT_EQ(ldap_create_page_control(ld, 4, cookie, 'T', &page), 0);
        Ctrl owned(page);
        std::vector<LDAPControl *> store;
        Outcome o = search(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", list_of({page}, &store));
        ASSERT_EQ(o.rc, 0);
        pages.push_back(static_cast<int>(o.dns.size()));
        seen.insert(seen.end(), o.dns.begin(), o.dns.end());
        // The old cookie has served its request and is released before the parse below overwrites
        // the pointer.
        ber_bvfree(cookie);
        cookie = nullptr;
        int estimate = -1;
        ASSERT_EQ(ldap_parse_page_control(ld, o.ctrls, &estimate, &cookie), 0);
        ASSERT_NE(cookie, nullptr);
        // An empty cookie, as opposed to a null one, is the server's sign that this was the last
        // page.
        if (cookie->bv_len == 0) break;
    }
    ber_bvfree(cookie);
    EXPECT_EQ(pages, (std::vector<int>{4, 4, 2}));
    // std::unique finds only adjacent duplicates, so the DNs are sorted first. An entry served on
    // two pages would make it return an iterator before the end.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), 10u);
}

TEST_F(ControlsIntegration, ServerSideSort) {
    Handle ld(open_as(kAdmin, "secret"));
    ASSERT_NE(ld.get(), nullptr);
    char sn[] = "sn", rule[] = "caseIgnoreOrderingMatch";
    struct Row {
        const char *name;
        LDAPSortKey key;
        int rc, sort_result;
        bool reversed;
    } rows[] = {
        {"ascending", {sn, rule, 0}, 0, 0, false},
        {"descending", {sn, rule, 1}, 0, 0, true},
        // sn has no ordering rule of its own: the server cannot sort.
        {"no ordering rule", {sn, nullptr, 0}, LDAP_INAPPROPRIATE_MATCHING, LDAP_INAPPROPRIATE_MATCHING, false},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        LDAPSortKey *keys[] = {&r.key, nullptr};
        LDAPControl *sort = nullptr;
        ASSERT_EQ(ldap_create_sort_control(ld, keys, 'T', &sort), 0);
        Ctrl owned(sort);
        std::vector<LDAPControl *> store;
        Outcome o = search(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", list_of({sort}, &store));
        EXPECT_EQ(o.rc, r.rc);
        // A refused sort is judged by its result code alone; order and sort response are compared
        // only for the rows that succeed.
        if (r.rc != 0) continue;
        std::vector<std::string> want = kBySurname;
        // A plain reversal is the right expectation only while no two people share a surname, as
        // ties need not come back in mirrored order.
        if (r.reversed) std::reverse(want.begin(), want.end());
        EXPECT_EQ(o.dns, want);
        int result = -1;
        char *attr = nullptr;
        ASSERT_EQ(ldap_parse_sort_control(ld, o.ctrls, &result, &attr), 0);
        EXPECT_EQ(result, r.sort_result);
        ldap_memfree(attr);
    }
}

TEST_F(ControlsIntegration, VirtualListView) {
    Handle ld(open_as(kAdmin, "secret"));
    ASSERT_NE(ld.get(), nullptr);
    char sn[] = "sn", rule[] = "caseIgnoreOrderingMatch";
    LDAPSortKey key{sn, rule, 0};
    LDAPSortKey *keys[] = {&key, nullptr};
    // The length of 1 leaves out the terminating zero, so the server compares surnames with
    // exactly "H".
    berval h{1, const_cast<char *>("H")};
    struct Row {
        const char *name;
        // The fields begin with version, entries before, entries after, offset and content count.
        // In the first row, offset 3 with 1 before and 2 after covers positions 2 to 5, which are
        // kBySurname[1] to [4] since positions count from one.
        LDAPVLVInfo info;
        int rc;
        std::vector<std::string> dns;
        // With an assertion value the target is the first surname not below "H". That is position
        // 6, kBySurname[5], so 1 before and 2 after give indexes 4 to 7. A pos of -1 marks a row
        // whose position and count are not compared.
        int pos, count, vlv_result;
    } rows[] = {
        {"by offset",
         {1, 1, 2, 3, 0, nullptr, nullptr, nullptr},
         0,
         {kBySurname[1], kBySurname[2], kBySurname[3], kBySurname[4]},
         3,
         10,
         0},
        {"by assertion value",
         {1, 1, 2, 0, 0, &h, nullptr, nullptr},
         0,
         {kBySurname[4], kBySurname[5], kBySurname[6], kBySurname[7]},
         6,
         10,
         0},
        {"offset past the content count", {1, 0, 0, 20, 10, nullptr, nullptr, nullptr}, kVlvError, {}, -1, -1, 77},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both controls travel together because a list view is a window on a sorted list: without
        // the sort, positions would have no meaning.
        LDAPControl *sort = nullptr, *vlv = nullptr;
        ASSERT_EQ(ldap_create_sort_control(ld, keys, 'T', &sort), 0);
        Ctrl owned_sort(sort);
        ASSERT_EQ(ldap_create_vlv_control(ld, &r.info, &vlv), 0);
        Ctrl owned_vlv(vlv);
        std::vector<LDAPControl *> store;
        Outcome o =
            search(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", list_of({sort, vlv}, &store));
        EXPECT_EQ(o.rc, r.rc);
        EXPECT_EQ(o.dns, r.dns);
        int pos = -1, count = -1, result = -1;
        berval *context = nullptr;
        // Parsed for the failing row too, since the reason for the refusal, 77, is in the response
        // control and not in the result code.
        ASSERT_EQ(ldap_parse_vlv_control(ld, o.ctrls, &pos, &count, &context, &result), 0);
        ber_bvfree(context);
        EXPECT_EQ(result, r.vlv_result);
        if (r.pos >= 0) {
            EXPECT_EQ(pos, r.pos);
            EXPECT_EQ(count, r.count);
        }
    }
}

TEST_F(ControlsIntegration, AssertionControlGuardsEveryOperation) {
    Handle ld(open_as(kAdmin, "secret"));
    ASSERT_NE(ld.get(), nullptr);
    LDAPControl *no = nullptr, *yes = nullptr;
    ASSERT_EQ(ldap_create_assertion_control(ld, "(sn=Nobody)", 1, &no), 0);
    Ctrl owned_no(no);
    // Two stores, because if_nobody is used again for the delete after if_young has been built. A
    // shared store would replace its contents.
    std::vector<LDAPControl *> store_no, store_yes;
    LDAPControl **if_nobody = list_of({no}, &store_no);

    const std::string user = person("user02");
    Outcome o = search(ld, user.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", if_nobody);
    EXPECT_EQ(o.rc, LDAP_ASSERTION_FAILED);
    EXPECT_TRUE(o.dns.empty());

    char desc[] = "description", v1[] = "changed";
    char *vals[] = {v1, nullptr};
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_REPLACE;
    mod.mod_type = desc;
    mod.mod_values = vals;
    LDAPMod *mods[] = {&mod, nullptr};
    EXPECT_EQ(ldap_modify_ext_s(ld, user.c_str(), mods, if_nobody, nullptr), LDAP_ASSERTION_FAILED);
    // The entry is returned without a description, which proves that the refused modify wrote
    // nothing. This relies on user02 starting with no description.
    EXPECT_TRUE(
        search(ld, user.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, "description").values.at(0).empty());

    ASSERT_EQ(ldap_create_assertion_control(ld, "(sn=Young)", 1, &yes), 0);
    Ctrl owned_yes(yes);
    LDAPControl **if_young = list_of({yes}, &store_yes);
    Outcome held = search(ld, user.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", if_young);
    EXPECT_EQ(held.rc, 0);
    EXPECT_EQ(held.dns, std::vector<std::string>{user});
    // The same modification as before, so only the assertion's outcome can account for the
    // different result.
    EXPECT_EQ(ldap_modify_ext_s(ld, user.c_str(), mods, if_young, nullptr), 0);
    EXPECT_EQ(search(ld, user.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, "description").values.at(0),
              std::vector<std::string>{"changed"});

    // A scratch entry: deleted only once its assertion holds.
    const std::string scratch = "cn=scratch,ou=pp,dc=example,dc=com";
    char oc[] = "objectClass", role[] = "organizationalRole", cn[] = "cn", name[] = "scratch";
    char *ocs[] = {role, nullptr}, *cns[] = {name, nullptr};
    // Zero-initialised, so mod_op is LDAP_MOD_ADD with string values, which is what an add needs.
    LDAPMod add_oc{}, add_cn{};
    add_oc.mod_type = oc;
    add_oc.mod_values = ocs;
    add_cn.mod_type = cn;
    add_cn.mod_values = cns;
    LDAPMod *attrs[] = {&add_oc, &add_cn, nullptr};
    ASSERT_EQ(ldap_add_ext_s(ld, scratch.c_str(), attrs, nullptr, nullptr), 0);
    // The scratch entry has no sn at all. A filter on a missing attribute is not true, so the
    // assertion fails just as it does for a different surname.
    EXPECT_EQ(ldap_delete_ext_s(ld, scratch.c_str(), if_nobody, nullptr), LDAP_ASSERTION_FAILED);
    EXPECT_EQ(search(ld, scratch.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr).rc, 0);
    LDAPControl *is_scratch = nullptr;
    ASSERT_EQ(ldap_create_assertion_control(ld, "(cn=scratch)", 1, &is_scratch), 0);
    Ctrl owned_scratch(is_scratch);
    std::vector<LDAPControl *> store_scratch;
    EXPECT_EQ(ldap_delete_ext_s(ld, scratch.c_str(), list_of({is_scratch}, &store_scratch), nullptr), 0);
    EXPECT_EQ(search(ld, scratch.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr).rc, LDAP_NO_SUCH_OBJECT);
}

TEST_F(ControlsIntegration, ProxiedAuthorization) {
    Handle ld(open_as(kProxy, "proxypw"));
    ASSERT_NE(ld.get(), nullptr);
    const std::string target = person("user01");
    // Only the entry itself may read its password: seeing it shows that
    // the search ran as the target.
    Outcome as_proxy = search(ld, target.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, "userPassword");
    // Success with exactly one entry shows that the proxy can see the target, so the empty value
    // list comes from access to the attribute and not from a missing entry.
    ASSERT_EQ(as_proxy.rc, 0);
    ASSERT_EQ(as_proxy.values.size(), 1u);
    EXPECT_TRUE(as_proxy.values[0].empty());

    LDAPControl *proxied = nullptr;
    ASSERT_EQ(ldap_create_proxyauth_control(ld, target.c_str(), 1, &proxied), 0);
    Ctrl owned(proxied);
    std::vector<LDAPControl *> store;
    // The connection stays bound as the proxy; the control changes the identity for this one
    // search only.
    Outcome as_target =
        search(ld, target.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", list_of({proxied}, &store), "userPassword");
    ASSERT_EQ(as_target.rc, 0);
    ASSERT_EQ(as_target.values.size(), 1u);
    EXPECT_EQ(as_target.values[0], std::vector<std::string>{"pw01"});

    LDAPControl *denied = nullptr;
    // The proxy's right to act for others is limited: asking for the administrator must be refused
    // outright, not run as the proxy itself.
    ASSERT_EQ(ldap_create_proxyauth_control(ld, kAdmin, 1, &denied), 0);
    Ctrl owned_denied(denied);
    std::vector<LDAPControl *> store_denied;
    EXPECT_EQ(search(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", list_of({denied}, &store_denied)).rc,
              kProxiedAuthDenied);
}

TEST_F(ControlsIntegration, PasswordPolicyOnBind) {
    struct Row {
        const char *uid, *pw;
        int rc, error, warning;
    } rows[] = {
        {"pp-warn", "warnpw", 0, 0, 1},                               // time before expiration
        {"pp-grace", "gracepw", 0, 0, 2},                             // grace logins remaining
        {"pp-expired", "expiredpw", LDAP_INVALID_CREDENTIALS, 3, 0},  // password expired
        {"pp-locked", "lockedpw", LDAP_INVALID_CREDENTIALS, 4, 0},    // account locked
        {"pp-reset", "resetpw", 0, 5, 0},                             // must change after reset
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.uid);
        // A new connection for each account, so the state left by one bind, such as a pending
        // password reset, cannot affect the next row.
        Handle ld(open());
        ASSERT_NE(ld.get(), nullptr);
        const std::string dn = std::string("uid=") + r.uid + ",ou=pp,dc=example,dc=com";
        PolicyBind b = bind_with_policy(ld, dn.c_str(), r.pw);
        EXPECT_EQ(b.rc, r.rc);
        ASSERT_EQ(b.parsed, 0);
        EXPECT_EQ(b.error, r.error);
        EXPECT_EQ(b.warning, r.warning);
        if (r.warning == 1) {
            EXPECT_GT(b.value, 0);
        }
        if (r.warning == 2) {
            // A range and not an exact number, because a grace login uses up one of those
            // remaining. The accepted values are 0, 1 and 2.
            EXPECT_GE(b.value, 0);
            EXPECT_LT(b.value, 3);
        }
        if (std::strcmp(r.uid, "pp-reset") == 0) {
            // Until the password is changed every other operation is refused.
            Outcome o = search(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr);
            EXPECT_EQ(o.rc, LDAP_INSUFFICIENT_ACCESS);
        }
    }
}

// Three failed binds lock the account: the right password is refused next.
TEST_F(ControlsIntegration, PasswordPolicyLockout) {
    const char *dn = "uid=pp-lockme,ou=pp,dc=example,dc=com";
    // The order matters: the correct password comes last, after the three failures that trigger
    // the lock. Each attempt uses a new connection, so the count has to be kept by the server with
    // the account.
    for (const char *pw : {"wrong1", "wrong2", "wrong3", "lockmepw"}) {
        SCOPED_TRACE(pw);
        Handle ld(open());
        ASSERT_NE(ld.get(), nullptr);
        PolicyBind b = bind_with_policy(ld, dn, pw);
        // Wrong password and locked account give the same result code. Only the policy error read
        // after the last attempt shows that the lock, not the password, was the cause.
        EXPECT_EQ(b.rc, LDAP_INVALID_CREDENTIALS);
        if (std::strcmp(pw, "lockmepw") == 0) {
            EXPECT_EQ(b.parsed, 0);
            EXPECT_EQ(b.error, 4);  // account locked
        }
    }
}

}  // namespace
