// Benchmark client: runs one scenario through client_api.h and prints one
// line of key=value results for the runner.  Built twice, once per library.
//
//   --scenario search|base|threads|bind|handles|large  --host H --port P
//   --count N (operations per thread)  --threads T  --base DN  --expect E
//   --per-thread 1 (threads: a handle for each thread)  --bytes B (large)
//   --dn DN --pw PW (bind)
//   --referrals on|off  --check-dns 1 (digest of the DNs seen)  --dns FILE
//   (the DNs seen, one a line, written after the work)
//   --cacert FILE: every handle is an LDAPS one, verified against FILE
//   (scenario "connect": new handle, handshake, bind, unbind, --count times)
//
// "work" figures cover the scenario itself; the runner adds the figures of
// the whole process (start-up and library loading included) from wait4.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data.h"
#include "client_api.h"
#include "referral_data.h"

namespace {

struct Options {
    std::string scenario, host = "127.0.0.1", base = bench::kPeopleBase, dn, pw = bench::kBindPassword, cacert;
    int port = 0, count = 1, threads = 1, per_thread = 0;
    long bytes = 0;
    long expect = -1;                 // entries per search, -1: do not check
    std::string referrals, dns_file;  // referrals: "" leaves the library's default
    bool check_dns = false;
    int gssapi_minssf = -1;  // >= 0: a GSSAPI bind before the search
};

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long cpu_us() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// Resident set of this process now, in KiB (VmRSS of /proc/self/status).
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
    return -1;
}

int fail(const char *what, int rc) {
    std::printf("ok=0 lib=%s rc=%d what=%s msg=%s\n", bench::api_name(), rc, what, bench::api_err2string(rc));
    return 2;
}

// One search whose walk must show `expect` entries of ten attributes with
// two values each; a different shape is reported as a decoding failure.
int checked_search(void *h, const Options &o, int scope, bench::Walk *total) {
    bench::Walk w;
    w.check_dns = total->check_dns;
    w.dns = total->dns;
    // The filter leaves out the ou=people entry itself in subtree searches.
    int rc = bench::api_search(h, o.base.c_str(), scope, "(objectClass=inetOrgPerson)", &w);
    if (rc != 0) return rc;
    if (o.expect >= 0 && (w.entries != o.expect || w.attrs != o.expect * bench::kAttrs ||
                          w.values != o.expect * bench::kAttrs * bench::kValues))
        return 84;
    total->entries += w.entries;
    total->attrs += w.attrs;
    total->values += w.values;
    total->bytes += w.bytes;
    total->dn_sum += w.dn_sum;
    return 0;
}

}  // namespace

