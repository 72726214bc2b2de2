// The configuration file "quarnldap.conf": locating it, reading its lines
// once per process, and matching lines against a key.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>

inline constexpr int LDAP_CONF_FIELDS = 6;
inline constexpr std::size_t LDAP_CONF_LINE_MAX = 511;  // characters of a line, without its newline
inline constexpr char LDAP_CONF_FILE_NAME[] = "quarnldap.conf";
inline constexpr char LDAP_INSTALL_DIR[] = "/opt/quarn/ldap/V6.3.1";

// One accepted line: four required words, an optional fifth word and an
// optional rest of the line.  The fields point into cl_text (NULL when
// absent).
struct LDAPConfLine {
    char *cl_text;
    char *cl_fields[LDAP_CONF_FIELDS];
    LDAPConfLine *cl_next;
};

// The accepted lines in file order.  cfl_read goes from 0 to 1 once, on the
// first complete read, and the lines are never removed.  cfl_loads counts
// the complete reads (at most one).
struct LDAPConfList {
    LDAPConfLine *cfl_head;
    LDAPConfLine *cfl_tail;
    std::atomic<int> cfl_read;
    int cfl_loads;
};

// The process-wide configuration list.
LDAPConfList *ldap_conf_list();

// The configuration file's path (malloc'ed), or NULL when there is none:
// QUARNLDAP_CONF's directory (ignored by set-id programs), then the
// installation's etc directory, then the installation directory, then the
// file installed with the shipped plugins (ldap_locate_installed_conf_file).
char *ldap_locate_conf_file();
// LIBDIR/zyl8ldap/quarnldap.conf of the installation this code was loaded
// from (malloc'ed), or NULL when it is not there.
char *ldap_locate_installed_conf_file();
// The same over explicit candidates: `env_dir` (may be NULL), then each of
// the `n` directories.  The first directory whose file opens for reading
// wins.
char *ldap_locate_conf_file_in(const char *env_dir, const char *const *dirs, std::size_t n);
// The located file opened for reading, or NULL.
std::FILE *ldap_open_conf_file();

// Fills `list` from the located file once per process: 0, 192 when no file
// could be opened, 90 when out of memory.  A failure leaves the list unread.
int ldap_read_conf_file(LDAPConfList *list);
// Reads every line of `stream` and appends the accepted ones to `list`
// (all or none): 0 or 90.  Comment lines ('#' first), lines of fewer than
// four words, lines longer than LDAP_CONF_LINE_MAX and lines holding a NUL
// byte are skipped.
int ldap_process_conf_data(std::FILE *stream, LDAPConfList *list);
// Releases the lines of a list that is not the process-wide one.
void ldap_conf_list_clear(LDAPConfList *list);

// True when fields 1, 2 and 3 of `line` and of `key` are equal (exactly).
bool ldap_conf_eval(const LDAPConfLine *line, const LDAPConfLine *key);

// installation directory, `separator`, "etc" (malloc'ed), or NULL.
char *ldap_get_default_config_path(char separator);
