"""Glob and Grep through the engine: pattern translation, the walk, output modes, paging and robustness."""

import os
import shutil
import subprocess
import sys
import time

import pytest

import _tallwick


def call_tool(name, **tool_input):
    engine = _tallwick.Engine()
    engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}])
    block = engine.messages[-1]["content"][0]
    return block["content"], block.get("is_error", False)


def glob(**tool_input):
    return call_tool("Glob", **tool_input)[0]


def grep(**tool_input):
    return call_tool("Grep", **tool_input)[0]


def write(root, relative, data=b"x\n"):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return path


def listed(result, root):
    """The listed paths relative to root, as a set."""
    if result == "(no matches)":
        return set()
    prefix = str(root) + "/"
    return {line[len(prefix):] for line in result.splitlines()}


# --- glob patterns -------------------------------------------------------

GLOB_CASES = [
    # (files present, glob, files selected)
    (["a.py", "sub/b.py", "sub/deep/C.PY", "a.txt"], "*.py", {"a.py", "sub/b.py", "sub/deep/C.PY"}),
    (["a.py", "b.Py"], "*.PY", {"a.py", "b.Py"}),
    (["src/a.hpp", "src/lib/a.hpp", "a.hpp"], "src/*.hpp", {"src/a.hpp"}),
    (["src/a.hpp", "src/lib/a.hpp", "a.hpp"], "*.hpp", {"src/a.hpp", "src/lib/a.hpp", "a.hpp"}),
    (["a.py", "x/y/b.py"], "**/*.py", {"a.py", "x/y/b.py"}),
    (["src/ax", "src/d/x", "src/y"], "src/**/x", {"src/ax", "src/d/x"}),
    (["a.txt", "ab.txt", "sub/b.txt"], "?.txt", {"a.txt", "sub/b.txt"}),
    (["[ab].txt", "a.txt"], "[ab].txt", {"[ab].txt"}),
    (["a.txt", "b.txt", "c.txt"], "{a,b}.txt", {"a.txt", "b.txt"}),
    (["a.txt", "b.txt"], "{a.txt", {"a.txt"}),
    (["a+.md", "a.md", "b$.md", "(c).md", "x^y|z.md"], "{a+,b$,(c),x^y|z}.md", {"a+.md", "b$.md", "(c).md", "x^y|z.md"}),
    (["a+b.c", "aab.c", "(x).c", "x.c"], "a+b.c", {"a+b.c"}),
    (["(x).c", "x.c"], "(x).c", {"(x).c"}),
    (["CMakeLists.txt", "sub/CMakeLists.txt", "CMakeListsXtxt"], "CMakeLists.txt", {"CMakeLists.txt", "sub/CMakeLists.txt"}),
    (["src/lib/x.c"], "src/*", set()),
    (["a.py"], "", set()),
]


@pytest.mark.parametrize("files,pattern,expected", GLOB_CASES)
def test_glob_translation(tmp_path, files, pattern, expected):
    for name in files:
        write(tmp_path, name)
    assert listed(glob(pattern=pattern, path=str(tmp_path)), tmp_path) == expected


@pytest.mark.parametrize("files,pattern,expected", GLOB_CASES[:6])
def test_grep_glob_filter_uses_the_same_rules(tmp_path, files, pattern, expected):
    for name in files:
        write(tmp_path, name, "hit\n")
    assert listed(grep(pattern="hit", path=str(tmp_path), glob=pattern), tmp_path) == expected


def test_glob_lists_newest_first_and_follows_touches(tmp_path):
    for age, name in enumerate(["new.py", "mid.py", "old.py"]):
        path = write(tmp_path, name)
        stamp = time.time() - 100 * (age + 1)
        os.utime(path, (stamp, stamp))
    root = str(tmp_path)
    assert glob(pattern="*.py", path=root).splitlines() == [f"{root}/{n}" for n in ["new.py", "mid.py", "old.py"]]
    os.utime(tmp_path / "old.py")
    assert glob(pattern="*.py", path=root).splitlines()[0] == f"{root}/old.py"


