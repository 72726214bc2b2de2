// The DNS client's message handling without a network: response checks,
// name decoding, the answer kinds, TXT attributes, insertion and ordering,
// the DN filter and the system resolver settings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "dns_server.h"
#include "ldap_dns.h"
#include "locate_env.h"
#include "zyl8ldap.h"

using namespace dnsfake;

namespace {

// Builds DNS messages as byte strings with the dnsfake helpers and feeds them straight to the
// parsing functions, so no query is sent. The usual path is to load a message into a context, let
// ldapdns_check_response judge its header and question, then let ldapdns_parse_answers turn the
// records into a server list or fill in a given server. The name decoder, URL reader, list
// ordering, DN filter and resolver settings are also called on their own. A message passes the
// check only if its id, name and type agree with what load stored in the context.
constexpr std::uint16_t ID = 0x4242;

// A context holding one received message, as if it answered (name, type).
struct Ctx {
    LDAPDnsContext c;
    Ctx() {
        ldapdns_ctx_init(&c);
        // The label is a heap copy while the domain points at a literal. Records parsed later
        // report both as their service and domain, and the domain also completes short host names
        // in TXT answers.
        c.service_label = strdup("ldap");
        c.domain = "example.com";
    }
    ~Ctx() { ldapdns_ctx_free(&c); }
    // Replaces the message and the asked name together, so one context can take many messages in
    // turn. It leaves the server list and the counters as they were; a test that reuses the
    // context clears the list itself.
    void load(const std::string &m, const char *asked = "ldap.tcp.example.com", int type = T_ANY) {
        free(c.msg);
        // The extra byte keeps the request above zero for an empty message. The length set below
        // leaves it out, so the parser's limit is the true end of the message.
        c.msg = static_cast<unsigned char *>(malloc(m.size() + 1));
        memcpy(c.msg, m.data(), m.size());
        c.msg_cap = c.msg_len = m.size();
        c.pos = 0;
        // The context holds the next id to use, so the query being answered carries the one before
        // it, which is ID.
        c.next_id = ID + 1;
        free(c.asked_name);
        c.asked_name = strdup(asked);
        c.asked_type = type;
    }
};

// The defaults equal those of Ctx::load. Change one side alone and a response built from this
// question is refused as LDAPDNS_NOT_OURS.
Question question(const std::string &qname = "ldap.tcp.example.com", std::uint16_t type = T_ANY) {
    Question q;
    q.id = ID;
    q.qname = qname;
    q.qtype = type;
    q.qclass = 1;
    return q;
}

// Flattens a list to its host names in order, so that one comparison covers both content and
// order. A null host becomes a marker because a std::string must not be built from null.
std::vector<std::string> hosts(const LDAPServerInfo *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next) out.push_back(list->host != nullptr ? list->host : "<null>");
    return out;
}

// The caller owns the record until it is put in a list; ldap_server_free_list then releases it
// with the rest.
LDAPServerInfo *server(const char *host, int priority, int weight) {
    LDAPServerInfo *s = ldap_server_info_new();
    s->host = strdup(host);
    s->priority = static_cast<std::uint16_t>(priority);
    s->weight = static_cast<std::uint16_t>(weight);
    return s;
}

}  // namespace

