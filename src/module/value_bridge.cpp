// Conversions between Python objects and JSON values, written against the C API
// because every message crosses this bridge on every call.
#include "module/value_bridge.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace tallwick {
namespace {

[[noreturn]] void throw_cast_error(PyObject* obj) {
    PyErr_Clear();
    py::str type_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    throw py::cast_error("Unable to cast Python instance of type " + type_text.cast<std::string>() +
                         " to a JSON value");
}

[[noreturn]] void throw_too_deep(const char* direction) {
    PyErr_Format(PyExc_RecursionError, "maximum nesting depth (%d) exceeded while converting %s",
                 kMaxNestingDepth, direction);
    throw py::error_already_set();
}

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw_cast_error(text);  // lone surrogates
    return std::string(data, static_cast<size_t>(size));
}

// Python -> JSON, depth-first, with the chain of open containers kept so a
// container that holds itself is reported instead of recursing forever.
// convert_into and the fill functions recurse once per level, so their frames
// are kept small (leaves are converted in functions of their own, never
// inlined): the deepest value accepted fits a thread stack of 256 KiB.
class ToJson {
public:
    Json convert(PyObject* obj) {
        Json out;
        convert_into(obj, out);
        return out;
    }

private:
    enum class Container { None, Dict, List, Tuple };

    std::vector<PyObject*> open_;

    // The types messages are made of, by exact type first: one compare each.
    static Container container_of(PyObject* obj) {
        PyTypeObject* type = Py_TYPE(obj);
        if (type == &PyUnicode_Type) return Container::None;
        if (type == &PyDict_Type) return Container::Dict;
        if (type == &PyList_Type) return Container::List;
        if (obj == Py_None || PyBool_Check(obj) || PyLong_Check(obj) || PyFloat_Check(obj) || PyUnicode_Check(obj) ||
            PyBytes_Check(obj)) {
            return Container::None;
        }
        if (PyDict_Check(obj)) return Container::Dict;
        if (PyList_Check(obj)) return Container::List;
        if (PyTuple_Check(obj)) return Container::Tuple;
        return Container::None;
    }

    void convert_into(PyObject* obj, Json& out) {
        Container container = container_of(obj);
        if (container == Container::None) {
            convert_leaf(obj, out);
            return;
        }
        enter(obj);
        if (container == Container::Dict) {
            fill_object(obj, out);
        } else {
            fill_array(obj, container == Container::List, out);
        }
        open_.pop_back();
    }

    [[gnu::noinline]] void enter(PyObject* container) {
        if (open_.size() >= static_cast<size_t>(kMaxNestingDepth)) throw_too_deep("to JSON");
        for (PyObject* seen : open_) {
            if (seen == container) throw py::value_error("Circular reference detected");
        }
        open_.push_back(container);
    }

    [[gnu::noinline]] static void convert_leaf(PyObject* obj, Json& out) {
        if (PyUnicode_Check(obj)) {
            out = utf8_of(obj);
        } else if (obj == Py_None) {
            out = nullptr;
        } else if (PyBool_Check(obj)) {
            out = obj == Py_True;
        } else if (PyLong_Check(obj)) {
            out = from_int(obj);
        } else if (PyFloat_Check(obj)) {
            out = PyFloat_AsDouble(obj);
        } else if (PyBytes_Check(obj)) {
            out = std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
        } else {
            out = from_str_of(obj);
        }
    }

    [[gnu::noinline]] static void become(Json& out, Json::value_t type) { out = Json(type); }

    [[gnu::noinline]] void fill_object(PyObject* dict, Json& out) {
        become(out, Json::value_t::object);
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            // Hold both: converting the value may run str() on user objects.
            py::object key_ref = py::reinterpret_borrow<py::object>(key);
            py::object value_ref = py::reinterpret_borrow<py::object>(value);
            Json converted;
            convert_into(value, converted);
            add_member(out, key, converted);
        }
    }

    [[gnu::noinline]] static void add_member(Json& object, PyObject* key, Json& value) {
        object.get_ref<Json::object_t&>().insert_or_assign(key_of(key), std::move(value));
    }

    [[gnu::noinline]] static Json& new_slot(Json::array_t& items) { return items.emplace_back(); }

    // A list's size is re-read each time: str() of an item may change the list.
    [[gnu::noinline]] void fill_array(PyObject* sequence, bool is_list, Json& out) {
        become(out, Json::value_t::array);
        auto& items = out.get_ref<Json::array_t&>();
        items.reserve(static_cast<size_t>(Py_SIZE(sequence)));
        for (Py_ssize_t i = 0; i < Py_SIZE(sequence); ++i) {
            PyObject* item = is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i);
            py::object item_ref = py::reinterpret_borrow<py::object>(item);
            convert_into(item, new_slot(items));
        }
    }

    static Json from_int(PyObject* obj) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return Json(static_cast<int64_t>(value));
        PyErr_Clear();
        // One more try through the object's own integer conversion.
        PyObject* index = PyNumber_Index(obj);
        if (index != nullptr) {
            value = PyLong_AsLongLongAndOverflow(index, &overflow);
            Py_DECREF(index);
            if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return Json(static_cast<int64_t>(value));
        }
        throw_cast_error(obj);
    }

    static std::string key_of(PyObject* key) {
        if (PyUnicode_Check(key)) return utf8_of(key);
        if (PyBytes_Check(key)) return utf8_key(PyBytes_AS_STRING(key), PyBytes_GET_SIZE(key));
        if (PyByteArray_Check(key)) return utf8_key(PyByteArray_AS_STRING(key), PyByteArray_GET_SIZE(key));
        throw_cast_error(key);
    }

    // Keys come back to Python as str, so bytes that are not UTF-8 could be
    // stored but never read again: they are refused on the way in.
    static std::string utf8_key(const char* data, Py_ssize_t size) {
        PyObject* decoded = PyUnicode_DecodeUTF8(data, size, nullptr);
        if (decoded == nullptr) {
            PyErr_Clear();
            constexpr Py_ssize_t kShownBytes = 40;
            std::string shown = py::repr(py::bytes(data, static_cast<size_t>(std::min(size, kShownBytes))));
            throw py::cast_error("Unable to use a dict key that is not valid UTF-8 as a JSON object key: " + shown +
                                 (size > kShownBytes ? "..." : ""));
        }
        Py_DECREF(decoded);
        return std::string(data, static_cast<size_t>(size));
    }

    static Json from_str_of(PyObject* obj) {
        PyObject* text = PyObject_Str(obj);
        if (text == nullptr) throw py::error_already_set();
        py::object owned = py::reinterpret_steal<py::object>(text);
        return Json(utf8_of(text));
    }
};

