// Updates against a real slapd: add, every modify form with string and
// berval values, delete, rename with and without removing the old RDN value,
// binary values read back byte for byte, the server's refusals, and default
// server controls reaching the server with searches and updates.
#include <functional>
#include <map>

#include "directory_fixture.h"

namespace integ {
namespace {

// Sends add, modify, delete and rename requests to one server shared by the whole suite, while
// gtest builds a new fixture, and so a new admin handle, for each test. Changes are described as
// LDAPMod arrays, through StrMod for text, BinMod for counted bytes, or add_entry for a whole
// person. After a request the tests compare the returned code, often the handle's error number
// too, and fetch the entry again with read_entry to see what was stored. Entries outlive the test
// that made them, so tests use uids of their own and delete what they add.
class UpdateIntegration : public DirectoryTest {
  protected:
    static void SetUpTestSuite() { start_server("directory"); }
    static void TearDownTestSuite() { stop_server(); }

    void SetUp() override {
        DirectoryTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so its failure has
        // to be checked here before a connection is tried.
        if (HasFatalFailure()) return;
        ld_.reset(open_admin());
        ASSERT_NE(ld_.get(), nullptr);
    }

    // All attributes (names as the server spells them) and values of one entry;
    // rc receives the search's code.
    std::map<std::string, std::vector<std::string>> read_entry(const std::string &dn, int *rc = nullptr) {
        std::map<std::string, std::vector<std::string>> out;
        Result res;
        // Base scope with a filter that any entry matches returns just the entry named by dn, and
        // the null attribute list asks for all its user attributes.
        int r = zyl_ldap_search_st(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, res.out());
        if (rc != nullptr) *rc = r;
        LDAPMessage *e = zyl_ldap_first_entry(ld_, res.get());
        // A missing entry gives an empty map, so a caller that needs to know why passes rc.
        if (e == nullptr) return out;
        // The map keys are case-sensitive and keep options, so lookups must spell a name as the
        // server returns it, "userCertificate;binary" for example.
        for (const std::string &name : attribute_names(ld_, e)) out[name] = values(ld_, e, name.c_str());
        return out;
    }

    // A fresh inetOrgPerson under ou=people.
    int add_person(const std::string &uid, const char *cn) { return add_entry(person(uid), uid, cn); }

    // Takes the DN apart from the uid so that a test can aim at a parent that does not exist. The
    // result code is returned unchecked, because some callers expect a refusal.
    int add_entry(const std::string &dn, const std::string &uid, const char *cn) {
        char oc[] = "objectClass", inet[] = "inetOrgPerson", a_uid[] = "uid", a_cn[] = "cn", a_sn[] = "sn";
        // LDAPMod holds plain char pointers, so the const input is copied into writable buffers,
        // each closed with a zero byte.
        std::vector<char> uidv(uid.begin(), uid.end());
        uidv.push_back('\0');
        std::string cnv_s(cn);
        std::vector<char> cnv(cnv_s.begin(), cnv_s.end());
        cnv.push_back('\0');
        // The inetOrgPerson class requires sn as well as cn, so a fixed surname is supplied for
        // each entry.
        char snv[] = "Tester";
        char *ocs[] = {inet, nullptr}, *uids[] = {uidv.data(), nullptr}, *cns[] = {cnv.data(), nullptr},
             *sns[] = {snv, nullptr};
        // The inner braces fill the string member of the value union, which matches an operation
        // without LDAP_MOD_BVALUES.
        LDAPMod m_oc{LDAP_MOD_ADD, oc, {ocs}}, m_uid{LDAP_MOD_ADD, a_uid, {uids}}, m_cn{LDAP_MOD_ADD, a_cn, {cns}},
            m_sn{LDAP_MOD_ADD, a_sn, {sns}};
        LDAPMod *attrs[] = {&m_oc, &m_uid, &m_cn, &m_sn, nullptr};
        // Everything attrs points to is local to this function, which works because the add
        // completes within this call.
        return zyl_ldap_add_s(ld_, dn.c_str(), attrs);
    }

