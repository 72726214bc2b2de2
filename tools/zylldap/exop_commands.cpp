// compare, whoami and passwd: operations the exported interface does not
// have, run through the library's internal operations on the handle the
// common options set up.  Each waits for its result, prints its result line
// and then the server's diagnostics (read through the result parser), and
// exits with the result code.
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <string>

#include "base64.h"
#include "ber.h"
#include "commands.h"
#include "diagnostics.h"
#include "ldap_compare.h"
#include "ldap_extended.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_result.h"
#include "request_controls.h"

namespace zylldap {

namespace {

constexpr char kWhoAmI[] = "1.3.6.1.4.1.4203.1.11.3";
constexpr char kPasswordModify[] = "1.3.6.1.4.1.4203.1.11.1";
// Password Modify fields: request userIdentity [0] and newPasswd [2]; the
// response's genPasswd [0].
constexpr int kPasswdUser = 0x80;
constexpr int kPasswdNew = 0x82;
constexpr unsigned kPasswdGenerated = 0x80;

// The server's matched DN and message of a result, printed after the
// "result:" line.
struct ServerInfo {
    std::string matched, text;
    void print() const { print_server_info(matched.c_str(), text.c_str()); }
};

// Prints the command's result line and then what the server said.
int finish(int rc, const ServerInfo &info) {
    report(rc);
    info.print();
    return rc;
}

// Waits for the result of `msgid` (within the client time-out, if any) and
// reads its code and the server's diagnostics into *info.  *res keeps the
// chain for the caller (ldap_msgfree) when the result arrived.
int collect(LDAP *ld, const ToolOptions &opt, int msgid, LDAPMessage **res, ServerInfo *info) {
    *res = nullptr;
    struct timeval tv = {opt.timeout, 0};
    int type = ldap_result(ld, msgid, LDAP_MSG_ALL, opt.timeout > 0 ? &tv : nullptr, res);
    if (type <= 0 || *res == nullptr) {
        int rc = zyl_ldap_get_errno(ld);
        return rc != LDAP_SUCCESS ? rc : LDAP_LOCAL_ERROR;
    }
    int code = LDAP_DECODING_ERROR;
    char *matched = nullptr;
    char *text = nullptr;
    int rc = ldap_parse_result(ld, *res, &code, &matched, &text, nullptr, nullptr, 0);
    if (rc != 0) code = rc;
    if (matched != nullptr) info->matched = matched;
    if (text != nullptr) info->text = text;
    free(matched);
    free(text);
    return code;
}

// Runs one extended operation; on success *data is the response value
// (ber_bvfree; NULL when the server sent none).
int extended(LDAP *ld, const ToolOptions &opt, const char *oid, const struct berval *value, struct berval **data,
             ServerInfo *info) {
    *data = nullptr;
    int msgid = -1;
    int rc = ldap_extended_operation(ld, oid, value, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage *res = nullptr;
    rc = collect(ld, opt, msgid, &res, info);
    if (res == nullptr) return rc;
    if (rc == LDAP_SUCCESS && res->lm_msgtype == LDAP_RES_EXTENDED) {
        rc = ldap_parse_extended_result_direct(ld, res, nullptr, data, 1, nullptr);
    } else {
        ldap_msgfree(res);
    }
    return rc;
}

// The Password Modify request value; NULL when it cannot be encoded.
struct berval *passwd_request(const char *dn, const ToolOptions &opt) {
    BerElement *ber = fber_alloc();
    if (ber == nullptr) return nullptr;
    struct berval *bv = nullptr;
    bool ok = fber_printf(ber, "{") != -1 && (dn == nullptr || fber_printf(ber, "ts", kPasswdUser, dn) != -1) &&
              (!opt.have_new_password || fber_printf(ber, "to", kPasswdNew, opt.new_password.data(),
                                                     static_cast<unsigned>(opt.new_password.size())) != -1) &&
              fber_printf(ber, "}") != -1 && fber_flatten(ber, &bv) != -1;
    fber_free(ber);
    return ok ? bv : nullptr;
}

// One BER header at p[0..n): tag, content length and header size.
bool read_header(const unsigned char *p, size_t n, unsigned *tag, size_t *len, size_t *hdr) {
    if (n < 2) return false;
    *tag = p[0];
    if ((p[1] & 0x80) == 0) {
        *len = p[1];
        *hdr = 2;
    } else {
        size_t k = p[1] & 0x7F;
        if (k == 0 || k > 4 || n < 2 + k) return false;
        *len = 0;
        for (size_t i = 0; i < k; ++i) *len = (*len << 8) | p[2 + i];
        *hdr = 2 + k;
    }
    return *len <= n - *hdr;
}

// The password the server chose, from a Password Modify response value
// SEQUENCE { genPasswd [0] }.  Read by hand rather than with the decoder,
// whose trace would show the password.
bool generated_password(const struct berval *data, std::string *out) {
    const auto *p = reinterpret_cast<const unsigned char *>(data->bv_val);
    unsigned tag = 0;
    size_t len = 0, hdr = 0;
    if (p == nullptr || !read_header(p, data->bv_len, &tag, &len, &hdr) || tag != 0x30) return false;
    p += hdr;
    size_t seq_len = len;
    if (!read_header(p, seq_len, &tag, &len, &hdr) || tag != kPasswdGenerated) return false;
    out->assign(reinterpret_cast<const char *>(p + hdr), len);
    return true;
}

}  // namespace

bool parse_assertion(const char *assertion, std::string *attr, std::string *value, std::string *err) {
    const char *colon = strchr(assertion, ':');
    if (colon == nullptr || colon == assertion) {
        *err = std::string("expected ATTR:VALUE or ATTR::BASE64, found \"") + assertion + "\"";
        return false;
    }
    attr->assign(assertion, static_cast<size_t>(colon - assertion));
    if (colon[1] == ':') {
        if (!base64_decode(colon + 2, value)) {
            *err = "the value after \"" + *attr + "::\" is not valid base64";
            return false;
        }
    } else {
        value->assign(colon + 1);
    }
    return true;
}

int cmd_compare(const ToolOptions &opt, const char *dn, const char *assertion) {
    std::string attr, value, err;
    if (!parse_assertion(assertion, &attr, &value, &err)) {
        fprintf(stderr, "zylldap: %s\n", err.c_str());
        report(LDAP_PARAM_ERROR);
        return LDAP_PARAM_ERROR;
    }
    if (opt.dry_run || opt.verbose) show_operation(opt, std::string("compare \"") + dn + "\" " + attr);
    if (opt.dry_run) return LDAP_SUCCESS;
    Handle h;
    ServerInfo info;
    ControlList ctrls;
    int rc = open_handle(opt, opt.host, &h.ld);
    if (rc == LDAP_SUCCESS) rc = build_guard_controls(h.ld, opt.controls, &ctrls);
    if (rc == LDAP_SUCCESS) {
        const struct berval bv = {static_cast<unsigned>(value.size()), value.data()};
        int msgid = -1;
        rc = ldap_compare_ext(h.ld, dn, attr.c_str(), &bv, ctrls.get(), nullptr, &msgid);
        if (rc == LDAP_SUCCESS) {
            LDAPMessage *res = nullptr;
            rc = collect(h.ld, opt, msgid, &res, &info);
            if (res != nullptr) ldap_msgfree(res);
        }
        if (rc == LDAP_COMPARE_TRUE || rc == LDAP_COMPARE_FALSE) {
            fputs(rc == LDAP_COMPARE_TRUE ? "TRUE\n" : "FALSE\n", stdout);
            fflush(stdout);
        }
    }
    return finish(rc, info);
}

int cmd_whoami(const ToolOptions &opt) {
    if (opt.dry_run || opt.verbose) show_operation(opt, "ask who am I");
    if (opt.dry_run) return LDAP_SUCCESS;
    Handle h;
    ServerInfo info;
    int rc = open_handle(opt, opt.host, &h.ld);
    if (rc == LDAP_SUCCESS) {
        struct berval *data = nullptr;
        rc = extended(h.ld, opt, kWhoAmI, nullptr, &data, &info);
        if (rc == LDAP_SUCCESS) {
            if (data == nullptr || data->bv_len == 0)
                fputs("anonymous\n", stdout);
            else
                printf("%.*s\n", static_cast<int>(data->bv_len), data->bv_val);
            fflush(stdout);
        }
        ber_bvfree(data);
    }
    return finish(rc, info);
}

int cmd_passwd(const ToolOptions &opt, const char *dn) {
    if (opt.dry_run || opt.verbose)
        show_operation(opt, dn != nullptr ? std::string("change the password of \"") + dn + "\""
                                          : std::string("change the bound user's password"));
    if (opt.dry_run) return LDAP_SUCCESS;
    Handle h;
    ServerInfo info;
    int rc = open_handle(opt, opt.host, &h.ld);
    if (rc == LDAP_SUCCESS) {
        struct berval *value = passwd_request(dn, opt);
        struct berval *data = nullptr;
        rc = value == nullptr ? LDAP_ENCODING_ERROR : extended(h.ld, opt, kPasswordModify, value, &data, &info);
        if (value != nullptr) {
            explicit_bzero(value->bv_val, value->bv_len);
            ber_bvfree(value);
        }
        std::string generated;
        if (rc == LDAP_SUCCESS && data != nullptr) {
            if (generated_password(data, &generated)) {
                // The user asked the server for a new password: show it.
                printf("New password: %s\n", generated.c_str());
                fflush(stdout);
                explicit_bzero(generated.data(), generated.size());
            } else if (!opt.have_new_password) {
                fprintf(stderr, "zylldap: the server's response holds no password\n");
                rc = LDAP_DECODING_ERROR;
            }
        }
        if (data != nullptr) {
            explicit_bzero(data->bv_val, data->bv_len);
            ber_bvfree(data);
        }
    }
    return finish(rc, info);
}

}  // namespace zylldap
