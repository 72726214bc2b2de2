// The codec workload of bench_ber.cpp, done with OpenLDAP's liblber through
// its public API: the same SearchRequest (AND of five equality terms, four
// attributes) and the same ten-attribute SearchResultEntry, under the same
// benchmark names so the runner can pair the two programs' figures.
#include <benchmark/benchmark.h>
#include <lber.h>

#include <cstdio>

namespace {

// Times two liblber jobs: building a search request and unpacking a search result entry. The
// request is written into a new BerElement on each iteration, whereas the entry is built once by
// make_entry, ahead of the timed loop, and is then only read. Both loops check their results and
// report an error through SkipWithError instead of timing broken work.
char g_a1[] = "cn", g_a2[] = "mail", g_a3[] = "telephoneNumber", g_a4[] = "objectClass";
// The v format takes a null-terminated array of char pointers that are not const, hence the
// writable arrays above.
char *g_attrs[] = {g_a1, g_a2, g_a3, g_a4, nullptr};

// liblber reads tags as ber_tag_t and integers as ber_int_t from the
// argument list, so every variadic argument is passed at that type.
int encode_search(BerElement *ber, ber_int_t msgid) {
    if (ber_printf(ber, "{it{seeiib", msgid, static_cast<ber_tag_t>(0x63), "ou=people,o=example corporation,c=us",
                   ber_int_t{2}, ber_int_t{0}, ber_int_t{500}, ber_int_t{30}, ber_int_t{0}) == -1)
        return -1;
    // The t format sets the tag of the next element, so the set opened by [ is written with 0xA0.
    if (ber_printf(ber, "t[", static_cast<ber_tag_t>(0xA0)) == -1) return -1;
    static const char *const terms[5][2] = {{"objectClass", "inetOrgPerson"},
                                            {"departmentNumber", "4711"},
                                            {"l", "Springfield"},
                                            {"employeeType", "permanent"},
                                            {"title", "Senior Engineer"}};
    for (const auto &term : terms)
        if (ber_printf(ber, "t{ss}", static_cast<ber_tag_t>(0xA3), term[0], term[1]) == -1) return -1;
    // Closes the AND set, writes the attribute list, then closes the two sequences left open by
    // the first call.
    return ber_printf(ber, "]{v}}}", g_attrs) == -1 ? -1 : 0;
}

void BM_EncodeSearchRequest(benchmark::State &state) {
    ber_int_t msgid = 1;
    for (auto _ : state) {
        BerElement *ber = ber_alloc_t(LBER_USE_DER);
        if (ber == nullptr || encode_search(ber, msgid++) != 0) {
            state.SkipWithError("encode failed");
            if (ber != nullptr) ber_free(ber, 1);
            break;
        }
        benchmark::DoNotOptimize(ber);
        ber_free(ber, 1);
    }
}
BENCHMARK(BM_EncodeSearchRequest);

// Returns null on failure; otherwise the caller owns the result and frees it with ber_bvfree.
berval *make_entry() {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr) return nullptr;
    int rc = ber_printf(ber, "t{s{", static_cast<ber_tag_t>(0x64), "uid=jdoe,ou=people,o=example corporation,c=us");
    for (int i = 0; i < 10 && rc != -1; ++i) {
        char type[32], v1[64], v2[64];
        std::snprintf(type, sizeof type, "attribute%d", i);
        std::snprintf(v1, sizeof v1, "first value of attribute number %d", i);
        std::snprintf(v2, sizeof v2, "second value of attribute number %d", i);
        rc = ber_printf(ber, "{s[ss]}", type, v1, v2);
    }
    if (rc != -1) rc = ber_printf(ber, "}}");
    berval *bv = nullptr;
    // ber_flatten makes a copy of the bytes, so ber can be freed right after it.
    if (rc == -1 || ber_flatten(ber, &bv) != 0) bv = nullptr;
    ber_free(ber, 1);
    return bv;
}

void BM_DecodeEntry(benchmark::State &state) {
    berval *entry = make_entry();
    if (entry == nullptr) {
        state.SkipWithError("entry build failed");
        return;
    }
    for (auto _ : state) {
        // ber_init copies the bytes too, which leaves entry intact for the next iteration.
        BerElement *ber = ber_init(entry);
        char *dn = nullptr;
        int attrs = 0;
        if (ber != nullptr && ber_scanf(ber, "{a", &dn) != LBER_ERROR) {
            ber_len_t len = 0;
            char *last = nullptr;
            for (ber_tag_t tag = ber_first_element(ber, &len, &last); tag != LBER_DEFAULT;
                 tag = ber_next_element(ber, &len, last)) {
                char *type = nullptr;
                berval **vals = nullptr;
                ber_tag_t rc = ber_scanf(ber, "{a[V]}", &type, &vals);
                // Both are freed before rc is tested, so a scan that fails halfway does not leak
                // them.
                ber_memfree(type);
                if (vals != nullptr) ber_bvecfree(vals);
                if (rc == LBER_ERROR) break;
                ++attrs;
            }
        }
        ber_memfree(dn);
        if (ber != nullptr) ber_free(ber, 1);
        // Must agree with the loop count in make_entry; a failed scan leaves attrs below 10.
        if (attrs != 10) {
            state.SkipWithError("entry decode failed");
            break;
        }
    }
    ber_bvfree(entry);
}
BENCHMARK(BM_DecodeEntry);

}  // namespace

BENCHMARK_MAIN();
