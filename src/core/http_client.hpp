// HTTP as the native code asks its host for it: a request, an answer's status, headers and body, a time limit and a cancel.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/cancellation.hpp"
#include "core/deadline.hpp"

namespace tallwick {

// The time-out of every web request the tools make: it bounds each wait on the connection.
inline constexpr double kHttpTimeoutSeconds = 30.0;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Where a redirect may lead. A redirect re-sends the request's headers, so a
// request carrying credentials is kept to the origin (scheme, host and port)
// it was sent to; one elsewhere fails with Cause::RedirectRefused and nothing
// is sent there.
enum class Redirects { Follow, SameOrigin };

struct HttpRequest {
    std::string url;
    // Sent in this order; of two with the same name, the later one is sent.
    HttpHeaders headers;
    // Sent as it is; a body makes the request a POST unless `method` names another.
    std::optional<std::string> body;
    // Empty for the default: GET, or POST with a body.
    std::string method;
    // Within the origin, a 307 or 308 redirect repeats the method and body as
    // well (any method); 301 to 303 make a GET, as everywhere.
    Redirects redirects = Redirects::Follow;
    // Connect only to public addresses: a name is resolved once and each of its
    // addresses checked before one is connected to, on every redirect as well;
    // loopback, private, link-local, shared, multicast and unspecified addresses
    // (IPv4-mapped forms included) fail the request. An opener the application
    // installed is then not used. Not combined with Redirects::SameOrigin.
    bool public_addresses_only = false;
};

// A failed exchange that did not end the step: a refused request, an answer
// with a failing status, a lost connection. Its text is the host's own words.
struct HttpFailure : std::runtime_error {
    enum class Cause {
        Other,
        Status,          // the server answered with `status`
        WaitTimedOut,    // an answer (or the next part of one) took longer than the time-out
        ConnectTimedOut,  // reaching the server took longer than the time-out
        RedirectRefused   // a redirect led out of the origin; the text names where
    };
    HttpFailure(const std::string& text, Cause failure_cause, int answer_status = 0, HttpHeaders answer_headers = {})
        : std::runtime_error(text), cause(failure_cause), status(answer_status), headers(std::move(answer_headers)) {}
    bool timed_out() const { return cause == Cause::WaitTimedOut || cause == Cause::ConnectTimedOut; }
    // The value of the first header of the failing answer named `name` (in any case).
    std::optional<std::string> header(const std::string& name) const;

    Cause cause;
    int status;           // 0 unless the cause is Status
    HttpHeaders headers;  // the failing answer's headers, when the cause is Status
};

// An answer whose headers are in; its body is read as it comes. Failures of
// reading throw HttpFailure; Ctrl-C and sys.exit() pass as they are.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;
    // The value of the first header named `name` (in any case); nullopt when there is none.
    virtual std::optional<std::string> header(const std::string& name) = 0;
    // The rest of the body.
    virtual std::string read_all() = 0;
    // The next at most `max_bytes` bytes of the body (fewer when fewer have
    // come); "" at the end of the body.
    virtual std::string read(size_t max_bytes) = 0;
    // The next line of the body with its ending, or its first `max_bytes`
    // bytes when it is longer (the rest comes with the next reads); "" at the end of the body.
    virtual std::string read_line(size_t max_bytes) = 0;
    // From now on a read waits as long as the server takes: the caller keeps
    // its own time limit and stops the stream itself. Never throws.
    virtual void wait_without_time_out() noexcept = 0;
    // The socket's descriptor, which another thread may shut down to end a read
    // blocked on it; -1 when the answer has none of its own.
    virtual int descriptor() = 0;
    virtual void close() = 0;
};

// A body read to its end or to a limit, with the answer's headers.
struct HttpAnswer {
    std::string body;
    HttpHeaders headers;
    // The body went on past the limit: `body` is its beginning.
    bool cut = false;

    // The value of the first header named `name` (in any case); nullopt when there is none.
    std::optional<std::string> header(const std::string& name) const;
};

// Every method throws HttpFailure when the exchange fails, and lets Ctrl-C and
// sys.exit() pass as they are. `timeout` bounds each wait on the connection
// (connecting, each read); nullopt waits as long as the server takes.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends the request and returns the answer once its headers are in; the
    // caller waits on its own thread for as long as that takes.
    virtual std::unique_ptr<HttpResponse> open(const HttpRequest& request, std::optional<double> timeout) = 0;
    // The same, but the exchange runs on a thread of its own and the caller
    // waits in short slices: at `deadline` it stops waiting with DeadlinePassed,
    // when `cancellation` is requested with Cancelled, and with what a signal
    // handler raises. The exchange then ends by itself and an answer that still
    // comes is closed.
    virtual std::unique_ptr<HttpResponse> open_abandonably(const HttpRequest& request, std::optional<double> timeout,
                                                           const Deadline& deadline,
                                                           const Cancellation* cancellation) = 0;
    // open_abandonably that also reads the body on the exchange's thread, as
    // it comes and at most `max_body_bytes` of it: the rest is never read.
    virtual HttpAnswer fetch(const HttpRequest& request, std::optional<double> timeout, const Deadline& deadline,
                             const Cancellation* cancellation, size_t max_body_bytes) = 0;
};

}  // namespace tallwick
