// Replacing a file's whole content so that a failure never loses the old content.
#pragma once

#include <span>
#include <string>

#include "tools/builtin/files/content_pieces.hpp"
#include "tools/builtin/io/workspace.hpp"

namespace tallwick {

enum class ReplaceOutcome {
    replaced,
    cannot_open,   // the file cannot be opened for writing (as a truncating open would fail)
    not_regular,   // a FIFO, device or socket: never opened for writing, never waited on
    write_failed,  // writing, copying, closing or renaming failed; the old content is still there
};

struct ReplaceResult {
    ReplaceOutcome outcome = ReplaceOutcome::replaced;
    int error = 0;  // write_failed: the errno of the call that failed
};

// Writes the pieces, in order, as the new content of the file `target` names
// (created when missing; a located entry with an error cannot be opened). The
// content goes to a temporary file in the same directory that is renamed over
// the target, both relative to the open directory, so the old content
// survives any failure, no temporary file stays behind, and nothing lands
// anywhere else even if the directory's path changes meanwhile. An existing
// file keeps its permission bits and owner. A file that is more than one hard
// link, or whose directory refuses new entries, is written in place instead,
// so that it stays the same file; file ranges are then read into memory
// first. A FIFO, device or socket is refused (not_regular), also when it
// takes the file's place meanwhile, and a directory cannot be opened.
ReplaceResult replace_file_content(const DirectoryEntry& target, std::span<const ContentPiece> pieces);

// The tools' result for write_failed: the path and the system's words for the cause.
std::string write_failed_error(const std::string& path, int error);

}  // namespace tallwick
