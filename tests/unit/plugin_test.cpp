// SASL plugins: the library-name rule, the parameter block, the loader's
// results and the table they leave, loading once (also from many threads),
// replacement on registration, argument words, the dynamic-loading helpers,
// and the set-id environment rule for the configuration path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap_conf.h"
#include "ldap_load.h"
#include "ldap_pblock.h"
#include "ldap_plugin.h"
#include "record_plugin.h"
#include "record_state.h"
#include "setid_probe.h"
#include "trace_child.h"
#include "zyl8ldap.h"

namespace {

// A configuration list read from `text` through a temporary
// QUARNLDAP_CONF directory.
class ConfFixture {
  public:
    // Sets up the directory, the file and the environment variable, but does not read the list;
    // the first lookup through list() does that. The variable belongs to the whole process, so
    // only one fixture should be alive at a time.
    explicit ConfFixture(const std::string &text) {
        std::string templ = ::testing::TempDir() + "zyl_plug_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        // mkdtemp rewrites the X characters in place and needs a writable, terminated buffer.
        buf.push_back('\0');
        dir_ = mkdtemp(buf.data());
        file_ = dir_ + "/quarnldap.conf";
        // The temporary stream is closed at the end of this statement, so the text is complete on
        // disk before a lookup can open the file.
        std::ofstream(file_) << text;
        setenv("QUARNLDAP_CONF", dir_.c_str(), 1);
    }
    // The file has to go before its directory, because rmdir refuses one that is not empty.
    ~ConfFixture() {
        unsetenv("QUARNLDAP_CONF");
        ldap_conf_list_clear(&list_);
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    // The fixture keeps ownership; the pointer is good only while the fixture lives.
    LDAPConfList *list() { return &list_; }

  private:
    std::string dir_, file_;
    // Zeroed, which is the state a list has before its file is read.
    LDAPConfList list_{};
};

// Without rest the line has four words and the default initialisation function applies. The first
// word of rest names another function, and what follows it is the plugin's argument text.
std::string rec_line(const std::string &mech, const std::string &rest = "") {
    return "plugin sasl " + mech + " " + ZYL_RECORD_PLUGIN + (rest.empty() ? "" : " " + rest) + "\n";
}

// Counts the initialisations recorded so far. Nothing here resets the record, so tests compare the
// number before and after a step instead of expecting an absolute value.
int init_calls() {
    zyl_record_state *s = record_state();
    int n = 0;
    // The comparison adds 1 for an initialisation event and 0 for another kind.
    for (int i = 0; i < s->nevents; ++i) n += s->events[i] == ZYL_RECORD_INIT;
    return n;
}

}  // namespace

// The suffix from the last dot of the file name is replaced by ".so", or ".so" is added when there
// is no dot. That is why "libexample.so.1" loses only ".1" and becomes "libexample.so.so".
TEST(PluginLibrary, NameRule) {
    struct Row {
        const char *configured;
        const char *loaded;
    } rows[] = {
        {"/usr/lib/libexample.a", "/usr/lib/libexample.so"},
        {"/usr/lib/libexample.so", "/usr/lib/libexample.so"},
        {"libexample", "libexample.so"},
        {"libexample.", "libexample.so"},
        // Only the file name's suffix counts, not a dot in a directory.
        {"/opt/v6.3/lib/libexample", "/opt/v6.3/lib/libexample.so"},
        {"libexample.so.1", "libexample.so.so"},
    };
    for (const Row &row : rows) {
        char *name = ldap_plugin_library_name(row.configured);
        EXPECT_STREQ(name, row.loaded) << row.configured;
        // The name is a fresh allocation even where it equals the configured one, and the caller
        // frees it.
        std::free(name);
    }
}

// A parameter block maps keys to pointers: setting a key again replaces its value, and asking for
// a key that was not set returns 1 instead of a null value with success.
TEST(PluginPBlock, SetGetReplaceAbsent) {
    LDAPPBlock *pb = ldap_pblock_new();
    ASSERT_NE(pb, nullptr);
    ASSERT_NE(pb->pb_funcs, nullptr);
    EXPECT_EQ(pb->pb_funcs->lpf_version, LDAP_PLUGIN_FUNCS_VERSION);
    EXPECT_EQ(pb->pb_funcs->lpf_size, sizeof(LDAPPluginFuncs));
    void *v = reinterpret_cast<void *>(1);
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_TYPE, &v), 1);
    int a = 0, b = 0;
    EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_TYPE, &a), 0);
    // The count is stored in the pointer itself, not as the address of an int, so it has to be
    // read back through intptr_t as below.
    EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_ARGC, reinterpret_cast<void *>(intptr_t{3})), 0);
    EXPECT_EQ(ldap_pblock_set(pb, LDAP_PB_TYPE, &b), 0);
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_TYPE, &v), 0);
    EXPECT_EQ(v, &b);
    // Reads through the function table that a plugin is given; it must see the same block as the
    // direct calls do.
    EXPECT_EQ(pb->pb_funcs->lpf_pblock_get(pb, LDAP_PB_ARGC, &v), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(v), 3);
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_LD, &v), 1);
    EXPECT_EQ(ldap_pblock_get(nullptr, LDAP_PB_TYPE, &v), 1);
    EXPECT_EQ(ldap_pblock_get(pb, LDAP_PB_TYPE, nullptr), 1);
    ldap_pblock_free(pb);
    // Freeing a null block is allowed.
    ldap_pblock_free(nullptr);
}

