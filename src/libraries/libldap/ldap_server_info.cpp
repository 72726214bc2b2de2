// The server information file (known servers, one line each, with an expiry
// time) and the per-user information file (binary records, one per user,
// whose first field names a default enetwork domain).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "ber_alloc.h"
#include "ldap_dns.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

namespace {

constexpr std::size_t LINE_BUF = 1024;  // a line of 1,022 characters and its newline fit
constexpr std::size_t PW_BUF = 1024;
constexpr std::size_t PATH_LEN = 4096;
constexpr std::uint32_t MAX_FIELD = 65535;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_field(char c) { return c == '\0' || c == '\n' || c == '\r' || is_blank(c); }

bool is_comment(const char *line) {
    const char *p = line;
    while (*p != '\0' && (is_blank(*p) || *p == '\n' || *p == '\r')) ++p;
    return *p == '\0' || *p == '#';
}

void skip_blanks(const char **p) {
    while (is_blank(**p)) ++*p;
}

bool at_end(const char *p) { return *p == '\0' || *p == '\n' || *p == '\r'; }

// A required word: false when the line ends first.
bool read_word(const char **p, char **out) {
    skip_blanks(p);
    const char *start = *p;
    while (!ends_field(**p)) ++*p;
    if (*p == start) return false;
    *out = ldap_strndup(start, static_cast<std::size_t>(*p - start));
    return *out != nullptr;
}

// A number field; false when it holds a non-digit.
bool read_number(const char **p, unsigned long *out) {
    unsigned long v = 0;
    const char *start = *p;
    while (!ends_field(**p)) {
        if (**p < '0' || **p > '9') return false;
        v = v * 10 + static_cast<unsigned long>(**p - '0');
        ++*p;
    }
    *out = v;
    return *p > start;
}

// A quoted string; "" gives null.  Inside, \" and \\ stand for the second
// character; a backslash before anything else stands for itself.
bool read_quoted(const char **p, char **out) {
    *out = nullptr;
    if (**p != '"') return false;
    ++*p;
    // The value is never longer than the rest of the line.
    auto *value = static_cast<char *>(ldap_malloc(strlen(*p) + 1));
    if (value == nullptr) return false;
    std::size_t n = 0;
    for (;;) {
        char c = **p;
        if (c == '\0' || c == '\n') {
            free(value);
            return false;
        }
        ++*p;
        if (c == '"') break;
        if (c == '\\' && (**p == '"' || **p == '\\')) c = *(*p)++;
        value[n++] = c;
    }
    value[n] = '\0';
    if (n == 0)
        free(value);
    else
        *out = value;
    return true;
}

// One server line into a new record; false when the line is invalid.
bool parse_server_line(const char *line, LDAPServerInfo *rec) {
    const char *p = line;
    if (!read_word(&p, &rec->service) || !read_word(&p, &rec->domain) || !read_word(&p, &rec->host)) return false;
    unsigned long numbers[5] = {0, 0, 389, 0, 0};
    int have = 0;
    for (; have < 5; ++have) {
        skip_blanks(&p);
        if (at_end(p)) break;
        if (!read_number(&p, &numbers[have])) return false;
    }
    rec->priority = static_cast<std::uint16_t>(numbers[0]);
    rec->weight = static_cast<std::uint16_t>(numbers[1]);
    rec->port = static_cast<std::uint16_t>(numbers[2]);
    rec->replica = static_cast<std::int32_t>(numbers[3]);
    rec->sec_flag = static_cast<std::int32_t>(numbers[4]);
    if (have < 5) return true;
    char **quoted[] = {&rec->suffix, &rec->vendor, &rec->info};
    for (char **field : quoted) {
        skip_blanks(&p);
        if (at_end(p)) break;
        if (!read_quoted(&p, field)) return false;
    }
    return true;
}

// The file a path names once symbolic links are followed (a dangling
// link's target included), so that writing replaces the target and leaves
// the link in place.  The path itself when it is no link; false when the
// links do not end (a loop).
bool link_target(const char *path, std::string *out) {
    std::string cur = path;
    for (int depth = 0; depth < 40; ++depth) {
        struct stat st;
        if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = cur;
            return true;
        }
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(cur.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
        std::string target(buf.data(), static_cast<std::size_t>(n));
        if (target.empty()) return false;
        if (target[0] != '/') {
            std::string::size_type slash = cur.rfind('/');
            target = (slash == std::string::npos ? std::string() : cur.substr(0, slash + 1)) + target;
        }
        cur = target;
    }
    errno = ELOOP;
    return false;
}

// Creates the missing directories of path, top down, each 0755.
int make_parent_dirs(const char *path) {
    char *dirs = ldap_strdup(path);
    if (dirs == nullptr) return ENOMEM;
    int err = 0;
    for (char *slash = strchr(dirs + (dirs[0] != '\0'), '/'); slash != nullptr && err == 0;
         slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        if (mkdir(dirs, 0755) != 0 && errno != EEXIST) err = errno;
        *slash = '/';
    }
    free(dirs);
    return err;
}

// A word field must be one non-empty run of non-blanks; a quoted field must
// stay on its line.  Anything else would not read back as written.
bool writable_word(const char *s) {
    if (s == nullptr || *s == '\0') return false;
    for (const char *p = s; *p != '\0'; ++p)
        if (ends_field(*p)) return false;
    return true;
}

bool writable_quoted(const char *s) { return s == nullptr || strchr(s, '\n') == nullptr; }

void append_quoted(std::string *line, const char *s) {
    *line += " \"";
    for (const char *p = s != nullptr ? s : ""; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') *line += '\\';
        *line += *p;
    }
    *line += '"';
}

// The file line of one record (without its newline), or false when the
// record cannot be written so that it reads back as it is.
bool server_line(const LDAPServerInfo *s, std::string *line) {
    if (!writable_word(s->service) || !writable_word(s->domain) || !writable_word(s->host) ||
        !writable_quoted(s->suffix) || !writable_quoted(s->vendor) || !writable_quoted(s->info))
        return false;
    // replica and sec_flag unsigned: the reader takes digits only, so a
    // value read from a number past 31 bits must be written back as one.
    char numbers[80];
    snprintf(numbers, sizeof numbers, " %d %d %d %u %u", s->priority, s->weight, s->port,
             static_cast<unsigned>(s->replica), static_cast<unsigned>(s->sec_flag));
    *line = std::string(s->service) + ' ' + s->domain + ' ' + s->host + numbers;
    append_quoted(line, s->suffix);
    append_quoted(line, s->vendor);
    append_quoted(line, s->info);
    return line->size() <= LINE_BUF - 2;  // what the reader accepts
}

// ---- User information records ------------------------------------------

struct UserField {
    const unsigned char *data;
    std::uint32_t len;
    bool present;
};

struct UserRecord {
    const unsigned char *name;
    std::size_t name_len;
    UserField fields[3];
};

struct Cursor {
    const unsigned char *p;
    std::size_t left;
    bool take(std::size_t n, const unsigned char **out) {
        if (left < n) return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
};

// Reads every record with lengths `width` bytes wide (four, or eight of
// which the last four hold the value).  0, or 21 when the bytes do not form
// records of that width up to the end.
int read_user_records(const unsigned char *buf, std::size_t size, int width, std::vector<UserRecord> *out) {
    out->clear();
    Cursor c{buf, size};
    while (c.left > 0) {
        UserRecord rec{};
        const unsigned char *b = nullptr;
        if (!c.take(1, &b) || !c.take(*b, &rec.name)) return LDAP_INVALID_SYNTAX;
        rec.name_len = *b;
        for (UserField &uf : rec.fields) {
            const unsigned char *presence = nullptr;
            if (!c.take(1, &presence) || *presence > 1) return LDAP_INVALID_SYNTAX;
            if (*presence == 0) continue;
            const unsigned char *lenp = nullptr;
            if (!c.take(static_cast<std::size_t>(width), &lenp)) return LDAP_INVALID_SYNTAX;
            lenp += width - 4;
            std::uint32_t len = (std::uint32_t{lenp[0]} << 24) | (std::uint32_t{lenp[1]} << 16) |
                                (std::uint32_t{lenp[2]} << 8) | lenp[3];
            if (len > MAX_FIELD || !c.take(len, &uf.data)) return LDAP_INVALID_SYNTAX;
            uf.len = len;
            uf.present = true;
        }
        out->push_back(rec);
    }
    return 0;
}

}  // namespace

FILE *ldap_server_cache_open(const char *path, const char *mode) {
    if (path == nullptr) path = ldapdns_server_info_path();
    if (mode != nullptr && mode[0] == 'w') {
        int err = make_parent_dirs(path);
        if (err != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Error creating configuration file path %s: rc = %d\n", path, err);
            return nullptr;
        }
    }
    FILE *f = fopen(path, mode);
    if (f == nullptr) LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Error opening configuration file %s: rc = %d\n", path, errno);
    return f;
}

int ldap_server_cache_read(FILE *f, LDAPServerInfo **list) {
    *list = nullptr;
    LDAPServerInfo *head = nullptr;
    char line[LINE_BUF];
    bool have_expiry = false;
    int rc = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        std::size_t n = strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Invalid configuration file: line is too long\n");
            rc = LDAP_DNS_CONF_FILE_ERROR;
            break;
        }
        if (is_comment(line)) continue;
        if (!have_expiry) {
            have_expiry = true;
            const char *p = line;
            skip_blanks(&p);
            // A negative time lies before any current time: already expired,
            // never "does not expire" (only 0 says that).
            const bool negative = *p == '-' && strtoull(p + 1, nullptr, 10) != 0;
            unsigned long long expiry = *p == '-' ? 0 : strtoull(p, nullptr, 10);
            if (negative || (expiry != 0 && expiry < static_cast<unsigned long long>(time(nullptr)))) {
                LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: configuration file has expired\n");
                rc = LDAP_DNS_CONF_FILE_ERROR;
                break;
            }
            continue;
        }
        LDAPServerInfo *rec = ldap_server_info_new();
        if (rec == nullptr) {
            rc = LDAP_NO_MEMORY;
            break;
        }
        rec->port = 389;
        unsigned long failures = ldap_alloc_failures();
        if (!parse_server_line(line, rec)) {
            ldap_server_info_free(rec);
            if (ldap_alloc_failures() != failures) {
                rc = LDAP_NO_MEMORY;
                break;
            }
            LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: invalid line in configuration file: %s", line);
            rc = LDAP_DNS_CONF_FILE_ERROR;
            break;
        }
        ldap_server_list_append(&head, rec);
    }
    if (rc != 0) {
        ldap_server_free_list(head);
        return rc;
    }
    *list = head;
    return 0;
}

