/*
 * zyl8ldap.h - public interface of libzyl8ldap, an LDAP version 3 client library.
 *
 * Every function here is exported by libzyl8ldap.so with the symbol version
 * "zyl8".  Memory the library hands out is released with the library's own
 * release functions (zyl_ldap_memfree, zyl_ldap_msgfree, zyl_ldap_value_free_len,
 * zyl_ldap_ber_free, zyl_ldap_free_urldesc); zylldap_loaded_from's result is
 * released with free().
 */
#ifndef ZYL8LDAP_H
#define ZYL8LDAP_H

/* Laid out by hand for its readers (aligned tables, 80 columns): */
/* clang-format off */

#include <sys/time.h> /* struct timeval */

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque records. */
typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;
typedef struct berelement BerElement;

/* A counted byte string.  Values the library allocates carry a NUL byte after
 * the last counted byte, so text values can also be used as C strings. */
struct berval {
    unsigned int bv_len;
    char *bv_val;
};

/* One modification (modify) or attribute (add). */
typedef struct ldapmod {
    int mod_op;
    char *mod_type;
    union {
        char **modv_strvals;
        struct berval **modv_bvals;
    } mod_vals;
} LDAPMod;
#define mod_values  mod_vals.modv_strvals
#define mod_bvalues mod_vals.modv_bvals

#define LDAP_MOD_ADD     0x00
#define LDAP_MOD_DELETE  0x01
#define LDAP_MOD_REPLACE 0x02
#define LDAP_MOD_BVALUES 0x80

/* A parsed LDAP URL (zyl_ldap_url_parse). */
typedef struct ldap_url_desc {
    char *lud_scheme;  /* "ldap" or "ldaps", as written */
    char *lud_host;    /* NULL when the URL names no host */
    int lud_port;      /* 389 or 636 when the URL names none */
    char *lud_dn;      /* NULL when absent or empty */
    char **lud_attrs;  /* NULL-terminated, or NULL */
    int lud_scope;     /* LDAP_SCOPE_*; LDAP_SCOPE_BASE when the URL names none */
    char *lud_filter;  /* "(objectClass=*)" when the URL names none */
    char *lud_string;  /* NULL in a finished record */
} LDAPURLDesc;

/* A request or response control. */
typedef struct ldapcontrol {
    char *ldctl_oid;
    struct berval ldctl_value;  /* bv_val NULL: the control has no value */
    int ldctl_iscritical;
} LDAPControl;

#define LDAP_PORT   389
#define LDAPS_PORT  636

#define LDAP_VERSION2 2
#define LDAP_VERSION3 3

#define LDAP_SCOPE_BASE     0
#define LDAP_SCOPE_ONELEVEL 1
#define LDAP_SCOPE_SUBTREE  2

#define LDAP_DEREF_NEVER     0
#define LDAP_DEREF_SEARCHING 1
#define LDAP_DEREF_FINDING   2
#define LDAP_DEREF_ALWAYS    3

#define LDAP_NO_LIMIT 0

/* Protocol message types, as returned by zyl_ldap_msgfree. */
#define LDAP_RES_BIND             0x61
#define LDAP_RES_SEARCH_ENTRY     0x64
#define LDAP_RES_SEARCH_RESULT    0x65
#define LDAP_RES_MODIFY           0x67
#define LDAP_RES_ADD              0x69
#define LDAP_RES_DELETE           0x6b
#define LDAP_RES_MODRDN           0x6d
#define LDAP_RES_COMPARE          0x6f
#define LDAP_RES_SEARCH_REFERENCE 0x73
#define LDAP_RES_EXTENDED         0x78

/* Options (zyl_ldap_set_option, which says how each kind of value is
 * passed, by address or as the pointer itself). */
