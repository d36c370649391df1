"""Wall time of the exogenous effects and the front method on synthetic series.

Timed, median of --repeat runs each, for a monthly case (10 years of history, 12 steps) and a
daily case (5 years of history, 365 steps), three indicator variables and two numeric ones:

- ExogClassification.add_exog with a direct strategy (Mode3) and a history strategy (Mode9),
  native (plain float frames, naive stamps, numpy forecast) next to the same call with the
  stamps in UTC and the forecast as a list, which takes the steps through pandas one by one;
- ExogRegression.add_exog (two variables, each decomposed by a fresh Forecaster);
- SeriesToolbox.handle_exog_data with both kinds of variables;
- Brisel().fit_and_predict on the monthly series with both kinds of variables, direct fit.

    python bench/bench_exog.py [--repeat 20]
"""
import argparse

import numpy as np
import pandas as pd

import korvel.brisel_engine as be
from _timing import median_ms


def case(freq, n, horizon, seed=0):
    rng = np.random.default_rng(seed)
    idx = pd.date_range("2015-01-01", periods=n + horizon, freq=freq)
    t = np.arange(n)
    df = pd.DataFrame({"target": 100 + 0.1 * t + 10 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 2, n)},
                      index=idx[:n])
    indicators = [pd.DataFrame({f"ind{j}": rng.integers(0, 2, n + horizon)}, index=idx) for j in range(3)]
    numeric = [pd.DataFrame({f"num{j}": 50 + np.cumsum(rng.normal(0, 1, n + horizon))}, index=idx) for j in range(2)]
    forecast = 100 + rng.normal(0, 1, horizon)
    return df, indicators, numeric, forecast


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    E = be.ExogClassificationStrategy
    rows = []
    for label, freq, n, horizon, season in [("monthly", "MS", 120, 12, 12), ("daily", "D", 1826, 365, 365)]:
        df, ind, num, forecast = case(freq, n, horizon)
        gdf = df.tz_localize("UTC")
        gind = [x.tz_localize("UTC") for x in ind]
        glist = list(forecast)
        for m in ("Mode3", "Mode9"):
            strategy = getattr(E, m)
            native = median_ms(lambda: be.ExogClassification.add_exog(forecast, df, horizon, ind, strategy), args.repeat)
            generic = median_ms(lambda: be.ExogClassification.add_exog(glist, gdf, horizon, gind, strategy),
                                max(3, args.repeat // 5))
            rows.append((f"{label}: classification {m}", native, generic))
        rows.append((f"{label}: regression, 2 variables",
                     median_ms(lambda: be.ExogRegression.add_exog(forecast, df, season, horizon, num, 3), args.repeat),
                     None))
        spec_c = {"data": ind, "strategy": E.Mode9}
        spec_r = {"data": num, "window": 3}
        rows.append((f"{label}: handle_exog_data, both",
                     median_ms(lambda: be.SeriesToolbox.handle_exog_data(forecast, df, freq, horizon, spec_c, spec_r),
                               args.repeat), None))
        if label == "monthly":
            rows.append(("monthly: Brisel.fit_and_predict, both",
                         median_ms(lambda: be.Brisel().fit_and_predict(df, spec_c, spec_r, False, horizon),
                                   args.repeat), None))
    width = max(len(r[0]) for r in rows)
    print(f"{'case':<{width}}  {'native ms':>10}  {'through pandas ms':>18}")
    for name, native, generic in rows:
        g = f"{generic:18.2f}" if generic is not None else f"{'':>18}"
        print(f"{name:<{width}}  {native:10.2f}  {g}")


if __name__ == "__main__":
    main()
