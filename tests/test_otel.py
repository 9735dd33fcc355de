"""tallwick.instrument: runs, model calls and tool calls as OpenTelemetry spans and metrics by the GenAI
semantic conventions, read back through the SDK's in-memory exporter (and over OTLP/HTTP)."""

import asyncio
import json
import sys
import threading

import anthropic
import pytest
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import StatusCode

import _tallwick as tw
import tallwick
from conftest import tool_use
from mcp_peers import SERVERS
from mcp_peers import http_server as serve_http
from model_service import ModelService, turn
from tallwick.anthropic import model as anthropic_model

SECRET = "s3cr3t-t0ken-that-must-not-leak"
CONTENT_KEYS = ("gen_ai.input.messages", "gen_ai.output.messages", "gen_ai.system_instructions",
                "gen_ai.tool.call.arguments", "gen_ai.tool.call.result")


class Traced:
    """An SDK tracer and meter provider, the spans they exported and the metrics they hold."""

    def __init__(self):
        self.exporter = InMemorySpanExporter()
        self.tracer_provider = TracerProvider()
        self.tracer_provider.add_span_processor(SimpleSpanProcessor(self.exporter))
        self.reader = InMemoryMetricReader()
        self.meter_provider = MeterProvider(metric_readers=[self.reader])

    @property
    def spans(self):
        return list(self.exporter.get_finished_spans())

    def named(self, name):
        found = [span for span in self.spans if span.name == name]
        assert len(found) == 1, (name, [span.name for span in self.spans])
        return found[0]

    def points(self, metric_name):
        """(attributes, data point) of every point of the metric."""
        found = []
        for resource in self.reader.get_metrics_data().resource_metrics:
            for scope in resource.scope_metrics:
                for metric in scope.metrics:
                    if metric.name == metric_name:
                        found += [(dict(point.attributes), point) for point in metric.data.data_points]
        return found


@pytest.fixture(params=[False, True], ids=["without-content", "with-content"])
def traced(request):
    traced = Traced()
    traced.capture_content = request.param
    tallwick.instrument(traced.tracer_provider, traced.meter_provider, capture_content=request.param)
    yield traced
    tallwick.uninstrument()


@pytest.fixture
def traced_plain():
    traced = Traced()
    tallwick.instrument(traced.tracer_provider, traced.meter_provider)
    yield traced
    tallwick.uninstrument()


def parent_of(span):
    return span.parent.span_id if span.parent else None


def overlap(first, second):
    return first.start_time < second.end_time and second.start_time < first.end_time


# --- one run with everything in it ----------------------------------------------------

def agent_engine():
    """An engine whose tools meet (two read-only calls that only succeed at the same time),
    fail, get refused, and a subagent "helper"."""
    engine = tw.Engine(tools=False, system_prompt="Be brief.")
    barrier = threading.Barrier(2, timeout=5)

    def meet():
        barrier.wait()
        return "met"

    for index in range(2):
        engine.register_tool(meet, f"meet{index}", "meets", {"type": "object"}, read_only=True)

    def fail():
        raise ValueError("the disk is full")

    engine.register_tool(fail, "fail", "fails", {"type": "object"})
    engine.register_tool(lambda: "written", "write_secret", "writes", {"type": "object"})
    engine.before_tool = lambda name, given: "not this one" if name == "write_secret" else None
    engine.after_tool = lambda name, given, result, is_error: "[withheld]" if name == "meet1" else None
    helper = tw.SubAgent("Helps.", None)
    helper.register_tool(lambda: "looked", "look", "looks", {"type": "object"})
    engine.add_subagent("helper", helper)
    return engine


SCRIPT = [
    turn("Looking.", ("m0", "meet0", {}), ("m1", "meet1", {}), ("f", "fail", {}), ("w", "write_secret", {})),
    turn(None, ("h", "helper", {"task": "help me"})),
    turn(None, ("k", "look", {})),  # the subagent's turns
    turn("helped"),
    turn("All done.", usage={"input": 5, "output": 2, "cache_read": 0, "cache_write": 0}),
]


