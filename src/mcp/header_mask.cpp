// Header values masked in error texts, in every form an error may quote them.
#include "mcp/header_mask.hpp"

#include <algorithm>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tallwick {
namespace {

constexpr const char* kMasked = "***";
constexpr size_t kMaskedLength = 3;

// repr() without its quotes: str -> 'x', bytes -> b'x'.
std::string quoted_inside(py::handle value, size_t prefix_length) {
    std::string quoted = py::repr(value).cast<std::string>();
    if (quoted.size() < prefix_length + 1) return "";
    return quoted.substr(prefix_length, quoted.size() - prefix_length - 1);
}

void add_encoded_form(std::vector<std::string>& forms, const py::str& value, const char* encoding) {
    try {
        forms.push_back(quoted_inside(value.attr("encode")(encoding), 2));
    } catch (py::error_already_set&) {
        // Not representable in this encoding, so never quoted in it either.
    }
}

}  // namespace

HeaderMask::HeaderMask(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (value.empty()) continue;
        py::str text(value);
        forms_.push_back(value);
        forms_.push_back(quoted_inside(text, 1));
        add_encoded_form(forms_, text, "latin-1");
        add_encoded_form(forms_, text, "utf-8");
    }
    std::erase_if(forms_, [](const std::string& form) { return form.empty(); });
    std::sort(forms_.begin(), forms_.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string HeaderMask::operator()(std::string text) const {
    for (const std::string& form : forms_) {
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + kMaskedLength)) {
            text.replace(at, form.size(), kMasked);
        }
    }
    return text;
}

}  // namespace tallwick
