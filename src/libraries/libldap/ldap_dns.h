// Server location: the small DNS client (ldap_dns.cpp), the server
// information and user information files (ldap_server_info.cpp) and the
// choice and ordering of servers (ldap_locate.cpp).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One located directory server, an element of a doubly linked list.  Every
// string is a separate malloc'ed copy owned by the record.
struct LDAPServerInfo {
    char *host;
    std::uint16_t port;      // 0 until known
    char *suffix;            // naming context held, or null
    char *service;           // service label the server was found under
    char *domain;            // DNS domain the server was found under
    std::int32_t replica;    // 0 not stated, 1 master, 2 replica
    std::int32_t sec_flag;   // 0 not stated, 1 ldap://, 2 ldaps://
    std::uint16_t priority;  // lower first
    std::uint16_t weight;    // share within one priority
    char *vendor;
    char *info;
    LDAPServerInfo *prev;
    LDAPServerInfo *next;
};

// What a caller wants located; only read.  A null request means all defaults.
struct LDAPServerRequest {
    int source;                       // 0 file then DNS, 1 file only, 2 DNS only
    const char *cache_file;           // null: "/etc/ldap_server_info.conf"
    const char *service_key;          // null: "ldap", then "_ldap"
    const char *enetwork_domain;      // null: the user's default; "": none
    const char *const *name_servers;  // null: the system's
    const char *const *domains;       // null: the system's
    int transport;                    // 0 UDP then TCP, 1 UDP only, 2 TCP only
    int timeout;                      // seconds; <= 0 no limit
    const char *dn;                   // keep servers at or below this DN
    const char *protocol;             // null: "tcp", then "_tcp"
};

inline constexpr int LDAP_LOCATE_SOURCE_ANY = 0;
inline constexpr int LDAP_LOCATE_SOURCE_FILE = 1;
inline constexpr int LDAP_LOCATE_SOURCE_DNS = 2;
inline constexpr int LDAPDNS_TRANSPORT_ANY = 0;
inline constexpr int LDAPDNS_TRANSPORT_UDP = 1;
inline constexpr int LDAPDNS_TRANSPORT_TCP = 2;
inline constexpr int LDAP_LOCATE_DEFAULT_TIMEOUT = 10;

inline constexpr int LDAPDNS_T_CNAME = 5;
inline constexpr int LDAPDNS_T_TXT = 16;
inline constexpr int LDAPDNS_T_SRV = 33;
inline constexpr int LDAPDNS_T_ANY = 255;

// ldapdns_receive's result for a response with a non-zero response code.
inline constexpr int LDAPDNS_RCODE_ERROR = -1;

// The state of one location call.  Created by ldapdns_ctx_init and released
// by ldapdns_ctx_free; nothing in it outlives the call.
struct LDAPDnsContext {
    const char *domain;   // current domain (borrowed from domains)
    int transport_mode;   // request's transport
    int timeout;          // seconds; <= 0 blocks without limit
    int source;           // request's source
    char **domains;       // null-terminated
    char **name_servers;  // null-terminated
    bool own_domains;     // the lists came from the system
    bool own_name_servers;
    int sd;         // -1 when no transport is open
    int sock_type;  // SOCK_STREAM or SOCK_DGRAM
    struct sockaddr_storage server_addr;
    socklen_t server_len;
    char *service_label;
    char *protocol_label;
    char *query_name;
    std::uint16_t next_id;  // random start per call, one up per question
    std::uint16_t last_rcode;
    int trunc_count;     // truncated responses used as they came
    unsigned char *msg;  // query being built or response being read
    std::size_t msg_cap;
    std::size_t msg_len;  // valid bytes
    std::size_t pos;      // next byte to write or read
    std::uint16_t answer_count;
    std::size_t answer_offset;
    // The question last sent, which a response must echo.
    char *asked_name;
    int asked_type;
    LDAPServerInfo *current;  // found by the current lookup, by priority
    LDAPServerInfo *file_records;
    LDAPServerInfo *result;  // accumulated over the domains
    const char *dn;          // DN filter, or null
};

// ---- Server records (ldap_dns.cpp) ---------------------------------------

LDAPServerInfo *ldap_server_info_new();
void ldap_server_info_free(LDAPServerInfo *info);
void ldap_server_free_list(LDAPServerInfo *list);
// Deep copy of one record (links cleared); null on no memory.
LDAPServerInfo *ldap_server_info_copy(const LDAPServerInfo *info);
// Appends `tail` (a list) to the end of *head.
void ldap_server_list_append(LDAPServerInfo **head, LDAPServerInfo *tail);
// Unlinks `info` from *head without releasing it.
void ldap_server_list_unlink(LDAPServerInfo **head, LDAPServerInfo *info);

