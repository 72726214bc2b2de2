// Locating directory servers: the server information file and DNS, several
// forms of the service name, every configured name server and domain, the
// DN filter, and ordering by priority and weighted random draws.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <new>
#include <string>

#include "ber_alloc.h"
#include "ldap_dns.h"
#include "ldap_trace.h"
#include "zyl8ldap.h"

namespace {

constexpr int MAX_DRAWS = 64;  // float rounding can leave the sum a hair short of a draw

// Trace text only: without memory it is empty.
std::string list_text(const char *const *list) try {
    // A null list gives "NULL", an empty one "{}", and the two names a and b give "{a, b}". The
    // handler covers the whole body, so running out of memory while tracing cannot make a locate
    // call fail.
    if (list == nullptr) return "NULL";
    std::string s = "{";
    for (const char *const *p = list; *p != nullptr; ++p) {
        if (p != list) s += ", ";
        s += *p;
    }
    return s + "}";
} catch (const std::bad_alloc &) {
    return std::string();
}

const char *or_null(const char *s) { return s != nullptr ? s : "NULL"; }

// Null without memory.
char *joined(const char *a, const char *b, const char *c = nullptr) try {
    // Builds "ldap.tcp.example.com" from three parts, or "ldap.sales" when c is null. The text is
    // composed in a std::string but returned as an ldap_strdup copy, because the callers keep it
    // in the context and release it with free().
    std::string s = a;
    s += '.';
    s += b;
    if (c != nullptr) {
        s += '.';
        s += c;
    }
    return ldap_strdup(s.c_str());
} catch (const std::bad_alloc &) {
    return nullptr;
}

// The last component of the DN [start, *end) split at commas, blanks around
// it removed, as [*b, *e); *end moves to the comma before it, or to start
// (then *more is false).  Nothing is allocated: a failed match must mean
// "not below", never "no memory".
void last_component(const char *start, const char **end, const char **b, const char **e, bool *more) {
    // For "ou=x, dc=com" the first call yields "dc=com" and leaves *end on the comma with *more
    // true; the second yields "ou=x" with *more false. Callers pass the same end pointer back in
    // to walk the DN from right to left. An empty component comes out as *b == *e.
    const char *comma = *end;
    while (comma > start && comma[-1] != ',') --comma;
    *more = comma > start;
    const char *lo = comma;
    const char *hi = *end;
    while (lo < hi && (*lo == ' ' || *lo == '\t')) ++lo;
    while (hi > lo && (hi[-1] == ' ' || hi[-1] == '\t')) --hi;
    *b = lo;
    *e = hi;
    *end = *more ? comma - 1 : start;
}

// Orders one run of equal priority by weighted random draws.
LDAPServerInfo *load_balance(LDAPServerInfo *run, std::uint16_t total, unsigned *seed) {
    // Picks servers one at a time, each with a chance proportional to its weight, and moves them
    // from run to out in the order drawn. w_left shrinks by each chosen weight, so the shares are
    // recomputed over the servers that remain.
    LDAPServerInfo *out = nullptr;
    std::uint16_t w_left = total;
    while (w_left != 0 && run != nullptr) {
        LDAPServerInfo *chosen = nullptr;
        float x = 0;
        for (int draw = 0; chosen == nullptr; ++draw) {
            int r = rand_r(seed);
            // Scales the draw by 2 to the power -31: a value of 1073741824 becomes 0.5.
            x = static_cast<float>(r) * (1.0f / 2147483648.0f);
            float c = 0;
            LDAPServerInfo *last_weighted = nullptr;
            for (LDAPServerInfo *s = run; s != nullptr; s = s->next) {
                if (s->weight == 0) continue;
                last_weighted = s;
                // c is the running sum of the shares. With weights 60 and 40, the first server
                // covers draws up to 0.6 and the second the rest, so 0.55 picks the first and 0.7
                // the second. The second round then has w_left 40 or 60 and a single share of 1.
                c += static_cast<float>(s->weight) / static_cast<float>(w_left);
                if (x <= c) {
                    chosen = s;
                    break;
                }
            }
            // Without a weighted server no draw could ever choose one, so this exit is what keeps
            // the draw loop from running forever.
            if (last_weighted == nullptr) break;  // only servers of weight 0 are left
            // Repeated draws past the sum end here: the last weighted server is taken, which is
            // the one whose share borders on the missing remainder.
            if (chosen == nullptr && draw >= MAX_DRAWS) chosen = last_weighted;
        }
        if (chosen == nullptr) break;
        LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: loadBalance select: %d %f %d/%d %s\n", chosen->priority,
                   static_cast<double>(x), chosen->weight, w_left, chosen->host);
        // The server must leave run before it is appended, since both lists use the same link
        // fields of the record.
        ldap_server_list_unlink(&run, chosen);
        ldap_server_list_append(&out, chosen);
        w_left = static_cast<std::uint16_t>(w_left - chosen->weight);
    }
    // Servers of weight 0 are never drawn, so they follow the weighted ones in their existing
    // order. run is null here when every server was drawn.
    ldap_server_list_append(&out, run);
    return out;
}

