"""Engine state and its Python interface: construction, messages, reset, repr, docstrings."""

import pytest

import _tallwick

BUILTIN_ORDER = ["Read", "Write", "Edit", "Bash", "Grep", "Glob", "WebFetch", "WebSearch"]


def builtin_names():
    return [schema["name"] for schema in _tallwick.default_tools()]


def test_true_enables_builtins():
    assert _tallwick.Engine(tools=True).tool_names == builtin_names()


@pytest.mark.parametrize("tools, names", [
    (["Bash", "Read"], ["Read", "Bash"]),  # the built-in order, whatever the list's
    (("Grep", "Grep"), ["Grep"]),
    ([], []),
])
def test_a_list_of_names_enables_just_those_builtins(tools, names):
    assert _tallwick.Engine(tools=tools).tool_names == names


@pytest.mark.parametrize("tools, error, message", [
    (["Read", "Shell"], ValueError, "tools names an unknown built-in tool 'Shell'; the built-in tools are "
                                    "Read, Write, Edit, Bash, Grep, Glob, WebFetch, WebSearch"),
    ("Read", TypeError, "tools must be True, False or a list of built-in tool names, not str"),
    (0, TypeError, "tools must be True, False or a list of built-in tool names, not int"),
    (None, TypeError, "tools must be True, False or a list of built-in tool names, not NoneType"),
    ([{"name": "Read"}], TypeError, "tools must list built-in tool names as str, not dict"),
])
def test_other_tools_values_are_refused(tools, error, message):
    # Each of these once enabled all eight built-in tools, Bash included, without a word.
    with pytest.raises(error) as raised:
        _tallwick.Engine(tools=tools)
    assert str(raised.value) == message


def test_false_disables_builtins():
    assert _tallwick.Engine(tools=False).tool_names == []


def test_defaults():
    engine = _tallwick.Engine()
    assert (engine.system_prompt, engine.max_turns, engine.turn_count, engine.done, engine.last_answer) == (
        "", -1, 0, False, None)
    assert _tallwick.Engine(max_turns=3).max_turns == 3


def test_max_turns_outside_int32_is_type_error():
    with pytest.raises(TypeError):
        _tallwick.Engine(max_turns=2**31)


def test_add_stores_any_role_and_content():
    engine = _tallwick.Engine(tools=False)
    engine.add("user", "hi")
    engine.add("system", 5)
    assert engine.messages == [{"content": "hi", "role": "user"}, {"content": 5, "role": "system"}]
    assert list(engine.messages[0]) == ["content", "role"]


def test_messages_setter_replaces_and_keeps_state():
    engine = _tallwick.Engine(tools=False)
    engine.step("done")
    engine.messages = [{"role": "user", "content": "a"}, "not even a message"]
    assert engine.messages == [{"content": "a", "role": "user"}, "not even a message"]
    assert engine.done
    engine.messages = []
    assert engine.messages == [] and engine.done


def test_messages_setter_rejects_tuples():
    engine = _tallwick.Engine(tools=False)
    with pytest.raises(TypeError):
        engine.messages = ({"role": "user", "content": "a"},)


def test_messages_setter_failure_keeps_converted_prefix():
    engine = _tallwick.Engine(tools=False)
    engine.add("user", "old")
    with pytest.raises(RuntimeError):
        engine.messages = [{"role": "user", "content": "new"}, {1: "bad key"}]
    assert engine.messages == [{"content": "new", "role": "user"}]


def test_reset_clears_conversation_but_keeps_tools():
    engine = _tallwick.Engine(system_prompt="p", max_turns=5)

    @engine.tool("t", "d")
    def t():
        return "ok"

    engine.step([{"type": "tool_use", "id": "1", "name": "t", "input": {}}])
    engine.step("bye")
    names = engine.tool_names
    engine.reset()
    assert (engine.done, engine.last_answer, engine.turn_count, engine.messages) == (False, None, 0, [])
    assert engine.tool_names == names and engine.system_prompt == "p" and engine.max_turns == 5


@pytest.mark.parametrize(
    "prompt, shown",
    [("", '""'), ('say "hi"', r'"say \"hi\""'), ("a\nb", r'"a\nb"'), ("caf\u00e9", '"caf\u00e9"')],
)
def test_repr(prompt, shown):
    engine = _tallwick.Engine(system_prompt=prompt, tools=False)
    assert repr(engine) == f"Engine(system_prompt={shown}, messages=0, done=False)"
    engine.step("x")
    assert repr(engine).endswith("messages=1, done=True)")


def test_invalid_utf8_system_prompt():
    engine = _tallwick.Engine(system_prompt=b"\xff", tools=False)
    with pytest.raises(UnicodeDecodeError):
        engine.system_prompt
    with pytest.raises(RuntimeError, match="invalid UTF-8 byte"):
        repr(engine)


def test_system_prompt_is_writable():
    engine = _tallwick.Engine(tools=False)
    engine.system_prompt = "new"
    assert engine.system_prompt == "new" and engine.messages == []


@pytest.mark.parametrize(
    "member, text",
    [
        ("add", "Add a message to the conversation. role: 'user' | 'assistant'"),
        ("step", "Process model response. True=done, False=continue. Raises ValueError if called after done"),
        ("reset", "Reset conversation history + SubAgent state"),
        ("tool", "Return a decorator that registers a Python function as a tool"),
        ("tool_schemas", "All tool schemas. If include_builtins=False, returns only custom+subagent tools"),
        ("add_subagent", "Register a subagent"),
        ("active_subagents", "List of subagents currently in Running state"),
        ("get_tool_description", "Return the current description of a builtin tool (override or default)"),
        ("max_turns", "Configured max_turns value (-1=unlimited)"),
        ("turn_count", "Number of step() calls so far that included tool_use"),
        ("messages", "Conversation message list. Can be replaced directly (e.g. after compact)"),
    ],
)
def test_docstrings(member, text):
    assert text in getattr(_tallwick.Engine, member).__doc__


def test_class_docstring():
    assert _tallwick.Engine.__doc__ == (
        "\nLLM agent engine \u2014 message state + tool_use execution loop.\n\n"
        "The developer invokes the model directly; this engine handles only\n"
        "state management and tool execution.\n\n"
        "Args:\n"
        '    system_prompt: System prompt passed to the model (default: "")\n'
        "    tools: Whether to enable built-in tools (Read/Write/Edit/Bash/Grep/Glob) (default: True)\n"
    )
