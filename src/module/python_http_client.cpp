// HttpClient over urllib.request: requests, answers and failures translated, waits abandonable on daemon threads.
#include "module/python_http_client.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/host.hpp"
#include "module/abandonable_call.hpp"
#include "module/package_services.hpp"
#include "module/python_errors.hpp"
#include "module/python_http_redirects.hpp"
#include "module/url_open.hpp"

namespace py = pybind11;

namespace tallwick {
namespace {

HttpFailure::Cause cause_of(py::error_already_set& error) {
    py::module_ url_errors = py::module_::import("urllib.error");
    if (error.matches(url_errors.attr("HTTPError"))) return HttpFailure::Cause::Status;
    // A socket time-out comes as it is while an answer is awaited, and wrapped
    // in a URLError while the connection is made.
    if (error.matches(PyExc_TimeoutError)) return HttpFailure::Cause::WaitTimedOut;
    if (error.matches(url_errors.attr("URLError")) &&
        py::isinstance(error.value().attr("reason"), py::handle(PyExc_TimeoutError))) {
        return HttpFailure::Cause::ConnectTimedOut;
    }
    return HttpFailure::Cause::Other;
}

HttpHeaders header_list(py::handle headers) {
    HttpHeaders list;
    for (py::handle item : headers.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        list.emplace_back(py::str(pair[0]).cast<std::string>(), py::str(pair[1]).cast<std::string>());
    }
    return list;
}

// The exception's own line: the interpreter's traceback after it names the
// host's files, which a failure shown to a model has no use for.
std::string without_traceback(std::string text) {
    size_t traceback = text.find("\n\nAt:\n");
    if (traceback != std::string::npos) text.resize(traceback);
    return text;
}

// A request as urllib takes it, with the opener its redirect policy needs.
struct PreparedRequest {
    py::object request;  // a URL or a urllib Request
    py::object opener;   // None: urlopen, and with it any opener the application installed
    std::shared_ptr<RedirectRefusal> refusal;
    bool public_only = false;  // through the package's opener that reaches only public addresses
};

// Runs `body`, turning the Python failures of an exchange into HttpFailure
// with the exception's text; Ctrl-C and sys.exit() are left as they are.
template <typename Body>
auto as_http_failures(Body&& body, const PreparedRequest* prepared = nullptr) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        if (is_interrupt(error)) throw;
        if (std::optional<std::string> refusal = web_refusal_text(error)) {
            throw HttpFailure(*refusal, HttpFailure::Cause::Other);
        }
        if (prepared && prepared->refusal && prepared->refusal->origin) {
            throw HttpFailure("Redirected to another origin: " + *prepared->refusal->origin,
                              HttpFailure::Cause::RedirectRefused);
        }
        HttpFailure::Cause cause = cause_of(error);
        if (cause != HttpFailure::Cause::Status) throw HttpFailure(without_traceback(error.what()), cause);
        // The headers of a refusal say how to be let in (WWW-Authenticate).
        py::object headers = error.value().attr("headers");
        throw HttpFailure(without_traceback(error.what()), cause, error.value().attr("code").cast<int>(),
                          headers.is_none() ? HttpHeaders{} : header_list(headers));
    }
}

// A plain GET is handed over as its URL, so that urlopen builds the request on
// the exchange's own thread and a malformed URL fails there like any other
// failure of the exchange.
py::object python_request(const HttpRequest& request) {
    if (request.headers.empty() && !request.body && request.method.empty()) return py::str(request.url);
    py::dict headers;
    for (const auto& [name, value] : request.headers) headers[py::str(name)] = py::str(value);
    py::object body = request.body ? py::object(py::bytes(*request.body)) : py::object(py::none());
    return url_request(request.url, headers, body, request.method.empty() ? nullptr : request.method.c_str());
}

PreparedRequest prepare(const HttpRequest& request) {
    PreparedRequest prepared{python_request(request), py::none(), nullptr, request.public_addresses_only};
    if (request.redirects == Redirects::SameOrigin) {
        prepared.refusal = std::make_shared<RedirectRefusal>();
        prepared.opener = same_origin_opener(prepared.refusal);
    }
    return prepared;
}

py::object open_prepared(const py::object& request, const py::object& opener, bool public_only,
                         std::optional<double> timeout) {
    if (public_only) return open_public_url(request, timeout);
    if (opener.is_none()) return open_url(request, timeout);
    py::object seconds = timeout ? py::object(py::float_(*timeout)) : py::object(py::none());
    return opener.attr("open")(request, py::none(), seconds);
}

// Each read asks for at most this much, so a large limit never reserves its size up front.
constexpr size_t kBodyPieceBytes = size_t{1} << 20;

// The body as it comes, stopped once it has gone past `max_bytes`: (at most
// `max_bytes` of it, whether there was more).
std::pair<std::string, bool> body_up_to(const py::object& response, size_t max_bytes) {
    std::string body;
    while (body.size() <= max_bytes) {
        size_t wanted = std::min(kBodyPieceBytes, max_bytes - body.size() + 1);
        py::bytes piece = response.attr("read")(wanted);
        std::string_view bytes = piece;
        if (bytes.empty()) return {std::move(body), false};
        body.append(bytes);
    }
    body.resize(max_bytes);
    return {std::move(body), true};
}

