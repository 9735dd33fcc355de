# WebFetch and WebSearch against real HTTP servers on 127.0.0.1, search endpoints forwarded there by urllib.
import http.client
import json
import pathlib
import socket
import threading
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler
from typing import Callable, NamedTuple

import pytest

import tallwick
from local_http import LocalServer, QuietHandler, serving

FIXTURES = pathlib.Path(__file__).parent / "fixtures"
BRAVE_FIXTURE = json.loads((FIXTURES / "brave_web_search.json").read_text(encoding="utf-8"))
BRAVE_HITS = BRAVE_FIXTURE["web"]["results"]
DDG_RESULTS_PAGE = (FIXTURES / "duckduckgo_results.html").read_bytes()
DDG_NO_RESULTS_PAGE = (FIXTURES / "duckduckgo_no_results.html").read_bytes()

BRAVE_PATH = "/res/v1/web/search"
DDG_PATH = "/html/"
DDG_USER_AGENT = (
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36"
)


class Answer(NamedTuple):
    status: int = 200
    body: bytes = b""
    content_type: str | None = "text/plain"
    reason: str | None = None
    hold: bool = False  # wait until the test ends before answering


class AnswerServer(LocalServer):
    def __init__(self, handler):
        super().__init__(handler)
        # path -> Answer, or a callable building the Answer from the request handler
        self.answers: dict[str, Answer | Callable[[BaseHTTPRequestHandler], Answer]] = {}
        self.released = threading.Event()

    def handle_error(self, request, client_address):
        pass  # a client that gave up early (the time-out test) is expected


class AnswerHandler(QuietHandler):
    def do_GET(self):
        answer = self.server.answers.get(urllib.parse.urlsplit(self.path).path, Answer(404, b"not here"))
        if callable(answer):
            answer = answer(self)
        if answer.hold:
            self.server.released.wait(10)
        self.send_body(answer.body, answer.status, answer.content_type, answer.reason)


@pytest.fixture
def server():
    with serving(AnswerHandler, AnswerServer, poll_interval=0.02) as local:
        yield local
        local.released.set()


@pytest.fixture
def opener_installed():
    """Installs a urllib opener for the test and restores the default afterwards."""

    def install(*handlers):
        urllib.request.install_opener(urllib.request.build_opener(*handlers))

    yield install
    urllib.request.install_opener(None)


class LocalHTTPSHandler(urllib.request.HTTPSHandler):
    """Answers https requests over plain HTTP from the local server, so http.client still
    builds and checks every request; records each request as the tool made it."""

    def __init__(self, port: int):
        super().__init__()
        self.port = port
        self.requests: list[urllib.request.Request] = []

    def https_open(self, req):
        self.requests.append(req)
        return self.do_open(self.connect_locally, req)

    def connect_locally(self, host, timeout=None, **_):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)


@pytest.fixture
def search(server, opener_installed, monkeypatch):
    """The search services on the local server; every test sets the key explicitly."""
    handler = LocalHTTPSHandler(server.server_address[1])
    opener_installed(handler)
    monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    server.answers[BRAVE_PATH] = Answer(body=json.dumps(BRAVE_FIXTURE).encode(), content_type="application/json")
    server.answers[DDG_PATH] = Answer(body=DDG_RESULTS_PAGE, content_type="text/html; charset=UTF-8")
    server.handler = handler
    return server


def run_tool(name: str, tool_input) -> dict:
    engine = tallwick.Engine(web_private=True)
    engine.step([{"type": "tool_use", "id": "call-1", "name": name, "input": tool_input}])
    return engine.messages[-1]["content"][0]


def tool_text(name: str, tool_input) -> str:
    block = run_tool(name, tool_input)
    assert "is_error" not in block, block
    return block["content"]


def fetch(url: str, **fields) -> str:
    return tool_text("WebFetch", {"url": url, **fields})


def web_search(query: str, **fields) -> str:
    return tool_text("WebSearch", {"query": query, **fields})


