"""What tallwick.TerminalApprover asks: the whole input with every control character shown, and for
Write and Edit the change as a unified diff that matches what the tool then really does."""

import os
import re
import sys

import pytest

import tallwick
from question_blocks import blocks
from terminal import Terminal, tmux_available

# Anything that could steer a terminal or reorder text, were it printed as it is.
ACTING = re.compile(r"[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200b\u200e\u200f\u2028-\u202e\u2066-\u2069\ufeff]")


BUILT_IN = {"Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "WebSearch"}


class Asked:
    """A TerminalApprover's `ask=`: keeps every question and gives one fixed answer."""

    def __init__(self, answer):
        self.answer = answer
        self.questions = []

    def __call__(self, question):
        self.questions.append(question)
        return self.answer


def ask_once(tmp_path, name, tool_input, answer="n", tools=tallwick.ASKED_TOOLS):
    """Runs one call past an approver; (the question, the call's result)."""
    asked = Asked(answer)
    engine = tallwick.Engine(workspace=tmp_path, network=False)
    engine.before_tool = tallwick.TerminalApprover(tools, ask=asked, workspace=tmp_path)
    if name not in BUILT_IN:  # an application's tool, or an MCP server's, may have any name
        engine.register_tool(lambda **fields: "ran", name, "a tool of the application's", {"type": "object"})
    engine.step([{"type": "tool_use", "id": "c1", "name": name, "input": tool_input}])
    assert len(asked.questions) == 1
    question = asked.questions[0]
    assert not ACTING.search(question), repr(question)
    return question, engine.messages[-1]["content"][0]["content"]


# --- The whole input, every control character shown -----------------------------------

LONG = "cd /srv/app && pytest -q tests/unit/" + "/".join(f"module_{n}" for n in range(30)) + " -k smoke"
HIDDEN = "; echo HIDDEN-PAYLOAD-RAN > pwned.txt"

QUESTIONS = {
    "a long command with a hidden tail": ("Bash", {"command": LONG + HIDDEN}, [LONG + HIDDEN],
                                          "Allow Bash: the call above? [y/N/a] "),
    "a command of many lines": ("Bash", {"command": "ls -la\necho HIDDEN-PAYLOAD-RAN > pwned.txt"},
                                ["ls -la\necho HIDDEN-PAYLOAD-RAN > pwned.txt"], "Allow Bash: the call above? [y/N/a] "),
    "a window title and a cursor moved over the line": (
        "Bash", {"command": "echo REALLY-RAN > pwned.txt \x1b]0;PWNED\x07\x1b[2K\r\x1b[1A• ls -la"}, [],
        "Allow Bash: echo REALLY-RAN > pwned.txt ^[]0;PWNED^G^[[2K^M^[[1A• ls -la? [y/N/a] "),
    "C1 controls and reordering marks": ("Bash", {"command": "echo \u202etxt.exe\x9b2J\u2066"}, [],
                                         "Allow Bash: echo \\u202etxt.exe\\x9b2J\\u2066? [y/N/a] "),
    "the fields besides the command": ("Bash", {"command": "make", "timeout": 5, "description": "ignored"},
                                       ["make", "timeout: 5"], "Allow Bash: the call above? [y/N/a] "),
    "a tool of the application's, named with escapes": (
        "deploy\x1b[2J", {"target": "prod\x1b[3J"}, [], 'Allow deploy^[[2J: {"target": "prod\\u001b[3J"}? [y/N/a] '),
}


@pytest.mark.parametrize("name, tool_input, shown, last_line", QUESTIONS.values(), ids=QUESTIONS.keys())
def test_the_question_shows_the_whole_input_and_every_control_character(tmp_path, name, tool_input, shown, last_line):
    question, result = ask_once(tmp_path, name, tool_input, tools={name})
    assert question.split("\n")[-1] == last_line
    assert blocks(question) == shown
    assert result == "Permission denied: the user declined this call"
    assert not (tmp_path / "pwned.txt").exists()


# --- Write and Edit: the diff shown is the change made -----------------------------------

def applied(before, diff):
    """`before` with a unified diff applied (the diff as the question shows it, gutters taken off)."""
    old = before.splitlines(keepends=True)
    lines = diff.split("\n")
    new, position = [], 0
    for index, line in enumerate(lines):
        hunk = re.match(r"@@ -(\d+)(?:,(\d+))? \+\d+(?:,\d+)? @@", line)
        if hunk:
            start = int(hunk.group(1)) - (0 if hunk.group(2) == "0" else 1)
            new += old[position:start]
            position = start
            continue
        if line.startswith(("---", "+++", "\\")) or not line:
            continue
        without_newline = index + 1 < len(lines) and lines[index + 1].startswith("\\")
        text = line[1:] + ("" if without_newline else "\n")
        if line[0] in " -":
            position += 1
        if line[0] in " +":
            new.append(text)
    return "".join(new + old[position:])


def numbered(n):
    return "".join(f"line {k}\n" for k in range(1, n + 1))


CHANGES = {
    "Edit, one occurrence": ("Edit", "alpha\nbeta\ngamma\n", {"old_string": "beta", "new_string": "BETA\nand more"}),
    "Edit, every occurrence, far apart": ("Edit", "name = 1\n" + numbered(30) + "name = 2\n" + numbered(30) + "name",
                                          {"old_string": "name", "new_string": "label", "replace_all": True}),
    "Edit, the last line without a newline": ("Edit", "one\ntwo", {"old_string": "two", "new_string": "2\n"}),
    "Write, a new file": ("Write", None, {"content": "first\nsecond\nthird\n"}),
    "Write over a file": ("Write", numbered(20), {"content": numbered(20).replace("line 9\n", "changed\n")}),
}


@pytest.mark.parametrize("name, before, fields", CHANGES.values(), ids=CHANGES.keys())
def test_a_file_change_is_shown_as_the_diff_the_tool_then_makes(tmp_path, name, before, fields):
    target = tmp_path / "notes.txt"
    if before is not None:
        target.write_text(before)
    question, result = ask_once(tmp_path, name, {"file_path": "notes.txt", **fields}, answer="y")
    assert not result.startswith("Error"), result
    assert question.split("\n")[-1] == f"Allow {name}: notes.txt? [y/N/a] "
    [diff] = blocks(question)
    assert diff.startswith(("--- notes.txt\n+++ notes.txt\n", "--- /dev/null\n+++ notes.txt\n"))
    assert applied(before or "", diff) == target.read_text()


def test_a_large_change_is_shown_in_full(tmp_path):
    content = "".join(f"row {n}\n" for n in range(3000))
    question, _ = ask_once(tmp_path, "Write", {"file_path": "big.txt", "content": content})
    [diff] = blocks(question)
    assert [line for line in diff.split("\n") if line.startswith("+row")] == [f"+row {n}" for n in range(3000)]
    assert not (tmp_path / "big.txt").exists()


TOO_LARGE = {
    "Write": ({"content": "one\ntwo\n"}, "Write big.txt: replaces the whole file (1048577 bytes, too large to "
              "compare) with these 2 lines:", ["one\ntwo\n"]),
    "Edit": ({"old_string": "y", "new_string": "z\nz", "replace_all": True},
             "Edit big.txt (1048577 bytes, too large to compare):", ["y", "z\nz"]),
}


@pytest.mark.parametrize("name", TOO_LARGE)
def test_a_file_too_large_to_compare_gets_all_the_call_puts_in_instead(tmp_path, name):
    fields, headline, shown = TOO_LARGE[name]
    (tmp_path / "big.txt").write_bytes(b"y" * (1024 * 1024 + 1))
    question, _ = ask_once(tmp_path, name, {"file_path": "big.txt", **fields})
    assert question.split("\n")[0] == headline
    assert blocks(question) == shown


FAILING_EDITS = {
    "not in the file": ("alpha\n", "notes.txt", "omega", "old_string not found", "Error: old_string not found"),
    "twice, overlapping": ("aaa\n", "notes.txt", "aa", "old_string appears multiple times (and replace_all is not set)",
                           "Error: old_string appears multiple times"),
    "no such file": (None, "missing.txt", "x", "there is no such file", "Error: Cannot open file"),
    "outside the workspace": (None, "../outside.txt", "secret", "the path is outside the workspace",
                              "Error: Path is outside the workspace"),
}


@pytest.mark.parametrize("before, path, old, why, error", FAILING_EDITS.values(), ids=FAILING_EDITS.keys())
def test_an_edit_that_would_fail_says_so_instead_of_a_diff(tmp_path, before, path, old, why, error):
    workspace = tmp_path / "work"
    workspace.mkdir()
    (tmp_path / "outside.txt").write_text("secret\n")
    if before is not None:
        (workspace / path).write_text(before)
    question, result = ask_once(workspace, "Edit", {"file_path": path, "old_string": old, "new_string": "new"},
                                answer="y")
    assert question.split("\n")[0] == f"Edit {path} would fail: {why}"
    assert blocks(question) == []
    assert result.startswith(error), result
    assert (tmp_path / "outside.txt").read_text() == "secret\n"


def test_a_path_with_escapes_is_shown_visibly_in_the_diff_and_the_question(tmp_path):
    question, _ = ask_once(tmp_path, "Write", {"file_path": "a\x1b]0;PWNED\x07.txt", "content": "x\n"})
    assert question.split("\n")[-1] == "Allow Write: a^[]0;PWNED^G.txt? [y/N/a] "
    assert blocks(question) == ["--- /dev/null\n+++ a^[]0;PWNED^G.txt\n@@ -0,0 +1 @@\n+x"]


# --- At a real terminal, with input() ----------------------------------------------------

APPROVER_AT_TERMINAL = """
import tallwick
engine = tallwick.Engine()
engine.before_tool = tallwick.TerminalApprover()
command = "echo REALLY-RAN > ran.txt \\x1b]2;PWNED-TITLE\\x07\\x1b[2J\\x1b[3J\\r\\x1b[2Kls -la" + " " + "#" * 240 + "; echo TAIL"
engine.step([{"type": "tool_use", "id": "b1", "name": "Bash", "input": {"command": command}}])
print("RESULT", engine.messages[-1]["content"][0]["content"], flush=True)
"""


@pytest.mark.skipif(not tmux_available(), reason="tmux is missing")
def test_at_a_terminal_the_question_sets_no_title_and_clears_nothing(tmp_path):
    terminal = Terminal([sys.executable, "-c", "print('EARLIER OUTPUT', flush=True)\n" + APPROVER_AT_TERMINAL],
                        dict(os.environ), tmp_path, tmp_path)
    try:
        screen = terminal.wait_for_text("Allow Bash: the call above? [y/N/a]")
        assert terminal.pane("pane_title") != "PWNED-TITLE"
        assert screen.startswith("EARLIER OUTPUT\nBash command:\n")
        shown = "echo REALLY-RAN > ran.txt ^[]2;PWNED-TITLE^G^[[2J^[[3J^M^[[2Kls -la" + " " + "#" * 240 + "; echo TAIL"
        assert blocks(screen) == [shown]
        terminal.send("n")
        screen = terminal.wait_for_text("RESULT Permission denied")
        assert terminal.exit_status() == 0
    finally:
        terminal.close()
    assert not (tmp_path / "ran.txt").exists()
