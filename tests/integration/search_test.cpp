// Searches against a real slapd: every scope, real filters (substrings,
// extensible match, escapes, empty and, or, not), attribute selection,
// attributes-only, walking the returned entries and releasing what the
// reading calls hand out.
#include <map>

#include "directory_fixture.h"

namespace integ {
namespace {

// Shares one slapd among the tests of this suite: it starts before the first test and stops after
// the last. Each test opens its own handle and only searches, so the directory stays as loaded and
// the tests can run in any order. Most checks look at both the code a call returns and the error
// stored on the handle, since the library reports through both. The expected DNs and values mirror
// the data loaded at start, so a change there has to be repeated here.
class SearchIntegration : public DirectoryTest {
  protected:
    // googletest finds this function by its exact name and calls it once for the suite, not once
    // per test.
    static void SetUpTestSuite() { start_server("directory"); }
    static void TearDownTestSuite() { stop_server(); }
};

constexpr const char *kSpecial = "ou=special,dc=example,dc=com";
// The cn of this entry contains a real asterisk. The wildcard filter (cn=Star * Person) finds both
// this entry and kStarX, the escaped one finds only this entry.
constexpr const char *kStar = "uid=star,ou=special,dc=example,dc=com";
constexpr const char *kStarX = "uid=starx,ou=special,dc=example,dc=com";
constexpr const char *kParen = "uid=paren,ou=special,dc=example,dc=com";
constexpr const char *kGroups = "ou=groups,dc=example,dc=com";
constexpr const char *kStaff = "cn=staff,ou=groups,dc=example,dc=com";

// The complete content of the directory, eleven entries. Rows that expect everything compare
// against this set exactly, so an entry added to the loaded data must be added here too.
std::set<std::string> all_entries() {
    return {kBase,  kPeople,  kGroups, person("alice"), person("bob"), person("carol"),
            kStaff, kSpecial, kStar,   kStarX,          kParen};
}

// Runs a table of searches over one handle. A filter that matches nothing is not an error: rows
// with an empty DN set still expect LDAP_SUCCESS.
TEST_F(SearchIntegration, ScopesAndFilters) {
    const std::set<std::string> people{person("alice"), person("bob"), person("carol")};
    // The expected answer to (!(uid=alice)) is ten of the eleven entries. Entries without any uid
    // belong to it, because the equality is false for them and the negation therefore true.
    std::set<std::string> not_alice = all_entries();
    not_alice.erase(person("alice"));
    struct Row {
        const char *name;
        std::string base;
        int scope;
        // A doubled backslash in the source reaches the filter parser as one, so "\\2a" arrives as
        // \2a, the hex escape for an asterisk. Stars that are not escaped split the value into
        // pieces matched in order: (cn=*o*o*) needs two o's, which "Bob Brown" has and "Carol
        // Clark" has not.
        const char *filter;
        // Compared as a whole set, so an unexpected entry fails the row just as a missing one
        // does, while the order of arrival does not matter.
        std::set<std::string> dns;
    } rows[] = {
        {"base scope", kBase, LDAP_SCOPE_BASE, "(objectClass=*)", {kBase}},
        {"base scope, filter not matching", kBase, LDAP_SCOPE_BASE, "(uid=alice)", {}},
        {"one level", kBase, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", {kPeople, kGroups, kSpecial}},
        {"one level excludes the base", kPeople, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", people},
        {"subtree", kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", all_entries()},
        {"subtree includes the base", kPeople, LDAP_SCOPE_SUBTREE, "(ou=*)", {kPeople}},
        {"equality", kBase, LDAP_SCOPE_SUBTREE, "(uid=bob)", {person("bob")}},
        {"without parentheses", kBase, LDAP_SCOPE_SUBTREE, "uid=bob", {person("bob")}},
        {"equality ignores case by rule", kBase, LDAP_SCOPE_SUBTREE, "(cn=ALICE ADAMS)", {person("alice")}},
        {"substrings initial", kBase, LDAP_SCOPE_SUBTREE, "(cn=Ca*)", {person("carol")}},
        {"substrings any and final",
         kBase,
         LDAP_SCOPE_SUBTREE,
         "(mail=*@example.*m)",
         {person("alice"), person("bob")}},
        {"substrings with inner stars", kBase, LDAP_SCOPE_SUBTREE, "(cn=*o*o*)", {person("bob")}},
        {"substring star in value", kSpecial, LDAP_SCOPE_ONELEVEL, "(cn=Star * Person)", {kStar, kStarX}},
        {"escaped star is a literal", kSpecial, LDAP_SCOPE_ONELEVEL, "(cn=Star \\2a Person)", {kStar}},
        {"escaped parenthesis", kSpecial, LDAP_SCOPE_ONELEVEL, "(cn=Paren \\28 Left)", {kParen}},
        {"presence", kBase, LDAP_SCOPE_SUBTREE, "(telephoneNumber=*)", {person("carol")}},
        {"greater or equal", kBase, LDAP_SCOPE_SUBTREE, "(createTimestamp>=19700101000000Z)", all_entries()},
        {"less or equal", kBase, LDAP_SCOPE_SUBTREE, "(createTimestamp<=19700101000000Z)", {}},
        {"approximate", kBase, LDAP_SCOPE_SUBTREE, "(cn~=Alise Adams)", {person("alice")}},
        {"extensible with rule", kBase, LDAP_SCOPE_SUBTREE, "(cn:caseExactMatch:=Alice Adams)", {person("alice")}},
        {"extensible with rule, case differs", kBase, LDAP_SCOPE_SUBTREE, "(cn:caseExactMatch:=alice adams)", {}},
        {"extensible with rule by oid", kBase, LDAP_SCOPE_SUBTREE, "(cn:2.5.13.5:=Bob Brown)", {person("bob")}},
        {"extensible on dn attributes",
         kBase,
         LDAP_SCOPE_SUBTREE,
         "(ou:dn:=people)",
         {kPeople, person("alice"), person("bob"), person("carol")}},
        {"extensible rule without attribute",
         kBase,
         LDAP_SCOPE_SUBTREE,
         "(:caseExactMatch:=Carol Clark)",
         {person("carol")}},
        {"empty and is true", kBase, LDAP_SCOPE_SUBTREE, "(&)", all_entries()},
        {"and", kBase, LDAP_SCOPE_SUBTREE, "(&(objectClass=inetOrgPerson)(sn=B*))", {person("bob")}},
        {"or", kBase, LDAP_SCOPE_SUBTREE, "(|(uid=a*)(sn=B*))", {person("alice"), person("bob")}},
        {"not", kBase, LDAP_SCOPE_SUBTREE, "(!(uid=alice))", not_alice},
        {"nested",
         kBase,
         LDAP_SCOPE_SUBTREE,
         "(&(objectClass=person)(|(sn=Clark)(cn=Bob*))(!(uid=bob)))",
         {person("carol")}},
        {"spaces around value", kBase, LDAP_SCOPE_SUBTREE, "(uid=  carol  )", {person("carol")}},
        {"group member", kBase, LDAP_SCOPE_SUBTREE, "(member=uid=bob,ou=people,dc=example,dc=com)", {kStaff}},
    };
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    for (const Row &r : rows) {
        // The checks below do not stop the loop on failure, so the trace has to say which row each
        // failure belongs to.
        SCOPED_TRACE(std::string(r.name) + ": " + r.filter);
        Found f = search_dns(ld, r.base.c_str(), r.scope, r.filter);
        EXPECT_EQ(f.rc, LDAP_SUCCESS);
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_SUCCESS);
        EXPECT_EQ(f.dns, r.dns);
    }
}

// Two kinds of failure share this table: filters and arguments that earn one of the client
// library's own error codes, and well-formed searches that the server answers with a result code.
// Scope 3 is the first value past LDAP_SCOPE_SUBTREE, which is 2.
TEST_F(SearchIntegration, RefusedSearches) {
    struct Row {
        const char *name;
        const char *base;
        int scope;
        const char *filter;
        int rc;
    } rows[] = {
        {"bad escape", kBase, LDAP_SCOPE_SUBTREE, "(cn=\\zz)", LDAP_FILTER_ERROR},
        {"short escape", kBase, LDAP_SCOPE_SUBTREE, "(cn=\\2)", LDAP_FILTER_ERROR},
        {"unbalanced", kBase, LDAP_SCOPE_SUBTREE, "(cn=a(b)", LDAP_FILTER_ERROR},
        {"close only", kBase, LDAP_SCOPE_SUBTREE, ")", LDAP_FILTER_ERROR},
        {"empty filter", kBase, LDAP_SCOPE_SUBTREE, "", LDAP_FILTER_ERROR},
        {"extensible without rule or dn", kBase, LDAP_SCOPE_SUBTREE, "(cn:=x)", LDAP_FILTER_ERROR},
        {"null filter", kBase, LDAP_SCOPE_SUBTREE, nullptr, LDAP_PARAM_ERROR},
        {"scope 3", kBase, 3, "(objectClass=*)", LDAP_PARAM_ERROR},
        // From the server: the base does not exist.
        {"missing base", "ou=nowhere,dc=example,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)", LDAP_NO_SUCH_OBJECT},
        {"missing base deeper", "uid=x,ou=nowhere,ou=people,dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(objectClass=*)",
         LDAP_NO_SUCH_OBJECT},
    };
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    for (const Row &r : rows) {
        // Only the name goes into the trace here. One row has a null filter, and appending a null
        // pointer to a std::string is undefined behaviour.
        SCOPED_TRACE(r.name);
        // Declared inside the loop, so that no row can see the chain of the row before it.
        Result res;
        int rc = zyl_ldap_search_st(ld, r.base, r.scope, r.filter, nullptr, 0, nullptr, res.out());
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(zyl_ldap_get_errno(ld), r.rc);
        // Looking for entries has to work on whatever the failed call left behind, including a
        // chain that holds a final result and no entry.
        EXPECT_EQ(zyl_ldap_first_entry(ld, res.get()), nullptr);
    }
    // The handle is still fine after all the refusals.
    EXPECT_EQ(search_dns(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)").rc, LDAP_SUCCESS);
}

// A missing base gives 32 with the final result in the chain: no entries, and
// releasing the chain reports the search result message.
TEST_F(SearchIntegration, MissingBaseChainHoldsTheResult) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    Result res;
    int rc = zyl_ldap_search_st(ld, "uid=ghost,ou=people,dc=example,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)",
                                nullptr, 0, nullptr, res.out());
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_NO_SUCH_OBJECT);
    // A failing return code does not mean there is nothing to release: the chain still carries the
    // server's final result and the caller owns it.
    ASSERT_NE(res.get(), nullptr);
    // The count covers entry messages only, so it is 0 although the chain is not empty.
    EXPECT_EQ(zyl_ldap_count_entries(ld, res.get()), 0);
    EXPECT_EQ(zyl_ldap_first_entry(ld, res.get()), nullptr);
    EXPECT_EQ(res.release(), LDAP_RES_SEARCH_RESULT);
}

// Reads the same entry, alice, with different attribute lists, and checks which names come back
// and whether they carry values.
TEST_F(SearchIntegration, AttributeSelection) {
    // Writable arrays, because the attribute list is made of plain char pointers. In LDAP "*" asks
    // for all user attributes and "1.1" for none. "MAIL" is in capitals to show that the request
    // ignores case: the row expects the name back as "mail".
    char cn[] = "cn", mail[] = "MAIL", nosuch[] = "description", all_user[] = "*", none[] = "1.1";
    struct Row {
        const char *name;
        // An empty vector stands for passing a null list, not a list with nothing in it.
        std::vector<char *> attrs;  // without the terminating NULL
        int attrsonly;
        std::set<std::string> names;  // attribute names returned
        // Looked at only when cn is among the expected names, so it has no effect in the "1.1"
        // row.
        bool with_values;
    } rows[] = {
        {"two named attributes", {cn, mail}, 0, {"cn", "mail"}, true},
        {"absent attribute asked for", {nosuch, cn}, 0, {"cn"}, true},
        {"no attributes", {none}, 0, {}, false},
        {"all user attributes", {all_user}, 0, {"objectClass", "uid", "cn", "sn", "mail"}, true},
        {"null list means all user attributes", {}, 0, {"objectClass", "uid", "cn", "sn", "mail"}, true},
        {"attributes only", {cn, mail}, 1, {"cn", "mail"}, false},
    };
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    const std::string alice = person("alice");
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The call needs a NULL-terminated list: {cn, mail} becomes {cn, mail, NULL}.
        std::vector<char *> attrs = r.attrs;
        attrs.push_back(nullptr);
        Result res;
        ASSERT_EQ(zyl_ldap_search_st(ld, alice.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                     r.attrs.empty() ? nullptr : attrs.data(), r.attrsonly, nullptr, res.out()),
                  LDAP_SUCCESS);
        LDAPMessage *e = zyl_ldap_first_entry(ld, res.get());
        ASSERT_NE(e, nullptr);
        std::vector<std::string> walked = attribute_names(ld, e);
        // A null name ends the walk both at the last attribute and on a decoding error; only the
        // stored error tells the two apart.
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_SUCCESS);  // the walk ended cleanly
        EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()), r.names);
        // The set above hides repeats. If cn, cn, mail were walked, the set would still hold two
        // names, but the walk would count three.
        EXPECT_EQ(walked.size(), r.names.size()) << "an attribute came twice";
        // userPassword never reaches an anonymous reader.
        EXPECT_EQ(std::count(walked.begin(), walked.end(), "userPassword"), 0);
        if (r.names.count("cn")) {
            berval **vals = zyl_ldap_get_values_len(ld, e, "cn");
            if (r.with_values) {
                ASSERT_NE(vals, nullptr);
                EXPECT_EQ(values(ld, e, "cn"), std::vector<std::string>{"Alice Adams"});
            } else {
                EXPECT_EQ(vals, nullptr);  // no values with attributes-only
                // Null with LDAP_SUCCESS means the attribute is present without values. For an
                // attribute that is not in the entry, the stored error is LDAP_DECODING_ERROR, as
                // EntryWalk checks.
                EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_SUCCESS);
            }
            // In the attributes-only row this passes null, which the call has to accept.
            zyl_ldap_value_free_len(vals);
        }
    }
}

