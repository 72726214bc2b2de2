// zylldap search: sends the search through the library's internal
// asynchronous search and prints each response as it arrives, one message
// at a time (ldap_result for a single message, ldap_msgfree after it), so a
// search of any size runs in constant memory.  With -E pr= the pages are
// requested one after the other until the server's cookie is empty.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ber.h"
#include "commands.h"
#include "diagnostics.h"
#include "ldap_abandon.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_dn.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "ldap_search.h"
#include "referrals.h"
#include "request_controls.h"

namespace zylldap {

namespace {

using Clock = std::chrono::steady_clock;

// What the final response of one search said.
struct Final {
    bool got = false;  // a final response was read
    int code = LDAP_LOCAL_ERROR;
    std::string matched, text;
    std::vector<std::string> referrals;  // of a referral result (not chased)
    LDAPControl **ctrls = nullptr;
    Final() = default;
    Final(const Final &) = delete;
    Final &operator=(const Final &) = delete;
    ~Final() { ldap_controls_free(ctrls); }
};

// "alice, people, example.com" for uid=alice,ou=people,dc=example,dc=com:
// the comment line before an entry in the commented form (-L).
std::string friendly_name(const char *dn) {
    std::string out;
    char **rdns = ldap_explode_dn(dn, 0);
    bool after_dc = false;
    for (char **r = rdns; r != nullptr && *r != nullptr; ++r) {
        const char *eq = strchr(*r, '=');
        const char *value = eq != nullptr ? eq + 1 : *r;
        const bool dc = eq != nullptr && eq - *r == 2 && strncasecmp(*r, "dc", 2) == 0;
        out += dc && after_dc ? "." : out.empty() ? "" : ", ";
        out += value;
        after_dc = dc;
    }
    ldap_value_free(rdns);
    return out;
}

// Writes the search's output in the form -L asks for: with comments (-L),
// without (-LL, the default), or without the version line too (-LLL).
class Printer {
  public:
    Printer(const ToolOptions &opt, const char *filter, const std::vector<char *> &attrs)
        : comments_(opt.ldif_level == 1), version_(opt.ldif_level < 3) {
        if (!comments_) return;
        static const char *const scopes[] = {"base", "one", "sub", "children"};
        std::string head = "#\n# LDAPv3\n# base <" + std::string(opt.base) + "> with scope " +
                           (opt.scope >= 0 && opt.scope <= 3 ? scopes[opt.scope] : "?") + "\n# filter: " + filter +
                           "\n# requesting:";
        for (char *a : attrs)
            if (a != nullptr) head += std::string(" ") + a;
        head += attrs.size() > 1 ? " \n#\n\n" : " ALL\n#\n\n";
        write(head);
    }
    bool entry(LDAP *ld, LDAPMessage *msg) {
        ++entries_;
        std::string text;
        if (comments_) {
            char *dn = zyl_ldap_get_dn(ld, msg);
            text = "# " + friendly_name(dn != nullptr ? dn : "") + "\n";
            zyl_ldap_memfree(dn);
        }
        return write(text + entry_ldif(ld, msg));
    }
    bool reference(const std::string &text) {
        ++references_;
        return write(text);
    }
    void result() { ++responses_; }
    // The closing comments, after the last final result (one per page).
    void trailer() {
        if (!comments_ || responses_ == 0) return;
        std::string tail =
            "# search result\n\n# numResponses: " + std::to_string(entries_ + references_ + responses_) + "\n";
        if (entries_ > 0) tail += "# numEntries: " + std::to_string(entries_) + "\n";
        if (references_ > 0) tail += "# numReferences: " + std::to_string(references_) + "\n";
        write(tail);
    }
    bool finish() { return ok_ && fflush(stdout) == 0; }

