// A minimal handle with one connection and its message table, built by hand
// so the table and message code can be tested without any network.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "ldap_error.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_table.h"

struct FakeHandle {
    LDAP *ld = nullptr;
    LDAPConn *lc = nullptr;
    LDAPMsgTable *table = nullptr;

    explicit FakeHandle(int rows = LDAP_DEFAULT_TBL_ROWS) {
        ld = static_cast<LDAP *>(std::calloc(1, sizeof(LDAP)));
        std::memcpy(ld->ld_eyecatcher, LDAP_HANDLE_EYECATCHER, sizeof LDAP_HANDLE_EYECATCHER);
        ld->ld_version = 3;
        pthread_mutex_init(&ld->ld_mutex, nullptr);
        pthread_mutex_init(&ld->ld_conn_mutex, nullptr);
        pthread_mutex_init(&ld->ld_err_mutex, nullptr);
        pthread_mutex_init(&ld->ld_thread_conn_mutex, nullptr);
        pthread_cond_init(&ld->ld_op_cond, nullptr);
        lc = new_conn(rows);
        table = lc->lc_table;
        ld->ld_defconn = ld->ld_servers = lc;
    }
    ~FakeHandle() {
        for (LDAPConn *c = ld->ld_servers; c != nullptr;) {
            LDAPConn *next = c->lc_next;
            ldap_msg_table_free(c->lc_table);
            pthread_mutex_destroy(&c->lc_mutex);
            pthread_mutex_destroy(&c->lc_read_mutex);
            pthread_mutex_destroy(&c->lc_write_mutex);
            delete c;
            c = next;
        }
        ldap_free_thread_errors(ld);
        pthread_mutex_destroy(&ld->ld_mutex);
        pthread_mutex_destroy(&ld->ld_conn_mutex);
        pthread_mutex_destroy(&ld->ld_err_mutex);
        pthread_mutex_destroy(&ld->ld_thread_conn_mutex);
        pthread_cond_destroy(&ld->ld_op_cond);
        std::free(ld);
    }
    FakeHandle(const FakeHandle &) = delete;
    FakeHandle &operator=(const FakeHandle &) = delete;

    // A further connection of the handle (for referral links), never connected.
    LDAPConn *new_conn(int rows) {
        auto *c = new LDAPConn{};
        c->lc_ld = ld;
        pthread_mutex_init(&c->lc_mutex, nullptr);
        pthread_mutex_init(&c->lc_read_mutex, nullptr);
        pthread_mutex_init(&c->lc_write_mutex, nullptr);
        c->lc_table = ldap_msg_table_init(rows);
        c->lc_table->mt_conn = c;
        c->lc_next = ld->ld_servers;
        ld->ld_servers = c;
        return c;
    }

    // Gives out an id and records a request in its row, as a request encoder
    // followed by a successful send would.
    int start_request(LDAPMsgTable *t = nullptr) {
        if (t == nullptr) t = table;
        int id = ldap_msg_table_get_next_msgid(t);
        if (id <= 0) return id;
        LDAPMessage *req = ldap_msginit(t->mt_conn);
        req->lm_msgid = id;
        req->lm_msgtype = 0x63;
        pthread_mutex_lock(&t->mt_mutex);
        ldap_msg_table_row(t, id)->row_request = req;
        pthread_mutex_unlock(&t->mt_mutex);
        return id;
    }

    // A response as the reader would build it.
    LDAPMessage *response(int msgid, int type, LDAPMsgTable *t = nullptr) {
        LDAPMessage *m = ldap_msginit((t != nullptr ? t : table)->mt_conn);
        m->lm_msgid = msgid;
        m->lm_msgtype = type;
        return m;
    }

    // Files responses of the given types under the table mutex; returns the
    // messages in order (nullptr for refused ones, which are released).
    std::vector<LDAPMessage *> file(int msgid, std::initializer_list<int> types, LDAPMsgTable *t = nullptr) {
        if (t == nullptr) t = table;
        std::vector<LDAPMessage *> out;
        pthread_mutex_lock(&t->mt_mutex);
        for (int type : types) {
            LDAPMessage *m = response(msgid, type, t);
            if (put_msg_in_table(t, m) != 0) {
                free_msg(m, 0);
                m = nullptr;
            }
            out.push_back(m);
        }
        pthread_mutex_unlock(&t->mt_mutex);
        return out;
    }

    int error() { return ldap_get_thread_error_code(ld); }
    LDAPMsgRow &row(int msgid, LDAPMsgTable *t = nullptr) { return *ldap_msg_table_row(t != nullptr ? t : table, msgid); }
};

// Message types of a row's list, walking from its head.
inline std::vector<int> row_types(const LDAPMsgRow &row) {
    std::vector<int> types;
    const LDAPMessage *prev = nullptr;
    for (const LDAPMessage *m = row.row_head; m != nullptr; m = m->lm_chain) {
        EXPECT_EQ(m->lm_prev, prev) << "broken back link";
        prev = m;
        types.push_back(m->lm_msgtype);
    }
    EXPECT_EQ(row.row_tail, prev) << "tail does not end the list";
    return types;
}
