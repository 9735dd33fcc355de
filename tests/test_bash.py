"""The Bash tool through Engine.step, with real shells and real processes."""

import json
import os
import re
import resource
import signal
import subprocess
import sys
import threading
import time

import pytest

import _tallwick

BASH_DESCRIPTION = (
    "Executes a shell command and returns combined stdout+stderr.\n"
    "Windows: runs via PowerShell (temporary .ps1) \u2014 supports Unix aliases like ls/cat, UTF-8 output.\n"
    "Unix: runs via /bin/sh -c (select-based timeout, SIGKILL termination)."
)

BASH_SCHEMA = {
    "type": "object",
    "properties": {
        "command": {"type": "string", "description": "Shell command to execute"},
        "description": {"type": "string", "description": "Command description (optional, ignored)"},
        "timeout": {
            "type": "integer",
            "description": "Timeout in milliseconds. Default: 120000 (2 min). 0 means unlimited.",
            "default": 120000,
        },
        "run_in_background": {
            "type": "boolean",
            "description": "Run in background \u2014 not currently supported (ignored)",
        },
    },
    "required": ["command"],
}


@pytest.fixture
def shell_engine():
    """An engine with the built-in tools."""
    return _tallwick.Engine()


def bash_block(engine, tool_input, tool_id="b1"):
    """Runs one Bash tool_use block and returns its tool_result block."""
    engine.reset()
    engine.step([{"type": "tool_use", "id": tool_id, "name": "Bash", "input": tool_input}])
    (block,) = engine.messages[-1]["content"]
    return block


def bash(engine, command, **fields):
    block = bash_block(engine, {"command": command, **fields})
    assert "is_error" not in block
    return block["content"]


