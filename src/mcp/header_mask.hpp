// Keeping the values of a server's HTTP headers (tokens, keys) out of every error text.
#pragma once

#include <string>
#include <vector>

#include "core/http_client.hpp"

namespace tallwick {

using HeaderList = HttpHeaders;

class HeaderMask {
public:
    HeaderMask() = default;
    explicit HeaderMask(const HeaderList& headers);

    // `text` with every header value, as written or as the host's failures
    // quote it (see quoted_forms), replaced by ***.
    std::string operator()(std::string text) const;

private:
    std::vector<std::string> forms_;  // longest first, so a value inside another is masked whole
};

}  // namespace tallwick
