"""JSON schemas of Python types, by pydantic's TypeAdapter, in the compact form tool schemas use.

pydantic's schemas name every type and field (`title`), repeat defaults and point to
shared definitions (`$ref`); a model reads a tool schema best without them, so they are
inlined and dropped. Objects with named members (dataclasses, TypedDicts, models) are
closed (`additionalProperties: false`): pydantic ignores members it does not know in the
first two, so `unknown_members` finds them against the schema instead.
"""

from __future__ import annotations

import typing
from typing import Any, Optional

from pydantic import TypeAdapter

Schema = dict[str, Any]
_NULL = {"type": "null"}
_DROPPED = ("title", "default", "$defs")


def adapter_of(annotation: Any) -> Optional[TypeAdapter]:
    """The annotation's TypeAdapter; None for what pydantic cannot check (a plain class, an unresolved name)."""
    if annotation is Any or annotation is object or isinstance(annotation, str):
        return None
    try:
        adapter = TypeAdapter(annotation)
    except Exception:
        return None
    # A forward reference pydantic cannot resolve would fail each call: such a type is left unchecked.
    return adapter if getattr(adapter, "pydantic_complete", True) else None


def compact_schema(adapter: TypeAdapter) -> Schema:
    """The adapter's JSON schema with definitions inlined, titles and defaults dropped, named objects closed."""
    try:
        full = adapter.json_schema()
    except Exception:
        return {}  # a type pydantic checks but cannot describe (a Callable, say): no constraint announced
    return _compact(full, full.get("$defs", {}), frozenset())


def without_null(schema: Schema) -> tuple[Schema, bool]:
    """(schema, True) for `X | None` given as X: an optional parameter's null stands for "left out"."""
    alternatives = schema.get("anyOf")
    if isinstance(alternatives, list) and _NULL in alternatives:
        kept = [alternative for alternative in alternatives if alternative != _NULL]
        rest = {key: value for key, value in schema.items() if key != "anyOf"}
        return ({**kept[0], **rest} if len(kept) == 1 else {**rest, "anyOf": kept}), True
    return schema, schema == _NULL


def _compact(schema: Any, definitions: dict, seen: frozenset) -> Any:
    if isinstance(schema, list):
        return [_compact(item, definitions, seen) for item in schema]
    if not isinstance(schema, dict):
        return schema
    reference = schema.get("$ref")
    if isinstance(reference, str):
        name = reference.rsplit("/", 1)[-1]
        if name in seen or name not in definitions:
            return {"type": "object"}  # a type that contains itself: its inner levels are left open
        return _compact(definitions[name], definitions, seen | {name})
    compacted: dict[str, Any] = {}
    for key, value in schema.items():
        if key in _DROPPED:
            continue
        if key == "properties" and isinstance(value, dict):
            compacted[key] = {name: _compact(member, definitions, seen) for name, member in value.items()}
        else:
            compacted[key] = _compact(value, definitions, seen)
    if isinstance(compacted.get("properties"), dict):
        compacted.setdefault("required", [])
        compacted.setdefault("additionalProperties", False)
    return compacted


def unknown_members(schema: Any, value: Any, path: str, joined: typing.Callable[[str, Any], str]) -> list[str]:
    """Members of `value` that a closed object of `schema` does not name, each with the names it knows."""
    if isinstance(value, list) and isinstance(schema, dict):
        prefix = schema.get("prefixItems") or []
        found = []
        for index, item in enumerate(value):
            item_schema = prefix[index] if index < len(prefix) else schema.get("items")
            found += unknown_members(item_schema, item, joined(path, index), joined)
        return found
    if not isinstance(value, dict) or not isinstance(schema, dict):
        return []
    properties = schema.get("properties")
    if not isinstance(properties, dict):
        extra = schema.get("additionalProperties")
        return [line for name, item in value.items() for line in unknown_members(extra, item, joined(path, name), joined)]
    found = []
    for name, item in value.items():
        if name in properties:
            found += unknown_members(properties[name], item, joined(path, name), joined)
        elif schema.get("additionalProperties") is False:
            found.append(f"{joined(path, name)} is not a known field (known: {', '.join(properties) or 'none'})")
    return found


__all__ = ["adapter_of", "compact_schema", "without_null", "unknown_members"]
