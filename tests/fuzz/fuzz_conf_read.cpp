// Fuzzes the configuration reader: any file content gives accepted lines
// whose fields are readable, lie inside the line's own text, hold no
// separator, and come with at least four words; then the plugin argument
// words of each line are split and checked the same way.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldap_conf.h"
#include "ldap_plugin.h"

namespace {

void check_line(const LDAPConfLine *line) {
    // The fields follow each other inside the text (at most
    // LDAP_CONF_LINE_MAX characters; splitting put NULs between them).
    const char *end = line->cl_text;
    for (int i = 0; i < LDAP_CONF_FIELDS; ++i) {
        const char *f = line->cl_fields[i];
        if (f == nullptr) {
            if (i < 4) std::abort();
            continue;
        }
        if (f < end || f >= line->cl_text + LDAP_CONF_LINE_MAX) std::abort();
        end = f + std::strlen(f);
        if (f[0] == '\0') std::abort();
        for (const char *p = f; *p != '\0'; ++p) {
            if (*p == '\n' || (i < 5 && (*p == ' ' || *p == '\t'))) std::abort();
            if (i == 5 && *p == '\t') std::abort();
        }
    }
    char **argv = nullptr;
    int argc = 0;
    if (ldap_plugin_split_args(line->cl_fields[5], &argv, &argc) != 0) return;
    if (argc > LDAP_PLUGIN_MAX_ARGS || argv[argc] != nullptr) std::abort();
    for (int i = 0; i < argc; ++i)
        if (argv[i][0] == '\0') std::abort();
    ldap_plugin_free_args(argv);
    char *name = ldap_plugin_library_name(line->cl_fields[3]);
    std::free(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE *stream = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (stream == nullptr) return 0;
    LDAPConfList list{};
    if (ldap_process_conf_data(stream, &list) == 0)
        for (const LDAPConfLine *l = list.cfl_head; l != nullptr; l = l->cl_next) check_line(l);
    std::fclose(stream);
    ldap_conf_list_clear(&list);
    return 0;
}
