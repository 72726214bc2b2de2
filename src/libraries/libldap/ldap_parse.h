// Reading LDAPResults out of response messages: the result as the calling
// thread's error, the general result parser, extended results, and the
// password-policy response control.
#pragma once

#include <cstdint>

#include "ldap_int.h"

// OID of the password-policy request and response control.
inline constexpr char LDAP_CONTROL_PWDPOLICY[] = "1.3.6.1.4.1.42.2.27.8.5.1";

// Records the result code, matched DN and text of the chain's last message
// as the calling thread's error and returns the code (84 when it cannot be
// decoded).  A chain ending in a search entry or reference gives 89.  A null
// chain returns the thread's current code, or 89 when that is 0.  The chain
// is freed when `freeit` is set.  The _direct form skips the operation
// bracket.
int ldap_result2error(LDAP *ld, LDAPMessage *res, int freeit);
int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit);

// Parses the first message of the chain that is not a search entry or
// reference.  Every out argument may be null; the server's code goes to
// *errcodep, and the strings, the referral URLs (null-terminated) and the
// response controls are the caller's (free / ldap_controls_free).  Returns 0
// when parsed, 1 when the chain holds no result, 84 or 90; on failure the
// out arguments stay null.  The thread's error record is not touched; the
// chain is freed when `freeit` is set, whatever the outcome.
int ldap_parse_result(LDAP *ld, LDAPMessage *res, int *errcodep, char **matcheddnp, char **errmsgp, char ***referralsp,
                      LDAPControl ***serverctrlsp, int freeit);

// Reads an ExtendedResponse (consuming its element): with result code 0 the
// optional response name (*retoidp) and value (*retdatap, a new berval);
// then the response controls when asked for.  The message is freed when
// `freeit` is 1.  Returns and records the result code; 89 for a message that
// is no extended response, 84 when it cannot be decoded.
int ldap_parse_extended_result_direct(LDAP *ld, LDAPMessage *res, char **retoidp, struct berval **retdatap, int freeit,
                                      LDAPControl ***serverctrlsp);

// Finds the password-policy response control in `ctrls` and maps its
// contents into the password-policy code space: warnings 1 (time before
// expiration) and 2 (grace logins) with their number in *value, errors 3..11.
// Absent parts leave 0.  0, 84 (all outputs cleared), 89 (missing argument)
// or 90.
int ldap_parse_pwdpolicy_response(LDAPControl **ctrls, int *errorp, int *warningp, int *valuep);

// Reads the protocol operation's header and the LDAPResult fields that open
// it ("{iaa"), from `ber` positioned at the operation.  *op_end receives the
// end of the operation's contents, where the response controls begin.
// Returns LBER_ERROR on failure (also for an operation longer than the data,
// fields that run past the operation and a result code outside
// 0..2^31-1), with *matched and *text null; otherwise they are the caller's.
std::uint32_t ldap_read_result_head(BerElement *ber, int *code, char **matched, char **text, char **op_end);

// Reads the SEQUENCE OF LDAPURL at `ber` (a referral field or the body of
// a continuation reference, whatever its tag): 0 with *urls a new
// NULL-terminated array (NULL when the sequence is empty; release with
// ldap_value_free), 84 when it is malformed or holds anything but OCTET
// STRINGs (nothing is read as a URL then), 90.
int ldap_read_url_sequence(BerElement *ber, char ***urls);

// Moves `ber` to `op_end` from a position at or before it: fields of the
// operation that were not read are passed over.
void ldap_skip_to_op_end(BerElement *ber, char *op_end);
