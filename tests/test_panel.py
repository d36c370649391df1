"""Panel drivers: fit_from_df, optimize_from_df and their per-series workers.

The model is replaced by a recording stand-in so that these tests pin the
drivers' own work (grouping, period filter, future stamps, frame shape);
tests/test_panel_model.py runs them with the real Forecaster.
"""
import importlib
import json
import types

import numpy as np
import pandas as pd
import pytest

MODULES = ["brisel_engine", "korvel_engine", "series_toolbox"]


class StubForecaster:
    """Fits 2*y - 1 and forecasts last + 1, last + 2, ...; records every call."""

    calls = None  # set per test

    def __init__(self, verbose=1):
        self.verbose = verbose

    def fit(self, y, seasonal_period=None, X=None, ma=None, trend_penalty=True):
        self.calls.append(("fit", np.array(y, copy=True), {"seasonal_period": seasonal_period, "X": X, "ma": ma,
                                                          "trend_penalty": trend_penalty, "verbose": self.verbose}))
        self.y = np.asarray(y, dtype=float)
        return 2 * self.y - 1

    def predict(self, forecast_horizon):
        self.calls.append(("predict", forecast_horizon))
        return self.y[-1] + np.arange(1, forecast_horizon + 1, dtype=float)

    def optimize(self, y, test_size, n_steps, step_size=1, seasonal_period=None, metric="smape", params=None):
        self.calls.append(("optimize", len(y), {"test_size": test_size, "n_steps": n_steps, "step_size": step_size,
                                                "seasonal_period": seasonal_period, "metric": metric,
                                                "params": params}))
        return {"seasonal_period": seasonal_period, "trend_penalty": False, "ma": None}


@pytest.fixture(params=MODULES)
def mod(request, monkeypatch):
    m = importlib.import_module(f"korvel.{request.param}")
    stub = type("Forecaster", (StubForecaster,), {"calls": []})
    monkeypatch.setattr(m, "Forecaster", stub, raising=False)  # the model may not exist yet
    return m


def fits(m):
    return [c for c in m.Forecaster.calls if c[0] == "fit"]


def panel(lengths, start="2021-01-01", freq="D", extra=False):
    """Long frame with series 'a', 'b', ... of the given lengths, time as text."""
    rows = []
    for i, n in enumerate(lengths):
        sid = "abcdefgh"[i]
        stamps = pd.date_range(start, periods=n, freq=freq)
        for k, t in enumerate(stamps):
            rows.append({"unique_id": sid, "ds": t.isoformat(), "y": float((i + 1) * 10 + k)})
    df = pd.DataFrame(rows)
    if extra:
        df["note"] = "x"
        df["weight"] = np.arange(len(df))
    return df


# ---------------------------------------------------------------- signatures

def test_signatures(mod):
    assert mod.fit_forecaster.__defaults__ is None
    assert mod.opt_forecaster.__defaults__ is None
    assert mod.fit_from_df.__defaults__ == (None, "mse", "unique_id", "ds", "y", 1)
    assert mod.optimize_from_df.__defaults__ == (1, None, None, None, "mse", "unique_id", "ds", "y", 1)
    for f in (mod.fit_forecaster, mod.fit_from_df, mod.opt_forecaster, mod.optimize_from_df):
        assert f.__annotations__ == {}
        assert f.__doc__ is None
    with pytest.raises(TypeError, match=r"optimize_from_df\(\) got an unexpected keyword argument 'ma'"):
        mod.optimize_from_df(panel([5]), 2, 1, 1, "D", ma=3)
    with pytest.raises(TypeError, match=r"fit_from_df\(\) takes at least 3 positional arguments \(2 given\)"):
        mod.fit_from_df(panel([5]), 2)


# ------------------------------------------------------- period filter

