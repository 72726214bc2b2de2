// Allocation failure: representative operations run against the scripted
// fake server with the n-th allocation of the calling thread failing, for
// n = 1, 2, ... until a run completes without reaching the failure.  Every
// run must end cleanly: success, or "no memory" (or the operation's own
// memory code), nothing leaked (the sanitizer build checks at exit), and the
// handle still usable afterwards (the same operation run again, with nothing
// failing, succeeds or is refused with a clear code).
//
// The executable replaces operator new so that the library's C++
// allocations (std::string, std::vector) fail in turn as well, as a
// std::bad_alloc that must not leave the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "ber.h"
#include "fake_server.h"
#include "ldap_bind.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_dns.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "ldap_update.h"
#include "ldap_url.h"
#include "ldap_usearch.h"
#include "locate_env.h"

// The replaced operator new consults the same failure control as the
// library's allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t n) {
    if (ldap_alloc_should_fail()) throw std::bad_alloc();
    void *p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

// No operation here needs anywhere near this many allocations; reaching it
// means the loop never saw a run complete.
constexpr long kMaxRuns = 3000;

const Attrs kPerson = {{"objectClass", {"top", "person"}}, {"cn", {"Ann Smith", "Ann"}}, {"mail", {"ann@example.com"}}};

// A response control list [0] with one control carrying `value`.
std::string controls(const std::string &oid, const std::string &value) {
    return fake::tlv(0xA0, fake::tlv(0x30, fake::octets(oid) + fake::octets(value)));
}

// Paged-results response value: SEQUENCE { size, cookie }.
const std::string kPageValue = fake::tlv(0x30, fake::ber_int(42) + fake::octets("cookie-1"));

// SearchResultDone with a matched DN, a text, a control and, with code 10,
// a referral.
std::string rich_done(int id, int code) {
    std::string referral = fake::tlv(0xA3, fake::octets("ldap://127.0.0.1:1/o=elsewhere"));
    std::string op = fake::tlv(0x65, fake::ber_enum(code) + fake::octets("o=t") + fake::octets("all went well") +
                                         (code == LDAP_REFERRAL ? referral : ""));
    return fake::tlv(0x30, fake::ber_int(id) + op + controls("1.2.840.113556.1.4.319", kPageValue));
}

// Answers every request the way a small directory would: binds and updates
// succeed, a search returns three entries and a result with controls.
std::vector<std::string> directory(const std::string &req, int done_code) {
    int id = fake::pdu_msgid(req);
    switch (fake::pdu_optag(req)) {
    case 0x60: return {fake::result(id, LDAP_RES_BIND, 0)};
    case 0x63:
        return {fake::entry(id, "cn=Ann Smith,o=t", kPerson), fake::entry(id, "cn=Bob,o=t", {{"cn", {"Bob"}}}),
                fake::entry(id, "o=t", {}), rich_done(id, done_code)};
    case 0x68: return {fake::result(id, LDAP_RES_ADD, 0)};
    case 0x66: return {fake::result(id, LDAP_RES_MODIFY, 0)};
    case 0x4A: return {fake::result(id, LDAP_RES_DELETE, 0)};
    case 0x6C: return {fake::result(id, LDAP_RES_MODRDN, 0)};
    default: return {};
    }
}

// What one run works on: a fresh handle for the case's server (which serves
// one connection after the other) and what the set-up left for the operation.
struct World {
    LDAP *ld = nullptr;
    LDAPMessage *res = nullptr;

    explicit World(int port) : ld(ldap_init("127.0.0.1", port)) {}
    ~World() {
        if (res != nullptr) ldap_msgfree(res);
        if (ld != nullptr) ldap_unbind(ld);
    }
};

struct Case {
    const char *name;
    std::function<void(World &)> setup;  // runs with nothing failing
    // The operation; it releases what it made and returns its code (-1 for a
    // result that is wrong although the code says it worked).
    std::function<int(World &)> run;
    std::vector<int> failures = {LDAP_NO_MEMORY};  // codes a failed allocation may give
    std::vector<int> refusals = {};                // codes the handle may give afterwards
    int done_code = 0;                             // result code of a search
};