    Handle ld_;
};

using Values = std::vector<std::string>;

// A string-valued modification; the strings must outlive the call.
struct StrMod {
    // Points into type and ptrs below, so a copied StrMod would still refer to the original's
    // storage. The tests keep each one as a named local and pass the address of its mod.
    LDAPMod mod{};
    std::string type;
    std::vector<std::string> vals;
    std::vector<char *> ptrs;
    // With null_values the value array itself is null; with an empty v it is an array holding only
    // the terminator. EveryModifyForm sends both ways of saying "no values".
    StrMod(int op, std::string t, std::vector<std::string> v, bool null_values = false)
        : type(std::move(t)), vals(std::move(v)) {
        // The pointers are taken once vals is complete, since a later change to the vector could
        // move the strings. Each value ends at its first zero byte here, so binary data needs
        // BinMod.
        for (auto &s : vals) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
        mod.mod_op = op;
        mod.mod_type = type.data();
        mod.mod_values = null_values ? nullptr : ptrs.data();
    }
};

// A berval-valued modification (LDAP_MOD_BVALUES set).
struct BinMod {
    LDAPMod mod{};
    std::string type;
    std::vector<std::string> vals;
    std::vector<berval> bvs;
    std::vector<berval *> ptrs;
    BinMod(int op, std::string t, std::vector<std::string> v) : type(std::move(t)), vals(std::move(v)) {
        // The length comes from size(), so zero bytes inside a value are counted and sent.
        for (auto &s : vals) bvs.push_back(berval{static_cast<unsigned>(s.size()), s.data()});
        // Needs its own loop: bvs may reallocate while it grows, and pointers taken during the
        // first loop would then dangle.
        for (auto &b : bvs) ptrs.push_back(&b);
        ptrs.push_back(nullptr);
        // The flag says that the value union holds berval pointers; without it the same memory
        // would be read as C strings.
        mod.mod_op = op | LDAP_MOD_BVALUES;
        mod.mod_type = type.data();
        mod.mod_bvalues = ptrs.data();
    }
};

// Takes one entry through its whole life and repeats the add and the delete, so that both refusals
// are seen. The handle's error number has to follow the returned code after failures as well as
// after success.
TEST_F(UpdateIntegration, AddReadDelete) {
    const std::string dn = person("dave");
    ASSERT_EQ(add_person("dave", "Dave Davis"), LDAP_SUCCESS);
    EXPECT_EQ(zyl_ldap_get_errno(ld_), LDAP_SUCCESS);
    auto e = read_entry(dn);
    EXPECT_EQ(e["cn"], Values{"Dave Davis"});
    EXPECT_EQ(e["sn"], Values{"Tester"});
    EXPECT_EQ(e["uid"], Values{"dave"});

    // A second add of the same entry.
    EXPECT_EQ(add_person("dave", "Dave Again"), LDAP_ALREADY_EXISTS);
    EXPECT_EQ(zyl_ldap_get_errno(ld_), LDAP_ALREADY_EXISTS);

    ASSERT_EQ(zyl_ldap_delete_s(ld_, dn.c_str()), LDAP_SUCCESS);
    // Starts as LDAP_SUCCESS, so the check below passes only if read_entry stores the search's
    // real code.
    int rc = 0;
    read_entry(dn, &rc);
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(zyl_ldap_delete_s(ld_, dn.c_str()), LDAP_NO_SUCH_OBJECT);
    EXPECT_EQ(zyl_ldap_get_errno(ld_), LDAP_NO_SUCH_OBJECT);
}

// Every modification form, applied one request at a time, with the entry read
// back after each.
TEST_F(UpdateIntegration, EveryModifyForm) {
    const std::string dn = person("mods");
    ASSERT_EQ(add_person("mods", "Mod Original"), LDAP_SUCCESS);
    struct Row {
        const char *name;
        // Listed without the closing null pointer, which the loop appends before sending.
        std::vector<LDAPMod *> mods;
        const char *attr;
        Values expect;  // the attribute's values afterwards, sorted
    };
    // The rows build on each other, so their order matters. telephoneNumber gets three values
    // here, loses 0002 to del_one and the remaining two to del_all, which names no values.
    StrMod add_str(LDAP_MOD_ADD, "telephoneNumber", {"+1 555 0001", "+1 555 0002", "+1 555 0003"});
    StrMod del_one(LDAP_MOD_DELETE, "telephoneNumber", {"+1 555 0002"});
    // description goes from {one, two} to {two} through del_bin, and rep_empty then removes what
    // is left.
    BinMod add_bin(LDAP_MOD_ADD, "description", {"one", "two"});
    BinMod del_bin(LDAP_MOD_DELETE, "description", {"one"});
    // The entry starts with cn "Mod Original"; this replaces it with two values, and rep_bin then
    // replaces both with one.
    StrMod rep_str(LDAP_MOD_REPLACE, "cn", {"Mod Replaced", "Mod Second"});
    BinMod rep_bin(LDAP_MOD_REPLACE, "cn", {"Mod Binary"});
    StrMod del_all(LDAP_MOD_DELETE, "telephoneNumber", {}, true);
    StrMod rep_empty(LDAP_MOD_REPLACE, "description", {});
    StrMod add_mail(LDAP_MOD_ADD, "mail", {"mods@example.com"});
    StrMod rep_sn(LDAP_MOD_REPLACE, "sn", {"Several"});
    Row rows[] = {
        {"add string values", {&add_str.mod}, "telephoneNumber", {"+1 555 0001", "+1 555 0002", "+1 555 0003"}},
        {"delete one string value", {&del_one.mod}, "telephoneNumber", {"+1 555 0001", "+1 555 0003"}},
        {"add berval values", {&add_bin.mod}, "description", {"one", "two"}},
        {"delete one berval value", {&del_bin.mod}, "description", {"two"}},
        {"replace with string values", {&rep_str.mod}, "cn", {"Mod Replaced", "Mod Second"}},
        {"replace with berval values", {&rep_bin.mod}, "cn", {"Mod Binary"}},
        {"delete whole attribute", {&del_all.mod}, "telephoneNumber", {}},
        {"replace with no values removes", {&rep_empty.mod}, "description", {}},
        {"several changes in one request", {&add_mail.mod, &rep_sn.mod}, "sn", {"Several"}},
    };
    // Taken by non-const reference because each row's mods array is still to be closed with a
    // null.
    for (Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.mods.push_back(nullptr);
        EXPECT_EQ(zyl_ldap_modify_s(ld_, dn.c_str(), r.mods.data()), LDAP_SUCCESS);
        EXPECT_EQ(zyl_ldap_get_errno(ld_), LDAP_SUCCESS);
        auto e = read_entry(dn);
        // An attribute that lost its last value is absent from the entry, so absence counts as the
        // empty list the removal rows expect.
        Values got = e.count(r.attr) ? e[r.attr] : Values{};
        // LDAP does not promise an order for the values of an attribute, so they are sorted before
        // comparing.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, r.expect);
    }
    auto e = read_entry(dn);
    // The last row sends two changes but its table entry checks only sn, so the mail half of that
    // request is checked here.
    EXPECT_EQ(e["mail"], Values{"mods@example.com"});
    EXPECT_EQ(e["uid"], Values{"mods"});  // untouched throughout
    EXPECT_EQ(zyl_ldap_delete_s(ld_, dn.c_str()), LDAP_SUCCESS);
}

// Binary values go to the server and come back byte for byte, including zero
// bytes and a real DER certificate under the ;binary option.
TEST_F(UpdateIntegration, BinaryValuesRoundTrip) {
    const std::string photo = read_file(slapd_template_root() + "/basic/photo.bin");
    const std::string cert = read_file(slapd_template_root() + "/basic/dave.der");
    ASSERT_FALSE(photo.empty());
    ASSERT_FALSE(cert.empty());
    // The explicit length is needed because the data begins with a zero byte: a constructor taking
    // only the pointer would yield an empty string. The count is 5 escaped bytes, 7 for " binary",
    // the newline and the final zero, 14 in all.
    const std::string audio("\x00\x01\x02\xff\xfe binary\n\x00", 14);
    ASSERT_NE(photo.find('\0'), std::string::npos) << "the sample should hold zero bytes";

    const std::string dn = person("binary");
    ASSERT_EQ(add_person("binary", "Binary Values"), LDAP_SUCCESS);
    BinMod m_photo(LDAP_MOD_ADD, "jpegPhoto", {photo});
    BinMod m_audio(LDAP_MOD_ADD, "audio", {audio});
    BinMod m_cert(LDAP_MOD_ADD, "userCertificate;binary", {cert});
    // All three attributes travel in one modify request, which a server applies as a whole or not
    // at all.
    LDAPMod *mods[] = {&m_photo.mod, &m_audio.mod, &m_cert.mod, nullptr};
    ASSERT_EQ(zyl_ldap_modify_s(ld_, dn.c_str(), mods), LDAP_SUCCESS);

    char a_photo[] = "jpegPhoto", a_audio[] = "audio", a_cert[] = "userCertificate;binary";
    // Asks for the attributes by name, unlike read_entry, so the ;binary option is also exercised
    // in a search request.
    char *attrs[] = {a_photo, a_audio, a_cert, nullptr};
    Result res;
    ASSERT_EQ(zyl_ldap_search_st(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, res.out()),
              LDAP_SUCCESS);
    LDAPMessage *e = zyl_ldap_first_entry(ld_, res.get());
    ASSERT_NE(e, nullptr);
    struct Row {
        const char *attr;
        // A reference to the sample declared above, so the large values are not copied into the
        // table.
        const std::string &bytes;
    } rows[] = {{"jpegPhoto", photo}, {"audio", audio}, {"userCertificate;binary", cert}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.attr);
        berval **vals = zyl_ldap_get_values_len(ld_, e, r.attr);
        ASSERT_NE(vals, nullptr);
        ASSERT_NE(vals[0], nullptr);
        // One value was added to each attribute, so the array has to end right after the first.
        EXPECT_EQ(vals[1], nullptr);
        // Checked apart from the content, so that a value cut at a zero byte shows up as a wrong
        // length.
        EXPECT_EQ(vals[0]->bv_len, r.bytes.size());
        EXPECT_EQ(bytes(vals[0]), r.bytes);
        zyl_ldap_value_free_len(vals);
    }
    // The entry pointer e belongs to this result and is not used after this point.
    res.reset();

