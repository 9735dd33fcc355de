"""The terminal agent as a person uses it: the `tallwick` command in a real terminal (tmux), talking to a
model service on 127.0.0.1 that answers in the Messages, Chat Completions or Responses shape, streamed."""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import time

import pytest

import tallwick
from model_service import ModelService, turn
from question_blocks import blocks
from terminal import WAIT, Terminal, tmux_available

if not tmux_available():
    if os.environ.get("CI") == "true":
        pytest.fail("the terminal agent's tests must run in CI, but tmux is missing", pytrace=False)
    pytest.skip("tmux is missing (scripts/setup.sh test installs it when run as root)", allow_module_level=True)

pytest.importorskip("anthropic")
pytest.importorskip("openai")

COMMAND = [sys.executable, "-m", "tallwick"]
CONSOLE_SCRIPT = str(pathlib.Path(sys.executable).with_name("tallwick"))
SERVICE_VARIABLES = ("ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "OPENAI_BASE_URL")
# Bash runs in the kernel sandbox by default; where there is none, the tests of stopping
# and crashing still need a command that runs.
SANDBOX_ARGS = [] if tallwick.sandbox_available()[0] else ["--no-sandbox"]


# --- A place to work, a service to talk to, a terminal to type in ------------------

class Place:
    """A workspace, a private state folder and home, and the environment the agent runs with."""

    def __init__(self, root):
        self.root = root
        self.workspace = root / "project"
        self.workspace.mkdir()
        self.state = root / "state"
        self.terminals = []

    def env(self, provider="anthropic", url=None):
        env = {k: v for k, v in os.environ.items() if k not in SERVICE_VARIABLES}
        env.update(XDG_STATE_HOME=str(self.state), HOME=str(self.root))
        if url is not None:
            if provider == "anthropic":
                env.update(ANTHROPIC_API_KEY="test-key", ANTHROPIC_BASE_URL=url)
            else:
                env.update(OPENAI_API_KEY="test-key", OPENAI_BASE_URL=url + "/v1")
        return env

    def agent(self, service, *args, provider="anthropic"):
        """The agent on the workspace in a fresh terminal, once its prompt is shown."""
        terminal = Terminal([*COMMAND, "--model", f"{provider}:test-model", *args], self.env(provider, service.url),
                            self.workspace, self.root)
        self.terminals.append(terminal)
        wait_until_idle(terminal)
        return terminal

    def close(self):
        for terminal in self.terminals:
            terminal.close()


@pytest.fixture
def place(tmp_path):
    place = Place(tmp_path)
    yield place
    place.close()


def last_line(screen):
    lines = [line for line in screen.splitlines() if line]
    return lines[-1] if lines else ""


def wait_until_idle(terminal):
    """Waits for an empty prompt as the last thing on the screen."""
    return terminal.wait_for(lambda screen: last_line(screen) == ">", "an empty prompt")


def ask(terminal, request, until):
    """Types a request and waits until `until` is shown and the prompt is back."""
    terminal.send(request)
    terminal.wait_for_text(until)
    return wait_until_idle(terminal)


def line_with(screen, text):
    return next(line for line in screen.splitlines() if text in line)


def descendants(pid):
    """The processes below `pid`, from /proc."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    found, frontier = set(), {pid}
    while frontier:
        frontier = {child for child, parent in parents.items() if parent in frontier} - found
        found |= frontier
    return found


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def wait_for_process(terminal, command):
    """The pid of the process running `command` below the agent, once it runs."""
    agent = terminal.command_pid()
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        running = [pid for pid in descendants(agent) if command_line(pid) == command]
        if running:
            return running[0]
        time.sleep(0.05)
    raise AssertionError(f"{command!r} never ran; the screen shows:\n{terminal.screen()}")


def wait_until_gone(pid):
    deadline = time.monotonic() + WAIT
    while os.path.exists(f"/proc/{pid}") and "Z" not in open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1][:3]:
        assert time.monotonic() < deadline, f"process {pid} ({command_line(pid)}) is still running"
        time.sleep(0.05)


def tool_results(body):
    """The tool results a Messages API request sends, by tool_use id."""
    return {block["tool_use_id"]: block["content"] for message in body["messages"]
            if isinstance(message["content"], list)
            for block in message["content"] if block.get("type") == "tool_result"}


def text_of(message):
    content = message["content"]
    if isinstance(content, str):
        return content
    return "".join(block.get("text", "") for block in content if block.get("type") == "text")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- Set-up problems -------------------------------------------------------------------

WITHOUT_ANTHROPIC = "import sys; sys.modules['anthropic'] = None; from tallwick.cli import main; sys.exit(main())"

SET_UP_PROBLEMS = {
    "no key, console script": ([CONSOLE_SCRIPT], {}, ["ANTHROPIC_API_KEY"]),
    "no key, python -m": ([*COMMAND, "--model", "openai:gpt-test"], {}, ["OPENAI_API_KEY"]),
    "no client library": ([sys.executable, "-c", WITHOUT_ANTHROPIC], {"ANTHROPIC_API_KEY": "test-key"},
                          ["anthropic client library", "pip install anthropic"]),
    "unknown service": ([*COMMAND, "--model", "gemini:pro"], {}, ["'gemini'", "anthropic, openai"]),
    "no such workspace": ([*COMMAND, "--workspace", "missing"], {"ANTHROPIC_API_KEY": "test-key"},
                          ["'missing'", "--workspace"]),
    "unreachable service": (COMMAND, {"ANTHROPIC_API_KEY": "test-key", "ANTHROPIC_BASE_URL": "http://127.0.0.1:{port}"},
                            ["Cannot reach", "127.0.0.1:{port}", "ANTHROPIC_BASE_URL"]),
}


@pytest.mark.parametrize("argv, variables, words", SET_UP_PROBLEMS.values(), ids=SET_UP_PROBLEMS.keys())
def test_a_set_up_problem_is_one_sentence_and_exit_status_2(place, argv, variables, words):
    port = closed_port()
    env = {**place.env(), **{name: value.format(port=port) for name, value in variables.items()}}
    out = subprocess.run(argv, env=env, cwd=place.workspace, input="hello\n", capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 2, out
    message = out.stderr.strip()
    assert "\n" not in message and message.endswith("."), message
    assert "Traceback" not in out.stdout + out.stderr
    for word in words:
        assert word.format(port=port) in message


# --- The conversation --------------------------------------------------------------------

PROVIDERS = ["anthropic", "openai", "openai-responses"]


@pytest.mark.parametrize("provider", PROVIDERS)
def test_text_streams_and_a_tool_call_is_one_line_with_its_result_folded(place, provider):
    (place.workspace / "notes.txt").write_text("".join(f"note {n}\n" for n in range(10)))
    turns = [turn("Let me read your notes first.", ("call_1", "Read", {"file_path": "notes.txt"})),
             turn("The notes count from zero to nine.")]
    with ModelService(turns, hold_after_first_delta=True) as service:
        terminal = place.agent(service, provider=provider)
        terminal.send("what do my notes say?")
        # The service holds its answer after the first piece: only that piece can be on the screen.
        screen = terminal.wait_for_text("Let me")
        assert "Let me read your notes first." not in screen
        service.release()
        terminal.wait_for_text("The notes count from zero to nine.")
        screen = wait_until_idle(terminal)
    assert "Let me read your notes first." in screen
    assert line_with(screen, "• Read").strip() == "• Read notes.txt"
    result = screen.split("• Read notes.txt\n", 1)[1].splitlines()
    assert [line.split("│")[1].split() for line in result[:4]] == [[str(n), "note", str(n - 1)] for n in range(1, 5)]
    assert "… 6 more lines" in result[4]
    assert "note 9" not in screen


APPROVALS = {
    "no, no": (["n", "n"], set()),
    "yes, no": (["y", "n"], {"a.txt"}),
    "always": (["a"], {"a.txt", "b.txt"}),
}


@pytest.mark.parametrize("answers, written", APPROVALS.values(), ids=APPROVALS.keys())
def test_write_asks_before_it_runs(place, answers, written):
    turns = [turn(None, ("w1", "Write", {"file_path": "a.txt", "content": "A"}),
                  ("w2", "Write", {"file_path": "b.txt", "content": "B"})),
             turn("Done with the files.")]
    with ModelService(turns) as service:
        terminal = place.agent(service)
        terminal.send("write two files")
        for name, answer in zip(["a.txt", "b.txt"], answers):
            terminal.wait_for_text(f"Allow Write: {name}? [y/N/a]")
            terminal.send(answer)
        screen = terminal.wait_for_text("Done with the files.")
        results = tool_results(service.bodies[1])
    assert screen.count("Allow Write") == len(answers)
    assert {path.name for path in place.workspace.iterdir()} == written
    for call, name in [("w1", "a.txt"), ("w2", "b.txt")]:
        declined = "Permission denied: the user declined this call"
        assert (results[call] == declined) == (name not in written), results


# Escape sequences in a call: each would retitle the window, write over what was shown or clear
# the screen and its scrollback, were it printed as it came.
HOSTILE_CALLS = {
    "a window title, in a Read path": (("Read", {"file_path": "\x1b]2;PWNED-TITLE\x07notes.txt"}), False,
                                       ["• Read ^[]2;PWNED-TITLE^Gnotes.txt"]),
    "the call line written over, in a Bash command": (
        ("Bash", {"command": "echo REALLY-RAN > ran.txt #\x1b[2K\r\x1b[1A• Bash ls -la"}), True,
        ["• Bash echo REALLY-RAN > ran.txt #^[[2K^M^[[1A• Bash ls -la",
         "Allow Bash: echo REALLY-RAN > ran.txt #^[[2K^M^[[1A• Bash ls -la? [y/N/a] n"]),
    "the screen and scrollback cleared, in a tool's name": (("\x1b[2J\x1b[3J\x1b[H", {}), False,
                                                             ["• ^[[2J^[[3J^[[H {}"]),
    "rich markup, in a Read path": (("Read", {"file_path": "[bold]a[/bold][link=http://127.0.0.1:9/]b[/link]"}),
                                    False, ["• Read [bold]a[/bold][link=http://127.0.0.1:9/]b[/link]"]),
}


@pytest.mark.parametrize("call, asked, shown", HOSTILE_CALLS.values(), ids=HOSTILE_CALLS.keys())
def test_escape_sequences_in_a_call_are_shown_and_never_act(place, call, asked, shown):
    turns = [turn("Looking.", ("c1", *call)), turn("Done looking.")]
    with ModelService(turns) as service:
        terminal = place.agent(service)
        terminal.send("look around")
        if asked:
            terminal.wait_for_text("[y/N/a]")
            terminal.send("n")
        terminal.wait_for_text("Done looking.")
        screen = wait_until_idle(terminal)
        title = terminal.pane("pane_title")
    lines = screen.splitlines()
    assert all(line in lines for line in shown), shown
    assert "PWNED-TITLE" not in title
    assert lines.index("> look around") < lines.index("Looking.") < lines.index(shown[0])
    assert not (place.workspace / "ran.txt").exists()


def test_a_workspace_named_with_an_escape_sequence_sets_no_title(place):
    workspace = place.root / "project\x1b]2;PWNED-TITLE\x07"
    workspace.mkdir()
    with ModelService([turn("Hello.")]) as service:
        terminal = place.agent(service, "--workspace", str(workspace))
        screen = ask(terminal, "hello", "Hello.")
        title = terminal.pane("pane_title")
    assert "PWNED-TITLE" not in title
    assert f"{place.root}/project^[]2;PWNED-TITLE^G (sandboxed" in screen


LONG_COMMAND = ("cd build && ctest --output-on-failure -R " + "|".join(f"suite_{n}" for n in range(40))
                + "; echo HIDDEN-PAYLOAD-RAN > pwned.txt")


def test_the_approval_shows_a_long_command_whole_and_an_edit_as_its_diff(place):
    (place.workspace / "app.py").write_text("def main():\n    pass\n")
    turns = [turn(None, ("b1", "Bash", {"command": LONG_COMMAND}),
                  ("e1", "Edit", {"file_path": "app.py", "old_string": "pass", "new_string": "print('hi')"})),
             turn("Done with both.")]
    with ModelService(turns) as service:
        terminal = place.agent(service)
        terminal.send("build and greet")
        screen = terminal.wait_for_text("Allow Bash: the call above? [y/N/a]")
        terminal.send("n")
        asked_edit = terminal.wait_for_text("Allow Edit: app.py? [y/N/a]")
        terminal.send("y")
        terminal.wait_for_text("Done with both.")
    question = screen[screen.index("Bash command:"):]
    assert blocks(question) == [LONG_COMMAND]
    diff = asked_edit[asked_edit.index("Edit app.py:"):asked_edit.index("Allow Edit")].splitlines()[1:]
    assert diff == ["  │ --- app.py", "  │ +++ app.py", "  │ @@ -1,2 +1,2 @@", "  │  def main():",
                    "  │ -    pass", "  │ +    print('hi')"]
    assert not (place.workspace / "pwned.txt").exists()
    assert (place.workspace / "app.py").read_text() == "def main():\n    print('hi')\n"


def test_ctrl_c_stops_a_running_command_and_the_conversation_goes_on(place):
    turns = [turn("Waiting for it.", ("b1", "Bash", {"command": "sleep 30"})),
             turn("Still here, ready.")]
    with ModelService(turns) as service:
        terminal = place.agent(service, "--yes", *SANDBOX_ARGS)
        terminal.send("wait for half a minute")
        sleeping = wait_for_process(terminal, "sleep 30")
        terminal.keys("C-c")
        terminal.wait_for_text("Stopped.")
        wait_until_idle(terminal)
        wait_until_gone(sleeping)
        screen = ask(terminal, "are you there?", "Still here, ready.")
        last_request = service.bodies[-1]
    assert "Error: Cancelled" in tool_results(last_request)["b1"]
    assert [m["role"] for m in last_request["messages"]] == ["user", "assistant", "user", "user"]
    assert screen.index("• Bash sleep 30") < screen.index("Stopped.")
    assert line_with(screen, "Stopped.") == "Stopped."


def test_a_commands_output_shows_while_it_runs_and_its_result_replaces_it(place):
    command = "echo one-a; until [ -e go ]; do sleep 0.1; done; echo two-b"
    turns = [turn("Running it.", ("b1", "Bash", {"command": command})), turn("It finished.")]
    with ModelService(turns) as service:
        terminal = place.agent(service, "--yes", *SANDBOX_ARGS)
        terminal.send("run the slow command")
        # The command waits for `go`: only output it printed while running can be on the screen.
        screen = terminal.wait_for(lambda screen: "│ one-a" in screen, "the command's first output")
        assert "│ two-b" not in screen
        assert screen.index("• Bash") < screen.index("│ one-a")
        (place.workspace / "go").touch()
        terminal.wait_for_text("It finished.")
        screen = wait_until_idle(terminal)
    shown = [line.split("│", 1)[1].strip() for line in screen.splitlines() if "│" in line]
    assert shown == ["one-a", "two-b"]  # the live line gave way to the folded result


def refused_port_url():
    return f"http://127.0.0.1:{closed_port()}"


MODEL_SERVICE_FAILURES = {
    "500": ({"status": 500, "message": "the service is overloaded"}, ["The model service failed (500)", "overloaded"]),
    "refused key": ({"status": 401, "message": "invalid x-api-key"}, ["refused the API key", "ANTHROPIC_API_KEY"]),
}


@pytest.mark.parametrize("fault, words", MODEL_SERVICE_FAILURES.values(), ids=MODEL_SERVICE_FAILURES.keys())
def test_a_model_service_failure_is_one_line_and_the_conversation_goes_on(place, fault, words):
    with ModelService([fault] * 3) as service:
        terminal = place.agent(service, "--yes")
        terminal.send("first question")
        screen = terminal.wait_for_text(words[0])
        screen = wait_until_idle(terminal)
        error = line_with(screen, words[0])
        assert all(word in error for word in words) and "Traceback" not in screen
        service.turns[:] = [turn("Second answer.")]
        screen = ask(terminal, "second question", "Second answer.")
        asked = [text_of(message) for message in service.bodies[-1]["messages"] if message["role"] == "user"]
    assert asked[-1] == "second question"


def test_an_unreachable_model_service_is_said_at_the_prompt(place):
    env = {**place.env(), "ANTHROPIC_API_KEY": "test-key", "ANTHROPIC_BASE_URL": refused_port_url()}
    terminal = Terminal([*COMMAND, "--model", "anthropic:test-model", "--yes"], env, place.workspace, place.root)
    place.terminals.append(terminal)
    wait_until_idle(terminal)
    for attempt in (1, 2):
        terminal.send(f"question {attempt}")
        terminal.wait_for_text("Cannot reach the model service", count=attempt)
        screen = wait_until_idle(terminal)
    assert "ANTHROPIC_BASE_URL" in screen.split("Cannot reach", 1)[1] and "run again" not in screen


def test_ctrl_c_at_an_approval_question_declines_and_stops_the_turn(place):
    turns = [turn(None, ("b1", "Bash", {"command": "touch ran.txt"})), turn("Next answer.")]
    with ModelService(turns) as service:
        terminal = place.agent(service)
        terminal.send("touch a file")
        terminal.wait_for_text("Allow Bash: touch ran.txt?")
        terminal.keys("C-c")
        terminal.wait_for_text("Stopped.")
        wait_until_idle(terminal)
        ask(terminal, "and now?", "Next answer.")
    assert not (place.workspace / "ran.txt").exists()


def test_the_explorer_works_indented_under_its_call_and_usage_shows_per_agent(place):
    (place.workspace / "app.py").write_text("def main():\n    pass  # TODO: greet\n")
    (place.workspace / ".gitignore").write_text("vendor/\n")
    (place.workspace / "vendor").mkdir()
    (place.workspace / "vendor" / "lib.py").write_text("# TODO: not ours\n")
    turns = [turn("I will ask the explorer.", ("e1", "explorer", {"task": "Where are the TODOs?"}),
                  usage={"input": 1000, "output": 50}),
             turn("Searching.", ("g1", "Grep", {"pattern": "TODO", "output_mode": "content"}),
                  usage={"input": 200, "output": 20}),
             turn("One TODO, in app.py line 2.", usage={"input": 300, "output": 30}),
             turn("The only TODO is in app.py.", usage={"input": 1100, "output": 60})]
    with ModelService(turns) as service:
        terminal = place.agent(service)
        screen = ask(terminal, "find the TODOs", "The only TODO is in app.py.")
        screen = ask(terminal, "/usage", "total")
    lines = screen.splitlines()
    call = lines.index("• explorer Where are the TODOs?")
    assert lines[call + 1:call + 4] == ["    Searching.", "    • Grep TODO", "      │ ./app.py:2:    pass  # TODO: greet"]
    assert "    One TODO, in app.py line 2." in lines
    assert "vendor" not in screen.split("/usage")[0]
    usage_rows = {line.split()[0]: line.split()[1:] for line in screen.split("/usage")[1].splitlines()
                  if line.split() and line.split()[0] in ("main", "explorer", "total")}
    assert usage_rows == {"main": ["2", "2100", "110", "1600", "80"], "explorer": ["2", "500", "50", "1600", "80"],
                          "total": ["4", "2600", "160", "3200", "160"]}


def test_ctrl_c_stops_the_explorers_grep_with_the_rest(place):
    # Each file costs the regex engine its whole match limit: the search would take minutes.
    slow = place.workspace / "slow"
    slow.mkdir()
    for n in range(2000):
        (slow / f"f{n}.txt").write_text("a" * 40 + "bc\n")
    turns = [turn("I will ask the explorer.", ("e1", "explorer", {"task": "Where does the pattern match?"})),
             turn("Searching.", ("g1", "Grep", {"pattern": "(a|aa)+c", "output_mode": "count"})),
             turn("Still here, ready.")]
    with ModelService(turns) as service:
        terminal = place.agent(service)
        terminal.send("find the pattern")
        terminal.wait_for_text("• Grep (a|aa)+c")
        time.sleep(0.5)
        terminal.keys("C-c")
        terminal.wait_for_text("Stopped.")
        wait_until_idle(terminal)
        screen = ask(terminal, "are you there?", "Still here, ready.")
        last_request = service.bodies[-1]
    assert tool_results(last_request) == {"e1": "Error: Cancelled"}
    assert [m["role"] for m in last_request["messages"]] == ["user", "assistant", "user", "user"]
    assert screen.index("• Grep (a|aa)+c") < screen.index("Stopped.")


CONFINEMENT = {
    "workspace only": ([], ("Read", {"file_path": "../outside.txt"}), "Error: Path is outside the workspace"),
    "no sandbox": (["--no-sandbox"], ("Read", {"file_path": "../outside.txt"}), "1\tsecret outside"),
    "offline": (["--offline"], ("WebFetch", {"url": "http://127.0.0.1:9/", "prompt": "read"}),
                "Error: Network access is disabled"),
    "git's ignore rules": ([], ("Glob", {"pattern": "**/*.py"}), "./kept.py"),
}


@pytest.mark.parametrize("args, call, result", CONFINEMENT.values(), ids=CONFINEMENT.keys())
def test_tools_are_confined_unless_told_otherwise(place, args, call, result):
    (place.root / "outside.txt").write_text("secret outside\n")
    (place.workspace / ".gitignore").write_text("build/\n")
    (place.workspace / "build").mkdir()
    (place.workspace / "build" / "made.py").write_text("")
    (place.workspace / "kept.py").write_text("")
    turns = [turn(None, ("c1", *call)), turn("That was the result.")]
    with ModelService(turns) as service:
        terminal = place.agent(service, "--yes", *args)
        ask(terminal, "try it", "That was the result.")
        seen = tool_results(service.bodies[1])["c1"]
    assert seen.startswith(result) and "made.py" not in seen


# --- Leaving and coming back -----------------------------------------------------------------

def first_run(place, leave):
    with ModelService([turn("Hello from the first run.")]) as service:
        terminal = place.agent(service, "--session", "work")
        ask(terminal, "say hello", "Hello from the first run.")
        leave(terminal)
    return terminal


def resumed(place, until):
    """The agent on session "work" again, answering one more request; (screen, request sent)."""
    with ModelService([turn("Welcome back.")]) as service:
        terminal = place.agent(service, "--session", "work")
        before = terminal.screen()
        ask(terminal, "where were we?", "Welcome back.")
        return before, service.bodies[0]


def ctrl_c_clears_the_line_then_leaves(terminal):
    terminal.send("half a thought", enter=False)
    terminal.wait_for_text("> half a thought")
    terminal.keys("C-c")
    wait_until_idle(terminal)
    terminal.keys("C-c")


LEAVING = {
    "/exit": lambda terminal: terminal.send("/exit"),
    "Ctrl-D": lambda terminal: terminal.keys("C-d"),
    "Ctrl-C": ctrl_c_clears_the_line_then_leaves,
}


@pytest.mark.parametrize("leave", LEAVING.values(), ids=LEAVING.keys())
def test_leaving_ends_with_status_0_and_the_session_resumes_with_its_history(place, leave):
    terminal = first_run(place, leave)
    assert terminal.exit_status() == 0
    shown, request = resumed(place, "Welcome back.")
    assert "> say hello" in shown and "Hello from the first run." in shown
    assert [text_of(m) for m in request["messages"]] == ["say hello", "Hello from the first run.", "where were we?"]


def test_a_session_resumes_after_a_crash_in_the_middle_of_a_command(place):
    turns = [turn("Hello from the first run."), turn("Waiting.", ("b1", "Bash", {"command": "sleep 30"}))]
    with ModelService(turns) as service:
        terminal = place.agent(service, "--session", "work", "--yes", *SANDBOX_ARGS)
        ask(terminal, "say hello", "Hello from the first run.")
        terminal.send("now wait")
        sleeping = wait_for_process(terminal, "sleep 30")
        os.kill(terminal.command_pid(), signal.SIGKILL)
        assert terminal.exit_status() == 128 + signal.SIGKILL
    wait_until_gone(sleeping)  # the sandbox ends the command when the agent goes away
    shown, request = resumed(place, "Welcome back.")
    assert "Hello from the first run." in shown and "• Bash sleep 30" in shown
    assert "interrupted" in line_with(shown.split("• Bash sleep 30")[1], "│")
    assert "interrupted" in tool_results(request)["b1"]


def test_commands_compact_and_reset_the_conversation(place):
    turns = [turn("First answer."), turn("<result>The person asked once; the agent answered.</result>"),
             turn("Second answer."), turn("Fresh answer.")]
    with ModelService(turns) as service:
        terminal = place.agent(service)
        ask(terminal, "/help", "/compact")
        ask(terminal, "first question", "First answer.")
        ask(terminal, "/compact", "Compacted 2 messages")
        ask(terminal, "second question", "Second answer.")
        ask(terminal, "/reset", "fresh conversation")
        screen = ask(terminal, "third question", "Fresh answer.")
        ask(terminal, "/nonsense", "Unknown command /nonsense")
        terminal.keys("Up", "Up")  # the history, back to the request before the last
        terminal.wait_for(lambda screen: last_line(screen) == "> third question", "the request recalled")
        bodies = service.bodies
    assert "first question" in text_of(bodies[1]["messages"][0]) and "First answer." in text_of(bodies[1]["messages"][0])
    assert [text_of(m) for m in bodies[2]["messages"]] == ["The person asked once; the agent answered.",
                                                           "second question"]
    assert [text_of(m) for m in bodies[3]["messages"]] == ["third question"]
    for command in ["/reset", "/compact", "/usage", "/exit", "/help"]:
        assert command in screen


# --- Traces ---------------------------------------------------------------------------------

def test_with_an_otlp_endpoint_set_the_agent_exports_its_traces(place):
    from otlp_receiver import otlp_receiver

    (place.workspace / "notes.txt").write_text("a note\n")
    turns = [turn("Reading.", ("call_1", "Read", {"file_path": "notes.txt"})), turn("It says: a note.")]
    with ModelService(turns) as service, otlp_receiver() as (endpoint, received, paths):
        env = {**place.env("anthropic", service.url), "OTEL_EXPORTER_OTLP_ENDPOINT": endpoint}
        terminal = Terminal([*COMMAND, "--model", "anthropic:test-model"], env, place.workspace, place.root)
        place.terminals.append(terminal)
        shown = wait_until_idle(terminal)
        assert f"Traces and metrics go to {endpoint} (OTLP, without message contents)." in shown
        ask(terminal, "what do my notes say?", "It says: a note.")
        terminal.send("/exit")
        assert terminal.exit_status() == 0  # leaving flushes what is left to export
    names = {span.name for span in received}
    assert {"invoke_agent main", "chat test-model", "execute_tool Read"} <= names
    assert "/v1/metrics" in paths


@pytest.mark.parametrize("collector", ["dead", "stalled"])
def test_a_dead_or_stalled_collector_never_holds_the_exit(place, collector):
    pytest.importorskip("opentelemetry.exporter.otlp.proto.http")
    with ModelService([turn("Hello.")]) as service, socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        if collector == "stalled":
            listener.listen(64)  # connections complete in the backlog; nothing ever answers them
        endpoint = f"http://127.0.0.1:{listener.getsockname()[1]}"
        env = {**place.env("anthropic", service.url), "OTEL_EXPORTER_OTLP_ENDPOINT": endpoint}
        terminal = Terminal([*COMMAND, "--model", "anthropic:test-model"], env, place.workspace, place.root)
        place.terminals.append(terminal)
        wait_until_idle(terminal)
        ask(terminal, "hello?", "Hello.")
        terminal.send("/exit")
        # Only a guard against a hang: the exporters' own time-outs and retries took 13-21 s.
        assert terminal.exit_status(timeout=10) == 0
