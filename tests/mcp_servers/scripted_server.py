"""A hand-written stdio MCP server for what a well-behaved server never does.

It crashes mid-call, answers late or never, prints banners and log lines on
stdout, floods its stderr, answers with errors, records the client's traffic,
talks back to the client before answering, lists its tools page by page,
changes them after an answer, answers the handshake with any protocol version,
and leaves a process of its own behind.

Usage: scripted_server.py [--record PATH] [--pid-file PATH] [--banner TEXT]
                          [--log-line TEXT] [--noise BYTES] [--fail METHOD]
                          [--fail-message TEXT] [--tools JSON]
                          [--version VERSION] [--page-size N] [--repeat-cursor]
                          [--changed-tools JSON] [--announce-changes] [--change-after-listing]
                          [--child-pid-file PATH] [--child-ignores-term]
"""

import argparse
import json
import os
import subprocess
import sys
import time

# The variables the environment tests set; the rest of the environment (a
# sanitizer run adds its own) is not theirs to compare.
SET_BY_TESTS = ("TALLWICK_INHERITED", "TALLWICK_ADDED")

DEFAULT_TOOLS = [
    {"name": "bare"},
    {"name": "crash", "description": "Exits without answering."},
    {"name": "slow", "description": "Answers after a second, or after its `seconds`."},
    {"name": "converse", "description": "Talks to the client before answering."},
    {"name": "resultless", "description": "Answers without a result."},
    {"name": "silent", "description": "Never answers."},
    {"name": "change", "description": "Answers, then swaps its tools for --changed-tools and says so."},
    {"name": "elicit", "description": "Asks the client for input and answers with its reply."},
    {"name": "where", "description": "Answers with its working directory and the variables the tests set."},
]


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", help="append every line received to this file")
    parser.add_argument("--pid-file", help="write the process id here at start")
    parser.add_argument("--banner", help="print this line before the first answer")
    parser.add_argument("--log-line", help="print this line before every message")
    parser.add_argument("--noise", type=int, default=0, help="write this many bytes to stderr at start")
    parser.add_argument("--fail", help="answer this method with a JSON-RPC error")
    parser.add_argument("--fail-message", help="the message of that error (default: no METHOD)")
    parser.add_argument("--tools", default=json.dumps(DEFAULT_TOOLS), help="the tools/list result's tools")
    parser.add_argument("--version", default="2024-11-05", help="the protocol version the handshake answers")
    parser.add_argument("--page-size", type=int, help="list the tools this many per page")
    parser.add_argument("--repeat-cursor", action="store_true", help="hand out the first cursor again and again")
    parser.add_argument("--changed-tools", default="[]", help="the tools after the change tool ran")
    parser.add_argument("--announce-changes", action="store_true", help="announce tools.listChanged")
    parser.add_argument("--change-after-listing", action="store_true",
                        help="change the tools to --changed-tools right after the first listing")
    parser.add_argument("--child-pid-file", help="start a process that outlives this one, and write its id here")
    parser.add_argument("--child-ignores-term", action="store_true", help="that process ignores SIGTERM")
    return parser.parse_args()


class Server:
    def __init__(self, options):
        self.options = options
        self.banner = options.banner
        self.tools = json.loads(options.tools)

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
        if self.options.log_line is not None:
            print(self.options.log_line, flush=True)
        print(json.dumps(message), flush=True)

    def answer(self, request, result):
        self.send({"jsonrpc": "2.0", "id": request["id"], "result": result})

    def call_tool(self, request):
        name = request["params"]["name"]
        if name == "crash":
            os._exit(3)
        if name == "slow":
            time.sleep(request["params"]["arguments"].get("seconds", 1))
            self.answer(request, {"content": [{"type": "text", "text": "slow done"}]})
            return
        if name == "resultless":
            self.send({"jsonrpc": "2.0", "id": request["id"]})
            return
        if name == "converse":
            self.converse(request)
            return
        if name == "silent":
            return
        if name == "change":
            self.answer(request, {"content": [{"type": "text", "text": "changed"}]})
            self.change_tools()
            return
        if name == "elicit":
            self.send({"jsonrpc": "2.0", "id": "e-1", "method": "elicitation/create",
                       "params": request["params"]["arguments"]})
            self.answer(request, {"content": [{"type": "text", "text": self.read().rstrip("\n")}]})
            return
        if name == "where":
            variables = {key: value for key, value in os.environ.items() if key in SET_BY_TESTS}
            text = json.dumps({"cwd": os.getcwd(), "env": variables}, sort_keys=True)
            self.answer(request, {"content": [{"type": "text", "text": text}]})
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

    def change_tools(self):
        self.tools = json.loads(self.options.changed_tools)
        self.send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})

    # Cursors are "page-N"; a repeating server hands out "page-1" for ever.
    def tool_page(self, cursor):
        size = self.options.page_size
        if not size:
            return {"tools": self.tools}
        page = int(cursor.removeprefix("page-")) if cursor else 0
        result = {"tools": self.tools[page * size : (page + 1) * size]}
        if (page + 1) * size < len(self.tools):
            result["nextCursor"] = "page-1" if self.options.repeat_cursor else f"page-{page + 1}"
        return result

    def serve(self):
        while line := self.read():
            message = json.loads(line)
            method = message.get("method")
            if "id" not in message:
                continue
            if method == self.options.fail:
                text = self.options.fail_message or f"no {method}"
                self.send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32000, "message": text}})
            elif method == "initialize":
                tools = {"listChanged": True} if self.options.announce_changes else {}
                self.answer(message, {"protocolVersion": self.options.version, "capabilities": {"tools": tools},
                                      "serverInfo": {"name": "scripted", "version": "1"}})
            elif method == "tools/list":
                self.answer(message, self.tool_page(message.get("params", {}).get("cursor")))
                if self.options.change_after_listing:
                    self.options.change_after_listing = False
                    self.change_tools()
            elif method == "tools/call":
                self.call_tool(message)


# Sleeps in this server's process group, without the server's pipes, so only
# ending the group ends it. It writes its id once it is ready.
CHILD = """
import os, signal, sys, time
if sys.argv[2] == "yes":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(sys.argv[1] + ".part", "w") as pid_file:
    pid_file.write(str(os.getpid()))
os.rename(sys.argv[1] + ".part", sys.argv[1])
time.sleep(120)
"""


def start_child(options):
    ignores = "yes" if options.child_ignores_term else "no"
    subprocess.Popen([sys.executable, "-c", CHILD, options.child_pid_file, ignores], stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(options.child_pid_file):
        time.sleep(0.01)


if __name__ == "__main__":
    options = parse_arguments()
    if options.child_pid_file:
        start_child(options)
    if options.pid_file:
        with open(options.pid_file, "w", encoding="utf-8") as pid_file:
            pid_file.write(str(os.getpid()))
    sys.stderr.write("n" * options.noise)
    sys.stderr.flush()
    Server(options).serve()
