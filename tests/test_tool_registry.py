"""ToolBase subclasses, the tool tables, schemas and description overrides."""

import gc

import pytest

import _tallwick


class Echo(_tallwick.ToolBase):
    def __init__(self, name="Echo", description="Echoes its input"):
        super().__init__()
        self._name, self._description = name, description
        self.description_calls = 0

    def name(self):
        return self._name

    def description(self):
        self.description_calls += 1
        return self._description

    def input_schema(self):
        return {"type": "object", "properties": {"text": {"type": "string"}}}

    def call(self, input):
        return input.get("text", "")


def test_schema_of_a_python_tool():
    tool = Echo()
    schema = tool.schema()
    assert list(schema) == ["description", "input_schema", "name"]
    assert schema == {"name": "Echo", "description": "Echoes its input",
                      "input_schema": {"type": "object", "properties": {"text": {"type": "string"}}}}


def test_description_override_skips_the_method():
    tool = Echo()
    tool.set_description("Override")
    calls = tool.description_calls
    assert tool.effective_description() == "Override" and tool.schema()["description"] == "Override"
    assert tool.description_calls == calls
    tool.set_description("")
    assert tool.effective_description() == "Echoes its input"


def test_missing_optional_overrides_have_defaults():
    class Minimal(_tallwick.ToolBase):
        def name(self):
            return "Minimal"

        def description(self):
            return "m"

    engine = _tallwick.Engine(tools=False)
    engine.register_tool(Minimal())
    assert engine.tool_schemas()[0]["input_schema"] == {}
    engine.step([{"type": "tool_use", "id": "1", "name": "Minimal"}])
    assert engine.messages[-1]["content"][0]["content"] == ""


def test_missing_required_overrides_raise_pure_virtual_errors():
    with pytest.raises(RuntimeError, match=r'^Tried to call pure virtual function "tallwick::ToolBase::name"$'):
        _tallwick.ToolBase().name()

    class NoDescription(_tallwick.ToolBase):
        def name(self):
            return "x"

        def description(self):
            return super().description()

    with pytest.raises(RuntimeError, match='"tallwick::ToolBase::description"'):
        NoDescription().schema()


@pytest.mark.parametrize("bad_name", [5, None])
def test_wrong_name_type_is_a_cast_error(bad_name):
    class Bad(_tallwick.ToolBase):
        def name(self):
            return bad_name

        def description(self):
            return "d"

    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        Bad().schema()


def test_name_as_plain_attribute_is_type_error():
    class Attr(_tallwick.ToolBase):
        name = "Attr"

        def description(self):
            return "d"

    with pytest.raises(TypeError):
        _tallwick.Engine(tools=False).register_tool(Attr())


def test_bytes_name_accepted():
    class BytesName(Echo):
        def name(self):
            return b"Bytes"

    assert BytesName().schema()["name"] == "Bytes"


@pytest.mark.parametrize("returned, text", [(42, "42"), (None, "None"), ({"a": 1}, "{'a': 1}"), (b"ok", "ok")])
def test_call_results_become_text(returned, text):
    class Returns(Echo):
        def call(self, input):
            return returned

    engine = _tallwick.Engine(tools=False)
    engine.register_tool(Returns())
    engine.step([{"type": "tool_use", "id": "1", "name": "Echo", "input": {}}])
    assert engine.messages[-1]["content"][0]["content"] == text


def test_call_receives_a_fresh_dict():
    class Mutates(Echo):
        def call(self, input):
            input["text"] = "changed"
            return "done"

    engine = _tallwick.Engine(tools=False)
    engine.register_tool(Mutates())
    engine.step([{"type": "tool_use", "id": "1", "name": "Echo", "input": {"text": "orig"}}])
    assert engine.messages[0]["content"][0]["input"] == {"text": "orig"}


def test_temporary_tool_object_stays_alive():
    engine = _tallwick.Engine(tools=False)
    engine.register_tool(Echo(name="Temp"))
    gc.collect()
    engine.step([{"type": "tool_use", "id": "1", "name": "Temp", "input": {"text": "still here"}}])
    assert engine.messages[-1]["content"][0] == {"content": "still here", "tool_use_id": "1", "type": "tool_result"}


def test_same_name_replaces_and_moves_to_end():
    engine = _tallwick.Engine(tools=False)
    first = Echo("A")
    engine.register_tool(first)
    engine.register_tool(Echo("B"))
    second = Echo("A", "second")
    engine.register_tool(second)
    assert engine.tool_names == ["B", "A"]
    assert engine.tool_schemas()[-1]["description"] == "second"


def test_function_tools_replace_by_name():
    engine = _tallwick.Engine(tools=False)
    for name in ["A", "B", "A"]:
        engine.register_tool(lambda: None, name, "d", {"type": "object"})
    assert engine.tool_names == ["B", "A"]


def test_tool_names_and_schemas_follow_table_order():
    engine = _tallwick.Engine()
    engine.register_tool(lambda: "f", "func", "a function", {"type": "object"})
    engine.register_tool(Echo())
    sub = _tallwick.SubAgent("helps", None)
    engine.add_subagent("helper", sub)
    builtins = [s["name"] for s in _tallwick.default_tools()]
    assert engine.tool_names == builtins + ["Echo", "func", "helper"]
    schemas = engine.tool_schemas(False)
    assert [s["name"] for s in schemas] == ["Echo", "func", "helper"]
    assert schemas[2] == {
        "name": "helper",
        "description": "helps",
        "input_schema": {"type": "object", "properties": {"task": {"type": "string", "description": "Task to delegate to the agent"}},
                         "required": ["task"]},
    }
    assert [s["name"] for s in engine.tool_schemas()] == engine.tool_names


def test_builtin_description_override():
    engine = _tallwick.Engine()
    name = _tallwick.default_tools()[0]["name"] if _tallwick.default_tools() else pytest.skip("no built-in tools")
    default = engine.get_tool_description(name)
    engine.set_tool_description(name, "Short")
    assert engine.get_tool_description(name) == "Short"
    assert engine.tool_schemas()[0]["description"] == "Short"
    assert _tallwick.default_tools()[0]["description"] == default
    engine.set_tool_description(name, "")
    assert engine.get_tool_description(name) == default


@pytest.mark.parametrize("name", ["read", "Echo", "nope"])
def test_unknown_builtin_description(name):
    engine = _tallwick.Engine()
    engine.register_tool(Echo())
    with pytest.raises(ValueError, match=f"^Unknown builtin tool: {name}$"):
        engine.get_tool_description(name)
    with pytest.raises(ValueError, match=f"^Unknown builtin tool: {name}$"):
        engine.set_tool_description(name, "x")


def test_register_propagates_name_errors():
    class Raises(Echo):
        def name(self):
            raise KeyError("boom")

    engine = _tallwick.Engine(tools=False)
    with pytest.raises(KeyError):
        engine.register_tool(Raises())
    assert engine.tool_names == []


def test_tool_base_docstring():
    assert _tallwick.ToolBase.__doc__.startswith("\nBase class for tallwick contrib tools.\n\nSubclass in Python")
    assert "    engine.register_tool(MyTool())\n" in _tallwick.ToolBase.__doc__
