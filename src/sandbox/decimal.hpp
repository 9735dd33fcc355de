// Writing a number in decimal without a C library.
#pragma once

#include <stddef.h>

namespace tallwick {

class Decimal {
public:
    explicit Decimal(unsigned long value) {
        at_ = sizeof digits_;
        do {
            digits_[--at_] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
    }

    const char* text() const { return digits_ + at_; }
    size_t length() const { return sizeof digits_ - at_; }

private:
    char digits_[20] = {};
    size_t at_;
};

}  // namespace tallwick
