"""Tracing's cost per step: a run of steps with tool calls untraced, traced, and traced with content.

Each step runs three read-only native calls at once and a function tool; spans go to
the OpenTelemetry SDK through a processor that exports synchronously to an exporter
that drops them, so the time is what making the spans costs the run. The first row
shows that uninstrument() leaves nothing behind: the run costs what it did before
instrument() was ever called (the engine then pays one pointer check a tool call).
"""

import pathlib
import tempfile

import _tallwick
import tallwick
from timing import best_of, row

TURNS = 40
# Best of many: the machine's other work varies more than what is measured here.
REPEAT = 15


def traced_providers():
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

    class Dropping(SpanExporter):
        def export(self, spans):
            return SpanExportResult.SUCCESS

    tracer_provider = TracerProvider()
    tracer_provider.add_span_processor(SimpleSpanProcessor(Dropping()))
    return tracer_provider, MeterProvider(metric_readers=[InMemoryMetricReader()])


def agent_run(folder):
    """A run of TURNS model calls, each answered with four tool calls, and a final answer."""
    engine = _tallwick.Engine(tools=["Read", "Glob", "Grep"])
    engine.register_tool(lambda text: text.upper(), "shout", "Shouts", {"type": "object"})
    calls = [("Read", {"file_path": str(folder / "notes.txt")}), ("Glob", {"pattern": "*.txt", "path": str(folder)}),
             ("Grep", {"pattern": "line", "path": str(folder)}), ("shout", {"text": "hello"})]

    def model(messages, tools, on_usage=None):
        if on_usage is not None:
            on_usage({"input_tokens": 100, "output_tokens": 10})
        turn = sum(1 for message in messages if message["role"] == "assistant")
        if turn >= TURNS:
            return "done"
        return [{"type": "tool_use", "id": f"{turn}-{i}", "name": name, "input": given}
                for i, (name, given) in enumerate(calls)]

    def once():
        engine.reset()
        assert tallwick.run(engine, model, "go", max_turns=TURNS + 1) == "done"

    return once


def run():
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        (folder / "notes.txt").write_text("".join(f"line {i}\n" for i in range(200)))
        once = agent_run(folder)
        once()  # warm: the first run pays for imports and caches
        untraced = best_of(once, repeat=REPEAT)
        tracer_provider, meter_provider = traced_providers()
        tallwick.instrument(tracer_provider, meter_provider)
        traced = best_of(once, repeat=REPEAT)
        tallwick.instrument(tracer_provider, meter_provider, capture_content=True)
        with_content = best_of(once, repeat=REPEAT)
        tallwick.uninstrument()
        after = best_of(once, repeat=REPEAT)
    per_step = f"{TURNS} steps of 4 tool calls"
    return [
        row(f"run, {per_step}: instrumentation off", after, "no tracer ever installed", untraced),
        row(f"run, {per_step}: traced, no content", traced, "instrumentation off", after,
            note=f"{(traced - after) / TURNS * 1e6:.0f} us a step"),
        row(f"run, {per_step}: traced with content", with_content, "instrumentation off", after,
            note=f"{(with_content - after) / TURNS * 1e6:.0f} us a step"),
    ]