int ldap_server_cache_load(const char *path, LDAPServerInfo **list) {
    *list = nullptr;
    FILE *f = ldap_server_cache_open(path, "re");
    if (f == nullptr) return LDAP_DNS_CONF_FILE_ERROR;
    int rc = ldap_server_cache_read(f, list);
    fclose(f);
    return rc;
}

// The strings are all built before anything is opened, so running out of
// memory leaves nothing behind.
int ldap_server_cache_save(const char *path, unsigned long ttl, const LDAPServerInfo *list) try {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_cache_save(%s, %lu, %p)\n", path != nullptr ? path : "NULL", ttl,
               static_cast<const void *>(list));
    std::string lines;
    for (const LDAPServerInfo *s = list; s != nullptr; s = s->next) {
        std::string line;
        if (!server_line(s, &line)) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_server_cache_save: a record cannot be written as one line: %s\n",
                       s->host != nullptr ? s->host : "NULL");
            return LDAP_PARAM_ERROR;
        }
        lines += line + '\n';
    }
    if (path == nullptr) path = ldapdns_server_info_path();
    std::string target;
    if (!link_target(path, &target)) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Error opening configuration file %s: rc = %d\n", path, errno);
        return LDAP_LOCAL_ERROR;
    }
    path = target.c_str();
    // The new file keeps the mode of the one it replaces.
    mode_t mode = 0644;
    struct stat old;
    if (stat(path, &old) == 0) mode = old.st_mode & 07777;
    std::string tmp = std::string(path) + ".XXXXXX";
    int err = make_parent_dirs(path);
    if (err == ENOMEM) return LDAP_NO_MEMORY;
    if (err != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Error creating configuration file path %s: rc = %d\n", path, err);
        return LDAP_LOCAL_ERROR;
    }
    // Written beside the file and renamed over it, so that a reader sees the
    // old file or the whole new one, never a part.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Error opening configuration file %s: rc = %d\n", path, errno);
        return LDAP_LOCAL_ERROR;
    }
    fchmod(fd, mode);
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Error opening configuration file %s: rc = %d\n", path, errno);
        close(fd);
        unlink(tmp.c_str());
        return LDAP_LOCAL_ERROR;
    }
    unsigned long expiry = ttl == 0 ? 0 : static_cast<unsigned long>(time(nullptr)) + ttl;
    fprintf(f,
            "# LDAP configuration file.\n# The following line hold the files expiration time, which is\n"
            "# a UNIX time_t value (time in seconds since January 1, 1970\n"
            "# UTC). A value of 0 indicates that the file will not expire.\n%lu\n",
            expiry);
    fputs(
        "# Each of the following lines in this file represents a known\n"
        "# LDAP server. The lines have the following format:\n"
        "#\tservice domain host priority weight port replica sec_flag \"suffix\" \"vendor\" \"info\"\n",
        f);
    fputs("# where:\n#\tservice = service_key[.enetwork_domain]\n", f);
    fputs("# Only service, domain and host are required\n", f);
    fputs(lines.c_str(), f);
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: Error opening configuration file %s: rc = %d\n", path, errno);
        unlink(tmp.c_str());
        return LDAP_LOCAL_ERROR;
    }
    return 0;
} catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
}

