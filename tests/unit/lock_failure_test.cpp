// Lock failures: the test seam of ldap_lock.h makes a chosen acquisition
// fail, and the calls that hit it report 129 without leaving a mutex held,
// an unlock unbalanced, an operation registered or a message id in use; the
// next call on the handle works.  Debug builds also show the error-checking
// mutexes: a relock fails instead of hanging.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_options.h"
#include "ldap_search.h"
#include "ldap_trace.h"
#include "trace_child.h"

namespace {

using enginetest::EngineFixture;
using enginetest::ms_tv;

// One entry and the final response for every search.
std::vector<std::string> answer(const std::string &req) {
    int id = fake::pdu_msgid(req);
    return {fake::entry(id, "cn=a", {{"cn", {"a"}}}), fake::search_done(id)};
}

// A free mutex can be taken: with error-checking mutexes also by a thread
// that held it before and did not release it.
bool is_free(pthread_mutex_t *m) {
    if (pthread_mutex_trylock(m) != 0) return false;
    pthread_mutex_unlock(m);
    return true;
}

// Always disarmed again, also when an assertion ends the test early.
struct SeamOff {
    ~SeamOff() {
        ldap_lock_test_fail_nth(0);
        ldap_lock_test_fail_mutex(nullptr);
    }
};

TEST(LockSeam, FailsTheChosenAcquisitionOnlyAndLeavesTheMutexFree) {
    SeamOff off;
    ldap_mutex_t m;
    ASSERT_EQ(ldap_mutex_init_untraced(&m), 0);
    unsigned long unlock_errors = ldap_lock_test_unlock_errors();

    ldap_lock_test_fail_mutex(&m, EINVAL);
    {
        LDAP_GUARD(g, &m);
        EXPECT_FALSE(g.ok());
        EXPECT_EQ(g.error(), EINVAL);
        EXPECT_TRUE(is_free(&m));
    }
    {
        LDAP_GUARD(g, &m);  // only the next acquisition failed
        EXPECT_TRUE(g.ok());
        EXPECT_EQ(g.error(), 0);
    }

    // The n-th acquisition from now, of any mutex: here the third.
    ldap_lock_test_fail_nth(3);
    std::vector<bool> got;
    for (int i = 0; i < 5; ++i) {
        LDAP_GUARD(g, &m);
        got.push_back(g.ok());
        if (!g.ok()) {
            EXPECT_EQ(g.error(), EAGAIN);
        }
    }
    EXPECT_EQ(got, (std::vector<bool>{true, true, false, true, true}));
    EXPECT_TRUE(is_free(&m));
    EXPECT_EQ(ldap_lock_test_unlock_errors(), unlock_errors);
    pthread_mutex_destroy(&m);
}

// A failed lock of the trace mutex drops its line without tracing the
// failure (which would take the trace mutex again); the system-call mutex
// reports with its own message and the environment reads as unset.
TEST(LockSeam, TraceAndSystemCallGuardsReportTheirOwnWay) {
    auto check = []() -> std::string {
        char *value = reinterpret_cast<char *>(1);
        std::string text = trace_child::run_traced({{"LDAP_DEBUG", "32768"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&] {
            ldap_lock_test_fail_nth(1);  // the trace mutex, taken by the next line
            LDAP_TRACE(LDAP_TRC_ERR, "dropped line\n");
            LDAP_TRACE(LDAP_TRC_ERR, "kept line\n");
            ldap_lock_test_fail_mutex(ldap_syscall_mutex());
            value = ldap_getenv("PATH");
        });
        std::string t = "T" + std::to_string(static_cast<long>(pthread_self())) + " ";
        std::string want =
            t + "kept line\n" + t + "lock_syscall_mutex: Failed to lock. errno=" + std::to_string(EAGAIN) + "\n";
        std::string why;
        if (text != want) why += "got:\n" + text + "want:\n" + want;
        if (value != nullptr) why += "the environment was read without its mutex\n";
        if (ldap_lock_test_unlock_errors() != 0) why += "an unlock failed\n";
        return why;
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

TEST(CheckedMutexes, RelockAndForeignUnlockFailInDebugBuilds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "relocks on purpose, which ThreadSanitizer reports";
#endif
    if (!ldap_mutexes_checked()) GTEST_SKIP() << "plain mutexes outside Debug builds";
    LDAP *ld = ldap_init("127.0.0.1", 1);
    ASSERT_NE(ld, nullptr);
    unsigned long unlock_errors = ldap_lock_test_unlock_errors();
    {
        // A call made while this thread holds the handle mutex would hang on
        // a plain mutex; an error-checking one refuses at once.
        LDAP_GUARD(held, &ld->ld_mutex);
        ASSERT_TRUE(held.ok());
        int size = -1;
        EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &size), LDAP_LOCK_ERROR);
        EXPECT_EQ(size, -1);
    }
    int size = -1;
    EXPECT_EQ(ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &size), 0);
    EXPECT_EQ(size, 0);

    // Releasing a mutex nobody holds fails and is counted.
    EXPECT_EQ(ldap_guard_unlock(&ld->ld_mutex, __FILE__, __LINE__, LockTrace::none), EPERM);
    EXPECT_EQ(ldap_lock_test_unlock_errors(), unlock_errors + 1);
    EXPECT_EQ(ldap_unbind(ld), 0);
}

class LockFailure : public EngineFixture {
  protected:
    void SetUp() override { start({}, answer); }