#define LDAP_OPT_SIZELIMIT          0x00
#define LDAP_OPT_TIMELIMIT          0x01
#define LDAP_OPT_REFERRALS          0x02
#define LDAP_OPT_DEREF              0x03
#define LDAP_OPT_RESTART            0x04
#define LDAP_OPT_REFHOPLIMIT        0x05
#define LDAP_OPT_DEBUG              0x06
#define LDAP_OPT_SSL_CIPHER         0x07
#define LDAP_OPT_SSL_TIMEOUT        0x08
#define LDAP_OPT_REBIND_FN          0x09
#define LDAP_OPT_SSL_SECURE         0x0A
#define LDAP_OPT_SSL_PLAIN          0x0B
#define LDAP_OPT_PROTOCOL_VERSION   0x11
#define LDAP_OPT_SERVER_CONTROLS    0x12
#define LDAP_OPT_CLIENT_CONTROLS    0x13
#define LDAP_OPT_API_INFO           0x14
#define LDAP_OPT_API_FEATURE_INFO   0x15
#define LDAP_OPT_HOST_NAME          0x30
#define LDAP_OPT_ERROR_NUMBER       0x31
#define LDAP_OPT_ERROR_STRING       0x32
#define LDAP_OPT_EXT_ERROR          0x33
#define LDAP_OPT_FLAG52             0x34
#define LDAP_OPT_REFERRAL_HOP_LIMIT 0x35
#define LDAP_OPT_GSSAPI_PARAM       0x36
#define LDAP_OPT_GSSAPI_RESULT      0x37
#define LDAP_OPT_SSL_ATTR_673       0x38
#define LDAP_OPT_SSL_ATTR_610       0x39
#define LDAP_OPT_SSL_CIPHER_IN_USE  0x40
#define LDAP_OPT_SSL_KEYRING        0x41
#define LDAP_OPT_SSL_CERT_LABEL     0x42
#define LDAP_OPT_SSL_SOCKET         0x45
#define LDAP_OPT_CONNECT_TIMEOUT    0x46
#define LDAP_OPT_SSL_PROTOCOL       0x98
#define LDAP_OPT_SSL_CIPHER_EX      0x99
#define LDAP_OPT_UTF8_IO            0xE0

#define LDAP_OPT_ON  ((void *)1)
#define LDAP_OPT_OFF ((void *)0)

