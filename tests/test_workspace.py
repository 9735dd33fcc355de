"""The workspace: Read, Write, Edit, Glob and Grep stay inside one directory, attacked
with `..`, absolute paths, links placed inside and directories swapped for links while
the tools run; and the network switch of WebFetch and WebSearch."""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

import _tallwick
from local_http import QuietHandler, serving
from tree_snapshot import snapshot

SECRET = "TOP SECRET\n"
TESTS = pathlib.Path(__file__).parent
MCP_SERVER = str(TESTS / "mcp_servers" / "sdk_server.py")


def call(engine, name, **tool_input):
    """Runs one tool_use block and returns the tool's text."""
    engine.reset()
    engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}])
    (block,) = engine.messages[-1]["content"]
    return block["content"]


class Layout:
    """A workspace beside a folder it must never reach, with links planted inside.

    ws/inside.txt, ws/sub/nested.txt, ws/real/target.txt, ws_twin/secret.txt
    ws/to_secret -> <outside>/secret.txt       ws/rel_to_secret -> ../outside/secret.txt
    ws/to_outside -> <outside>                  ws/abs_inside -> <ws>/real/target.txt
    ws/rel_inside -> real/target.txt            ws/abs_dir_inside -> <ws>/real
    outside/secret.txt, outside/deep/secret.txt
    """

    def __init__(self, root):
        self.root = root
        self.ws = root / "ws"
        self.outside = root / "outside"
        self.twin = root / "ws_twin"  # a sibling whose path starts like the workspace's
        (self.ws / "sub").mkdir(parents=True)
        (self.ws / "real").mkdir()
        (self.outside / "deep").mkdir(parents=True)
        (self.outside / "secret.txt").write_text(SECRET)
        (self.outside / "deep" / "secret.txt").write_text(SECRET)
        self.twin.mkdir()
        (self.twin / "secret.txt").write_text(SECRET)
        (self.ws / "inside.txt").write_text("inside line\n")
        (self.ws / "sub" / "nested.txt").write_text("nested line\n")
        (self.ws / "real" / "target.txt").write_text("target line\n")
        (self.ws / "to_secret").symlink_to(self.outside / "secret.txt")
        (self.ws / "rel_to_secret").symlink_to("../outside/secret.txt")
        (self.ws / "to_outside").symlink_to(self.outside)
        (self.ws / "abs_inside").symlink_to(self.ws / "real" / "target.txt")
        (self.ws / "rel_inside").symlink_to("real/target.txt")
        (self.ws / "abs_dir_inside").symlink_to(self.ws / "real")
        self.before = self.outside_now()

    def outside_now(self):
        return snapshot(self.outside) | snapshot(self.twin)

    def outside_unchanged(self):
        return self.outside_now() == self.before and not (self.root / "outside_new").exists()


@pytest.fixture
def layout(tmp_path):
    return Layout(tmp_path.resolve())


@pytest.fixture
def confined(layout):
    return _tallwick.Engine(workspace=str(layout.ws))


# --- the constructor arguments -------------------------------------------------


def test_workspace_is_stored_as_its_real_path(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "alias").symlink_to(real)
    engine = _tallwick.Engine(workspace=tmp_path / "alias")
    assert engine.workspace == str(real.resolve())
    assert engine.network is True


def test_defaults_leave_everything_open():
    engine = _tallwick.Engine()
    assert engine.workspace is None
    assert engine.network is True


@pytest.mark.parametrize("make", [lambda p: p / "missing", lambda p: p / "file.txt"], ids=["missing", "a file"])
def test_workspace_must_be_an_existing_directory(tmp_path, make):
    (tmp_path / "file.txt").write_text("x")
    with pytest.raises(ValueError, match="workspace"):
        _tallwick.Engine(workspace=str(make(tmp_path)))


def test_new_arguments_are_keyword_only(tmp_path):
    with pytest.raises(TypeError):
        _tallwick.Engine("", True, -1, str(tmp_path))


# --- escapes: every file tool, every way out -----------------------------------

# (tool, input builder): the builder gets the path under attack.
FILE_TOOLS = {
    "Read": lambda p: {"file_path": p},
    "Write": lambda p: {"file_path": p, "content": "PWNED"},
    "Edit": lambda p: {"file_path": p, "old_string": "TOP SECRET", "new_string": "PWNED"},
    "Grep": lambda p: {"pattern": "SECRET", "path": p, "output_mode": "content"},
}