def process_state(pid):
    """The one-letter state of a process, or None once it no longer exists."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def is_dead(pid, patience=5.0):
    """True once the process is gone or a zombie (killed, left for its new parent to reap)."""
    end = time.monotonic() + patience
    while time.monotonic() < end:
        if process_state(pid) in (None, "Z", "X"):
            return True
        time.sleep(0.01)
    return False


def zombie_children():
    me = str(os.getpid())
    zombies = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me and fields[0] == "Z":
            zombies.append(int(entry))
    return zombies


def wait_for_file(path, patience=10.0):
    end = time.monotonic() + patience
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return
        time.sleep(0.005)
    raise AssertionError(f"{path} never written")


def test_schema_description_and_place():
    (schema,) = [tool for tool in _tallwick.default_tools() if tool["name"] == "Bash"]
    assert schema == {"name": "Bash", "description": BASH_DESCRIPTION, "input_schema": BASH_SCHEMA}
    names = _tallwick.Engine().tool_names
    place = names.index("Bash")
    assert set(names[:place]) <= {"Read", "Write", "Edit"}
    assert set(names[place + 1 :]) <= {"Grep", "Glob", "WebFetch", "WebSearch"}


@pytest.mark.parametrize(
    "command, expected",
    [
        ("true", "(no output)"),
        ("exit 3", "\n[Exit code: 3]"),
        ("echo hi; exit 2", "hi\n\n[Exit code: 2]"),
        ("echo only-stderr >&2", "only-stderr\n"),
        ("echo a; echo b >&2; echo c", "a\nb\nc\n"),
        # Ended by a signal: no exit-code marker.
        ("echo bye; kill -9 $$", "bye\n"),
        # Commands get SIGPIPE's default action back: the writer ends silently.
        ("yes | head -n 2", "y\ny\n"),
        # An argument too long to execute: the shell cannot start.
        ("#" + "x" * 200_000, "\n[Exit code: 127]"),
        # Many reads' worth, past the first buffer.
        ("head -c 300000 /dev/zero | tr '\\0' a; exit 1", "a" * 300_000 + "\n[Exit code: 1]"),
    ],
    ids=[
        "no-output", "exit-only", "output-and-exit", "stderr", "interleaved", "signal", "sigpipe", "no-shell", "large"
    ],
)
def test_result_texts(shell_engine, command, expected):
    assert bash(shell_engine, command) == expected


def test_directory_and_environment_inherited_and_nothing_kept(shell_engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TALLWICK_PROBE", "seen")
    assert bash(shell_engine, 'pwd; echo "$TALLWICK_PROBE"; cd /; X=1') == f"{tmp_path}\nseen\n"
    assert bash(shell_engine, 'pwd; echo "[$X]"') == f"{tmp_path}\n[]\n"


@pytest.mark.parametrize(
    "command",
    [
        "sleep 30 & echo $!; wait",
        # Nobody in the group listens to SIGTERM; the kill is SIGKILL anyway.
        "trap '' TERM; sleep 30 & echo $!; wait",
        # The background child holds the pipe after the shell itself is gone.
        "sleep 30 & echo $!",
    ],
    ids=["child", "ignores-sigterm", "grandchild-holds-pipe"],
)
def test_time_out_kills_the_whole_group(shell_engine, command):
    result = bash(shell_engine, command, timeout=150)
    pid, marker = result.split("\n", 1)
    assert marker == "\n[Timed out after 150ms]"
    assert is_dead(int(pid))


def test_background_child_holding_the_pipe_is_read_to_the_end(shell_engine):
    assert bash(shell_engine, "(sleep 0.2; echo late) & echo early", timeout=10_000) == "early\nlate\n"


def test_output_closed_but_shell_still_running_keeps_the_deadline(shell_engine):
    result = bash(shell_engine, "echo gone; exec >/dev/null 2>&1; sleep 30", timeout=150)
    assert result == "gone\n\n[Timed out after 150ms]"


@pytest.mark.parametrize(
    "timeout, expected",
    [
        (0, "done\n"),
        (-5, "done\n"),
        (True, "\n[Timed out after 1ms]"),
        (150.9, "\n[Timed out after 150ms]"),
    ],
)
def test_timeout_values(shell_engine, timeout, expected):
    command = "sleep 0.3; echo done" if expected == "done\n" else "sleep 30"
    assert bash(shell_engine, command, timeout=timeout) == expected


@pytest.mark.parametrize(
    "tool_input, expected",
    [
        (
            {"command": "true", "timeout": "100"},
            "Error: [json.exception.type_error.302] type must be number, but is string",
        ),
        ({"command": 5}, "Error: [json.exception.type_error.302] type must be string, but is number"),
        ("ls", "Error: [json.exception.type_error.305] cannot use operator[] with a string argument with string"),
        ({"timeout": 5}, "Error: missing required field 'command'"),
    ],
)
def test_input_errors(shell_engine, tool_input, expected):
    block = bash_block(shell_engine, tool_input)
    assert block["content"] == expected
    assert block["is_error"] is True


def test_ignored_fields_have_no_effect(shell_engine):
    assert bash(shell_engine, "echo x", description=7, run_in_background="yes") == "x\n"


def test_pipe_numbered_above_1024(shell_engine):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 1200:
        pytest.skip("descriptor limit too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1200), hard))
    filler = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(1100)]
    try:
        assert bash(shell_engine, "echo high; exit 4") == "high\n\n[Exit code: 4]"
    finally:
        for fd in filler:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_other_python_threads_run_during_a_command(shell_engine, tmp_path):
    # The command waits for a line that only a Python thread can write; were the
    # interpreter lock held, it would run into its time-out instead.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def write_line():
        with open(fifo, "w") as pipe:
            pipe.write("from python\n")

    writer = threading.Thread(target=write_line)
    writer.start()
    assert bash(shell_engine, f"cat {fifo}", timeout=5000) == "from python\n"
    writer.join()


def run_in_threads(jobs):
    """Runs each (engine, tool_input) on its own thread; returns their results."""
    results = [None] * len(jobs)

    def run(index, engine, tool_input):
        results[index] = bash_block(engine, tool_input)["content"]

    threads = [threading.Thread(target=run, args=(i, *job)) for i, job in enumerate(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    return results


def test_two_engines_run_commands_in_parallel(tmp_path):
    # Each command needs the other one running at the same time to finish.
    to_a, to_b = tmp_path / "to_a", tmp_path / "to_b"
    os.mkfifo(to_a)
    os.mkfifo(to_b)
    results = run_in_threads(
        [
            (_tallwick.Engine(), {"command": f"echo from-a > {to_b} & cat {to_a}; wait", "timeout": 5000}),
            (_tallwick.Engine(), {"command": f"echo from-b > {to_a} & cat {to_b}; wait", "timeout": 5000}),
        ]
    )
    assert results == ["from-b\n", "from-a\n"]


def inheritable_descriptors():
    """The host's descriptors that every child inherits, as /proc lists them."""
    names = set()
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.get_inheritable(int(name)):
                names.add(name)
        except OSError:
            pass  # the directory's own descriptor, closed by now
    return names


