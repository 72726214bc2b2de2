/*
 * Turns the control arguments of the command line into option records, those into library
 * controls, and prints what the server answers. Parsing needs no handle: parse_control_option only
 * fills a ControlOptions. Once a handle exists, the build functions read that record and append to
 * a ControlList, which owns what it is given, also when a later step fails. set_default_controls
 * gathers the guard, -e and read-entry controls and installs them on the handle, while sort and
 * list view controls are built separately for a search. The same options later tell
 * print_response_controls which answers to look for.
 */
#include "request_controls.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "ber.h"
#include "ber_alloc.h"
#include "ldap_bind.h"
#include "ldap_control_catalogue.h"
#include "ldap_controls.h"
#include "ldap_entry.h"
#include "ldap_error.h"
#include "ldap_int.h"
#include "ldap_lock.h"
#include "ldap_parse.h"
#include "ldif_writer.h"

namespace zylldap {

namespace {

// "NAME=VALUE" after an optional "!": true when `arg` names `name`.
bool named(const char *arg, const char *name, const char **value) {
    // The "=" is looked at only after the n characters before it matched, so arg[n] is at most the
    // terminating NUL. "PR=5" names "pr" and yields "5"; a bare "pr" does not match.
    size_t n = strlen(name);
    if (strncasecmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *value = arg + n + 1;
    return true;
}

bool parse_page(const char *value, ControlOptions *out, std::string *err) {
    // strtol reports overflow through errno alone, hence the reset before the call. "100/noprompt"
    // gives 100 with `end` at the slash.
    char *end;
    errno = 0;
    long size = strtol(value, &end, 10);
    // Every page is fetched without asking, so "/noprompt" changes nothing.
    bool tail_ok = *end == '\0' || strcasecmp(end, "/noprompt") == 0;
    // An empty value passes the tail test, since *end is NUL, and is caught by end == value. The
    // INT_MAX limit matters where long is wider than int and keeps the cast below from changing
    // the number.
    if (errno != 0 || end == value || !tail_ok || size < 1 || size > INT_MAX) {
        *err = std::string("pr= needs a page size above 0 (pr=SIZE[/noprompt]), found \"") + value + "\"";
        return false;
    }
    out->page_size = (int)size;
    return true;
}

// A dotted-decimal object identifier.
bool is_oid(const std::string &s) {
    // With the ends checked here, the loop only has to refuse two dots in a row.
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // A dot must not follow a dot, and any other character must be a digit: "1.2.3" passes,
        // "1..3" and "1.a" do not.
        if (s[i] == '.' ? i > 0 && s[i - 1] == '.' : !(s[i] >= '0' && s[i] <= '9')) return false;
    }
    // A plain number such as "12" is no OID; at least one dot is needed.
    return s.find('.') != std::string::npos;
}

// OID, OID=VALUE or OID::BASE64 into *out; the peer tools' spellings
// OID=:VALUE and OID=::BASE64 are taken too.  False when `control` does not
// start with an OID (*err empty) or its value is malformed (*err set).
bool parse_generic(const char *control, bool critical, GenericControl *out, std::string *err) {
    // The OID is whatever precedes the first "=" or ":", or the whole text. "1.2.3=abc" splits
    // into "1.2.3" and a rest of "=abc" that keeps its separator for the tests below.
    size_t n = strcspn(control, "=:");
    out->oid.assign(control, n);
    if (!is_oid(out->oid)) return false;
    out->critical = critical;
    const char *rest = control + n;
    // No separator means a control without a value, and has_value stays false. "1.2.3=" differs:
    // it carries a value of length zero.
    if (*rest == '\0') return true;
    // Dropping the "=" reduces both spellings to the colon forms: "=:abc" becomes ":abc", read
    // literally, and "=::YWJj" becomes "::YWJj", decoded to "abc".
    if (strncmp(rest, "=:", 2) == 0) ++rest;  // "=:" and "=::"
    out->has_value = true;
    // The double colon has to be tested before the single separator, or base64 text would be
    // stored literally with a colon in front.
    if (strncmp(rest, "::", 2) == 0) {
        if (!base64_decode(rest + 2, &out->value)) {
            *err = std::string("the value of control ") + out->oid + " is not valid base64";
            return false;
        }
        return true;
    }
    if (*rest != '=' && *rest != ':') {
        *err = std::string("control ") + out->oid + " takes =VALUE or ::BASE64, found \"" + rest + "\"";
        return false;
    }
    out->value = rest + 1;
    return true;
}

// BEFORE/AFTER/OFFSET/COUNT or BEFORE/AFTER:VALUE.
bool parse_vlv(const char *value, ControlOptions *out, std::string *err) {
    // `p` is the shared cursor: number() moves it behind the digits it read and leaves it alone on
    // failure, and the chains below step over the separators.
    const char *p = value;
    auto number = [&p](int *n) {
        char *end;
        errno = 0;
        long v = strtol(p, &end, 10);
        if (errno != 0 || end == p || v < 0 || v > INT_MAX) return false;
        *n = static_cast<int>(v);
        p = end;
        return true;
    };
    // Each && stops the chain at the first mismatch, so `p` never moves past a character that was
    // not the expected one. "0/19/1/0" gives before 0, after 19, offset 1, count 0; "0/9:smith"
    // gives before 0, after 9 and the value "smith".
    bool ok = number(&out->vlv_before) && *p++ == '/' && number(&out->vlv_after);
    // Everything after the colon is the value as it stands, slashes included.
    if (ok && *p == ':') {
        out->vlv_by_value = true;
        out->vlv_value = p + 1;
    } else {
        // The closing NUL test refuses trailing text. An offset of 0 is refused because positions
        // count from 1; a count of 0 is accepted.
        ok = ok && *p++ == '/' && number(&out->vlv_offset) && *p++ == '/' && number(&out->vlv_count) && *p == '\0' &&
             out->vlv_offset > 0;
    }
    if (!ok) {
        *err = std::string("vlv= takes BEFORE/AFTER/OFFSET/COUNT (OFFSET from 1) or BEFORE/AFTER:VALUE, found \"") +
               value + "\"";
        return false;
    }
    out->have_vlv = true;
    return true;
}

// "preread" or "preread=ATTR,ATTR...".
bool parse_read(const char *control, const char *name, bool critical, ReadControl *out) {
    // The name must be followed by the end or by "=", so "prereadx" is not taken for "preread".
    // `out` is untouched when the name does not match, which lets the caller try one name after
    // the other.
    size_t n = strlen(name);
    if (strncasecmp(control, name, n) != 0 || (control[n] != '\0' && control[n] != '=')) return false;
    out->wanted = true;
    out->critical = critical;
    // A repeated option replaces the earlier attribute list instead of adding to it.
    out->attrs.clear();
    if (control[n] == '=') {
        std::string list(control + n + 1);
        // Empty names are dropped: "cn,,sn" yields cn and sn, and "preread=" selects the same as
        // "preread". With <= a trailing comma leads to one more round with an empty name, which
        // ends the loop.
        for (size_t pos = 0; pos <= list.size();) {
            size_t comma = list.find(',', pos);
            std::string one = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!one.empty()) out->attrs.push_back(one);
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    return true;
}

bool parse_sort(const char *arg, ControlOptions *out, std::string *err) {
    std::string keys(arg);
    size_t pos = 0;
    for (;;) {
        size_t slash = keys.find('/', pos);
        std::string one = keys.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        SortKeySpec key;
        if (!one.empty() && one[0] == '-') {
            key.reverse = true;
            one.erase(0, 1);
        }
        size_t colon = one.find(':');
        // Without a colon the count is npos and the whole text is the attribute.
        key.attr = one.substr(0, colon);
        if (colon != std::string::npos) key.rule = one.substr(colon + 1);
        // An empty key fails here too, so "sn/" and "sn//cn" are refused, as is "sn:" with its
        // missing rule.
        if (key.attr.empty() || (colon != std::string::npos && key.rule.empty())) {
            *err = std::string("-S takes [-]ATTR[:ORDERINGRULE] keys separated by \"/\", found \"") + arg + "\"";
            return false;
        }
        out->sort.push_back(std::move(key));
        if (slash == std::string::npos) return true;
        pos = slash + 1;
    }
}

// The control's criticality as the sort and paging builders take it.
char tf(bool critical) { return critical ? 'T' : 'F'; }

// Hands `rc` back unchanged, so callers can wrap a builder call or a return value in it; success
// prints nothing.
int built(int rc, const char *what) {
    if (rc != LDAP_SUCCESS)
        fprintf(stderr, "zylldap: cannot build the %s control: %d %s\n", what, rc, zyl_ldap_err2string(rc));
    return rc;
}

}  // namespace

// `err` must be empty on entry: after a failed parse_generic an empty text means "no OID at all"
// and selects the list of known names, while a filled one is the specific complaint to keep. The
// named forms are tried first and the OID form last.
bool parse_control_option(int opt, const char *arg, ControlOptions *out, std::string *err) {
    // -S leaves before the "!" is looked at, so a leading "!" is no criticality mark there.
    if (opt == 'S') return parse_sort(arg, out, err);
    bool critical = arg[0] == '!';
    const char *control = critical ? arg + 1 : arg;
    const char *value = nullptr;
    GenericControl generic;
    if (opt == 'E') {
        if (named(control, "pr", &value)) {
            out->page_critical = critical;
            return parse_page(value, out, err);
        }
        if (named(control, "sss", &value)) {
            // There is one sort control, so its criticality is shared: "sss=cn" turns off the
            // default of true even for keys that came from -S, and the last sss= decides.
            out->sort_critical = critical;
            return parse_sort(value, out, err);
        }
        if (named(control, "vlv", &value)) return parse_vlv(value, out, err);
        // Active Directory's search controls, by the peer tools' names.
        if (strcasecmp(control, "domainScope") == 0 || strcasecmp(control, "showDeleted") == 0) {
            out->search.push_back(GenericControl{
                strcasecmp(control, "domainScope") == 0 ? LDAP_CONTROL_DOMAIN_SCOPE : LDAP_CONTROL_SHOW_DELETED, false,
                "", critical});
            return true;
        }
        if (named(control, "extendedDn", &value)) {
            // Only one character is let through, which makes value[0] - '0' below exactly 0 or 1.
            if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
                *err = std::string("extendedDn= takes 0 (hexadecimal GUIDs) or 1 (standard form), found \"") + value +
                       "\"";
                return false;
            }
            // SEQUENCE { INTEGER flag }
            const char flagged[] = {0x30, 0x03, 0x02, 0x01, static_cast<char>(value[0] - '0')};
            // The length is given because the array has no terminating NUL and, for flag 0, ends
            // in a zero byte that belongs to the value. "extendedDn=1" yields the bytes 30 03 02
            // 01 01.
            out->search.push_back(
                GenericControl{LDAP_CONTROL_EXTENDED_DN, true, std::string(flagged, sizeof flagged), critical});
            return true;
        }
        if (parse_generic(control, critical, &generic, err)) {
            out->search.push_back(std::move(generic));
            return true;
        }
        if (err->empty())
            *err = std::string(
                       "-E knows pr=SIZE, sss=KEYS, vlv=..., domainScope, showDeleted, extendedDn=FLAG and "
                       "[!]OID[=VALUE|::BASE64], not \"") +
                   arg + "\"";
        return false;
    }
    // Kept as flags rather than as a generic entry, so that asking several times still builds a
    // single control.
    if (strcasecmp(control, "manageDSAit") == 0) {
        add_manage_dsait(out, critical);
        return true;
    }
    if (strcasecmp(control, "relax") == 0) {
        out->generic.push_back(GenericControl{LDAP_CONTROL_RELAX, false, "", critical});
        return true;
    }
    // Two records are needed: the generic entry sends the request, and the flag makes
    // print_response_controls look for the answer.
    if (strcasecmp(control, "ppolicy") == 0) {
        out->ppolicy = true;
        out->generic.push_back(GenericControl{LDAP_CONTROL_PWDPOLICY, false, "", critical});
        return true;
    }
    if (parse_read(control, "preread", critical, &out->preread) ||
        parse_read(control, "postread", critical, &out->postread))
        return true;
    // Assertion and proxied authorization are always sent critical: a
    // server that does not know them must refuse the operation rather than
    // run it unguarded or as the bound identity.  "!" is accepted as the
    // peer tools write it.
    if (named(control, "assert", &value)) {
        // The filter itself is not checked here; a bad one is reported by build_guard_controls,
        // once the library's builder has read it.
        if (*value == '\0') {
            *err = "assert= needs a filter";
            return false;
        }
        out->have_assertion = true;
        out->assertion = value;
        return true;
    }
    if (named(control, "proxy", &value) || named(control, "authzid", &value)) {
        // The prefix is only tested, not removed: proxy_dn keeps the whole "dn:DN" text that
        // build_guard_controls passes on.
        if (strncasecmp(value, "dn:", 3) != 0) {
            *err = std::string("proxy= takes dn:DN, found \"") + value + "\"";
            return false;
        }
        out->have_proxy = true;
        out->proxy_dn = value;
        return true;
    }
    if (parse_generic(control, critical, &generic, err)) {
        out->generic.push_back(std::move(generic));
        return true;
    }
    if (err->empty())
        *err = std::string(
                   "-e knows assert=, proxy=, ppolicy, relax, manageDSAit, preread=, postread= and "
                   "[!]OID[=VALUE|::BASE64], not \"") +
               arg + "\"";
    return false;
}

void add_manage_dsait(ControlOptions *out, bool critical) {
    out->manage_dsait = true;
    // Criticality only ever rises, so a later non-critical request does not weaken an earlier
    // critical one.
    out->manage_dsait_critical = out->manage_dsait_critical || critical;
}

LDAPControl *make_control(const char *oid, const char *value, size_t len, bool critical) {
    // Zeroed memory leaves bv_val null and bv_len 0 for a control without a value, and gives the
    // cleanup below null pointers instead of garbage after a failed allocation.
    auto *c = static_cast<LDAPControl *>(ldap_calloc(1, sizeof(LDAPControl)));
    if (c == nullptr) return nullptr;
    c->ldctl_oid = ldap_strdup(oid);
    c->ldctl_iscritical = critical ? 1 : 0;
    // The pointer decides, not the length: a non-null value of length 0 still gets a buffer, so an
    // empty value stays distinct from none.
    if (value != nullptr) {
        // Values are binary: copied whole, with a NUL after them.
        c->ldctl_value.bv_val = static_cast<char *>(ldap_malloc(len + 1));
        if (c->ldctl_value.bv_val != nullptr) {
            std::memcpy(c->ldctl_value.bv_val, value, len);
            c->ldctl_value.bv_val[len] = '\0';
        }
        c->ldctl_value.bv_len = static_cast<unsigned>(len);
    }
    // Both allocations are checked together here, and the half-built record is released as a
    // whole.
    if (c->ldctl_oid == nullptr || (value != nullptr && c->ldctl_value.bv_val == nullptr)) {
        ldap_control_free(c);
        return nullptr;
    }
    return c;
}

// The controls end with the list, so it must outlive each call that is given get().
ControlList::~ControlList() {
    for (LDAPControl *c : list_) ldap_control_free(c);
}

void ControlList::add(LDAPControl *ctrl) {
    // The last slot is always the null terminator: it takes the control and a new null goes behind
    // it. The vector may move when it grows, so a pointer from an earlier get() is stale after
    // this.
    list_.back() = ctrl;
    list_.push_back(nullptr);
}

int build_sort_control(LDAP *ld, const ControlOptions &opt, ControlList *out) {
    if (opt.sort.empty()) return LDAP_SUCCESS;
    // Sized once up front, because `ptrs` holds addresses of its elements and growth would move
    // them. The strings are borrowed from `opt`, which has to stay unchanged during the call.
    std::vector<LDAPSortKey> keys(opt.sort.size());
    std::vector<LDAPSortKey *> ptrs;
    for (size_t i = 0; i < opt.sort.size(); ++i) {
        keys[i].sk_attrtype = const_cast<char *>(opt.sort[i].attr.c_str());
        keys[i].sk_matchruleoid = opt.sort[i].rule.empty() ? nullptr : const_cast<char *>(opt.sort[i].rule.c_str());
        keys[i].sk_reverseorder = opt.sort[i].reverse ? 1 : 0;
        ptrs.push_back(&keys[i]);
    }
    ptrs.push_back(nullptr);
    LDAPControl *ctrl = nullptr;
    // -S is critical: entries in the server's own order are not what was
    // asked for; -E sss= is critical when written with "!".
    ldap_create_sort_control(ld, ptrs.data(), tf(opt.sort_critical), &ctrl);
    // The control pointer, not the builder's return value, tells whether it worked; the reason for
    // a failure is read from the handle.
    int rc = ctrl != nullptr ? LDAP_SUCCESS : ldap_get_thread_error_code(ld);
    // A missing control must not pass as success, or the search would run unsorted without a word.
    if (ctrl == nullptr && rc == LDAP_SUCCESS) rc = LDAP_LOCAL_ERROR;
    if (ctrl != nullptr) out->add(ctrl);
    return built(rc, "sort");
}

int build_guard_controls(LDAP *ld, const ControlOptions &opt, ControlList *out) {
    if (opt.have_assertion) {
        LDAPControl *ctrl = nullptr;
        int rc = ldap_create_assertion_control(ld, opt.assertion.c_str(), 1, &ctrl);
        // A malformed filter is the user's typing, so the message quotes it instead of going
        // through built().
        if (rc == LDAP_FILTER_ERROR) {
            fprintf(stderr, "zylldap: bad assertion filter \"%s\"\n", opt.assertion.c_str());
            return rc;
        }
        if (built(rc, "assertion") != LDAP_SUCCESS) return rc;
        out->add(ctrl);
    }
    if (opt.have_proxy) {
        LDAPControl *ctrl = nullptr;
        int rc = ldap_create_proxyauth_control(ld, opt.proxy_dn.c_str(), 1, &ctrl);
        if (built(rc, "proxied authorization") != LDAP_SUCCESS) return rc;
        out->add(ctrl);
    }
    // Comes last, so its code is the result once the earlier controls were built or not wanted.
    return build_manage_dsait(ld, opt, out);
}

int build_manage_dsait(LDAP *ld, const ControlOptions &opt, ControlList *out) {
    if (!opt.manage_dsait) return LDAP_SUCCESS;
    LDAPControl *ctrl = nullptr;
    int rc = ldap_create_novalue_control(ld, LDAP_CONTROL_MANAGE_DSAIT, opt.manage_dsait_critical ? 1 : 0, &ctrl);
    if (built(rc, "ManageDsaIT") != LDAP_SUCCESS) return rc;
    out->add(ctrl);
    return LDAP_SUCCESS;
}

namespace {

// Stops at the first failure; controls added before it remain in `out` and are freed with it.
int add_generic(const std::vector<GenericControl> &list, ControlList *out) {
    for (const GenericControl &g : list) {
        LDAPControl *c =
            make_control(g.oid.c_str(), g.has_value ? g.value.data() : nullptr, g.value.size(), g.critical);
        if (c == nullptr) return built(LDAP_NO_MEMORY, g.oid.c_str());
        out->add(c);
    }
    return LDAP_SUCCESS;
}

// The request value of pre-read and post-read: the attribute selection.
int add_read(const ReadControl &r, const char *oid, ControlList *out) {
    if (!r.wanted) return LDAP_SUCCESS;
    // A null-terminated array of borrowed strings, the form the "v" format takes.
    std::vector<char *> attrs;
    for (const std::string &a : r.attrs) attrs.push_back(const_cast<char *>(a.c_str()));
    attrs.push_back(nullptr);
    BerElement *ber = fber_alloc();
    struct berval *bv = nullptr;
    // Writes one SEQUENCE of octet strings: the single attribute "cn" becomes 30 04 04 02 63 6E,
    // and an empty selection 30 00. `bv` is filled only when each step before it worked.
    int rc = ber != nullptr && fber_printf_raw(ber, "{v}", attrs.data()) != -1 && fber_flatten(ber, &bv) == 0
                 ? LDAP_SUCCESS
                 : LDAP_ENCODING_ERROR;
    fber_free(ber);
    LDAPControl *c = nullptr;
    if (rc == LDAP_SUCCESS) {
        // make_control copies the bytes, so `bv` can be released below whatever the outcome.
        c = make_control(oid, bv->bv_val, bv->bv_len, r.critical);
        if (c == nullptr) rc = LDAP_NO_MEMORY;
    }
    ber_bvfree(bv);
    // This compares addresses, not text. It works because set_default_controls passes the named
    // constants themselves; a copy of the pre-read OID would be reported as post-read.
    if (rc != LDAP_SUCCESS) return built(rc, oid == LDAP_CONTROL_PRE_READ ? "pre-read" : "post-read");
    out->add(c);
    return LDAP_SUCCESS;
}

// The entry of a pre-read or post-read response, a SearchResultEntry, as
// LDIF; false when it cannot be read.
bool read_entry_ldif(const struct berval &value, std::string *out) {
    BerElement *ber = fber_init2(&value);
    if (ber == nullptr) return false;
    bool ok = false;
    char *outer = nullptr;
    char *dn = nullptr;
    std::uint32_t dnlen = 0;
    // 0x64 is the tag of a SearchResultEntry: application class 0x40, constructed 0x20, number 4.
    // The chain enters the entry, reads its DN and then enters the attribute list.
    if (fber_peek_tag(ber, nullptr) == 0x64 && fber_enter_element(ber, &outer) &&
        fber_get_stringa_raw(ber, &dn, &dnlen) != LBER_ERROR && fber_enter_element(ber, &outer)) {
        *out = ldif_attr_line("dn", dn, dnlen);
        ok = true;
        // Each round reads one attribute, a type followed by a set of values. On an error `out`
        // may hold part of the entry, so it counts only when true is returned.
        while (ok && fber_remaining(ber) > 0) {
            char *attr_end = nullptr;
            char *type = nullptr;
            std::uint32_t tlen = 0;
            struct berval **vals = nullptr;
            // `type` and `vals` start as null in each round, so the releases below see either null
            // or what this round was given.
            ok = fber_enter_element(ber, &attr_end) && fber_get_stringa_raw(ber, &type, &tlen) != LBER_ERROR &&
                 fber_get_berval_set(ber, &vals) != LBER_ERROR;
            if (ok) {
                std::string name(type, tlen);
                // An attribute without values adds no line.
                for (struct berval **v = vals; v != nullptr && *v != nullptr; ++v)
                    *out += ldif_attr_line(name, (*v)->bv_val, (*v)->bv_len);
                // Puts back the end that fber_enter_element saved in attr_end, taking the reader
                // from this attribute back to the list. Without it fber_remaining would not see
                // the next attribute.
                ber->ber_end = attr_end;
            }
            free(type);
            ldap_value_free_len(vals);
        }
    }
    free(dn);
    fber_free(ber);
    return ok;
}

void print_read_entry(LDAPControl **ctrls, const char *oid, const char *what) {
    // A null array simply prints nothing, which covers an operation that brought no controls back.
    for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; ++c) {
        if (strcmp((*c)->ldctl_oid, oid) != 0) continue;
        std::string ldif;
        if (!read_entry_ldif((*c)->ldctl_value, &ldif)) {
            fprintf(stderr, "zylldap: the %s control's entry cannot be read\n", what);
            return;
        }
        // The marker lines start with "#", which LDIF readers skip as comments, so the output can
        // still be read as LDIF.
        printf("# ==> %s\n%s# <== %s\n", what, ldif.c_str(), what);
        fflush(stdout);
    }
}

}  // namespace