def note(max_length: int) -> str:
    return f"\n\n[...truncated at {max_length} chars]"


def brave_blocks(hits) -> str:
    return "".join(f"{hit.get('title')}\n{hit.get('url')}\n{hit.get('description', '')}\n---\n" for hit in hits)


# --- schemas ------------------------------------------------------------------------------------


def test_web_tools_close_the_builtin_list_with_their_schemas():
    schemas = tallwick.default_tools()
    assert [schema["name"] for schema in schemas[-2:]] == ["WebFetch", "WebSearch"]
    assert schemas[-2] == {
        "name": "WebFetch",
        "description": "Fetches the contents of a web page from a URL and returns it as text.\n"
        "HTML is converted to plain text by stripping tags. Timeout: 30 seconds.",
        "input_schema": {
            "type": "object",
            "properties": {
                "url": {"type": "string", "description": "URL to fetch"},
                "max_length": {
                    "type": "integer",
                    "description": "Maximum number of characters to return (default 20000)",
                    "default": 20000,
                },
            },
            "required": ["url"],
        },
    }
    assert schemas[-1] == {
        "name": "WebSearch",
        "description": "Searches the web and returns a list of results (title/URL/summary).\n"
        "Uses the Brave Search API if the BRAVE_API_KEY environment variable is set, otherwise falls back to "
        "DuckDuckGo.",
        "input_schema": {
            "type": "object",
            "properties": {
                "query": {"type": "string", "description": "Search query"},
                "num_results": {
                    "type": "integer",
                    "description": "Number of results to return (default 10)",
                    "default": 10,
                },
            },
            "required": ["query"],
        },
    }


@pytest.mark.parametrize(
    ("name", "tool_input", "message"),
    [
        ("WebFetch", {"url": 5}, "type must be string, but is number"),
        ("WebFetch", {}, "missing required field 'url'"),
        ("WebFetch", ["http://127.0.0.1/"], "cannot use operator[] with a string argument with array"),
        ("WebFetch", {"url": "http://127.0.0.1:9/", "max_length": "10"}, "type must be number, but is string"),
        ("WebSearch", {"query": None}, "type must be string, but is null"),
        ("WebSearch", {}, "missing required field 'query'"),
        ("WebSearch", "python", "cannot use operator[] with a string argument with string"),
        ("WebSearch", {"query": "python", "num_results": [3]}, "type must be number, but is array"),
    ],
)
def test_bad_input_fails_before_any_request(search, name, tool_input, message):
    block = run_tool(name, tool_input)
    assert block["is_error"] is True
    assert block["content"].startswith("Error: ")
    assert message in block["content"]
    assert search.handler.requests == []


# --- WebFetch -----------------------------------------------------------------------------------

HTML_PAGE = b"""<!DOCTYPE html>
<html><head><title>Tom &amp; Jerry</title>
<style>
  body { font-family: serif; }
</style>
<SCRIPT type="text/javascript">
  if (a < b && c > d) { document.write("<p>hidden</p>"); }
</SCRIPT>
</head>
<body>
  <h1>Caf&eacute;   menu</h1>
  <p>Espresso&nbsp;&amp; milk &lt;hot&gt;</p>
</body></html>
"""


@pytest.mark.parametrize(
    ("content_type", "body", "expected"),
    [
        ("text/plain", b"<b>tags &amp; entities</b>\n\n  stay", "<b>tags &amp; entities</b>\n\n  stay"),
        ("text/html; charset=utf-8", HTML_PAGE, "Tom & Jerry Caf\u00e9 menu Espresso & milk <hot>"),
        (None, b"<p>no   type</p>", "<p>no   type</p>"),
        ("TEXT/HTML", b"<p>upper &amp; case</p>", "<p>upper &amp; case</p>"),
        ("application/xhtml+xml", b"<p>x<br/>html</p>", "x html"),
        ("text/plain", b"bad \xff byte", "bad \ufffd byte"),
        ("text/plain", b"", "(empty response)"),
        ("text/html", b"<html>\n  <body> <br> </body>\n</html>", "(empty response)"),
    ],
    ids=["plain", "html", "no-type", "upper-case-type", "xhtml", "invalid-utf8", "empty", "only-tags"],
)
def test_fetch_returns_body_as_text(server, content_type, body, expected):
    server.answers["/page"] = Answer(body=body, content_type=content_type)
    assert fetch(server.url("/page")) == expected