def test_glob_paths_are_formed_from_the_root_as_given(tmp_path, monkeypatch):
    write(tmp_path, "d/a.py")
    write(tmp_path, "d/back\\slash.py")
    monkeypatch.chdir(tmp_path)
    assert sorted(glob(pattern="**/*.py").splitlines()) == ["./d/a.py", "./d/back/slash.py"]
    assert "d/a.py\n" in glob(pattern="*.py", path="d/")
    assert "d/a.py\n" in glob(pattern="a.py", path="d")
    assert grep(pattern="x", path="d/") == "d/a.py\nd/back\\slash.py\n"


def test_glob_and_grep_root_errors(tmp_path):
    missing = str(tmp_path / "nope")
    assert glob(pattern="*", path=missing) == "Error: Path does not exist: " + missing
    assert grep(pattern="x", path=missing) == "Error: Path does not exist: " + missing
    file_root = write(tmp_path, "f.txt")
    text, is_error = call_tool("Glob", pattern="*", path=str(file_root))
    assert is_error and text.startswith("Error: filesystem error:") and "Not a directory" in text


def test_invalid_patterns_report_the_library_message(tmp_path):
    assert grep(pattern="(", path=str(tmp_path)) == "Error: Invalid regex pattern: missing closing parenthesis"
    # the pattern is checked before the path
    assert grep(pattern="a{2,1}", path="/no/such/dir").startswith("Error: Invalid regex pattern: ")
    assert glob(pattern="a" * 70000, path=str(tmp_path)) == (
        "Error: Invalid glob pattern: regular expression is too large")


# --- the walk ------------------------------------------------------------


def test_walk_includes_hidden_and_git_and_file_links_only(tmp_path):
    write(tmp_path, ".hidden/a.txt")
    write(tmp_path, ".git/objects/b.txt")
    write(tmp_path, "real/c.txt")
    os.symlink(tmp_path / "real" / "c.txt", tmp_path / "link.txt")
    os.symlink(tmp_path / "real", tmp_path / "dirlink")
    os.symlink(tmp_path / "missing", tmp_path / "dangling.txt")
    os.symlink(tmp_path / "loop.txt", tmp_path / "loop.txt")
    expected = {".hidden/a.txt", ".git/objects/b.txt", "real/c.txt", "link.txt"}
    assert listed(glob(pattern="*.txt", path=str(tmp_path)), tmp_path) == expected
    assert listed(grep(pattern="x", path=str(tmp_path)), tmp_path) == expected


UNREADABLE_CHECK = """
import sys, _tallwick
engine = _tallwick.Engine()
for name, tool_input in [("Glob", {"pattern": "*.txt"}), ("Grep", {"pattern": "x"})]:
    engine.step([{"type": "tool_use", "id": name, "name": name, "input": dict(tool_input, path=sys.argv[1])}])
    print(engine.messages[-1]["content"][0]["content"], end="")
"""


def test_unreadable_directory_is_skipped(tmp_path):
    write(tmp_path, "open/a.txt")
    write(tmp_path, "closed/b.txt")
    (tmp_path / "closed").chmod(0)
    command = [sys.executable, "-c", UNREADABLE_CHECK, str(tmp_path)]
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("root reads every directory")
        # Without these two capabilities root obeys permission bits.
        caps = "-dac_override,-dac_read_search"
        command = ["setpriv", "--bounding-set", caps, "--inh-caps", caps, "--"] + command
    try:
        output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    finally:
        (tmp_path / "closed").chmod(0o755)
    assert output == f"{tmp_path}/open/a.txt\n" * 2


# --- grep: selection and order ---------------------------------------------


