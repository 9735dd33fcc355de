// Bridge that lets Python subclasses of ToolBase implement the four operations.
#pragma once

#include <pybind11/pybind11.h>

#include "tools/tool_base.hpp"

namespace tallwick {

// Each operation takes the interpreter lock itself, so it is safe to reach
// from a thread that does not hold it. The smart holder's life support keeps
// the Python object (and so its overrides) alive while any engine holds it.
class PyToolBase : public ToolBase, public pybind11::trampoline_self_life_support {
public:
    std::string name() const override;
    std::string description() const override;
    Json input_schema() const override;
    std::string call(const Json& input) override;
    // A true `read_only` attribute of the Python object (usually a class attribute).
    bool read_only() const override;
};

// Text of a value returned from Python: str and bytes-like taken as they are,
// anything else through str().
std::string text_of_result(pybind11::handle value);

}  // namespace tallwick
