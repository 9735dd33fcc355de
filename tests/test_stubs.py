"""The installed type stubs agree with the built module, and type checkers use them."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ALLOWLIST = pathlib.Path(__file__).parent.parent / "stubs" / "stubtest_allowlist.txt"


def test_stubtest_finds_no_differences(tmp_path):
    out = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_tallwick", "--allowlist", str(ALLOWLIST)],
        capture_output=True, text=True, cwd=tmp_path, timeout=600,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def test_mypy_sees_the_types(tmp_path):
    program = tmp_path / "uses_tallwick.py"
    program.write_text(
        "import tallwick\n"
        "engine = tallwick.Engine()\n"
        "done: bool = engine.step('hi')\n"
        "answer: int = engine.last_answer\n"
    )
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", str(program)],
                         capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert 'Incompatible types in assignment (expression has type "str | None", variable has type "int")' in out.stdout
    assert "error" not in out.stdout.replace("error: Incompatible types", "").split("Found")[0]
