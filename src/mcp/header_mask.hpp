// Keeping credentials (the values of a server's HTTP headers, tokens after an auth scheme) out of the texts made from its answers.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "core/http_client.hpp"

namespace tallwick {

using HeaderList = HttpHeaders;

class HeaderMask {
public:
    // Masks only the tokens after an auth scheme word.
    HeaderMask() = default;
    explicit HeaderMask(const HeaderList& headers);

    // `text` with every header value, as written or as the host's failures
    // quote it (see quoted_forms), replaced by ***, and so is the token after
    // every "Bearer " and "Basic " (in any case): a server may echo a
    // credential it was given in another form, or one of its own.
    std::string operator()(std::string text) const;

    // Rethrows `failure` with its text masked. A failure the mask leaves alone,
    // a lapsed time limit, a cancel, Ctrl-C and sys.exit() are rethrown as they are.
    [[noreturn]] void rethrow(std::exception_ptr failure) const;

private:
    std::vector<std::string> forms_;  // longest first, so a value inside another is masked whole
};

}  // namespace tallwick
