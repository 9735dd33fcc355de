// Context compaction.
#include "agents/compact.hpp"

#include <stdexcept>

namespace tallwick {

bool maybe_compact(Engine&, pybind11::object, int32_t) { throw std::logic_error("maybe_compact: not built yet"); }

}  // namespace tallwick
