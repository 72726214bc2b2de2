#include "ldif_reader.h"

#include <strings.h>
#include <cctype>
#include <cstdlib>

#include <zyl8ldap.h>

#include "base64.h"

namespace zylldap {

namespace {

std::string at(int line, const std::string &msg) { return "line " + std::to_string(line) + ": " + msg; }

bool valid_name(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!(isalnum(c) || c == '-' || c == ';' || c == '.')) return false;
    return true;
}

bool same(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }
bool same(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Splits "name: value", "name:: base64" into name and decoded value.
bool split_line(const LdifLine &l, std::string *name, std::string *value, std::string *err) {
    // The first colon ends the name, so values may contain colons. "cn: Ann" and "cn:: QW5u" both
    // give "cn" and "Ann".
    size_t colon = l.text.find(':');
    if (colon == std::string::npos) {
        *err = at(l.number, "expected \"name: value\"");
        return false;
    }
    *name = l.text.substr(0, colon);
    if (!valid_name(*name)) {
        *err = at(l.number, "invalid attribute name \"" + *name + "\"");
        return false;
    }
    size_t pos = colon + 1;
    bool b64 = false;
    // The second colon or "<" counts only directly after the first; after a space it is part of
    // the value.
    if (pos < l.text.size() && l.text[pos] == ':') {
        b64 = true;
        ++pos;
    } else if (pos < l.text.size() && l.text[pos] == '<') {
        *err = at(l.number, "URL values (\":<\") are not supported");
        return false;
    }
    while (pos < l.text.size() && l.text[pos] == ' ') ++pos;
    if (!b64) {
        // Leading blanks are gone but trailing ones are kept. With nothing after the colon, pos
        // equals the size and the value is empty, which is allowed.
        value->assign(l.text, pos, std::string::npos);
        return true;
    }
    if (!base64_decode(std::string_view(l.text).substr(pos), value)) {
        *err = at(l.number, "invalid base64 value for \"" + *name + "\"");
        return false;
    }
    return true;
}

// Trailing blanks are tolerated, so "-  " ends a block while "-x" does not.
bool is_separator(const std::string &text) {
    if (text.empty() || text[0] != '-') return false;
    return text.find_first_not_of(' ', 1) == std::string::npos;
}

// Reads the lines from `i` on as the attributes of a new entry. Lines for one attribute share a
// modification even when others stand between them, with names compared without case.
bool parse_attrs(const std::vector<LdifLine> &lines, size_t i, LdifRecord *rec, std::string *err) {
    if (i >= lines.size()) {
        *err = at(rec->line, "entry has no attributes");
        return false;
    }
    for (; i < lines.size(); ++i) {
        std::string name, value;
        if (!split_line(lines[i], &name, &value, err)) return false;
        // Looked up again for each line, because adding to rec->mods may move its elements.
        LdifMod *mod = nullptr;
        for (auto &m : rec->mods)
            if (same(m.type, name)) mod = &m;
        if (mod == nullptr) {
            rec->mods.push_back(LdifMod{LDAP_MOD_ADD, name, {}});
            mod = &rec->mods.back();
        }
        mod->values.push_back(std::move(value));
    }
    return true;
}

// Each pass of the outer loop reads one block. For "add: mail", "mail: a", "-", "delete: sn", the
// first block stops with i at 2, the step past "-" makes it 3, and the second block is a delete
// without values.
bool parse_modify(const std::vector<LdifLine> &lines, size_t i, LdifRecord *rec, std::string *err) {
    while (i < lines.size()) {
        // `head` stays on the block's first line while i moves on, so errors about the whole block
        // point there.
        const LdifLine &head = lines[i];
        std::string op, type;
        if (!split_line(head, &op, &type, err)) return false;
        LdifMod mod;
        if (same(op, "add"))
            mod.op = LDAP_MOD_ADD;
        else if (same(op, "delete"))
            mod.op = LDAP_MOD_DELETE;
        else if (same(op, "replace"))
            mod.op = LDAP_MOD_REPLACE;
        else {
            *err = at(head.number, "expected \"add:\", \"delete:\" or \"replace:\", found \"" + op + ":\"");
            return false;
        }
        // The attribute name is the value of the head line here, so split_line has not checked it.
        if (!valid_name(type)) {
            *err = at(head.number, "invalid attribute name \"" + type + "\"");
            return false;
        }
        mod.type = type;
        // The block runs to a "-" line; the last block may end with the record.
        for (++i; i < lines.size() && !is_separator(lines[i].text); ++i) {
            std::string name, value;
            if (!split_line(lines[i], &name, &value, err)) return false;
            // Each value line must repeat the block's attribute; this catches a forgotten "-",
            // where the next head line would otherwise be taken for a value.
            if (!same(name, type)) {
                *err = at(lines[i].number, "attribute \"" + name + "\" inside the " + op + ": block for \"" + type +
                                               "\" (missing \"-\"?)");
                return false;
            }
            mod.values.push_back(std::move(value));
        }
        // Only add needs values; an empty delete or replace block applies to the whole attribute.
        if (mod.op == LDAP_MOD_ADD && mod.values.empty()) {
            *err = at(head.number, "add: block for \"" + type + "\" has no values");
            return false;
        }
        rec->mods.push_back(std::move(mod));
        if (i < lines.size()) ++i;  // the "-"
    }
    return true;
}

bool parse_modrdn(const std::vector<LdifLine> &lines, size_t i, LdifRecord *rec, std::string *err) {
    bool have_rdn = false, have_flag = false;
    for (; i < lines.size(); ++i) {
        std::string name, value;
        if (!split_line(lines[i], &name, &value, err)) return false;
        if (same(name, "newrdn") && !have_rdn && !have_flag) {
            rec->newrdn = value;
            have_rdn = true;
        } else if (same(name, "deleteoldrdn") && have_rdn && !have_flag) {
            if (value != "0" && value != "1") {
                *err = at(lines[i].number, "deleteoldrdn must be 0 or 1");
                return false;
            }
            rec->deleteoldrdn = value == "1";
            have_flag = true;
        } else if (same(name, "newsuperior") && have_flag && !rec->has_newsuperior) {
            rec->newsuperior = value;
            rec->has_newsuperior = true;
        } else {
            *err = at(lines[i].number, "unexpected \"" + name + ":\" in a modrdn record");
            return false;
        }
    }
    if (!have_rdn || !have_flag) {
        *err = at(rec->line, "modrdn record needs \"newrdn:\" and \"deleteoldrdn:\"");
        return false;
    }
    return true;
}

}  // namespace

bool ldif_parse_record(const std::vector<LdifLine> &lines, LdifRecord *rec, std::string *err) {
    *rec = LdifRecord{};
    if (lines.empty()) {
        *err = "empty record";
        return false;
    }
    // Set before any parsing, since the helpers use rec->line for errors that concern the whole
    // record.
    rec->line = lines[0].number;
    std::string name, value;
    if (!split_line(lines[0], &name, &value, err)) return false;
    if (!same(name, "dn")) {
        *err = at(lines[0].number, "record does not start with \"dn:\"");
        return false;
    }
    rec->dn = std::move(value);
    // i moves past the second line only if that is a changetype. Otherwise the line is split again
    // by parse_attrs as the entry's first attribute.
    size_t i = 1;
    if (i < lines.size()) {
        if (!split_line(lines[i], &name, &value, err)) return false;
        if (same(name, "control")) {
            *err = at(lines[i].number, "controls are not supported");
            return false;
        }
        if (same(name, "changetype")) {
            if (same(value, "add"))
                rec->change = LdifChange::Add;
            else if (same(value, "delete"))
                rec->change = LdifChange::Delete;
            else if (same(value, "modify"))
                rec->change = LdifChange::Modify;
            else if (same(value, "modrdn") || same(value, "moddn"))
                rec->change = LdifChange::Modrdn;
            else {
                *err = at(lines[i].number, "unknown changetype \"" + value + "\"");
                return false;
            }
            ++i;
        }
    }
    switch (rec->change) {
    case LdifChange::None:
    case LdifChange::Add: return parse_attrs(lines, i, rec, err);
    case LdifChange::Delete:
        // A delete consists of the DN and the changetype alone.
        if (i < lines.size()) {
            *err = at(lines[i].number, "unexpected line in a delete record");
            return false;
        }
        return true;
    case LdifChange::Modify: return parse_modify(lines, i, rec, err);
    case LdifChange::Modrdn: return parse_modrdn(lines, i, rec, err);
    }
    return false;
}

// getline allocates buf_ and reuses it from call to call, so it is released once here. The stream
// stays open for its owner to close.
LdifReader::~LdifReader() { free(buf_); }

bool LdifReader::read_physical(std::string *line) {
    ssize_t n = getline(&buf_, &cap_, in_);
    if (n < 0) return false;
    ++lineno_;
    // Dropping "\n" and then "\r" handles both kinds of line end, and a last line without either
    // is kept whole.
    if (n > 0 && buf_[n - 1] == '\n') --n;
    if (n > 0 && buf_[n - 1] == '\r') --n;
    line->assign(buf_, (size_t)n);
    return true;
}

// Gathers the logical lines of the next record, up to a blank line or the
// end of input.  Comment lines (and their continuations) are dropped.
int LdifReader::collect(std::vector<LdifLine> *lines, std::string *err) {
    lines->clear();
    std::string text;
    bool in_comment = false;
    bool bad = false;
    while (read_physical(&text)) {
        if (text.empty()) {
            // A blank line ends a record only once something has been gathered. After a bad start
            // it also ends the record, so the rest of the faulty one is swallowed and the next
            // call begins cleanly.
            if (lines->empty() && !bad) {
                in_comment = false;
                continue;  // blank lines between records
            }
            break;
        }
        if (text[0] == ' ') {
            if (in_comment) continue;
            if (lines->empty()) {
                // Only the first stray line sets the message, so it points at where the trouble
                // began.
                if (!bad) *err = at(lineno_, "continuation line with no line to continue");
                bad = true;
                continue;
            }
            // Exactly one blank is removed: "cn: An" followed by " na" gives "cn: Anna", and a
            // second blank would belong to the value.
            lines->back().text.append(text, 1, std::string::npos);
            continue;
        }
        in_comment = text[0] == '#';
        if (!in_comment) lines->push_back(LdifLine{lineno_, text});
    }
    // getline returns -1 both at the end of input and on an error, so ferror tells them apart;
    // after an error the lines gathered so far are not used.
    if (ferror(in_)) {
        *err = at(lineno_, "read error");
        clearerr(in_);
        return -1;
    }
    if (bad) return -1;
    return lines->empty() ? 0 : 1;
}

// Returns 1 with a record, 0 at the end of input and -1 with *err set.
int LdifReader::next(LdifRecord *rec, std::string *err) {
    std::vector<LdifLine> lines;
    int rc = collect(&lines, err);
    if (rc <= 0) return rc;
    if (first_record_) {
        first_record_ = false;
        std::string name, value;
        // A failed split is ignored here because ldif_parse_record splits the same line again and
        // reports it.
        if (split_line(lines[0], &name, &value, err) && same(name, "version")) {
            if (value != "1") {
                *err = at(lines[0].number, "unsupported LDIF version \"" + value + "\"");
                return -1;
            }
            lines.erase(lines.begin());
            // The version line may stand directly above "dn:" or be set off by a blank line. In
            // the second case nothing is left after the erase, and the real first record still has
            // to be gathered.
            if (lines.empty()) {
                rc = collect(&lines, err);
                if (rc <= 0) return rc;
            }
        }
    }
    return ldif_parse_record(lines, rec, err) ? 1 : -1;
}

}  // namespace zylldap