@pytest.mark.parametrize(
    "n, given, expected",
    [
        (20, [7, 12, 14], [7, 12]),      # 10.5 and 18 below 20, 21 not
        (18, [12], None),                # 18 is not below 18
        (19, 12, [12]),                  # a bare period is taken as [12]
        (20, [7, 7, 14], [7, 7]),        # order and repeats kept
        (20, [], None),                  # nothing left is None
        (20, None, None),
        (20, np.int64(7), [7]),
    ],
)
def test_period_filter(mod, n, given, expected):
    mod.fit_from_df(panel([n]), 3, "D", seasonal_period=given)
    (_, y, kw), = fits(mod)
    assert len(y) == n
    assert kw["seasonal_period"] == expected
    if isinstance(given, np.integer):
        return  # the winner holding it cannot be written as JSON (see test_unwritable_winner)
    mod.Forecaster.calls.clear()
    mod.optimize_from_df(panel([n]), 3, 2, 1, "D", seasonal_period=given)
    opt, = [c for c in mod.Forecaster.calls if c[0] == "optimize"]
    assert opt[2]["seasonal_period"] == expected


def test_period_filter_per_series(mod):
    mod.fit_from_df(panel([20, 18, 10]), 2, "D", seasonal_period=[7, 12])
    assert [kw["seasonal_period"] for _, _, kw in fits(mod)] == [[7, 12], [7], None]


def test_without_period_keyword_fit_gets_none(mod):
    mod.fit_from_df(panel([10]), 2, "D")
    (_, _, kw), = fits(mod)
    assert kw == {"seasonal_period": None, "X": None, "ma": None, "trend_penalty": True, "verbose": 1}


def test_fit_keywords_and_verbose_reach_every_series(mod):
    mod.fit_from_df(panel([6, 7]), 2, "D", metric="mae", verbose=0, ma=3, trend_penalty=False)
    assert [kw for _, _, kw in fits(mod)] == [
        {"seasonal_period": None, "X": None, "ma": 3, "trend_penalty": False, "verbose": 0}] * 2
    assert [c for c in mod.Forecaster.calls if c[0] == "predict"] == [("predict", 2)] * 2


# ------------------------------------------------------- future stamps

@pytest.mark.parametrize(
    "history, freq, expected",
    [
        (["2024-01-30", "2024-01-31"], "D", ["2024-02-01", "2024-02-02", "2024-02-03"]),
        (["2024-02-01", "2024-03-01"], "MS", ["2024-04-01", "2024-05-01", "2024-06-01"]),
        # a calendar day later, then the next month end
        (["2023-12-31", "2024-01-31"], "ME", ["2024-02-29", "2024-03-31", "2024-04-30"]),
        (["2024-01-01", "2024-01-08"], "W-MON", ["2024-01-15", "2024-01-22", "2024-01-29"]),
        # sub-daily frequencies continue at their next stamp
        (["2024-01-01 09:00", "2024-01-01 10:00"], "h", ["2024-01-01 11:00", "2024-01-01 12:00",
                                                         "2024-01-01 13:00"]),
        (["2024-01-01 09:45", "2024-01-01 10:00"], "15min", ["2024-01-01 10:15", "2024-01-01 10:30",
                                                             "2024-01-01 10:45"]),
        (["2024-01-05 15:00", "2024-01-05 16:00"], "bh", ["2024-01-08 09:00", "2024-01-08 10:00",
                                                          "2024-01-08 11:00"]),
    ],
)
def test_future_stamps(mod, history, freq, expected):
    df = pd.DataFrame({"unique_id": "s", "ds": history, "y": [1.0, 2.0]})
    for out in (mod.fit_from_df(df, 3, freq), mod.optimize_from_df(df.copy(), 3, 1, 1, freq)):
        future = out.iloc[2:]
        assert list(future["ds"]) == list(pd.to_datetime(expected))
        assert list(future["forecaster"]) == [3.0, 4.0, 5.0]
        assert list(future.index) == [("s", 0), ("s", 1), ("s", 2)]


# ------------------------------------------------------- result frame

def test_fit_from_df_frame(mod):
    df = panel([3, 2], extra=True).iloc[::-1]  # rows in reverse order, extra columns
    out = mod.fit_from_df(df, 2, "D")
    assert list(out.columns) == ["unique_id", "ds", "y", "forecaster"]
    assert out.index.names == ["unique_id", None]
    assert list(out.index) == [("a", 0), ("a", 1), ("a", 2), ("a", 0), ("a", 1),
                               ("b", 3), ("b", 4), ("b", 0), ("b", 1)]
    assert list(out["unique_id"]) == ["a"] * 5 + ["b"] * 4
    assert out["ds"].dtype.kind == "M"
    np.testing.assert_array_equal(out["y"], [10, 11, 12, np.nan, np.nan, 20, 21, np.nan, np.nan])
    np.testing.assert_array_equal(out["forecaster"], [19, 21, 23, 13, 14, 39, 41, 22, 23])


