"""The exceptions callers of tallwick catch by kind; the native module raises them too."""

from __future__ import annotations

from typing import Any


class EngineBusy(RuntimeError):
    """The engine (or one of its subagents) is in use: by a call on another thread, or by another run.

    A call made from inside the engine's own running step (one of its tools calling back
    into it) is a mistake of the program instead, and stays a plain RuntimeError.
    """


class TurnLimitExceeded(ValueError):
    """The conversation went past its turn limit: the engine's max_turns, or the model calls a run allows.

    A ValueError, as every misuse of Engine.step is, so code that catches those keeps working.
    """


class PendingCalls(ValueError):
    """A step (or a new message) came while tool calls of the last step still wait for approval.

    Answer each of `engine.pending_calls` with `engine.resolve(...)` first. A ValueError, as
    every misuse of Engine.step is.
    """


class McpError(RuntimeError):
    """An MCP server answered a request with a JSON-RPC error while connecting.

    code, message and data are the members of the server's error object (None when absent);
    str(error) is the whole answer, as "MCP <method> error: <error object>".
    """

    def __init__(self, text: str, code: Any = None, message: Any = None, data: Any = None) -> None:
        super().__init__(text)
        self.code = code
        self.message = message
        self.data = data


class OutputValidationError(ValueError):
    """A run asked for an answer of a given type (output_type) and the model never gave a valid one.

    output_type is the type asked for; problems lists what was wrong with the last answer;
    answer is the JSON text of that answer (None when the model answered with text instead).
    """

    def __init__(self, text: str, output_type: Any = None, problems: Any = (), answer: Any = None) -> None:
        super().__init__(text)
        self.output_type = output_type
        self.problems = list(problems)
        self.answer = answer


class ToolInputError(ValueError):
    """A function tool's input that does not fit the tool: the model's to mend.

    Raised by a function tool (or its argument check), it becomes the call's error result
    as "Error: " and its text alone, without a traceback.
    """