def release_waiting_command(fifo):
    try:
        # Non-blocking: if the command is no longer reading, there is no one to release.
        fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        return
    os.write(fd, b"go\n")
    os.close(fd)


def test_concurrent_commands_do_not_inherit_each_others_pipes(tmp_path):
    expected = inheritable_descriptors() | {"0", "1", "2"}
    release = tmp_path / "release"
    started = tmp_path / "started"
    os.mkfifo(release)
    waiting = threading.Thread(
        target=run_in_threads,
        args=([(_tallwick.Engine(), {"command": f"echo x > {started}; cat {release}", "timeout": 5000})],),
    )
    waiting.start()
    wait_for_file(started)
    try:
        listing = bash(_tallwick.Engine(), "ls /proc/$$/fd")
    finally:
        release_waiting_command(release)
        waiting.join()
    assert set(listing.split()) <= expected


def signal_main_thread(main_ident):
    signal.pthread_kill(main_ident, signal.SIGINT)


def signal_own_thread(main_ident):
    # Lands on a thread that is not waiting: only the periodic check can see it.
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)


def signal_process(main_ident):
    os.kill(os.getpid(), signal.SIGINT)


@pytest.mark.parametrize("deliver", [signal_main_thread, signal_own_thread, signal_process])
def test_ctrl_c_kills_the_command_and_leaves_step(shell_engine, tmp_path, sigint_raises, deliver):
    pids = tmp_path / "pids"
    main_ident = threading.get_ident()

    def interrupt_when_running():
        wait_for_file(pids)
        deliver(main_ident)

    timer = threading.Thread(target=interrupt_when_running)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        shell_engine.step(
            [
                {
                    "type": "tool_use",
                    "id": "c1",
                    "name": "Bash",
                    "input": {"command": f"sleep 30 & echo $$ $! > {pids}; wait", "timeout": 10_000},
                }
            ]
        )
    timer.join()
    # The interrupt came out of the tool: no results were appended.
    assert shell_engine.messages[-1]["role"] == "assistant"
    shell, child = map(int, pids.read_text().split())
    assert process_state(shell) is None
    assert is_dead(child)
    assert bash(shell_engine, "echo still works") == "still works\n"


def test_no_descriptors_or_zombies_left_behind(shell_engine, sigint_raises):
    before = sorted(os.listdir("/proc/self/fd"))
    for round_number in range(200):
        kind = round_number % 10
        if kind < 6:
            assert bash(shell_engine, f"echo {round_number}; exit {kind}").startswith(f"{round_number}\n")
        elif kind < 8:
            assert bash(shell_engine, "sleep 5 & echo started; wait", timeout=10).endswith("[Timed out after 10ms]")
        elif kind == 8:
            assert bash(shell_engine, "(sleep 0.01; echo late) & echo early") == "early\nlate\n"
        else:
            # The command interrupts its own host.
            with pytest.raises(KeyboardInterrupt):
                bash(shell_engine, "kill -INT $PPID; sleep 5", timeout=10_000)
    assert sorted(os.listdir("/proc/self/fd")) == before
    assert zombie_children() == []


# --- bounded output -----------------------------------------------------------------------------


def left_out(count):
    return f"[... {count} bytes of output left out ...]\n"


SEQ = "".join(f"{n}\n" for n in range(1, 200_001))


