"""Parameter descriptions from a docstring (Google, NumPy or reST style), read by docstring_parser."""

from __future__ import annotations

import docstring_parser


def parameter_docs(doc: str) -> dict[str, str]:
    """Parameter name -> its description, whitespace joined; {} for a docstring without parameters."""
    if not doc:
        return {}
    try:
        parsed = docstring_parser.parse(doc)
    except docstring_parser.ParseError:
        return {}
    found: dict[str, str] = {}
    for param in parsed.params:
        text = " ".join((param.description or "").split())
        if text and param.arg_name:
            found.setdefault(param.arg_name.lstrip("*"), text)
    return found


__all__ = ["parameter_docs"]
