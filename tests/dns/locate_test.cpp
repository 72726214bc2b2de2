// Server location against a scripted name server on loopback: questions
// asked, answers used, foreign and broken responses, truncation, silence,
// several name servers, and handle creation from URLs without a host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dns_server.h"
#include "ldap_connect.h"
#include "ldap_dns.h"
#include "ldap_handle.h"
#include "locate_env.h"
#include "zyl8ldap.h"

using namespace dnsfake;

namespace {

using Answers = std::map<std::pair<std::string, std::uint16_t>, std::vector<std::string>>;

// Answers from a table; anything else gets a name error.
DnsServer::Handler table(Answers answers) {
    // The lambda keeps its own copy of the table, since the parameter is gone once table()
    // returns. The lookup matches name and type together, case included, so a T_TXT row does not
    // answer a T_ANY question for the same name.
    return [answers](const Question &q) -> std::vector<Reply> {
        auto it = answers.find({q.qname, q.qtype});
        if (it == answers.end()) return {{response(q, {}, 3)}};
        return {{response(q, it->second)}};
    };
}

// The owner name points back at the question, so the same record text fits whatever name was
// asked; the target is spelled out in full.
std::string srv_rr(std::uint16_t prio, std::uint16_t weight, std::uint16_t port, const std::string &target) {
    return rr(pointer(QUESTION_OFFSET), T_SRV, srv(prio, weight, port, name(target)));
}
std::string txt_rr(const std::vector<std::string> &strings) {
    return rr(pointer(QUESTION_OFFSET), T_TXT, txt(strings));
}

// Keeps the list's order, so comparing with a vector checks the ranking as well as the members. A
// null list gives an empty vector, which the rows expecting no server rely on.
std::vector<std::string> hosts(const LDAPServerInfo *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(std::string(list->host) + ":" + std::to_string(list->port));
    return out;
}

// Gives the whole log since the server started, not just the last lookup. Types other than TXT
// appear as the bare name, so an ANY question reads "ldap.tcp.example.com" and a TXT one
// "ds1.example.com/TXT".
std::vector<std::string> asked(const DnsServer &dns) {
    std::vector<std::string> out;
    for (const Question &q : dns.questions()) out.push_back(q.qname + (q.qtype == T_TXT ? "/TXT" : ""));
    return out;
}

// The request stores bare pointers to these lists, so they have static storage; the null entry
// marks the end.
const char *const kLoopback[] = {"127.0.0.1", nullptr};
const char *const kExample[] = {"example.com", nullptr};

// Each test gets a fresh fixture, hence an empty question log. Members are destroyed in reverse
// order, so the name server goes before the environment it was entered in.
class Locate : public ::testing::Test {
  protected:
    void serve(DnsServer::Handler h) {
        std::string err;
        ASSERT_TRUE(dns.start(std::move(h), &err)) << err;
        env.set_port(dns.port());
    }
    // Zeroing leaves dn, service_key, protocol and cache_file null, and the tests set just what
    // they need. enetwork_domain must not stay null here: null makes the lookup consult the user's
    // own default, which would change the names asked.
    LDAPServerRequest request(int timeout = 5) {
        LDAPServerRequest r{};
        r.source = LDAP_LOCATE_SOURCE_DNS;
        r.name_servers = kLoopback;
        r.domains = kExample;
        r.timeout = timeout;
        r.enetwork_domain = "";
        return r;
    }
    LocateEnv env;
    DnsServer dns;
};

}  // namespace

