// Header values masked in error texts, in every form an error may quote them.
#include "mcp/header_mask.hpp"

#include <algorithm>

#include "core/host.hpp"

namespace tallwick {
namespace {

constexpr const char* kMasked = "***";
constexpr size_t kMaskedLength = 3;

}  // namespace

HeaderMask::HeaderMask(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        if (value.empty()) continue;
        forms_.push_back(value);
        for (std::string& form : quoted_forms(value)) forms_.push_back(std::move(form));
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