TEST(DnsResponse, HeaderChecks) {
    Ctx ctx;
    const Question q = question();
    // Two rows lack a question and differ in the response code, the low four bits of the flags:
    // 0x8180 holds 0 and is not ours, 0x8185 holds 5 and is reported as a response code error. So
    // an error reply need not repeat the question.
    struct Row {
        const char *what;
        std::string msg;
        int rc;
    } rows[] = {
        {"ours", response(q, {}), 0},
        {"other id", response(q, {}, 0, 1), LDAPDNS_NOT_OURS},
        {"other name", response_for(q, "ldap.tcp.example.org", T_ANY, {}), LDAPDNS_NOT_OURS},
        {"other type", response_for(q, q.qname, T_TXT, {}), LDAPDNS_NOT_OURS},
        {"no question", u16(ID) + u16(0x8180) + u16(0) + u16(0) + u16(0) + u16(0), LDAPDNS_NOT_OURS},
        {"name error", response(q, {}, 3), LDAPDNS_RCODE_ERROR},
        {"refused without question", u16(ID) + u16(0x8185) + std::string(8, '\0'), LDAPDNS_RCODE_ERROR},
        {"truncated", response(q, {}, TC), LDAP_DNS_TRUNCATED},
        {"one byte", std::string(1, 'x'), LDAP_DNS_INVALID_DATA},
        {"header cut", response(q, {}).substr(0, 10), LDAP_DNS_INVALID_DATA},
        {"question cut", response(q, {}).substr(0, 20), LDAP_DNS_INVALID_DATA},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ctx.load(r.msg);
        EXPECT_EQ(ldapdns_check_response(&ctx.c), r.rc);
    }
    // Every response code is stored and reported alike.
    for (std::uint16_t rcode = 1; rcode < 16; ++rcode) {
        ctx.load(response(q, {}, rcode));
        EXPECT_EQ(ldapdns_check_response(&ctx.c), LDAPDNS_RCODE_ERROR);
        // The field has four bits, so the loop's 1 to 15 covers each code other than success.
        EXPECT_EQ(ctx.c.last_rcode, rcode);
    }
    // Truncation is used as it came when only one transport is allowed.
    ctx.c.transport_mode = LDAPDNS_TRANSPORT_UDP;
    // The same flag gave LDAP_DNS_TRUNCATED in the table above. With UDP as the only transport the
    // message is accepted and its one answer stays usable.
    ctx.load(response(q, {rr(pointer(QUESTION_OFFSET), T_SRV, srv(0, 0, 389, name("h.example.com")))}, TC));
    EXPECT_EQ(ldapdns_check_response(&ctx.c), 0);
    // The count is 1 although this context already met a truncated message in the table.
    EXPECT_EQ(ctx.c.trunc_count, 1);
    EXPECT_EQ(ctx.c.answer_count, 1);
}

