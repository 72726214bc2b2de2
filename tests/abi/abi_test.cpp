// Checks of the shared object as the dynamic linker sees it: exported symbols
// and their versions, soname, run path, dependencies, constructor lists.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "zyl8ldap.h"

namespace {

// Runs the command through the shell and collects its standard output in blocks of up to 4096
// bytes. The pointer's deleter is pclose, so the pipe is closed on each return path. The exit
// status is dropped: a command that cannot start gives an empty string, and callers notice only
// because the text they look for is absent.
std::string run(const std::string &cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
    return out;
}

// The -W flag keeps each table row on one line, which the line-by-line patterns below depend on.
// Error text is merged into the result, so it shows up in failure messages that print the output.
std::string readelf(const std::string &flags) {
    return run(std::string(ZYL_READELF) + " -W " + flags + " " + ZYL_LIB_PATH + " 2>&1");
}

// Compared as a whole set, so adding or removing an exported symbol means changing this list too.
const std::set<std::string> kExports = {
    "zyl_ldap_init",           "zyl_ldap_set_option",     "zyl_ldap_simple_bind_s",  "zyl_ldap_search_st",
    "zyl_ldap_url_search_st",  "zyl_ldap_url_parse",      "zyl_ldap_free_urldesc",   "zyl_ldap_add_s",
    "zyl_ldap_modify_s",       "zyl_ldap_delete_s",       "zyl_ldap_modrdn_s",       "zyl_ldap_first_entry",
    "zyl_ldap_next_entry",     "zyl_ldap_count_entries",  "zyl_ldap_get_dn",         "zyl_ldap_first_attribute",
    "zyl_ldap_next_attribute", "zyl_ldap_get_values_len", "zyl_ldap_value_free_len", "zyl_ldap_memfree",
    "zyl_ldap_ber_free",       "zyl_ldap_msgfree",        "zyl_ldap_err2string",     "zyl_ldap_get_errno",
    "zyl_ldap_unbind",         "zylldap_loaded_from",     "zylldap_SCCSInfo",        "zylldap_Notice"};

}  // namespace

TEST(SharedObject, ExportsExactlyThePublicSymbolsAtVersionZyl8) {
    std::istringstream in(readelf("--dyn-syms"));
    std::set<std::string> exported;
    std::string line;
    // "  12: 0000000000001234    42 FUNC    GLOBAL DEFAULT   13 zyl_ldap_init@@zyl8"
    std::regex row(R"(^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(GLOBAL|WEAK)\s+(\w+)\s+(\w+)\s+(\S+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, row)) continue;
        // UND rows are symbols the library imports, not ones it offers.
        if (m[4] == "UND" || m[3] == "HIDDEN") continue;
        std::string name = m[5];
        SCOPED_TRACE(line);
        if (name == "zyl8") continue;  // the version node's own ABS symbol
        // A double @ marks the default version of a symbol, the one a plain link against the name
        // picks up.
        ASSERT_NE(name.find("@@zyl8"), std::string::npos) << "unversioned export";
        // Cuts at the first @, so "zyl_ldap_init@@zyl8" becomes its first 13 characters,
        // "zyl_ldap_init".
        name.resize(name.find('@'));
        exported.insert(name);
    }
    EXPECT_EQ(exported, kExports);
}

TEST(SharedObject, VersionDefinitionHasBaseAndZyl8) {
    std::string v = readelf("-V");
    auto defs = v.substr(v.find(".gnu.version_d"));
    // Drops the table of versions required from other libraries, whose entry count could otherwise
    // satisfy the check below. With no such table, find gives npos and the whole rest is kept.
    defs = defs.substr(0, defs.find(".gnu.version_r"));
    EXPECT_NE(defs.find("Flags: BASE"), std::string::npos);
    EXPECT_NE(defs.find("Name: libzyl8ldap.so"), std::string::npos);
    EXPECT_NE(defs.find("Name: zyl8"), std::string::npos);
    EXPECT_NE(defs.find("contains 2 entries"), std::string::npos);
}

TEST(SharedObject, SonameRunpathAndDependencies) {
    std::string d = readelf("-d");
    EXPECT_NE(d.find("Library soname: [libzyl8ldap.so]"), std::string::npos) << d;
    EXPECT_NE(d.find("Library runpath: [$ORIGIN]"), std::string::npos) << d;
    std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> allowed_prefixes = {"libc.so",  "libm.so",    "libstdc++.so", "libgcc_s.so", "libpthread.so",
                                              "libdl.so", "libasan.so", "libubsan.so",  "libtsan.so",  "ld-linux"};
    for (std::sregex_iterator it(d.begin(), d.end(), needed), end; it != end; ++it) {
        std::string lib = (*it)[1];
        bool ok = false;
        // Searching backwards from position 0 can match only at the start, so "libc.so.6" passes
        // through "libc.so" whatever its version suffix.
        for (const auto &p : allowed_prefixes) ok = ok || lib.rfind(p, 0) == 0;
        EXPECT_TRUE(ok) << "unexpected dependency " << lib;
    }
}

#ifndef ZYL_SANITIZED
// The constructor and destructor lists hold only the compiler's own entry
// (one pointer each): the library has no global constructors or destructors.
TEST(SharedObject, NoGlobalConstructorsOrDestructors) {
    std::istringstream in(readelf("-S"));
    std::string line;
    int seen = 0;
    std::regex sec(R"(\]\s+\.(init|fini)_array\s+\w+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+))");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, sec)) continue;
        ++seen;
        // The second group is the section size in hex: 000008 is one 8-byte pointer, while a
        // further entry would make it 000010, or 16.
        EXPECT_EQ(std::stoul(m[2], nullptr, 16), sizeof(void *)) << line;
    }
    // Both lists must be found, so output without any matching row fails instead of passing
    // unchecked.
    EXPECT_EQ(seen, 2);
}
#endif

TEST(SharedObject, LoadedFromIsCanonicalThroughSymlinks) {
    char resolved[4096];
    ASSERT_NE(realpath(ZYL_LIB_PATH, resolved), nullptr);

    char *a = zylldap_loaded_from();
    char *b = zylldap_loaded_from();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(a, resolved);
    EXPECT_STREQ(a, b);
    // Both copies are still allocated here, so equal addresses could only mean a shared buffer.
    EXPECT_NE(a, b) << "each call returns a fresh copy";
    free(a);
    free(b);

    // Loaded through a symbolic link, the path is still the real file.
    char dir[] = "/tmp/zylabiXXXXXX";
    // mkdtemp writes the final name over the X characters, so dir has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string link = std::string(dir) + "/libviaalink.so";
    ASSERT_EQ(symlink(resolved, link.c_str()), 0);
    // glibc recognises an already loaded file by device and inode, so the link need not produce a
    // second copy of the library.
    void *h = dlopen(link.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto fn = reinterpret_cast<char *(*)()>(dlsym(h, "zylldap_loaded_from"));
    ASSERT_NE(fn, nullptr);
    char *c = fn();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, resolved);
    free(c);
    dlclose(h);
    // The link goes first because rmdir removes only an empty directory.
    unlink(link.c_str());
    rmdir(dir);
}