TEST_F(Locate, SrvAnswersWithTxtAttributesAndTheDnFilter) {
    serve(table({
        {{"ldap.tcp.example.com", T_ANY},
         {srv_rr(10, 0, 1389, "ds1.example.com"), srv_rr(0, 0, 0, "ds2.example.com"),
          srv_rr(5, 0, 0, "ds3.example.com")}},
        {{"ds1.example.com", T_TXT},
         {txt_rr({"service:ldap://ds1.example.com/ou=sales,o=acme,c=us", "ldaptype:master", "ldapvendor:Acme"})}},
        {{"ds3.example.com", T_TXT}, {txt_rr({"service:ldaps://ds3.example.com:1636/c=us"})}},
    }));
    LDAPServerRequest r = request();
    LDAPServerInfo *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    // The order follows the SRV priorities 0, 5, 10, not the order of the answer. Ports: ds2 has
    // port 0 and no TXT record, so it gets 389; ds3 also has 0 but its URL says 1636; ds1 keeps
    // 1389 from its SRV record, as its URL names no port.
    EXPECT_EQ(hosts(list),
              (std::vector<std::string>{"ds2.example.com:389", "ds3.example.com:1636", "ds1.example.com:1389"}));
    const LDAPServerInfo *ds1 = list->next->next;
    EXPECT_STREQ(ds1->suffix, "ou=sales,o=acme,c=us");
    EXPECT_EQ(ds1->replica, 1);
    // The flag comes from the scheme of the published URL: 1 for ldap, 2 for ldaps as on ds3
    // below.
    EXPECT_EQ(ds1->sec_flag, 1);
    EXPECT_STREQ(ds1->vendor, "Acme");
    EXPECT_STREQ(ds1->service, "ldap");
    EXPECT_STREQ(ds1->domain, "example.com");
    EXPECT_EQ(list->next->sec_flag, 2);
    ldap_server_free_list(list);

    // The questions: ANY for the service name, then TXT per server in list
    // order; one id up per question, recursion desired, class IN, over UDP.
    std::vector<Question> qs = dns.questions();
    EXPECT_EQ(asked(dns), (std::vector<std::string>{"ldap.tcp.example.com", "ds2.example.com/TXT",
                                                    "ds3.example.com/TXT", "ds1.example.com/TXT"}));
    for (std::size_t i = 0; i < qs.size(); ++i) {
        // The cast wraps the sum to 16 bits as the id on the wire does: after a start at 65535 the
        // next id is 0, not 65536.
        EXPECT_EQ(qs[i].id, static_cast<std::uint16_t>(qs[0].id + i));
        EXPECT_EQ(qs[i].flags, 0x0100);
        EXPECT_EQ(qs[i].qclass, 1);
        EXPECT_FALSE(qs[i].tcp);
    }

    // Only servers holding o=acme,c=us or below it stay.
    r.dn = "o=acme,c=us";
    // ds1 stays because ou=sales,o=acme,c=us lies below the DN. ds3 goes because its c=us is above
    // it, and ds2 goes because it published no suffix and the DN does not name example.com.
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"ds1.example.com:1389"});
    ldap_server_free_list(list);

    // Every server removed: found, but nothing left.
    r.dn = "o=other";
    EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_NO_SERVERS);
    // list still held the address of the freed list before this call, so null here shows that a
    // failing call resets the caller's pointer.
    EXPECT_EQ(list, nullptr);

    // Each call starts at its own random id.
    std::vector<std::uint16_t> starts;
    for (const Question &q : dns.questions())
        if (q.qtype == T_ANY) starts.push_back(q.id);
    // One ANY question for each of the three calls, as the first service name is answered each
    // time. Two random 16-bit ids may be equal by chance, so the check fails just when all three
    // are, about one chance in four billion.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_FALSE(starts[0] == starts[1] && starts[1] == starts[2]);
}

// An Active Directory domain controller publishes no suffix: found under
// the name of the DN's own domain it serves that DN, and only that.
TEST_F(Locate, ServerWithoutSuffixServesTheDnOfItsOwnDomain) {
    serve(table({
        {{"ldap.tcp.samdom.test", T_ANY}, {srv_rr(0, 0, 389, "dc1.samdom.test"), srv_rr(5, 0, 389, "ds.samdom.test")}},
        {{"ds.samdom.test", T_TXT}, {txt_rr({"service:ldap://ds.samdom.test/DC=other,DC=test"})}},
    }));
    // The trailing dot is deliberate: the domain must still match the DC parts of the DN, which
    // carry no dot.
    const char *const samdom[] = {"samdom.test.", nullptr};
    struct Row {
        const char *dn;
        std::vector<std::string> hosts;
    } rows[] = {
        {"DC=samdom,DC=test", {"dc1.samdom.test:389"}},
        {"cn=Users, dc=SAMDOM ,dc=Test", {"dc1.samdom.test:389"}},
        {"DC=other,DC=test", {"ds.samdom.test:389"}},  // the published suffix still filters
        {"DC=child,DC=samdom,DC=test", {}},            // another domain's DN
        {"DC=test", {"ds.samdom.test:389"}},           // a naming context below the DN
        {"O=samdom", {}},
    };
    // dc1 has no TXT row, so its name error leaves it without a suffix and its domain decides. The
    // second row matches despite spaces, letter case and the leading cn=. For DC=test, ds stays
    // because DC=other,DC=test lies below it, while dc1 goes because samdom.test is not test.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.dn);
        LDAPServerRequest r = request();
        r.domains = samdom;
        r.dn = row.dn;
        LDAPServerInfo *list = nullptr;
        EXPECT_EQ(ldap_server_locate(&r, &list), row.hosts.empty() ? LDAP_DNS_NO_SERVERS : 0);
        EXPECT_EQ(hosts(list), row.hosts);
        ldap_server_free_list(list);
    }
}

