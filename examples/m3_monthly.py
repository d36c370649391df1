"""Forecast the 1,428 monthly series of the M3 competition and score them.

Every series is forecast 18 months ahead twice: with fit_from_df (one fixed
configuration, seasonal period 12) and with optimize_from_df (a parameter
search by cross-validation per series). The forecasts are scored by sMAPE
against the 18 held-out months and printed next to published results; a plot
of a few series is saved as a PNG.

Run from the project folder after `pip install .`:

    python examples/m3_monthly.py
"""
import argparse
import pathlib
import time

import matplotlib

matplotlib.use("Agg")  # write the figure to a file, no window needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from korvel.brisel_engine import fit_from_df, optimize_from_df  # noqa: E402

HORIZON = 18
DATA = pathlib.Path(__file__).resolve().parent / "data" / "m3_monthly.csv.gz"
# Average sMAPE (%) over the 18 months on the same 1,428 series (see data/README.md).
PUBLISHED = [("Theta", 13.89), ("ForecastPro", 13.90), ("Naive2", 16.89)]


def load(limit=None):
    data = pd.read_csv(DATA)
    if limit:
        keep = data["unique_id"].drop_duplicates().iloc[:limit]
        data = data[data["unique_id"].isin(keep)]
    train = data[data["split"] == "train"].drop(columns="split")
    test = data[data["split"] == "test"].drop(columns="split")
    test = test.assign(ds=pd.to_datetime(test["ds"], format="%Y-%m-%d"))
    return train, test


def forecasts_for(result, test):
    """The forecast of every held-out month, next to its actual value."""
    future = result.reset_index(drop=True)[["unique_id", "ds", "forecaster"]]
    scored = test.merge(future, on=["unique_id", "ds"], how="left")
    if scored["forecaster"].isna().any():
        raise RuntimeError("a held-out month got no forecast")
    return scored


def smape(actual, forecast):
    """sMAPE in percent, as the M3 results define it."""
    actual, forecast = np.asarray(actual, float), np.asarray(forecast, float)
    return float(np.mean(200 * np.abs(actual - forecast) / (np.abs(actual) + np.abs(forecast))))


def plot(train, test, results, path, n=4):
    train = train.assign(ds=pd.to_datetime(train["ds"], format="%Y-%m-%d"))
    # series of unknown start are dated from the placeholder year 1701 (data/README.md): their years
    # mean nothing on a calendar axis
    first = train.groupby("unique_id")["ds"].min()
    ids = first[first.dt.year >= 1900].index.to_series().sort_values()
    if ids.empty:
        return False
    ids = ids.iloc[np.linspace(0, len(ids) - 1, min(n, len(ids))).astype(int)]
    fig, axes = plt.subplots(len(ids), 1, figsize=(10, 2.6 * len(ids)), squeeze=False)
    for ax, sid in zip(axes[:, 0], ids):
        hist = train[train["unique_id"] == sid].tail(72)
        ax.plot(hist["ds"], hist["y"], color="black", label="history")
        actual = test[test["unique_id"] == sid]
        ax.plot(actual["ds"], actual["y"], color="black", linestyle=":", label="actual")
        for (name, result), colour in zip(results.items(), ("tab:blue", "tab:red")):
            f = result.loc[sid]
            f = f[f["y"].isna()]
            ax.plot(f["ds"], f["forecaster"], color=colour, linestyle="--", label=name)
        ax.set_title(f"M3 monthly series {sid}", fontsize=10)
    axes[0, 0].legend(loc="upper left", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--limit", type=int, default=None, help="use only the first N series (quick run)")
    parser.add_argument("--plot", default="m3_monthly.png", help="where to save the figure")
    args = parser.parse_args()

    train, test = load(args.limit)
    n_series = train["unique_id"].nunique()
    print(f"M3 monthly: {n_series:,} series, forecasting {HORIZON} months ahead")

    rows, results = [], {}

    start = time.perf_counter()
    fitted = fit_from_df(train, forecast_horizon=HORIZON, freq="MS", seasonal_period=12)
    rows.append(("korvel fit_from_df", fitted, time.perf_counter() - start))

    start = time.perf_counter()
    # Cross-validation plan: two windows of six months, six months apart (what the front class
    # uses for monthly data), scored by the error reported below. optimize_from_df converts the
    # time column of the frame it is given: hand it a copy.
    searched = optimize_from_df(train.copy(), forecast_horizon=HORIZON, test_size=6, n_steps=2, step_size=6,
                                freq="MS", seasonal_period=12, metric="smape")
    rows.append(("korvel optimize_from_df", searched, time.perf_counter() - start))

    print()
    print(f"{'method':<28}{'sMAPE %':>9}{'time s':>9}")
    for name, result, seconds in rows:
        scored = forecasts_for(result, test)
        print(f"{name:<28}{smape(scored['y'], scored['forecaster']):>9.2f}{seconds:>9.1f}")
        results[name.split()[-1]] = result
    for name, value in PUBLISHED:
        print(f"{name + ' (published)':<28}{value:>9.2f}")
    if args.limit:
        print("(published figures are for all 1,428 series)")

    if plot(train, test, results, args.plot):
        print(f"\nplot saved to {args.plot}")
    else:
        print("\nno series with calendar dates to plot")


if __name__ == "__main__":
    main()