@pytest.mark.parametrize(
    ("body", "fields", "expected"),
    [
        ("a" * 30000, {}, "a" * 20000 + note(20000)),
        ("abcde", {"max_length": 5}, "abcde"),
        ("abcdef", {"max_length": 0}, note(0)),
        ("abcdef", {"max_length": -3}, "abcdef" + note(-3)),
        ("abcdef", {"max_length": 4.9}, "abcd" + note(4)),
        ("ab\u00e9cd", {"max_length": 3}, "ab" + note(3)),
        ("ab\u00e9cd", {"max_length": 4}, "ab\u00e9" + note(4)),
        ("a\U0001f600b", {"max_length": 4}, "a" + note(4)),
        ("a\U0001f600b", {"max_length": 5}, "a\U0001f600" + note(5)),
        ("\U0001f600", {"max_length": 2}, note(2)),
    ],
    ids=["default", "exact", "zero", "negative", "float", "cut-in-2-byte", "after-2-byte", "cut-in-4-byte",
         "after-4-byte", "cut-in-first"],
)
def test_fetch_truncates_on_whole_characters(server, body, fields, expected):
    server.answers["/long"] = Answer(body=body.encode())
    assert fetch(server.url("/long"), **fields) == expected


def test_fetch_http_error_status_is_error_text(server):
    assert fetch(server.url("/missing")).startswith("Error: HTTPError: HTTP Error 404: Not Found")


class ElsewhereRedirect(QuietHandler):
    """Sends every request on to the URL in its server's `target`."""

    def do_GET(self):
        self.send_response(302)
        self.send_header("Location", self.server.target)
        self.send_header("Content-Length", "0")
        self.end_headers()


def test_fetch_follows_a_redirect_to_another_origin(server):
    # Only the MCP client, which sends credentials, keeps its redirects within the origin.
    server.answers["/page"] = Answer(body=b"arrived")
    with serving(ElsewhereRedirect) as hop:
        hop.target = server.url("/page")
        assert fetch(hop.url("/start")) == "arrived"


def refused_url() -> str:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


@pytest.mark.parametrize(
    ("url", "fragment"),
    [(refused_url(), "Connection refused"), ("not a url", "unknown url type")],
    ids=["refused", "invalid"],
)
def test_fetch_failures_are_error_texts(url, fragment):
    text = fetch(url)
    assert text.startswith("Error: ")
    assert fragment in text


class RecordingHandler(urllib.request.BaseHandler):
    """Asked before urllib's own handlers to open file:, ftp:, data: and gopher: URLs; records
    every one it is asked to open."""

    handler_order = 100

    def __init__(self):
        self.opened = []

    def _record(self, req):
        self.opened.append(req.full_url)
        raise urllib.error.URLError("must not be opened")

    file_open = ftp_open = data_open = gopher_open = _record


@pytest.mark.parametrize(
    ("url", "scheme"),
    [
        ("file:///etc/passwd", "file"),
        ("FILE:///etc/passwd", "file"),
        ("file://localhost/etc/passwd", "file"),
        # urllib unwraps and strips these before it looks at the scheme, and so does the check.
        ("<URL:file:///etc/passwd>", "file"),
        ("  file:///etc/passwd\n", "file"),
        ("ftp://127.0.0.1/secret", "ftp"),
        ("data:text/plain,secret", "data"),
        ("gopher://127.0.0.1/", "gopher"),
        ("javascript:alert(1)", "javascript"),
    ],
)
def test_fetch_opens_only_http_and_https(opener_installed, url, scheme):
    recorder = RecordingHandler()
    opener_installed(recorder)
    assert run_tool("WebFetch", {"url": url}) == {
        "type": "tool_result", "tool_use_id": "call-1", "content": f"Error: Unsupported URL scheme: {scheme}",
    }
    assert recorder.opened == []