TEST_F(Locate, ServiceNameAttempts) {
    // With an empty table each question gets a name error, so the lookup walks through its names
    // to the end and the log shows the full sequence.
    serve(table({}));
    struct Row {
        // A null key stands for "ldap" then "_ldap", a null protocol for "tcp" then "_tcp". The
        // two change together, giving two names and not four; with both set there is one name. The
        // network name goes between key and protocol.
        const char *key, *protocol, *enetwork, *user_enetwork;
        std::vector<std::string> names;
    } rows[] = {
        {nullptr, nullptr, "", nullptr, {"ldap.tcp.example.com", "_ldap._tcp.example.com"}},
        {nullptr, "udp", "", nullptr, {"ldap.udp.example.com", "_ldap.udp.example.com"}},
        {"svc", nullptr, "", nullptr, {"svc.tcp.example.com", "svc._tcp.example.com"}},
        {"svc", "p", "", nullptr, {"svc.p.example.com"}},
        {nullptr, nullptr, "net1", nullptr, {"ldap.net1.tcp.example.com", "_ldap.net1._tcp.example.com"}},
        // The user's default is tried first, then the key alone.
        {nullptr,
         nullptr,
         nullptr,
         "net7",
         {"ldap.net7.tcp.example.com", "ldap.tcp.example.com", "_ldap.net7._tcp.example.com",
          "_ldap._tcp.example.com"}},
        {nullptr, nullptr, nullptr, nullptr, {"ldap.tcp.example.com", "_ldap._tcp.example.com"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.names[0]);
        // Drops the record an earlier row wrote. Without this the last row would still find net7
        // as the user's default and ask four names in place of two.
        unlink(env.user_info().c_str());
        if (row.user_enetwork != nullptr) {
            struct passwd *pw = getpwuid(getuid());
            ASSERT_NE(pw, nullptr);
            std::string login = pw->pw_name;
            // Login and network name each follow a single length byte, so both must stay short.
            // For login "bob" and "net7" the bytes are 3, bob, 1, three zeros, 4, net7, two zeros.
            // The zeros are built with a count because a plain literal would end at the first one.
            std::string rec(1, static_cast<char>(login.size()));
            rec += login;
            rec += std::string("\1") + std::string(3, '\0') + static_cast<char>(strlen(row.user_enetwork)) +
                   row.user_enetwork + std::string(2, '\0');
            // The temporary stream is closed at the end of this statement, so the record is in the
            // file before the lookup reads it.
            std::ofstream(env.user_info(), std::ios::binary) << rec;
        }
        // The log grows over the rows; this marks where the current row's questions begin, and the
        // comparison below takes just that tail.
        std::size_t before = dns.count();
        LDAPServerRequest r = request();
        r.service_key = row.key;
        r.protocol = row.protocol;
        r.enetwork_domain = row.enetwork;
        LDAPServerInfo *list = nullptr;
        EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_NO_SERVERS);
        std::vector<std::string> got = asked(dns);
        EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), row.names);
    }
}

