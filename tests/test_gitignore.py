"""Glob and Grep with respect_gitignore=True, held against git's own verdict on generated trees."""

import os
import random
import shutil
import subprocess

import pytest

import _tallwick

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="needs git")


def call_tool(engine, name, **tool_input):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "t1", "name": name, "input": tool_input}])
    return engine.messages[-1]["content"][0]["content"]


def listed(result, root):
    if result == "(no matches)":
        return set()
    prefix = str(root).rstrip("/") + "/"
    return {line.removeprefix(prefix) for line in result.splitlines()}


def glob_all(root, respect=True):
    engine = _tallwick.Engine(respect_gitignore=respect)
    return listed(call_tool(engine, "Glob", pattern="**/*", path=str(root)), root)


def grep_files(root, pattern, respect=True):
    engine = _tallwick.Engine(respect_gitignore=respect)
    return listed(call_tool(engine, "Grep", pattern=pattern, path=str(root), head_limit=0), root)


def git(root, *args):
    return subprocess.run(["git", *args], cwd=root, capture_output=True, check=True).stdout


def git_init(root):
    git(root, "init", "-q")


def not_ignored_by_git(root):
    """The files git shows as untracked, ignoring none but what the ignore files name (paths relative to root)."""
    out = git(root, "ls-files", "-z", "--others", "--exclude-standard")
    return {name.decode() for name in out.split(b"\0") if name}


def make_tree(root, files, ignore_files):
    for name in files:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"hit\n")
    for name, text in ignore_files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(text.encode() if isinstance(text, str) else text)


