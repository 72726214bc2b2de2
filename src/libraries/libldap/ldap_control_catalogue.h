// The catalogue of individual controls: builders of request controls,
// parsers of response controls, the request values of a few
// directory-specific extended requests, and merging control lists.
//
// Built controls are new records (ldap_control_free) with a copy of their
// OID and of the encoded value followed by a NUL that the length does not
// count.  A builder that fails leaves nothing allocated.  Parsers look the
// control up by OID in a response's control list, read its value within its
// length only, and hand out results only on success: 84 for a malformed
// value, 93 when the list holds no such control, 89 for missing arguments.
#pragma once

#include "zyl8ldap.h"

// ---- Object identifiers -------------------------------------------------

inline constexpr char LDAP_CONTROL_VLV_REQUEST[] = "2.16.840.1.113730.3.4.9";
inline constexpr char LDAP_CONTROL_VLV_RESPONSE[] = "2.16.840.1.113730.3.4.10";
inline constexpr char LDAP_CONTROL_SORT_REQUEST[] = "1.2.840.113556.1.4.473";
inline constexpr char LDAP_CONTROL_SORT_RESPONSE[] = "1.2.840.113556.1.4.474";
inline constexpr char LDAP_CONTROL_PAGED_RESULTS[] = "1.2.840.113556.1.4.319";
inline constexpr char LDAP_CONTROL_ASSERTION[] = "1.3.6.1.1.12";
inline constexpr char LDAP_CONTROL_PERSISTENT_SEARCH[] = "2.16.840.1.113730.3.4.3";
inline constexpr char LDAP_CONTROL_ENTRY_CHANGE[] = "2.16.840.1.113730.3.4.7";
inline constexpr char LDAP_CONTROL_LIMIT_NUM_VALUES[] = "1.3.18.0.2.10.30";
inline constexpr char LDAP_CONTROL_GROUP[] = "1.3.18.0.2.10.21";
inline constexpr char LDAP_CONTROL_CHAINING_AUDIT[] = "1.3.18.0.2.10.22";
inline constexpr char LDAP_CONTROL_TRANSACTION[] = "1.3.18.0.2.10.5";
inline constexpr char LDAP_CONTROL_PROXIED_AUTH[] = "2.16.840.1.113730.3.4.18";
// Controls that carry no value.
inline constexpr char LDAP_CONTROL_NOVALUE_25[] = "1.3.18.0.2.10.25";
inline constexpr char LDAP_CONTROL_NOVALUE_26[] = "1.3.18.0.2.10.26";
inline constexpr char LDAP_CONTROL_NOVALUE_33[] = "1.3.18.0.2.10.33";
// Response name of the effective password policy extended operation.
inline constexpr char LDAP_EXOP_EFFECTIVE_PWDPOLICY_RESPONSE[] = "1.3.18.0.2.12.77";

// Persistent-search change types.
inline constexpr int LDAP_CHANGETYPE_ADD = 1;
inline constexpr int LDAP_CHANGETYPE_DELETE = 2;
inline constexpr int LDAP_CHANGETYPE_MODIFY = 4;
inline constexpr int LDAP_CHANGETYPE_MODDN = 8;
inline constexpr int LDAP_CHANGETYPE_ANY = 15;

// ---- Request controls ---------------------------------------------------

// A virtual list view: the target is the entry at ldvlv_offset of a list of
// ldvlv_count entries, or, when ldvlv_attrvalue is set, the first entry
// whose sort key is greater than or equal to that value.
struct LDAPVLVInfo {
    int ldvlv_version;
    int ldvlv_before_count;
    int ldvlv_after_count;
    int ldvlv_offset;
    int ldvlv_count;
    struct berval *ldvlv_attrvalue;  // null: by offset
    struct berval *ldvlv_context;    // the server's context identifier, or null
    void *ldvlv_extradata;
};

// One server-side sort key.
struct LDAPSortKey {
    char *sk_attrtype;
    char *sk_matchruleoid;  // ordering rule, or null
    int sk_reverseorder;    // non-zero: descending
};

// Always critical.  0, 89 (missing argument, offset 0 without a value), 83,
// 90, or the failure to register on the handle.
int ldap_create_vlv_control(LDAP *ld, LDAPVLVInfo *vlvinfop, LDAPControl **ctrlp);

// Critical exactly when `iscritical` is 'T'.  The result is also recorded as
// the calling thread's error: 0, 89, 90 or 83.
int ldap_create_sort_control(LDAP *ld, LDAPSortKey **keys, char iscritical, LDAPControl **ctrlp);

// Paged results with a page size and the cookie of the previous page (null
// or empty for the first page); critical exactly when `iscritical` is 'T'.
// 0, 89 or 90.
int ldap_create_page_control(LDAP *ld, int pagesize, const struct berval *cookie, char iscritical, LDAPControl **ctrlp);

// The assertion control for a filter string (not translated).  0, 89, 87
// (bad filter), 83 or 90.
int ldap_create_assertion_control(LDAP *ld, const char *filter, int iscritical, LDAPControl **ctrlp);

// Persistent search: change types 1, 2, 4, 8 or 15, changes-only 0 or 1.
// 0, 89, 83 or 90.
int ldap_create_persistentsearch_control(LDAP *ld, int changetypes, int changesonly, int return_echg_ctls,
                                         int iscritical, LDAPControl **ctrlp);