TEST_F(Locate, TrailingDotAsksTheSameName) {
    serve(table({{{"ldap.tcp.example.com", T_ANY}, {srv_rr(0, 0, 389, "ds.example.com")}}}));
    const char *const dotted[] = {"example.com.", nullptr};
    LDAPServerRequest r = request();
    r.domains = dotted;
    LDAPServerInfo *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"ds.example.com:389"});
    ldap_server_free_list(list);
    std::vector<Question> qs = dns.questions();
    ASSERT_FALSE(qs.empty());
    // Skips the 12-byte DNS header and compares the question byte for byte: name, type, class IN.
    // A dot turned into an extra empty label would show here, though the decoded name might look
    // right.
    EXPECT_EQ(qs[0].raw.substr(12), name("ldap.tcp.example.com") + u16(T_ANY) + u16(1));
}

TEST_F(Locate, TruncatedAnswerOverUdp) {
    // The two transports name different targets, so the host in the result tells which answer was
    // used. TXT questions get a name error and so play no part in the truncation.
    serve([](const Question &q) -> std::vector<Reply> {
        if (q.qtype == T_TXT) return {{response(q, {}, 3)}};
        if (q.tcp) return {{response(q, {srv_rr(0, 0, 389, "tcp.example.com")})}};
        return {{response(q, {srv_rr(0, 0, 389, "udp.example.com")}, TC)}};
    });
    // Either transport: asked again over TCP.
    LDAPServerRequest r = request();
    LDAPServerInfo *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"tcp.example.com:389"});
    ldap_server_free_list(list);
    std::vector<Question> qs = dns.questions();
    // At least two, because a TXT question for the located server follows the repeated one.
    ASSERT_GE(qs.size(), 2u);
    EXPECT_FALSE(qs[0].tcp);
    EXPECT_TRUE(qs[1].tcp);
    EXPECT_EQ(qs[1].qname, "ldap.tcp.example.com");

    // UDP only: the truncated answer is used and reported.
    r.transport = LDAPDNS_TRANSPORT_UDP;
    // This status comes together with a usable list, which the caller must free just as after 0.
    ASSERT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_TRUNCATED);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"udp.example.com:389"});
    ldap_server_free_list(list);
    // The string form has no way to report truncation beside a result, and returns null for the
    // request that gave a list above.
    EXPECT_EQ(auto_server_locate(&r, 0), nullptr);

    // TCP only.
    r.transport = LDAPDNS_TRANSPORT_TCP;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"tcp.example.com:389"});
    ldap_server_free_list(list);
}

TEST_F(Locate, ForeignResponsesAreIgnored) {
    // The one valid reply comes last, after one wrong in each respect: id, source port, source
    // address, question. The SRV ports run from 1 to 5, so a wrongly accepted reply is known by
    // its number.
    serve([](const Question &q) -> std::vector<Reply> {
        if (q.qtype == T_TXT) return {{response(q, {}, 3)}};
        return {
            {response(q, {srv_rr(0, 0, 1, "wrong-id.example.com")}, 0, 1)},
            {response(q, {srv_rr(0, 0, 2, "other-port.example.com")}), Reply::From::OtherPort},
            {response(q, {srv_rr(0, 0, 3, "other-address.example.com")}), Reply::From::OtherAddress},
            {response_for(q, "ldap.tcp.example.org", T_ANY, {srv_rr(0, 0, 4, "other-question.example.com")})},
            {response(q, {srv_rr(0, 0, 5, "good.example.com")})},
        };
    });
    LDAPServerRequest r = request();
    // Without TCP to fall back on, a lookup that gave up at the first foreign reply could not
    // still succeed by asking again.
    r.transport = LDAPDNS_TRANSPORT_UDP;
    LDAPServerInfo *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"good.example.com:5"});
    ldap_server_free_list(list);
}

