// The seccomp program of the sandbox, assembled in classic BPF from a few kinds of rule.
#include "sandbox/system_call_filter.hpp"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/ioprio.h>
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
#error "the system call filter knows x86-64 and AArch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "arguments are read from their low words");

// x32 system calls reach the same kernel entry points under other numbers.
constexpr uint32_t kX32SyscallBit = 0x40000000;

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// A foreign calling convention (32-bit int 0x80 on x86-64) has its own
// numbers that this program does not inspect, so it ends the process.
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

constexpr uint16_t kLoadWord = BPF_LD | BPF_W | BPF_ABS;
constexpr uint16_t kJumpIfEqual = BPF_JMP | BPF_JEQ | BPF_K;
constexpr uint16_t kJumpIfAtLeast = BPF_JMP | BPF_JGE | BPF_K;
constexpr uint16_t kAnd = BPF_ALU | BPF_AND | BPF_K;
constexpr uint16_t kReturn = BPF_RET | BPF_K;

constexpr uint32_t kSocketTypeMask = 0xf;  // the rest are SOCK_NONBLOCK and SOCK_CLOEXEC
constexpr uint32_t kTiocsti = 0x5412;      // push a byte into a terminal's input
constexpr uint32_t kTioclinux = 0x541C;    // the console's own, which can do the same
constexpr uint32_t kPriorityOfProcess = 0;  // PRIO_PROCESS
constexpr uint32_t kPriorityOfGroup = 1;    // PRIO_PGRP

constexpr uint32_t argument(int index) { return offsetof(seccomp_data, args) + 8 * index; }

