"""Reading back what an approval question shows above its own line, behind its gutters."""

GUTTER, WRAP = "  │ ", "  ┆ "


def blocks(question):
    """The texts shown behind gutters above the question's last line, wrapped pieces joined."""
    shown, current = [], None
    for line in question.split("\n")[:-1]:
        if line.startswith(GUTTER):
            current = (current or []) + [line[len(GUTTER):]]
        elif line.startswith(WRAP) and current:
            current[-1] += line[len(WRAP):]
        else:
            if current is not None:
                shown.append("\n".join(current))
            current = None
    if current is not None:
        shown.append("\n".join(current))
    return shown
