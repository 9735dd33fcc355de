"""Function tool schemas from type hints and docstrings, and the check of each call's input against them.

Used by `engine.tool(..., rich_schema=True)` and `register_tool(..., rich_schema=True)`:
`list[int]` gives `items`, `Literal[...]` and `Enum` give `enum`, `X | None` is
optional, `TypedDict` and dataclass parameters give nested objects, `Annotated[X, "text"]`
and the docstring (Google, NumPy or reST style) give descriptions. Before the function
runs, its input is checked against the schema; a mismatch is an error result that tells
the model what to mend, and the function is not called. Enum and dataclass arguments
reach the function as members and instances.
"""

from __future__ import annotations

import dataclasses
import enum
import inspect
import re
import types
import typing
from collections import abc
from typing import Any, Callable, Optional

Schema = dict[str, Any]
Convert = Callable[[Any], Any]

_ARRAYS = {list: list, tuple: tuple, set: set, frozenset: frozenset, abc.Sequence: list, abc.MutableSequence: list,
           abc.Iterable: list, abc.Collection: list, abc.Set: set, abc.MutableSet: set}
_MAPPINGS = (dict, abc.Mapping, abc.MutableMapping)
_SCALARS = {str: "string", int: "integer", float: "number", bool: "boolean", bytes: "string"}


class ToolInputError(ValueError):
    """A tool call's input that does not fit the tool's schema."""


@dataclasses.dataclass
class Shape:
    """What one annotation asks of a value: its schema, whether None may stand for it, how to convert it."""

    schema: Schema
    nullable: bool = False
    convert: Optional[Convert] = None


# --- Schemas from type hints --------------------------------------------------

def describe_tool(func: Callable, schema: Any = None) -> tuple[Schema, Callable[[dict], dict]]:
    """(input schema, argument check) for a function tool; a given schema is used as it is."""
    signature = inspect.signature(func)
    hints = _type_hints(func)
    docs = parameter_docs(inspect.getdoc(func) or "")
    properties: Schema = {}
    required: list[str] = []
    shapes: dict[str, Shape] = {}
    open_ended = False
    for name, parameter in signature.parameters.items():
        if parameter.kind is inspect.Parameter.VAR_KEYWORD:
            open_ended = True
            continue
        if parameter.kind in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.POSITIONAL_ONLY):
            continue  # never given by keyword
        shape = shape_of(hints.get(name, parameter.annotation))
        shapes[name] = shape
        properties[name] = dict(shape.schema)
        if name in docs and "description" not in properties[name]:
            properties[name]["description"] = docs[name]
        if parameter.default is inspect.Parameter.empty and not shape.nullable:
            required.append(name)
    derived: Schema = {"type": "object", "properties": properties, "required": required}
    if not open_ended:
        derived["additionalProperties"] = False
    used = derived if schema is None else _plain(schema)
    optional = {name for name, shape in shapes.items()
                if shape.nullable and signature.parameters[name].default is inspect.Parameter.empty}
    return used, _ArgumentCheck(used, shapes, optional)


def _type_hints(func: Callable) -> dict[str, Any]:
    target = func if inspect.isroutine(func) or inspect.isclass(func) else type(func).__call__
    try:
        return typing.get_type_hints(target, include_extras=True)
    except Exception:
        return {}  # unresolvable postponed annotations: each parameter's own annotation is read instead