@pytest.mark.parametrize(
    "limit, command, expected",
    [
        (4, "printf abc", "abc"),
        (4, "printf abcd", "abcd"),
        (4, "printf abcdefghij", "ab\n" + left_out(6) + "ij"),
        # An odd limit gives the beginning the larger half.
        (5, "printf abcdefghij", "abc\n" + left_out(5) + "ij"),
        # A first half that ends a line needs no line feed before the note.
        (6, "printf '12\\n45678\\nabc'", "12\n" + left_out(6) + "abc"),
        (1, "printf abc", "a\n" + left_out(2)),
        # The markers follow the kept output and are never cut.
        (4, "printf abcdefghij; exit 3", "ab\n" + left_out(6) + "ij\n[Exit code: 3]"),
        (4, "printf abcdefghij; exec >&-; sleep 30", "ab\n" + left_out(6) + "ij\n[Timed out after 3000ms]"),
        (4, "exit 3", "\n[Exit code: 3]"),
        (4, "true", "(no output)"),
        # Many reads' worth: the last half comes out of a ring that wrapped many times. The
        # first half, "1\n" to "152\n", ends a line.
        (1000, "seq 1 200000", SEQ[:500] + left_out(len(SEQ) - 1000) + SEQ[-500:]),
    ],
    ids=["below", "at", "above", "odd", "line-end", "one", "exit-code", "time-out", "marker-only", "nothing",
         "ring"],
)
def test_output_beyond_the_limit_keeps_both_ends(limit, command, expected):
    engine = _tallwick.Engine(max_output_bytes=limit)
    assert bash(engine, command, timeout=3000) == expected


def test_output_below_the_default_limit_is_unchanged(shell_engine):
    assert shell_engine.max_output_bytes == 8 << 20
    size = (8 << 20) - 1
    assert bash(shell_engine, f"head -c {size} /dev/zero | tr '\\0' a") == "a" * size


@pytest.mark.parametrize("value", [0, -1, True, 1.5, "100", None, 1 << 64])
def test_max_output_bytes_must_be_a_positive_int(value):
    with pytest.raises(ValueError, match="max_output_bytes"):
        _tallwick.Engine(max_output_bytes=value)


def test_max_output_bytes_is_keyword_only_and_read_only():
    with pytest.raises(TypeError):
        _tallwick.Engine("", True, -1, None, True, False, True, 100)
    engine = _tallwick.Engine(max_output_bytes=100)
    assert engine.max_output_bytes == 100
    with pytest.raises(AttributeError):
        engine.max_output_bytes = 5


# Runs one command in a fresh process and reports that process's peak memory,
# and the result with every long run of a's or of "y\n" lines given as its length.
# The peak is the process's own (VmHWM): getrusage's would include the peak of
# the test process that started it.
FLOOD_CHILD = """
import json, re, sys
import _tallwick
command, timeout = sys.argv[1], int(sys.argv[2])
engine = _tallwick.Engine()
engine.step([{"type": "tool_use", "id": "b1", "name": "Bash", "input": {"command": command, "timeout": timeout}}])
text = engine.messages[-1]["content"][0]["content"]
with open("/proc/self/status") as status:
    peak_kib = int(next(line for line in status if line.startswith("VmHWM:")).split()[1])
shape = re.sub(r"a{1000,}|(?:y\\n){1000,}", lambda run: f"<{len(run.group())} bytes>", text)
print(json.dumps({"shape": shape, "peak_kib": peak_kib}))
"""

LEFT_OUT = r"\[\.\.\. \d+ bytes of output left out \.\.\.\]\n"


@pytest.mark.sanitizer_unsuitable
@pytest.mark.parametrize(
    "command, timeout, shape",
    [
        ("head -c 1000000000 /dev/zero | tr '\\0' a", 0,
         re.escape(f"<4194304 bytes>\n{left_out(1_000_000_000 - (8 << 20))}<4194304 bytes>")),
        # Without a time-out this would print until the host runs out of memory. The last half
        # starts wherever the output was cut, perhaps at a line feed.
        ("yes", 3000,
         "<4194304 bytes>" + LEFT_OUT + r"(<4194304 bytes>|\n<4194302 bytes>y)\n\[Timed out after 3000ms\]"),
    ],
    ids=["1-GB", "yes"],
)
def test_a_flood_of_output_keeps_memory_flat(command, timeout, shape):
    child = subprocess.run([sys.executable, "-c", FLOOD_CHILD, command, str(timeout)],
                           capture_output=True, text=True, timeout=600, check=True)
    report = json.loads(child.stdout)
    assert re.fullmatch(shape, report["shape"]), report["shape"]
    # The interpreter and a few copies of the 8 MiB kept, where keeping everything took gigabytes.
    assert report["peak_kib"] < 128 << 10
