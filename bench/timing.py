"""Timing helper shared by the benchmarks: best of several runs."""

import time


def best_of(fn, repeat=5, number=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def row(case, ours, baseline_name, baseline, **extra):
    return {"case": case, "ours_s": ours, "baseline": baseline_name, "baseline_s": baseline, **extra}
