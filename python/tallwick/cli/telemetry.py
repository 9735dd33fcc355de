"""Traces and metrics of the terminal agent to an OTLP endpoint, when OTEL_EXPORTER_OTLP_ENDPOINT asks for them.

The OpenTelemetry SDK and its OTLP/HTTP exporter are optional: without them the
agent runs as ever and says in one line what to install. The exporters read the
standard OTEL_* variables themselves (endpoint, headers, service name, ...); message
contents are recorded only when OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT
is true.
"""

from __future__ import annotations

import logging
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Mapping, Optional

import tallwick

ENDPOINT_VARIABLES = ("OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")
CONTENT_VARIABLE = "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT"
# Leaving waits at most this long for the last traces and metrics to be sent;
# what a dead or stalled collector has not taken by then is dropped.
STOP_SECONDS = 2.0
MISSING = ("{variable} is set, but traces need the OpenTelemetry SDK and OTLP exporter: "
           "pip install opentelemetry-sdk opentelemetry-exporter-otlp-proto-http")


@dataclass
class Telemetry:
    """What the welcome says about tracing (None: nothing), and how to flush and stop it at the end."""

    note: Optional[str] = None
    _stops: list[Callable[[], Any]] = field(default_factory=list)

    def stop(self) -> None:
        """Flushes and shuts the exporters down, waiting at most STOP_SECONDS: the
        exporters' own time-outs and retries could hold the exit far longer."""
        if not self._stops:
            return
        stops, self._stops = list(self._stops), []
        stopping = threading.Thread(target=_run_quietly, args=(stops,), name="tallwick-telemetry-stop", daemon=True)
        stopping.start()
        stopping.join(STOP_SECONDS)
        tallwick.uninstrument()


def _run_quietly(stops: list[Callable[[], Any]]) -> None:
    for stop in stops:
        try:
            stop()
        except Exception:
            pass  # an endpoint gone away must not spoil leaving


def start_telemetry(environ: Mapping[str, str]) -> Telemetry:
    variable = next((name for name in ENDPOINT_VARIABLES if environ.get(name)), None)
    if variable is None:
        return Telemetry()
    try:
        from opentelemetry.exporter.otlp.proto.http.metric_exporter import OTLPMetricExporter
        from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
        from opentelemetry.sdk.metrics import MeterProvider
        from opentelemetry.sdk.metrics.export import PeriodicExportingMetricReader
        from opentelemetry.sdk.resources import SERVICE_NAME, Resource
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import BatchSpanProcessor
    except ImportError:
        return Telemetry(note=MISSING.format(variable=variable))
    # Export failures would be logged onto the agent's screen; the welcome names the endpoint instead.
    otel_logger = logging.getLogger("opentelemetry")
    if not otel_logger.handlers:
        otel_logger.addHandler(logging.NullHandler())
        otel_logger.propagate = False
    given = {} if environ.get("OTEL_SERVICE_NAME") else {SERVICE_NAME: "tallwick"}
    resource = Resource.create(given)
    # Shut down by Telemetry.stop within its bound, not again by an exit handler without one.
    tracer_provider = TracerProvider(resource=resource, shutdown_on_exit=False)
    tracer_provider.add_span_processor(BatchSpanProcessor(OTLPSpanExporter()))
    meter_provider = MeterProvider(resource=resource, shutdown_on_exit=False,
                                   metric_readers=[PeriodicExportingMetricReader(OTLPMetricExporter())])
    capture = environ.get(CONTENT_VARIABLE, "").strip().lower() in ("true", "1", "yes")
    tallwick.instrument(tracer_provider, meter_provider, capture_content=capture)
    contents = "with message contents" if capture else "without message contents"
    return Telemetry(note=f"Traces and metrics go to {environ[variable]} (OTLP, {contents}).",
                     _stops=[tracer_provider.shutdown, meter_provider.shutdown])
