"""A whole agent conversation, offline with a scripted model or against a real model service.

    scripts/demo.sh                          # scripted model, no network
    ANTHROPIC_API_KEY=... scripts/demo.sh    # the same task with Claude (pip install .[anthropic])
    OPENAI_API_KEY=... scripts/demo.sh       # the same task with OpenAI (pip install .[openai])
    scripts/demo.sh --model scripted|anthropic|openai   # choose explicitly

The agent works in a fresh temporary folder: it writes a small Python module, reads
it back, fixes it, runs it, finds and searches files, counts words with a Python
ToolBase tool, asks an MCP server for the time, reads a web page served on
127.0.0.1, delegates a review to a subagent with a tool of its own, and finally
the conversation is compacted into a summary.
"""

from __future__ import annotations

import argparse
import http.server
import importlib
import os
import sys
import tempfile
import textwrap
import threading

import tallwick

TASK = (
    "In the current folder, create stats.py with a function mean(xs) and a small self-test, "
    "read it back, fix any bug you find, run it with python3, list the Python files, search them "
    "for 'def ', count the words of stats.py, tell me what 12:00 UTC is in Tokyo, summarise the page at "
    "{url}, and ask the reviewer to review stats.py. Then report what you did."
)


# --- Tools the developer adds -------------------------------------------------

class WordCount(tallwick.ToolBase):
    """A tool written in Python as a ToolBase subclass."""

    def name(self):
        return "WordCount"

    def description(self):
        return "Counts the lines, words and bytes of a file."

    def input_schema(self):
        return {"type": "object", "properties": {"file_path": {"type": "string"}}, "required": ["file_path"]}

    def call(self, input):
        with open(input["file_path"], "rb") as f:
            data = f.read()
        return f"{data.count(b'\n')} lines, {len(data.split())} words, {len(data)} bytes"


