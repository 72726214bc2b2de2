// The configuration file: located through QUARNLDAP_CONF or the
// installation paths, read once per process under the configuration lock,
// its lines split into fields.
#include "ldap_conf.h"
#include "ber_alloc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ldap_loaded_from.h"
#include "ldap_lock.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

#ifndef ZYL_INSTALL_LIBDIR
#define ZYL_INSTALL_LIBDIR "lib"  // set by the build to the installation's library folder
#endif

namespace {

constinit LDAPConfList g_conf_list{};

bool is_word_sep(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// dir + "/" + name (malloc'ed), or NULL.
char *join_path(const char *dir, const char *name) {
    std::size_t size = std::strlen(dir) + 1 + std::strlen(name) + 1;
    auto *path = static_cast<char *>(ldap_malloc(size));
    if (path != nullptr) std::snprintf(path, size, "%s/%s", dir, name);
    return path;
}

bool readable(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Splits `text` in place into the fields of a line: words 1 to 5, then
// everything after the separator that ends word 5 up to the next tab or
// newline.  Returns the number of words among fields 1 to 5.
int split_fields(char *text, char **fields) {
    for (int i = 0; i < LDAP_CONF_FIELDS; ++i) fields[i] = nullptr;
    char *p = text;
    int words = 0;
    while (words < LDAP_CONF_FIELDS - 1) {
        while (*p != '\0' && is_word_sep(*p)) ++p;
        if (*p == '\0') return words;
        fields[words++] = p;
        while (*p != '\0' && !is_word_sep(*p)) ++p;
        if (*p == '\0') return words;
        *p++ = '\0';
    }
    char *rest = p;
    while (*p != '\0' && *p != '\t' && *p != '\n') ++p;
    *p = '\0';
    if (rest[0] != '\0') fields[LDAP_CONF_FIELDS - 1] = rest;
    return words;
}

void free_lines(LDAPConfLine *line) {
    while (line != nullptr) {
        LDAPConfLine *next = line->cl_next;
        std::free(line->cl_text);
        std::free(line);
        line = next;
    }
}

// Reads one line into buf (NUL-terminated, without its newline).  Sets
// *too_long when it had more than LDAP_CONF_LINE_MAX characters (the rest is
// consumed) and *binary when it held a NUL byte.  False at end of file with
// nothing read.
bool read_line(std::FILE *stream, char *buf, bool *too_long, bool *binary) {
    std::size_t len = 0;
    *too_long = false;
    *binary = false;
    int c;
    bool any = false;
    while ((c = std::getc(stream)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\0') *binary = true;
        if (len < LDAP_CONF_LINE_MAX)
            buf[len++] = static_cast<char>(c);
        else
            *too_long = true;
    }
    buf[len] = '\0';
    return any;
}

}  // namespace

LDAPConfList *ldap_conf_list() { return &g_conf_list; }

char *ldap_locate_conf_file_in(const char *env_dir, const char *const *dirs, std::size_t n) {
    if (env_dir != nullptr && env_dir[0] != '\0') {
        char *path = join_path(env_dir, LDAP_CONF_FILE_NAME);
        if (path != nullptr && readable(path)) return path;
        std::free(path);
    }
    for (std::size_t i = 0; i < n; ++i) {
        char *path = join_path(dirs[i], LDAP_CONF_FILE_NAME);
        if (path != nullptr && readable(path)) return path;
        std::free(path);
    }
    return nullptr;
}

char *ldap_locate_installed_conf_file() {
    // The file `cmake --install` writes next to the shipped plugins:
    // LIBDIR/zyl8ldap, seen from the shared library in LIBDIR or from a
    // program in BINDIR that carries the library inside.
    char *self = ldap_loaded_from();
    if (self == nullptr) return nullptr;
    char *slash = std::strrchr(self, '/');
    char *path = nullptr;
    if (slash != nullptr) {
        *slash = '\0';
        const char *const kRelative[] = {"zyl8ldap", "../" ZYL_INSTALL_LIBDIR "/zyl8ldap"};
        for (const char *rel : kRelative) {
            char *dir = join_path(self, rel);
            path = dir != nullptr ? join_path(dir, LDAP_CONF_FILE_NAME) : nullptr;
            std::free(dir);
            if (path != nullptr && readable(path)) break;
            std::free(path);
            path = nullptr;
        }
    }
    std::free(self);
    return path;
}

char *ldap_locate_conf_file() {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_locate_conf_file() called\n");
    // The file names the libraries loaded into this process: a set-id
    // program must not take its location from the caller's environment.
    char *env_dir = ldap_secure_getenv("QUARNLDAP_CONF");
    static const char *const kDirs[] = {"/opt/quarn/ldap/V6.3.1/etc", LDAP_INSTALL_DIR};
    char *path = ldap_locate_conf_file_in(env_dir, kDirs, sizeof kDirs / sizeof kDirs[0]);
    std::free(env_dir);
    if (path == nullptr) path = ldap_locate_installed_conf_file();
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_locate_conf_file: %s\n", path != nullptr ? path : "no configuration file");
    return path;
}

std::FILE *ldap_open_conf_file() {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_open_conf_file()\n");
    char *path = ldap_locate_conf_file();
    if (path == nullptr) return nullptr;
    std::FILE *stream = std::fopen(path, "re");
    if (stream == nullptr) LDAP_TRACE(LDAP_TRC_ERR, "ldap_open_conf_file: cannot open %s, errno=%d\n", path, errno);
    std::free(path);
    return stream;
}

int ldap_process_conf_data(std::FILE *stream, LDAPConfList *list) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_process_conf_data()\n");
    if (stream == nullptr || list == nullptr) return LDAP_PARAM_ERROR;
    // Lines are collected apart and appended only when all were read, so a
    // failed read adds nothing and a retry does not repeat lines.
    LDAPConfLine *head = nullptr;
    LDAPConfLine *tail = nullptr;
    char buf[LDAP_CONF_LINE_MAX + 1];
    bool too_long = false;
    bool binary = false;
    int number = 0;
    while (read_line(stream, buf, &too_long, &binary)) {
        ++number;
        // A cut line would leave its tail to be read as a line of its own.
        if (too_long || binary) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldap_process_conf_data: line %d skipped: %s\n", number,
                       too_long ? "too long" : "holds a NUL byte");
            continue;
        }
        if (buf[0] == '#') continue;
        char *text = ldap_strdup(buf);
        auto *line = static_cast<LDAPConfLine *>(ldap_calloc(1, sizeof(LDAPConfLine)));
        if (text == nullptr || line == nullptr) {
            std::free(text);
            std::free(line);
            free_lines(head);
            return LDAP_NO_MEMORY;
        }
        line->cl_text = text;
        if (split_fields(text, line->cl_fields) < 4) {
            free_lines(line);
            continue;
        }
        if (tail != nullptr)
            tail->cl_next = line;
        else
            head = line;
        tail = line;
    }
    if (head != nullptr) {
        if (list->cfl_tail != nullptr)
            list->cfl_tail->cl_next = head;
        else
            list->cfl_head = head;
        list->cfl_tail = tail;
    }
    return LDAP_SUCCESS;
}

