// Raw Linux system calls for the launcher, which runs without a C library so that it starts in a fraction of the time.
#pragma once

#include <asm/unistd.h>

namespace tallwick::kernel {

// The kernel's own convention: a result, or -errno (-4095..-1) on failure.
inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#else
#error "the launcher knows the system call convention of x86-64 and AArch64 only"
#endif
}

template <typename... Arguments>
long call_with(long number, Arguments... arguments) {
    return call(number, (long)arguments...);
}

inline bool failed(long result) { return result < 0 && result > -4096; }

}  // namespace tallwick::kernel