def test_fetch_never_reads_a_local_file_even_when_confined(tmp_path):
    secret = tmp_path / "id_rsa"
    secret.write_text("PRIVATE KEY")
    engine = tallwick.Engine(workspace=tmp_path)
    engine.step([{"type": "tool_use", "id": "call-1", "name": "WebFetch", "input": {"url": secret.as_uri()}}])
    assert engine.messages[-1]["content"][0]["content"] == "Error: Unsupported URL scheme: file"


def test_fetch_takes_http_and_https_in_any_case(server, opener_installed):
    opener_installed(LocalHTTPSHandler(server.server_address[1]))
    server.answers["/page"] = Answer(body=b"served")
    plain = server.url("/page")
    assert fetch("HTTP" + plain[len("http"):]) == "served"
    assert fetch("HttpS" + plain[len("http"):]) == "served"


def test_fetch_of_a_url_without_scheme_fails_as_before():
    assert fetch("example.com/page").startswith("Error: ValueError: unknown url type: 'example.com/page'")


class ShortTimeoutHTTPHandler(urllib.request.HTTPHandler):
    """Records the time-out the tool asked for, then waits far less for the answer."""

    def __init__(self):
        super().__init__()
        self.requests: list[tuple[str, float, dict]] = []

    def http_open(self, req):
        self.requests.append((req.full_url, req.timeout, dict(req.headers)))
        req.timeout = 0.3
        return super().http_open(req)


def test_fetch_sends_url_unchanged_with_30s_timeout_and_reports_time_out(server, opener_installed):
    handler = ShortTimeoutHTTPHandler()
    opener_installed(handler)
    server.answers["/slow"] = Answer(body=b"late", hold=True)
    url = server.url("/slow?q=caf%C3%A9&x=a+b")
    text = fetch(url)
    assert text.startswith("Error: ")
    assert "timed out" in text
    assert handler.requests == [(url, 30, {})]


# --- WebSearch: requests ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("key", "fields", "url", "headers"),
    [
        (
            None,
            {},
            "https://html.duckduckgo.com/html/?q=caf%C3%A9+au+lait%2Fmenu%3F",
            {"User-agent": DDG_USER_AGENT, "Accept-language": "en-US,en;q=0.9"},
        ),
        (
            "k-123",
            {"num_results": 4},
            "https://api.search.brave.com/res/v1/web/search?q=caf%C3%A9%20au%20lait/menu%3F&count=4",
            {"X-subscription-token": "k-123", "Accept": "application/json"},
        ),
        (
            "",
            {"num_results": 0},
            "https://api.search.brave.com/res/v1/web/search?q=caf%C3%A9%20au%20lait/menu%3F&count=0",
            {"X-subscription-token": "", "Accept": "application/json"},
        ),
    ],
    ids=["duckduckgo-when-unset", "brave-when-set", "brave-when-empty"],
)
def test_search_request_follows_the_key(search, monkeypatch, key, fields, url, headers):
    if key is not None:
        monkeypatch.setenv("BRAVE_API_KEY", key)
    web_search("café au lait/menu?", **fields)
    [request] = search.handler.requests
    assert request.full_url == url
    assert request.get_method() == "GET"
    assert request.timeout == 30
    assert request.headers == headers