bool one_of(int rc, const std::vector<int> &codes) {
    for (int c : codes)
        if (rc == c) return true;
    return false;
}

// Runs `c` for n = 1, 2, ... until a run makes fewer than n allocations.
void torture(const Case &c) {
    fake::FakeServer srv;
    srv.responder([&c](const std::string &req) { return directory(req, c.done_code); });
    ASSERT_TRUE(srv.start_tcp());
    long n = 1;
    for (; n <= kMaxRuns; ++n) {
        World w(srv.port());
        ASSERT_NE(w.ld, nullptr) << c.name;
        if (c.setup) c.setup(w);
        ldap_alloc_fail_arm(n);
        int rc = c.run(w);
        long made = ldap_alloc_fail_disarm();
        if (made < n) {
            EXPECT_EQ(rc, 0) << c.name << ": the run with no failing allocation";
            break;
        }
        EXPECT_TRUE(rc == 0 || one_of(rc, c.failures)) << c.name << ": allocation " << n << " failing gave " << rc;
        // The handle goes on: the same operation again, with nothing failing.
        int again = c.run(w);
        EXPECT_TRUE(again == 0 || one_of(again, c.refusals))
            << c.name << ": after allocation " << n << " failed, the next run gave " << again;
    }
    EXPECT_GT(n, 1) << c.name << " made no allocation";
    EXPECT_LE(n, kMaxRuns) << c.name << " never completed";
}

// Code of a pointer result: 0 when it came, else the thread's error code
// (90 expected), or -1 when the library recorded nothing.
int code_of(LDAP *ld, const void *p) {
    if (p != nullptr) return 0;
    int rc = ldap_get_thread_error_code(ld);
    return rc != 0 ? rc : -1;
}

int search(World &w, LDAPMessage **res, LDAPControl **sctrls = nullptr) {
    struct timeval tv = {30, 0};  // a lost response shows as 85, not as a hang
    char *attrs[] = {const_cast<char *>("cn"), const_cast<char *>("mail"), nullptr};
    int rc;
    if (sctrls == nullptr) {
        rc = ldap_search_st(w.ld, "o=t", 2, "(&(objectClass=person)(|(cn=Ann*)(mail=*@example.com)))", attrs, 0, &tv,
                            res);
    } else {
        int id = -1;
        rc = ldap_search_ext(w.ld, "o=t", 2, "(cn=*)", attrs, 0, sctrls, nullptr, &tv, 0, &id);
        if (rc == 0) {
            int got = ldap_result(w.ld, id, LDAP_MSG_ALL, &tv, res);
            rc = got > 0 ? ldap_result2error(w.ld, *res, 0) : ldap_get_thread_error_code(w.ld);
            if (got == 0) rc = LDAP_TIMEOUT;
        }
    }
    return rc;
}

// Walks every entry, name, attribute and value of a search result.
int read_entries(LDAP *ld, LDAPMessage *res) {
    int entries = 0;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
        ++entries;
        char *dn = ldap_get_dn(ld, e);
        if (dn == nullptr) return code_of(ld, dn);
        ldap_memfree(dn);
        BerElement *ber = nullptr;
        char *a = ldap_first_attribute(ld, e, &ber);
        while (a != nullptr) {
            struct berval **vals = ldap_get_values_len(ld, e, a);
            int rc = code_of(ld, vals);
            ldap_value_free_len(vals);
            ldap_memfree(a);
            if (rc != 0) {
                ldap_ber_free(ber, 0);
                return rc;
            }
            a = ldap_next_attribute(ld, e, ber);
        }
        int rc = ldap_get_thread_error_code(ld);  // 0 at the end of the names
        ldap_ber_free(ber, 0);
        if (rc != 0) return rc;
    }
    return entries == 3 ? 0 : -1;
}

