#include "help.h"

#include <sstream>
#include <vector>

namespace zylldap {

namespace {

bool has_word(const std::string &text, const std::string &word) {
    for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) {
        auto boundary = [&](size_t i) { return i >= text.size() || !isalnum(static_cast<unsigned char>(text[i])); };
        if ((pos == 0 || boundary(pos - 1)) && boundary(pos + word.size())) return true;
    }
    return false;
}

// Whether an option group's heading covers `command`.
bool heading_covers(const std::string &heading, const std::string &command) {
    size_t open = heading.find('('), close = heading.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    const std::string list = heading.substr(open + 1, close - open - 1);
    const size_t every = list.find("every command");
    if (every == std::string::npos) return has_word(list, command);
    const size_t but = list.find(" but ", every);
    if (but == std::string::npos) return true;
    const size_t end = list.find(';', but);
    return !has_word(list.substr(but, end == std::string::npos ? std::string::npos : end - but), command);
}

}  // namespace

std::string command_help(const std::string &usage, const std::string &command) {
    std::vector<std::string> lines;
    std::istringstream in(usage);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    std::string synopsis, options, exits, notes;
    enum { kSynopsis, kOptions, kExit } part = kSynopsis;
    bool in_command = false;  // within this command's synopsis lines
    bool in_group = false;    // within an option group that covers it
    for (const std::string &line : lines) {
        if (line == "EXIT STATUS") {
            part = kExit;
            exits += line + "\n";
            continue;
        }
        const bool indented = !line.empty() && line[0] == ' ';
        if (part == kSynopsis && !indented && !line.empty() && line.back() == ':') part = kOptions;
        switch (part) {
        case kSynopsis:
            if (line.compare(0, 6, "usage:") == 0) continue;
            if (line.compare(0, 2 + command.size() + 1, "  " + command + " ") == 0 || line == "  " + command) {
                in_command = true;
                synopsis += (synopsis.empty() ? "usage: zylldap " : "       zylldap ") + line.substr(2) + "\n";
            } else if (in_command && line.compare(0, 4, "    ") == 0) {
                synopsis += "       " + line.substr(2) + "\n";
            } else {
                in_command = false;
                if (!indented) notes += line + "\n";
            }
            break;
        case kOptions:
            if (!indented) in_group = heading_covers(line, command);
            if (in_group) options += line + "\n";
            break;
        case kExit: exits += line + "\n"; break;
        }
    }
    return synopsis + notes + options + exits;
}

}  // namespace zylldap
