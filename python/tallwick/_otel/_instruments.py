"""The metrics: token usage and operation durations of model calls and agent runs, tool call durations and counts."""

from __future__ import annotations

from typing import Any, Mapping

from tallwick._otel import _conventions as names


class Instruments:
    def __init__(self, meter: Any) -> None:
        self.token_usage = meter.create_histogram(
            "gen_ai.client.token.usage", unit="{token}", description="Number of input and output tokens used",
            explicit_bucket_boundaries_advisory=names.TOKEN_BUCKETS)
        self.operation_duration = meter.create_histogram(
            "gen_ai.client.operation.duration", unit="s", description="GenAI operation duration",
            explicit_bucket_boundaries_advisory=names.DURATION_BUCKETS)
        self.tool_duration = meter.create_histogram(
            "gen_ai.execute_tool.duration", unit="s", description="The duration of a single tool execution",
            explicit_bucket_boundaries_advisory=names.DURATION_BUCKETS)
        self.tool_calls = meter.create_counter(
            "tallwick.tool.calls", unit="{call}", description="Tool calls by tool and outcome")

    def model_call(self, attributes: Mapping[str, Any], seconds: float, input_tokens: int | None,
                   output_tokens: int | None) -> None:
        self.operation_duration.record(seconds, attributes)
        for kind, count in (("input", input_tokens), ("output", output_tokens)):
            if count is not None:
                self.token_usage.record(count, {**attributes, names.TOKEN_TYPE: kind})

    def tool_call(self, attributes: Mapping[str, Any], seconds: float) -> None:
        self.tool_duration.record(seconds, attributes)
        self.tool_calls.add(1, attributes)
