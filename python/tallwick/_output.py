"""Answers of a given type: the final-answer tool a run with `output_type` gives the model, and its check.

The model answers by calling the tool `final_answer`, whose input schema is the type's
JSON schema (an object type as it is; any other type, such as str, int or list[...], as
the member "answer" of an object). Its input is checked against the schema and made an
instance of the type. A valid answer gets the result "Final answer accepted." and the
run closes the conversation with an assistant message holding the answer's JSON text
(so `engine.last_answer` is that text and the conversation is complete for later
turns). An invalid one gets an error result naming what is wrong, and so does a reply
in plain text instead of the tool call (the reply stays in the conversation, followed
by a user message saying so); the model tries again, up to `output_retries` times,
then the run raises OutputValidationError.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import threading
from typing import Any, Callable, Iterator, Optional

from tallwick._errors import OutputValidationError
from tallwick._rich_schema import problems, shape_of

FINAL_ANSWER_TOOL = "final_answer"
ACCEPTED = "Final answer accepted."
_WRAPPED_MEMBER = "answer"


@dataclasses.dataclass
class _Reading:
    """How a type's answers are shown to the model and read back."""

    schema: dict
    # The tool's input as an instance of the type; a ValueError naming the problems otherwise.
    read: Callable[[dict], Any]
    # The tool's input as the answer's own JSON value.
    unwrap: Callable[[dict], Any]


class _Invalid(ValueError):
    def __init__(self, found: list[str]) -> None:
        super().__init__("; ".join(found))
        self.problems = found


def _pydantic_model(output_type: Any) -> bool:
    return isinstance(output_type, type) and callable(getattr(output_type, "model_json_schema", None)) \
        and callable(getattr(output_type, "model_validate", None))


def _pydantic_reading(output_type: Any) -> _Reading:
    def read(given: dict) -> Any:
        try:
            return output_type.model_validate(given)
        except ValueError as error:  # pydantic's ValidationError is a ValueError
            errors = getattr(error, "errors", None)
            found = [f"{'.'.join(str(part) for part in item.get('loc', ())) or 'the answer'}: {item.get('msg')}"
                     for item in errors()] if callable(errors) else [str(error)]
            raise _Invalid(found) from None

    return _Reading(output_type.model_json_schema(), read, lambda given: given)


def reading_of(output_type: Any) -> _Reading:
    """How answers of `output_type` are asked for and checked; TypeError for a type that gives no schema."""
    if _pydantic_model(output_type):
        return _pydantic_reading(output_type)
    shape = shape_of(output_type)
    if not shape.schema:
        raise TypeError(f"output_type must be a dataclass, a TypedDict, a pydantic model, or a type such as str, int "
                        f"or list[...], not {output_type!r}")
    convert = shape.convert or (lambda value: value)
    if shape.schema.get("type") == "object":
        schema = shape.schema
        unwrap: Callable[[dict], Any] = lambda given: given
    else:
        schema = {"type": "object", "properties": {_WRAPPED_MEMBER: shape.schema}, "required": [_WRAPPED_MEMBER],
                  "additionalProperties": False}
        unwrap = lambda given: given[_WRAPPED_MEMBER]

    def read(given: dict) -> Any:
        found = problems(schema, given)
        if found:
            raise _Invalid(found)
        value = unwrap(given)
        return None if value is None else convert(value)

    return _Reading(schema, read, unwrap)


def _type_name(output_type: Any) -> str:
    return getattr(output_type, "__name__", None) or repr(output_type)