/* Result codes. */
#define LDAP_SUCCESS                             0
#define LDAP_OPERATIONS_ERROR                    1
#define LDAP_PROTOCOL_ERROR                      2
#define LDAP_TIMELIMIT_EXCEEDED                  3
#define LDAP_SIZELIMIT_EXCEEDED                  4
#define LDAP_COMPARE_FALSE                       5
#define LDAP_COMPARE_TRUE                        6
#define LDAP_STRONG_AUTH_NOT_SUPPORTED           7
#define LDAP_STRONG_AUTH_REQUIRED                8
#define LDAP_PARTIAL_RESULTS                     9
#define LDAP_REFERRAL                            10
#define LDAP_ADMINLIMIT_EXCEEDED                 11
#define LDAP_UNAVAILABLE_CRITICAL_EXTENSION      12
#define LDAP_CONFIDENTIALITY_REQUIRED            13
#define LDAP_SASL_BIND_IN_PROGRESS               14
#define LDAP_NO_SUCH_ATTRIBUTE                   16
#define LDAP_UNDEFINED_TYPE                      17
#define LDAP_INAPPROPRIATE_MATCHING              18
#define LDAP_CONSTRAINT_VIOLATION                19
#define LDAP_TYPE_OR_VALUE_EXISTS                20
#define LDAP_INVALID_SYNTAX                      21
#define LDAP_NO_SUCH_OBJECT                      32
#define LDAP_ALIAS_PROBLEM                       33
#define LDAP_INVALID_DN_SYNTAX                   34
#define LDAP_IS_LEAF                             35
#define LDAP_ALIAS_DEREF_PROBLEM                 36
#define LDAP_INAPPROPRIATE_AUTH                  48
#define LDAP_INVALID_CREDENTIALS                 49
#define LDAP_INSUFFICIENT_ACCESS                 50
#define LDAP_BUSY                                51
#define LDAP_UNAVAILABLE                         52
#define LDAP_UNWILLING_TO_PERFORM                53
#define LDAP_LOOP_DETECT                         54
#define LDAP_SORT_CONTROL_MISSING                60
#define LDAP_INDEX_RANGE_ERROR                   61
#define LDAP_NAMING_VIOLATION                    64
#define LDAP_OBJECT_CLASS_VIOLATION              65
#define LDAP_NOT_ALLOWED_ON_NONLEAF              66
#define LDAP_NOT_ALLOWED_ON_RDN                  67
#define LDAP_ALREADY_EXISTS                      68
#define LDAP_NO_OBJECT_CLASS_MODS                69
#define LDAP_RESULTS_TOO_LARGE                   70
#define LDAP_AFFECTS_MULTIPLE_DSAS               71
#define LDAP_OTHER                               80
#define LDAP_SERVER_DOWN                         81
#define LDAP_LOCAL_ERROR                         82
#define LDAP_ENCODING_ERROR                      83
#define LDAP_DECODING_ERROR                      84
#define LDAP_TIMEOUT                             85
#define LDAP_AUTH_UNKNOWN                        86
#define LDAP_FILTER_ERROR                        87
#define LDAP_USER_CANCELLED                      88
#define LDAP_PARAM_ERROR                         89
#define LDAP_NO_MEMORY                           90
#define LDAP_CONNECT_ERROR                       91
#define LDAP_NOT_SUPPORTED                       92
#define LDAP_CONTROL_NOT_FOUND                   93
#define LDAP_NO_RESULTS_RETURNED                 94
#define LDAP_MORE_RESULTS_TO_RETURN              95
#define LDAP_URL_ERR_NOT_LDAP                    96
#define LDAP_URL_ERR_NO_DN                       97
#define LDAP_URL_ERR_BAD_SCOPE                   98
#define LDAP_URL_ERR_MEMORY                      99
#define LDAP_CLIENT_LOOP                         100
#define LDAP_REFERRAL_LIMIT_EXCEEDED             101
#define LDAP_SSL_ALREADY_INITIALIZED             112
#define LDAP_SSL_INITIALIZE_FAILED               113
#define LDAP_SSL_CLIENT_INIT_NOT_CALLED          114
#define LDAP_SSL_PARAM_ERROR                     115
#define LDAP_SSL_HANDSHAKE_FAILED                116
#define LDAP_SSL_GET_CIPHER_FAILED               117
#define LDAP_SSL_NOT_AVAILABLE                   118
#define LDAP_SSL_KEYRING_NOT_FOUND               119
#define LDAP_SSL_PASSWORD_NOT_SPECIFIED          120
#define LDAP_ASSERTION_FAILED                    122
#define LDAP_NO_EXPLICIT_OWNER                   128
#define LDAP_LOCK_ERROR                          129
#define LDAP_DNS_NO_SERVERS                      133
#define LDAP_DNS_TRUNCATED                       134
#define LDAP_DNS_INVALID_DATA                    135
#define LDAP_DNS_RESOLVE_ERROR                   136
#define LDAP_DNS_CONF_FILE_ERROR                 137
#define LDAP_XLATE_OUTPUT_OVERFLOW               160
#define LDAP_XLATE_INPUT_TRUNCATED               161
#define LDAP_XLATE_BAD_CHARACTER                 162
#define LDAP_XLATE_NO_MAPPING                    163
#define LDAP_REGISTRY_FILE_NOT_FOUND             176
#define LDAP_REGISTRY_CANNOT_OPEN                177
#define LDAP_REGISTRY_ENTRY_NOT_FOUND            178
#define LDAP_PLUGIN_CONF_NOT_OPENED              192
#define LDAP_PLUGIN_NOT_LOADED                   193
#define LDAP_PLUGIN_FUNCTION_NOT_RESOLVED        194
#define LDAP_PLUGIN_NOT_INITIALIZED              195
#define LDAP_PLUGIN_COULD_NOT_BIND               196
#define LDAP_GSSAPI_INIT_FAILED                  208

/* Authentication methods, as a rebind procedure hands them out. */
#define LDAP_AUTH_NONE   0x00
#define LDAP_AUTH_SIMPLE 0x80
#define LDAP_AUTH_SASL   0xA3