// The plugin table is shared by the whole process and outlives the fixture, so each test uses
// mechanism names of its own. Reusing one would find the earlier entry and load nothing.
TEST(PluginFind, LoadsInitialisesAndRegistersOnce) {
    ConfFixture conf("# the recording plugin\n" + rec_line("REC-FIND") +
                     rec_line("REC-ARGS", "ldap_plugin_init a  b\tc"));
    int before = init_calls();
    const LDAPPlugin *p = nullptr;
    ASSERT_EQ(ldap_find_sasl_plugin_in(conf.list(), "REC-FIND", &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->lp_type, "sasl");
    EXPECT_STREQ(p->lp_mechanism, "REC-FIND");
    EXPECT_STREQ(p->lp_library, ZYL_RECORD_PLUGIN);
    EXPECT_EQ(p->lp_init_name, nullptr);  // a four-word line: the default function
    EXPECT_EQ(p->lp_args, nullptr);
    EXPECT_NE(p->lp_bind, nullptr);
    EXPECT_NE(p->lp_init, nullptr);
    EXPECT_EQ(init_calls(), before + 1);
    // The initialisation function saw the type and the library's table.
    const zyl_record_call &init = record_state()->last_init;
    EXPECT_TRUE(init.present[ZYL_P101]);
    EXPECT_STREQ(init.type, "sasl");
    EXPECT_EQ(init.funcs_version, LDAP_PLUGIN_FUNCS_VERSION);

    const LDAPPlugin *again = nullptr;
    ASSERT_EQ(ldap_find_sasl_plugin_in(conf.list(), "REC-FIND", &again), 0);
    // The same address is expected, not merely an equal record: the second lookup returns the
    // entry already in the table.
    EXPECT_EQ(again, p);
    EXPECT_EQ(init_calls(), before + 1) << "asking twice loads once";

    ASSERT_EQ(ldap_find_sasl_plugin_in(conf.list(), "REC-ARGS", &p), 0);
    EXPECT_STREQ(p->lp_init_name, "ldap_plugin_init");
    // The run of two blanks inside the arguments is kept as written, and the text after the tab is
    // not part of them.
    EXPECT_STREQ(p->lp_args, "a  b");
    // This lookup takes no configuration list; it only searches the table, so it proves that the
    // find registered the plugin.
    EXPECT_EQ(ldap_lookup_plugin("sasl", "REC-ARGS"), p);
}

// The rows follow the stages of a load: no matching line, a library that does not open, a function
// that is not found, an initialisation that fails, and one after which the find returns a plain 1.
// Whatever the stage, the caller gets a null plugin and the table gains no entry.
TEST(PluginFind, FailuresLeaveNoEntry) {
    ConfFixture conf(rec_line("REC-CASE") + "plugin sasl REC-MISSING /nonexistent/libnothing.a\n" +
                     rec_line("REC-NOINIT", "no_such_init") + rec_line("REC-INITFAIL", "record_init_fail") +
                     rec_line("REC-NOBIND", "record_init_nobind") + "plugin ldap REC-TYPE lib\n");
    struct Row {
        const char *mechanism;
        int rc;
    } rows[] = {
        {"rec-case", LDAP_UNAVAILABLE_CRITICAL_EXTENSION},  // case-sensitive
        {"REC-NONE", LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"REC-TYPE", LDAP_UNAVAILABLE_CRITICAL_EXTENSION},  // not a sasl line
        {"REC-MISSING", LDAP_PLUGIN_NOT_LOADED},
        {"REC-NOINIT", LDAP_PLUGIN_FUNCTION_NOT_RESOLVED},
        {"REC-INITFAIL", LDAP_PLUGIN_NOT_INITIALIZED},
        {"REC-NOBIND", 1},
    };
    // The second round shows that a failure is not remembered as a half-made entry: asking again
    // gives the same code and still no plugin.
    for (int round = 0; round < 2; ++round) {
        for (const Row &row : rows) {
            SCOPED_TRACE(row.mechanism);
            // The non-null start shows that the function itself clears the output on failure.
            const LDAPPlugin *p = reinterpret_cast<const LDAPPlugin *>(1);
            EXPECT_EQ(ldap_find_sasl_plugin_in(conf.list(), row.mechanism, &p), row.rc);
            EXPECT_EQ(p, nullptr);
            EXPECT_EQ(ldap_lookup_plugin("sasl", row.mechanism), nullptr);
        }
    }
    // The failures did not disturb the list.
    const LDAPPlugin *p = nullptr;
    // The exact spelling loads from the same list in which "rec-case" found nothing.
    EXPECT_EQ(ldap_find_sasl_plugin_in(conf.list(), "REC-CASE", &p), 0);
}

TEST(PluginFind, NoConfigurationFileMeansNotSupported) {
    // An installed file would be read when the directory named by the variable holds none, and the
    // expectations below would then fail for a reason outside the test.
    if (access("/opt/quarn/ldap/V6.3.1/etc/quarnldap.conf", F_OK) == 0 ||
        access("/opt/quarn/ldap/V6.3.1/quarnldap.conf", F_OK) == 0)
        GTEST_SKIP() << "an installed configuration file is present";
    std::string templ = ::testing::TempDir() + "zyl_empty_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    setenv("QUARNLDAP_CONF", buf.data(), 1);
    LDAPConfList list{};
    const LDAPPlugin *p = nullptr;
    // The two calls report the same situation differently: reading the list says that the file
    // could not be opened, while the lookup says that the mechanism is not supported.
    EXPECT_EQ(ldap_read_conf_file(&list), LDAP_PLUGIN_CONF_NOT_OPENED);
    EXPECT_EQ(ldap_find_sasl_plugin_in(&list, "REC-NOFILE", &p), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    unsetenv("QUARNLDAP_CONF");
    rmdir(buf.data());
}

// Sixteen threads ask for a plugin that none has loaded yet. They must all succeed with the same
// entry, from one reading of the file and one initialisation.
TEST(PluginFind, ConcurrentFirstLookupsLoadOnce) {
    ConfFixture conf(rec_line("REC-THREADS"));
    int before = init_calls();
    std::vector<std::thread> threads;
    // Both vectors get their full size before a thread starts. Each thread writes only its own
    // element, so no lock is needed, and growing them later would move the elements away under the
    // threads.
    std::vector<const LDAPPlugin *> found(16, nullptr);
    std::vector<int> rcs(16, -1);
    // The lambda copies t, because the loop goes on changing it while the threads run.
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] { rcs[t] = ldap_find_sasl_plugin_in(conf.list(), "REC-THREADS", &found[t]); });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 16; ++t) {
        EXPECT_EQ(rcs[t], 0);
        EXPECT_EQ(found[t], found[0]);
    }
    // Counts readings of the configuration file, which must not be repeated by the threads that
    // came second.
    EXPECT_EQ(conf.list()->cfl_loads, 1);
    EXPECT_EQ(init_calls(), before + 1);
}

