// zylldap: search, compare and update a directory from the command line
// through libzyl8ldap.  The exit status is the LDAP result code, or one of
// the statuses of exit_codes.h for a mistake found before anything is sent.
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include <zyl8ldap.h>

#include "commands.h"
#include "config_defaults.h"
#include "exit_codes.h"
#include "help.h"
#include "ldap_search.h"
#include "ldif_writer.h"
#include "password.h"
#include "sasl.h"
#include "server_uri.h"

using namespace zylldap;

namespace {

// The SYNOPSIS, OPTIONS and EXIT STATUS sections of zylldap.txt, which also
// makes the man page.
const char kUsage[] =
#include "zylldap_usage.inc"
    ;

// The command being parsed, for the usage hint ("zylldap search --help").
const char *g_command = nullptr;

// A usage mistake: one line that says what is wrong, one that says where
// the help is.
int usage(const std::string &why) {
    fprintf(stderr, "zylldap: %s\n", why.c_str());
    // Still null until run() has matched the first argument, so earlier mistakes get the general
    // hint, while a bad search option gets "zylldap search --help".
    if (g_command != nullptr)
        fprintf(stderr, "Try \"zylldap %s --help\" for its options.\n", g_command);
    else
        fputs("Try \"zylldap --help\" for the commands and their options.\n", stderr);
    // Callers return this value straight out of run(), so printing the message also settles the
    // exit status.
    return kExitUsage;
}

int print_help(const std::string &text) {
    fputs(text.c_str(), stdout);
    // Flushing here brings a write error, such as a full disk, to light while the exit status can
    // still report it.
    return fflush(stdout) == 0 ? 0 : LDAP_LOCAL_ERROR;
}

// Accepts a whole-string integer from lo to hi and leaves *out alone on failure, so a default held
// there survives. Base 0 lets strtol read C prefixes: "0x185" is 389 and "010" is 8. Callers keep
// lo and hi within int, which is what makes the narrowing cast below lossless.
bool parse_int(const char *s, long lo, long hi, int *out) {
    // strtol turns "" into 0 with end at the terminator, which would pass the checks below as a
    // valid zero, for example as a size limit.
    if (s == nullptr || *s == '\0') return false;
    char *end;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    long v = strtol(s, &end, 0);
    // Trailing text is refused, so "30s" is a mistake and not 30; text without digits leaves end
    // at its first character and fails the same way.
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = (int)v;
    return true;
}

// The match in run() is exact and case-sensitive. g_command points at these names afterwards,
// which works because string literals last for the whole run.
const struct {
    const char *name;
    Command cmd;
} kCommands[] = {{"search", Command::Search},   {"url", Command::Url},
                 {"add", Command::Add},         {"modify", Command::Modify},
                 {"delete", Command::Delete},   {"modrdn", Command::Modrdn},
                 {"compare", Command::Compare}, {"whoami", Command::Whoami},
                 {"passwd", Command::Passwd},   {"dn", Command::Dn}};

// Commands as bits, for the option table.
constexpr unsigned bit(Command c) { return 1u << static_cast<unsigned>(c); }
// The enumerator's value is the bit position, so it has to stay below the number of bits in
// unsigned. There is no mask for whoami because it has no options beyond those of kConnecting and
// kEvery.
constexpr unsigned kSearch = bit(Command::Search), kUrl = bit(Command::Url), kAdd = bit(Command::Add),
                   kModify = bit(Command::Modify), kDelete = bit(Command::Delete), kModrdn = bit(Command::Modrdn),
                   kCompare = bit(Command::Compare), kPasswd = bit(Command::Passwd);
constexpr unsigned kUpdates = kAdd | kModify | kDelete | kModrdn;
// The complement also sets bits that belong to no command, which does no harm because
// option_strings() tests one command's bit at a time. A new command gets all the connection
// options unless it is excluded here.
constexpr unsigned kConnecting = ~bit(Command::Dn);  // every command that talks to a server
constexpr unsigned kEvery = ~0u;

// Codes of the options that have only a long name.
enum { kCacert = 1000, kKeydb, kKeydbPw, kCertLabel, kRebindCreds, kHelp };

// Every option: its short letter (or long-only code), long name, whether
// it takes a value, and the commands that have it.  A letter may appear in
// several rows for different commands (-s).  To add an option, add its row
// here and its case to the switch in run().
struct OptionSpec {
    // The value getopt_long returns for the option. Long-only codes start at 1000, so they cannot
    // collide with a letter and stay outside the given[] array in run().
    int code;
    // Null marks a short option; option_strings() uses this to decide which of the two getopt
    // descriptions gets the row.
    const char *long_name;
    bool takes_value;
    unsigned commands;
};
// Rows that share a letter need command sets that do not overlap, as with -s for search and for
// modrdn and passwd; otherwise option_strings() would list the letter twice for one command.
const OptionSpec kOptions[] = {
    // connection and bind
    {'H', nullptr, true, kConnecting},
    {'p', nullptr, true, kConnecting},
    {'x', nullptr, false, kConnecting},
    {'D', nullptr, true, kConnecting},
    {'w', nullptr, true, kConnecting},
    {'y', nullptr, true, kConnecting},
    {'W', nullptr, false, kConnecting},
    {'Y', nullptr, true, kConnecting},
    {'U', nullptr, true, kConnecting},
    {'X', nullptr, true, kConnecting},
    {'O', nullptr, true, kConnecting},
    {'P', nullptr, true, kConnecting},
    {'T', nullptr, true, kConnecting},
    {'d', nullptr, true, kConnecting},
    {'n', nullptr, false, kConnecting},
    {'v', nullptr, false, kConnecting},
    {'o', nullptr, true, kConnecting},
    // secure connections
    {'Z', nullptr, false, kConnecting},
    {kCacert, "cacert", true, kConnecting},
    {kKeydb, "keydb", true, kConnecting},
    {kKeydbPw, "keydb-pw", true, kConnecting},
    {kCertLabel, "cert-label", true, kConnecting},
    // referrals
    {'C', nullptr, false, kConnecting},
    {kRebindCreds, "rebind-creds", false, kConnecting},
    // controls
    {'M', nullptr, false, kSearch | kUpdates | kCompare},
    {'e', nullptr, true, kSearch | kUpdates},
    // search
    {'b', nullptr, true, kSearch},
    {'s', nullptr, true, kSearch},
    {'a', nullptr, true, kSearch},
    {'z', nullptr, true, kSearch},
    {'l', nullptr, true, kSearch},
    {'E', nullptr, true, kSearch},
    {'S', nullptr, true, kSearch},
    {'R', nullptr, false, kSearch},
    {'A', nullptr, false, kSearch | kUrl},
    {'L', nullptr, false, kSearch | kUrl},
    // updates
    {'c', nullptr, false, kUpdates},
    {'f', nullptr, true, kUpdates},
    {'r', nullptr, false, kDelete | kModrdn},  // delete: the subtree; modrdn: delete the old RDN
    // modrdn: the new superior; passwd: the new password
    {'s', nullptr, true, kModrdn | kPasswd},
    {kHelp, "help", false, kEvery},
};

// The getopt description of `cmd`'s options.  The leading '-' hands every
// argument back in its place (code 1), so options and arguments may be
// mixed in any order on any system, and "--" ends the options; ':' reports
// a missing value apart from an unknown option.
void option_strings(Command cmd, std::string *optstring, std::vector<struct option> *longs) {
    *optstring = "-:";
    longs->clear();
    // Only the rows of this command are passed on, so getopt itself rejects an option of another
    // command as unknown. For dn just the help row matches: the short string stays "-:" and the
    // long list holds "help" and its terminator.
    for (const OptionSpec &o : kOptions) {
        if ((o.commands & bit(cmd)) == 0) continue;
        // The null flag pointer in the long entry makes getopt_long return o.code, so short and
        // long options meet in the same switch.
        if (o.long_name != nullptr)
            longs->push_back({o.long_name, o.takes_value ? required_argument : no_argument, nullptr, o.code});
        else
            *optstring += std::string(1, static_cast<char>(o.code)) + (o.takes_value ? ":" : "");
    }
    // getopt_long finds the end of the array by this all-zero entry and would read past the vector
    // without it.
    longs->push_back({nullptr, 0, nullptr, 0});
}

// Words are compared without regard to case, and *scope changes only on a match.
bool parse_scope(const char *s, int *scope) {
    static const struct {
        const char *name;
        int scope;
    } names[] = {{"base", LDAP_SCOPE_BASE},           {"one", LDAP_SCOPE_ONELEVEL},
                 {"onelevel", LDAP_SCOPE_ONELEVEL},   {"sub", LDAP_SCOPE_SUBTREE},
                 {"subtree", LDAP_SCOPE_SUBTREE},     {"children", LDAP_SCOPE_CHILDREN},
                 {"subordinate", LDAP_SCOPE_CHILDREN}};
    for (const auto &n : names)
        if (strcasecmp(s, n.name) == 0) {
            *scope = n.scope;
            return true;
        }
    return false;
}

bool parse_deref(const char *s, int *deref) {
    // The position in this array is the value stored, so the order must follow the LDAP_DEREF_
    // constants: "find" is index 2.
    static const char *const names[] = {"never", "search", "find", "always"};
    for (int i = 0; i < 4; ++i)
        if (strcasecmp(s, names[i]) == 0) {
            *deref = i;  // LDAP_DEREF_NEVER .. LDAP_DEREF_ALWAYS
            return true;
        }
    return false;
}

// -o NAME=VALUE: ldif-wrap=no|N, nettimeout=SECONDS.  "" or the mistake.
std::string parse_general_option(const char *arg, ToolOptions *opt) {
    // Without "=" the whole argument is the name and the value is empty, so a bare "ldif-wrap"
    // reaches the message about its value and not the one about unknown names.
    const char *eq = strchr(arg, '=');
    const std::string name(arg, eq != nullptr ? (size_t)(eq - arg) : strlen(arg));
    const char *value = eq != nullptr ? eq + 1 : "";
    if (name == "ldif-wrap" || name == "ldif_wrap") {
        int width;
        // The width does not go into *opt but straight to the LDIF writer, where 0 means no
        // folding. Numbers start at 2 because a continuation line spends one column on its leading
        // space and needs at least one more for data.
        if (strcasecmp(value, "no") == 0)
            ldif_set_wrap(0);
        else if (parse_int(value, 2, INT_MAX, &width))
            ldif_set_wrap((size_t)width);
        else
            return std::string("-o ldif-wrap takes \"no\" or a line width above 1, not \"") + value + "\"";
        return "";
    }
    // Sets connect_timeout to at least 1; apply_defaults() takes a negative value there as "not
    // given" and fills it from the configuration.
    if (name == "nettimeout") {
        if (!parse_int(value, 1, INT_MAX, &opt->connect_timeout))
            return std::string("-o nettimeout needs a number of seconds above 0, not \"") + value + "\"";
        return "";
    }
    return "-o knows ldif-wrap=no|N and nettimeout=SECONDS, not \"" + std::string(arg) + "\"";
}

// Fills what the command line left open from the configuration files and
// the environment.  "" or the mistake (naming where the bad value is).
std::string apply_defaults(Command cmd, const ConfigDefaults &conf, const bool given[128], ToolOptions *opt) {
    // The pointers stored here and below refer to strings inside conf, so conf must live as long
    // as *opt is used. The url command is left out because its argument is a URL of its own.
    // host_from lets a later parse error name the source of the value.
    if (opt->host == nullptr && conf.uri.set() && cmd != Command::Url) {
        opt->host = conf.uri.value.c_str();
        opt->host_from = conf.uri.from.c_str();
    }
    if (!given['b'] && conf.base.set()) opt->base = conf.base.value.c_str();
    // With a SASL mechanism chosen, a configured bind DN is ignored, so it cannot turn into an
    // identity the user did not ask for.
    if (opt->binddn == nullptr && opt->sasl_mech == nullptr && conf.binddn.set()) {
        opt->binddn = conf.binddn.value.c_str();
        opt->binddn_from = conf.binddn.from.c_str();
    }
    // Kept apart from opt->cacert so that a configured default does not trip the check in run()
    // that refuses --cacert together with --keydb.
    if (conf.cacert.set()) opt->default_cacert = conf.cacert.value.c_str();
    // A bad configured value is an error even for commands that have no -a; only -a on the command
    // line keeps it from being looked at.
    if (!given['a'] && conf.deref.set() && !parse_deref(conf.deref.value.c_str(), &opt->deref))
        return "DEREF \"" + conf.deref.value + "\" (" + conf.deref.from + ") is not never, search, find or always";
    // "none" and "unlimited" leave the limit as it already is in *opt, and other text must be a
    // number from 0 up. The time limit below follows the same pattern.
    if (!given['z'] && conf.sizelimit.set() && strcasecmp(conf.sizelimit.value.c_str(), "none") != 0 &&
        strcasecmp(conf.sizelimit.value.c_str(), "unlimited") != 0 &&
        !parse_int(conf.sizelimit.value.c_str(), 0, INT_MAX, &opt->sizelimit))
        return "SIZELIMIT \"" + conf.sizelimit.value + "\" (" + conf.sizelimit.from + ") is not a number";
    if (!given['l'] && conf.timelimit.set() && strcasecmp(conf.timelimit.value.c_str(), "none") != 0 &&
        strcasecmp(conf.timelimit.value.c_str(), "unlimited") != 0 &&
        !parse_int(conf.timelimit.value.c_str(), 0, INT_MAX, &opt->timelimit))
        return "TIMELIMIT \"" + conf.timelimit.value + "\" (" + conf.timelimit.from + ") is not a number";
    // This setting has no letter of its own in given[], so the negative start value of
    // connect_timeout shows that -o nettimeout was absent.
    if (opt->connect_timeout < 0 && conf.network_timeout.set() &&
        !parse_int(conf.network_timeout.value.c_str(), 1, INT_MAX, &opt->connect_timeout))
        return "NETWORK_TIMEOUT \"" + conf.network_timeout.value + "\" (" + conf.network_timeout.from +
               ") is not a number of seconds above 0";
    return "";
}

// Works in a fixed order: find the command, parse its options, fill gaps from the configuration,
// check combinations, obtain the password, set up tracing, then dispatch. Mistakes are thus found
// before the user is prompted and before a command runs. The result is the process exit status.
int run(int argc, char **argv) {
    // The full text: SYNOPSIS, OPTIONS and EXIT STATUS of zylldap.txt.
    const std::string help_text = kUsage;
    if (argc < 2) return usage("no command given");
    if (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "help") == 0) {
        // "zylldap help search" prints the part for search; an unknown name after help falls
        // through to the full text.
        if (argc > 2) {
            for (const auto &row : kCommands)
                if (strcmp(argv[2], row.name) == 0) return print_help(command_help(help_text, row.name));
        }
        return print_help(help_text);
    }
    if (strcmp(argv[1], "--version") == 0) return print_help("zylldap " ZYLLDAP_VERSION "\n");
    Command cmd{};
    for (const auto &row : kCommands)
        if (strcmp(argv[1], row.name) == 0) {
            cmd = row.cmd;
            // From here on g_command being set is the sign that a command was found, and usage()
            // names it in its hint.
            g_command = row.name;
        }
    if (g_command == nullptr) {
        if (argv[1][0] == '-') return usage(std::string("the command comes first: zylldap COMMAND [options]"));
        return usage(std::string("unknown command \"") + argv[1] + "\"");
    }

