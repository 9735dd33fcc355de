"""Grep and Glob side by side with single-threaded ripgrep, grep -r and fd.

Three trees: /usr/include (large headers); a generated dependency folder of tens of thousands
of small files; and a generated project (a git repository whose .gitignore names a big
node_modules and build output), searched with respect_gitignore=True against plain `rg -j1`,
which honours .gitignore by itself. Ours and the baseline run alternately, best of several.
"""

import os
import random
import shutil
import subprocess
import tempfile
import time

import _tallwick
from timing import row

USR_INCLUDE = "/usr/include"
PATTERNS = [
    ("literal EINVAL", "EINVAL", False),
    ("regex static-inline", r"static\s+inline\s+\w+", False),
    ("regex static-inline -i", r"static\s+inline\s+\w+", True),
    ("regex \\w+_MAX", r"\w+_MAX\b", False),
]
# Each output mode with the flags that make ripgrep and grep print the same kind of result.
MODES = [
    ("files", "files_with_matches", ["-l"], ["-l"]),
    ("count", "count", ["-c"], ["-c"]),
    ("content", "content", ["-n"], ["-n"]),
]
SMALL_TREE_PATTERNS = [
    ("literal", "useEffect", False),
    ("regex", r"require\(.[a-z]+-\d", False),
    ("regex, no first byte", r"\w+Effect\(", False),
    ("-i", "deprecated", True),
]


def tool_call(name, tool_input, **engine_options):
    engine = _tallwick.Engine(**engine_options)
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


def side_by_side(case, ours, baseline_name, theirs, repeat=5):
    """Alternates the two so that a busy machine slows both alike; best of `repeat` each."""
    ours(), theirs()  # warm the page cache and the code paths
    best_ours = best_theirs = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        ours()
        best_ours = min(best_ours, time.perf_counter() - start)
        start = time.perf_counter()
        theirs()
        best_theirs = min(best_theirs, time.perf_counter() - start)
    return row(case, best_ours, baseline_name, best_theirs)


def usr_include_rows():
    rows = []
    for pattern_name, pattern, caseless in PATTERNS:
        case_flag = ["-i"] if caseless else []
        for mode_name, mode, rg_flags, grep_flags in MODES:
            tool_input = {"pattern": pattern, "path": USR_INCLUDE, "output_mode": mode, "head_limit": 0,
                          "-i": caseless}
            ours = tool_call("Grep", tool_input)
            label = f"Grep {mode_name} {pattern_name}"
            if shutil.which("rg"):
                rg = command("rg", "-j1", "--no-ignore", "--hidden", *rg_flags, *case_flag, pattern, USR_INCLUDE)
                rows.append(side_by_side(label, ours, "rg -j1 --no-ignore --hidden", rg))
            grep_argv = ["grep", "-r", "-E", *grep_flags, *case_flag, pattern, USR_INCLUDE]
            rows.append(side_by_side(label, ours, "grep -r", command(*grep_argv), repeat=3))
    if shutil.which("fdfind"):
        ours = tool_call("Glob", {"pattern": "**/*.h", "path": USR_INCLUDE})
        fd = command("fdfind", "-j1", "--no-ignore", "--hidden", "-g", "*.h", USR_INCLUDE)
        rows.append(side_by_side("Glob **/*.h newest first", ours, "fdfind -j1", fd, repeat=3))
    return rows


# --- generated trees -------------------------------------------------------------

WORDS = ["const", "return", "function", "value", "module", "exports", "props", "state", "callback", "options",
         "index", "length", "object", "string", "undefined", "null", "this", "await", "async", "result"]


