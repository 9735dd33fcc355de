// What the web tools take from the host's own library, so that pages, answers and settings read exactly as the host reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tallwick {

// One hit of a web search.
struct SearchHit {
    std::string title;
    std::string url;
    std::string summary;
};

// Failures are the host's own and are thrown as such.
class HostLibrary {
public:
    virtual ~HostLibrary() = default;
    // Every tag of `text` a space, the ends trimmed.
    virtual std::string without_tags(const std::string& text) = 0;
    // What the one group of `pattern` took at each match in `text`, in order.
    virtual std::vector<std::string> find_all(const char* pattern, const std::string& text) = 0;
    // `text` percent-encoded for a URL's query: with `/` kept, or as a form field
    // (spaces as `+`, `/` encoded).
    enum class Quoting { KeepSlash, FormField };
    virtual std::string quote(const std::string& text, Quoting quoting) = 0;
    // An environment variable as the host sees its environment; nullopt when unset.
    virtual std::optional<std::string> environment_variable(const std::string& name) = 0;
    // The first `count` hits of a search service's JSON answer (under
    // web.results, each with title, url and description), each field as text.
    // The caller has made sure the answer is not nested too deep to read.
    virtual std::vector<SearchHit> json_search_hits(const std::string& answer, int32_t count) = 0;
};

}  // namespace tallwick