    // Replace and remove binary values by value.
    const std::string small("\x00\x01\x02", 3);
    BinMod rep_photo(LDAP_MOD_REPLACE, "jpegPhoto", {small});
    // Deleting by value sends the whole certificate again, and the server has to match it with the
    // stored one.
    BinMod del_cert(LDAP_MOD_DELETE, "userCertificate;binary", {cert});
    LDAPMod *mods2[] = {&rep_photo.mod, &del_cert.mod, nullptr};
    ASSERT_EQ(zyl_ldap_modify_s(ld_, dn.c_str(), mods2), LDAP_SUCCESS);
    auto all = read_entry(dn);
    EXPECT_EQ(all["jpegPhoto"], Values{small});
    // The certificate was the attribute's only value, so the attribute disappears with it.
    EXPECT_EQ(all.count("userCertificate;binary"), 0u);
    // The second modify did not name audio, so its value has to be the one first written.
    EXPECT_EQ(all["audio"], Values{audio});
    EXPECT_EQ(zyl_ldap_delete_s(ld_, dn.c_str()), LDAP_SUCCESS);
}

// Adds a person for each row, renames it within ou=people and checks that the old DN is gone, the
// new one exists and the other attributes came along. Only the uid values depend on the
// deleteoldrdn argument.
TEST_F(UpdateIntegration, Rename) {
    struct Row {
        const char *name;
        const char *uid;
        int deleteoldrdn;
        // Renaming adds the new RDN value to the entry, so keeping the old one leaves two values:
        // renkeep and renkeep2.
        Values uids_after;  // the uid values of the renamed entry, sorted
    } rows[] = {
        {"keep the old value", "renkeep", 0, {"renkeep", "renkeep2"}},
        {"delete the old value", "rendel", 1, {"rendel2"}},
        {"any non-zero deletes", "rendel5", 5, {"rendel52"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string old_dn = person(r.uid);
        // Appends a 2 to the uid: "rendel5" becomes "uid=rendel52", which is why the third row
        // expects that value.
        const std::string new_rdn = std::string("uid=") + r.uid + "2";
        // The modrdn call takes only the new RDN and the entry keeps its parent, so the full DN is
        // put together here for reading and deleting.
        const std::string new_dn = new_rdn + "," + kPeople;
        ASSERT_EQ(add_person(r.uid, "Rename Me"), LDAP_SUCCESS);
        EXPECT_EQ(zyl_ldap_modrdn_s(ld_, old_dn.c_str(), new_rdn.c_str(), r.deleteoldrdn), LDAP_SUCCESS);
        EXPECT_EQ(zyl_ldap_get_errno(ld_), LDAP_SUCCESS);
        int rc = 0;
        read_entry(old_dn, &rc);
        EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
        auto e = read_entry(new_dn, &rc);
        EXPECT_EQ(rc, LDAP_SUCCESS);
        Values uids = e["uid"];
        std::sort(uids.begin(), uids.end());
        EXPECT_EQ(uids, r.uids_after);
        EXPECT_EQ(e["cn"], Values{"Rename Me"});
        EXPECT_EQ(zyl_ldap_delete_s(ld_, new_dn.c_str()), LDAP_SUCCESS);
    }
}

// Runs requests that have to fail, each with its own result code, and checks that the handle's
// error number agrees. The refusals made in the library are held to the same rule as those from
// the server.
TEST_F(UpdateIntegration, ServerRefusals) {
    StrMod absent(LDAP_MOD_DELETE, "telephoneNumber", {}, true);
    StrMod bad_syntax(LDAP_MOD_REPLACE, "userCertificate;binary", {"not a certificate"});
    StrMod undefined(LDAP_MOD_ADD, "noSuchAttributeType", {"x"});
    // bob already has this cn, so adding it to him is a duplicate. The same array serves two more
    // rows: the modify of a missing entry, and an add that lacks objectClass because cn is all it
    // holds.
    StrMod dup_value(LDAP_MOD_ADD, "cn", {"Bob Brown"});
    LDAPMod *del_absent[] = {&absent.mod, nullptr};
    LDAPMod *bad_cert[] = {&bad_syntax.mod, nullptr};
    LDAPMod *undef[] = {&undefined.mod, nullptr};
    LDAPMod *dup[] = {&dup_value.mod, nullptr};
    const std::string bob = person("bob");
    struct Row {
        const char *name;
        // Stored as a callable so that the request runs inside the loop, directly before its error
        // number is read. The lambdas capture by reference, so the arrays above have to outlive
        // the table.
        std::function<int()> op;
        int rc;
    } rows[] = {
        {"delete a non-leaf", [&] { return zyl_ldap_delete_s(ld_, kPeople); }, LDAP_NOT_ALLOWED_ON_NONLEAF},
        {"delete a missing entry", [&] { return zyl_ldap_delete_s(ld_, "uid=ghost,ou=people,dc=example,dc=com"); },
         LDAP_NO_SUCH_OBJECT},
        {"delete below a missing parent", [&] { return zyl_ldap_delete_s(ld_, "uid=x,ou=nowhere,dc=example,dc=com"); },
         LDAP_NO_SUCH_OBJECT},
        {"modify a missing entry", [&] { return zyl_ldap_modify_s(ld_, "uid=ghost,ou=people,dc=example,dc=com", dup); },
         LDAP_NO_SUCH_OBJECT},
        {"delete an absent attribute", [&] { return zyl_ldap_modify_s(ld_, bob.c_str(), del_absent); },
         LDAP_NO_SUCH_ATTRIBUTE},
        {"add an existing value", [&] { return zyl_ldap_modify_s(ld_, bob.c_str(), dup); }, LDAP_TYPE_OR_VALUE_EXISTS},
        {"undefined attribute type", [&] { return zyl_ldap_modify_s(ld_, bob.c_str(), undef); }, LDAP_UNDEFINED_TYPE},
        {"value of the wrong syntax", [&] { return zyl_ldap_modify_s(ld_, bob.c_str(), bad_cert); },
         LDAP_INVALID_SYNTAX},
        {"add below a missing parent", [&] { return add_entry("uid=x,ou=nowhere,dc=example,dc=com", "x", "X"); },
         LDAP_NO_SUCH_OBJECT},
        {"add without an object class", [&] { return zyl_ldap_add_s(ld_, person("nooc").c_str(), dup); },
         LDAP_OBJECT_CLASS_VIOLATION},
        {"rename a missing entry",
         [&] { return zyl_ldap_modrdn_s(ld_, "uid=ghost,ou=people,dc=example,dc=com", "uid=ghost2", 1); },
         LDAP_NO_SUCH_OBJECT},
        {"rename onto an existing entry", [&] { return zyl_ldap_modrdn_s(ld_, bob.c_str(), "uid=alice", 1); },
         LDAP_ALREADY_EXISTS},
        // Refused by the library before anything is sent.
        {"delete with a null DN", [&] { return zyl_ldap_delete_s(ld_, nullptr); }, LDAP_PARAM_ERROR},
        {"modify with a null array", [&] { return zyl_ldap_modify_s(ld_, bob.c_str(), nullptr); }, LDAP_PARAM_ERROR},
        {"add with a null array", [&] { return zyl_ldap_add_s(ld_, bob.c_str(), nullptr); }, LDAP_PARAM_ERROR},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.op(), r.rc);
        EXPECT_EQ(zyl_ldap_get_errno(ld_), r.rc);
    }
    // Nothing of the above changed bob.
    auto e = read_entry(bob);
    // Looks at the two attributes that the refused changes named: cn must still have its single
    // value, and telephoneNumber must still be absent.
    EXPECT_EQ(e["cn"], Values{"Bob Brown"});
    EXPECT_EQ(e.count("telephoneNumber"), 0u);
}

// Default server controls (option 18) travel with every request: an unknown
// critical control makes the server refuse the operation with 12, an unknown
// non-critical one is ignored, and clearing the option stops sending them.
TEST_F(UpdateIntegration, DefaultServerControls) {
    char oid[] = "1.3.6.1.4.1.55555.1.1";  // an OID no server knows
    // The last field is the criticality flag, the only difference between the two controls. The
    // middle one is an empty value.
    LDAPControl critical{oid, {0, nullptr}, 1};
    LDAPControl optional{oid, {0, nullptr}, 0};
    LDAPControl *crit_list[] = {&critical, nullptr};
    LDAPControl *opt_list[] = {&optional, nullptr};

    const std::string dn = person("ctrl");
    StrMod desc(LDAP_MOD_REPLACE, "description", {"with controls"});
    LDAPMod *mods[] = {&desc.mod, nullptr};
    // Returns just the code; the Result is local, so it is released on each call.
    auto search = [&] {
        Result res;
        return zyl_ldap_search_st(ld_, kBase, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, nullptr, res.out());
    };
    auto add = [&] { return add_person("ctrl", "Control Test"); };
    auto modify = [&] { return zyl_ldap_modify_s(ld_, dn.c_str(), mods); };
    auto rename = [&] { return zyl_ldap_modrdn_s(ld_, dn.c_str(), "uid=ctrl2", 1); };
    auto remove = [&] { return zyl_ldap_delete_s(ld_, dn.c_str()); };

    struct Row {
        const char *name;
        // A null list is the form that clears the option, as the last row checks.
        LDAPControl **controls;
        int rc;
    } rows[] = {
        {"critical unknown control", crit_list, LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
        {"non-critical unknown control", opt_list, LDAP_SUCCESS},
        {"controls cleared", nullptr, LDAP_SUCCESS},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The entry exists for the modify, rename and delete steps; a refused add
        // of a new entry is checked below.
        ASSERT_EQ(zyl_ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, nullptr), LDAP_SUCCESS);
        // Sent while no controls are set, so every row starts with an entry at dn, even the one
        // whose later requests are refused.
        ASSERT_EQ(add(), LDAP_SUCCESS);
        ASSERT_EQ(zyl_ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, r.controls), LDAP_SUCCESS);
        EXPECT_EQ(search(), r.rc);
        EXPECT_EQ(zyl_ldap_get_errno(ld_), r.rc);
        EXPECT_EQ(modify(), r.rc);
        // The entry already exists, so an accepted request fails with LDAP_ALREADY_EXISTS. Under
        // the critical control the server refuses before it gets that far, and the control's code
        // comes back instead.
        EXPECT_EQ(add(), r.rc == LDAP_SUCCESS ? LDAP_ALREADY_EXISTS : r.rc);
        EXPECT_EQ(rename(), r.rc);
        EXPECT_EQ(remove(), r.rc == LDAP_SUCCESS ? LDAP_NO_SUCH_OBJECT : r.rc);  // renamed away
        // The reads below use the same handle, and a critical control still in place would make
        // the server refuse them too.
        ASSERT_EQ(zyl_ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, nullptr), LDAP_SUCCESS);
        // Refused operations changed nothing; accepted ones modified and renamed.
        const std::string now_at = r.rc == LDAP_SUCCESS ? person("ctrl2") : dn;
        const std::string not_at = r.rc == LDAP_SUCCESS ? dn : person("ctrl2");
        int rc = 0;
        auto e = read_entry(now_at, &rc);
        EXPECT_EQ(rc, LDAP_SUCCESS);
        // The entry is added without a description, so finding one proves that the modify took
        // effect, and finding none that it was refused.
        EXPECT_EQ(e.count("description"), r.rc == LDAP_SUCCESS ? 1u : 0u);
        read_entry(not_at, &rc);
        EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
        // Deletes the entry under whichever name it now has, so that the next row can add and
        // rename it again.
        EXPECT_EQ(zyl_ldap_delete_s(ld_, now_at.c_str()), LDAP_SUCCESS);
    }
    // A refused add creates nothing.
    ASSERT_EQ(zyl_ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, crit_list), LDAP_SUCCESS);
    // dn is free here because the last row's entry was deleted as ctrl2. The code therefore comes
    // from the control and not from an existing entry.
    EXPECT_EQ(add(), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // A simple bind sends no controls, so the default ones do not refuse it.
    EXPECT_EQ(zyl_ldap_simple_bind_s(ld_, kAdmin, kAdminPw), LDAP_SUCCESS);
    // Cleared again so that the read below reports whether the entry exists, not a refusal caused
    // by the control.
    ASSERT_EQ(zyl_ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, nullptr), LDAP_SUCCESS);
    int rc = 0;
    read_entry(dn, &rc);
    EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
}

}  // namespace
}  // namespace integ
