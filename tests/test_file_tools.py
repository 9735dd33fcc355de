# The Read, Write and Edit tools as the step loop runs them, including failures that must not lose data.
import errno
import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

import _tallwick

EDIT_DESCRIPTION = (
    "Performs exact string replacements in files.\n"
    "\n"
    "Usage:\n"
    "- You must use your `Read` tool at least once in the conversation before editing. This tool will error if you "
    "attempt an edit without reading the file.\n"
    "- When editing text from Read tool output, ensure you preserve the exact indentation (tabs/spaces) as it appears "
    "AFTER the line number prefix. The line number prefix format is: line number + tab. Everything after that is the "
    "actual file content to match. Never include any part of the line number prefix in the old_string or new_string.\n"
    "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless explicitly required.\n"
    "- Only use emojis if the user explicitly requests it. Avoid adding emojis to files unless asked.\n"
    "- The edit will FAIL if `old_string` is not unique in the file. Either provide a larger string with more "
    "surrounding context to make it unique or use `replace_all` to change every instance of `old_string`.\n"
    "- Use `replace_all` for replacing and renaming strings across the file. This parameter is useful if you want to "
    "rename a variable for instance."
)

MULTIPLE = (
    "Error: old_string appears multiple times. Provide more surrounding context to make it unique, "
    "or set replace_all=true."
)


def run_tool(name, tool_input):
    """The tool_result block the step loop appends for one tool_use block."""
    return run_tool_on(_tallwick.Engine(), name, tool_input)


def run_tool_on(engine, name, tool_input):
    assert engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}]) is False
    [block] = engine.messages[-1]["content"]
    return block


def result_text(name, tool_input):
    block = run_tool(name, tool_input)
    assert "is_error" not in block, block
    return block["content"]


@pytest.fixture
def make_file(tmp_path):
    def make(data, name="f.txt"):
        path = tmp_path / name
        path.write_bytes(data)
        return path

    return make


def test_first_built_in_tools_are_read_write_edit_with_their_schemas():
    read, write, edit = _tallwick.default_tools()[:3]
    assert read == {
        "name": "Read",
        "description": "Reads a file from the local filesystem and returns it with line numbers.\n"
        "Large files are automatically truncated (default 2000 lines). Partial reading via offset/limit is supported.",
        "input_schema": {
            "type": "object",
            "properties": {
                "file_path": {"type": "string", "description": "Absolute or relative path to the file to read"},
                "offset": {
                    "type": "integer",
                    "description": "Line number to start reading from (0-indexed, default 0)",
                    "default": 0,
                },
                "limit": {
                    "type": "integer",
                    "description": "Maximum number of lines to read (default 2000)",
                    "default": 2000,
                },
            },
            "required": ["file_path"],
        },
    }
    assert write == {
        "name": "Write",
        "description": "Creates or overwrites a file. Intermediate directories are created automatically.\n"
        "If the file already exists it is completely overwritten.",
        "input_schema": {
            "type": "object",
            "properties": {
                "file_path": {"type": "string", "description": "Path to the file to write"},
                "content": {"type": "string", "description": "Content to write to the file"},
            },
            "required": ["file_path", "content"],
        },
    }
    assert edit == {
        "name": "Edit",
        "description": EDIT_DESCRIPTION,
        "input_schema": {
            "type": "object",
            "properties": {
                "file_path": {"type": "string", "description": "Path to the file to modify"},
                "old_string": {"type": "string", "description": "Original string to replace (must match exactly)"},
                "new_string": {"type": "string", "description": "Replacement string"},
                "replace_all": {
                    "type": "boolean",
                    "description": "Whether to replace all occurrences (default false)",
                    "default": False,
                },
            },
            "required": ["file_path", "old_string", "new_string"],
        },
    }
    assert [schema["name"] for schema in _tallwick.Engine().tool_schemas()[:3]] == ["Read", "Write", "Edit"]


THREE_LINES = b"one\ntwo\nthree\n"


def note(first, last, total):
    return f"\n[...truncated: showing lines {first}-{last} of {total}. Use offset={last} to continue reading...]"


