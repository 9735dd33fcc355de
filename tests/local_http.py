"""A throwaway HTTP server on 127.0.0.1 for tests, and a handler base that answers in one call."""

import threading
from contextlib import contextmanager
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class QuietHandler(BaseHTTPRequestHandler):
    """Logs nothing; `send_body` sends a whole answer with its length."""

    def send_body(self, body: bytes, status: int = 200, content_type: str | None = "text/plain", reason=None):
        self.send_response(status, reason)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class LocalServer(ThreadingHTTPServer):
    """Counts the requests its handlers report in `requests`."""

    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.requests = 0

    def url(self, path: str = "") -> str:
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


@contextmanager
def serving(handler, server_class=LocalServer, poll_interval=0.5):
    """Serves on a daemon thread for the length of the block."""
    server = server_class(handler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": poll_interval}, daemon=True).start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
