/*
 * Sets up a disposable Kerberos realm by writing its configuration, exporting the environment
 * variables that point to it and running the MIT command-line tools as child processes. The
 * realm's start() creates the database, spawns the KDC and polls its TCP port, and stop() later
 * ends that process. The principal and ticket methods rely on the directory and environment
 * start() left behind, so they come after it. Tool output collects in one log, which is read back
 * to explain a failure. The private mounts are separate and belong before any threads exist.
 */
#include "kerberos_realm.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "slapd_server.h"

extern char **environ;

namespace {

// A file that cannot be opened yields an empty string, so error messages built from logs still
// form.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool bind_mount(const std::string &from, const std::string &to, std::string *err) {
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *err = "cannot bind-mount " + from + " over " + to + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Bash opens /dev/tcp paths as connections itself, so the exit status tells whether the port
// accepted.
bool kdc_answers(int port) {
    // The KDC's TCP listener accepts once it has set up its sockets.
    std::string probe = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
    return run_logged({"/bin/bash", "-c", probe}, "", "/dev/null");
}

}  // namespace

bool run_logged(const std::vector<std::string> &argv, const std::string &input, const std::string &log) {
    int in[2];
    // Close-on-exec keeps the child from inheriting the pipe's write end, which would stop it from
    // ever seeing end of input. The dup2 onto descriptor 0 clears the flag for that copy.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // Appending lets successive tools share a log, so a failure message also shows the output of
    // earlier commands.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // posix_spawn does not search PATH, hence the full paths callers pass in argv[0].
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc == 0 && !input.empty()) {
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // Closing the last write end gives the child end of file after the input, or at once when the
    // input is empty.
    close(in[1]);
    if (rc != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure, as does any nonzero exit code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool enter_private_mounts(const std::string &dir, std::string *err) {
    if (unshare(CLONE_NEWNS) != 0) {
        *err = std::string("cannot unshare the mount namespace: ") + std::strerror(errno);
        return false;
    }
    // Nothing mounted from here on may reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *err = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    // The temporary stream is destroyed at the end of the statement, so the text is on file before
    // the mount uses it.
    std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    mkdir((dir + "/sasl2").c_str(), 0755);
    return bind_mount(dir + "/resolv.conf", "/etc/resolv.conf", err) &&
           bind_mount(dir + "/sasl2", "/etc/ldap/sasl2", err);
}

bool KerberosRealm::start(const std::string &dir, std::string *err, int clock_skew) {
    dir_ = dir;
    // The port is chosen first because both configuration files must name the same one.
    port_ = free_loopback_port();
    const std::string p = std::to_string(port_);
    std::ofstream(dir_ + "/krb5.conf") << "[libdefaults]\n"
                                          "    default_realm = EXAMPLE.TEST\n"
                                          "    dns_lookup_kdc = false\n"
                                          "    dns_lookup_realm = false\n"
                                          "    dns_canonicalize_hostname = false\n"
                                          "    rdns = false\n"
                                          "    udp_preference_limit = 1\n"
                                          "    clockskew = "
                                       << clock_skew
                                       << "\n[realms]\n    EXAMPLE.TEST = {\n        kdc = 127.0.0.1:" << p
                                       << "\n    }\n";
    std::ofstream(dir_ + "/kdc.conf") << "[kdcdefaults]\n    kdc_listen = 127.0.0.1:" << p
                                      << "\n    kdc_tcp_listen = 127.0.0.1:" << p
                                      << "\n[realms]\n    EXAMPLE.TEST = {\n        database_name = " << dir_
                                      << "/principal\n        key_stash_file = " << dir_
                                      << "/stash\n        acl_file = " << dir_ << "/kadm5.acl\n    }\n"
                                      << "[logging]\n    kdc = FILE:" << dir_ << "/kdc.log\n";
    mkdir((dir_ + "/rcache").c_str(), 0700);
    // These must be set before the first spawn, since the children receive this process's environ.
    setenv("KRB5_CONFIG", (dir_ + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir_ + "/kdc.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + ccache()).c_str(), 1);
    setenv("KRB5RCACHEDIR", (dir_ + "/rcache").c_str(), 1);
    unsetenv("KRB5_CLIENT_KTNAME");
    const std::string log = dir_ + "/tools.log";
    // The -s option stashes the master key, letting the KDC start without prompting for it.
    if (!run_logged({"/usr/sbin/kdb5_util", "create", "-s", "-r", "EXAMPLE.TEST", "-P", "master-key-for-tests"}, "",
                    log)) {
        *err = "kdb5_util create failed: " + read_file(log);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/kdc.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // With -n the KDC stays in the foreground, so pid_ is the KDC itself and can be polled and
    // signalled.
    const char *argv[] = {"/usr/sbin/krb5kdc", "-n", nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        pid_ = -1;
        *err = std::string("cannot run krb5kdc: ") + std::strerror(rc);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (kdc_answers(port_)) return true;
        int status;
        // WNOHANG returns 0 while the KDC runs. Once it is reaped, pid_ is cleared so stop()
        // cannot signal a reused process id.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            *err = "krb5kdc exited: " + read_file(dir_ + "/kdc.out") + read_file(dir_ + "/kdc.log");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *err = "krb5kdc not ready after 30 s";
    // On a timeout pid_ stays set, leaving the running process for stop() or the destructor to
    // end.
    return false;
}

// Calling this twice, or without a running KDC, does nothing. Waiting for the exit also reaps the
// child.
void KerberosRealm::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// kadmin.local opens the database directly, so no admin server is needed.
bool KerberosRealm::kadmin(const std::string &query, std::string *err) {
    const std::string log = dir_ + "/tools.log";
    if (run_logged({"/usr/sbin/kadmin.local", "-q", query}, "", log)) return true;
    *err = "kadmin.local -q '" + query + "' failed: " + read_file(log);
    return false;
}

bool KerberosRealm::add_user(const std::string &name, const std::string &password, std::string *err) {
    // For name "u1" and password "pw" the query is "addprinc -pw pw u1"; kadmin splits it at
    // blanks, so neither value may contain one.
    return kadmin("addprinc -pw " + password + " " + name, err);
}

bool KerberosRealm::add_service(const std::string &name, const std::string &keytab, std::string *err) {
    // The principal must exist before its key can be exported, and a failed first query skips the
    // second.
    return kadmin("addprinc -randkey " + name, err) && kadmin("ktadd -k " + keytab + " " + name, err);
}

bool KerberosRealm::kinit(const std::string &name, const std::string &password, const std::vector<std::string> &extra,
                          std::string *err) {
    std::vector<std::string> argv{"/usr/bin/kinit"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(name);
    const std::string log = dir_ + "/tools.log";
    // kinit reads the password from standard input, where the newline ends the answer to its
    // prompt.
    if (run_logged(argv, password + "\n", log)) return true;
    *err = "kinit " + name + " failed: " + read_file(log);
    return false;
}

// The result is ignored, so calling this with no cache present is not an error.
void KerberosRealm::kdestroy() { run_logged({"/usr/bin/kdestroy", "-q"}, "", "/dev/null"); }