// Handle creation from a host list, a URL, and a URL without a host (the
// servers come from the server information file).
TEST(AllocationFailure, HandleCreation) {
    LocateEnv env;
    std::ofstream(env.server_info()) << "0\nldap example.com ds1.example.com 0 0 1389 0 0 \"dc=example,dc=com\"\n";
    // The domain comes from the resolver settings; no name server is asked
    // while the file names a server.
    env.write_resolv_conf("nameserver 127.0.0.1\nsearch example.com\n");
    env.set_port(1);
    struct {
        const char *host;
        const char *defhost;  // the host list the handle keeps
    } cases[] = {
        {"127.0.0.1 [::1]:389 localhost", "127.0.0.1 [::1]:389 localhost"},
        {"ldap://127.0.0.1:1389/o=t", "127.0.0.1"},
        {"ldap:///dc=example,dc=com", "ds1.example.com:1389"},
    };
    for (const auto &c : cases) {
        for (long n = 1; n <= kMaxRuns; ++n) {
            ldap_alloc_fail_arm(n);
            LDAP *ld = ldap_init(c.host, 389);
            long made = ldap_alloc_fail_disarm();
            if (made < n) {
                EXPECT_GT(n, 1) << c.host;
                EXPECT_NE(ld, nullptr) << c.host;
            }
            // Either a whole handle or none at all.
            if (ld != nullptr) {
                EXPECT_STREQ(ld->ld_defhost, c.defhost) << c.host << " n=" << n;
                char *h = nullptr;
                EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_HOST_NAME, &h), 0) << c.host << " n=" << n;
                ldap_memfree(h);
                EXPECT_EQ(ldap_unbind(ld), 0);
            }
            if (made < n) break;
        }
    }
}

