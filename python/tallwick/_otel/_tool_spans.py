"""execute_tool spans from the engine's tool call records, made from the times the engine stamped.

The engine reports each call once it ended (parallel read-only calls after their
batch), with the wall-clock times of its start and end, so the span is opened and
closed at those times and the native threads never wait for Python. A call
delegated to a subagent stays open until its result arrives; the subagent's run
is traced under it.
"""

from __future__ import annotations

import asyncio
import contextvars
import threading
import time
from dataclasses import dataclass
from typing import Any, Optional

from opentelemetry.trace import SpanKind, Status, StatusCode

from tallwick._otel import _conventions as names
from tallwick._otel._instruments import Instruments
from tallwick._otel._messages import as_json

@dataclass(frozen=True)
class TracedRun:
    """Whose run is traced here: the agent's name, and the conversation's id when a session holds it."""

    agent: str
    conversation_id: Optional[str] = None


# The run traced in this context (None outside a traced run).
current_run: contextvars.ContextVar[Optional[TracedRun]] = contextvars.ContextVar("tallwick_traced_run", default=None)


@dataclass
class _Delegation:
    span: Any
    metric_attributes: dict
    started_ns: int
    held: bool = False
    # Set when the result arrived while a traced subagent run held the span: outcome, end, text.
    ending: Optional[tuple[str, int, Optional[str]]] = None


class ToolCallSpans:
    """The engine's tool call observer (see _tallwick.Engine._observe_tool_calls)."""

    def __init__(self, tracer: Any, instruments: Instruments, capture_content: bool) -> None:
        self._tracer = tracer
        self._instruments = instruments
        self._capture_content = capture_content
        self._delegations: dict[str, _Delegation] = {}
        self._lock = threading.Lock()

    # --- from the engine -------------------------------------------------------

    def tool_call_ended(self, call: dict) -> None:
        attributes = self._attributes(call)
        span = self._tracer.start_span(f"{names.EXECUTE_TOOL} {call['name']}", kind=SpanKind.INTERNAL,
                                       attributes=attributes, start_time=call["started_ns"])
        for hook, decision, at_ns in call["hook_events"]:
            span.add_event(f"tallwick.{hook}", {names.HOOK_DECISION: decision}, timestamp=at_ns)
        if self._capture_content and "input" in call:
            span.set_attribute(names.TOOL_ARGUMENTS, as_json(call["input"]))
        metric_attributes = {key: attributes[key] for key in (names.TOOL_NAME, names.TOOL_TYPE, names.AGENT_NAME)
                             if key in attributes}
        if call["outcome"] == "delegated":
            with self._lock:
                self._delegations[call["id"]] = _Delegation(span, metric_attributes, call["started_ns"])
            return
        self._end(span, metric_attributes, call["outcome"], call["error_type"], call.get("result"),
                  call["started_ns"], call["ended_ns"])

    def late_result(self, call_id: str, outcome: str, ended_ns: int, text: Optional[str]) -> None:
        with self._lock:
            delegation = self._delegations.get(call_id)
            if delegation is None:
                return
            if delegation.held:
                delegation.ending = (outcome, ended_ns, text)
                return
            del self._delegations[call_id]
        self._end_delegation(delegation, outcome, text, ended_ns)

    # --- from the traced subagent runs -------------------------------------------

    def hold(self, call_id: Optional[str]) -> Optional[Any]:
        """The open span of the delegating call, kept open until `release` (so it ends after the run's span)."""
        if call_id is None:
            return None
        with self._lock:
            delegation = self._delegations.get(call_id)
            if delegation is None:
                return None
            delegation.held = True
            return delegation.span

    def release(self, call_id: Optional[str], failure: Optional[BaseException]) -> None:
        """The subagent's run ended: the delegating call's span ends with the result that arrived, else stays open
        for it — unless the run failed, which ends it with the failure."""
        if call_id is None:
            return
        with self._lock:
            delegation = self._delegations.get(call_id)
            if delegation is None or not delegation.held:
                return
            delegation.held = False
            if delegation.ending is None and failure is None:
                return
            del self._delegations[call_id]
        if delegation.ending is not None:
            outcome, ended_ns, text = delegation.ending
            self._end_delegation(delegation, outcome, text, max(ended_ns, time.time_ns()))
        else:
            assert failure is not None
            cancelled = isinstance(failure, (asyncio.CancelledError, KeyboardInterrupt))
            outcome, error_type = ("cancelled", "cancelled") if cancelled else ("error", type(failure).__qualname__)
            self._end(delegation.span, delegation.metric_attributes, outcome, error_type, None,
                      delegation.started_ns, time.time_ns())

    # --- spans ---------------------------------------------------------------------

    def _attributes(self, call: dict) -> dict:
        source = call["source"]
        attributes: dict[str, Any] = {names.OPERATION: names.EXECUTE_TOOL, names.TOOL_NAME: call["name"],
                                      names.TOOL_CALL_ID: call["id"], names.TOOL_TYPE: names.TOOL_TYPES[source],
                                      names.TOOL_SOURCE: source}
        run = current_run.get()
        if run is not None:
            attributes[names.AGENT_NAME] = run.agent
            if run.conversation_id is not None:
                attributes[names.CONVERSATION_ID] = run.conversation_id
        if call.get("mcp_server"):
            attributes[names.MCP_SERVER] = call["mcp_server"]
            attributes[names.MCP_METHOD] = "tools/call"
        if source == "subagent":
            attributes[names.TRANSFER_TARGET] = call["name"]
            attributes[names.TRANSFER_MODE] = "return_to_caller"
        return attributes

    def _end_delegation(self, delegation: _Delegation, outcome: str, text: Optional[str], ended_ns: int) -> None:
        error_type = {"error": "tool_error", "cancelled": "cancelled"}.get(outcome)
        self._end(delegation.span, delegation.metric_attributes, outcome, error_type, text, delegation.started_ns,
                  ended_ns)

    def _end(self, span: Any, metric_attributes: dict, outcome: str, error_type: Optional[str],
             result: Optional[str], started_ns: int, ended_ns: int) -> None:
        metric_attributes = {**metric_attributes, names.TOOL_OUTCOME: outcome}
        span.set_attribute(names.TOOL_OUTCOME, outcome)
        if error_type:
            span.set_attribute(names.ERROR_TYPE, error_type)
            span.set_status(Status(StatusCode.ERROR, error_type))
            metric_attributes[names.ERROR_TYPE] = error_type
        if self._capture_content and result is not None:
            span.set_attribute(names.TOOL_RESULT, result)
        span.end(end_time=ended_ns)
        self._instruments.tool_call(metric_attributes, max(0, ended_ns - started_ns) / 1e9)
