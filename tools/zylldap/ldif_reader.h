// LDIF input (RFC 2849): content records and change records (add, delete,
// modify with add/delete/replace blocks, modrdn).  A record is read and
// checked completely before it is handed out, so a malformed record is
// never partly applied.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace zylldap {

enum class LdifChange { None, Add, Delete, Modify, Modrdn };

// One attribute of an add, or one block of a modify.  `op` is LDAP_MOD_ADD,
// LDAP_MOD_DELETE or LDAP_MOD_REPLACE.
struct LdifMod {
    int op = 0;
    std::string type;
    std::vector<std::string> values;
};

struct LdifRecord {
    int line = 0;  // line of the record's "dn:"
    LdifChange change = LdifChange::None;
    std::string dn;
    std::vector<LdifMod> mods;  // add/content: one per attribute; modify: one per block
    std::string newrdn;         // modrdn
    bool deleteoldrdn = false;  // modrdn
    bool has_newsuperior = false;
    std::string newsuperior;  // modrdn: the new parent
};

// One logical line: continuation lines joined, line end removed.
struct LdifLine {
    int number;  // physical line it started on, from 1
    std::string text;
};

class LdifReader {
  public:
    // Reads from `in`, which stays owned by the caller.
    explicit LdifReader(FILE *in) : in_(in) {}
    ~LdifReader();
    LdifReader(const LdifReader &) = delete;
    LdifReader &operator=(const LdifReader &) = delete;

    // 1: *rec holds the next record.  0: end of input.  -1: the next record
    // is malformed or the input failed; *err says why ("line N: ...") and the
    // reader has moved past that record, so reading can go on.
    int next(LdifRecord *rec, std::string *err);

  private:
    bool read_physical(std::string *line);
    int collect(std::vector<LdifLine> *lines, std::string *err);

    FILE *in_;
    int lineno_ = 0;
    bool first_record_ = true;
    char *buf_ = nullptr;  // getline's buffer
    size_t cap_ = 0;
};

// Parses the unfolded lines of one record; exposed for the argument forms
// of the tool and for tests.  False with *err ("line N: ...") when malformed.
bool ldif_parse_record(const std::vector<LdifLine> &lines, LdifRecord *rec, std::string *err);

}  // namespace zylldap
