// Fuzzes the DNS response reader: the header and question checks, name
// decoding with compression, and every answer kind.  Any message either
// fails with a code or yields a well-linked list of records whose strings
// are all readable; nothing loops or reads outside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ldap_dns.h"

namespace {

void touch(const char *s) {
    if (s != nullptr) (void)std::strlen(s);
}

void check_list(const LDAPServerInfo *list) {
    const LDAPServerInfo *prev = nullptr;
    for (const LDAPServerInfo *s = list; s != nullptr; prev = s, s = s->next) {
        if (s->prev != prev) std::abort();
        if (prev != nullptr && prev->priority > s->priority) std::abort();
        if (s->host == nullptr) std::abort();
        for (const char *f : {s->host, s->suffix, s->service, s->domain, s->vendor, s->info}) touch(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    LDAPDnsContext ctx;
    ldapdns_ctx_init(&ctx);
    ctx.transport_mode = data[0] % 3;  // the first byte picks the transport mode
    ctx.service_label = strdup("ldap");
    ctx.domain = "example.com";
    ctx.msg = static_cast<unsigned char *>(std::malloc(size));
    std::memcpy(ctx.msg, data + 1, size - 1);
    ctx.msg_cap = size;
    ctx.msg_len = size - 1;
    // Answer whatever the message asks, so inputs get past the question check.
    if (ctx.msg_len >= 2) ctx.next_id = static_cast<std::uint16_t>(((ctx.msg[0] << 8) | ctx.msg[1]) + 1);
    ctx.pos = 12;
    char *asked = nullptr;
    if (ctx.msg_len > 12 && ldapdns_read_name(&ctx, &asked) == 0) {
        ctx.asked_name = asked;
        if (ctx.pos + 2 <= ctx.msg_len) ctx.asked_type = (ctx.msg[ctx.pos] << 8) | ctx.msg[ctx.pos + 1];
    }
    if (ldapdns_check_response(&ctx) == 0) {
        for (int type : {LDAPDNS_T_SRV, LDAPDNS_T_TXT, LDAPDNS_T_CNAME}) {
            (void)ldapdns_parse_answers(&ctx, nullptr, type);
            check_list(ctx.current);
        }
        LDAPServerInfo *rec = ldap_server_info_new();
        rec->host = strdup("orig");
        (void)ldapdns_parse_answers(&ctx, rec, LDAPDNS_T_TXT);
        check_list(rec);
        ldap_server_info_free(rec);
        unsigned seed = 1;
        ldapdns_order_list(&ctx.current, &seed);
        check_list(ctx.current);
    }
    ldapdns_ctx_free(&ctx);
    return 0;
}