def run_agent(traced, driver="run"):
    engine = agent_engine()
    with ModelService(SCRIPT) as service:
        if driver == "run":
            client = anthropic.Anthropic(api_key="test-key", base_url=service.url, max_retries=0)
            answer = tallwick.run(engine, anthropic_model(client, "claude-test-request"), "Start.")
        else:
            client = anthropic.AsyncAnthropic(api_key="test-key", base_url=service.url, max_retries=0)
            from tallwick.anthropic import async_model

            async def go():
                tracer = traced.tracer_provider.get_tracer("app")
                with tracer.start_as_current_span("web request"):
                    return await tallwick.arun(engine, async_model(client, "claude-test-request"), "Start.")

            answer = asyncio.run(go())
    assert answer == "All done."
    return engine


@pytest.mark.parametrize("driver", ["run", "arun"])
def test_a_run_is_one_trace_of_agent_model_and_tool_spans(traced, driver):
    run_agent(traced, driver)
    main = traced.named("invoke_agent main")
    chats = [span for span in traced.spans if span.name == "chat claude-test-request"]
    tools = {span.attributes["gen_ai.tool.name"]: span for span in traced.spans if span.name.startswith("execute_tool")}
    helper = traced.named("invoke_agent helper")

    if driver == "arun":  # the application's current span is the run's parent
        assert parent_of(main) == traced.named("web request").context.span_id
    else:
        assert main.parent is None
    assert len({span.context.trace_id for span in traced.spans}) == 1
    assert main.attributes["gen_ai.operation.name"] == "invoke_agent"
    assert main.attributes["gen_ai.agent.name"] == "main"

    # Model calls: three of main's under main, the helper's two under the helper's run.
    assert len(chats) == 5
    assert sorted(parent_of(span) for span in chats) == sorted([main.context.span_id] * 3 +
                                                               [helper.context.span_id] * 2)
    first = min(chats, key=lambda span: span.start_time)
    assert first.attributes["gen_ai.operation.name"] == "chat"
    assert first.attributes["gen_ai.provider.name"] == "anthropic"
    assert first.attributes["gen_ai.request.model"] == "claude-test-request"
    assert first.attributes["gen_ai.response.model"] == "claude-test"
    assert first.attributes["gen_ai.response.id"] == "msg_01"
    assert first.attributes["gen_ai.response.finish_reasons"] == ("tool_use",)
    # Anthropic's input count leaves the cache out; the conventions' holds it: 120 + 800 + 40.
    assert first.attributes["gen_ai.usage.input_tokens"] == 960
    assert first.attributes["gen_ai.usage.output_tokens"] == 30
    assert first.attributes["gen_ai.usage.cache_read.input_tokens"] == 800
    assert first.attributes["gen_ai.usage.cache_creation.input_tokens"] == 40
    assert main.attributes["gen_ai.usage.input_tokens"] == 960 * 2 + 5
    assert helper.attributes["gen_ai.usage.input_tokens"] == 960 * 2

    # Tool calls: under main, the parallel ones overlapping.
    assert set(tools) == {"meet0", "meet1", "fail", "write_secret", "helper", "look"}
    assert all(parent_of(span) == main.context.span_id for name, span in tools.items() if name != "look")
    assert all(span.attributes["gen_ai.agent.name"] == "main" for name, span in tools.items() if name != "look")
    assert overlap(tools["meet0"], tools["meet1"])
    for name in ("meet0", "meet1"):
        assert tools[name].status.status_code == StatusCode.UNSET
        assert tools[name].attributes["gen_ai.tool.type"] == "function"
        assert tools[name].attributes["tallwick.tool.outcome"] == "ok"
    assert tools["meet0"].attributes["gen_ai.tool.call.id"] == "m0"

    failed = tools["fail"]
    assert failed.status.status_code == StatusCode.ERROR
    assert failed.attributes["error.type"] == "ValueError"
    assert failed.attributes["tallwick.tool.outcome"] == "error"

    refused = tools["write_secret"]
    assert refused.status.status_code == StatusCode.ERROR
    assert (refused.attributes["error.type"], refused.attributes["tallwick.tool.outcome"]) == ("refused", "refused")
    assert [(event.name, dict(event.attributes)) for event in refused.events] == [
        ("tallwick.before_tool", {"tallwick.hook.decision": "refuse"})]
    decisions = {name: [(event.name, event.attributes["tallwick.hook.decision"]) for event in tools[name].events]
                 for name in ("fail", "meet0", "meet1")}
    assert decisions == {"fail": [("tallwick.before_tool", "run"), ("tallwick.after_tool", "kept")],
                         "meet0": [("tallwick.before_tool", "run"), ("tallwick.after_tool", "kept")],
                         "meet1": [("tallwick.before_tool", "run"), ("tallwick.after_tool", "replaced")]}

    # The subagent: its call is an agent tool, its run nested under that call, which outlasts it.
    delegation = tools["helper"]
    assert delegation.attributes["gen_ai.tool.type"] == "agent"
    assert delegation.attributes["gen_ai.transfer.target.name"] == "helper"
    assert delegation.attributes["tallwick.tool.outcome"] == "ok"
    assert parent_of(helper) == delegation.context.span_id
    assert delegation.start_time <= helper.start_time and helper.end_time <= delegation.end_time
    assert helper.attributes["gen_ai.agent.name"] == "helper"
    assert parent_of(tools["look"]) == helper.context.span_id
    assert tools["look"].attributes["gen_ai.agent.name"] == "helper"

    # Content only when the application asked for it.
    attributes = [span.attributes for span in traced.spans]
    if not traced.capture_content:
        assert not any(key in each for each in attributes for key in CONTENT_KEYS)
    else:
        assert json.loads(first.attributes["gen_ai.system_instructions"]) == [{"type": "text", "content": "Be brief."}]
        assert json.loads(first.attributes["gen_ai.input.messages"]) == [
            {"role": "user", "parts": [{"type": "text", "content": "Start."}]}]
        output = json.loads(first.attributes["gen_ai.output.messages"])
        assert output[0]["finish_reason"] == "tool_use"
        assert output[0]["parts"][1] == {"type": "tool_call", "id": "m0", "name": "meet0", "arguments": {}}
        assert tools["meet0"].attributes["gen_ai.tool.call.result"] == "met"
        assert tools["meet1"].attributes["gen_ai.tool.call.result"] == "[withheld]"  # as the model saw it
        assert json.loads(tools["helper"].attributes["gen_ai.tool.call.arguments"]) == {"task": "help me"}
        assert tools["helper"].attributes["gen_ai.tool.call.result"] == "helped"
        later = max(chats, key=lambda span: span.start_time)
        roles = [message["role"] for message in json.loads(later.attributes["gen_ai.input.messages"])]
        assert roles == ["user", "assistant", "tool", "assistant", "tool"]
        assert json.loads(tools["look"].attributes["gen_ai.tool.call.arguments"]) == {}