// Registering always runs the initialisation, unlike a lookup, and a success takes the place of
// the entry with the same type and mechanism. A failure must leave the current entry in place.
TEST(PluginRegister, ReplacesTheEntryOfTheSameTypeAndMechanism) {
    plugin_info first{"sasl", "REC-REG", ZYL_RECORD_PLUGIN, nullptr, "one"};
    plugin_info second{"sasl", "REC-REG", ZYL_RECORD_PLUGIN, nullptr, "two"};
    plugin_info failing{"sasl", "REC-REG", ZYL_RECORD_PLUGIN, "record_init_fail", "three"};
    ASSERT_EQ(ldap_register_plugin(&first), 0);
    const LDAPPlugin *p1 = ldap_lookup_plugin("sasl", "REC-REG");
    ASSERT_NE(p1, nullptr);
    EXPECT_STREQ(p1->lp_args, "one");
    int before = init_calls();
    // Registration is forced: the initialisation runs again.
    ASSERT_EQ(ldap_register_plugin(&second), 0);
    EXPECT_EQ(init_calls(), before + 1);
    const LDAPPlugin *p2 = ldap_lookup_plugin("sasl", "REC-REG");
    ASSERT_NE(p2, nullptr);
    EXPECT_STREQ(p2->lp_args, "two");
    // p1 is read after its replacement on purpose. Callers keep such pointers without a lock, so a
    // replaced record has to stay allocated and unchanged.
    EXPECT_STREQ(p1->lp_args, "one") << "a record once published never changes";
    EXPECT_EQ(ldap_register_plugin(&failing), LDAP_PLUGIN_NOT_INITIALIZED);
    // The failed registration of "three" neither removed nor replaced the entry for "two".
    EXPECT_EQ(ldap_lookup_plugin("sasl", "REC-REG"), p2);
    EXPECT_EQ(ldap_register_plugin(nullptr), LDAP_PARAM_ERROR);
}

