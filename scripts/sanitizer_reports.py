"""Judges the report files of a sanitizer run; exits non-zero if any report counts.

Usage: sanitizer_reports.py REPORT_DIR

REPORT_DIR holds one AddressSanitizer log per process and stderr.log, the standard
error of the test process, where UndefinedBehaviorSanitizer writes.

Every AddressSanitizer or UndefinedBehaviorSanitizer error counts. A leak counts only
when the memory was allocated by the module itself: the interpreter and the other
extension modules leave objects behind at exit by design, and those are not ours to
judge. A leak is the module's when the first frame of its allocation stack outside
the sanitizer and C/C++ runtimes lies in `_tallwick`. Only direct leaks are judged:
module memory held by an object the interpreter left behind is reachable from it and
shows as an indirect leak.
"""

import re
import sys
from pathlib import Path

ERROR_LINE = re.compile(r"^==\d+==ERROR: (\w+Sanitizer): ")
UBSAN_LINE = re.compile(r": runtime error: ")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of \d+ byte")
FRAME_MODULE = re.compile(r"^\s*#\d+ .*<([^<>]*)>\s*$")
RUNTIME_MODULES = re.compile(r"/lib(asan|ubsan|lsan|stdc\+\+|gcc_s|c|m)\.so[.\d]*$")
MODULE_NAME = "_tallwick"
STDERR_LOG = "stderr.log"


def allocation_site(frames: list[str]) -> str:
    """The module that made the allocation: the first frame outside the runtimes."""
    for frame in frames:
        match = FRAME_MODULE.match(frame)
        if match is None:
            return "?"
        if not RUNTIME_MODULES.search(match.group(1)):
            return match.group(1)
    return "?"


def leak_blocks(lines: list[str]) -> list[tuple[str, list[str]]]:
    """(header, frames) of each leak in a LeakSanitizer report."""
    blocks: list[tuple[str, list[str]]] = []
    for line in lines:
        if LEAK_HEADER.match(line):
            blocks.append((line, []))
        elif blocks and line.strip().startswith("#"):
            blocks[-1][1].append(line)
    return blocks


def module_leaks(lines: list[str]) -> list[str]:
    counted = []
    for header, frames in leak_blocks(lines):
        if header.startswith("Direct") and MODULE_NAME in Path(allocation_site(frames)).name:
            counted.append("\n".join([header, *frames]))
    return counted


def runtime_errors(lines: list[str]) -> list[str]:
    """UndefinedBehaviorSanitizer reports, each with the stack printed after it."""
    reports: list[list[str]] = []
    for line in lines:
        if UBSAN_LINE.search(line):
            reports.append([line])
        elif reports and line.strip().startswith("#"):
            reports[-1].append(line)
    return ["\n".join(report) for report in reports]


def judge_file(path: Path) -> list[str]:
    """The reports in one file that count."""
    lines = path.read_text(errors="replace").splitlines()
    if path.name == STDERR_LOG:
        return runtime_errors(lines)
    errors = [line for line in lines if UBSAN_LINE.search(line) or ERROR_LINE.match(line)]
    non_leak = [line for line in errors if "LeakSanitizer" not in line]
    if non_leak:
        return ["\n".join(lines)]
    return module_leaks(lines)


def main() -> None:
    report_dir = Path(sys.argv[1])
    counted: list[str] = []
    not_counted = 0
    for path in sorted(report_dir.iterdir()):
        if path.name == "pytest.rc":
            continue
        found = judge_file(path)
        if found:
            counted.extend(f"--- {path.name}\n{report}" for report in found)
        elif path.name != STDERR_LOG:
            not_counted += 1
    if not_counted:
        print(f"sanitizer: {not_counted} process log(s) held only leaks outside {MODULE_NAME}, not counted")
    if counted:
        print("\n\n".join(counted))
        sys.exit(f"sanitizer: {len(counted)} report(s) against {MODULE_NAME}")
    print("sanitizer: no reports against the module")


if __name__ == "__main__":
    main()
