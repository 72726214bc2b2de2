// SASL binds served by plugins: every numbered parameter the recording
// plugin is given and the order of its calls, the GSSAPI extras, the
// fallback to the library's own request on 12, final plugin results, a
// plugin's exchange step, the PLAIN plugin's requests, refusals and masked
// dump, and the answer to a server's empty EXTERNAL challenge.
//
// The configuration file is read once per process, so each check runs in a
// fresh process with its own QUARNLDAP_CONF.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "ber_test_util.h"
#include "fake_server.h"
#include "ldap_bind.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_load.h"
#include "ldap_pblock.h"
#include "ldap_result.h"
#include "ldap_sasl_layer.h"
#include "ldap_search.h"
#include "record_plugin.h"
#include "record_state.h"
#include "trace_child.h"
#include "zyl8ldap_plugin.h"

namespace {

using ber_test::cons;  // a constructed element as this library's encoder writes it
using fake::ber_int;
using fake::octets;
using fake::tlv;

// Points QUARNLDAP_CONF at a new directory holding `text` as the file.
void write_conf(const std::string &text) {
    // mkdtemp overwrites the XXXXXX in place, so the template is copied into a writable buffer
    // with its own terminating NUL. If the directory can't be made, the function returns with
    // QUARNLDAP_CONF unchanged.
    std::string templ = ::testing::TempDir() + "zyl_bplug_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return;
    std::ofstream(std::string(buf.data()) + "/quarnldap.conf") << text;
    setenv("QUARNLDAP_CONF", buf.data(), 1);
}

const char kConf[] = "plugin sasl REC " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init rc=0 two\twords-not-this\n"
                     "plugin sasl GSSAPI " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init gssapi=5\n"
                     "plugin sasl REC-12 " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init rc=12\n"
                     "plugin sasl REC-49 " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init rc=49\n"
                     "plugin sasl REC-NULL " ZYL_RECORD_PLUGIN
                     " record_init_nullbind\n"
                     "plugin sasl REC-FAIL " ZYL_RECORD_PLUGIN
                     " record_init_fail\n"
                     "plugin sasl REC-MISSING /nonexistent/libnothing.so\n"
                     "plugin sasl REC-SEND " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init send\n"
                     "plugin sasl REC-LAYER " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init layer\n"
                     "plugin sasl REC-LAYER-49 " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init rc=49 layer\n"
                     "plugin sasl REC-LAYER-SEND " ZYL_RECORD_PLUGIN
                     " ldap_plugin_init layer send linger\n"
                     "plugin sasl PLAIN " ZYL_PLAIN_PLUGIN "\n";

// Collects failed checks of a child process.
struct Checks {
    // Failures are collected as text instead of ending the check, so one run reports every
    // mismatch it reaches. The text is the child's result, and an empty string means success.
    std::ostringstream out;
    template <class A, class B>
    void eq(const A &got, const B &want, const char *what) {
        // Both values are compared with == and printed with <<, which is why callers cast handles
        // and control lists to void pointers and wrap C strings in std::string. A bare char
        // pointer would be compared by address.
        if (!(got == want)) out << what << ": got " << got << ", want " << want << "\n";
    }
    void yes(bool ok, const char *what) {
        if (!ok) out << what << "\n";
    }
    // The child ends with _exit, before the leak checker would run: run it
    // here (a sanitized build only), after the handles are gone.
    std::string str() const {
#if defined(__SANITIZE_ADDRESS__)
        // The recoverable check returns nonzero on a leak and lets the process go on, so the leak
        // can be reported as text. Memory still reachable from a live Server on the stack doesn't
        // count as leaked.
        if (__lsan_do_recoverable_leak_check() != 0) return out.str() + "memory leaked\n";
#endif
        return out.str();
    }
};

// Builds the expected BindRequest: message id, then the 0x60 operation with version 3, the DN and
// the 0xA3 SASL choice. A null cred leaves the credentials element out, while an empty string adds
// a zero-length OCTET STRING (04 00). The two differ on the wire, and the EXTERNAL test depends on
// that.
std::string sasl_request(int id, const std::string &dn, const std::string &mech, const std::string *cred) {
    return cons(0x30, ber_int(id) +
                          cons(0x60, ber_int(3) + octets(dn) + cons(0xA3, octets(mech) + (cred ? octets(*cred) : ""))));
}

// Echoes the request's message id in a BindResponse (0x61) with a fixed code, since the client
// matches an answer to its request by that id.
fake::Responder answer(int code) {
    return [code](const std::string &req) {
        return std::vector<std::string>{fake::result(fake::pdu_msgid(req), 0x61, code)};
    };
}

// A fake server and a handle connected to its port. ld stays null when the server can't start. A
// test that unbinds the handle itself must set ld to null afterwards, or the destructor would
// unbind it a second time.
struct Server {
    fake::FakeServer srv;
    LDAP *ld = nullptr;
    explicit Server(int code = 0) {
        // The responder is installed before the server starts, so even the first request finds an
        // answer.
        srv.responder(answer(code));
        if (srv.start_tcp()) ld = ldap_init("127.0.0.1", srv.port());
    }
    ~Server() {
        // The handle goes first, while the server it talks to is still running.
        if (ld != nullptr) ldap_unbind(ld);
        srv.stop();
    }
};

// The berval borrows the string's bytes and copies nothing, so the string must outlive it and stay
// unmodified. The length comes from size(), so embedded NULs count as data.
berval bv(const std::string &s) { return berval{static_cast<unsigned>(s.size()), const_cast<char *>(s.data())}; }

// The hex and character columns of every dump data line, each joined
// across lines, so that a value split over groups or lines is still found.
void dump_columns(const std::string &trace, std::string *hex, std::string *chars) {
    for (const std::string &line : trace_child::split_lines(trace)) {
        // A data line is recognised by its frame after the tab: bars at 0, 5 and 41, 35 columns of
        // hex from 6, and 16 characters from 42, which with the closing column gives 59. Trace
        // lines of another shape are skipped.
        std::size_t at = line.find("\t|");
        if (at == std::string::npos) continue;
        std::string framed = line.substr(at + 1);
        if (framed.size() != 59 || framed[5] != '|' || framed[41] != '|') continue;
        // The column heading has the same frame as the data and would otherwise mix its own text
        // into both results.
        if (framed.compare(1, 4, "OSet") == 0) continue;
        // Blanks between hex groups are dropped, so a value that crosses a group boundary becomes
        // one run of digits. Search patterns therefore have to be written without blanks.
        for (char ch : framed.substr(6, 35))
            if (ch != ' ') *hex += ch;
        *chars += framed.substr(42, 16);
    }
}

}  // namespace

