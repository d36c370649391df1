"""Wall time of the panel drivers on the 1,428 M3 monthly series, against the bare model.

The bare loop is the model's own cost: the same Forecaster calls the drivers'
workers make, series by series, on arrays prepared beforehand (periods
filtered as the drivers filter them). The drivers add the bookkeeping: the
time conversion and sort, the grouping, the future stamps and the result
frame. Both routes of the drivers are timed: the whole-frame route they take
by default, and the grouped apply they fall back to (forced here by rebinding
the worker).

Targets: fit_from_df at most 5x its bare loop, optimize_from_df at most 1.3x.

    python bench/bench_panel.py [--repeat 5] [--search-repeat 3] [--no-grouped]
"""
import argparse
import json
import os
import pathlib
import statistics
import sys
import time

import pandas as pd

import korvel.brisel_engine as be

DATA = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "m3_monthly.csv.gz"
HORIZON = 18
PERIOD = 12
SEARCH = dict(test_size=6, n_steps=2, step_size=6, metric="smape")


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def quiet(fn):
    """Run with tqdm's bar sent nowhere, so that terminal output is not timed."""
    def run():
        saved = sys.stderr
        with open(os.devnull, "w") as sink:
            sys.stderr = sink
            try:
                return fn()
            finally:
                sys.stderr = saved
    return run


def grouped(worker_name, fn):
    """fn with the driver's worker rebound, which makes the driver take the grouped apply."""
    def run():
        worker = getattr(be, worker_name)
        setattr(be, worker_name, lambda df, **kwargs: worker(df, **kwargs))
        try:
            return fn()
        finally:
            setattr(be, worker_name, worker)
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--search-repeat", type=int, default=3)
    parser.add_argument("--no-grouped", action="store_true", help="skip the grouped-apply rows (slow)")
    args = parser.parse_args()

    data = pd.read_csv(DATA)
    train = data[data["split"] == "train"].drop(columns="split")
    series = [g.sort_values("ds")["y"].to_numpy() for _, g in train.groupby("unique_id")]
    periods = [[PERIOD] if PERIOD * 1.5 < len(y) else None for y in series]
    print(f"{len(series):,} series, {len(train):,} rows, horizon {HORIZON}, seasonal_period={PERIOD}; "
          f"median of {args.repeat} runs ({args.search_repeat} for the search)")

    def bare_fit():
        for y, p in zip(series, periods):
            m = be.Forecaster(verbose=1)
            m.fit(y, seasonal_period=p)
            m.predict(HORIZON)

    def bare_search():
        for y, p in zip(series, periods):
            m = be.Forecaster(verbose=1)
            best = m.optimize(y, seasonal_period=p, params=None, **SEARCH)
            m.fit(y, **best)
            m.predict(HORIZON)
            json.dumps(best)

    def fit_df():
        return be.fit_from_df(train, HORIZON, "MS", seasonal_period=PERIOD)

    def search_df():
        return be.optimize_from_df(train.copy(), HORIZON, SEARCH["test_size"], SEARCH["n_steps"], "MS",
                                   step_size=SEARCH["step_size"], seasonal_period=PERIOD, metric=SEARCH["metric"])

    rows = []
    fit_bare = median_time(bare_fit, args.repeat)
    fit_whole = median_time(quiet(fit_df), args.repeat)
    rows.append(("bare loop: Forecaster fit + predict", fit_bare, None))
    rows.append(("fit_from_df", fit_whole, fit_whole / fit_bare))
    if not args.no_grouped:
        fit_grouped = median_time(quiet(grouped("fit_forecaster", fit_df)), max(1, args.repeat // 2))
        rows.append(("fit_from_df, grouped apply", fit_grouped, fit_grouped / fit_bare))
    search_bare = median_time(bare_search, args.search_repeat)
    search_whole = median_time(quiet(search_df), args.search_repeat)
    rows.append(("bare loop: optimize + fit + predict", search_bare, None))
    rows.append(("optimize_from_df", search_whole, search_whole / search_bare))
    if not args.no_grouped:
        search_grouped = median_time(quiet(grouped("opt_forecaster", search_df)), 1)
        rows.append(("optimize_from_df, grouped apply", search_grouped, search_grouped / search_bare))

    width = max(len(r[0]) for r in rows) + 2
    print(f"{'what':<{width}}{'seconds':>9}{'x bare':>9}")
    for name, seconds, ratio in rows:
        print(f"{name:<{width}}{seconds:>9.3f}{'' if ratio is None else f'{ratio:9.2f}'}")
    print("targets: fit_from_df <= 5x its bare loop, optimize_from_df <= 1.3x its bare loop")


if __name__ == "__main__":
    main()
