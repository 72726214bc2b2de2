/*
 * Runs a real slapd in a throwaway folder for the tests. start() renders a template's
 * configuration and data with the folder, ports and time of this run, loads the data offline,
 * spawns slapd and polls its port until a bind is answered. A failed attempt is torn down by
 * stop() and, unless the port is fixed, repeated with a new one. start_slapd_group() fixes the
 * ports of several servers beforehand so that their configurations can name each other. pid_, dir_
 * and paused_ hold what stop() has to undo, so every failure path leaves them fit for it.
 */
#include "slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;

namespace {

// posix_spawn() does not search PATH, so the usual folders are tried here.
std::string tool(const char *name) {
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void replace_all(std::string &s, const std::string &from, const std::string &to) {
    // The search resumes after the inserted text, so a value that contains `from` itself is not
    // replaced again. `from` must not be empty, or the loop would not end.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// Runs a program to completion with its output in `log`; true on exit 0.
bool run(const std::vector<std::string> &argv, const std::string &log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Appending lets the setup tools share one log. The actions are carried out in order, so
    // stderr is duplicated from the stdout opened here.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}


// True when an anonymous BindRequest on the port gets a BindResponse.
bool answers(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        const unsigned char bind_req[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                          0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
        if (send(s, bind_req, sizeof bind_req, MSG_NOSIGNAL) == (ssize_t)sizeof bind_req) {
            pollfd p{s, POLLIN, 0};
            unsigned char buf[64];
            // A bare connect succeeds as soon as the port listens, so an actual reply is awaited.
            // The result code in it is not looked at, and the 500 ms limit lets the caller try
            // again.
            ok = poll(&p, 1, 500) == 1 && recv(s, buf, sizeof buf, 0) > 0 && buf[0] == 0x30;
        }
    }
    close(s);
    return ok;
}

std::string now_generalized_time() {
    char buf[32];
    time_t t = time(nullptr);
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

std::string ldapi_url(const std::string &path) {
    std::string out = "ldapi://";
    for (char c : path) {
        if (c == '/' || c == '%' || c == ' ' || c == ':') {
            char esc[4];
            snprintf(esc, sizeof esc, "%%%02X", (unsigned char)c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string slapd_template_root() { return ZYL_SLAPD_TEMPLATES; }

// The port is free at the time of the probe but not reserved, since the socket is closed again.
// The result is 0 when no port could be had.
int free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

std::string SlapdServer::template_dir() const { return slapd_template_root(); }

bool SlapdServer::start(const std::string &template_name, std::string *err) {
    stop();
    std::string tpl = slapd_template_root() + "/" + template_name;
    if (!fs::exists(tpl + "/slapd.conf.in")) {
        *err = "no template " + tpl;
        return false;
    }
    // Another program may take the port between the probe and slapd's bind.
    const int attempts = fixed_port_ != 0 ? 1 : 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (start_once(tpl, err)) return true;
        // Deletes the folder with its logs, which is why the messages in `err` carry the log text
        // itself. After repeated failures `err` describes the last one.
        stop();
    }
    return false;
}

bool SlapdServer::start_once(const std::string &tpl, std::string *err) {
    char dir[] = "/tmp/zylsXXXXXX";  // short: ldapi socket paths must stay under 107 bytes
    if (mkdtemp(dir) == nullptr) {
        *err = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    // Set right after the folder exists, so that stop() removes it whichever later step fails.
    dir_ = dir;
    socket_ = dir_ + "/ldapi";
    port_ = fixed_port_ != 0 ? fixed_port_ : free_loopback_port();
    if (ldaps_) {
        // Both probes release their port, so the second may return the first one's number again.
        do {
            tls_port_ = free_loopback_port();
        } while (tls_port_ == port_);
    }
    fs::create_directories(dir_ + "/db");

    std::string conf = read_file(tpl + "/slapd.conf.in");
    std::string now = now_generalized_time();
    // Used for the configuration and the data files alike. defines_ comes last, so it cannot
    // override the built-in names, and a built-in name inside one of its values stays as it is.
    auto render = [&](std::string s) {
        replace_all(s, "@DIR@", dir_);
        replace_all(s, "@TPL@", tpl);
        if (group_ports_.empty()) {
            replace_all(s, "@PORT@", std::to_string(port_));
        } else {
            // In a group @PORT@ is the first member's port and not this server's own. With ports
            // 4001, 4002 and 4003, @PORT2@ is 4002 in every member, so all of them agree on who is
            // who.
            const char *names[] = {"@PORT@", "@PORT2@", "@PORT3@"};
            for (std::size_t i = 0; i < group_ports_.size() && i < 3; ++i)
                replace_all(s, names[i], std::to_string(group_ports_[i]));
        }
        replace_all(s, "@NOW@", now);
        replace_all(s, "@TLSPORT@", std::to_string(tls_port_));
        for (const auto &[name, value] : defines_) replace_all(s, "@" + name + "@", value);
        return s;
    };
    std::string rendered = render(conf);
    std::ofstream(dir_ + "/slapd.conf") << rendered;
    // Every database needs its directory before slapadd and slapd run.
    {
        std::istringstream lines(rendered);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string key, path;
            if (words >> key >> path && key == "directory") fs::create_directories(path);
        }
    }
    std::string log = dir_ + "/setup.log";
    // With -u slaptest checks the configuration without failing over databases that cannot be
    // opened; they have not been filled yet.
    if (!run({tool("slaptest"), "-Q", "-u", "-f", dir_ + "/slapd.conf"}, log)) {
        *err = "slaptest failed: " + read_file(log);
        return false;
    }
    std::vector<std::string> data;
    for (const auto &e : fs::directory_iterator(tpl)) {
        std::string name = e.path().filename();
        if (name.rfind("data", 0) == 0 && (name.ends_with(".ldif") || name.ends_with(".ldif.in")))
            data.push_back(e.path());
    }
    // The directory is listed in no particular order, so sorting makes the load order follow the
    // file names.
    std::sort(data.begin(), data.end());
    for (const auto &f : data) {
        std::string text = render(read_file(f));
        std::string out = dir_ + "/" + fs::path(f).filename().string();
        std::ofstream(out) << text;
        std::string first;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("dn: ", 0) == 0) {
                // The first DN in the file goes to slapadd as -b, which selects the database to
                // load. A file should therefore begin with an entry of its database and stay
                // within it.
                first = line.substr(4);
                break;
            }
        if (!run({tool("slapadd"), "-q", "-f", dir_ + "/slapd.conf", "-b", first, "-l", out}, log)) {
            *err = "slapadd failed: " + read_file(log);
            return false;
        }
    }
    // These files are loaded as they are, with no placeholders replaced, after the template's own
    // data.
    for (const auto &f : extra_data_) {
        if (!run({tool("slapadd"), "-q", "-f", dir_ + "/slapd.conf", "-l", f}, log)) {
            *err = "slapadd of " + f + " failed: " + read_file(log);
            return false;
        }
    }

    std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/ " + ldapi_url(socket_);
    if (ldaps_) {
        const std::string p = std::to_string(tls_port_);
        urls += " ldap://127.0.0.2:" + std::to_string(port_) + "/ ldaps://127.0.0.1:" + p + "/ ldaps://127.0.0.2:" + p + "/";
    }
    std::string slapd_log = dir_ + "/slapd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, slapd_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string bin = tool("slapd");
    std::string conf_path = dir_ + "/slapd.conf";
    // With -d slapd stays in the foreground instead of detaching, so pid_ is the server itself and
    // can be signalled and waited for.
    const char *argv[] = {bin.c_str(), "-d", "none", "-f", conf_path.c_str(), "-h", urls.c_str(), nullptr};
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        *err = std::string("cannot run slapd: ") + strerror(rc);
        return false;
    }
    // A generous bound: on a loaded machine slapd may take its time to come
    // up; only a server that never answers should end up here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers(port_)) return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process has been reaped and its number may be used again, so stop() must not
            // send a signal to it.
            pid_ = -1;
            *err = "slapd exited: " + read_file(slapd_log);
            return false;
        }
        usleep(10000);
    }
    *err = "slapd not ready after 60 s: " + read_file(slapd_log);
    return false;
}

bool SlapdServer::pause() {
    if (pid_ <= 0) return false;
    // A process that is already stopped gives waitpid() no new report, so a second round would
    // block.
    if (paused_) return true;
    if (kill(pid_, SIGSTOP) != 0) return false;
    // slapd is our child: waitpid reports it once all its threads have
    // stopped, so nothing it does afterwards can race with the caller.
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (r != pid_ || !WIFSTOPPED(status)) return false;
    paused_ = true;
    return true;
}

bool SlapdServer::resume() {
    if (pid_ <= 0) return false;
    if (!paused_) return true;
    if (kill(pid_, SIGCONT) != 0) return false;
    paused_ = false;
    return true;
}

// Takes effect at the next start(), and a fixed port limits that start() to a single attempt.
void SlapdServer::set_group_ports(int own, std::vector<int> group) {
    fixed_port_ = own;
    group_ports_ = std::move(group);
}

// `templates` is matched to `servers` by index and needs at least as many entries. Retrying
// happens here for the group as a whole, since one port that is taken invalidates the
// configuration of every member.
bool start_slapd_group(const std::vector<SlapdServer *> &servers, const std::vector<std::string> &templates,
                       std::string *err) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Distinct ports: each probe socket is closed before the next probe,
        // so the same port could come back.
        std::vector<int> ports;
        while (ports.size() < servers.size()) {
            int p = free_loopback_port();
            if (p != 0 && std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
        }
        bool ok = true;
        for (std::size_t i = 0; i < servers.size() && ok; ++i) {
            servers[i]->set_group_ports(ports[i], ports);
            ok = servers[i]->start(templates[i], err);
        }
        if (ok) return true;
        // Members that did come up are stopped too, because the next attempt gives all of them new
        // ports.
        for (SlapdServer *s : servers) s->stop();
    }
    return false;
}

void SlapdServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // A stopped process keeps the signal pending until it runs again.
        if (paused_) kill(pid_, SIGCONT);
        paused_ = false;
        int status;
        bool gone = false;
        // Allows about 10 seconds (1000 turns of 10 ms) for an orderly exit before SIGKILL. Either
        // way the child is reaped, so no zombie remains.
        for (int i = 0; i < 1000 && !gone; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                gone = true;
            else
                usleep(10000);
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing.
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}
