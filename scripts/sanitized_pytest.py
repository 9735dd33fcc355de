"""Runs pytest inside the interpreter that has the sanitizer runtimes preloaded.

Usage (from scripts/sanitize.sh): sanitized_pytest.py BUILD_DIR REPORT_DIR [pytest arguments]

It refuses to run unless `_tallwick` is imported from BUILD_DIR, turns leak checking
off for child processes (shells and servers that tests start would otherwise report
their own leaks and change their exit status), keeps standard error uncaptured so
runtime reports reach it, and records pytest's exit status in REPORT_DIR/pytest.rc:
the leak check at interpreter exit replaces the process status.
"""

import os
import sys
from pathlib import Path


def require_sanitized_module(build_dir: Path) -> None:
    import _tallwick
    import tallwick

    imported = Path(_tallwick.__file__).resolve()
    print(f"sanitizer run imports {imported}", flush=True)
    if imported.parent != build_dir.resolve():
        sys.exit(f"expected _tallwick from {build_dir}, but {imported} was imported")
    if tallwick.Engine is not _tallwick.Engine:
        sys.exit("the tallwick package does not re-export the sanitized module")


def without_leak_check_for_children() -> None:
    options = [opt for opt in os.environ.get("ASAN_OPTIONS", "").split(":") if not opt.startswith("detect_leaks=")]
    os.environ["ASAN_OPTIONS"] = ":".join(options + ["detect_leaks=0"])


def pytest_arguments(extra: list[str]) -> list[str]:
    chosen = list(extra)
    if not any(arg == "-m" or arg.startswith("-m") and not arg.startswith("--") for arg in extra):
        chosen = ["-m", "not sanitizer_unsuitable", *chosen]
    # Standard error stays the real one: a runtime report written while pytest held
    # it in a temporary file would be lost when the runtime ends the process.
    if not any(arg == "-s" or arg.startswith("--capture") for arg in extra):
        chosen = ["--capture=sys", *chosen]
    return chosen


def main() -> None:
    build_dir, report_dir = Path(sys.argv[1]), Path(sys.argv[2])
    require_sanitized_module(build_dir)
    without_leak_check_for_children()

    import pytest

    status = int(pytest.main(["-q", "-p", "no:cacheprovider", *pytest_arguments(sys.argv[3:])]))
    (report_dir / "pytest.rc").write_text(f"{status}\n")
    sys.exit(status)


if __name__ == "__main__":
    main()
