"""Plain-Python transcriptions of the exogenous-effect steps, kept as oracles.

Written for clarity, not speed: every step of the indicator strategies and of
the numeric effects as pandas and numpy would run it, so the library's native
and generic paths can be compared against it on random inputs.
"""
import math
import warnings

import numpy as np
import pandas as pd


def infer_freq(index):
    """pandas' frequency string, without the warning of releases moving to offsets."""
    try:
        pd.get_option("future.infer_freq_returns_offset")
    except (KeyError, AttributeError):
        return pd.infer_freq(index)
    with pd.option_context("future.infer_freq_returns_offset", True):
        freq = pd.infer_freq(index)
    return None if freq is None else freq.freqstr


def concat(objs):
    """pd.concat(axis=1), sorting a union of time stamps as pandas always has."""
    stamps = len(objs) > 0 and all(isinstance(o.index, pd.DatetimeIndex) for o in objs)
    differ = stamps and not all(objs[0].index.equals(o.index) for o in objs)
    return pd.concat(objs, axis=1, sort=True) if differ else pd.concat(objs, axis=1)


def indicator_shares(dataframe, exog_data):
    n = len(dataframe.index)
    train = [df.iloc[0:n, 0] for df in exog_data]
    names = [df.columns[0] for df in exog_data]
    exog_train_df = concat(train)
    # fitted as numbers: booleans count 1 and 0
    X = exog_train_df.to_numpy(dtype="float64")
    Y = dataframe["target"].values
    X = np.pad(X, ((0, 0), (1, 0)), mode="constant", constant_values=1)
    coefficients = np.linalg.inv(X.T @ X) @ X.T @ Y
    contributions = X * coefficients.T
    total = np.sum(contributions, axis=0)
    magnitude = np.sum(np.abs(contributions))
    pct = (total / magnitude if magnitude != 0 else total / 1) * 100
    return pd.Series(data=list(pct)[1:], index=names), exog_train_df


def indicator_effects(forecast, dataframe, horizon, exog_data, mode):
    """The ExogEffectMap of strategy `mode` (an int, 1 to 12)."""
    shares, exog_train_df = indicator_shares(dataframe, exog_data)
    n = len(dataframe.index)
    forecast_exog = concat([df.iloc[n:, 0] for df in exog_data])
    max_train_date = dataframe.index.max()
    result = {}

    def effect(i, name, weight=None):
        if weight is None:
            return forecast[i] * (shares[name] / 100)
        return forecast[i] * (shares[name] * weight / 100)

    def scan(i, column):
        year, ones, zeros = 1, 0, 0
        while True:
            try:
                date_time = forecast_exog.index[i] - pd.DateOffset(years=year)
                if date_time > max_train_date:
                    year += 1
                    continue
                row = exog_train_df.loc[date_time]
            except Exception:
                break
            if row.iloc[column] == 1:
                ones += 1
            else:
                zeros += 1
            year += 1
        return ones, zeros

    for i in range(horizon):
        total = 0
        if mode == 1:
            try:
                row = exog_train_df.loc[forecast_exog.index[i] - pd.DateOffset(years=1)]
                frow = forecast_exog.iloc[i]
            except Exception:
                continue
            for (name, before), (_, now) in zip(row.items(), frow.items()):
                if before == now:
                    continue
                total = total + effect(i, name) if now == 1 else total - effect(i, name)
        elif mode in (2, 3, 4, 5):
            try:
                frow = forecast_exog.iloc[i]
            except Exception:
                continue
            if mode in (2, 3):
                for name, now in frow.items():
                    if now == 1:
                        total += effect(i, name)
                    elif mode == 3:
                        total -= effect(i, name)
            elif mode == 4:
                pct, count = 0.0, 0
                for name, now in frow.items():
                    if now == 1:
                        pct += shares[name]
                        count += 1
                pct = pct / count if count > 2 else pct / 2
                try:
                    result[forecast_exog.index[i]] = forecast[i] * (pct / 100)
                except Exception:
                    pass
                continue
            else:
                p1 = p0 = 0.0
                c1 = c0 = 0
                for name, now in frow.items():
                    if now == 1:
                        p1 += shares[name]
                        c1 += 1
                    else:
                        p0 += shares[name]
                        c0 += 1
                p1 = p1 / c1 if c1 > 2 else p1 / 2
                p0 = p0 / c0 if p0 > 2 else p0 / 2
                total += forecast[i] * (p1 / 100)
                total -= forecast[i] * (p0 / 100)
        else:
            for column in range(forecast_exog.shape[1]):
                ones, zeros = scan(i, column)
                try:
                    frow = forecast_exog.iloc[i]
                except Exception:
                    continue
                now = frow.iloc[column]
                name = frow.index[column]
                sign = 1 if now == 1 else -1
                if mode in (6, 7):
                    if ones == zeros or (1 if ones > zeros else 0) == now:
                        continue
                    if mode == 6:
                        total = total + sign * effect(i, name)
                        continue
                if mode in (7, 8):
                    o, z = max(ones, 1), max(zeros, 1)
                    r = o / z if now == 1 else z / o
                    total = total + sign * effect(i, name, 1 if r > 1 else r)
                    continue
                floor = 0.01 if mode in (9, 11) else 0
                upper = zeros if (now == 1) == (mode <= 10) else ones
                weight = floor if upper == 0 else upper / (ones + zeros)
                total = total + sign * effect(i, name, weight)
        try:
            result[forecast_exog.index[i]] = total
        except Exception:
            pass
    return result, shares


