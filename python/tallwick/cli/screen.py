"""What the person sees of a conversation: streamed text, one line per tool call, folded results."""

from __future__ import annotations

from typing import Any, Optional

from rich.console import Console
from rich.control import Control, ControlType
from rich.table import Table
from rich.text import Text

from tallwick._approval import gist
from tallwick._display import LINE_GUTTER, visible
from tallwick._events import Event
from tallwick._usage import Usage

# How many lines of a tool's result stay visible; the rest is counted.
RESULT_LINES = 4
# A subagent's work sits this far in, under the call that started it.
SUBAGENT_INDENT = "    "
RESULT_MARK = "  │ "
PROMPT = "> "
# How the engine's results of failed or refused calls begin.
FAILED_RESULTS = ("Error", "Permission denied")
# The open line that shows a running command's newest output, redrawn in place.
LIVE_OUTPUT = "live output"
# How much of a running tool's output is kept to find its newest line.
LIVE_TAIL_CHARS = 4096
# How the lines of a diff shown above an approval question are coloured, by how they begin.
_DIFF_STYLES = (("+++", "bold"), ("---", "bold"), ("+", "green"), ("-", "red"), ("@@", "cyan"))


def result_text(content: Any) -> str:
    """A tool result's content (a string or content blocks) as text."""
    if isinstance(content, list):
        return "\n".join(block.get("text", "") if isinstance(block, dict) else str(block) for block in content)
    return "" if content is None else str(content)


def call_gist(name: str, tool_input: Any) -> str:
    """What a call is about: a delegated task, or the telling input field of a tool."""
    if not isinstance(tool_input, dict):
        return visible(str(tool_input))
    if set(tool_input) == {"task"}:
        return visible(" ".join(str(tool_input["task"]).split()))
    return gist(name, tool_input)


def folded(text: str, limit: int = RESULT_LINES) -> list[str]:
    """The first `limit` lines of a text, and a count of the rest."""
    lines = visible(text, lines=True).rstrip("\n").split("\n")
    if len(lines) <= limit:
        return lines
    return lines[:limit] + [f"… {len(lines) - limit} more lines"]


def indent_of(agent: str) -> str:
    return "" if agent == "main" else SUBAGENT_INDENT