TEST(BindPlugin, EveryParameterAndTheCallOrder) {
    // The extra parentheses around the lambda keep the commas inside its body from being taken as
    // separators of macro arguments.
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        Checks c;
        Server s;
        LDAP *ld = s.ld;
        std::string secret = "s3cret";
        berval cred = bv(secret);
        LDAPControl ctrl = {const_cast<char *>("1.2.3"), {0, nullptr}, 0};
        // The same control sits in two separate arrays, so that comparing addresses can tell
        // whether parameters 205 and 206 were swapped.
        LDAPControl *sctrls[] = {&ctrl, nullptr};
        LDAPControl *cctrls[] = {&ctrl, nullptr};
        c.eq(ldap_sasl_bind_s(ld, "cn=someone", "REC", &cred, sctrls, cctrls, nullptr), 0, "bind result");
        zyl_record_state *st = record_state();
        // Loading the plugin for its first bind costs one init call, followed by the bind itself.
        c.eq(st->nevents, 2, "calls");
        c.eq(st->events[0], int{ZYL_RECORD_INIT}, "first call");
        c.eq(st->events[1], int{ZYL_RECORD_BIND}, "second call");
        // This is a reference into the shared record, which the next bind overwrites. The checks
        // through b therefore come before the second bind below.
        const zyl_record_call &b = st->last_bind;
        for (int id :
             {ZYL_P101, ZYL_P102, ZYL_P103, ZYL_P106, ZYL_P107, ZYL_P201, ZYL_P202, ZYL_P204, ZYL_P205, ZYL_P206})
            c.yes(b.present[id], ("parameter index " + std::to_string(id) + " missing").c_str());
        c.yes(!b.present[ZYL_P208] && !b.present[ZYL_P310], "GSSAPI values given to another mechanism");
        c.eq(b.ld, static_cast<void *>(ld), "106 handle");
        c.eq(std::string(b.type), std::string("sasl"), "101 type");
        c.eq(b.argc, intptr_t{2}, "103 count");
        c.eq(std::string(b.argv[0]) + "," + b.argv[1], std::string("rc=0,two"), "102 words");
        c.yes(b.argv_terminated, "102 not NULL-terminated");
        c.eq(std::string(b.dn), std::string("cn=someone"), "201 DN");
        c.eq(std::string(b.mechanism), std::string("REC"), "204 mechanism");
        // Compared by address: the plugin is handed the caller's own berval, and in the next two
        // checks the caller's own control arrays, not copies.
        c.eq(b.cred, static_cast<const void *>(&cred), "202 credentials");
        c.eq(b.sctrls, static_cast<void *>(sctrls), "206 server controls");
        c.eq(b.cctrls, static_cast<void *>(cctrls), "205 client controls");
        c.eq(std::string(b.hosts), std::string("127.0.0.1"), "107 host list");
        // The plugin returned 0, which settles the bind, so the library must not send a request of
        // its own as well.
        c.eq(s.srv.requests().size(), std::size_t{0}, "requests sent by the library");
        // The bind settings a referral rebind repeats, and the block kept on
        // the connection without its released words.
        c.eq(ld->ld_auth_method, LDAP_AUTH_METHOD_SASL, "stored method");
        c.eq(std::string(ld->ld_sasl_mech), std::string("REC"), "stored mechanism");
        void *v = nullptr;
        c.yes(ld->ld_defconn->lc_pblock != nullptr, "no lc_pblock");
        // Reading the words must succeed and give null. A pointer left here would refer to words
        // already released while the connection still holds the block.
        c.yes(ldap_pblock_get(ld->ld_defconn->lc_pblock, LDAP_PB_ARGV, &v) == 0 && v == nullptr,
              "words still in the kept block");
        // A second bind: no second initialisation.
        c.eq(ldap_sasl_bind_s(ld, nullptr, "REC", nullptr, nullptr, nullptr, nullptr), 0, "second bind");
        // Two calls from the first bind plus one bind call. A fourth event would mean that the
        // plugin was initialised again.
        c.eq(st->nevents, 3, "calls after the second bind");
        // A bind without credentials may leave parameter 202 out or give it as null, and both are
        // accepted. What must not happen is that the first bind's pointer shows up again.
        c.yes(!st->last_bind.present[ZYL_P202] || st->last_bind.cred == nullptr, "credentials on the second bind");
        // Releasing the handle releases the kept block (the leak check).
        ldap_unbind(s.ld);
        // Keeps the Server destructor from unbinding the released handle again. The unbind itself
        // has to come before c.str(), because the leak check runs in there.
        s.ld = nullptr;
        return c.str();
    }));
}

