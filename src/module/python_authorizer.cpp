// An Authorizer and a ToolFilter over Python objects: each call takes the interpreter lock it needs.
#include "module/python_authorizer.hpp"

#include <set>
#include <string>

#include "module/python_object.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

// A Python object a native object shares; let go of wherever the last owner ends.
struct HeldObject {
    explicit HeldObject(py::object held) : object(std::move(held)) {}
    ~HeldObject() { let_go(object); }
    // One holder stands for one reference; a copy would change the reference count, which needs
    // the interpreter lock.
    HeldObject(const HeldObject&) = delete;
    HeldObject& operator=(const HeldObject&) = delete;

    py::object object;
};

class PythonAuthorizer final : public Authorizer {
public:
    explicit PythonAuthorizer(py::object auth) : auth_(std::make_shared<HeldObject>(std::move(auth))) {}

    std::optional<std::string> authorization(const std::string& url) override {
        py::gil_scoped_acquire lock;
        py::object value = auth_->object.attr("authorization_header")(url);
        if (value.is_none()) return std::nullopt;
        return py::cast<std::string>(value);
    }

    bool reauthorize(const std::string& url, int status, const std::string& challenge) override {
        py::gil_scoped_acquire lock;
        // The answer is taken by its truth, so a handle_challenge that returns nothing (None)
        // counts as false.
        return py::bool_(auth_->object.attr("handle_challenge")(url, status, challenge));
    }

private:
    std::shared_ptr<HeldObject> auth_;
};

// The names are copied out once, so the filter runs without the interpreter lock and does not see
// later changes to the list. An empty list keeps no tool, unlike None in python_tool_filter.
ToolFilter named_tools(py::handle names) {
    std::set<std::string> kept;
    for (py::handle name : names) {
        if (!py::isinstance<py::str>(name)) throw py::type_error("tool_filter must list tool names as str");
        kept.insert(py::cast<std::string>(name));
    }
    return [kept = std::move(kept)](const std::string& name, const std::string&) { return kept.contains(name); };
}

}  // namespace

std::shared_ptr<Authorizer> python_authorizer(py::object auth) {
    if (auth.is_none()) return nullptr;
    // Looked up here so that an unsuitable object is refused when it is given, not when a header
    // is first asked for.
    if (!py::hasattr(auth, "authorization_header") || !py::hasattr(auth, "handle_challenge")) {
        throw py::type_error("auth must be a tallwick.OAuth (or have its authorization_header and handle_challenge)");
    }
    return std::make_shared<PythonAuthorizer>(std::move(auth));
}

ToolFilter python_tool_filter(py::object filter) {
    if (filter.is_none()) return {};
    // A str is itself iterable: "add" would otherwise pass as the names "a" and "d".
    if (py::isinstance<py::str>(filter)) throw py::type_error("tool_filter must be a list of names or a callable, not str");
    // An object both callable and iterable is called, not read as names; one that is neither
    // raises a TypeError when named_tools iterates it.
    if (!PyCallable_Check(filter.ptr())) return named_tools(filter);
    // Copies of the filter share this holder, so copying one touches no Python reference count.
    auto held = std::make_shared<HeldObject>(std::move(filter));
    return [held](const std::string& name, const std::string& description) {
        py::gil_scoped_acquire lock;
        return py::bool_(held->object(py::str(name), py::str(description))).cast<bool>();
    };
}

}  // namespace tallwick