TEST(AllocationFailure, Operations) {
    LDAPMod cn = {LDAP_MOD_ADD, const_cast<char *>("cn"), {}};
    char *cn_vals[] = {const_cast<char *>("Ann"), const_cast<char *>("Ann Smith"), nullptr};
    cn.mod_vals.modv_strvals = cn_vals;
    berval photo_val = {3, const_cast<char *>("\x01\x02\x03")};
    berval *photo_vals[] = {&photo_val, nullptr};
    LDAPMod photo = {LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<char *>("photo"), {}};
    photo.mod_vals.modv_bvals = photo_vals;
    LDAPMod *add_mods[] = {&cn, &photo, nullptr};
    LDAPMod *modify_mods[] = {&photo, &cn, nullptr};

    std::vector<Case> cases = {
        {"options", nullptr,
         [](World &w) {
             LDAPControl c1 = {const_cast<char *>("1.2.3.4"), {5, const_cast<char *>("value")}, 1};
             LDAPControl c2 = {const_cast<char *>("1.2.3.5"), {0, nullptr}, 0};
             LDAPControl *list[] = {&c1, &c2, nullptr};
             struct timeval tv = {3, 0};
             int rc = ldap_set_option(w.ld, LDAP_OPT_SERVER_CONTROLS, list);
             if (rc == 0) rc = ldap_set_option(w.ld, LDAP_OPT_CONNECT_TIMEOUT, &tv);
             if (rc == 0) rc = ldap_set_option(w.ld, LDAP_OPT_SSL_CIPHER, "352F");
             if (rc != 0) return rc;
             LDAPControl **got = nullptr;
             rc = ldap_get_option(w.ld, LDAP_OPT_SERVER_CONTROLS, &got);
             if (rc == 0 && (got == nullptr || got[0] == nullptr || got[1] == nullptr || got[2] != nullptr)) rc = -1;
             ldap_controls_free(got);
             if (rc != 0) return rc;
             char *host = nullptr;
             rc = ldap_get_option(w.ld, LDAP_OPT_HOST_NAME, &host);
             ldap_memfree(host);
             return rc;
         }},
        {"simple bind",
         nullptr,
         [](World &w) { return ldap_simple_bind_s(w.ld, "cn=admin,o=t", "secret"); },
         {LDAP_NO_MEMORY},
         {LDAP_SERVER_DOWN}},
        {"search with a chain of entries",
         nullptr,
         [](World &w) {
             LDAPMessage *res = nullptr;
             int rc = search(w, &res);
             if (rc == 0 && ldap_count_entries(w.ld, res) != 3) rc = -1;
             ldap_msgfree(res);
             return rc;
         },
         {LDAP_NO_MEMORY},
         {LDAP_SERVER_DOWN}},
        {"reading entries", [](World &w) { ASSERT_EQ(search(w, &w.res), 0); },
         [](World &w) { return read_entries(w.ld, w.res); }},
        {"result parsing",
         [](World &w) {
             ASSERT_EQ(ldap_set_option(w.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF), 0);
             ASSERT_EQ(search(w, &w.res), LDAP_REFERRAL);
         },
         [](World &w) {
             LDAPMessage *done = w.res;
             while (done != nullptr && done->lm_msgtype != LDAP_RES_SEARCH_RESULT) done = ldap_next_message(w.ld, done);
             if (done == nullptr) return -1;
             int code = -1;
             char *matched = nullptr;
             char *text = nullptr;
             char **refs = nullptr;
             LDAPControl **ctrls = nullptr;
             int rc = ldap_parse_result(w.ld, done, &code, &matched, &text, &refs, &ctrls, 0);
             if (rc == 0 &&
                 (code != LDAP_REFERRAL || matched == nullptr || strcmp(matched, "o=t") != 0 || text == nullptr ||
                  refs == nullptr || refs[0] == nullptr || ctrls == nullptr || ctrls[0] == nullptr))
                 rc = -1;
             int total = 0;
             struct berval *cookie = nullptr;
             if (rc == 0) rc = ldap_parse_page_control(w.ld, ctrls, &total, &cookie);
             if (rc == 0 && (total != 42 || cookie == nullptr || cookie->bv_len != 8)) rc = -1;
             ber_bvfree(cookie);
             ldap_memfree(matched);
             ldap_memfree(text);
             ldap_value_free(refs);
             ldap_controls_free(ctrls);
             return rc;
         },
         {LDAP_NO_MEMORY},
         {},
         LDAP_REFERRAL},
        {"controls built and sent with a search",
         nullptr,
         [](World &w) {
             LDAPSortKey key = {const_cast<char *>("cn"), const_cast<char *>("2.5.13.3"), 1};
             LDAPSortKey *keys[] = {&key, nullptr};
             LDAPControl *list[3] = {nullptr, nullptr, nullptr};
             int rc = ldap_create_sort_control(w.ld, keys, 'T', &list[0]);
             struct berval cookie = {4, const_cast<char *>("abcd")};
             if (rc == 0) rc = ldap_create_page_control(w.ld, 10, &cookie, 'F', &list[1]);
             LDAPMessage *res = nullptr;
             if (rc == 0) rc = search(w, &res, list);
             ldap_msgfree(res);
             ldap_control_free(list[0]);
             ldap_control_free(list[1]);
             return rc;
         },
         {LDAP_NO_MEMORY},
         {LDAP_SERVER_DOWN}},
        {"add",
         nullptr,
         [&](World &w) { return ldap_add_s(w.ld, "cn=Ann,o=t", add_mods); },
         {LDAP_NO_MEMORY},
         {LDAP_SERVER_DOWN}},
        {"modify",
         nullptr,
         [&](World &w) { return ldap_modify_s(w.ld, "cn=Ann,o=t", modify_mods); },
         {LDAP_NO_MEMORY},
         {LDAP_SERVER_DOWN}},
        {"delete",
         nullptr,
         [](World &w) { return ldap_delete_s(w.ld, "cn=Ann,o=t"); },
         {LDAP_NO_MEMORY},
         {LDAP_SERVER_DOWN}},
        {"rename",
         nullptr,
         [](World &w) {
             // -1 for a failure of its own; the thread's code tells which.
             int rc = ldap_rename_s(w.ld, "cn=Ann,o=t", "cn=Anne", "ou=people,o=t", 1, nullptr, nullptr);
             return rc == -1 ? code_of(w.ld, nullptr) : rc;
         },
         {LDAP_NO_MEMORY},
         {LDAP_SERVER_DOWN}},
    };
    for (const Case &c : cases) torture(c);
}

// ---- Chased operations: A refers to B -----------------------------------

constexpr const char *kOwnDn = "o=t";
const std::set<std::string> kReferredDns = {"cn=b1,o=b", "cn=b2,o=b"};