PyObject* new_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) {
        PyErr_Clear();
        text = PyUnicode_FromStringAndSize("", 0);
        if (text == nullptr) throw py::error_already_set();
    }
    return text;
}

PyObject* checked(PyObject* obj) {
    if (obj == nullptr) throw py::error_already_set();
    return obj;
}

// Object keys ("role", "content", "type", ...) and the words that name
// kinds ("assistant", "tool_use", "text") come from a small vocabulary and
// recur in every message: each one becomes a Python string once, kept for
// the life of the process with its hash already computed, so reading a
// conversation back makes few new strings. Only touched with the
// interpreter lock held (and its own lock where there is none); bounded, so
// odd keys cannot grow it for ever.
class SharedStrings {
public:
    // A new reference to the text as a Python string; raises for bytes that
    // are not UTF-8.
    PyObject* get(const std::string& key) {
#ifdef Py_GIL_DISABLED
        std::lock_guard<std::mutex> hold(mutex_);
#endif
        if (auto known = strings_.find(key); known != strings_.end()) {
            Py_INCREF(known->second);
            return known->second;
        }
        PyObject* made = checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        if (key.size() <= kLongestKept && strings_.size() < kMostKept) {
            Py_INCREF(made);
            strings_.emplace(key, made);
        }
        return made;
    }

private:
    static constexpr size_t kLongestKept = 32;
    static constexpr size_t kMostKept = 4096;
    std::unordered_map<std::string, PyObject*> strings_;
#ifdef Py_GIL_DISABLED
    std::mutex mutex_;
#endif
};

// Never destroyed: its strings must not be released after the interpreter is gone.
SharedStrings& shared_strings() {
    static SharedStrings* strings = new SharedStrings();
    return *strings;
}

// Short lower-case words with underscores: the names of roles and block
// kinds, never ids, paths or prose.
bool is_kind_word(const std::string& text) {
    if (text.empty() || text.size() > 16) return false;
    for (char c : text) {
        if ((c < 'a' || c > 'z') && c != '_') return false;
    }
    return true;
}

// JSON -> Python; returns a new reference. `depth` counts the containers
// around `value`: one level more than py_to_json accepts, so whatever it
// accepted can still be read back inside the message that wraps it.
PyObject* to_py(const Json& value, int depth) {
    if (depth > kMaxNestingDepth && value.is_structured()) throw_too_deep("from JSON");
    switch (value.type()) {
        case Json::value_t::null: Py_RETURN_NONE;
        case Json::value_t::boolean:
            if (value.get<bool>()) Py_RETURN_TRUE;
            Py_RETURN_FALSE;
        case Json::value_t::number_integer: return checked(PyLong_FromLongLong(value.get<int64_t>()));
        case Json::value_t::number_unsigned: return checked(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
        case Json::value_t::number_float: return checked(PyFloat_FromDouble(value.get<double>()));
        case Json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            return is_kind_word(text) ? shared_strings().get(text) : new_text(text);
        }
        case Json::value_t::array: {
            const auto& items = value.get_ref<const Json::array_t&>();
            py::object list = py::reinterpret_steal<py::object>(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
            for (size_t i = 0; i < items.size(); ++i) {
                PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), to_py(items[i], depth + 1));
            }
            return list.release().ptr();
        }
        case Json::value_t::object: {
            py::object dict = py::reinterpret_steal<py::object>(checked(PyDict_New()));
            for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
                py::object py_key = py::reinterpret_steal<py::object>(shared_strings().get(key));
                py::object py_item = py::reinterpret_steal<py::object>(to_py(item, depth + 1));
                if (PyDict_SetItem(dict.ptr(), py_key.ptr(), py_item.ptr()) != 0) throw py::error_already_set();
            }
            return dict.release().ptr();
        }
        default: Py_RETURN_NONE;  // binary and discarded values are never produced
    }
}

}  // namespace

Json py_to_json(py::handle obj) { return ToJson().convert(obj.ptr()); }

py::object json_to_py(const Json& value) { return py::reinterpret_steal<py::object>(to_py(value, 0)); }

}  // namespace tallwick