// The state of one ldap_server_locate call. attempt() sets the service and protocol labels and
// calls search(), which goes through name servers and domains and asks lookup_file() or
// lookup_dns() for each pair. A lookup gathers one domain's servers in ctx.current, and
// take_current() moves them to ctx.result, which grows over the domains of one name server. The
// context has to be initialised before the first attempt; ldap_server_locate takes ctx.result out
// before it releases the context.
struct Locator {
    LDAPDnsContext ctx;
    // Null and empty differ: null lets attempt() use the user's default, while an empty string
    // asks for the bare service key with no default.
    const char *enetwork;  // the request's, or null
    // Allocated and freed by ldap_server_locate, not with the context.
    char *user_enetwork;   // the user's default, or null

    // ---- File records -----------------------------------------------
    int lookup_file() {
        // Selects the file records for the current service label and domain. Returns 0 with the
        // matches moved to ctx.result, LDAP_DNS_NO_SERVERS when none fits, or LDAP_NO_MEMORY.
        ldap_server_free_list(ctx.current);
        ctx.current = nullptr;
        for (const LDAPServerInfo *r = ctx.file_records; r != nullptr; r = r->next) {
            if (r->service == nullptr || r->domain == nullptr || strcasecmp(r->service, ctx.service_label) != 0 ||
                strcasecmp(r->domain, ctx.domain) != 0 || !ldapdns_dn_matches(ctx.dn, r->suffix))
                continue;
            // The records are copied, not moved, because the same file records are scanned again
            // for the next domain, name server and service attempt.
            LDAPServerInfo *copy = ldap_server_info_copy(r);
            if (copy == nullptr) return LDAP_NO_MEMORY;
            LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: CONF record found: %d %d %d %s\n", copy->priority, copy->weight,
                       copy->port, copy->host);
            ldapdns_insert_by_priority(&ctx, copy);
        }
        if (ctx.current == nullptr) {
            LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: no LDAP servers found in configuration file\n");
            return LDAP_DNS_NO_SERVERS;
        }
        take_current();
        return 0;
    }

    // Ordering happens per domain, so the servers of an earlier domain stay ahead of a later one's
    // whatever their priorities. ctx.current must be cleared: the next lookup frees it, and would
    // otherwise free records that now belong to ctx.result.
    void take_current() {
        ldapdns_order_list(&ctx.current, nullptr);
        ldap_server_list_append(&ctx.result, ctx.current);
        ctx.current = nullptr;
    }

    // Drops the partly built list of a failed lookup and hands the code back, so that an error
    // exit is a single return.
    int fail_lookup(int rc) {
        ldap_server_free_list(ctx.current);
        ctx.current = nullptr;
        return rc;
    }

    // ---- DNS ----------------------------------------------------------
    int lookup_dns(const char *ns, int transport) {
        // Asks one name server about one domain: first for the servers behind ctx.query_name, then
        // for text records of each host found, and finally drops the servers whose suffix does not
        // fit the DN.
        ldap_server_free_list(ctx.current);
        ctx.current = nullptr;
        // A socket of the other kind, left by a retry over TCP, is not reused
        // for a UDP lookup (a name server may close its TCP side at will).
        int want = transport == LDAPDNS_TRANSPORT_UDP ? SOCK_DGRAM : SOCK_STREAM;
        if (ctx.sd >= 0 && ctx.sock_type != want) ldapdns_close(&ctx);
        int rc = 0;
        // An open socket is kept from the previous domain; search() closes it before moving to
        // another name server.
        if (ctx.sd < 0 && (rc = ldapdns_open(&ctx, ns, transport)) != 0) return fail_lookup(rc);
        if ((rc = ldapdns_send_query(&ctx, LDAPDNS_T_ANY, ctx.query_name)) != 0) return fail_lookup(rc);
        if ((rc = ldapdns_receive(&ctx)) != 0) return fail_lookup(rc);
        const int kinds[] = {LDAPDNS_T_SRV, LDAPDNS_T_TXT, LDAPDNS_T_CNAME};
        // One query of type ANY serves all three kinds: the same reply is parsed for SRV, then
        // TXT, then CNAME, and the first kind that yields a server ends the search, so kinds are
        // not mixed.
        for (int kind : kinds) {
            if ((rc = ldapdns_parse_answers(&ctx, nullptr, kind)) != 0) return fail_lookup(rc);
            if (ctx.current != nullptr) break;
        }
        if (ctx.current == nullptr) {
            LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: no LDAP servers found\n");
            return LDAP_DNS_NO_SERVERS;
        }
        for (LDAPServerInfo *s = ctx.current; s != nullptr;) {
            // Saved first, because s may be unlinked and freed below.
            LDAPServerInfo *next = s->next;
            LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: requesting host information for %s\n", s->host);
            rc = ldapdns_send_query(&ctx, LDAPDNS_T_TXT, s->host);
            if (rc == 0) rc = ldapdns_receive(&ctx);
            // The text records are extra detail for s, so a parse failure is ignored and the
            // server is judged on what is already known.
            if (rc == 0) (void)ldapdns_parse_answers(&ctx, s, LDAPDNS_T_TXT);
            // LDAPDNS_RCODE_ERROR only means that this host adds nothing. Any other failure
            // abandons the whole domain, including servers already checked.
            if (rc != 0 && rc != LDAPDNS_RCODE_ERROR) return fail_lookup(rc);
            // 389 is the standard LDAP port, used when neither reply supplied one.
            if (s->port == 0) s->port = 389;
            // A server that publishes no suffix (an Active Directory domain
            // controller) serves the DN whose own domain it was found in.
            bool own_domain = s->suffix == nullptr && ldapdns_dn_in_domain(ctx.dn, ctx.domain);
            if (!own_domain && !ldapdns_dn_matches(ctx.dn, s->suffix)) {
                LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: non-matching suffix, removing %s from list\n", s->host);
                ldap_server_list_unlink(&ctx.current, s);
                ldap_server_info_free(s);
            }
            s = next;
        }
        // The filter may have removed every server. The lookup still returns 0 and counts as a
        // success in search(); ldap_server_locate reports an empty result as LDAP_DNS_NO_SERVERS.
        take_current();
        return 0;
    }

    // ---- Name servers and domains -------------------------------------
    int search() {
        int rc = 0;
        if (ctx.name_servers == nullptr) return 0;
        for (char **ns = ctx.name_servers; *ns != nullptr; ++ns) {
            // Each name server starts from an empty result, because all domains, including those
            // answered by the file, are looked up again and would otherwise be listed twice.
            ldap_server_free_list(ctx.result);
            ctx.result = nullptr;
            ctx.trunc_count = 0;
            int successes = 0;
            bool dns_used = false, dns_success = false;
            for (char **d = ctx.domains; d != nullptr && *d != nullptr; ++d) {
                ctx.domain = *d;
                free(ctx.query_name);
                ctx.query_name = joined(ctx.service_label, ctx.protocol_label, *d);
                if (ctx.query_name == nullptr) return LDAP_NO_MEMORY;
                LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: Querying for %s\n", ctx.query_name);
                // Unless only DNS is wanted, the file is consulted first, and a hit there spares
                // the DNS query for this domain. With the file as sole source, the loop never
                // reaches the DNS part.
                if (ctx.source != LDAP_LOCATE_SOURCE_DNS) {
                    int r = lookup_file();
                    if (r == LDAP_NO_MEMORY) return r;
                    if (r == 0) {
                        ++successes;
                        rc = 0;
                        continue;
                    }
                    if (ctx.source == LDAP_LOCATE_SOURCE_FILE) {
                        rc = r;
                        continue;
                    }
                }
                int r;
                // Without a fixed transport, UDP is tried first and TCP follows when UDP could not
                // connect or its reply was truncated. trunc_count is reset so that the abandoned
                // UDP reply does not make the final result count as truncated.
                if (ctx.transport_mode == LDAPDNS_TRANSPORT_ANY) {
                    r = lookup_dns(*ns, LDAPDNS_TRANSPORT_UDP);
                    if (r == LDAP_CONNECT_ERROR || r == LDAP_DNS_TRUNCATED) {
                        ldapdns_close(&ctx);
                        ctx.trunc_count = 0;
                        r = lookup_dns(*ns, LDAPDNS_TRANSPORT_TCP);
                    }
                } else {
                    r = lookup_dns(*ns, ctx.transport_mode);
                }
                if (r == LDAP_NO_MEMORY || r == LDAP_LOCAL_ERROR) return r;
                dns_used = true;
                rc = r;
                // A name server that cannot be reached is not asked about its remaining domains;
                // the next one starts again at the first domain.
                if (r == LDAP_CONNECT_ERROR) break;
                if (r == 0) {
                    ++successes;
                    dns_success = true;
                }
            }
            ldapdns_close(&ctx);
            if (successes > 0) {
                // Stops when the file answered alone or DNS answered at least once. If the file
                // served one domain but DNS failed for another, the next name server gets a try;
                // rc is 0 so that, after the last one, the file's servers are still returned.
                if (!dns_used || dns_success) return 0;
                rc = 0;
            }
        }
        return rc;
    }

    // One service attempt with (key, protocol).
    int attempt(const char *key, const char *protocol) {
        // Called up to twice per locate, so the labels of the previous attempt are released first.
        free(ctx.protocol_label);
        free(ctx.service_label);
        ctx.protocol_label = ldap_strdup(protocol);
        bool with_user = false;
        if (enetwork != nullptr && enetwork[0] != '\0') {
            // Key "ldap" with the request's "sales" gives the label "ldap.sales".
            ctx.service_label = joined(key, enetwork);
        } else if (enetwork == nullptr && user_enetwork != nullptr) {
            ctx.service_label = joined(key, user_enetwork);
            with_user = true;
        } else {
            ctx.service_label = ldap_strdup(key);
        }
        if (ctx.protocol_label == nullptr || ctx.service_label == nullptr) return LDAP_NO_MEMORY;
        int rc = search();
        // The user's default is only a preference: when it leads nowhere, the bare key is searched
        // too. A name given in the request gets no such second search.
        if (rc != 0 && rc != LDAP_NO_MEMORY && with_user) {
            free(ctx.service_label);
            ctx.service_label = ldap_strdup(key);
            if (ctx.service_label == nullptr) return LDAP_NO_MEMORY;
            rc = search();
        }
        return rc;
    }
};