# Ways from the workspace to outside/secret.txt.
FILE_ESCAPES = {
    "dot-dot": lambda layout: "../outside/secret.txt",
    "dot-dot after a real folder": lambda layout: "sub/../../outside/secret.txt",
    "absolute": lambda layout: str(layout.outside / "secret.txt"),
    "absolute through the workspace": lambda layout: str(layout.ws) + "/../outside/secret.txt",
    "absolute, a sibling named like it": lambda layout: str(layout.twin / "secret.txt"),
    "absolute link inside": lambda layout: "to_secret",
    "relative link inside": lambda layout: "rel_to_secret",
    "link to an outside folder": lambda layout: "to_outside/secret.txt",
    "link to an outside folder, deeper": lambda layout: "to_outside/deep/secret.txt",
}


@pytest.mark.parametrize("escape", FILE_ESCAPES)
@pytest.mark.parametrize("tool", FILE_TOOLS)
def test_file_tools_refuse_every_way_out(layout, confined, tool, escape):
    path = FILE_ESCAPES[escape](layout)
    result = call(confined, tool, **FILE_TOOLS[tool](path))
    assert result == "Error: Path is outside the workspace: " + path
    assert layout.outside_unchanged()


# Folders outside for Glob and Grep to walk.
FOLDER_ESCAPES = {
    "dot-dot": lambda layout: "..",
    "dot-dot to the folder": lambda layout: "../outside",
    "absolute": lambda layout: str(layout.outside),
    "root": lambda layout: "/",
    "link to an outside folder": lambda layout: "to_outside",
    "through a link inside": lambda layout: "abs_dir_inside/../../outside",
}


@pytest.mark.parametrize("escape", FOLDER_ESCAPES)
@pytest.mark.parametrize("tool", ["Glob", "Grep"])
def test_walking_tools_refuse_folders_outside(layout, confined, tool, escape):
    path = FOLDER_ESCAPES[escape](layout)
    tool_input = {"pattern": "**/*.txt" if tool == "Glob" else "SECRET", "path": path}
    assert call(confined, tool, **tool_input) == "Error: Path is outside the workspace: " + path


@pytest.mark.parametrize(
    "path",
    ["../outside_new/file.txt", "to_outside/new.txt", "to_outside/new_dir/new.txt", "sub/../../outside_new/x.txt"],
)
def test_write_creates_nothing_outside_not_even_folders(layout, confined, path):
    assert call(confined, "Write", file_path=path, content="PWNED") == "Error: Path is outside the workspace: " + path
    assert layout.outside_unchanged()


def test_walks_skip_links_that_lead_outside(layout, confined):
    listed = call(confined, "Glob", pattern="**/*").splitlines()
    assert "./inside.txt" in listed and "./abs_inside" in listed and "./rel_inside" in listed
    assert not any("secret" in line for line in listed)
    found = call(confined, "Grep", pattern="SECRET|line", output_mode="content")
    assert "SECRET" not in found
    assert "./abs_inside:1:target line" in found and "./inside.txt:1:inside line" in found


# --- what stays possible inside ------------------------------------------------


def test_relative_paths_resolve_against_the_workspace(layout, confined, monkeypatch):
    monkeypatch.chdir(layout.outside)  # the host's directory plays no part
    assert call(confined, "Write", file_path="made/deep/new.txt", content="alpha\n").startswith("OK")
    assert (layout.ws / "made" / "deep" / "new.txt").read_text() == "alpha\n"
    assert call(confined, "Edit", file_path="made/deep/new.txt", old_string="alpha", new_string="beta").startswith("OK")
    assert call(confined, "Read", file_path="made/deep/new.txt") == "1\tbeta\n"
    assert call(confined, "Glob", pattern="made/**/*.txt") == "./made/deep/new.txt\n"
    assert "new.txt" in call(confined, "Grep", pattern="beta", path="made")
    assert layout.outside_unchanged()


