// Per-file search for each output mode: list, count, matching lines, or context groups.
#include "tools/builtin/search/grep_search.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "tools/builtin/io/file_descriptor.hpp"
#include "tools/builtin/search/matching/line_blocks.hpp"
#include "tools/builtin/search/reporting/context_block.hpp"

namespace tallwick {

// Receives one file's matching lines, a block of its lines at a time; what
// it keeps depends on the mode.
class FileSink final : public LineSink {
public:
    FileSink(const GrepRequest& request, GrepReport& report, std::string_view path)
        : request_(request), report_(report), path_(path) {}

    void set_block(std::string_view text, uint64_t first_number) {
        text_ = text;
        first_number_ = first_number;
    }

    bool on_match(const MatchedLine& line) override {
        ++count_;
        uint64_t number = line.number == 0 ? 0 : line.number + first_number_ - 1;
        switch (request_.mode) {
            case GrepMode::files_with_matches:
                return keep_going(false);  // one match settles it
            case GrepMode::count:
                return true;
            case GrepMode::content:
                if (request_.with_context) {
                    // Each match is written as a line of its own at least, so
                    // later ones could only be dropped: a file of nothing but
                    // matches costs no more than the report keeps.
                    numbers_.push_back(number);
                    return keep_going(numbers_.size() < report_.room());
                }
                report_.add_line(path_, ':', number, text_.substr(line.span.begin, line.span.end - line.span.begin));
                return keep_going(!report_.is_full());
        }
        return true;
    }

    bool on_failure(uint64_t line_number, int error_code) override {
        report_.add_failure(path_, line_number + first_number_ - 1, error_code);
        return true;
    }

    bool on_costly_line(uint64_t line_number) override {
        return keep_going(report_.add_costly_line(path_, line_number + first_number_ - 1));
    }

    // No later line of the file can change what it reports.
    bool settled() const { return settled_; }
    bool wants_context() const { return request_.mode == GrepMode::content && request_.with_context; }
    const std::vector<uint64_t>& matching_numbers() const { return numbers_; }

    // Not for context, which the caller writes.
    void finish() {
        if (request_.mode != GrepMode::content && count_ > 0) report_.add_file(path_, count_);
    }

private:
    bool keep_going(bool going) {
        if (!going) settled_ = true;
        return going;
    }

    const GrepRequest& request_;
    GrepReport& report_;
    std::string_view path_;
    std::string_view text_;
    uint64_t first_number_ = 1;
    uint64_t count_ = 0;
    bool settled_ = false;
    std::vector<uint64_t> numbers_;
};

// A plain file the walk listed is opened by name in its open folder without
// following a link, which keeps it inside the workspace at no extra cost. A
// link (or one swapped in since the listing) and a path given directly are
// looked up beneath the workspace again, so they cannot lead outside it.
FileDescriptor GrepSearch::open(int directory_fd, const char* name, std::string_view path) const {
    if (workspace_ == nullptr) return FileDescriptor(::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (directory_fd != AT_FDCWD) {
        FileDescriptor file(::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
        if (file || errno != ELOOP) return file;
    }
    return std::move(workspace_->open(std::string(path), O_RDONLY | O_NOCTTY).fd);
}

bool GrepSearch::search_file(int directory_fd, const char* name, std::string_view path) {
    if (report_.is_full() || report_.stopped()) return false;
    FileDescriptor file = open(directory_fd, name, path);
    if (!file || buffer_.load_open(file.get()) != LoadOutcome::text) return true;
    FileSink sink(request_, report_, path);
    if (buffer_.continues()) {
        search_in_blocks(file.get(), sink, path);
    } else {
        sink.set_block(buffer_.bytes(), 1);
        matcher_.scan(buffer_.bytes(), request_.mode == GrepMode::content, sink);
        if (sink.wants_context()) {
            add_context_block(report_, path, buffer_.bytes(), sink.matching_numbers(), request_.lines_before,
                              request_.lines_after);
        }
    }
    sink.finish();
    return !report_.is_full() && !report_.stopped();
}

void GrepSearch::search_in_blocks(int fd, FileSink& sink, std::string_view path) {
    LineBlocks blocks(fd, buffer_);
    while (!sink.settled()) {
        std::optional<LineBlock> block = blocks.next();
        if (!block) break;
        sink.set_block(block->text, block->first_number);
        matcher_.scan(block->text, request_.mode == GrepMode::content, sink);
    }
    if (blocks.overlong()) report_.add_overlong_line(path, blocks.next_line_number(), kMaxGrepBlockBytes);
    if (sink.wants_context() && !sink.matching_numbers().empty()) write_context_in_blocks(fd, sink, path);
}

// The lines around the matches are read again rather than held: the file is
// larger than the memory one file may take.
void GrepSearch::write_context_in_blocks(int fd, FileSink& sink, std::string_view path) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    buffer_.load_open(fd);
    ContextWriter writer(report_, path, sink.matching_numbers(), request_.lines_before, request_.lines_after);
    LineBlocks blocks(fd, buffer_);
    while (!writer.done()) {
        std::optional<LineBlock> block = blocks.next();
        if (!block) break;
        writer.write_block(block->text, block->first_number);
    }
}

}  // namespace tallwick
