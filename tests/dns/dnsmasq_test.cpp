// Interoperability: server location through a real name server (dnsmasq)
// that points at a real directory server (slapd), both on loopback.
#include <gtest/gtest.h>

#include <string>

#include "dnsmasq_server.h"
#include "ldap_bind.h"
#include "ldap_dns.h"
#include "ldap_entry.h"
#include "ldap_handle.h"
#include "ldap_message.h"
#include "ldap_search.h"
#include "locate_env.h"
#include "slapd_server.h"
#include "zyl8ldap.h"

TEST(Dnsmasq, HandleFromUrlWithoutHostSearchesTheLocatedServer) {
    if (DnsmasqServer::binary().empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    SlapdServer slapd;
    std::string err;
    ASSERT_TRUE(slapd.start("basic", &err)) << err;
    const std::string sp = std::to_string(slapd.port());

    // An SRV record under each of two names, the one under the first name
    // asked for pointing at a host whose TXT record gives the real address
    // and the naming context.  The host's own name is never resolved.
    DnsmasqServer dns;
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = dns.start(
            "127.0.0.1", free_loopback_port(),
            {"srv-host=ldap.tcp.example.com,ds1.example.com," + sp + ",0,10",
             "srv-host=ldap.tcp.example.com,ds2.example.com,1,5,10",
             "txt-record=ds1.example.com,\"service:ldap://127.0.0.1:" + sp + "/dc=example,dc=com\",ldaptype:master",
             "txt-record=ds2.example.com,service:ldap://127.0.0.1:1/o=elsewhere"},
            &err);
    }
    ASSERT_TRUE(started) << err;
    LocateEnv env;
    env.set_port(dns.port());
    env.write_resolv_conf("nameserver 127.0.0.1\nsearch example.com\n");

    // The located list: ds1 only (ds2 holds another naming context).
    LDAPServerRequest r{};
    r.timeout = 5;
    r.dn = "dc=example,dc=com";
    LDAPServerInfo *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->host, "127.0.0.1");
    EXPECT_EQ(list->port, slapd.port());
    EXPECT_STREQ(list->suffix, "dc=example,dc=com");
    EXPECT_EQ(list->replica, 1);
    EXPECT_EQ(list->next, nullptr);
    ldap_server_free_list(list);

    LDAP *ld = ldap_init("ldap:///dc=example,dc=com", 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(std::string(ld->ld_defhost), "127.0.0.1:" + sp);
    struct timeval tv = {10, 0};
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_search_st(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(uid=alice)", nullptr, 0, &tv, &res), 0);
    EXPECT_EQ(ldap_count_entries(ld, res), 1);
    ldap_msgfree(res);
    ldap_unbind(ld);
}
