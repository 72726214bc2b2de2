// Request/response engine throughput: 16 threads share one handle and one
// socket, each sending requests and collecting their responses, against the
// fake server.  Reports responses per second and process CPU time per
// response (client and fake server together).
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ber.h"
#include "fake_server.h"
#include "ldap_handle.h"
#include "ldap_int.h"
#include "ldap_message.h"
#include "ldap_request.h"
#include "ldap_result.h"
#include "ldap_table.h"
#include "ldap_tags.h"

namespace {

// Each iteration starts 16 threads on one shared LDAP handle; every thread sends a search, waits
// for the chain bearing its own message id, frees it and repeats. The fake server's responder
// builds each reply from the request's id, so replies can be matched although all requests share a
// connection. Wall time, CPU time and response totals are gathered around the whole pool and
// turned into counters after the last iteration.
constexpr int kThreads = 16;

// Covers all threads of the process, so the difference between two readings can exceed the elapsed
// time.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes just the envelope and a base name, without scope or filter; that is enough because the
// responder reads nothing but the message id.
int encode_one(LDAP *, BerElement *ber, int msgid, const void *) {
    return fber_printf(ber, "{it{s}", msgid, LDAP_REQ_SEARCH, "o=bench") == -1 ? -1 : 0;
}

int send_one(LDAP *ld) {
    int id = -1;
    int rc = ldap_send_request(ld, ld->ld_defconn, LDAP_REQ_SEARCH, encode_one, nullptr, nullptr, nullptr, &id,
                               "send_one: no connection\n");
    return rc == 0 ? id : -1;
}

// range(0): requests per thread; range(1): entries per response chain.
void BM_EngineThreads(benchmark::State &state) {
    const int per_thread = static_cast<int>(state.range(0));
    const int entries = static_cast<int>(state.range(1));
    fake::FakeServer srv;
    srv.responder([entries](const std::string &req) {
        int id = fake::pdu_msgid(req);
        std::vector<std::string> out;
        for (int i = 0; i < entries; ++i)
            out.push_back(fake::entry(id, "cn=entry" + std::to_string(i) + ",o=bench", {{"cn", {"value"}}}));
        out.push_back(fake::search_done(id));
        return out;
    });
    if (!srv.start_tcp()) {
        state.SkipWithError("fake server did not start");
        return;
    }
    LDAP *ld = ldap_init("127.0.0.1", srv.port());
    if (ld == nullptr) {
        state.SkipWithError("ldap_init failed");
        return;
    }
    long responses = 0;
    double cpu = 0;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        double cpu0 = cpu_seconds();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < kThreads; ++t)
            pool.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i) {
                    int id = send_one(ld);
                    LDAPMessage *res = nullptr;
                    // The 1 asks for the complete chain, so the type returned is that of the
                    // closing SearchResultDone and one ldap_msgfree releases entries and result
                    // together. The null timeout sets no limit on the wait.
                    if (id < 0 || ldap_result(ld, id, 1, nullptr, &res) != LDAP_RES_SEARCH_RESULT) {
                        // The thread gives up its remaining requests; the counter is atomic
                        // because several threads may fail at once.
                        ++failures;
                        return;
                    }
                    ldap_msgfree(res);
                }
            });
        for (auto &th : pool) th.join();
        // Includes creating and joining the threads, and counts only because the registration
        // selects UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        cpu += cpu_seconds() - cpu0;
        // Each request yields its entries plus one done message: 16 * 200 * 11 = 35200 per
        // iteration with ten entries, 3200 with none. Failed requests are not subtracted, but any
        // failure marks the run as an error below.
        responses += static_cast<long>(kThreads) * per_thread * (entries + 1);
    }
    if (failures != 0) state.SkipWithError("a request failed");
    state.counters["responses_per_s"] = benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_response"] = responses > 0 ? cpu * 1e6 / static_cast<double>(responses) : 0;
    ldap_unbind(ld);
    srv.stop();
}

BENCHMARK(BM_EngineThreads)->Args({200, 0})->Args({200, 10})->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