def test_grep_orders_paths_component_by_component(tmp_path):
    for name in ["a-b.txt", "a/z.txt", "B.txt", "a.txt"]:
        write(tmp_path, name, "hit\n")
    root = str(tmp_path)
    assert grep(pattern="hit", path=root).splitlines() == [f"{root}/{n}" for n in ["B.txt", "a/z.txt", "a-b.txt", "a.txt"]]


def test_grep_type_filter(tmp_path):
    for name in ["a.py", "b.pyi", "c.c", "d.h", "e.cc", "f.rs", "CMakeLists.txt"]:
        write(tmp_path, name, "hit\n")
    root = str(tmp_path)
    assert listed(grep(pattern="hit", path=root, type="py"), tmp_path) == {"a.py", "b.pyi"}
    assert listed(grep(pattern="hit", path=root, type="cpp", glob="*.rs"), tmp_path) == {"c.c", "e.cc"}
    assert listed(grep(pattern="hit", path=root, type="cmake"), tmp_path) == {"CMakeLists.txt"}
    assert len(listed(grep(pattern="hit", path=root, type="rust", glob="*.py"), tmp_path)) == 7
    single = str(tmp_path / "f.rs")
    assert grep(pattern="hit", path=single, glob="*.py") == single + "\n"


def test_grep_skips_files_with_a_zero_byte_in_the_first_512(tmp_path):
    write(tmp_path, "early.bin", b"hit\x00\n")
    write(tmp_path, "late.txt", b"a" * 600 + b"\x00\nhit\n")
    assert listed(grep(pattern="hit", path=str(tmp_path)), tmp_path) == {"late.txt"}


# --- grep: matching lines --------------------------------------------------

LINE_CASES = [
    # (file bytes, pattern, options, matching line numbers)
    (b"ab\r\ncd\r\n", "b$", {}, [1]),
    (b"ab\r\r\n", "b$", {}, []),
    (b"a\rb\n", "a$", {}, []),
    (b"a\rb\n", "^b", {}, []),
    (b"a\rb\n", "a.b", {}, []),
    (b"foo\nbar\n", r"foo\s+bar", {}, []),
    (b"foo\nbar\n", r"o[^x]b", {}, []),
    (b"x\nx\n\nyx", "^x", {}, [1, 2]),
    (b"a\n\nb", "", {}, [1, 2, 3]),
    (b"a\n\nb\n", "^$", {}, [2]),
    (b"Foo\nfoo\nFOO\n", "foo", {"-i": True}, [1, 2, 3]),
    (b"Foo\nfoo\nFOO\n", "foo", {}, [2]),
    (b"foobar\nfoobaz\n", "foo(?!bar)", {}, [2]),
    (b"a b\nab\n", r"a\b", {}, [1]),
    (b"x\ny\n", r"\Ay", {}, [2]),
    (b"tab\there\n", r"\u0009", {}, [1]),
    (b"abc\n", "[]", {}, []),
    (b"abc\n", "[^]", {}, [1]),
    (b"EINVAL\r\nEINVALX\n", "EINVAL", {}, [1, 2]),
    (b"a;\nb\n", r"a[^;]*b", {}, []),
    (b"a\nb\n", r"a[\s\S]b", {}, []),
    (b"a\tb\n", r"a[\s]b", {}, [1]),
    (b"a-b\naXb\n", r"a\Wb", {}, [1]),
    (b"b\nb\nbb\n", r"(b)\s*\1", {}, [3]),
    (b"x]\n", "[]x]", {}, []),
    (b"a  b\n", r"a\s++b", {}, [1]),
    (b"FOO\n", "(?i)foo", {}, [1]),
]


@pytest.mark.parametrize("data,pattern,options,numbers", LINE_CASES)
def test_lines_are_matched_one_by_one(tmp_path, data, pattern, options, numbers):
    path = write(tmp_path, "f.txt", data)
    result = grep(pattern=pattern, path=str(path), output_mode="count", **options)
    assert result == (f"{path}:{len(numbers)}\n" if numbers else "(no matches)")
    content = grep(pattern=pattern, path=str(path), output_mode="content", **options)
    lines = data.split(b"\n")
    expected = "".join(f"{path}:{n}:{lines[n - 1].removesuffix(b'\r').decode()}\n" for n in numbers)
    assert content == (expected or "(no matches)")


