// The few string and process helpers the launcher needs, written out because it has no C library.
#pragma once

#include <stddef.h>

#include "sandbox/system_call.hpp"

namespace tallwick::freestanding {

inline size_t length_of(const char* text) {
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return length;
}

inline bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

inline bool starts_with(const char* text, const char* prefix, size_t prefix_length) {
    for (size_t i = 0; i < prefix_length; ++i) {
        if (text[i] != prefix[i]) return false;
    }
    return true;
}

[[noreturn]] inline void exit_with(int code) {
    for (;;) kernel::call(__NR_exit_group, code);
}

}  // namespace tallwick::freestanding
