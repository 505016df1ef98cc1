#include "hosts_file.h"

#include <cctype>
#include <cstddef>
#include <vector>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The fields of each line, without its comment, one call per line.
template <typename Each>
void forEachLine(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = line.substr(0, line.find('#'));
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && isBlank(line[at])) ++at;
            const std::size_t start = at;
            while (at < line.size() && !isBlank(line[at])) ++at;
            if (at > start) fields.push_back(line.substr(start, at - start));
        }
        if (!fields.empty()) each(fields);
    }
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Four decimal numbers of 0 to 255, with at most three digits each: a form every reader of
// the hosts file takes as the IPv4 address it means.
bool dottedDecimal(std::string_view text) {
    int parts = 0;
    while (parts < 4) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && digits < 4 &&
               std::isdigit(static_cast<unsigned char>(text[digits])))
            value = value * 10 + (text[digits++] - '0');
        if (digits == 0 || digits > 3 || value > 255) return false;
        text.remove_prefix(digits);
        if (++parts == 4) break;
        if (text.empty() || text.front() != '.') return false;
        text.remove_prefix(1);
    }
    return text.empty();
}

}  // namespace

bool hostsFileAskedFirst(std::string_view nsswitchConf) {
    bool first = false;
    bool seen = false;
    forEachLine(nsswitchConf, [&](const std::vector<std::string_view>& fields) {
        // The database name ends with a colon written against it, as the service reads it.
        std::string_view database = fields[0];
        const std::size_t colon = database.find(':');
        if (colon == std::string_view::npos) return;
        std::vector<std::string_view> sources;
        if (colon + 1 < database.size()) sources.push_back(database.substr(colon + 1));
        database = database.substr(0, colon);
        if (seen || !sameIgnoringCase(database, "hosts")) return;
        seen = true;
        sources.insert(sources.end(), fields.begin() + 1, fields.end());
        if (sources.empty() || sources[0] != "files") return;
        // An action right after it: one that says anything of a found answer may pass it on.
        if (sources.size() > 1 && sources[1].front() == '[') {
            for (std::size_t i = 1; i < sources.size(); ++i) {
                std::string_view action = sources[i];
                for (std::size_t at = 0; at + 7 <= action.size(); ++at)
                    if (sameIgnoringCase(action.substr(at, 7), "SUCCESS")) return;
                if (action.back() == ']') break;
            }
        }
        first = true;
    });
    return first;
}

bool hostsFileNamesIpv4(std::string_view hostsFile, std::string_view name) {
    if (name.empty()) return false;
    bool named = false;
    forEachLine(hostsFile, [&](const std::vector<std::string_view>& fields) {
        if (named || fields.size() < 2 || !dottedDecimal(fields[0])) return;
        for (std::size_t i = 1; i < fields.size(); ++i)
            if (sameIgnoringCase(fields[i], name)) named = true;
    });
    return named;
}
