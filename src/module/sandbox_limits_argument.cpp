// Reading the sandbox_limits dict strictly, so a misspelt key or a wrong unit never silently widens a limit.
#include "module/sandbox_limits_argument.hpp"

#include <optional>
#include <string>

namespace py = pybind11;

namespace tallwick {
namespace {

constexpr const char* kKeys = "memory, processes, file_size, cpu_seconds";

uint64_t positive_count(py::handle value, const std::string& key) {
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::value_error("sandbox_limits['" + key + "'] must be a positive int");
    }
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow > 0) throw py::value_error("sandbox_limits['" + key + "'] is too large");
    if (overflow < 0 || count <= 0) throw py::value_error("sandbox_limits['" + key + "'] must be a positive int");
    return static_cast<uint64_t>(count);
}

}  // namespace

SandboxLimitRequest sandbox_limit_request(py::handle limits) {
    SandboxLimitRequest request;
    if (limits.is_none()) return request;
    if (!PyDict_Check(limits.ptr())) throw py::value_error("sandbox_limits must be a dict or None");
    for (auto [key_object, value] : py::reinterpret_borrow<py::dict>(limits)) {
        if (!PyUnicode_Check(key_object.ptr())) throw py::value_error("sandbox_limits keys must be str");
        std::string key = key_object.cast<std::string>();
        if (key == "memory") {
            request.memory = positive_count(value, key);
        } else if (key == "processes") {
            request.processes = positive_count(value, key);
        } else if (key == "file_size") {
            request.file_size = positive_count(value, key);
        } else if (key == "cpu_seconds") {
            if (!value.is_none()) request.cpu_seconds = positive_count(value, key);
        } else {
            throw py::value_error("sandbox_limits has no limit '" + key + "' (it knows " + kKeys + ")");
        }
    }
    return request;
}

py::dict sandbox_limits_dict(const SandboxLimits& limits) {
    py::dict result;
    result["memory"] = limits.memory;
    result["processes"] = limits.processes;
    result["file_size"] = limits.file_size;
    result["cpu_seconds"] = limits.cpu_seconds ? py::object(py::int_(*limits.cpu_seconds)) : py::object(py::none());
    return result;
}

}  // namespace tallwick
