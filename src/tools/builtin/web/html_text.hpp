// An HTML page as plain text, in time linear in its size: the text WebFetch gives the model.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tallwick {

// `page` (UTF-8) as text, as these steps over Python's str give it, in order:
// 1. every `<script` or `<style` (in any case) up to the first `</script>` or
//    `</style>` after it becomes a space (one without such an end stays);
// 2. every tag, `<` and at least one character up to the next `>`, a space;
// 3. character references resolved as html.unescape resolves them;
// 4. each run of white space (str.isspace) one space, the ends trimmed.
// `check` is called every so often (for a cancel or Ctrl-C) and may throw.
// One difference, on purpose: a decimal reference of more than 4300 digits,
// which Python refuses to read, is a reference past Unicode (U+FFFD).
std::string html_to_text(std::string_view page, const std::function<void()>& check);

}  // namespace tallwick