// *value is set last: running out of memory on the way leaves nothing behind.
int ldap_user_info_parse(const unsigned char *buf, std::size_t size, const char *user, int field, char **value,
                         std::size_t *length) try {
    *value = nullptr;
    if (length != nullptr) *length = 0;
    std::vector<UserRecord> records;
    if (read_user_records(buf, size, 4, &records) != 0 && read_user_records(buf, size, 8, &records) != 0)
        return LDAP_INVALID_SYNTAX;
    const UserRecord *mine = nullptr;
    std::size_t ulen = strlen(user);
    for (const UserRecord &r : records) {
        if (r.name_len == ulen && memcmp(r.name, user, ulen) == 0) {
            mine = &r;
            break;
        }
    }
    if (mine == nullptr || field < 1 || field > 3 || !mine->fields[field - 1].present) return LDAP_NO_SUCH_OBJECT;
    const UserField &uf = mine->fields[field - 1];
    // Text fields end in a zero in memory; the credential is bytes.
    auto *copy = static_cast<char *>(ldap_malloc(uf.len + 1));
    if (copy == nullptr) return LDAP_NO_MEMORY;
    if (uf.len > 0) memcpy(copy, uf.data, uf.len);
    copy[uf.len] = '\0';
    *value = copy;
    if (length != nullptr) *length = uf.len;
    return 0;
} catch (const std::bad_alloc &) {
    return LDAP_NO_MEMORY;
}

