// The search filter encoder: parses the string form of a search filter and
// writes the protocol's Filter straight into an encoding element, without
// building a tree.
//
// Every function returns 0 on success and -1 when the filter is invalid
// (syntax, bad escape, failed translation) or the element cannot take it;
// callers report -1 as LDAP_FILTER_ERROR.  On failure the element holds
// whatever was written before the fault and is to be discarded.
#pragma once

#include "ber.h"
#include "ldap_tags.h"

// Writes one filter string; `nested` is 0 at the top (the string is then
// translated from the local code page to UTF-8 unless the element is marked
// not to translate) and 1 inside a list.  The caller's string is not changed.
// The string holds exactly one filter: text after it, or parentheses left
// unbalanced by an item written without its own, make it invalid.
int put_filter(BerElement *ber, const char *filter, int nested);

// Writes each parenthesized filter of a list ("(a=1)(b=2)"); an empty list
// writes nothing.
int put_filter_list(BerElement *ber, const char *list);

// Writes one item without its parentheses ("cn=Babs*").
int put_simple_filter(BerElement *ber, const char *item);

// Substrings filter for `type` and a value holding at least one '*'.
int put_substring_filter(BerElement *ber, const char *type, const char *value);

// Extensible match; `attrpart` is the text before ":=" ("cn:dn:2.5.13.5").
int put_extensible_filter(BerElement *ber, const char *attrpart, const char *value);

// Replaces every escape \XX by the byte it denotes, in place.  *len receives
// the resulting byte count (the result may hold zero bytes).  0, or -1 for a
// backslash not followed by two hexadecimal digits.
int compress_hex(char *str, long *len);

// The ')' closing the parenthesis opened just before `p`, or NULL.  A
// backslash escapes the next character for this count.
const char *find_matching_paren(const char *p);
