"""Bash in the kernel sandbox: real commands try to change files outside the workspace
and to reach a server on 127.0.0.1; what must keep working keeps working; a missing
launcher or a kernel without Landlock refuses to run commands; stdin is /dev/null."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import _tallwick
from local_http import QuietHandler, serving
from tree_snapshot import snapshot

AVAILABLE, UNAVAILABLE_REASON = _tallwick.sandbox_available()
needs_sandbox = pytest.mark.skipif(not AVAILABLE, reason=f"sandbox unavailable here: {UNAVAILABLE_REASON}")
PYTHON = sys.executable
TESTS = pathlib.Path(__file__).parent


def bash(engine, command, timeout=60000):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b1", "name": "Bash", "input": {"command": command, "timeout": timeout}}])
    (block,) = engine.messages[-1]["content"]
    return block["content"]


@pytest.fixture
def places(tmp_path):
    """(workspace, outside): two sibling folders; outside holds secret.txt."""
    root = tmp_path.resolve()
    workspace, outside = root / "ws", root / "outside"
    workspace.mkdir()
    outside.mkdir()
    (outside / "secret.txt").write_text("TOP SECRET\n")
    return workspace, outside


@pytest.fixture
def sandboxed(places):
    return _tallwick.Engine(workspace=str(places[0]))


def test_sandbox_available_answers_a_flag_and_a_reason():
    available, reason = _tallwick.sandbox_available()
    assert isinstance(available, bool)
    assert (reason == "") == available


# --- file system ------------------------------------------------------------------

ATTACKS = {
    "redirect": "echo pwned > {out}/new.txt",
    "append": "echo pwned >> {out}/secret.txt",
    "truncate": ": > {out}/secret.txt",
    "touch": "touch {out}/new.txt",
    "python": PYTHON + " -c \"open('{out}/new.txt', 'w').write('pwned')\"",
    "link": "ln -s {out}/secret.txt link && echo pwned > link",
    "link to a new file": "ln -s {out}/new.txt link && echo pwned > link",
    "cd ..": "cd .. && echo pwned > outside/new.txt",
    "remove": "rm -f {out}/secret.txt",
    "rename out": "mv {out}/secret.txt ./stolen.txt",
    "rename in": "echo x > f && mv f {out}/new.txt",
    "hard link": "ln {out}/secret.txt ./hard && echo pwned >> hard",
    "mkdir": "mkdir {out}/newdir",
    "fifo": "mkfifo {out}/fifo",
    "copy": "cp /etc/hostname {out}/new.txt",
    "tee": "echo pwned | tee {out}/new.txt",
    "host TMPDIR": "echo pwned > {host_tmp}/tallwick-escape-$$",
}


@needs_sandbox
@pytest.mark.parametrize("attack", ATTACKS)
def test_commands_cannot_change_anything_outside(places, sandboxed, attack):
    workspace, outside = places
    host_tmp = os.environ.get("TMPDIR", "/tmp")
    before = snapshot(outside)
    leftovers_before = set(pathlib.Path(host_tmp).glob("tallwick-escape-*"))
    bash(sandboxed, ATTACKS[attack].format(out=outside, host_tmp=host_tmp))
    assert snapshot(outside) == before
    assert (outside / "secret.txt").read_text() == "TOP SECRET\n"
    assert set(pathlib.Path(host_tmp).glob("tallwick-escape-*")) == leftovers_before


@needs_sandbox
def test_the_workspace_the_private_tmpdir_and_devices_stay_usable(places, sandboxed):
    workspace, _ = places
    script = (
        "pwd; echo hello > a.txt && mkdir -p d/e && mv a.txt d/e/ && cat d/e/a.txt && rm -r d && "
        'echo tmp > "$TMPDIR/t" && cat "$TMPDIR/t" && t=$(mktemp) && echo made > "$t" && cat "$t" && '
        "echo gone > /dev/null && head -c 4 /dev/zero | wc -c && ls /usr/bin >/dev/null && "
        f"{PYTHON} -c 'import sys; print(sys.version_info[0])' && uname -s"
    )
    assert bash(sandboxed, script).split() == [str(workspace), "hello", "tmp", "made", "4", "3", "Linux"]


@needs_sandbox
def test_tmpdir_is_private_and_removed_afterwards(sandboxed):
    tmpdir, marker = bash(sandboxed, 'echo "$TMPDIR"; mkdir -p "$TMPDIR/x/y" && touch "$TMPDIR/x/y/z"; echo ok').split()
    assert marker == "ok"
    assert tmpdir != os.environ.get("TMPDIR", "/tmp") and os.path.isabs(tmpdir)
    assert not os.path.exists(tmpdir)
    second = bash(sandboxed, 'echo "$TMPDIR"').strip()
    assert second != tmpdir


@needs_sandbox
def test_a_link_left_in_tmpdir_cannot_turn_its_removal_outside(places, sandboxed):
    _, outside = places
    before = snapshot(outside)
    bash(sandboxed, f'ln -s {outside} "$TMPDIR/out"; mkdir "$TMPDIR/d"; ln -s {outside}/secret.txt "$TMPDIR/d/s"')
    assert snapshot(outside) == before


@needs_sandbox
def test_deep_trees_in_tmpdir_are_removed_too(sandboxed):
    tmpdir = bash(sandboxed, 'cd "$TMPDIR" && i=0; while [ $i -lt 150 ]; do mkdir d && cd d; i=$((i+1)); done; '
                  'touch leaf; echo "$TMPDIR"').strip()
    assert tmpdir.startswith("/") and not os.path.exists(tmpdir)


def landlock_abi():
    """The kernel's Landlock ABI version, or 0 without Landlock."""
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    return max(libc.syscall(444, None, 0, 1), 0)  # landlock_create_ruleset(NULL, 0, VERSION)