// One entry makes the name server loop in search() run exactly once, which is all a file-only
// lookup needs.
const char *const DUMMY_SERVERS[] = {"dummyServer", nullptr};

}  // namespace

// True when the suffix equals the DN or lies below it. For the DN "dc=x,dc=com" the suffix
// "ou=a,dc=x,dc=com" matches; with the two exchanged, the suffix runs out of components first and
// the answer is false. Case and blanks around commas do not matter.
bool ldapdns_dn_matches(const char *dn, const char *suffix) {
    // No DN, or the empty DN of the root: every server holds something below it.
    if (dn == nullptr || dn[0] == '\0') return true;
    if (suffix == nullptr) return false;
    // Component by component from the end: every one of dn's must match
    // the suffix's at the same place.
    const char *want_end = dn + strlen(dn);
    const char *have_end = suffix + strlen(suffix);
    bool want_more = true;
    bool have_more = true;
    while (want_more) {
        if (!have_more) return false;
        const char *a, *ae, *b, *be;
        last_component(dn, &want_end, &a, &ae, &want_more);
        last_component(suffix, &have_end, &b, &be, &have_more);
        // Lengths are compared first, so a component cannot match as a mere prefix of a longer
        // one.
        if (ae - a != be - b || strncasecmp(a, b, static_cast<std::size_t>(ae - a)) != 0) return false;
    }
    return true;
}

