// Shared pieces of the slapd suites that drive the library through its
// internal functions rather than the exported C API: an owning handle and
// handles opened on the suite's server, anonymous or bound.
#pragma once

#include <string>

#include "ldap_bind.h"
#include "ldap_handle.h"
#include "slapd_suite.h"

namespace internal_suite {

// Owns a handle; unbinds it at the end of the scope.
class Handle {
  public:
    explicit Handle(LDAP *ld = nullptr) : ld_(ld) {}
    ~Handle() {
        if (ld_ != nullptr) ldap_unbind(ld_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    LDAP *get() const { return ld_; }
    operator LDAP *() const { return ld_; }

  private:
    LDAP *ld_;
};

}  // namespace internal_suite

class InternalSlapdSuite : public SlapdSuite {
  protected:
    // A new handle on the server's loopback port, not yet bound.
    static LDAP *open() { return ldap_init("127.0.0.1", server_->port()); }
    // A new handle bound as `dn`; NULL when the bind fails.
    static LDAP *open_as(const std::string &dn, const std::string &pw) {
        LDAP *ld = open();
        if (ld != nullptr && ldap_simple_bind_s(ld, dn.c_str(), pw.c_str()) != LDAP_SUCCESS) {
            ldap_unbind(ld);
            return nullptr;
        }
        return ld;
    }
};