@pytest.mark.parametrize("pattern", ["hit", r"hit\d+$", r"(?!x)hit"])
def test_line_numbers_across_a_large_file(tmp_path, pattern):
    lines = [f"hit{i}" if i % 997 == 0 else f"line{i}" for i in range(1, 300_001)]
    path = write(tmp_path, "big.txt", "\n".join(lines))
    expected = "".join(f"{path}:{i}:{text}\n" for i, text in enumerate(lines, 1) if text.startswith("hit"))
    assert grep(pattern=pattern, path=str(path), output_mode="content", head_limit=0) == expected


def test_count_counts_lines_not_matches(tmp_path):
    write(tmp_path, "a.txt", "hit hit\nmiss\nhit\n")
    write(tmp_path, "b.txt", "hit\n")
    root = str(tmp_path)
    assert grep(pattern="hit", path=root, output_mode="count") == f"{root}/a.txt:2\n{root}/b.txt:1\n"


@pytest.fixture
def many_files(tmp_path):
    for i in range(260):
        write(tmp_path, f"f{i:03}.txt", "hit one\nmiss\nhit two\n")
    return tmp_path


@pytest.mark.parametrize(
    "mode,paging,first,count",
    [
        ("files_with_matches", {}, "f000.txt", 250),
        ("files_with_matches", {"head_limit": 0}, "f000.txt", 260),
        ("files_with_matches", {"offset": 2, "head_limit": 1}, "f002.txt", 1),
        ("count", {"offset": 255}, "f255.txt:2", 5),
        ("content", {}, "f000.txt:1:hit one", 250),
        ("content", {"head_limit": 0, "offset": 10}, "f005.txt:1:hit one", 510),
        ("content", {"offset": 3, "head_limit": 2}, "f001.txt:3:hit two", 2),
        ("bogus", {"offset": 1, "head_limit": 1}, "f001.txt", 1),
    ],
)
def test_paging(many_files, mode, paging, first, count):
    lines = grep(pattern="hit", path=str(many_files), output_mode=mode, **paging).splitlines()
    assert lines[0] == f"{many_files}/{first}" and len(lines) == count


def test_offset_past_the_end(many_files):
    assert grep(pattern="hit", path=str(many_files), output_mode="content", offset=10_000) == ""
    assert grep(pattern="nothing", path=str(many_files), output_mode="content") == "(no matches)"


# --- grep: context ---------------------------------------------------------


def context_of(tmp_path, matching, **options):
    lines = [("hit" if n in matching else "line") + str(n) for n in range(1, 10)]
    path = write(tmp_path, "f.txt", "\n".join(lines) + "\n")
    result = grep(pattern="hit", path=str(path), output_mode="content", **options)
    return [line.removeprefix(str(path)) for line in result.splitlines()]


@pytest.mark.parametrize(
    "matching,options,expected",
    [
        ({2, 4}, {"-C": 1}, ["-1-line1", ":2:hit2", "-3-line3", ":4:hit4", "-5-line5"]),
        ({2, 6}, {"-C": 1}, ["-1-line1", ":2:hit2", "-3-line3", "--", "-5-line5", ":6:hit6", "-7-line7"]),
        ({2, 5}, {"-C": 1}, ["-1-line1", ":2:hit2", "-3-line3", "-4-line4", ":5:hit5", "-6-line6"]),
        ({5}, {"context": 2, "-C": 1}, ["-3-line3", "-4-line4", ":5:hit5", "-6-line6", "-7-line7"]),
        ({5}, {"-C": 1, "-A": 3}, ["-4-line4", ":5:hit5", "-6-line6"]),
        ({5}, {"-A": 1}, [":5:hit5", "-6-line6"]),
        ({1, 9}, {"-B": 1}, [":1:hit1", "--", "-8-line8", ":9:hit9"]),
        ({2, 6}, {"-C": 1, "offset": 2, "head_limit": 3}, ["-3-line3", "--", "-5-line5"]),
    ],
)
def test_context_groups(tmp_path, matching, options, expected):
    assert context_of(tmp_path, matching, **options) == expected


