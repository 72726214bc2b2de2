// Handle lifecycle: validation and the handle-check level, the running-
// operation bracket, ldap_unbind waiting for running operations while
// refusing new ones, and what releasing a handle closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap_connect.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_lock.h"
#include "ldap_options.h"

namespace {

// A record that looks like a handle except for its eyecatcher.
struct DamagedHandle {
    LDAP *ld;
    DamagedHandle() {
        ld = static_cast<LDAP *>(calloc(1, sizeof(LDAP)));
        memcpy(ld->ld_eyecatcher, "LDAP HDX", 8);
    }
    ~DamagedHandle() { free(ld); }
};

// Both fields are read and written atomically, without the handle mutex.
int operations(LDAP *ld) { return std::atomic_ref<int>(ld->ld_operations).load(); }

int unbind_started(LDAP *ld) { return std::atomic_ref<int>(ld->ld_unbind_started).load(); }

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Polls `cond` for up to 60 s: far beyond what a loaded machine needs, so
// only a state that never comes ends the wait.
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 6000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace

TEST(HandleLifecycle, NullAndDamagedHandlesAreRefused) {
    DamagedHandle bad;
    LDAP *live = ldap_init("localhost", 0);
    ASSERT_NE(live, nullptr);

    struct Row {
        const char *name;
        LDAP *ld;
    } rows[] = {{"NULL", nullptr}, {"damaged", bad.ld}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ldap_validate_handle(r.ld), 0);
        EXPECT_EQ(ldap_start_operation(r.ld), LDAP_PARAM_ERROR);
        ldap_end_operation(r.ld);  // ignored, no crash
        EXPECT_EQ(ldap_unbind(r.ld), LDAP_PARAM_ERROR);
        EXPECT_EQ(ldap_get_errno(r.ld), -1);
        ldap_ld_free(r.ld);  // does nothing
    }
    // Refusals leave nothing behind on the damaged record.
    EXPECT_EQ(bad.ld->ld_operations, 0);
    EXPECT_EQ(bad.ld->ld_errors, nullptr);
    EXPECT_EQ(memcmp(bad.ld->ld_eyecatcher, "LDAP HDX", 8), 0);

    int v = 5;
    EXPECT_EQ(ldap_set_option(bad.ld, LDAP_OPT_SIZELIMIT, &v), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_option(bad.ld, LDAP_OPT_SIZELIMIT, &v), LDAP_PARAM_ERROR);
    EXPECT_EQ(bad.ld->ld_sizelimit, 0);

    EXPECT_EQ(ldap_validate_handle(live), 1);
    EXPECT_EQ(ldap_unbind(live), 0);
}

// The level is read once per process, so each row runs in a new process.
TEST(HandleLifecycleDeathTest, CheckLevelDecidesBetweenRefusingAndStopping) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char *level;  // nullptr: unset
        bool stops;
    } rows[] = {{"1", true}, {"7", true}, {"0", false}, {"-3", false}, {"", false}, {"abc", false}, {nullptr, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.level != nullptr ? std::string("level \"") + r.level + "\"" : std::string("unset"));
        auto use_damaged = [&r] {
            if (r.level != nullptr)
                setenv("QUARNLDAP_HANDLE_INVALID_LEVEL", r.level, 1);
            else
                unsetenv("QUARNLDAP_HANDLE_INVALID_LEVEL");
            DamagedHandle bad;
            int rc = ldap_start_operation(bad.ld);
            // A second bad handle sees the level already read.
            int rc2 = ldap_unbind(bad.ld);
            _exit(rc == LDAP_PARAM_ERROR && rc2 == LDAP_PARAM_ERROR ? 0 : 1);
        };
        if (r.stops)
            EXPECT_DEATH(use_damaged(), "");
        else
            EXPECT_EXIT(use_damaged(), ::testing::ExitedWithCode(0), "");
    }
}