class FinalAnswer:
    """The final-answer tool of one run and what the model gave it.

    The tool's function runs inside the engine's step (possibly on a worker thread);
    the run loop reads the outcome after the step with `settle`.
    """

    def __init__(self, output_type: Any, retries: int) -> None:
        if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
            raise ValueError("output_retries must be an int of 0 or more")
        self.output_type = output_type
        self._reading = reading_of(output_type)
        self._retries = retries
        self._failures = 0
        self._lock = threading.Lock()
        self._accepted = False
        self._problems: list[str] = []
        self._given: Optional[str] = None
        self.value: Any = None
        self.text: Optional[str] = None

    @property
    def schema(self) -> dict:
        return self._reading.schema

    def description(self) -> str:
        return (f"Give your final answer, a {_type_name(self.output_type)}, by calling this tool once you are done: "
                "its input is the answer. Call it alone, as your last action; a reply in plain text is not taken "
                "as the answer.")

    def __call__(self, /, **given: Any) -> str:
        """The tool: takes a valid answer, or says what is wrong with it."""
        with self._lock:
            if self._accepted:
                return "Error: a final answer was already accepted; this one is ignored."
            self._given = json.dumps(given, ensure_ascii=False)
            try:
                value = self._reading.read(given)
            except _Invalid as invalid:
                self._problems = invalid.problems
                return (f"Error: the final answer is not a valid {_type_name(self.output_type)}: {invalid}. "
                        f"Call {FINAL_ANSWER_TOOL} again with a corrected answer.")
            except Exception as error:  # from the type's own constructor or checks: the model may mend it too
                self._problems = [str(error)]
                return (f"Error: the final answer is not a valid {_type_name(self.output_type)}: {error}. "
                        f"Call {FINAL_ANSWER_TOOL} again with a corrected answer.")
            self._accepted = True
            self.value = value
            self.text = json.dumps(self._reading.unwrap(given), ensure_ascii=False)
            return ACCEPTED

    def recall(self, messages: list) -> bool:
        """On resuming a paused run: takes the answer the last step accepted, whose closing waited for
        that step's deferred calls. False when the last step accepted none."""
        if len(messages) < 2 or messages[-1].get("role") != "user" or messages[-2].get("role") != "assistant":
            return False
        accepted = {block.get("tool_use_id") for block in _blocks(messages[-1].get("content"))
                    if isinstance(block, dict) and block.get("type") == "tool_result"
                    and block.get("content") == ACCEPTED and not block.get("is_error")}
        for block in _blocks(messages[-2].get("content")):
            if isinstance(block, dict) and block.get("type") == "tool_use" and block.get("name") == FINAL_ANSWER_TOOL \
                    and block.get("id") in accepted:
                given = block.get("input") or {}
                self.value = self._reading.read(given)
                self.text = json.dumps(self._reading.unwrap(given), ensure_ascii=False)
                self._accepted = True
                return True
        return False

    def refuses_text(self, engine: Any, content: Any) -> bool:
        """For a response without tool calls: puts it in the conversation with a user message saying
        the answer must come through the tool, and counts a failure. False for responses with calls."""
        if _has_tool_use(content):
            return False
        engine.add("assistant", _blocks(content))
        engine.add("user", f"Error: that reply was not taken as the answer. Give your final answer by calling the "
                           f"{FINAL_ANSWER_TOOL} tool with a {_type_name(self.output_type)} as its input.")
        self._given = None
        self._problems = [f"the model replied in text instead of calling {FINAL_ANSWER_TOOL}"]
        self._count_failure()
        return True

    def settle(self) -> bool:
        """After a step: True when the answer was accepted; a failure counted when the step had only
        invalid answers (OutputValidationError once the retries are used up); False otherwise."""
        with self._lock:
            if self._accepted:
                return True
            failed = bool(self._problems)
        if failed:
            self._count_failure()
        return False

    def _count_failure(self) -> None:
        self._failures += 1
        if self._failures > self._retries:
            raise OutputValidationError(
                f"the model gave no valid {_type_name(self.output_type)} after {self._failures} attempts; "
                f"the last was wrong: {'; '.join(self._problems)}",
                self.output_type, self._problems, self._given)
        self._problems = []


def _has_tool_use(content: Any) -> bool:
    return any(isinstance(block, dict) and block.get("type") == "tool_use" for block in _blocks(content))


def _blocks(content: Any) -> list:
    if isinstance(content, list):
        return content
    if isinstance(content, dict):
        return [content]
    return [{"type": "text", "text": content if isinstance(content, str) else ""}]


@contextlib.contextmanager
def final_answer_tool(engine: Any, output_type: Any, retries: int) -> Iterator[Optional[FinalAnswer]]:
    """The run's final-answer tool, registered on the engine while the run lasts; None without a type."""
    if output_type is None:
        yield None
        return
    answer = FinalAnswer(output_type, retries)
    if FINAL_ANSWER_TOOL in engine.tool_names:
        raise ValueError(f"the engine already has a tool named {FINAL_ANSWER_TOOL!r}, the name a run with "
                         "output_type gives its final-answer tool")
    engine.register_tool(answer, FINAL_ANSWER_TOOL, answer.description(), answer.schema, read_only=True)
    try:
        yield answer
    finally:
        engine._remove_function_tool(FINAL_ANSWER_TOOL)


__all__ = ["FINAL_ANSWER_TOOL", "FinalAnswer", "final_answer_tool", "reading_of"]