  private:
    // Writes `text`, after the version line when it is the first output.
    bool write(const std::string &text) {
        if (!ok_) return false;
        if (first_) {
            first_ = false;
            if (version_) ok_ = fputs("version: 1\n\n", stdout) >= 0;
        }
        ok_ = ok_ && fwrite(text.data(), 1, text.size(), stdout) == text.size();
        return ok_;
    }
    const bool comments_, version_;
    bool first_ = true;
    bool ok_ = true;
    long entries_ = 0, references_ = 0, responses_ = 0;
};

// A continuation reference as the peer tools print it when they do not
// follow it: one comment line per URL.
std::string reference_text(LDAPMessage *msg) {
    BerElement copy = *msg->lm_ber;
    char **refs = nullptr;
    if (fber_scanf(&copy, "{v}", &refs) == LBER_ERROR) return "# unreadable search reference\n\n";
    std::string out = reference_comments(refs);
    ldap_value_free(refs);
    return out + "\n";
}

void read_final(LDAP *ld, LDAPMessage *msg, Final *fin) {
    char *matched = nullptr, *text = nullptr;
    char **refs = nullptr;
    int code = LDAP_DECODING_ERROR;
    int rc = ldap_parse_result(ld, msg, &code, &matched, &text, &refs, &fin->ctrls, 0);
    for (char **r = refs; r != nullptr && *r != nullptr; ++r) fin->referrals.push_back(*r);
    ldap_value_free(refs);
    fin->got = true;
    fin->code = rc == 0 ? code : LDAP_DECODING_ERROR;
    if (matched != nullptr) fin->matched = matched;
    if (text != nullptr) fin->text = text;
    free(matched);
    free(text);
}

// Prints the responses of `msgid` until its final one.  Returns 0 with
// *fin filled, or the local failure (time-out, connection, output).
int stream(LDAP *ld, int msgid, const ToolOptions &opt, Clock::time_point deadline, Printer *out, Final *fin) {
    for (;;) {
        struct timeval left = {0, 0};
        if (opt.timeout > 0) {
            auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (us > 0) left = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        }
        LDAPMessage *msg = nullptr;
        int type = ldap_result(ld, msgid, LDAP_MSG_ONE, opt.timeout > 0 ? &left : nullptr, &msg);
        if (type <= 0 || msg == nullptr) {
            int rc = type == 0 ? LDAP_TIMEOUT : ldap_get_thread_error_code(ld);
            ldap_abandon(ld, msgid);
            return rc != LDAP_SUCCESS ? rc : LDAP_LOCAL_ERROR;
        }
        bool written = true;
        bool done = false;
        switch (type) {
        case LDAP_RES_SEARCH_ENTRY: written = out->entry(ld, msg); break;
        case LDAP_RES_SEARCH_REFERENCE: written = out->reference(reference_text(msg)); break;
        case LDAP_RES_SEARCH_RESULT:
            read_final(ld, msg, fin);
            out->result();
            done = true;
            break;
        default: break;  // intermediate responses carry nothing to print
        }
        ldap_msgfree(msg);
        if (!written) {
            ldap_abandon(ld, msgid);
            fprintf(stderr, "zylldap: cannot write to standard output\n");
            return LDAP_LOCAL_ERROR;
        }
        if (done) return LDAP_SUCCESS;
    }
}

// Warns when the server ran a search but did not sort it.
void check_sort(LDAP *ld, const Final &fin) {
    int result = 0;
    char *attr = nullptr;
    if (ldap_parse_sort_control(ld, fin.ctrls, &result, &attr) == 0 && result != 0)
        fprintf(stderr, "zylldap: the server did not sort the entries: %d %s%s%s\n", result,
                zyl_ldap_err2string(result), attr ? " for " : "", attr ? attr : "");
    ldap_memfree(attr);
}

}  // namespace

int cmd_search(const ToolOptions &opt, const std::vector<char *> &args) {
    const char *filter = args.empty() ? "(objectClass=*)" : args[0];
    std::vector<char *> attrs(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (opt.dry_run || opt.verbose) show_search(opt, filter, attrs);
    if (opt.dry_run) return LDAP_SUCCESS;
    attrs.push_back(nullptr);
    Handle h;
    int rc = open_handle(opt, opt.host, &h.ld);
    ControlList fixed;
    if (rc == 0) rc = build_sort_control(h.ld, opt.controls, &fixed);
    if (rc == 0) rc = build_guard_controls(h.ld, opt.controls, &fixed);
    if (rc == 0) rc = build_search_controls(h.ld, opt.controls, &fixed);
    if (rc != 0) {
        report(rc);
        return rc;
    }
    LDAP *ld = h.ld;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(opt.timeout > 0 ? opt.timeout : 0);
    Printer out(opt, filter, attrs);
    Final fin;
    struct berval *cookie = nullptr;
    for (;;) {
        // This page's controls: the fixed ones, then the paging control with
        // the cookie of the page before.
        std::vector<LDAPControl *> list;
        for (LDAPControl **c = fixed.get(); c != nullptr && *c != nullptr; ++c) list.push_back(*c);
        LDAPControl *page = nullptr;
        if (opt.controls.page_size > 0) {
            rc = ldap_create_page_control(ld, opt.controls.page_size, cookie, opt.controls.page_critical ? 'T' : 'F',
                                          &page);
            if (rc != 0) {
                fprintf(stderr, "zylldap: cannot build the paged results control: %d %s\n", rc,
                        zyl_ldap_err2string(rc));
                break;
            }
            list.push_back(page);
        }
        list.push_back(nullptr);
        int msgid = -1;
        rc = ldap_search_ext(ld, opt.base, opt.scope, filter, attrs.size() > 1 ? attrs.data() : nullptr,
                             opt.attrsonly ? 1 : 0, list.size() > 1 ? list.data() : nullptr, nullptr, nullptr,
                             opt.sizelimit > 0 ? opt.sizelimit : 0, &msgid);
        ldap_control_free(page);
        if (rc != 0) break;
        ldap_controls_free(fin.ctrls);
        fin.ctrls = nullptr;
        fin.got = false;
        fin.referrals.clear();
        rc = stream(ld, msgid, opt, deadline, &out, &fin);
        if (rc != 0) break;
        rc = fin.code;
        if (rc != 0 || opt.controls.page_size == 0) break;
        ber_bvfree(cookie);
        cookie = nullptr;
        // No paging response: the server ignored a non-critical request and
        // sent everything at once.
        if (ldap_parse_page_control(ld, fin.ctrls, nullptr, &cookie) != 0 || cookie == nullptr || cookie->bv_len == 0)
            break;
    }
    ber_bvfree(cookie);
    out.trailer();
    if (!out.finish() && rc == LDAP_SUCCESS) {
        fprintf(stderr, "zylldap: cannot write to standard output\n");
        rc = LDAP_LOCAL_ERROR;
    }
    const bool server_said = fin.got && rc == fin.code;
    if (server_said && !opt.controls.sort.empty()) check_sort(ld, fin);
    if (server_said) print_response_controls(ld, fin.ctrls, opt.controls);
    report(rc);
    if (server_said) {
        print_server_info(fin.matched.c_str(), fin.text.c_str());
        for (const std::string &url : fin.referrals) fprintf(stderr, "\treferral: %s\n", url.c_str());
    } else
        print_thread_diagnostics(ld);
    return rc;
}

}  // namespace zylldap