TEST(BindPlugin, GssapiInitialisesAgainAndGetsTheHandleValues) {
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        Checks c;
        Server s;
        LDAP *ld = s.ld;
        // Set before the bind, because the value is read from the handle and passed on as
        // parameter 208.
        ld->ld_gssapi_param = 7;
        c.eq(ldap_sasl_bind_s(ld, "cn=ignored", "GSSAPI", nullptr, nullptr, nullptr, nullptr), 0, "bind");
        zyl_record_state *st = record_state();
        // One event more than the first bind of REC: init, init again for this bind, then the
        // bind.
        c.eq(st->nevents, 3, "calls");
        c.eq(st->events[1], int{ZYL_RECORD_INIT}, "the bind initialises first");
        c.eq(st->events[2], int{ZYL_RECORD_BIND}, "then binds");
        c.yes(!st->last_init.present[ZYL_P106], "the bind's init block is filled only afterwards");
        const zyl_record_call &b = st->last_bind;
        // A DN was passed to the bind, yet the plugin must not see it under GSSAPI.
        c.yes(!b.present[ZYL_P201], "201 given for GSSAPI");
        c.eq(b.gssapi_param, intptr_t{7}, "208");
        // Parameter 310 is an output: the plugin gets the address of the handle's own field. The
        // word gssapi=5 in the configuration makes it store 5 there, which the next check reads
        // back from the handle.
        c.eq(static_cast<void *>(b.gssapi_result), static_cast<void *>(&ld->ld_gssapi_result), "310");
        c.eq(ld->ld_gssapi_result, 5, "value stored through 310");
        return c.str();
    }));
}

