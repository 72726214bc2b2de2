// Shared fixture of the integration suites: a throwaway slapd started in
// SetUpTestSuite and stopped in TearDownTestSuite, and small helpers that
// drive the library only through its public header, as a user program would.
// ctest runs every case in a process of its own (gtest_discover_tests), so
// there each case gets a fresh server with the template's data; only a run
// of the whole binary shares one server among a suite's cases.  Cases must
// therefore not rely on what an earlier case left in the directory, and must
// leave it as they found it when they change it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zyl8ldap.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "slapd_suite.h"

namespace integ {

inline constexpr const char *kBase = "dc=example,dc=com";
inline constexpr const char *kPeople = "ou=people,dc=example,dc=com";
inline constexpr const char *kAdmin = "cn=admin,dc=example,dc=com";
inline constexpr const char *kAdminPw = "secret";

inline std::string person(const std::string &uid) { return "uid=" + uid + "," + kPeople; }

// Owns a handle; unbinds it at the end of the scope.
class Handle {
  public:
    explicit Handle(LDAP *ld = nullptr) : ld_(ld) {}
    ~Handle() { reset(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    LDAP *get() const { return ld_; }
    operator LDAP *() const { return ld_; }
    void reset(LDAP *ld = nullptr) {
        if (ld_ != nullptr) zyl_ldap_unbind(ld_);
        ld_ = ld;
    }

  private:
    LDAP *ld_;
};

// Owns a result chain; releases it with zyl_ldap_msgfree.
class Result {
  public:
    Result() = default;
    ~Result() { reset(); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    LDAPMessage **out() {
        reset();
        return &res_;
    }
    LDAPMessage *get() const { return res_; }
    // Releases the chain now and returns what zyl_ldap_msgfree reported.
    int release() {
        int type = res_ != nullptr ? zyl_ldap_msgfree(res_) : 0;
        res_ = nullptr;
        return type;
    }
    void reset() { release(); }

  private:
    LDAPMessage *res_ = nullptr;
};

// Takes over a string the library allocated.
inline std::string take_string(char *s) {
    if (s == nullptr) return {};
    std::string out(s);
    zyl_ldap_memfree(s);
    return out;
}

inline std::string bytes(const berval *bv) { return std::string(bv->bv_val, bv->bv_len); }

// Values of `attr` in `entry` as byte strings (empty when there are none).
inline std::vector<std::string> values(LDAP *ld, LDAPMessage *entry, const char *attr) {
    std::vector<std::string> out;
    berval **vals = zyl_ldap_get_values_len(ld, entry, attr);
    if (vals == nullptr) return out;
    for (berval **v = vals; *v != nullptr; ++v) out.push_back(bytes(*v));
    zyl_ldap_value_free_len(vals);
    return out;
}

// The DNs of all entries of a chain, in a set so that server order does not matter.
inline std::set<std::string> entry_dns(LDAP *ld, LDAPMessage *res) {
    std::set<std::string> out;
    for (LDAPMessage *e = zyl_ldap_first_entry(ld, res); e != nullptr; e = zyl_ldap_next_entry(ld, e))
        out.insert(take_string(zyl_ldap_get_dn(ld, e)));
    return out;
}

// Attribute names of an entry as the cursor walk returns them.
inline std::vector<std::string> attribute_names(LDAP *ld, LDAPMessage *entry) {
    std::vector<std::string> out;
    BerElement *ber = nullptr;
    for (char *a = zyl_ldap_first_attribute(ld, entry, &ber); a != nullptr; a = zyl_ldap_next_attribute(ld, entry, ber))
        out.push_back(take_string(a));
    zyl_ldap_ber_free(ber, 0);
    return out;
}

// A search whose result keeps only the code and the DNs found.
struct Found {
    int rc = -1;
    std::set<std::string> dns;
};

inline Found search_dns(LDAP *ld, const char *base, int scope, const char *filter, timeval *timeout = nullptr) {
    Found f;
    Result res;
    char no_attrs[] = "1.1";  // the "no attributes" selector
    char *attrs[] = {no_attrs, nullptr};
    f.rc = zyl_ldap_search_st(ld, base, scope, filter, attrs, 0, timeout, res.out());
    f.dns = entry_dns(ld, res.get());
    return f;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A loopback port on which nothing listens.
inline int closed_loopback_port() { return free_loopback_port(); }

// Base of every integration suite.  A derived suite names its server
// template in its own SetUpTestSuite (slapd_suite.h).
class DirectoryTest : public SlapdSuite {
  protected:
    // A new handle on the server's loopback port, not yet bound.
    static LDAP *open() { return zyl_ldap_init("127.0.0.1", server_->port()); }
    // A new handle bound as the directory administrator.
    static LDAP *open_admin() {
        LDAP *ld = open();
        if (ld != nullptr && zyl_ldap_simple_bind_s(ld, kAdmin, kAdminPw) != LDAP_SUCCESS) {
            zyl_ldap_unbind(ld);
            return nullptr;
        }
        return ld;
    }
};

}  // namespace integ
