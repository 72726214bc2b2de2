// A throwaway OpenLDAP slapd for integration tests: configured from a template
// directory into a short temporary directory, listening on a free loopback
// port and on a unix socket, stopped and removed again by stop() or the
// destructor.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

class SlapdServer {
  public:
    SlapdServer() = default;
    ~SlapdServer() { stop(); }
    SlapdServer(const SlapdServer &) = delete;
    SlapdServer &operator=(const SlapdServer &) = delete;

    // template_name names a folder under tests/integration/slapd holding
    // slapd.conf.in and data*.ldif (placeholders @DIR@ @TPL@ @PORT@ @NOW@).
    // Returns false with a reason in *err when the server cannot be started.
    bool start(const std::string &template_name, std::string *err);
    void stop();

    // Before start(): a further placeholder @NAME@ and its text, for the
    // configuration and data templates.
    void define(const std::string &name, const std::string &value) { defines_.emplace_back(name, value); }
    // Before start(): also listen for LDAPS on a second free port, on
    // 127.0.0.1 and 127.0.0.2 (@TLSPORT@ in the templates), and for plain
    // LDAP on 127.0.0.2 as well.
    void enable_ldaps() { ldaps_ = true; }
    int tls_port() const { return tls_port_; }
    // An LDIF file (taken as it is, without placeholders) that start()
    // loads with slapadd after the template's own data: a tree the test
    // generates, too large to keep in the source tree.
    void add_data_file(const std::string &path) { extra_data_.push_back(path); }

    // Suspends the server process (SIGSTOP) until resume().  While paused it
    // reads nothing and answers nothing, yet the kernel still accepts
    // connections and queues what clients send: a client's wait for an answer
    // then runs out for certain, however loaded the machine is, and the
    // answers follow once the server resumes.  Both return false when the
    // server is not running.  stop() resumes a paused server first.
    bool pause();
    bool resume();

    // For servers that refer to each other: listen on `own` and render
    // @PORT@, @PORT2@, @PORT3@ from `group` (in that order) instead of
    // @PORT@ from the own port.  Set before start(); start() then makes one
    // attempt only (the ports are the caller's choice).
    void set_group_ports(int own, std::vector<int> group);

    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url() const { return "ldap://" + host_port(); }
    const std::string &ldapi_path() const { return socket_; }
    const std::string &dir() const { return dir_; }
    std::string template_dir() const;

  private:
    bool start_once(const std::string &tpl, std::string *err);

    std::vector<std::pair<std::string, std::string>> defines_;
    bool ldaps_ = false;
    int tls_port_ = 0;
    pid_t pid_ = -1;
    bool paused_ = false;
    int port_ = 0;
    int fixed_port_ = 0;
    std::vector<int> group_ports_;
    std::string dir_;
    std::string socket_;
    std::vector<std::string> extra_data_;
};

// Folder that holds the server templates and sample files.
std::string slapd_template_root();

// Starts one server per template, template i listening on the i-th of a set
// of free ports and every template seeing all of them (@PORT@, @PORT2@,
// @PORT3@).  Retries with fresh ports when a start fails; on failure every
// server is stopped again and *err says why.
bool start_slapd_group(const std::vector<SlapdServer *> &servers, const std::vector<std::string> &templates,
                       std::string *err);

// A loopback port that was free a moment ago (its probe socket is closed).
int free_loopback_port();