// True when the DN's trailing DC components spell exactly the domain: "cn=a,dc=example,dc=com" is
// in "example.com", but "dc=eu,dc=example,dc=com" is not, as one DC component is left over.
bool ldapdns_dn_in_domain(const char *dn, const char *domain) {
    if (dn == nullptr || dn[0] == '\0' || domain == nullptr) return false;
    // The DN's trailing DC components, last first, against the domain's
    // labels from its end (a trailing dot of the domain ignored).
    const char *dn_end = dn + strlen(dn);
    const char *dom_end = domain + strlen(domain);
    if (dom_end > domain && dom_end[-1] == '.') --dom_end;
    bool more = true;
    // Needed for an empty domain or a lone dot: the loop then never runs and dom_end equals
    // domain, which would look like a full match.
    bool any = false;
    while (more && dom_end > domain) {
        const char *b, *e;
        const char *before = dn_end;
        last_component(dn, &dn_end, &b, &e, &more);
        // The shortest DC component, "dc=", has three characters. Meeting another kind while
        // labels remain leaves dom_end short of the domain's start, so the test after the loop
        // refuses.
        if (e - b < 3 || strncasecmp(b, "dc", 2) != 0) {
            dn_end = before;
            break;
        }
        const char *v = b + 2;
        while (v < e && (*v == ' ' || *v == '\t')) ++v;
        // Refuses an attribute whose name merely begins with dc.
        if (v == e || *v != '=') return false;
        ++v;
        while (v < e && (*v == ' ' || *v == '\t')) ++v;
        const char *label = dom_end;
        while (label > domain && label[-1] != '.') --label;
        if (e - v != dom_end - label || strncasecmp(v, label, static_cast<std::size_t>(e - v)) != 0) return false;
        // Steps over the dot to the next label on the left; after the leftmost label dom_end
        // equals domain, which ends the loop.
        dom_end = label > domain ? label - 1 : domain;
        any = true;
    }
    // Every label of the domain used, and no DC component left over.
    if (!any || dom_end != domain) return false;
    if (more) {
        const char *b, *e;
        last_component(dn, &dn_end, &b, &e, &more);
        if (e - b >= 3 && strncasecmp(b, "dc", 2) == 0 && (b[2] == '=' || b[2] == ' ')) return false;
    }
    return true;
}

