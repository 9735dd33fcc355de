// HTML's character references as the host's html module resolves them: the named ones and the invalid numeric ones.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tallwick {

// The longest name that is a reference without its closing semicolon ("frac34").
extern const size_t kLongestNameWithoutSemicolon;

// The text of the reference named `name` (with its semicolon where the name
// has one: "amp;", or "amp" without); nullopt when no reference has that name.
std::optional<std::string_view> named_reference(std::string_view name);

// What a numeric reference to `code_point` stands for when HTML replaces it
// (&#128; is the euro sign, &#0; U+FFFD); nullopt when it stands for itself.
std::optional<std::string_view> invalid_numeric_replacement(char32_t code_point);

// Whether a numeric reference to `code_point` stands for nothing (controls and noncharacters).
bool is_dropped_code_point(char32_t code_point);

}  // namespace tallwick
