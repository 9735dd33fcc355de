"""An HTTP server on 127.0.0.1 that replays recorded model-service answers and records requests."""

import http.server
import json
import threading

from local_http import LocalServer


class ReplayServer:
    """Answers each POST with the next recorded JSON body; keeps every request for inspection."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                owner.requests.append({"path": self.path, "headers": dict(self.headers), "json": json.loads(body)})
                answer = owner.answers.pop(0) if owner.answers else {"error": "no more recorded answers"}
                data = json.dumps(answer).encode()
                self.send_response(200 if owner.answers is not None else 500)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = LocalServer(Handler)
        self.url = self.server.url()
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
