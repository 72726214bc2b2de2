// Handle creation: every form of the host argument, the initial options,
// the default connection, the code-page environment and concurrent creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap_connect.h"
#include "ldap_handle.h"
#include "ldap_options.h"
#include "ldap_table.h"
#include "locate_env.h"
#include "trace_child.h"

namespace {

// Creates handles through ldap_init and connection records through ldap_lc_init, then compares
// their fields with literal expectations and releases them again. Tables of rows drive much of
// this; in an InitRow a null host list means that creation must fail, and the other expectations
// are then not looked at. Cases that change the environment or capture traces run in a fresh
// process, where the lambda returns text describing a mismatch. The last test creates and releases
// handles on eight threads at once.
struct InitRow {
    std::string host;  // "<null>" is not used here; see the NULL-host test
    int port;
    const char *hosts;  // expected host list, nullptr: creation fails
    int defport;
    int ssl;
};

}  // namespace

TEST(HandleInit, HostArgumentForms) {
    // The rows below keep c_str() pointers into these strings as expected values, so the strings
    // must outlive the table and stay unmodified.
    const std::string long_plain(10000, 'h');
    const std::string long_host(1000, 'a');
    // "ldap://" beyond the scanned first 256 characters is not seen: the
    // argument stays a plain host list.
    const std::string late_scheme = std::string(300, 'x') + " ldap://h/o=x";
    LocateEnv no_name_servers;  // a URL without a host finds no server
    const InitRow rows[] = {
        {"a.example b.example:1389", 0, "a.example b.example:1389", 389, 0},
        {"a.example", 2389, "a.example", 2389, 0},
        {" leading.blank", 0, " leading.blank", 389, 0},
        {"   ", 0, "   ", 389, 0},
        {"LDAP://Host:1389/o=x", 0, "Host", 1389, 0},
        {"ldap://h/o=x", 2389, "h", 389, 0},    // the parser supplies 389
        {"ldap://h:/o=x", 2389, "h", 2389, 0},  // empty port: the argument's
        {"ldaps://h", 0, "h", 636, 1},
        {"LDAPS://h:1636", 7, "h", 1636, 1},
        {"ldap://[::1]:1389/o=x", 0, "::1", 1389, 0},
        {"ldap://" + long_host + ":1389/o=x", 0, long_host.c_str(), 1389, 0},
        {long_plain, 0, long_plain.c_str(), 389, 0},
        {late_scheme, 0, late_scheme.c_str(), 389, 0},
        {"", 0, nullptr, 0, 0},
        {"a.example", -1, nullptr, 0, 0},
        {"a.example", -389, nullptr, 0, 0},
        {"host ldap://h/o=x", 0, nullptr, 0, 0},  // parsed as one URL, fails
        {"ldap://h:99999/o=x", 0, nullptr, 0, 0},
        {"ldap:///o=example", 0, nullptr, 0, 0},  // no server can be located
        {"ldaps:///", 0, nullptr, 0, 0},
        {"ldap://", 0, nullptr, 0, 0},
    };
    for (const InitRow &r : rows) {
        // One row has a host of 10000 characters, so the failure message shows no more than the
        // first 60.
        SCOPED_TRACE("host \"" + r.host.substr(0, 60) + "\" port " + std::to_string(r.port));
        LDAP *ld = ldap_init(r.host.c_str(), r.port);
        if (r.hosts == nullptr) {
            EXPECT_EQ(ld, nullptr);
            // A handle that was not expected is still released, so that a failed row does not also
            // leak.
            if (ld != nullptr) ldap_unbind(ld);
            continue;
        }
        // The checks below read through ld, so a null handle has to end the test here.
        ASSERT_NE(ld, nullptr);
        EXPECT_STREQ(ld->ld_defhost, r.hosts);
        ASSERT_NE(ld->ld_defconn, nullptr);
        EXPECT_STREQ(ld->ld_defconn->lc_host, r.hosts);
        // Compares addresses, not text: a string shared by both records would pass the two text
        // checks above.
        EXPECT_NE(ld->ld_defconn->lc_host, ld->ld_defhost) << "the record and the connection share a string";
        EXPECT_EQ(ld->ld_defport, r.defport);
        EXPECT_EQ(ld->ld_defconn->lc_port, r.defport);
        EXPECT_EQ(ld->ld_ssl, r.ssl);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
}

TEST(HandleInit, NullHostMeansThisMachine) {
    // The last of the 257 zeroed bytes is never offered to gethostname, so the name stays
    // terminated even if it is cut off at 256 bytes.
    char name[257] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    struct Row {
        int port;
        int defport;
    } rows[] = {{0, 389}, {1389, 1389}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.port);
        LDAP *ld = ldap_init(nullptr, r.port);
        ASSERT_NE(ld, nullptr);
        EXPECT_STREQ(ld->ld_defhost, name);
        EXPECT_EQ(ld->ld_defport, r.defport);
        EXPECT_EQ(ldap_unbind(ld), 0);
    }
    EXPECT_EQ(ldap_init(nullptr, -1), nullptr);
}

