"""WebFetch and WebSearch against hostile answers from a page server on 127.0.0.1: a body read only
up to its limit, HTML read in linear time without the interpreter lock and as Python's regular
expressions read it before, a search answer nested too deep to read."""

import html
import json
import pathlib
import re
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tallwick
from local_http import LocalServer, QuietHandler, serving

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
GIB = 1 << 30
WHOLE = 2_000_000_000  # a max_length past any page here: the text as it is


def reference_text(page: str) -> str:
    """HTML as text the way the interpreter's regular expressions read it."""
    text = re.sub(r"<(script|style)[\s\S]*?</(script|style)>", " ", page, flags=re.DOTALL | re.IGNORECASE)
    text = re.sub(r"<[^>]+>", " ", text)
    text = html.unescape(text)
    text = re.sub(r"\s+", " ", text)
    return text.strip()


class PageServer(LocalServer):
    def __init__(self, handler):
        super().__init__(handler)
        self.page = b""
        self.content_type = "text/html; charset=utf-8"
        self.after_sending = None  # called once the whole page is sent

    def handle_error(self, request, client_address):
        pass  # a client that stops reading at its limit is expected


class PageHandler(QuietHandler):
    def do_GET(self):
        if self.path.startswith("/endless"):
            self.send_endless(int(self.path.rsplit("/", 1)[1]))
            return
        self.send_body(self.server.page, content_type=self.server.content_type)
        if self.server.after_sending:
            self.server.after_sending()

    def send_endless(self, size):
        """`size` bytes of a page made as it is sent, never held whole; a client that stops reading ends it."""
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        piece = b"<p>" + b"a" * 65530 + b"</p>"
        for _ in range(size // len(piece)):
            self.wfile.write(piece)


@pytest.fixture(scope="module")
def pages():
    with serving(PageHandler, PageServer, poll_interval=0.02) as server:
        yield server


@pytest.fixture(scope="module")
def engine():
    return tallwick.Engine(tools=["WebFetch", "WebSearch"], web_private=True)


def fetched(engine, url, max_length=WHOLE):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "f", "name": "WebFetch", "input": {"url": url, "max_length": max_length}}])
    return engine.messages[-1]["content"][0]["content"]


def converted(engine, pages, page: str) -> str:
    pages.page = page.encode("utf-8")
    return fetched(engine, pages.url("/page"))


def as_result(text: str) -> str:
    return text or "(empty response)"


# --- HTML to text ----------------------------------------------------------------------------------------

HTML_PIECES = st.sampled_from([
    "<", ">", "<>", "&", "#", ";", "x", "X", "</", "/", "=", '"', "<p>", "</p>", "<br/>", "<a href='x'>",
    "<script>", "</script>", "<SCRIPT type=x>", "</Script>", "<style>", "</style>", "</STYLE>", "<styles",
    "</script >", "<ſcript>", "</ſcrıpt>", "<İnput", "ſ", "İ", "ı", "\u212a",
    "amp", "lt", "gt", "nbsp", "notin", "not", "frac34", "copy", "AElig", "zwnj", "NotNestedGreaterGreater",
    "&amp;", "&amp", "&ampx", "&lt", "&notin", "&notit;", "&frac34x", "&copy;", "&Aacute", "&#", "&#x", "&#X",
    "&#0;", "&#13;", "&#128;", "&#129", "&#x110000;", "&#xD800;", "&#65", "&#x41", "&#xFFFE;", "&#x1F600;",
    "&#11;", "&#0000000000000065;", "&#99999999999999999999;", "&;", "& ", "&\u00e9t", "&" + "a" * 40,
    " ", "\t", "\n", "\r", "\f", "\v", "\x1c", "\x85", "\u00a0", "\u1680", "\u2003", "\u2028", "\u202f", "\u3000",
    "\u200b", "a", "b", "p", "0", "9", "f", "é", "€", "😀", "\ufffd",
])

HTML_TEXT = st.lists(st.one_of(HTML_PIECES, st.text(max_size=3)), max_size=60).map("".join)


@settings(max_examples=300, deadline=None)
@given(page=HTML_TEXT)
def test_html_reads_as_the_interpreters_expressions_read_it(engine, pages, page):
    assert converted(engine, pages, page) == as_result(reference_text(page))


