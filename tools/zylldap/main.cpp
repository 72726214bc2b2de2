// zylldap: search, compare and update a directory from the command line
// through libzyl8ldap.  The exit status is the LDAP result code.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <zyl8ldap.h>

#include "commands.h"
#include "password.h"
#include "sasl.h"

using namespace zylldap;

namespace {

// The SYNOPSIS and OPTIONS sections of zylldap.txt, which also makes the
// man page.
const char kUsage[] =
#include "zylldap_usage.inc"
    ;

int usage(const char *why) {
    if (why != nullptr) fprintf(stderr, "zylldap: %s\n", why);
    fputs(kUsage, stderr);
    return LDAP_PARAM_ERROR;
}

bool parse_int(const char *s, long lo, long hi, int *out) {
    if (s == nullptr || *s == '\0') return false;
    char *end;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

bool parse_command(const char *name, Command *cmd) {
    static const struct {
        const char *name;
        Command cmd;
    } table[] = {{"search", Command::Search},   {"url", Command::Url},
                 {"add", Command::Add},         {"modify", Command::Modify},
                 {"delete", Command::Delete},   {"modrdn", Command::Modrdn},
                 {"compare", Command::Compare}, {"whoami", Command::Whoami},
                 {"passwd", Command::Passwd},   {"dn", Command::Dn}};
    for (const auto &row : table)
        if (strcmp(name, row.name) == 0) {
            *cmd = row.cmd;
            return true;
        }
    return false;
}

int run(int argc, char **argv) {
    if (argc < 2) return usage(nullptr);
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0) {
        fputs(kUsage, stdout);
        return fflush(stdout) == 0 ? 0 : LDAP_LOCAL_ERROR;
    }
    if (strcmp(argv[1], "--version") == 0) {
        fputs("zylldap " ZYLLDAP_VERSION "\n", stdout);
        return fflush(stdout) == 0 ? 0 : LDAP_LOCAL_ERROR;
    }
    Command cmd;
    if (!parse_command(argv[1], &cmd)) return usage((std::string("unknown command \"") + argv[1] + "\"").c_str());

    // '+': options end at the first operand, so filters and changes that
    // begin with '-' are taken as they are.
    std::string optstring = "+:H:p:D:w:y:WP:T:d:Y:U:X:O:Z";
    switch (cmd) {
    case Command::Search: optstring += "b:s:z:l:AE:S:e:R"; break;
    case Command::Url: optstring += "A"; break;
    case Command::Modrdn: optstring += "cf:re:"; break;
    case Command::Compare:
    case Command::Whoami:
    case Command::Dn: break;
    case Command::Passwd: optstring += "s:"; break;
    default: optstring += "cf:e:"; break;
    }

    ToolOptions opt;
    int password_sources = 0;
    const char *password_file = nullptr;
    bool prompt = false;
    opterr = 0;
    optind = 1;
    int sub_argc = argc - 1;
    char **sub_argv = argv + 1;
    int c;
    // Long options: the secure connection's key database and certificate.
    enum { kCacert = 1000, kKeydb, kKeydbPw, kCertLabel };
    static const struct option long_options[] = {{"cacert", required_argument, nullptr, kCacert},
                                                 {"keydb", required_argument, nullptr, kKeydb},
                                                 {"keydb-pw", required_argument, nullptr, kKeydbPw},
                                                 {"cert-label", required_argument, nullptr, kCertLabel},
                                                 {nullptr, 0, nullptr, 0}};
    while ((c = getopt_long(sub_argc, sub_argv, optstring.c_str(), long_options, nullptr)) != -1) {
        switch (c) {
        case 'Z': ++opt.starttls; break;
        case kCacert: opt.cacert = optarg; break;
        case kKeydb: opt.keydb = optarg; break;
        case kKeydbPw: opt.keydb_pw_file = optarg; break;
        case kCertLabel: opt.cert_label = optarg; break;
        case 'H': opt.host = optarg; break;
        case 'p':
            if (!parse_int(optarg, 1, 65535, &opt.port)) return usage("-p needs a port from 1 to 65535");
            break;
        case 'D': opt.binddn = optarg; break;
        case 'Y': opt.sasl_mech = optarg; break;
        case 'U': opt.authcid = optarg; break;
        case 'X': opt.authzid = optarg; break;
        case 'O': opt.secprops = optarg; break;
        case 'w':
            opt.password = optarg;
            opt.have_password = true;
            ++password_sources;
            // Blank the copy in argv so the process list no longer shows it
            // (it is visible until this point).
            memset(optarg, 'x', strlen(optarg));
            break;
        case 'y':
            password_file = optarg;
            ++password_sources;
            break;
        case 'W':
            prompt = true;
            ++password_sources;
            break;
        case 'P':
            if (!parse_int(optarg, 2, 3, &opt.version)) return usage("-P takes 2 or 3");
            break;
        case 'T':
            if (!parse_int(optarg, 1, INT_MAX, &opt.timeout)) return usage("-T needs a number of seconds above 0");
            break;
        case 'd': {
            int mask;
            if (!parse_int(optarg, INT_MIN, 65535, &mask)) return usage("-d needs a trace mask up to 65535");
            opt.debug = mask < 0 ? 0xFFFF : mask;  // -1: everything
            break;
        }
        case 'c': opt.keep_going = true; break;
        case 'f': opt.file = optarg; break;
        case 'r': opt.deleteoldrdn = true; break;
        case 'b': opt.base = optarg; break;
        case 's':
            if (cmd == Command::Passwd) {
                opt.new_password = optarg;
                opt.have_new_password = true;
                memset(optarg, 'x', strlen(optarg));  // as for -w
                break;
            }
            if (strcmp(optarg, "base") == 0)
                opt.scope = LDAP_SCOPE_BASE;
            else if (strcmp(optarg, "one") == 0)
                opt.scope = LDAP_SCOPE_ONELEVEL;
            else if (strcmp(optarg, "sub") == 0)
                opt.scope = LDAP_SCOPE_SUBTREE;
            else
                return usage("-s takes base, one or sub");
            break;
        case 'z':
            if (!parse_int(optarg, 0, INT_MAX, &opt.sizelimit)) return usage("-z needs a number");
            break;
        case 'l':
            if (!parse_int(optarg, 0, INT_MAX, &opt.timelimit)) return usage("-l needs a number of seconds");
            break;
        case 'A': opt.attrsonly = true; break;
        case 'R': opt.chase_referrals = false; break;
        case 'E':
        case 'S':
        case 'e': {
            std::string err;
            if (!parse_control_option(c, optarg, &opt.controls, &err)) return usage(err.c_str());
            break;
        }
        case ':':
            if (optopt >= kCacert) return usage((std::string(sub_argv[optind - 1]) + " needs a value").c_str());
            return usage((std::string("option -") + (char)optopt + " needs a value").c_str());
        default:
            if (optopt == 0) return usage((std::string("unknown option ") + sub_argv[optind - 1]).c_str());
            return usage((std::string("unknown option -") + (char)optopt).c_str());
        }
    }
    std::vector<char *> args(sub_argv + optind, sub_argv + sub_argc);

    if (password_sources > 1) return usage("give the password only once (-w, -y or -W)");
    if (opt.starttls > 2) return usage("-Z is given once (StartTLS) or twice (StartTLS required)");
    if (opt.cacert != nullptr && opt.keydb != nullptr) return usage("give --cacert or --keydb, not both");
    if (opt.keydb_pw_file != nullptr && opt.keydb == nullptr) return usage("--keydb-pw goes with --keydb");
    const char *sasl_err = sasl_options_error(opt, password_sources > 0);
    if (sasl_err[0] != '\0') return usage(sasl_err);
    if (cmd == Command::Url && args.size() != 1) return usage("url needs exactly one URL");
    if (cmd == Command::Compare && args.size() != 2) return usage("compare needs DN and ATTR:VALUE");
    if (cmd == Command::Whoami && !args.empty()) return usage("whoami takes no arguments");
    if (cmd == Command::Dn && args.size() != 1) return usage("dn needs exactly one DN");
    if (cmd == Command::Passwd && args.size() > 1) return usage("passwd takes at most one DN");
    if (opt.file != nullptr && !args.empty()) return usage("-f and change arguments cannot be combined");

    if (password_file != nullptr || prompt) {
        std::string err;
        bool ok = password_file ? password_from_file(password_file, &opt.password, &err)
                                : password_from_terminal(&opt.password, &err);
        if (!ok) {
            fprintf(stderr, "zylldap: %s\n", err.c_str());
            return LDAP_PARAM_ERROR;
        }
        opt.have_password = true;
    }

    if (opt.debug >= 0) {
        // The library reads its trace destination once, on its first trace.
        setenv("LDAP_DEBUG_FILE", "stderr", 1);
        int rc = zyl_ldap_set_option(nullptr, LDAP_OPT_DEBUG, &opt.debug);
        if (rc != LDAP_SUCCESS) {
            fprintf(stderr, "zylldap: cannot switch the trace on: %d %s\n", rc, zyl_ldap_err2string(rc));
            return rc;
        }
    }

    int rc;
    switch (cmd) {
    case Command::Search: rc = cmd_search(opt, args); break;
    case Command::Url: rc = cmd_url(opt, args[0]); break;
    case Command::Compare: rc = cmd_compare(opt, args[0], args[1]); break;
    case Command::Whoami: rc = cmd_whoami(opt); break;
    case Command::Passwd: rc = cmd_passwd(opt, args.empty() ? nullptr : args[0]); break;
    case Command::Dn: rc = cmd_dn(args[0]); break;
    default: rc = cmd_update(cmd, opt, args); break;
    }
    explicit_bzero(opt.password.data(), opt.password.size());
    explicit_bzero(opt.new_password.data(), opt.new_password.size());
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "zylldap: out of memory\n");
        return LDAP_NO_MEMORY;
    } catch (...) {
        fprintf(stderr, "zylldap: internal error\n");
        return LDAP_LOCAL_ERROR;
    }
}
