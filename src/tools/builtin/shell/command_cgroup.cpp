// Making, reading and removing a command's own cgroup, found from this process's cgroups and the mounted hierarchies.
#include "tools/builtin/shell/command_cgroup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tallwick {
namespace {

struct ControllerFiles {
    const char* limit_file;
    const char* events_file;
    const char* events_key;
    const char* usage_file;  // nullptr: nothing stays charged to it
};

// The same controller's files differ between the two versions.
ControllerFiles files_of(CgroupController controller, bool v2) {
    if (controller == CgroupController::pids) return {"pids.max", "pids.events", "max", nullptr};
    if (v2) return {"memory.max", "memory.events", "oom_kill", "memory.current"};
    return {"memory.limit_in_bytes", "memory.oom_control", "oom_kill", "memory.usage_in_bytes"};
}

// Memory a command left charged (files it wrote to a memory file system) would
// count against the next one; past this the cgroup is not used again.
constexpr unsigned long long kMostMemoryLeftForReuse = 4ull << 20;
constexpr size_t kMostSpares = 8;

void remove_when_empty(const std::string& path) {
    // The last processes of a killed command may still be on their way out.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::rmdir(path.c_str()) == 0 || errno != EBUSY) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Emptied cgroups of each controller waiting for the next command; removed at exit.
class SparePool {
public:
    ~SparePool() {
        for (auto& spares : spares_) {
            for (const std::string& path : spares) ::rmdir(path.c_str());
        }
    }
    std::optional<std::string> take(CgroupController controller) {
        std::lock_guard lock(mutex_);
        auto& spares = spares_[index(controller)];
        if (spares.empty()) return std::nullopt;
        std::string path = std::move(spares.back());
        spares.pop_back();
        return path;
    }
    bool give(CgroupController controller, const std::string& path) {
        std::lock_guard lock(mutex_);
        auto& spares = spares_[index(controller)];
        if (spares.size() >= kMostSpares) return false;
        spares.push_back(path);
        return true;
    }

private:
    static size_t index(CgroupController controller) { return controller == CgroupController::pids ? 0 : 1; }
    std::mutex mutex_;
    std::vector<std::string> spares_[2];
};

SparePool& spare_pool() {
    static SparePool pool;
    return pool;
}

struct Hierarchy {
    std::string directory;  // this process's own cgroup of the controller; empty: none
    bool v2 = false;
};

std::vector<std::string> lines_of(const char* path) {
    std::ifstream input(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(input, line);) lines.push_back(line);
    return lines;
}

bool lists(const std::string& comma_separated, const std::string& word) {
    std::istringstream items(comma_separated);
    for (std::string item; std::getline(items, item, ',');) {
        if (item == word) return true;
    }
    return false;
}

bool lists_word(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string item; words >> item;) {
        if (item == word) return true;
    }
    return false;
}

std::string first_line(const std::string& path) {
    std::ifstream input(path);
    std::string line;
    std::getline(input, line);
    return line;
}

// Where a hierarchy is mounted: "cgroup2", or "cgroup" with the controller among its options.
std::string mount_point(const std::string& controller, bool v2) {
    for (const std::string& line : lines_of("/proc/self/mounts")) {
        std::istringstream fields(line);
        std::string device, point, type, options;
        fields >> device >> point >> type >> options;
        if (v2 && type == "cgroup2") return point;
        if (!v2 && type == "cgroup" && lists(options, controller)) return point;
    }
    return "";
}

// This process's cgroup of the controller: on cgroup v2 where the controller
// is handed on to child cgroups, else in the v1 hierarchy that holds it.
Hierarchy find_hierarchy(const std::string& controller) {
    std::string v1_path;
    std::string v2_path;
    for (const std::string& line : lines_of("/proc/self/cgroup")) {
        size_t first = line.find(':');
        size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1);
        std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) v2_path = path;
        if (lists(controllers, controller)) v1_path = path;
    }
    if (!v2_path.empty()) {
        std::string point = mount_point(controller, true);
        std::string directory = point + v2_path;
        if (!point.empty() && lists_word(first_line(directory + "/cgroup.subtree_control"), controller)) {
            return {directory, true};
        }
    }
    if (!v1_path.empty()) {
        std::string point = mount_point(controller, false);
        if (!point.empty()) return {point + v1_path, false};
    }
    return {};
}

const Hierarchy& hierarchy_of(CgroupController controller) {
    static const Hierarchy pids = find_hierarchy("pids");
    static const Hierarchy memory = find_hierarchy("memory");
    return controller == CgroupController::pids ? pids : memory;
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream output(path);
    output << text;
    output.flush();
    return static_cast<bool>(output);
}

std::string fresh_name() {
    static std::atomic<unsigned long> counter{0};
    return "tallwick-command-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

std::optional<CommandCgroup> CommandCgroup::create(CgroupController controller, uint64_t limit) {
    const Hierarchy& hierarchy = hierarchy_of(controller);
    if (hierarchy.directory.empty()) return std::nullopt;
    std::optional<std::string> spare = spare_pool().take(controller);
    std::string path = spare ? *spare : hierarchy.directory + "/" + fresh_name();
    if (!spare && ::mkdir(path.c_str(), 0700) != 0) return std::nullopt;
    CommandCgroup cgroup(controller, path);
    ControllerFiles files = files_of(controller, hierarchy.v2);
    if (!write_file(path + "/" + files.limit_file, std::to_string(limit))) {
        // Not one to hand out again (a memory limit below what it still holds, or gone).
        remove_when_empty(cgroup.path_);
        cgroup.path_.clear();
        return std::nullopt;
    }
    // Without swap the memory limit is one of memory, not of memory and swap.
    if (!spare && controller == CgroupController::memory && hierarchy.v2) write_file(path + "/memory.swap.max", "0");
    cgroup.baseline_ = cgroup.events();
    return cgroup;
}

bool CommandCgroup::available(CgroupController controller) {
    return create(controller, controller == CgroupController::pids ? 512 : uint64_t{1} << 30).has_value();
}

CommandCgroup::~CommandCgroup() {
    if (path_.empty()) return;
    ControllerFiles files = files_of(controller_, hierarchy_of(controller_).v2);
    bool empty = first_line(path_ + "/cgroup.procs").empty();
    bool light = files.usage_file == nullptr ||
                 std::strtoull(first_line(path_ + "/" + files.usage_file).c_str(), nullptr, 10) <= kMostMemoryLeftForReuse;
    if (empty && light && spare_pool().give(controller_, path_)) return;
    remove_when_empty(path_);
}

unsigned long long CommandCgroup::events() const {
    ControllerFiles files = files_of(controller_, hierarchy_of(controller_).v2);
    for (const std::string& line : lines_of((path_ + "/" + files.events_file).c_str())) {
        std::istringstream fields(line);
        std::string name;
        unsigned long long count = 0;
        if (fields >> name >> count && name == files.events_key) return count;
    }
    return 0;
}

bool CommandCgroup::limit_reached() const { return events() > baseline_; }

std::string cgroup_kind(CgroupController controller) {
    if (!CommandCgroup::available(controller)) return "";
    return hierarchy_of(controller).v2 ? "cgroup v2" : "cgroup v1";
}

}  // namespace tallwick