// Every rule starts by loading the call's number and ends by falling through
// to the next rule, so rules can be added in any order and any number. Jump
// offsets count the instructions skipped.
class Program {
public:
    Program() {
        add(BPF_STMT(kLoadWord, offsetof(seccomp_data, arch)));
        add(BPF_JUMP(kJumpIfEqual, kNativeArch, 1, 0));
        add(BPF_STMT(kReturn, kKill));
        add(BPF_STMT(kLoadWord, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
        add(BPF_JUMP(kJumpIfAtLeast, kX32SyscallBit, 0, 1));
        add(BPF_STMT(kReturn, kRefuse));
#endif
    }

    void refuse(uint32_t number) {
        match(number, 1);
        add(BPF_STMT(kReturn, kRefuse));
    }

    // Allowed when the argument (a pid) is 0, the caller itself.
    void refuse_unless_zero(uint32_t number, int index) {
        match(number, 3);
        add(BPF_STMT(kLoadWord, argument(index)));
        add(BPF_JUMP(kJumpIfEqual, 0, 1, 0));
        add(BPF_STMT(kReturn, kRefuse));
    }

    // (which, who) calls: allowed for the caller's own process or group only.
    void refuse_unless_own(uint32_t number, uint32_t own_process, uint32_t own_group) {
        match(number, 6);
        add(BPF_STMT(kLoadWord, argument(0)));
        add(BPF_JUMP(kJumpIfEqual, own_process, 1, 0));
        add(BPF_JUMP(kJumpIfEqual, own_group, 0, 2));
        add(BPF_STMT(kLoadWord, argument(1)));
        add(BPF_JUMP(kJumpIfEqual, 0, 1, 0));
        add(BPF_STMT(kReturn, kRefuse));
    }

    // A request argument that is refused whichever of the two values it has.
    void refuse_either(uint32_t number, int index, uint32_t first, uint32_t second) {
        match(number, 4);
        add(BPF_STMT(kLoadWord, argument(index)));
        add(BPF_JUMP(kJumpIfEqual, first, 1, 0));
        add(BPF_JUMP(kJumpIfEqual, second, 0, 1));
        add(BPF_STMT(kReturn, kRefuse));
    }

    // socket(): local stream and sequenced-packet sockets only.
    void refuse_all_but_local_streams(uint32_t number) {
        match(number, 8);
        add(BPF_STMT(kLoadWord, argument(0)));
        add(BPF_JUMP(kJumpIfEqual, AF_UNIX, 1, 0));
        add(BPF_STMT(kReturn, kRefuse));
        add(BPF_STMT(kLoadWord, argument(1)));
        add(BPF_STMT(kAnd, kSocketTypeMask));
        add(BPF_JUMP(kJumpIfEqual, SOCK_STREAM, 2, 0));
        add(BPF_JUMP(kJumpIfEqual, SOCK_SEQPACKET, 1, 0));
        add(BPF_STMT(kReturn, kRefuse));
    }

    // socketpair(): a datagram socket can send to any address, pair or not.
    void refuse_datagram_pairs(uint32_t number) {
        match(number, 4);
        add(BPF_STMT(kLoadWord, argument(1)));
        add(BPF_STMT(kAnd, kSocketTypeMask));
        add(BPF_JUMP(kJumpIfEqual, SOCK_DGRAM, 0, 1));
        add(BPF_STMT(kReturn, kRefuse));
    }

    // Refused when the mode argument has any of `bits`.
    void refuse_mode_bits(uint32_t number, int index, uint32_t bits) {
        match(number, 4);
        add(BPF_STMT(kLoadWord, argument(index)));
        add(BPF_STMT(kAnd, bits));
        add(BPF_JUMP(kJumpIfEqual, 0, 1, 0));
        add(BPF_STMT(kReturn, kRefuse));
    }

    bool finish() {
        add(BPF_STMT(kReturn, kAllow));
        return !overflowed_;
    }

    sock_fprog view() { return {static_cast<unsigned short>(count_), instructions_}; }

private:
    // Loads the number and skips the rule's `length` instructions unless it matches.
    void match(uint32_t number, uint8_t length) {
        add(BPF_STMT(kLoadWord, offsetof(seccomp_data, nr)));
        add(BPF_JUMP(kJumpIfEqual, number, 0, length));
    }

    void add(sock_filter instruction) {
        if (count_ == kCapacity) {
            overflowed_ = true;
            return;
        }
        instructions_[count_++] = instruction;
    }

    static constexpr int kCapacity = 256;
    sock_filter instructions_[kCapacity];
    int count_ = 0;
    bool overflowed_ = false;
};

void add_network_rules(Program& program) {
    program.refuse_all_but_local_streams(__NR_socket);
    program.refuse_datagram_pairs(__NR_socketpair);
    program.refuse(__NR_connect);
}

void add_process_rules(Program& program) {
    program.refuse_unless_zero(__NR_prlimit64, 0);
    program.refuse_unless_zero(__NR_sched_setaffinity, 0);
    program.refuse_unless_zero(__NR_sched_setscheduler, 0);
    program.refuse_unless_zero(__NR_sched_setparam, 0);
    program.refuse_unless_zero(__NR_sched_setattr, 0);
    program.refuse_unless_zero(__NR_migrate_pages, 0);
    program.refuse_unless_zero(__NR_move_pages, 0);
    program.refuse_unless_own(__NR_setpriority, kPriorityOfProcess, kPriorityOfGroup);
    program.refuse_unless_own(__NR_ioprio_set, IOPRIO_WHO_PROCESS, IOPRIO_WHO_PGRP);
}

void add_ipc_rules(Program& program) {
    constexpr uint32_t kCalls[] = {
        __NR_shmget, __NR_shmat, __NR_shmctl, __NR_shmdt, __NR_semget, __NR_semop, __NR_semctl,
        __NR_semtimedop, __NR_msgget, __NR_msgsnd, __NR_msgrcv, __NR_msgctl, __NR_mq_open, __NR_mq_unlink,
        __NR_mq_timedsend, __NR_mq_timedreceive, __NR_mq_notify, __NR_mq_getsetattr,
    };
    for (uint32_t call : kCalls) program.refuse(call);
}

// fchmodat2 (Linux 6.6) has the same number on every architecture; older headers lack it.
#ifndef __NR_fchmodat2
#define __NR_fchmodat2 452
#endif

void add_set_id_and_owner_rules(Program& program) {
    constexpr uint32_t kSetIdBits = 06000;  // S_ISUID | S_ISGID
#ifdef __NR_chmod
    program.refuse_mode_bits(__NR_chmod, 1, kSetIdBits);
#endif
    program.refuse_mode_bits(__NR_fchmod, 1, kSetIdBits);
    program.refuse_mode_bits(__NR_fchmodat, 2, kSetIdBits);
    program.refuse_mode_bits(__NR_fchmodat2, 2, kSetIdBits);
#ifdef __NR_chown
    program.refuse(__NR_chown);
    program.refuse(__NR_lchown);
#endif
    program.refuse(__NR_fchown);
    program.refuse(__NR_fchownat);
}

}  // namespace

Failure install_system_call_filter(const FilterRules& rules) {
    Program program;
    program.refuse(__NR_io_uring_setup);
    if (rules.forbid_network) add_network_rules(program);
    if (rules.confine_process_calls) add_process_rules(program);
    if (rules.forbid_shared_ipc) add_ipc_rules(program);
    if (rules.forbid_terminal_injection) program.refuse_either(__NR_ioctl, 1, kTiocsti, kTioclinux);
    if (rules.forbid_set_id_and_owners) add_set_id_and_owner_rules(program);
    if (!program.finish()) return {"the system call filter is too long"};
    sock_fprog view = program.view();
    long result = kernel::call_with(__NR_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &view);
    if (kernel::failed(result)) return {"cannot install the system call filter", nullptr, static_cast<int>(-result)};
    return {};
}

}  // namespace tallwick