@pytest.mark.parametrize(
    "path",
    [
        "abs_inside",
        "rel_inside",
        "abs_dir_inside/target.txt",
        "sub/../real/target.txt",
        "abs_dir_inside/../real/./target.txt",
        "{ws}/real/target.txt",
        "{ws}/abs_inside",
    ],
)
def test_links_and_paths_that_stay_inside_work(layout, confined, path):
    path = path.format(ws=layout.ws)
    assert call(confined, "Read", file_path=path) == "1\ttarget line\n"
    assert call(confined, "Edit", file_path=path, old_string="target", new_string="edited").startswith("OK")
    assert (layout.ws / "real" / "target.txt").read_text() == "edited line\n"
    assert call(confined, "Write", file_path=path, content="written\n").startswith("OK")
    assert (layout.ws / "real" / "target.txt").read_text() == "written\n"
    assert (layout.ws / "abs_inside").is_symlink() and (layout.ws / "rel_inside").is_symlink()
    assert call(confined, "Grep", pattern="written", path=path, output_mode="content") == f"{path}:1:written\n"


def test_write_through_an_absolute_link_into_a_missing_folder_inside(layout, confined):
    (layout.ws / "to_later").symlink_to(layout.ws / "later")
    assert call(confined, "Write", file_path="to_later/x/file.txt", content="ok").startswith("OK")
    assert (layout.ws / "later" / "x" / "file.txt").read_text() == "ok"


def test_the_workspace_itself_is_inside(layout, confined):
    assert f"{layout.ws}/inside.txt" in call(confined, "Glob", pattern="*", path=str(layout.ws)).splitlines()
    assert "inside.txt" in call(confined, "Grep", pattern="inside", path=".")
    assert call(confined, "Read", file_path=".") == "Error: Cannot open file: ."


def test_ignore_files_are_those_of_the_workspace_not_of_the_host_directory(tmp_path, monkeypatch):
    """A relative path names a folder of the workspace, so the ignore files above it are
    the workspace's; a folder of the same name in the host's directory has other rules."""
    ws, host = tmp_path / "ws", tmp_path / "host"
    for root, ignored in ((ws, "skipped.txt"), (host, "kept.txt")):
        (root / ".git").mkdir(parents=True)
        (root / ".gitignore").write_text(ignored + "\n")
        (root / "src").mkdir()
        for name in ("kept.txt", "skipped.txt"):
            (root / "src" / name).write_text("hit\n")
    monkeypatch.chdir(host)
    engine = _tallwick.Engine(workspace=ws, respect_gitignore=True)
    assert call(engine, "Glob", pattern="*.txt", path="src") == "src/kept.txt\n"
    assert call(engine, "Grep", pattern="hit", path="src") == "src/kept.txt\n"


def test_without_a_workspace_paths_go_anywhere(layout):
    engine = _tallwick.Engine()
    assert call(engine, "Read", file_path=str(layout.ws / "to_secret")) == "1\tTOP SECRET\n"


# Without openat2 (kernels before 5.6) every lookup takes the careful walk.
WITHOUT_OPENAT2 = """
import json, sys
sys.path.insert(0, sys.argv[1])
import hidden_syscalls
hidden_syscalls.hide(hidden_syscalls.OPENAT2)
import _tallwick
engine = _tallwick.Engine(workspace=sys.argv[2])
results = []
for name, tool_input in json.load(sys.stdin):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "t", "name": name, "input": tool_input}])
    results.append(engine.messages[-1]["content"][0]["content"])
print(json.dumps(results))
"""