def test_optimize_from_df_frame(mod):
    df = panel([4, 2], extra=True)
    out = mod.optimize_from_df(df, 2, 1, 1, "D", seasonal_period=[2, 7])
    assert list(out.columns) == ["unique_id", "ds", "y", "note", "weight", "forecaster", "opt_param"]
    hist = out[out["y"].notna()]
    future = out[out["y"].isna()]
    assert list(hist["weight"]) == [0, 1, 2, 3, 4, 5]
    assert list(hist["note"]) == ["x"] * 6
    assert future[["note", "weight", "opt_param"]].isna().all().all()
    # one text per series: 'b' has too few rows for either period
    assert list(hist["opt_param"]) == (
        [json.dumps({"seasonal_period": [2], "trend_penalty": False, "ma": None})] * 4
        + ['{"seasonal_period": null, "trend_penalty": false, "ma": null}'] * 2)
    np.testing.assert_array_equal(out["forecaster"], [19, 21, 23, 25, 14, 15, 39, 41, 22, 23])


def test_optimize_arguments_and_winner(mod):
    mod.optimize_from_df(panel([8]), 2, 3, 4, "D", step_size=2, params={"ma": [2, 3]}, seasonal_period=2,
                         metric="mae", verbose=0)
    (_, n, kw), = [c for c in mod.Forecaster.calls if c[0] == "optimize"]
    assert n == 8
    assert kw == {"test_size": 3, "n_steps": 4, "step_size": 2, "seasonal_period": [2], "metric": "mae",
                  "params": {"ma": [2, 3]}}
    # fit gets the winner's entries and nothing else
    (_, _, fkw), = fits(mod)
    assert fkw == {"seasonal_period": [2], "X": None, "ma": None, "trend_penalty": False, "verbose": 0}


def test_optimize_default_metric_is_mse(mod):
    mod.optimize_from_df(panel([8]), 2, 3, 4, "D")
    (_, _, kw), = [c for c in mod.Forecaster.calls if c[0] == "optimize"]
    assert kw["metric"] == "mse" and kw["step_size"] == 1 and kw["params"] is None


@pytest.mark.parametrize("floor", [None, 0, 15.5])
def test_floor(mod, floor):
    df = pd.DataFrame({"unique_id": "s", "ds": ["2024-01-01", "2024-01-02", "2024-01-03"], "y": [-3.0, 8.0, -9.0]})
    raw = np.array([-7.0, 15.0, -19.0, -8.0, -7.0])
    for out in (mod.fit_from_df(df, 2, "D", floor=floor), mod.optimize_from_df(df.copy(), 2, 1, 1, "D", floor=floor)):
        expected = raw if floor is None else np.maximum(raw, floor)
        np.testing.assert_array_equal(out["forecaster"], expected)


def test_caller_frame(mod):
    df = panel([4, 3], extra=True).sample(frac=1.0, random_state=1)
    before = df.copy()
    mod.fit_from_df(df, 2, "D", seasonal_period=2)
    pd.testing.assert_frame_equal(df, before)

    mod.optimize_from_df(df, 2, 1, 1, "D")
    assert df["ds"].dtype.kind == "M"
    assert list(df.index) == list(before.index)
    pd.testing.assert_frame_equal(df.drop(columns="ds"), before.drop(columns="ds"))
    assert list(df["ds"]) == list(pd.to_datetime(before["ds"]))


@pytest.mark.parametrize("driver", ["fit", "optimize"])
def test_interleaved_rows_same_result(mod, driver):
    df = panel([5, 4, 6], extra=True)
    shuffled = df.sample(frac=1.0, random_state=7)
    run = ((lambda d: mod.fit_from_df(d, 3, "D", seasonal_period=2)) if driver == "fit"
           else (lambda d: mod.optimize_from_df(d, 3, 1, 1, "D", seasonal_period=2)))
    pd.testing.assert_frame_equal(run(shuffled), run(df))


