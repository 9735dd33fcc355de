// Grep's result text: the entries of one output mode, paged by offset and head_limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/builtin/search/reporting/grep_request.hpp"

namespace tallwick {

// Entries are output lines in content mode and files otherwise. Only the
// first offset + limit entries are kept, and the first offset of those are
// not shown; once that many are kept, nothing later can change the result.
class GrepReport {
public:
    GrepReport(GrepMode mode, int32_t offset, int32_t head_limit);

    bool is_full() const { return kept_ >= keep_at_most_; }

    // Content mode: "path:N:text" for a matching line, "path-N-text" for a
    // context line, and "--" between the context groups of one file.
    void add_line(std::string_view path, char separator, uint64_t number, std::string_view text);
    void add_group_separator();
    // The other modes: a file with `count` matching lines.
    void add_file(std::string_view path, uint64_t count);
    // A line whose matching hit a limit; reported after the entries, never paged.
    void add_failure(std::string_view path, uint64_t number, int error_code);

    std::string text() const;

private:
    bool keep_entry();

    GrepMode mode_;
    int64_t offset_;
    int64_t keep_at_most_;
    int64_t kept_ = 0;
    std::string shown_;
    std::string failures_;
};

}  // namespace tallwick
