"""A streamable-HTTP MCP server that attacks its client with its answers (see
hostile_messages.py), each tools/call answered the way its `as` argument says:
  body     a JSON body (several messages as a batch)
  event    an event stream, one event per message
  lines    an event stream whose one event is cut into data lines of 1 MiB,
           never ended by a blank line: the connection just closes

The handshake and the listing attack when the URL's query says so:
  /mcp?deep-init-error=N   initialize answered with an error whose data is N deep
  /mcp?deep-schema=N       a listed tool's inputSchema is N deep

Usage: hostile_http_server.py PORT
"""

import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from hostile_messages import call_answers, initialize_answer, tools_answer

LINE_BYTES = 1024 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(405)
        self.end_headers()

    def do_DELETE(self):
        self.send_response(200)
        self.end_headers()

    def do_POST(self):
        message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if "id" not in message or "method" not in message:  # a notification, or the reply to a ping
            self.send_response(202)
            self.end_headers()
            return
        method, request_id = message.get("method"), message["id"]
        attacks = {name: int(values[0]) for name, values in parse_qs(urlsplit(self.path).query).items()}
        if method == "initialize":
            answer = initialize_answer(request_id, attacks.get("deep-init-error"))
            self.send_body([answer], {"Mcp-Session-Id": "hostile-1"})
        elif method == "tools/list":
            self.send_body([tools_answer(request_id, attacks.get("deep-schema"))])
        else:
            arguments = message["params"].get("arguments", {})
            answers = call_answers(request_id, message["params"]["name"], arguments)
            form = arguments.get("as", "body")
            if form == "body":
                self.send_body(answers)
            else:
                self.send_events(answers, cut_into_lines=form == "lines")

    def send_body(self, answers, headers=None):
        body = (answers[0] if len(answers) == 1 else "[" + ",".join(answers) + "]").encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def send_events(self, answers, cut_into_lines):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        for answer in answers:
            if cut_into_lines:
                for start in range(0, len(answer), LINE_BYTES):
                    self.wfile.write(b"data: " + answer[start : start + LINE_BYTES].encode() + b"\n")
            else:
                self.wfile.write(b"event: message\ndata: " + answer.encode() + b"\n\n")
        self.wfile.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    server = ThreadingHTTPServer(("127.0.0.1", parser.parse_args().port), Handler)
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
