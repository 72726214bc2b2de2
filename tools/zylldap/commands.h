// The subcommands of zylldap.  url uses the exported client interface;
// search (search.cpp, streamed, with controls), the updates (update_ops.cpp,
// for their response controls and delete -r), compare, whoami and passwd
// (exop_commands.cpp), the control builders and dn use operations that only
// the library's internal archive has.
#pragma once

#include <string>
#include <vector>

#include <zyl8ldap.h>

#include "ldif_reader.h"
#include "request_controls.h"
#include "server_uri.h"

namespace zylldap {

enum class Command { Search, Url, Add, Modify, Delete, Modrdn, Compare, Whoami, Passwd, Dn };

struct ToolOptions {
    const char *host = nullptr;       // host list or URL; NULL: this machine
    const char *host_from = nullptr;  // the configuration it came from; NULL: -H
    ServerList servers;               // -H (or URI) read: host is servers.hosts
    int port = 0;                     // 0: the library's default (389)
    const char *binddn = nullptr;
    const char *binddn_from = nullptr;  // BINDDN's file or variable; NULL: -D
    bool have_password = false;
    std::string password;
    const char *sasl_mech = nullptr;  // -Y; NULL: simple bind
    const char *authcid = nullptr;    // -U
    const char *authzid = nullptr;    // -X
    const char *secprops = nullptr;   // -O: minssf=N,maxssf=N,maxbufsize=N (GSSAPI)
    int version = 3;
    int timeout = -1;            // client time-out in seconds; -1: none
    int connect_timeout = -1;    // -o nettimeout; -1: the client time-out
    bool dry_run = false;        // -n: show the operations, contact no server
    bool verbose = false;        // -v: show each operation before it is sent
    int debug = -1;              // trace mask; -1: leave tracing alone
    bool keep_going = false;     // -c
    const char *file = nullptr;  // -f; NULL: standard input
    // search
    const char *base = "";
    int scope = 2;
    int deref = -1;  // -a; -1: the library's default (never)
    int sizelimit = -1;
    int timelimit = -1;
    bool attrsonly = false;
    int ldif_level = 0;            // -L count: 1 comments, 2 (and none) no comments, 3 no version line either
    bool chase_referrals = false;  // -C; -R (not chasing) is the default
    bool rebind_creds = false;     // --rebind-creds: -D and its password to referred ldaps:// servers
    // -E, -S and -e (search; -e also for the updates)
    ControlOptions controls;
    // modrdn from arguments
    bool deleteoldrdn = false;
    const char *newsuperior = nullptr;  // modrdn -s: the new parent
    // delete -r: each DN with its whole subtree, children first
    bool recursive = false;
    // passwd: the new password (-s); none: the server chooses one
    bool have_new_password = false;
    std::string new_password;
    // secure connections (tls.cpp)
    int starttls = 0;                      // -Z 1: StartTLS, clear if refused; -ZZ 2: required
    const char *cacert = nullptr;          // --cacert: PEM CA certificates
    const char *default_cacert = nullptr;  // TLS_CACERT, used when TLS is asked for otherwise
    const char *keydb = nullptr;           // --keydb: key database
    const char *keydb_pw_file = nullptr;   // --keydb-pw: its password, read like -y
    const char *cert_label = nullptr;      // --cert-label: client certificate
};

// Each returns the process exit status: the LDAP result code.
int cmd_search(const ToolOptions &opt, const std::vector<char *> &args);
int cmd_url(const ToolOptions &opt, const char *url);
int cmd_update(Command cmd, const ToolOptions &opt, const std::vector<char *> &args);
int cmd_compare(const ToolOptions &opt, const char *dn, const char *assertion);
int cmd_whoami(const ToolOptions &opt);
int cmd_passwd(const ToolOptions &opt, const char *dn);
// Needs no server: prints the RDNs and the friendly form of `dn`.
int cmd_dn(const char *dn);

// Owns the tool's handle.
struct Handle {
    LDAP *ld = nullptr;
    Handle() = default;
    ~Handle() {
        if (ld != nullptr) zyl_ldap_unbind(ld);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

// One search entry as LDIF: its dn line, a line per value, an empty line.
std::string entry_ldif(LDAP *ld, LDAPMessage *entry);

// Prints "result: CODE TEXT" on standard error.
void report(int rc);
// -n and -v: "zylldap: [would ]WHAT" on standard error.
void show_operation(const ToolOptions &opt, const std::string &what);
// -n and -v: the servers and the bind the command would use (`url`: the
// URL of the url command, whose server is the default).
void show_connection(const ToolOptions &opt, const char *url);
// -n and -v for a search.
void show_search(const ToolOptions &opt, const char *filter, const std::vector<char *> &attrs);
// Creates a handle, applies the options and binds as Session does; on
// success *ld is the caller's (zyl_ldap_unbind).  0 or the code to exit with.
int open_handle(const ToolOptions &opt, const char *host, LDAP **ld);

// Splits a compare assertion "ATTR:VALUE" or "ATTR::BASE64" into the
// attribute and the value's bytes.  False with *err when malformed.
bool parse_assertion(const char *assertion, std::string *attr, std::string *value, std::string *err);

// Builds the change records that the argument forms of add, modify, delete
// and modrdn describe.  False with *err on malformed arguments.
//   add    DN ATTR=VALUE...
//   modify DN add:ATTR=VALUE | replace:ATTR[=VALUE] | delete:ATTR[=VALUE] ...
//   delete DN...
//   modrdn DN NEWRDN   (deleteoldrdn from the option)
bool records_from_args(Command cmd, const std::vector<char *> &args, bool deleteoldrdn, std::vector<LdifRecord> *out,
                       std::string *err);

}  // namespace zylldap
