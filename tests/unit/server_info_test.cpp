// The server information file (reader, writer, expiry) and the per-user
// information file with both length widths.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ldap_dns.h"
#include "locate_env.h"
#include "zyl8ldap.h"

namespace {

// Reads in binary so two calls can be compared byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole server file with the text and loads it. The unnamed stream dies at the end of
// its statement, so the text is flushed and closed before the loader opens the file. The caller
// frees the list.
int load_text(const LocateEnv &env, const std::string &text, LDAPServerInfo **list) {
    std::ofstream(env.server_info()) << text;
    return ldap_server_cache_load(env.server_info().c_str(), list);
}

// Makes null comparable and printable while keeping it distinct from an empty string, which a
// field comparison must be able to tell apart.
std::string str(const char *s) { return s != nullptr ? s : "<null>"; }

// Names in the folder except those starting with a dot, which covers "." and "..". A folder that
// cannot be opened gives an empty list. The order is whatever readdir yields, so callers expect a
// single name or just a count.
std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

}  // namespace

TEST(ServerInfoFile, ShortLineTakesDefaultsAndCommentsAreSkipped) {
    LocateEnv env;
    LDAPServerInfo *list = nullptr;
    // The first line that is neither blank nor comment is the expiry, here 0; records follow.
    // Comments may be indented and may stand between records. The numbers of the long record are,
    // in order, priority, weight, port, replica and security flag.
    ASSERT_EQ(load_text(env,
                        "# header\n   \n\n  # indented comment\n0\n"
                        "ldap example.com a.example.com\n"
                        "\t# between\n"
                        "ldap.net1 example.com b.example.com 5 7 1389 2 1 \"o=x\"\n",
                        &list),
              0);
    ASSERT_NE(list, nullptr);
    LDAPServerInfo *a = list;
    EXPECT_STREQ(a->service, "ldap");
    EXPECT_STREQ(a->domain, "example.com");
    EXPECT_STREQ(a->host, "a.example.com");
    EXPECT_EQ(a->priority, 0);
    EXPECT_EQ(a->weight, 0);
    // A missing port column becomes 389, while the other missing numbers become 0.
    EXPECT_EQ(a->port, 389);
    EXPECT_EQ(a->replica, 0);
    EXPECT_EQ(a->sec_flag, 0);
    EXPECT_EQ(a->suffix, nullptr);
    EXPECT_EQ(a->vendor, nullptr);
    EXPECT_EQ(a->info, nullptr);
    // Records keep the order of the file and are linked both ways.
    LDAPServerInfo *b = a->next;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->prev, a);
    EXPECT_STREQ(b->service, "ldap.net1");
    EXPECT_EQ(b->priority, 5);
    EXPECT_EQ(b->weight, 7);
    EXPECT_EQ(b->port, 1389);
    EXPECT_EQ(b->replica, 2);
    EXPECT_EQ(b->sec_flag, 1);
    EXPECT_STREQ(b->suffix, "o=x");
    EXPECT_EQ(b->vendor, nullptr);
    EXPECT_EQ(b->next, nullptr);
    ldap_server_free_list(list);
}

TEST(ServerInfoFile, Expiry) {
    LocateEnv env;
    const long now = static_cast<long>(time(nullptr));
    struct Row {
        std::string expiry;
        int rc;
    } rows[] = {
        {"0", 0},
        {std::to_string(now + 3600), 0},
        {std::to_string(now - 1), LDAP_DNS_CONF_FILE_ERROR},
        {"1", LDAP_DNS_CONF_FILE_ERROR},
        // A negative time is long past, not "never expires".
        {"-1", LDAP_DNS_CONF_FILE_ERROR},
        {"-" + std::to_string(now + 3600), LDAP_DNS_CONF_FILE_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.expiry);
        LDAPServerInfo *list = nullptr;
        EXPECT_EQ(load_text(env, "# c\n" + r.expiry + "\nldap example.com h\n", &list), r.rc);
        EXPECT_EQ(list != nullptr, r.rc == 0);
        ldap_server_free_list(list);
    }
}

