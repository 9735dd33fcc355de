// Collecting the secret places afresh for each command: the home folder and the state folder may change, stores come and go.
#include "tools/builtin/shell/hidden_places.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

namespace tallwick {
namespace {

// A SQLite database keeps what is being written beside it.
constexpr const char* kStoreCompanions[] = {"", "-wal", "-shm", "-journal"};

std::mutex& registry_lock() {
    static std::mutex lock;
    return lock;
}

// Both users of this reference, hide_from_sandbox and hidden_places, hold registry_lock() while
// they touch it; a new one must too. Being a set, it keeps a path registered twice only once.
std::set<std::string>& registry() {
    static std::set<std::string> paths;
    return paths;
}

// An unset, empty or relative HOME falls back to the password database. An empty result makes
// hidden_places skip the home entries.
std::string home_folder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// A relative XDG_STATE_HOME is ignored. Empty when the home is unknown too, which add_existing
// then drops.
std::string state_folder(const std::string& home) {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::string(state) + "/tallwick";
    return home.empty() ? "" : home + "/.local/state/tallwick";
}

void add_existing(std::vector<std::string>& places, const std::string& path) {
    std::string real = existing_real_path(path);
    if (real.empty()) return;
    // Compared after links are resolved, so two names for one target are listed once.
    for (const std::string& place : places) {
        if (place == real) return;
    }
    places.push_back(std::move(real));
}

}  // namespace

void hide_from_sandbox(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return;
    std::lock_guard<std::mutex> guard(registry_lock());
    // Made absolute now, so a later change of working directory does not alter what is hidden.
    // Normalising works on the text alone, so the store need not exist yet; its links are resolved
    // in hidden_places.
    registry().insert(absolute.lexically_normal().string());
}

std::string existing_real_path(const std::string& path) {
    if (path.empty()) return "";
    std::error_code error;
    std::filesystem::path real = std::filesystem::canonical(path, error);
    return error ? "" : real.string();
}

std::vector<std::string> hidden_places() {
    std::vector<std::string> places;
    std::string home = home_folder();
    if (!home.empty()) {
        for (const char* secret : kHomeSecrets) add_existing(places, home + "/" + secret);
    }
    add_existing(places, state_folder(home));
    std::set<std::string> stores;
    {
        // Copied so that the file-system lookups below run without the lock and do not hold up a
        // thread registering a path.
        std::lock_guard<std::mutex> guard(registry_lock());
        stores = registry();
    }
    for (const std::string& store : stores) {
        // The empty companion stands for the store itself: "/s/db" is tried first, then
        // "/s/db-wal" and the rest.
        for (const char* companion : kStoreCompanions) add_existing(places, store + companion);
    }
    return places;
}

}  // namespace tallwick
