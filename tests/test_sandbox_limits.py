"""Sandboxed commands cannot starve the machine: a fork bomb, a memory hog, a file past its size
and a spinning loop each end with the limit they passed while the host stays well; the limits are
strict dicts, subagents only narrow them, and a host that cannot keep a limit runs nothing."""

import os
import shutil
import subprocess
import sys

import pytest

import _tallwick

AVAILABLE, UNAVAILABLE_REASON = _tallwick.sandbox_available()
needs_sandbox = pytest.mark.skipif(not AVAILABLE, reason=f"sandbox unavailable here: {UNAVAILABLE_REASON}")
PYTHON = sys.executable
MiB = 1 << 20
GiB = 1 << 30
SMALL = {"memory": 256 * MiB, "processes": 32, "file_size": MiB, "cpu_seconds": 1}
DEFAULTS = {"memory": 4 * GiB, "processes": 512, "file_size": 8 * GiB, "cpu_seconds": None}


def bash(engine, command, timeout=60000):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b1", "name": "Bash", "input": {"command": command, "timeout": timeout}}])
    return engine.messages[-1]["content"][0]["content"]


@pytest.fixture
def small(workspace):
    return _tallwick.Engine(workspace=str(workspace), sandbox_limits=SMALL)


def host_is_well(engine):
    """The host still starts processes, and the same engine runs the next command."""
    assert subprocess.run(["/bin/true"]).returncode == 0
    assert bash(engine, "echo still here") == "still here\n"


# --- arguments --------------------------------------------------------------------------


def test_defaults_apply_and_the_property_shows_them(workspace):
    assert _tallwick.Engine().sandbox_limits == DEFAULTS
    engine = _tallwick.Engine(workspace=str(workspace), sandbox_limits={"processes": 64, "cpu_seconds": 30})
    assert engine.sandbox_limits == {**DEFAULTS, "processes": 64, "cpu_seconds": 30}


BAD_LIMITS = [
    {"memroy": 1},
    {"memory": 0},
    {"processes": -1},
    {"file_size": "1G"},
    {"memory": 1.5 * GiB},
    {"processes": True},
    {"cpu_seconds": 0},
    {"file_size": 1 << 80},
    {1: 2},
    [("memory", GiB)],
    "memory=1G",
]


@pytest.mark.parametrize("limits", BAD_LIMITS, ids=repr)
@pytest.mark.parametrize("make", [
    lambda limits: _tallwick.Engine(sandbox_limits=limits),
    lambda limits: _tallwick.SubAgent("helper", None, sandbox_limits=limits),
], ids=["Engine", "SubAgent"])
def test_bad_limits_are_refused(make, limits):
    with pytest.raises(ValueError, match="sandbox_limits"):
        make(limits)


def test_a_subagent_narrows_its_parents_limits_and_never_widens_them(workspace):
    engine = _tallwick.Engine(workspace=str(workspace), sandbox_limits={"memory": 256 * MiB, "processes": 32})
    outer = _tallwick.SubAgent("outer", None, tools=["Bash"],
                               sandbox_limits={"memory": 8 * GiB, "processes": 16, "cpu_seconds": 5})
    inner = _tallwick.SubAgent("inner", None, tools=["Bash"], sandbox_limits={"processes": 1000, "cpu_seconds": 2})
    outer.add_subagent("inner", inner)
    engine.add_subagent("outer", outer)
    assert outer.sandbox_limits == {"memory": 256 * MiB, "processes": 16, "file_size": 8 * GiB, "cpu_seconds": 5}
    assert inner.sandbox_limits == {"memory": 256 * MiB, "processes": 16, "file_size": 8 * GiB, "cpu_seconds": 2}
    plain = _tallwick.SubAgent("plain", None, tools=["Bash"])
    engine.add_subagent("plain", plain)
    assert plain.sandbox_limits == engine.sandbox_limits


# --- what the command gets ----------------------------------------------------------------


def limits_seen(engine):
    text = bash(engine, "cat /proc/self/limits")
    return {line[:26].strip(): line[26:].split()[0] for line in text.splitlines()[1:]}


@needs_sandbox
def test_a_sandboxed_command_runs_under_the_defaults_and_an_unconfined_one_does_not(workspace):
    seen = limits_seen(_tallwick.Engine(workspace=str(workspace)))
    assert seen["Max file size"] == str(8 * GiB)
    assert seen["Max cpu time"] == "unlimited"
    unconfined = limits_seen(_tallwick.Engine(network=False))
    assert unconfined["Max file size"] == "unlimited"


