// Keeping credentials (the values of a server's HTTP headers, tokens after an auth scheme) out of the texts made from its answers.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/http_client.hpp"

namespace tallwick {

using HeaderList = HttpHeaders;

// Credentials that come to be sent while a server is used (the tokens an
// authorizer hands out), shared by every mask of that server.
class LearntCredentials {
public:
    // Remembers `value` (and the forms a failure may quote it in).
    void add(const std::string& value);
    std::vector<std::string> forms() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> forms_;
};

class HeaderMask {
public:
    // Masks only the tokens after an auth scheme word.
    HeaderMask() = default;
    // `learnt`, when given, adds the credentials learnt later.
    explicit HeaderMask(const HeaderList& headers, std::shared_ptr<LearntCredentials> learnt = nullptr);

    // `text` with every header value, as written, as the host's failures
    // quote it (see quoted_forms) or URL-encoded or base64 (encoded_forms),
    // and the token of a "<scheme> <token>" value on its own, replaced by ***,
    // and so is the token after every "Bearer " and "Basic " (in any case): a
    // server may echo a credential it was given in another form, or one of its own.
    std::string operator()(std::string text) const;

    // Rethrows `failure` with its text masked. A failure the mask leaves alone,
    // a lapsed time limit, a cancel, Ctrl-C and sys.exit() are rethrown as they are.
    [[noreturn]] void rethrow(std::exception_ptr failure) const;

private:
    std::vector<std::string> forms_;  // longest first, so a value inside another is masked whole
    std::shared_ptr<LearntCredentials> learnt_;
};

}  // namespace tallwick