TEST(DnsResponse, NameDecoding) {
    // Offsets: header 12, question name at 12.
    const std::string qname = name("ldap.tcp.example.com");
    // "ldap" takes 5 bytes with its length byte and "tcp" takes 4, so "example.com" starts 9 bytes
    // into the question name, at offset 21.
    const std::uint16_t example = QUESTION_OFFSET + 9;  // "example.com" inside the question
    struct Row {
        const char *what;
        std::string tail;  // bytes after the question, read from their start
        const char *want;  // null: 135
    } rows[] = {
        {"plain", name("ds1.example.com"), "ds1.example.com"},
        {"pointer", pointer(QUESTION_OFFSET), "ldap.tcp.example.com"},
        {"label then pointer", std::string("\3ds2") + pointer(example), "ds2.example.com"},
        {"root", std::string(1, '\0'), ""},
        {"pointer past the message", pointer(0x3fff), nullptr},
        {"label past the message", std::string("\x20short"), nullptr},
        {"pointer cut", std::string(1, '\xC0'), nullptr},
        {"zero byte in a label", std::string("\3a\0b", 4) + '\0', nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Ctx ctx;
        // Header 12, name 22, type and class 4: the tail under test starts at offset 38.
        std::string msg = u16(ID) + u16(0x8180) + u16(1) + u16(0) + u16(0) + u16(0) + qname + u16(T_ANY) + u16(1);
        std::size_t at = msg.size();
        // Bytes after a good name must stay unread.
        ctx.load(r.want != nullptr ? msg + r.tail + "xx" : msg + r.tail);
        // The position is set by hand because ldapdns_check_response, which would read past the
        // question, is not called here. Tails that must fail get no bytes after them, so a lone
        // 0xC0 really is the end of the message.
        ctx.c.pos = at;
        char *got = nullptr;
        int rc = ldapdns_read_name(&ctx.c, &got);
        if (r.want == nullptr) {
            EXPECT_EQ(rc, LDAP_DNS_INVALID_DATA);
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_STREQ(got, r.want);
        // A decoded name belongs to the caller. The root name comes back as an empty string, not
        // as null.
        free(got);
        // Reading resumes right after the name (after the pointer, when used).
        EXPECT_EQ(ctx.c.pos, at + r.tail.size());
    }
}

// Each message here is 12 zero bytes in place of a header, followed by the name at offset 12.
// Names that never end must give an error instead of a hang.
TEST(DnsResponse, PointerLoopsAndLongNamesFail) {
    Ctx ctx;
    // A pointer to itself, and two pointers to each other.
    ctx.load(std::string(12, '\0') + pointer(12));
    ctx.c.pos = 12;
    char *got = nullptr;
    EXPECT_EQ(ldapdns_read_name(&ctx.c, &got), LDAP_DNS_INVALID_DATA);
    // The pointer at 12 leads to 14 and the one at 14 leads back to 12, so a test for
    // self-reference alone would not catch it.
    ctx.load(std::string(12, '\0') + pointer(14) + pointer(12));
    ctx.c.pos = 12;
    EXPECT_EQ(ldapdns_read_name(&ctx.c, &got), LDAP_DNS_INVALID_DATA);
    // A label that points back to itself grows without end.
    ctx.load(std::string(12, '\0') + "\1a" + pointer(12));
    // Every pass adds one more label "a" before jumping back, so the decoder has to stop at some
    // limit.
    ctx.c.pos = 12;
    EXPECT_EQ(ldapdns_read_name(&ctx.c, &got), LDAP_DNS_INVALID_DATA);
    // 255 bytes encoded is the limit: four labels of 63 and the zero is 257.
    std::string l63(63, 'a');
    // Encoded, this is 3 * 64 + 62 + 1 = 255 bytes, exactly the limit.
    std::string longest = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');  // 253 characters
    ctx.load(std::string(12, '\0') + name(longest));
    ctx.c.pos = 12;
    ASSERT_EQ(ldapdns_read_name(&ctx.c, &got), 0);
    EXPECT_EQ(strlen(got), 253u);
    free(got);
    // Reset so that the null check at the end shows what the failing call did, not an old pointer.
    got = nullptr;
    // One more "b" makes 256 bytes. The last label has 62 characters, still within the 63 a label
    // may have, so it is the total length that fails.
    ctx.load(std::string(12, '\0') + name(longest + "b"));
    ctx.c.pos = 12;
    EXPECT_EQ(ldapdns_read_name(&ctx.c, &got), LDAP_DNS_INVALID_DATA);
    EXPECT_EQ(got, nullptr);
}

TEST(DnsResponse, AnswerKinds) {
    const Question q = question();
    const std::string owner = pointer(QUESTION_OFFSET);
    const std::uint16_t example = QUESTION_OFFSET + 9;
    Ctx ctx;
    ctx.load(response(q, {
                             rr(owner, T_TXT, txt({"10 50 389 ldap1"})),
                             rr(owner, T_SRV, srv(20, 5, 1389, std::string("\3ds2") + pointer(example))),
                             rr(owner, T_SRV, srv(10, 7, 636, name("ds1.example.com"))),
                             rr(owner, T_CNAME, name("alias.example.com")),
                             rr(owner, T_SRV, srv(10, 9, 389, name("ds3.example.com"))),
                         }));
    ASSERT_EQ(ldapdns_check_response(&ctx.c), 0);
    // With a null server the answers become new records in the context's list. Only the asked type
    // is taken, so the TXT and CNAME records in between are passed over.
    ASSERT_EQ(ldapdns_parse_answers(&ctx.c, nullptr, T_SRV), 0);
    // By priority; equal priorities in the order found.
    EXPECT_EQ(hosts(ctx.c.current),
              (std::vector<std::string>{"ds1.example.com", "ds3.example.com", "ds2.example.com"}));
    // The record found first has priority 20 and ends up third. The two with priority 10 keep
    // their order despite weights 7 and 9, since weights play no part at this stage.
    const LDAPServerInfo *ds2 = ctx.c.current->next->next;
    EXPECT_EQ(ds2->priority, 20);
    EXPECT_EQ(ds2->weight, 5);
    EXPECT_EQ(ds2->port, 1389);
    EXPECT_STREQ(ds2->service, "ldap");
    EXPECT_STREQ(ds2->domain, "example.com");
    EXPECT_EQ(ds2->prev, ctx.c.current->next);
    ldap_server_free_list(ctx.c.current);
    // Insertion works on this list, so a pointer to freed records must not be left for the next
    // parse.
    ctx.c.current = nullptr;

    // A second walk over the same message needs no new check: the answers can be read again for
    // another type.
    ASSERT_EQ(ldapdns_parse_answers(&ctx.c, nullptr, T_CNAME), 0);
    ASSERT_EQ(hosts(ctx.c.current), std::vector<std::string>{"alias.example.com"});
    // An alias carries a name but no port, so the port stays 0.
    EXPECT_EQ(ctx.c.current->port, 0);
    ldap_server_free_list(ctx.c.current);
    ctx.c.current = nullptr;

    // TXT lists: one string of words, four strings, the final dot, and
    // entries too short to name a server.
    ctx.load(response(q, {
                             rr(owner, T_TXT, txt({"10 50 389 ldap1"})),
                             rr(owner, T_TXT, txt({"10 50 389 ldap1.example.com."})),
                             rr(owner, T_TXT, txt({"5", "1", "1636", "ldap2.example.org."})),
                             rr(owner, T_TXT, txt({"1 2 3"})),
                             rr(owner, T_TXT, txt({"1", "2", "3"})),
                             rr(owner, T_TXT, txt({"7 8 9 ldap3 and more words"})),
                         }));
    ASSERT_EQ(ldapdns_check_response(&ctx.c), 0);
    ASSERT_EQ(ldapdns_parse_answers(&ctx.c, nullptr, T_TXT), 0);
    // The words are priority, weight, port and host. "ldap1" has no final dot and gets the
    // context's domain; "ldap1.example.com." is complete and loses only the dot. Both give the
    // same host, and the duplicate is kept. Words after the host are ignored, and the two entries
    // of three fields yield no record.
    EXPECT_EQ(hosts(ctx.c.current), (std::vector<std::string>{"ldap2.example.org", "ldap3.example.com",
                                                              "ldap1.example.com", "ldap1.example.com"}));
    const LDAPServerInfo *first = ctx.c.current;
    EXPECT_EQ(first->priority, 5);
    EXPECT_EQ(first->weight, 1);
    EXPECT_EQ(first->port, 1636);
    EXPECT_EQ(first->next->next->port, 389);
    EXPECT_EQ(first->next->next->weight, 50);

    // A record whose data runs past the message ends the walk.
    std::string cut = response(q, {rr(owner, T_SRV, srv(1, 1, 1, name("x.example.com")))});
    // Losing the last 3 bytes cuts into the host name. Header and question are whole, so the check
    // passes and the error comes only from the walk.
    ctx.load(cut.substr(0, cut.size() - 3));
    ASSERT_EQ(ldapdns_check_response(&ctx.c), 0);
    EXPECT_EQ(ldapdns_parse_answers(&ctx.c, nullptr, T_SRV), LDAP_DNS_INVALID_DATA);
}

// Here a server is passed in, and the strings, each split at its first colon, change that record
// in place. An empty value leaves its field null and a string without a colon is skipped.
TEST(DnsResponse, TxtAttributesOfAServer) {
    struct Row {
        std::vector<std::string> strings;
        std::uint16_t port_before;
        const char *host, *suffix, *vendor, *info;
        // Security is 1 for ldap and 2 for ldaps, replica is 1 for master and 2 for replica; 0
        // means nothing was said. Scheme and type match in any case, unlike the keys.
        int port, sec, replica;
    } rows[] = {
        {{"service:ldaps://ds.example.com/o=acme"}, 1636, "ds.example.com", "o=acme", nullptr, nullptr, 1636, 2, 0},
        {{"service: ldaps://ds.example.com/o=acme"}, 0, "ds.example.com", "o=acme", nullptr, nullptr, 636, 2, 0},
        {{"service:LDAP://ds:1389"}, 0, "ds", nullptr, nullptr, nullptr, 1389, 1, 0},
        {{"ldaptype:Replica", "ldapvendor:", "ldapinfo:hello: there", "no colon"},
         0,
         "orig",
         nullptr,
         nullptr,
         "hello: there",
         0,
         0,
         2},
        {{"ldaptype:MASTER", "ldapvendor:Acme"}, 0, "orig", nullptr, "Acme", nullptr, 0, 0, 1},
        // A bad URL stops the remaining strings.
        {{"service:http://x", "ldapvendor:Acme"}, 0, "orig", nullptr, nullptr, nullptr, 0, 0, 0},
        {{"Service:ldap://other"}, 0, "orig", nullptr, nullptr, nullptr, 0, 0, 0},  // keys are exact
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.strings[0]);
        Ctx ctx;
        // The name and type have to agree with the ones given to load, or the check refuses the
        // message.
        Question q = question("orig", T_TXT);
        ctx.load(response(q, {rr(pointer(QUESTION_OFFSET), T_TXT, txt(r.strings))}), "orig", T_TXT);
        ASSERT_EQ(ldapdns_check_response(&ctx.c), 0);
        LDAPServerInfo *rec = server("orig", 0, 0);
        // A URL without a port keeps a port already known (1636 in the first row); from 0, ldaps
        // gives 636.
        rec->port = r.port_before;
        // The result is 0 even for the row with the bad URL; only the fields left unset show that
        // reading stopped.
        EXPECT_EQ(ldapdns_parse_answers(&ctx.c, rec, T_TXT), 0);
        EXPECT_STREQ(rec->host, r.host);
        EXPECT_STREQ(rec->suffix, r.suffix);
        EXPECT_STREQ(rec->vendor, r.vendor);
        EXPECT_STREQ(rec->info, r.info);
        EXPECT_EQ(rec->port, r.port);
        EXPECT_EQ(rec->sec_flag, r.sec);
        EXPECT_EQ(rec->replica, r.replica);
        ldap_server_info_free(rec);
    }
}

// A slash must be followed by a suffix, and a colon by digits up to 65535. The last row's number
// does not fit in 64 bits, so an overflow must not wrap into a valid port.
TEST(DnsResponse, ServiceUrlForms) {
    struct Row {
        const char *url;
        bool ok;
    } rows[] = {
        {"ldap://h", true},           {"ldap://h/", false},
        {"ldap://h:/x", false},       {"ldap://:389/x", false},
        {"ldap:///x", false},         {"ldap://h:38a9", false},
        {"ldap://h:65535/s?x", true}, {"ldap://h:65536", false},
        {"ftp://h", false},           {"ldaps://h:99999999999999999999", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.url);
        LDAPServerInfo *rec = server("orig", 0, 0);
        EXPECT_EQ(ldapdns_read_service_url(rec, r.url), r.ok ? 0 : LDAP_URL_ERR_NOT_LDAP);
        // A refused URL leaves the old host in place.
        EXPECT_STREQ(rec->host, r.ok ? "h" : "orig");
        ldap_server_info_free(rec);
    }
}

TEST(ServerOrder, PrioritiesStrictlyAndWeightsByShare) {
    Ctx ctx;
    // The largest weight sits on the last priority, so a weight that could cross priorities would
    // show in the order.
    for (auto [h, p, w] : {std::tuple{"p10", 10, 500}, {"p0", 0, 0}, {"p5", 5, 1}})
        ldapdns_insert_by_priority(&ctx.c, server(h, p, w));
    unsigned seed = 7;
    // The head is passed by address because another record may become the first. The seed is too,
    // so successive calls continue one sequence of draws.
    ldapdns_order_list(&ctx.c.current, &seed);
    EXPECT_EQ(hosts(ctx.c.current), (std::vector<std::string>{"p0", "p5", "p10"}));
    ldap_server_free_list(ctx.c.current);
    ctx.c.current = nullptr;

    // Weight 100 against 0: always first.  Weights 1:3 over many draws:
    // the heavier one comes first about three times in four.
    std::map<std::string, int> first;
    const int draws = 4000;
    for (int i = 0; i < draws; ++i) {
        LDAPServerInfo *list = nullptr;
        // The weightless server goes in first, so the expected result requires a real move.
        ldap_server_list_append(&list, server("zero", 1, 0));
        ldap_server_list_append(&list, server("hundred", 1, 100));
        ldapdns_order_list(&list, &seed);
        EXPECT_EQ(hosts(list), (std::vector<std::string>{"hundred", "zero"}));
        ldap_server_free_list(list);

        list = nullptr;
        ldap_server_list_append(&list, server("light", 1, 1));
        ldap_server_list_append(&list, server("heavy", 1, 3));
        // Its weight is far above the others, yet priority 2 has to keep it last in every draw.
        ldap_server_list_append(&list, server("later", 2, 1000));
        ldapdns_order_list(&list, &seed);
        std::vector<std::string> got = hosts(list);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[2], "later");
        ++first[got[0]];
        ldap_server_free_list(list);
    }
    // Fixed seed: the count is the same on every run; the bounds are wide
    // (expected 3000, standard deviation about 27).
    EXPECT_GT(first["heavy"], 2800);
    EXPECT_LT(first["heavy"], 3200);
    EXPECT_EQ(first["heavy"] + first["light"], draws);

    // Weights summing past 16 bits wrap; ordering still ends.
    LDAPServerInfo *list = nullptr;
    // 65535 + 65535 + 2 + 0 is 131072, twice 65536, so a 16-bit sum comes out as exactly 0. The
    // checks ask only that no record is lost and that the weightless one stays last.
    for (auto [h, w] : {std::pair{"a", 65535}, {"b", 65535}, {"c", 2}, {"d", 0}})
        ldap_server_list_append(&list, server(h, 3, w));
    ldapdns_order_list(&list, &seed);
    EXPECT_EQ(hosts(list).size(), 4u);
    EXPECT_EQ(hosts(list).back(), "d");
    ldap_server_free_list(list);
}