@pytest.mark.parametrize(
    "data, window, expected",
    [
        (b"", {}, "(empty file)"),
        (b"\n", {}, "1\t\n"),
        (b"a\r\nb", {}, "1\ta\n2\tb\n"),
        (b"a\r\r\nb\rc\n", {}, "1\ta\r\n2\tb\rc\n"),
        ("h\u00e9llo w\u00f6rld\n".encode(), {}, "1\th\u00e9llo w\u00f6rld\n"),
        (THREE_LINES, {"limit": 2}, "1\tone\n2\ttwo\n" + note(1, 2, 3)),
        (THREE_LINES, {"offset": 1, "limit": 1}, "2\ttwo\n" + note(2, 2, 3)),
        (THREE_LINES, {"offset": -5}, "1\tone\n2\ttwo\n3\tthree\n"),
        (THREE_LINES, {"offset": 3}, "(empty file)"),
        (THREE_LINES, {"offset": 99}, "(empty file)"),
        (THREE_LINES, {"limit": 0}, "1\tone\n" + note(1, 1, 3)),
        (THREE_LINES, {"limit": -4}, "1\tone\n" + note(1, 1, 3)),
        (THREE_LINES, {"offset": 1.9}, "2\ttwo\n3\tthree\n"),
        (THREE_LINES, {"offset": True}, "2\ttwo\n3\tthree\n"),
        (b"one\ntwo\nlast", {"limit": 1}, "1\tone\n" + note(1, 1, 3)),
    ],
)
def test_read_lists_a_window_of_numbered_lines(make_file, data, window, expected):
    assert result_text("Read", {"file_path": str(make_file(data)), **window}) == expected


def test_read_pages_through_a_long_file(make_file):
    path = str(make_file(b"".join(b"line %d\n" % n for n in range(1, 5001))))
    first_page = result_text("Read", {"file_path": path})
    assert first_page.startswith("1\tline 1\n2\tline 2\n")
    assert first_page.endswith(
        "2000\tline 2000\n" + note(1, 2000, 5000)
    )
    assert result_text("Read", {"file_path": path, "offset": 4990}) == "".join(
        f"{n}\tline {n}\n" for n in range(4991, 5001)
    )


MIB = 1 << 20