# --- WebSearch: Brave ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("fields", "count", "expected"),
    [
        ({}, "10", brave_blocks(BRAVE_HITS[:10])),
        ({"num_results": 3}, "3", brave_blocks(BRAVE_HITS[:3])),
        ({"num_results": 50}, "50", brave_blocks(BRAVE_HITS)),
        ({"num_results": 0}, "0", "(no results)"),
        ({"num_results": -2}, "-2", "(no results)"),
    ],
    ids=["default", "fewer", "more-than-hits", "zero", "negative"],
)
def test_brave_returns_at_most_n_hits(search, monkeypatch, fields, count, expected):
    monkeypatch.setenv("BRAVE_API_KEY", "k")
    assert web_search("python urllib request", **fields) == expected
    [request] = search.handler.requests
    assert urllib.parse.parse_qs(urllib.parse.urlsplit(request.full_url).query)["count"] == [count]


def test_brave_hit_blocks_keep_markup_and_show_missing_fields(search, monkeypatch):
    monkeypatch.setenv("BRAVE_API_KEY", "k")
    blocks = web_search("python urllib request", num_results=6).split("\n---\n")
    assert blocks[0] == (
        "urllib.request — Extensible library for opening URLs\n"
        "https://docs.python.org/3/library/urllib.request.html\n"
        "The <strong>urllib.request</strong> module defines functions and classes which help in opening URLs "
        "(mostly HTTP) in a complex world."
    )
    assert blocks[2].startswith("Python&#x27;s urllib.request")
    assert blocks[3].split("\n")[0] == "None"
    assert blocks[4] == "urllib — URL handling modules\nhttps://docs.python.org/3/library/urllib.html\n"
    assert blocks[5].startswith("Café au lait")
    assert blocks[6] == ""


@pytest.mark.parametrize(
    ("answer", "expected"),
    [
        (Answer(body=b"{}"), "(no results)"),
        (Answer(body=b'{"web": {"type": "search"}}'), "(no results)"),
        (Answer(body=b'{"web": {"results": []}}'), "(no results)"),
        (Answer(body=b'{"web": {"results": [{"url": 1, "title": ["t"], "description": null}]}}'),
         "['t']\n1\nNone\n---\n"),
        (Answer(body=b"<html>rate limited</html>"), "Error (Brave): JSONDecodeError: Expecting value"),
        (Answer(body=b'{"web": {"results": ["hit"]}}'), "Error (Brave): AttributeError: 'str' object has no attr"),
        (Answer(body=b'{"web": {"results": 7}}'), "Error (Brave): TypeError: 'int' object is not iterable"),
        (Answer(status=429, body=b'{"type": "ErrorResponse"}'), "Error (Brave): HTTPError: HTTP Error 429: Too Many"),
    ],
    ids=["no-web", "no-results", "empty-results", "non-text-fields", "not-json", "hit-without-get", "results-not-list",
         "http-error"],
)
def test_brave_answer_shapes(search, monkeypatch, answer, expected):
    monkeypatch.setenv("BRAVE_API_KEY", "k")
    search.answers[BRAVE_PATH] = answer
    assert web_search("python").startswith(expected)
    assert [request.host for request in search.handler.requests] == ["api.search.brave.com"]


def rejects_echoing_the_key(request: BaseHTTPRequestHandler) -> Answer:
    return Answer(401, b"{}", reason=f"Unknown token {request.headers['X-Subscription-Token']}")


@pytest.mark.parametrize(
    ("key", "answer", "fragment"),
    [
        ("s3cr3t-token-1", rejects_echoing_the_key, "HTTP Error 401: Unknown token "),
        ("s3cr3t-token-2\r", Answer(), "ValueError: Invalid header value b'"),
        ("s3cr3t'token-3\r", Answer(), 'ValueError: Invalid header value b"'),
    ],
    ids=["echoed-by-service", "rejected-by-http-client", "escaped-in-repr"],
)
def test_brave_key_never_shows_in_error_texts(search, monkeypatch, key, answer, fragment):
    monkeypatch.setenv("BRAVE_API_KEY", key)
    search.answers[BRAVE_PATH] = answer
    text = web_search("python")
    assert text.startswith("Error (Brave): ")
    assert fragment in text
    assert "s3cr3t" not in text


