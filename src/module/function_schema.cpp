// Input schemas of Python callables, derived from their signatures and annotations.
#include "module/function_schema.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tallwick {
namespace {

// JSON type names for the outermost type of an annotation.
const char* json_type_of_name(const std::string& name) {
    // Keys are bare names matched exactly, so json_type_of_text strips module prefixes and
    // brackets first: "typing.List[int]" arrives as "List". A name not in the table, such as
    // "bytes" or a user's own class, ends as "string".
    static const std::pair<const char*, const char*> kNames[] = {
        {"int", "integer"},          {"float", "number"},        {"bool", "boolean"},
        {"str", "string"},           {"list", "array"},          {"List", "array"},
        {"tuple", "array"},          {"Tuple", "array"},         {"set", "array"},
        {"Set", "array"},            {"frozenset", "array"},     {"FrozenSet", "array"},
        {"Sequence", "array"},       {"MutableSequence", "array"}, {"AbstractSet", "array"},
        {"MutableSet", "array"},     {"dict", "object"},         {"Dict", "object"},
        {"Mapping", "object"},       {"MutableMapping", "object"}, {"OrderedDict", "object"},
        {"defaultdict", "object"},   {"DefaultDict", "object"},  {"Counter", "object"},
        {"ChainMap", "object"},      {"TypedDict", "object"},
    };
    for (const auto& [python_name, json_name] : kNames) {
        if (name == python_name) return json_name;
    }
    return "string";
}

std::string trim(const std::string& text) {
    // Text of nothing but blanks has no first character to keep and gives "".
    size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\n");
    return text.substr(begin, end - begin + 1);
}

// Splits "A, B" or "A | B" at top level (outside brackets).
std::vector<std::string> split_top_level(const std::string& text, char separator) {
    std::vector<std::string> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both bracket kinds share one depth counter. In "dict[str, int], None" the first comma
        // sits at depth 1 and stays, the second at depth 0 splits, giving "dict[str, int]" and
        // "None".
        if (c == '[' || c == '(') ++depth;
        else if (c == ']' || c == ')') --depth;
        else if (c == separator && depth == 0) {
            parts.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last piece is added even when empty, so the result has at least one element; the front()
    // call for Annotated depends on that.
    parts.push_back(trim(text.substr(start)));
    return parts;
}

bool is_none_name(const std::string& name) { return name == "None" || name == "NoneType" || name == "type(None)"; }

// Postponed annotations ("list[int]", "Optional[float]", "x.Point | None")
// judged by whole identifiers, never by substrings.
const char* json_type_of_text(std::string text) {
    text = trim(text);
    // An annotation that is itself quoted, such as "'int'", loses one layer of quotes and is
    // judged afresh.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
        return json_type_of_text(text.substr(1, text.size() - 2));
    }
    std::vector<std::string> alternatives = split_top_level(text, '|');
    alternatives.erase(std::remove_if(alternatives.begin(), alternatives.end(), is_none_name), alternatives.end());
    // "int | None" leaves only "int" and goes on. "int | str" leaves two and "None" leaves none,
    // and neither has a single type to announce.
    if (alternatives.size() != 1) return "string";
    text = alternatives.front();
    size_t bracket = text.find('[');
    std::string head = trim(text.substr(0, bracket));
    std::string inner;
    // For "Optional[list[int]]" the bracket is at 8 and the size is 19, so 9 characters from
    // position 9 give "list[int]". Without brackets inner stays empty, and a bare "Optional" then
    // ends as "string".
    if (bracket != std::string::npos && text.back() == ']') inner = text.substr(bracket + 1, text.size() - bracket - 2);
    size_t dot = head.rfind('.');
    // Only the last part of a dotted name counts: "typing.Optional" becomes "Optional", and
    // "x.Point" becomes "Point", which the table does not know.
    if (dot != std::string::npos) head = head.substr(dot + 1);
    if (head == "Optional") return json_type_of_text(inner);
    if (head == "Union") {
        std::vector<std::string> members = split_top_level(inner, ',');
        // Same rule as for "|": "Union[int, None]" is "integer", "Union[int, str]" is "string".
        members.erase(std::remove_if(members.begin(), members.end(), is_none_name), members.end());
        return members.size() == 1 ? json_type_of_text(members.front()) : "string";
    }
    // The first member is the type and the rest is metadata, so "Annotated[int, 'count']" is
    // judged as "int".
    if (head == "Annotated") return json_type_of_text(split_top_level(inner, ',').front());
    return json_type_of_name(head);
}

// issubclass() that never leaves a Python error behind (a metaclass may raise).
bool is_subclass_of(PyObject* cls, PyObject* base) {
    int answer = PyObject_IsSubclass(cls, base);
    if (answer < 0) PyErr_Clear();
    return answer == 1;
}

// A class: the built-in scalar types and their subclasses, containers, mappings.
// str is itself a Sequence, so the abstract sequence and set types count only
// when named exactly.
const char* json_type_of_class(PyObject* cls) {
    auto builtin = [](PyTypeObject& type) { return reinterpret_cast<PyObject*>(&type); };
    // Must come before the int test: bool is a subclass of int and would otherwise be announced as
    // "integer".
    if (is_subclass_of(cls, builtin(PyBool_Type))) return "boolean";
    if (is_subclass_of(cls, builtin(PyLong_Type))) return "integer";
    if (is_subclass_of(cls, builtin(PyFloat_Type))) return "number";
    if (is_subclass_of(cls, builtin(PyUnicode_Type))) return "string";
    // Subclasses count here, so a named tuple class is an "array".
    for (PyTypeObject* type : {&PyList_Type, &PyTuple_Type, &PySet_Type, &PyFrozenSet_Type}) {
        if (is_subclass_of(cls, builtin(*type))) return "array";
    }
    py::module_ abc = py::module_::import("collections.abc");
    // dict is registered with this abstract class, so the one test covers dict, its subclasses and
    // other mappings.
    if (is_subclass_of(cls, abc.attr("Mapping").ptr())) return "object";
    for (const char* name : {"Sequence", "MutableSequence", "Set", "MutableSet"}) {
        if (abc.attr(name).ptr() == cls) return "array";
    }
    return "string";
}

// Annotations that are real objects: classes, generic aliases, unions.
const char* json_type_of_annotation(py::handle annotation, py::module_& typing) {
    // inspect.signature leaves postponed annotations as text unless told to evaluate them, so a
    // str here is source text to parse.
    if (PyUnicode_Check(annotation.ptr())) return json_type_of_text(annotation.cast<std::string>());
    py::object origin = typing.attr("get_origin")(annotation);
    if (!origin.is_none()) {
        py::module_ types = py::module_::import("types");
        // The typing module's Union and the "|" operator can report different origins, so both are
        // accepted.
        if (origin.is(typing.attr("Union")) || origin.is(types.attr("UnionType"))) {
            py::list kept;
            for (py::handle arg : typing.attr("get_args")(annotation)) {
                // get_args reports the None of Optional[int] as its type, NoneType, so both forms
                // are dropped.
                if (!arg.is(py::none()) && !arg.is(py::type::of(py::none()))) kept.append(arg);
            }
            return kept.size() == 1 ? json_type_of_annotation(kept[0], typing) : "string";
        }
        if (origin.is(typing.attr("Annotated"))) {
            return json_type_of_annotation(typing.attr("get_args")(annotation)[0], typing);
        }
        // A generic alias is judged by its origin alone: list[int] becomes list and then "array",
        // and the item type is not announced. An origin that is no class, such as Literal, ends as
        // "string".
        return json_type_of_annotation(origin, typing);
    }
    return PyType_Check(annotation.ptr()) ? json_type_of_class(annotation.ptr()) : "string";
}

}  // namespace

Json derive_input_schema(py::handle func) {
    py::module_ inspect = py::module_::import("inspect");
    py::module_ typing = py::module_::import("typing");
    // Outside the try below, so a callable whose signature cannot be read makes the whole
    // derivation fail, while a bad annotation costs only its own type.
    py::dict parameters = py::dict(inspect.attr("signature")(func).attr("parameters"));
    Json properties = Json::object();
    Json required = Json::array();
    for (auto [param_name, param] : parameters) {
        py::object empty = inspect.attr("Parameter").attr("empty");
        const char* type = "string";
        py::object annotation = param.attr("annotation");
        if (!annotation.is(empty)) {
            try {
                type = json_type_of_annotation(annotation, typing);
            } catch (const std::exception&) {
                type = "string";  // an annotation that cannot be judged is announced as text
            }
        }
        std::string key = param_name.cast<std::string>();
        properties[key] = Json{{"type", type}};
        // Compared with inspect's marker and not with None, because None is a real default: for
        // f(a, b=None) only "a" is required.
        if (py::object(param.attr("default")).is(empty)) required.push_back(key);
    }
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

}  // namespace tallwick
