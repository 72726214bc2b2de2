// BER codec throughput: building a SearchRequest and taking apart an entry.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "ber.h"

namespace {

// Both benchmarks run the codec purely in memory. The encode loop builds and frees one request per
// iteration from the fixed names here, while the decode loop parses a single berval, prepared once
// by make_entry, again on each pass and releases what that pass allocated. A failing codec call
// ends either loop through SkipWithError, so it shows up as an error rather than a timing.
char g_a1[] = "cn", g_a2[] = "mail", g_a3[] = "telephoneNumber", g_a4[] = "objectClass";
char *g_attrs[] = {g_a1, g_a2, g_a3, g_a4, nullptr};

// A SearchRequest with an AND filter of five equality terms, as built by
// the search encoder: envelope and request in one call, filter in several.
int encode_search(BerElement *ber, int msgid) {
    // Opens the envelope and the request and leaves both open for the later calls. After the base
    // come scope 2 (subtree), alias dereferencing 0, size limit 500, time limit 30 and a false
    // attributes-only flag, in the order the protocol fixes.
    if (fber_printf(ber, "{it{seeiib", msgid, 0x63, "ou=people,o=example corporation,c=us", 2, 0, 500, 30, 0) != 0)
        return -1;
    if (fber_printf(ber, "t[", 0xA0) != 0) return -1;
    static const char *const terms[5][2] = {{"objectClass", "inetOrgPerson"},
                                            {"departmentNumber", "4711"},
                                            {"l", "Springfield"},
                                            {"employeeType", "permanent"},
                                            {"title", "Senior Engineer"}};
    for (const auto &term : terms)
        if (fber_printf(ber, "t{ss}", 0xA3, term[0], term[1]) != 0) return -1;
    // Closes in nesting order: the bracket ends the AND set begun with 0xA0, {v} writes the
    // null-terminated attribute list, and the last two braces end the request and the envelope.
    return fber_printf(ber, "]{v}}}", g_attrs);
}

void BM_EncodeSearchRequest(benchmark::State &state) {
    int msgid = 1;
    for (auto _ : state) {
        BerElement *ber = fber_alloc();
        if (ber == nullptr || encode_search(ber, msgid++) != 0) {
            state.SkipWithError("encode failed");
            fber_free(ber);
            break;
        }
        benchmark::DoNotOptimize(ber->ber_buf);
        fber_free(ber);
    }
}
BENCHMARK(BM_EncodeSearchRequest);

// The contents of a SearchResultEntry with ten attributes of two values.
berval *make_entry() {
    BerElement *ber = fber_alloc();
    if (ber == nullptr) return nullptr;
    int rc = fber_printf(ber, "t{s{", 0x64, "uid=jdoe,ou=people,o=example corporation,c=us");
    for (int i = 0; i < 10 && rc == 0; ++i) {
        char type[32], v1[64], v2[64];
        std::snprintf(type, sizeof type, "attribute%d", i);
        std::snprintf(v1, sizeof v1, "first value of attribute number %d", i);
        std::snprintf(v2, sizeof v2, "second value of attribute number %d", i);
        rc = fber_printf(ber, "{s[ss]}", type, v1, v2);
    }
    if (rc == 0) rc = fber_printf(ber, "}}");
    berval *bv = nullptr;
    // The berval is returned after its element is freed, and the caller releases it with
    // ber_bvfree.
    if (rc != 0 || fber_flatten(ber, &bv) != 0) bv = nullptr;
    fber_free(ber);
    return bv;
}

void BM_DecodeEntry(benchmark::State &state) {
    berval *entry = make_entry();
    if (entry == nullptr) {
        state.SkipWithError("entry build failed");
        return;
    }
    for (auto _ : state) {
        BerElement *ber = fber_init2(entry);
        char *dn = nullptr;
        int attrs = 0;
        if (ber != nullptr && fber_scanf(ber, "{a", &dn) != LBER_ERROR) {
            std::uint32_t len = 0;
            char *last = nullptr;
            for (std::uint32_t tag = fber_first_element(ber, &len, &last); tag != LBER_ERROR && ber->ber_ptr != last;
                 tag = fber_peek_tag(ber, &len)) {
                char *type = nullptr;
                berval **vals = nullptr;
                std::uint32_t rc = fber_scanf(ber, "{a[V]}", &type, &vals);
                // Freed before rc is tested, so strings from a partly decoded attribute are
                // released too.
                std::free(type);
                if (vals != nullptr) {
                    for (berval **p = vals; *p != nullptr; ++p) ber_bvfree(*p);
                    std::free(vals);
                }
                if (rc == LBER_ERROR) break;
                ++attrs;
            }
        }
        std::free(dn);
        fber_free(ber);
        // A decode error on the fourth attribute leaves attrs at 3 and lands here, after the pass
        // has freed its memory.
        if (attrs != 10) {
            state.SkipWithError("entry decode failed");
            break;
        }
    }
    ber_bvfree(entry);
}
BENCHMARK(BM_DecodeEntry);

}  // namespace