int build_search_controls(LDAP *ld, const ControlOptions &opt, ControlList *out) {
    if (opt.have_vlv) {
        // Only the presence of keys is checked. The sort control itself is not added here, so the
        // caller must also run build_sort_control for the same request.
        if (opt.sort.empty()) {
            fprintf(stderr, "zylldap: a virtual list view needs a sort order (-S or -E sss=)\n");
            return LDAP_PARAM_ERROR;
        }
        struct berval target = {static_cast<unsigned>(opt.vlv_value.size()), const_cast<char *>(opt.vlv_value.data())};
        LDAPVLVInfo info{};
        info.ldvlv_version = 1;
        info.ldvlv_before_count = opt.vlv_before;
        info.ldvlv_after_count = opt.vlv_after;
        info.ldvlv_offset = opt.vlv_offset;
        info.ldvlv_count = opt.vlv_count;
        // A null value selects positioning by offset and count; otherwise the target is the first
        // entry not below the given value in the sort order. `target` and `info` live only for
        // this call.
        info.ldvlv_attrvalue = opt.vlv_by_value ? &target : nullptr;
        LDAPControl *ctrl = nullptr;
        int rc = built(ldap_create_vlv_control(ld, &info, &ctrl), "virtual list view");
        if (rc != LDAP_SUCCESS) return rc;
        out->add(ctrl);
    }
    // The -e controls come first, then those of -E; the second list is skipped when the first
    // fails.
    int rc = add_generic(opt.generic, out);
    if (rc == LDAP_SUCCESS) rc = add_generic(opt.search, out);
    return rc;
}