    // Nothing is left held, registered or in use on the handle, no unlock
    // failed since `unlock_errors`, and a whole search works again.
    void expect_clean_handle(unsigned long unlock_errors) {
        for (pthread_mutex_t *m :
             {&ld_->ld_mutex, &ld_->ld_conn_mutex, &ld_->ld_err_mutex, &ld_->ld_thread_conn_mutex, &conn()->lc_mutex,
              &conn()->lc_read_mutex, &conn()->lc_write_mutex, &table()->mt_mutex, &table()->mt_queue_mutex})
            EXPECT_TRUE(is_free(m)) << "a mutex was left held";
        EXPECT_EQ(ldap_lock_test_unlock_errors(), unlock_errors);
        EXPECT_EQ(ld_->ld_operations, 0);

        LDAPMessage *res = nullptr;
        timeval tv = ms_tv(10000);
        ASSERT_EQ(ldap_search_st(ld_, "o=t", 2, "(objectClass=*)", nullptr, 0, &tv, &res), 0);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(ldap_count_messages(ld_, res), 2);
        EXPECT_EQ(ldap_msgfree(res), 0x65);
        EXPECT_EQ(table()->mt_free_rows, table()->mt_size) << "a message id is still in use";
    }

    int search(LDAPMessage **res) {
        timeval tv = ms_tv(10000);
        return ldap_search_st(ld_, "o=t", 2, "(objectClass=*)", nullptr, 0, &tv, res);
    }
};

// Each call has the next acquisition of one of its mutexes fail.
TEST_F(LockFailure, RepresentativeCallsReport129AndLeaveNothingBehind) {
    SeamOff off;
    struct Case {
        const char *name;
        std::function<ldap_mutex_t *()> mutex;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"option get: handle mutex", [&] { return &ld_->ld_mutex; },
         [&] {
             int size = -1;
             return ldap_get_option(ld_, LDAP_OPT_SIZELIMIT, &size);
         }},
        {"option set: handle mutex", [&] { return &ld_->ld_mutex; },
         [&] {
             int size = 5;
             return ldap_set_option(ld_, LDAP_OPT_SIZELIMIT, &size);
         }},
        {"search: the connection's write mutex", [&] { return &conn()->lc_write_mutex; },
         [&] {
             LDAPMessage *res = nullptr;
             int rc = search(&res);
             EXPECT_EQ(res, nullptr);
             return rc;
         }},
        {"unbind: handle mutex", [&] { return &ld_->ld_mutex; }, [&] { return ldap_unbind(ld_); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned long unlock_errors = ldap_lock_test_unlock_errors();
        ldap_lock_test_fail_mutex(c.mutex());
        EXPECT_EQ(c.call(), LDAP_LOCK_ERROR);
        EXPECT_EQ(enginetest::thread_error(ld_), LDAP_LOCK_ERROR);
        expect_clean_handle(unlock_errors);
    }
}

// Collection: a failed table lock ends ldap_result with -1 and 129; the
// responses stay in the row and the next call hands them out.
TEST_F(LockFailure, ResultCollectionKeepsTheRow) {
    SeamOff off;
    unsigned long unlock_errors = ldap_lock_test_unlock_errors();
    int id = ldap_search(ld_, "o=t", 2, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    LDAPMessage *res = nullptr;
    timeval tv = ms_tv(10000);
    ldap_lock_test_fail_mutex(&table()->mt_mutex);
    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &res), -1);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(enginetest::thread_error(ld_), LDAP_LOCK_ERROR);

    EXPECT_EQ(ldap_result(ld_, id, LDAP_MSG_ALL, &tv, &res), 0x65);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(ldap_count_messages(ld_, res), 2);
    EXPECT_EQ(ldap_msgfree(res), 0x65);
    expect_clean_handle(unlock_errors);
}

// ldap_msgfree releases nothing when it cannot lock the table (its failure
// value is 0); the chain stays whole and a second call releases it with its
// message id.  The operation bracket takes no lock: a failing handle mutex
// does not concern it.
TEST_F(LockFailure, MsgfreeReleasesNothingOnAFailedLock) {
    SeamOff off;
    unsigned long unlock_errors = ldap_lock_test_unlock_errors();
    LDAPMessage *res = nullptr;
    ASSERT_EQ(search(&res), 0);
    ASSERT_NE(res, nullptr);
    ldap_lock_test_fail_mutex(&table()->mt_mutex);
    EXPECT_EQ(ldap_msgfree(res), 0);
    EXPECT_EQ(ldap_count_messages(ld_, res), 2);
    EXPECT_EQ(enginetest::entry_dn(res), "cn=a");
    EXPECT_EQ(ldap_msgfree(res), 0x65);
    expect_clean_handle(unlock_errors);
}

}  // namespace
