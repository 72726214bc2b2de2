// Guarded environment access: copies and lengths of values, putenv, the
// list editing of ldap_change_env_var, and the traces of each function.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap_trace.h"
#include "trace_child.h"
#include "zyl8ldap.h"

namespace {

// Sets (or, with nullptr, unsets) a variable and removes it again at the end.
class EnvVar {
  public:
    // Only the pointer is kept, so the name must outlive the object. The tests pass string
    // literals or table entries that do.
    EnvVar(const char *name, const char *value) : name_(name) {
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A value the variable had before the constructor ran is not brought back, so use this only
    // with names that belong to the tests.
    ~EnvVar() { unsetenv(name_); }

  private:
    const char *name_;
};

}  // namespace

TEST(EnvAccess, GetenvAndChkenv) {
    struct Row {
        const char *name;
        const char *value;  // nullptr: unset
        // Expected ldap_chkenv result: the value's length plus one for the terminator, or 0 when
        // unset. "abc" gives 3 + 1 = 4 and " a = b " gives 7 + 1 = 8, so an empty value (1) can be
        // told from a missing one (0).
        int chk;
    } rows[] = {
        {"ZYLT_ENV_SET", "abc", 4},
        {"ZYLT_ENV_EMPTY", "", 1},
        {"ZYLT_ENV_UNSET", nullptr, 0},
        {"ZYLT_ENV_SPACES", " a = b ", 8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Lives for one pass of the loop, so each row's variable is gone before the next row
        // starts, even when an ASSERT leaves the test early.
        EnvVar var(row.name, row.value);
        EXPECT_EQ(ldap_chkenv(row.name), row.chk);
        char *copy = ldap_getenv(row.name);
        if (row.value == nullptr) {
            EXPECT_EQ(copy, nullptr);
        } else {
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy, row.value);
            // A copy, not the environment's own storage.
            EXPECT_NE(copy, std::getenv(row.name));
        }
        // The caller owns the copy. For the unset row this is free(nullptr), which does nothing.
        std::free(copy);
    }
    // A null or empty name is answered like an unset variable, not treated as a crash or a match.
    EXPECT_EQ(ldap_getenv(nullptr), nullptr);
    EXPECT_EQ(ldap_getenv(""), nullptr);
    EXPECT_EQ(ldap_chkenv(nullptr), 0);
    EXPECT_EQ(ldap_chkenv(""), 0);
}

TEST(EnvAccess, PutenvKeepsTheString) {
    EXPECT_EQ(ldap_putenv(nullptr), -1);
    char empty[] = "";
    EXPECT_EQ(ldap_putenv(empty), -1);

    // putenv keeps the caller's storage, so a later change shows through.
    static char entry[] = "ZYLT_PUT=first";
    // The array is static because the environment goes on pointing into it after the call; a local
    // array would dangle if an ASSERT returned before the unsetenv below.
    ASSERT_EQ(ldap_putenv(entry), 0);
    char *got = ldap_getenv("ZYLT_PUT");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "first");
    std::free(got);
    // Overwrites the five letters after "ZYLT_PUT=" in place. "other" is as long as "first", so
    // the old terminator still ends the string.
    std::memcpy(entry + std::strlen("ZYLT_PUT="), "other", 5);
    EXPECT_STREQ(std::getenv("ZYLT_PUT"), "other");
    unsetenv("ZYLT_PUT");
}

TEST(EnvAccess, ChangeEnvVarKeepsOneElement) {
    struct Row {
        const char *what;
        const char *before;  // nullptr: unset
        // In these rows only 1 appends; 0 and 2 both prepend. The position has no effect when the
        // value is already an element.
        int position;
        const char *separator;
        const char *value;
        const char *after;
    } rows[] = {
        {"unset gets the value", nullptr, 0, ":", "/opt/lib", "/opt/lib"},
        {"empty counts as unset", "", 0, ":", "/opt/lib", "/opt/lib"},
        {"prepended", "/x:/y", 0, ":", "/z", "/z:/x:/y"},
        {"position 2 prepends too", "/x:/y", 2, ":", "/z", "/z:/x:/y"},
        {"appended at position 1", "/x:/y", 1, ":", "/z", "/x:/y:/z"},
        {"present as first", "/z:/x", 0, ":", "/z", "/z:/x"},
        {"present as last", "/x:/z", 1, ":", "/z", "/x:/z"},
        {"other letter case", "/X/LIB:/y", 0, ":", "/x/lib", "/X/LIB:/y"},
        {"backslash for slash", "C:\\lib;D:\\bin", 0, ";", "c:/LIB", "C:\\lib;D:\\bin"},
        {"followed by white space", "/x/lib /opt", 0, ":", "/x/lib", "/x/lib /opt"},
        {"longer element is not a match", "/x/lib2:/y", 0, ":", "/x/lib", "/x/lib:/x/lib2:/y"},
        {"inside an element is not a match", "/a/x/lib", 1, ":", "/x/lib", "/a/x/lib:/x/lib"},
        {"later exact element found", "/y:/x/libz:/x/lib", 0, ":", "/x/lib", "/y:/x/libz:/x/lib"},
        {"other separator", "a,b", 0, ",", "c", "c,a,b"},
    };
    int index = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // One variable per row, left set: the environment owns the strings
        // handed to putenv, and unsetting them would orphan that memory.
        std::string name = "ZYLT_LIST_" + std::to_string(index++);
        if (row.before != nullptr)
            setenv(name.c_str(), row.before, 1);
        else
            unsetenv(name.c_str());
        // Success is also the result when the value is already present and the list stays as it
        // was.
        EXPECT_EQ(ldap_change_env_var(row.position, name.c_str(), row.separator, row.value), LDAP_SUCCESS);
        const char *now = std::getenv(name.c_str());
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, row.after);
    }
}

