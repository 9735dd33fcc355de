"""The native core linked alone: its C++ test program runs conversations with a fake host, no interpreter."""

import os
import subprocess
from pathlib import Path

import _tallwick

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = "tallwick-core-test"


def built_program() -> Path:
    """The test program of the build that made the imported module: beside it when the
    module is imported from its build folder (the sanitizer run), else the newest one
    under build/, where the installing build leaves it."""
    beside_module = Path(_tallwick.__file__).resolve().parent / PROGRAM
    if beside_module.exists():
        return beside_module
    built = sorted(ROOT.glob(f"build/*/{PROGRAM}"), key=lambda path: path.stat().st_mtime)
    assert built, f"{PROGRAM} was not built: run scripts/setup.sh"
    return built[-1]


def program_environment() -> dict[str, str]:
    environment = dict(os.environ)
    # The sanitizer run turns leak checking off for children, since the shells and
    # servers other tests start are not ours; this program is, so its leaks count.
    if "ASAN_OPTIONS" in environment:
        options = [opt for opt in environment["ASAN_OPTIONS"].split(":") if not opt.startswith("detect_leaks=")]
        environment["ASAN_OPTIONS"] = ":".join(options + ["detect_leaks=1"])
    return environment


def test_native_core_runs_conversations_without_the_interpreter():
    finished = subprocess.run([built_program()], capture_output=True, text=True, env=program_environment(), timeout=120)
    assert finished.returncode == 0, finished.stdout + finished.stderr
    assert "FAILED" not in finished.stdout