TEST(HandleInit, NewHandleHasInitialOptionsAndOneUnopenedConnection) {
    LDAP *ld = ldap_init("a.example", 0);
    ASSERT_NE(ld, nullptr);
    // The eyecatcher is compared by its 8 bytes, with no terminator assumed after them.
    EXPECT_EQ(memcmp(ld->ld_eyecatcher, "LDAP HDL", 8), 0);
    EXPECT_EQ(ld->ld_version, LDAP_VERSION3);
    EXPECT_EQ(ld->ld_noxlate, 1);
    // Masking looks at one bit at a time: referrals start switched on and restart switched off,
    // whatever the other option bits hold.
    EXPECT_EQ(ld->ld_options & LDAP_BITOPT_REFERRALS, LDAP_BITOPT_REFERRALS);
    EXPECT_EQ(ld->ld_options & LDAP_BITOPT_RESTART, 0);
    EXPECT_EQ(ld->ld_refhoplimit, 10);
    EXPECT_EQ(ld->ld_sizelimit, 0);
    EXPECT_EQ(ld->ld_timelimit, 0);
    EXPECT_EQ(ld->ld_unbind_started, 0);
    EXPECT_EQ(ld->ld_operations, 0);

    LDAPConn *lc = ld->ld_defconn;
    ASSERT_NE(lc, nullptr);
    // The default connection is also the only element of the server list, and it points back to
    // its handle.
    EXPECT_EQ(ld->ld_servers, lc);
    EXPECT_EQ(lc->lc_next, nullptr);
    EXPECT_EQ(lc->lc_ld, ld);
    EXPECT_EQ(lc->lc_connected, 0);
    EXPECT_EQ(lc->lc_dead, 0);
    // 0 would be a valid descriptor, so a connection without a socket holds -1.
    EXPECT_EQ(lc->lc_sb.sb_sd, -1);
    ASSERT_NE(lc->lc_table, nullptr);
    EXPECT_EQ(lc->lc_table->mt_conn, lc);
    EXPECT_EQ(lc->lc_table->mt_size, static_cast<unsigned>(LDAP_DEFAULT_TBL_ROWS));
    EXPECT_EQ(ldap_unbind(ld), 0);
}

TEST(HandleInit, ConnectionRecordDefaults) {
    struct Row {
        const char *host;
        const char *want;
        int rows;
    } rows[] = {{nullptr, "localhost", 8}, {"h1 h2:1389", "h1 h2:1389", 256}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.want);
        // No handle is involved here, so ldap_lc_free releases the record. A null host becomes
        // "localhost", unlike in ldap_init, which takes the machine's own name; a list such as "h1
        // h2:1389" is kept unsplit beside the port.
        LDAPConn *lc = ldap_lc_init(r.host, 1389, r.rows);
        ASSERT_NE(lc, nullptr);
        EXPECT_STREQ(lc->lc_host, r.want);
        EXPECT_EQ(lc->lc_port, 1389);
        EXPECT_EQ(lc->lc_table->mt_size, static_cast<unsigned>(r.rows));
        EXPECT_EQ(lc->lc_table->mt_conn, lc);
        EXPECT_EQ(lc->lc_connected, 0);
        EXPECT_EQ(lc->lc_sb.sb_sd, -1);
        ldap_lc_free(lc);
    }
}

// ULMDIR is set for the code-page library unless the caller already did.
TEST(HandleInit, CodePageDirectoryFromEnvironment) {
    struct Row {
        const char *ulmdir;  // nullptr: unset
        const char *home;    // VRB_LDAP_HOME, nullptr: unset
        const char *want;
    } rows[] = {
        {nullptr, "/srv/vrb", "/srv/vrb"},
        {nullptr, nullptr, "/opt/quarn/ldap/V6.3.1"},
        {"/keep/this", "/srv/vrb", "/keep/this"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.want);
        // Each row needs its own process because ldap_init changes the environment: the first row
        // leaves ULMDIR at /srv/vrb, and the second would then find it already set.
        EXPECT_IN_FRESH_PROCESS([&r]() -> std::string {
            if (r.ulmdir)
                setenv("ULMDIR", r.ulmdir, 1);
            else
                unsetenv("ULMDIR");
            if (r.home)
                setenv("VRB_LDAP_HOME", r.home, 1);
            else
                unsetenv("VRB_LDAP_HOME");
            LDAP *ld = ldap_init("a.example", 0);
            if (ld == nullptr) return "ldap_init failed";
            ldap_unbind(ld);
            // Read after ldap_unbind, so the row also shows that the variable outlives the handle.
            const char *got = getenv("ULMDIR");
            if (got == nullptr || strcmp(got, r.want) != 0) return std::string("ULMDIR is ") + (got ? got : "unset");
            return "";
        });
    }
}

// The trace tells why a URL without a host gives no handle.
TEST(HandleInit, UrlWithoutHostTracesMissingHostname) {
    EXPECT_IN_FRESH_PROCESS([]() -> std::string {
        LocateEnv no_name_servers;
        std::string text = trace_child::run_traced({{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [] {
            // _exit ends the process at once, without running destructors or exit handlers, if a
            // handle comes back after all.
            if (ldap_init("ldap:///o=example", 0) != nullptr) _exit(2);
        });
        // Each line is searched for separately in the whole output, so other traces may stand
        // between them and their order is not checked.
        for (const char *want : {"ldap_init: defhost=ldap:///o=example, defport=0\n",
                                 "ldap_init: Found DN (o=example) in URL\n", "ldap_init: failed to get hostname\n"})
            if (text.find(want) == std::string::npos) return std::string("missing trace: ") + want + "in:\n" + text;
        return "";
    });
}

TEST(HandleInit, ConcurrentCreationAndRelease) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the elements never move. Each thread writes only its own
    // element, which needs no lock.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 50; ++i) {
                // Odd rounds go through the URL parser and even rounds take the plain host list,
                // 25 of each per thread.
                LDAP *ld = ldap_init(i % 2 ? "ldap://h:1389/o=x" : "a.example b.example", 0);
                if (ld == nullptr || ldap_unbind(ld) != 0) ++failures[t];
            }
        });
    }
    // The counts are read only after every thread has been joined.
    for (auto &th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
