// Header values and scheme tokens masked in texts, in every form an error may quote them.
#include "mcp/header_mask.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/deadline.hpp"
#include "core/host.hpp"

namespace tallwick {
namespace {

constexpr const char* kMasked = "***";
constexpr size_t kMaskedLength = 3;
constexpr size_t kShortestEncoded = 8;
// The schemes whose credential follows them as one token (token68).
constexpr std::array<std::string_view, 2> kSchemeWords{"bearer", "basic"};

bool is_word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_token68_byte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
           c == '/';
}

// Whether `word` stands at `at` in `text` on its own (in any case) followed by blanks.
bool scheme_word_at(const std::string& text, size_t at, std::string_view word) {
    if (at > 0 && is_word_byte(text[at - 1])) return false;
    if (text.size() - at <= word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    char after = text[at + word.size()];
    return after == ' ' || after == '\t';
}

// The length of the token68 starting at `at`: its characters, then any "=" padding.
size_t token_length(const std::string& text, size_t at) {
    size_t end = at;
    while (end < text.size() && is_token68_byte(text[end])) ++end;
    if (end == at) return 0;
    while (end < text.size() && text[end] == '=') ++end;
    return end - at;
}

std::string without_scheme_tokens(std::string text) {
    for (size_t at = 0; at < text.size(); ++at) {
        for (std::string_view word : kSchemeWords) {
            if (!scheme_word_at(text, at, word)) continue;
            size_t token = at + word.size();
            while (token < text.size() && (text[token] == ' ' || text[token] == '\t')) ++token;
            size_t length = token_length(text, token);
            if (length > 0) text.replace(token, length, kMasked);
            at = token;
            break;
        }
    }
    return text;
}

// The credential of a header value written "<scheme> <token>", which a server may echo without its scheme word.
std::string scheme_token(const std::string& value) {
    for (std::string_view word : kSchemeWords) {
        if (!scheme_word_at(value, 0, word)) continue;
        size_t token = word.size();
        while (token < value.size() && (value[token] == ' ' || value[token] == '\t')) ++token;
        // All the rest: a header given by the application need not keep to token68.
        size_t end = value.find_last_not_of(" \t");
        return end == std::string::npos || end < token ? std::string() : value.substr(token, end + 1 - token);
    }
    return {};
}

// `value` and the forms a text may hold it in: quoted by a failure, URL-encoded, base64.
void add_value_forms(std::vector<std::string>& forms, const std::string& value) {
    if (value.empty()) return;
    forms.push_back(value);
    for (std::string& form : quoted_forms(value)) forms.push_back(std::move(form));
    // The encodings of a short value are shorter still, and would mask ordinary words.
    if (value.size() < kShortestEncoded) return;
    for (std::string& form : encoded_forms(value)) forms.push_back(std::move(form));
}

// Every form of a header value a text may hold it in, its bare token included, added to `forms`.
void add_forms(std::vector<std::string>& forms, const std::string& value) {
    add_value_forms(forms, value);
    add_value_forms(forms, scheme_token(value));
}

void sort_longest_first(std::vector<std::string>& forms) {
    std::erase_if(forms, [](const std::string& form) { return form.empty(); });
    std::sort(forms.begin(), forms.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
}

std::string without_forms(std::string text, const std::vector<std::string>& forms) {
    for (const std::string& form : forms) {
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + kMaskedLength)) {
            text.replace(at, form.size(), kMasked);
        }
    }
    return text;
}

}  // namespace

void LearntCredentials::add(const std::string& value) {
    {
        std::lock_guard lock(mutex_);
        if (value.empty() || std::find(forms_.begin(), forms_.end(), value) != forms_.end()) return;
    }
    std::vector<std::string> forms;
    add_forms(forms, value);  // asks the host, so not under the lock
    std::lock_guard lock(mutex_);
    forms_.insert(forms_.end(), forms.begin(), forms.end());
    sort_longest_first(forms_);
}

std::vector<std::string> LearntCredentials::forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
}

HeaderMask::HeaderMask(const HeaderList& headers, std::shared_ptr<LearntCredentials> learnt)
    : learnt_(std::move(learnt)) {
    for (const auto& [name, value] : headers) add_forms(forms_, value);
    sort_longest_first(forms_);
}

std::string HeaderMask::operator()(std::string text) const {
    text = without_forms(std::move(text), forms_);
    if (learnt_) text = without_forms(std::move(text), learnt_->forms());
    return without_scheme_tokens(std::move(text));
}

void HeaderMask::rethrow(std::exception_ptr failure) const {
    try {
        std::rethrow_exception(failure);
    } catch (const DeadlinePassed&) {
        throw;
    } catch (const Cancelled&) {
        throw;
    } catch (...) {
        FailureDescription description = describe_failure(failure);
        if (description.must_propagate || description.unknown) throw;
        std::string masked = (*this)(description.text);
        if (masked == description.text) throw;
        throw std::runtime_error(masked);
    }
}

}  // namespace tallwick