class Screen:
    """Shows the events of runs (live or replayed) on a rich console.

    Text arrives in pieces, from the main agent and from subagents; a line left open
    by one is ended before anything else is shown, and each line of a subagent's
    text is indented under the call that started it.
    """

    def __init__(self, console: Optional[Console] = None) -> None:
        self.console = console or Console(highlight=False)
        self._open_line: Optional[str] = None   # the agent whose streamed line is unfinished
        self._streamed: set[str] = set()        # agents whose current answer came in pieces
        self._live_call: Optional[str] = None   # the call whose output the live line shows
        self._live_tail = ""                    # the end of that call's output so far

    # --- events ---------------------------------------------------------------

    def show(self, event: Event) -> None:
        handler = getattr(self, "_on_" + event.kind, None)
        if handler is not None:
            handler(event.agent, event.data)

    def _on_user(self, agent: str, data: dict) -> None:
        self.gap()
        lines = folded(result_text(data.get("content")), limit=8)
        self.console.print(Text(PROMPT + lines[0], style="bold"))
        for line in lines[1:]:
            self.console.print(Text(" " * len(PROMPT) + line, style="bold"))

    def _on_text_delta(self, agent: str, data: dict) -> None:
        self._streamed.add(agent)
        self._stream(agent, str(data.get("text", "")))

    def _on_text(self, agent: str, data: dict) -> None:
        if agent in self._streamed:
            self._streamed.discard(agent)
        else:
            self._stream(agent, str(data.get("text", "")))
        self.end_line()

    def _on_tool_call(self, agent: str, data: dict) -> None:
        self.end_line()
        line = Text(indent_of(agent) + "• ")
        line.append(visible(str(data.get("name"))), style="bold cyan")
        line.append(" " + call_gist(str(data.get("name")), data.get("input")))
        self._line(line)

    def _on_tool_output(self, agent: str, data: dict) -> None:
        """A running tool's newest line of output, under its call line, redrawn as more comes."""
        if not self.console.is_terminal:
            return  # nowhere to redraw: the result shows it all when the tool ends
        if self._live_call != data.get("id"):
            self._live_call, self._live_tail = data.get("id"), ""
        self._live_tail = (self._live_tail + str(data.get("text", "")))[-LIVE_TAIL_CHARS:]
        newest = next((line for line in reversed(self._live_tail.splitlines()) if line.strip()), "")
        # A progress bar redraws its line after a carriage return: what stands after the last one shows.
        newest = newest.rsplit("\r", 1)[-1]
        if self._open_line not in (None, LIVE_OUTPUT):
            self.end_line()
        self._erase_live_line()
        self.console.print(Text(indent_of(agent) + RESULT_MARK + visible(newest), style="dim"), end="",
                           no_wrap=True, overflow="ellipsis", crop=True)
        self._open_line = LIVE_OUTPUT

    def _on_tool_result(self, agent: str, data: dict) -> None:
        self.end_line()
        text = result_text(data.get("content"))
        style = "red" if data.get("is_error") or text.startswith(FAILED_RESULTS) else "dim"
        for line in folded(text):
            self._line(Text(indent_of(agent) + RESULT_MARK + line, style=style))

    def _on_final(self, agent: str, data: dict) -> None:
        self.end_line()

    # --- other output -----------------------------------------------------------

    def notice(self, text: str) -> None:
        self.end_line()
        self.console.print(Text(visible(text, lines=True), style="dim"))

    def error(self, text: str) -> None:
        self.end_line()
        self.console.print(Text(visible(text, lines=True), style="red"))

    def above_question(self, text: str) -> None:
        """What an approval question shows above its own line (made visible and wrapped already)."""
        self.end_line()
        is_diff = f"\n{LINE_GUTTER}@@ " in text
        for line in text.split("\n") if text else []:
            style = ""
            if is_diff and line.startswith(LINE_GUTTER):
                body = line[len(LINE_GUTTER):]
                style = next((style for start, style in _DIFF_STYLES if body.startswith(start)), "")
            self.console.print(Text(line, style=style), soft_wrap=True)

    def usage(self, usage: Usage, since: str) -> None:
        self.end_line()
        if not usage.total.model_calls:
            self.notice(f"No model calls {since}.")
            return
        table = Table(title=f"Tokens used {since}", title_justify="left", box=None, padding=(0, 2))
        for heading in ("agent", "model calls", "input", "output", "cache read", "cache write"):
            table.add_column(heading, justify="left" if heading == "agent" else "right")
        for agent, counts in [*usage.by_agent.items(), ("total", usage.total)]:
            table.add_row(Text(visible(agent)), *(str(n) for n in (counts.model_calls, counts.input_tokens, counts.output_tokens,
                                                    counts.cache_read_tokens, counts.cache_write_tokens)))
        self.console.print(table)

    def gap(self) -> None:
        """A blank line, between one request's work and the next."""
        self.end_line()
        self.console.print()

    def typed_over(self) -> None:
        """The terminal itself wrote on the current line (it echoes Ctrl-C as ^C): end it before more output."""
        if self.console.is_terminal and self._open_line is None:
            self._open_line = "terminal"

    def end_line(self) -> None:
        """Ends a line that streamed text left open, so the next output starts on its own line;
        a running command's live line is taken away instead (its result follows)."""
        if self._open_line == LIVE_OUTPUT:
            self._erase_live_line()
            self._live_call, self._live_tail = None, ""
        elif self._open_line is not None:
            self.console.print()
            self._open_line = None

    # --- drawing ----------------------------------------------------------------

    def _line(self, text: Text) -> None:
        self.console.print(text, no_wrap=True, overflow="ellipsis", crop=True)

    def _erase_live_line(self) -> None:
        if self._open_line == LIVE_OUTPUT:
            self.console.control(Control.move_to_column(0), Control((ControlType.ERASE_IN_LINE, 2)))
            self._open_line = None

    def _stream(self, agent: str, text: str) -> None:
        if self._open_line not in (None, agent):
            self.end_line()
        pad = indent_of(agent)
        for piece in visible(text, lines=True).splitlines(keepends=True):
            if self._open_line is None and pad:
                piece = pad + piece
            self.console.print(piece, end="", soft_wrap=True, markup=False, emoji=False)
            self._open_line = None if piece.endswith("\n") else agent