TEST(EnvAccess, ChangeEnvVarRejectsMissingArguments) {
    struct Row {
        const char *what;
        const char *name;
        const char *separator;
        const char *value;
    } rows[] = {
        {"NULL name", nullptr, ":", "v"},
        {"empty name", "", ":", "v"},
        {"NULL value", "ZYLT_BAD", ":", nullptr},
        {"empty value", "ZYLT_BAD", ":", ""},
        {"NULL separator", "ZYLT_BAD", nullptr, "v"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Set afresh for each row, so the check after the call shows that a rejected call left the
        // old value alone.
        EnvVar var("ZYLT_BAD", "keep");
        EXPECT_EQ(ldap_change_env_var(0, row.name, row.separator, row.value), LDAP_PARAM_ERROR);
        EXPECT_STREQ(std::getenv("ZYLT_BAD"), "keep");
    }
}

// The functions trace their calls and results in the documented texts.
TEST(EnvAccess, TracesEachCall) {
    // Returns an empty string on a match, otherwise both texts for the failure message.
    auto check = []() -> std::string {
        std::string text = trace_child::run_traced(
            {{"LDAP_DEBUG", "-1"}, {"LDAP_DEBUG_TIME", "FALSE"}, {"ZYLT_T", "abc"}, {"ZYLT_NONE", nullptr}}, [] {
                std::free(ldap_getenv("ZYLT_T"));
                std::free(ldap_getenv("ZYLT_NONE"));
                std::free(ldap_getenv(nullptr));
                std::free(ldap_getenv(""));
                ldap_chkenv("ZYLT_T");
                ldap_chkenv("ZYLT_NONE");
                ldap_chkenv(nullptr);
                ldap_putenv(nullptr);
                static char entry[] = "ZYLT_P=1";
                ldap_putenv(entry);
                // "abc" is already the only element, so the expected trace has the function's own
                // line and the ldap_getenv line of its lookup, but no ldap_putenv line.
                ldap_change_env_var(0, "ZYLT_T", ":", "abc");
            });
        // Each trace line starts with "T", the calling thread's id in decimal and a space. The id
        // is taken inside the lambda, not in the test body, so that it belongs to the process that
        // makes the calls.
        std::string t = "T" + std::to_string(static_cast<long>(pthread_self())) + " ";
        std::string want = t + "ldap_getenv: ZYLT_T=abc\n" + t + "ldap_getenv: ZYLT_NONE=NULL\n" + t +
                           "ldap_getenv: varname == NULL\n" + t + "ldap_getenv: varname == \n" + t +
                           "ldap_chkenv: environment variable \"ZYLT_T\" is set\n" + t +
                           "ldap_chkenv: environment variable \"ZYLT_NONE\" is NOT set\n" + t +
                           "ldap_chkenv: varname == NULL\n" + t + "Error - ldap_putenv: invalid input\n" + t +
                           "ldap_putenv: ZYLT_P=1\n" + t + "ldap_change_env_var: env=ZYLT_T\n" + t +
                           "ldap_getenv: ZYLT_T=abc\n";
        // The whole text is compared, so an extra, missing or reordered line fails too.
        if (text != want) return "got:\n" + text + "want:\n" + want;
        return "";
    };
    EXPECT_IN_FRESH_PROCESS(check);
}

// While one thread holds the system-call mutex, environment reads from
// another thread wait for it.
TEST(EnvAccess, SyscallMutexHoldsOffReaders) {
    EnvVar var("ZYLT_HELD", "v");
    ASSERT_EQ(ldap_lock_syscall_mutex(), 0);
    // Shared with the reader through its argument, so this frame must stay alive until the join.
    // Both sides use atomic access while the thread runs.
    int done = 0;
    pthread_t reader;
    ASSERT_EQ(pthread_create(
                  &reader, nullptr,
                  [](void *arg) -> void * {
                      std::free(ldap_getenv("ZYLT_HELD"));
                      __atomic_store_n(static_cast<int *>(arg), 1, __ATOMIC_SEQ_CST);
                      return nullptr;
                  },
                  &done),
              0);
    // Gives the reader time to start and block on the mutex. A reader that starts late also leaves
    // done at 0, so a slow machine cannot fail the next check.
    usleep(100 * 1000);
    EXPECT_EQ(__atomic_load_n(&done, __ATOMIC_SEQ_CST), 0);
    // Must come before the join: the reader cannot finish while the mutex is held, and joining
    // first would hang.
    ASSERT_EQ(ldap_unlock_syscall_mutex(), 0);
    pthread_join(reader, nullptr);
    // A plain read is enough here, since the join has ended the only other user of done.
    EXPECT_EQ(done, 1);
}
