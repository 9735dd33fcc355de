"""A small OTLP/HTTP receiver on 127.0.0.1: decodes the protobuf trace exports it is sent."""

import gzip
from contextlib import contextmanager

from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (ExportTraceServiceRequest,
                                                                      ExportTraceServiceResponse)

from local_http import QuietHandler, serving


class ReceivedSpan:
    """One span as it arrived: name, ids, parent, times, attributes (plain values) and status code."""

    def __init__(self, span):
        self.name = span.name
        self.trace_id = span.trace_id.hex()
        self.span_id = span.span_id.hex()
        self.parent_span_id = span.parent_span_id.hex() or None
        self.start_time, self.end_time = span.start_time_unix_nano, span.end_time_unix_nano
        self.attributes = {kv.key: _plain(kv.value) for kv in span.attributes}
        self.status_code = span.status.code
        self.events = [event.name for event in span.events]


def _plain(value):
    kind = value.WhichOneof("value")
    if kind == "array_value":
        return tuple(_plain(item) for item in value.array_value.values)
    return getattr(value, kind) if kind else None


@contextmanager
def otlp_receiver():
    """Yields (endpoint URL, list of received spans, paths posted to) while the receiver runs."""
    received = []
    paths = []

    class Handler(QuietHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            if self.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            paths.append(self.path)
            if self.path != "/v1/traces":  # metrics and logs are only counted
                self.send_body(b"", content_type="application/x-protobuf")
                return
            request = ExportTraceServiceRequest()
            request.ParseFromString(body)
            for resource_spans in request.resource_spans:
                for scope_spans in resource_spans.scope_spans:
                    received.extend(ReceivedSpan(span) for span in scope_spans.spans)
            self.send_body(ExportTraceServiceResponse().SerializeToString(), content_type="application/x-protobuf")

    with serving(Handler) as server:
        yield server.url(), received, paths