    std::string optstring;
    std::vector<struct option> long_options;
    option_strings(cmd, &optstring, &long_options);

    ToolOptions opt;
    // Indexed by option letter. It tells an option that was given from one left at its default,
    // which the value alone cannot show when the user typed the default.
    bool given[128] = {};  // short options seen, for the defaults
    int password_sources = 0;
    const char *password_file = nullptr;
    bool prompt = false;
    std::vector<char *> args;
    // getopt's own messages are switched off because the ':' and default cases below report
    // through usage().
    opterr = 0;
    optind = 1;
    // getopt skips element 0 as the program name, so shifting by one puts the command name in that
    // place and parsing starts right after it.
    int sub_argc = argc - 1;
    char **sub_argv = argv + 1;
    int c;
    while ((c = getopt_long(sub_argc, sub_argv, optstring.c_str(), long_options.data(), nullptr)) != -1) {
        // The bounds keep the long-only codes from 1000 up out of the array. An argument, code 1,
        // marks a slot that nothing reads.
        if (c > 0 && c < 128) given[c] = true;
        switch (c) {
        case 1: args.push_back(optarg); break;  // an argument, in its place
        // Returns at once, so a mistake earlier on the line is reported instead of the help, and
        // later ones are not looked at.
        case kHelp: return print_help(command_help(help_text, g_command));
        // Counted, not flagged: one -Z asks for StartTLS and two require it, with larger counts
        // refused after the loop.
        case 'Z': ++opt.starttls; break;
        case kCacert: opt.cacert = optarg; break;
        case kKeydb: opt.keydb = optarg; break;
        case kKeydbPw: opt.keydb_pw_file = optarg; break;
        case kCertLabel: opt.cert_label = optarg; break;
        case 'H': opt.host = optarg; break;
        case 'p':
            if (!parse_int(optarg, 1, 65535, &opt.port)) return usage("-p needs a port from 1 to 65535");
            break;
        case 'x': break;  // simple bind is the default
        case 'D': opt.binddn = optarg; break;
        case 'Y':
            // Mechanism names are case-blind; plugins are registered under
            // their upper-case names.
            for (char *c = optarg; *c != '\0'; ++c) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
            // The upper-casing above is done in argv itself, and this pointer refers to the
            // result, so "-Y plain" also passes the comparison with "PLAIN" further down.
            opt.sasl_mech = optarg;
            break;
        case 'U': opt.authcid = optarg; break;
        case 'X': opt.authzid = optarg; break;
        case 'O': opt.secprops = optarg; break;
        case 'w':
            // opt.password is a std::string with its own copy, so overwriting the argument below
            // does not damage it.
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
            // The mask may be written in hex, such as 0xFF. Negative numbers select every trace
            // bit, and 0 is valid and still reaches the trace setup below.
            if (!parse_int(optarg, INT_MIN, 65535, &mask)) return usage("-d needs a trace mask up to 65535");
            opt.debug = mask < 0 ? 0xFFFF : mask;  // -1: everything
            break;
        }
        case 'n': opt.dry_run = true; break;
        case 'v': opt.verbose = true; break;
        case 'o': {
            std::string err = parse_general_option(optarg, &opt);
            if (!err.empty()) return usage(err);
            break;
        }
        case 'M': add_manage_dsait(&opt.controls, true); break;  // a server ignoring it would act on the referral
        case 'c': opt.keep_going = true; break;
        case 'f': opt.file = optarg; break;
        case 'r':
            // The option table offers -r to delete and modrdn only, so the else branch can only be
            // modrdn.
            if (cmd == Command::Delete)
                opt.recursive = true;
            else
                opt.deleteoldrdn = true;
            break;
        case 'b': opt.base = optarg; break;
        // One letter with three meanings, told apart by the command. The table lets only passwd,
        // modrdn and search get here, so what is left after the two tests is the search scope.
        case 's':
            if (cmd == Command::Passwd) {
                opt.new_password = optarg;
                opt.have_new_password = true;
                memset(optarg, 'x', strlen(optarg));  // as for -w
                break;
            }
            if (cmd == Command::Modrdn) {
                opt.newsuperior = optarg;
                break;
            }
            if (!parse_scope(optarg, &opt.scope)) return usage("-s takes base, one, sub or children");
            break;
        case 'a':
            if (!parse_deref(optarg, &opt.deref)) return usage("-a takes never, search, find or always");
            break;
        case 'z':
            if (!parse_int(optarg, 0, INT_MAX, &opt.sizelimit)) return usage("-z needs a number");
            break;
        case 'l':
            if (!parse_int(optarg, 0, INT_MAX, &opt.timelimit)) return usage("-l needs a number of seconds");
            break;
        case 'L': ++opt.ldif_level; break;
        case 'A': opt.attrsonly = true; break;
        // -R and -C write the same flag, so the last one on the line wins.
        case 'R': opt.chase_referrals = false; break;
        case 'C': opt.chase_referrals = true; break;
        case kRebindCreds: opt.rebind_creds = true; break;
        case 'E':
        case 'S':
        case 'e': {
            std::string err;
            // The three control options share one parser, which gets the letter in c to tell them
            // apart. It adds to opt.controls, the same list that -M extends.
            if (!parse_control_option(c, optarg, &opt.controls, &err)) return usage(err);
            break;
        }
        case ':':
            // A long-only code is no printable character, so the option is quoted as typed, from
            // the argument getopt has just stepped over.
            if (optopt >= kCacert) return usage(std::string(sub_argv[optind - 1]) + " needs a value");
            return usage(std::string("option -") + (char)optopt + " needs a value");
        default:
            if (optopt == 0) return usage(std::string("unknown option ") + sub_argv[optind - 1]);
            return usage(std::string("unknown option -") + (char)optopt);
        }
    }
    // After "--": all arguments.
    args.insert(args.end(), sub_argv + optind, sub_argv + sub_argc);

    // Declared in this scope, not in a helper, because opt keeps pointers into its strings until
    // the command has finished. The defaults come before the checks below so that configured
    // values are checked together with typed ones.
    ConfigDefaults conf;
    read_config_defaults(&conf);
    std::string conf_err = apply_defaults(cmd, conf, given, &opt);
    if (!conf_err.empty()) return usage(conf_err);

    // Counting catches a repeated option as well as a mixture: -w twice is refused just like -w
    // with -y.
    if (password_sources > 1) return usage("give the password only once (-w, -y or -W)");
    if (given['x'] && opt.sasl_mech != nullptr) return usage("-x (simple bind) and -Y (SASL) exclude each other");
    if (opt.starttls > 2) return usage("-Z is given once (StartTLS) or twice (StartTLS required)");
    if (opt.cacert != nullptr && opt.keydb != nullptr) return usage("give --cacert or --keydb, not both");
    if (opt.keydb_pw_file != nullptr && opt.keydb == nullptr) return usage("--keydb-pw goes with --keydb");
    // Tested after the defaults, so a bind DN from the configuration satisfies the rule too. A -R
    // after -C has cleared chase_referrals and makes this fail.
    if (opt.rebind_creds && (!opt.chase_referrals || opt.sasl_mech != nullptr || opt.binddn == nullptr))
        return usage("--rebind-creds goes with -C and a simple bind (-D)");
    if (opt.ldif_level > 3) opt.ldif_level = 3;  // as many as the peer tools take
    if (opt.host != nullptr) {
        std::string err;
        if (!parse_server_list(opt.host, &opt.servers, &err)) {
            // host_from is set only when the list came from the configuration; without the
            // addition the user would look for the mistake on the command line.
            if (opt.host_from != nullptr) err += std::string(" (URI from ") + opt.host_from + ")";
            return usage(err);
        }
        // From here opt.host points into opt.servers, a member of the same object, so a copy of
        // opt would still refer to the original's string.
        opt.host = opt.servers.hosts.c_str();
    }
    // A DN bind without a password would be an unauthenticated bind, which
    // servers refuse or, worse, take as anonymous.
    const bool plain_sasl = opt.sasl_mech != nullptr && strcmp(opt.sasl_mech, "PLAIN") == 0;
    // A dry run is let through without a password, and the reading step below is skipped for it as
    // well.
    if (password_sources == 0 && !opt.dry_run && (opt.binddn != nullptr || plain_sasl)) {
        if (plain_sasl)
            fprintf(stderr, "zylldap: -Y PLAIN: no password given (-w, -y or -W)\n");
        else if (opt.binddn_from != nullptr)
            fprintf(stderr, "zylldap: bind DN \"%s\" (BINDDN from %s): no password given (-w, -y or -W)\n", opt.binddn,
                    opt.binddn_from);
        else
            fprintf(stderr, "zylldap: -D \"%s\": no password given (-w, -y or -W)\n", opt.binddn);
        return kExitNoPassword;
    }
    // The second argument says whether a password source was named, not whether one has been read,
    // since -y and -W are handled later. An empty string means no mistake.
    const char *sasl_err = sasl_options_error(opt, password_sources > 0);
    if (sasl_err[0] != '\0') return usage(sasl_err);
    // These counts are what allows the dispatch below to index args[0] and args[1] without further
    // tests.
    if (cmd == Command::Url && args.size() != 1) return usage("url needs exactly one URL");
    if (cmd == Command::Compare && args.size() != 2) return usage("compare needs DN and ATTR:VALUE");
    if (cmd == Command::Whoami && !args.empty()) return usage("whoami takes no arguments");
    if (cmd == Command::Dn && args.size() != 1) return usage("dn needs exactly one DN");
    if (cmd == Command::Passwd && args.size() > 1) return usage("passwd takes at most one DN");
    if (opt.file != nullptr && !args.empty()) return usage("-f and change arguments cannot be combined");
    if (cmd == Command::Modrdn && opt.newsuperior != nullptr && args.empty())
        return usage("-s NEWSUPERIOR goes with modrdn DN NEWRDN; LDIF records give \"newsuperior:\"");

    // Left until the checks above have passed, so nobody types a password only to be told of a
    // usage mistake. At most one of the two sources is set here, because more than one was refused
    // earlier.
    if (!opt.dry_run && (password_file != nullptr || prompt)) {
        std::string err;
        bool ok = password_file ? password_from_file(password_file, &opt.password, &err)
                                : password_from_terminal(&opt.password, &err);
        if (!ok) {
            fprintf(stderr, "zylldap: %s\n", err.c_str());
            // An unreadable file has an exit status of its own; failure at the terminal counts as
            // a local error.
            return password_file ? kExitFile : LDAP_LOCAL_ERROR;
        }
        opt.have_password = true;
    }

    if (opt.debug >= 0) {
        // The library reads its trace destination once, on its first trace.
        setenv("LDAP_DEBUG_FILE", "stderr", 1);
        // The null handle makes this a library-wide setting, made before any command function is
        // called.
        int rc = zyl_ldap_set_option(nullptr, LDAP_OPT_DEBUG, &opt.debug);
        if (rc != LDAP_SUCCESS) {
            fprintf(stderr, "zylldap: cannot switch the trace on: %d %s\n", rc, zyl_ldap_err2string(rc));
            return rc;
        }
    }

    // A dry run does not stop here: the command function is still called and finds dry_run set in
    // opt.
    if (opt.dry_run || opt.verbose) show_connection(opt, cmd == Command::Url ? args[0] : nullptr);
    int rc;
    // The default branch serves add, modify, delete and modrdn, which cmd_update() tells apart by
    // cmd. A new command without a case here would end up there too.
    switch (cmd) {
    case Command::Search: rc = cmd_search(opt, args); break;
    case Command::Url: rc = cmd_url(opt, args[0]); break;
    case Command::Compare: rc = cmd_compare(opt, args[0], args[1]); break;
    case Command::Whoami: rc = cmd_whoami(opt); break;
    case Command::Passwd: rc = cmd_passwd(opt, args.empty() ? nullptr : args[0]); break;
    case Command::Dn: rc = cmd_dn(args[0]); break;
    default: rc = cmd_update(cmd, opt, args); break;
    }
    // Done after the command has returned because the password is in use until then; the rebind
    // procedure, for one, reads it through a pointer to opt. explicit_bzero is used because the
    // compiler may drop a plain memset on memory that is not read again.
    explicit_bzero(opt.password.data(), opt.password.size());
    explicit_bzero(opt.new_password.data(), opt.new_password.size());
    return rc;
}

}  // namespace

// An exception that left main would abort the process, and the caller would see a signal instead
// of an LDAP result code. Memory shortage is caught first, as it has a code of its own.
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