@pytest.mark.parametrize(
    "data, window, expected",
    [
        # A carriage return at the end of one read and its line feed at the start of the next.
        (b"x" * (MIB - 1) + b"\r\nnext\n", {}, "1\t" + "x" * (MIB - 1) + "\n2\tnext\n"),
        # A listed line that spans reads, then lines counted past the window across reads.
        (b"a\n" + b"y" * (2 * MIB) + b"\nb\nc", {"offset": 1, "limit": 1},
         "2\t" + "y" * (2 * MIB) + "\n" + note(2, 2, 4)),
        # A last line without line feed that starts in one read and ends in the next.
        (b"a\n" * (MIB // 2 - 1) + b"zz" + b"z" * 10, {"limit": 1},
         "1\ta\n" + note(1, 1, MIB // 2)),
    ],
)
def test_read_joins_lines_across_chunk_boundaries(make_file, data, window, expected):
    assert result_text("Read", {"file_path": str(make_file(data)), **window}) == expected


def test_read_reports_missing_files_and_directories(tmp_path):
    for path in (str(tmp_path / "missing.txt"), str(tmp_path)):
        assert result_text("Read", {"file_path": path}) == "Error: Cannot open file: " + path


T302 = "Error: [json.exception.type_error.302] "
T305 = "Error: [json.exception.type_error.305] "
TYPE_ERRORS = [
    ("Read", {"file_path": 5}, T302 + "type must be string, but is number"),
    ("Read", {"file_path": "x", "offset": "3"}, T302 + "type must be number, but is string"),
    ("Read", {"file_path": "x", "limit": None}, T302 + "type must be number, but is null"),
    ("Read", "x", T305 + "cannot use operator[] with a string argument with string"),
    ("Write", {"file_path": "x", "content": ["a"]}, T302 + "type must be string, but is array"),
    ("Write", [], T305 + "cannot use operator[] with a string argument with array"),
    ("Edit", {"file_path": "x", "old_string": "a", "new_string": "b", "replace_all": 1},
     T302 + "type must be boolean, but is number"),
    ("Edit", {"file_path": "x", "old_string": {}, "new_string": "b"},
     T302 + "type must be string, but is object"),
]


@pytest.mark.parametrize("name, tool_input, expected", TYPE_ERRORS)
def test_wrong_field_types_are_error_results(tmp_path, monkeypatch, name, tool_input, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x").write_bytes(b"a")
    assert run_tool(name, tool_input) == {
        "type": "tool_result", "tool_use_id": "t1", "content": expected, "is_error": True,
    }
    assert (tmp_path / "x").read_bytes() == b"a"


@pytest.mark.parametrize(
    "name, tool_input, missing",
    [
        ("Read", {"offset": 1}, "file_path"),
        ("Write", {"file_path": "x"}, "content"),
        ("Edit", {"file_path": "x", "old_string": "a"}, "new_string"),
    ],
)
def test_missing_required_field_is_named(tmp_path, monkeypatch, name, tool_input, missing):
    monkeypatch.chdir(tmp_path)
    block = run_tool(name, tool_input)
    assert block["is_error"] is True
    assert block["content"].startswith("Error: ") and missing in block["content"]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "content, expected_bytes",
    [("hello\n", 6), ("", 0), ("\u00e9", 2), ("\u20ac\U0001f600\r\n", 9)],
)
def test_write_creates_parent_directories_and_counts_bytes(tmp_path, content, expected_bytes):
    path = tmp_path / "new" / "deeper" / "f.txt"
    assert result_text("Write", {"file_path": str(path), "content": content}) == (
        f"OK: Written {expected_bytes} bytes to {path}"
    )
    assert path.read_bytes() == content.encode()


def test_write_replaces_the_whole_content_and_resolves_bare_names_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "f.txt").write_bytes(b"a much longer old content\n")
    assert result_text("Write", {"file_path": "f.txt", "content": "new"}) == "OK: Written 3 bytes to f.txt"
    assert (tmp_path / "f.txt").read_bytes() == b"new"
    assert sorted(os.listdir(tmp_path)) == ["f.txt"]


def test_write_failures_before_writing(tmp_path):
    assert result_text("Write", {"file_path": str(tmp_path), "content": "x"}) == (
        "Error: Cannot open for writing: " + str(tmp_path)
    )
    (tmp_path / "plain").write_bytes(b"keep")
    under_a_file = str(tmp_path / "plain" / "sub" / "f.txt")
    assert result_text("Write", {"file_path": under_a_file, "content": "x"}) == (
        "Error: Cannot create directory: " + os.strerror(errno.ENOTDIR)
    )
    assert (tmp_path / "plain").read_bytes() == b"keep"


@pytest.mark.parametrize(
    "before, edit, result, after",  # result: the count replaced, or the error text
    [
        (b"alpha beta\n", {"old_string": "beta", "new_string": "gamma"}, 1, b"alpha gamma\n"),
        (b"aaa", {"old_string": "aa", "new_string": "X"}, MULTIPLE, b"aaa"),
        (b"aaa", {"old_string": "aa", "new_string": "X", "replace_all": True}, 1, b"Xa"),
        (b"x=1; x=2", {"old_string": "x", "new_string": "xx", "replace_all": True}, 2, b"xx=1; xx=2"),
        (b"once", {"old_string": "once", "new_string": "twice", "replace_all": True}, 1, b"twice"),
        (b"cut this out", {"old_string": " this", "new_string": ""}, 1, b"cut out"),
        ("caf\u00e9 \u00e9t\u00e9".encode(), {"old_string": "\u00e9", "new_string": "e", "replace_all": True},
         3, b"cafe ete"),
        (b"", {"old_string": "a", "new_string": "b"}, "Error: old_string not found in {path}", b""),
        (b"a\r\nb", {"old_string": "a\nb", "new_string": "c"}, "Error: old_string not found in {path}", b"a\r\nb"),
        (b"abc", {"old_string": "", "new_string": "x"}, "Error: old_string must not be empty", b"abc"),
    ],
)
def test_edit_replaces_exact_bytes(make_file, before, edit, result, after):
    path = make_file(before)
    expected = f"OK: Replaced {result} occurrence(s) in {path}" if isinstance(result, int) else result.format(path=path)
    assert result_text("Edit", {"file_path": str(path), **edit}) == expected
    assert path.read_bytes() == after
    assert os.listdir(path.parent) == [path.name]


@pytest.mark.parametrize(
    "before, old_string, after",
    [
        # An occurrence that starts in one read of the file and ends in the next.
        (b"x" * (MIB - 3) + b"NEEDLE" + b"y" * 10, "NEEDLE", b"x" * (MIB - 3) + b"done" + b"y" * 10),
        # A second occurrence overlapping the first across that boundary.
        (b"x" * (MIB - 2) + b"ababa", "aba", None),
        # A second occurrence several reads later.
        (b"NEEDLE" + b"x" * (3 * MIB) + b"NEEDLE", "NEEDLE", None),
        # A needle whose every byte is everywhere in the file.
        (b"a" * 200_000 + b"aab" + b"a" * 7, "aab", b"a" * 200_000 + b"done" + b"a" * 7),
    ],
)
def test_edit_finds_occurrences_anywhere_in_large_files(make_file, before, old_string, after):
    path = make_file(before)
    text = result_text("Edit", {"file_path": str(path), "old_string": old_string, "new_string": "done"})
    if after is None:
        assert text == MULTIPLE
        assert path.read_bytes() == before
    else:
        assert text == f"OK: Replaced 1 occurrence(s) in {path}"
        assert path.read_bytes() == after


def test_edit_reports_an_unreadable_file_before_checking_old_string(tmp_path):
    missing = str(tmp_path / "missing.txt")
    assert result_text("Edit", {"file_path": missing, "old_string": "", "new_string": "x"}) == (
        "Error: Cannot open file: " + missing
    )
    assert result_text("Edit", {"file_path": str(tmp_path), "old_string": "a", "new_string": "x"}) == (
        "Error: Cannot open file: " + str(tmp_path)
    )


# Runs one tool in a fresh process, so its limits and privileges can differ
# from the test's; a file-size limit comes with SIGXFSZ ignored, so a write
# past it fails with EFBIG instead of killing the process.
TOOL_CHILD = textwrap.dedent(
    """
    import json, resource, signal, sys
    import _tallwick
    name, size_limit = sys.argv[1], int(sys.argv[2])
    if size_limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size_limit, size_limit))
    engine = _tallwick.Engine()
    engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": json.load(sys.stdin)}])
    print(json.dumps(engine.messages[-1]["content"][0]))
    """
)


def result_text_in_child(name, tool_input, size_limit=0, command_prefix=()):
    child = subprocess.run(
        [*command_prefix, sys.executable, "-c", TOOL_CHILD, name, str(size_limit)],
        input=json.dumps(tool_input), capture_output=True, text=True, check=True,
    )
    block = json.loads(child.stdout)
    assert "is_error" not in block, block
    return block["content"]


BIG = "x" * (1 << 20)


@pytest.mark.parametrize(
    "name, old_content, fields",
    [
        ("Write", b"keep me\n", {"content": BIG}),
        ("Edit", b"keep me\n", {"old_string": "keep", "new_string": BIG}),
        # Here the limit is hit while copying the unchanged bytes before the occurrence.
        ("Edit", b"y" * 200_000 + b"keep me\n", {"old_string": "keep", "new_string": "kept"}),
        ("Edit", b"y" * 200_000 + b"keep me\n", {"old_string": "y", "new_string": "z", "replace_all": True}),
    ],
)
def test_a_write_failing_midway_keeps_the_old_content(tmp_path, name, old_content, fields):
    path = tmp_path / "precious.txt"
    path.write_bytes(old_content)
    text = result_text_in_child(name, {"file_path": str(path), **fields}, size_limit=65536)
    assert text == f"Error: Write failed for: {path} ({os.strerror(errno.EFBIG)})"
    assert path.read_bytes() == old_content
    assert os.listdir(tmp_path) == ["precious.txt"]


WRITE_AND_EDIT = [
    ("Write", {"content": "new\n"}),
    ("Edit", {"old_string": "old", "new_string": "new"}),
]


@pytest.mark.parametrize("name, fields", WRITE_AND_EDIT)
def test_a_symbolic_link_stays_a_link_and_its_target_gets_the_content(tmp_path, name, fields):
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "target.txt"
    target.write_bytes(b"old\n")
    (tmp_path / "links").mkdir()
    link = tmp_path / "links" / "link.txt"
    link.symlink_to("../real/target.txt")
    assert result_text(name, {"file_path": str(link), **fields}).startswith("OK: ")
    assert link.is_symlink() and os.readlink(link) == "../real/target.txt"
    assert target.read_bytes() == b"new\n"
    assert os.listdir(tmp_path / "real") == ["target.txt"]
    assert os.listdir(tmp_path / "links") == ["link.txt"]


@pytest.mark.parametrize("name, fields", WRITE_AND_EDIT)
def test_an_existing_file_keeps_its_permission_bits(make_file, name, fields):
    path = make_file(b"old\n")
    os.chmod(path, 0o4751)
    assert result_text(name, {"file_path": str(path), **fields}).startswith("OK: ")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o4751
    assert path.read_bytes() == b"new\n"


def test_a_new_file_gets_the_bits_the_umask_allows(tmp_path):
    previous = os.umask(0o027)
    try:
        result_text("Write", {"file_path": str(tmp_path / "new.txt"), "content": "x"})
    finally:
        os.umask(previous)
    assert stat.S_IMODE(os.stat(tmp_path / "new.txt").st_mode) == 0o640


@pytest.mark.parametrize("name, fields", WRITE_AND_EDIT)
def test_a_file_with_several_hard_links_stays_one_file(tmp_path, name, fields):
    first = tmp_path / "first.txt"
    first.write_bytes(b"old\n")
    second = tmp_path / "second.txt"
    os.link(first, second)
    inode = os.stat(first).st_ino
    assert result_text(name, {"file_path": str(first), **fields}).startswith("OK: ")
    assert os.stat(first).st_ino == os.stat(second).st_ino == inode
    assert second.read_bytes() == b"new\n"
    assert sorted(os.listdir(tmp_path)) == ["first.txt", "second.txt"]


# Root passes every permission check; without these capabilities it is
# refused like any other user, which lets the tests run as root.
AS_ORDINARY_USER = ("setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner,-chown")
NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
@pytest.mark.parametrize(
    "name, fields, refusal",
    [
        ("Write", {"content": "new\n"}, "Error: Cannot open for writing: "),
        ("Edit", {"old_string": "old", "new_string": "new"}, "Error: Cannot write file: "),
    ],
)
def test_permissions_decide_as_for_a_plain_write(tmp_path, name, fields, refusal):
    # Read-only file in a writable directory: a rename would replace it, the tool must not.
    read_only = tmp_path / "read_only.txt"
    read_only.write_bytes(b"old\n")
    os.chown(read_only, NOBODY, NOBODY)
    assert result_text_in_child(name, {"file_path": str(read_only), **fields},
                                command_prefix=AS_ORDINARY_USER) == refusal + str(read_only)
    assert read_only.read_bytes() == b"old\n"

    # Writable file in a directory that refuses new files: written in place.
    closed_dir = tmp_path / "closed"
    closed_dir.mkdir()
    in_closed_dir = closed_dir / "f.txt"
    in_closed_dir.write_bytes(b"old\n")
    os.chown(closed_dir, NOBODY, NOBODY)
    assert result_text_in_child(name, {"file_path": str(in_closed_dir), **fields},
                                command_prefix=AS_ORDINARY_USER).startswith("OK: ")
    assert in_closed_dir.read_bytes() == b"new\n"

    # Another user's file that we may write: it stays theirs.
    shared = tmp_path / "shared.txt"
    shared.write_bytes(b"old\n")
    os.chown(shared, NOBODY, NOBODY)
    os.chmod(shared, 0o666)
    assert result_text_in_child(name, {"file_path": str(shared), **fields},
                                command_prefix=AS_ORDINARY_USER).startswith("OK: ")
    assert shared.read_bytes() == b"new\n"
    assert (os.stat(shared).st_uid, stat.S_IMODE(os.stat(shared).st_mode)) == (NOBODY, 0o666)
    assert sorted(os.listdir(tmp_path)) == ["closed", "read_only.txt", "shared.txt"]


def test_read_lets_other_python_threads_run(tmp_path):
    # Reading this sparse file takes minutes. A Python thread can only run
    # meanwhile if Read leaves the interpreter lock, and here it is the thread
    # that ends the read, by cancelling it.
    huge = tmp_path / "huge"
    with open(huge, "wb") as f:
        f.truncate(4 << 40)
    engine = _tallwick.Engine()
    finished = threading.Event()

    def keep_cancelling():  # a cancel counts only once the step runs
        while not finished.wait(0.01):
            engine.cancel()

    canceller = threading.Thread(target=keep_cancelling)
    canceller.start()
    try:
        block = run_tool_on(engine, "Read", {"file_path": str(huge), "offset": 1})
    finally:
        finished.set()
        canceller.join()
    assert block == {"type": "tool_result", "tool_use_id": "t1", "content": "Error: Cancelled", "is_error": True}


def test_write_read_edit_read_round_trip(tmp_path):
    path = str(tmp_path / "notes" / "todo.txt")
    assert result_text("Write", {"file_path": path, "content": "buy milk\r\ncall bob\n"}) == (
        f"OK: Written 19 bytes to {path}"
    )
    assert result_text("Read", {"file_path": path}) == "1\tbuy milk\n2\tcall bob\n"
    assert result_text("Edit", {"file_path": path, "old_string": "bob", "new_string": "alice"}) == (
        f"OK: Replaced 1 occurrence(s) in {path}"
    )
    assert result_text("Read", {"file_path": path, "offset": 1}) == "2\tcall alice\n"