def shape_of(annotation: Any, seen: frozenset = frozenset()) -> Shape:
    """The Shape of an annotation; unknown types give a schema without constraints."""
    if annotation is inspect.Parameter.empty:
        return Shape({"type": "string"})
    if isinstance(annotation, str):
        return _shape_of_text(annotation)
    if annotation is Any or annotation is object:
        return Shape({})
    if annotation is None or annotation is type(None):
        return Shape({"type": "null"}, nullable=True)
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin in (typing.Required, typing.NotRequired, typing.ReadOnly):
        return shape_of(args[0], seen)
    if origin is typing.Annotated:
        shape = shape_of(args[0], seen)
        notes = [note for note in args[1:] if isinstance(note, str)]
        if notes:
            shape.schema = {**shape.schema, "description": notes[0]}
        return shape
    if origin is typing.Union or origin is types.UnionType:
        return _union_shape(args, seen)
    if origin is typing.Literal:
        return _literal_shape(args)
    if inspect.isclass(annotation) and issubclass(annotation, enum.Enum):
        return _enum_shape(annotation)
    if annotation in _SCALARS:
        return _scalar_shape(annotation)
    if origin in _ARRAYS or annotation in _ARRAYS:
        return _array_shape(origin or annotation, args, seen)
    if origin in _MAPPINGS or annotation in _MAPPINGS:
        value = shape_of(args[1], seen) if len(args) == 2 else None
        return _mapping_shape(value)
    if inspect.isclass(annotation) and annotation in seen:
        return Shape({"type": "object"})  # a type that contains itself: its inner levels are left open
    if typing.is_typeddict(annotation):
        return _typed_dict_shape(annotation, seen | {annotation})
    if inspect.isclass(annotation) and dataclasses.is_dataclass(annotation):
        return _dataclass_shape(annotation, seen | {annotation})
    return Shape({})


def _shape_of_text(text: str) -> Shape:
    """A postponed annotation that could not be resolved: only plain names are judged."""
    plain = {"str": str, "int": int, "float": float, "bool": bool}
    optional = text.replace(" ", "").endswith("|None") or text.startswith("Optional[")
    name = text.replace(" ", "").removesuffix("|None").removeprefix("Optional[").removesuffix("]") if optional else text
    if name in plain:
        shape = _scalar_shape(plain[name])
        shape.nullable = optional
        return shape
    return Shape({}, nullable=optional)


def _scalar_shape(kind: type) -> Shape:
    if kind is int:
        return Shape({"type": "integer"}, convert=lambda value: int(value) if isinstance(value, float) else value)
    if kind is float:
        return Shape({"type": "number"}, convert=lambda value: float(value) if isinstance(value, int) else value)
    if kind is bytes:
        return Shape({"type": "string"}, convert=lambda value: value.encode() if isinstance(value, str) else value)
    return Shape({"type": _SCALARS[kind]})


def _union_shape(args: tuple, seen: frozenset) -> Shape:
    members = [arg for arg in args if arg is not None and arg is not type(None)]
    nullable = len(members) < len(args)
    if len(members) == 1:
        shape = shape_of(members[0], seen)
        return Shape(shape.schema, nullable or shape.nullable, shape.convert)
    shapes = [shape_of(member, seen) for member in members]

    def convert(value: Any) -> Any:
        for shape in shapes:
            if not problems(shape.schema, value):
                return shape.convert(value) if shape.convert else value
        return value

    return Shape({"anyOf": [shape.schema for shape in shapes]}, nullable, convert)


def _json_type(values: list) -> Optional[str]:
    """The one JSON type all `values` have, if they share one."""
    kinds = {_SCALARS.get(type(value)) for value in values}
    return kinds.pop() if len(kinds) == 1 and None not in kinds else None


def _literal_shape(args: tuple) -> Shape:
    values = [arg.value if isinstance(arg, enum.Enum) else arg for arg in args if arg is not None]
    schema: Schema = {"enum": values}
    if kind := _json_type(values):
        schema = {"type": kind, "enum": values}
    return Shape(schema, nullable=None in args)


def _enum_shape(kind: type[enum.Enum]) -> Shape:
    values = [member.value for member in kind]
    schema: Schema = {"enum": values}
    if json_type := _json_type(values):
        schema = {"type": json_type, "enum": values}
    return Shape(schema, convert=kind)


