"""Panel drivers: a series that the model declines to fit (values that are not
finite; the log scale asked for values that are not all positive) keeps its
rows with NaN forecasts, one warning names it, and every other series is
forecast as it would be without it. Any other failure still ends the call."""
import importlib
import json
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal, assert_series_equal

MODULES = ["brisel_engine", "korvel_engine", "series_toolbox"]
DECLINED = re.compile(r"^(\d+) series could not be fitted and hold NaN: (.*?) \((.*)\)$")


def panel(ids=("a", "b", "c"), n=30):
    t = np.arange(n)
    stamps = pd.date_range("2021-01-04", periods=n, freq="D")
    return pd.DataFrame({"unique_id": np.repeat(list(ids), n), "ds": np.tile(stamps, len(ids)),
                         "y": np.concatenate([20 + (k + 1) * 0.5 * t + 3 * np.sin(2 * np.pi * t / 7)
                                              for k in range(len(ids))])})


def spoiled(df, value, ids=("b",), at=5):
    out = df.copy()
    for sid in ids:
        out.loc[out.index[out["unique_id"] == sid][at], "y"] = value
    return out


# the grouped apply's own forms of the frame: stamps with a time zone, a nullable value column
ROUTES = {
    "whole frame": lambda df: df,
    "time zone": lambda df: df.assign(ds=df["ds"].dt.tz_localize("UTC")),
    "nullable values": lambda df: df.astype({"y": "Float64"}),
    "worker rebound": lambda df: df,  # the module's worker name bound to a wrapper
}
KINDS = {
    # value that spoils b, fit_from_df keywords, optimize_from_df keywords, the reason given
    "NaN": (np.nan, {"seasonal_period": 7}, {"seasonal_period": 7}, "y must hold finite values"),
    "infinity": (np.inf, {}, {"params": {"ma": [2, 3]}}, "y must hold finite values"),
    "zero, multiplicative": (0.0, {"multiplicative": True, "seasonal_period": 7},
                             {"params": {"multiplicative": [True], "max_rounds": [3, 8]}},
                             "multiplicative mode needs positive values"),
}
DRIVERS = {"fit_from_df": ((4, "D"), "fit_forecaster"), "optimize_from_df": ((4, 4, 2, "D"), "opt_forecaster")}


def run(m, driver, df, kwargs, route, monkeypatch):
    """The driver's frame and every warning it gave, as (category, text)."""
    args, worker_name = DRIVERS[driver]
    with monkeypatch.context() as patch:
        if route == "worker rebound":
            worker = getattr(m, worker_name)
            patch.setattr(m, worker_name, lambda frame, **k: worker(frame, **k))
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            out = getattr(m, driver)(df, *args, **kwargs)
    return out, [(w.category, str(w.message)) for w in seen]


