// Handle lifecycle: validation, the running-operation bracket, release.
#pragma once

#include "ldap_int.h"

// 1 when the eyecatcher is intact; else traces, and stops the process when
// QUARNLDAP_HANDLE_INVALID_LEVEL is above 0.
int ldap_validate_handle(LDAP *ld);

// Registers a running operation: 0, 89 for a bad or unbinding handle, 129.
// While ldap_unbind waits, a thread that already runs an operation on the
// handle may still start the steps of that operation; so may a release of
// results (`release`, for ldap_msgfree), which ldap_unbind then waits for.
int ldap_start_operation(LDAP *ld);
int ldap_start_operation_as(LDAP *ld, bool release);
// Deregisters; pairs with every successful ldap_start_operation.
void ldap_end_operation(LDAP *ld);

// Deregisters on scope exit once started; `rc` holds the start result.
class OperationScope {
  public:
    explicit OperationScope(LDAP *ld, bool release = false) : ld_(ld), rc_(ldap_start_operation_as(ld, release)) {}
    ~OperationScope() {
        if (rc_ == 0) ldap_end_operation(ld_);
    }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;
    int rc() const { return rc_; }

  private:
    LDAP *ld_;
    int rc_;
};

LDAP *ldap_init(const char *host, int port);
// A secure handle on the client set-up's environment (ldap_ssl.h), or NULL.
LDAP *ldap_init_secure(const char *host, int port, const char *label);
int ldap_unbind(LDAP *ld);
void ldap_ld_free(LDAP *ld);
