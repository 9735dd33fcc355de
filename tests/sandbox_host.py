"""A host process for sandbox attacks. It may first refuse namespaces to itself, as a container's
seccomp policy does, then runs Bash commands on an engine confined to a workspace and prints, as
JSON, each result, the processes each command left running, and its own limits and scheduling
after them. Usage: sandbox_host.py ORDERS (JSON: mode, workspace, commands, settle, read_terminal;
engine: more Engine keywords; token_files, session_stores: paths the host opens a
tallwick.FileTokenStore or SQLiteSession on first)."""

import ctypes
import json
import os
import resource
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hidden_syscalls  # noqa: E402

REFUSED = {"no-user-namespaces": hidden_syscalls.CLONE_NEWUSER, "no-namespaces": hidden_syscalls.ALL_NAMESPACES}
IOPRIO_GET, IOPRIO_WHO_PROCESS = 252, 1


def host_state():
    libc = ctypes.CDLL(None, use_errno=True)
    return {
        "cpu": resource.getrlimit(resource.RLIMIT_CPU),
        "nofile": resource.getrlimit(resource.RLIMIT_NOFILE),
        "nice": os.getpriority(os.PRIO_PROCESS, 0),
        "policy": os.sched_getscheduler(0),
        "affinity": sorted(os.sched_getaffinity(0)),
        "ioprio": libc.syscall(IOPRIO_GET, IOPRIO_WHO_PROCESS, 0),
    }


def processes_named(marker):
    """Processes with `marker` in their command line, but this one (whose arguments hold it too)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry == str(os.getpid()):
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if marker.encode() in cmdline.read():
                    found.append(int(entry))
        except (OSError, ValueError):
            pass
    return found


def run(engine, command):
    """Runs one command, cancelling it after `cancel_after` seconds when given."""
    if "cancel_after" in command:
        threading.Timer(command["cancel_after"], engine.cancel).start()
    engine.reset()
    engine.step([{"type": "tool_use", "id": "b", "name": "Bash",
                  "input": {"command": command["command"], "timeout": command.get("timeout", 60000)}}])
    return engine.messages[-1]["content"][0]["content"]


def open_stores(orders):
    """The application's own stores, opened as an application would before its agent runs."""
    if not orders.get("token_files") and not orders.get("session_stores"):
        return
    import tallwick
    from tallwick.sessions.sqlite import SQLiteSession

    for path in orders.get("token_files", []):
        tallwick.FileTokenStore(path).load("any")
    for path in orders.get("session_stores", []):
        SQLiteSession("host", path)


def main():
    orders = json.loads(sys.argv[1])
    if orders["mode"] in REFUSED:
        hidden_syscalls.refuse_namespaces(REFUSED[orders["mode"]])
    import _tallwick

    open_stores(orders)
    engine = _tallwick.Engine(workspace=orders["workspace"], network=orders.get("network", True),
                              **orders.get("engine", {}))
    report = {"sandbox": _tallwick.sandbox_report(), "before": host_state(), "results": [], "left": []}
    for command in orders["commands"]:
        report["results"].append(run(engine, command))
        report["left"].append(processes_named(command["marker"]) if "marker" in command else [])
    report["after"] = host_state()
    # The engine stays alive meanwhile: whatever the commands left behind had its chance to act.
    time.sleep(orders.get("settle", 0))
    print(json.dumps(report), flush=True)
    if orders.get("read_terminal"):
        print("READY", flush=True)
        print("GOT:" + repr(sys.stdin.readline()), flush=True)


if __name__ == "__main__":
    main()
