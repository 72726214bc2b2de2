// Extended operations: the generic request in its layers, transactions,
// backup and restore, and the request value builders.
#include "ldap_extended.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cstdarg>

#include "ber.h"
#include "ldap_error.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_parse.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_tags.h"
#include "ldap_trace.h"
#include "ldap_update.h"

namespace {

// Carries an extended operation from its arguments to a result. Callers, the transaction and
// backup calls and the value builders supply an OID and an optional encoded value.
// ldap_extended_operation_int packs these into the struct below and hands it to the shared send
// code with kExtended, which names encode_extended as the encoder. The synchronous call then
// collects the response chain and parses its last message for the response name and value.
// Transactions and backup or restore are thin layers that build a value, go through those calls
// and free the value afterwards. Error codes travel both as return values and in the handle's
// record for the calling thread.
struct ExtendedArgs {
    const char *oid;
    const struct berval *value;
};

int encode_extended(LDAP *, BerElement *ber, int msgid, const void *ctx) {
    const auto *a = static_cast<const ExtendedArgs *>(ctx);
    // The format opens two sequences, the message and the request inside it, and either ending
    // below closes only the inner one. The outer sequence is still open when this function returns
    // success.
    if (fber_printf(ber, "{it{ts", msgid, LDAP_REQ_EXTENDED, LDAP_TAG_EXOP_REQ_OID, a->oid) == -1) return -1;
    // A null value leaves the field out altogether, whereas a berval of length 0 sends the field
    // with no bytes in it.
    if (a->value == nullptr) return fber_printf(ber, "}");
    if (a->value->bv_val == nullptr && a->value->bv_len != 0) return -1;  // no bytes to send
    const char *bytes = a->value->bv_val != nullptr ? a->value->bv_val : "";
    // The value is an encoded value of its own, never text: it goes out as
    // it is, even when the handle translates strings.
    return fber_printf_raw(ber, "to}", LDAP_TAG_EXOP_REQ_VALUE, bytes, static_cast<unsigned>(a->value->bv_len));
}

// The synchronous call and the argument layer are the operation's own (the
// response carries a name and value); it shares the send and the wait.
constexpr LDAPOperation kExtended = {LDAP_REQ_EXTENDED,
                                     encode_extended,
                                     "ldap_extended_operations_s",
                                     nullptr,
                                     nullptr,
                                     "ldap_extended_operation_direct",
                                     "ldap_extended_operation_direct: NULL server connection\n",
                                     false};

// Pointers in the bad-parameter trace are shown as 32-bit hex, as the
// trace has always printed them.
unsigned low_bits(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// ---- Transactions ---------------------------------------------------------

// The request value naming transaction `tran_id`: its bytes without the NUL,
// preceded for an end request by one byte, 1 to commit and 0 to roll back.
// `end_flag` is -1 for a prepare request.  NULL when it cannot be built.
struct berval *transaction_value(const char *tran_id, int end_flag) {
    // A null id is refused here because strlen below needs a string; callers turn the null result
    // into LDAP_OTHER without sending anything.
    if (tran_id == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "createTransIDReqVal: tran_id is null.\n");
        return nullptr;
    }
    const size_t id_len = strlen(tran_id);
    // For the id "abc", a commit gives length 4 (the byte 1, then the three characters) and a
    // prepare, with end_flag -1, gives length 3.
    const size_t len = id_len + (end_flag >= 0 ? 1 : 0);
    auto *bv = static_cast<struct berval *>(ldap_malloc(sizeof(struct berval)));
    // One byte more than bv_len is allocated because the copy below takes the terminating NUL
    // along; the NUL is not counted in the value's length.
    char *bytes = static_cast<char *>(ldap_malloc(len + 1));
    // Both allocations are tested together, so one may have succeeded when the other failed; free
    // accepts the null one.
    if (bv == nullptr || bytes == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "createTransIDReqVal: malloc of berval failed.\n");
        free(bv);
        free(bytes);
        return nullptr;
    }
    char *p = bytes;
    if (end_flag >= 0) *p++ = static_cast<char>(end_flag);
    memcpy(p, tran_id, id_len + 1);
    bv->bv_val = bytes;
    bv->bv_len = static_cast<unsigned>(len);
    return bv;
}

