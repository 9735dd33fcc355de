"""Function tool schemas from type hints and docstrings, and the check of each call's input against them.

Used by `engine.tool(..., rich_schema=True)` and `register_tool(..., rich_schema=True)`.
Each parameter's schema is pydantic's for its annotation (tallwick._type_schema):
`list[int]` gives `items`, `Literal[...]` and `Enum` give `enum`, `X | None` is optional,
TypedDict, dataclass and pydantic model parameters give nested objects;
`Annotated[X, "text"]` and the docstring (Google, NumPy or reST style, read by
docstring_parser) give descriptions. Before the function runs, its input is checked and
converted by pydantic (tallwick._tool_arguments); a mismatch is an error result that
tells the model what to mend, and the function is not called.

A schema given by the application is used as it is, and a call's input is checked
against it here (pydantic checks types, not JSON schemas); the annotations then convert
the arguments as a plain tool's do.
"""

from __future__ import annotations

import inspect
import json
import typing
from typing import Any, Callable

from tallwick._docstring_params import parameter_docs
from tallwick._tool_arguments import PlainCheck, keyword_parameters, refusal, rich_parameters
from tallwick._validation_problems import describe_value as _describe, joined as _joined

Schema = dict[str, Any]


def describe_tool(func: Callable, schema: Any = None) -> tuple[Schema, Callable[[dict], dict]]:
    """(input schema, argument check) for a function tool; a given schema is used as it is."""
    if schema is not None:
        given = json.loads(json.dumps(schema))  # plain JSON data, the way the engine will store it
        try:
            parameters, _ = keyword_parameters(func)
        except (TypeError, ValueError):
            parameters = []
        return given, _GivenSchemaCheck(given, PlainCheck(parameters))
    parameters, check, open_ended = rich_parameters(func)
    docs = parameter_docs(inspect.getdoc(func) or "")
    properties: Schema = {}
    for parameter in parameters:
        properties[parameter.name] = _described(parameter.schema, parameter.annotation, docs.get(parameter.name))
    derived: Schema = {"type": "object", "properties": properties,
                       "required": [parameter.name for parameter in parameters if parameter.required]}
    if not open_ended:
        derived["additionalProperties"] = False
    return derived, check


def _described(schema: Schema, annotation: Any, doc: Any) -> Schema:
    """A parameter's schema with its description: the first text of `Annotated[X, "text"]`, else the docstring's."""
    notes = [note for note in typing.get_args(annotation)[1:] if isinstance(note, str)] \
        if typing.get_origin(annotation) is typing.Annotated else []
    description = notes[0] if notes else schema.get("description") or doc
    return {**schema, "description": description} if description else dict(schema)


class _GivenSchemaCheck:
    """A call's input checked against the application's own schema, then converted by the annotations."""

    def __init__(self, schema: Any, convert: PlainCheck) -> None:
        self._schema = schema
        self._convert = convert

    def __call__(self, arguments: dict) -> dict:
        found = problems(self._schema, arguments)
        if found:
            raise refusal(found)
        return self._convert(arguments)


# --- The check against a given schema: the keywords tool schemas use ----------------

_TYPE_TESTS: dict[str, Callable[[Any], bool]] = {
    "string": lambda value: isinstance(value, str),
    "integer": lambda value: (isinstance(value, int) and not isinstance(value, bool))
    or (isinstance(value, float) and value.is_integer()),
    "number": lambda value: isinstance(value, (int, float)) and not isinstance(value, bool),
    "boolean": lambda value: isinstance(value, bool),
    "null": lambda value: value is None,
    "object": lambda value: isinstance(value, dict),
    "array": lambda value: isinstance(value, list),
}

_TYPE_WORDS = {"string": "a string", "integer": "an integer", "number": "a number", "boolean": "true or false",
               "null": "null", "object": "an object", "array": "an array"}


def problems(schema: Any, value: Any, path: str = "") -> list[str]:
    """What is wrong with `value` for `schema`: the keywords the tool schemas use are checked, others ignored."""
    if not isinstance(schema, dict):
        return []
    where = path or "the input"
    kinds = _types(schema)
    if kinds and not any(_TYPE_TESTS.get(kind, lambda _: True)(value) for kind in kinds):
        wanted = " or ".join(_TYPE_WORDS.get(kind, kind) for kind in kinds)
        return [f"{where} must be {wanted}, not {_describe(value)}"]
    if "enum" in schema and value not in schema["enum"]:
        return [f"{where} must be one of {', '.join(_describe(v) for v in schema['enum'])}, not {_describe(value)}"]
    alternatives = schema.get("anyOf") or schema.get("oneOf")
    if alternatives and all(problems(alternative, value, path) for alternative in alternatives):
        return [f"{where} fits none of the allowed forms: {_describe(value)}"]
    if isinstance(value, dict):
        return _object_problems(schema, value, path)
    if isinstance(value, list):
        return _array_problems(schema, value, path)
    return []


def _types(schema: dict) -> list[str]:
    kind = schema.get("type")
    return [kind] if isinstance(kind, str) else list(kind) if isinstance(kind, list) else []


def _object_problems(schema: dict, value: dict, path: str) -> list[str]:
    """Problems in the order of the schema's properties, then members it does not know."""
    found: list[str] = []
    properties = _member(schema, "properties", dict)
    required = _member(schema, "required", list)
    for name, item_schema in properties.items():
        if name not in value:
            if name in required:
                found.append(f"{_joined(path, name)} is required")
        elif value[name] is not None or name in required:  # null stands for an optional member left out
            found += problems(item_schema, value[name], _joined(path, name))
    found += [f"{_joined(path, name)} is required" for name in required if name not in properties and name not in value]
    extra = schema.get("additionalProperties", True)
    for name, item in value.items():
        if name in properties:
            continue
        if extra is False:
            known = ", ".join(properties) or "none"
            found.append(f"{name} is not a parameter of this tool (it takes: {known})" if not path
                         else f"{_joined(path, name)} is not a known field (known: {known})")
        elif isinstance(extra, dict):
            found += problems(extra, item, _joined(path, name))
    return found


def _array_problems(schema: dict, value: list, path: str) -> list[str]:
    found: list[str] = []
    where = path or "the input"
    if isinstance(schema.get("minItems"), int) and len(value) < schema["minItems"]:
        found.append(f"{where} must have at least {schema['minItems']} items, not {len(value)}")
    if isinstance(schema.get("maxItems"), int) and len(value) > schema["maxItems"]:
        found.append(f"{where} must have at most {schema['maxItems']} items, not {len(value)}")
    prefix = _member(schema, "prefixItems", list)
    for index, item in enumerate(value):
        item_schema = prefix[index] if index < len(prefix) else schema.get("items")
        found += problems(item_schema, item, f"{where}[{index}]")
    return found


def _member(schema: dict, key: str, kind: type) -> Any:
    """schema[key] when it is of `kind`; an empty one otherwise."""
    value = schema.get(key)
    return value if isinstance(value, kind) else kind()