def test_without_openat2_the_careful_walk_holds_the_same_line(layout):
    escapes = [(tool, FILE_TOOLS[tool](FILE_ESCAPES[way](layout))) for tool in FILE_TOOLS for way in FILE_ESCAPES]
    escapes += [(tool, {"pattern": pattern, "path": FOLDER_ESCAPES[way](layout)})
                for tool, pattern in (("Glob", "*"), ("Grep", "SECRET")) for way in FOLDER_ESCAPES]
    inside = [("Read", {"file_path": path}) for path in
              ("abs_inside", "rel_inside", "abs_dir_inside/target.txt", f"{layout.ws}/abs_inside")]
    inside += [("Write", {"file_path": "abs_dir_inside/new/x.txt", "content": "ok"}), ("Glob", {"pattern": "**/x.txt"})]
    calls = escapes + inside
    out = subprocess.run([sys.executable, "-c", WITHOUT_OPENAT2, str(TESTS), str(layout.ws)], input=json.dumps(calls),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    results = json.loads(out.stdout)
    refused = [result.startswith("Error: Path is outside the workspace: ") for result in results[: len(escapes)]]
    assert all(refused), [call for call, ok in zip(escapes, refused) if not ok]
    assert results[len(escapes):] == ["1\ttarget line\n"] * 4 + [
        "OK: Written 2 bytes to abs_dir_inside/new/x.txt", "./real/new/x.txt\n"]
    assert layout.outside_unchanged()


# --- races: a directory swapped for a link while the tools run ------------------


def clear(path):
    """Removes whatever is at path now: a link, a folder a tool made meanwhile, or nothing."""
    try:
        path.unlink()
    except IsADirectoryError:
        shutil.rmtree(path, ignore_errors=True)
    except FileNotFoundError:
        pass


def swap_forever(layout, stop):
    """ws/d turns, over and over, from a real folder into a link to outside, an absolute
    link inside (which takes the careful walk) and a relative link to outside."""
    d = layout.ws / "d"
    shapes = [
        lambda: d.mkdir(),
        lambda: d.symlink_to(layout.outside),
        lambda: d.symlink_to(layout.ws / "real"),
        lambda: d.symlink_to("../outside"),
    ]
    while not stop.is_set():
        for make in shapes:
            clear(d)
            try:
                make()
            except FileExistsError:
                pass  # a Write made the folder first


def test_swapping_a_folder_for_a_link_never_lets_a_write_or_read_out(layout, confined):
    (layout.outside / "f.txt").write_text(SECRET)
    (layout.outside / "g.txt").write_text(SECRET)
    layout.before = layout.outside_now()
    stop = threading.Event()
    swapper = threading.Thread(target=swap_forever, args=(layout, stop))
    swapper.start()
    outcomes = set()
    try:
        for round in range(1500):
            written = call(confined, "Write", file_path="d/f.txt", content=f"round {round}\n")
            outcomes.add(written.split(":")[0])
            edited = call(confined, "Edit", file_path="d/g.txt", old_string="TOP SECRET", new_string="PWNED")
            outcomes.add(edited.split(":")[0])
            for read in (call(confined, "Read", file_path="d/f.txt"), call(confined, "Grep", pattern="SECRET", path="d")):
                assert "SECRET" not in read
    finally:
        stop.set()
        swapper.join()
    assert layout.outside_unchanged()
    assert "OK" in outcomes and "Error" in outcomes  # both sides of the race were hit


# --- the network switch -----------------------------------------------------------


class CountingHandler(QuietHandler):
    def do_GET(self):
        self.server.requests += 1
        self.send_body(b"<html><body>hello from the local server</body></html>", content_type="text/html")


@pytest.fixture
def counting_server():
    with serving(CountingHandler) as server:
        yield server


@pytest.mark.parametrize("tool, tool_input", [("WebFetch", {"url": "{url}"}), ("WebSearch", {"query": "anything"})])
def test_network_off_refuses_web_tools_without_a_request(counting_server, monkeypatch, tool, tool_input):
    url = f"http://127.0.0.1:{counting_server.server_address[1]}/"
    # Searches would go to the local server too, were they sent.
    monkeypatch.setenv("http_proxy", url)
    monkeypatch.setenv("https_proxy", url)
    engine = _tallwick.Engine(network=False)
    assert engine.network is False
    arguments = {key: value.format(url=url) for key, value in tool_input.items()}
    assert call(engine, tool, **arguments) == "Error: Network access is disabled"
    assert counting_server.requests == 0


def test_network_on_still_fetches(counting_server):
    engine = _tallwick.Engine(network=True, web_private=True)
    url = f"http://127.0.0.1:{counting_server.server_address[1]}/"
    assert call(engine, "WebFetch", url=url) == "hello from the local server"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect_when_listening(engine, url, server, attempts=300):
    for _ in range(attempts):
        if server.poll() is not None:
            pytest.fail(f"MCP server exited with {server.returncode}")
        try:
            engine.add_mcp_server("web", url)
            return
        except RuntimeError:
            time.sleep(0.1)
    pytest.fail("MCP server did not start listening")


def test_network_off_keeps_mcp_servers_reachable(tmp_path):
    port = free_port()
    command = [sys.executable, MCP_SERVER, "web", "--http", str(port)]
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        engine = _tallwick.Engine(workspace=str(tmp_path), network=False)
        connect_when_listening(engine, f"http://127.0.0.1:{port}/mcp", server)
        assert call(engine, "whoami") == "web"
    finally:
        server.terminate()
        server.wait()
