// Runs the environment probe (support/secure_env_probe.cpp) as an ordinary
// program and as a set-user-id one, for the tests of what a set-id program
// takes from its caller's environment.  Making a set-user-id copy needs root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace setid_probe {

// A copy of the probe in a fresh folder (readable by everyone), removed
// with the object.
class Probe {
  public:
    explicit Probe(const std::string &built) {
        std::string templ = "/tmp/zyl_suid_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) return;
        dir_ = buf.data();
        chmod(dir_.c_str(), 0755);
        path_ = dir_ + "/probe";
        if (std::system(("cp " + built + " " + path_).c_str()) != 0) path_.clear();
    }
    ~Probe() {
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    bool ok() const { return !path_.empty(); }
    const std::string &dir() const { return dir_; }

    // Standard output of `env_assignments probe args` (stderr dropped), run
    // set-user-id (owned by nobody) when `setuid`.
    std::string run(const std::string &env_assignments, const std::string &args, bool setuid) const {
        if (chown(path_.c_str(), setuid ? 65534 : 0, 0) != 0) return "";
        chmod(path_.c_str(), setuid ? 04755 : 0755);
        std::string cmd = env_assignments + " " + path_ + " " + args + " 2>/dev/null";
        std::string out;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char line[4096];
            while (std::fgets(line, sizeof line, p) != nullptr) out += line;
            pclose(p);
        }
        return out;
    }

  private:
    std::string dir_, path_;
};

}  // namespace setid_probe
