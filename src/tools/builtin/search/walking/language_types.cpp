// The constant table of language types, built once when the module loads.
#include "tools/builtin/search/walking/language_types.hpp"

#include <map>

namespace tallwick {
namespace {

// Lookup is an exact search of a constant map, and the result points into the map itself, so
// callers must not free it and may keep it while the program runs. A glob may stand under more
// than one type: `*.h` is in both `c` and `hpp`, while `cpp` lists source files only.
const std::map<std::string, std::vector<std::string>> kLanguageTypes = {
    {"py", {"*.py", "*.pyi"}},
    {"js", {"*.js", "*.mjs", "*.cjs"}},
    {"ts", {"*.ts", "*.tsx"}},
    {"rs", {"*.rs"}},
    {"cpp", {"*.cpp", "*.cxx", "*.cc", "*.C"}},
    {"c", {"*.c", "*.h"}},
    {"go", {"*.go"}},
    {"java", {"*.java"}},
    {"rb", {"*.rb"}},
    {"cs", {"*.cs"}},
    {"swift", {"*.swift"}},
    {"kt", {"*.kt", "*.kts"}},
    {"html", {"*.html", "*.htm"}},
    {"css", {"*.css", "*.scss", "*.sass"}},
    {"json", {"*.json"}},
    {"yaml", {"*.yaml", "*.yml"}},
    {"toml", {"*.toml"}},
    {"md", {"*.md", "*.markdown"}},
    {"sh", {"*.sh", "*.bash", "*.zsh"}},
    {"sql", {"*.sql"}},
    {"cmake", {"CMakeLists.txt", "*.cmake"}},
    {"hpp", {"*.hpp", "*.hxx", "*.h"}},
    {"txt", {"*.txt"}},
};

}  // namespace

const std::vector<std::string>* language_globs(const std::string& type) {
    // Only a whole key matches: "py" finds its two globs, "python" gives nullptr.
    auto it = kLanguageTypes.find(type);
    return it == kLanguageTypes.end() ? nullptr : &it->second;
}

}  // namespace tallwick
