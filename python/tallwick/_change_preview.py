"""What a Write or Edit call would do to its file, as a unified diff, for the person asked to approve it."""

from __future__ import annotations

import difflib
import os
import stat
from dataclasses import dataclass
from typing import Optional, Union

# The largest file compared line by line. A bigger one is not read: the question then shows
# everything the call would put in, in full, instead of a diff.
COMPARED_BYTES = 1024 * 1024
NO_NEWLINE = "\\ No newline at end of file"


@dataclass(frozen=True)
class Preview:
    """A headline (one line), then texts each shown whole under a label of its own ("": none).

    Nothing is made visible yet: the question does that to all of it at once.
    """

    headline: str
    sections: tuple[tuple[str, str], ...] = ()


@dataclass(frozen=True)
class _Unreadable:
    """A file that is there but cannot be compared, and why."""

    why: str


def _located(file_path: str, workspace: Optional[str]) -> str:
    return os.path.join(workspace or os.getcwd(), file_path)


def _outside(path: str, workspace: Optional[str]) -> bool:
    if workspace is None:
        return False
    root = os.path.realpath(workspace)
    return os.path.commonpath([root, os.path.realpath(path)]) != root


def _current(path: str) -> Union[bytes, None, int, _Unreadable]:
    """The file's bytes; None when there is none; its size when it is too large to compare."""
    try:
        # Non-blocking, so a named pipe never holds the question up; it is refused below.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        return _Unreadable(error.strerror or str(error))
    with os.fdopen(fd, "rb") as file:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            return _Unreadable("not a regular file")
        if status.st_size > COMPARED_BYTES:
            return status.st_size
        return file.read()


def _lines(text: str) -> list[str]:
    """The lines of `text`, split at newlines only, so a CR or form feed stays where it is."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    elif lines:
        lines[-1] += "\n" + NO_NEWLINE
    return lines


def _decoded(data: bytes) -> str:
    return data.decode("utf-8", errors="replace")


def unified_diff(old: bytes, new: bytes, old_name: str, new_name: str) -> str:
    diff = difflib.unified_diff(_lines(_decoded(old)), _lines(_decoded(new)), old_name, new_name, lineterm="")
    return "\n".join(diff)


def _diff_section(old: bytes, new: bytes, old_name: str, new_name: str) -> tuple[tuple[str, str], ...]:
    return (("", unified_diff(old, new, old_name, new_name)),)


def _count(text: str) -> str:
    number = text.count("\n") + (0 if text.endswith("\n") or not text else 1)
    return f"{number} line" + ("" if number == 1 else "s")


def _utf8(text: str) -> bytes:
    return text.encode("utf-8", errors="surrogatepass")


def _refused(file_path: str, path: str, workspace: Optional[str]) -> Optional[str]:
    """Why the tool would refuse this path before it looks at the file, if it would."""
    if "\0" in file_path:  # no system call takes a NUL byte
        return "the path holds a NUL character"
    if _outside(path, workspace):
        return "the path is outside the workspace"
    return None


def write_preview(file_path: str, content: str, workspace: Optional[str]) -> Preview:
    path = _located(file_path, workspace)
    refused = _refused(file_path, path, workspace)
    if refused:
        return Preview(f"Write {file_path} would fail: {refused}")
    new = _utf8(content)
    current = _current(path)
    if isinstance(current, _Unreadable):
        return Preview(f"Write {file_path}: the file there cannot be read ({current.why}); the call writes "
                       f"these {_count(content)}:", (("", content),))
    if isinstance(current, int):
        return Preview(f"Write {file_path}: replaces the whole file ({current} bytes, too large to compare) "
                       f"with these {_count(content)}:", (("", content),))
    if current is None:
        return Preview(f"Write {file_path} (a new file, {_count(content)}):",
                       _diff_section(b"", new, "/dev/null", file_path))
    if current == new:
        return Preview(f"Write {file_path}: the file holds this content already (no change)")
    return Preview(f"Write {file_path}:", _diff_section(current, new, file_path, file_path))


def _edited(current: bytes, old: bytes, new: bytes, replace_all: bool) -> Union[bytes, str]:
    """The file as the Edit tool would leave it, or why the tool would refuse."""
    first = current.find(old)
    if first < 0:
        return "old_string not found"
    if replace_all:
        return current.replace(old, new)
    # From one byte on, as the tool searches, so an overlapping second occurrence counts too.
    if current.find(old, first + 1) >= 0:
        return "old_string appears multiple times (and replace_all is not set)"
    return current[:first] + new + current[first + len(old):]


def _replacement(old_string: str, new_string: str, replace_all: bool) -> tuple[tuple[str, str], ...]:
    which = "every occurrence" if replace_all else "the one occurrence"
    return (f"replaces {which} of:", old_string), ("with:", new_string)


def edit_preview(file_path: str, old_string: str, new_string: str, replace_all: bool,
                 workspace: Optional[str]) -> Preview:
    path = _located(file_path, workspace)
    refused = _refused(file_path, path, workspace)
    if refused:
        return Preview(f"Edit {file_path} would fail: {refused}")
    current = _current(path)
    if current is None:
        return Preview(f"Edit {file_path} would fail: there is no such file")
    if isinstance(current, _Unreadable):
        return Preview(f"Edit {file_path} would fail: the file cannot be read ({current.why})")
    if not old_string:
        return Preview(f"Edit {file_path} would fail: old_string is empty")
    if isinstance(current, int):
        return Preview(f"Edit {file_path} ({current} bytes, too large to compare):",
                       _replacement(old_string, new_string, replace_all))
    edited = _edited(current, _utf8(old_string), _utf8(new_string), replace_all)
    if isinstance(edited, str):
        return Preview(f"Edit {file_path} would fail: {edited}")
    if edited == current:
        return Preview(f"Edit {file_path}: old_string and new_string are the same (no change)")
    return Preview(f"Edit {file_path}:", _diff_section(current, edited, file_path, file_path))