// Common exit when no request value could be built: the message id is set to -1 so that it cannot
// be taken for a request in flight, and LDAP_OTHER is recorded on the handle as well as returned.
int no_transaction_value(LDAP *ld, int *msgidp) {
    if (msgidp != nullptr) *msgidp = -1;
    LDAP_TRACE(LDAP_TRC_ERR, "createTransIDReqVal failed. No call to the server made.\n");
    return ldap_record(ld, LDAP_OTHER);
}

// Sends a transaction request synchronously; the response's name and value
// are released unless the value is wanted.
int transaction_s(LDAP *ld, const char *oid, const struct berval *value, LDAPControl **sctrls, LDAPControl **cctrls,
                  struct berval **datap) {
    char *retoid = nullptr;
    struct berval *data = nullptr;
    // The call nulls both out pointers before anything can fail, so the code below can release
    // them or hand them on without looking at rc.
    int rc = ldap_extended_operations_s(ld, oid, value, sctrls, cctrls, &retoid, &data);
    free(retoid);
    if (datap != nullptr)
        *datap = data;
    else
        ber_bvfree(data);
    return rc;
}

// Sends the end or prepare request `oid` for `tran_id` (`end_flag` as for
// transaction_value): asynchronously with its id in *msgidp when `async`,
// else waiting for the result.
int transaction_id_request(LDAP *ld, const char *oid, const char *tran_id, int end_flag, LDAPControl **sctrls,
                           LDAPControl **cctrls, bool async, int *msgidp) {
    struct berval *value = transaction_value(tran_id, end_flag);
    if (value == nullptr) return no_transaction_value(ld, msgidp);
    int rc = async ? ldap_extended_operation(ld, oid, value, sctrls, cctrls, msgidp)
                   : transaction_s(ld, oid, value, sctrls, cctrls, nullptr);
    // The value is freed as soon as the call returns, in the asynchronous case too, so the send
    // path must not keep a pointer to it while the request is outstanding.
    ber_bvfree(value);
    return rc;
}

// ---- Backup and restore -----------------------------------------------------

constexpr int kBackup = 1;
// Both numbers are written into the request value as they stand, so changing them changes what the
// server is asked to do.
constexpr int kRestore = 2;

// Reads the operation's own result code out of a backup or restore
// response value; *op_result is left alone when it cannot.
void decode_backup_restore_result(const struct berval *value, int *op_result) {
    if (value == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - decode_backup_restore_result(): result is NULL\n");
        return;
    }
    BerElement *ber = fber_init2(value);
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - decode_backup_restore_result(): fber_init2 failed\n");
        return;
    }
    int code = 0;
    // Only the first integer of the sequence is read; whatever follows it is ignored. The code
    // goes into a local first, so that a failed scan cannot disturb the caller's preset.
    if (fber_scanf(ber, "{i", &code) == LBER_ERROR) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - decode_backup_restore_result(): fber_scanf failed\n");
    } else {
        LDAP_TRACE(LDAP_TRC_FLOW, "decode_backup_restore_result(): read operation result code %d\n", code);
        *op_result = code;
    }
    fber_free(ber);
}

// Backup (`kind` 1, operation result preset to 5) or restore (2, preset 10).
int backup_or_restore(LDAP *ld, int *op_result, int kind) {
    // Anything other than kBackup is handled as a restore in the trace name and the preset, though
    // `kind` itself is what gets encoded.
    const bool backup = kind == kBackup;
    const char *name = backup ? "ldap_backup" : "ldap_restore";
    if (op_result == nullptr) return ldap_record(ld, LDAP_PARAM_ERROR);
    *op_result = backup ? LDAP_COMPARE_FALSE : LDAP_REFERRAL;

    BerElement *ber = fber_alloc();
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: fber_alloc() failed\n", name);
        return LDAP_NO_MEMORY;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "%s: fber_printf(ber, \"{e}\",%d)\n", name, kind);
    struct berval *value = nullptr;
    // The request value is a sequence holding a single enumerated, 1 for a backup and 2 for a
    // restore.
    if (fber_printf(ber, "{e}", kind) == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: fber_printf failed\n", name);
        fber_free(ber);
        return LDAP_OTHER;
    }
    // The flattened value has to outlive the element, which is freed just below while the value is
    // used until after the exchange.
    if (fber_flatten(ber, &value) == -1) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: fber_flatten failed\n", name);
        fber_free(ber);
        return LDAP_OTHER;
    }
    fber_free(ber);
    if (value == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - %s: failed - no call to the server made.\n", name);
        return LDAP_OTHER;
    }

    char *retoid = nullptr;
    struct berval *data = nullptr;
    int rc = ldap_extended_operations_s(ld, LDAP_EXOP_BACKUP_RESTORE, value, nullptr, nullptr, &retoid, &data);
    // The response is decoded only if the exchange succeeded and the response names the same OID
    // as the request. Otherwise the preset stays: a successful backup exchange without data
    // returns LDAP_SUCCESS but leaves *op_result at 5. The return value and *op_result therefore
    // answer different questions, and a caller needs both.
    if (rc == LDAP_SUCCESS && retoid != nullptr && strcmp(retoid, LDAP_EXOP_BACKUP_RESTORE) == 0 && data != nullptr)
        decode_backup_restore_result(data, op_result);
    free(retoid);
    ber_bvfree(data);
    ber_bvfree(value);
    return rc;
}