int ldap_read_conf_file(LDAPConfList *list) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_read_conf_file()\n");
    if (list == nullptr) return LDAP_PARAM_ERROR;
    if (list->cfl_read.load(std::memory_order_acquire) != 0) return LDAP_SUCCESS;
    LDAP_GUARD(guard, ldap_config_mutex());
    if (!guard.ok()) return LDAP_LOCK_ERROR;
    int rc = LDAP_SUCCESS;
    if (list->cfl_read.load(std::memory_order_relaxed) == 0) {
        std::FILE *stream = ldap_open_conf_file();
        if (stream == nullptr) {
            rc = LDAP_PLUGIN_CONF_NOT_OPENED;
        } else {
            rc = ldap_process_conf_data(stream, list);
            std::fclose(stream);
            if (rc == LDAP_SUCCESS) {
                ++list->cfl_loads;
                list->cfl_read.store(1, std::memory_order_release);
            }
        }
    }
    return rc;
}

void ldap_conf_list_clear(LDAPConfList *list) {
    if (list == nullptr || list == &g_conf_list) return;
    free_lines(list->cfl_head);
    list->cfl_head = nullptr;
    list->cfl_tail = nullptr;
    list->cfl_read.store(0, std::memory_order_relaxed);
    list->cfl_loads = 0;
}

bool ldap_conf_eval(const LDAPConfLine *line, const LDAPConfLine *key) {
    if (line == nullptr || key == nullptr) return false;
    for (int i = 0; i < 3; ++i) {
        const char *a = line->cl_fields[i];
        const char *b = key->cl_fields[i];
        if (a == nullptr || b == nullptr || std::strcmp(a, b) != 0) return false;
    }
    return true;
}

char *ldap_get_default_config_path(char separator) {
    std::size_t size = sizeof LDAP_INSTALL_DIR + 1 + 3;
    auto *path = static_cast<char *>(ldap_malloc(size));
    if (path != nullptr) std::snprintf(path, size, "%s%cetc", LDAP_INSTALL_DIR, separator);
    return path;
}
