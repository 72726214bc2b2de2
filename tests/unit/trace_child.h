// Runs a check in a freshly started copy of the test binary, so settings the
// library reads once per process (LDAP_DEBUG, LDAP_DEBUG_FILE, the timestamp
// format) are read anew from the environment the check sets up.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ldap_trace.h"

namespace trace_child {

// Reads a file whole.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// A temporary file name that does not exist yet.
inline std::string temp_path(const char *tag) {
    std::string templ = ::testing::TempDir() + "zyl_" + tag + "_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd >= 0) close(fd);
    std::string path(buf.data());
    unlink(path.c_str());
    return path;
}

// Sets the variables (nullptr value: unset), points LDAP_DEBUG_FILE at a new
// file unless the list names it, starts the trace and runs `actions`.
// Returns the trace written.
template <class Actions>
std::string run_traced(const std::vector<std::pair<const char *, const char *>> &env, Actions actions) {
    std::string path = temp_path("trace");
    setenv("LDAP_DEBUG_FILE", path.c_str(), 1);
    for (const auto &[name, value] : env) {
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    }
    ldap_trace_start();
    actions();
    std::string text = slurp(path);
    unlink(path.c_str());
    return text;
}

// The child's verdict: "" passes; anything else is printed and fails.
[[noreturn]] inline void finish(const std::string &why) {
    if (!why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::fflush(stderr);
        _exit(1);
    }
    _exit(0);
}

}  // namespace trace_child

// Runs `check` (a callable returning "" or a failure text) in a new process.
#define EXPECT_IN_FRESH_PROCESS(check)                                                 \
    do {                                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                \
        EXPECT_EXIT(trace_child::finish((check)()), ::testing::ExitedWithCode(0), ""); \
    } while (0)