class PythonHttpResponse final : public HttpResponse {
public:
    explicit PythonHttpResponse(py::object response) : response_(std::move(response)) {}

    ~PythonHttpResponse() override {
        if (host_is_ending()) {
            response_.release();  // too late to let go of it properly: the process is ending
            return;
        }
        py::gil_scoped_acquire lock;
        py::error_scope pending_error;  // an exception being raised around us stays as it is
        response_ = py::object();
    }

    std::optional<std::string> header(const std::string& name) override {
        py::gil_scoped_acquire lock;
        return as_http_failures([&]() -> std::optional<std::string> {
            py::object value = response_.attr("headers").attr("get")(name);
            if (value.is_none()) return std::nullopt;
            return value.cast<std::string>();
        });
    }

    std::string read_all() override {
        refuse_once_ending();
        py::gil_scoped_acquire lock;
        return as_http_failures([&] { return response_.attr("read")().cast<std::string>(); });
    }

    std::string read(size_t max_bytes) override {
        refuse_once_ending();
        py::gil_scoped_acquire lock;
        return as_http_failures([&] { return response_.attr("read")(max_bytes).cast<std::string>(); });
    }

    std::string read_line(size_t max_bytes) override {
        refuse_once_ending();
        py::gil_scoped_acquire lock;
        return as_http_failures([&] { return response_.attr("readline")(max_bytes).cast<std::string>(); });
    }

    // The socket's own time-out bounded the wait for the headers; a response
    // that is not over a plain socket keeps it.
    void wait_without_time_out() noexcept override {
        try {
            py::gil_scoped_acquire lock;
            response_.attr("fp").attr("raw").attr("_sock").attr("settimeout")(py::none());
        } catch (py::error_already_set&) {
        }
    }

    int descriptor() override {
        py::gil_scoped_acquire lock;
        return as_http_failures([&] { return response_.attr("fileno")().cast<int>(); });
    }

    void close() override {
        py::gil_scoped_acquire lock;
        as_http_failures([&] { response_.attr("close")(); });
    }

private:
    // A stream thread still reading when the interpreter's exit has begun
    // stops here rather than wait inside the interpreter for what never comes.
    static void refuse_once_ending() {
        if (host_is_ending()) throw HttpFailure("the interpreter is ending", HttpFailure::Cause::Other);
    }

    py::object response_;
};

class PythonHttpClient final : public HttpClient {
public:
    explicit PythonHttpClient(const char* thread_name) : thread_name_(thread_name) {}

    std::unique_ptr<HttpResponse> open(const HttpRequest& request, std::optional<double> timeout) override {
        py::gil_scoped_acquire lock;
        PreparedRequest prepared;
        return as_http_failures(
            [&] {
                prepared = prepare(request);
                return answer(open_prepared(prepared.request, prepared.opener, prepared.public_only, timeout));
            },
            &prepared);
    }

    std::unique_ptr<HttpResponse> open_abandonably(const HttpRequest& request, std::optional<double> timeout,
                                                   const Deadline& deadline,
                                                   const Cancellation* cancellation) override {
        py::gil_scoped_acquire lock;
        PreparedRequest prepared;
        return as_http_failures(
            [&] {
                prepared = prepare(request);
                py::cpp_function open([request = prepared.request, opener = prepared.opener, public_only = prepared.public_only, timeout] {
                    return open_prepared(request, opener, public_only, timeout);
                });
                return answer(call_abandonably(open, deadline, cancellation, thread_name_));
            },
            &prepared);
    }

    HttpAnswer fetch(const HttpRequest& request, std::optional<double> timeout, const Deadline& deadline,
                     const Cancellation* cancellation, size_t max_body_bytes) override {
        py::gil_scoped_acquire lock;
        PreparedRequest prepared;
        return as_http_failures(
            [&] {
                prepared = prepare(request);
                py::cpp_function open_and_read(
                    [request = prepared.request, opener = prepared.opener, public_only = prepared.public_only, timeout,
                     max_body_bytes] {
                        py::object response = open_prepared(request, opener, public_only, timeout);
                        auto [body, cut] = body_up_to(response, max_body_bytes);
                        py::object headers = response.attr("headers");
                        response.attr("close")();
                        return py::make_tuple(py::bytes(body), headers, cut);
                    });
                py::tuple whole = call_abandonably(open_and_read, deadline, cancellation, thread_name_);
                return HttpAnswer{whole[0].cast<std::string>(), header_list(whole[1]), whole[2].cast<bool>()};
            },
            &prepared);
    }

private:
    static std::unique_ptr<HttpResponse> answer(py::object response) {
        return std::make_unique<PythonHttpResponse>(std::move(response));
    }

    const char* thread_name_;
};

}  // namespace

std::shared_ptr<HttpClient> python_http_client(const char* thread_name) {
    return std::make_shared<PythonHttpClient>(thread_name);
}

}  // namespace tallwick