// Runs of separators count as one, and those at either end produce no empty words: "  a\tb\nc  d "
// gives exactly four.
TEST(PluginArgs, WordsAtBlanksTabsNewlinesAtMost64) {
    struct Row {
        const char *args;
        std::vector<std::string> words;
    } rows[] = {
        {nullptr, {}}, {"", {}}, {" \t\n", {}}, {"a", {"a"}}, {"  a\tb\nc  d ", {"a", "b", "c", "d"}},
    };
    for (const Row &row : rows) {
        char **argv = nullptr;
        int argc = -1;
        ASSERT_EQ(ldap_plugin_split_args(row.args, &argv, &argc), 0);
        // Null or blank text still yields a vector, holding just the terminating null, so a plugin
        // can walk argv without testing it first.
        ASSERT_NE(argv, nullptr);
        std::vector<std::string> got(argv, argv + argc);
        EXPECT_EQ(got, row.words) << (row.args != nullptr ? row.args : "NULL");
        EXPECT_EQ(argv[argc], nullptr);
        ldap_plugin_free_args(argv);
    }
    std::string many;
    // Seventy words exceed the limit. The surplus is dropped and the call still returns 0: w63 is
    // the last word kept, and index 64 holds the terminator, so the vector needs 65 slots.
    for (int i = 0; i < 70; ++i) many += "w" + std::to_string(i) + " ";
    char **argv = nullptr;
    int argc = 0;
    ASSERT_EQ(ldap_plugin_split_args(many.c_str(), &argv, &argc), 0);
    EXPECT_EQ(argc, LDAP_PLUGIN_MAX_ARGS);
    EXPECT_STREQ(argv[63], "w63");
    EXPECT_EQ(argv[64], nullptr);
    ldap_plugin_free_args(argv);
}