TEST(BindPlugin, ResultsFallbackAndFinalCodes) {
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        Checks c;
        // rc is both the return value and the code recorded for the thread. In rows with sent set,
        // the plugin has no say in the result: it is the fake server's 0.
        struct Row {
            const char *mech;
            int rc;
            bool sent;  // the library sent the request itself
        } rows[] = {
            {"REC-12", 0, true},    // the plugin declines
            {"REC-NULL", 0, true},  // no bind function
            {"rec-12", 0, true},    // case-sensitive: no plugin
            {"REC-49", 49, false},
            {"REC-FAIL", LDAP_PLUGIN_NOT_INITIALIZED, false},
            {"REC-MISSING", LDAP_PLUGIN_NOT_LOADED, false},
        };
        for (const Row &row : rows) {
            // A new server and handle for each row make the message id start at 1 and keep the
            // request count to this row alone.
            Server s;
            std::string cred = "x";
            berval b = bv(cred);
            int rc = ldap_sasl_bind_s(s.ld, nullptr, row.mech, &b, nullptr, nullptr, nullptr);
            c.eq(rc, row.rc, row.mech);
            c.eq(ldap_get_thread_error_code(s.ld), row.rc, row.mech);
            std::vector<std::string> reqs = s.srv.requests();
            c.eq(reqs.size(), std::size_t{row.sent ? 1u : 0u}, row.mech);
            // The fallback request must carry the mechanism and credentials as the caller gave
            // them, with the null DN written as an empty string.
            if (row.sent && !reqs.empty()) c.yes(reqs[0] == sasl_request(1, "", row.mech, &cred), row.mech);
        }
        // Asynchronous binds never go to the plugin.
        Server s;
        // The rows above have already added events in this process, so the count is compared with
        // its value here and not with zero. REC is used because its plugin would accept the bind
        // if it were asked.
        int before = record_state()->nevents;
        int msgid = -1;
        c.eq(ldap_sasl_bind_int(s.ld, nullptr, "REC", nullptr, nullptr, nullptr, nullptr, 1, &msgid), 0, "async");
        c.yes(msgid > 0, "async message id");
        c.eq(record_state()->nevents, before, "plugin calls in asynchronous mode");
        LDAPMessage *res = nullptr;
        c.yes(ldap_result(s.ld, msgid, LDAP_MSG_ALL, nullptr, &res) > 0, "async result");
        // The final argument 1 hands the message over to be freed, so res needs no release of its
        // own.
        c.eq(ldap_parse_sasl_bind_result_direct(s.ld, res, nullptr, 1), 0, "async parse");
        return c.str();
    }));
}

