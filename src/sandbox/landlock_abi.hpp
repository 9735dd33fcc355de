// The kernel's Landlock interface as this code uses it, independent of how old the installed headers are.
// Plain constants and structures: the launcher includes it without a C library.
#pragma once

#include <errno.h>
#include <stdint.h>

namespace tallwick::landlock {

// The values are part of the kernel's stable interface; the system headers
// of an older distribution may lack the newer ones, so they are spelled out.
inline constexpr uint64_t kExecute = 1ULL << 0;
inline constexpr uint64_t kWriteFile = 1ULL << 1;
inline constexpr uint64_t kReadFile = 1ULL << 2;
inline constexpr uint64_t kReadDir = 1ULL << 3;
inline constexpr uint64_t kRemoveDir = 1ULL << 4;
inline constexpr uint64_t kRemoveFile = 1ULL << 5;
inline constexpr uint64_t kMakeChar = 1ULL << 6;
inline constexpr uint64_t kMakeDir = 1ULL << 7;
inline constexpr uint64_t kMakeReg = 1ULL << 8;
inline constexpr uint64_t kMakeSock = 1ULL << 9;
inline constexpr uint64_t kMakeFifo = 1ULL << 10;
inline constexpr uint64_t kMakeBlock = 1ULL << 11;
inline constexpr uint64_t kMakeSym = 1ULL << 12;
inline constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
inline constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
inline constexpr uint64_t kIoctlDevice = 1ULL << 15;  // ABI 5
inline constexpr long kFirstIoctlAbi = 5;

inline constexpr uint32_t kCreateRulesetVersion = 1U << 0;
inline constexpr int kRulePathBeneath = 1;

// Later ABI versions append fields; a kernel accepts a larger structure as
// long as the fields it does not know are zero.
struct RulesetAttr {
    uint64_t handled_access_fs = 0;
    uint64_t handled_access_net = 0;
    uint64_t scoped = 0;
};

struct __attribute__((packed)) PathBeneathAttr {
    uint64_t allowed_access;
    int32_t parent_fd;
};

// Scopes (ABI 6): abstract Unix sockets and signals only reach processes of
// the same sandbox.
inline constexpr long kFirstScopedAbi = 6;
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
inline constexpr uint64_t kScopeSignal = 1ULL << 1;

// The file-system rights the kernel with this ABI version knows.
inline uint64_t file_system_rights(long abi) {
    uint64_t rights = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar |
                      kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
    if (abi >= 2) rights |= kRefer;
    if (abi >= 3) rights |= kTruncate;
    if (abi >= kFirstIoctlAbi) rights |= kIoctlDevice;
    return rights;
}

// The rights that apply to a file as opposed to a directory.
inline uint64_t file_rights(long abi) {
    uint64_t rights = kExecute | kWriteFile | kReadFile;
    if (abi >= 3) rights |= kTruncate;
    if (abi >= kFirstIoctlAbi) rights |= kIoctlDevice;
    return rights;
}

// Why the kernel cannot confine, for the error of asking its ABI version
// (ENOSYS: not built in; EOPNOTSUPP: built in but not enabled at boot).
inline const char* unavailable_reason(int error) {
    if (error == EOPNOTSUPP) return "Landlock is built into this kernel but not enabled at boot";
    return "this kernel does not support Landlock";
}

}  // namespace tallwick::landlock