// What a chased operation ended with, read with nothing failing.
struct Ended {
    int rc = -1;
    std::set<std::string> dns;
    int code = -1;
    std::string text;
};

Ended read_ended(LDAP *ld, int rc, LDAPMessage *res) {
    Ended e;
    e.rc = rc;
    for (LDAPMessage *m = ldap_first_entry(ld, res); m != nullptr; m = ldap_next_entry(ld, m)) {
        char *dn = ldap_get_dn(ld, m);
        e.dns.insert(dn != nullptr ? dn : "(no DN)");
        ldap_memfree(dn);
    }
    LDAPMessage *last = res;
    while (last != nullptr && last->lm_chain != nullptr) last = last->lm_chain;
    if (last != nullptr) {
        char *text = nullptr;
        if (ldap_parse_result(ld, last, &e.code, nullptr, &text, nullptr, nullptr, 0) == 0 && text != nullptr)
            e.text = text;
        ldap_memfree(text);
    }
    return e;
}

constexpr int kChaseWait = 3;  // seconds; the fake servers answer at once

struct ChaseCase {
    const char *name;
    // The operation on a handle of A, given a URL of B's with the attribute
    // and scope to search there; leaves any chain in *res.  It allocates
    // nothing of its own (its allocations fail in turn).
    std::function<int(LDAP *, const char *b_search_url, LDAPMessage **res)> run;
    std::set<std::string> dns;  // the entries of a whole result
    int whole_code;             // the result code in a whole result's chain (-1: no chain)
    std::vector<int> failures;  // codes besides 0 a failed allocation may give
};

std::string describe(const Ended &e) {
    std::string out = "rc " + std::to_string(e.rc) + ", code " + std::to_string(e.code) + ", entries {";
    for (const auto &dn : e.dns) out += " " + dn;
    return out + " }, text \"" + e.text + "\"";
}

// A result that is whole, or one that names B's URL as not followed and
// has A's own entries and no other; a failure code is one of the case's.
bool acceptable(const ChaseCase &c, const Ended &e, const std::string &b_url, bool must_be_whole) {
    if (e.rc == 0 && e.dns == c.dns && e.code == c.whole_code && e.text.empty()) return true;
    if (must_be_whole) return false;
    const bool b_listed = e.text == "Referral:\n" + b_url + "\n";
    if ((e.rc == 0 || e.rc == LDAP_REFERRAL) && b_listed) {
        for (const auto &dn : e.dns)
            if (dn != kOwnDn && kReferredDns.count(dn) == 0) return false;
        return c.dns.count(kOwnDn) == 0 || e.dns.count(kOwnDn) == 1;
    }
    return one_of(e.rc, c.failures);
}

