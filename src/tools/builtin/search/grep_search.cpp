// Per-file search for each output mode: list, count, matching lines, or context groups.
#include "tools/builtin/search/grep_search.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/search/reporting/context_block.hpp"

namespace tallwick {
namespace {

// Receives one file's matching lines; what it keeps depends on the mode.
class FileSink final : public LineSink {
public:
    FileSink(const GrepRequest& request, GrepReport& report, std::string_view path, std::string_view text)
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
    std::string_view path_;
    std::string_view text_;
    uint64_t count_ = 0;
    std::vector<uint64_t> numbers_;
};

}  // namespace

// A plain file the walk listed is opened by name in its open folder without
// following a link, which keeps it inside the workspace at no extra cost. A
// link (or one swapped in since the listing) and a path given directly are
// looked up beneath the workspace again, so they cannot lead outside it.
LoadOutcome GrepSearch::load(int directory_fd, const char* name, std::string_view path) {
    if (workspace_ == nullptr) return buffer_.load(directory_fd, name);
    if (directory_fd != AT_FDCWD) {
        FileDescriptor file(::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
        if (file) return buffer_.load_open(file.get());
        if (errno != ELOOP) return LoadOutcome::unreadable;
    }
    OpenedFile file = workspace_->open(std::string(path), O_RDONLY | O_NOCTTY);
    if (!file.fd) return LoadOutcome::unreadable;
    return buffer_.load_open(file.fd.get());
}

bool GrepSearch::search_file(int directory_fd, const char* name, std::string_view path) {
    if (report_.is_full()) return false;
    if (load(directory_fd, name, path) != LoadOutcome::text) return true;
    FileSink sink(request_, report_, path, buffer_.bytes());
    matcher_.scan(buffer_.bytes(), request_.mode == GrepMode::content, sink);
    sink.finish();
    return !report_.is_full();
}

}  // namespace tallwick
