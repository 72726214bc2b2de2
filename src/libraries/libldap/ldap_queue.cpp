// Queue of messages read but not yet filed into the table's rows.
#include "ldap_queue.h"

#include "ldap_lock.h"
#include "ldap_message.h"
#include "ldap_trace.h"

int put_msg_in_queue(LDAPMsgTable *table, LDAPMessage *msg) {
    if (table == nullptr || msg == nullptr) return LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_TRC_FLOW, "put_msg_in_queue: storing msgid=%d in queue\n", msg->lm_msgid);
    LDAP_GUARD(guard, &table->mt_queue_mutex);
    if (!guard.ok()) {
        LDAP_TRACE(LDAP_TRC_ERR, "put_msg_in_queue: failed to lock queue, rc=%d\n", LDAP_LOCK_ERROR);
        return LDAP_LOCK_ERROR;
    }
    msg->lm_chain = nullptr;
    msg->lm_prev = nullptr;
    if (table->mt_queue_tail != nullptr)
        table->mt_queue_tail->lm_chain = msg;
    else
        table->mt_queue_head = msg;
    table->mt_queue_tail = msg;
    return LDAP_SUCCESS;
}

void flush_queue(LDAPMsgTable *table) {
    if (table == nullptr) return;
    LDAPMessage *msg;
    {
        // Detach the whole queue and file it with only the table mutex held,
        // so a reader is never kept waiting while rows are updated.  Order is
        // kept: only the holder of the table mutex files.
        LDAP_GUARD(guard, &table->mt_queue_mutex);
        if (!guard.ok()) {
            LDAP_TRACE(LDAP_TRC_ERR, "flush_queue: failed to lock queue!\n");
            return;
        }
        msg = table->mt_queue_head;
        table->mt_queue_head = table->mt_queue_tail = nullptr;
    }
    while (msg != nullptr) {
        LDAPMessage *next = msg->lm_chain;
        msg->lm_chain = nullptr;
        if (put_msg_in_table(table, msg) != LDAP_SUCCESS) free_msg(msg, 0);
        msg = next;
    }
}