// Walks the n-th allocation failing through a chased operation, as torture
// does for plain ones.  Every run ends in time with a whole result, a
// result that lists B's URL as not followed, or a failure code; the same
// operation then runs whole on the same handle (or finds its connection
// lost, 81).
void torture_chase(const ChaseCase &c) {
    fake::FakeServer b;
    b.responder([](const std::string &req) -> std::vector<std::string> {
        int id = fake::pdu_msgid(req);
        switch (fake::pdu_optag(req)) {
        case 0x60: return {fake::result(id, LDAP_RES_BIND, 0)};
        case 0x63: return {fake::entry(id, "cn=b1,o=b"), fake::entry(id, "cn=b2,o=b"), fake::search_done(id)};
        case 0x66: return {fake::result(id, LDAP_RES_MODIFY, 0)};
        default: return {};
        }
    });
    ASSERT_TRUE(b.start_tcp());
    const std::string b_url = "ldap://127.0.0.1:" + std::to_string(b.port()) + "/o=b";
    fake::FakeServer a;
    a.responder([b_url](const std::string &req) -> std::vector<std::string> {
        int id = fake::pdu_msgid(req);
        switch (fake::pdu_optag(req)) {
        case 0x60: return {fake::result(id, LDAP_RES_BIND, 0)};
        case 0x63: return {fake::entry(id, kOwnDn), fake::reference(id, {b_url}), fake::search_done(id)};
        case 0x66:
            return {fake::result(id, LDAP_RES_MODIFY, LDAP_REFERRAL, "", "", fake::tlv(0xA3, fake::octets(b_url)))};
        default: return {};
        }
    });
    ASSERT_TRUE(a.start_tcp());
    const std::string b_search_url = b_url + "?cn?sub";
    // The operations wait kChaseWait seconds: a lost response shows as 85.
    // A few of those end the walk, which stays bounded in time.
    int lost = 0;
    long n = 1;
    auto lost_one = [&](const std::string &what) {
        ADD_FAILURE() << c.name << ": " << what;
        if (++lost < 3) return false;
        ADD_FAILURE() << c.name << ": the walk stops at allocation " << n;
        return true;
    };
    for (; n <= kMaxRuns; ++n) {
        World w(a.port());
        ASSERT_NE(w.ld, nullptr) << c.name;
        ldap_alloc_fail_arm(n);
        const auto start = std::chrono::steady_clock::now();
        int rc = c.run(w.ld, b_search_url.c_str(), &w.res);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long made = ldap_alloc_fail_disarm();
        Ended e = read_ended(w.ld, rc, w.res);
        ldap_msgfree(w.res);
        w.res = nullptr;
        if ((secs > kChaseWait + 2 || rc == LDAP_TIMEOUT) &&
            lost_one("allocation " + std::to_string(n) + " failing lost the result (" + std::to_string(secs) +
                     " s): " + describe(e)))
            return;
        if (made < n) {
            EXPECT_TRUE(acceptable(c, e, b_url, true))
                << c.name << ": the run with no failing allocation: " << describe(e);
            break;
        }
        EXPECT_TRUE(acceptable(c, e, b_url, false)) << c.name << ": allocation " << n << " failing: " << describe(e);
        int again = c.run(w.ld, b_search_url.c_str(), &w.res);
        Ended e2 = read_ended(w.ld, again, w.res);
        if (again == LDAP_TIMEOUT &&
            lost_one("after allocation " + std::to_string(n) + " failed, the next run timed out"))
            return;
        EXPECT_TRUE(again == LDAP_TIMEOUT || again == LDAP_SERVER_DOWN || acceptable(c, e2, b_url, true))
            << c.name << ": after allocation " << n << " failed, the next run: " << describe(e2);
    }
    EXPECT_GT(n, 1) << c.name << " made no allocation";
    EXPECT_LE(n, kMaxRuns) << c.name << " never completed";
}

TEST(AllocationFailure, ChasedSearchesUrlSearchesAndUpdates) {
    static char oc_val[] = "new", desc[] = "description";
    static char *vals[] = {oc_val, nullptr};
    static LDAPMod mod = {LDAP_MOD_REPLACE, desc, {vals}};
    static LDAPMod *mods[] = {&mod, nullptr};
    const std::vector<ChaseCase> cases = {
        {"chased search",
         [](LDAP *ld, const char *, LDAPMessage **res) {
             timeval tv{kChaseWait, 0};
             char *attrs[] = {const_cast<char *>("cn"), nullptr};
             return ldap_search_st(ld, "o=t", LDAP_SCOPE_SUBTREE, "(objectClass=*)", attrs, 0, &tv, res);
         },
         {kOwnDn, "cn=b1,o=b", "cn=b2,o=b"},
         0,
         {LDAP_NO_MEMORY}},
        {"URL search on another server",
         [](LDAP *ld, const char *b_search_url, LDAPMessage **res) {
             timeval tv{kChaseWait, 0};
             return ldap_url_search_st(ld, b_search_url, 0, &tv, res);
         },
         kReferredDns,
         0,
         // A URL that cannot be parsed, for want of memory too, is a bad
         // parameter to the URL search.
         {LDAP_NO_MEMORY, LDAP_PARAM_ERROR}},
        {"chased modify",
         [](LDAP *ld, const char *, LDAPMessage **res) {
             int id = -1;
             int rc = ldap_modify_ext_int(ld, "cn=x,o=t", mods, nullptr, nullptr, &id);
             if (rc != 0) return rc;
             timeval tv{kChaseWait, 0};
             int got = ldap_result(ld, id, LDAP_MSG_ALL, &tv, res);
             if (got == 0) return LDAP_TIMEOUT;
             return got > 0 ? ldap_result2error(ld, *res, 0) : ldap_get_thread_error_code(ld);
         },
         {},
         0,
         {LDAP_NO_MEMORY}},
    };
    for (const ChaseCase &c : cases) torture_chase(c);
}