int ldap_user_info_get(const char *path, int field, char **value, std::size_t *length) {
    if (value == nullptr) return LDAP_PARAM_ERROR;
    *value = nullptr;
    if (length != nullptr) *length = 0;
    struct passwd pw;
    struct passwd *found = nullptr;
    char scratch[PW_BUF];
    if (getpwuid_r(getuid(), &pw, scratch, sizeof scratch, &found) != 0 || found == nullptr) return LDAP_LOCAL_ERROR;
    char home_path[PATH_LEN];
    if (path == nullptr) {
        if (pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return LDAP_LOCAL_ERROR;
        if (snprintf(home_path, sizeof home_path, "%s/ldap_user_info", pw.pw_dir) >= static_cast<int>(sizeof home_path))
            return LDAP_LOCAL_ERROR;
        path = home_path;
    }
    std::string data;
    FILE *f = fopen(path, "rbe");
    if (f != nullptr) {  // a missing file reads as an empty one
        char chunk[4096];
        std::size_t n;
        bool nomem = false;
        while (!nomem && (n = fread(chunk, 1, sizeof chunk, f)) > 0) {
            try {
                data.append(chunk, n);
            } catch (const std::bad_alloc &) {
                nomem = true;
            }
        }
        bool failed = ferror(f) != 0;
        fclose(f);
        if (nomem) return LDAP_NO_MEMORY;
        if (failed) return LDAP_INVALID_SYNTAX;
    }
    return ldap_user_info_parse(reinterpret_cast<const unsigned char *>(data.data()), data.size(), pw.pw_name, field,
                                value, length);
}
