// A function of the application's that a function tool calls, as the native code asks its host to call it.
#pragma once

#include <string>

#include "core/json.hpp"

namespace tallwick {

class HostFunction {
public:
    virtual ~HostFunction() = default;
    // Calls it with the tool's input (an object's members as keyword arguments)
    // and returns its value as text. Throws the function's own failure.
    virtual std::string call(const Json& input) = 0;
};

}  // namespace tallwick
