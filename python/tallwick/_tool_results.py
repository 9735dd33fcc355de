"""A function tool's return value as the text the model reads.

Text is taken as it is. Dicts, lists and tuples become JSON text (with dates, UUIDs,
Decimals, dataclasses and pydantic models inside written as pydantic writes them), so
the model reads `{"a": 1}` rather than a Python repr. None is an empty result, shown as
"(no output)", the same words a command without output gives. Bytes are decoded as
UTF-8, each invalid sequence replaced by U+FFFD. Anything else through str().
"""

from __future__ import annotations

import json
from typing import Any

from pydantic_core import to_jsonable_python

NO_OUTPUT = "(no output)"


def result_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    if value is None:
        return NO_OUTPUT
    if isinstance(value, (dict, list, tuple)):
        try:
            return json.dumps(value, ensure_ascii=False, default=_jsonable)
        except (TypeError, ValueError):
            return str(value)  # keys JSON cannot hold, or a value that contains itself
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).decode("utf-8", errors="replace")
    return str(value)


def _jsonable(value: Any) -> Any:
    return to_jsonable_python(value, fallback=str)


__all__ = ["NO_OUTPUT", "result_text"]
