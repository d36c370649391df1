"""Wall time of the parameter search and of the conformal bands on one monthly series.

The series is AirPassengers (144 monthly totals of airline passengers, 1949-1960, from R's
datasets package), inlined below. Timed, median of --repeat runs each:

- optimize(y, test_size=6, n_steps=2, step_size=6, seasonal_period=12, metric="mae"), native
  (the whole search in the core) and through Python (cross_validation rebound to a Python
  wrapper around the native one, so one Forecaster object is built per candidate);
- conformal(y, forecast_horizon=12, n_windows=10, coverage=[0.8, 0.95]);
- one fit + predict(12) with the default parameters and seasonal_period=12, for scale.

Target: optimize under 10 ms.

    python bench/bench_select.py [--repeat 50]
"""
import argparse

import numpy as np

import korvel.brisel_engine as be
from _timing import median_ms

AIR_PASSENGERS = [
    112, 118, 132, 129, 121, 135, 148, 148, 136, 119, 104, 118, 115, 126, 141, 135, 125, 149, 170, 170,
    158, 133, 114, 140, 145, 150, 178, 163, 172, 178, 199, 199, 184, 162, 146, 166, 171, 180, 193, 181,
    183, 218, 230, 242, 209, 191, 172, 194, 196, 196, 236, 235, 229, 243, 264, 272, 237, 211, 180, 201,
    204, 188, 235, 227, 234, 264, 302, 293, 259, 229, 203, 229, 242, 233, 267, 269, 270, 315, 364, 347,
    312, 274, 237, 278, 284, 277, 317, 313, 318, 374, 413, 405, 355, 306, 271, 306, 315, 301, 356, 348,
    355, 422, 465, 467, 404, 347, 305, 336, 340, 318, 362, 348, 363, 435, 491, 505, 404, 359, 310, 337,
    360, 342, 406, 396, 420, 472, 548, 559, 463, 407, 362, 405, 417, 391, 419, 461, 472, 535, 622, 606,
    508, 461, 390, 432,
]

SEARCH = dict(test_size=6, n_steps=2, step_size=6, seasonal_period=12, metric="mae")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=50)
    args = parser.parse_args()
    y = np.array(AIR_PASSENGERS, dtype=float)
    assert len(y) == 144

    native_cv = be.cross_validation

    def python_cv(*a, **k):
        return native_cv(*a, **k)

    def search():
        return be.Forecaster().optimize(y, **SEARCH)

    def search_python():
        be.cross_validation = python_cv
        try:
            return be.Forecaster().optimize(y, **SEARCH)
        finally:
            be.cross_validation = native_cv

    def bands():
        return be.Forecaster().conformal(y, forecast_horizon=12, n_windows=10, coverage=[0.8, 0.95])

    def one_fit():
        m = be.Forecaster()
        m.fit(y, seasonal_period=12)
        return m.predict(12)

    assert search() is not None and search() == search_python()
    rows = [
        ("optimize (native search)", median_ms(search, args.repeat), 10.0),
        ("optimize (through Python)", median_ms(search_python, args.repeat), None),
        ("conformal (10 windows, 2 levels)", median_ms(bands, args.repeat), None),
        ("fit + predict(12)", median_ms(one_fit, args.repeat), None),
    ]
    print(f"AirPassengers, 144 values; median of {args.repeat} runs")
    print(f"winner: {search()}")
    print()
    print(f"| {'call':<34} | {'median ms':>9} | {'target ms':>9} |")
    print(f"|{'-' * 36}|{'-' * 11}|{'-' * 11}|")
    for name, ms, target in rows:
        t = f"{target:.1f}" if target else ""
        print(f"| {name:<34} | {ms:>9.3f} | {t:>9} |")


if __name__ == "__main__":
    main()