@needs_sandbox
def test_a_subagents_commands_run_under_its_narrower_limits(workspace):
    engine = _tallwick.Engine(workspace=str(workspace), sandbox_limits={"file_size": 2 * MiB})
    sub = _tallwick.SubAgent("sub", None, tools=["Bash"], sandbox_limits={"file_size": MiB, "cpu_seconds": 3})
    engine.add_subagent("sub", sub)
    engine.step([{"type": "tool_use", "id": "s", "name": "sub", "input": {"task": "go"}}])
    sub.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": "cat /proc/self/limits"}}])
    text = sub.messages[-1]["content"][0]["content"]
    assert f"Max file size             {MiB}" in text
    assert "Max cpu time              3" in text


# --- attacks ------------------------------------------------------------------------------

ATTACKS = {
    # Bounded by the test: 200 at most, should the limit not hold.
    "fork bomb": ("processes", "for i in $(seq 200); do sleep 3 & done; wait",
                  "Error: the command went past its process limit (32 processes)"),
    "memory hog": ("memory", f"{PYTHON} -c \"b = b'x' * (768 << 20); print(len(b))\"",
                   "Error: the command went past its memory limit (256 MiB)"),
    "big file": ("file_size", "head -c 4M /dev/zero > big",
                 "Error: the command went past its file size limit (1 MiB)"),
    "sparse file": ("file_size", "truncate -s 1T sparse",
                    "Error: the command went past its file size limit (1 MiB)"),
    "spinning": ("cpu_seconds", f"{PYTHON} -c 'while True: pass'",
                 "Error: the command went past its processor time limit (1 second)"),
}


@needs_sandbox
@pytest.mark.sanitizer_unsuitable
@pytest.mark.parametrize("attack", ATTACKS)
def test_a_command_past_a_limit_ends_with_its_message_and_the_host_stays_well(workspace, small, attack):
    limit, command, message = ATTACKS[attack]
    result = bash(small, command, timeout=30000)
    if _tallwick.sandbox_report()["resource_limits"][limit] == "rlimit" and limit in ("memory", "processes"):
        # A refused allocation or fork leaves no trace the engine can read: the command fails.
        assert "[Exit code:" in result and "805306368" not in result, result
    else:
        assert result.startswith(message), result
    for name in ("big", "sparse"):
        if (workspace / name).exists():
            assert (workspace / name).stat().st_size <= MiB
    host_is_well(small)


@needs_sandbox
def test_the_report_says_how_each_limit_is_kept():
    kept = _tallwick.sandbox_report()["resource_limits"]
    assert set(kept) == {"memory", "processes", "file_size", "cpu_seconds"}
    assert kept["memory"] in ("cgroup v2", "cgroup v1", "rlimit")
    assert kept["processes"] in ("cgroup v2", "cgroup v1", "rlimit")
    assert kept["file_size"] == kept["cpu_seconds"] == "rlimit"


HIDDEN_CGROUPS = """
import json, sys, _tallwick
engine = _tallwick.Engine(workspace=sys.argv[1])
engine.step([{"type": "tool_use", "id": "b", "name": "Bash", "input": {"command": "echo ran"}}])
print(json.dumps({"report": _tallwick.sandbox_report(), "result": engine.messages[-1]["content"][0]["content"]}))
"""


@needs_sandbox
@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs root and unshare")
def test_root_without_a_pids_cgroup_runs_nothing(workspace):
    """The kernel does not count root's processes against RLIMIT_NPROC: with the cgroups out of
    sight, the process limit cannot be kept, so the command does not run."""
    script = f"mount -t tmpfs none /sys/fs/cgroup && exec {PYTHON} -c '{HIDDEN_CGROUPS}' {workspace}"
    out = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        pytest.skip(f"cannot hide the cgroups here: {out.stderr}")
    import json

    seen = json.loads(out.stdout)
    assert seen["report"]["resource_limits"]["processes"] == "rlimit"
    assert seen["report"]["available"] is False
    assert "process limit cannot be kept" in seen["report"]["reason"]
    assert seen["result"].startswith("Error: Sandbox unavailable: the command's process limit cannot be kept")
    assert "ran" not in seen["result"]
