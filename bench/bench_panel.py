"""Wall time of the panel drivers on the 1,428 M3 monthly series.

Prints where the time of fit_from_df goes: the model's fits and forecasts
(the same Forecaster calls made series by series, without pandas) versus the
rest (pandas: conversion, sort, grouping, per-series frames, concat). The
drivers are also timed with a model that does no work, which isolates the
pandas side. Target: fit_from_df under 3 s.

    python bench/bench_panel.py [--repeat 5] [--optimize]
"""
import argparse
import os
import pathlib
import statistics
import sys
import time

import numpy as np
import pandas as pd

import korvel.brisel_engine as be

DATA = pathlib.Path(__file__).resolve().parents[1] / "examples" / "data" / "m3_monthly.csv.gz"
HORIZON = 18
PERIODS = [12]


class NoWork:
    """A model that answers at once: the drivers' own cost."""

    def __init__(self, verbose=1):
        pass

    def fit(self, y, **kwargs):
        self.last = y[-1]
        return y

    def predict(self, forecast_horizon):
        return np.full(forecast_horizon, self.last)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--optimize", action="store_true", help="also time optimize_from_df (once)")
    args = parser.parse_args()

    data = pd.read_csv(DATA)
    train = data[data["split"] == "train"].drop(columns="split")
    series = [g["y"].to_numpy() for _, g in train.groupby("unique_id")]
    print(f"{len(series):,} series, {len(train):,} rows, horizon {HORIZON}, seasonal_period=12; "
          f"median of {args.repeat} runs")

    model = getattr(be, "Forecaster", None)
    rows = []
    be.Forecaster = NoWork
    try:
        rows.append(("fit_from_df, model doing no work", median_time(
            quiet(lambda: be.fit_from_df(train, HORIZON, "MS", seasonal_period=12)), args.repeat)))
    finally:
        if model is None:
            del be.Forecaster
        else:
            be.Forecaster = model

    if model is None:
        rows.append(("fit_from_df (no Forecaster in this build)", float("nan")))
    else:
        def fits_only():
            for y in series:
                periods = [p for p in PERIODS if p * 1.5 < len(y)] or None
                m = model(verbose=1)
                m.fit(y, seasonal_period=periods)
                m.predict(HORIZON)

        whole = median_time(quiet(lambda: be.fit_from_df(train, HORIZON, "MS", seasonal_period=12)), args.repeat)
        fits = median_time(fits_only, args.repeat)
        rows.append(("fit_from_df, whole call", whole))
        rows.append(("  fits: Forecaster.fit + predict", fits))
        rows.append(("  the rest: pandas and glue", whole - fits))
        if args.optimize:
            start = time.perf_counter()
            quiet(lambda: be.optimize_from_df(train.copy(), HORIZON, 6, 2, "MS", step_size=6,
                                              seasonal_period=12, metric="smape"))()
            rows.append(("optimize_from_df (one run)", time.perf_counter() - start))

    width = max(len(r[0]) for r in rows) + 2
    print(f"{'what':<{width}}{'seconds':>9}")
    for name, seconds in rows:
        print(f"{name:<{width}}{seconds:>9.3f}")
    print("target: fit_from_df whole call under 3 s")


if __name__ == "__main__":
    main()
