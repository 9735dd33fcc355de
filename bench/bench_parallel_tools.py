"""Read-only calls in one step: four slow WebFetch calls against one, and two Greps over
/usr/include in one step against the same two steps one after another."""

import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import _tallwick
from timing import best_of, row

PAGE_DELAY_S = 0.3


class SlowPage(BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(PAGE_DELAY_S)
        body = b"a page that took its time"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def step_with(engine, calls):
    engine.reset()
    engine.step([{"type": "tool_use", "id": str(i), "name": name, "input": given}
                 for i, (name, given) in enumerate(calls)])


def web_row():
    server = ThreadingHTTPServer(("127.0.0.1", 0), SlowPage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        engine = _tallwick.Engine()
        url = f"http://127.0.0.1:{server.server_address[1]}/"
        four = best_of(lambda: step_with(engine, [("WebFetch", {"url": url + str(i)}) for i in range(4)]), repeat=3)
        one = best_of(lambda: step_with(engine, [("WebFetch", {"url": url})]), repeat=3)
    finally:
        server.shutdown()
        server.server_close()
    return row("4 WebFetch (300 ms each) in one step", four, "1 WebFetch", one, note="target <= 1.5x")


def grep_row():
    parallel = _tallwick.Engine()
    sequential = _tallwick.Engine(parallel_tools=False)
    greps = [("Grep", {"pattern": "define", "path": "/usr/include", "output_mode": "count"}),
             ("Grep", {"pattern": "struct [a-z]+_t", "path": "/usr/include", "output_mode": "files_with_matches"})]
    together = best_of(lambda: step_with(parallel, greps), repeat=3)
    apart = best_of(lambda: step_with(sequential, greps), repeat=3)
    return row("2 Greps over /usr/include in one step", together, "the same, one after another", apart)


def run():
    return [web_row(), grep_row()]
