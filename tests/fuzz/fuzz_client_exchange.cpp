// Fuzzes a whole client exchange through the exported entry points: a
// simple bind, a search whose entries are walked (names, attributes,
// values), and one update.  The server side of a local socket replays the
// input as the server's bytes: it sends them all as soon as the client
// connects and then closes its sending side, so every call ends (with its
// result, or with "server down" once the bytes run out).  Each call must
// return a result code, never a negative value (but the rename's documented
// -1), and must neither crash nor hang.  Memory must follow what the bytes
// carry: scripts/fuzz.sh fails a target on any single allocation above
// 512 MiB, such as one for a header that announces 2 GiB.
//
// Input: byte 0 chooses the update and whether strings are translated;
// the rest is the byte stream the server sends.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ldap_options.h"
#include "zyl8ldap.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

char g_dir[] = "/tmp/zylfuzz-XXXXXX";
std::string g_path;
int g_listen = -1;

void remove_socket() {
    unlink(g_path.c_str());
    rmdir(g_dir);
}

// Accepts the client's connections until `done`: the first one gets the
// server's bytes, later ones (reconnects) are closed at once.  Whatever the
// client sends is read and dropped.
void serve(const std::uint8_t *data, std::size_t size, const std::atomic<bool> *done) {
    bool served = false;
    while (!done->load()) {
        struct pollfd lp = {g_listen, POLLIN, 0};
        if (poll(&lp, 1, 1) <= 0) continue;
        int conn = accept(g_listen, nullptr, nullptr);
        if (conn < 0) continue;
        if (served) {
            close(conn);
            continue;
        }
        served = true;
        std::size_t off = 0;
        bool shut = false;
        char sink[4096];
        while (!done->load()) {
            if (off == size && !shut) {
                shutdown(conn, SHUT_WR);
                shut = true;
            }
            struct pollfd p = {conn, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
            if (poll(&p, 1, 1) <= 0) continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(conn, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // the client closed
            }
            if (!shut && (p.revents & POLLOUT)) {
                ssize_t n = send(conn, data + off, size - off, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    off += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN)
                    break;
            }
        }
        close(conn);
    }
}

void walk_entries(LDAP *ld, LDAPMessage *res) {
    check(zyl_ldap_count_entries(ld, res) >= 0);
    for (LDAPMessage *e = zyl_ldap_first_entry(ld, res); e != nullptr; e = zyl_ldap_next_entry(ld, e)) {
        zyl_ldap_memfree(zyl_ldap_get_dn(ld, e));
        BerElement *ber = nullptr;
        for (char *a = zyl_ldap_first_attribute(ld, e, &ber); a != nullptr; a = zyl_ldap_next_attribute(ld, e, ber)) {
            struct berval **vals = zyl_ldap_get_values_len(ld, e, a);
            for (struct berval **v = vals; v != nullptr && *v != nullptr; ++v)
                check((*v)->bv_val != nullptr && (*v)->bv_val[(*v)->bv_len] == '\0');
            zyl_ldap_value_free_len(vals);
            zyl_ldap_memfree(a);
        }
        if (ber != nullptr) zyl_ldap_ber_free(ber, 0);
    }
}

int update(LDAP *ld, unsigned choice) {
    char value[] = "v";
    char *values[] = {value, nullptr};
    char type[] = "description";
    LDAPMod mod = {LDAP_MOD_REPLACE, type, {values}};
    LDAPMod *mods[] = {&mod, nullptr};
    switch (choice % 4) {
    case 0: return zyl_ldap_add_s(ld, "cn=new,o=fuzz", mods);
    case 1: return zyl_ldap_modify_s(ld, "cn=a,o=fuzz", mods);
    case 2: return zyl_ldap_delete_s(ld, "cn=a,o=fuzz");
    default: return zyl_ldap_modrdn_s(ld, "cn=a,o=fuzz", "cn=b", 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (mkdtemp(g_dir) == nullptr) std::abort();
    g_path = std::string(g_dir) + "/ldap.sock";
    g_listen = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", g_path.c_str());
    if (g_listen < 0 || bind(g_listen, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0 || listen(g_listen, 8) != 0)
        std::abort();
    std::atexit(remove_socket);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const unsigned flags = data[0];
    std::atomic<bool> done{false};
    std::thread server(serve, data + 1, size - 1, &done);

    LDAP *ld = zyl_ldap_init(g_path.c_str(), 389);
    check(ld != nullptr);
    int version = LDAP_VERSION3;
    int noxlate = (flags & 0x10) ? 0 : 1;
    check(zyl_ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) == 0);
    // Referrals would send the client to hosts named in the input.  This
    // option and option 224 take their value itself, not its address.
    check(zyl_ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == 0);
    check(zyl_ldap_set_option(ld, LDAP_OPT_UTF8_IO, reinterpret_cast<void *>(static_cast<intptr_t>(noxlate))) == 0);
    int chase = 1;
    check(ldap_get_option(ld, LDAP_OPT_REFERRALS, &chase) == 0 && chase == 0);

    check(zyl_ldap_simple_bind_s(ld, "cn=fuzz,o=fuzz", "secret") >= 0);
    LDAPMessage *res = nullptr;
    struct timeval tv = {0, 200000};
    int rc = zyl_ldap_search_st(ld, "o=fuzz", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv, &res);
    check(rc >= 0);
    walk_entries(ld, res);
    if (res != nullptr) zyl_ldap_msgfree(res);
    // The rename reports a request it could not send, or a wait that
    // failed, as -1 (the thread's error holds the reason).
    const int urc = update(ld, flags);
    check(urc >= 0 || (urc == -1 && flags % 4 == 3));
    zyl_ldap_unbind(ld);

    done.store(true);
    server.join();
    return 0;
}
