"""Grep and Glob over /usr/include, side by side with single-threaded ripgrep, grep -r and fd."""

import os
import shutil
import subprocess
import time

import _tallwick

TREE = "/usr/include"
PATTERNS = [
    ("literal EINVAL", "EINVAL", False),
    ("regex static-inline", r"static\s+inline\s+\w+", False),
    ("regex static-inline -i", r"static\s+inline\s+\w+", True),
]
# Each output mode with the flags that make ripgrep and grep print the same kind of result.
MODES = [
    ("files", "files_with_matches", ["-l"], ["-l"]),
    ("count", "count", ["-c"], ["-c"]),
    ("content", "content", ["-n"], ["-n"]),
]


def tool_call(name, tool_input):
    engine = _tallwick.Engine()
    block = {"type": "tool_use", "id": "bench", "name": name, "input": tool_input}

    def call():
        engine.reset()
        engine.step([block])
        result = engine.messages[-1]["content"][0]["content"]
        assert not result.startswith("Error"), result
        return result

    return call


def command(*argv):
    def run():
        return subprocess.run(argv, capture_output=True, check=False).stdout

    return run


def grep_cases():
    cases = []
    for pattern_name, pattern, caseless in PATTERNS:
        case_flag = ["-i"] if caseless else []
        for mode_name, mode, rg_flags, grep_flags in MODES:
            tool_input = {"pattern": pattern, "path": TREE, "output_mode": mode, "head_limit": 0, "-i": caseless}
            ours = tool_call("Grep", tool_input)
            label = f"Grep {mode_name} {pattern_name}"
            if shutil.which("rg"):
                rg = command("rg", "-j1", "--no-ignore", "--hidden", *rg_flags, *case_flag, pattern, TREE)
                cases.append((label, ours, "rg -j1", rg))
            grep_argv = ["grep", "-r", "-E", *grep_flags, *case_flag, pattern, TREE]
            cases.append((label, ours, "grep -r", command(*grep_argv)))
    return cases


def glob_cases():
    if not shutil.which("fdfind"):
        return []
    ours = tool_call("Glob", {"pattern": "**/*.h", "path": TREE})
    fd = command("fdfind", "-j1", "--no-ignore", "--hidden", "-g", "*.h", TREE)
    return [("Glob **/*.h newest first", ours, "fdfind -j1", fd)]


def cases():
    if not os.path.isdir(TREE):
        return []
    return grep_cases() + glob_cases()


def best_time(function, repeats=3):
    function()  # warm the page cache and the code paths
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


if __name__ == "__main__":
    for case, ours, baseline, theirs in cases():
        ours_s, theirs_s = best_time(ours), best_time(theirs)
        print(f"{case:40} {ours_s:8.3f}s  {baseline:11} {theirs_s:8.3f}s  ratio {ours_s / theirs_s:5.2f}")
