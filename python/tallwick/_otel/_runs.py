"""invoke_agent spans around agent runs and chat spans around their model calls.

A traced run wraps the run's generator of requests (see tallwick._loop): it
opens the agent's span and makes it the current span while the run goes on, so
the engine's tool calls (reported on the stepping thread, or on the worker thread
`arun` steps in, which carries a copy of the context) and the application's own
spans nest under it. Each CallModel request of this agent gets a chat span,
current while the driver calls the model.
"""

from __future__ import annotations

import contextlib
import time
from typing import Any, Callable, Generator, Optional

from opentelemetry import context as otel_context
from opentelemetry import trace
from opentelemetry.trace import SpanKind, Status, StatusCode

from tallwick._loop import CallModel
from tallwick._model_identity import ModelCallNotes, ModelIdentity, identity_of, noting_model_call
from tallwick._otel import _conventions as names
from tallwick._otel._instruments import Instruments
from tallwick._otel._messages import as_json, output_messages, split_messages
from tallwick._otel._tool_spans import ToolCallSpans, TracedRun, current_run
from tallwick._usage import token_counts


class _AgentTotals:
    """Token counts over one agent run's model calls."""

    def __init__(self) -> None:
        self.input_tokens = 0
        self.output_tokens = 0
        self.reported = False

    def add(self, input_tokens: Optional[int], output_tokens: Optional[int]) -> None:
        if input_tokens is None:
            return
        self.reported = True
        self.input_tokens += input_tokens
        self.output_tokens += output_tokens or 0


def _error_type(failure: BaseException) -> str:
    return type(failure).__qualname__


