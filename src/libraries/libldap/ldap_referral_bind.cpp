// The bind on a referral connection before a referred request is re-sent;
// see ldap_referrals.h.
#include <strings.h>

#include <cstdlib>

#include "ldap_bind.h"
#include "ldap_clock.h"
#include "ldap_connect.h"
#include "ldap_controls.h"
#include "ldap_error.h"
#include "ldap_lock.h"
#include "ldap_parse.h"
#include "ldap_referrals.h"
#include "ldap_result.h"
#include "ldap_settings.h"
#include "ldap_table.h"
#include "ldap_trace.h"

namespace {

// A simple bind on the calling thread's connection (the referral
// connection of `table`), its answer awaited at most `timeout`.  A server
// that does not answer in time is given up: its connection is dropped, so
// nothing waits on it any longer and it is not used again.
int bounded_simple_bind(LDAP *ld, LDAPMsgTable *table, const char *dn, const char *pw, struct timeval *timeout) {
    // Waiting to be sent (behind other requests on the connection) and for
    // the answer share the time-out.
    LdapDeadline deadline(timeout);
    int msgid = -1;
    int rc = ldap_simple_bind_direct(ld, dn, pw, nullptr, &msgid, nullptr, deadline.left());
    if (rc != 0) return rc;
    LDAPMessage *res = nullptr;
    int got = ldap_result_int(ld, msgid, LDAP_MSG_ALL, deadline.left(), &res);
    if (got > 0 && res != nullptr) return ldap_result2error_direct(ld, res, 1);
    rc = ldap_get_thread_error_code(ld);
    if (got == 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "send_referral_bind_request: no answer to the bind in time, server given up\n");
        ldap_conn_fail(table->mt_conn);
        rc = LDAP_TIMEOUT;
    }
    // Nothing more will be collected for the bind.
    ldap_msg_table_release_msgid(table, msgid);
    return ldap_record(ld, rc != 0 ? rc : LDAP_LOCAL_ERROR);
}

}  // namespace

int ldap_referral_bind_mode(int auth_method, const char *sasl_mech) {
    if (auth_method != LDAP_AUTH_METHOD_SASL) return LDAP_REFBIND_REBIND;
    if (sasl_mech != nullptr && strcasecmp(sasl_mech, "EXTERNAL") == 0) return LDAP_REFBIND_EXTERNAL;
    return LDAP_REFBIND_ANONYMOUS;
}

int send_referral_bind_request(LDAP *ld, LDAPMsgTable *table, struct timeval *timeout) {
    if (ld == nullptr || table == nullptr || table->mt_conn == nullptr) return LDAP_PARAM_ERROR;
    LDAPSettings settings;
    int rc = ldap_settings(ld, &settings);
    if (rc != 0) return rc;
    const LDAP_REBIND_PROC rebind = settings.rebind_proc;
    const int version = settings.version;

    char *dn = nullptr, *pw = nullptr;
    int method = LDAP_AUTH_SIMPLE;
    char empty_dn[] = "", empty_pw[] = "";
    if (rebind != nullptr) {
        rc = rebind(ld, &dn, &pw, &method, 0);
        if (rc != 0) {
            ldap_record(ld, rc);
            return rc;
        }
    } else if (version >= LDAP_VERSION3) {
        LDAP_TRACE(LDAP_TRC_FLOW,
                   "send_referral_bind_request: no rebind proc specified. Anonymous bind is implicit for LDAPV3\n");
        return 0;
    } else {
        dn = empty_dn;
        pw = empty_pw;
    }
    auto release_rebind = [&] {
        if (rebind != nullptr) rebind(ld, &dn, &pw, &method, 1);
    };
    if (version >= LDAP_VERSION3 && method == LDAP_AUTH_SIMPLE && (dn == nullptr || *dn == '\0') &&
        (pw == nullptr || *pw == '\0')) {
        LDAP_TRACE(LDAP_TRC_FLOW, "send_referral_bind_request: bind supressed, rebindproc specified anonymous bind\n");
        release_rebind();
        return 0;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "send_referral_bind_request: sending bind request\n");
    int auth_method = 0;
    char *mech = nullptr;
    {
        LDAP_GUARD(guard, &ld->ld_mutex);
        if (!guard.ok()) {
            release_rebind();
            ldap_record(ld, LDAP_LOCK_ERROR);
            return LDAP_LOCK_ERROR;
        }
        auth_method = ld->ld_auth_method;
        if (auth_method == LDAP_AUTH_METHOD_SASL && ld->ld_sasl_mech != nullptr) {
            mech = ldap_strdup(ld->ld_sasl_mech);
            if (mech == nullptr) {
                guard.unlock();
                LDAP_TRACE(LDAP_TRC_ERR, "send_referral_bind_request: Failed to alloc cred\n");
                release_rebind();
                ldap_record(ld, LDAP_NO_MEMORY);
                return LDAP_NO_MEMORY;
            }
        }
    }
    const int mode = ldap_referral_bind_mode(auth_method, mech);
    std::free(mech);
    if (mode == LDAP_REFBIND_ANONYMOUS && version >= LDAP_VERSION3) {
        // Stored SASL credentials are not handed to a server the caller did
        // not choose: the follow-up goes out anonymously.
        LDAP_TRACE(LDAP_TRC_FLOW, "send_referral_bind_request: stored SASL mechanism not repeated, anonymous\n");
        release_rebind();
        return 0;
    }

    // Only this thread's bind goes to the referred server.
    LDAPConn *previous = get_default_connection(ld);
    rc = ldap_set_thread_connection(ld, table->mt_conn);
    if (rc == 0) {
        if (mode == LDAP_REFBIND_EXTERNAL) {
            // A SASL bind stores its controls as the handle's defaults: it
            // is given the current ones, so the referral leaves them as
            // they were.
            LDAPControl **sctrls = nullptr, **cctrls = nullptr;
            rc = ldap_copy_default_controls(ld, &sctrls, &cctrls);
            if (rc == 0) rc = ldap_sasl_bind_s(ld, nullptr, "EXTERNAL", nullptr, sctrls, cctrls, nullptr);
            ldap_controls_free(sctrls);
            ldap_controls_free(cctrls);
        } else if (mode == LDAP_REFBIND_ANONYMOUS) {
            rc = bounded_simple_bind(ld, table, "", "", timeout);
        } else if (method != LDAP_AUTH_SIMPLE) {
            rc = ldap_record(ld, LDAP_AUTH_UNKNOWN);
        } else {
            rc = bounded_simple_bind(ld, table, dn, pw, timeout);
        }
        ldap_set_thread_connection(ld, previous != nullptr && previous != ld->ld_defconn ? previous : nullptr);
    }
    release_rebind();
    LDAP_TRACE(LDAP_TRC_FLOW, "send_referral_bind_request: Bind returned rc=%d\n", rc);
    return rc;
}
