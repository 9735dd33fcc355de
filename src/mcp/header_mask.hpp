// Keeping the values of a server's HTTP headers (tokens, keys) out of every error text.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tallwick {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HeaderMask {
public:
    HeaderMask() = default;
    // Needs the interpreter lock: the forms Python quotes a value in are its own.
    explicit HeaderMask(const HeaderList& headers);

    // `text` with every header value, as written or as Python quotes it
    // (str or bytes repr, as in "Invalid header value b'...'"), replaced by ***.
    std::string operator()(std::string text) const;

private:
    std::vector<std::string> forms_;  // longest first, so a value inside another is masked whole
};

}  // namespace tallwick