def every_file(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


# --- rule sets held against git ----------------------------------------------

EXCLUDE = ".git/info/exclude"

RULE_SETS = {
    "negation re-includes": (
        ["a.log", "keep.log", "sub/b.log", "sub/keep.log", "c.txt"],
        {".gitignore": "*.log\n!keep.log\n"},
    ),
    "directory-only rule spares a file of that name": (
        ["build/out.o", "src/build", "src/build.c", "deep/er/build/x"],
        {".gitignore": "build/\n"},
    ),
    "leading slash anchors to the file's directory": (
        ["top.txt", "sub/top.txt", "sub/deeper/top.txt"],
        {".gitignore": "/top.txt\n", "sub/.gitignore": "/top.txt\n"},
    ),
    "middle slash anchors too": (
        ["doc/a.txt", "x/doc/a.txt", "doc/b/a.txt", "sub/doc/a.txt"],
        {".gitignore": "doc/a.txt\n", "sub/.gitignore": "doc/*.txt\n"},
    ),
    "double star in every position": (
        ["gen", "a/gen", "a/b/gen/x.c", "logs/1", "logs/d/2", "logsx", "p/z.txt", "p/q/z.txt", "p/q/r/z.txt",
         "pz.txt", "m/n/o.c", "ab/b", "a/x/b", "xa/b"],
        {".gitignore": "**/gen\nlogs/**\np/**/z.txt\nm/**\n!m/n/\na**/b\n"},
    ),
    "double star next to other bytes is a single star": (
        ["ab", "axb", "a/b", "ax/yb", "q/fooz", "q/foo/y", "q/fooy", "q/foo/a/y"],
        {".gitignore": "a**b\nq/foo**y\n"},
    ),
    "question mark, star and sets": (
        ["a1", "ab", "a/b", "x.c", "y.cc", "b9x", "cx", "dx", "-x", "]x", "Ax", "file_7", "file_a"],
        {".gitignore": "a?\n*.c\n[a-c]9x\n[!c-z]x\n[]]x\nfile_[[:digit:]]\n"},
    ),
    "caret negation in sets and unclosed sets": (
        ["bx", "ax", "[ab", "a", "b"],
        {".gitignore": "[^a]x\n[ab\n"},
    ),
    "backslash escapes": (
        ["#hash", "!bang", "a*b", "axb", "q?", "qq", "plain"],
        {".gitignore": "\\#hash\n\\!bang\na\\*b\nq\\?\n"},
    ),
    "trailing spaces dropped unless escaped": (
        ["space.txt", "trail ", "trail", "two  ", "tab\t"],
        {".gitignore": "space.txt   \ntrail\\ \ntwo\\ \\ \ntab\t\n"},
    ),
    "comments and blank lines": (
        ["#comment", "c", " lead"],
        {".gitignore": "#comment\n\n   \n c\n \\ lead\n"},
    ),
    "no re-including below an excluded directory": (
        ["build/keep.txt", "build/drop.txt", "out/keep.txt", "out/drop.txt", "out/sub/keep.txt"],
        {".gitignore": "build/\n!build/keep.txt\nout/*\n!out/keep.txt\n"},
    ),
    "ignore everything but directories and sources": (
        ["a.c", "a.o", "d/b.c", "d/b.o", "d/e/c.c"],
        {".gitignore": "*\n!*/\n!*.c\n"},
    ),
    "deeper files override shallower ones": (
        ["x.log", "sub/x.log", "sub/keep.log", "sub/deep/keep.log", "sub/deep/y.tmp", "y.tmp"],
        {".gitignore": "*.log\n!*.tmp\n", "sub/.gitignore": "!keep.log\n", "sub/deep/.gitignore": "*.tmp\n"},
    ),
    "info/exclude is weakest": (
        ["secret.txt", "note.md", "sub/note.md"],
        {EXCLUDE: "secret.txt\n*.md\n", ".gitignore": "!secret.txt\n", "sub/.gitignore": "!note.md\n"},
    ),
    "ignored ignore files still count": (
        ["sub/a.log", "sub/keep.log", "b.txt"],
        {".gitignore": ".gitignore\n*.log\n", "sub/.gitignore": "!keep.log\n"},
    ),
    "CR LF line ends": (
        ["a.log", "b.txt", "c"],
        {".gitignore": b"*.log\r\nc\r\n"},
    ),
    "hidden files stay unless named": (
        [".env", ".config/x", ".cache/y", "z"],
        {".gitignore": ".cache/\n"},
    ),
}


@pytest.mark.parametrize("files,ignore_files", RULE_SETS.values(), ids=RULE_SETS.keys())
def test_rule_sets_agree_with_git(tmp_path, files, ignore_files):
    git_init(tmp_path)
    make_tree(tmp_path, files, ignore_files)
    expected = not_ignored_by_git(tmp_path)
    assert glob_all(tmp_path) == expected
    assert grep_files(tmp_path, "hit") == {name for name in expected if (tmp_path / name).read_bytes() == b"hit\n"}


# --- random trees and rules held against git ----------------------------------

NAMES = ["a", "b", "ab", "ba", "x.log", "keep.log", "build", "out", "node_modules", "#c", "!n", "a b", "[x]",
         "d1", "e.txt", "A", "tmp~", ".h"]
SEGMENTS = ["a", "b", "ab", "*", "?", "**", "*.log", "[ab]", "[!a]*", "a*", "*b", "\\#c", "\\!n", "b?", "build",
            "out", "node_modules", "d[0-9]", "e.txt", "[[:upper:]]", "*~", ".h", "x.*", "[^b]?"]


def random_pattern(rng):
    segments = [rng.choice(SEGMENTS) for _ in range(rng.choice([1, 1, 1, 2, 2, 3]))]
    pattern = "/".join(segments)
    if rng.random() < 0.2:
        pattern = "/" + pattern
    if rng.random() < 0.2:
        pattern += "/"
    if rng.random() < 0.25:
        pattern = "!" + pattern
    if rng.random() < 0.1:
        pattern += " " * rng.randint(1, 2)
    return pattern


def random_rules(rng):
    lines = [random_pattern(rng) for _ in range(rng.randint(1, 6))]
    if rng.random() < 0.2:
        lines.insert(rng.randrange(len(lines) + 1), "# a comment")
    return "\n".join(lines) + "\n"


def random_tree(rng):
    folders = [""]
    files = set()
    for _ in range(rng.randint(3, 30)):
        parent = rng.choice(folders)
        path = f"{parent}/{rng.choice(NAMES)}".lstrip("/")
        if rng.random() < 0.3 and path.count("/") < 3 and path not in files:
            folders.append(path)
        elif all(not f.startswith(path + "/") for f in files) and path not in folders:
            files.add(path)
    # A folder that is also a file's name cannot exist; keep the folder.
    files = {f for f in files if not any(f == folder or folder.startswith(f + "/") for folder in folders)}
    ignore_files = {".gitignore": random_rules(rng)}
    for folder in rng.sample(folders[1:], min(len(folders) - 1, rng.randint(0, 2))):
        ignore_files[f"{folder}/.gitignore"] = random_rules(rng)
    if rng.random() < 0.3:
        ignore_files[EXCLUDE] = random_rules(rng)
    return sorted(files) + [f"{folder}/.keep" for folder in folders[1:]], ignore_files


@pytest.mark.parametrize("seed", range(8))
def test_random_rules_agree_with_git(tmp_path, seed):
    rng = random.Random(seed)
    for case in range(40):
        root = tmp_path / str(case)
        root.mkdir()
        git_init(root)
        files, ignore_files = random_tree(rng)
        make_tree(root, files, ignore_files)
        expected = not_ignored_by_git(root)
        assert glob_all(root) == expected, (ignore_files, sorted(every_file(root) - {".git"}))


# --- where the rules come from ------------------------------------------------


def test_rules_above_the_search_root_apply_relative_to_their_own_folder(tmp_path):
    git_init(tmp_path)
    make_tree(tmp_path, ["src/a.c", "src/a.tmp", "src/gen/g.c", "src/lib/gen/h.c", "src/lib/x.c", "src/lib/y.o"],
              {".gitignore": "*.tmp\n/src/gen/\n", "src/.gitignore": "lib/*.o\n"})
    lib = tmp_path / "src" / "lib"
    assert glob_all(tmp_path / "src") == {"a.c", "lib/gen/h.c", "lib/x.c", ".gitignore"}
    assert glob_all(lib) == {"gen/h.c", "x.c"}
    assert glob_all(lib) == {name.removeprefix("src/lib/") for name in not_ignored_by_git(tmp_path)
                             if name.startswith("src/lib/")}


def test_dot_ignore_files_outrank_gitignore_and_need_no_repository(tmp_path):
    make_tree(tmp_path, ["a.log", "keep.log", "sub/keep.log", "sub/b.tmp", "c.tmp", "vendor/v.c"],
              {".gitignore": "*.log\n", ".ignore": "!keep.log\n*.tmp\nvendor/\n", "sub/.gitignore": "!*.tmp\n"})
    expected = {"keep.log", "sub/keep.log", ".gitignore", ".ignore", "sub/.gitignore"}
    assert glob_all(tmp_path) == expected
    git_init(tmp_path)
    assert glob_all(tmp_path) == expected


def test_a_linked_ignore_file_is_not_read(tmp_path):
    git_init(tmp_path)
    make_tree(tmp_path, ["a.txt", "b.txt", "elsewhere/rules"], {"elsewhere/rules": "a.txt\n"})
    (tmp_path / ".gitignore").symlink_to(tmp_path / "elsewhere" / "rules")
    (tmp_path / ".ignore").symlink_to(tmp_path / "elsewhere" / "rules")
    expected = {".gitignore", ".ignore", "a.txt", "b.txt", "elsewhere/rules"}
    assert glob_all(tmp_path) == expected == not_ignored_by_git(tmp_path)


def test_a_nested_repository_has_its_own_rules(tmp_path):
    git_init(tmp_path)
    inner = tmp_path / "inner"
    inner.mkdir()
    git_init(inner)
    make_tree(tmp_path, ["a.log", "inner/b.log", "inner/c.tmp", "inner/d.txt"],
              {".gitignore": "*.log\n", "inner/.gitignore": "*.tmp\n", "inner/.git/info/exclude": "d.txt\n"})
    assert glob_all(tmp_path) == {".gitignore", "inner/.gitignore", "inner/b.log"}
    assert glob_all(inner) == {".gitignore", "b.log"} == not_ignored_by_git(inner)


def test_a_linked_worktree_reads_its_main_repository_excludes(tmp_path):
    main = tmp_path / "main"
    main.mkdir()
    git_init(main)
    make_tree(main, ["tracked.txt"], {})
    git(main, "add", "tracked.txt")
    git(main, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first")
    git(main, "worktree", "add", "-q", str(tmp_path / "linked"))
    linked = tmp_path / "linked"
    make_tree(linked, ["scratch.txt", "notes.md"], {"../main/.git/info/exclude": "scratch.txt\n"})
    assert (linked / ".git").is_file()
    assert glob_all(linked) == {"tracked.txt", "notes.md"}


# --- the flag itself -----------------------------------------------------------


def test_without_the_flag_nothing_is_left_out(tmp_path):
    git_init(tmp_path)
    make_tree(tmp_path, ["a.log", "node_modules/m.js", "keep.txt"],
              {".gitignore": "*.log\nnode_modules/\n", ".ignore": "keep.txt\n", EXCLUDE: "*.txt\n"})
    everything = every_file(tmp_path)
    assert any(name.startswith(".git/") for name in everything)
    assert glob_all(tmp_path, respect=False) == everything
    assert grep_files(tmp_path, "^hit$", respect=False) == {"a.log", "node_modules/m.js", "keep.txt"}
    assert glob_all(tmp_path) == {".gitignore", ".ignore"}


def test_a_search_root_inside_an_ignored_folder_is_still_searched(tmp_path):
    git_init(tmp_path)
    make_tree(tmp_path, ["node_modules/pkg/index.js", "node_modules/pkg/index.js.map"],
              {".gitignore": "node_modules/\n*.map\n"})
    assert glob_all(tmp_path / "node_modules" / "pkg") == {"index.js"}
    single = tmp_path / "node_modules" / "pkg" / "index.js.map"
    engine = _tallwick.Engine(respect_gitignore=True)
    assert call_tool(engine, "Grep", pattern="hit", path=str(single)) == f"{single}\n"


def test_the_setting_is_keyword_only_and_read_only():
    assert _tallwick.Engine().respect_gitignore is False
    engine = _tallwick.Engine(respect_gitignore=True)
    assert engine.respect_gitignore is True
    with pytest.raises(AttributeError):
        engine.respect_gitignore = False
    with pytest.raises(TypeError):
        _tallwick.Engine("", True, -1, True)
