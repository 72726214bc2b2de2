// Secrets the library copied are wiped before their memory goes back: the
// stored SASL credentials (replaced by a later bind, or released with the
// handle) and the encoding of a BindRequest.  This program replaces free()
// to look at a watched block just before it is released (an executable of
// its own, not built with the sanitizers, which own free() themselves).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "ber.h"
#include "ldap_bind.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_tags.h"

extern "C" void __libc_free(void *p);

namespace {

// The block to watch and the bytes of it that held the secret.
std::atomic<void *> g_block{nullptr};
const unsigned char *g_region = nullptr;
std::size_t g_region_len = 0;
std::atomic<int> g_released{0};  // 1: wiped, 2: not wiped

void watch(void *block, const void *region, std::size_t len) {
    g_region = static_cast<const unsigned char *>(region);
    g_region_len = len;
    g_released = 0;
    g_block = block;
}

// 1 when the watched block was released wiped, 2 when it was not, 0 when it
// was not released.
int outcome() {
    g_block = nullptr;
    return g_released.load();
}

}  // namespace

extern "C" void free(void *p) {
    if (p != nullptr && p == g_block.load(std::memory_order_relaxed)) {
        bool wiped = true;
        for (std::size_t i = 0; i < g_region_len; ++i) wiped = wiped && g_region[i] == 0;
        g_released = wiped ? 1 : 2;
        g_block = nullptr;
    }
    __libc_free(p);
}

namespace {

constexpr int kWiped = 1;

TEST(SecretsAreWiped, StoredSaslCredentials) {
    // Port 1 refuses the connection: the settings are stored before sending.
    LDAP *ld = ldap_init("127.0.0.1", 1);
    ASSERT_NE(ld, nullptr);
    char first[] = "\0alice\0first-password";
    struct berval cred = {sizeof first - 1, first};
    int msgid = -1;
    ldap_sasl_bind_int(ld, nullptr, "PLAIN", &cred, nullptr, nullptr, nullptr, 1, &msgid);
    ASSERT_NE(ld->ld_auth_cred, nullptr);

    // Replaced by the next bind's.
    watch(ld->ld_auth_cred->bv_val, ld->ld_auth_cred->bv_val, ld->ld_auth_cred->bv_len);
    char second[] = "\0alice\0second-password";
    cred = {sizeof second - 1, second};
    ldap_sasl_bind_int(ld, nullptr, "PLAIN", &cred, nullptr, nullptr, nullptr, 1, &msgid);
    EXPECT_EQ(outcome(), kWiped) << "the replaced copy";

    // Released with the handle.
    ASSERT_NE(ld->ld_auth_cred, nullptr);
    watch(ld->ld_auth_cred->bv_val, ld->ld_auth_cred->bv_val, ld->ld_auth_cred->bv_len);
    ldap_unbind(ld);
    EXPECT_EQ(outcome(), kWiped) << "the copy released with the handle";
}

TEST(SecretsAreWiped, BindRequestEncoding) {
    for (bool grown : {false, true}) {
        SCOPED_TRACE(grown ? "grown area" : "initial area");
        LDAPMessage *msg = ldap_msginit(nullptr);
        ASSERT_NE(msg, nullptr);
        msg->lm_msgtype = LDAP_REQ_BIND;
        msg->lm_ber = fber_alloc();
        ASSERT_NE(msg->lm_ber, nullptr);
        std::string pw = grown ? std::string(100000, 'p') : "a-password";
        ASSERT_NE(fber_printf(msg->lm_ber, "{it{isto}}", 1, LDAP_REQ_BIND, 3, "cn=a", 0x80, pw.c_str(),
                              static_cast<unsigned>(pw.size())),
                  -1);
        BerElement *ber = msg->lm_ber;
        // The data area is part of the element's own block until it grows.
        void *block = ber->ber_buf == reinterpret_cast<char *>(ber + 1) ? static_cast<void *>(ber)
                                                                        : static_cast<void *>(ber->ber_buf);
        EXPECT_EQ(block != ber, grown);
        watch(block, ber->ber_buf, static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf));
        free_msg(msg, 0);
        EXPECT_EQ(outcome(), kWiped);
    }
}

// A request that outgrows its area after the secret was written (SASL
// credentials followed by controls): the area left behind is wiped too.
TEST(SecretsAreWiped, AreaLeftBehindByGrowth) {
    LDAPMessage *msg = ldap_msginit(nullptr);
    ASSERT_NE(msg, nullptr);
    msg->lm_msgtype = LDAP_REQ_BIND;
    msg->lm_ber = fber_alloc();
    ASSERT_NE(msg->lm_ber, nullptr);
    BerElement *ber = msg->lm_ber;
    char *initial = ber->ber_buf;
    ASSERT_EQ(initial, reinterpret_cast<char *>(ber + 1)) << "a new element starts in its own block";
    const std::string secret(4000, 's');
    ASSERT_NE(fber_printf(ber, "{it{isto", 1, LDAP_REQ_BIND, 3, "cn=a", 0x80, secret.c_str(),
                          static_cast<unsigned>(secret.size())),
              -1);
    const std::size_t held = static_cast<std::size_t>(ber->ber_ptr - ber->ber_buf);
    const std::string more(8000, 'c');
    ASSERT_NE(fber_printf(ber, "o}}", more.c_str(), static_cast<unsigned>(more.size())), -1);
    ASSERT_NE(ber->ber_buf, initial) << "the area grew";
    watch(ber, initial, held);
    free_msg(msg, 0);
    EXPECT_EQ(outcome(), kWiped);
}

}  // namespace