def _array_shape(container: Any, args: tuple, seen: frozenset) -> Shape:
    made = _ARRAYS.get(container, list)
    if container is tuple and args and not (len(args) == 2 and args[1] is Ellipsis):
        shapes = [shape_of(arg, seen) for arg in args]
        schema = {"type": "array", "prefixItems": [s.schema for s in shapes], "minItems": len(shapes),
                  "maxItems": len(shapes)}
        return Shape(schema, convert=lambda value: tuple(_converted(s, item) for s, item in zip(shapes, value)))
    if not args:
        return Shape({"type": "array"}, convert=None if made is list else made)
    item = shape_of(args[0], seen)
    return Shape({"type": "array", "items": _null_allowed(item)},
                 convert=lambda value: made(_converted(item, element) for element in value))


def _mapping_shape(value: Optional[Shape]) -> Shape:
    if value is None or not value.schema:
        return Shape({"type": "object"})
    return Shape({"type": "object", "additionalProperties": _null_allowed(value)},
                 convert=lambda given: {key: _converted(value, item) for key, item in given.items()})


def _null_allowed(shape: Shape) -> Schema:
    """The schema of an array item or mapping value, which has no "absent" to stand for None."""
    return {"anyOf": [shape.schema, {"type": "null"}]} if shape.nullable and shape.schema else shape.schema


def _object_shape(fields: dict[str, Shape], required: list[str], docs: dict[str, str],
                  build: Callable[[dict], Any], fill_none: tuple[str, ...] = ()) -> Shape:
    properties = {}
    for name, shape in fields.items():
        properties[name] = dict(shape.schema)
        if name in docs and "description" not in properties[name]:
            properties[name]["description"] = docs[name]
    required = [name for name in required if not fields[name].nullable]
    schema = {"type": "object", "properties": properties, "required": required, "additionalProperties": False}

    def convert(given: dict) -> Any:
        return build(_arguments(given, fields, fill_none))

    return Shape(schema, convert=convert)


def _typed_dict_shape(kind: type, seen: frozenset) -> Shape:
    hints = typing.get_type_hints(kind, include_extras=True)
    fields = {name: shape_of(hint, seen) for name, hint in hints.items()}
    required = [name for name in hints if name in getattr(kind, "__required_keys__", ())]
    return _object_shape(fields, required, parameter_docs(inspect.getdoc(kind) or ""), dict)


def _dataclass_shape(kind: type, seen: frozenset) -> Shape:
    hints = typing.get_type_hints(kind, include_extras=True)
    members = [f for f in dataclasses.fields(kind) if f.init]
    fields = {f.name: shape_of(hints.get(f.name, Any), seen) for f in members}
    required = [f.name for f in members
                if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING]
    docs = parameter_docs(kind.__doc__ or "") if kind.__doc__ and not kind.__doc__.startswith(kind.__name__ + "(") \
        else {}
    fill_none = tuple(name for name in required if fields[name].nullable)
    return _object_shape(fields, required, docs, lambda given: kind(**given), fill_none)


def _arguments(given: dict, fields: dict[str, Shape], fill_none: tuple[str, ...] | set[str]) -> dict:
    """Converted members; a null for a member that cannot be None means "left out", so its default applies,
    and members that may be None but have no default get None when left out."""
    converted = {}
    for name, value in given.items():
        shape = fields.get(name)
        if shape is None:
            converted[name] = value
        elif value is not None or shape.nullable:
            converted[name] = _converted(shape, value)
    for name in fill_none:
        converted.setdefault(name, None)
    return converted


def _converted(shape: Shape, value: Any) -> Any:
    if value is None or shape.convert is None:
        return value
    return shape.convert(value)


def _plain(schema: Any) -> Any:
    """A given schema as plain JSON data, the way the engine will store it."""
    import json
    return json.loads(json.dumps(schema))


# --- Parameter descriptions from docstrings ------------------------------------