void print_response_controls(LDAP *ld, LDAPControl **ctrls, const ControlOptions &opt) {
    if (opt.preread.wanted) print_read_entry(ctrls, LDAP_CONTROL_PRE_READ, "preread");
    if (opt.postread.wanted) print_read_entry(ctrls, LDAP_CONTROL_POST_READ, "postread");
    if (opt.ppolicy) {
        int error = 0, warning = 0, value = 0;
        // When the parser reports anything but 0, nothing is printed: a server may leave the
        // control out.
        if (ldap_parse_pwdpolicy_response(ctrls, &error, &warning, &value) == 0) {
            // Kind 1 counts seconds and any other non-zero kind is taken as grace logins: kind 1
            // with value 3600 prints "seconds before the password expires: 3600".
            if (warning != 0)
                fprintf(stderr, "zylldap: password policy: %s %d\n",
                        warning == 1 ? "seconds before the password expires:" : "grace logins left:", value);
            if (error != 0) fprintf(stderr, "zylldap: password policy: error %d\n", error);
        }
    }
    if (opt.have_vlv) {
        int target = 0, count = 0, code = 0;
        if (ldap_parse_vlv_control(ld, ctrls, &target, &count, nullptr, &code) == 0)
            fprintf(stderr, "zylldap: virtual list view: target position %d, list count %d, result %d %s\n", target,
                    count, code, zyl_ldap_err2string(code));
    }
}

