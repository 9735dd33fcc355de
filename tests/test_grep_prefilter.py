"""Grep's literal prefilter: results equal those of the same pattern with the prefilter out of play.

A pattern whose match must contain a fixed byte string (and whose first byte the regex engine
cannot tell) is searched by looking for that string first. Wrapping the pattern in a
non-capturing group leaves its meaning alone but hides the string, so the two searches
must agree on every file, line and mode.
"""

import random

import pytest

import _tallwick

PATTERNS = [
    r"\w+_MAX\b",
    r"[a-z]+\(void\)",
    r".*needle",
    r"\d+px",
    r"(a|b)cd",
    r"x?yz",
    r"[xy]ab+c",
    r"\s*return\s+0;",
    r"\Wfoo\.bar",
    r".{2}ab{2}c",
    r"[q]rs{0}tu",
    r"[^ ]*\xe9t\xe9",
    r"\w*Tab\tX",
    r"[0-9]+foo",
    r"[a-z]*(?=end)endless",
    r"\w+ok$",
    r"[^z]ok\r",
]

FRAGMENTS = ["foo.bar", "FOO_MAX", "x_MAX", "x_MAXED", "abbc", "abc", "return 0;", "  return  0;", "12px", "px",
             "acd", "bcd", "Bcd", "yz", "xyz", "XYZ", "Tab\tX", "tab\tx", "needle", "NEEDLE", "void", "f(void)",
             "qrtu", "qrstu", "afoo", "12foo", "endless", "ok", "ook", "\u00e9t\u00e9", "mot\u00e9t\u00e9", "-foo.bar",
             "xabbbc", "x", " ", "", "word"]


def random_text(rng, lines):
    out = []
    for _ in range(lines):
        line = " ".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 6)))
        out.append(line + rng.choice(["\n", "\n", "\n", "\r\n"]))
    return "".join(out).encode()


@pytest.fixture(scope="module")
def texts(tmp_path_factory):
    """Files of random lines, one where the literal shows up in a long run of non-matching lines, and one past the chunk size."""
    root = tmp_path_factory.mktemp("prefilter")
    rng = random.Random(5)
    for i in range(12):
        (root / f"random{i}.txt").write_bytes(random_text(rng, rng.randint(1, 300)))
    (root / "misses.txt").write_bytes(b"afoo x_MAXED 1px\n" * 3000 + b"12foo A_MAX 3px\n" + b"afoo\n" * 100 + b"7foo")
    (root / "large.txt").write_bytes(random_text(rng, 60_000))
    (root / "no_final_newline.txt").write_bytes(b"first\nlast 9px")
    return root


def grep(**tool_input):
    engine = _tallwick.Engine()
    engine.step([{"type": "tool_use", "id": "t1", "name": "Grep", "input": tool_input}])
    return engine.messages[-1]["content"][0]["content"]


@pytest.mark.parametrize("pattern", PATTERNS)
@pytest.mark.parametrize("options", [
    {"output_mode": "content"},
    {"output_mode": "count"},
    {"output_mode": "content", "-i": True},
    {"output_mode": "files_with_matches", "-i": True},
    {"output_mode": "content", "-C": 1},
], ids=["content", "count", "content -i", "files -i", "context"])
def test_prefilter_agrees_with_the_plain_search(texts, pattern, options):
    tool_input = dict(path=str(texts), head_limit=0, **options)
    filtered = grep(pattern=pattern, **tool_input)
    plain = grep(pattern=f"(?:{pattern})", **tool_input)
    assert filtered == plain


def test_prefilter_finds_the_lines_it_should(texts):
    assert grep(pattern=r"[0-9]+foo", path=str(texts / "misses.txt"), output_mode="content") == (
        f"{texts}/misses.txt:3001:12foo A_MAX 3px\n{texts}/misses.txt:3102:7foo\n")
    assert grep(pattern=r"\d+PX", path=str(texts / "no_final_newline.txt"), output_mode="content", **{"-i": True}) == (
        f"{texts}/no_final_newline.txt:2:last 9px\n")