# --- WebSearch: DuckDuckGo ----------------------------------------------------------------------

DDG_FIXTURE_BLOCKS = [
    "urllib.request  — Extensible library for opening URLs\n"
    "docs.python.org/3/library/urllib.request.html\n"
    "The  urllib.request  module defines functions and classes which help in opening URLs (mostly HTTP) in a "
    "complex world &mdash; basic and digest authentication, redirections, cookies and more.\n---\n",
    "Python&#x27;s  urllib.request  for HTTP Requests – Real Python\n"
    "realpython.com/urllib-request/\n"
    "In this tutorial, you&#x27;ll be making  HTTP   requests  with Python&#x27;s built-in urllib.request.\n---\n",
    "Café au lait — a short history\nexample.org/café\nMilk and\n coffee.\n---\n",
]


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        ({}, "".join(DDG_FIXTURE_BLOCKS)),
        ({"num_results": 2}, "".join(DDG_FIXTURE_BLOCKS[:2])),
        ({"num_results": 0}, "(no results)"),
        ({"num_results": -1}, "(no results)"),
    ],
    ids=["all", "fewer", "zero", "negative"],
)
def test_duckduckgo_hits_from_results_page(search, fields, expected):
    assert web_search("python urllib request", **fields) == expected


PAIRED_BY_POSITION_PAGE = b"""
<a class="result__a" href="/1">First <b>one</b></a>
<a class="result__url" href="/1"> one.example </a>
<a class="result__snippet" href="/1">Snippet one</a>
<a class="result__a" href="/2">Second</a>
<a class="result__snippet" href="/2">Snippet two</a>
<a class="result__a" href="/3"><b> </b></a>
<a class="result__a" href="/4">Fourth</a>
<A CLASS="result__url" href="/4">ignored.example</A>
"""


@pytest.mark.parametrize(
    ("page", "expected"),
    [
        (
            PAIRED_BY_POSITION_PAGE,
            "First  one\none.example\nSnippet one\n---\nSecond\n\nSnippet two\n---\nFourth\n\n\n---\n",
        ),
        (DDG_NO_RESULTS_PAGE, "(no results)"),
    ],
    ids=["more-titles-than-urls", "no-result-markup"],
)
def test_duckduckgo_pairs_fields_by_position(search, page, expected):
    search.answers[DDG_PATH] = Answer(body=page, content_type="text/html")
    assert web_search("python") == expected


def test_duckduckgo_http_error_is_its_own_error_text(search):
    search.answers[DDG_PATH] = Answer(status=403, body=b"")
    assert web_search("python").startswith("Error (DuckDuckGo): HTTPError: HTTP Error 403: Forbidden")


# --- interrupts ---------------------------------------------------------------------------------


class InterruptingHandler(urllib.request.HTTPSHandler):
    handler_order = 100  # ahead of the default http handler

    def __init__(self, exception):
        super().__init__()
        self.exception = exception

    def https_open(self, req):
        raise self.exception

    http_open = https_open


@pytest.mark.parametrize("exception", [KeyboardInterrupt, SystemExit(3)], ids=["ctrl-c", "exit"])
@pytest.mark.parametrize(
    ("name", "tool_input", "key"),
    [
        ("WebFetch", {"url": "http://127.0.0.1:9/"}, None),
        ("WebSearch", {"query": "python"}, "k"),
        ("WebSearch", {"query": "python"}, None),
    ],
    ids=["fetch", "brave", "duckduckgo"],
)
def test_interrupts_leave_the_step(opener_installed, monkeypatch, exception, name, tool_input, key):
    opener_installed(InterruptingHandler(exception))
    if key is None:
        monkeypatch.delenv("BRAVE_API_KEY", raising=False)
    else:
        monkeypatch.setenv("BRAVE_API_KEY", key)
    with pytest.raises(exception if isinstance(exception, type) else type(exception)):
        run_tool(name, tool_input)
