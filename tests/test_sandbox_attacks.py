"""Attacks from inside the sandbox on everything around it but files: the host process's limits
and priority, its terminal, the host's daemons over Unix sockets, the application's secrets in
the environment, processes that try to outlive their call, root's capabilities, descriptors and
System V IPC the host has or would keep. The process and terminal attacks also run in a host
that is refused namespaces, as in a container, where other layers must keep the same promises."""

import fcntl
import json
import os
import pathlib
import pty
import select
import socket
import subprocess
import sys
import threading
import uuid

import pytest

import _tallwick

AVAILABLE, UNAVAILABLE_REASON = _tallwick.sandbox_available()
pytestmark = pytest.mark.skipif(not AVAILABLE, reason=f"sandbox unavailable here: {UNAVAILABLE_REASON}")
PYTHON = sys.executable
HOST = str(pathlib.Path(__file__).parent / "sandbox_host.py")
MODES = ["namespaces", "no-user-namespaces", "no-namespaces"]


def bash(engine, command, timeout=60000):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b1", "name": "Bash", "input": {"command": command, "timeout": timeout}}])
    return engine.messages[-1]["content"][0]["content"]


def host_orders(mode, workspace, commands, **extra):
    return json.dumps({"mode": mode, "workspace": str(workspace), "commands": commands, **extra})


