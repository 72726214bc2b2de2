// Debian's dnsmasq as a real name server for interoperability tests: started
// in the foreground on a loopback address and port with records given on
// its command line, reading no configuration or host files, forwarding
// nothing, and stopped again by stop() or the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class DnsmasqServer {
  public:
    DnsmasqServer() = default;
    ~DnsmasqServer() { stop(); }
    DnsmasqServer(const DnsmasqServer &) = delete;
    DnsmasqServer &operator=(const DnsmasqServer &) = delete;

    // The program, or "" when it is not installed.
    static std::string binary() {
        for (const char *p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"})
            if (access(p, X_OK) == 0) return p;
        return "";
    }

    // records: lines of a dnsmasq configuration file such as "srv-host=..."
    // and "txt-record=..." (its parser keeps quoted commas in one string).
    // False with a reason when it cannot be started.
    bool start(const std::string &address, int port, const std::vector<std::string> &records, std::string *err) {
        std::string bin = binary();
        if (bin.empty()) {
            *err = "dnsmasq is not installed (Debian package dnsmasq-base)";
            return false;
        }
        address_ = address;
        port_ = port;
        conf_ = "/tmp/zyl_dnsmasq_XXXXXX";
        int fd = mkstemp(conf_.data());
        if (fd < 0) {
            *err = "no temporary file";
            return false;
        }
        std::string text;
        for (const std::string &r : records) text += r + "\n";
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (!written) {
            *err = "cannot write the configuration";
            return false;
        }
        std::vector<std::string> args = {bin,
                                         "--keep-in-foreground",
                                         "--conf-file=" + conf_,
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--pid-file=",
                                         "--bind-interfaces",
                                         "--listen-address=" + address,
                                         "--port=" + std::to_string(port),
                                         "--log-facility=-"};
        if (geteuid() == 0) args.push_back("--user=root");  // no change of user needed for a test
        pid_ = fork();
        if (pid_ < 0) {
            *err = "fork failed";
            return false;
        }
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // Its log goes to stderr only when the test output is wanted verbose.
            if (getenv("ZYL_TEST_VERBOSE") == nullptr) {
                FILE *null = freopen("/dev/null", "w", stderr);
                (void)null;
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Ready once its TCP side accepts; give up when it has exited.
        for (int i = 0; i < 400; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                *err = "dnsmasq exited at start (status " + std::to_string(status) + ")";
                return false;
            }
            if (accepts()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        *err = "dnsmasq did not start listening";
        stop();
        return false;
    }

    void stop() {
        if (!conf_.empty()) unlink(conf_.c_str());
        conf_.clear();
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    int port() const { return port_; }

  private:
    bool accepts() const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, address_.c_str(), &sa.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        close(fd);
        return ok;
    }

    pid_t pid_ = -1;
    std::string conf_;
    std::string address_;
    int port_ = 0;
};
