// Mutex helpers: lock-failure traces with shortened source paths, traced
// mutex creation, MutexGuard on failing locks, and the four global mutexes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "ldap_lock.h"
#include "ldap_trace.h"
#include "trace_child.h"

namespace {

// Checks the mutex helpers by what they trace and by whether they really exclude other threads.
// The trace tests run in a fresh process, capture the output of a few calls and compare all of it
// with an expected text or pattern. The prefix of each expected line comes from tag(), which uses
// the calling thread's id and is therefore called inside the fresh-process lambda. The last test
// works in the test process itself, with a second thread competing for each global mutex.
std::string tag() { return "T" + std::to_string(static_cast<long>(pthread_self())) + " "; }

// Both functions return 0 on success. They are plain function pointers, so a second thread can
// call them through a pointer to the table entry.
struct GlobalPair {
    const char *name;
    int (*lock)();
    int (*unlock)();
};

// Shared by the creation test and the exclusion test. A further mutex whose creation is traced
// would also change the count of 4 that the creation test expects.
const GlobalPair kGlobals[] = {
    {"config", ldap_lock_config_mutex, ldap_unlock_config_mutex},
    {"global defaults", ldap_lock_global_defaults_mutex, ldap_unlock_global_defaults_mutex},
    {"secure transport", ldap_lock_ssl_mutex, ldap_unlock_ssl_mutex},
    {"code page", ldap_lock_codepage_mutex, ldap_unlock_codepage_mutex},
};

}  // namespace

