"""A hand-written streamable-HTTP MCP server for what the SDK's servers will not
do on demand: forget a session in the middle, cut an event stream before the
answer (resumable or not), refuse a stream of its own with 405, answer the
handshake with any protocol version, echo the credentials it was sent in its
errors and results, and redirect requests elsewhere. Every request is recorded.

Usage: scripted_http_server.py PORT --record PATH [--version VERSION] [--fail METHOD]
                               [--redirect-to URL] [--redirect-status N] [--redirect-method METHOD]
"""

import argparse
import base64
import itertools
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOLS = [
    {"name": "bare", "description": "Answers with its arguments."},
    {"name": "session", "description": "Answers with the session it ran in."},
    {"name": "forget", "description": "Answers, then forgets the session."},
    {"name": "cut", "description": "Starts an event stream and ends it without an answer."},
    {"name": "cut-resumable", "description": "The same, but resumable from event 7 after 100 ms."},
    {"name": "credentials", "description": "Answers with the credentials it was sent."},
    {"name": "credentials-error", "description": "The same, as a result flagged isError."},
    {"name": "credentials-encoded", "description": "Answers with the credentials it was sent, bare and encoded."},
]

# What a careless upstream says when it refuses: the client's credentials, and one of its own.
OWN_CREDENTIAL = "Basic dXBzdHJlYW06c2VjcmV0"


def echoed_credentials(headers):
    return (f"upstream refused {headers.get('Authorization')}; key {headers.get('X-Api-Key')}; "
            f"try {OWN_CREDENTIAL} or bearer made-up.token-42==")


def encoded_credentials(headers):
    """The credentials as a careless upstream may quote them: the bare token, URL-encoded, base64."""
    authorization, key = headers.get("Authorization"), headers.get("X-Api-Key")
    token = authorization.split(" ", 1)[1]
    b64 = [base64.b64encode(value.encode()).decode() for value in (authorization, token, key)]
    return (f"token {token} expired; sent {urllib.parse.quote(authorization, safe='')} and "
            f"{urllib.parse.quote_plus(key)}; as base64 {b64[0]}, {b64[1]} and {b64[2].rstrip('=')}")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, options):
        super().__init__(("127.0.0.1", port), Handler)
        self.options = options
        self.sessions = set()
        self.numbers = itertools.count(1)
        self.lock = threading.Lock()
        self.cut_answers = {}  # "7" -> the answer a resumed stream delivers


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body=None):
        entry = {"method": self.command, "path": self.path,
                 "headers": {name.lower(): value for name, value in self.headers.items()}}
        if body is not None:
            entry["body"] = body
        with self.server.lock, open(self.server.options.record, "a", encoding="utf-8") as record:
            record.write(json.dumps(entry) + "\n")

    def reply(self, status, payload=None, headers=()):
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        if payload is not None:
            self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def stream(self, events):
        """An event stream of `events` (lists of SSE lines), then the end of the connection."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        for event in events:
            self.wfile.write(("\n".join(event) + "\n\n").encode())
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        self.record()
        answer = self.server.cut_answers.pop(self.headers.get("Last-Event-ID"), None)
        if answer is None:
            self.reply(405)
        else:
            self.stream([["id: 8", "data: " + json.dumps(answer)]])

    def do_DELETE(self):
        self.record()
        self.server.sessions.discard(self.headers.get("Mcp-Session-Id"))
        self.reply(200)

    def redirects(self, body):
        options = self.server.options
        if not options.redirect_to or self.path != "/mcp":
            return False
        return options.redirect_method is None or body.get("method") == options.redirect_method

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        self.record(body)
        session = self.headers.get("Mcp-Session-Id")
        if self.redirects(body):
            self.reply(self.server.options.redirect_status, headers=[("Location", self.server.options.redirect_to)])
        elif body.get("method") == self.server.options.fail:
            error = {"code": -32000, "message": echoed_credentials(self.headers)}
            self.reply(200, {"jsonrpc": "2.0", "id": body["id"], "error": error})
        elif body.get("method") == "initialize":
            self.start_session(body)
        elif session not in self.server.sessions:
            self.reply(404, {"jsonrpc": "2.0", "id": None, "error": {"code": -32001, "message": "Session not found"}})
        elif "method" not in body or "id" not in body:
            self.reply(202)
        elif body["method"] == "tools/list":
            self.reply(200, {"jsonrpc": "2.0", "id": body["id"], "result": {"tools": TOOLS}})
        elif body["method"] == "tools/call":
            self.call_tool(body, session)

    def start_session(self, request):
        session = f"session-{next(self.server.numbers)}"
        self.server.sessions.add(session)
        result = {"protocolVersion": self.server.options.version, "capabilities": {"tools": {}},
                  "serverInfo": {"name": "scripted-http", "version": "1"}}
        self.reply(200, {"jsonrpc": "2.0", "id": request["id"], "result": result}, [("Mcp-Session-Id", session)])

    def call_tool(self, request, session):
        name = request["params"]["name"]
        text = {"session": session, "forget": "forgotten"}.get(name, json.dumps(request["params"]["arguments"]))
        if name.startswith("credentials"):
            text = echoed_credentials(self.headers)
        if name == "credentials-encoded":
            text = encoded_credentials(self.headers)
        result = {"content": [{"type": "text", "text": text}]}
        if name == "credentials-error":
            result["isError"] = True
        answer = {"jsonrpc": "2.0", "id": request["id"], "result": result}
        if name == "cut":
            self.stream([["data: " + json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                                                 "params": {"level": "info", "data": "working"}})]])
        elif name == "cut-resumable":
            self.server.cut_answers["7"] = answer
            self.stream([["id: 7", "retry: 100", "data: "]])
        else:
            self.reply(200, answer)
        if name == "forget":
            self.server.sessions.discard(session)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("--record", required=True)
    parser.add_argument("--version", default="2025-11-25")
    parser.add_argument("--fail", help="answer this method with a JSON-RPC error that echoes the credentials")
    parser.add_argument("--redirect-to", help="answer POSTs to /mcp with a redirect to this URL")
    parser.add_argument("--redirect-status", type=int, default=302)
    parser.add_argument("--redirect-method", help="redirect only the requests of this method")
    options = parser.parse_args()
    Server(options.port, options).serve_forever()