// Limits on the number of values returned: two non-negative limits and a
// flag.  0, 89, 83 or 90.
int ldap_create_limit_num_values_control(LDAP *ld, int attr_limit, int total_limit, int flag, int iscritical,
                                         LDAPControl **ctrlp);

// A control without a value (one of the LDAP_CONTROL_NOVALUE_* OIDs),
// critical when `iscritical` is above 0.  0, 89 or 90.
int ldap_create_novalue_control(LDAP *ld, const char *oid, int iscritical, LDAPControl **ctrlp);

// The group control with a copy of `value`; always critical.  NULL on failure.
LDAPControl *ldap_create_group_control(const struct berval *value);
// The group control from a normalized flag (0 or 1) and a list of group
// names (null: none); always critical.  NULL on failure.
LDAPControl *ldap_create_group_control_from_list(int normalized, char **groups);

// The chaining audit control from a list of strings and a string (both
// required).  NULL on failure.
LDAPControl *ldap_create_chaining_audit_control(char **list, const char *str, int iscritical);

// The transaction control carrying the identifier text; always critical.
// NULL on failure.
LDAPControl *ldap_create_transaction_control(const char *txn_id);

// *out receives a new copy of the authorization identity for `proxy_dn`:
// the text itself when it already starts with "dn:" (any case), else "dn:"
// and the text.  0, 89 or 90.
int ldap_proxy_dn_prefix(char **out, const char *proxy_dn);

// Proxied authorization as `proxy_dn`.  The value is the identity itself;
// with USE_JAVA_PROXIED_AUTH_CONTROL_ENCODING=YES it is wrapped in a
// SEQUENCE instead.  0, 89, 83 or 90.
int ldap_create_proxyauth_control(LDAP *ld, const char *proxy_dn, int iscritical, LDAPControl **ctrlp);

// ---- Response controls --------------------------------------------------
// Out arguments may be null when the caller does not want that field.

// Virtual list view response: target position, content count, result code
// and the context identifier (a new berval, ber_bvfree; null when absent).
int ldap_parse_vlv_control(LDAP *ld, LDAPControl **ctrls, int *target_posp, int *list_countp, struct berval **contextp,
                           int *errcodep);

// Sort response: the sort result and the attribute it names (a new string,
// ldap_memfree; null when absent).
int ldap_parse_sort_control(LDAP *ld, LDAPControl **ctrls, int *resultp, char **attributep);

// Paged results response: the server's size estimate and the cookie for the
// next page (a new berval, ber_bvfree; empty after the last page).
int ldap_parse_page_control(LDAP *ld, LDAPControl **ctrls, int *totalcountp, struct berval **cookiep);

// Entry change notification: change type, previous DN (change type 8 only;
// a new string or null), whether a change number came and its value.
int ldap_parse_entrychange_control(LDAP *ld, LDAPControl **ctrls, int *changetypep, char **prevdnp, int *chgnumpresentp,
                                   int *chgnump);

// One attribute of a limited-values response: the two counts in the order
// the server sends them.
struct LDAPLimitNumValuesAttr {
    char *lnv_attr;
    int lnv_count1;
    int lnv_count2;
};
struct LDAPLimitNumValuesResponse {
    char *lnv_dn;
    int lnv_nattrs;
    LDAPLimitNumValuesAttr *lnv_attrs;
};
// The limited-values response as a new record (ldap_free_limit_num_values_response).
int ldap_parse_limit_num_values_response(LDAP *ld, LDAPControl **ctrls, LDAPLimitNumValuesResponse **respp);
void ldap_free_limit_num_values_response(LDAPLimitNumValuesResponse *resp);

// ---- Extended request values (new bervals, ber_bvfree; NULL on failure) --

struct berval *ldap_create_effective_pwdpolicy_request(const char *entry_dn);
struct berval *ldap_create_group_eval_request(const char *entry_dn, char **attrs);
struct berval *ldap_create_account_status_request(const char *entry_dn);
struct berval *ldap_create_prepare_transaction_request(const char *txn_id);
// One byte, 1 to commit (any non-zero `commit`) or 0 to roll back, then the
// identifier text.
struct berval *ldap_create_end_transaction_request(const char *txn_id, int commit);

// One attribute of the effective password policy and its values.
struct LDAPPwdPolicyAttr {
    char *pp_attr;
    char **pp_values;  // null-terminated (ldap_value_free)
};
// Reads the effective password policy response (name and value of an
// extended response) into the caller's array of `max_attrs` records, sets
// *nattrs, and hands out the list of DNs (ldap_value_free; null when none).
// 0, 89, 84 (malformed, other response name, more attributes than fit) or
// 90.  On failure nothing is handed out.
int ldap_parse_effective_pwdpolicy_response(const char *retoid, const struct berval *retdata, LDAPPwdPolicyAttr *attrs,
                                            int max_attrs, int *nattrs, char ***dns);
// Releases what a successful parse left in the array (nattrs records).
void ldap_free_pwdpolicy_attrs(LDAPPwdPolicyAttr *attrs, int nattrs);

// ---- Control lists ------------------------------------------------------

// When `input` is not empty, *dest becomes one new list with the controls of
// `input` and then those of *dest; both old arrays are freed (their controls
// now belong to the new list).  0, 89 or 90 (then nothing changes).
int ldap_merge_control_lists(LDAPControl ***dest, LDAPControl **input);