def test_metrics_count_tokens_durations_and_tool_calls_by_outcome(traced_plain):
    run_agent(traced_plain)
    tokens = traced_plain.points("gen_ai.client.token.usage")
    by_type = {attributes["gen_ai.token.type"]: point for attributes, point in tokens}
    assert by_type["input"].sum == 960 * 4 + 5 and by_type["input"].count == 5
    assert by_type["output"].sum == 30 * 4 + 2
    assert all(attributes["gen_ai.provider.name"] == "anthropic" for attributes, _ in tokens)

    durations = traced_plain.points("gen_ai.client.operation.duration")
    operations = sorted((a["gen_ai.operation.name"], a.get("gen_ai.agent.name"), p.count) for a, p in durations)
    assert operations == [("chat", None, 5), ("invoke_agent", "helper", 1), ("invoke_agent", "main", 1)]

    calls = {(a["gen_ai.tool.name"], a["tallwick.tool.outcome"], a.get("error.type")): p.value
             for a, p in traced_plain.points("tallwick.tool.calls")}
    assert calls == {("meet0", "ok", None): 1, ("meet1", "ok", None): 1, ("fail", "error", "ValueError"): 1,
                     ("write_secret", "refused", "refused"): 1, ("helper", "ok", None): 1, ("look", "ok", None): 1}
    tool_durations = traced_plain.points("gen_ai.execute_tool.duration")
    assert sum(point.count for _, point in tool_durations) == 6