// Walking a chain of several entries the way a program would, and releasing
// every piece with the call that belongs to it.
TEST_F(SearchIntegration, EntryWalk) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    char cn[] = "cn", sn[] = "sn", mail[] = "mail";
    char *attrs[] = {cn, sn, mail, nullptr};
    Result res;
    ASSERT_EQ(zyl_ldap_search_st(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", attrs, 0, nullptr,
                                 res.out()),
              LDAP_SUCCESS);
    ASSERT_EQ(zyl_ldap_count_entries(ld, res.get()), 3);

    // Maps DN to attribute name to values. Collecting first and checking after the loop keeps the
    // test independent of the order in which the server sends the entries.
    std::map<std::string, std::map<std::string, std::vector<std::string>>> seen;
    int walked = 0;
    for (LDAPMessage *e = zyl_ldap_first_entry(ld, res.get()); e != nullptr; e = zyl_ldap_next_entry(ld, e)) {
        ++walked;
        char *dn = zyl_ldap_get_dn(ld, e);
        ASSERT_NE(dn, nullptr);
        // The map key is a copy of the DN, so the string can be released right after. The
        // reference stays valid while later entries are added, because std::map does not move its
        // elements.
        auto &attrs_of = seen[dn];
        zyl_ldap_memfree(dn);
        // The cursor of the attribute walk: the first call sets it, the following ones advance it.
        // Each entry needs a fresh one, released after its walk.
        BerElement *ber = nullptr;
        for (char *a = zyl_ldap_first_attribute(ld, e, &ber); a != nullptr; a = zyl_ldap_next_attribute(ld, e, ber)) {
            // Values are looked up while the attribute walk is still under way, so the lookup must
            // not disturb the cursor. The name is copied as the key before it is released.
            attrs_of[a] = values(ld, e, a);
            zyl_ldap_memfree(a);
        }
        EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_SUCCESS);
        // Releasing the cursor, whatever the second argument, leaves the entry intact.
        zyl_ldap_ber_free(ber, 1);
        // DN, values and a second full walk are read again after the cursor is gone, which would
        // fail if releasing it had damaged the entry.
        EXPECT_EQ(take_string(zyl_ldap_get_dn(ld, e)).empty(), false);
        EXPECT_FALSE(values(ld, e, "sn").empty());
        EXPECT_FALSE(attribute_names(ld, e).empty());
    }
    EXPECT_EQ(walked, 3);
    EXPECT_EQ(zyl_ldap_next_entry(ld, nullptr), nullptr);

    // The walk took three steps and this finds three distinct DNs, so no entry came twice. It must
    // come before the lookups below, since operator[] would silently add a DN that is missing.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[person("alice")]["cn"], std::vector<std::string>{"Alice Adams"});
    EXPECT_EQ(seen[person("alice")]["mail"], std::vector<std::string>{"alice@example.com"});
    EXPECT_EQ(seen[person("bob")]["sn"], std::vector<std::string>{"Brown"});
    EXPECT_EQ(seen[person("carol")].count("mail"), 0u);  // carol has no mail

    // Value lookup ignores the case of the name; a name not in the entry is a
    // decoding failure of the lookup, not of the entry.
    LDAPMessage *first = zyl_ldap_first_entry(ld, res.get());
    EXPECT_EQ(values(ld, first, "CN").size(), 1u);
    EXPECT_EQ(zyl_ldap_get_values_len(ld, first, "telexNumber"), nullptr);
    EXPECT_EQ(zyl_ldap_get_errno(ld), LDAP_DECODING_ERROR);
    // The failed lookup leaves its error on the handle, but the same entry can still be read.
    EXPECT_EQ(values(ld, first, "sn").size(), 1u);

    zyl_ldap_memfree(nullptr);
    zyl_ldap_ber_free(nullptr, 1);
    zyl_ldap_value_free_len(nullptr);
    // The entries point into this chain, so it is released only after the last read from them.
    EXPECT_EQ(res.release(), LDAP_RES_SEARCH_RESULT);
}