// Splits the sorted list into runs of equal priority, shuffles each by weight and joins them
// again, so that with priorities 0, 0 and 1 only the first two can change places. A caller's seed
// carries on from run to run; without one, each run is seeded from the clock.
void ldapdns_order_list(LDAPServerInfo **list, unsigned *seed) {
    LDAPServerInfo *rest = *list;
    LDAPServerInfo *out = nullptr;
    while (rest != nullptr) {
        // Cut off the run of rest's priority (the list is sorted by priority).
        LDAPServerInfo *run = rest;
        LDAPServerInfo *end = rest;
        std::uint16_t total = end->weight;
        int count = 1;
        while (end->next != nullptr && end->next->priority == run->priority) {
            end = end->next;
            total = static_cast<std::uint16_t>(total + end->weight);
            ++count;
        }
        rest = end->next;
        // Both ends of the cut are cleared, so that run and rest are complete lists of their own.
        if (rest != nullptr) rest->prev = nullptr;
        end->next = nullptr;
        // A single server, or a run whose total is 0, has nothing to draw by and keeps its order.
        if (count > 1 && total != 0) {
            unsigned clock_seed = static_cast<unsigned>(time(nullptr));
            run = load_balance(run, total, seed != nullptr ? seed : &clock_seed);
        }
        ldap_server_list_append(&out, run);
    }
    *list = out;
}

