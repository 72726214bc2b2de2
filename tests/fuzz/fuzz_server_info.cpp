// Fuzzes the readers of the server information file and of the user
// information file.  A server file that reads without error must come back
// unchanged after the writer has written it (or the writer refuses it); the user file reader either
// fails with a code or returns a readable copy of the field.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap_dns.h"
#include "zyl8ldap.h"

namespace {

bool same(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

bool equal(const LDAPServerInfo *a, const LDAPServerInfo *b) {
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (!same(a->service, b->service) || !same(a->domain, b->domain) || !same(a->host, b->host) ||
            !same(a->suffix, b->suffix) || !same(a->vendor, b->vendor) || !same(a->info, b->info) ||
            a->port != b->port || a->priority != b->priority || a->weight != b->weight || a->replica != b->replica ||
            a->sec_flag != b->sec_flag)
            return false;
    }
    return a == nullptr && b == nullptr;
}

std::string scratch_path() {
    // tmpfs where there is one: the writer syncs its file.
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/zyl_fuzz_server_info_" + std::to_string(getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FILE *f = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
    if (f != nullptr) {
        LDAPServerInfo *list = nullptr;
        if (ldap_server_cache_read(f, &list) == 0) {
            static const std::string path = scratch_path();
            // The writer refuses (89) a record whose escaped line would be too
            // long to read back; whatever it writes must read back unchanged.
            int rc = ldap_server_cache_save(path.c_str(), 0, list);
            if (rc == 0) {
                LDAPServerInfo *back = nullptr;
                if (ldap_server_cache_load(path.c_str(), &back) != 0 || !equal(list, back)) std::abort();
                ldap_server_free_list(back);
            } else if (rc != LDAP_PARAM_ERROR) {
                std::abort();
            }
            unlink(path.c_str());
        } else if (list != nullptr) {
            std::abort();
        }
        ldap_server_free_list(list);
        std::fclose(f);
    }

    for (int field = 1; field <= 3; ++field) {
        char *value = nullptr;
        std::size_t len = 0;
        int rc = ldap_user_info_parse(data, size, "alice", field, &value, &len);
        if ((rc == 0) != (value != nullptr)) std::abort();
        if (value != nullptr) {
            if (value[len] != '\0') std::abort();
            std::free(value);
        }
    }
    return 0;
}