/* Rebind procedure for referral connections (LDAP_OPT_REBIND_FN): called with
 * freeit 0 to obtain the DN, password and method (LDAP_AUTH_SIMPLE) to bind
 * to the referred server with, then with freeit 1 after that bind, to
 * release what it handed out; the library never frees those strings.  A
 * non-zero result gives up the referral. */
typedef int (*LDAP_REBIND_PROC)(LDAP *ld, char **dnp, char **passwdp,
                                int *authmethodp, int freeit);

/*
 * Functions.  Unless a comment says otherwise:
 * - Functions returning int return an LDAP result code: LDAP_SUCCESS, the
 *   server's code, or a library code (LDAP_PARAM_ERROR for bad arguments and
 *   for a NULL, damaged or unbinding handle, LDAP_SERVER_DOWN for a lost
 *   connection, LDAP_NO_MEMORY, LDAP_LOCK_ERROR...).  Functions returning a
 *   pointer return NULL on failure.  Either way the outcome is also recorded
 *   for the calling thread on a valid handle: see zyl_ldap_get_errno.
 * - Any function that takes an LDAP * may be called from several threads at
 *   once on the same handle; each thread receives exactly its own results
 *   and its own error code.
 * - The library copies what it keeps of the caller's arguments; it never
 *   takes ownership of them.
 */

/* Creates a handle without contacting a server; the connection is opened by
 * the first request.  host is a blank-separated list of "name[:port]" entries
 * tried in turn, or one ldap:// or ldaps:// URL (its port, or 389 / 636,
 * replaces `port`; without a host the servers are located through DNS);
 * NULL means this machine's host name.  port 0 means 389.  NULL on any
 * failure (negative port, empty host, unparsable URL, no server found); no
 * error code is available then.  A handle made from an ldaps:// URL never
 * talks in clear: this version has no secure transport behind the exported
 * functions, so its requests fail (LDAP_SERVER_DOWN) before anything is sent.
 * Release the handle with zyl_ldap_unbind. */
LDAP *zyl_ldap_init(const char *host, int port);

/* Sets option `option` (LDAP_OPT_*) of the handle; ld NULL changes the
 * process-wide default record, which existing and new handles do not read
 * (only the trace mask, LDAP_OPT_DEBUG, acts on the whole process).  On a
 * version-3 handle integer options (size and time limits, dereferencing,
 * hop limits, ...) take a pointer to an int, on/off options take LDAP_OPT_ON
 * or LDAP_OPT_OFF, and strings, control lists and the connect time-out
 * (struct timeval *, NULL for none) are copied.  LDAP_OPT_PROTOCOL_VERSION
 * always takes a pointer to an int; on a version-2 handle every other value
 * is passed as the pointer itself, integers cast to a pointer.
 * LDAP_PARAM_ERROR for an unknown
 * or read-only option, a value out of range or a NULL pointer where an int is
 * read; the old value then stays. */
int zyl_ldap_set_option(LDAP *ld, int option, const void *invalue);

/* Synchronous simple bind.  who and passwd both NULL or empty bind
 * anonymously; a DN without a password is refused with LDAP_PARAM_ERROR
 * before anything is sent (a server could take it as an unauthenticated
 * bind).  The bind goes on the wire alone: it waits for the requests still
 * outstanding on the connection, and requests made meanwhile by other threads
 * wait for its answer.  Waits for that answer without a time limit.  Returns
 * the server's result code or a library code. */
int zyl_ldap_simple_bind_s(LDAP *ld, const char *who, const char *passwd);

/* Synchronous search.  scope is LDAP_SCOPE_*, filter a string filter
 * (LDAP_FILTER_ERROR when it cannot be parsed), attrs a NULL-terminated list
 * of attribute names or NULL for all; the handle's size limit, time limit and
 * dereferencing option go with the request.  timeout bounds the wait for the
 * whole result (it is not changed); NULL waits without a limit.  When it runs
 * out the result is LDAP_TIMEOUT and the late answer is discarded when it
 * arrives; a tv_usec above 999999 fails the wait and the connection
 * (LDAP_SERVER_DOWN).  *res is set to NULL first, then to the result chain,
 * which may also be there when the result is not LDAP_SUCCESS (for example
 * LDAP_SIZELIMIT_EXCEEDED with the entries sent before the limit): release a
 * non-NULL *res with zyl_ldap_msgfree.  res NULL: LDAP_PARAM_ERROR, nothing is
 * sent. */