# --- tool sources and outcomes outside a run -------------------------------------------

def test_mcp_call_names_its_server_and_no_secret_reaches_any_attribute(monkeypatch, tmp_path):
    """With content on, the header given to an MCP server and a secret in the environment appear nowhere."""
    traced = Traced()
    tallwick.instrument(traced.tracer_provider, traced.meter_provider, capture_content=True)
    monkeypatch.setenv("TALLWICK_TEST_API_KEY", SECRET)
    try:
        with serve_http(lambda port: [sys.executable, str(SERVERS / "sdk_server.py"), "web", "--http", str(port)]) as url:
            with tw.Engine(tools=["Bash"]) as engine:
                engine.add_mcp_server("web", url, headers={"Authorization": f"Bearer {SECRET}"})
                engine.add_mcp_server("one", [sys.executable, str(SERVERS / "sdk_server.py"), "one"],
                                      env={"API_KEY": SECRET}, tool_prefix="local_")
                engine.step([tool_use("e", "echo", {"text": "hello"}), tool_use("r", "reject", {}),
                             tool_use("l", "local_echo", {"text": "near"}),
                             tool_use("b", "Bash", {"command": "echo visible"})])
    finally:
        tallwick.uninstrument()
    echo, reject, local, bash = (traced.named(f"execute_tool {name}")
                                 for name in ("echo", "reject", "local_echo", "Bash"))
    assert echo.attributes["gen_ai.tool.type"] == local.attributes["gen_ai.tool.type"] == "extension"
    assert (echo.attributes["mcp.server.name"], local.attributes["mcp.server.name"]) == ("web", "one")
    assert echo.attributes["mcp.method.name"] == "tools/call"
    assert echo.attributes["gen_ai.tool.call.result"] == "hello"
    assert reject.status.status_code == StatusCode.ERROR and reject.attributes["error.type"] == "tool_error"
    assert bash.attributes["gen_ai.tool.type"] == "builtin"
    assert "visible" in bash.attributes["gen_ai.tool.call.result"]
    for span in traced.spans:
        texts = [str(value) for value in span.attributes.values()]
        texts += [str(value) for event in span.events for value in event.attributes.values()]
        assert not any(SECRET in text for text in texts), span.name


def test_cancelled_bash_span_ends_at_the_cancel_with_cancelled_status(traced_plain, tmp_path):
    started = tmp_path / "started"
    with tw.Engine(tools=["Bash"]) as engine:
        def cancel_once_started():
            while not started.exists():
                threading.Event().wait(0.01)
            threading.Event().wait(0.2)
            engine.cancel()

        canceller = threading.Thread(target=cancel_once_started)
        canceller.start()
        engine.step([tool_use("b", "Bash", {"command": f"touch {started}; sleep 30"}),
                     tool_use("l", "Bash", {"command": "echo later"})])
        canceller.join()
    bash, later = sorted((s for s in traced_plain.spans if s.name == "execute_tool Bash"),
                         key=lambda span: span.attributes["gen_ai.tool.call.id"])
    for span in (bash, later):
        assert span.status.status_code == StatusCode.ERROR
        assert span.attributes["error.type"] == "cancelled"
        assert span.attributes["tallwick.tool.outcome"] == "cancelled"
    assert 0.2 < (bash.end_time - bash.start_time) / 1e9 < 10