void bench::note_dn(Walk *walk, const char *dn) {
    walk->dn_sum += dn_hash(dn);
    if (walk->dns != nullptr) walk->dns->emplace_back(dn);
}

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--scenario")
            o.scenario = v;
        else if (k == "--host")
            o.host = v;
        else if (k == "--port")
            o.port = std::atoi(v);
        else if (k == "--count")
            o.count = std::atoi(v);
        else if (k == "--threads")
            o.threads = std::atoi(v);
        else if (k == "--per-thread")
            o.per_thread = std::atoi(v);
        else if (k == "--bytes")
            o.bytes = std::atol(v);
        else if (k == "--base")
            o.base = v;
        else if (k == "--expect")
            o.expect = std::atol(v);
        else if (k == "--dn")
            o.dn = v;
        else if (k == "--pw")
            o.pw = v;
        else if (k == "--referrals")
            o.referrals = v;
        else if (k == "--check-dns")
            o.check_dns = std::atoi(v) != 0;
        else if (k == "--dns")
            o.dns_file = v;
        else if (k == "--cacert")
            o.cacert = v;
        else if (k == "--gssapi-minssf")
            o.gssapi_minssf = std::atoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 1;
        }
    }
    if (o.port <= 0 || o.count <= 0 || o.threads <= 0) {
        std::fprintf(stderr, "usage: %s --scenario S --port P [options]\n", argv[0]);
        return 1;
    }
    alarm(900);  // never outlive a stuck server
    if (!o.cacert.empty()) {
        int trc = bench::api_tls_setup(o.cacert.c_str());
        if (trc != 0) return fail("tls set-up", trc);
    }

    bench::Walk walk;
    std::string extra;  // scenario-specific figures for the result line
    std::vector<std::string> dns;
    if (!o.dns_file.empty()) {
        dns.reserve(static_cast<size_t>(bench::kEntries));
        walk.dns = &dns;
    }
    walk.check_dns = o.check_dns || walk.dns != nullptr;
    long ops = 0;
    int rc = 0;
    long long t0 = 0, c0 = 0, t1 = 0, c1 = 0;
    if (o.scenario == "search") {
        // One subtree search on a fresh handle: connecting belongs to the work.
        t0 = now_ns();
        c0 = cpu_us();
        void *h = bench::api_open(o.host.c_str(), o.port, &rc);
        if (h == nullptr) return fail("open", rc);
        if (!o.referrals.empty() && (rc = bench::api_set_referrals(h, o.referrals == "on")) != 0) {
            bench::api_close(h);
            return fail("referrals option", rc);
        }
        if (o.gssapi_minssf >= 0 && (rc = bench::api_gssapi_bind(h, o.gssapi_minssf)) != 0) {
            bench::api_close(h);
            return fail("GSSAPI bind", rc);
        }
        for (int i = 0; i < o.count && rc == 0; ++i, ++ops) rc = checked_search(h, o, 2, &walk);
        bench::api_close(h);
        t1 = now_ns();
        c1 = cpu_us();
        if (rc != 0) return fail("search", rc);
    } else if (o.scenario == "base" || o.scenario == "bind") {
        void *h = bench::api_open(o.host.c_str(), o.port, &rc);
        if (h == nullptr) return fail("open", rc);
        bool bind = o.scenario == "bind";
        auto op = [&] {
            return bind ? bench::api_simple_bind(h, o.dn.c_str(), o.pw.c_str()) : checked_search(h, o, 0, &walk);
        };
        rc = op();  // connects; not timed
        if (rc != 0) {
            bench::api_close(h);
            return fail(bind ? "bind" : "search", rc);
        }
        walk = bench::Walk();
        t0 = now_ns();
        c0 = cpu_us();
        for (int i = 0; i < o.count && rc == 0; ++i, ++ops) rc = op();
        t1 = now_ns();
        c1 = cpu_us();
        bench::api_close(h);
        if (rc != 0) return fail(bind ? "bind" : "search", rc);
    } else if (o.scenario == "handles") {
        // `count` handles, each opened, bound and used for one base search,
        // all kept open: what the process holds per connected handle.
        std::vector<void *> handles;
        handles.reserve(static_cast<size_t>(o.count));
        const long rss0 = rss_kib();
        t0 = now_ns();
        c0 = cpu_us();
        for (int i = 0; i < o.count && rc == 0; ++i) {
            void *h = bench::api_open(o.host.c_str(), o.port, &rc);
            if (h == nullptr) break;
            handles.push_back(h);
            rc = bench::api_simple_bind(h, o.dn.c_str(), o.pw.c_str());
            if (rc == 0) rc = checked_search(h, o, 0, &walk);
        }
        t1 = now_ns();
        c1 = cpu_us();
        const long rss1 = rss_kib();
        ops = static_cast<long>(handles.size());
        for (void *h : handles) bench::api_close(h);
        if (rc != 0) return fail("handles", rc);
        char buf[200];
        std::snprintf(buf, sizeof buf, " rss_kib_per_handle=%.3f setup_us_per_handle=%.3f setup_cpu_us_per_handle=%.3f",
                      static_cast<double>(rss1 - rss0) / static_cast<double>(ops),
                      static_cast<double>(t1 - t0) / 1e3 / static_cast<double>(ops),
                      static_cast<double>(c1 - c0) / static_cast<double>(ops));
        extra = buf;
    } else if (o.scenario == "large") {
        // One one-level search answered with one entry holding one value of
        // `bytes` bytes (the canned server's large entry).
        t0 = now_ns();
        c0 = cpu_us();
        void *h = bench::api_open(o.host.c_str(), o.port, &rc);
        if (h == nullptr) return fail("open", rc);
        rc = bench::api_search(h, o.base.c_str(), 1, "(objectClass=*)", &walk);
        bench::api_close(h);
        t1 = now_ns();
        c1 = cpu_us();
        ops = 1;
        if (rc != 0) return fail("search", rc);
        if (walk.entries != 1 || walk.values != 1 || walk.bytes < o.bytes) return fail("large value", 84);
    } else if (o.scenario == "connect") {
        // A new handle each time: TCP and TLS handshakes, a simple bind, unbind.
        t0 = now_ns();
        c0 = cpu_us();
        for (int i = 0; i < o.count && rc == 0; ++i, ++ops) {
            void *h = bench::api_open(o.host.c_str(), o.port, &rc);
            if (h == nullptr) return fail("open", rc);
            rc = bench::api_simple_bind(h, o.dn.c_str(), o.pw.c_str());
            bench::api_close(h);
        }
        t1 = now_ns();
        c1 = cpu_us();
        if (rc != 0) return fail("bind", rc);
    } else if (o.scenario == "threads") {
        // One shared handle, or (--per-thread 1) a handle for each thread;
        // every handle has connected before the clock starts.
        void *h = bench::api_open(o.host.c_str(), o.port, &rc);
        if (h == nullptr) return fail("open", rc);
        rc = checked_search(h, o, 0, &walk);  // connects; not timed
        if (rc != 0) {
            bench::api_close(h);
            return fail("search", rc);
        }
        std::vector<void *> own(static_cast<size_t>(o.per_thread ? o.threads : 0), nullptr);
        for (auto &oh : own) {
            oh = bench::api_open(o.host.c_str(), o.port, &rc);
            if (oh == nullptr || (rc = checked_search(oh, o, 0, &walk)) != 0) {
                for (void *x : own)
                    if (x != nullptr) bench::api_close(x);
                bench::api_close(h);
                return fail("search", rc != 0 ? rc : 82);
            }
        }
        std::atomic<int> ready{0}, first_error{0};
        std::atomic<bool> go{false};
        std::atomic<long> done{0};
        std::vector<std::thread> pool;
        for (int t = 0; t < o.threads; ++t)
            pool.emplace_back([&, t] {
                void *th = own.empty() ? h : own[static_cast<size_t>(t)];
                bench::Walk w;
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                for (int i = 0; i < o.count; ++i) {
                    int r = checked_search(th, o, 0, &w);
                    if (r != 0) {
                        int zero = 0;
                        first_error.compare_exchange_strong(zero, r);
                        return;
                    }
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            });
        while (ready.load() < o.threads) std::this_thread::yield();
        t0 = now_ns();
        c0 = cpu_us();
        go.store(true);
        for (auto &t : pool) t.join();
        t1 = now_ns();
        c1 = cpu_us();
        for (void *x : own) bench::api_close(x);
        bench::api_close(h);
        ops = done.load();
        if (first_error.load() != 0) return fail("search", first_error.load());
    } else {
        std::fprintf(stderr, "unknown scenario %s\n", o.scenario.c_str());
        return 1;
    }
    if (!o.dns_file.empty()) {
        std::ofstream out(o.dns_file);
        for (const auto &dn : dns) out << dn << '\n';
        if (!out) return fail("writing the DN list", 80);
    }
    double secs = static_cast<double>(t1 - t0) / 1e9;
    if (walk.check_dns) {
        char sum[40];
        std::snprintf(sum, sizeof sum, " dn_sum=%016llx", walk.dn_sum);
        extra += sum;
    }
    std::printf(
        "ok=1 lib=%s ops=%ld work_wall_ms=%.3f work_cpu_ms=%.3f ops_per_s=%.1f entries=%ld values=%ld bytes=%ld%s\n",
        bench::api_name(), ops, secs * 1e3, static_cast<double>(c1 - c0) / 1e3,
        secs > 0 ? static_cast<double>(ops) / secs : 0.0, walk.entries, walk.values, walk.bytes, extra.c_str());
    return 0;
}
