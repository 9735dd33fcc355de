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
    instructions = ctypes.create_string_buffer(program)
    header = _Program(len(program) // 8, ctypes.addressof(instructions))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER,
                                                                       ctypes.byref(header), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp filter refused")