def test_uninstrument_stops_every_span_and_the_observer():
    traced = Traced()
    tallwick.instrument(traced.tracer_provider, traced.meter_provider)
    tallwick.uninstrument()
    with tw.Engine(tools=False) as engine:
        engine.register_tool(lambda: "ok", "t", "d", {"type": "object"})
        assert tallwick.run(engine, lambda messages, tools: [tool_use("1", "t", {})] if len(messages) < 2 else "end",
                            "go") == "end"
    assert traced.spans == []


def test_a_failing_model_call_ends_its_span_and_the_runs_with_its_error(traced_plain):
    def broken(messages, tools):
        raise ConnectionError("no route")

    with tw.Engine(tools=False) as engine, pytest.raises(ConnectionError):
        tallwick.run(engine, broken, "go")
    chat, main = traced_plain.named("chat"), traced_plain.named("invoke_agent main")
    assert chat.attributes["error.type"] == main.attributes["error.type"] == "ConnectionError"
    assert chat.status.status_code == main.status.status_code == StatusCode.ERROR
    assert parent_of(chat) == main.context.span_id


def test_tallwick_imports_and_runs_without_opentelemetry(tmp_path):
    """The extra is optional: without it tallwick works, and only instrument() says what is missing."""
    import subprocess
    program = (
        "import sys\n"
        "class Hide:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'opentelemetry': raise ImportError('hidden')\n"
        "sys.meta_path.insert(0, Hide())\n"
        "import tallwick, _tallwick\n"
        "engine = _tallwick.Engine(tools=False)\n"
        "print(tallwick.run(engine, lambda m, t: 'fine', 'hi'))\n"
        "try:\n"
        "    tallwick.instrument()\n"
        "except ImportError as error:\n"
        "    print(error)\n")
    finished = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert finished.stdout.splitlines() == [
        "fine", "tallwick.instrument needs OpenTelemetry: pip install opentelemetry-sdk (or '.[otel]' in tallwick's own folder)"], finished.stderr


# --- over the wire ------------------------------------------------------------------------

def test_the_same_trace_arrives_over_otlp_http(traced_plain):
    from opentelemetry.exporter.otlp.proto.http.trace_exporter import OTLPSpanExporter
    from otlp_receiver import otlp_receiver

    with otlp_receiver() as (endpoint, received, paths):
        exporter = OTLPSpanExporter(endpoint=f"{endpoint}/v1/traces")
        traced_plain.tracer_provider.add_span_processor(SimpleSpanProcessor(exporter))
        run_agent(traced_plain)
        traced_plain.tracer_provider.shutdown()
    assert set(paths) == {"/v1/traces"}
    local = {span.context.span_id.to_bytes(8, "big").hex(): span for span in traced_plain.spans}
    assert {span.span_id for span in received} == set(local)
    for span in received:
        original = local[span.span_id]
        assert span.name == original.name
        expected_parent = original.parent.span_id.to_bytes(8, "big").hex() if original.parent else None
        assert span.parent_span_id == expected_parent
        assert (span.start_time, span.end_time) == (original.start_time, original.end_time)
        assert span.attributes == dict(original.attributes)
    refused = next(span for span in received if span.name == "execute_tool write_secret")
    assert refused.status_code == 2 and refused.events == ["tallwick.before_tool"]  # STATUS_CODE_ERROR


