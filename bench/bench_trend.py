"""Median time of the repeated-medians line (x = 0 .. n-1, as the forecaster
calls it) next to numpy's fastest whole-array form of the same exact medians:
the slope matrix in blocks of rows and np.median along them. Prints a table;
asserts nothing.

Run: python bench/bench_trend.py [module]   (module: brisel_engine by default)
"""
import importlib
import os
import sys
import time

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402


def numpy_line(y, block=256):
    n = y.size
    x = np.arange(n, dtype=float)
    slopes = np.empty(n)
    for start in range(0, n, block):
        rows = np.arange(start, min(start + block, n))
        with np.errstate(divide="ignore", invalid="ignore"):
            s = (y[None, :] - y[rows, None]) / (x[None, :] - x[rows, None])
        s[np.arange(rows.size), rows] = np.nan  # a point's slope to itself
        slopes[rows] = np.nanmedian(s, axis=1)
    return x * np.median(slopes) + np.median(y - slopes * x)


def median_ms(fn, budget=1.0, max_runs=200):
    times = []
    start = time.perf_counter()
    while len(times) < max_runs and (len(times) < 3 or time.perf_counter() - start < budget):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1e3 * float(np.median(times))


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "brisel_engine"
    m = importlib.import_module(f"korvel.{name}")
    rng = np.random.default_rng(0)
    print(f"korvel.{name}: siegel_repeated_medians(np.arange(n), y), y a noisy line with outliers")
    print(f"{'n':>6} {'korvel ms':>11} {'ns/pair':>9} {'numpy ms':>11} {'numpy/korvel':>13}")
    for n in (144, 1000, 5000):
        y = 0.01 * np.arange(n) + rng.normal(size=n) + 8.0 * (rng.random(n) < 0.02)
        x = np.arange(n)
        assert np.array_equal(m.siegel_repeated_medians(x, y), numpy_line(y))
        ours = median_ms(lambda: m.siegel_repeated_medians(x, y))
        theirs = median_ms(lambda: numpy_line(y), budget=3.0, max_runs=10)
        print(f"{n:>6} {ours:11.3f} {1e6 * ours / (n * (n - 1)):9.2f} {theirs:11.1f} {theirs / ours:13.1f}")


if __name__ == "__main__":
    main()
