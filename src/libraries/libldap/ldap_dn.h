// Distinguished names: parsing the string form into RDNs and attribute value
// assertions, the escaped string form rebuilt from them, exploding a DN or
// an RDN into strings, and a DN's user-friendly form.
//
// Names without "=" and "," are DNS-style names ("host.example.com",
// "user@example.com") and are split at "@" and "." instead.
//
// Arrays handed out are released with ldap_value_free, strings with
// ldap_memfree, parsed DNs with ldap_free_parsed_dn.
#pragma once

#include <cstdint>

// One attribute value assertion.  Type and value are NUL-terminated copies;
// the value may hold zero bytes (from \00 or a "#" value), so as a C string
// it ends at the first of them while ava_value_len counts every byte.
struct LDAPAVA {
    char *ava_type;
    char *ava_value;
    LDAPAVA *ava_next;
    std::uint32_t ava_value_len;
};

struct LDAPParsedRDN {
    LDAPAVA *rdn_avas;
    std::int32_t rdn_count;
    LDAPParsedRDN *rdn_next;
};

struct LDAPParsedDN {
    LDAPParsedRDN *dn_rdns;  // leftmost RDN first
    std::int32_t dn_count;
    char *dn_string;  // escaped form; "" after a failure or for an empty DN
    char *dn_upper;   // dn_string upper-cased; null for a null or empty DN text
};

// Ordering modes: assertions of an RDN in text order, or sorted by type and
// value (letter case ignored).
inline constexpr int LDAP_DN_ORDER_TEXT = 98;
inline constexpr int LDAP_DN_ORDER_SORTED = 99;

// Parse codes (not LDAP result codes).
inline constexpr int LDAP_DN_OK = 0;
inline constexpr int LDAP_DN_NO_VALUE = -1;      // the text ends right after "="
inline constexpr int LDAP_DN_BAD_SYNTAX = 1;     // bad type, bad "#" value, misplaced "\ "
inline constexpr int LDAP_DN_BAD_ESCAPE = 2;     // backslash before a character not escapable
inline constexpr int LDAP_DN_BAD_HEX_PAIR = 3;   // second digit of a hex pair
inline constexpr int LDAP_DN_BAD_HEX_VALUE = 4;  // non-hex character in a "#" value
inline constexpr int LDAP_DN_BAD_CHAR = 6;       // unescaped special in a value
inline constexpr int LDAP_DN_BAD_OID = 7;        // OID component not starting with a digit
inline constexpr int LDAP_DN_AFTER_QUOTE = 9;    // text after a closing quotation mark
inline constexpr int LDAP_DN_NO_MEMORY = 90;

// Parses `dn` in one of the ordering modes.  Returns a new record, or null
// when the record or the working copy cannot be allocated.  After a parse
// failure the record is still returned, holding the RDNs before the failing
// one and empty string forms, with *code set.  A null or empty text gives a
// record without RDNs and leaves *code as it was.  `code` may be null.
LDAPParsedDN *ldap_parse_dn(const char *dn, int mode, int *code);

// Frees the record with everything it owns and sets *dnp to null; a null
// pointer or record is accepted.
void ldap_free_parsed_dn(LDAPParsedDN **dnp);
// What a parse code of ldap_parse_dn means, in words (static text).
const char *ldap_dn_error_text(int code);

// The RDNs of `dn` as strings ("cn=a+sn=b"), or with `notypes` the escaped
// values alone ("a+b").  A DNS-style name gives its pieces.  Null for a null
// text, a parse failure or a DN without RDNs.
char **ldap_explode_dn(const char *dn, int notypes);

// The assertions of the first RDN ("cn=a", "sn=b"), or the values alone;
// values are unescaped.  Null for a null text, a failure or no RDNs.
char **ldap_explode_rdn(const char *dn, int notypes);

// The non-empty pieces of `text` between "@" and "." characters (an array
// with no entries for a text of separators only), or null for a null text
// or no memory.
char **ldap_explode_dns_name(const char *text);

// 1 when `text` is not empty and holds neither "=" nor ",", else 0.
int ldap_is_dns_name(const char *text);

// The values of every RDN, escaped, "+" within an RDN and "," between RDNs;
// a DNS-style name is copied unchanged.  Null for a null text, a failure or
// no RDNs.
char *ldap_dn2ufn(const char *dn);
