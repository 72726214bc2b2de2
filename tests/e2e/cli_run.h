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

// Runs `argv` (argv[0] looked up in PATH) with standard input from `in`
// and standard output and error to the files `out` and `err`; the output is
// left in the files.  A run not ended after 60 s is killed.
inline ToolRun run_program(const std::vector<std::string> &args, const std::string &in, const std::string &out,
                           const std::string &err) {
    ToolRun r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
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

// Runs `argv` with no input and output to files in `dir`, read back.
inline ToolRun run_collect(const std::string &dir, const std::vector<std::string> &args) {
    const std::string out = dir + "/stdout", err = dir + "/stderr";
    ToolRun r = run_program(args, "/dev/null", out, err);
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
