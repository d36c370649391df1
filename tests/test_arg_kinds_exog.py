"""Argument kinds in the exogenous code, the toolbox, the panel drivers and the front classes.

Each table pairs a kind of argument (bools and numpy bools, whole and other floats, numpy scalars and 0-d
arrays, infinities and NaN, lists and tuples, subclasses) with what the statements that use the parameter
make of it: parameters declared int, str or list are refused on entry unless exactly of that type; every
other parameter goes straight into pandas, numpy and interpreter statements, written out here in plain
Python as the reference, and the library must give their result (or raise their exception type, and
warn where they warn).
"""
import importlib
import json
import math
import types
import warnings

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from pandas.testing import assert_frame_equal  # noqa: E402

from exog_support import StubForecaster, indicator_effects, numeric_effects  # noqa: E402
from exog_support import stub_forecaster  # noqa: E402
from test_panel import StubForecaster as PanelStub  # noqa: E402
from test_panel_routes import assert_same, both_routes  # noqa: E402
from test_panel_routes import panel as route_panel  # noqa: E402

MODES = range(1, 13)


def is_toolbox(m):
    return m.__name__ == "korvel.series_toolbox"


def front_of(m):
    return m.Brisel() if m.__name__ == "korvel.brisel_engine" else m.KORVEL()


class IntSub(int):
    pass


class StrSub(str):
    pass


class ListSub(list):
    pass


def outcome(fn):
    """fn()'s result, or the type of what it raised, numpy's warnings raised as errors."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return fn()
        except Exception as e:  # noqa: BLE001 - the kinds are compared, whatever they are
            return type(e)


def quietly(fn):
    """fn()'s result with every warning silenced, or the type of what it raised."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return fn()
        except Exception as e:  # noqa: BLE001
            return type(e)


def both_ways(lib, ref):
    """The two outcomes, with numpy's warnings raised and then silenced: where the reference raised,
    the library must raise the same type; the pairs of results are yielded for comparison."""
    for run in (outcome, quietly):
        got, want = run(lib), run(ref)
        if isinstance(want, type):
            assert got is want
        else:
            yield got, want


def same_value(g, w):
    if w is np.ma.masked:
        return g is np.ma.masked
    if isinstance(w, np.ndarray):
        return isinstance(g, np.ndarray) and g.shape == w.shape and np.allclose(g, w, rtol=1e-9, equal_nan=True)
    if type(g) is not type(w):
        return False
    g, w = float(g), float(w)
    if math.isnan(w) or math.isinf(w):
        return (math.isnan(g) and math.isnan(w)) or g == w
    return g == pytest.approx(w, rel=1e-9, abs=1e-12)


def assert_same_map(got, want):
    if isinstance(want, type):
        assert got is want
        return
    assert not isinstance(got, type), got
    assert list(got) == list(want)
    for key in want:
        assert same_value(got[key], want[key]), (key, got[key], want[key])


# ================================================================ exact types on entry


