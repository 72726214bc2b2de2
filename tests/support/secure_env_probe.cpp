// Prints what the library's environment access sees, for the test that runs
// this program set-user-id: "plain=<value> secure=<value> conf=<path>", with
// "-" for NULL.  With LDAP_DEBUG set it also starts the trace, so the test
// can see whether LDAP_DEBUG_FILE was followed.
#include <cstdio>
#include <cstdlib>

#include "ldap_conf.h"
#include "ldap_trace.h"

int main() {
    char *plain = ldap_getenv("QUARNLDAP_CONF");
    char *secure = ldap_secure_getenv("QUARNLDAP_CONF");
    char *conf = ldap_locate_conf_file();
    std::printf("plain=%s secure=%s conf=%s\n", plain != nullptr ? plain : "-", secure != nullptr ? secure : "-",
                conf != nullptr ? conf : "-");
    std::free(plain);
    std::free(secure);
    std::free(conf);
    ldap_trace_start();
    LDAP_TRACE(LDAP_TRC_FLOW, "secure_env_probe: traced\n");
    return 0;
}