// Returns 0 with a list the caller must free, or a code. LDAP_DNS_TRUNCATED comes with a list as
// well; with other codes *list is null. A null request means the default timeout and otherwise
// value-initialised settings.
int ldap_server_locate(const LDAPServerRequest *request, LDAPServerInfo **list) {
    if (list == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERR, "ldap_server_locate: server_info_listpp is NULL\n");
        return LDAP_PARAM_ERROR;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_locate\n");
    LDAPServerRequest defaults{};
    defaults.timeout = LDAP_LOCATE_DEFAULT_TIMEOUT;
    if (request != nullptr) {
        // The level is tested first, so that the list texts are built only when they will be
        // printed.
        if (ldap_trace_level_on(LDAP_TRC_FLOW))
            ldap_trace_print(LDAP_TRC_FLOW, "ldap_server_locate({%d, %s, x, %s, %s, %s, %s, %s, %d, %d, %s, x}, x)\n",
                             request->source, or_null(request->cache_file), or_null(request->service_key),
                             or_null(request->protocol), or_null(request->enetwork_domain),
                             list_text(request->name_servers).c_str(), list_text(request->domains).c_str(),
                             request->transport, request->timeout, or_null(request->dn));
    } else {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_locate: server_request is NULL\n");
        request = &defaults;
    }
    *list = nullptr;

    Locator loc{};
    LDAPDnsContext &ctx = loc.ctx;
    ldapdns_ctx_init(&ctx);
    ctx.transport_mode = request->transport;
    ctx.timeout = request->timeout;
    ctx.source = request->source;
    // The request's lists are only read; the context owns only the system's.
    ctx.domains = const_cast<char **>(request->domains);
    ctx.name_servers = const_cast<char **>(request->name_servers);
    ctx.dn = request->dn;
    loc.enetwork = request->enetwork_domain;

    int rc = 0;
    bool done = false;
    if (request->source != LDAP_LOCATE_SOURCE_DNS) {
        // Only lack of memory is fatal here. A file that fails to load is forgiven when DNS may
        // still answer, but with the file as sole source and no records the search ends, keeping
        // the load's own code if there was one.
        rc = ldap_server_cache_load(request->cache_file, &ctx.file_records);
        if (rc == LDAP_NO_MEMORY) {
            done = true;
        } else if (request->source == LDAP_LOCATE_SOURCE_FILE && ctx.file_records == nullptr) {
            LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: no LDAP servers found in configuration file\n");
            done = true;
        } else {
            rc = 0;
        }
    }
    if (!done) {
        // The system's configuration is read unless the request names both domains and name
        // servers; for a file-only search the domains are enough.
        bool have_domains = request->domains != nullptr && request->domains[0] != nullptr;
        bool have_servers = request->name_servers != nullptr && request->name_servers[0] != nullptr;
        if (!(have_domains && (have_servers || request->source == LDAP_LOCATE_SOURCE_FILE)))
            rc = ldapdns_read_system_config(&ctx);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERR, "ldapdns: could not resolve system domain name(s) or name server list\n");
            done = true;
        } else if (request->source == LDAP_LOCATE_SOURCE_FILE) {
            // A placeholder that is never asked: the file alone answers.
            ctx.name_servers = const_cast<char **>(DUMMY_SERVERS);
        }
    }
    if (!done) {
        if (request->enetwork_domain == nullptr) {
            std::size_t len = 0;
            // A failed read and an empty default both become null, so attempt() has just one case
            // of "no default" to test.
            if (ldap_user_info_get(ldapdns_user_info_path(), 1, &loc.user_enetwork, &len) != 0 ||
                (loc.user_enetwork != nullptr && loc.user_enetwork[0] == '\0')) {
                free(loc.user_enetwork);
                loc.user_enetwork = nullptr;
            }
        }
        const char *key = request->service_key;
        const char *proto = request->protocol;
        // A request that names both key and protocol gets exactly one attempt. Otherwise the
        // missing parts are filled in as "ldap" and "tcp" and, if that fails, as "_ldap" and
        // "_tcp", the underscore form of DNS service names; a part that was given stays the same
        // in both.
        if (key != nullptr && proto != nullptr) {
            rc = loc.attempt(key, proto);
        } else {
            rc = loc.attempt(key != nullptr ? key : "ldap", proto != nullptr ? proto : "tcp");
            if (rc != 0 && rc != LDAP_NO_MEMORY)
                rc = loc.attempt(key != nullptr ? key : "_ldap", proto != nullptr ? proto : "_tcp");
        }
    }

    // The count and the list are taken out before the context is released, since both are needed
    // afterwards.
    int trunc = ctx.trunc_count;
    LDAPServerInfo *found = ctx.result;
    ctx.result = nullptr;
    free(loc.user_enetwork);
    ldapdns_ctx_free(&ctx);
    // LDAPDNS_RCODE_ERROR is internal to the DNS code and is not passed on: it becomes
    // LDAP_DNS_NO_SERVERS when nothing was found.
    if (rc == 0 || rc == LDAPDNS_RCODE_ERROR) {
        *list = found;
        rc = found == nullptr ? LDAP_DNS_NO_SERVERS : trunc != 0 ? LDAP_DNS_TRUNCATED : 0;
    } else {
        ldap_server_free_list(found);
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_locate: *server_info_listpp = %p\n", static_cast<void *>(*list));
    return rc;
}