// ---- DNS client (ldap_dns.cpp) -------------------------------------------

// Zero-fills the context, closes nothing; socket -1 and a random first query
// id (getrandom), so that an off-path sender cannot predict the ids.
void ldapdns_ctx_init(LDAPDnsContext *ctx);
// Releases everything the context owns (lists from the system only) and
// closes its socket.
void ldapdns_ctx_free(LDAPDnsContext *ctx);

int ldapdns_read_system_config(LDAPDnsContext *ctx);
int ldapdns_open(LDAPDnsContext *ctx, const char *name_server, int transport);
int ldapdns_send_query(LDAPDnsContext *ctx, int qtype, const char *name);
int ldapdns_receive(LDAPDnsContext *ctx);
int ldapdns_parse_answers(LDAPDnsContext *ctx, LDAPServerInfo *record, int wanted_type);
void ldapdns_close(LDAPDnsContext *ctx);
void ldapdns_insert_by_priority(LDAPDnsContext *ctx, LDAPServerInfo *record);

// Checks a response held in ctx->msg (msg_len bytes) against the question
// last sent and leaves the position at its answer section.  Returns 0,
// LDAPDNS_RCODE_ERROR, LDAP_DNS_TRUNCATED, LDAP_DNS_INVALID_DATA, or
// LDAPDNS_NOT_OURS for a message that answers another question (the
// receiver then waits for the next one).
inline constexpr int LDAPDNS_NOT_OURS = -2;
int ldapdns_check_response(LDAPDnsContext *ctx);
// Decodes the name at ctx->pos into a new string (free()); 0 or
// LDAP_DNS_INVALID_DATA / LDAP_NO_MEMORY.  Compression pointers are
// followed within the message, at most as often as a legal name allows.
int ldapdns_read_name(LDAPDnsContext *ctx, char **name);
// Reads a TXT service URL into the record: 0 or LDAP_URL_ERR_NOT_LDAP.
int ldapdns_read_service_url(LDAPServerInfo *record, const char *value);

// ---- Server information and user information files (ldap_server_info.cpp)

FILE *ldap_server_cache_open(const char *path, const char *mode);
int ldap_server_cache_load(const char *path, LDAPServerInfo **list);
// The reader behind ldap_server_cache_load, on an open stream.
int ldap_server_cache_read(FILE *f, LDAPServerInfo **list);
int ldap_server_cache_save(const char *path, unsigned long ttl, const LDAPServerInfo *list);
// field: 1 the enetwork domain, 2 the second text field, 3 the credential.
int ldap_user_info_get(const char *path, int field, char **value, std::size_t *length);
// The reader behind ldap_user_info_get, on the file's bytes and a user name.
int ldap_user_info_parse(const unsigned char *buf, std::size_t size, const char *user, int field, char **value,
                         std::size_t *length);

// ---- Locating servers (ldap_locate.cpp) ----------------------------------

int ldap_server_locate(const LDAPServerRequest *request, LDAPServerInfo **list);
char *auto_server_locate(const LDAPServerRequest *request, int secure);
// True when a suffix lies at or below dn (null dn: always).
bool ldapdns_dn_matches(const char *dn, const char *suffix);
// True when the DN's trailing DC components spell `domain` (DC=samdom,
// DC=test and samdom.test; case-insensitive): the DN lies in that domain.
bool ldapdns_dn_in_domain(const char *dn, const char *domain);
// Orders a list sorted by priority: runs of one priority in weighted random
// order.  `seed` null: seeded from the clock per run.
void ldapdns_order_list(LDAPServerInfo **list, unsigned *seed);

// ---- Test seams ------------------------------------------------------------
// For the library's own tests only: they redirect the fixed system paths and
// the name-server port of this process so tests never read or change the
// machine's files.  Null (or port 0) restores the default.  Not exported.
void ldapdns_set_test_paths(const char *resolv_conf, const char *server_info_file, const char *user_info_file);
void ldapdns_set_test_port(int port);
const char *ldapdns_resolv_conf_path();
const char *ldapdns_server_info_path();
const char *ldapdns_user_info_path();  // null: the home directory's file
int ldapdns_port();
