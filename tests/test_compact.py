# Compact (estimate, threshold, prompt, summary extraction, replacement) and Engine.maybe_compact.
import pytest

import _tallwick as tw

HEAD = (
    "The following is a conversation history of an AI assistant. Please summarize the conversation concisely while "
    "retaining key information, completed tasks, and important decisions.\n\n<conversation>\n"
)
TAIL = (
    "</conversation>\n\nPlease summarize the above conversation and write it inside the <result> tag. The summary "
    "will be used as future conversation context."
)


@pytest.fixture
def compact():
    return tw.Compact()


def user(content):
    return {"role": "user", "content": content}


def test_docstrings():
    assert tw.Compact.__doc__ == (
        "\nContext compact utility.\n\nThe developer invokes the LLM directly.\n"
        "This class provides token estimation, compact prompt generation, and response parsing.\n"
    )
    docs = {
        "estimate_tokens": "Estimate approximate token count of messages (chars / 4 approximation)",
        "should_compact": "Whether the compact threshold has been exceeded",
        "make_prompt": "Return the compact request prompt string",
        "parse_response": "Extract the <result> tag content from the compact model response",
        "apply": "Return a new message list with messages replaced by the summary",
    }
    for name, doc in docs.items():
        assert getattr(tw.Compact, name).__doc__.endswith("\n\n" + doc + "\n")
    assert tw.Engine.maybe_compact.__doc__.endswith(
        "\n\nIf estimated tokens exceed threshold, compact messages using model_fn.\n"
        "Returns True=compacted, False=skipped. model_fn: (messages) -> content\n"
    )
    assert "threshold: " in tw.Engine.maybe_compact.__doc__ and "= 80000)" in tw.Engine.maybe_compact.__doc__
    assert "= 80000)" in tw.Compact.should_compact.__doc__


@pytest.mark.parametrize(
    "messages, tokens",
    [
        ([], 0),
        ([user("123456789")], 3),
        ([user("12345678")], 2),
        ([user("\u00e9\u00e9\u00e9")], 2),  # UTF-8 bytes, not characters
        ([user("12345"), {"role": "assistant", "content": [{"type": "text", "text": "1234"}]}], 3),
        ([user([{"type": "tool_use", "id": "1", "name": "Read", "input": {"x": "y" * 900}}])], 0),
        ([user([{"type": "tool_result", "tool_use_id": "1", "content": "abcdef"}])], 2),
        ([user([{"type": "tool_result", "tool_use_id": "1", "content": [{"type": "text", "text": "x" * 90}]}])], 0),
        ([user([{"type": "image"}, {"text": "no type"}, {"type": "text"}])], 0),
        ([None, {"role": "user"}, user(123)], 0),
    ],
)
def test_estimate(compact, messages, tokens):
    assert compact.estimate_tokens(messages) == tokens


@pytest.mark.parametrize(
    "messages, code", [(["text"], "305"), ([user(["block"])], "306"), ([user([{"type": 1}])], "302")]
)
def test_estimate_rejects_non_messages(compact, messages, code):
    with pytest.raises(RuntimeError, match=code):
        compact.estimate_tokens(messages)


@pytest.mark.parametrize("size, threshold, expected", [(9, 3, True), (9, 4, False), (8, 3, False), (0, 0, True)])
def test_threshold_equality_counts(compact, size, threshold, expected):
    assert compact.should_compact([user("x" * size)], threshold) is expected


def test_default_threshold(compact):
    assert compact.should_compact([user("x" * 240000)]) is True
    assert compact.should_compact([user("x" * 239999)]) is False


def test_messages_must_be_a_list(compact):
    with pytest.raises(TypeError):
        compact.estimate_tokens((user("x"),))


@pytest.mark.parametrize(
    "messages, body",
    [
        ([], ""),
        (
            [user("hi"), {"role": "assistant", "content": [{"type": "text", "text": "hello"},
                                                           {"type": "tool_use", "id": "1", "name": "Read"}]}],
            "[user]\nhi\n\n[assistant]\nhello\n[Tool call: Read]\n\n",
        ),
        ([{"content": "x"}], "[unknown]\nx\n\n"),
        ([user([{"type": "tool_use", "id": "1"}])], "[user]\n[Tool call: ?]\n\n"),
        ([user([{"type": "tool_result", "content": "0123456789"}])], "[user]\n[Tool result: 0123456789...]\n\n"),
        ([user([{"type": "tool_result", "content": [{"type": "text", "text": "t"}]}])], "[user]\n\n"),
        ([user([{"type": "image"}, {"type": "text"}])], "[user]\n\n\n"),
        ([user(None), {"role": "r", "content": 5}, {"role": "r"}], "[user]\n[r]\n[r]\n"),
    ],
)
def test_prompt(compact, messages, body):
    assert compact.make_prompt(messages) == HEAD + body + TAIL