// A server passes when its suffix equals the wanted DN or lies below it. Case and spaces around
// the parts do not count, but parts compare whole, so neither "acmex" nor "acm" matches "acme".
// Without a wanted DN everything here passes; with one, a server without a suffix fails.
TEST(ServerOrder, DnFilter) {
    struct Row {
        const char *dn, *suffix;
        bool pass;
    } rows[] = {
        {"o=acme,c=us", "o=acme,c=us", true},
        {"o=acme,c=us", "ou=sales,o=acme,c=us", true},
        {"o=acme, c=us", " OU=Sales , O=ACME,C=US ", true},
        {"o=acme,c=us", "c=us", false},
        {"o=acme,c=us", nullptr, false},
        {"o=acme,c=us", "o=acmex,c=us", false},
        {"o=acme,c=us", "o=acm,c=us", false},
        {nullptr, nullptr, true},
        {"", "o=x", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.dn ? r.dn : "<null>") + " / " + (r.suffix ? r.suffix : "<null>"));
        EXPECT_EQ(ldapdns_dn_matches(r.dn, r.suffix), r.pass);
    }
}

TEST(SystemConfig, ResolverFileAndLocalDomain) {
    LocateEnv env;
    struct Row {
        const char *localdomain;
        const char *file;  // null: no file
        std::vector<std::string> domains, servers;
        int rc;
    } rows[] = {
        {nullptr,
         "domain c.com\nsearch a.com  b.com\nnameserver 127.0.0.1\nnameserver\t::1\n",
         {"a.com", "b.com"},
         {"127.0.0.1", "::1"},
         0},
        {nullptr, "search a.com\ndomain c.com\nnameserver 127.0.0.1", {"c.com"}, {"127.0.0.1"}, 0},
        {"a.com b.com", "search x.com\nnameserver 127.0.0.1\n", {"a.com b.com"}, {"127.0.0.1"}, 0},
        {"x.com", "domain y.com\n", {}, {}, LDAP_DNS_RESOLVE_ERROR},  // no name server
        {"x.com", nullptr, {}, {}, LDAP_DNS_RESOLVE_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.file ? r.file : "<no file>");
        if (r.localdomain)
            setenv("LOCALDOMAIN", r.localdomain, 1);
        else
            unsetenv("LOCALDOMAIN");
        // Removed first, so that a row without a file does not read the previous row's.
        unlink(env.resolv_conf().c_str());
        if (r.file) env.write_resolv_conf(r.file);
        Ctx ctx;
        EXPECT_EQ(ldapdns_read_system_config(&ctx.c), r.rc);
        if (r.rc != 0) continue;
        std::vector<std::string> d, s;
        // Both lists end with a null pointer, and the list itself may be null.
        for (char **p = ctx.c.domains; p && *p; ++p) d.push_back(*p);
        for (char **p = ctx.c.name_servers; p && *p; ++p) s.push_back(*p);
        EXPECT_EQ(d, r.domains);
        EXPECT_EQ(s, r.servers);
    }
    // The environment belongs to the whole process, so a value left here would reach later tests.
    unsetenv("LOCALDOMAIN");
    // Given lists are kept; in the file-only mode no name server is wanted.
    Ctx ctx;
    const char *const given[] = {"given.com", nullptr};
    ctx.c.domains = const_cast<char **>(given);
    ctx.c.source = LDAP_LOCATE_SOURCE_FILE;
    // With neither file nor name server this would be LDAP_DNS_RESOLVE_ERROR in the rows above.
    unlink(env.resolv_conf().c_str());
    EXPECT_EQ(ldapdns_read_system_config(&ctx.c), 0);
    EXPECT_EQ(ctx.c.domains, const_cast<char **>(given));
    EXPECT_EQ(ctx.c.name_servers, nullptr);
    // The array is on the stack and holds literals, so it is taken out before the destructor hands
    // the context to ldapdns_ctx_free.
    ctx.c.domains = nullptr;
}
