// A throwaway MIT Kerberos realm (EXAMPLE.TEST) for SASL tests: a KDC on a
// free loopback port with its database, configuration and keytab in a
// temporary directory, everything named to the Kerberos tools and
// libraries through KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME and
// KRB5RCACHEDIR, which start() sets for this process and its children.
//
// Kerberos looks names up, and Debian's slapd reads its SASL settings from
// /etc/ldap/sasl2 only, so the test program first moves into a private
// mount namespace (enter_private_mounts) where a loopback-only resolv.conf
// and a scratch /etc/ldap/sasl2 are bind-mounted over the machine's files,
// which stay untouched.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Unshares the mount namespace (the process must not have started threads
// yet) and bind-mounts `dir`/resolv.conf over /etc/resolv.conf and
// `dir`/sasl2 over /etc/ldap/sasl2, creating both.  False with a reason
// when this is not possible (not root, no namespaces).
bool enter_private_mounts(const std::string &dir, std::string *err);

class KerberosRealm {
  public:
    KerberosRealm() = default;
    ~KerberosRealm() { stop(); }
    KerberosRealm(const KerberosRealm &) = delete;
    KerberosRealm &operator=(const KerberosRealm &) = delete;

    // Creates the realm in `dir` and starts its KDC; `clock_skew` is the
    // libraries' allowed skew in seconds (krb5.conf).
    bool start(const std::string &dir, std::string *err, int clock_skew = 300);
    void stop();

    // kadmin.local query; false (reason in *err) when it fails.
    bool kadmin(const std::string &query, std::string *err);
    // A user principal with a password, a service principal with a random
    // key exported to `keytab`.
    bool add_user(const std::string &name, const std::string &password, std::string *err);
    bool add_service(const std::string &name, const std::string &keytab, std::string *err);
    // kinit into the process's cache (KRB5CCNAME): extra arguments such as
    // "-l", "5s" go before the principal.
    bool kinit(const std::string &name, const std::string &password, const std::vector<std::string> &extra,
               std::string *err);
    // Empties the process's credential cache.
    void kdestroy();

    const std::string &dir() const { return dir_; }
    std::string ccache() const { return dir_ + "/ccache"; }
    int port() const { return port_; }

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Runs argv (stdin from `input`, output to `log`); true when it exits 0.
bool run_logged(const std::vector<std::string> &argv, const std::string &input, const std::string &log);