def test_custom_column_names_and_missing_ids(mod):
    df = panel([3, 2]).rename(columns={"unique_id": "series", "ds": "when", "y": "value"})
    df.loc[len(df)] = [None, "2021-01-09T00:00:00", 99.0]  # no id: belongs to no series
    out = mod.fit_from_df(df, 1, "D", id_column="series", time_column="when", value_column="value")
    assert list(out.columns) == ["series", "when", "value", "forecaster"]
    assert out.index.names == ["series", None]
    assert list(out["series"]) == ["a"] * 4 + ["b"] * 3
    assert 99.0 not in list(out["value"])


def test_numeric_ids_ascending(mod):
    df = pd.DataFrame({"unique_id": [10, 2, 10, 2], "ds": pd.to_datetime(["2024-01-01", "2024-01-01",
                                                                        "2024-01-02", "2024-01-02"]),
                       "y": [1.0, 2.0, 3.0, 4.0]})
    out = mod.fit_from_df(df, 1, "D")
    assert list(out.index.get_level_values(0)) == [2, 2, 2, 10, 10, 10]
    assert list(out["unique_id"]) == [2, 2, 2, 10, 10, 10]


def test_progress_bar_one_step_per_series(mod, capsys):
    mod.fit_from_df(panel([3, 3, 3]), 1, "D")
    assert "3/3" in capsys.readouterr().err


def test_worker_sees_every_column(mod, monkeypatch):
    """The grouped apply hands the worker the id column too (pandas 3 drops a grouping column)."""
    seen = []
    native = mod.fit_forecaster

    def spy(df, **kwargs):
        seen.append(list(df.columns))
        return native(df, **kwargs)

    monkeypatch.setattr(mod, "fit_forecaster", spy)
    out = mod.fit_from_df(panel([3, 2], extra=True), 1, "D")
    assert seen == [["unique_id", "ds", "y"]] * 2
    assert list(out["unique_id"]) == ["a"] * 4 + ["b"] * 3


def test_workers_called_directly(mod):
    df = panel([4])
    df["ds"] = pd.to_datetime(df["ds"])
    df.index = [7, 5, 6, 9]
    out = mod.fit_forecaster(df, "unique_id", "ds", "y", 2, "D", 1)
    assert list(out.index) == [7, 5, 6, 9, 0, 1]
    assert list(df.columns) == ["unique_id", "ds", "y", "forecaster"]  # added to the frame given
    out = mod.opt_forecaster(df, "unique_id", "ds", "y", "D", None, 2, 1, 1, "mse", None, 1, 1)
    assert list(out.columns) == ["unique_id", "ds", "y", "forecaster", "opt_param"]
    assert "opt_param" in df.columns


def reference_fit_forecaster(df, id_column, time_column, value_column, forecast_horizon, freq, verbose,
                             model_cls, **kwargs):
    """The worker written out with plain pandas calls, daily and coarser frequencies."""
    y = df[value_column].to_numpy()
    if kwargs.get("seasonal_period") is not None:
        kept = [p for p in kwargs["seasonal_period"] if p * 1.5 < len(y)]
        kwargs["seasonal_period"] = kept or None
    model = model_cls(verbose=verbose)
    fitted = model.fit(y, **kwargs)
    forecast = model.predict(forecast_horizon)
    stamps = pd.date_range(start=df[time_column].max() + pd.DateOffset(1), periods=forecast_horizon, freq=freq)
    future = pd.DataFrame({id_column: df[id_column].iloc[0], time_column: stamps, "forecaster": forecast})
    df["forecaster"] = fitted
    return pd.concat([df, future])


@pytest.mark.parametrize(
    "values, extra",
    [
        ([1.5, 2.5, 3.5, 4.5], {}),
        ([1, 2, 3, 4], {}),                                  # integer values
        ([1.5, np.nan, 3.5, 4.5], {"w": [0.1, 0.2, 0.3, 0.4]}),  # another float column
        ([1.5, 2.5, 3.5, 4.5], {"flag": [True, False, True, True]}),
        ([1.5, 2.5, 3.5, 4.5], {"when": pd.to_datetime(["2020-01-01"] * 4)}),
        ([1.5, 2.5, 3.5, 4.5], {"forecaster": [0.0, 0.0, 0.0, 0.0]}),
    ],
)
def test_worker_frame_matches_plain_pandas(mod, values, extra):
    df = pd.DataFrame({"unique_id": "k", "ds": pd.date_range("2024-01-01", periods=4, freq="MS"), "y": values,
                       **extra})
    df.index = [3, 1, 2, 0]
    got = mod.fit_forecaster(df.copy(), "unique_id", "ds", "y", 3, "MS", 1, seasonal_period=[2])
    want = reference_fit_forecaster(df.copy(), "unique_id", "ds", "y", 3, "MS", 1, mod.Forecaster,
                                    seasonal_period=[2])
    pd.testing.assert_frame_equal(got, want, check_exact=True)


