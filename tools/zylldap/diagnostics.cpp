#include "diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ldap_error.h"
#include "ldap_parse.h"
#include "referrals.h"
#include "tls.h"

namespace zylldap {

void print_server_info(const char *matched, const char *text) {
    if (matched != nullptr && *matched != '\0') fprintf(stderr, "\tmatched DN: %s\n", matched);
    // The library lists the references it could not follow after the
    // server's own text.
    std::string rest;
    const std::vector<std::string> unfollowed = split_unfollowed(text, &rest);
    if (!rest.empty()) fprintf(stderr, "\tadditional info: %s\n", rest.c_str());
    for (const std::string &url : unfollowed) fprintf(stderr, "\treferral not followed: %s\n", url.c_str());
}

void print_thread_diagnostics(LDAP *ld) {
    if (ld == nullptr) return;
    char *matched = nullptr;
    char *text = nullptr;
    int code = ldap_get_thread_error(ld, &matched, &text);
    print_server_info(matched, text);
    tls_explain(ld, code);
    // Both strings start as null and are owned here, so they are freed whether or not anything was
    // printed.
    free(matched);
    free(text);
}

void print_result_diagnostics(LDAP *ld, LDAPMessage *res) {
    if (ld == nullptr || res == nullptr) return;
    int code = 0;
    char *matched = nullptr;
    char *text = nullptr;
    // When parsing fails, nothing is printed.
    if (ldap_parse_result(ld, res, &code, &matched, &text, nullptr, nullptr, 0) == 0) print_server_info(matched, text);
    free(matched);
    free(text);
}

}  // namespace zylldap
