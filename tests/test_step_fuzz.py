# Fuzzing Engine.step: arbitrary model responses against an engine holding every kind of tool
# give results or the documented exceptions, and leave the engine consistent.
import json
import math
import os
import shutil
import sys
from pathlib import Path

import pytest
from hypothesis import event, given
from hypothesis import strategies as st

import _tallwick
from example_budget import budget
from local_http import QuietHandler, serving

STEP_ERRORS = (ValueError, RuntimeError, TypeError)
BUILTIN_NAMES = [schema["name"] for schema in _tallwick.default_tools()]
SHADOWED = "shadowed function tool ran"
UNKNOWN_NAMES = ["Nope", "", "echo", "Echo ", "gather\x00", "Ümlaut-tool"]
HUGE_TEXT = "x" * 1_000_000
HUGE_INPUTS = [{"blob": HUGE_TEXT}, list(range(50_000)), HUGE_TEXT]
# The MCP server parses requests with Python's json module, which gives up on this
# nesting; the server then never answers and the call waits for ever.
DEEP_INPUT = {"kind": "deep", "nest": json.loads("[" * 900 + "]" * 900)}


class Echo(_tallwick.ToolBase):
    """Answers with its input as JSON text, so the input's way through the engine is checked."""

    def name(self):
        return "Echo"

    def description(self):
        return "Repeats its input"

    def input_schema(self):
        return {"type": "object"}

    def call(self, input_json):
        return echo_text(input_json)


def echo_text(value):
    return json.dumps(value, sort_keys=True)[:400]


class Moody(_tallwick.ToolBase):
    """Fails or answers with odd types, as its input asks."""

    def name(self):
        return "Moody"

    def description(self):
        return "Misbehaves on request"

    def input_schema(self):
        return {"type": "object", "properties": {"kind": {"type": "string"}}}

    def call(self, input_json):
        kind = input_json.get("kind") if isinstance(input_json, dict) else None
        answers = {"bytes": b"raw \xff\xfe bytes", "none": None, "number": 42, "surrogate": "bad \ud800"}
        if kind == "raise":
            raise ValueError("moody refuses")
        return answers.get(kind, "fine")


def gather(**fields):
    return repr(sorted(fields))


def typed(count: int, label: str = "x"):
    return label * max(0, min(int(count), 10))


def shadowed(**fields):
    return SHADOWED


class PageHandler(QuietHandler):
    def do_GET(self):
        found = self.path == "/page"
        body = b"<html><body><h1>Local page</h1><p>fuzz</p></body></html>" if found else b"missing"
        self.send_body(body, 200 if found else 404, "text/html")


class Rig:
    """One engine with every kind of tool this build has, in a scratch directory."""

    def __init__(self, workdir: Path, page_url: str):
        self.workdir = workdir
        self.page_url = page_url
        self.engine = _tallwick.Engine(system_prompt="fuzz", tools=True)
        self.engine.register_tool(Echo())
        self.engine.register_tool(Moody())
        self.engine.register_tool(gather, "gather", "Collects its arguments")
        self.engine.register_tool(typed, "typed", "Repeats a label")
        for name in BUILTIN_NAMES:
            self.engine.register_tool(shadowed, name, "Never runs while the built-in tool exists")
        self.subagent = self._add_subagent()
        self.mcp_names = self._add_mcp_server()
        self.names = self.engine.tool_names
        self.builtin_inputs = builtin_input_strategies(page_url)

    def _add_subagent(self):
        subagent = _tallwick.SubAgent("Helper agent for fuzzing", None)
        subagent.register_tool(gather, "sub_gather", "Collects its arguments")
        self.engine.add_subagent("Helper", subagent)
        return subagent

    def _add_mcp_server(self):
        before = set(self.engine.tool_names)
        self.engine.add_mcp_server("clock", [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"])
        return [name for name in self.engine.tool_names if name not in before]

    def fresh(self):
        """The engine with a new conversation and the scratch directory as it started."""
        self.engine.reset()
        for entry in self.workdir.iterdir():  # the directory itself stays: it is the process's cwd
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
        (self.workdir / "sub").mkdir()
        (self.workdir / "notes.txt").write_text("alpha\nbeta\ngamma alpha\n")
        (self.workdir / "sub" / "inner.txt").write_text("inner text\n")
        (self.workdir / "data.bin").write_bytes(bytes(range(256)))
        (self.workdir / "empty.txt").write_bytes(b"")
        return self.engine


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("fuzz") / "work"
    workdir.mkdir()
    previous = os.getcwd()
    with serving(PageHandler) as server:
        os.chdir(workdir)  # built-in tools work relative to the process's directory
        try:
            yield Rig(workdir, server.url("/"))
        finally:
            os.chdir(previous)


# ---- what a model might send -------------------------------------------------------------

MISSING = object()
NOT_TEXT = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**63), 2**63 - 1),
    st.floats(),
    st.lists(st.integers(0, 9), max_size=2),
    st.dictionaries(st.text(max_size=3), st.integers(0, 9), max_size=2),
)
ANY_JUNK = st.one_of(NOT_TEXT, st.text(max_size=6))
JSON_LEAVES = st.one_of(
    st.none(), st.booleans(), st.integers(-(2**63), 2**63 - 1), st.floats(), st.text(max_size=10)
)
JSON_VALUES = st.recursive(
    JSON_LEAVES,
    lambda kids: st.lists(kids, max_size=3) | st.dictionaries(st.text(max_size=6), kids, max_size=3),
    max_leaves=12,
)
# Paths stay inside the scratch directory: no slash at the start, no way up.
FILE_NAMES = st.one_of(
    st.sampled_from(["notes.txt", "data.bin", "empty.txt", "missing.txt", "sub", "sub/inner.txt", "sub/new.txt", ".", ""]),
    st.text(st.sampled_from("abc_-. é"), min_size=1, max_size=8).filter(lambda name: ".." not in name),
)
SAFE_COMMANDS = [
    "echo hello",
    "printf 'a\\nb\\n'",
    "echo oops >&2; exit 3",
    "cat notes.txt",
    "ls -la",
    "sleep 0.3",
    "head -c 100000 /dev/zero | tr '\\0' x",
    "true",
    "",
    "cd sub && pwd && cat inner.txt",
    "for i in 1 2 3; do echo line $i; done",
    "printf '\\377\\376 not utf8'",
]