ARTICLE = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Caf&eacute; &amp; Bar &ndash; News</title>
<style type="text/css">body { font: 12px/1.5 sans-serif } p > a { color: #333 }</style>
<script>var x = 1 < 2 && 3 > 2; document.write("<p>hi</p>");</script>
<SCRIPT src="/app.js"></SCRIPT></head>
<body class="article">
<!-- a comment with <b>markup</b> -->
<nav><ul><li><a href="/">Home</a></li><li><a href="/news?id=1&amp;page=2">News</a></li></ul></nav>
<h1>Prices&nbsp;rose 5&#37; in Q3 &mdash; &#x201C;unexpectedly&#x201D;</h1>
<p>It&#8217;s &lt;not&gt; a &quot;bubble&quot;, said M&uuml;ller &copy 2024 &notit; &frac34s.</p>
<pre>  two   spaces	tab
line</pre>
<p>Unclosed <b>bold &amp italics <i>here</p>
<style>.a{}</style><p>after style</p><script type="module">import("x")</script>
<p>5 &lt; 6 &gt; 4 &amp;&amp; &#0; &#128; &#x80;&#65533; done</p>
</body></html>
"""


@pytest.mark.parametrize("page", [
    ARTICLE,
    (FIXTURES / "duckduckgo_results.html").read_text(encoding="utf-8"),
    (FIXTURES / "duckduckgo_no_results.html").read_text(encoding="utf-8"),
], ids=["article", "search-results", "no-results"])
def test_real_looking_pages_read_as_before(engine, pages, page):
    assert converted(engine, pages, page) == as_result(reference_text(page))


# Shapes whose reading by the expressions took time growing with the square of the page's size;
# the text they give follows from the rules, the expressions themselves would take minutes.
@pytest.mark.parametrize(("page", "expected"), [
    ("<script>" * 20_000, "(empty response)"),
    ("<" * 100_000, "<" * 100_000),
    ("<style" + "</scrip" * 20_000 + "x", "<style" + "</scrip" * 20_000 + "x"),
    ("&" + "&#" * 50_000, "&" + "&#" * 50_000),
    ("<a" * 50_000 + ">tail", "tail"),
], ids=["script-openings", "lone-angles", "unclosed-style", "bare-references", "one-long-tag"])
def test_pathological_pages_read_in_linear_time(engine, pages, page, expected):
    assert converted(engine, pages, page) == expected


def test_a_cancel_during_a_conversion_stops_it(engine, pages):
    # Many megabytes of references: the page is in, and the conversion is what runs when the cancel comes.
    pages.page = ("&amp;&#x41;<b>&lt;</b> " * 400_000).encode()
    pages.after_sending = engine.cancel
    try:
        assert fetched(engine, pages.url("/page")) == "Error: Cancelled"
    finally:
        pages.after_sending = None
    assert converted(engine, pages, "<p>next &amp; fine</p>") == "next & fine"


# --- the body's limit ------------------------------------------------------------------------------------

def test_a_body_past_the_limit_is_cut_with_a_note(pages):
    engine = tallwick.Engine(tools=["WebFetch"], max_web_bytes=1000, web_private=True)
    assert engine.max_web_bytes == 1000
    pages.content_type = "text/plain"
    try:
        # Bytes 998 to 1001 hold one character: the cut leaves it out whole.
        pages.page = b"x" * 998 + "😀".encode() + b"tail"
        text = fetched(engine, pages.url("/page"))
        assert text == "x" * 998 + "\n\n[...response cut at 1000 bytes]"
        # A max_length that cuts the text says enough on its own.
        assert fetched(engine, pages.url("/page"), max_length=10) == "x" * 10 + "\n\n[...truncated at 10 chars]"
        pages.page = b"y" * 1000
        assert fetched(engine, pages.url("/page")) == "y" * 1000
    finally:
        pages.content_type = "text/html; charset=utf-8"


@pytest.mark.parametrize("value", [0, -1, True, 1.5, "10"])
def test_max_web_bytes_must_be_a_positive_int(value):
    with pytest.raises(ValueError, match="max_web_bytes"):
        tallwick.Engine(max_web_bytes=value)


def test_max_web_bytes_defaults_to_ten_mebibytes():
    assert tallwick.Engine().max_web_bytes == 10 << 20


# Fetches in a fresh process and reports its result and that process's own peak memory (VmHWM).
FETCH_CHILD = """
import json, sys
import tallwick
engine = tallwick.Engine(tools=["WebFetch"], web_private=True)
engine.step([{"type": "tool_use", "id": "f", "name": "WebFetch", "input": {"url": sys.argv[1]}}])
text = engine.messages[-1]["content"][0]["content"]
with open("/proc/self/status") as status:
    peak_kib = int(next(line for line in status if line.startswith("VmHWM:")).split()[1])
print(json.dumps({"text": text, "peak_kib": peak_kib}))
"""


@pytest.mark.sanitizer_unsuitable
def test_a_gigabyte_answer_is_read_only_to_the_limit(pages):
    finished = subprocess.run([sys.executable, "-c", FETCH_CHILD, pages.url(f"/endless/{GIB}")],
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    report = json.loads(finished.stdout)
    assert report["text"] == "a" * 20000 + "\n\n[...truncated at 20000 chars]"
    assert report["peak_kib"] < 256 * 1024, report["peak_kib"]


# --- search answers ----------------------------------------------------------------------------------------

@pytest.fixture
def brave(pages, monkeypatch):
    """The Brave service's requests sent to the page server instead, over plain HTTP."""
    import http.client
    import urllib.request

    class LocalHTTPS(urllib.request.HTTPSHandler):
        def https_open(self, req):
            return self.do_open(lambda host, timeout=None, **_: http.client.HTTPConnection(
                "127.0.0.1", pages.server_address[1], timeout=timeout), req)

    urllib.request.install_opener(urllib.request.build_opener(LocalHTTPS()))
    monkeypatch.setenv("BRAVE_API_KEY", "k")
    pages.content_type = "application/json"
    yield pages
    pages.content_type = "text/html; charset=utf-8"
    urllib.request.install_opener(None)


def searched(engine):
    engine.reset()
    engine.step([{"type": "tool_use", "id": "s", "name": "WebSearch", "input": {"query": "python"}}])
    return engine.messages[-1]["content"][0]


@pytest.mark.parametrize("depth", [513, 100_000])
def test_a_search_answer_nested_too_deep_is_an_error_result(engine, brave, depth):
    brave.page = ('{"web": {"results": [{"title": "t", "url": "u", "description": ' + "[" * depth + "]" * depth
                  + "}]}}").encode()
    assert searched(engine)["content"] == "Error (Brave): answer nested deeper than 512 levels"
    brave.page = b'{"web": {"results": [{"title": "t", "url": "u", "description": "d"}]}}'
    assert searched(engine)["content"] == "t\nu\nd\n---\n"