TEST(BindPlugin, PlainRequestsAndRefusals) {
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        Checks c;
        // The lengths are given explicitly because a string built from the literal alone would
        // stop at its first NUL. Here 5 + 1 + 5 + 1 + 7 bytes make 19, and without the
        // authorization identity 1 + 5 + 1 + 7 make 14.
        const std::string full("admin\0alice\0alicepw", 19);
        const std::string no_authz("\0alice\0alicepw", 14);
        const std::string long_id(256, 'a');
        // Credentials without a NUL are taken as the password and joined with the DN, so alice and
        // alicepw become "\0alice\0alicepw". Credentials with NULs must already be a whole
        // message, with exactly two separators and a nonempty identity and password. The last row
        // shows that an identity of 256 bytes is too long.
        struct Row {
            const char *name;
            const char *dn;
            std::string cred;
            bool null_cred;
            int rc;
            std::string sent;  // PLAIN message, "" when nothing is sent
        } rows[] = {
            {"password alone, DN as identity", "alice", "alicepw", false, 0, no_authz},
            {"whole message", nullptr, full, false, 0, full},
            {"whole message without authzid", nullptr, no_authz, false, 0, no_authz},
            {"no password", "alice", "", true, LDAP_PARAM_ERROR, ""},
            {"empty password", "alice", "", false, LDAP_PARAM_ERROR, ""},
            {"no identity", nullptr, "alicepw", false, LDAP_PARAM_ERROR, ""},
            {"empty identity", nullptr, std::string("\0\0pw", 4), false, LDAP_PARAM_ERROR, ""},
            {"one separator only", nullptr, std::string("alice\0pw", 8), false, LDAP_PARAM_ERROR, ""},
            {"extra NUL", nullptr, std::string("\0alice\0pw\0", 10), false, LDAP_PARAM_ERROR, ""},
            {"bad UTF-8", "al\xff", "pw", false, LDAP_PARAM_ERROR, ""},
            {"identity too long", long_id.c_str(), "pw", false, LDAP_PARAM_ERROR, ""},
        };
        for (const Row &row : rows) {
            Server s;
            // The copy only gives the DN storage. A null DN in the row is still passed as null
            // below, because a missing DN is a case of its own.
            std::string dn = row.dn != nullptr ? row.dn : "";
            berval b = bv(row.cred);
            int rc = ldap_sasl_bind_s(s.ld, row.dn != nullptr ? dn.c_str() : nullptr, "PLAIN",
                                      row.null_cred ? nullptr : &b, nullptr, nullptr, nullptr);
            c.eq(rc, row.rc, row.name);
            std::vector<std::string> reqs = s.srv.requests();
            if (row.sent.empty()) {
                c.eq(reqs.size(), std::size_t{0}, row.name);
            } else {
                c.eq(reqs.size(), std::size_t{1}, row.name);
                // The DN field on the wire is empty even when the caller gave one: the identity
                // travels inside the PLAIN message.
                if (!reqs.empty()) c.yes(reqs[0] == sasl_request(1, "", "PLAIN", &row.sent), row.name);
            }
        }
        // A code from the server has to come back through the plugin unchanged and not be mistaken
        // for a request to fall back.
        Server bad(49);
        std::string pw = "wrong";
        berval b = bv(pw);
        c.eq(ldap_sasl_bind_s(bad.ld, "alice", "PLAIN", &b, nullptr, nullptr, nullptr), 49, "server refusal");
        return c.str();
    }));
}

TEST(BindPlugin, PlainBindDumpHidesThePassword) {
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        std::string trace = trace_child::run_traced({{"LDAP_DEBUG", "-1"}}, [] {
            Server s;
            std::string pw = "Zq7pass";
            berval b = bv(pw);
            // The traced body has no return value to report a failure with, so a failed bind ends
            // the process.
            if (ldap_sasl_bind_s(s.ld, "alice", "PLAIN", &b, nullptr, nullptr, nullptr) != 0) std::abort();
        });
        // Finding no password proves something only if the bind was traced at all, so its presence
        // is checked first. The same holds for the hex search for PLAIN below, 504C41494E.
        if (trace.find("PLAIN") == std::string::npos) return "no trace of the bind";
        // Neither as text nor in the dump's hex or character columns.
        std::string hex, chars;
        dump_columns(trace, &hex, &chars);
        if (hex.find("50 4C 41 49 4E") == std::string::npos && hex.find("504C41494E") == std::string::npos)
            return "the dump of the request was not found";
        if (trace.find("Zq7pass") != std::string::npos) return "password in the trace text";
        // 5A7137706173 is the hex of Zq7pas, the first six bytes, so a password that lost its last
        // character is found too.
        if (hex.find("5A71377061737373") != std::string::npos || hex.find("5A7137706173") != std::string::npos)
            return "password in the dump's hex column";
        if (chars.find("Zq7pass") != std::string::npos) return "password in the dump's character column";
        return "";
    }));
}

