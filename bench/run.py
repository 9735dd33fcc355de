"""Runs every bench/bench_*.py module and prints one table of side-by-side ratios.

Each module offers either `run()` returning rows {"case", "ours_s", "baseline", "baseline_s"}
(times in seconds, measured in this same run, optionally with a "note"), or `cases()`
returning (case, ours, baseline name, baseline) with callables to time here.
Usage: python bench/run.py [name-filter ...]
"""

import importlib.util
import pathlib
import sys


def load(path):
    found = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main(filters):
    here = pathlib.Path(__file__).parent
    sys.path.insert(0, str(here))
    from timing import best_of, row
    rows = []
    for path in sorted(here.glob("bench_*.py")):
        if filters and not any(f in path.stem for f in filters):
            continue
        print(f"running {path.stem} ...", file=sys.stderr, flush=True)
        module = load(path)
        if hasattr(module, "run"):
            rows.extend(module.run())
        else:
            for case, ours, baseline, theirs in module.cases():
                rows.append(row(case, best_of(ours, repeat=3), baseline, best_of(theirs, repeat=3)))
    width = max([len(r["case"]) for r in rows] + [4])
    print(f"{'case':<{width}}  {'tallwick':>10}  {'baseline':<34} {'baseline':>10}  {'ratio':>6}  note")
    for r in rows:
        ratio = r["ours_s"] / r["baseline_s"] if r["baseline_s"] else float("inf")
        print(f"{r['case']:<{width}}  {r['ours_s'] * 1e3:>8.2f}ms  {r['baseline']:<34} {r['baseline_s'] * 1e3:>8.2f}ms"
              f"  {ratio:>5.2f}x  {r.get('note', '')}")
    print("ratio = tallwick time / baseline time (below 1 is faster)")


if __name__ == "__main__":
    main(sys.argv[1:])
