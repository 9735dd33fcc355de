"""pydantic's validation errors in the words tool results use: "where.x must be an integer, not 'three'".

The model reads these to mend its input, so each names the member by its path in the
input and says what was expected and what came; error kinds without a short wording
keep pydantic's own message.
"""

from __future__ import annotations

from typing import Any, Iterable, Mapping

_WANTED = {
    "an integer": ("int_type", "int_parsing", "int_from_float", "int_parsing_size"),
    "a number": ("float_type", "float_parsing", "decimal_type", "decimal_parsing"),
    "true or false": ("bool_type", "bool_parsing"),
    "a string": ("string_type", "string_unicode", "bytes_type"),
    "an object": ("dict_type", "dataclass_type", "dataclass_exact_type", "model_type", "model_attributes_type",
                  "mapping_type"),
    "an array": ("list_type", "tuple_type", "set_type", "frozen_set_type", "iterable_type"),
}
_WANTED_BY_KIND = {kind: words for words, kinds in _WANTED.items() for kind in kinds}


def describe_value(value: Any) -> str:
    """A value as the model sent it, cut to stay readable."""
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def joined(path: str, part: Any) -> str:
    """A member's path: names joined with dots, list positions in brackets."""
    if isinstance(part, int):
        return f"{path or 'the input'}[{part}]"
    return f"{path}.{part}" if path else str(part)


def problems_of(errors: Iterable[Mapping[str, Any]], path: str = "") -> list[str]:
    """One line per pydantic error (`ValidationError.errors()`), its location under `path`."""
    found: list[str] = []
    for error in errors:
        where = path
        for part in error.get("loc", ()):
            where = joined(where, part)
        line = _problem(error, where or "the input")
        if line not in found:
            found.append(line)
    return found


def _problem(error: Mapping[str, Any], where: str) -> str:
    kind = error.get("type", "")
    given = error.get("input")
    context = error.get("ctx") or {}
    if kind == "missing":
        return f"{where} is required"
    if kind in _WANTED_BY_KIND:
        return f"{where} must be {_WANTED_BY_KIND[kind]}, not {describe_value(given)}"
    if kind in ("enum", "literal_error") and "expected" in context:
        return f"{where} must be one of {_listed(context['expected'])}, not {describe_value(given)}"
    if kind in ("value_error", "assertion_error") and "error" in context:
        return f"{where}: {context['error']}"
    return f"{where}: {error.get('msg', kind)}"


def _listed(expected: str) -> str:
    """pydantic's "'a', 'b' or 'c'" as "'a', 'b', 'c'"."""
    head, separator, last = expected.rpartition(" or ")
    return f"{head}, {last}" if separator else expected


__all__ = ["describe_value", "joined", "problems_of"]
