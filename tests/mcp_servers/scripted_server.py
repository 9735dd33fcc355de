"""A hand-written stdio MCP server for what a well-behaved server never does.

It crashes mid-call, answers late, prints banners, floods its stderr, answers
with errors, records the client's traffic, and talks back to the client before
answering.

Usage: scripted_server.py [--record PATH] [--pid-file PATH] [--banner TEXT]
                          [--noise BYTES] [--fail METHOD] [--tools JSON]
"""

import argparse
import json
import os
import sys
import time

DEFAULT_TOOLS = [
    {"name": "bare"},
    {"name": "crash", "description": "Exits without answering."},
    {"name": "slow", "description": "Answers after a second."},
    {"name": "converse", "description": "Talks to the client before answering."},
    {"name": "resultless", "description": "Answers without a result."},
]


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", help="append every line received to this file")
    parser.add_argument("--pid-file", help="write the process id here at start")
    parser.add_argument("--banner", help="print this line before the first answer")
    parser.add_argument("--noise", type=int, default=0, help="write this many bytes to stderr at start")
    parser.add_argument("--fail", help="answer this method with a JSON-RPC error")
    parser.add_argument("--tools", default=json.dumps(DEFAULT_TOOLS), help="the tools/list result's tools")
    return parser.parse_args()


class Server:
    def __init__(self, options):
        self.options = options
        self.banner = options.banner

    def read(self):
        line = sys.stdin.readline()
        if line and self.options.record:
            with open(self.options.record, "a", encoding="utf-8") as record:
                record.write(line)
        return line

    def send(self, message):
        if self.banner is not None:
            print(self.banner, flush=True)
            self.banner = None
        print(json.dumps(message), flush=True)

    def answer(self, request, result):
        self.send({"jsonrpc": "2.0", "id": request["id"], "result": result})

    def call_tool(self, request):
        name = request["params"]["name"]
        if name == "crash":
            os._exit(3)
        if name == "slow":
            time.sleep(1)
            self.answer(request, {"content": [{"type": "text", "text": "slow done"}]})
            return
        if name == "resultless":
            self.send({"jsonrpc": "2.0", "id": request["id"]})
            return
        if name == "converse":
            self.converse(request)
            return
        text = json.dumps(request["params"]["arguments"], sort_keys=True)
        self.answer(request, {"content": [{"type": "text", "text": text}]})

    # Before answering: a notification, an answer to nothing the client asked,
    # a ping and a request the client cannot serve. The client's replies are
    # handed back as the tool's text, exactly as they arrived.
    def converse(self, request):
        self.send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {"progress": 1}})
        self.send({"jsonrpc": "2.0", "id": 999, "result": {"content": [{"type": "text", "text": "stale"}]}})
        self.send({"jsonrpc": "2.0", "id": "p-1", "method": "ping"})
        self.send({"jsonrpc": "2.0", "id": 7, "method": "sampling/createMessage", "params": {"maxTokens": 1}})
        replies = [self.read().rstrip("\n") for _ in range(2)]
        self.answer(request, {"content": [{"type": "text", "text": "\n".join(replies)}]})

    def serve(self):
        while line := self.read():
            message = json.loads(line)
            method = message.get("method")
            if "id" not in message:
                continue
            if method == self.options.fail:
                self.send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": f"no {method}"}})
            elif method == "initialize":
                self.answer(message, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                                      "serverInfo": {"name": "scripted", "version": "1"}})
            elif method == "tools/list":
                self.answer(message, {"tools": json.loads(self.options.tools)})
            elif method == "tools/call":
                self.call_tool(message)


if __name__ == "__main__":
    options = parse_arguments()
    if options.pid_file:
        with open(options.pid_file, "w", encoding="utf-8") as pid_file:
            pid_file.write(str(os.getpid()))
    sys.stderr.write("n" * options.noise)
    sys.stderr.flush()
    Server(options).serve()
