/*
 * Runs the LDAP URL search and the add, modify, delete and modrdn commands, and prints their
 * results. A Session opens the handle, setting options first, then TLS, then the bind, and its
 * destructor unbinds it. For updates, cmd_update turns arguments, a DN list or LDIF into
 * LdifRecords and hands them one by one to apply, which builds the LDAPMod arrays, sends the
 * change and prints the outcome. Entries go to standard output as LDIF, while errors and the final
 * result code go to standard error. With -n no handle is opened, so code on that path must not use
 * it.
 */
#include "commands.h"
#include "tls.h"

#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zyl8ldap.h>

#include "diagnostics.h"
#include "exit_codes.h"
#include "ldap_bind.h"
#include "ldif_writer.h"
#include "referrals.h"
#include "request_controls.h"
#include "sasl.h"
#include "update_ops.h"

namespace zylldap {

// Goes to standard error so that LDIF redirected from standard output stays free of it.
void report(int rc) { fprintf(stderr, "result: %d %s\n", rc, exit_text(rc)); }

// With both -n and -v the dry-run wording wins: "would add ..." instead of "add ...".
void show_operation(const ToolOptions &opt, const std::string &what) {
    fprintf(stderr, "zylldap: %s%s\n", opt.dry_run ? "would " : "", what.c_str());
}

// The server shown is opt.host, else the URL, else this machine, the same order in which cmd_url
// picks its server. SASL is tested before the bind DN because Session::open takes its SASL branch
// first too.
void show_connection(const ToolOptions &opt, const char *url) {
    std::string what = "connect to ";
    what += opt.host != nullptr ? opt.host : url != nullptr ? url : "this machine";
    if (opt.servers.secure) what += " over TLS";
    if (opt.starttls > 0) what += opt.starttls > 1 ? " with StartTLS (required)" : " with StartTLS";
    if (opt.sasl_mech != nullptr)
        what +=
            std::string(", SASL ") + opt.sasl_mech + " bind" + (opt.authcid ? std::string(" as ") + opt.authcid : "");
    else if (opt.binddn != nullptr)
        what += std::string(", bind as \"") + opt.binddn + "\"";
    else
        what += ", anonymously";
    show_operation(opt, what);
}

void show_search(const ToolOptions &opt, const char *filter, const std::vector<char *> &attrs) {
    static const char *const scopes[] = {"base", "one", "sub", "children"};
    // The range check keeps a scope outside 0 to 3 from indexing past the table; it is shown as
    // "?".
    std::string what = std::string("search base \"") + opt.base + "\" scope " +
                       (opt.scope >= 0 && opt.scope <= 3 ? scopes[opt.scope] : "?") + " filter \"" + filter + "\"";
    if (attrs.empty()) what += " for all attributes";
    for (size_t i = 0; i < attrs.size(); ++i) what += (i == 0 ? " for " : " ") + std::string(attrs[i]);
    show_operation(opt, what);
}

namespace {

// Owns the handle for one run of the tool.
class Session {
  public:
    Session() = default;
    // Runs on every way out, including after a failed open, so callers can simply return.
    ~Session() {
        if (ld_ != nullptr) zyl_ldap_unbind(ld_);
    }
    // A copy would unbind the same handle a second time.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Creates the handle, applies the options and binds when credentials or
    // version 2 ask for it.  Returns 0 or the code to exit with.
    int open(const ToolOptions &opt, const char *host);
    // Lends the handle without giving it up. It is null until open has created one.
    LDAP *ld() const { return ld_; }
    // Hands the handle over to the caller.
    LDAP *release() {
        // Clearing ld_ keeps the destructor from unbinding a handle that now belongs to the
        // caller.
        LDAP *ld = ld_;
        ld_ = nullptr;
        return ld;
    }