// A plugin's exchange step goes through the library's request layer, and
// the response's controls become the bind-response controls.
TEST(BindPlugin, PluginStepKeepsTheResponseControls) {
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        Checks c;
        fake::FakeServer srv;
        srv.responder([](const std::string &req) {
            std::string ctrl = tlv(0x30, octets("1.2.840.1"));
            // The control list (0xA0) follows the BindResponse inside the outer SEQUENCE. Its
            // single control has an OID and nothing else.
            return std::vector<std::string>{tlv(0x30, ber_int(fake::pdu_msgid(req)) +
                                                          tlv(0x61, fake::ber_enum(0) + octets("") + octets("")) +
                                                          tlv(0xA0, ctrl))};
        });
        if (!srv.start_tcp()) return "no fake server";
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        std::string cred = "abc";
        berval b = bv(cred);
        c.eq(ldap_sasl_bind_s(ld, "cn=x", "REC-SEND", &b, nullptr, nullptr, nullptr), 0, "bind");
        std::vector<std::string> reqs = srv.requests();
        c.eq(reqs.size(), std::size_t{1}, "requests");
        // The plugin's step must produce the same bytes as the library's own request would,
        // including message id 1.
        if (!reqs.empty()) c.yes(reqs[0] == sasl_request(1, "cn=x", "REC-SEND", &cred), "request bytes");
        LDAPControl **ctrls = nullptr;
        // The list handed out belongs to the caller, hence the ldap_controls_free below.
        c.eq(ldap_get_bind_controls(ld, &ctrls), 0, "get controls");
        c.yes(ctrls != nullptr && ctrls[0] != nullptr && std::string(ctrls[0]->ldctl_oid) == "1.2.840.1",
              "bind-response control");
        ldap_controls_free(ctrls);
        ldap_unbind(ld);
        srv.stop();
        return c.str();
    }));
}

// EXTERNAL: the server's empty challenge to the request without
// credentials is answered with one request carrying empty credentials.
TEST(BindExternal, EmptyChallengeIsAnsweredOnce) {
    struct Row {
        const char *name;
        std::vector<int> codes;  // the server's answers in turn
        int rc;
        std::size_t requests;
    } rows[] = {
        {"challenge, then success", {14, 0}, 0, 2},
        {"success at once", {0}, 0, 1},
        {"challenge, then refusal", {14, 48}, 48, 2},
        {"challenge twice: no further request", {14, 14}, LDAP_SASL_BIND_IN_PROGRESS, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fake::FakeServer srv;
        // The responder lambda isn't mutable, so it could not erase from a vector captured by
        // value. Sharing the list through a pointer lets it use up one code per request.
        auto codes = std::make_shared<std::vector<int>>(row.codes);
        srv.responder([codes](const std::string &req) {
            // Once the list is used up the server answers 0. In the {14, 14} row a third request
            // would thus turn the result into success and be caught by the return code as well as
            // by the count.
            int code = codes->empty() ? 0 : codes->front();
            if (!codes->empty()) codes->erase(codes->begin());
            return std::vector<std::string>{fake::result(fake::pdu_msgid(req), 0x61, code)};
        });
        ASSERT_TRUE(srv.start_tcp());
        LDAP *ld = ldap_init("127.0.0.1", srv.port());
        EXPECT_EQ(ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr), row.rc);
        std::vector<std::string> reqs = srv.requests();
        ASSERT_EQ(reqs.size(), row.requests);
        EXPECT_EQ(reqs[0], sasl_request(1, "", "EXTERNAL", nullptr));
        const std::string empty;
        if (reqs.size() > 1) {
            // The second request has the next message id and differs from the first by the empty
            // credentials element.
            EXPECT_EQ(reqs[1], sasl_request(2, "", "EXTERNAL", &empty));
        }
        ldap_unbind(ld);
        srv.stop();
    }
}