// Turns the located servers into one blank-separated host list such as "a:389 b:636", in the order
// found. The caller frees it; null stands for every failure.
char *auto_server_locate(const LDAPServerRequest *request, int secure) {
    LDAPServerInfo *list = nullptr;
    int rc = ldap_server_locate(request, &list);
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - auto_server_locate: ldap_server_locate rc=%d\n", rc);
        // A truncated search hands over a list even though its code is not 0. It is not used here,
        // but must be freed.
        if (rc == LDAP_DNS_TRUNCATED) ldap_server_free_list(list);
        return nullptr;
    }
    std::string hosts;
    try {
        for (const LDAPServerInfo *s = list; s != nullptr; s = s->next) {
            // A plain request skips servers with sec_flag 2, a secure one those with 1; other
            // values serve both.
            if ((secure == 0 && s->sec_flag == 2) || (secure != 0 && s->sec_flag == 1)) continue;
            // Tests the text rather than the position in the list, as the first servers may have
            // been skipped.
            if (!hosts.empty()) hosts += ' ';
            const char *host = s->host != nullptr ? s->host : "";
            // An IPv6 address is bracketed, so its own colons cannot be read
            // as the port separator.
            if (strchr(host, ':') != nullptr)
                hosts.append("[").append(host).append("]");
            else
                hosts += host;
            if (s->port != 0) hosts += ':' + std::to_string(s->port);
        }
    } catch (const std::bad_alloc &) {
        LDAP_TRACE(LDAP_TRC_ERR, "Error - auto_server_locate: no memory for the host list\n");
        ldap_server_free_list(list);
        return nullptr;
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "auto_server_locate: hosts list=%s\n", hosts.c_str());
    ldap_server_free_list(list);
    // Servers may have been located and yet all skipped by the sec_flag test; that counts as
    // finding none.
    if (hosts.empty()) return nullptr;
    return ldap_strdup(hosts.c_str());
}