int zyl_ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter,
                       char **attrs, int attrsonly, struct timeval *timeout,
                       LDAPMessage **res);

/* Runs the search an LDAP URL describes ("ldap://host:port/dn?attrs?scope?
 * filter"; no scope: the base object, no filter: "(objectClass=*)") with the
 * handle's size limit, time limit and dereferencing option, on the server
 * the URL names: the handle's own server as an ordinary search, another one
 * on a second connection (bound there as for a referral: see
 * LDAP_OPT_REBIND_FN), its results collected under the handle's own
 * connection.  timeout bounds the wait (NULL: no limit).  Returns 0 with the
 * result chain in *res once the search ran: the search's own result code is
 * in the chain and is also the calling thread's error (zyl_ldap_get_errno).
 * LDAP_TIMEOUT with *res NULL when the results did not arrive in time;
 * LDAP_PARAM_ERROR for a NULL or unparsable URL (also one whose scheme is
 * not ldap or ldaps) or a NULL res; otherwise the failure's code.  Release a
 * non-NULL *res with zyl_ldap_msgfree. */
int zyl_ldap_url_search_st(LDAP *ld, const char *url, int attrsonly,
                           struct timeval *timeout, LDAPMessage **res);

/* Parses "ldap://host:port/dn?attrs?scope?filter" (also ldaps://, enclosed
 * in <...>, or with a "URL:" prefix) into a new record in *ludpp, with the
 * %-escapes of the parts decoded.  Returns 0, LDAP_URL_ERR_NOT_LDAP,
 * LDAP_URL_ERR_BAD_SCOPE, LDAP_INVALID_SYNTAX (bad port), LDAP_URL_ERR_MEMORY,
 * or LDAP_PARAM_ERROR when ludpp is NULL; *ludpp is NULL on failure.  Release
 * the record with zyl_ldap_free_urldesc.  Needs no handle. */
int zyl_ldap_url_parse(const char *url, LDAPURLDesc **ludpp);

/* Releases a record from zyl_ldap_url_parse; NULL is ignored. */
void zyl_ldap_free_urldesc(LDAPURLDesc *ludp);

/* Synchronous updates: add an entry with the attributes in `attrs`, modify
 * one with `mods` (LDAP_MOD_ADD / DELETE / REPLACE, or-ed with
 * LDAP_MOD_BVALUES for berval values), delete one, or rename one to `newrdn`
 * (deleteoldrdn non-zero drops the old RDN values).  The arrays are
 * NULL-terminated.  Each waits for the server's answer without a time limit
 * and returns its result code, or a library code when the request cannot be
 * sent or its answer not collected; NULL dn, arrays or newrdn give
 * LDAP_PARAM_ERROR.  zyl_ldap_modrdn_s alone returns -1 instead of a library
 * code in those cases (NULL arguments included): zyl_ldap_get_errno tells
 * why. */
int zyl_ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);
int zyl_ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);
int zyl_ldap_delete_s(LDAP *ld, const char *dn);
int zyl_ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);

/* The first entry of a result chain, and the entry after `entry`; NULL when
 * there is none or the handle is not valid.  Entries belong to the chain:
 * never release them one by one. */
LDAPMessage *zyl_ldap_first_entry(LDAP *ld, LDAPMessage *res);
LDAPMessage *zyl_ldap_next_entry(LDAP *ld, LDAPMessage *entry);

/* Number of entries in a result chain (0 for NULL), -1 when the handle is
 * not valid. */
int zyl_ldap_count_entries(LDAP *ld, LDAPMessage *res);

/* The entry's DN as a new string, released with zyl_ldap_memfree; NULL with
 * LDAP_PARAM_ERROR for a NULL entry or LDAP_DECODING_ERROR. */
char *zyl_ldap_get_dn(LDAP *ld, LDAPMessage *entry);