TEST(AllocationFailure, UrlParsing) {
    for (const char *url : {"ldap://127.0.0.1:389/o=t?cn,mail?sub?(cn=a*)", "ldaps://[::1]/o=t??one",
                            "<URL:ldap:///o=t>", "ldap://h1:1/o=t?cn?base?(objectClass=*)?x-ext"}) {
        LDAPURLDesc *probe = nullptr;
        int want = ldap_url_parse(url, &probe);
        ldap_free_urldesc(probe);
        ASSERT_EQ(want, 0) << url;
        for (long n = 1; n <= kMaxRuns; ++n) {
            LDAPURLDesc *lud = nullptr;
            ldap_alloc_fail_arm(n);
            int rc = ldap_url_parse(url, &lud);
            long made = ldap_alloc_fail_disarm();
            if (made < n) {
                EXPECT_GT(n, 1) << url;
                EXPECT_EQ(rc, 0) << url;
                ldap_free_urldesc(lud);
                break;
            }
            EXPECT_TRUE(rc == 0 || rc == LDAP_URL_ERR_MEMORY) << url << " n=" << n << " rc=" << rc;
            if (rc != 0) {
                EXPECT_EQ(lud, nullptr) << url << " n=" << n;
            }
            ldap_free_urldesc(lud);
        }
    }
}

// Server location from the server information file, and saving what was
// located: the parts of the library built on std::string and std::vector.
TEST(AllocationFailure, ServerLocationFromTheInformationFile) {
    LocateEnv env;
    std::ofstream(env.server_info()) << "0\n"
                                        "ldap example.com ds1.example.com 0 0 1389 0 0 \"dc=example,dc=com\"\n"
                                        "ldap example.com ::1 0 0 2389 0 0 \"dc=example,dc=com\" \"v\" \"i\"\n"
                                        "ldap example.com ds3.example.com 1 0 0 0 2 \"o=elsewhere\"\n";
    const std::string file = env.server_info();
    const std::string saved = env.dir() + "/saved.conf";
    const char *const domains[] = {"example.com", nullptr};
    LDAPServerRequest r{};
    r.source = LDAP_LOCATE_SOURCE_FILE;
    r.cache_file = file.c_str();
    r.enetwork_domain = "";
    r.domains = domains;
    r.dn = "DC=com";  // the dc=example,dc=com servers lie below it, o=elsewhere does not
    const char *want = "ds1.example.com:1389 [::1]:2389";
    for (long n = 1; n <= kMaxRuns; ++n) {
        ldap_alloc_fail_arm(n);
        char *hosts = auto_server_locate(&r, 0);
        long made = ldap_alloc_fail_disarm();
        // A host list is either whole or not there.
        if (made < n || hosts != nullptr) {
            EXPECT_STREQ(hosts, want) << "n=" << n;
        }
        free(hosts);
        if (made < n) break;
    }
    for (long n = 1; n <= kMaxRuns; ++n) {
        ldap_alloc_fail_arm(n);
        LDAPServerInfo *list = nullptr;
        int rc = ldap_server_locate(&r, &list);
        int save = rc == 0 ? ldap_server_cache_save(saved.c_str(), 600, list) : 0;
        long made = ldap_alloc_fail_disarm();
        if (made < n) {
            EXPECT_GT(n, 1);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(save, 0);
        }
        EXPECT_TRUE(rc == 0 || rc == LDAP_NO_MEMORY) << "n=" << n << " rc=" << rc;
        EXPECT_TRUE(save == 0 || save == LDAP_NO_MEMORY) << "n=" << n << " save=" << save;
        ldap_server_free_list(list);
        if (made < n) break;
    }
    unlink(saved.c_str());
}