def test_context_has_no_separator_between_files_and_no_effect_outside_content(tmp_path):
    write(tmp_path, "a.txt", "hit\nx\n")
    write(tmp_path, "b.txt", "y\nhit\n")
    root = str(tmp_path)
    assert grep(pattern="hit", path=root, output_mode="content", **{"-C": 1}) == (
        f"{root}/a.txt:1:hit\n{root}/a.txt-2-x\n{root}/b.txt-1-y\n{root}/b.txt:2:hit\n")
    assert grep(pattern="hit", path=root, **{"-A": 2}) == f"{root}/a.txt\n{root}/b.txt\n"


# --- robustness ------------------------------------------------------------


def test_one_megabyte_line_is_searched_without_harm(tmp_path):
    write(tmp_path, "min.js", b"ab" * 500_000 + b"foo\n")
    write(tmp_path, "flat.txt", b"x" * 1_000_000 + b"\n")
    root = str(tmp_path)
    assert grep(pattern="a.*foo", path=root) == f"{root}/min.js\n"
    assert grep(pattern="b.*fox", path=root) == "(no matches)"
    result = grep(pattern="(x|xx)*y", path=root, output_mode="count")
    assert result.startswith("(no matches)\n") and f"{root}/flat.txt:1: error: regex match failed:" in result


@pytest.mark.parametrize("mode", ["content", "count", "files_with_matches"])
def test_match_limit_is_reported_with_file_and_line(tmp_path, mode):
    path = write(tmp_path, "p.txt", "a" * 40 + "!\naaaa\n")
    result = grep(pattern=r"(a+)+$", path=str(path), output_mode=mode)
    shown = {"content": f"{path}:2:aaaa\n", "count": f"{path}:1\n", "files_with_matches": f"{path}\n"}[mode]
    assert result == shown + f"{path}:1: error: regex match failed: match limit exceeded\n"


# --- field reading and the tool list ---------------------------------------


@pytest.mark.parametrize(
    "tool_input,message",
    [
        ({"path": "."}, "pattern"),
        ({"pattern": 5}, "type must be string, but is number"),
        ({"pattern": "x", "-i": "yes"}, "type must be boolean, but is string"),
        ({"pattern": "x", "head_limit": "9"}, "type must be number, but is string"),
    ],
)
def test_grep_field_errors(tool_input, message):
    text, is_error = call_tool("Grep", **tool_input)
    assert is_error and text.startswith("Error: ") and message in text


def test_glob_without_pattern():
    text, is_error = call_tool("Glob", path=".")
    assert is_error and text.startswith("Error: ") and "pattern" in text


def test_tool_list_places_and_texts():
    schemas = {schema["name"]: schema for schema in _tallwick.default_tools()}
    names = [schema["name"] for schema in _tallwick.default_tools()]
    assert names.index("Grep") + 1 == names.index("Glob")
    grep_schema = schemas["Grep"]
    assert grep_schema["description"].startswith("A powerful search tool built on ripgrep\n\n  Usage:\n")
    assert grep_schema["description"].endswith("use `multiline: true`\n")
    assert grep_schema["input_schema"]["required"] == ["pattern"]
    assert grep_schema["input_schema"]["properties"]["multiline"]["description"] == (
        "Multiline mode \u2014 not currently supported (ignored)")
    assert len(grep_schema["input_schema"]["properties"]) == 13
    glob_schema = schemas["Glob"]
    assert glob_schema["description"].count("\n") == 4 and not glob_schema["description"].endswith("\n")
    assert set(glob_schema["input_schema"]["properties"]) == {"pattern", "path"}
