"""A before_tool hook that asks the person at the terminal before a tool with side effects runs."""

from __future__ import annotations

import json
import os
import shutil
from typing import Any, Callable, Iterable, Optional, Union

from tallwick._change_preview import Preview, edit_preview, write_preview
from tallwick._display import block, visible

# Tools that change files, run commands or reach the network.
ASKED_TOOLS = frozenset({"Bash", "Write", "Edit", "WebFetch", "WebSearch"})

# The input field that says most about a call of each built-in tool.
_GIST_FIELDS = {"Bash": "command", "Write": "file_path", "Edit": "file_path", "Read": "file_path",
                "WebFetch": "url", "WebSearch": "query", "Grep": "pattern", "Glob": "pattern"}
# A call's one-line summary is cut here (and marked so); its approval question never is.
_GIST_LIMIT = 200
# Fields the tool itself ignores: they change nothing about what runs.
_IGNORED_FIELDS = {"Bash": {"description"}}
# The fields a Write or Edit question shows as the change they make.
_CHANGE_FIELDS = {"Write": {"file_path", "content"}, "Edit": {"file_path", "old_string", "new_string", "replace_all"}}
ANSWERS = "[y/N/a] "
# The longest single-line input said within the question's own line (the terminal wraps it
# there if need be); a longer one is shown above the question, wrapped to the screen.
INLINE_LIMIT = 200


def gist(name: str, tool_input: dict) -> str:
    """One line that tells a person what a tool call is about to do, every control character shown."""
    field = _GIST_FIELDS.get(name)
    text = str(tool_input.get(field)) if field and field in tool_input else json.dumps(tool_input, sort_keys=True)
    text = visible(text)
    return text if len(text) <= _GIST_LIMIT else text[: _GIST_LIMIT - 1] + "…"


def _as_json(value: Any) -> str:
    return json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False, default=str)


def _compact(value: Any) -> str:
    return json.dumps(value, sort_keys=True, ensure_ascii=False, default=str)


def _change(name: str, tool_input: dict, workspace: Optional[str]) -> Optional[Preview]:
    """What a well-formed Write or Edit call would do to its file; None for other calls."""
    strings = lambda *fields: all(isinstance(tool_input.get(f), str) for f in fields)  # noqa: E731
    if name == "Write" and strings("file_path", "content"):
        return write_preview(tool_input["file_path"], tool_input["content"], workspace)
    if name == "Edit" and strings("file_path", "old_string", "new_string"):
        return edit_preview(tool_input["file_path"], tool_input["old_string"], tool_input["new_string"],
                            tool_input.get("replace_all") is True, workspace)
    return None


def _extras(name: str, tool_input: dict, covered: set) -> list[tuple[str, str]]:
    """The input's other fields, so the question shows all that the call is given."""
    rest = {k: v for k, v in tool_input.items() if k not in covered | _IGNORED_FIELDS.get(name, set())}
    return [("with:", "\n".join(f"{k}: {_compact(v)}" for k, v in sorted(rest.items())))] if rest else []


def _main(name: str, tool_input: dict) -> tuple[str, str, str, set]:
    """The input's telling field (or all of it, as JSON): its label, its text in the question's
    line and above it, and the fields it covers."""
    field = _GIST_FIELDS.get(name)
    if field and isinstance(tool_input.get(field), str):
        return f"{name} {field}:", tool_input[field], tool_input[field], {field}
    return f"{name} input:", _compact(tool_input), _as_json(tool_input), set(tool_input)


def _lines_above(headline: str, sections: list[tuple[str, str]], width: int) -> list[str]:
    lines = [visible(headline)] if headline else []
    for label, text in sections:
        if label:
            lines.append(visible(label))
        lines.append(block(text, width))
    return lines


def question(name: str, tool_input: dict, *, workspace: Optional[str] = None, width: int = 80) -> str:
    """The whole question about one call: what it would do, in full, then the y/N/a line.

    Every part is made visible, and what is shown above the question's line is wrapped to
    `width`, never cut. A short single-line input stays within the question's own line; a
    longer one, one of many lines, or one with more fields is shown above it, and a Write or
    Edit shows its change as a diff.
    """
    shown_name = visible(name)
    change = _change(name, tool_input, workspace)
    if change is not None:
        sections = [*change.sections, *_extras(name, tool_input, _CHANGE_FIELDS[name])]
        above = _lines_above(change.headline, sections, width)
        return "\n".join([*above, f"Allow {shown_name}: {visible(tool_input['file_path'])}? {ANSWERS}"])
    label, in_line, text, covered = _main(name, tool_input)
    extras = _extras(name, tool_input, covered)
    inline = f"Allow {shown_name}: {visible(in_line)}? {ANSWERS}"
    if not extras and "\n" not in in_line and len(in_line) <= INLINE_LIMIT:
        return inline
    above = _lines_above("", [(label, text), *extras], width)
    return "\n".join([*above, f"Allow {shown_name}: the call above? {ANSWERS}"])


def ask_at_terminal(question_text: str) -> str:
    """Prints all but the last line of a question, then asks that line with input()."""
    above, _, last = question_text.rpartition("\n")
    if above:
        print(above, flush=True)
    return input(last)


class TerminalApprover:
    """Asks y/N (or a, always) on the terminal before each call of the tools in `tools`.

    Use it as `engine.before_tool = tallwick.TerminalApprover()`. Other tools run without a
    question. The question shows the whole input, every control character made visible:
    a long or multi-line command in full above the question, a Write or Edit as a unified
    diff of the change. "a" approves that tool for the rest of this approver's life.
    Anything but y or a, end of input included, refuses the call, and the model is told
    that the user declined.
    """

    def __init__(self, tools: Iterable[str] = ASKED_TOOLS, *, ask: Optional[Callable[[str], str]] = None,
                 workspace: Union[str, os.PathLike[str], None] = None) -> None:
        """tools: the tool names to ask about; ask: question -> answer (default: prints the lines
        above the last, then input() with it); workspace: the folder relative file paths of
        Write and Edit are read from for their diff (default: the current folder)."""
        self.tools = set(tools)
        self.always: set[str] = set()
        self.workspace = None if workspace is None else os.fspath(workspace)
        self._ask = ask or ask_at_terminal

    def __call__(self, name: str, tool_input: dict) -> Any:
        if name not in self.tools or name in self.always:
            return None
        asked = question(name, tool_input, workspace=self.workspace, width=shutil.get_terminal_size().columns)
        try:
            answer = self._ask(asked).strip().lower()
        except EOFError:
            answer = ""
        if answer in ("a", "always"):
            self.always.add(name)
            return True
        if answer in ("y", "yes"):
            return True
        return "the user declined this call"