# ------------------------------------------------------- bad input

@pytest.mark.parametrize("missing", ["unique_id", "ds", "y"])
def test_missing_column(mod, missing):
    df = panel([4]).drop(columns=missing)
    with pytest.raises(KeyError, match=missing):
        mod.fit_from_df(df, 2, "D")
    with pytest.raises(KeyError, match=missing):
        mod.optimize_from_df(df, 2, 1, 1, "D")


def test_unparseable_times(mod):
    df = panel([3])
    df.loc[1, "ds"] = "not a time"
    with pytest.raises(ValueError):
        mod.fit_from_df(df, 2, "D")
    with pytest.raises(ValueError):
        mod.optimize_from_df(df, 2, 1, 1, "D")


def test_unknown_fit_keyword(mod):
    with pytest.raises(TypeError, match="unexpected keyword argument 'n_rounds'"):
        mod.fit_from_df(panel([3, 3]), 2, "D", n_rounds=4)
    assert len(fits(mod)) == 0  # raised at the first series


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda m, df: m.fit_forecaster(df, "unique_id", "ds", "y", 2, "D", 1, seasonal_period=12), TypeError),
        (lambda m, df: m.opt_forecaster(df, "unique_id", "ds", "y", "D", 12, 2, 1, 1, "mse", None, 1, 1),
         TypeError),
        # wrapped whole by the entry points, then not comparable with the length
        (lambda m, df: m.fit_from_df(df, 2, "D", seasonal_period=(2, 3)), TypeError),
        (lambda m, df: m.fit_from_df(df, 2, "D", seasonal_period=np.array([2, 3])), ValueError),
        (lambda m, df: m.optimize_from_df(df, 2, 1, 1, "D", seasonal_period=(2, 3)), TypeError),
    ],
)
def test_bad_periods(mod, call, error):
    df = panel([6])
    df["ds"] = pd.to_datetime(df["ds"])
    with pytest.raises(error):
        call(mod, df)


def test_numpy_numbers_in_the_winner_are_written_as_python_numbers(mod, monkeypatch):
    # the stand-in fits with whatever the winner holds
    numpy_best = {"seasonal_period": [np.int64(12), np.uint16(7), np.int8(-3), np.float32(0.5), np.float16(2),
                                      np.float64(0.1), np.longdouble(0.25)],
                  "trend_penalty": np.True_, "X": np.False_, "ma": np.int32(3)}
    python_best = {"seasonal_period": [12, 7, -3, 0.5, 2.0, 0.1, 0.25], "trend_penalty": True, "X": False, "ma": 3}
    monkeypatch.setattr(mod.Forecaster, "optimize", lambda self, y, **kw: numpy_best)
    out = mod.optimize_from_df(panel([6, 5]), 2, 1, 1, "D")
    assert set(out["opt_param"].dropna()) == {json.dumps(python_best)}
    one = panel([6])
    one["ds"] = pd.to_datetime(one["ds"])
    worker = mod.opt_forecaster(one, "unique_id", "ds", "y", "D", None, 2, 1, 1, "mse", None, 1, 1)
    assert worker["opt_param"].iloc[0] == json.dumps(python_best)


class NamedOddly(type):
    __name__ = property(lambda cls: 10 ** 100)


class Unnamed(metaclass=NamedOddly):
    pass


class Posing:
    """An object that gives another class as its own."""
    __class__ = property(lambda self: Unnamed)


UNWRITABLE = [object(), int, np.array([2]), np.complex128(2), np.timedelta64(5, "D"), np.datetime64("2020-01-01"),
              Unnamed(), Posing()]