TEST_F(Locate, ResponseCodesAndGarbage) {
    // Messages that cannot be read, sent with our id.
    static const std::string garbage[] = {std::string("\x81"), std::string("\x81\x80\0\1\0\5\0\0\0\0", 10),
                                          std::string("\x81\x80\0\1\0\0\0\0\0\0\x3fxx", 13)};
    // Set by the test between lookups, read by the server thread.
    std::atomic<int> rcode{0};
    // -1 selects the response-code answers; from 0 on it is an index into garbage.
    std::atomic<int> garbage_row{-1};
    serve([&](const Question &q) -> std::vector<Reply> {
        int g = garbage_row.load();
        // The matching id gets the message past the check that drops foreign replies, so it is the
        // parser that must refuse it. The first row makes a message of three bytes, shorter than a
        // DNS header.
        if (g >= 0) return {{u16(q.id) + garbage[g]}};
        // A good SRV record goes along with each code, so the code alone must make the lookup
        // disregard the answer.
        return {{response(q, {srv_rr(0, 0, 389, "x.example.com")}, static_cast<std::uint16_t>(rcode.load()))}};
    });
    LDAPServerRequest r = request();
    r.transport = LDAPDNS_TRANSPORT_UDP;
    LDAPServerInfo *list = nullptr;
    // Any response code: nothing found under that name.
    for (int code = 1; code < 16; ++code) {
        SCOPED_TRACE(code);
        rcode = code;
        EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_NO_SERVERS);
        EXPECT_EQ(list, nullptr);
    }
    for (int g = 0; g < 3; ++g) {
        garbage_row = g;
        // Unreadable data has its own status, distinct from the "no servers" of a proper refusal.
        EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_INVALID_DATA);
        EXPECT_EQ(list, nullptr);
    }
}

TEST_F(Locate, SilentNameServerEndsWithItsTimeOut) {
    // An empty reply list means the question is logged but nothing is sent back.
    serve([](const Question &) { return std::vector<Reply>{}; });
    // UDP, then TCP after the UDP time-out: both wait in vain.
    LDAPServerRequest r = request(1);
    r.service_key = "ldap";  // one service attempt
    r.protocol = "tcp";
    LDAPServerInfo *list = nullptr;
    EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_CONNECT_ERROR);
    EXPECT_EQ(list, nullptr);
    std::vector<Question> qs = dns.questions();
    ASSERT_EQ(qs.size(), 2u);  // a connection error ends the walk for that name server
    EXPECT_TRUE(qs[1].tcp);
}

TEST_F(Locate, NextNameServerAfterOneThatDoesNotAnswer) {
    serve(table({{{"ldap.tcp.example.com", T_ANY}, {srv_rr(0, 0, 389, "ds.example.com")}}}));
    // Nothing listens on 127.0.0.3: UDP waits out its time-out, TCP is refused.
    const char *const servers[] = {"127.0.0.3", "127.0.0.1", nullptr};
    LDAPServerRequest r = request(1);
    r.name_servers = servers;
    LDAPServerInfo *list = nullptr;
    // A silent name server alone ends in LDAP_CONNECT_ERROR, as the test above shows; here that
    // failure must give way to the second server's answer.
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"ds.example.com:389"});
    ldap_server_free_list(list);
}

TEST_F(Locate, FileRecordsAndSources) {
    serve(table({{{"ldap.tcp.example.com", T_ANY}, {srv_rr(0, 0, 389, "dns.example.com")}}}));
    std::ofstream(env.server_info()) << "0\n"
                                        "LDAP EXAMPLE.COM file1.example.com 1 0 1389 0 0 \"o=acme,c=us\"\n"
                                        "ldap example.org other.example.org\n"
                                        "ldap example.com file2.example.com 0 0 2389 0 0 \"c=us\"\n";
    LDAPServerRequest r = request();
    LDAPServerInfo *list = nullptr;
    // File first: it answers without DNS.
    r.source = LDAP_LOCATE_SOURCE_ANY;
    const std::string file = env.server_info();
    r.cache_file = file.c_str();
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    // Key and domain match without regard to case, so the upper-case record counts, while the
    // example.org one is left out. file2 has priority 0 and file1 priority 1, hence the reverse of
    // the file's order.
    EXPECT_EQ(hosts(list), (std::vector<std::string>{"file2.example.com:2389", "file1.example.com:1389"}));
    ldap_server_free_list(list);
    EXPECT_EQ(dns.count(), 0u);
    // The DN filter applies to file records too; without a match DNS answers.
    r.dn = "o=acme,c=us";
    // file2 drops out because its c=us lies above the DN.
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    EXPECT_EQ(hosts(list), std::vector<std::string>{"file1.example.com:1389"});
    ldap_server_free_list(list);
    r.dn = "o=none";
    ASSERT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_NO_SERVERS);  // DNS's server has no suffix
    EXPECT_GT(dns.count(), 0u);
    // Taken after the fallback to DNS, so the file-only calls below can be shown to add no
    // question.
    std::size_t asked_dns = dns.count();
    // The file only: no match is 133, no file is 137, and no DNS traffic.
    r.source = LDAP_LOCATE_SOURCE_FILE;
    r.name_servers = nullptr;
    EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_NO_SERVERS);
    std::string missing = env.dir() + "/missing.conf";
    r.cache_file = missing.c_str();
    EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_CONF_FILE_ERROR);
    EXPECT_EQ(dns.count(), asked_dns);
    // No name servers anywhere.
    r.source = LDAP_LOCATE_SOURCE_DNS;
    // With name_servers null the servers come from the resolver configuration, which this test has
    // not written.
    EXPECT_EQ(ldap_server_locate(&r, &list), LDAP_DNS_RESOLVE_ERROR);
    EXPECT_EQ(ldap_server_locate(&r, nullptr), LDAP_PARAM_ERROR);
}

