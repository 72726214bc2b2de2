// Result-code texts and the per-thread error records of a handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ldap_error.h"
#include "ldap_handle.h"

namespace {

TEST(ErrorText, Codes) {
    struct Row {
        int code;
        const char *text;
    } rows[] = {
        {0, "Success"},
        {32, "No such object"},
        {49, "Invalid credentials"},
        {71, "Affects multiple DSAS"},
        {81, "Can't contact LDAP server"},
        {89, "Bad parameter to an ldap routine"},
        {95, "More result to return"},
        {96, "URL doesn't begin with ldap://"},
        {112, "ldap_ssl_client_init successfully called previously in this process."},
        {122, "The assertion filter evaluates to false or undefined"},
        {129, "Could not obtain lock"},
        {208, "gss_init_sec_context failed"},
        // Gaps, the table's end marker and out-of-range codes.
        {80, "Unknown error"},
        {15, "Unknown error"},
        {-1, "Unknown error"},
        {300, "Unknown error"},
        {209, "Unknown error"},
        {INT32_MIN, "Unknown error"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        const char *t = ldap_err2string(r.code);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(r.text, t);
    }
}

TEST(ErrorText, PasswordPolicy) {
    struct Row {
        int code;
        const char *text;
    } rows[] = {
        {0, "Success"},
        {1, "Warning, time before expiration is %ld"},
        {2, "Warning, %ld grace logins remain"},
        {11, "Error, Password in History"},
        {12, "Unknown error"},
        {-1, "Unknown error"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_STREQ(r.text, ldap_pwdpolicy_err2string(r.code));
    }
}

// A handle for a host that is never contacted: nothing here goes on the wire.
class ThreadErrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ld = ldap_init("localhost", LDAP_PORT);
        ASSERT_NE(ld, nullptr);
    }
    void TearDown() override {
        if (ld != nullptr) {
            EXPECT_EQ(0, ldap_unbind(ld));
        }
    }

    // Reads code, matched DN and text of the calling thread.
    int read(std::string *matched, std::string *text) {
        char *m = reinterpret_cast<char *>(0x1);
        char *t = reinterpret_cast<char *>(0x1);
        int rc = ldap_get_thread_error(ld, &m, &t);
        *matched = m ? m : "(null)";
        *text = t ? t : "(null)";
        free(m);
        free(t);
        return rc;
    }

    int records() const {
        int n = 0;
        for (const LDAPThreadError *e = ld->ld_errors; e != nullptr; e = e->next) ++n;
        return n;
    }

    LDAP *ld = nullptr;
};

TEST_F(ThreadErrorTest, RecordReplacesEarlierOutcome) {
    ldap_free_thread_errors(ld);
    std::string m, t;
    EXPECT_EQ(0, read(&m, &t)) << "a thread without a record reads 0";
    EXPECT_EQ("(null)", m);
    EXPECT_EQ("(null)", t);

    ASSERT_EQ(0, ldap_set_thread_error(ld, LDAP_NO_SUCH_OBJECT, "o=corp", "no entry cn=x"));
    EXPECT_EQ(LDAP_NO_SUCH_OBJECT, read(&m, &t));
    EXPECT_EQ("o=corp", m);
    EXPECT_EQ("no entry cn=x", t);
    EXPECT_EQ(LDAP_NO_SUCH_OBJECT, ldap_get_thread_error_code(ld));
    const int after_first = records();

    // Null strings clear the old ones; still one record for this thread.
    ASSERT_EQ(0, ldap_set_thread_error(ld, LDAP_SUCCESS, nullptr, nullptr));
    EXPECT_EQ(0, read(&m, &t));
    EXPECT_EQ("(null)", m);
    EXPECT_EQ("(null)", t);
    EXPECT_EQ(after_first, records()) << "the thread's record is reused";

    // Out pointers are optional.
    ASSERT_EQ(0, ldap_set_thread_error(ld, LDAP_BUSY, "", "busy"));
    EXPECT_EQ(LDAP_BUSY, ldap_get_thread_error(ld, nullptr, nullptr));
}

TEST_F(ThreadErrorTest, ExtendedCodeIsKeptAcrossResults) {
    ldap_free_thread_errors(ld);  // start with no record at all
    EXPECT_EQ(0, ldap_get_thread_ext_error(ld));
    ASSERT_EQ(0, ldap_set_thread_ext_error(ld, 407));
    EXPECT_EQ(1, records());
    EXPECT_EQ(0, ldap_get_thread_error_code(ld)) << "ext code alone leaves result 0";
    EXPECT_EQ(407, ldap_get_thread_ext_error(ld));

    ASSERT_EQ(0, ldap_set_thread_error(ld, LDAP_SSL_HANDSHAKE_FAILED, nullptr, "handshake"));
    EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_get_thread_error_code(ld));
    EXPECT_EQ(407, ldap_get_thread_ext_error(ld));
    EXPECT_EQ(1, records());
}