def test_cancelling_arun_during_a_subagent_run_ends_every_span_as_cancelled(traced_plain):
    engine = tw.Engine(tools=False)
    engine.add_subagent("helper", tw.SubAgent("Helps.", None))
    asked = asyncio.Event()

    async def model(messages, tools):
        if messages[-1]["content"] == "Start.":
            return [tool_use("h", "helper", {"task": "wait"})]
        asked.set()
        await asyncio.sleep(60)

    async def go():
        run = asyncio.ensure_future(tallwick.arun(engine, model, "Start."))
        await asked.wait()
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run

    asyncio.run(go())
    delegation, helper = traced_plain.named("execute_tool helper"), traced_plain.named("invoke_agent helper")
    assert parent_of(helper) == delegation.context.span_id
    assert (delegation.attributes["tallwick.tool.outcome"], delegation.attributes["error.type"]) == \
        ("cancelled", "cancelled")
    assert helper.end_time <= delegation.end_time
    for span in (helper, traced_plain.named("invoke_agent main")):
        assert span.attributes["error.type"] == "CancelledError"
    assert {span.status.status_code for span in traced_plain.spans if span.name.startswith("chat")} == \
        {StatusCode.UNSET, StatusCode.ERROR}


@pytest.mark.parametrize("api, stream, finish_reason", [("chat", False, "tool_calls"), ("chat", True, "tool_calls"),
                                                        ("responses", False, "completed")])
def test_openai_chat_spans_take_the_input_count_as_given(traced_plain, api, stream, finish_reason):
    import openai
    from tallwick.openai import model as openai_model

    with tw.Engine(tools=False) as engine, ModelService([turn(None, ("c1", "t", {})), turn("end")]) as service:
        engine.register_tool(lambda: "ok", "t", "d", {"type": "object"})
        client = openai.OpenAI(api_key="test-key", base_url=service.url + "/v1", max_retries=0)
        assert tallwick.run(engine, openai_model(client, "gpt-asked", api=api, stream=stream), "go") == "end"
    first = min((span for span in traced_plain.spans if span.name == "chat gpt-asked"), key=lambda s: s.start_time)
    assert first.attributes["gen_ai.provider.name"] == "openai"
    assert first.attributes["gen_ai.response.model"] == "gpt-test"
    assert first.attributes["gen_ai.response.finish_reasons"] == (finish_reason,)
    # OpenAI's input count already holds the cached tokens.
    assert (first.attributes["gen_ai.usage.input_tokens"], first.attributes["gen_ai.usage.cache_read.input_tokens"]) \
        == (120, 800)


def test_an_observer_that_fails_never_fails_the_tool_call(engine):
    class Broken:
        def tool_call_ended(self, call):
            raise RuntimeError("the exporter is down")

    engine.register_tool(lambda: "fine", "t", "d", {"type": "object"})
    unraisable = []
    hook, sys.unraisablehook = sys.unraisablehook, unraisable.append
    tw.Engine._observe_tool_calls(Broken())
    try:
        engine.step([tool_use("1", "t", {})])
    finally:
        tw.Engine._observe_tool_calls(None)
        sys.unraisablehook = hook
    assert engine.messages[-1]["content"][0]["content"] == "fine"
    assert [str(report.exc_value) for report in unraisable] == ["the exporter is down"]


def test_the_terminal_agent_without_the_exporter_says_so_in_one_line(monkeypatch):
    from tallwick import _tracing
    from tallwick.cli.telemetry import start_telemetry

    assert start_telemetry({}).note is None and _tracing.active is None
    monkeypatch.setitem(sys.modules, "opentelemetry.exporter.otlp.proto.http.trace_exporter", None)
    telemetry = start_telemetry({"OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:4318"})
    assert telemetry.note == ("OTEL_EXPORTER_OTLP_ENDPOINT is set, but traces need the OpenTelemetry SDK and OTLP "
                              "exporter: pip install opentelemetry-sdk opentelemetry-exporter-otlp-proto-http")
    assert _tracing.active is None
    telemetry.stop()


