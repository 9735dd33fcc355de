// Context compaction over JSON messages: estimate, prompt, summary extraction, replacement.
#include "agents/compact.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

// Must come before pcre2.h: the header uses it to map unsuffixed names such as pcre2_compile to
// the 8-bit library, which matches the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tallwick {
namespace {

constexpr const char* kPromptHead =
    "The following is a conversation history of an AI assistant. Please summarize the conversation concisely while "
    "retaining key information, completed tasks, and important decisions.\n\n<conversation>\n";
constexpr const char* kPromptTail =
    "</conversation>\n\nPlease summarize the above conversation and write it inside the <result> tag. The summary "
    "will be used as future conversation context.";
constexpr const char* kToolCallPrefix = "[Tool call: ";
constexpr const char* kToolResultPrefix = "[Tool result: ";
constexpr const char* kToolResultSuffix = "...]\n";
constexpr size_t kToolResultBytes = 200;
constexpr const char* kTrimSet = " \t\n\r";

// The member, or null when it is absent (a missing content reads as null).
const Json& member_or_null(const Json& object, const char* key) {
    // Static, so the reference returned for a missing key outlives the call. Otherwise the
    // reference points into the given object and lives only as long as it does.
    static const Json null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

size_t counted_bytes(const Json& message) {
    // A null message counts as zero bytes here, while append_message throws for it.
    if (message.is_null()) return 0;
    if (!message.is_object()) {
        throw Json::type_error::create(
            305, std::string("cannot use operator[] with a string argument with ") + message.type_name(), &message);
    }
    const Json& content = member_or_null(message, "content");
    if (content.is_string()) return content.get_ref<const std::string&>().size();
    if (!content.is_array()) return 0;
    size_t bytes = 0;
    for (const Json& block : content) {
        std::string type = block.value("type", std::string());
        if (type == "text") {
            bytes += block.value("text", std::string()).size();
        } else if (type == "tool_result") {
            const Json& result = member_or_null(block, "content");
            // The full size counts, although the prompt keeps at most 200 bytes of it: a 3000-byte
            // result adds 1000 to the token estimate.
            if (result.is_string()) bytes += result.get_ref<const std::string&>().size();
        }
    }
    return bytes;
}

// At most the first 200 bytes, never ending inside a UTF-8 character.
std::string_view cut_tool_result(const std::string& text) {
    if (text.size() <= kToolResultBytes) return text;
    // text[end] is the first byte dropped. While it is a continuation byte (10xxxxxx), cutting
    // there would split a character, so the cut moves back to that character's first byte. A
    // three-byte character at 199 to 201 gives end = 199 and is left out whole.
    size_t end = kToolResultBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string_view(text).substr(0, end);
}

void append_blocks(std::string& prompt, const Json& blocks) {
    for (const Json& block : blocks) {
        std::string type = block.value("type", std::string());
        if (type == "text") {
            prompt += block.value("text", std::string());
            prompt += '\n';
        } else if (type == "tool_use") {
            prompt += kToolCallPrefix;
            prompt += block.value("name", std::string("?"));
            prompt += "]\n";
        } else if (type == "tool_result") {
            const Json& result = member_or_null(block, "content");
            // Results whose content is not a string leave no line in the prompt, just as
            // counted_bytes gives them no weight.
            if (!result.is_string()) continue;
            prompt += kToolResultPrefix;
            prompt += cut_tool_result(result.get_ref<const std::string&>());
            // The dots are added to every result, even one short enough to be kept whole.
            prompt += kToolResultSuffix;
        }
    }
    // Each block written already ends its own line, so this leaves the blank line that separates
    // messages, as the double newline does for string content.
    prompt += '\n';
}

void append_message(std::string& prompt, const Json& message) {
    if (!message.is_object()) {
        throw Json::type_error::create(306, std::string("cannot use value() with ") + message.type_name(), &message);
    }
    prompt += '[';
    prompt += message.value("role", std::string("unknown"));
    prompt += "]\n";
    // Content that is missing or neither string nor array leaves just the role line.
    const Json& content = member_or_null(message, "content");
    if (content.is_string()) {
        prompt += content.get_ref<const std::string&>();
        prompt += "\n\n";
    } else if (content.is_array()) {
        append_blocks(prompt, content);
    }
}

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled on first use and kept for the life of the process. Byte mode:
// [\s\S] takes any byte, so any response text can be searched.
const pcre2_code* summary_pattern() {
    // A local static is initialised once even when threads race here. If the lambda throws,
    // nothing is stored and the next call compiles again.
    static const std::unique_ptr<pcre2_code, CodeDeleter> pattern = [] {
        // The lazy quantifier stops at the nearest closing tag, so two result blocks in a row
        // yield the first one's text, not everything between the outermost tags.
        static const char kPattern[] = "<result>([\\s\\S]*?)</result>";
        int error_code = 0;
        PCRE2_SIZE error_offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, 0,
                                         &error_code, &error_offset, nullptr);
        if (code == nullptr) throw std::logic_error("summary pattern does not compile");
        return std::unique_ptr<pcre2_code, CodeDeleter>(code);
    }();
    return pattern.get();
}

// The captured text of the first match, or nothing.
std::optional<std::string_view> first_result_tag(const std::string& text) {
    // Without any closing tag there is no match; checking first keeps a long
    // text full of opening tags from being scanned once per tag.
    if (text.find("</result>") == std::string::npos) return std::nullopt;
    const pcre2_code* pattern = summary_pattern();
    // Match data is written during a match, so each call creates its own, while the compiled
    // pattern is shared.
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match) throw std::bad_alloc();
    int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(),
                            nullptr);
    // A match returns one more than the highest group set, here 2. Negative values cover both no
    // match and errors such as a reached match limit; parse_response then falls back to the whole
    // response.
    if (found < 2) return std::nullopt;
    PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
    // Offsets 0 and 1 span the whole match, 2 and 3 the captured group. The view points into text,
    // so it outlives the match data but not the caller's string.
    return std::string_view(text).substr(offsets[2], offsets[3] - offsets[2]);
}

}  // namespace

int32_t Compact::estimate_tokens(const std::vector<Json>& messages) {
    size_t bytes = 0;
    for (const Json& message : messages) bytes += counted_bytes(message);
    // Dividing the total once, rounding down, keeps the remainders of single messages: two
    // messages of 2 bytes give 4 / 3 = 1, not 0.
    return static_cast<int32_t>(bytes / 3);
}

bool Compact::should_compact(const std::vector<Json>& messages, int32_t threshold) {
    return estimate_tokens(messages) >= threshold;
}

std::string Compact::make_prompt(const std::vector<Json>& messages) {
    std::string prompt = kPromptHead;
    for (const Json& message : messages) append_message(prompt, message);
    prompt += kPromptTail;
    return prompt;
}

std::string Compact::parse_response(const std::string& response_text) {
    std::optional<std::string_view> inner = first_result_tag(response_text);
    if (!inner) return response_text;
    size_t begin = inner->find_first_not_of(kTrimSet);
    if (begin == std::string_view::npos) return response_text;
    size_t end = inner->find_last_not_of(kTrimSet);
    // end is the index of the last kept character, hence the + 1: two spaces, "ok" and a newline
    // give begin 2, end 3, length 2.
    return std::string(inner->substr(begin, end - begin + 1));
}

Json Compact::apply(const std::string& summary) {
    return Json::array({Json{{"role", "user"}, {"content", summary}}});
}

}  // namespace tallwick
