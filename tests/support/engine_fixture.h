// A handle talking to a scripted fake server, for tests of the request and
// response engine.  Requests are encoded here and sent through the message
// table, as the operations do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ber.h"
#include "fake_server.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_table.h"
#include "ldap_tags.h"

namespace enginetest {

inline constexpr int kSearchRequest = LDAP_REQ_SEARCH;

inline int encode_small_request(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const std::pair<int, const char *> *>(ctx);
    return fber_printf(ber, "{it{s}", msgid, a->first, a->second) == -1 ? -1 : 0;
}

// Encodes a small request carrying `dn` under a new id and sends it through
// the request layer, as the operations do.  Returns the id, or -1 (with the
// failing code in *rc when given).
inline int send_request(LDAP *ld, const std::string &dn = "o=test", int *rc = nullptr, int optag = kSearchRequest) {
    const std::pair<int, const char *> args{optag, dn.c_str()};
    int id = -1;
    int r = ldap_send_request(ld, ld->ld_defconn, optag, encode_small_request, &args, nullptr, nullptr, &id,
                              "send_request: no connection\n");
    if (rc != nullptr) *rc = r;
    return r == 0 ? id : -1;
}

// The bytes send_request puts on the wire for `id` and `dn`.
inline std::string request_bytes(int id, const std::string &dn, int optag = kSearchRequest) {
    BerElement *ber = fber_alloc();
    fber_printf(ber, "{it{s}}", id, optag, dn.c_str());
    std::string out(ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));
    fber_free(ber);
    return out;
}

// DN of a search entry (the message's element is left where it was).
inline std::string entry_dn(LDAPMessage *msg) {
    BerElement copy = *msg->lm_ber;
    char *dn = nullptr;
    std::string out = "<undecodable>";
    if (fber_scanf(&copy, "{a", &dn) != LBER_ERROR && dn != nullptr) out = dn;
    std::free(dn);
    return out;
}

// Result code and error text of a final response.
inline int result_code(LDAPMessage *msg, std::string *text = nullptr) {
    BerElement copy = *msg->lm_ber;
    int code = -1;
    char *matched = nullptr, *err = nullptr;
    if (fber_scanf(&copy, "{iaa", &code, &matched, &err) == LBER_ERROR) code = -1;
    if (text != nullptr) *text = err != nullptr ? err : "";
    std::free(matched);
    std::free(err);
    return code;
}

inline int thread_error(LDAP *ld, std::string *text = nullptr) {
    char *matched = nullptr, *err = nullptr;
    int code = ldap_get_thread_error(ld, &matched, &err);
    if (text != nullptr) *text = err != nullptr ? err : "";
    std::free(matched);
    std::free(err);
    return code;
}

inline timeval ms_tv(long ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class EngineFixture : public ::testing::Test {
  protected:
    void TearDown() override { close_all(); }

    void close_all() {
        if (ld_ != nullptr) ldap_unbind(ld_);
        ld_ = nullptr;
        if (srv_) srv_->stop();
    }

    // A fresh fake server with `steps` (and `responder`), then a handle for
    // it; whatever an earlier start() set up is closed first.
    void start(std::vector<fake::Step> steps, fake::Responder responder = {}, bool unix_socket = false) {
        close_all();
        srv_ = std::make_unique<fake::FakeServer>();
        srv_->script(std::move(steps));
        if (responder) srv_->responder(std::move(responder));
        ASSERT_TRUE(unix_socket ? srv_->start_unix() : srv_->start_tcp());
        ld_ = unix_socket ? ldap_init(srv_->unix_path().c_str(), 0) : ldap_init("127.0.0.1", srv_->port());
        ASSERT_NE(ld_, nullptr);
    }

    LDAPConn *conn() { return ld_->ld_defconn; }
    LDAPMsgTable *table() { return ld_->ld_defconn->lc_table; }
    LDAPMsgRow *row(int id) { return ldap_msg_table_row(table(), id); }
    bool dead() { return __atomic_load_n(&conn()->lc_dead, __ATOMIC_ACQUIRE) != 0; }
    unsigned free_rows() { return table()->mt_free_rows; }

    // The last request the fake server read ("" before any).
    std::string last_request() {
        auto reqs = srv_->requests();
        return reqs.empty() ? std::string() : reqs.back();
    }
    // The matched DN of the handle's thread error ("" when none).
    std::string matched_dn() {
        char *m = nullptr, *t = nullptr;
        ldap_get_thread_error(ld_, &m, &t);
        std::string out = m != nullptr ? m : "";
        std::free(m);
        std::free(t);
        return out;
    }

    std::unique_ptr<fake::FakeServer> srv_;
    LDAP *ld_ = nullptr;
};

}  // namespace enginetest