/* Walk the attribute names of an entry.  zyl_ldap_first_attribute stores a
 * cursor in *ber and returns the first name; zyl_ldap_next_attribute returns
 * the next one through that cursor.  Each name is a new string, released with
 * zyl_ldap_memfree.  NULL ends the walk: zyl_ldap_get_errno is then 0 at the
 * end of the attributes, or the failure (LDAP_PARAM_ERROR,
 * LDAP_DECODING_ERROR).  Release the cursor with zyl_ldap_ber_free once done,
 * whenever *ber is not NULL (also when the entry has no attributes); *ber is
 * NULL after a failure of zyl_ldap_first_attribute.  The entry itself is not
 * changed, so several cursors and threads may walk it at once. */
char *zyl_ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber);
char *zyl_ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);

/* The values of attribute `attr` (the name compared ignoring case) as a new
 * NULL-terminated array, released with zyl_ldap_value_free_len.  NULL when
 * the entry has no such attribute (LDAP_DECODING_ERROR), for a NULL entry or
 * name (LDAP_PARAM_ERROR), or for an attribute without values (code 0). */
struct berval **zyl_ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr);

/* Releases an array from zyl_ldap_get_values_len with its values; NULL is
 * ignored. */
void zyl_ldap_value_free_len(struct berval **vals);

/* Releases a string the library returned (DNs, attribute names); NULL is
 * ignored. */
void zyl_ldap_memfree(void *p);

/* Releases the cursor of zyl_ldap_first_attribute, and only the cursor: the
 * entry stays usable.  freebuf is not used; NULL is ignored. */
void zyl_ldap_ber_free(BerElement *ber, int freebuf);

/* Releases a result chain from `res` to its end and returns the type
 * (LDAP_RES_*) of the last message released; 0 when nothing was released
 * (NULL, or not a live message of this library).  Release every chain before
 * zyl_ldap_unbind: the unbind frees what is left with the handle, after which
 * the chain must not be touched.  While zyl_ldap_unbind waits for calls still
 * running on other threads, a release is accepted (and waited for), so a
 * thread whose call finished in that window may still free its chain, as
 * long as the caller's own ordering keeps that before zyl_ldap_unbind
 * returns (it returns as soon as no call is running). */
int zyl_ldap_msgfree(LDAPMessage *res);

/* A static text for a result code, never NULL ("Unknown error" for codes
 * without one); do not modify or release it. */
char *zyl_ldap_err2string(int err);

/* The result code of the calling thread's last operation on the handle (0
 * before its first); other threads' operations do not change it.  -1 for a
 * NULL or damaged handle and while zyl_ldap_unbind releases it. */
int zyl_ldap_get_errno(LDAP *ld);

/* Releases the handle: new operations are refused from the start (with
 * LDAP_PARAM_ERROR), calls running on other threads are waited for, then the
 * connections are closed (no UnbindRequest is sent) and everything the handle
 * holds is freed, result chains not yet released included.  A call that was
 * running when the unbind began finishes with its true outcome: its own
 * steps are not refused, and a search that completes in the wait returns
 * its code and its chain in *res like any other.  That chain is the
 * caller's to release with zyl_ldap_msgfree while the unbind still waits
 * (see there); whatever is left when zyl_ldap_unbind returns has been freed
 * with the handle and must not be touched.  Returns 0, or LDAP_PARAM_ERROR
 * for a NULL or damaged handle (LDAP_LOCK_ERROR when the handle cannot be
 * locked).  The handle must not be used afterwards. */
int zyl_ldap_unbind(LDAP *ld);

/* Absolute path of the loaded library file, symbolic links resolved (the
 * path as the loader reported it when it cannot be resolved), as a new string
 * on every call: release it with free().  NULL when the loader knows no file
 * or memory runs out. */
char *zylldap_loaded_from(void);

/* Identification and notice text blocks. */
extern const char zylldap_SCCSInfo[];
extern const char zylldap_Notice[];

#ifdef __cplusplus
}
#endif

/* clang-format on */

#endif /* ZYL8LDAP_H */
