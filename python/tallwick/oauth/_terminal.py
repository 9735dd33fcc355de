"""The default sign-in for a terminal: the address printed (and opened in a browser, when there is one), the answer taken on a loopback redirect URI."""

import http.server
import sys
import threading
import time
import urllib.parse
import webbrowser

from tallwick.oauth._errors import OAuthError

_PAGE = b"<!doctype html><title>Signed in</title><p>Signed in. You may close this tab and go back to the terminal.</p>"
_REFUSED_PAGE = b"<!doctype html><title>Not signed in</title><p>The sign-in did not succeed. See the terminal.</p>"


def terminal_redirect(url: str) -> None:
    """Shows the authorization address and opens it in a browser when one is there."""
    print(f"To let tallwick use this MCP server, sign in at:\n  {url}", file=sys.stderr, flush=True)
    try:
        browser = webbrowser.get()
    except webbrowser.Error:
        return  # no browser here: the address printed above is the way
    # Some browser commands return only when they end, and the redirect they
    # bring must find the loopback listener answering meanwhile.
    threading.Thread(target=browser.open, args=(url,), name="tallwick-oauth-browser", daemon=True).start()


def person_reachable() -> bool:
    """Whether the printed address can reach a person: a terminal to print it on, or a browser to open."""
    for stream in (sys.stderr, sys.stdin):
        try:
            if stream is not None and stream.isatty():
                return True
        except (AttributeError, ValueError, OSError):
            pass  # replaced or closed streams are no terminal
    try:
        webbrowser.get()
    except webbrowser.Error:
        return False
    return True


class _CallbackHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:  # noqa: N802 - the name http.server calls
        listener: LoopbackCallback = self.server.listener  # type: ignore[attr-defined]
        parts = urllib.parse.urlsplit(self.path)
        if parts.path != listener.path:
            self.send_error(404)
            return
        query = dict(urllib.parse.parse_qsl(parts.query))
        signed_in = "code" in query
        self.send_response(200 if signed_in else 400)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(_PAGE if signed_in else _REFUSED_PAGE)
        listener.answer(query)

    def log_message(self, format: str, *args: object) -> None:
        pass  # the query holds the code: it is never logged


class LoopbackCallback:
    """Waits for the authorization server's redirect on http://127.0.0.1:PORT/callback
    (RFC 8252): the port is chosen by the system when first needed and kept
    for later sign-ins while it stays free."""

    path = "/callback"

    def __init__(self, wait_seconds: float = 300.0):
        self.wait_seconds = wait_seconds
        self._server: http.server.HTTPServer | None = None
        self._port = 0
        self._answer: dict[str, str] | None = None
        self._answered = threading.Event()

    def prefer(self, redirect_uri: str | None) -> None:
        """Listen on the port of an earlier redirect URI (one a registration
        names) if it is still free, so the registration can be used again."""
        if self._server is not None or not redirect_uri:
            return
        parts = urllib.parse.urlsplit(redirect_uri)
        if parts.hostname == "127.0.0.1" and parts.path == self.path and parts.port:
            self._port = parts.port

    @property
    def redirect_uri(self) -> str:
        self._listen()
        return f"http://127.0.0.1:{self._port}{self.path}"

    def _listen(self) -> None:
        if self._server is not None:
            return
        try:
            server = http.server.HTTPServer(("127.0.0.1", self._port), _CallbackHandler)
        except OSError:
            server = http.server.HTTPServer(("127.0.0.1", 0), _CallbackHandler)
        server.listener = self  # type: ignore[attr-defined]
        server.timeout = 0.5
        self._server, self._port = server, server.server_address[1]

    def answer(self, query: dict[str, str]) -> None:
        self._answer = query
        self._answered.set()

    def __call__(self) -> tuple[str, str]:
        """The code and state of the redirect, once the browser brings it."""
        self._listen()
        assert self._server is not None
        self._answer = None
        self._answered.clear()
        deadline = time.monotonic() + self.wait_seconds
        try:
            while not self._answered.is_set():
                if time.monotonic() > deadline:
                    raise OAuthError("the sign-in was not completed in time")
                self._server.handle_request()
        finally:
            self._server.server_close()
            self._server = None
        query: dict[str, str] = self._answer or {}
        if "code" not in query:
            raise OAuthError(f"the sign-in was refused: {query.get('error', 'no code came back')}")
        return query["code"], query.get("state", "")

    def __repr__(self) -> str:
        return f"LoopbackCallback(port={self._port or None})"