  private:
    int set(int option, const void *value, const char *what);
    LDAP *ld_ = nullptr;
};

// The value pointer is passed on unchecked, so the caller must point it at the type the option
// expects. A failure is printed here, and the returned code can serve as the exit code.
int Session::set(int option, const void *value, const char *what) {
    int rc = zyl_ldap_set_option(ld_, option, value);
    if (rc != LDAP_SUCCESS) fprintf(stderr, "zylldap: cannot set the %s: %d %s\n", what, rc, zyl_ldap_err2string(rc));
    return rc;
}

int Session::open(const ToolOptions &opt, const char *host) {
    if (tls_wanted(opt, host)) {
        int rc = tls_create_handle(opt, host, &ld_);
        if (rc != 0) return rc;
    } else {
        ld_ = zyl_ldap_init(host, opt.port);
    }
    // Covers both branches above. A null handle from zyl_ldap_init brings no code with it, so
    // LDAP_PARAM_ERROR is returned for it.
    if (ld_ == nullptr) {
        fprintf(stderr, "zylldap: cannot create a handle for \"%s\"\n", host ? host : "(this machine)");
        return LDAP_PARAM_ERROR;
    }
    // A negative limit means that the option was not given and is left unset; 0 is passed on as a
    // real setting. The first failure ends the setup before any bind and leaves ld_ to the
    // destructor.
    int rc;
    // Integer options are passed by address on a version-3 handle, so the
    // protocol version is changed only after them.
    if (opt.sizelimit >= 0 && (rc = set(LDAP_OPT_SIZELIMIT, &opt.sizelimit, "size limit")) != 0) return rc;
    if (opt.deref >= 0 && (rc = set(LDAP_OPT_DEREF, &opt.deref, "alias dereferencing")) != 0) return rc;
    if (opt.timelimit >= 0 && (rc = set(LDAP_OPT_TIMELIMIT, &opt.timelimit, "time limit")) != 0) return rc;
    if ((rc = set_referral_options(ld_, opt)) != 0) return rc;
    if (opt.connect_timeout > 0 || opt.timeout > 0) {
        // The connect limit falls back to the general time-out: with only -T 10 it is 10 seconds,
        // and with a nettimeout of 3 as well it is 3.
        struct timeval tv = {opt.connect_timeout > 0 ? opt.connect_timeout : opt.timeout, 0};
        if ((rc = set(LDAP_OPT_CONNECT_TIMEOUT, &tv, "connect time-out")) != 0) return rc;
    }
    if (opt.version != LDAP_VERSION3 && (rc = set(LDAP_OPT_PROTOCOL_VERSION, &opt.version, "protocol version")) != 0)
        return rc;
    // Must come before the binds below, so that credentials travel inside TLS once it has been
    // negotiated.
    if ((rc = tls_start(opt, ld_)) != 0) return rc;
    if (opt.sasl_mech != nullptr) return sasl_bind(ld_, opt);
    // Version 3 allows operations without a bind, so with neither DN nor password none is sent.
    // Version 2 wants a bind first, which is then an anonymous one. A password without a DN also
    // leads here, with a null DN.
    if (opt.binddn != nullptr || opt.have_password || opt.version == LDAP_VERSION2) {
        // Null says that no password was given, as opposed to an empty one.
        const char *pw = opt.have_password ? opt.password.c_str() : nullptr;
        struct timeval tv = {opt.timeout, 0};  // -T bounds the wait for the answer
        rc = opt.controls.ppolicy ? bind_with_ppolicy(ld_, opt.binddn, pw, opt.controls)
                                  : ldap_simple_bind_st(ld_, opt.binddn, pw, opt.timeout > 0 ? &tv : nullptr);
        if (rc != LDAP_SUCCESS) {
            fprintf(stderr, "zylldap: bind as \"%s\" failed: %d %s\n", opt.binddn ? opt.binddn : "", rc,
                    zyl_ldap_err2string(rc));
            print_thread_diagnostics(ld_);
            return rc;
        }
    }
    return LDAP_SUCCESS;
}

// Writes the entries of a search result as LDIF to standard output, after
// a version line (unless -LLL) when there is any entry.
// Returns false when standard output failed.
bool print_entries(LDAP *ld, LDAPMessage *res, bool version_line) {
    bool first = true;
    for (LDAPMessage *e = zyl_ldap_first_entry(ld, res); e != nullptr; e = zyl_ldap_next_entry(ld, e)) {
        std::string out = first && version_line ? "version: 1\n\n" : "";
        first = false;
        out += entry_ldif(ld, e);
        // A short write, as on a full disk, ends the loop at once. Output still in the buffer can
        // fail later, which the fflush after the loop catches.
        if (fwrite(out.data(), 1, out.size(), stdout) != out.size()) return false;
    }
    return fflush(stdout) == 0;
}

// Prints a finished search: its entries, then its code on standard error.
int finish_search(LDAP *ld, int rc, LDAPMessage *res, const ToolOptions &opt) {
    bool printed = true;
    if (res != nullptr) printed = print_entries(ld, res, opt.ldif_level < 3);
    if (!printed) {
        fprintf(stderr, "zylldap: cannot write to standard output\n");
        // A write failure becomes the code only when the search itself succeeded. If the search
        // ended with 32 and the write failed too, 32 is still what the caller sees.
        if (rc == LDAP_SUCCESS) rc = LDAP_LOCAL_ERROR;
    }
    report(rc);
    if (res != nullptr)
        print_result_diagnostics(ld, res);
    else
        print_thread_diagnostics(ld);
    // Freed last, because the entries and the diagnostics above are read from it. This function
    // takes over res, so callers must not use it afterwards.
    if (res != nullptr) zyl_ldap_msgfree(res);
    return rc;
}

// Arrays of LDAPMod for one record; they point into the record's strings,
// so the record must outlive them.
class ModList {
  public:
    explicit ModList(const std::vector<LdifMod> &mods) {
        // The outer vectors get their final size first, and each list of bervals is filled before
        // its addresses are taken. Growing one later could move its elements and leave ptrs_ or
        // list_ pointing at freed memory.
        mods_.resize(mods.size());
        vals_.resize(mods.size());
        ptrs_.resize(mods.size());
        for (size_t i = 0; i < mods.size(); ++i) {
            for (const std::string &v : mods[i].values)
                vals_[i].push_back(berval{(unsigned int)v.size(), const_cast<char *>(v.data())});
            // The library expects null-terminated arrays of pointers: two values give two
            // addresses followed by a null.
            for (berval &bv : vals_[i]) ptrs_[i].push_back(&bv);
            ptrs_[i].push_back(nullptr);
            // LDAP_MOD_BVALUES selects the counted mod_bvalues member, so values may contain zero
            // bytes. Without the flag they would be taken for C strings.
            mods_[i].mod_op = mods[i].op | LDAP_MOD_BVALUES;
            mods_[i].mod_type = const_cast<char *>(mods[i].type.c_str());
            // No values: a delete or replace of the whole attribute.
            mods_[i].mod_bvalues = mods[i].values.empty() ? nullptr : ptrs_[i].data();
        }
        for (LDAPMod &m : mods_) list_.push_back(&m);
        list_.push_back(nullptr);
    }
    // Valid only while this object lives. For a record without modifications the list holds just
    // the null terminator.
    LDAPMod **get() { return list_.data(); }