@pytest.mark.parametrize("value", UNWRITABLE, ids=lambda v: type(v).__name__)
def test_unwritable_winner(mod, monkeypatch, value):
    """A value JSON cannot write in any form fails as the encoder's own default fails on it."""
    best = {"seasonal_period": [value]}
    with pytest.raises(TypeError) as want:
        json.dumps(best)
    monkeypatch.setattr(mod.Forecaster, "optimize", lambda self, y, **kw: best)
    with pytest.raises(TypeError) as got:
        mod.optimize_from_df(panel([6]), 2, 1, 1, "D")
    assert str(got.value) == str(want.value)


class Note:
    """An object json writes only through a caller's encoder."""


def patch_default(monkeypatch):
    original = json.JSONEncoder.default

    def default(self, o):
        return "a note" if isinstance(o, Note) else original(self, o)
    monkeypatch.setattr(json.JSONEncoder, "default", default)


def replace_encoder(monkeypatch):
    class Encoder(json.JSONEncoder):
        def default(self, o):
            return "a note" if isinstance(o, Note) else super().default(o)
    monkeypatch.setattr(json, "JSONEncoder", Encoder)


@pytest.mark.parametrize("patch", [patch_default, replace_encoder])
def test_an_encoder_patched_after_a_search_writes_the_next_winner(mod, monkeypatch, patch):
    """The fallback for numpy's numbers hands the rest to json.JSONEncoder as it is at that moment."""
    best = {"ma": np.int64(3), "seasonal_period": [Note()]}
    monkeypatch.setattr(mod.Forecaster, "optimize", lambda self, y, **kw: best)
    with pytest.raises(TypeError, match="Object of type Note is not JSON serializable"):
        mod.optimize_from_df(panel([6]), 2, 1, 1, "D")
    patch(monkeypatch)
    out = mod.optimize_from_df(panel([6]), 2, 1, 1, "D")
    assert set(out["opt_param"].dropna()) == {'{"ma": 3, "seasonal_period": ["a note"]}'}


@pytest.mark.parametrize("where", ["the namespace's json", "json.dumps"])
def test_a_dumps_of_the_callers_is_called_as_it_is(mod, monkeypatch, where):
    monkeypatch.setattr(mod.Forecaster, "optimize", lambda self, y, **kw: {"ma": np.int64(3)})
    mine = lambda obj: f"mine: {obj}"  # noqa: E731 - takes no keywords
    if where == "json.dumps":
        monkeypatch.setattr(json, "dumps", mine)
    else:
        monkeypatch.setattr(mod, "json", types.SimpleNamespace(dumps=mine))
    out = mod.optimize_from_df(panel([6]), 2, 1, 1, "D")
    assert set(out["opt_param"].dropna()) == {"mine: {'ma': np.int64(3)}"}


def test_winner_not_a_mapping(mod, monkeypatch):
    monkeypatch.setattr(mod.Forecaster, "optimize", lambda self, y, **kw: 5)
    with pytest.raises(TypeError, match="must be a mapping"):
        mod.optimize_from_df(panel([6]), 2, 1, 1, "D")


def test_failing_series_ends_the_call(mod, monkeypatch):
    original = mod.Forecaster.fit

    def fit(self, y, **kw):
        if len(y) == 2:
            raise ZeroDivisionError("series too short")
        return original(self, y, **kw)

    monkeypatch.setattr(mod.Forecaster, "fit", fit)
    with pytest.raises(ZeroDivisionError, match="series too short"):
        mod.fit_from_df(panel([4, 2, 4]), 2, "D")


@pytest.mark.parametrize(
    "df, error",
    [
        ([1, 2, 3], TypeError),
        (None, TypeError),
        (pd.DataFrame({"unique_id": [], "ds": [], "y": []}), None),
    ],
)
def test_odd_frames(mod, df, error):
    if error is None:
        out = mod.fit_from_df(df, 2, "D")
        assert len(out) == 0
    else:
        with pytest.raises(error):
            mod.fit_from_df(df, 2, "D")


def test_bad_horizon_and_freq(mod):
    df = panel([4])
    with pytest.raises(ValueError):
        mod.fit_from_df(df, 2, "no such frequency")
    with pytest.raises((TypeError, ValueError)):
        mod.fit_from_df(df, "two", "D")
