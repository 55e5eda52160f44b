// Reads arbitrary bytes as the text of a users file and checks what loading
// promises: every parsed entry has a user that can log in and the hash of
// the last line of that user; every warning is one line of printable ASCII that names
// the file and a non-empty line of the text, and no line gets more than two
// (a weak hash, and a user named on an earlier line).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "service/user_file.h"

namespace {

// The number of the line in "users file fuzz: line N: ...", or 0.
size_t LineNamed(const std::string& warning)
{
    static const std::string prefix = "users file fuzz: line ";
    if (warning.compare(0, prefix.size(), prefix) != 0)
        return 0;
    size_t number = 0;
    size_t at = prefix.size();
    for (; at < warning.size() && at < prefix.size() + 8 && warning[at] >= '0' && warning[at] <= '9'; ++at)
        number = number * 10 + static_cast<size_t>(warning[at] - '0');
    return warning.compare(at, 2, ": ") == 0 ? number : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Service::UserTable users;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> warnings;
    if (!Service::ParseUsers(text, "fuzz", users, &warnings).IsSuccess())
        return 0;
    std::vector<std::string> lines{""}; // numbered from 1
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::map<size_t, int> perLine;
    for (const std::string& warning : warnings) {
        for (const char c : warning) {
            if (c < 0x20 || c > 0x7E)
                std::abort();
        }
        const size_t line = LineNamed(warning);
        if (line == 0 || line >= lines.size() || lines[line].empty() || ++perLine[line] > 2)
            std::abort();
    }
    Service::UserTable::Hashes lastLines; // every non-empty line was accepted as "user:hash"
    for (const std::string& line : lines) {
        if (!line.empty())
            lastLines[line.substr(0, line.find(':'))] = line.substr(line.find(':') + 1);
    }
    if (lastLines != users.GetHashes())
        std::abort();
    for (const auto& [user, hash] : users.GetHashes()) {
        if (!Service::WhyUserNameIsUnusable(user).empty() || hash.empty() ||
            hash.find_first_of("\r\n") != std::string::npos)
            std::abort();
    }
    (void)Service::CheckPassword(users, "alice", "secret");
    return 0;
}
