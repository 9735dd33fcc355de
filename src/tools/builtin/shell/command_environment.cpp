// Filtering the host's environment by variable name and laying the application's variables over it.
#include "tools/builtin/shell/command_environment.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

// Copies the process's environment into strings of its own, dropping and replacing entries by
// name, so the host's variables are never altered. The pointer array is built last, from the
// finished list, and holds only as long as that list is left alone.
extern char** environ;

namespace tallwick {
namespace {

constexpr std::array<std::string_view, 8> kSecretWords = {"KEY",        "TOKEN",  "SECRET", "PASSWORD",
                                                          "PASSWD",     "CREDENTIAL", "COOKIE", "AUTH"};

// An entry without "=" counts as all name, since `substr` then takes the whole text.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// A word counts anywhere in the name, so MONKEY is caught through KEY.
bool looks_like_a_secret(const std::string& name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                       [&](std::string_view word) { return upper.find(word) != std::string::npos; });
}

std::vector<std::string> command_environment(bool without_secrets, const EnvironmentVariables& variables) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (without_secrets && looks_like_a_secret(std::string(name_of(text)))) continue;
        entries.emplace_back(text);
    }
    // The filter above does not touch these, so an API_KEY set by the application reaches the
    // command. Erasing before adding leaves one entry per name: A=1 followed by A=2 ends as A=2
    // alone.
    for (const auto& [name, value] : variables) {
        std::erase_if(entries, [&](const std::string& entry) { return name_of(entry) == name; });
        entries.push_back(name + "=" + value);
    }
    return entries;
}

std::vector<char*> environment_pointers(std::vector<std::string>& entries) {
    std::vector<char*> pointers;
    pointers.reserve(entries.size() + 1);
    for (std::string& entry : entries) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace tallwick