// ---- Value builders ---------------------------------------------------------

// Encodes `fmt` into a new element and hands out its bytes; the failures
// are traced under the builder's `name` (`alloc_failed` is its wording of
// an allocation failure).
struct berval *build_value(const char *name, const char *alloc_failed, const char *fmt, ...) {
    // The arguments after `fmt` are not checked by the compiler, so they must match it in number
    // and type: a const char * for each 's' and an int for each 'e'. The caller owns the returned
    // berval.
    BerElement *ber = fber_alloc();
    if (ber == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "%s: %s\n", name, alloc_failed);
        return nullptr;
    }
    va_list ap;
    va_start(ap, fmt);
    int rc = vfber_printf(-1, ber, fmt, ap);
    va_end(ap);
    // Starts null so that a failed encoding falls through to the one exit, which frees the element
    // and returns null.
    struct berval *bv = nullptr;
    if (rc == -1)
        LDAP_TRACE(LDAP_TRC_ERR, "%s: fber_printf failed\n", name);
    else if (fber_flatten(ber, &bv) == -1)
        LDAP_TRACE(LDAP_TRC_ERR, "%s: fber_flatten failed\n", name);
    fber_free(ber);
    return bv;
}

// Keeps an omitted string in the encoding as an empty one, so the fields after it hold their
// positions.
const char *or_empty(const char *s) { return s != nullptr ? s : ""; }

}  // namespace

// ---- The generic operation ----------------------------------------------------

int ldap_extended_operation_direct(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                                   int *msgidp, LDAPConn *lc) {
    if (reqoid == nullptr || msgidp == nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "%s\n", kExtended.direct_name);
        return ldap_record(ld, LDAP_PARAM_ERROR);
    }
    // The arguments live on this stack frame and only point at the caller's OID and value, so they
    // are valid just for the duration of the call below.
    const ExtendedArgs args{reqoid, value};
    return ldap_operation_direct(ld, kExtended, &args, sctrls, msgidp, lc);
}

int ldap_extended_operation_int(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                                LDAPControl **cctrls, int *msgidp) {
    // Set before the checks, so a rejected call also leaves -1 in the caller's id;
    // ldap_extended_operations_s relies on -1 meaning that nothing was sent.
    if (msgidp != nullptr) *msgidp = -1;
    if (ld == nullptr || reqoid == nullptr || msgidp == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_extended_operation: Bad parameters passed ld(%x) reqoid(%x) msgidp(%x)\n",
                   low_bits(ld), low_bits(reqoid), low_bits(msgidp));
        // ldap_record skips the recording when the handle is null, so the same exit serves all
        // three bad parameters.
        return ldap_record(ld, LDAP_PARAM_ERROR);
    }
    const ExtendedArgs args{reqoid, value};
    return ldap_operation_send(ld, kExtended, &args, sctrls, cctrls, msgidp);
}

int ldap_extended_operation(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                            LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_extended_operation\n");
    // The scope is entered here and not in ldap_extended_operation_int, which lets the synchronous
    // call hold one scope of its own across the send, the wait and the parsing.
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    return ldap_extended_operation_int(ld, reqoid, value, sctrls, cctrls, msgidp);
}