_GOOGLE_HEADER = re.compile(r"^(Args|Arguments|Parameters|Params|Keyword Args|Keyword Arguments|Attributes):\s*$")
_GOOGLE_ENTRY = re.compile(r"^\*{0,2}(\w+)\s*(\([^)]*\))?\s*:\s*(.*)$")
_NUMPY_ENTRY = re.compile(r"^\*{0,2}(\w+)\s*(:.*)?$")
_REST_ENTRY = re.compile(r"^:(?:param|parameter|arg|argument|key|keyword)\s+(?:[^:]*\s)?\*{0,2}(\w+)\s*:\s*(.*)$")


def parameter_docs(doc: str) -> dict[str, str]:
    """Parameter name -> description, from a Google, NumPy or reST style docstring."""
    lines = inspect.cleandoc(doc).splitlines() if doc else []
    found: dict[str, list[str]] = {}
    _read_rest(lines, found)
    _read_google(lines, found)
    _read_numpy(lines, found)
    return {name: " ".join(" ".join(parts).split()) for name, parts in found.items() if " ".join(parts).strip()}


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def _read_rest(lines: list[str], found: dict[str, list[str]]) -> None:
    current: Optional[list[str]] = None
    for line in lines:
        match = _REST_ENTRY.match(line.strip())
        if match:
            current = found.setdefault(match.group(1), [])
            current.append(match.group(2))
        elif current is not None and line.strip() and _indent(line) > 0:
            current.append(line.strip())
        else:
            current = None


def _read_google(lines: list[str], found: dict[str, list[str]]) -> None:
    index = 0
    while index < len(lines):
        if not _GOOGLE_HEADER.match(lines[index].strip()):
            index += 1
            continue
        header_indent = _indent(lines[index])
        index += 1
        entry_indent: Optional[int] = None
        current: Optional[list[str]] = None
        while index < len(lines):
            line = lines[index]
            if line.strip() and _indent(line) <= header_indent:
                break
            if line.strip():
                if entry_indent is None:
                    entry_indent = _indent(line)
                match = _GOOGLE_ENTRY.match(line.strip()) if _indent(line) == entry_indent else None
                if match:
                    current = found.setdefault(match.group(1), [])
                    current.append(match.group(3))
                elif current is not None:
                    current.append(line.strip())
            index += 1


def _read_numpy(lines: list[str], found: dict[str, list[str]]) -> None:
    for index in range(len(lines) - 1):
        if lines[index].strip() not in ("Parameters", "Other Parameters", "Attributes") \
                or not re.fullmatch(r"\s*-{3,}\s*", lines[index + 1]):
            continue
        base = _indent(lines[index])
        current: Optional[list[str]] = None
        for position in range(index + 2, len(lines)):
            line = lines[position]
            if position + 1 < len(lines) and re.fullmatch(r"\s*-{3,}\s*", lines[position + 1]):
                break  # the next section's title
            if not line.strip():
                continue
            if _indent(line) <= base:
                match = _NUMPY_ENTRY.match(line.strip())
                if not match:
                    break
                current = found.setdefault(match.group(1), [])
            elif current is not None:
                current.append(line.strip())


# --- The check of a call's input --------------------------------------------------

class _ArgumentCheck:
    """Checks a call's keyword arguments against the schema and converts them for the function."""

    def __init__(self, schema: Schema, shapes: dict[str, Shape], optional: set[str]) -> None:
        self._schema = schema
        self._shapes = shapes
        self._optional = optional

    def __call__(self, arguments: dict) -> dict:
        found = problems(self._schema, arguments)
        if found:
            raise ToolInputError("the input does not fit the tool's input schema: " + "; ".join(found)
                                 + ". Nothing was run; call the tool again with corrected input.")
        return _arguments(arguments, self._shapes, self._optional)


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


def _describe(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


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


def _joined(path: str, name: str) -> str:
    return f"{path}.{name}" if path else name
