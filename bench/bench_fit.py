"""Median time of Forecaster().fit then predict(12), next to the numpy oracle
(tests/oracle.py) doing the same work. Prints a table; asserts nothing."""
import os
import sys
import time

# like with like: the library runs on the caller's thread, so numpy's BLAS gets one too
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import oracle  # noqa: E402

from korvel.brisel_engine import Forecaster  # noqa: E402


def monthly(n=144):
    r = np.random.default_rng(0)
    t = np.arange(n)
    level = 120 + 2.2 * t
    return level * (1 + 0.2 * np.sin(2 * np.pi * t / 12)) * np.exp(r.normal(0, 0.03, n))


def daily(n=1000):
    r = np.random.default_rng(1)
    t = np.arange(n)
    y = 200 + 0.05 * t + 15 * np.sin(2 * np.pi * t / 7) + 30 * np.sin(2 * np.pi * t / 365.25)
    return y + r.normal(0, 4, n)


def long_walk(n=5000):
    r = np.random.default_rng(2)
    return r.normal(0, 1, n).cumsum() + r.normal(0, 2, n)


CASES = [
    ("144 monthly, period 12", monthly(), {"seasonal_period": 12}),
    ("1000 daily, [7, 365]", daily(), {"seasonal_period": [7, 365]}),
    ("5000, no period", long_walk(), {}),
]


def median_ms(fn, budget, max_runs):
    times = []
    start = time.perf_counter()
    while len(times) < max_runs and (not times or time.perf_counter() - start < budget):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return 1e3 * float(np.median(times)), len(times)


def work(cls, y, kw, robust):
    def run():
        model = cls(robust=robust)
        model.fit(y, **kw)
        model.predict(12)
        return model
    return run


def cold_ms(y, kw, robust, runs):
    """The same fit, timed after fits of four other shapes: each thread keeps
    the seasonal set-up of its last few shapes (a panel of equal lengths
    reuses it); this column shows a fit that finds none to reuse."""
    short = y[:60]
    times = []
    for _ in range(runs):
        for k in range(4):
            Forecaster().fit(short[: 50 + k], seasonal_period=7)
        t0 = time.perf_counter()
        work(Forecaster, y, kw, robust)()
        times.append(time.perf_counter() - t0)
    return 1e3 * float(np.median(times))


def main():
    print(f"{'series':<24}{'trend':<9}{'korvel ms':>11}{'runs':>7}{'oracle ms':>12}{'runs':>6}{'speed-up':>10}"
          f"{'cold ms':>10}{'cold speed-up':>15}")
    for name, y, kw in CASES:
        # the changepoint trend (line, then lasso) and the repeated-medians trend
        for label, robust in (("default", False), ("robust", True)):
            ours, n_ours = median_ms(work(Forecaster, y, kw, robust), 1.0, 500)
            ref, n_ref = median_ms(work(oracle.Forecaster, y, kw, robust), 3.0, 5)
            cold = cold_ms(y, kw, robust, min(n_ours, 200))
            print(f"{name:<24}{label:<9}{ours:>11.3f}{n_ours:>7}{ref:>12.1f}{n_ref:>6}{ref / ours:>9.0f}x"
                  f"{cold:>10.3f}{ref / cold:>14.0f}x")


if __name__ == "__main__":
    main()
