"""Text shown to a person, made harmless: control characters and escape sequences shown, never acted on."""

from __future__ import annotations

from rich.cells import chop_cells

# Characters that steer the terminal or reorder what is read: a tool call's input, a file
# name or a model's text that holds them could retitle the window, move the cursor over
# what was shown, clear the screen, or make a command read differently from what runs.
# Each is replaced by a visible form: C0 controls and DEL in caret notation (ESC is ^[),
# C1 controls as \x9b, and the invisible direction and line-breaking marks as \u202e.
_CARET = {code: "^" + chr(code ^ 0x40) for code in [*range(0x20), 0x7F]}
_C1 = {code: f"\\x{code:02x}" for code in range(0x80, 0xA0)}
_INVISIBLE_MARKS = [0x061C, 0x200B, 0x200E, 0x200F, 0x2028, 0x2029, *range(0x202A, 0x202F),
                    *range(0x2066, 0x206A), 0xFEFF]
_MARKS = {code: f"\\u{code:04x}" for code in _INVISIBLE_MARKS}

_ONE_LINE = str.maketrans({**_CARET, **_C1, **_MARKS})
_LINES = str.maketrans({**_CARET, **_C1, **_MARKS, ord("\n"): "\n", ord("\t"): "\t"})

# The gutter of a block: the first piece of each line, and the pieces a long line wraps into.
LINE_GUTTER = "  │ "
WRAP_GUTTER = "  ┆ "


def visible(text: str, *, lines: bool = False) -> str:
    """`text` with every control character and escape sequence shown instead of acting.

    lines=True keeps newlines (a CR LF pair becomes one) and tabs, for a caller that lays out
    text of many lines; otherwise they too are shown (^J, ^I), so the text stays one line.
    """
    if lines:
        return text.replace("\r\n", "\n").translate(_LINES)
    return text.translate(_ONE_LINE)


def block(text: str, width: int) -> str:
    """`text` made visible, each line behind a gutter and wrapped to `width` columns, nothing cut.

    A line that wraps goes on behind the wrap gutter, so a break in the text and a break made
    only to fit the screen look different.
    """
    room = max(width - len(LINE_GUTTER), 8)
    shown = []
    for line in visible(text, lines=True).split("\n"):
        pieces = chop_cells(line.expandtabs(), room) or [""]
        shown.append(LINE_GUTTER + pieces[0])
        shown += [WRAP_GUTTER + piece for piece in pieces[1:]]
    return "\n".join(shown)