TEST_F(Locate, AutoLocateChoosesByScheme) {
    serve(table({
        {{"ldap.tcp.example.com", T_ANY},
         {srv_rr(0, 0, 0, "plain.example.com"), srv_rr(1, 0, 0, "secure.example.com"),
          srv_rr(2, 0, 0, "either.example.com")}},
        {{"plain.example.com", T_TXT}, {txt_rr({"service:ldap://plain.example.com:1389"})}},
        {{"secure.example.com", T_TXT}, {txt_rr({"service:ldaps://secure.example.com"})}},
    }));
    LDAPServerRequest r = request();
    // The result is one string of host:port entries separated by blanks, in priority order, and is
    // released with free(), not ldap_server_free_list().
    char *plain = auto_server_locate(&r, 0);
    EXPECT_STREQ(plain, "plain.example.com:1389 either.example.com:389");
    free(plain);
    char *secure = auto_server_locate(&r, 1);
    // secure gets 636 from its ldaps URL, which names no port. either published no URL, so its
    // scheme is unknown: it is listed for both kinds, and keeps 389 even here.
    EXPECT_STREQ(secure, "secure.example.com:636 either.example.com:389");
    free(secure);
}

TEST_F(Locate, AutoLocateBracketsAnIpv6Address) {
    std::ofstream(env.server_info()) << "0\n"
                                        "ldap example.com ::1 0 0 1389 0 0\n"
                                        "ldap example.com 127.0.0.1 1 0 2389 0 0\n";
    LDAPServerRequest r = request();
    r.source = LDAP_LOCATE_SOURCE_FILE;
    const std::string file = env.server_info();
    r.cache_file = file.c_str();
    // The local name hides the helper hosts() for the rest of this test.
    char *hosts = auto_server_locate(&r, 0);
    // Read back as a host list, the address keeps all of its colons.
    EXPECT_STREQ(hosts, "[::1]:1389 127.0.0.1:2389");
    free(hosts);
    EXPECT_EQ(dns.count(), 0u);
}

