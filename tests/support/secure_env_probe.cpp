// Prints what the library's environment access sees, for the tests that run
// this program set-user-id.
//
// Without arguments: "plain=<value> secure=<value> conf=<path>", with "-"
// for NULL.  With LDAP_DEBUG set it also starts the trace, so the test can
// see whether LDAP_DEBUG_FILE was followed.
//
// With the argument "tls": the secure transport's settings as read from the
// environment: "protocols=<list> tls12=<list> weak=<two-character codes
// handed to the toolkit for 05352F0A> handshake=<sec>.<usec> data=<sec>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap_conf.h"
#include "ldap_ssl.h"
#include "ldap_tls.h"
#include "ldap_trace.h"

namespace {

std::string g_handed;  // what the stand-in toolkit was given

int record_buffer(ZylHandle, int, const char *buf, int) {
    g_handed = buf != nullptr ? buf : "";
    return 0;
}

int tls_settings() {
    if (loadClientControlEnvVars() != 0) {
        std::printf("control values refused\n");
        return 1;
    }
    g_zyl_toolkit.zyl_attribute_set_buffer = record_buffer;
    static int conn;
    zylAttributeSetBufferWrapper(&conn, ZYL_ATTR_V3_CIPHER_SPECS, "05352F0A", 0);
    ZylUserData ud{};
    ud.ud_env_type = ZYL_ENV_TYPE_CLIENT;
    initZylUserData(&ud);
    std::printf("protocols=%s tls12=%s weak=%s handshake=%d.%06d data=%d\n", ldap_ssl_control_protocols(),
                ldap_ssl_control_tls12_ciphers(), g_handed.c_str(), ud.ud_timeout_sec, ud.ud_timeout_usec,
                ldap_ssl_data_timeout());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && std::strcmp(argv[1], "tls") == 0) return tls_settings();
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