class RunTracer:
    def __init__(self, tracer: Any, instruments: Instruments, tool_spans: ToolCallSpans,
                 capture_content: bool) -> None:
        self._tracer = tracer
        self._instruments = instruments
        self._tool_spans = tool_spans
        self._capture_content = capture_content

    def agent_turns(self, agent: str, model: Callable, turns: Generator, delegated_by: Optional[str],
                    conversation_id: Optional[str] = None) -> Generator:
        if conversation_id is None and (outer := current_run.get()) is not None:
            conversation_id = outer.conversation_id  # a subagent's run is part of its parent's conversation
        return self._traced_run(TracedRun(agent, conversation_id), identity_of(model), turns, delegated_by)

    def _traced_run(self, run: TracedRun, identity: Optional[ModelIdentity], turns: Generator,
                    delegated_by: Optional[str]) -> Generator[Any, Any, Any]:
        agent = run.agent
        delegating_span = self._tool_spans.hold(delegated_by)
        parent = trace.set_span_in_context(delegating_span) if delegating_span is not None else None
        attributes: dict[str, Any] = {names.OPERATION: names.INVOKE_AGENT, names.AGENT_NAME: agent}
        if identity is not None:
            attributes.update({names.PROVIDER: identity.provider, names.REQUEST_MODEL: identity.model})
        if run.conversation_id is not None:
            attributes[names.CONVERSATION_ID] = run.conversation_id
        span = self._tracer.start_span(f"{names.INVOKE_AGENT} {agent}", context=parent, kind=SpanKind.INTERNAL,
                                       attributes=attributes)
        started = time.monotonic()
        totals = _AgentTotals()
        context_token = otel_context.attach(trace.set_span_in_context(span, parent))
        run_token = current_run.set(run)
        failure: Optional[BaseException] = None
        try:
            return (yield from self._requests(agent, identity, turns, totals, run.conversation_id))
        except GeneratorExit:
            raise
        except BaseException as error:
            failure = error
            raise
        finally:
            current_run.reset(run_token)
            otel_context.detach(context_token)
            self._end_agent(span, attributes, totals, failure, time.monotonic() - started)
            self._tool_spans.release(delegated_by, failure)

    def _requests(self, agent: str, identity: Optional[ModelIdentity], turns: Generator, totals: _AgentTotals,
                  conversation_id: Optional[str]) -> Generator[Any, Any, Any]:
        """Passes the run's requests on, and their answers or failures back; this agent's model calls traced."""
        with contextlib.closing(turns):  # a traced run that ends early ends the wrapped one too
            request = next(turns)
            while True:
                if isinstance(request, CallModel) and request.agent == agent:
                    answer, failure = yield from self._model_call(request, identity, totals, conversation_id)
                else:
                    try:
                        answer, failure = (yield request), None
                    except GeneratorExit:
                        raise
                    except BaseException as error:
                        answer, failure = None, error
                try:
                    request = turns.send(answer) if failure is None else turns.throw(failure)
                except StopIteration as end:
                    return end.value

    def _model_call(self, request: CallModel, identity: Optional[ModelIdentity], totals: _AgentTotals,
                    conversation_id: Optional[str]) -> Generator[Any, Any, tuple[Any, Optional[BaseException]]]:
        attributes: dict[str, Any] = {names.OPERATION: names.CHAT}
        if identity is not None:
            attributes.update({names.PROVIDER: identity.provider, names.REQUEST_MODEL: identity.model})
        span = self._tracer.start_span(f"{names.CHAT} {identity.model}" if identity else names.CHAT,
                                       kind=SpanKind.CLIENT, attributes=attributes)
        if conversation_id is not None:  # on the span, but not among the metrics' attributes
            span.set_attribute(names.CONVERSATION_ID, conversation_id)
        if self._capture_content:
            self._record_input(span, request.messages)
        started = time.monotonic()
        answer: Any = None
        failure: Optional[BaseException] = None
        token = otel_context.attach(trace.set_span_in_context(span))
        try:
            with noting_model_call() as notes:
                try:
                    answer = yield request
                except GeneratorExit:
                    span.end()
                    raise
                except BaseException as error:
                    failure = error
        finally:
            otel_context.detach(token)
        metric_attributes = dict(attributes)
        input_tokens, output_tokens = self._record_response(span, identity, notes, metric_attributes)
        totals.add(input_tokens, output_tokens)
        if failure is not None:
            span.set_attribute(names.ERROR_TYPE, _error_type(failure))
            span.set_status(Status(StatusCode.ERROR, _error_type(failure)))
            metric_attributes[names.ERROR_TYPE] = _error_type(failure)
        elif self._capture_content:
            reason = notes.finish_reasons[0] if notes.finish_reasons else None
            span.set_attribute(names.OUTPUT_MESSAGES, as_json(output_messages(answer, reason)))
        span.end()
        self._instruments.model_call(metric_attributes, time.monotonic() - started, input_tokens, output_tokens)
        return answer, failure

    def _record_input(self, span: Any, messages: list) -> None:
        instructions, conversation = split_messages(messages)
        if instructions:
            span.set_attribute(names.SYSTEM_INSTRUCTIONS, as_json(instructions))
        span.set_attribute(names.INPUT_MESSAGES, as_json(conversation))

    def _record_response(self, span: Any, identity: Optional[ModelIdentity], notes: ModelCallNotes,
                         metric_attributes: dict) -> tuple[Optional[int], Optional[int]]:
        """Sets what the model noted on the span; (input tokens, output tokens) by the conventions, or Nones."""
        if notes.response_model:
            span.set_attribute(names.RESPONSE_MODEL, notes.response_model)
            metric_attributes[names.RESPONSE_MODEL] = notes.response_model
        if notes.response_id:
            span.set_attribute(names.RESPONSE_ID, notes.response_id)
        if notes.finish_reasons:
            span.set_attribute(names.FINISH_REASONS, notes.finish_reasons)
        if notes.usage is None:
            return None, None
        counts = token_counts(notes.usage)
        input_tokens = counts["input_tokens"]
        if identity is not None and not identity.input_tokens_include_cache:
            input_tokens += counts["cache_read_tokens"] + counts["cache_write_tokens"]
        span.set_attribute(names.INPUT_TOKENS, input_tokens)
        span.set_attribute(names.OUTPUT_TOKENS, counts["output_tokens"])
        span.set_attribute(names.CACHE_READ_TOKENS, counts["cache_read_tokens"])
        span.set_attribute(names.CACHE_CREATION_TOKENS, counts["cache_write_tokens"])
        return input_tokens, counts["output_tokens"]

    def _end_agent(self, span: Any, attributes: dict, totals: _AgentTotals, failure: Optional[BaseException],
                   seconds: float) -> None:
        metric_attributes = {key: value for key, value in attributes.items() if key != names.CONVERSATION_ID}
        if totals.reported:
            span.set_attribute(names.INPUT_TOKENS, totals.input_tokens)
            span.set_attribute(names.OUTPUT_TOKENS, totals.output_tokens)
        if failure is not None:
            span.set_attribute(names.ERROR_TYPE, _error_type(failure))
            span.set_status(Status(StatusCode.ERROR, _error_type(failure)))
            metric_attributes[names.ERROR_TYPE] = _error_type(failure)
        span.end()
        self._instruments.operation_duration.record(seconds, metric_attributes)
