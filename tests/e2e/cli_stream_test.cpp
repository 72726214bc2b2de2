// zylldap search prints each entry as it arrives: a search of a large
// generated tree runs in the memory of a small one, and continuation
// references that are not chased are printed as the peer tools print them.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cli_run.h"
#include "slapd_server.h"

namespace {

using zyl_e2e::Scratch;
using zyl_e2e::ToolRun;

constexpr int kEntries = 20000;
const char kBulk[] = "ou=bulk,dc=example,dc=com";

class ZylldapStream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new Scratch;
        server_ = new SlapdServer;
        error_ = new std::string;
        // About 1 kB per entry: some 20 MB of LDIF in all.
        const std::string ldif = scratch_->path("bulk.ldif");
        {
            std::ofstream out(ldif);
            const std::string filler(960, 'x');
            for (int i = 0; i < kEntries; ++i) {
                char cn[16];
                snprintf(cn, sizeof cn, "e%05d", i);
                out << "dn: cn=" << cn << "," << kBulk << "\nobjectClass: organizationalRole\ncn: " << cn
                    << "\ndescription: " << filler << "\n\n";
            }
        }
        server_->add_data_file(ldif);
        if (!server_->start("bulk", error_)) {
            delete server_;
            server_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete error_;
        error_ = nullptr;
        delete scratch_;
        scratch_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "slapd did not start: " << *error_;
        zyl_e2e::spit(tmp_.path("admin.pw"), "secret\n");
#if defined(__SANITIZE_ADDRESS__)
        // Freed blocks would wait in the sanitizer's quarantine instead of
        // being reused, which is what this test measures.
        const char *old = getenv("ASAN_OPTIONS");
        std::string opts = std::string(old ? old : "") + ":quarantine_size_mb=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
#endif
    }

    ToolRun search(const std::vector<std::string> &rest, const std::string &out_path = "") {
        std::vector<std::string> args = {
            "search", "-H", server_->url(), "-D", "cn=admin,dc=example,dc=com", "-y", tmp_.path("admin.pw")};
        args.insert(args.end(), rest.begin(), rest.end());
        return zyl_e2e::zylldap_run(tmp_, args, out_path);
    }

    static Scratch *scratch_;
    static SlapdServer *server_;
    static std::string *error_;
    Scratch tmp_;
};

Scratch *ZylldapStream::scratch_ = nullptr;
SlapdServer *ZylldapStream::server_ = nullptr;
std::string *ZylldapStream::error_ = nullptr;

// Holding the whole result, as a collecting search does, takes at least
// the size of the output; streaming adds next to nothing to the memory of
// a one-entry search.
TEST_F(ZylldapStream, LargeSearchRunsInConstantMemory) {
    ToolRun small = search({"-b", kBulk, "-s", "base"});
    ASSERT_EQ(small.status, 0) << small.err;
    ASSERT_GT(small.peak_kib, 0);

    const std::string out = tmp_.path("bulk.out");
    ToolRun big = search({"-b", kBulk, "-s", "one", "(objectClass=organizationalRole)"}, out);
    ASSERT_EQ(big.status, 0) << big.err;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    const std::string text = zyl_e2e::slurp(out);
    size_t entries = 0;
    for (size_t pos = 0; (pos = text.find("\ndn: cn=e", pos)) != std::string::npos; ++pos) ++entries;
    EXPECT_EQ(entries, static_cast<size_t>(kEntries));
    ASSERT_GT(st.st_size, 16L << 20);
    const long grown_kib = big.peak_kib - small.peak_kib;
    EXPECT_LT(grown_kib, st.st_size / 1024 / 4) << "peak " << big.peak_kib << " KiB against " << small.peak_kib
                                                << " KiB for one entry, output " << st.st_size / 1024 << " KiB";
}

// A search that cannot finish ends with the local code: 85 when the client
// time-out runs out (the server is paused, so no answer can come), 82 when
// standard output cannot take the entries.
TEST_F(ZylldapStream, TimeOutAndOutputFailure) {
    // Anonymous: a bind has no client time-out and would wait for good.
    ASSERT_TRUE(server_->pause());
    ToolRun late = zyl_e2e::zylldap_run(tmp_, {"search", "-H", server_->url(), "-T", "1", "-b", kBulk, "-s", "base"});
    ASSERT_TRUE(server_->resume());
    EXPECT_EQ(late.status, 85) << late.err;
    EXPECT_NE(late.err.find("result: 85 "), std::string::npos) << late.err;

    ToolRun full = search({"-b", kBulk, "-s", "one", "(objectClass=*)"}, "/dev/full");
    EXPECT_EQ(full.status, 82) << full.err;
    EXPECT_NE(full.err.find("cannot write to standard output"), std::string::npos) << full.err;
}

// -R leaves references alone: each URL is printed as "# ref" comment line,
// between the entries.
TEST_F(ZylldapStream, UnchasedReferencesArePrintedAsComments) {
    ToolRun run = search({"-R", "-b", "ou=refs,dc=example,dc=com", "(objectClass=*)", "1.1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "version: 1\n\ndn: ou=refs,dc=example,dc=com\n\n"
              "# refldap://127.0.0.1:9/ou=elsewhere,dc=example,dc=net??sub\n\n");
}

}  // namespace