// Distinguished names: parsing, exploding and the user-friendly form.  A
// result is either whole or not there (the parsed record says 90).
TEST(AllocationFailure, DistinguishedNames) {
    const char *dn = "CN=Ann Smith+uid=ann,ou=People\\, Inc,dc=example,dc=com";
    int code = 0;
    LDAPParsedDN *ref = ldap_parse_dn(dn, LDAP_DN_ORDER_SORTED, &code);
    ASSERT_TRUE(ref != nullptr && code == 0);
    const std::string want_dn = ref->dn_string;
    ldap_free_parsed_dn(&ref);
    char *ufn_ref = ldap_dn2ufn(dn);
    ASSERT_NE(ufn_ref, nullptr);
    const std::string want_ufn = ufn_ref;
    ldap_memfree(ufn_ref);
    for (long n = 1; n <= kMaxRuns; ++n) {
        code = 0;
        ldap_alloc_fail_arm(n);
        LDAPParsedDN *parsed = ldap_parse_dn(dn, LDAP_DN_ORDER_SORTED, &code);
        char **rdns = ldap_explode_dn(dn, 0);
        char **values = ldap_explode_rdn(dn, 1);
        char *ufn = ldap_dn2ufn(dn);
        long made = ldap_alloc_fail_disarm();
        if (made < n) {
            EXPECT_GT(n, 1);
            EXPECT_TRUE(parsed != nullptr && rdns != nullptr && values != nullptr && ufn != nullptr);
        }
        if (parsed != nullptr && code == 0) {
            EXPECT_EQ(parsed->dn_string, want_dn) << "n=" << n;
        } else if (parsed != nullptr) {
            EXPECT_EQ(code, LDAP_DN_NO_MEMORY) << "n=" << n;
        }
        if (rdns != nullptr) {
            EXPECT_TRUE(rdns[0] != nullptr && rdns[1] != nullptr && rdns[2] != nullptr && rdns[3] != nullptr &&
                        rdns[4] == nullptr && strcmp(rdns[1], "ou=People\\, Inc") == 0)
                << "n=" << n;
        }
        if (values != nullptr) {
            EXPECT_TRUE(values[0] != nullptr && strcmp(values[0], "Ann Smith") == 0 && values[1] != nullptr &&
                        strcmp(values[1], "ann") == 0 && values[2] == nullptr)
                << "n=" << n;
        }
        if (ufn != nullptr) {
            EXPECT_EQ(ufn, want_ufn) << "n=" << n;
        }
        ldap_free_parsed_dn(&parsed);
        ldap_value_free(rdns);
        ldap_value_free(values);
        ldap_memfree(ufn);
        if (made < n) break;
    }
}

// The thread's error record: a new code with its strings is recorded whole
// or not at all (the old record stays).
TEST(AllocationFailure, ThreadErrorRecord) {
    for (long n = 1; n <= kMaxRuns; ++n) {
        LDAP *ld = ldap_init("127.0.0.1", 389);
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(ldap_set_thread_error(ld, LDAP_NO_SUCH_OBJECT, "o=old", "old text"), 0);
        ldap_alloc_fail_arm(n);
        int rc = ldap_set_thread_error(ld, LDAP_INVALID_CREDENTIALS, "o=new", "new text");
        long made = ldap_alloc_fail_disarm();
        char *matched = nullptr;
        char *text = nullptr;
        int code = ldap_get_thread_error(ld, &matched, &text);
        std::string got = std::to_string(code) + " " + (matched ? matched : "-") + " " + (text ? text : "-");
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_unbind(ld);
        if (rc == 0) {
            EXPECT_EQ(got, "49 o=new new text") << "n=" << n;
        } else {
            EXPECT_EQ(rc, LDAP_NO_MEMORY) << "n=" << n;
            EXPECT_EQ(got, "32 o=old old text") << "n=" << n;
        }
        if (made < n) {
            EXPECT_GT(n, 1);
            EXPECT_EQ(rc, 0);
            break;
        }
    }
}

}  // namespace
