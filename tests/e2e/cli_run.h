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

// Runs zylldap with `args`; standard output goes to `out_path` (default: a
// file in `tmp` that is read back).  A run not ended after 60 s is killed.
inline ToolRun zylldap_run(const Scratch &tmp, const std::vector<std::string> &args, const std::string &out_path = "") {
    ToolRun r;
    const std::string out = out_path.empty() ? tmp.path("stdout") : out_path, err = tmp.path("stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv = {const_cast<char *>(ZYLLDAP_BIN)};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, ZYLLDAP_BIN, &fa, nullptr, argv.data(), environ);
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
    if (out_path.empty()) r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

}  // namespace zyl_e2e
