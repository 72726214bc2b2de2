// Running the built zylldap from an e2e test: output to files in a scratch
// folder, the exit status, and the program's peak memory.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace zyl_e2e {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/zylcliXXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    }
    ~Scratch() {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

struct ToolRun {
    int status = -1;  // exit status; -1 when killed or not run
    std::string out, err;
    long peak_kib = -1;  // the program's peak resident set (getrusage of the child)
};

// The environment a program under test runs in: the test's own, without
// what would make zylldap or the ldap-utils peers read this machine's or
// this user's configuration (/etc/ldap/ldap.conf, ~/.ldaprc, ./ldaprc and
// the LDAP* variables), with `extra` ("NAME=VALUE") on top.
inline std::vector<std::string> tool_environment(const std::vector<std::string> &extra = {}) {
    static const char *const kDropped[] = {
        "LDAPCONF",           "LDAPRC",         "LDAPNOINIT",      "HOME",      "LDAPURI",       "LDAPBASE",
        "LDAPBINDDN",         "LDAPTLS_CACERT", "LDAPTLS_REQCERT", "LDAPDEREF", "LDAPSIZELIMIT", "LDAPTIMELIMIT",
        "LDAPNETWORK_TIMEOUT"};
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string var = *e;
        std::string name = var.substr(0, var.find('='));
        bool drop = false;
        for (const char *d : kDropped) drop = drop || name == d;
        for (const std::string &x : extra) drop = drop || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!drop) env.push_back(var);
    }
    // No system file, no home, and a user file name no folder holds.
    for (std::string d : {"LDAPCONF=/dev/null", "HOME=/nonexistent/zylldap-test-home", "LDAPRC=zylldap-test-no-rc"}) {
        const std::string name = d.substr(0, d.find('=') + 1);
        bool overridden = false;
        for (const std::string &x : extra) overridden = overridden || x.compare(0, name.size(), name) == 0;
        if (!overridden) env.push_back(d);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Runs `argv` (argv[0] looked up in PATH) with standard input from `in`
// and standard output and error to the files `out` and `err`; the output is
// left in the files.  The environment is tool_environment(`env`), the
// working folder `cwd` (empty: the test's).  A run not ended after 60 s is
// killed.
inline ToolRun run_program(const std::vector<std::string> &args, const std::string &in, const std::string &out,
                           const std::string &err, const std::vector<std::string> &env = {},
                           const std::string &cwd = "") {
    ToolRun r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> vars = tool_environment(env);
    std::vector<char *> envp;
    for (auto &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int status = 0;
    struct rusage ru {};
    bool done = false;
    for (int i = 0; i < 6000 && !done; ++i) {
        if (wait4(pid, &status, WNOHANG, &ru) == pid)
            done = true;
        else
            usleep(10000);
    }
    if (!done) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &ru);
    }
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.peak_kib = ru.ru_maxrss;
    return r;
}

// Runs `argv` with no input and output to files in `dir`, read back; `env`
// as for run_program.
inline ToolRun run_collect(const std::string &dir, const std::vector<std::string> &args,
                           const std::vector<std::string> &env = {}) {
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    ToolRun r = run_program(args, "/dev/null", out, err, env);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs zylldap with `args`; standard output goes to `out_path` (default: a
// file in `tmp` that is read back).
inline ToolRun zylldap_run(const Scratch &tmp, const std::vector<std::string> &args, const std::string &out_path = "") {
    const std::string out = out_path.empty() ? tmp.path("stdout") : out_path, err = tmp.path("stderr");
    std::vector<std::string> argv = {ZYLLDAP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r = run_program(argv, "/dev/null", out, err);
    if (out_path.empty()) r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Runs zylldap with `args` and `input` on standard input; output read back.
inline ToolRun zylldap_input(const Scratch &tmp, const std::vector<std::string> &args, const std::string &input) {
    const std::string in = tmp.path("stdin"), out = tmp.path("stdout"), err = tmp.path("stderr");
    spit(in, input);
    std::vector<std::string> argv = {ZYLLDAP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r = run_program(argv, in, out, err);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace zyl_e2e