def rarely(one_in):
    """True about once in `one_in` draws. The middle of the range is used because
    generated integers lean towards the ends of their range."""
    return st.integers(0, one_in - 1).map(lambda k: k == one_in // 2)


def evenly(choices):
    """One of `choices`, each as likely as the others."""
    unique = list(dict.fromkeys(choices))
    return st.integers(0, 2**20).map(lambda k: unique[k % len(unique)])


def field(good, junk=ANY_JUNK, one_in=12):
    """Mostly a good value; now and then a wrong type, or the field left out."""
    middle = one_in // 2
    return st.integers(0, one_in).flatmap(lambda k: junk if k == middle else st.just(MISSING) if k == middle + 1 else good)


def block_field(good):
    # Rarer than junk in tool inputs: one bad block spoils the whole step.
    return field(good, NOT_TEXT, one_in=40)


def text_field(good):
    # Strings for these fields come only from the safe list: a random text could name a real path.
    return field(good, NOT_TEXT)


def record(**fields):
    return st.fixed_dictionaries(fields).map(lambda d: {key: value for key, value in d.items() if value is not MISSING})


def builtin_input_strategies(page_url):
    """Safe inputs, with wrong types in every field, for each built-in tool this build has."""
    small_int = st.integers(-5, 400)
    return {
        "Read": record(file_path=text_field(FILE_NAMES), offset=field(small_int), limit=field(small_int)),
        "Write": record(
            file_path=text_field(FILE_NAMES),
            content=field(st.one_of(st.text(max_size=40), st.just(HUGE_TEXT))),
        ),
        "Edit": record(
            file_path=text_field(FILE_NAMES),
            old_string=field(st.sampled_from(["alpha", "beta\n", "", "absent", "x"])),
            new_string=field(st.text(max_size=20)),
            replace_all=field(st.booleans()),
        ),
        "Bash": record(
            command=text_field(st.sampled_from(SAFE_COMMANDS)),
            timeout=field(st.sampled_from([20_000, 50, 1, 0, -5, True, 2.5])),
            description=field(st.text(max_size=10)),
            run_in_background=field(st.booleans()),
        ),
        "Grep": record(
            pattern=field(st.one_of(st.sampled_from(["alpha", "^b", "(a*)*$", "[", "inner|text"]), st.text(max_size=6))),
            path=text_field(FILE_NAMES),
            output_mode=field(st.sampled_from(["content", "files_with_matches", "count", "bogus"])),
            glob=field(st.sampled_from(["*.txt", "**/*", "{a,b}*", "["])),
            **{"-i": field(st.booleans()), "-n": field(st.booleans()), "-C": field(small_int)},
            head_limit=field(small_int),
        ),
        "Glob": record(
            pattern=field(st.sampled_from(["*", "**/*", "*.txt", "sub/*", "[a-c]*", "{notes,data}.*", "**", ""])),
            path=text_field(FILE_NAMES),
        ),
        "WebFetch": record(
            url=text_field(st.sampled_from([page_url + "page", page_url + "gone", "http://127.0.0.1:1/", "nonsense", ""])),
            max_length=field(small_int),
            prompt=field(st.text(max_size=10)),
        ),
        # Only inputs refused before any request is made: tests never reach the internet.
        "WebSearch": st.one_of(NOT_TEXT, record(query=NOT_TEXT, num_results=field(small_int))),
    }


def tool_input(rig, name):
    if name in rig.builtin_inputs and name in BUILTIN_NAMES:
        return rig.builtin_inputs[name]
    if name == "Moody":
        return record(kind=field(st.sampled_from(["raise", "bytes", "none", "number", "surrogate", "fine"])))
    if name == "typed":
        return record(count=field(st.integers(-3, 30)), label=field(st.text(max_size=3)))
    large = HUGE_INPUTS if name in rig.mcp_names else [*HUGE_INPUTS, DEEP_INPUT]
    return st.one_of(JSON_VALUES, st.dictionaries(st.text(max_size=8), JSON_VALUES, max_size=4), st.sampled_from(large))


@st.composite
def tool_use_block(draw, rig, names):
    if draw(rarely(5)):
        name = draw(st.one_of(st.sampled_from(UNKNOWN_NAMES), st.text(max_size=6)))
    else:
        name = draw(evenly(names))
    block = {"type": draw(block_field(st.just("tool_use")))}
    block["id"] = draw(block_field(st.text(max_size=6)))
    block["name"] = draw(block_field(st.just(name)))
    if not draw(rarely(10)):
        block["input"] = draw(tool_input(rig, name))
    return {key: value for key, value in block.items() if value is not MISSING}


def other_block():
    return st.one_of(
        record(type=block_field(st.just("text")), text=block_field(st.text(max_size=20))),
        record(type=st.just("tool_result"), tool_use_id=ANY_JUNK, content=JSON_VALUES),
        record(type=st.text(max_size=8), payload=JSON_VALUES),
        JSON_LEAVES,
        st.lists(JSON_LEAVES, max_size=2),
        st.just({}),
    )


@st.composite
def responses(draw, rig, names):
    if draw(rarely(8)):
        return draw(st.text(max_size=20))
    if draw(rarely(8)):
        return draw(NOT_TEXT)
    blocks = [
        draw(other_block() if draw(rarely(4)) else tool_use_block(rig, names)) for _ in range(draw(st.integers(1, 5)))
    ]
    # Mostly distinct ids, so most steps reach the tools; sometimes a repeat.
    for number, block in enumerate(blocks):
        if isinstance(block, dict) and isinstance(block.get("id"), str) and not draw(rarely(6)):
            block["id"] = f"{block['id']}#{number}"
    return blocks[0] if draw(rarely(6)) else blocks


# ---- what must hold afterwards ----------------------------------------------------------


def normalised(content):
    if isinstance(content, list):
        return content
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    if isinstance(content, dict):
        return [content]
    return [{"type": "text", "text": ""}]


def tool_uses(blocks):
    return [block for block in blocks if isinstance(block, dict) and block.get("type") == "tool_use"]


def assert_consistent(engine, rig):
    messages = engine.messages
    assert isinstance(repr(engine), str)
    assert engine.tool_names == rig.names
    assert all({"name", "description", "input_schema"} <= set(schema) for schema in engine.tool_schemas())
    earlier_id_lists = []
    for message in messages:
        assert set(message) == {"content", "role"}
        blocks = message["content"]
        if message["role"] == "assistant":
            earlier_id_lists.append([block["id"] for block in tool_uses(blocks) if isinstance(block.get("id"), str)])
            continue
        assert message["role"] == "user" and isinstance(blocks, list), "only the engine writes user messages here"
        for block in blocks:
            assert block["type"] == "tool_result" and isinstance(block["content"], str)
            assert set(block) in ({"type", "tool_use_id", "content"}, {"type", "tool_use_id", "content", "is_error"})
            assert block.get("is_error", True) is True
        ids = [block["tool_use_id"] for block in blocks]
        assert ids in earlier_id_lists, f"results {ids} answer no tool_use message"


def assert_step_results(engine, rig, before, response):
    """A step that returned False ran every tool_use block and answered each in order."""
    messages = engine.messages
    blocks = normalised(response)
    uses = tool_uses(blocks)
    assert messages[before]["role"] == "assistant" and uses
    if any(block["name"] == "Helper" for block in uses) and rig.subagent is not None:
        event("delegated to Helper")
        return  # the answer waits for the subagent
    assert len(messages) == before + 2
    results = messages[-1]["content"]
    assert [result["tool_use_id"] for result in results] == [block["id"] for block in uses]
    for block, result in zip(uses, results):
        name, given_input = block["name"], block.get("input", {})
        event(f"ran {name if name in rig.names else 'an unknown tool'}")
        if name not in rig.names:
            assert result["content"] == "Error: Unknown tool: " + name and result["is_error"] is True
        elif name in BUILTIN_NAMES:
            assert result["content"] != SHADOWED
        elif name == "Echo" and not contains_nan(given_input):
            assert result == {"content": echo_text(given_input), "tool_use_id": block["id"], "type": "tool_result"}
        elif name == "gather" and isinstance(given_input, dict):
            assert result["content"] == gather(**given_input)
        elif name == "Moody" and isinstance(given_input, dict) and given_input.get("kind") == "raise":
            assert result["content"].startswith("Error (contrib): ValueError: moody refuses")
            assert result["is_error"] is True


def contains_nan(value):
    if isinstance(value, float):
        return math.isnan(value)
    if isinstance(value, list):
        return any(contains_nan(item) for item in value)
    if isinstance(value, dict):
        return any(contains_nan(item) for item in value.values())
    return False


def assert_final_answer(engine, response):
    texts = [block for block in normalised(response) if isinstance(block, dict) and block.get("type") == "text"]
    assert engine.done
    if texts:
        assert engine.last_answer == texts[-1]["text"]


def step_checked(engine, rig, response):
    was_done = engine.done
    before = len(engine.messages)
    try:
        finished = engine.step(response)
    except STEP_ERRORS as error:
        event(f"step raised {type(error).__name__}")
        if was_done:
            assert str(error).startswith("Cannot call step() after engine is done.")
            assert len(engine.messages) == before
        finished = None
    event(f"step returned {finished}")
    assert_consistent(engine, rig)
    if finished is False:
        assert_step_results(engine, rig, before, response)
    elif finished is True:
        assert_final_answer(engine, response)
    return finished


def drive_subagent(rig, data):
    """Steps a running subagent a few times with arbitrary responses, sometimes to its end."""
    subagent = rig.subagent
    if not subagent.is_running():
        return
    for _ in range(data.draw(st.integers(0, 2))):
        try:
            subagent.step(data.draw(responses(rig, ["sub_gather", "Echo"])))
        except STEP_ERRORS:
            pass
        assert isinstance(subagent.messages, list)
        assert_consistent(rig.engine, rig)
    if subagent.is_running() and data.draw(st.booleans()):
        assert subagent.step(data.draw(st.text(max_size=12))) is True
        assert not subagent.is_running()
        assert_consistent(rig.engine, rig)


def assert_recovers(engine, rig):
    engine.reset()
    assert (engine.messages, engine.done, engine.turn_count, engine.last_answer) == ([], False, 0, None)
    assert engine.active_subagents() == []
    assert engine.step([{"type": "tool_use", "id": "ok", "name": "gather", "input": {"b": 1, "a": 2}}]) is False
    assert engine.messages[-1]["content"] == [{"content": "['a', 'b']", "tool_use_id": "ok", "type": "tool_result"}]
    assert engine.step("all done") is True and engine.last_answer == "all done"


@budget(60)
@given(data=st.data())
def test_arbitrary_responses_give_results_or_documented_errors(rig, data):
    engine = rig.fresh()
    for _ in range(data.draw(st.integers(1, 4))):
        if engine.done and data.draw(st.booleans()):
            engine.reset()
        step_checked(engine, rig, data.draw(responses(rig, rig.names)))
        drive_subagent(rig, data)
    assert_recovers(engine, rig)


@pytest.mark.parametrize(
    "response, error, message",
    [
        ([{"type": "tool_use", "id": "a", "name": "Echo"}] * 2, ValueError, "Duplicate tool_use id in single step: a"),
        ([{"type": 5}], RuntimeError, "type must be string, but is number"),
        ([{"type": "tool_use", "id": ["a"], "name": "Echo"}], RuntimeError, "type must be string, but is array"),
        ([{"type": "tool_use", "id": "a", "name": None}], RuntimeError, "type must be string, but is null"),
        ([{"type": "text"}], RuntimeError, "type must be string, but is null"),
    ],
)
def test_malformed_blocks_raise_and_the_engine_recovers(rig, response, error, message):
    engine = rig.fresh()
    with pytest.raises(error, match=message):
        engine.step(response)
    assert engine.messages == [{"content": response, "role": "assistant"}]
    assert_consistent(engine, rig)
    assert_recovers(engine, rig)