// An error-checking mutex already held by this thread makes every lock fail.
TEST_F(ThreadErrorTest, LockFailureGives129AndChangesNothing) {
    ASSERT_EQ(0, ldap_set_thread_error(ld, LDAP_BUSY, "o=a", "first"));
    ASSERT_EQ(0, ldap_set_thread_ext_error(ld, 5));

    pthread_mutex_destroy(&ld->ld_err_mutex);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&ld->ld_err_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    ASSERT_EQ(0, pthread_mutex_lock(&ld->ld_err_mutex));

    char *m = reinterpret_cast<char *>(0x1);
    char *t = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(LDAP_LOCK_ERROR, ldap_set_thread_error(ld, LDAP_OTHER, "o=b", "second"));
    EXPECT_EQ(LDAP_LOCK_ERROR, ldap_set_thread_ext_error(ld, 6));
    EXPECT_EQ(LDAP_LOCK_ERROR, ldap_get_thread_error_code(ld));
    EXPECT_EQ(LDAP_LOCK_ERROR, ldap_get_thread_ext_error(ld));
    EXPECT_EQ(LDAP_LOCK_ERROR, ldap_get_thread_error(ld, &m, &t));
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(t, nullptr);

    ASSERT_EQ(0, pthread_mutex_unlock(&ld->ld_err_mutex));
    std::string ms, ts;
    EXPECT_EQ(LDAP_BUSY, read(&ms, &ts));
    EXPECT_EQ("o=a", ms);
    EXPECT_EQ("first", ts);
    EXPECT_EQ(5, ldap_get_thread_ext_error(ld));
}

TEST_F(ThreadErrorTest, GetErrno) {
    EXPECT_EQ(0, ldap_get_errno(ld)) << "no operation yet";
    ASSERT_EQ(0, ldap_set_thread_error(ld, LDAP_INVALID_CREDENTIALS, nullptr, nullptr));
    EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_get_errno(ld));
    EXPECT_EQ(0, ld->ld_operations) << "the operation is deregistered";

    EXPECT_EQ(-1, ldap_get_errno(nullptr));
    ld->ld_unbind_started = 1;
    EXPECT_EQ(-1, ldap_get_errno(ld)) << "unbinding handle";
    ld->ld_unbind_started = 0;

    memcpy(ld->ld_eyecatcher, "EYEDEAD", 7);
    EXPECT_EQ(-1, ldap_get_errno(ld)) << "released handle";
    memcpy(ld->ld_eyecatcher, "LDAP HDL", 8);
}

// Two threads on one handle, round after round: each records its own
// outcome, waits until the other has recorded too, and must read back only
// its own code, matched DN and text.
TEST_F(ThreadErrorTest, ThreadsSeeOnlyTheirOwnError) {
    constexpr int rounds = 200;
    ldap_free_thread_errors(ld);
    pthread_barrier_t barrier;
    ASSERT_EQ(0, pthread_barrier_init(&barrier, nullptr, 2));

    struct Seen {
        int mismatches = 0;
        std::string first_bad;
    } seen[2];

    auto worker = [&](int who) {
        for (int i = 0; i < rounds; ++i) {
            std::string matched = who == 0 ? "o=corp" : "";
            std::string text = "thread " + std::to_string(who) + " round " + std::to_string(i);
            int code = who == 0 ? LDAP_INVALID_CREDENTIALS : LDAP_SUCCESS;
            ldap_set_thread_error(ld, code, who == 0 ? matched.c_str() : nullptr, text.c_str());
            pthread_barrier_wait(&barrier);

            std::string m, t;
            int rc = read(&m, &t);
            int rc_errno = ldap_get_errno(ld);
            std::string want_m = who == 0 ? matched : "(null)";
            if (rc != code || rc_errno != code || m != want_m || t != text) {
                if (seen[who].mismatches++ == 0)
                    seen[who].first_bad = std::to_string(rc) + "/" + std::to_string(rc_errno) + " " + m + " " + t;
            }
            pthread_barrier_wait(&barrier);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    pthread_barrier_destroy(&barrier);

    for (int who = 0; who < 2; ++who) {
        SCOPED_TRACE("thread " + std::to_string(who));
        EXPECT_EQ(0, seen[who].mismatches) << seen[who].first_bad;
    }
    EXPECT_EQ(2, records()) << "one record per thread";
    EXPECT_EQ(0, ldap_get_thread_error_code(ld)) << "the main thread recorded nothing";

    ldap_free_thread_errors(ld);
    EXPECT_EQ(ld->ld_errors, nullptr);
}

// Recording a success over a clean record writes nothing; every other change
// still lands, also after the list was released under the thread's feet.
TEST_F(ThreadErrorTest, RepeatedSuccessesKeepOneCleanRecord) {
    struct Step {
        int code;
        const char *matched;
        const char *text;
    } steps[] = {
        {0, nullptr, nullptr},
        {0, nullptr, nullptr},
        {LDAP_NO_SUCH_OBJECT, "o=corp", "gone"},
        {0, nullptr, nullptr},
        {0, "", nullptr},
        {0, nullptr, nullptr},
        {0, nullptr, nullptr},
        {LDAP_BUSY, nullptr, nullptr},
        {0, nullptr, nullptr},
    };
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass starts from a released list: a cached record must
        // not be used after it is freed.
        ldap_free_thread_errors(ld);
        int i = 0;
        for (const Step &st : steps) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " step " << i++);
            ASSERT_EQ(0, ldap_set_thread_error(ld, st.code, st.matched, st.text));
            std::string m, t;
            EXPECT_EQ(st.code, read(&m, &t));
            EXPECT_EQ(st.matched != nullptr ? st.matched : "(null)", m);
            EXPECT_EQ(st.text != nullptr ? st.text : "(null)", t);
            EXPECT_EQ(1, records());
        }
    }
}

