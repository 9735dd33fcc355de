// The application's models as the native code holds them: a subagent's model, and the summariser of a compaction.
#pragma once

#include <optional>

#include "core/json.hpp"

namespace tallwick {

// A subagent's model, kept for the application, which calls it itself: the
// native code only holds it and hands it back.
class Model {
public:
    virtual ~Model() = default;
};

// The model function a compaction asks for a summary.
class Summariser {
public:
    virtual ~Summariser() = default;
    // The content of its answer to `messages` (a list of messages); nullopt when
    // it failed to answer, which skips the compaction. Ctrl-C and sys.exit()
    // pass as they are, and so does an answer that is no JSON value.
    virtual std::optional<Json> answer(const Json& messages) = 0;
};

}  // namespace tallwick