// The server name a plugin is given: the connected host once the
// connection is open, else the first host-list entry without its port.
TEST(BindPlugin, ServerHostForPlugins) {
    const LDAPPluginFuncs *f = ldap_plugin_funcs();
    ASSERT_TRUE(LDAP_PLUGIN_HAS(f, lpf_server_host));
    struct Row {
        const char *hosts;
        const char *want;  // nullptr: refused
    } rows[] = {
        {"ds.example.com:1389 other", "ds.example.com"}, {" [::1]:389", "::1"}, {"plain", "plain"}, {"[::1", nullptr}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.hosts);
        LDAP *ld = ldap_init(row.hosts, 389);
        ASSERT_NE(ld, nullptr);
        char buf[64];
        int rc = f->lpf_server_host(ld, buf, sizeof buf);
        if (row.want == nullptr) {
            EXPECT_EQ(rc, LDAP_PARAM_ERROR);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(buf, row.want);
            EXPECT_EQ(f->lpf_server_host(ld, buf, std::strlen(row.want)), LDAP_PARAM_ERROR) << "no room for the NUL";
        }
        ldap_unbind(ld);
    }

    fake::FakeServer srv;
    srv.responder(
        [](const std::string &req) { return std::vector<std::string>{fake::result(fake::pdu_msgid(req), 0x61, 0)}; });
    ASSERT_TRUE(srv.start_tcp());
    // The first entry refuses (nothing listens on port 1): the second is
    // the server bound to.
    std::string hosts = "127.0.0.2:1 127.0.0.1:" + std::to_string(srv.port());
    LDAP *ld = ldap_init(hosts.c_str(), 389);
    ASSERT_NE(ld, nullptr);
    char buf[64];
    ASSERT_EQ(f->lpf_server_host(ld, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "127.0.0.2");
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    ASSERT_EQ(f->lpf_server_host(ld, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    ldap_unbind(ld);
}

TEST(BindPlugin, SecurityLayerOnlyAfterASuccessfulBind) {
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        Checks c;
        zyl_record_state *st = record_state();
        {
            Server s;
            c.eq(ldap_simple_bind_s(s.ld, nullptr, nullptr), 0, "connect");
            c.eq(ldap_sasl_bind_s(s.ld, nullptr, "REC-LAYER-49", nullptr, nullptr, nullptr, nullptr), 49, "failed");
            c.yes(!ldap_sasl_layer_present(&s.ld->ld_defconn->lc_sb), "a layer after a failed bind");
            c.eq(st->layer_released, 1, "released after the failed bind");
            c.eq(ldap_sasl_bind_s(s.ld, nullptr, "REC-LAYER", nullptr, nullptr, nullptr, nullptr), 0, "bound");
            c.yes(ldap_sasl_layer_present(&s.ld->ld_defconn->lc_sb), "no layer after a successful bind");
            c.eq(st->layer_released, 1, "released while installed");
            // A second layer replaces the first.
            c.eq(ldap_sasl_bind_s(s.ld, nullptr, "REC-LAYER", nullptr, nullptr, nullptr, nullptr), 0, "bound again");
            c.eq(st->layer_released, 2, "the replaced layer");
        }
        c.eq(st->layer_released, 3, "released with the connection");
        return c.str();
    }));
}

// Another thread's request made while the bind function finishes goes out
// after the layer is on, framed, never in clear between the server's
// BindResponse and the layer.
TEST(BindPlugin, RequestsWaitForTheSecurityLayer) {
    EXPECT_IN_FRESH_PROCESS(([]() -> std::string {
        write_conf(kConf);
        Checks c;
        Server s;
        c.eq(ldap_simple_bind_s(s.ld, nullptr, nullptr), 0, "connect");
        std::thread other([&] {
            usleep(150000);  // the bind is lingering in the plugin by now
            int msgid = -1;
            ldap_search_ext(s.ld, "dc=x", 0, "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, 0, &msgid);
        });
        c.eq(ldap_sasl_bind_s(s.ld, nullptr, "REC-LAYER-SEND", nullptr, nullptr, nullptr, nullptr), 0, "bound");
        other.join();
        c.yes(s.srv.wait_for_requests(3, 5000), "the search arrived");
        usleep(100000);
        std::vector<std::string> reqs = s.srv.requests();
        // The server reads the length prefix 00 00 00 NN as an empty element
        // and one whose NN octets of contents are the search.
        c.yes(reqs.size() == 4 && reqs[2] == std::string(2, '\0') && reqs[3].size() > 2 &&
                  fake::pdu_optag(reqs[3].substr(2)) == 0x63,
              "the search did not go out framed after the layer");
        return c.str();
    }));
}