TEST(HandleLifecycle, OperationCountFollowsStartAndEnd) {
    LDAP *ld = ldap_init("localhost", 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_start_operation(ld), 0);
    EXPECT_EQ(ldap_start_operation(ld), 0);
    EXPECT_EQ(operations(ld), 2);
    ldap_end_operation(ld);
    EXPECT_EQ(operations(ld), 1);
    ldap_end_operation(ld);
    ldap_end_operation(ld);  // unpaired end: the count stays at 0
    EXPECT_EQ(operations(ld), 0);
    {
        OperationScope op(ld);
        EXPECT_EQ(op.rc(), 0);
        EXPECT_EQ(operations(ld), 1);
    }
    EXPECT_EQ(operations(ld), 0);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

// An operation running on another thread holds ldap_unbind back; meanwhile
// nothing new may start and ldap_get_errno answers -1.
TEST(HandleLifecycle, UnbindWaitsForRunningOperationAndRefusesNewOnes) {
    LDAP *ld = ldap_init("localhost", 0);
    ASSERT_NE(ld, nullptr);

    std::atomic<int> stage{0};  // 1: operation running, 2: may end
    std::thread worker([&] {
        if (ldap_start_operation(ld) != 0) return;
        stage = 1;
        while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ldap_end_operation(ld);
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));

    std::atomic<bool> unbound{false};
    std::atomic<int> unbind_rc{-1};
    std::thread unbinder([&] {
        unbind_rc = ldap_unbind(ld);
        unbound = true;
    });
    ASSERT_TRUE(eventually([&] { return unbind_started(ld) == 1; }));

    // Another thread tries to start while unbind waits.
    int late_rc = 0, late_errno = 0, late_set = 0;
    std::thread late([&] {
        late_rc = ldap_start_operation(ld);
        late_errno = ldap_get_errno(ld);
        int v = 3;
        late_set = ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &v);
    });
    late.join();
    EXPECT_EQ(late_rc, LDAP_PARAM_ERROR);
    EXPECT_EQ(late_errno, -1);
    EXPECT_EQ(late_set, LDAP_PARAM_ERROR);
    EXPECT_EQ(operations(ld), 1);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(unbound.load()) << "unbind returned while an operation was running";

    stage = 2;
    worker.join();
    unbinder.join();
    EXPECT_TRUE(unbound.load());
    EXPECT_EQ(unbind_rc.load(), 0);
}

// Operations ending on several threads just as ldap_unbind begins: each
// still runs its own steps, the unbind returns once the last has ended, and
// no end touches the handle after it has been freed (ASan, TSan).
TEST(HandleLifecycle, UnbindRacingWithEndingOperations) {
    constexpr int kThreads = 4;
    for (int round = 0; round < 200; ++round) {
        LDAP *ld = ldap_init("localhost", 0);
        ASSERT_NE(ld, nullptr);
        std::atomic<int> running{0};
        std::atomic<bool> go{false};
        std::atomic<int> refused_steps{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                if (ldap_start_operation(ld) != 0) return;
                ++running;
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < (round + t) % 7; ++i) {
                    if (ldap_start_operation(ld) != 0)
                        ++refused_steps;
                    else
                        ldap_end_operation(ld);
                }
                ldap_end_operation(ld);  // the handle may be gone from here on
            });
        while (running.load() != kThreads) std::this_thread::yield();
        go = true;
        EXPECT_EQ(ldap_unbind(ld), 0);
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(refused_steps.load(), 0) << "a running operation's own step was refused";
    }
}

// Only a connection that was opened has its socket shut down and closed.
TEST(HandleLifecycle, ReleaseClosesOnlyConnectedSockets) {
    struct Row {
        const char *name;
        int connected;
        bool closed;
    } rows[] = {{"never opened", 0, false}, {"connected", 1, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        LDAP *ld = ldap_init("localhost", 0);
        ASSERT_NE(ld, nullptr);
        ld->ld_defconn->lc_sb.sb_sd = sv[0];
        ld->ld_defconn->lc_connected = r.connected;
        if (r.connected) {
            ld->ld_defconn->lc_sb.sb_addr = malloc(16);
            ld->ld_defconn->lc_sb.sb_addrlen = 16;
        }
        EXPECT_EQ(ldap_unbind(ld), 0);
        EXPECT_EQ(fd_open(sv[0]), !r.closed);
        if (r.closed) {
            char c;
            EXPECT_EQ(read(sv[1], &c, 1), 0) << "peer should see the close";
        } else {
            close(sv[0]);
        }
        close(sv[1]);
    }
}

// A handle carrying every owned resource is released as a whole (leaks
// show under the address sanitizer build).
TEST(HandleLifecycle, ReleaseFreesEverythingTheHandleOwns) {
    LDAP *ld = ldap_init("a.example b.example", 0);
    ASSERT_NE(ld, nullptr);
    LDAPControl ctrl = {const_cast<char *>("1.2.3"), {3, const_cast<char *>("abc")}, 0};
    LDAPControl *list[] = {&ctrl, nullptr};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, list), 0);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CLIENT_CONTROLS, list), 0);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER, "0A"), 0);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_CIPHER_EX, "TLS_X"), 0);
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SSL_PROTOCOL, "TLS12"), 0);
    struct timeval tv = {3, 0};
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_CONNECT_TIMEOUT, &tv), 0);
    ld->ld_sasl_mech = strdup("EXTERNAL");
    ld->ld_auth_cred = static_cast<berval *>(calloc(1, sizeof(berval)));
    ld->ld_auth_cred->bv_val = strdup("secret");
    ld->ssl_cert_label = strdup("label");
    ASSERT_EQ(ldap_set_thread_error(ld, LDAP_NO_SUCH_OBJECT, "o=x", "text"), 0);
    LDAPConn *extra = ldap_lc_init("c.example", 1389, 8);
    ASSERT_NE(extra, nullptr);
    extra->lc_ld = ld;
    extra->lc_next = ld->ld_servers;
    ld->ld_servers = extra;
    EXPECT_EQ(ldap_unbind(ld), 0);
}
