"""Read, Write and Edit facing what a hostile command or model can put in a file's place: FIFOs,
devices and sockets are refused at once, a full disk names its cause and loses nothing, and a read
that would take minutes stops for a cancel or Ctrl-C."""

import asyncio
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

import _tallwick
import tallwick
from read_progress import cancel_once_read, when_read

# One tool call in a fresh process, so that a tool that hangs fails its test by
# the time-out instead of hanging the whole run.
TOOL_CHILD = """
import json, sys
import _tallwick
options, name, tool_input = json.loads(sys.stdin.read())
engine = _tallwick.Engine(**options)
engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}])
print(json.dumps(engine.messages[-1]["content"][0]))
"""


def result_in_child(name, tool_input, **options):
    child = subprocess.run([sys.executable, "-c", TOOL_CHILD], input=json.dumps([options, name, tool_input]),
                           capture_output=True, text=True, timeout=60, check=True)
    return json.loads(child.stdout)


def result_of(engine, name, tool_input):
    engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}])
    [block] = engine.messages[-1]["content"]
    return block


def not_regular(path):
    return {"type": "tool_result", "tool_use_id": "t1", "content": f"Error: Not a regular file: {path}"}


TOOLS = [
    ("Read", {}),
    ("Write", {"content": "planted"}),
    ("Edit", {"old_string": "a", "new_string": "b"}),
    ("Edit", {"old_string": "a", "new_string": "b", "replace_all": True}),
]
TOOL_IDS = ["read", "write", "edit", "edit-all"]


class Special:
    """Something other than a regular file at `path`, and how to tell it was left alone."""

    def __init__(self, folder, kind):
        self.path = folder / "special"
        self.kind = kind
        self.fd = None
        self.sock = None
        if kind in ("fifo", "fifo-with-data", "link-to-fifo"):
            fifo = folder / "fifo" if kind == "link-to-fifo" else self.path
            os.mkfifo(fifo)
            if kind == "link-to-fifo":
                self.path.symlink_to("fifo")
            if kind == "fifo-with-data":
                # Both ends open here: an open of the FIFO would not wait, a read would get these
                # bytes and then wait for ever, a write would put bytes behind them.
                self.fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
                os.write(self.fd, b"a secret")
        elif kind == "device":
            try:
                os.mknod(self.path, stat.S_IFCHR | 0o666, os.makedev(1, 5))  # a /dev/zero of its own
            except PermissionError:
                pytest.skip("creating a device node needs root")
        elif kind == "socket":
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.bind(str(self.path))
        self.mode = os.stat(self.path).st_mode
        self.entries = sorted(os.listdir(folder))

    def assert_left_alone(self, folder):
        assert os.stat(self.path).st_mode == self.mode
        assert sorted(os.listdir(folder)) == self.entries  # no temporary file left behind
        if self.fd is not None:
            assert os.read(self.fd, 100) == b"a secret"

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
        if self.sock is not None:
            self.sock.close()


@pytest.fixture(params=["fifo", "fifo-with-data", "link-to-fifo", "device", "socket"])
def special(request, tmp_path):
    made = Special(tmp_path, request.param)
    yield made
    made.close()


@pytest.mark.parametrize("confined", [False, True], ids=["anywhere", "workspace"])
@pytest.mark.parametrize("name, fields", TOOLS, ids=TOOL_IDS)
def test_what_is_no_regular_file_is_refused_at_once(tmp_path, special, name, fields, confined):
    options = {"workspace": str(tmp_path)} if confined else {}
    path = str(special.path)
    assert result_in_child(name, {"file_path": path, **fields}, **options) == not_regular(path)
    special.assert_left_alone(tmp_path)


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/urandom", "/dev/null", "/dev/full"])
@pytest.mark.parametrize("name, fields", TOOLS, ids=TOOL_IDS)
def test_the_hosts_devices_are_refused(name, fields, device):
    assert result_in_child(name, {"file_path": device, **fields}) == not_regular(device)


def test_regular_files_and_directories_behave_as_before(tmp_path):
    engine = _tallwick.Engine(workspace=str(tmp_path))
    new = str(tmp_path / "new.txt")
    assert result_of(engine, "Write", {"file_path": new, "content": "a\n"})["content"] == (
        f"OK: Written 2 bytes to {new}"
    )
    assert result_of(engine, "Write", {"file_path": new, "content": "aa\n"})["content"] == (
        f"OK: Written 3 bytes to {new}"
    )
    assert result_of(engine, "Edit", {"file_path": new, "old_string": "aa", "new_string": "b"})["content"] == (
        f"OK: Replaced 1 occurrence(s) in {new}"
    )
    assert result_of(engine, "Read", {"file_path": new})["content"] == "1\tb\n"
    folder = str(tmp_path)
    assert result_of(engine, "Read", {"file_path": folder})["content"] == f"Error: Cannot open file: {folder}"
    assert result_of(engine, "Write", {"file_path": folder, "content": "x"})["content"] == (
        f"Error: Cannot open for writing: {folder}"
    )
    assert result_of(engine, "Edit", {"file_path": folder, "old_string": "a", "new_string": "b"})["content"] == (
        f"Error: Cannot open file: {folder}"
    )