int bind_with_ppolicy(LDAP *ld, const char *dn, const char *password, const ControlOptions &opt) {
    // Not critical, so a server that does not know the control can still accept the bind.
    LDAPControl *request = make_control(LDAP_CONTROL_PWDPOLICY, nullptr, 0, false);
    if (request == nullptr) return built(LDAP_NO_MEMORY, "password policy");
    ControlList list;
    // From here on the list owns `request`, and no return below has to free it.
    list.add(request);
    struct berval cred = {static_cast<unsigned>(password != nullptr ? strlen(password) : 0),
                          const_cast<char *>(password != nullptr ? password : "")};
    // An empty mechanism is a simple bind with the credentials as password.
    int rc = ldap_sasl_bind_s(ld, dn, "", &cred, list.get(), nullptr, nullptr);
    // The library keeps the bind response's controls on the connection.
    LDAPControl **ctrls = nullptr;
    // Without a connection there is nothing to copy and `ctrls` stays null. The copy is made under
    // the connection's mutex so that the printing below can run without holding it.
    if (LDAPConn *lc = ld->ld_defconn) {
        LDAP_GUARD(guard, &lc->lc_mutex);
        if (guard.ok() && ldap_copy_controls(&ctrls, lc->lc_ctrls) != 0) ctrls = nullptr;  // nothing to report
    }
    // Runs before the result is examined, since a refused bind is where a policy answer matters
    // most; it does not alter `rc`.
    print_response_controls(ld, ctrls, opt);
    ldap_controls_free(ctrls);
    return rc;
}

int set_default_controls(LDAP *ld, const ControlOptions &opt) {
    ControlList list;
    int rc = build_guard_controls(ld, opt, &list);
    // Each step runs only if the one before succeeded, so the first failing code is the one
    // returned. The -E controls are left out because they belong to searches.
    if (rc == LDAP_SUCCESS) rc = add_generic(opt.generic, &list);
    if (rc == LDAP_SUCCESS) rc = add_read(opt.preread, LDAP_CONTROL_PRE_READ, &list);
    if (rc == LDAP_SUCCESS) rc = add_read(opt.postread, LDAP_CONTROL_POST_READ, &list);
    // With nothing asked for, the handle's option is left as it is.
    if (rc != LDAP_SUCCESS || list.get() == nullptr) return rc;
    rc = zyl_ldap_set_option(ld, LDAP_OPT_SERVER_CONTROLS, list.get());
    if (rc != LDAP_SUCCESS)
        fprintf(stderr, "zylldap: cannot set the request controls: %d %s\n", rc, zyl_ldap_err2string(rc));
    return rc;
}

}  // namespace zylldap