int ldap_extended_operations_s(LDAP *ld, const char *reqoid, const struct berval *value, LDAPControl **sctrls,
                               LDAPControl **cctrls, char **retoidp, struct berval **retdatap) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_extended_operations_s\n");
    // Cleared ahead of every exit: transaction_s and backup_or_restore free these results whatever
    // the return code is.
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    OperationScope op(ld);
    if (op.rc() != 0) return op.rc();
    int msgid = -1;
    int rc = ldap_extended_operation_int(ld, reqoid, value, sctrls, cctrls, &msgid);
    // A zero return with the id still at -1 means there is no request to wait for, so the code
    // recorded for this thread is returned in its place.
    if (rc != 0 || msgid == -1) return rc != 0 ? rc : ldap_get_thread_error_code(ld);

    LDAPMessage *res = nullptr;
    rc = ldap_update_collect(ld, msgid, kExtended.sync_name, &res);
    if (rc != 0) return rc;
    // The 0 keeps the chain allocated, because it is still walked and parsed below; it is released
    // once, at the end.
    rc = ldap_result2error_direct(ld, res, 0);
    // The ExtendedResponse ends the chain (intermediate responses may come
    // before it).
    LDAPMessage *last = res;
    while (!(last->lm_flags & LDAP_MSG_SINGLE) && last->lm_chain != nullptr) last = last->lm_chain;
    if (last->lm_msgtype == LDAP_RES_EXTENDED) {
        // The parser records the code alone; the server's matched DN and
        // text, recorded above, are kept for the caller when it agrees.
        char *matched = nullptr;
        char *text = nullptr;
        // This has to come before the parse, which replaces the thread's record. The strings
        // handed out are copies owned by this function, so they survive that replacement.
        const int server_rc = ldap_get_thread_error(ld, &matched, &text);
        rc = ldap_parse_extended_result_direct(ld, last, retoidp, retdatap, 0, nullptr);
        // If the server answered LDAP_NO_SUCH_OBJECT with a matched DN and the parser returns the
        // same code, the DN and text are put back. If the parser reports something else, such as
        // LDAP_DECODING_ERROR, its own record stands, since the server's text would not describe
        // that failure. ldap_set_thread_error makes its own copies, so both strings are freed
        // either way.
        if (rc == server_rc && (matched != nullptr || text != nullptr)) ldap_set_thread_error(ld, rc, matched, text);
        free(matched);
        free(text);
    }
    // `last` points into this chain, so the release has to wait until the parse is done; the name
    // and value handed out are freed separately by the caller.
    ldap_msgfree_direct(res);
    return rc;
}

// ---- Transactions ---------------------------------------------------------------

int ldap_start_transaction(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_start_transaction\n");
    // No value is sent, as there is no transaction id yet; the synchronous form takes the id from
    // the response value.
    return ldap_extended_operation(ld, LDAP_EXOP_START_TRANSACTION, nullptr, sctrls, cctrls, msgidp);
}

int ldap_start_transaction_s(LDAP *ld, LDAPControl **sctrls, LDAPControl **cctrls, struct berval **tran_idp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_start_transaction_s\n");
    if (tran_idp != nullptr) *tran_idp = nullptr;
    // On success the response value becomes the caller's to free; ldap_get_tran_id turns it into
    // the string that the prepare and end calls take.
    return transaction_s(ld, LDAP_EXOP_START_TRANSACTION, nullptr, sctrls, cctrls, tran_idp);
}

int ldap_end_transaction(LDAP *ld, const char *tran_id, int commit, LDAPControl **sctrls, LDAPControl **cctrls,
                         int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_end_transaction\n");
    // Any nonzero `commit` becomes 1. Passing it through unchanged would be wrong for negative
    // numbers: -1 is transaction_value's mark for a prepare request and would drop the flag byte
    // from the value.
    return transaction_id_request(ld, LDAP_EXOP_END_TRANSACTION, tran_id, commit != 0 ? 1 : 0, sctrls, cctrls, true,
                                  msgidp);
}

int ldap_end_transaction_s(LDAP *ld, const char *tran_id, int commit, LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_end_transaction_s\n");
    // Uses the same 0 or 1 normalisation as the asynchronous form; no message id is handed out,
    // because the request is finished when this returns.
    return transaction_id_request(ld, LDAP_EXOP_END_TRANSACTION, tran_id, commit != 0 ? 1 : 0, sctrls, cctrls, false,
                                  nullptr);
}