def relative_change_exists(before, after, change):
    """A trend's relative change exists only between two positive finite values."""
    try:
        before, after, change = float(before), float(after), float(change)
    except Exception:  # noqa: BLE001 - a value that is no number has no change
        return False
    return 0 < before < math.inf and 0 < after < math.inf and math.isfinite(change)


def numeric_effects(forecast, dataframe, season_length, horizon, exog_data, ma, forecaster, full=True):
    """ExogRegression.add_exog: `full` with trend, seasonality and percent
    columns; otherwise series_toolbox's change-only table. A step whose trend
    values are not both positive gets no entry of that variable, its change
    cell NaN, and one RuntimeWarning names each variable with such steps."""
    from sklearn.preprocessing import MinMaxScaler

    names = [df.columns[0] for df in exog_data]
    frame = concat(list(exog_data))
    flat = []
    for name in names:
        scaled = MinMaxScaler().fit_transform(frame[name].values.reshape(-1, 1))
        dec = forecaster().seasonal_decompose(scaled.flatten(), seasonal_period=season_length, ma=ma)
        trend = dec["trend"]
        # a trend that never moves has no change (a constant variable scales to zeros: not 0 / 0)
        # (told as the library tells it: a plain ndarray of 8-byte floats, in either byte order)
        flat.append(type(trend) is np.ndarray and trend.dtype.kind == "f" and trend.dtype.itemsize == 8
                    and trend.ndim == 1
                    and bool(np.all(np.isfinite(trend))) and bool(np.all(trend == trend[:1])))
        frame[name + "_trend"] = trend
        if full:
            frame[name + "_seasonality"] = dec["seasonality"]
    n = len(dataframe.index)
    frame = frame.iloc[n - 1:].copy()
    for name, still in zip(names, flat):
        frame[name + "_per"] = frame[name + "_trend"].pct_change(fill_method=None)
        if still:
            frame[name + "_per"] = frame[name + "_per"].fillna(0.0)
    result, table = {}, pd.DataFrame()
    skipped = dict.fromkeys(names, 0)
    for i in range(horizon):
        for name, still in zip(names, flat):
            try:
                change = frame.iloc[i + 1][name + "_per"]
                label = frame.index[i + 1]
                trend = frame[name + "_trend"]
                exists = still or relative_change_exists(trend.iloc[i], trend.iloc[i + 1], change)
                value = forecast[i]
                if exists:
                    # a later variable's product replaces an earlier one's for the same stamp
                    result[label] = value * change
                else:
                    skipped[name] += 1
                if full:
                    for suffix in ("_trend", "_seasonality"):
                        table.loc[label, name + suffix] = frame.at[label, name + suffix]
                    table.loc[label, name + "_per"] = frame.at[label, name + "_per"] * 100 if exists else np.nan
                else:
                    table.loc[label, name + "_per"] = change if exists else np.nan
            except Exception:
                pass
    parts = [f"of {name!r} at {k} step{'' if k == 1 else 's'}" for name, k in skipped.items() if k]
    if parts:
        warnings.warn("a relative change needs two positive trend values: no effect " + ", ".join(parts),
                      RuntimeWarning)
    return result, table


class StubForecaster:
    """Stands in for the model: records what it is asked and answers simply.

    fit returns the series plus one; predict returns 10, 20, 30, ...;
    optimize returns a fixed winner; seasonal_decompose gives trend = 1 + y
    and seasonality = y / 10.
    """

    calls = []
    winner = {"seasonal_period": None, "max_rounds": 3, "smoother": False}

    def __init__(self, verbose=1, robust=None):
        self.verbose = verbose
        type(self).calls.append(("init", (verbose, robust)))

    def fit(self, y, **kwargs):
        type(self).calls.append(("fit", kwargs))
        self.y = np.asarray(y, dtype=float)
        self.fitted = self.y + 1.0
        return self.fitted

    def predict(self, forecast_horizon, X=None):
        type(self).calls.append(("predict", forecast_horizon))
        return 10.0 * np.arange(1, forecast_horizon + 1)

    def optimize(self, y, test_size, n_steps, step_size=1, seasonal_period=None, metric="smape", params=None):
        type(self).calls.append(("optimize", dict(test_size=test_size, n_steps=n_steps, step_size=step_size,
                                                  seasonal_period=seasonal_period, metric=metric)))
        return dict(type(self).winner)

    def seasonal_decompose(self, y, **kwargs):
        type(self).calls.append(("decompose", kwargs))
        kwargs["seasonal_period"]
        y = np.asarray(y, dtype=float)
        self.fit(y, **kwargs)
        return {"y": y, "trend": 1.0 + y, "seasonality": y / 10.0, "exogenous": np.zeros_like(y),
                "residuals": np.zeros_like(y)}


def stub_forecaster(monkeypatch, module):
    """A fresh stub class bound as `Forecaster` in the module namespace."""
    cls = type("StubForecaster", (StubForecaster,), {"calls": []})
    monkeypatch.setattr(module, "Forecaster", cls, raising=False)
    return cls