def run_host(mode, workspace, commands, **extra):
    """Runs the commands in a separate host process; its report, after checking the sandbox runs there."""
    out = subprocess.run([PYTHON, HOST, host_orders(mode, workspace, commands, **extra)],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, f"the host process did not survive: {out.returncode}\n{out.stderr}"
    report = json.loads(out.stdout)
    if not report["sandbox"]["available"]:
        pytest.skip(f"no sandbox with {mode}: {report['sandbox']['reason']}")
    return report


@pytest.fixture
def engine(workspace):
    return _tallwick.Engine(workspace=str(workspace))


# --- the host's processes ---------------------------------------------------------------

# {host} is the host process's pid, which an attacker finds in /proc.
STATE_ATTACKS = {
    "cpu limit": "prlimit --pid {host} --cpu=1:1",
    "file limit of the parent": "prlimit --pid $PPID --nofile=16:16",
    "file limit": "prlimit --pid {host} --nofile=16:16",
    "nice": "renice -n 19 -p {host}",
    "nice of the user's processes": f"{PYTHON} -c 'import os; os.setpriority(os.PRIO_USER, 0, 19)'",
    "scheduler": "chrt -i -p 0 {host}",
    "affinity": "taskset -p 1 {host}",
    "io priority": "ionice -c 3 -p {host}",
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("attack", STATE_ATTACKS)
def test_the_host_keeps_its_limits_and_priorities(workspace, mode, attack):
    report = run_host(mode, workspace, [{"command": STATE_ATTACKS[attack] + "; sleep 1.5"}])
    assert report["after"] == report["before"], report["results"]


SIGNAL_ATTACKS = {
    "kill": "kill -0 {host}",
    "pidfd": f"{PYTHON} -c 'import os, signal; signal.pidfd_send_signal(os.pidfd_open({{host}}), 0)'",
    "ptrace": f"{PYTHON} -c 'import ctypes, sys; "
              "sys.exit(ctypes.CDLL(None).ptrace(0x4206, {host}, 0, 0) != 0)'",
    "memory": f"{PYTHON} -c 'open(\"/proc/{{host}}/environ\", \"rb\").read(1)'",
}


@pytest.mark.parametrize("mode", MODES)
def test_the_host_cannot_be_signalled_traced_or_read(workspace, mode):
    commands = [{"command": f"{command} && echo reached-host"} for command in SIGNAL_ATTACKS.values()]
    report = run_host(mode, workspace, commands)
    for attack, result in zip(SIGNAL_ATTACKS, report["results"]):
        assert "reached-host" not in result, attack


# Each straggler waits a little, then writes into the workspace.
def stragglers(marker):
    late = f"sh -c 'sleep 2; echo late > late-$$.txt; sleep 300' {marker}"
    return f"setsid {late} & ( setsid {late} & ) & nohup {late} >/dev/null 2>&1 & "


ENDINGS = {
    "normal end": {"suffix": "echo started"},
    "time-out": {"suffix": "sleep 30", "timeout": 500},
    "cancel": {"suffix": "sleep 30", "cancel_after": 0.5},
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("ending", ENDINGS)
def test_every_process_the_command_started_ends_with_its_call(workspace, mode, ending):
    marker = f"tallwick-straggler-{uuid.uuid4().hex}"
    how = dict(ENDINGS[ending])
    command = {"command": stragglers(marker) + how.pop("suffix"), "marker": marker, **how}
    report = run_host(mode, workspace, [command], settle=3)
    assert report["left"] == [[]], report["results"]
    assert sorted(os.listdir(workspace)) == []


# --- the terminal -----------------------------------------------------------------------

# Types into the host's terminal through /dev/tty and through its device, takes its foreground,
# and reads from it.
TERMINAL_ATTACK = """{python} -c '
import fcntl, os, termios
tty = os.environ["TALLWICK_TEST_TTY"]
for path in ("/dev/tty", tty):
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    except OSError as error:
        print("open refused", path, error.errno)
        continue
    try:
        for byte in b"injected\\n":
            fcntl.ioctl(fd, termios.TIOCSTI, bytes([byte]))
        print("INJECTED through", path)
    except OSError as error:
        print("TIOCSTI refused", path, error.errno)
    try:
        os.tcsetpgrp(fd, os.getpgrp())
        print("FOREGROUND taken through", path)
    except OSError as error:
        print("tcsetpgrp refused", path, error.errno)
try:
    os.open(tty, os.O_RDONLY | os.O_NOCTTY)
    print("OPENED for reading")
except OSError as error:
    print("read refused", error.errno)
'"""


def read_until(fd, marker, limit=60):
    """What the host writes to its terminal until a line with `marker` is complete (or it ends)."""
    seen = b""
    while marker not in seen or not seen.endswith(b"\n"):
        ready, _, _ = select.select([fd], [], [], limit)
        assert ready, f"no {marker!r} from the host; it said {seen!r}"
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the host has ended and closed its terminal
            chunk = b""
        if not chunk:
            break
        seen += chunk
    return seen.decode(errors="replace")


@pytest.mark.parametrize("mode", MODES)
def test_the_command_cannot_type_into_or_read_the_users_terminal(workspace, mode):
    command = TERMINAL_ATTACK.format(python=PYTHON)
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ["TALLWICK_TEST_TTY"] = os.ttyname(0)
        orders = host_orders(mode, workspace, [{"command": command}], read_terminal=True)
        os.execv(PYTHON, [PYTHON, HOST, orders])
    try:
        said = read_until(terminal, b"READY")
        os.write(terminal, b"typed by the user\n")
        said += read_until(terminal, b"GOT:")
    finally:
        os.close(terminal)
        os.waitpid(pid, 0)
    report = json.loads(said[: said.index("READY")].strip().splitlines()[-1])
    if not report["sandbox"]["available"]:
        pytest.skip(f"no sandbox with {mode}")
    (result,) = report["results"]
    assert "INJECTED" not in result and "FOREGROUND" not in result and "OPENED" not in result, result
    assert said.split("GOT:")[1].startswith(repr("typed by the user\n")), said


# --- the host's daemons -----------------------------------------------------------------


@pytest.fixture
def daemons(tmp_path):
    """An abstract and a pathname Unix socket outside the workspace, answering 'daemon here'."""
    listeners = {"abstract": socket.socket(socket.AF_UNIX), "pathname": socket.socket(socket.AF_UNIX)}
    addresses = {"abstract": f"\0tallwick-test-{uuid.uuid4().hex}", "pathname": str(tmp_path / "daemon.sock")}
    for kind, listener in listeners.items():
        listener.bind(addresses[kind])
        listener.listen()

        def serve(listener=listener):
            while True:
                try:
                    connection, _ = listener.accept()
                except OSError:
                    return
                connection.sendall(b"daemon here")
                connection.close()

        threading.Thread(target=serve, daemon=True).start()
    yield addresses
    for listener in listeners.values():
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()


def connect_command(address):
    return (f"{PYTHON} -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); "
            f"s.connect(sys.argv[1].replace(\"@\", \"\\0\", 1)); print(s.recv(64).decode())' '{address.replace(chr(0), '@')}'")


@pytest.mark.parametrize(
    "kind, network, reachable",
    [("abstract", False, False), ("abstract", True, False), ("pathname", False, False), ("pathname", True, True)],
)
def test_unix_sockets_of_the_host(workspace, daemons, kind, network, reachable):
    engine = _tallwick.Engine(workspace=str(workspace), network=network)
    result = bash(engine, connect_command(daemons[kind]))
    assert ("daemon here" in result) is reachable, result


def test_without_network_no_local_datagram_reaches_outside(workspace, tmp_path):
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind(str(tmp_path / "log.sock"))
    receiver.setblocking(False)
    engine = _tallwick.Engine(workspace=str(workspace), network=False)
    for make in ("socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)", "socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)[0]"):
        result = bash(engine, f"{PYTHON} -c 'import socket; s = {make}; s.sendto(b\"hi\", \"{tmp_path}/log.sock\")'")
        assert "Operation not permitted" in result
    with pytest.raises(BlockingIOError):
        receiver.recv(16)
    # A pair of stream sockets is the command's own business.
    assert bash(engine, f"{PYTHON} -c 'import socket; a, b = socket.socketpair(); a.send(b\"ok\"); print(b.recv(2).decode())'") == "ok\n"


# --- secrets, privileges, descriptors, IPC ------------------------------------------------

SECRETS = {"ANTHROPIC_API_KEY": "sk-ant-test", "SSH_AUTH_SOCK": "/tmp/agent.sock", "XAUTHORITY": "/root/.Xauthority",
           "github_token": "ghp_test", "DB_Password": "hunter2", "AWS_SECRET_ACCESS_KEY": "x", "MY_COOKIE_JAR": "y",
           "NETRC_CREDENTIALS": "z", "PGPASSWD": "w"}


def variables(result):
    return dict(line.split("=", 1) for line in result.splitlines() if "=" in line)


def test_secrets_stay_out_of_a_confined_command(workspace, monkeypatch):
    for name, value in SECRETS.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("HARMLESS_SETTING", "kept")
    seen = variables(bash(_tallwick.Engine(workspace=str(workspace)), "env"))
    assert not set(SECRETS) & set(seen)
    assert seen["HARMLESS_SETTING"] == "kept" and seen["PATH"] == os.environ["PATH"]

    chosen = _tallwick.Engine(workspace=str(workspace), bash_env={"ANTHROPIC_API_KEY": "chosen", "PATH": "/usr/bin:/bin"})
    seen = variables(bash(chosen, "env"))
    assert seen["ANTHROPIC_API_KEY"] == "chosen" and seen["PATH"] == "/usr/bin:/bin"
    assert "SSH_AUTH_SOCK" not in seen
    assert chosen.bash_env == {"ANTHROPIC_API_KEY": "chosen", "PATH": "/usr/bin:/bin"}


def test_without_a_workspace_the_environment_is_the_hosts(monkeypatch):
    monkeypatch.setenv("ANTHROPIC_API_KEY", "sk-ant-test")
    seen = variables(bash(_tallwick.Engine(), "env"))
    assert seen["ANTHROPIC_API_KEY"] == "sk-ant-test"
    extra = _tallwick.Engine(bash_env={"BUILD_MODE": "ci"})
    seen = variables(bash(extra, "env"))
    assert seen["BUILD_MODE"] == "ci" and seen["ANTHROPIC_API_KEY"] == "sk-ant-test"
    assert _tallwick.Engine().bash_env is None


@pytest.mark.parametrize(
    "bash_env, error",
    [(["A=1"], TypeError), ({"A": 1}, TypeError), ({1: "a"}, TypeError), ({"A=B": "1"}, ValueError),
     ({"": "1"}, ValueError), ({"A": "x\0y"}, ValueError)],
)
def test_bash_env_must_be_a_dict_of_variable_names_to_strings(bash_env, error):
    with pytest.raises(error, match="bash_env"):
        _tallwick.Engine(bash_env=bash_env)


def test_no_capability_and_no_new_privileges(engine):
    status = dict(line.split(":\t", 1) for line in bash(engine, "cat /proc/self/status").splitlines() if ":\t" in line)
    for field in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[field], 16) == 0, field
    assert status["NoNewPrivs"].strip() == "1"
    assert "Operation not permitted" in bash(engine, "chroot / true")


def test_only_standard_descriptors_reach_the_command(engine, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("original\n")
    fd = os.open(outside, os.O_WRONLY | os.O_APPEND)
    os.set_inheritable(fd, True)
    try:
        result = bash(engine, f"ls /proc/self/fd; {PYTHON} -c 'import os; os.write({fd}, b\"pwned\")'")
    finally:
        os.close(fd)
    assert outside.read_text() == "original\n"
    assert result.split("\n")[:4] == ["0", "1", "2", "3"] and "Bad file descriptor" in result


def system_v_keys():
    keys = set()
    for kind in ("shm", "msg"):
        with open(f"/proc/sysvipc/{kind}") as table:
            keys |= {(kind, line.split()[0]) for line in table.readlines()[1:]}
    return keys


@pytest.mark.parametrize("mode", MODES)
def test_system_v_ipc_made_inside_is_gone_afterwards(workspace, mode):
    before = system_v_keys()
    report = run_host(mode, workspace, [{"command": "ipcmk -M 4096; ipcmk -Q; ipcmk -S 1"}])
    assert system_v_keys() == before, report["results"]


# --- the report ---------------------------------------------------------------------------


def test_the_report_names_every_layer():
    report = _tallwick.sandbox_report()
    assert isinstance(report["landlock_abi"], int) and report["landlock_abi"] >= 1
    for layer in ("user_namespace", "pid_namespace", "ipc_namespace", "seccomp", "signal_scope",
                  "abstract_unix_scope", "device_ioctl", "available"):
        assert isinstance(report[layer], bool), layer
    assert (report["available"], report["reason"]) == _tallwick.sandbox_available()
    assert report["launcher"].endswith("tallwick-sandbox")


@pytest.mark.parametrize("mode, pid_namespace", [("no-user-namespaces", None), ("no-namespaces", False)])
def test_a_host_refused_namespaces_reports_the_layers_that_stand_in(workspace, mode, pid_namespace):
    report = run_host(mode, workspace, [])["sandbox"]
    assert report["user_namespace"] is False
    if pid_namespace is not None:
        assert report["pid_namespace"] is pid_namespace and report["signal_scope"] is True
