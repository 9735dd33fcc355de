// What an HTTP client of a protected server asks of its authorization: the header to send, and what to do when refused.
#pragma once

#include <optional>
#include <string>

#include "core/deadline.hpp"
#include "core/http_client.hpp"

namespace tallwick {

// The host's authorization for one server (an OAuth client, say). Both calls
// may take long (a sign-in, a token request) and may throw; what they throw
// never carries a credential.
class Authorizer {
public:
    virtual ~Authorizer() = default;
    // The value of the Authorization header for a request to `url`; nullopt
    // to send none (nothing is authorized yet: the server's refusal says how).
    virtual std::optional<std::string> authorization(const std::string& url) = 0;
    // The server at `url` refused a request with `status` (401 or 403) and
    // this WWW-Authenticate value ("" when it sent none). Obtains new
    // authorization when it can; returns whether to send the request again.
    virtual bool reauthorize(const std::string& url, int status, const std::string& challenge) = 0;
};

// How often one request is sent again after a refusal the authorizer answered.
inline constexpr int kAuthorizationRetries = 3;

inline bool is_authorization_refusal(const HttpFailure& failure) {
    return failure.cause == HttpFailure::Cause::Status && (failure.status == 401 || failure.status == 403);
}

// Runs `exchange` (which sends with the authorizer's current header), and
// when the server refuses it for its authorization, asks the authorizer and
// runs it again, at most kAuthorizationRetries times. Without an authorizer
// it is `exchange()` itself. The time the authorizer took (a sign-in may wait
// for the user) is added to `*authorizing` when given.
template <typename Exchange>
auto with_authorization(Authorizer* authorizer, const std::string& url, Exchange&& exchange,
                        Deadline::Clock::duration* authorizing = nullptr) -> decltype(exchange()) {
    for (int retries = 0;; ++retries) {
        try {
            return exchange();
        } catch (const HttpFailure& failure) {
            if (!authorizer || !is_authorization_refusal(failure) || retries == kAuthorizationRetries) throw;
            std::string challenge = failure.header("WWW-Authenticate").value_or("");
            auto started = Deadline::Clock::now();
            bool again = authorizer->reauthorize(url, failure.status, challenge);
            if (authorizing) *authorizing += Deadline::Clock::now() - started;
            if (!again) throw;
        }
    }
}

}  // namespace tallwick
