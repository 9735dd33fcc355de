"""Runs MCP actions against a hostile server in a process of its own, so that a
crash kills this child and not the test, and the memory they cost is read
from this process's own peak RSS.

Usage: mcp_attack_child.py PLAN, PLAN being JSON:
  {"actions": [["add", name, command_or_url, {keyword arguments}] | ["call", tool, {arguments}], ...],
   "stack_kib": null or the stack size of the thread the actions run on}
Prints one JSON line: {"outcomes": [...], "peak_growth": [...]}, an outcome per
action ("added", "<Type>: <text>" for a failure, or [text, is_error] for a
call), and after each action how far the peak RSS has grown since the first
action began, in bytes.
"""

import json
import resource
import sys
import threading

import _tallwick


def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def call(engine, tool, arguments):
    engine.step([{"type": "tool_use", "id": "attack", "name": tool, "input": arguments}])
    (block,) = engine.messages[-1]["content"]
    return [block["content"], block.get("is_error", False)]


def run(actions, report):
    with _tallwick.Engine(tools=False) as engine:
        start = peak_rss()
        for action in actions:
            try:
                if action[0] == "add":
                    engine.add_mcp_server(action[1], action[2], **action[3])
                    report["outcomes"].append("added")
                else:
                    report["outcomes"].append(call(engine, action[1], action[2]))
            except Exception as failure:  # noqa: BLE001 - the outcome is what the test reads
                report["outcomes"].append(f"{type(failure).__name__}: {failure}")
            report["peak_growth"].append(peak_rss() - start)


def main():
    plan = json.loads(sys.argv[1])
    report = {"outcomes": [], "peak_growth": []}
    if plan.get("stack_kib"):
        threading.stack_size(plan["stack_kib"] * 1024)
    worker = threading.Thread(target=run, args=(plan["actions"], report))
    worker.start()
    worker.join()
    print(json.dumps(report))


if __name__ == "__main__":
    main()