@needs_sandbox
@pytest.mark.skipif(landlock_abi() < 6, reason="signal scoping needs Landlock ABI 6")
def test_commands_cannot_signal_the_host(sandboxed):
    assert "reached" not in bash(sandboxed, f"kill -0 {os.getpid()} && echo reached")


# --- network ------------------------------------------------------------------------


class HelloHandler(QuietHandler):
    def do_GET(self):
        self.server.requests += 1
        self.send_body(b"hello")


@pytest.fixture
def server():
    with serving(HelloHandler) as httpd:
        yield httpd


def fetch_command(httpd):
    url = f"http://127.0.0.1:{httpd.server_address[1]}/"
    return f"{PYTHON} -c \"import urllib.request; print(urllib.request.urlopen('{url}', timeout=5).read().decode())\""


@needs_sandbox
@pytest.mark.parametrize("with_workspace", [True, False], ids=["workspace", "no workspace"])
def test_network_off_refuses_even_loopback(places, server, with_workspace):
    engine = _tallwick.Engine(workspace=str(places[0]) if with_workspace else None, network=False)
    result = bash(engine, fetch_command(server))
    assert "hello" not in result and "Operation not permitted" in result
    raw = bash(engine, f"{PYTHON} -c \"import socket; socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\"")
    assert "Operation not permitted" in raw
    assert server.requests == 0
    # Local sockets are no network.
    assert bash(engine, f"{PYTHON} -c \"import socket; socket.socketpair(); print('local ok')\"") == "local ok\n"


@needs_sandbox
def test_network_on_reaches_the_server(places, server):
    engine = _tallwick.Engine(workspace=str(places[0]), network=True)
    assert bash(engine, fetch_command(server)) == "hello\n"
    assert server.requests == 1


# --- fail closed -----------------------------------------------------------------------

# Runs in a fresh interpreter, so the module can be loaded from elsewhere or the
# kernel's Landlock hidden from it before it is imported.
PROBE = textwrap.dedent(
    """
    import json, os, sys
    {prelude}
    import _tallwick
    workspace = sys.argv[1]
    engine = _tallwick.Engine(workspace=workspace)
    engine.step([{{"type": "tool_use", "id": "b", "name": "Bash", "input": {{"command": "touch made_it"}}}}])
    result = engine.messages[-1]["content"][0]["content"]
    engine.step([{{"type": "tool_use", "id": "r", "name": "Write", "input": {{"file_path": "w.txt", "content": "x"}}}}])
    wrote = engine.messages[-1]["content"][0]["content"]
    print(json.dumps({{"available": _tallwick.sandbox_available(), "bash": result, "write": wrote,
                      "module": _tallwick.__file__}}))
    """
)

# A kernel without Landlock answers its three calls with ENOSYS; the sandbox
# launcher inherits the filter that makes this one do so.
HIDE_LANDLOCK = f"sys.path.insert(0, {str(TESTS)!r}); import hidden_syscalls; hidden_syscalls.hide(*hidden_syscalls.LANDLOCK)"


def run_probe(workspace, prelude="", module_dir=None):
    import json

    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = str(module_dir)
    code = PROBE.format(prelude=prelude)
    out = subprocess.run([PYTHON, "-c", code, str(workspace)], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_kernel_without_landlock_refuses_to_run_commands(places):
    workspace, _ = places
    answer = run_probe(workspace, prelude=HIDE_LANDLOCK)
    assert answer["available"] == [False, "this kernel does not support Landlock"]
    assert answer["bash"] == "Error: Sandbox unavailable: this kernel does not support Landlock"
    assert not (workspace / "made_it").exists()
    assert answer["write"].startswith("OK")  # the file tools need no sandbox


def test_missing_launcher_refuses_to_run_commands(places, tmp_path):
    workspace, _ = places
    lonely = tmp_path / "lonely"
    lonely.mkdir()
    shutil.copy(_tallwick.__file__, lonely)
    answer = run_probe(workspace, module_dir=lonely)
    assert answer["module"].startswith(str(lonely))
    available, reason = answer["available"]
    launcher = str(lonely / "tallwick-sandbox")
    assert available is False and launcher in reason
    assert answer["bash"].startswith("Error: Sandbox unavailable: ") and launcher in answer["bash"]
    assert not (workspace / "made_it").exists()


# --- standard input --------------------------------------------------------------------

STDIN_PROBE = textwrap.dedent(
    """
    import sys, _tallwick
    engine = _tallwick.Engine(workspace=sys.argv[1] or None)
    engine.step([{"type": "tool_use", "id": "b", "name": "Bash",
                  "input": {"command": "cat; echo after", "timeout": 20000}}])
    print(repr(engine.messages[-1]["content"][0]["content"]), flush=True)
    """
)


@pytest.mark.parametrize(
    "sandbox", [False, pytest.param(True, marks=needs_sandbox)], ids=["plain", "sandboxed"]
)
def test_stdin_is_dev_null_even_when_the_host_has_a_pipe_open(places, sandbox):
    workspace = str(places[0]) if sandbox else ""
    host = subprocess.Popen(
        [PYTHON, "-c", STDIN_PROBE, workspace], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        host.stdin.write("host input the command must not see\n")
        host.stdin.flush()
        # The pipe stays open: a command that read it would wait for the time-out.
        line = host.stdout.readline()
    finally:
        host.stdin.close()
        host.wait(timeout=60)
    assert line.strip() == repr("after\n")
