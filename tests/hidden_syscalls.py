"""Makes system calls look absent from this process and its children, as on an older or
differently built kernel: a seccomp filter answers them with ENOSYS. Used in a fresh
interpreter (the filter cannot be removed again), before the module is imported."""

import ctypes
import struct

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
LOAD_NUMBER, JUMP_IF_EQUAL, RETURN = 0x20, 0x15, 0x06
ANSWER_ENOSYS, ALLOW = 0x00050000 | 38, 0x7FFF0000

OPENAT2 = 437
LANDLOCK = (444, 445, 446)  # create_ruleset, add_rule, restrict_self


def _instruction(code, k, jump_true=0, jump_false=0):
    return struct.pack("HBBI", code, jump_true, jump_false, k)


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def hide(*numbers):
    program = _instruction(LOAD_NUMBER, 0)
    for number in numbers:
        program += _instruction(JUMP_IF_EQUAL, number, 0, 1) + _instruction(RETURN, ANSWER_ENOSYS)
    program += _instruction(RETURN, ALLOW)
    _install(program)


def _install(program):
    instructions = ctypes.create_string_buffer(program)
    header = _Program(len(program) // 8, ctypes.addressof(instructions))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER,
                                                                       ctypes.byref(header), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp filter refused")


# Namespace flags of clone and unshare.
CLONE_NEWUSER = 0x10000000
ALL_NAMESPACES = 0x7E020080  # mount, cgroup, uts, ipc, user, pid, net, time
UNSHARE, CLONE, CLONE3 = 272, 56, 435
LOAD_FIRST_ARGUMENT, JUMP_IF_ANY_BIT = 0x20, 0x45
ANSWER_EPERM = 0x00050000 | 1
FIRST_ARGUMENT = 16  # offset of args[0] in seccomp_data


def refuse_namespaces(flags):
    """Refuses clone and unshare with any of `flags` (EPERM), as a container's seccomp policy does;
    clone3, whose flags this filter cannot see, looks absent, so callers fall back to clone."""
    program = _instruction(LOAD_NUMBER, 0)
    program += _instruction(JUMP_IF_EQUAL, CLONE3, 0, 1) + _instruction(RETURN, ANSWER_ENOSYS)
    for number in (UNSHARE, CLONE):
        program += _instruction(LOAD_NUMBER, 0)
        program += _instruction(JUMP_IF_EQUAL, number, 0, 3)
        program += _instruction(LOAD_FIRST_ARGUMENT, FIRST_ARGUMENT)
        program += _instruction(JUMP_IF_ANY_BIT, flags, 0, 1)
        program += _instruction(RETURN, ANSWER_EPERM)
    program += _instruction(RETURN, ALLOW)
    _install(program)
