"""Loading the module: contents, the one exported symbol, interpreter checks."""

import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import _tallwick


def test_contents_in_definition_order():
    names = [n for n in vars(_tallwick) if not n.startswith("__") or n in ("__doc__", "__version__")]
    assert names == [
        "__doc__", "__version__", "ToolBase", "Engine", "SubAgent", "Compact", "default_tools", "sandbox_available",
        "sandbox_report",
    ]
    assert _tallwick.__version__ == "0.1.0"
    assert _tallwick.__doc__.startswith("tallwick \u2014 LLM agent app harness engine (")


def test_exports_only_the_init_function():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", _tallwick.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__tallwick"]


def test_refused_in_subinterpreter():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        error = interpreters.run_string(interp, "import _tallwick")
    finally:
        interpreters.destroy(interp)
    assert error is not None
    assert error.type.__name__ == "ImportError"
    assert "subinterpreters" in error.msg


def other_pythons():
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    for python in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python3"))):
        version = os.path.basename(os.path.dirname(os.path.dirname(python)))
        if version.startswith("3.") and not version.startswith("3.13"):
            found.append(python)
    return found


@pytest.mark.parametrize("python", other_pythons() or [pytest.param(None, marks=pytest.mark.skip("no other Python"))])
def test_other_interpreter_gets_import_error(python):
    script = textwrap.dedent(
        """
        import importlib.util, sys
        found = importlib.util.spec_from_file_location("_tallwick", sys.argv[1])
        try:
            found.loader.exec_module(importlib.util.module_from_spec(found))
        except ImportError as error:
            print(error)
        """
    )
    out = subprocess.run([python, "-c", script, _tallwick.__file__], capture_output=True, text=True, timeout=60)
    message = out.stdout.strip()
    version = subprocess.run([python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True).stdout.strip()
    assert message == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_default_tools_are_fresh_schemas():
    first, second = _tallwick.default_tools(), _tallwick.default_tools()
    assert first == second and first is not second
    for schema in first:
        assert list(schema) == ["description", "input_schema", "name"]
    if first:
        first[0]["name"] = "changed"
        assert _tallwick.default_tools()[0]["name"] != "changed"
    order = ["Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "WebSearch"]
    names = [schema["name"] for schema in second]
    assert names == [name for name in order if name in names]
    assert _tallwick.default_tools.__doc__.rstrip().endswith(
        "Return list[dict] of schemas for the 6 built-in tools (Read/Write/Edit/Bash/Grep/Glob)")