// Several result chains can be held at once and released in any order.
TEST_F(SearchIntegration, IndependentChains) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    Result a, b;
    // The temporary string from person() lives until the end of the full expression, which covers
    // the whole blocking call.
    ASSERT_EQ(zyl_ldap_search_st(ld, person("alice").c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr,
                                 a.out()),
              LDAP_SUCCESS);
    ASSERT_EQ(zyl_ldap_search_st(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, nullptr, b.out()),
              LDAP_SUCCESS);
    EXPECT_EQ(zyl_ldap_count_entries(ld, a.get()), 1);
    EXPECT_EQ(zyl_ldap_count_entries(ld, b.get()), 3);
    EXPECT_EQ(a.release(), LDAP_RES_SEARCH_RESULT);
    // Read after the other chain was released: had the two shared any memory, these DNs would be
    // damaged.
    EXPECT_EQ(entry_dns(ld, b.get()), (std::set<std::string>{person("alice"), person("bob"), person("carol")}));
}

// With a client time-out a quick search completes normally.  The budgets
// are far beyond what any answer takes, even on a loaded machine, so they
// cannot run out; the second one has a microseconds part.
TEST_F(SearchIntegration, GenerousTimeoutCompletes) {
    Handle ld(open());
    ASSERT_NE(ld.get(), nullptr);
    timeval tv{60, 0};
    Found f = search_dns(ld, kPeople, LDAP_SCOPE_ONELEVEL, "(uid=*)", &tv);
    EXPECT_EQ(f.rc, LDAP_SUCCESS);
    EXPECT_EQ(f.dns.size(), 3u);
    // 30 seconds plus 500000 microseconds, a budget of 30.5 seconds.
    timeval with_usec{30, 500000};
    EXPECT_EQ(search_dns(ld, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", &with_usec).rc, LDAP_SUCCESS);
}

}  // namespace
}  // namespace integ