def make_reviewer(model) -> tallwick.SubAgent:
    reviewer = tallwick.SubAgent("Reviews a Python file and reports problems. Give it the file name as the task.",
                                 model)

    @reviewer.tool("style_check", "Lists lines longer than 79 characters and lines with trailing spaces.")
    def style_check(file_path: str) -> str:
        problems = []
        with open(file_path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if len(line) > 79:
                    problems.append(f"line {number}: longer than 79 characters")
                if line != line.rstrip():
                    problems.append(f"line {number}: trailing spaces")
        return "\n".join(problems) or "no style problems"

    return reviewer


# --- The scripted model ---------------------------------------------------------

BUGGY = textwrap.dedent('''\
    def mean(xs):
        return sum(xs) / (len(xs) - 1)


    if __name__ == "__main__":
        assert mean([1, 2, 3]) == 2, mean([1, 2, 3])
        print("mean ok:", mean([1, 2, 3]))
    ''')


def use(id, name, **input):
    return {"type": "tool_use", "id": id, "name": name, "input": input}


def main_script(url):
    """The main agent's responses, in order; each is given once its predecessors' calls have answers."""
    return [
        [{"type": "text", "text": "I'll create the module first."}, use("w1", "Write", file_path="stats.py", content=BUGGY)],
        [use("r1", "Read", file_path="stats.py")],
        [{"type": "text", "text": "mean divides by len(xs) - 1; that is wrong. Fixing it."},
         use("e1", "Edit", file_path="stats.py", old_string="(len(xs) - 1)", new_string="len(xs)")],
        [use("r2", "Read", file_path="stats.py", offset=0, limit=2)],
        [use("b1", "Bash", command="python3 stats.py && ls"), use("b2", "Bash", command="grep -c TODO stats.py")],
        [use("g1", "Glob", pattern="**/*.py"),
         use("g2", "Grep", pattern=r"mean\(", output_mode="content", **{"-C": 1})],
        [use("c1", "WordCount", file_path="stats.py"), use("t1", "convert_time", source_timezone="UTC", time="12:00", target_timezone="Asia/Tokyo")],
        [use("f1", "WebFetch", url=url, max_length=200)],
        [{"type": "text", "text": "Now a review."}, use("d1", "reviewer", task="Review stats.py")],
        [{"type": "text", "text": "Done: stats.py is written, fixed (mean divided by n - 1), passes its self-test, "
                                  "and the reviewer found no problems."}],
    ]


REVIEWER_SCRIPT = [
    [use("s1", "style_check", file_path="stats.py")],
    [{"type": "text", "text": "stats.py looks good: no style problems."}],
]


def scripted(script):
    """A model function that answers from a script, keyed on the tool calls the conversation already holds."""

    def model(messages, tools):
        answered = {b.get("tool_use_id") for m in messages if isinstance(m.get("content"), list)
                    for b in m["content"] if isinstance(b, dict) and b.get("type") == "tool_result"}
        for response in script:
            ids = {b["id"] for b in response if b.get("type") == "tool_use"}
            if not ids or not ids <= answered:
                return response
        return script[-1]

    return model


def scripted_summariser(messages):
    prompt = messages[0]["content"]
    calls = prompt.count("[Tool call: ")
    return f"<result>\nThe user asked for stats.py; the agent wrote, fixed and ran it using {calls} tool calls.\n</result>"


# --- Real model services --------------------------------------------------------

SERVICES = {
    # service: (key variable, client package, default model, adapter module)
    "anthropic": ("ANTHROPIC_API_KEY", "anthropic", "claude-sonnet-4-5", "tallwick.anthropic"),
    "openai": ("OPENAI_API_KEY", "openai", "gpt-4.1", "tallwick.openai"),
}


def choose_service(asked):
    """The service to use: the one asked for, else the first whose key is set, else None (scripted)."""
    if asked == "scripted":
        return None
    if asked is None:
        return next((name for name, (key, *_) in SERVICES.items() if os.environ.get(key)), None)
    key = SERVICES[asked][0]
    if not os.environ.get(key):
        sys.exit(f"--model {asked} needs an API key: set {key} (for example: {key}=... scripts/demo.sh --model {asked})")
    return asked


def real_model(service):
    """(label, model) for a real model service."""
    key, package, default_model, adapter = SERVICES[service]
    try:
        client_module = importlib.import_module(package)
    except ImportError:
        sys.exit(f"{key} is set but the {package} package is missing: .venv/bin/pip install '.[{package}]'")
    name = os.environ.get("TALLWICK_MODEL", default_model)
    client = client_module.Anthropic() if service == "anthropic" else client_module.OpenAI()
    return f"{service} {name}", importlib.import_module(adapter).model(client, name)


# --- Transcript -------------------------------------------------------------------

def short(text, lines=8):
    text = str(text)
    rows = text.splitlines() or [""]
    if len(rows) > lines:
        rows = rows[:lines] + [f"... ({len(text.splitlines()) - lines} more lines)"]
    return "\n".join(rows)


def indent(text, prefix):
    return textwrap.indent(short(text), prefix, lambda line: True)


def argument(value):
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


class Transcript:
    """Prints each event of a run so a person can follow who spoke and which tool did what."""

    def __init__(self):
        self.tool_names = {}

    def __call__(self, event: tallwick.Event) -> None:
        who = "agent" if event.agent == "main" else event.agent
        pad = "" if event.agent == "main" else "    "
        data = event.data
        if event.kind == "user":
            print(f"{pad}user      > {data['content']}\n")
        elif event.kind == "text":
            print(f"{pad}{who:<9} > {data['text']}")
        elif event.kind == "tool_call":
            self.tool_names[data["id"]] = data["name"]
            arguments = ", ".join(f"{k}={argument(v)}" for k, v in data["input"].items())
            print(f"{pad}  -> {data['name']}({arguments})")
        elif event.kind == "tool_result":
            mark = "!!" if data["is_error"] else "<-"
            head = f"{pad}  {mark} {self.tool_names.get(data['id'], '?')}: "
            print(head + indent(data["content"], " " * len(head)).lstrip())
        elif event.kind == "subagent_start":
            print(f"{pad}== {event.agent} starts on: {data['task']}")
        elif event.kind == "subagent_done":
            print(f"{pad}== {event.agent} returns: {data['text']}")
        elif event.kind == "final":
            print(f"{pad}(conversation done)")


class Page(http.server.BaseHTTPRequestHandler):
    BODY = (b"<html><head><style>p{color:red}</style><script>var x=1;</script></head>"
            b"<body><h1>Release notes</h1><p>Version 2 adds <b>mean</b> &amp; median.</p></body></html>")

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


def serve_page():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/notes.html"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", choices=["scripted", *SERVICES],
                        help="the model to use (default: a real service when its API key is set, else scripted)")
    service = choose_service(parser.parse_args().model)
    label, model = real_model(service) if service else ("scripted model (offline)", None)
    server, url = serve_page()
    workdir = tempfile.mkdtemp(prefix="tallwick-demo-")
    os.chdir(workdir)
    print(f"tallwick {tallwick.__version__} demo with {label}, working in {workdir}\n")

    if model is None:
        model = scripted(main_script(url))
        reviewer = make_reviewer(scripted(REVIEWER_SCRIPT))
        summariser = scripted_summariser
    else:
        reviewer = make_reviewer(model)

        def summariser(messages):
            return model(messages, [])

    engine = tallwick.Engine(system_prompt="You are a careful coding agent. Use the tools; keep answers short.",
                             respect_gitignore=True, web_private=True)
    engine.register_tool(WordCount())
    engine.add_subagent("reviewer", reviewer)
    engine.add_mcp_server("time", [sys.executable, "-m", "mcp_server_time", "--local-timezone", "UTC"])
    print("tools:", ", ".join(engine.tool_names), "\n")

    try:
        tallwick.run(engine, model, TASK.format(url=url), on_event=Transcript())
    except Exception as error:
        if service is None:
            raise
        sys.exit(f"\nThe model service failed ({label}): {type(error).__name__}: {error}")

    before = len(engine.messages)
    engine.maybe_compact(summariser, threshold=0)
    print(f"\ncompacted {before} messages into {len(engine.messages)}:")
    print(indent(engine.messages[0]["content"], "  "))
    server.shutdown()


if __name__ == "__main__":
    main()
