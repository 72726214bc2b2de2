// The configuration file: line splitting and the lines that are skipped,
// locating the file, reading it once (also from many threads at once), and
// matching lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap_conf.h"
#include "trace_child.h"
#include "zyl8ldap.h"

namespace {

// A fresh temporary directory, removed with its files at the end.
class TempDir {
  public:
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of
    // the template. After the call that buffer holds the real directory name.
    TempDir() {
        std::string templ = ::testing::TempDir() + "zyl_conf_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data()) != nullptr ? buf.data() : "";
    }
    // rmdir removes only an empty directory, so the files recorded by write are unlinked first. A
    // file created there by other means would keep the directory alive.
    ~TempDir() {
        for (const std::string &f : files_) unlink(f.c_str());
        rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    // Writing the same name again replaces the content. The temporary stream is destroyed at the
    // end of its statement, so the data is flushed and the file closed before write returns.
    void write(const std::string &name, const std::string &content) {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        files_.push_back(file);
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// Sets a variable for one scope. The destructor unsets it and doesn't bring back an earlier value.
// Only the name's pointer is kept, so the name must outlive the object, as the string literals
// used here do.
class EnvVar {
  public:
    EnvVar(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~EnvVar() { unsetenv(name_); }

  private:
    const char *name_;
};

// Frees the parsed lines when the scope ends, including when a failed ASSERT leaves the test
// early.
struct ListGuard {
    LDAPConfList list{};
    ~ListGuard() { ldap_conf_list_clear(&list); }
};

// The accepted lines as "f1|f2|f3|f4|f5|f6" (absent fields empty, "-").
std::vector<std::string> render(const LDAPConfList &list) {
    std::vector<std::string> out;
    for (const LDAPConfLine *l = list.cfl_head; l != nullptr; l = l->cl_next) {
        std::string s;
        for (int i = 0; i < LDAP_CONF_FIELDS; ++i) {
            if (i > 0) s += "|";
            s += l->cl_fields[i] != nullptr ? l->cl_fields[i] : "-";
        }
        out.push_back(s);
    }
    return out;
}

// Parses a string as if it were a file. The stream gets the size explicitly, so NUL bytes inside
// the data reach the parser. The parser leaves the stream open, and render copies the fields into
// strings before the guard clears the list.
std::vector<std::string> process(const std::string &data, int *rc = nullptr) {
    ListGuard g;
    std::FILE *f = fmemopen(const_cast<char *>(data.data()), data.size(), "r");
    int r = ldap_process_conf_data(f, &g.list);
    std::fclose(f);
    if (rc != nullptr) *rc = r;
    return render(g.list);
}

}  // namespace

// A line needs at least four words to be kept, whatever they are. So "plugin sasl M" is dropped,
// while "  # plugin sasl M" stays as four fields: its '#' isn't the first character and counts as
// a word.
TEST(ConfData, LinesAndFields) {
    // The prefix is 20 characters long, so adding LDAP_CONF_LINE_MAX - 20 more gives a line of
    // exactly the longest accepted length. The assertion below guards that sum if the prefix is
    // edited.
    const std::string at_limit = "plugin sasl LONG /l/" + std::string(LDAP_CONF_LINE_MAX - 20, 'x');
    ASSERT_EQ(at_limit.size(), LDAP_CONF_LINE_MAX);
    struct Row {
        std::string data;
        std::vector<std::string> lines;
    } rows[] = {
        {"plugin sasl EXAMPLE-MECH /usr/lib/libexample.so\n", {"plugin|sasl|EXAMPLE-MECH|/usr/lib/libexample.so|-|-"}},
        // Tabs and runs of blanks separate words; the last line needs no newline.
        {"plugin\tsasl  M  lib init", {"plugin|sasl|M|lib|init|-"}},
        // The sixth field is the rest of the line up to a tab or newline.
        {"plugin sasl M lib init a  b c\tnot this\n", {"plugin|sasl|M|lib|init|a  b c"}},
        {"plugin sasl M lib init \n", {"plugin|sasl|M|lib|init|-"}},
        // Comments only when '#' comes first; short lines are dropped.
        {"# plugin sasl M lib\n  # plugin sasl M\nplugin sasl M\n\n \t\n", {"#|plugin|sasl|M|-|-"}},
        {"a b c d\nplugin sasl M2 lib2\n", {"a|b|c|d|-|-", "plugin|sasl|M2|lib2|-|-"}},
        {at_limit + "\n", {"plugin|sasl|LONG|/l/" + std::string(LDAP_CONF_LINE_MAX - 20, 'x') + "|-|-"}},
        // A longer line is dropped whole: its tail is no line of its own.
        {"# " + std::string(LDAP_CONF_LINE_MAX, 'x') + " plugin sasl EVIL /tmp/evil.so\nplugin sasl OK lib\n",
         {"plugin|sasl|OK|lib|-|-"}},
        {std::string(LDAP_CONF_LINE_MAX + 1, 'y') + "\n", {}},
        // A NUL byte makes the line unusable.
        {std::string("plugin sasl M lib\0/tmp/evil\n", 28) + "plugin sasl N lib\n", {"plugin|sasl|N|lib|-|-"}},
        {"plugin sasl M lib \x01\xff\x7f rest\n", {"plugin|sasl|M|lib|\x01\xff\x7f|rest"}},
        {"", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.data.substr(0, 60));
        // Starts at -1 so that the check proves a 0 came from the parser. Dropped lines and empty
        // data still count as success.
        int rc = -1;
        EXPECT_EQ(process(row.data, &rc), row.lines);
        EXPECT_EQ(rc, 0);
    }
}

TEST(ConfData, LinesAppendInFileOrder) {
    ListGuard g;
    for (const char *data : {"a b c 1\n", "a b c 2\na b c 3\n"}) {
        std::string s(data);
        std::FILE *f = fmemopen(s.data(), s.size(), "r");
        ASSERT_EQ(ldap_process_conf_data(f, &g.list), 0);
        std::fclose(f);
    }
    EXPECT_EQ(render(g.list), (std::vector<std::string>{"a|b|c|1|-|-", "a|b|c|2|-|-", "a|b|c|3|-|-"}));
}

// The environment's directory is tried first, then the given directories in order. Both etc and
// inst hold the file, so getting etc proves the order and not just the presence of a file.
TEST(ConfLocate, FirstReadableCandidateWins) {
    TempDir env, etc, inst;
    etc.write("quarnldap.conf", "x");
    inst.write("quarnldap.conf", "x");
    const char *dirs[] = {etc.path().c_str(), inst.path().c_str()};
    // The count n limits how many entries of dirs are considered, so 0 leaves no candidate when
    // there is no environment directory. The returned path is heap memory that the caller frees,
    // and freeing a null result is harmless.
    auto located = [&](const char *env_dir, std::size_t n) {
        char *p = ldap_locate_conf_file_in(env_dir, dirs, n);
        std::string s = p != nullptr ? p : "<none>";
        std::free(p);
        return s;
    };
    // The environment's directory holds no file: the installation's etc wins.
    EXPECT_EQ(located(env.path().c_str(), 2), etc.path() + "/quarnldap.conf");
    EXPECT_EQ(located(nullptr, 2), etc.path() + "/quarnldap.conf");
    EXPECT_EQ(located("", 2), etc.path() + "/quarnldap.conf");
    env.write("quarnldap.conf", "x");
    EXPECT_EQ(located(env.path().c_str(), 2), env.path() + "/quarnldap.conf");
    EXPECT_EQ(located(nullptr, 0), "<none>");
    EXPECT_EQ(located(nullptr, 1), etc.path() + "/quarnldap.conf");

    // The variable names a directory, not a file: the library appends the file name itself.
    EnvVar var("QUARNLDAP_CONF", env.path().c_str());
    char *p = ldap_locate_conf_file();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), env.path() + "/quarnldap.conf");
    std::free(p);
}

// The separator argument is used only before the final "etc"; the rest of the path keeps its
// forward slashes.
TEST(ConfLocate, DefaultConfigPath) {
    char *p = ldap_get_default_config_path('/');
    EXPECT_STREQ(p, "/opt/quarn/ldap/V6.3.1/etc");
    std::free(p);
    p = ldap_get_default_config_path('\\');
    EXPECT_STREQ(p, "/opt/quarn/ldap/V6.3.1\\etc");
    std::free(p);
}

TEST(ConfRead, OnceAfterTheFirstSuccess) {
    TempDir dir;
    EnvVar var("QUARNLDAP_CONF", dir.path().c_str());
    ListGuard g;
    // With an installed file in either place, the first read below would succeed instead of
    // reporting that nothing could be opened, so the test can't run.
    if (access("/opt/quarn/ldap/V6.3.1/etc/quarnldap.conf", F_OK) == 0 ||
        access("/opt/quarn/ldap/V6.3.1/quarnldap.conf", F_OK) == 0)
        GTEST_SKIP() << "an installed configuration file is present";
    // No file yet: 192, and the list stays unread so a later use retries.
    EXPECT_EQ(ldap_read_conf_file(&g.list), LDAP_PLUGIN_CONF_NOT_OPENED);
    EXPECT_EQ(g.list.cfl_read.load(), 0);
    dir.write("quarnldap.conf", "plugin sasl A liba\n");
    EXPECT_EQ(ldap_read_conf_file(&g.list), 0);
    // The file now names B, but the list was already loaded. The next read returns 0 without
    // parsing again, so A remains the single line and the load count stays at 1; the earlier
    // failed attempt isn't counted either.
    dir.write("quarnldap.conf", "plugin sasl B libb\n");
    EXPECT_EQ(ldap_read_conf_file(&g.list), 0);
    EXPECT_EQ(render(g.list), std::vector<std::string>{"plugin|sasl|A|liba|-|-"});
    EXPECT_EQ(g.list.cfl_loads, 1);
}

// Sixteen threads race for the first read of one shared list. The environment variable is set
// before they start, because changing the environment while other threads read it isn't
// thread-safe.
TEST(ConfRead, ConcurrentFirstReadsReadTheFileOnce) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 50; ++i) data += "plugin sasl M" + std::to_string(i) + " lib\n";
    dir.write("quarnldap.conf", data);
    EnvVar var("QUARNLDAP_CONF", dir.path().c_str());
    ListGuard g;
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes only its own element, which needs no lock. The
    // values are read after every thread has been joined.
    std::vector<int> rcs(16, -1);
    std::vector<std::size_t> seen(16, 0);
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            // A thread that loses the race must not return before the winner has finished loading,
            // or its walk over the list would count fewer than the 50 lines.
            rcs[t] = ldap_read_conf_file(&g.list);
            // After a successful return the whole list is visible.
            for (const LDAPConfLine *l = g.list.cfl_head; l != nullptr; l = l->cl_next) ++seen[t];
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(rcs[t], 0);
        EXPECT_EQ(seen[t], 50u);
    }
    EXPECT_EQ(g.list.cfl_loads, 1);
}

// Starts from two equal lines and changes only the key's third field. The match is case-sensitive,
// and a null field in the key is no wildcard: it makes the match fail, as does a null line.
TEST(ConfEval, FirstThreeFieldsExactly) {
    char a[] = "plugin", b[] = "sasl", c[] = "EXAMPLE-MECH", lower[] = "example-mech";
    LDAPConfLine line{};
    line.cl_fields[0] = a;
    line.cl_fields[1] = b;
    line.cl_fields[2] = c;
    // Copies the field pointers, not the text, so both lines share the arrays above until a field
    // of key is pointed elsewhere. The line itself stays unchanged throughout.
    LDAPConfLine key = line;
    EXPECT_TRUE(ldap_conf_eval(&line, &key));
    key.cl_fields[2] = lower;
    EXPECT_FALSE(ldap_conf_eval(&line, &key));
    key.cl_fields[2] = nullptr;
    EXPECT_FALSE(ldap_conf_eval(&line, &key));
    EXPECT_FALSE(ldap_conf_eval(nullptr, &line));
}