TEST(ServerInfoFile, InvalidFilesYield137AndNoRecords) {
    LocateEnv env;
    const std::string good = "ldap example.com good.example.com\n";
    const std::string bad_lines[] = {
        "ldap example.com\n",                                   // no host
        "ldap example.com h 1 2 38a9\n",                        // port with a letter
        "ldap example.com h -1\n",                              // negative number
        "ldap example.com h 1 2 3 4 5 \"o=x\n",                 // unterminated quote
        "ldap example.com h 1 2 3 4 5 o=x\n",                   // suffix without quotes
        "ldap example.com h 1 2 3 4 5 \"a\\\"\n",               // the only closing quote escaped
        "ldap example.com h " + std::string(1100, 'x') + "\n",  // too long
    };
    // Each bad line stands between two good ones, so a null list also shows that the record read
    // before the error was given up.
    for (const std::string &bad : bad_lines) {
        // Cut to 60 characters so the 1,100-character row does not flood the failure output.
        SCOPED_TRACE(bad.substr(0, 60));
        LDAPServerInfo *list = nullptr;
        EXPECT_EQ(load_text(env, "0\n" + good + bad + good, &list), LDAP_DNS_CONF_FILE_ERROR);
        EXPECT_EQ(list, nullptr);
    }
    LDAPServerInfo *list = nullptr;
    // A file that does not exist is reported like a malformed one.
    EXPECT_EQ(ldap_server_cache_load((env.dir() + "/missing").c_str(), &list), LDAP_DNS_CONF_FILE_ERROR);
    // 1,022 characters and the newline still fit.
    std::string longest = "ldap example.com h 1 2 3 4 5 \"" + std::string(1022 - 31, 'y') + "\"";
    // The text before the y's is 30 characters including the opening quote, and the closing quote
    // makes 31, so 991 y's fill the line to 1,022.
    ASSERT_EQ(longest.size(), 1022u);
    ASSERT_EQ(load_text(env, "0\n" + longest + "\n", &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(strlen(list->suffix), 1022u - 31);
    ldap_server_free_list(list);
}

TEST(ServerInfoFile, SaveThenLoadKeepsEveryField) {
    LocateEnv env;
    LDAPServerInfo *a = ldap_server_info_new();
    a->service = strdup("ldap.net1");
    a->domain = strdup("example.com");
    a->host = strdup("a.example.com");
    a->port = 1636;
    // The largest value 16 bits can hold must survive the round trip.
    a->priority = 65535;
    a->weight = 40;
    a->replica = 2;
    a->sec_flag = 2;
    a->suffix = strdup("o=\"quoted\",dc=back\\slash");
    a->vendor = strdup("vendor with blanks \\\" and \\\\");
    // A lone backslash is the hardest case: written without escaping, it would escape its own
    // closing quote and make the line malformed.
    a->info = strdup("\\");
    // Only the three names are set here, so this record shows how untouched numbers and null
    // strings are written and read back.
    LDAPServerInfo *b = ldap_server_info_new();
    b->service = strdup("ldap");
    b->domain = strdup("example.org");
    b->host = strdup("b");
    // From here b belongs to the list of a, and freeing a at the end frees both.
    ldap_server_list_append(&a, b);

    // Into a folder that does not exist yet.
    std::string path = env.dir() + "/sub/dir/servers.conf";
    ASSERT_EQ(ldap_server_cache_save(path.c_str(), 0, a), 0);
    LDAPServerInfo *back = nullptr;
    ASSERT_EQ(ldap_server_cache_load(path.c_str(), &back), 0);
    const LDAPServerInfo *x = back;
    // Walks both lists in step. The assertion inside catches a loaded list that is too short, and
    // the check after the loop one that is too long.
    for (const LDAPServerInfo *want = a; want != nullptr; want = want->next, x = x->next) {
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(str(x->service), str(want->service));
        EXPECT_EQ(str(x->domain), str(want->domain));
        EXPECT_EQ(str(x->host), str(want->host));
        // A port of 0 is written as 0 and stays 0; the default of 389 is for a missing column.
        EXPECT_EQ(x->port, want->port == 0 ? 0 : want->port);
        EXPECT_EQ(x->priority, want->priority);
        EXPECT_EQ(x->weight, want->weight);
        EXPECT_EQ(x->replica, want->replica);
        EXPECT_EQ(x->sec_flag, want->sec_flag);
        // The null strings of the second record are written as empty quotes and must come back as
        // null, because str() gives "<null>" only for null.
        EXPECT_EQ(str(x->suffix), str(want->suffix));
        EXPECT_EQ(str(x->vendor), str(want->vendor));
        EXPECT_EQ(str(x->info), str(want->info));
    }
    EXPECT_EQ(x, nullptr);
    ldap_server_free_list(back);

    std::string text = slurp(path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("# LDAP configuration file.\n", 0), 0u);
    EXPECT_NE(text.find("\n0\n"), std::string::npos);
    EXPECT_NE(text.find("\nldap example.org b 0 0 0 0 0 \"\" \"\" \"\"\n"), std::string::npos) << text;

    // A time to live becomes now plus that many seconds.
    ASSERT_EQ(ldap_server_cache_save(path.c_str(), 3600, b), 0);
    text = slurp(path);
    std::size_t pos = text.find("1970\n# UTC). A value of 0 indicates that the file will not expire.\n");
    ASSERT_NE(pos, std::string::npos);
    // The marker "expire.\n" is 8 characters long, so the number is read from the start of the
    // next line.
    long expiry = atol(text.c_str() + text.find("expire.\n") + 8);
    // Taken after the save, so it is never earlier than the writer's own clock reading, and the
    // upper bound below holds even if a second passes in between.
    long now = static_cast<long>(time(nullptr));
    EXPECT_GT(expiry, now);
    EXPECT_LE(expiry, now + 3600);
    // Only the file itself is left in its folder.
    EXPECT_EQ(dir_entries(env.dir() + "/sub/dir"), std::vector<std::string>{"servers.conf"});
    ldap_server_free_list(a);
    // Innermost first, because rmdir removes only empty folders.
    unlink(path.c_str());
    rmdir((env.dir() + "/sub/dir").c_str());
    rmdir((env.dir() + "/sub").c_str());
}

// Writing through a symbolic link replaces the file it points to (an
// existing one keeps its mode) and leaves the link as it was.
TEST(ServerInfoFile, WriterFollowsSymbolicLinksAndKeepsTheMode) {
    LocateEnv env;
    const std::string real = env.dir() + "/real.conf", link = env.dir() + "/link.conf";
    const std::string dangling = env.dir() + "/dangling.conf", later = env.dir() + "/later.conf";
    std::ofstream(real) << "0\nldap example.com old\n";
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink("real.conf", link.c_str()), 0);  // relative to the link's folder
    ASSERT_EQ(symlink(later.c_str(), dangling.c_str()), 0);
    LDAPServerInfo *s = ldap_server_info_new();
    s->service = strdup("ldap");
    s->domain = strdup("example.com");
    s->host = strdup("new");
    for (const std::string &path : {link, dangling}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(ldap_server_cache_save(path.c_str(), 0, s), 0);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    ldap_server_free_list(s);
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(slurp(real).find("\nldap example.com new "), std::string::npos);
    ASSERT_EQ(stat(later.c_str(), &st), 0);  // the dangling link's target now exists
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(slurp(later).find("\nldap example.com new "), std::string::npos);
    for (const std::string &path : {real, link, dangling, later}) unlink(path.c_str());
}

TEST(ServerInfoFile, RecordThatCannotBeOneLineLeavesTheFileAlone) {
    LocateEnv env;
    std::ofstream(env.server_info()) << "0\nldap example.com old\n";
    const std::string before = slurp(env.server_info());
    // 600 backslashes fit a line once, not escaped.
    const std::string backslashes(600, '\\');
    // A blank in the host would read as another column, a null host leaves the column without a
    // value, and a newline in the suffix would start a second record.
    struct Row {
        const char *host;
        const char *suffix;
    } rows[] = {
        {"two words", nullptr}, {nullptr, nullptr}, {"h", "o=x\nldap evil.com evil"}, {"h", backslashes.c_str()}};
    for (const Row &r : rows) {
        LDAPServerInfo *s = ldap_server_info_new();
        s->service = strdup("ldap");
        s->domain = strdup("example.com");
        s->host = r.host ? strdup(r.host) : nullptr;
        s->suffix = r.suffix ? strdup(r.suffix) : nullptr;
        EXPECT_EQ(ldap_server_cache_save(nullptr, 0, s), LDAP_PARAM_ERROR);
        ldap_server_free_list(s);
    }
    // The old content must be unchanged, and the folder must hold no second file left from the
    // refused save.
    EXPECT_EQ(slurp(env.server_info()), before);
    EXPECT_EQ(dir_entries(env.dir()).size(), 1u);
}

// ---- User information file ----------------------------------------------

namespace {

// Big-endian number of the given width, which must be at least 4. Wider numbers get leading zero
// bytes: a length of 4 at width 8 is seven zero bytes and then 04.
std::string be(std::uint32_t v, int width) {
    std::string out(static_cast<std::size_t>(width - 4), '\0');
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    return out;
}

// One record; a field given as nullptr is absent.
std::string user_record(const std::string &user, const char *f1, const char *f2, const char *f3, int width = 4) {
    // The name's length is a single byte, so a name can have at most 255 bytes.
    std::string out(1, static_cast<char>(user.size()));
    out += user;
    for (const char *f : {f1, f2, f3}) {
        if (f == nullptr) {
            out += '\0';
            continue;
        }
        // The presence byte is 1 for both widths, so it does not tell the reader which width the
        // file uses.
        out += '\1';
        out += be(static_cast<std::uint32_t>(strlen(f)), width);
        out += f;
    }
    return out;
}

// Runs the parser over a file held in memory. The value is copied and the parser's buffer freed;
// when no buffer comes back, *value keeps its old content.
int parse(const std::string &file, const char *user, int field, std::string *value) {
    char *v = nullptr;
    std::size_t len = 0;
    int rc =
        ldap_user_info_parse(reinterpret_cast<const unsigned char *>(file.data()), file.size(), user, field, &v, &len);
    if (v != nullptr) {
        EXPECT_EQ(strlen(v), len);
        *value = v;
        free(v);
    }
    return rc;
}

}  // namespace

TEST(UserInfoFile, BothLengthWidthsAndErrors) {
    for (int width : {4, 8}) {
        SCOPED_TRACE(width);
        // The wanted user is not first, so the parser must step over a whole record, and the user
        // appears twice to show which record wins.
        std::string file = user_record("other", "net9", nullptr, nullptr, width) +
                           user_record("alice", "net1", "second", "\x01\x02", width) +
                           user_record("alice", "later", nullptr, nullptr, width) +
                           user_record("bob", nullptr, "x", nullptr, width);
        std::string v;
        EXPECT_EQ(parse(file, "alice", 1, &v), 0);
        EXPECT_EQ(v, "net1");  // the first record of the user
        EXPECT_EQ(parse(file, "alice", 2, &v), 0);
        EXPECT_EQ(v, "second");
        EXPECT_EQ(parse(file, "bob", 1, &v), LDAP_NO_SUCH_OBJECT);    // field absent
        EXPECT_EQ(parse(file, "Alice", 1, &v), LDAP_NO_SUCH_OBJECT);  // names are case-sensitive
    }
    std::string v;
    EXPECT_EQ(parse("", "alice", 1, &v), LDAP_NO_SUCH_OBJECT);
    // A presence byte of 2 is read as eight-byte lengths, and fails there too.
    std::string bad = user_record("alice", "net1", nullptr, nullptr);
    // One length byte and the five letters of the name come first, so index 6 is the presence byte
    // of field 1.
    bad[1 + 5] = 2;
    EXPECT_EQ(parse(bad, "alice", 1, &v), LDAP_INVALID_SYNTAX);
    // Cut short, or a length over 65,535.
    std::string good = user_record("alice", "net1", nullptr, nullptr);
    // The byte removed is the presence byte of field 3. Field 1 is still whole, yet the broken
    // record is refused.
    EXPECT_EQ(parse(good.substr(0, good.size() - 1), "alice", 1, &v), LDAP_INVALID_SYNTAX);
    // Complete apart from its size: 70,000 bytes really follow the length, so only the limit can
    // refuse it.
    std::string huge = std::string(1, 5) + "alice" + '\1' + be(70000, 4) + std::string(70000, 'x') + '\0' + '\0';
    EXPECT_EQ(parse(huge, "alice", 1, &v), LDAP_INVALID_SYNTAX);
}

TEST(UserInfoFile, ReadsTheCurrentUsersRecordFromAFile) {
    LocateEnv env;
    // The reader takes no user name, so the record is written under the name of the account
    // running the test.
    struct passwd *pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    std::ofstream(env.user_info(), std::ios::binary) << user_record(pw->pw_name, "net7", nullptr, nullptr);
    char *v = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(ldap_user_info_get(env.user_info().c_str(), 1, &v, &len), 0);
    EXPECT_STREQ(v, "net7");
    EXPECT_EQ(len, 4u);
    free(v);
    EXPECT_EQ(ldap_user_info_get(env.user_info().c_str(), 1, nullptr, &len), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_user_info_get((env.dir() + "/none").c_str(), 1, &v, &len), LDAP_NO_SUCH_OBJECT);
    // The pointer still held the freed address from above, so null here shows that a failed call
    // resets it.
    EXPECT_EQ(v, nullptr);
}
