// Searches Grep's candidate files one by one and feeds what they hold into the report.
#pragma once

#include <string_view>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/io/workspace.hpp"
#include "tools/builtin/search/reporting/grep_report.hpp"
#include "tools/builtin/search/reporting/grep_request.hpp"
#include "tools/builtin/search/matching/line_search.hpp"
#include "tools/builtin/search/matching/text_file.hpp"

namespace tallwick {

class FileSink;

class GrepSearch {
public:
    // With a workspace every file is opened so that it cannot lead outside it.
    GrepSearch(const LineMatcher& matcher, const GrepRequest& request, GrepReport& report,
               const Workspace* workspace = nullptr)
        : matcher_(matcher), request_(request), report_(report), workspace_(workspace) {}

    // Files that cannot be opened, and files with a zero byte in their first
    // 512 bytes, are skipped. A file larger than the buffer is searched in
    // blocks of whole lines; at a line too long for it the file's search ends
    // with a note. False once the report is full or the search stopped:
    // later files cannot change it.
    bool search_file(int directory_fd, const char* name, std::string_view path);

private:
    FileDescriptor open(int directory_fd, const char* name, std::string_view path) const;
    void search_in_blocks(int fd, FileSink& sink, std::string_view path);
    void write_context_in_blocks(int fd, FileSink& sink, std::string_view path);

    const LineMatcher& matcher_;
    const GrepRequest& request_;
    GrepReport& report_;
    const Workspace* workspace_;
    FileBuffer buffer_;
};

}  // namespace tallwick