def worked(future=(1, 0), n=4):
    idx = pd.date_range("2020-01-01", periods=n + len(future), freq="YS")
    df = pd.DataFrame({"target": [10.0, 14.0] * (n // 2)}, index=idx[:n])
    ex = pd.DataFrame({"hol": [0, 1] * (n // 2) + list(future)}, index=idx)
    num = pd.DataFrame({"price": np.linspace(1.0, 3.0, n + len(future)) ** 2}, index=idx)
    return df, ex, num


def extra_ma(m):
    return () if is_toolbox(m) else (3,)


def exact_calls(m):
    """Every function with a parameter tested on entry: a call with the value under test in place."""
    df, ex, num = worked()
    fc = np.array([100.0, 100.0])
    E = m.ExogClassificationStrategy
    front = front_of(m)
    args = {
        ("classification", "horizon"): lambda v: m.ExogClassification.add_exog(fc, df, v, [ex], E.Mode2),
        ("classification", "exog_data"): lambda v: m.ExogClassification.add_exog(fc, df, 2, v, E.Mode2),
        ("regression", "season_length"): lambda v: m.ExogRegression.add_exog(fc, df, v, 2, [num], *extra_ma(m)),
        ("regression", "horizon"): lambda v: m.ExogRegression.add_exog(fc, df, 1, v, [num], *extra_ma(m)),
        ("regression", "exog_data"): lambda v: m.ExogRegression.add_exog(fc, df, 1, 2, v, *extra_ma(m)),
        ("season", "frequency"): lambda v: m.SeriesToolbox.get_season_length(v),
        ("handle", "frequency"): lambda v: m.SeriesToolbox.handle_exog_data(fc, df, v, 2, None, None),
        ("handle", "horizon"): lambda v: m.SeriesToolbox.handle_exog_data(fc, df, "YS-JAN", v, None, None),
        ("convert", "frequency"): lambda v: m.SeriesToolbox.convert_ndarray_to_dataframe(fc, df, v, 2),
        ("convert", "horizon"): lambda v: m.SeriesToolbox.convert_ndarray_to_dataframe(fc, df, "YS-JAN", v),
        ("trim", "trim"): lambda v: m.SeriesToolbox.trim_dataframe_from_end(df, v),
        ("fit_and_predict", "horizon"): lambda v: front.fit_and_predict(df, None, None, False, v),
        ("validate", "validation_size"): lambda v: front.validate(df, None, None, v, False),
    }
    if not is_toolbox(m):
        args[("regression", "ma")] = lambda v: m.ExogRegression.add_exog(fc, df, 1, 2, [num], v)
        # the window of the numeric dict reaches add_exog as ma, and is refused there
        args[("handle", "ma")] = lambda v: m.SeriesToolbox.handle_exog_data(
            fc, df, "YS-JAN", 2, None, {"data": [num], "window": v})
    return args


INT_KINDS = [
    (True, "bool"), (False, "bool"), (np.True_, "numpy.bool"), (np.int64(2), "numpy.int64"),
    (np.array(2), "numpy.ndarray"), (2.0, "float"), (np.float64(2.0), "numpy.float64"), (2.5, "float"),
    (IntSub(2), "IntSub"), (None, "NoneType"), ("2", "str"),
]
STR_KINDS = [(np.str_("YS-JAN"), "numpy.str_"), (StrSub("YS-JAN"), "StrSub"), (None, "NoneType"),
             (b"YS-JAN", "bytes"), (["YS-JAN"], "list")]
LIST_KINDS = [("tuple", "tuple"), ("sub", "ListSub"), (None, "NoneType"), ("array", "numpy.ndarray"),
              ("frame", "DataFrame")]
EXACT = ([("int", p, k, t) for p in [("classification", "horizon"), ("regression", "season_length"),
                                      ("regression", "horizon"), ("regression", "ma"), ("handle", "horizon"),
                                      ("handle", "ma"), ("convert", "horizon"), ("trim", "trim"),
                                      ("fit_and_predict", "horizon"), ("validate", "validation_size")]
          for k, t in INT_KINDS]
         + [("str", p, k, t) for p in [("season", "frequency"), ("handle", "frequency"), ("convert", "frequency")]
            for k, t in STR_KINDS]
         + [("list", p, k, t) for p in [("classification", "exog_data"), ("regression", "exog_data")]
            for k, t in LIST_KINDS])


MODULE_NAMES = ["korvel.brisel_engine", "korvel.korvel_engine", "korvel.series_toolbox"]
# series_toolbox's numeric effects take no window
EXACT_CASES = [(name,) + case for case in EXACT for name in MODULE_NAMES
               if not (name == "korvel.series_toolbox" and case[1][1] == "ma")]


@pytest.mark.parametrize("module, expected, where, value, given", EXACT_CASES, indirect=["module"],
                         ids=[f"{n.split('.')[1]}-{w[0]}.{w[1]}={g}:{v!r}" for n, _, w, v, g in EXACT_CASES])
def test_declared_types_are_exact(module, monkeypatch, expected, where, value, given):
    stub = stub_forecaster(monkeypatch, module)
    calls = exact_calls(module)
    if expected == "list":
        _, ex, num = worked()
        frame = ex if where[0] == "classification" else num
        value = {"tuple": (frame,), "sub": ListSub([frame]), None: None, "array": np.array([0]),
                 "frame": frame}[value]
    with pytest.raises(TypeError) as info:
        calls[where](value)
    assert str(info.value) == f"Argument '{where[1]}' has incorrect type (expected {expected}, got {given})"
    if where[0] in ("fit_and_predict", "validate"):
        assert stub.calls == []  # refused before anything ran


# ================================================================ forecast kinds: indicator effects


def indicator_case(seed=3):
    rng = np.random.default_rng(seed)
    idx = pd.date_range("2016-01-01", periods=12, freq="YS")
    df = pd.DataFrame({"target": rng.normal(20, 4, 9)}, index=idx[:9])
    exs = [pd.DataFrame({name: rng.integers(0, 2, 12).astype(float)}, index=idx) for name in "abc"]
    return df, exs


FORECASTS = {
    "list": [100.0, 90.0, 80.0],
    "tuple": (100.0, 90.0, 80.0),
    "int list": [100, 90, 80],
    "bool list": [True, False, True],
    "int64": np.array([100, 90, 80]),
    "uint64": np.array([100, 90, 80], dtype=np.uint64),
    "bool": np.array([True, False, True]),
    "numpy bools in a list": [np.True_, np.False_, np.True_],
    "float32": np.array([100, 90, 80], dtype=np.float32),
    "masked": np.ma.array([100.0, 90.0, 80.0], mask=[0, 1, 0]),
    "series, range index": pd.Series([100.0, 90.0, 80.0]),
    "series, stamps": pd.Series([100.0, 90.0, 80.0], index=pd.date_range("2025-01-01", periods=3, freq="YS")),
    "0-d": np.array(5.0),
    "2-d": np.ones((3, 2)),
    "short": np.array([100.0]),
    "infinities": np.array([np.inf, -np.inf, 5.0]),
    "inf and NaN": np.array([np.nan, np.inf, -np.inf]),
    "near the float limit": np.array([1.7e308, -1.7e308, 1e308]),
    "NaN": np.array([np.nan, 90.0, 80.0]),
    "object array": np.array([100.0, 90, 80], dtype=object),
}


@pytest.mark.parametrize("kind", list(FORECASTS))
def test_indicator_forecast_kinds(module, kind):
    df, exs = indicator_case()
    forecast = FORECASTS[kind]
    for m in MODES:
        strategy = getattr(module.ExogClassificationStrategy, f"Mode{m}")
        lib = (lambda: module.ExogClassification.add_exog(forecast, df, 3, exs, strategy)[0])
        ref = (lambda: indicator_effects(forecast, df, 3, exs, m)[0])
        assert_same_map(outcome(lib), outcome(ref))
        assert_same_map(quietly(lib), quietly(ref))


def test_indicator_sums_meeting_infinities_warn_as_numpy_does(module):
    # +inf and -inf step effects of one step: numpy's scalar arithmetic warns
    df, exs = indicator_case()
    shares = module.ExogClassification.add_exog(np.ones(3), df, 3, exs, module.ExogClassificationStrategy.Mode3)[1]
    assert (shares > 0).any() and (shares < 0).any()
    with pytest.raises(RuntimeWarning, match="invalid value"):
        module.ExogClassification.add_exog(np.array([np.inf] * 3), df, 3, exs, module.ExogClassificationStrategy.Mode3)


# ================================================================ history kinds: indicator shares


def with_target(values):
    def change(df, exs):
        return df.assign(target=values), exs
    return change


def with_indicator(values):
    def change(df, exs):
        return df, [exs[0].assign(a=values)] + exs[1:]
    return change


HISTORIES = {
    "int target": with_target(np.arange(9) % 4),
    "bool target": with_target(np.arange(9) % 3 == 0),
    "target with NaN": with_target([20.0, np.nan, 18, 22, 19, 25, 21, 17, 20]),
    "target with inf": with_target([20.0, np.inf, 18, 22, 19, 25, 21, 17, 20]),
    "target with -inf": with_target([20.0, 23, 18, 22, 19, 25, 21, -np.inf, 20]),
    "huge target": with_target([20.0, 1e300, 18, 22, 19, 25, 21, 17, 20]),
    "target near the float limit": with_target([20.0, 1.7e308, 18, 22, 19, 25, 21, 17, 20]),
    "object target": with_target(np.array([20.0, 23, 18, 22, 19, 25, 21, 17, 20], dtype=object)),
    "int indicator": with_indicator(np.array([0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0])),
    "bool indicator": with_indicator(np.array([0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0], dtype=bool)),
    "indicator with NaN": with_indicator([0, 1, np.nan, 1, 1, 0, 0, 1, 1, 0, 1, 0]),
    "indicator with inf": with_indicator([0, 1, np.inf, 1, 1, 0, 0, 1, 1, 0, 1, 0]),
    "huge indicator": with_indicator([0, 1, 1e200, 1, 1, 0, 0, 1, 1, 0, 1, 0]),
}


@pytest.mark.parametrize("kind", list(HISTORIES))
def test_indicator_history_kinds(module, kind):
    df, exs = HISTORIES[kind](*indicator_case())
    forecast = np.array([100.0, 90.0, 80.0])
    strategy = module.ExogClassificationStrategy.Mode3

    def lib():
        effects, shares = module.ExogClassification.add_exog(forecast, df, 3, exs, strategy)
        return effects, list(shares)

    def ref():
        effects, shares = indicator_effects(forecast, df, 3, exs, 3)
        return effects, list(shares)

    for got, want in both_ways(lib, ref):
        assert_same_map(got[0], want[0])
        assert len(got[1]) == len(want[1]) and all(same_value(g, w) for g, w in zip(got[1], want[1]))


# ================================================================ strategy kinds


def other_member(module):
    other = "korvel.series_toolbox" if module.__name__ != "korvel.series_toolbox" else "korvel.brisel_engine"
    return importlib.import_module(other).ExogClassificationStrategy.Mode3


STRATEGIES = [
    # (name, value from the module, the mode it selects; None: none, or the exception type)
    ("member", lambda m: m.ExogClassificationStrategy.Mode3, 3),
    ("its value", lambda m: 3, None),
    ("its name", lambda m: "Mode3", None),
    ("None", lambda m: None, None),
    ("another module's member", other_member, None),
    ("one-element array of the member", lambda m: np.array([m.ExogClassificationStrategy.Mode3]), 3),
    ("two-element array", lambda m: np.array([m.ExogClassificationStrategy.Mode3] * 2), ValueError),
    ("empty array", lambda m: np.array([]), ValueError),
]


@pytest.mark.parametrize("name, make, selects", STRATEGIES, ids=[s[0] for s in STRATEGIES])
def test_strategy_kinds(module, name, make, selects):
    df, exs = indicator_case()
    forecast = np.array([100.0, 90.0, 80.0])
    got = outcome(lambda: module.ExogClassification.add_exog(forecast, df, 3, exs, make(module))[0])
    if isinstance(selects, type):
        assert got is selects
    else:
        assert_same_map(got, {} if selects is None else indicator_effects(forecast, df, 3, exs, selects)[0])


# ================================================================ forecast kinds: numeric effects


class ThroughZero(StubForecaster):
    """A decomposition whose trend is the scaled variable itself: its change from 0 is infinite."""

    def seasonal_decompose(self, y, **kwargs):
        out = super().seasonal_decompose(y, **kwargs)
        out["trend"] = np.asarray(y, dtype=float)
        return out


def numeric_case(zero_at_last_history_row=False):
    idx = pd.date_range("2016-01-01", periods=40, freq="MS")
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"target": rng.normal(20, 4, 36)}, index=idx[:36])
    a = rng.normal(5, 1, 40) + np.arange(40) * 0.1
    if zero_at_last_history_row:
        a[35] = a.min() - 1.0  # scaled to 0 there
    b = rng.normal(3, 1, 40)
    return df, [pd.DataFrame({"a": a}, index=idx), pd.DataFrame({"b": b}, index=idx)]


NUMERIC_FORECASTS = dict(FORECASTS)
NUMERIC_FORECASTS.update({
    "list": [100.0, 90.0, 80.0, 70.0],
    "zero where the change is infinite": np.array([0.0, 1.0, 2.0]),
})


@pytest.mark.parametrize("through_zero", [False, True], ids=["smooth trend", "trend through zero"])
@pytest.mark.parametrize("kind", list(NUMERIC_FORECASTS))
def test_numeric_forecast_kinds(module, monkeypatch, kind, through_zero):
    stub_forecaster(monkeypatch, module)
    if through_zero:
        monkeypatch.setattr(module, "Forecaster", type("ThroughZero", (ThroughZero,), {"calls": []}))
    df, exs = numeric_case(through_zero)
    forecast = NUMERIC_FORECASTS[kind]
    full = not is_toolbox(module)
    ma = 3 if full else 24
    lib = (lambda: module.ExogRegression.add_exog(forecast, df, 12, 3, exs, *([ma] if full else [])))
    ref = (lambda: numeric_effects(forecast, df, 12, 3, exs, ma, module.Forecaster, full))
    for got, want in both_ways(lib, ref):
        assert_same_map(got[0], want[0])
        assert_frame_equal(got[1], want[1], check_exact=False, rtol=1e-9, check_freq=False)


# ================================================================ forecast and effect kinds: the forecast frame


def frame_reference(forecast, dataframe, frequency, horizon, effects):
    """convert_ndarray_to_dataframe and the cell-by-cell additions of handle_exog_data."""
    stamps = pd.date_range(start=dataframe.index[-1], periods=horizon + 1, freq=frequency)[1:]
    frame = pd.DataFrame(index=stamps)
    frame.index.name = "time_stamp"
    frame["forecast"] = forecast
    if effects is None:
        return frame
    if frame["forecast"].dtype.kind in "iub":
        frame["forecast"] = frame["forecast"].astype("float64")  # effects are real numbers
    for index in frame.index:
        e1 = effects.get(index)
        total = (0 if e1 is None else e1) + 0
        frame.loc[index, "forecast"] = frame.loc[index, "forecast"] + total
    return frame


def history(n=6):
    idx = pd.date_range("2021-01-01", periods=n + 3, freq="MS")
    df = pd.DataFrame({"target": np.linspace(10.0, 12.0, n)}, index=idx[:n])
    ind = pd.DataFrame({"hol": [0, 1] * 4 + [1]}, index=idx)
    return df, ind


STAMPS = pd.date_range("2021-07-01", periods=3, freq="MS")
FRAME_FORECASTS = {
    "array": np.array([1.0, 2.0, 3.0]),
    "list": [1.0, 2.0, 3.0],
    "tuple": (1.0, 2.0, 3.0),
    "int list": [1, 2, 3],
    "bool array": np.array([True, False, True]),
    "scalar": 5.0,
    "numpy scalar": np.float64(5.0),
    "0-d": np.array(5.0),
    "series on the stamps": pd.Series([1.0, 2.0, 3.0], index=STAMPS),
    "series on other labels": pd.Series([1.0, 2.0, 3.0]),
    "infinities": np.array([np.inf, -np.inf, np.nan]),
    "near the float limit": np.array([1.7e308, -1.7e308, 1.0]),
    "too short": np.array([1.0, 2.0]),
    "2-d": np.ones((3, 2)),
}
EFFECTS = {
    "none": None,
    "floats": {STAMPS[0]: np.float64(0.5), STAMPS[1]: -1.25},
    "ints and bools": {STAMPS[0]: 2, STAMPS[1]: True, STAMPS[2]: np.int64(3)},
    "infinities": {STAMPS[0]: np.float64(np.inf), STAMPS[1]: -np.inf, STAMPS[2]: np.nan},
    "opposite infinities": {STAMPS[0]: np.float64(-np.inf), STAMPS[1]: np.inf},
    "near the float limit": {STAMPS[0]: np.float64(1.7e308), STAMPS[1]: -1.7e308, STAMPS[2]: 1e308},
    "float32": {STAMPS[0]: np.float32(0.5)},
}


@pytest.mark.parametrize("effects", list(EFFECTS))
@pytest.mark.parametrize("kind", list(FRAME_FORECASTS))
def test_forecast_frame_kinds(module, monkeypatch, kind, effects):
    df, ind = history()
    forecast = FRAME_FORECASTS[kind]
    effect_map = EFFECTS[effects]

    class Engine:
        @staticmethod
        def add_exog(*args):
            return dict(effect_map), "shares"

    monkeypatch.setattr(module, "ExogClassification", Engine)
    variables = None if effect_map is None else {"data": [ind], "strategy": None}

    def lib():
        frame, shares, _ = module.SeriesToolbox.handle_exog_data(forecast, df, "MS", 3, variables, None)
        return frame if variables is None else frame[["forecast"]]

    def ref():
        return frame_reference(forecast, df, "MS", 3, effect_map)

    for got, want in both_ways(lib, ref):
        assert_frame_equal(got, want, check_exact=True, check_freq=False)


def convert_reference(forecast, dataframe, exog_data):
    frame = frame_reference(forecast, dataframe, "MS", 3, None)
    if exog_data is not None and len(exog_data) > 0:
        for exog_df in exog_data:
            frame[exog_df.columns[0]] = exog_df.iloc[len(dataframe.index):, 0]
    return frame


CONVERT_EXOG = {
    "None": lambda ind: None,
    "empty list": lambda ind: [],
    "empty tuple": lambda ind: (),
    "empty string": lambda ind: "",
    "list": lambda ind: [ind],
    "tuple": lambda ind: (ind,),
    "list subclass": lambda ind: ListSub([ind]),
    "generator": lambda ind: (f for f in [ind]),
    "frame itself": lambda ind: ind,
    "series": lambda ind: [ind["hol"]],
    "same name twice": lambda ind: [ind, ind.assign(hol=ind["hol"] * 2)],
    "named forecast": lambda ind: [ind.rename(columns={"hol": "forecast"})],
    "text": lambda ind: "ab",
}


@pytest.mark.parametrize("kind", list(CONVERT_EXOG))
def test_forecast_frame_variable_kinds(module, kind):
    df, ind = history()
    forecast = np.array([1.0, 2.0, 3.0])
    got = outcome(lambda: module.SeriesToolbox.convert_ndarray_to_dataframe(forecast, df, "MS", 3,
                                                                           CONVERT_EXOG[kind](ind)))
    want = outcome(lambda: convert_reference(forecast, df, CONVERT_EXOG[kind](ind)))
    if isinstance(want, type):
        assert got is want
    else:
        assert_frame_equal(got, want, check_exact=True, check_freq=False)


# ================================================================ the exogenous dicts and lists


def argument_frames(module):
    df, ind = history()
    num = pd.DataFrame({"price": np.linspace(1.0, 3.0, 9) ** 2}, index=ind.index)
    E = module.ExogClassificationStrategy
    return df, ind, num, E


INDICATOR_ARGUMENTS = [
    # (name, the argument made from (ind, E), outcome: "plain" (no exogenous road), "effects" or an exception type)
    ("None", lambda ind, E: None, "plain"),
    ("empty data", lambda ind, E: {"data": []}, "plain"),
    ("empty tuple as data", lambda ind, E: {"data": ()}, "plain"),
    ("empty string as data", lambda ind, E: {"data": ""}, "plain"),
    ("mapping proxy", lambda ind, E: types.MappingProxyType({"data": [ind], "strategy": E.Mode3}), "effects"),
    ("series as a mapping", lambda ind, E: pd.Series({"data": [ind], "strategy": E.Mode3}), "effects"),
    ("no data key", lambda ind, E: {}, KeyError),
    ("data None", lambda ind, E: {"data": None}, TypeError),
    ("data a tuple", lambda ind, E: {"data": (ind,), "strategy": E.Mode3}, TypeError),
    ("data an array", lambda ind, E: {"data": np.array([1]), "strategy": E.Mode3}, TypeError),
    ("no strategy", lambda ind, E: {"data": [ind]}, KeyError),
    ("a list in place of the dict", lambda ind, E: [ind], TypeError),
]


@pytest.mark.parametrize("name, make, expected", INDICATOR_ARGUMENTS, ids=[s[0] for s in INDICATOR_ARGUMENTS])
def test_indicator_argument_kinds(module, monkeypatch, name, make, expected):
    stub_forecaster(monkeypatch, module)
    df, ind, _, E = argument_frames(module)
    forecast = np.array([100.0, 90.0, 80.0])
    got = outcome(lambda: module.SeriesToolbox.handle_exog_data(forecast, df, "MS", 3, make(ind, E), None))
    if isinstance(expected, type):
        assert got is expected
        return
    frame, shares, numeric = got
    if expected == "plain":
        assert shares is None and numeric is None and list(frame.columns) == ["forecast"]
        assert list(frame["forecast"]) == list(forecast)
    else:
        effects, want_shares = module.ExogClassification.add_exog(forecast, df, 3, [ind], E.Mode3)
        assert list(shares) == list(want_shares)
        assert list(frame["forecast"]) == [forecast[i] + effects.get(s, 0) for i, s in enumerate(frame.index)]


NUMERIC_ARGUMENTS = [
    # (name, the argument made from the numeric frame, outcome where a dict is taken, outcome in series_toolbox,
    # which takes the list itself)
    ("None", lambda num: None, "plain", "plain"),
    ("empty list", lambda num: [], TypeError, "plain"),
    ("empty tuple", lambda num: (), TypeError, "plain"),
    ("empty dict", lambda num: {}, KeyError, "plain"),
    ("list of frames", lambda num: [num], TypeError, "effects"),
    ("tuple of frames", lambda num: (num,), TypeError, TypeError),
    ("dict", lambda num: {"data": [num], "window": 3}, "effects", TypeError),
    ("dict, empty data", lambda num: {"data": []}, "plain", TypeError),
    ("dict, data a tuple", lambda num: {"data": (num,), "window": 3}, TypeError, TypeError),
    ("dict, no window", lambda num: {"data": [num]}, KeyError, TypeError),
]


@pytest.mark.parametrize("name, make, dict_form, list_form", NUMERIC_ARGUMENTS, ids=[s[0] for s in NUMERIC_ARGUMENTS])
def test_numeric_argument_kinds(module, monkeypatch, name, make, dict_form, list_form):
    stub_forecaster(monkeypatch, module)
    df, _, num, _ = argument_frames(module)
    forecast = np.array([100.0, 90.0, 80.0])
    expected = list_form if is_toolbox(module) else dict_form
    got = outcome(lambda: module.SeriesToolbox.handle_exog_data(forecast, df, "MS", 3, None, make(num)))
    if isinstance(expected, type):
        assert got is expected
        return
    frame, shares, numeric = got
    assert shares is None
    if expected == "plain":
        assert numeric is None and list(frame.columns) == ["forecast"]
        return
    args = (12, 3, [num]) + (() if is_toolbox(module) else (3,))
    effects, table = module.ExogRegression.add_exog(forecast, df, *args)
    assert_frame_equal(numeric, table)
    assert list(frame["forecast"]) == [forecast[i] + effects.get(s, 0) for i, s in enumerate(frame.index)]


# ================================================================ exact ints of any value


def horizon_reference(forecast, df, horizon):
    """What the statements give for an exact int horizon: the steps of range(horizon)."""
    return pd.date_range(start=df.index[-1], periods=horizon + 1, freq="YS-JAN")[1:]


@pytest.mark.parametrize("horizon", [-3, -1, 0, 1, 2, 10 ** 30])
def test_exact_int_horizons_of_any_value(module, monkeypatch, horizon):
    stub_forecaster(monkeypatch, module)
    df, ex, num = worked()
    forecast = np.array([100.0, 100.0])
    steps = list(range(min(max(horizon, 0), 2)))  # the future rows end the walk
    E = module.ExogClassificationStrategy
    effects, _ = module.ExogClassification.add_exog(forecast, df, horizon, [ex], E.Mode3)
    assert list(effects) == [ex.index[4 + i] for i in steps]
    args = (forecast, df, 1, horizon, [num]) + (() if is_toolbox(module) else (2,))
    effects, table = module.ExogRegression.add_exog(*args)
    assert list(effects) == [num.index[4 + i] for i in steps] and len(table) == len(steps)
    # the frame asks pandas for horizon + 1 stamps
    want = outcome(lambda: horizon_reference(forecast, df, horizon))
    got = outcome(lambda: module.SeriesToolbox.convert_ndarray_to_dataframe(forecast[:len(steps)], df, "YS-JAN",
                                                                           horizon))
    if isinstance(want, type):
        assert got is want
    elif len(want) == len(steps):
        assert list(got.index) == list(want)
    else:
        assert got is ValueError  # more stamps than forecast values


# ================================================================ front classes


def front_series(n=24, freq="MS"):
    idx = pd.date_range("2020-01-01", periods=n, freq=freq)
    return pd.DataFrame({"target": np.arange(1.0, n + 1)}, index=idx)


def front_reference(stub_cls, dataframe, with_optimization, extras):
    """The fit road of both front methods with the stand-in model, for a monthly series: the plan."""
    season_length = 12
    model = stub_cls()
    y = dataframe["target"].values
    if with_optimization is False:
        model.fit(y, seasonal_period=season_length)
        return None
    if extras is None:
        test_size, n_steps, step_size = int(season_length / 2), 2, int(season_length / 2)
    else:
        test_size, n_steps, step_size = extras[0], extras[1], extras[2]
    params = model.optimize(y, seasonal_period=season_length, test_size=test_size, n_steps=n_steps,
                            step_size=step_size, metric="mae")
    model.fit(y, **params)
    return test_size, n_steps, step_size


EXTRAS = {
    "None": None,
    "tuple": (10, 3, 1),
    "list": [10, 3, 1],
    "longer list": [10, 3, 1, "unread"],
    "array": np.array([10, 3, 1]),
    "floats": [10.0, 3.5, np.nan],
    "bools": [True, np.True_, False],
    "dict by position": {0: 10, 1: 3, 2: 1},
    "string": "abc",
    "empty": [],
    "two items": [10, 3],
    "int": 5,
    "0-d array": np.array(5),
}


@pytest.mark.parametrize("with_optimization", [False, np.False_, 0, None, True], ids=repr)
@pytest.mark.parametrize("extras", list(EXTRAS))
def test_front_plan_kinds(module, monkeypatch, extras, with_optimization):
    stub = stub_forecaster(monkeypatch, module)
    df = front_series()
    plan = EXTRAS[extras]
    want = outcome(lambda: front_reference(stub, df, with_optimization, plan))
    stub.calls.clear()
    got = outcome(lambda: front_of(module).fit_and_predict(df, None, None, with_optimization, 3, plan))
    if isinstance(want, type):
        assert got is want
        assert [c for c in stub.calls if c[0] in ("fit", "predict")] == []
        return
    assert not isinstance(got, type)
    optimize = [c[1] for c in stub.calls if c[0] == "optimize"]
    if want is None:
        assert optimize == []
    else:
        (opt,) = optimize
        # passed on as they are: no conversion
        for a, b in zip((opt["test_size"], opt["n_steps"], opt["step_size"]), want):
            assert type(a) is type(b) and (a == b or (a != a and b != b))
    assert list(got[0]["forecast"]) == [10.0, 20.0, 30.0]


@pytest.mark.parametrize("horizon", [-2, -1, 0, 1, 5])
def test_front_horizons_of_any_value(module, monkeypatch, horizon):
    stub = stub_forecaster(monkeypatch, module)
    df = front_series()
    want = outcome(lambda: frame_reference(stub().predict(horizon), df, "MS", horizon, None))
    got = outcome(lambda: front_of(module).fit_and_predict(df, None, None, False, horizon)[0])
    if isinstance(want, type):
        assert got is want
    else:
        assert_frame_equal(got, want, check_freq=False)


@pytest.mark.parametrize("validation_size", [-30, -2, 0, 1, 12, 23, 24, 30])
def test_validation_sizes_of_any_value(module, monkeypatch, validation_size):
    stub = stub_forecaster(monkeypatch, module)
    df = front_series()

    def ref():
        fitted = stub().fit(df["target"].values, seasonal_period=12)
        # a size of 0 asks for no values: the slice from -0 would take them all
        values = fitted[len(fitted):] if validation_size == 0 else fitted[-validation_size:]
        trimmed = df if validation_size == 0 else (
            df.drop(index=df.index[-validation_size:]) if validation_size < len(df) else df.drop(index=df.index))
        return frame_reference(values, trimmed, "MS", validation_size, None)

    want = outcome(ref)
    got = outcome(lambda: front_of(module).validate(df, None, None, validation_size, False)[0])
    if isinstance(want, type):
        assert got is want
    else:
        assert_frame_equal(got, want, check_freq=False)


SHOW_GRAPH = [(False, False), (0, False), ("", False), (None, False), (np.False_, False), (np.array([]), ValueError),
              (True, True), ("no", True), (np.True_, True), (np.array([1]), True), ([0], True),
              (np.array([1, 1]), ValueError)]


@pytest.mark.parametrize("show_graph, shows", SHOW_GRAPH, ids=[repr(s[0]) for s in SHOW_GRAPH])
def test_show_graph_kinds(module, monkeypatch, no_show, show_graph, shows):
    stub_forecaster(monkeypatch, module)
    got = outcome(lambda: front_of(module).fit_and_predict(front_series(), None, None, False, 3,
                                                           show_graph=show_graph))
    if isinstance(shows, type):
        assert got is shows
        return
    assert no_show == ([1] if shows else [])
    assert len(got[0]) == 3


# ================================================================ panel drivers


def panel_frame(lengths=(20, 24), seed=0):
    rng = np.random.default_rng(seed)
    frames = []
    for sid, n in zip("ba", lengths):
        stamps = pd.date_range("2021-01-04", periods=n, freq="D")
        frames.append(pd.DataFrame({"unique_id": sid, "ds": stamps, "y": 20 + rng.normal(0, 1, n)}))
    return pd.concat(frames, ignore_index=True)


def reference_worker(df, id_column, time_column, value_column, forecast_horizon, freq, verbose, model_cls,
                     search=None, **kwargs):
    y = df[value_column].to_numpy()
    model = model_cls(verbose=verbose)
    if search is None:
        if kwargs.get("seasonal_period") is not None:
            kwargs["seasonal_period"] = [p for p in kwargs["seasonal_period"] if p * 1.5 < len(y)] or None
        fitted = model.fit(y, **kwargs)
    else:
        periods = search.pop("seasonal_period")
        if periods is not None:
            periods = [p for p in periods if p * 1.5 < len(y)] or None
        best = model.optimize(y, seasonal_period=periods, **search)
        fitted = model.fit(y, **best)
    forecast = model.predict(forecast_horizon)
    stamps = pd.date_range(start=df[time_column].max() + pd.DateOffset(1), periods=forecast_horizon, freq=freq)
    future = pd.DataFrame({id_column: df[id_column].iloc[0], time_column: stamps, "forecaster": forecast})
    df["forecaster"] = fitted
    if search is not None:
        df["opt_param"] = json.dumps(best, default=python_number)
    return pd.concat([df, future])


def python_number(o):
    """numpy's scalars among the winning parameters are written as the interpreter's numbers and bools."""
    for kind, convert in ((np.bool_, bool), (np.integer, int), (np.floating, float)):
        if isinstance(o, kind):
            return convert(o)
    raise TypeError(f"Object of type {type(o).__name__} is not JSON serializable")


def reference_driver(df, forecast_horizon, freq, floor=None, metric="mse", id_column="unique_id", time_column="ds",
                     value_column="y", verbose=1, model_cls=None, search=None, **kwargs):
    """fit_from_df (search None) or optimize_from_df with plain pandas calls."""
    if search is None:
        df = df[[id_column, time_column, value_column]].copy()
        sp = kwargs.get("seasonal_period")
        if "seasonal_period" in kwargs and sp is not None and not isinstance(sp, list):
            kwargs["seasonal_period"] = [sp]
    else:
        sp = search["seasonal_period"]
        if sp is not None and not isinstance(sp, list):
            search["seasonal_period"] = [sp]
    df[time_column] = pd.to_datetime(df[time_column])
    df = df.sort_values(time_column)
    # grouped by a copy of the ids, so the worker sees every column
    groups = df.groupby(df[id_column].copy())
    result = groups.apply(lambda g: reference_worker(g.copy(), id_column, time_column, value_column,
                                                     forecast_horizon, freq, verbose, model_cls,
                                                     None if search is None else dict(search), **dict(kwargs)))
    if floor is not None:
        result["forecaster"] = result["forecaster"].clip(lower=floor)
    return result


def call_driver(m, driver, df, horizon, freq, keywords):
    if driver == "fit_from_df":
        return m.fit_from_df(df, horizon, freq, **keywords)
    return m.optimize_from_df(df, horizon, 3, 1, freq, **keywords)


def call_reference(m, driver, df, horizon, freq, keywords):
    keywords = dict(keywords)
    if driver == "fit_from_df":
        return reference_driver(df, horizon, freq, model_cls=m.Forecaster, **keywords)
    search = {"seasonal_period": keywords.pop("seasonal_period", None), "test_size": 3, "n_steps": 1,
              "metric": keywords.pop("metric", "mse"), "params": keywords.pop("params", None),
              "step_size": keywords.pop("step_size", 1)}
    return reference_driver(df, horizon, freq, model_cls=m.Forecaster, search=search, **keywords)


N = 44  # rows of panel_frame()
PANEL_KINDS = [
    # (family, horizon, freq, keywords of the driver)
    *[("horizon", h, "D", {}) for h in [True, np.True_, False, 2.0, 2.5, np.int64(3), np.array(3), np.float64(3.0),
                                        np.nan, np.inf, -1, 0, 3, "3", None]],
    *[("freq", 3, f, {}) for f in ["D", "2D", pd.offsets.Day(), pd.Timedelta("1D"), np.str_("D"), "MS", True, 1, None,
                                   "not a frequency", ["D"], np.array("D")]],
    *[("floor", 3, "D", {"floor": f}) for f in [True, np.True_, False, 0, 20.5, np.float64(20.0), np.array(20.0),
                                                np.nan, np.inf, -np.inf, "20", np.zeros(N + 6), np.zeros(3)]],
    *[("seasonal_period", 3, "D", {"seasonal_period": p})
      for p in [True, np.True_, False, 7, 7.0, 7.5, np.int64(7), np.array(7), np.inf, np.nan, None, "7", (7,),
                (7, 14), {7}, np.array([7]), np.array([7, 14]), [None], [np.array(7)], [True, 7.0], [20, 7, 14, 7],
                range(7, 9), ListSub([7])]],
    *[("verbose", 3, "D", {"verbose": v}) for v in [True, None, 2.5, "x"]],
    ("metric", 3, "D", {"metric": object()}),
    ("freq", 3, "d", {}),  # an alias pandas warns about
    *[("columns", 3, "D", c) for c in [
        {"id_column": np.str_("unique_id"), "time_column": np.str_("ds"), "value_column": np.str_("y")},
        {"id_column": None}, {"time_column": 1}, {"value_column": ("y",)}, {"value_column": ["y"]},
        {"id_column": "ds"}, {"value_column": "unique_id"}]],
]


def panel_ids(cases):
    return [f"{c[0]}: {c[1]!r}, {c[2]!r}, {c[3]!r}"[:80] for c in cases]


@pytest.mark.parametrize("driver", ["fit_from_df", "optimize_from_df"])
@pytest.mark.parametrize("family, horizon, freq, keywords", PANEL_KINDS, ids=panel_ids(PANEL_KINDS))
def test_panel_argument_kinds(module, monkeypatch, driver, family, horizon, freq, keywords):
    stub = type("Forecaster", (PanelStub,), {"calls": []})
    monkeypatch.setattr(module, "Forecaster", stub)
    df = panel_frame()
    got = outcome(lambda: call_driver(module, driver, df.copy(), horizon, freq, keywords))
    want = outcome(lambda: call_reference(module, driver, df.copy(), horizon, freq, keywords))
    if isinstance(want, type):
        assert got is want
    else:
        assert not isinstance(got, type), got
        assert_frame_equal(got, want, check_exact=True)


WORKER_PERIODS = [12, 12.0, True, None, np.int64(12), np.array(12), np.array([12, 7]), "12", (7, 12), [7.5, np.nan]]


@pytest.mark.parametrize("periods", WORKER_PERIODS, ids=repr)
def test_worker_periods_kinds(module, monkeypatch, periods):
    # the workers iterate what they are given: no wrapping into a list there
    stub = type("Forecaster", (PanelStub,), {"calls": []})
    monkeypatch.setattr(module, "Forecaster", stub)
    df = panel_frame(lengths=(20,))
    keywords = {} if periods is None else {"seasonal_period": periods}
    got = outcome(lambda: module.fit_forecaster(df.copy(), "unique_id", "ds", "y", 3, "D", 1, **keywords))
    want = outcome(lambda: reference_worker(df.copy(), "unique_id", "ds", "y", 3, "D", 1, stub, **keywords))
    search = {"seasonal_period": periods, "test_size": 3, "n_steps": 1, "metric": "mse", "params": None,
              "step_size": 1}
    got_opt = outcome(lambda: module.opt_forecaster(df.copy(), "unique_id", "ds", "y", "D", periods, 3, 3, 1, "mse",
                                                    None, 1, 1))
    want_opt = outcome(lambda: reference_worker(df.copy(), "unique_id", "ds", "y", 3, "D", 1, stub, search=search))
    for g, w in ((got, want), (got_opt, want_opt)):
        if isinstance(w, type):
            assert g is w
        else:
            assert_frame_equal(g, w, check_exact=True)


ROUTE_KINDS = [
    # (driver, args after the frame, keywords, whole-frame route expected; None: not asked)
    *[("fit_from_df", (h, "D"), {}, None) for h in [True, np.True_, 2.0, np.int64(3), np.array(3), np.nan, -1, 0]],
    ("fit_from_df", (3, "D"), {}, True),
    *[("fit_from_df", (3, f), {}, True) for f in [pd.offsets.Day(), pd.Timedelta("1D"), np.str_("D"), None]],
    ("fit_from_df", (3, True), {}, None),
    ("fit_from_df", (3, "d"), {}, None),
    ("fit_from_df", (3, "D"), {"id_column": np.str_("unique_id"), "value_column": np.str_("y")}, True),
    *[("fit_from_df", (3, "D"), {"floor": f}, True)
      for f in [True, np.True_, np.float64(25.0), np.array(25.0), np.nan, np.inf, "0", np.zeros(71 + 9)]],
    *[("fit_from_df", (3, "D"), {"seasonal_period": p}, None)
      for p in [True, np.True_, 7.0, 7.5, np.int64(7), np.array(7), np.inf, np.nan, (7,), np.array([7]), [np.array(7)],
                [True, 7.0], ListSub([7, 30])]],
    *[("fit_from_df", (3, "D"), {"verbose": v}, True) for v in [True, None, "x"]],
    *[("optimize_from_df", (h, 3, 1, "D"), {"params": {"ma": [2]}}, None) for h in [True, 2.0, np.int64(3)]],
    *[("optimize_from_df", (3, 3, 1, "D"), {"params": {"ma": [2]}, "seasonal_period": p}, None)
      for p in [True, 7.0, np.int64(7), np.array(7), np.nan, (7,)]],
    ("optimize_from_df", (3, 3, 1, "D"), {"params": {"ma": [2]}, "floor": np.float64(25.0)}, True),
]


@pytest.mark.parametrize("driver, args, keywords, expect_whole", ROUTE_KINDS,
                         ids=[f"{c[0]}: {c[1]!r}, {c[2]!r}"[:90] for c in ROUTE_KINDS])
def test_panel_routes_agree_on_argument_kinds(module, monkeypatch, driver, args, keywords, expect_whole):
    # the real model: whatever it makes of a kind, both routes make the same
    whole, grouped, took = both_routes(module, driver, route_panel(), args, keywords, monkeypatch)
    assert_same(whole, grouped)
    if expect_whole is not None and not isinstance(whole[0], tuple):
        assert took == expect_whole