def test_a_session_gives_its_id_as_the_conversation_id(traced_plain, tmp_path):
    engine = tw.Engine(tools=False)
    engine.register_tool(lambda: "ok", "t", "d", {"type": "object"})
    engine.add_subagent("helper", tw.SubAgent("Helps.", None))
    script = iter([[tool_use("h", "helper", {"task": "go"})], "helped", [tool_use("1", "t", {})], "end"])
    with tallwick.SQLiteSession("conversation-7", tmp_path / "store.db") as session:
        assert tallwick.run(engine, lambda messages, tools: next(script), "go", session=session) == "end"
    assert {span.attributes.get("gen_ai.conversation.id") for span in traced_plain.spans} == {"conversation-7"}
    durations = traced_plain.points("gen_ai.client.operation.duration")
    assert not any("gen_ai.conversation.id" in attributes for attributes, _ in durations)


# --- nested subagents and deferred calls ----------------------------------------------

def test_a_nested_subagent_run_nests_under_its_parents_call_and_a_deferred_call_is_traced_when_it_runs(traced_plain):
    engine = tw.Engine(tools=False)
    outer, inner = tw.SubAgent("Delegates.", None), tw.SubAgent("Looks.", None)
    inner.register_tool(lambda: "looked", "look", "looks", {"type": "object"})
    outer.add_subagent("inner", inner)
    engine.add_subagent("outer", outer)
    engine.register_tool(lambda: "asked", "ask", "asks", {"type": "object"})
    engine.before_tool = lambda name, given: tallwick.DEFER if name == "ask" else None
    answers = [[tool_use("o", "outer", {"task": "go"})], [tool_use("i", "inner", {"task": "look"})],
               [tool_use("l", "look", {})], "seen", "outer done", [tool_use("a", "ask", {})], "All done."]

    def model(messages, tools):
        answer = answers.pop(0)
        return [{"type": "text", "text": answer}] if isinstance(answer, str) else answer

    paused = tallwick.run(engine, model, "start")
    assert isinstance(paused, tallwick.Paused)
    assert not [span for span in traced_plain.spans if span.name == "execute_tool ask"]
    engine.resolve("a")
    assert tallwick.run(engine, model, None, resume=True) == "All done."

    spans = {span.name: span for span in traced_plain.spans}
    assert parent_of(spans["invoke_agent outer"]) == spans["execute_tool outer"].context.span_id
    assert parent_of(spans["invoke_agent outer/inner"]) == spans["execute_tool inner"].context.span_id
    assert parent_of(spans["execute_tool inner"]) == spans["invoke_agent outer"].context.span_id
    assert parent_of(spans["execute_tool look"]) == spans["invoke_agent outer/inner"].context.span_id
    assert spans["execute_tool ask"].status.status_code != StatusCode.ERROR


def test_a_subagent_run_paused_for_approval_is_traced_in_two_parts_under_the_one_delegating_call(traced_plain):
    engine = tw.Engine(tools=False)
    helper = tw.SubAgent("Helps.", None)
    helper.register_tool(lambda: "wiped", "wipe", "wipes", {"type": "object"})
    engine.add_subagent("helper", helper)
    engine.before_tool = lambda name, given: tallwick.DEFER if name == "wipe" else None
    answers = [[tool_use("m", "helper", {"task": "go"})], [tool_use("w", "wipe", {})], "helper done", "All done."]

    def model(messages, tools):
        answer = answers.pop(0)
        return [{"type": "text", "text": answer}] if isinstance(answer, str) else answer

    assert [call["agent"] for call in tallwick.run(engine, model, "start").pending] == ["helper"]
    assert not [span for span in traced_plain.spans if span.name.startswith("execute_tool")]
    engine.resolve("w")
    assert tallwick.run(engine, model, None, resume=True) == "All done."

    helper_runs = [span for span in traced_plain.spans if span.name == "invoke_agent helper"]
    delegation = traced_plain.named("execute_tool helper")
    assert len(helper_runs) == 2 and {parent_of(span) for span in helper_runs} == {delegation.context.span_id}
    assert traced_plain.named("execute_tool wipe").status.status_code != StatusCode.ERROR
