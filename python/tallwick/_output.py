"""Answers of a given type: the final-answer tool a run with `output_type` gives the model, and its check.

The model answers by calling the tool `final_answer`, whose input schema is the type's
JSON schema (an object type as it is; any other type, such as str, int or list[...], as
the member "answer" of an object), made by pydantic. Its input is checked and converted
by pydantic in lax mode (a date text becomes a `date`, a number a `Decimal`) into an
instance of the type. A valid answer gets the result "Final answer accepted." and the
run closes the conversation with an assistant message holding the answer's JSON text
(so `engine.last_answer` is that text and the conversation is complete for later
turns). An invalid one gets an error result (`is_error: true`) naming what is wrong,
and so does a reply in plain text instead of the tool call (the reply stays in the
conversation, followed by a user message saying so), except with `output_type=str`,
where a plain text reply is the answer; the model tries again, up to `output_retries`
times, then the run raises OutputValidationError.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import threading
from typing import Any, Callable, Iterator, Optional

from pydantic import TypeAdapter, ValidationError

from tallwick._errors import OutputValidationError, ToolInputError
from tallwick._type_schema import adapter_of, compact_schema, unknown_members
from tallwick._validation_problems import joined, problems_of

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


def _not_a_type(output_type: Any) -> bool:
    """An instance (an Invoice(...) instead of Invoice): neither a class nor a typing form such as list[int]."""
    return not isinstance(output_type, type) and type(output_type).__module__ not in ("typing", "types",
                                                                                      "typing_extensions")


def reading_of(output_type: Any) -> _Reading:
    """How answers of `output_type` are asked for and checked (by pydantic); TypeError for what gives no schema."""
    if _not_a_type(output_type):
        raise TypeError(f"output_type must be a type (a class such as Invoice, or a form such as list[int]), "
                        f"not an instance: {output_type!r}")
    adapter = adapter_of(output_type)
    schema = compact_schema(adapter) if adapter is not None else {}
    if adapter is None or not schema:
        raise TypeError(f"output_type must be a dataclass, a TypedDict, a pydantic model, or a type such as str, int "
                        f"or list[...], not {output_type!r}")
    if schema.get("type") == "object":
        unwrap: Callable[[dict], Any] = lambda given: given
        path = ""
    else:
        schema = {"type": "object", "properties": {_WRAPPED_MEMBER: schema}, "required": [_WRAPPED_MEMBER],
                  "additionalProperties": False}
        unwrap = lambda given: given[_WRAPPED_MEMBER]
        path = _WRAPPED_MEMBER

    def read(given: dict) -> Any:
        found = unknown_members(schema, given, "", joined)
        if path and path not in given:
            found.insert(0, f"{path} is required")
        if found:
            raise _Invalid(found)
        return _validated(adapter, given[path] if path else given, path)

    return _Reading(schema, read, unwrap)


def _validated(adapter: TypeAdapter, value: Any, path: str) -> Any:
    try:
        return adapter.validate_python(value)
    except ValidationError as error:
        raise _Invalid(problems_of(error.errors(include_url=False), path)) from None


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
                raise self._refusal(invalid) from None
            except Exception as error:  # from the type's own constructor or checks: the model may mend it too
                self._problems = [str(error)]
                raise self._refusal(error) from None
            self._accepted = True
            self.value = value
            self.text = json.dumps(self._reading.unwrap(given), ensure_ascii=False)
            return ACCEPTED

    def _refusal(self, problem: Exception) -> ToolInputError:
        """An invalid answer: an error result (is_error) that says what to mend."""
        return ToolInputError(f"the final answer is not a valid {_type_name(self.output_type)}: {problem}. "
                              f"Call {FINAL_ANSWER_TOOL} again with a corrected answer.")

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
        the answer must come through the tool, and counts a failure. False for responses with calls,
        and for every response when the type is str: a reply in plain text is then the answer."""
        if _has_tool_use(content) or self.output_type is str:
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