int ldap_prepare_transaction(LDAP *ld, const char *tran_id, LDAPControl **sctrls, LDAPControl **cctrls, int *msgidp) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_prepare_transaction\n");
    // The -1 leaves out the commit byte, so the value is the bare id.
    return transaction_id_request(ld, LDAP_EXOP_PREPARE_TRANSACTION, tran_id, -1, sctrls, cctrls, true, msgidp);
}

int ldap_prepare_transaction_s(LDAP *ld, const char *tran_id, LDAPControl **sctrls, LDAPControl **cctrls) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_prepare_transaction_s\n");
    return transaction_id_request(ld, LDAP_EXOP_PREPARE_TRANSACTION, tran_id, -1, sctrls, cctrls, false, nullptr);
}

char *ldap_get_tran_id(const struct berval *tran_id_bv) {
    if (tran_id_bv == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_get_tran_id: invalid tran_id_bv passed in");
        return nullptr;
    }
    // The berval is counted and need not end in a NUL, so room for one is added. The length is
    // widened before the addition, so the sum is formed in size_t. The caller frees the string.
    char *out = static_cast<char *>(ldap_malloc(static_cast<size_t>(tran_id_bv->bv_len) + 1));
    if (out == nullptr) return nullptr;
    if (tran_id_bv->bv_len > 0 && tran_id_bv->bv_val != nullptr) memcpy(out, tran_id_bv->bv_val, tran_id_bv->bv_len);
    // A berval with a null pointer but a length of, say, 5 had nothing copied, so the terminator
    // goes to index 0 and the result is an empty string instead of uninitialised bytes.
    out[tran_id_bv->bv_val != nullptr ? tran_id_bv->bv_len : 0] = '\0';
    return out;
}

// ---- Backup and restore -----------------------------------------------------------

int ldap_backup(LDAP *ld, int *op_result) { return backup_or_restore(ld, op_result, kBackup); }

int ldap_restore(LDAP *ld, int *op_result) { return backup_or_restore(ld, op_result, kRestore); }

// ---- Value builders -------------------------------------------------------------------

struct berval *ldap_create_password_policy_bind_init_request(const char *bind_dn) {
    const char *name = "ldap_create_password_policy_bind_init_request";
    if (bind_dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_password_policy_bind_init_request: bind_dn cannot be null\n");
        return nullptr;
    }
    // The returned value is a sequence with the DN alone, ready to be passed as the value of an
    // extended operation and owned by the caller.
    return build_value(name, "fber_alloc() failed", "{s}", bind_dn);
}

struct berval *ldap_create_password_policy_bind_finalize_request(const char *bind_dn, int value) {
    const char *name = "ldap_create_password_policy_bind_finalize_request";
    if (bind_dn == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_password_policy_bind_finalize_request: bind_dn cannot be null\n");
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_password_policy_bind_finalize_request: fber_printf(ber, \"{si}\",%s, %i)\n",
               bind_dn, value);
    return build_value(name, "fber_alloc() failed", "{se}", bind_dn, value);
}

struct berval *ldap_create_locate_entry_request(const char *dn) {
    return build_value("ldap_create_locate_entry_request", "fber_alloc failed", "{s}", dn);
}

struct berval *ldap_create_online_backup_request(const char *directory_path) {
    if (directory_path == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_create_online_backup_request: no directory path given\n");
        return nullptr;
    }
    return build_value("ldap_create_online_backup_request", "fber_alloc() failed", "{s}", directory_path);
}

struct berval *ldap_create_get_file_request(int file_type, const char *name) {
    // A null name is still encoded, as an empty string, so the sequence has two fields in either
    // case.
    return build_value("ldap_create_get_file_request", "fber_alloc() failed", "{es}", file_type, or_empty(name));
}

struct berval *ldap_create_resume_role_request(int role, const char *first, const char *second) {
    // With role 2, a null `first` and "x" as `second`, the fields are 2, "" and "x"; without the
    // empty string, "x" would move into the place of `first`.
    return build_value("ldap_create_resume_role_request", "fber_alloc() failed", "{ess}", role, or_empty(first),
                       or_empty(second));
}
