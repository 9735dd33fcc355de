// Per-file search for each output mode: list, count, matching lines, or context groups.
#include "tools/builtin/search/grep_search.hpp"

#include "tools/builtin/search/context_block.hpp"
#include "tools/builtin/search/text_file.hpp"

namespace tallwick {
namespace {

// Receives one file's matching lines; what it keeps depends on the mode.
class FileSink final : public LineSink {
public:
    FileSink(const GrepRequest& request, GrepReport& report, const std::string& path, std::string_view text)
        : request_(request), report_(report), path_(path), text_(text) {}

    bool on_match(const MatchedLine& line) override {
        ++count_;
        switch (request_.mode) {
            case GrepMode::files_with_matches:
                return false;  // one match settles it
            case GrepMode::count:
                return true;
            case GrepMode::content:
                if (request_.with_context) {
                    numbers_.push_back(line.number);
                    return true;
                }
                report_.add_line(path_, ':', line.number, text_.substr(line.span.begin, line.span.end - line.span.begin));
                return !report_.is_full();
        }
        return true;
    }

    void on_failure(uint64_t line_number, int error_code) override {
        report_.add_failure(path_, line_number, error_code);
    }

    void finish() {
        if (request_.mode != GrepMode::content) {
            if (count_ > 0) report_.add_file(path_, count_);
        } else if (request_.with_context) {
            add_context_block(report_, path_, text_, numbers_, request_.lines_before, request_.lines_after);
        }
    }

private:
    const GrepRequest& request_;
    GrepReport& report_;
    const std::string& path_;
    std::string_view text_;
    uint64_t count_ = 0;
    std::vector<uint64_t> numbers_;
};

// The file's text, read through the workspace when there is one.
LoadOutcome load_candidate(FileBuffer& buffer, const std::string& path, const Workspace* workspace) {
    if (workspace == nullptr) return buffer.load(path.c_str());
    OpenedFile file = workspace->open(path, O_RDONLY | O_NOCTTY);
    if (!file.fd) return LoadOutcome::unreadable;
    return buffer.load_open(file.fd.get());
}

}  // namespace

void search_files(const std::vector<std::string>& candidates, const LineMatcher& matcher, const GrepRequest& request,
                  GrepReport& report, const Workspace* workspace) {
    FileBuffer buffer;
    bool number_lines = request.mode == GrepMode::content;
    for (const std::string& path : candidates) {
        if (report.is_full()) return;
        if (load_candidate(buffer, path, workspace) != LoadOutcome::text) continue;
        FileSink sink(request, report, path, buffer.bytes());
        matcher.scan(buffer.bytes(), number_lines, sink);
        sink.finish();
    }
}

}  // namespace tallwick