// A null handle or symbol name is answered with an error or null. The good library is opened once
// and closed once, with its symbols looked up in between.
TEST(PluginLoad, DlHelpers) {
    EXPECT_EQ(ldap_dlclose(nullptr), LDAP_OTHER);
    EXPECT_EQ(ldap_dlsym(nullptr, "x"), nullptr);
    LDAPLibHandle *lib = ldap_dlopen(ZYL_RECORD_PLUGIN, 0);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(ldap_dlsym(lib, nullptr), nullptr);
    EXPECT_NE(ldap_dlsym(lib, "ldap_plugin_init"), nullptr);
    EXPECT_EQ(ldap_dlsym(lib, "no_such_symbol"), nullptr);
    EXPECT_EQ(ldap_dlclose(lib), 0);
    EXPECT_EQ(ldap_dlopen("/nonexistent/libnothing.so", 0), nullptr);
}

TEST(PluginLoad, FailedOpenIsTraced) {
    // The child process keeps the LDAP_DEBUG setting and its trace output away from the other
    // tests. An empty string means success; any other text is the failure message.
    EXPECT_IN_FRESH_PROCESS([]() -> std::string {
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}}, [] {
            // The open has to fail for the trace line to appear, so an unexpected success ends the
            // child at once.
            if (ldap_dlopen("/nonexistent/libnothing.so", 0) != nullptr) std::abort();
        });
        // The trace shows mode 258 although the caller passes 0, so the expected text depends on
        // the mode that the helper puts in for 0.
        if (trace.find("dlopen(/nonexistent/libnothing.so,258) failed at ") == std::string::npos ||
            trace.find(" in src/libraries/libldap/ldap_load with error: ") == std::string::npos)
            return "no dlopen failure line in:\n" + trace;
        return "";
    });
}

// A set-user-id program ignores QUARNLDAP_CONF and LDAP_DEBUG_FILE: it falls
// back to the installation paths and to stderr.
TEST(PluginSecureEnv, SetIdProgramIgnoresFileVariables) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id copy";
    setid_probe::Probe probe(ZYL_SECURE_ENV_PROBE);
    ASSERT_TRUE(probe.ok());
    const std::string dir = probe.dir();
    std::string conf = dir + "/quarnldap.conf";
    std::string tracefile = dir + "/trace.out";
    std::ofstream(conf) << "plugin sasl X lib\n";
    const std::string env = "QUARNLDAP_CONF=" + dir + " LDAP_DEBUG=1 LDAP_DEBUG_FILE=" + tracefile;

    std::string plain = probe.run(env, "", false);
    EXPECT_EQ(plain, "plain=" + dir + " secure=" + dir + " conf=" + conf + "\n");
    EXPECT_EQ(access(tracefile.c_str(), F_OK), 0);
    unlink(tracefile.c_str());

    std::string setid = probe.run(env, "", true);
    if (setid.empty()) GTEST_SKIP() << "set-user-id programs do not run here";
    EXPECT_EQ(setid.rfind("plain=" + dir + " secure=- conf=", 0), 0u) << setid;
    EXPECT_EQ(setid.find(conf), std::string::npos) << setid;
    EXPECT_NE(access(tracefile.c_str(), F_OK), 0) << "the trace followed LDAP_DEBUG_FILE";
}