  private:
    std::vector<LDAPMod> mods_;
    std::vector<std::vector<berval>> vals_;
    std::vector<std::vector<berval *>> ptrs_;
    std::vector<LDAPMod *> list_;
};

// Prints what one change did, or why it failed.
void print_outcome(LDAP *ld, const char *what, const LdifRecord &rec, int rc,
                   const std::vector<std::string> &referrals = {}) {
    const char *dn = rec.dn.c_str();
    if (rc == LDAP_SUCCESS) {
        if (rec.change == LdifChange::Modrdn && rec.has_newsuperior)
            printf("modrdn \"%s\" to \"%s\" under \"%s\": done\n", dn, rec.newrdn.c_str(), rec.newsuperior.c_str());
        else if (rec.change == LdifChange::Modrdn)
            printf("modrdn \"%s\" to \"%s\": done\n", dn, rec.newrdn.c_str());
        else
            printf("%s \"%s\": done\n", what, dn);
        // Flushed after each change so that these lines keep their order among the messages on
        // standard error, and show up promptly when the output is a pipe.
        fflush(stdout);
    } else {
        fprintf(stderr, "zylldap: %s \"%s\" failed: %d %s\n", what, dn, rc, zyl_ldap_err2string(rc));
        print_thread_diagnostics(ld);
        for (const std::string &url : referrals) fprintf(stderr, "\treferral: %s\n", url.c_str());
    }
}

// Callback for delete_tree that wraps a DN and its result in a record to reuse print_outcome. True
// means go on: after a success, or after a failure when -c is set. keep_going must point at a bool
// that lives until the walk ends.
bool report_tree_delete(LDAP *ld, const std::string &dn, int rc, void *keep_going) {
    LdifRecord rec;
    rec.change = LdifChange::Delete;
    rec.dn = dn;
    print_outcome(ld, "delete", rec, rc);
    return rc == LDAP_SUCCESS || *static_cast<const bool *>(keep_going);
}

// What a change record does, for -n and -v.
std::string describe(const LdifRecord &rec, const ToolOptions &opt) {
    switch (rec.change) {
    // A record without a changetype is described as an add, in step with apply.
    case LdifChange::None:
    case LdifChange::Add: return "add \"" + rec.dn + "\"";
    case LdifChange::Modify: return "modify \"" + rec.dn + "\"";
    case LdifChange::Delete: return (opt.recursive ? "delete the subtree of \"" : "delete \"") + rec.dn + "\"";
    case LdifChange::Modrdn:
        return "modrdn \"" + rec.dn + "\" to \"" + rec.newrdn + "\"" +
               (rec.has_newsuperior ? " under \"" + rec.newsuperior + "\"" : "");
    default: return "change \"" + rec.dn + "\"";
    }
}

// Sends one change record (a subtree with delete -r); prints what was done
// or why it failed.  With -n it only says what it would send.
int apply(LDAP *ld, const ToolOptions &opt, const LdifRecord &rec) {
    const char *what;
    switch (rec.change) {
    // cmd_update lets a record without a changetype through only for the add command, so here it
    // can be sent as an add.
    case LdifChange::None:
    case LdifChange::Add: what = "add"; break;
    case LdifChange::Modify: what = "modify"; break;
    case LdifChange::Delete: what = "delete"; break;
    case LdifChange::Modrdn: what = "modrdn"; break;
    // An unknown kind is refused before anything is shown or sent.
    default: return LDAP_PARAM_ERROR;
    }
    if (opt.dry_run || opt.verbose) show_operation(opt, describe(rec, opt));
    // Has to stay above every use of ld, which is null in a dry run.
    if (opt.dry_run) return LDAP_SUCCESS;
    if (rec.change == LdifChange::Delete && opt.recursive) {
        // The callback takes a plain void pointer while opt is const, so it gets the address of a
        // local copy. Results are printed by the callback, which is why print_outcome is not
        // called on this path.
        bool keep_going = opt.keep_going;
        return delete_tree(ld, rec.dn, opt.controls, opt.timeout, report_tree_delete, &keep_going);
    }
    // The array points into rec.mods and must live until send_change returns. Deletes and modrdns
    // built from arguments have no modifications, so it is empty for them.
    ModList mods(rec.mods);
    std::vector<std::string> referrals;
    int rc = send_change(ld, rec, mods.get(), opt.controls, opt.timeout, &referrals);
    print_outcome(ld, what, rec, rc, referrals);
    return rc;
}

// Splits at the first '=', so "cn=a=b" gives the name "cn" and the value "a=b". "cn=" has an empty
// value, "cn" has none, and has_value tells the two apart. False means an empty name, as in "=x".
bool split_assignment(const char *arg, std::string *name, std::string *value, bool *has_value) {
    const char *eq = strchr(arg, '=');
    *has_value = eq != nullptr;
    name->assign(arg, eq ? (size_t)(eq - arg) : strlen(arg));
    value->assign(eq ? eq + 1 : "");
    return !name->empty();
}

}  // namespace

std::string entry_ldif(LDAP *ld, LDAPMessage *e) {
    char *dn = zyl_ldap_get_dn(ld, e);
    // A null DN gives an empty dn line, so the entry's attributes are still printed.
    std::string out = ldif_attr_line("dn", dn ? dn : "", dn ? strlen(dn) : 0);
    zyl_ldap_memfree(dn);
    BerElement *ber = nullptr;
    for (char *a = zyl_ldap_first_attribute(ld, e, &ber); a != nullptr; a = zyl_ldap_next_attribute(ld, e, ber)) {
        struct berval **vals = zyl_ldap_get_values_len(ld, e, a);
        if (vals == nullptr || vals[0] == nullptr) {
            out += ldif_attr_line(a, "", 0);  // attributes only
        } else {
            // The stated length is passed on instead of being measured, so a value containing zero
            // bytes is not cut short.
            for (struct berval **v = vals; *v != nullptr; ++v) out += ldif_attr_line(a, (*v)->bv_val, (*v)->bv_len);
        }
        zyl_ldap_value_free_len(vals);
        zyl_ldap_memfree(a);
    }
    zyl_ldap_ber_free(ber, 0);
    // An empty line ends an LDIF record, so entries can be written one after another.
    out += '\n';
    return out;
}

int open_handle(const ToolOptions &opt, const char *host, LDAP **ld) {
    // On failure s still holds whatever handle was created and unbinds it on return, and *ld keeps
    // its old value.
    Session s;
    int rc = s.open(opt, host);
    if (rc == 0) *ld = s.release();
    return rc;
}

bool records_from_args(Command cmd, const std::vector<char *> &args, bool deleteoldrdn, std::vector<LdifRecord> *out,
                       std::string *err) {
    // Emptied first and filled only once the arguments have passed, so it holds no records after a
    // failure.
    out->clear();
    if (args.empty()) {
        *err = "no DN given";
        return false;
    }
    LdifRecord rec;
    rec.dn = args[0];
    switch (cmd) {
    case Command::Add:
        rec.change = LdifChange::Add;
        if (args.size() < 2) {
            *err = "add needs at least one ATTR=VALUE";
            return false;
        }
        for (size_t i = 1; i < args.size(); ++i) {
            std::string name, value;
            bool has_value;
            // "ATTR=" passes with an empty value, while "ATTR" alone and "=VALUE" are refused.
            if (!split_assignment(args[i], &name, &value, &has_value) || !has_value) {
                *err = std::string("expected ATTR=VALUE, found \"") + args[i] + "\"";
                return false;
            }
            // Values of one attribute are gathered whatever the case of its name and wherever they
            // stand: "cn=a sn=c CN=b" gives cn with a and b, then sn with c. An add must not list
            // an attribute twice. The pointer is looked up anew for each argument because
            // push_back may move the elements.
            LdifMod *mod = nullptr;
            for (auto &m : rec.mods)
                if (strcasecmp(m.type.c_str(), name.c_str()) == 0) mod = &m;
            if (mod == nullptr) {
                rec.mods.push_back(LdifMod{LDAP_MOD_ADD, name, {}});
                mod = &rec.mods.back();
            }
            mod->values.push_back(value);
        }
        break;
    case Command::Modify:
        rec.change = LdifChange::Modify;
        if (args.size() < 2) {
            *err = "modify needs at least one change";
            return false;
        }
        for (size_t i = 1; i < args.size(); ++i) {
            const char *arg = args[i];
            // The first colon ends the operation name and later ones belong to the value:
            // "add:description=a:b" adds the value "a:b" to description.
            const char *colon = strchr(arg, ':');
            int op;
            if (colon == nullptr) {
                // -1 marks an unknown operation; it cannot clash with the LDAP_MOD_ constants,
                // which are not negative.
                op = -1;
            } else if (strncasecmp(arg, "add:", 4) == 0) {
                op = LDAP_MOD_ADD;
            } else if (strncasecmp(arg, "delete:", 7) == 0) {
                op = LDAP_MOD_DELETE;
            } else if (strncasecmp(arg, "replace:", 8) == 0) {
                op = LDAP_MOD_REPLACE;
            } else {
                op = -1;
            }
            std::string name, value;
            bool has_value = false;
            // Only add insists on a value. "replace:mail" and "delete:mail" act on the whole
            // attribute, which ModList expresses as a null value array.
            if (op < 0 || !split_assignment(colon + 1, &name, &value, &has_value) ||
                (op == LDAP_MOD_ADD && !has_value)) {
                *err = std::string("expected add:ATTR=VALUE, replace:ATTR[=VALUE] or delete:ATTR[=VALUE], found \"") +
                       arg + "\"";
                return false;
            }
            // Consecutive changes of one kind to one attribute form one modification.
            if (rec.mods.empty() || rec.mods.back().op != op ||
                strcasecmp(rec.mods.back().type.c_str(), name.c_str()) != 0)
                rec.mods.push_back(LdifMod{op, name, {}});
            // "add:mail=a add:mail=b delete:fax" becomes two modifications: mail with a and b,
            // then fax with no values. Only the last modification is compared, so the order of the
            // arguments is kept, and a server applies them in that order.
            if (has_value) rec.mods.back().values.push_back(value);
        }
        break;
    case Command::Delete:
        for (char *dn : args) {
            LdifRecord d;
            d.change = LdifChange::Delete;
            d.dn = dn;
            out->push_back(std::move(d));
        }
        // Delete makes one record per argument and so leaves here, past the single push of rec at
        // the end.
        return true;
    case Command::Modrdn:
        if (args.size() != 2) {
            *err = "modrdn needs DN and NEWRDN";
            return false;
        }
        rec.change = LdifChange::Modrdn;
        rec.newrdn = args[1];
        rec.deleteoldrdn = deleteoldrdn;
        break;
    default: *err = "not an update command"; return false;
    }
    out->push_back(std::move(rec));
    return true;
}

int cmd_url(const ToolOptions &opt, const char *url) {
    LDAPURLDesc *lud = nullptr;
    // Parsed only to reject a bad URL before connecting. The search call below takes the URL text
    // itself, so the descriptor can be freed at once.
    int parsed = zyl_ldap_url_parse(url, &lud);
    zyl_ldap_free_urldesc(lud);
    if (parsed != LDAP_SUCCESS) {
        const char *why = parsed == LDAP_URL_ERR_NOT_LDAP    ? "not an ldap:// or ldaps:// URL"
                          : parsed == LDAP_URL_ERR_BAD_SCOPE ? "bad scope (base, one or sub)"
                          : parsed == LDAP_INVALID_SYNTAX    ? "bad port (a number from 1 to 65535)"
                                                             : "not a valid LDAP URL";
        fprintf(stderr, "zylldap: \"%s\": %s\n", url, why);
        report(kExitUsage);
        return kExitUsage;
    }
    if (opt.dry_run || opt.verbose) show_operation(opt, std::string("search ") + url);
    if (opt.dry_run) return LDAP_SUCCESS;
    Session s;
    // Without -H the URL's own server is the handle's server.
    int rc = s.open(opt, opt.host ? opt.host : url);
    if (rc != 0) {
        report(rc);
        return rc;
    }
    // Without -T the timeout is -1 and tv holds no usable limit, so a null pointer is passed in
    // its place.
    struct timeval tv = {opt.timeout, 0};
    LDAPMessage *res = nullptr;
    rc = zyl_ldap_url_search_st(s.ld(), url, opt.attrsonly ? 1 : 0, opt.timeout > 0 ? &tv : nullptr, &res);
    // 0 means the search ran; its own result code is the thread's error.
    if (rc == LDAP_SUCCESS && res != nullptr) rc = zyl_ldap_get_errno(s.ld());
    return finish_search(s.ld(), rc, res, opt);
}

namespace {

// Reads all of delete's input from *in.  A DN list (one a line, as the peer
// tools take it) becomes delete records in *records and *in is closed and
// cleared; LDIF stays to be read from *in, reopened on *text.
bool read_delete_input(FILE **in, const char *source, std::string *text, std::vector<LdifRecord> *records) {
    char buf[8192];
    // A count of 0 means either the end or an error. ferror tells which, and has to be asked
    // before the stream is closed.
    for (size_t n; (n = fread(buf, 1, sizeof buf, *in)) > 0;) text->append(buf, n);
    const bool failed = ferror(*in) != 0;
    if (*in != stdin) fclose(*in);
    *in = nullptr;
    if (failed) {
        fprintf(stderr, "zylldap: cannot read %s\n", source);
        return false;
    }
    // fmemopen reads from the string's own buffer, so the text must outlive the stream and stay
    // unchanged; cmd_update keeps it in a variable of its own until the end.
    if (looks_like_ldif(*text)) {
        *in = fmemopen(text->data(), text->size(), "r");
        // fmemopen may refuse a size of 0, so no stream for an empty text is not an error: *in
        // stays null and there are no records to apply.
        if (*in == nullptr && !text->empty()) {
            fprintf(stderr, "zylldap: cannot read %s: %s\n", source, strerror(errno));
            return false;
        }
        return true;
    }
    for (const std::string &dn : dn_list(*text)) {
        LdifRecord rec;
        rec.change = LdifChange::Delete;
        rec.dn = dn;
        records->push_back(std::move(rec));
    }
    return true;
}

}  // namespace

int cmd_update(Command cmd, const ToolOptions &opt, const std::vector<char *> &args) {
    std::vector<LdifRecord> from_args;
    if (!args.empty()) {
        std::string err;
        // All arguments are checked before connecting, so a mistake in the last one means that
        // nothing has been sent.
        if (!records_from_args(cmd, args, opt.deleteoldrdn, &from_args, &err)) {
            fprintf(stderr, "zylldap: %s\n", err.c_str());
            report(kExitUsage);
            return kExitUsage;
        }
        // A successful modrdn leaves exactly one record, so index 0 exists. The option is not
        // applied to records read from LDIF.
        if (cmd == Command::Modrdn && opt.newsuperior != nullptr) {
            from_args[0].has_newsuperior = true;
            from_args[0].newsuperior = opt.newsuperior;
        }
    }
    // From here on a null stream means that the records are in from_args, which covers both
    // arguments and a DN list read for delete.
    FILE *in = nullptr;
    const char *source = opt.file ? opt.file : "standard input";
    std::string listed;  // delete's input, read whole to tell LDIF from a DN list
    if (args.empty()) {
        in = opt.file ? fopen(opt.file, "r") : stdin;
        struct stat st;
        // Opening a directory for reading can succeed and fail only at the first read, so it is
        // turned into an open failure here, with errno set for the message below.
        if (in != nullptr && in != stdin && fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
            fclose(in);
            in = nullptr;
            errno = EISDIR;
        }
        if (in == nullptr) {
            fprintf(stderr, "zylldap: cannot read %s: %s\n", opt.file, strerror(errno));
            report(kExitFile);
            return kExitFile;
        }
        if (cmd == Command::Delete && !read_delete_input(&in, source, &listed, &from_args)) {
            report(kExitFile);
            return kExitFile;
        }
    }
    Session s;
    // -n: the records are read and checked, nothing is sent.
    int rc = opt.dry_run ? LDAP_SUCCESS : s.open(opt, opt.host);
    // -e controls go with every change (after the bind, which must not carry them).
    if (rc == 0 && !opt.dry_run) rc = set_default_controls(s.ld(), opt.controls);
    if (rc != 0) {
        // This may be the file or the memory stream over listed. Standard input is left open.
        if (in != nullptr && in != stdin) fclose(in);
        report(rc);
        return rc;
    }
    int first_error = LDAP_SUCCESS;
    // Keeps the first error as the exit code and says whether to stop. With -c and the results 0,
    // 68, 32 every record is tried and 68 is returned; without -c the loop ends at 68.
    auto failed = [&](int code) {
        if (first_error == LDAP_SUCCESS) first_error = code;
        return !opt.keep_going;
    };
    if (in == nullptr) {
        for (const LdifRecord &rec : from_args) {
            rc = apply(s.ld(), opt, rec);
            if (rc != LDAP_SUCCESS && failed(rc)) break;
        }
    } else {
        LdifReader reader(in);
        LdifRecord rec;
        std::string err;
        for (;;) {
            // A positive result is a record, 0 is the end of the input, and a negative one is a
            // malformed record described in err.
            int got = reader.next(&rec, &err);
            if (got == 0) break;
            // What is sent depends on the record's own changetype and not on cmd. Only a record
            // without one depends on the command: add takes it as a new entry, the others treat it
            // as malformed.
            if (got > 0 && rec.change == LdifChange::None && cmd != Command::Add) {
                err = "line " + std::to_string(rec.line) + ": record has no \"changetype:\"";
                got = -1;
            }
            if (got < 0) {
                // Nothing of a malformed record has been sent.
                fprintf(stderr, "zylldap: %s: %s\n", source, err.c_str());
                if (failed(kExitLdif)) break;
                continue;
            }
            rc = apply(s.ld(), opt, rec);
            if (rc != LDAP_SUCCESS && failed(rc)) break;
        }
        if (in != stdin) fclose(in);
    }
    report(first_error);
    return first_error;
}

}  // namespace zylldap
