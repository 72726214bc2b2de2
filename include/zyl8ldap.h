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
    int lud_port;
    char *lud_dn;      /* NULL when absent or empty */
    char **lud_attrs;  /* NULL-terminated, or NULL */
    int lud_scope;     /* LDAP_SCOPE_*, or -1 when the URL names none */
    char *lud_filter;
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

/* Options (zyl_ldap_set_option).  Values are passed by address; see the
 * README for the passing rule of handles at protocol version 2. */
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

/* Rebind procedure for referral connections (LDAP_OPT_REBIND_FN): called with
 * freeit 0 to obtain credentials, then with freeit 1 to release them. */
typedef int (*LDAP_REBIND_PROC)(LDAP *ld, char **dnp, char **passwdp,
                                int *authmethodp, int freeit);

LDAP *zyl_ldap_init(const char *host, int port);
int zyl_ldap_set_option(LDAP *ld, int option, const void *invalue);
int zyl_ldap_simple_bind_s(LDAP *ld, const char *who, const char *passwd);
int zyl_ldap_search_st(LDAP *ld, const char *base, int scope, const char *filter,
                       char **attrs, int attrsonly, struct timeval *timeout,
                       LDAPMessage **res);
int zyl_ldap_url_search_st(LDAP *ld, const char *url, int attrsonly,
                           struct timeval *timeout, LDAPMessage **res);
int zyl_ldap_url_parse(const char *url, LDAPURLDesc **ludpp);
void zyl_ldap_free_urldesc(LDAPURLDesc *ludp);
int zyl_ldap_add_s(LDAP *ld, const char *dn, LDAPMod **attrs);
int zyl_ldap_modify_s(LDAP *ld, const char *dn, LDAPMod **mods);
int zyl_ldap_delete_s(LDAP *ld, const char *dn);
int zyl_ldap_modrdn_s(LDAP *ld, const char *dn, const char *newrdn, int deleteoldrdn);
LDAPMessage *zyl_ldap_first_entry(LDAP *ld, LDAPMessage *res);
LDAPMessage *zyl_ldap_next_entry(LDAP *ld, LDAPMessage *entry);
int zyl_ldap_count_entries(LDAP *ld, LDAPMessage *res);
char *zyl_ldap_get_dn(LDAP *ld, LDAPMessage *entry);
char *zyl_ldap_first_attribute(LDAP *ld, LDAPMessage *entry, BerElement **ber);
char *zyl_ldap_next_attribute(LDAP *ld, LDAPMessage *entry, BerElement *ber);
struct berval **zyl_ldap_get_values_len(LDAP *ld, LDAPMessage *entry, const char *attr);
void zyl_ldap_value_free_len(struct berval **vals);
void zyl_ldap_memfree(void *p);
void zyl_ldap_ber_free(BerElement *ber, int freebuf);
int zyl_ldap_msgfree(LDAPMessage *res);
char *zyl_ldap_err2string(int err);
int zyl_ldap_get_errno(LDAP *ld);
int zyl_ldap_unbind(LDAP *ld);

/* Absolute path of the loaded library file; release it with free(). */
char *zylldap_loaded_from(void);

/* Identification and notice text blocks. */
extern const char zylldap_SCCSInfo[];
extern const char zylldap_Notice[];

#ifdef __cplusplus
}
#endif

#endif /* ZYL8LDAP_H */