TEST(LockTrace, LockErrorNamesTheSourceFile) {
    auto check = []() -> std::string {
        std::string text = trace_child::run_traced({{"LDAP_DEBUG", "32768"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [] {
            // The path is printed from "src/libraries/" on, so "/work/tree/" disappears. The first
            // argument chooses the wording: false for lock, true for unlock.
            ldap_trace_lock_error(false, "/work/tree/src/libraries/libldap/ldap_table.cpp", 42, EINVAL);
            // The earlier "src/" in "/home/src/" must not be taken for the start of the shortened
            // path.
            ldap_trace_lock_error(true, "/home/src/build/src/libraries/libldap/ldap_init.cpp", 7, EPERM);
            ldap_trace_lock_error(false, "src/libraries/libldap/ldap_bind.cpp", 1, EDEADLK);
            // Without "src/libraries/" in it, the path is printed whole.
            ldap_trace_lock_error(false, "/work/tree/ber/ber_io.cpp", 3, EINVAL);
        });
        std::string t = tag();
        char want[1024];
        // The error numbers are formatted from their constants because values such as EDEADLK
        // differ between platforms.
        std::snprintf(want, sizeof want,
                      "%sError in pthread_mutex_lock at File src/libraries/libldap/ldap_table.cpp, Line 42, errno %d\n"
                      "%sError in pthread_mutex_unlock at File src/libraries/libldap/ldap_init.cpp, Line 7, errno %d\n"
                      "%sError in pthread_mutex_lock at File src/libraries/libldap/ldap_bind.cpp, Line 1, errno %d\n"
                      "%sError in pthread_mutex_lock at File /work/tree/ber/ber_io.cpp, Line 3, errno %d\n",
                      t.c_str(), EINVAL, t.c_str(), EPERM, t.c_str(), EDEADLK, t.c_str(), EINVAL);
        if (text != want) return "got:\n" + text + "want:\n" + want;
        return "";
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// A guard over a lock that fails reports !ok() and traces where it was
// taken; an unlock that fails is traced in the unlock form.
TEST(LockTrace, GuardReportsFailedLockAndUnlock) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "provokes a relock and a foreign unlock on purpose, which ThreadSanitizer reports";
#endif
    auto check = []() -> std::string {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        // This type makes a relock return EDEADLK and an unlock by a thread that is not the owner
        // return EPERM. With a normal mutex the relock below would hang.
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutex_t m;
        pthread_mutex_init(&m, &attr);
        std::string why;
        int relock_line = 0;
        int unlock_line = 0;
        std::string text = trace_child::run_traced({{"LDAP_DEBUG", "32768"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&] {
            {
                LDAP_GUARD(g, &m);
                if (!g.ok()) why += "first lock failed\n";
                // The guard must stay on the line directly below, since the pattern expects its
                // line number in the trace; nothing may be inserted between the two.
                relock_line = __LINE__ + 1;
                LDAP_GUARD(again, &m);  // error-checking mutex: EDEADLK
                if (again.ok()) why += "relock reported ok\n";
            }
            // The guards end in reverse order: first `again`, which holds nothing, then g, which
            // releases the mutex. The trylock succeeds only if that release took place.
            if (pthread_mutex_trylock(&m) != 0) why += "mutex left locked\n";
            pthread_mutex_unlock(&m);
            {
                // Here too the guard has to follow directly. Its failed unlock is reported with
                // the line where the guard was taken, not with the end of the block.
                unlock_line = __LINE__ + 1;
                LDAP_GUARD(g, &m);
                pthread_mutex_unlock(&m);  // the guard's own unlock now fails with EPERM
            }
        });
        // The test's own path has no fixed prefix; only its tail is known.
        std::regex want(tag() + R"(Error in pthread_mutex_lock at File \S*tests/unit/lock_test\.cpp, Line )" +
                        std::to_string(relock_line) + ", errno " + std::to_string(EDEADLK) + "\n" + tag() +
                        R"(Error in pthread_mutex_unlock at File \S*tests/unit/lock_test\.cpp, Line )" +
                        std::to_string(unlock_line) + ", errno " + std::to_string(EPERM) + "\n");
        // The whole text has to match, so a third trace line would fail the test as well.
        if (!std::regex_match(text, want)) why += "got:\n" + text;
        return why;
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// Creation of a mutex is traced with its address, source file and line, and
// the four global mutexes are created once, in their fixed order.
TEST(LockTrace, MutexCreationTraces) {
    // The global mutexes are created once per process, so an earlier test in the same process
    // could already have used up their creation traces.
    auto check = []() -> std::string {
        pthread_mutex_t m;
        int line = 0;
        std::string text = trace_child::run_traced({{"LDAP_DEBUG", "512"}, {"LDAP_DEBUG_TIME", "FALSE"}}, [&] {
            // The creation must stay on the next line, whose number the first pattern expects.
            line = __LINE__ + 1;
            if (LDAP_MUTEX_INIT(&m) != 0) std::abort();
            for (const GlobalPair &pair : kGlobals) {
                if (pair.lock() != 0 || pair.unlock() != 0) std::abort();
            }
            // All four mutexes exist by now, so this call and the next lock must not add a trace
            // line; the count below would show a second creation.
            ldap_init_all_mutex_once();
            if (ldap_lock_config_mutex() != 0 || ldap_unlock_config_mutex() != 0) std::abort();
        });
        char addr[64];
        std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(&m));
        std::regex first_re(tag() + "MUTEX " + addr + R"( \S*tests/unit/lock_test\.cpp )" + std::to_string(line));
        std::string::size_type nl = text.find('\n');
        if (nl == std::string::npos || !std::regex_match(text.substr(0, nl), first_re)) return "first line:\n" + text;
        std::vector<std::string> lines = trace_child::split_lines(text.substr(nl + 1));
        if (lines.size() != 4) return "want four global creations:\n" + text;
        // The captured number is the source line of the creation. The creations stand one below
        // another in that source, so strictly rising numbers prove their order.
        std::regex shape(tag() + R"(MUTEX 0x[0-9a-f]+ src/libraries/libldap/ldap_lock\.cpp (\d+))");
        int previous_line = 0;
        std::string previous_addr;
        for (const std::string &l : lines) {
            std::smatch match;
            if (!std::regex_match(l, match, shape)) return "bad line: " + l;
            int n = std::stoi(match[1]);
            // Created one after another: config, defaults, ssl, code page.
            if (n <= previous_line) return "out of order: " + l;
            previous_line = n;
            // Takes the text from "0x" up to the next space: in "T1 MUTEX 0x5f20 src/..." that is
            // 6 characters from position 9, "0x5f20".
            std::string addr = l.substr(l.find("0x"), l.find(' ', l.find("0x")) - l.find("0x"));
            if (addr == previous_addr) return "same address twice: " + l;
            previous_addr = addr;
        }
        return "";
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// Each global mutex excludes a second thread until released.
TEST(GlobalMutex, EachExcludesOtherThreads) {
    for (const GlobalPair &pair : kGlobals) {
        SCOPED_TRACE(pair.name);
        // The thread works on this stack object, so it has to be joined before the iteration ends.
        struct Arg {
            const GlobalPair *pair;
            int done;
        } arg{&pair, 0};
        ASSERT_EQ(pair.lock(), 0);
        pthread_t other;
        ASSERT_EQ(pthread_create(
                      &other, nullptr,
                      [](void *p) -> void * {
                          auto *a = static_cast<Arg *>(p);
                          if (a->pair->lock() == 0) {
                              // Stored atomically because the main thread reads the flag while
                              // this thread may still be running.
                              __atomic_store_n(&a->done, 1, __ATOMIC_SEQ_CST);
                              a->pair->unlock();
                          }
                          return nullptr;
                      },
                      &arg),
                  0);
        // Gives the other thread time to reach its lock call. If it starts later than that, the
        // flag is still 0 and the check below holds anyway.
        usleep(50 * 1000);
        EXPECT_EQ(__atomic_load_n(&arg.done, __ATOMIC_SEQ_CST), 0);
        ASSERT_EQ(pair.unlock(), 0);
        pthread_join(other, nullptr);
        // A plain read is enough after the join. The value 1 shows that the thread was only held
        // back and got the mutex once it was released.
        EXPECT_EQ(arg.done, 1);
    }
}
