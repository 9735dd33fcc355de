"""Traces and metrics of runs by the OpenTelemetry GenAI semantic conventions: tallwick.instrument.

Imported with tallwick; OpenTelemetry itself (the optional `otel` extra) is
imported only when `instrument` is called.
"""

from __future__ import annotations

import threading
from typing import Any, Optional

import _tallwick
from tallwick import _tracing

_installing = threading.Lock()


def instrument(tracer_provider: Optional[Any] = None, meter_provider: Optional[Any] = None, *,
               capture_content: bool = False) -> None:
    """From now on, every run (tallwick.run, tallwick.arun) and every engine's tool calls are traced.

    Spans follow the OpenTelemetry GenAI semantic conventions: `invoke_agent {agent}` for a
    run and for each subagent run (under the tool call that delegated to it), `chat {model}`
    for each model call, `execute_tool {tool}` for each tool call (parallel read-only calls
    overlap as siblings; refusals, cancels and error results have error status and
    `error.type`; the hooks' decisions are events). A run joins the current trace: the
    application's current span is its parent. Metrics: gen_ai.client.token.usage,
    gen_ai.client.operation.duration, gen_ai.execute_tool.duration and tallwick.tool.calls.

    tracer_provider, meter_provider: OpenTelemetry providers; the global ones by default.
    capture_content: also record message contents (gen_ai.input.messages,
        gen_ai.output.messages, gen_ai.system_instructions) and tool call arguments and
        results. Off by default: they may hold personal or secret data.

    Calling it again replaces the earlier settings. Needs OpenTelemetry (`pip install '.[otel]'` from
    tallwick's folder, or `pip install opentelemetry-sdk`). A provider that is not one is a TypeError.
    """
    try:
        from opentelemetry import metrics, trace
    except ImportError:
        raise ImportError("tallwick.instrument needs OpenTelemetry: pip install opentelemetry-sdk (or '.[otel]' in tallwick's own folder)") from None
    _require_provider(tracer_provider, "tracer_provider", "get_tracer", "opentelemetry.sdk.trace.TracerProvider")
    _require_provider(meter_provider, "meter_provider", "get_meter", "opentelemetry.sdk.metrics.MeterProvider")
    if not isinstance(capture_content, bool):
        raise TypeError(f"capture_content must be True or False, not {type(capture_content).__name__}")
    from tallwick._otel._instruments import Instruments
    from tallwick._otel._runs import RunTracer
    from tallwick._otel._tool_spans import ToolCallSpans

    tracer = trace.get_tracer("tallwick", _tallwick.__version__, tracer_provider)
    meter = metrics.get_meter("tallwick", _tallwick.__version__, meter_provider)
    instruments = Instruments(meter)
    tool_spans = ToolCallSpans(tracer, instruments, capture_content)
    with _installing:
        _tracing.active = RunTracer(tracer, instruments, tool_spans, capture_content)
        _tallwick.Engine._observe_tool_calls(tool_spans, capture_content)


def _require_provider(provider: Any, name: str, method: str, example: str) -> None:
    """TypeError unless `provider` is None or an OpenTelemetry provider (one with `method`)."""
    if provider is not None and not callable(getattr(provider, method, None)):
        raise TypeError(f"tallwick.instrument: {name} must be an OpenTelemetry provider such as {example} "
                        f"(or None for the global one), not {type(provider).__name__} ({provider!r})")


def uninstrument() -> None:
    """Stops tracing: runs and tool calls started from now on make no spans or metrics."""
    with _installing:
        _tracing.active = None
        _tallwick.Engine._observe_tool_calls(None)