def call(m, driver, df, kwargs, route, monkeypatch):
    out, seen = run(m, driver, df, kwargs, route, monkeypatch)
    return out, [text for category, text in seen if issubclass(category, RuntimeWarning) and DECLINED.match(text)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("name", MODULES)
def test_a_declined_series_holds_nan_and_the_others_are_forecast(name, driver, route, kind, monkeypatch):
    m = importlib.import_module(f"korvel.{name}")
    value, fit_kwargs, search_kwargs, reason = KINDS[kind]
    kwargs = fit_kwargs if driver == "fit_from_df" else search_kwargs
    shape = ROUTES[route]
    df = shape(spoiled(panel(), value))
    out, declined = call(m, driver, df.copy(), kwargs, route, monkeypatch)
    assert len(declined) == 1
    count, ids, why = DECLINED.match(declined[0]).groups()
    assert (count, ids) == ("1", "'b'") and why.startswith(reason)

    b = out.loc["b"]
    assert len(b) == 30 + 4 and b["forecaster"].isna().all()
    assert_frame_equal(b.iloc[:30][["unique_id", "y"]].reset_index(drop=True),
                       df[df["unique_id"] == "b"][["unique_id", "y"]].reset_index(drop=True), check_dtype=False)
    assert b["ds"].iloc[30:].tolist() == list(pd.date_range(b["ds"].iloc[29] + pd.Timedelta(days=1), periods=4,
                                                            freq="D"))
    # the others exactly as without b
    alone, none = call(m, driver, df[df["unique_id"] != "b"].copy(), kwargs, route, monkeypatch)
    assert none == []
    assert_frame_equal(out.loc[["a", "c"]], alone.loc[["a", "c"]], check_exact=True, check_index_type=False,
                       check_categorical=False)

    if driver == "optimize_from_df":
        # what the search returned for b, on every history row
        y = df[df["unique_id"] == "b"]["y"].to_numpy(dtype=float, na_value=np.nan)
        search = {"seasonal_period": [7] if "seasonal_period" in kwargs else None, "test_size": 4, "n_steps": 2,
                  "metric": "mse", "params": kwargs.get("params"), "step_size": 1}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            best = m.Forecaster().optimize(y, **search)
        assert set(b["opt_param"].iloc[:30]) == {json.dumps(best)} and b["opt_param"].iloc[30:].isna().all()


def flags(ids=("a", "b", "c"), n=30):
    """Daily flags of a weekly event in pandas' nullable booleans, each series firing on a day of its own."""
    t = np.arange(n)
    stamps = pd.date_range("2021-01-04", periods=n, freq="D")
    return pd.DataFrame({"unique_id": np.repeat(list(ids), n), "ds": np.tile(stamps, len(ids)),
                         "y": pd.array(np.concatenate([(t + k) % 7 == 0 for k in range(len(ids))]),
                                       dtype="boolean")})


@pytest.mark.parametrize("route", ["whole frame", "worker rebound"])
@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("name", MODULES)
def test_flags_with_a_missing_value_give_the_float64_panels_frame(name, driver, route, monkeypatch):
    m = importlib.import_module(f"korvel.{name}")
    df = spoiled(flags(), pd.NA)
    assert df["y"].dtype == "boolean" and df["y"].isna().sum() == 1
    kwargs = {"seasonal_period": 7}
    got, got_warnings = run(m, driver, df.copy(), kwargs, route, monkeypatch)
    want, want_warnings = run(m, driver, df.astype({"y": "Float64"}), kwargs, route, monkeypatch)
    assert got_warnings == want_warnings
    assert [text for _, text in got_warnings if DECLINED.match(text)] == [
        "1 series could not be fitted and hold NaN: 'b' (y must hold finite values (it holds NaN or infinity))"]
    assert got["y"].dtype == "boolean"
    assert_frame_equal(got.drop(columns="y"), want.drop(columns="y"), check_exact=True)
    assert_series_equal(got["y"].astype("Float64"), want["y"], check_exact=True)


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("route", ["whole frame", "worker rebound"])
def test_many_declined_series_are_named_in_one_warning(driver, route, monkeypatch):
    m = importlib.import_module("korvel.brisel_engine")
    ids = tuple("abcdefghij")
    df = spoiled(panel(ids=ids, n=20), np.nan, ids=ids[1:8])
    out, declined = call(m, driver, df, {}, route, monkeypatch)
    assert declined == ["7 series could not be fitted and hold NaN: 'b', 'c', 'd', 'e', 'f' and 2 more "
                        "(y must hold finite values (it holds NaN or infinity))"]
    assert out.loc[list(ids[1:8]), "forecaster"].isna().all()
    assert out.loc[["a", "i", "j"], "forecaster"].notna().all()


def test_ids_that_are_not_text_are_named_as_they_print(monkeypatch):
    m = importlib.import_module("korvel.brisel_engine")
    df = spoiled(panel(), np.nan).assign(unique_id=lambda d: d["unique_id"].map({"a": 1, "b": 2, "c": 3}))
    df.loc[df["unique_id"] == 2, "y"] = np.nan
    _, declined = call(m, "fit_from_df", df, {}, "whole frame", monkeypatch)
    assert declined[0].startswith("1 series could not be fitted and hold NaN: 2 (")


def test_every_series_declined(monkeypatch):
    m = importlib.import_module("korvel.brisel_engine")
    df = spoiled(panel(), np.inf, ids=("a", "b", "c"))
    out, declined = call(m, "fit_from_df", df, {"floor": 0}, "whole frame", monkeypatch)
    assert out["forecaster"].isna().all() and len(out) == 3 * 34
    assert declined[0].startswith("3 series could not be fitted and hold NaN: 'a', 'b', 'c' (")


@pytest.mark.parametrize("route", ["whole frame", "worker rebound"])
def test_other_failures_still_end_the_call(route, monkeypatch):
    m = importlib.import_module("korvel.brisel_engine")
    df = spoiled(panel(), np.nan)
    # fit's own refusal of a keyword comes first, for the first series
    with pytest.raises(TypeError, match="unexpected keyword argument 'no_such'"):
        call(m, "fit_from_df", df, {"no_such": 1}, route, monkeypatch)
    # a failure of another kind, on the series after the declined one
    with pytest.raises(ValueError, match="seasonal periods must be positive"):
        call(m, "fit_from_df", df, {"seasonal_period": 0}, route, monkeypatch)


def test_a_worker_called_directly_raises(monkeypatch):
    m = importlib.import_module("korvel.brisel_engine")
    one = spoiled(panel(), np.nan)
    one = one[one["unique_id"] == "b"].copy()
    with pytest.raises(ValueError, match="finite"):
        m.fit_forecaster(one, "unique_id", "ds", "y", 3, "D", 1)
    with pytest.raises(ValueError, match="finite"), pytest.warns(RuntimeWarning, match="no candidate"):
        m.opt_forecaster(one, "unique_id", "ds", "y", "D", None, 3, 3, 1, "mse", {"ma": [2]}, 1, 1)
