// The subcommands of zylldap, built on the exported client interface only.
#pragma once

#include <string>
#include <vector>

#include "ldif_reader.h"

namespace zylldap {

enum class Command { Search, Url, Add, Modify, Delete, Modrdn };

struct ToolOptions {
    const char *host = nullptr;  // host list or URL; NULL: this machine
    int port = 0;                // 0: the library's default (389)
    const char *binddn = nullptr;
    bool have_password = false;
    std::string password;
    const char *sasl_mech = nullptr;  // -Y; NULL: simple bind
    const char *authcid = nullptr;    // -U
    const char *authzid = nullptr;    // -X
    int version = 3;
    int timeout = -1;  // client time-out in seconds; -1: none
    int debug = -1;    // trace mask; -1: leave tracing alone
    bool keep_going = false;  // -c
    const char *file = nullptr;  // -f; NULL: standard input
    // search
    const char *base = "";
    int scope = 2;
    int sizelimit = -1;
    int timelimit = -1;
    bool attrsonly = false;
    // modrdn from arguments
    bool deleteoldrdn = false;
};

// Each returns the process exit status: the LDAP result code.
int cmd_search(const ToolOptions &opt, const std::vector<char *> &args);
int cmd_url(const ToolOptions &opt, const char *url);
int cmd_update(Command cmd, const ToolOptions &opt, const std::vector<char *> &args);

// Builds the change records that the argument forms of add, modify, delete
// and modrdn describe.  False with *err on malformed arguments.
//   add    DN ATTR=VALUE...
//   modify DN add:ATTR=VALUE | replace:ATTR[=VALUE] | delete:ATTR[=VALUE] ...
//   delete DN...
//   modrdn DN NEWRDN   (deleteoldrdn from the option)
bool records_from_args(Command cmd, const std::vector<char *> &args, bool deleteoldrdn,
                       std::vector<LdifRecord> *out, std::string *err);

}  // namespace zylldap