// A located IPv6 server is connected on its own port, not the handle's.
TEST_F(Locate, LocatedIpv6ServerIsTriedOnItsOwnPort) {
    // The address is zeroed, so bind() gets port 0 and the system picks a free one, which
    // getsockname() then reads back. Nothing calls accept(): the listen queue completes the
    // connection by itself.
    int l = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (l >= 0) close(l);
        GTEST_SKIP() << "no ::1 on this machine";
    }
    const int port = ntohs(a.sin6_port);
    std::ofstream(env.server_info()) << "0\nldap example.com ::1 0 0 " << port << " 0 0\n";
    env.write_resolv_conf("nameserver 127.0.0.1\nsearch example.com\n");
    LDAP *ld = ldap_init("ldap:///", 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(std::string(ld->ld_defhost), "[::1]:" + std::to_string(port));
    EXPECT_EQ(open_ldap_connection(ld, ld->ld_defconn), 0);
    sockaddr_in6 peer{};
    // getsockname() wrote to len, and getpeername() reads it as the size of the buffer, so it is
    // set again.
    len = sizeof peer;
    // Asks the socket itself, so the check covers the port really connected to and not just the
    // text in ld_defhost.
    ASSERT_EQ(getpeername(ld->ld_defconn->lc_sb.sb_sd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohs(peer.sin6_port), port);
    ldap_unbind(ld);
    close(l);
}

TEST_F(Locate, HandleFromUrlWithoutHostAndTheCachedSecondCreation) {
    serve(table({
        {{"ldap.tcp.example.com", T_ANY}, {srv_rr(0, 0, 1389, "ds1.example.com"), srv_rr(0, 0, 0, "ds2.example.com")}},
        {{"ds1.example.com", T_TXT}, {txt_rr({"service:ldap://ds1.example.com/dc=example,dc=com"})}},
        {{"ds2.example.com", T_TXT}, {txt_rr({"service:ldaps://ds2.example.com/dc=example,dc=com"})}},
    }));
    env.write_resolv_conf("nameserver 127.0.0.1\nsearch example.com\n");

    LDAP *ld = ldap_init("ldap:///dc=example,dc=com", 0);
    ASSERT_NE(ld, nullptr);
    // Both servers hold the DN and have equal priority, so the scheme alone decides: ds2 publishes
    // an ldaps URL and is left out of a plain handle.
    EXPECT_STREQ(ld->ld_defhost, "ds1.example.com:1389");
    EXPECT_EQ(ld->ld_ssl, 0);
    ldap_unbind(ld);
    ld = ldap_init("ldap:///", 0);  // no DN: every plain server
    ASSERT_NE(ld, nullptr);
    EXPECT_STREQ(ld->ld_defhost, "ds1.example.com:1389");
    ldap_unbind(ld);
    ld = ldap_init("ldaps:///", 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_STREQ(ld->ld_defhost, "ds2.example.com:636");
    EXPECT_EQ(ld->ld_ssl, 1);
    ldap_unbind(ld);
    // Neither suffix lies at or below o=elsewhere, so no server is left and no handle is created.
    EXPECT_EQ(ldap_init("ldap:///o=elsewhere", 0), nullptr);

    // Save what was located; the next creation reads it without asking DNS.
    LDAPServerRequest r{};
    r.timeout = 5;
    LDAPServerInfo *list = nullptr;
    ASSERT_EQ(ldap_server_locate(&r, &list), 0);
    // A null file name saves to the place ldap_init() reads by itself, as the creation below
    // shows.
    ASSERT_EQ(ldap_server_cache_save(nullptr, 600, list), 0);
    ldap_server_free_list(list);
    // Counted after the lookup above, which asks DNS itself; from here on the number must not
    // change.
    std::size_t queries = dns.count();
    ld = ldap_init("ldap:///dc=example,dc=com", 0);
    ASSERT_NE(ld, nullptr);
    EXPECT_STREQ(ld->ld_defhost, "ds1.example.com:1389");
    ldap_unbind(ld);
    EXPECT_EQ(dns.count(), queries);
}

TEST_F(Locate, ConcurrentCreationsEachLocateOnTheirOwn) {
    serve(table({
        {{"ldap.tcp.example.com", T_ANY}, {srv_rr(0, 0, 1389, "ds1.example.com")}},
        {{"ds1.example.com", T_TXT}, {txt_rr({"service:ldap://ds1.example.com/dc=example,dc=com"})}},
    }));
    env.write_resolv_conf("nameserver 127.0.0.1\nsearch example.com\n");
    std::vector<std::thread> threads;
    // Sized before the threads start, so the vector does not move, and each thread writes its own
    // element; no lock is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 5; ++i) {
                LDAP *ld = ldap_init("ldap:///dc=example,dc=com", 0);
                // The null test comes first, so ld_defhost is read just from a real handle.
                // Threads count failures and leave the expectations to the main thread.
                if (ld == nullptr || strcmp(ld->ld_defhost, "ds1.example.com:1389") != 0) ++failures[t];
                if (ld != nullptr) ldap_unbind(ld);
            }
        });
    }
    // The counts may be read once the threads are joined; 4 threads with 5 creations each make 20
    // lookups.
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}