def small_source(rng, package):
    lines = [f"// {package}: generated module", "'use strict';"]
    for _ in range(rng.randint(5, 60)):
        roll = rng.random()
        if roll < 0.04:
            lines.append(f"const dep = require('{rng.choice(['lodash', 'left-pad', 'is'])}-{rng.randint(0, 9)}');")
        elif roll < 0.06:
            lines.append("useEffect(() => { subscribe(); }, []);")
        elif roll < 0.07:
            lines.append("/** @Deprecated use the new entry point */")
        else:
            lines.append("  " + " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 10))) + ";")
    return "\n".join(lines) + "\n"


def write_dependency_tree(folder, packages, seed):
    """A node_modules-like tree: `packages` packages of about 20 small files each."""
    rng = random.Random(seed)
    count = 0
    for p in range(packages):
        package = f"pkg-{p:05d}"
        base = os.path.join(folder, package)
        for sub in ("", "lib", "lib/util", "dist"):
            os.makedirs(os.path.join(base, sub), exist_ok=True)
        with open(os.path.join(base, "package.json"), "w") as f:
            f.write(f'{{"name": "{package}", "version": "1.{p % 10}.0", "main": "lib/index.js"}}\n')
        for i in range(rng.randint(14, 24)):
            sub = rng.choice(("lib", "lib/util", "dist", ""))
            with open(os.path.join(base, sub, f"file{i}.js"), "w") as f:
                f.write(small_source(rng, package))
            count += 1
    return count


def write_project(folder, seed):
    """A git repository with its own sources, a big ignored node_modules and ignored build output."""
    rng = random.Random(seed)
    subprocess.run(["git", "init", "-q", folder], check=True)
    with open(os.path.join(folder, ".gitignore"), "w") as f:
        f.write("node_modules/\n/build/\n*.log\ncoverage/\n")
    for i in range(2000):
        sub = os.path.join(folder, "src", f"area{i % 12}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"component{i}.js"), "w") as f:
            f.write(small_source(rng, f"app-{i}"))
    write_dependency_tree(os.path.join(folder, "node_modules"), 1500, seed + 1)
    for i in range(3000):
        sub = os.path.join(folder, "build", f"chunk{i % 30}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"out{i}.js"), "w") as f:
            f.write(small_source(rng, f"bundle-{i}"))
    with open(os.path.join(folder, "debug.log"), "w") as f:
        f.write("useEffect log line\n" * 1000)


def small_tree_rows(folder):
    tree = os.path.join(folder, "node_modules")
    files = write_dependency_tree(tree, 2000, seed=7)
    rows = []
    for name, pattern, caseless in SMALL_TREE_PATTERNS:
        for mode_name, mode, rg_flags, _ in MODES[:2]:
            ours = tool_call("Grep", {"pattern": pattern, "path": tree, "output_mode": mode, "head_limit": 0,
                                      "-i": caseless})
            rg = command("rg", "-j1", "--no-ignore", "--hidden", *rg_flags, *(["-i"] if caseless else []),
                         pattern, tree)
            rows.append(side_by_side(f"Grep {mode_name} {name}, {files:,} small files", ours,
                                     "rg -j1 --no-ignore --hidden", rg))
    return rows


def project_rows(folder):
    project = os.path.join(folder, "project")
    write_project(project, seed=11)
    rows = []
    for name, pattern, caseless in SMALL_TREE_PATTERNS:
        for mode_name, mode, rg_flags, _ in MODES[:2]:
            ours = tool_call("Grep", {"pattern": pattern, "path": project, "output_mode": mode, "head_limit": 0,
                                      "-i": caseless}, respect_gitignore=True)
            rg = command("rg", "-j1", *rg_flags, *(["-i"] if caseless else []), pattern, project)
            rows.append(side_by_side(f"Grep {mode_name} {name}, project, respect_gitignore", ours, "rg -j1", rg))
    ours = tool_call("Glob", {"pattern": "**/*.js", "path": project}, respect_gitignore=True)
    rg_files = command("rg", "-j1", "--files", "-g", "*.js", project)
    rows.append(side_by_side("Glob **/*.js, project, respect_gitignore", ours, "rg -j1 --files -g", rg_files))
    return rows


def run():
    rows = usr_include_rows() if os.path.isdir(USR_INCLUDE) else []
    if not shutil.which("rg"):
        return rows
    with tempfile.TemporaryDirectory(prefix="tallwick-bench-search-") as folder:
        rows += small_tree_rows(folder)
        if shutil.which("git"):
            rows += project_rows(folder)
    return rows


if __name__ == "__main__":
    for r in run():
        print(f"{r['case']:52} {r['ours_s']:8.3f}s  {r['baseline']:28} {r['baseline_s']:8.3f}s  "
              f"ratio {r['ours_s'] / r['baseline_s']:5.2f}")