# --- a full disk --------------------------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB tmpfs, unmounted afterwards; skipped only where mounting is not allowed."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    if not shutil.which("mount"):
        pytest.skip("no mount command")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not allowed here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


NO_SPACE = os.strerror(28)  # ENOSPC
BIG = "x" * (2 << 20)


@pytest.mark.parametrize(
    "name, old_content, fields",
    [
        ("Write", b"keep me\n", {"content": BIG}),
        ("Write", None, {"content": BIG}),
        ("Edit", b"keep me\n", {"old_string": "keep", "new_string": BIG}),
        # The copy of the unchanged bytes around the occurrence is what no longer fits.
        ("Edit", b"y" * 600_000 + b"keep me\n", {"old_string": "keep", "new_string": "kept"}),
        ("Edit", b"y" * 300_000, {"old_string": "y", "new_string": "zzzz", "replace_all": True}),
    ],
    ids=["write-over", "write-new", "edit-grows", "edit-copy", "edit-all"],
)
def test_a_full_disk_is_named_and_the_file_stays_as_it_was(small_disk, name, old_content, fields):
    path = small_disk / "precious.txt"
    if old_content is not None:
        path.write_bytes(old_content)
    block = result_of(_tallwick.Engine(), name, {"file_path": str(path), **fields})
    assert block == {"type": "tool_result", "tool_use_id": "t1",
                     "content": f"Error: Write failed for: {path} ({NO_SPACE})"}
    if old_content is None:
        assert os.listdir(small_disk) == []
    else:
        assert path.read_bytes() == old_content
        assert os.listdir(small_disk) == ["precious.txt"]


# --- reads that take minutes --------------------------------------------------------------------


@pytest.fixture
def huge_file(tmp_path):
    """A 4 TiB sparse file: one short line, then zeros that take minutes to read."""
    path = tmp_path / "huge.log"
    with open(path, "wb") as f:
        f.write(b"first line\n")
        try:
            f.truncate(4 << 40)
        except OSError as error:
            pytest.skip(f"this file system holds no 4 TiB sparse file: {error}")
    return path


# Read lists one line but counts them all; Edit looks for an old_string that is not there.
LONG_READS = [("Read", {"limit": 1}), ("Edit", {"old_string": "needle", "new_string": "pin"})]
LONG_READ_IDS = ["read", "edit"]


def when_reading(action, patience=60):
    """Runs `action` on a Python thread once this process has read 256 MiB more than now."""
    return when_read(256 << 20, action, patience)


CANCELLED = {"type": "tool_result", "tool_use_id": "t1", "content": "Error: Cancelled", "is_error": True}


@pytest.mark.parametrize("name, fields", LONG_READS, ids=LONG_READ_IDS)
def test_a_long_read_stops_for_a_cancel_from_another_thread(huge_file, name, fields):
    engine = _tallwick.Engine()
    thread = when_reading(engine.cancel)
    begin = time.monotonic()
    block = result_of(engine, name, {"file_path": str(huge_file), **fields})
    thread.join()
    # Reading it all takes minutes; this only tells a stopped read from a finished one.
    assert time.monotonic() - begin < 60
    assert block == CANCELLED
    assert huge_file.stat().st_size == 4 << 40
    assert os.listdir(huge_file.parent) == ["huge.log"]
    assert_usable(engine, huge_file.parent)


def assert_usable(engine, folder):
    """The engine goes on with the next step, which no earlier cancel or signal reaches."""
    small = folder / "small.txt"
    small.write_bytes(b"still here\n")
    assert result_of(engine, "Read", {"file_path": str(small)})["content"] == "1\tstill here\n"


@pytest.mark.parametrize("name, fields", LONG_READS, ids=LONG_READ_IDS)
def test_a_long_read_stops_when_arun_is_cancelled(huge_file, name, fields):
    engine = tallwick.Engine()
    tool_use = {"type": "tool_use", "id": "m1", "name": name, "input": {"file_path": str(huge_file), **fields}}
    answers = [[tool_use], "done"]

    def model(messages, tools):
        return answers.pop(0)

    async def cancel_while_reading():
        return await cancel_once_read(asyncio.ensure_future(tallwick.arun(engine, model, "look at the log")), 256 << 20)

    assert asyncio.run(cancel_while_reading()) < 60
    assert engine.messages[-1]["content"] == [{**CANCELLED, "tool_use_id": "m1"}]
    assert_usable(engine, huge_file.parent)


@pytest.mark.parametrize("name, fields", LONG_READS, ids=LONG_READ_IDS)
def test_ctrl_c_stops_a_long_read(huge_file, sigint_raises, name, fields):
    engine = _tallwick.Engine()
    thread = when_reading(lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        result_of(engine, name, {"file_path": str(huge_file), **fields})
    thread.join()
    # The interrupted message stays without results until the application drops it.
    engine.reset()
    assert_usable(engine, huge_file.parent)
