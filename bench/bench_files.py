"""File tools: Read's default window on a large file against `wc -l`, Edit of one occurrence against `cp`.

The Read file is 200 MB of 100-byte lines by default; TALLWICK_BENCH_BIG=1 makes it 1 GB.
Read's peak memory growth is measured in a fresh child process and shown as a note.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap

import _tallwick
from timing import best_of, row

MB = 1_000_000
LINE = b"x" * 99 + b"\n"


def read_file_bytes():
    return (1000 if os.environ.get("TALLWICK_BENCH_BIG") == "1" else 200) * MB


def fill(path, size, marker=b""):
    """`size` bytes of 100-byte lines, with `marker` replacing the start of the middle line."""
    block = LINE * (MB // len(LINE))
    with open(path, "wb") as f:
        for i in range(size // len(block)):
            if marker and i == size // len(block) // 2:
                f.write(marker + block[len(marker):])
            else:
                f.write(block)


def run_tool(name, tool_input):
    engine = _tallwick.Engine()
    engine.step([{"type": "tool_use", "id": "b1", "name": name, "input": tool_input}])
    return engine.messages[-1]["content"][0]["content"]


PEAK_RSS_CHILD = textwrap.dedent(
    """
    import json, resource, sys
    import _tallwick
    engine = _tallwick.Engine()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    engine.step([{"type": "tool_use", "id": "b1", "name": "Read", "input": {"file_path": sys.argv[1]}}])
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps((after - before) * 1024))
    """
)


def read_peak_growth(path):
    child = subprocess.run([sys.executable, "-c", PEAK_RSS_CHILD, path], capture_output=True, text=True, check=True)
    return json.loads(child.stdout)


def bench_read(folder):
    size = read_file_bytes()
    path = os.path.join(folder, "lines.txt")
    fill(path, size)
    wc = lambda: subprocess.run(["wc", "-l", path], capture_output=True, check=True)
    wc()  # warms the page cache for both sides
    lines = size // len(LINE)
    assert run_tool("Read", {"file_path": path}).endswith(f"of {lines}. Use offset=2000 to continue reading...]")
    growth = read_peak_growth(path)
    ours = best_of(lambda: run_tool("Read", {"file_path": path}), repeat=3)
    theirs = best_of(wc, repeat=3)
    os.remove(path)
    return row(f"Read: default window, {size // MB} MB of 100-byte lines", ours, "wc -l", theirs,
               note=f"peak RSS +{growth // 1024} KiB")


def bench_edit(folder):
    path = os.path.join(folder, "edit.txt")
    copy = os.path.join(folder, "copy.txt")
    fill(path, 100 * MB, marker=b"MARKER_A")
    markers = ["MARKER_A", "MARKER_B"]

    def edit():
        result = run_tool("Edit", {"file_path": path, "old_string": markers[0], "new_string": markers[1]})
        assert result.startswith("OK: Replaced 1 "), result
        markers.reverse()

    cp = lambda: subprocess.run(["cp", path, copy], check=True)
    cp()
    ours = best_of(edit, repeat=5)
    theirs = best_of(cp, repeat=5)
    os.remove(path)
    os.remove(copy)
    return row("Edit: one occurrence in 100 MB", ours, "cp", theirs)


def run():
    with tempfile.TemporaryDirectory(prefix="tallwick-bench-files-") as folder:
        return [bench_read(folder), bench_edit(folder)]
