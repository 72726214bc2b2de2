// The protocol's tags, in one place: the message envelope, the request
// operations, and the context tags inside operations, controls and filters.
// The response operation tags are public (LDAP_RES_* in zyl8ldap.h).
#pragma once

#include <cstdint>

#include "zyl8ldap.h"

// LDAPMessage envelope: a SEQUENCE.  A message record's lm_msgtype holds
// this until the PDU's operation tag is known.
inline constexpr int LDAP_TAG_MESSAGE = 0x30;

// Request operations ([APPLICATION n]).
inline constexpr int LDAP_REQ_BIND = 0x60;
inline constexpr int LDAP_REQ_UNBIND = 0x42;     // primitive
inline constexpr int LDAP_REQ_SEARCH = 0x63;
inline constexpr int LDAP_REQ_MODIFY = 0x66;
inline constexpr int LDAP_REQ_ADD = 0x68;
inline constexpr int LDAP_REQ_DELETE = 0x4A;     // primitive
inline constexpr int LDAP_REQ_MODDN = 0x6C;
inline constexpr int LDAP_REQ_ABANDON = 0x50;    // primitive
inline constexpr int LDAP_REQ_COMPARE = 0x6E;
inline constexpr int LDAP_REQ_EXTENDED = 0x77;

// [0] controls following the operation of an LDAPMessage.
inline constexpr unsigned LDAP_TAG_CONTROLS = 0xA0;

// BindRequest authentication choice (public, as a rebind procedure hands
// it out: LDAP_AUTH_SIMPLE simple credentials [0], LDAP_AUTH_SASL SASL
// credentials [3]) and BindResponse credentials.
inline constexpr std::uint32_t LDAP_TAG_SASL_RES_CREDS = 0x87;  // serverSaslCreds [7]

// LDAPResult referral [3], and the ExtendedResponse's name [10] and value [11].
inline constexpr std::uint32_t LDAP_TAG_REFERRAL = 0xA3;
inline constexpr std::uint32_t LDAP_TAG_EXOP_RES_OID = 0x8A;
inline constexpr std::uint32_t LDAP_TAG_EXOP_RES_VALUE = 0x8B;

// ExtendedRequest's name [0] and value [1].
inline constexpr int LDAP_TAG_EXOP_REQ_OID = 0x80;
inline constexpr int LDAP_TAG_EXOP_REQ_VALUE = 0x81;

// New superior [0] of a ModifyDNRequest.
inline constexpr int LDAP_TAG_NEWSUPERIOR = 0x80;

// Filter CHOICE tags as written.
inline constexpr int LDAP_FILTER_AND = 0xA0;
inline constexpr int LDAP_FILTER_OR = 0xA1;
inline constexpr int LDAP_FILTER_NOT = 0xA2;
inline constexpr int LDAP_FILTER_EQUALITY = 0xA3;
inline constexpr int LDAP_FILTER_SUBSTRINGS = 0xA4;
inline constexpr int LDAP_FILTER_GE = 0xA5;
inline constexpr int LDAP_FILTER_LE = 0xA6;
inline constexpr int LDAP_FILTER_PRESENT = 0x87;
inline constexpr int LDAP_FILTER_APPROX = 0xA8;
inline constexpr int LDAP_FILTER_EXTENSIBLE = 0xA9;

// Substring pieces.
inline constexpr int LDAP_SUBSTRING_INITIAL = 0x80;
inline constexpr int LDAP_SUBSTRING_ANY = 0x81;
inline constexpr int LDAP_SUBSTRING_FINAL = 0x82;

// Extensible match components.
inline constexpr int LDAP_FILTER_EXT_OID = 0x81;
inline constexpr int LDAP_FILTER_EXT_TYPE = 0x82;
inline constexpr int LDAP_FILTER_EXT_VALUE = 0x83;
inline constexpr int LDAP_FILTER_EXT_DNATTRS = 0x84;

// Context tags inside control values: the virtual list view's target
// (byOffset [0], greaterOrEqual [1]), a sort key's ordering rule [0] and
// reverse flag [1], and the attribute type [0] of a sort response.
inline constexpr int LDAP_TAG_VLV_BY_INDEX = 0xA0;
inline constexpr int LDAP_TAG_VLV_BY_VALUE = 0x81;
inline constexpr int LDAP_TAG_SK_MATCHRULE = 0x80;
inline constexpr int LDAP_TAG_SK_REVERSE = 0x81;
inline constexpr int LDAP_TAG_SR_ATTRTYPE = 0x80;
