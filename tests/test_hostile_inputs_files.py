"""Files planted to flood or stall the host: Read, Grep, Edit and Glob keep their memory bounded
whatever the file, Grep's regular-expression effort stays bounded and a cancel reaches inside a
file's search, and the engine goes on with the next call."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

import _tallwick
import tallwick
from read_progress import cancel_once_read, when_read

MIB = 1 << 20
READ_LINE_CAP = 4 * MIB
GREP_BLOCK = 64 * MIB
EDIT_CAP = 64 * MIB

# The calls in a fresh process, which reports each result (long ones by their ends) and how far
# its peak memory rose above what it held before the first call.
CHILD = """
import json, sys
import _tallwick

def rss_kib(field):
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith(field)).split()[1])

options, calls = json.loads(sys.stdin.read())
engine = _tallwick.Engine(**options)
before = rss_kib("VmRSS:")
results = []
for name, tool_input in calls:
    engine.reset()
    engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}])
    text = engine.messages[-1]["content"][0]["content"]
    results.append({"length": len(text), "head": text[:200], "tail": text[-2000:]})
print(json.dumps({"results": results, "growth_mib": (rss_kib("VmHWM:") - before) / 1024}))
"""


def run_in_child(calls, **options):
    child = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([options, calls]),
                           capture_output=True, text=True, timeout=120, check=True)
    return json.loads(child.stdout)


def call(engine, name, **tool_input):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}])
    return engine.messages[-1]["content"][0]["content"]


def sparse_file(path, size, head=b""):
    with open(path, "wb") as f:
        f.write(head)
        try:
            f.truncate(size)
        except OSError as error:
            pytest.skip(f"this file system holds no sparse file of {size} bytes: {error}")
    return path


# --- Read: a line past the cap is cut, memory stays flat ---------------------------------------


def cut_note(shown, total):
    return f"[...line truncated: showing {shown} of {total} bytes...]"


def test_read_of_a_gigabyte_line_keeps_its_start_in_bounded_memory(tmp_path):
    huge = sparse_file(tmp_path / "one-line.bin", 1 << 30, b"the start of it ")
    small = tmp_path / "small.txt"
    small.write_text("still here\n")
    report = run_in_child([("Read", {"file_path": str(huge), "limit": 1}), ("Read", {"file_path": str(small)})])
    cut, after = report["results"]
    assert cut["head"].startswith("1\tthe start of it \0\0")
    assert cut["tail"].endswith("\0" + cut_note(READ_LINE_CAP, 1 << 30) + "\n")
    assert cut["length"] == len("1\t") + READ_LINE_CAP + len(cut_note(READ_LINE_CAP, 1 << 30)) + 1
    assert after["head"] == "1\tstill here\n"
    assert report["growth_mib"] < 64


@pytest.mark.parametrize(
    "data, expected",
    [
        # Exactly the cap, its carriage return not counted: whole.
        (b"x" * READ_LINE_CAP + b"\r\nnext\n", "1\t" + "x" * READ_LINE_CAP + "\n2\tnext\n"),
        (b"x" * (READ_LINE_CAP + 1) + b"\nnext\n",
         "1\t" + "x" * READ_LINE_CAP + cut_note(READ_LINE_CAP, READ_LINE_CAP + 1) + "\n2\tnext\n"),
        # A two-byte character across the cap goes whole: no half character is shown.
        (b"a" + "é".encode() * (READ_LINE_CAP // 2) + b"\r\n",
         "1\ta" + "é" * (READ_LINE_CAP // 2 - 1) + cut_note(READ_LINE_CAP - 1, READ_LINE_CAP + 1) + "\n"),
    ],
    ids=["at-the-cap", "one-past", "utf8"],
)
def test_read_cuts_only_lines_past_the_cap(tmp_path, data, expected):
    path = tmp_path / "f.txt"
    path.write_bytes(data)
    assert call(_tallwick.Engine(), "Read", file_path=str(path)) == expected


def test_read_window_note_follows_a_cut_line(tmp_path):
    path = tmp_path / "f.txt"
    path.write_bytes(b"y" * (READ_LINE_CAP + 10) + b"\nb\nc\n")
    result = call(_tallwick.Engine(), "Read", file_path=str(path), limit=1)
    assert result == ("1\t" + "y" * READ_LINE_CAP + cut_note(READ_LINE_CAP, READ_LINE_CAP + 10) + "\n"
                      "\n[...truncated: showing lines 1-1 of 3. Use offset=1 to continue reading...]")


# --- Grep: a file is held only up to a bound -----------------------------------------------------


def overlong(path, number=1):
    return (f"{path}:{number}: error: line longer than {GREP_BLOCK} bytes; "
            "this line and the rest of the file were not searched\n")


@pytest.mark.parametrize(
    "mode, shown",
    [
        ("files_with_matches", "{a}\n{z}\n"),
        ("count", "{a}:1\n{z}:2\n"),
        ("content", "{a}:2:the needle\n{z}:1:needle\n{z}:3:needle again\n"),
    ],
)
def test_grep_skips_what_it_cannot_hold_and_keeps_every_other_match(tmp_path, mode, shown):
    text_head = b"needle " + b"x" * 505  # 512 bytes of text, no line feed, then zeros
    big = sparse_file(tmp_path / "big.log", 2 << 30, text_head)
    huge = sparse_file(tmp_path / "huge.log", 100 << 30, text_head)
    a = tmp_path / "a.txt"
    a.write_text("hay\nthe needle\n")
    z = tmp_path / "z.txt"
    z.write_text("needle\nhay\nneedle again\n")
    calls = [("Grep", {"pattern": "needle", "path": str(tmp_path), "output_mode": mode}),
             ("Grep", {"pattern": "again", "path": str(z)})]
    report = run_in_child(calls)
    searched, after = report["results"]
    expected = shown.format(a=a, z=z) + overlong(big) + overlong(huge)
    assert (searched["length"], searched["tail"]) == (len(expected), expected)
    assert after["tail"] == f"{z}\n"
    assert report["growth_mib"] < 160


def numbered_lines(count, needles):
    return [f"{n:09d} " + ("needle" if n in needles else "hay...") + "." * 93 for n in range(1, count + 1)]


@pytest.fixture(scope="module")
def larger_than_a_block(tmp_path_factory):
    """About 70 MiB of 100-byte lines; matches on both sides of the first block's end."""
    count = (GREP_BLOCK * 11 // 10) // 100
    boundary = GREP_BLOCK // 100
    matching = {3, boundary - 1, boundary, boundary + 1, boundary + 2, count - 40, count}
    lines = numbered_lines(count, matching)
    path = tmp_path_factory.mktemp("blocks") / "big.txt"
    path.write_text("\n".join(lines))  # the last line without its line feed
    return path, lines, matching


def with_context(path, lines, matching, before, after):
    """Grep's content mode written out the plain way: each match with its neighbours, "--" where
    the lines shown skip some."""
    shown = sorted({k for n in matching for k in range(max(n - before, 1), min(n + after, len(lines)) + 1)})
    out = []
    for index, n in enumerate(shown):
        if index and n > shown[index - 1] + 1 and (before or after):
            out.append("--\n")
        mark = ":" if n in matching else "-"
        out.append(f"{path}{mark}{n}{mark}{lines[n - 1]}\n")
    return "".join(out)


@pytest.mark.parametrize("options, before, after",
                         [({}, 0, 0), ({"-C": 2}, 2, 2), ({"-B": 3}, 3, 0), ({"-A": 50}, 0, 50)])
def test_grep_searches_a_file_larger_than_its_bound_in_blocks(larger_than_a_block, options, before, after):
    path, lines, matching = larger_than_a_block
    engine = _tallwick.Engine()
    result = call(engine, "Grep", pattern="needle", path=str(path), output_mode="content", head_limit=0, **options)
    assert result == with_context(path, lines, matching, before, after)
    assert call(engine, "Grep", pattern="needle", path=str(path), output_mode="count") == f"{path}:{len(matching)}\n"


def test_grep_reports_where_a_large_file_gets_a_line_too_long(tmp_path):
    path = tmp_path / "grows.log"
    lines = numbered_lines(1000, {10, 999})
    with open(path, "wb") as f:
        f.write(("\n".join(lines) + "\n").encode())
        f.seek(GREP_BLOCK + MIB, os.SEEK_CUR)  # a hole: zeros without a line feed
        f.write(b"\nneedle after the long line\n")
    result = call(_tallwick.Engine(), "Grep", pattern="needle", path=str(path), output_mode="content")
    assert result == f"{path}:10:{lines[9]}\n{path}:999:{lines[998]}\n" + overlong(path, 1001)


def test_grep_shows_a_long_matching_line_as_read_does(tmp_path):
    path = tmp_path / "min.js"
    long_line = "needle " + "é" * (READ_LINE_CAP // 2)  # the cap falls inside a character
    path.write_text(f"{long_line}\nnext\n")
    shown = "needle " + "é" * ((READ_LINE_CAP - 7) // 2)
    note = cut_note(READ_LINE_CAP - 1, len(long_line.encode()))
    engine = _tallwick.Engine()
    assert call(engine, "Read", file_path=str(path)) == f"1\t{shown}{note}\n2\tnext\n"
    assert call(engine, "Grep", pattern="needle|next", path=str(path), output_mode="content") == (
        f"{path}:1:{shown}{note}\n{path}:2:next\n")


def test_grep_context_over_a_file_of_nothing_but_matches_keeps_only_what_it_shows(tmp_path):
    path = tmp_path / "all.txt"
    path.write_bytes(b"x\n" * (10 << 20))  # 10 Mi matching lines, 20 MiB
    report = run_in_child([("Grep", {"pattern": "x", "path": str(path), "output_mode": "content", "-C": 1,
                                     "head_limit": 3, "offset": 1})])
    [shown] = report["results"]
    assert shown["tail"] == f"{path}:2:x\n{path}:3:x\n{path}:4:x\n"
    assert report["growth_mib"] < 48


# --- Grep: effort and cancel ----------------------------------------------------------------------

WORD_RUNS = r"^(\w+\s?)*$"
UNANCHORED_RUNS = r"(\w+\s?)*[0-9]"


def test_lines_shaped_to_backtrack_stop_the_search_after_fifty(tmp_path):
    path = tmp_path / "shaped.txt"
    path.write_text((" ".join(["word"] * 12) + " !\n") * 20_000)
    later = tmp_path / "z.txt"
    later.write_text("word\n")
    engine = _tallwick.Engine()
    result = call(engine, "Grep", pattern=WORD_RUNS, path=str(tmp_path), output_mode="count")
    failures = [f"{path}:{n}: error: regex match failed: match limit exceeded\n" for n in range(1, 51)]
    stop = (f"{path}:51: error: search stopped: matching took too many steps on 50 lines before this one; "
            "this line and all after it were not searched\n")
    assert result == "(no matches)\n" + "".join(failures) + stop
    assert call(engine, "Grep", pattern=WORD_RUNS, path=str(later)) == f"{later}\n"


@pytest.fixture(scope="module")
def slow_lines(tmp_path_factory):
    """42 MB of lines that each take the regex engine some 50 ms for UNANCHORED_RUNS, yet no
    place in them more steps than allowed: a search that takes long without a costly line."""
    path = tmp_path_factory.mktemp("slow") / "slow.txt"
    path.write_text(("word word word ! " * 1750 + "\n") * 1400)
    return path


@pytest.fixture(scope="module")
def endless_lines(tmp_path_factory):
    """A 100 GiB sparse file of 32 MiB lines of zeros after some text (so it is no binary file):
    read in blocks for minutes."""
    path = tmp_path_factory.mktemp("endless") / "endless.txt"
    with open(path, "wb") as f:
        f.write(b"a short text line\n" * 40)
        try:
            f.truncate(100 << 30)
        except OSError as error:
            pytest.skip(f"this file system holds no 100 GiB sparse file: {error}")
        for offset in range(32 * MIB, 100 << 30, 32 * MIB):
            os.pwrite(f.fileno(), b"\n", offset)
    return path


SEARCHES = [("slow_lines", UNANCHORED_RUNS, 32 * MIB), ("endless_lines", "needle", 256 * MIB)]
SEARCH_IDS = ["per-line", "per-block"]
CANCELLED = {"type": "tool_result", "tool_use_id": "t1", "content": "Error: Cancelled", "is_error": True}


@pytest.mark.parametrize("fixture, pattern, amount", SEARCHES, ids=SEARCH_IDS)
def test_a_cancel_from_another_thread_stops_a_search_inside_a_file(request, fixture, pattern, amount):
    path = request.getfixturevalue(fixture)
    engine = _tallwick.Engine()
    thread = when_read(amount, engine.cancel)
    engine.step([{"type": "tool_use", "id": "t1", "name": "Grep", "input": {"pattern": pattern, "path": str(path)}}])
    thread.join()
    assert engine.messages[-1]["content"] == [CANCELLED]
    small = path.parent / "small.txt"
    small.write_text("needle\n")
    assert call(engine, "Grep", pattern="needle", path=str(small)) == f"{small}\n"


@pytest.mark.parametrize("fixture, pattern, amount", SEARCHES, ids=SEARCH_IDS)
def test_a_cancelled_arun_returns_while_grep_searches_a_file(request, fixture, pattern, amount):
    path = request.getfixturevalue(fixture)
    engine = tallwick.Engine()
    tool_use = {"type": "tool_use", "id": "m1", "name": "Grep", "input": {"pattern": pattern, "path": str(path)}}
    answers = [[tool_use], "done"]

    def model(messages, tools):
        return answers.pop(0)

    async def cancel_while_searching():
        await cancel_once_read(asyncio.ensure_future(tallwick.arun(engine, model, "search the logs")), amount)

    asyncio.run(cancel_while_searching())
    assert engine.messages[-1]["content"] == [{**CANCELLED, "tool_use_id": "m1"}]


@pytest.mark.parametrize("fixture, pattern, amount", SEARCHES, ids=SEARCH_IDS)
def test_ctrl_c_stops_a_search_inside_a_file(request, sigint_raises, fixture, pattern, amount):
    path = request.getfixturevalue(fixture)
    engine = _tallwick.Engine()
    thread = when_read(amount, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        engine.step([{"type": "tool_use", "id": "t1", "name": "Grep",
                      "input": {"pattern": pattern, "path": str(path)}}])
    thread.join()
    engine.reset()  # the interrupted message stays without results until the application drops it
    small = path.parent / "small.txt"
    small.write_text("needle\n")
    assert call(engine, "Grep", pattern="needle", path=str(small)) == f"{small}\n"


# --- Edit: the new content's size is known before it is built ------------------------------------


def refused(path, size, limit=EDIT_CAP):
    return (f"Error: Edit refused: {path} would grow to {size} bytes, past the limit of {limit} bytes; "
            "the file is unchanged")


def test_edit_that_would_blow_a_file_up_is_refused_before_it_is_built(tmp_path):
    path = tmp_path / "letters.txt"
    path.write_bytes(b"a" * MIB)
    small = tmp_path / "small.txt"
    small.write_text("one a\n")
    calls = [("Edit", {"file_path": str(path), "old_string": "a", "new_string": "b" * 2048, "replace_all": True}),
             ("Edit", {"file_path": str(small), "old_string": "one", "new_string": "two"})]
    report = run_in_child(calls)
    blown, after = report["results"]
    assert blown["tail"] == refused(path, 2048 * MIB)
    assert after["tail"] == f"OK: Replaced 1 occurrence(s) in {small}"
    assert report["growth_mib"] < 32
    assert path.read_bytes() == b"a" * MIB
    assert small.read_text() == "two a\n"
    assert sorted(os.listdir(tmp_path)) == ["letters.txt", "small.txt"]


def first_bytes(path, count):
    with open(path, "rb") as f:
        return f.read(count)


@pytest.mark.parametrize(
    "size, replace_all, new_string, outcome",
    [
        (EDIT_CAP, False, "MARK!", "grows"),     # one byte past the limit
        (EDIT_CAP, True, "MARK!", "grows"),
        (EDIT_CAP, False, "MARK", "replaced"),   # the same size
        (EDIT_CAP, True, "M", "replaced"),
        # One replacement streams the file: shrinking a larger one is no growth.
        (EDIT_CAP + 1, False, "M", "replaced"),
        # Every replacement is made in memory: a file past the limit is not read in.
        (EDIT_CAP + 1, True, "M", "too large"),
    ],
)
def test_edit_limit_counts_the_size_after_the_edit(tmp_path, size, replace_all, new_string, outcome):
    path = sparse_file(tmp_path / "at-limit.bin", size, b"MARK")
    result = call(_tallwick.Engine(), "Edit", file_path=str(path), old_string="MARK", new_string=new_string,
                  replace_all=replace_all)
    if outcome == "replaced":
        assert result == f"OK: Replaced 1 occurrence(s) in {path}"
        assert path.stat().st_size == size - 4 + len(new_string)
        assert first_bytes(path, len(new_string) + 1) == new_string.encode() + b"\0"
        return
    if outcome == "grows":
        assert result == refused(path, size + 1)
    else:
        assert result == (f"Error: Edit refused: {path} is larger than the limit of {EDIT_CAP} bytes for "
                          "replace_all; the file is unchanged")
    assert path.stat().st_size == size and first_bytes(path, 5) == b"MARK\0"
    assert os.listdir(tmp_path) == ["at-limit.bin"]


@pytest.mark.parametrize("value", [0, -1, True, 1.5, "64", 1 << 70])
def test_max_edit_bytes_must_be_a_positive_int(value):
    with pytest.raises(ValueError, match="max_edit_bytes"):
        _tallwick.Engine(max_edit_bytes=value)


def test_max_edit_bytes_sets_the_limit_for_the_engine(tmp_path):
    assert _tallwick.Engine().max_edit_bytes == EDIT_CAP
    engine = _tallwick.Engine(max_edit_bytes=10)
    assert engine.max_edit_bytes == 10
    with pytest.raises(AttributeError):
        engine.max_edit_bytes = 5
    path = tmp_path / "f.txt"
    path.write_text("0123456789")
    assert call(engine, "Edit", file_path=str(path), old_string="0", new_string="00") == refused(path, 11, 10)
    assert path.read_text() == "0123456789"
    assert call(engine, "Edit", file_path=str(path), old_string="9", new_string="!") == (
        f"OK: Replaced 1 occurrence(s) in {path}")
    assert path.read_text() == "012345678!"


# --- Glob: the newest paths, and how many were left out --------------------------------------------


def test_glob_returns_the_newest_thousand_and_counts_the_rest(tmp_path):
    names = [f"f{i:05d}.txt" for i in range(1500)]
    for age, name in enumerate(names):
        path = tmp_path / name
        path.touch()
        os.utime(path, (1_000_000_000 - age, 1_000_000_000 - age))  # the first name is the newest
    (tmp_path / "other.log").touch()
    engine = _tallwick.Engine()
    result = call(engine, "Glob", pattern="*.txt", path=str(tmp_path))
    newest = "".join(f"{tmp_path}/{name}\n" for name in names[:1000])
    assert result == newest + "[... 500 older paths left out: narrow the pattern or the path ...]"
    assert call(engine, "Glob", pattern="*.log", path=str(tmp_path)) == f"{tmp_path}/other.log\n"
