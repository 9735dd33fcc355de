"""A function tool's arguments checked and converted against the function's annotations, by pydantic.

Each annotated parameter gets a TypeAdapter once, when the tool is registered; a call's
arguments go through them in pydantic's lax mode, so "2" becomes 2 for an `int`, an
object becomes the dataclass or model a parameter names, and a date text a `date`. A
value that does not fit is an error result naming the parameter, and the function is
not called. Unannotated parameters, and those whose type pydantic cannot check, are
passed as they come.

Plain tools (the default) check only the arguments given: a missing or unknown one is
left to the call itself, as it always was. Tools with a rich schema also refuse
missing and unknown arguments and unknown members of closed objects, and take a null
for a parameter that cannot be None as "left out", so its default applies.
"""

from __future__ import annotations

import inspect
import typing
from typing import Any, Callable, Optional

from pydantic import TypeAdapter, ValidationError

from tallwick._errors import ToolInputError
from tallwick._type_schema import adapter_of, compact_schema, unknown_members, without_null
from tallwick._validation_problems import joined, problems_of


class Parameter:
    """One keyword parameter: its adapter (None: passed as it comes), schema, and whether it may be left out."""

    def __init__(self, name: str, annotation: Any, has_default: bool) -> None:
        self.name = name
        self.annotation = annotation
        self.adapter: Optional[TypeAdapter] = adapter_of(annotation)
        schema = compact_schema(self.adapter) if self.adapter is not None else {}
        self.schema, self.nullable = without_null(schema)
        self.required = not has_default and not self.nullable
        self.fill_none = not has_default and self.nullable

    def problems(self, value: Any) -> tuple[Any, list[str]]:
        """(converted value, []) or (value, what is wrong with it)."""
        if self.adapter is None:
            return value, []
        try:
            return self.adapter.validate_python(value), []
        except ValidationError as error:
            return value, problems_of(error.errors(include_url=False), self.name)


def keyword_parameters(func: Callable) -> tuple[list[Parameter], bool]:
    """The parameters the model can give by name, and whether the function takes any other name (**kwargs)."""
    signature = inspect.signature(func)
    hints = type_hints(func)
    parameters = []
    open_ended = False
    for name, parameter in signature.parameters.items():
        if parameter.kind is inspect.Parameter.VAR_KEYWORD:
            open_ended = True
        elif parameter.kind not in (inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.POSITIONAL_ONLY):
            annotation = hints.get(name, parameter.annotation)
            if annotation is inspect.Parameter.empty:
                annotation = Any
            parameters.append(Parameter(name, annotation, parameter.default is not inspect.Parameter.empty))
    return parameters, open_ended


def type_hints(func: Callable) -> dict[str, Any]:
    """The function's resolved annotations; {} when a postponed one cannot be resolved."""
    target = func if inspect.isroutine(func) or inspect.isclass(func) else type(func).__call__
    try:
        return typing.get_type_hints(target, include_extras=True)
    except Exception:
        return {}


def refusal(found: list[str]) -> ToolInputError:
    return ToolInputError("the input does not fit the tool's input schema: " + "; ".join(found)
                          + ". Nothing was run; call the tool again with corrected input.")


class PlainCheck:
    """The arguments given, converted; the others passed on as they come."""

    def __init__(self, parameters: list[Parameter]) -> None:
        self._parameters = {parameter.name: parameter for parameter in parameters if parameter.adapter is not None}

    def __call__(self, arguments: dict) -> dict:
        found: list[str] = []
        converted = dict(arguments)
        for name, parameter in self._parameters.items():  # in the order of the signature
            if name in arguments:
                converted[name], problems = parameter.problems(arguments[name])
                found += problems
        if found:
            raise refusal(found)
        return converted


def plain_check(func: Any) -> Optional[PlainCheck]:
    """The check of a plain tool's arguments; None when no parameter has a type pydantic checks."""
    try:
        parameters, _ = keyword_parameters(func)
    except (TypeError, ValueError):
        return None  # not a callable with a signature: called as it is
    check = PlainCheck(parameters)
    return check if check._parameters else None


class RichCheck:
    """All arguments checked: missing, unknown and ill-fitting ones refused, in the order of the parameters."""

    def __init__(self, parameters: list[Parameter], open_ended: bool) -> None:
        self._parameters = parameters
        self._by_name = {parameter.name: parameter for parameter in parameters}
        self._open_ended = open_ended

    def __call__(self, arguments: dict) -> dict:
        found: list[str] = []
        converted: dict = {}
        for parameter in self._parameters:
            value = arguments.get(parameter.name)
            if value is None and not (parameter.nullable and parameter.name in arguments):
                if parameter.required:
                    found.append(f"{parameter.name} is required")
                elif parameter.fill_none:
                    converted[parameter.name] = None
                continue  # left out, or a null standing for "left out": the default applies
            found += unknown_members(parameter.schema, value, parameter.name, joined)
            converted[parameter.name], problems = parameter.problems(value)
            found += problems
        for name, value in arguments.items():
            if name not in self._by_name:
                if not self._open_ended:
                    known = ", ".join(self._by_name) or "none"
                    found.append(f"{name} is not a parameter of this tool (it takes: {known})")
                else:
                    converted[name] = value
        if found:
            raise refusal(found)
        return converted


def rich_parameters(func: Callable) -> tuple[list[Parameter], RichCheck, bool]:
    parameters, open_ended = keyword_parameters(func)
    return parameters, RichCheck(parameters, open_ended), open_ended


__all__ = ["Parameter", "PlainCheck", "RichCheck", "keyword_parameters", "plain_check", "refusal", "rich_parameters",
           "type_hints"]