@pytest.mark.parametrize(
    "result, kept",
    [
        ("a" * 200, "a" * 200),
        ("a" * 201, "a" * 200),
        # Byte 200 falls inside a two-byte character: the cut moves back before it.
        ("a" + "\u00e9" * 150, "a" + "\u00e9" * 99),
        ("\u20ac" * 70, "\u20ac" * 66),
    ],
)
def test_tool_result_cut_at_200_bytes_on_a_character_boundary(compact, result, kept):
    prompt = compact.make_prompt([user([{"type": "tool_result", "content": result}])])
    assert prompt == HEAD + "[user]\n[Tool result: " + kept + "...]\n\n" + TAIL


@pytest.mark.parametrize(
    "messages, code", [([None], "306"), ([5], "306"), ([{"role": 1, "content": "x"}], "302"), ([user([3])], "306")]
)
def test_prompt_rejects_non_messages(compact, messages, code):
    with pytest.raises(RuntimeError, match=code):
        compact.make_prompt(messages)


@pytest.mark.parametrize(
    "text, summary",
    [
        ("before <result>  A \n</result> after", "A"),
        ("<result>first</result><result>second</result>", "first"),
        ("<result>\nline one\nline two\r\n</result>", "line one\nline two"),
        ("x <result> \t\n </result>", "x <result> \t\n </result>"),
        ("x <result></result>", "x <result></result>"),
        ("  no tags  ", "  no tags  "),
        ("<result>never closed", "<result>never closed"),
        ("</result> <result>closed before opened", "</result> <result>closed before opened"),
        ("<result>\u00fcber</result>", "\u00fcber"),
    ],
)
def test_parse_response(compact, text, summary):
    assert compact.parse_response(text) == summary


def test_apply(compact):
    replaced = compact.apply([user("a"), {"role": "system", "content": "s"}], "S")
    assert replaced == [{"content": "S", "role": "user"}]
    assert list(replaced[0]) == ["content", "role"]


@pytest.fixture
def engine():
    engine = tw.Engine(tools=False)
    engine.register_tool(lambda: "ok", "f", "d")
    engine.add("user", "x" * 30)
    engine.step([{"type": "tool_use", "id": "1", "name": "f", "input": {}}])
    return engine


class Model:
    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, messages):
        self.calls.append(messages)
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def test_below_threshold_skips_without_calling(engine):
    model = Model("<result>S</result>")
    before = engine.messages
    assert engine.maybe_compact(model, 11) is False
    assert engine.maybe_compact(model) is False
    assert model.calls == [] and engine.messages == before


def test_round_trip(engine):
    model = Model("thinking... <result>\n The summary \n</result>")
    expected_prompt = tw.Compact().make_prompt(engine.messages)
    assert engine.maybe_compact(model, 10) is True  # 32 bytes estimate 10: equality compacts
    assert model.calls == [[{"content": expected_prompt, "role": "user"}]]
    assert engine.messages == [{"content": "The summary", "role": "user"}]
    # Only the messages change.
    assert (engine.turn_count, engine.done, engine.last_answer) == (1, False, None)


def test_empty_engine_with_threshold_zero():
    engine = tw.Engine(tools=False)
    model = Model("<result>S</result>")
    assert engine.maybe_compact(model, 0) is True
    assert model.calls == [[{"content": HEAD + TAIL, "role": "user"}]]
    assert engine.messages == [{"content": "S", "role": "user"}]


@pytest.mark.parametrize(
    "answer, summary",
    [
        (None, ""),
        (42, ""),
        ([{"type": "tool_use", "id": "1", "name": "x"}], ""),
        ({"type": "text", "text": "<result>obj</result>"}, "obj"),
        ([{"type": "image"}, {"type": "text", "text": " first "}, {"type": "text", "text": "second"}], " first "),
        ("  untagged answer \n", "  untagged answer \n"),
    ],
)
def test_answer_shapes(engine, answer, summary):
    assert engine.maybe_compact(Model(answer), 0) is True
    assert engine.messages == [{"content": summary, "role": "user"}]


@pytest.mark.parametrize("model", [Model(ValueError("model down")), Model(RuntimeError("x")), "not callable"])
def test_failing_model_skips(engine, model):
    before = engine.messages
    assert engine.maybe_compact(model, 0) is False
    assert engine.messages == before


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit])
def test_interrupt_propagates(engine, exception):
    before = engine.messages
    with pytest.raises(exception):
        engine.maybe_compact(Model(exception()), 0)
    assert engine.messages == before


def test_unconvertible_answer_propagates(engine):
    before = engine.messages
    circular = []
    circular.append(circular)
    with pytest.raises(ValueError, match="Circular reference"):
        engine.maybe_compact(Model(circular), 0)
    with pytest.raises(RuntimeError, match="306"):
        engine.maybe_compact(Model(["not a block"]), 0)
    assert engine.messages == before


def test_malformed_messages_raise(engine):
    engine.messages = ["not a message"]
    with pytest.raises(RuntimeError, match="305"):
        engine.maybe_compact(Model("S"), 0)
    assert engine.messages == ["not a message"]


def test_model_cannot_touch_the_engine_meanwhile(engine):
    before = engine.messages

    def model(messages):
        engine.add("user", "sneaked in")
        return "S"

    assert engine.maybe_compact(model, 0) is False  # the refusal is the model's exception
    assert engine.messages == before
