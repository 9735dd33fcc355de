// The seccomp program of the no-network sandbox, written out in classic BPF.
#include "sandbox/network_filter.hpp"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "sandbox/system_call.hpp"

namespace tallwick {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the network filter knows x86-64 and AArch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the domain is read from the low word of the argument");

// x32 system calls reach the same kernel entry points under other numbers.
constexpr uint32_t kX32SyscallBit = 0x40000000;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// A foreign calling convention (32-bit int 0x80 on x86-64) has its own
// socketcall numbers that this program does not inspect, so it ends the process.
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

constexpr uint16_t kLoadWord = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t kJumpIfEqual = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t kJumpIfAtLeast = BPF_JMP | BPF_JGE | BPF_K;
constexpr uint16_t kReturn = BPF_RET | BPF_K;

// Jump offsets count the instructions skipped; the layout is:
//  0 load arch          1 native? (else 2)      2 kill
//  3 load number        4 x32? -> 11            5 io_uring_setup? -> 11
//  6 socket? (else 10)  7 load domain           8 AF_UNIX? -> 10 (else 9)
//  9 refuse            10 allow                11 refuse
constexpr sock_filter kProgram[] = {
    BPF_STMT(kLoadWord, offsetof(seccomp_data, arch)),
    BPF_JUMP(kJumpIfEqual, kNativeArch, 1, 0),
    BPF_STMT(kReturn, kKill),
    BPF_STMT(kLoadWord, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    BPF_JUMP(kJumpIfAtLeast, kX32SyscallBit, 6, 0),
#else
    BPF_JUMP(kJumpIfAtLeast, 0xFFFFFFFF, 6, 0),  // never taken, keeps the layout
#endif
    BPF_JUMP(kJumpIfEqual, __NR_io_uring_setup, 5, 0),
    BPF_JUMP(kJumpIfEqual, __NR_socket, 0, 3),
    BPF_STMT(kLoadWord, offsetof(seccomp_data, args[0])),
    BPF_JUMP(kJumpIfEqual, AF_UNIX, 1, 0),
    BPF_STMT(kReturn, kRefuse),
    BPF_STMT(kReturn, kAllow),
    BPF_STMT(kReturn, kRefuse),
};

}  // namespace

Failure forbid_network() {
    sock_fprog program{sizeof kProgram / sizeof kProgram[0], const_cast<sock_filter*>(kProgram)};
    long result = kernel::call_with(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
    if (kernel::failed(result)) return {"cannot install the network filter", nullptr, static_cast<int>(-result)};
    return {};
}

}  // namespace tallwick