// A handle freed and a new one made at the same address, as the handle's
// allocator may well do: the new handle has a serial of its own and a list
// of its own, and the thread must not take its record on the old handle for
// one on the new.  Played on one record by swapping list and serial.
TEST_F(ThreadErrorTest, NewHandleAtAFreedAddressGetsItsOwnRecord) {
    ASSERT_EQ(0, ldap_set_thread_error(ld, LDAP_BUSY, nullptr, "old handle"));
    LDAPThreadError *old_list = ld->ld_errors;
    const unsigned long long old_serial = ld->ld_serial;

    ld->ld_errors = nullptr;  // "new handle" at the same address
    ld->ld_serial = ldap_new_handle_serial();
    EXPECT_NE(old_serial, ld->ld_serial);
    EXPECT_EQ(0, ldap_get_thread_error_code(ld)) << "no record yet on the new handle";

    struct Step {
        int code;
        const char *text;
    } steps[] = {{0, nullptr}, {0, nullptr}, {LDAP_NO_SUCH_OBJECT, "new handle"}, {0, nullptr}};
    for (const Step &st : steps) {
        SCOPED_TRACE(st.code);
        ASSERT_EQ(0, ldap_set_thread_error(ld, st.code, nullptr, st.text));
        EXPECT_EQ(st.code, ldap_get_thread_error_code(ld));
        EXPECT_EQ(1, records());
    }
    EXPECT_EQ(LDAP_BUSY, old_list->result_code) << "the old record is untouched";
    EXPECT_STREQ("old handle", old_list->error_text);

    ldap_free_thread_errors(ld);  // the new list, then the old one
    ld->ld_errors = old_list;
}

// Runs ldap_perror with standard error sent to a file; returns what it wrote.
std::string capture_perror(LDAP *ld, const char *prefix) {
    char path[] = "/tmp/zyl_perror_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    ldap_perror(ld, prefix);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    std::string out;
    char buf[512];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

TEST_F(ThreadErrorTest, Perror) {
    struct Row {
        const char *name;
        int code;
        const char *matched;
        const char *text;
        const char *expected;
    } rows[] = {
        {"all lines", LDAP_INVALID_CREDENTIALS, "o=corp", "bad password",
         "bind: Invalid credentials\nbind: matched: o=corp\nbind: additional info: bad password\n"},
        {"empty strings omitted", LDAP_NO_SUCH_OBJECT, "", "", "bind: No such object\n"},
        {"null strings omitted", LDAP_SUCCESS, nullptr, nullptr, "bind: Success\n"},
        {"text only", LDAP_BUSY, nullptr, "try later", "bind: DSA is busy\nbind: additional info: try later\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(0, ldap_set_thread_error(ld, r.code, r.matched, r.text));
        EXPECT_EQ(r.expected, capture_perror(ld, "bind"));
    }
    EXPECT_EQ(0, ld->ld_operations);
    EXPECT_EQ("", capture_perror(nullptr, "bind")) << "invalid handle prints nothing";
}

}  // namespace
