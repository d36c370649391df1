"""ExogRegression.add_exog: numeric effects through each variable's decomposed trend."""
import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

from exog_support import numeric_effects, stub_forecaster

FULL = ["korvel.brisel_engine", "korvel.korvel_engine"]
ALL = FULL + ["korvel.series_toolbox"]


@pytest.fixture(params=ALL, ids=lambda n: n.split(".")[1])
def mod(request, monkeypatch):
    m = importlib.import_module(request.param)
    stub_forecaster(monkeypatch, m)
    return m


def full(m):
    return m.__name__ != "korvel.series_toolbox"


def call(m, forecast, df, season_length, horizon, exog_data, ma=3):
    if full(m):
        return m.ExogRegression.add_exog(forecast, df, season_length, horizon, exog_data, ma)
    return m.ExogRegression.add_exog(forecast, df, season_length, horizon, exog_data)


def reference(m, forecast, df, season_length, horizon, exog_data, ma=3):
    return numeric_effects(forecast, df, season_length, horizon, exog_data, ma if full(m) else 24, m.Forecaster,
                           full=full(m))


def frames(n=8, future=3, names=("price",), seed=0, freq="MS", index=None):
    rng = np.random.default_rng(seed)
    idx = index if index is not None else pd.date_range("2022-01-01", periods=n + future, freq=freq)
    df = pd.DataFrame({"target": rng.normal(10, 1, n)}, index=idx[:n])
    exs = [pd.DataFrame({name: rng.normal(50, 10, len(idx))}, index=idx) for name in names]
    return df, exs


def same(got, want):
    g_map, g_df = got
    w_map, w_df = want
    assert list(g_map) == list(w_map)
    assert list(g_map.values()) == pytest.approx(list(w_map.values()), rel=1e-12, nan_ok=True)
    assert all(type(v) is type(w) for v, w in zip(g_map.values(), w_map.values()))
    pd.testing.assert_frame_equal(g_df, w_df, rtol=1e-12)


def test_class_and_method(mod):
    cls = mod.ExogRegression
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    assert isinstance(vars(cls)["add_exog"], staticmethod)
    f = cls.add_exog
    ann = {"forecast": "np.ndarray", "dataframe": "pd.DataFrame", "season_length": "int", "horizon": "int",
           "exog_data": "list[pd.DataFrame]"}
    if full(mod):
        ann["ma"] = "int"
    assert f.__annotations__ == ann and f.__qualname__ == "ExogRegression.add_exog" and f.__defaults__ is None


def test_one_variable(mod):
    df, exs = frames()
    forecast = np.array([100.0, 110.0, 120.0])
    result, table = call(mod, forecast, df, 12, 3, exs)
    same((result, table), reference(mod, forecast, df, 12, 3, exs))
    # trend of the scaled variable over all rows: the stub's 1 + scaled value
    v = exs[0]["price"].values
    T = 1 + (v - v.min()) / (v.max() - v.min())
    assert list(result) == list(exs[0].index[8:])
    expected = [forecast[i] * (T[8 + i] / T[7 + i] - 1) for i in range(3)]
    assert list(result.values()) == pytest.approx(expected, rel=1e-12)
    if full(mod):
        assert list(table.columns) == ["price_trend", "price_seasonality", "price_per"]
        assert table["price_per"].values == pytest.approx([100 * (T[8 + i] / T[7 + i] - 1) for i in range(3)])
        assert table["price_trend"].values == pytest.approx(T[8:])
    else:
        assert list(table.columns) == ["price_per"]
        assert table["price_per"].values == pytest.approx([T[8 + i] / T[7 + i] - 1 for i in range(3)])
    assert isinstance(table.index, pd.DatetimeIndex) and table.index.freq is None and table.index.name is None
    assert all(type(v) is np.float64 for v in result.values())


def test_decomposition_calls(mod):
    df, exs = frames(names=("a", "b"))
    call(mod, np.ones(3), df, 12, 3, exs, ma=5)
    calls = mod.Forecaster.calls
    inits = [a for kind, a in calls if kind == "init"]
    decs = [a for kind, a in calls if kind == "decompose"]
    assert inits == [(1, None), (1, None)]  # Forecaster() with no arguments, one per variable
    assert decs == [{"seasonal_period": 12, "ma": 5 if full(mod) else 24}] * 2


def test_two_variables(mod):
    df, exs = frames(names=("a", "b"), seed=4)
    forecast = np.array([5.0, 6.0, 7.0])
    result, table = call(mod, forecast, df, 4, 3, exs)
    same((result, table), reference(mod, forecast, df, 4, 3, exs))
    # the second variable's product replaces the first one's under each stamp
    changes = []
    for name, ex in zip("ab", exs):
        v = ex[name].values
        T = 1 + (v - v.min()) / (v.max() - v.min())
        changes.append([T[8 + i] / T[7 + i] - 1 for i in range(3)])
    assert list(result.values()) == pytest.approx([forecast[i] * changes[1][i] for i in range(3)], rel=1e-12)
    assert len(table.columns) == (6 if full(mod) else 2)
    assert table["a_per"].values != pytest.approx(table["b_per"].values)
    swapped, _ = call(mod, forecast, df, 4, 3, exs[::-1])
    assert list(swapped.values()) == pytest.approx([forecast[i] * changes[0][i] for i in range(3)], rel=1e-12)


def test_one_variable_without_its_last_row(mod):
    # the joined frame holds a missing value there: that variable has no trend to change from, and the entry the
    # first variable wrote for the stamp stays
    df, exs = frames(names=("a", "b"), seed=4)
    exs[1] = exs[1].iloc[:-1]
    forecast = np.array([5.0, 6.0, 7.0])
    with pytest.warns(RuntimeWarning) as seen:
        got = call(mod, forecast, df, 4, 3, exs)
    assert [str(w.message) for w in seen] == [
        "a relative change needs two positive trend values: no effect of 'b' at 1 step"]
    with pytest.warns(RuntimeWarning):
        want = reference(mod, forecast, df, 4, 3, exs)
    same(got, want)
    values = list(got[0].values())
    v = exs[0]["a"].values
    T = 1 + (v - v.min()) / (v.max() - v.min())
    assert values[2] == pytest.approx(forecast[2] * (T[10] / T[9] - 1), rel=1e-12)
    assert np.isnan(got[1]["b_per"].iloc[2]) and np.isfinite(got[1]["a_per"]).all()


@pytest.mark.parametrize("future, horizon, forecast_len, rows", [
    (1, 3, 3, 1),   # frames with fewer forecast-period rows than steps
    (3, 0, 3, 0),   # horizon 0
    (3, 5, 2, 2),   # a forecast shorter than the horizon
    (3, -2, 3, 0),
    (3, 10 ** 20, 3, 3),
])
def test_missing_steps(mod, future, horizon, forecast_len, rows):
    df, exs = frames(future=future)
    forecast = np.arange(1.0, forecast_len + 1)
    result, table = call(mod, forecast, df, 12, horizon, exs)
    assert len(result) == rows and len(table) == rows
    if rows == 0:
        pd.testing.assert_frame_equal(table, pd.DataFrame())
    # every variable is still decomposed
    assert sum(kind == "decompose" for kind, _ in mod.Forecaster.calls) == 1


def test_empty_history(mod):
    idx = pd.date_range("2022-01-01", periods=6, freq="MS")
    df = pd.DataFrame({"target": []}, index=idx[:0])
    ex = pd.DataFrame({"x": np.arange(6.0)}, index=idx)
    result, table = call(mod, np.ones(3), df, 12, 3, [ex])
    assert result == {} and table.empty


@pytest.mark.parametrize("index_kind", ["range", "tz", "duplicate"])
def test_other_indexes_take_the_generic_steps(mod, index_kind):
    n, future = 6, 3
    if index_kind == "range":
        index = pd.RangeIndex(n + future)
    elif index_kind == "tz":
        index = pd.date_range("2022-01-01", periods=n + future, freq="D", tz="UTC")
    else:
        index = pd.DatetimeIndex(["2022-01-01"] * 2 + [f"2022-01-0{i}" for i in range(3, 3 + n + future - 2)])
    df, exs = frames(n=n, future=future, index=index)
    forecast = np.array([1.0, 2.0, 3.0])
    same(call(mod, forecast, df, 7, 3, exs), reference(mod, forecast, df, 7, 3, exs))


def test_list_forecast(mod):
    df, exs = frames()
    got = call(mod, [100.0, 110.0, 120.0], df, 12, 3, exs)
    same(got, reference(mod, [100.0, 110.0, 120.0], df, 12, 3, exs))


def test_callers_frames_unchanged(mod):
    df, exs = frames(names=("a", "b"))
    before = [e.copy() for e in exs]
    call(mod, np.ones(3), df, 12, 3, exs)
    for e, b in zip(exs, before):
        pd.testing.assert_frame_equal(e, b)


def test_extra_columns_ride_along(mod):
    df, exs = frames()
    exs[0]["note"] = "x"
    forecast = np.array([100.0, 110.0, 120.0])
    same(call(mod, forecast, df, 12, 3, exs), reference(mod, forecast, df, 12, 3, exs))


class MyList(list):
    pass


@pytest.mark.parametrize("which, value, name, expected, given", [
    ("season_length", [1, 4, 12, 52, 365], "season_length", "int", "list"),
    ("season_length", np.int64(12), "season_length", "int", "numpy.int64"),
    ("horizon", np.int64(3), "horizon", "int", "numpy.int64"),
    ("horizon", True, "horizon", "int", "bool"),
    ("exog_data", "tuple", "exog_data", "list", "tuple"),
    ("exog_data", "sub", "exog_data", "list", "MyList"),
    ("ma", True, "ma", "int", "bool"),
    ("ma", None, "ma", "int", "NoneType"),
])
def test_argument_types(mod, which, value, name, expected, given):
    df, exs = frames()
    if which == "ma" and not full(mod):
        # series_toolbox has no window to test: the keyword itself is refused
        with pytest.raises(TypeError, match="unexpected keyword argument 'ma'"):
            mod.ExogRegression.add_exog(np.ones(3), df, 12, 3, exs, ma=value)
        return
    args = dict(forecast=np.ones(3), dataframe=df, season_length=12, horizon=3, exog_data=exs)
    if full(mod):
        args["ma"] = 3
    args[which] = {"tuple": tuple(exs), "sub": MyList(exs)}.get(value, value) if isinstance(value, str) else value
    with pytest.raises(TypeError) as info:
        mod.ExogRegression.add_exog(**args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    assert mod.Forecaster.calls == []  # nothing ran


def test_series_toolbox_takes_no_window(monkeypatch):
    import korvel.series_toolbox as st

    stub_forecaster(monkeypatch, st)
    df, exs = frames()
    with pytest.raises(TypeError, match=r"takes exactly 5 positional arguments \(6 given\)"):
        st.ExogRegression.add_exog(np.ones(3), df, 12, 3, exs, 24)
    with pytest.raises(TypeError, match="unexpected keyword argument 'ma'"):
        st.ExogRegression.add_exog(np.ones(3), df, 12, 3, exs, ma=24)


@pytest.mark.parametrize("case, error", [
    ("empty", ValueError),
    ("label_not_str", TypeError),
    ("same_label", ValueError),
    ("constant", AttributeError),
])
def test_failures_propagate(mod, case, error):
    df, exs = frames(names=("a", "b"))
    if case == "empty":
        exs = []
    elif case == "label_not_str":
        exs = [exs[0].rename(columns={"a": 5})]
    elif case == "same_label":
        exs = [exs[0], exs[1].rename(columns={"b": "a"})]
    elif case == "constant":
        class Failing(mod.Forecaster):
            def seasonal_decompose(self, y, **kwargs):
                raise AttributeError("no decomposition of a constant series")
        mod.Forecaster = Failing
    with pytest.raises(error):
        call(mod, np.ones(3), df, 12, 3, exs)


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate_from_the_guarded_steps(mod, exc):
    class Raising:
        def __init__(self, e):
            self.e = e

        def __getitem__(self, i):
            raise self.e

    df, exs = frames()
    with pytest.raises(exc):
        call(mod, Raising(exc()), df, 12, 3, exs)
    result, table = call(mod, Raising(IndexError("x")), df, 12, 3, exs)
    assert result == {} and table.empty


@pytest.mark.parametrize("trend_at, entries, skipped", [
    ({7: 0.0}, [1, 2], 1),                # from zero: no finite change
    ({8: 0.0}, [2], 2),                   # to zero, then from it
    ({7: -0.5}, [1, 2], 1),               # from below zero: the sign would turn
    ({8: -0.5, 9: -0.25}, [], 3),         # below zero at two steps: no change between them either
    ({9: np.nan}, [0], 2),                # no trend value
    ({8: np.inf}, [2], 2),
    ({8: 1e-300, 9: 1e300}, [0, 2], 1),   # both positive, the change overflows
    ({8: 1e-9}, [0, 1, 2], 0),            # small but positive: the change stands, however large
])
@pytest.mark.parametrize("index", [None, pd.RangeIndex(11)], ids=["stamps", "generic steps"])
def test_a_trend_not_positive_gives_no_change(mod, trend_at, entries, skipped, index):
    class Trend(mod.Forecaster):
        def seasonal_decompose(self, y, **kwargs):
            d = super().seasonal_decompose(y, **kwargs)
            d["trend"] = np.ones(len(y))
            for i, v in trend_at.items():
                d["trend"][i] = v
            return d

    mod.Forecaster = Trend
    df, exs = frames(index=index)
    forecast = np.array([2.0, 3.0, 4.0])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result, table = call(mod, forecast, df, 12, 3, exs)
    stamps = exs[0].index[8:]
    assert list(result) == [stamps[i] for i in entries]
    assert [str(w.message) for w in seen] == (
        [f"a relative change needs two positive trend values: no effect of 'price' at {skipped} "
         f"step{'' if skipped == 1 else 's'}"] if skipped else [])
    assert all(w.category is RuntimeWarning for w in seen)
    per = table["price_per"]
    assert list(per.index) == list(stamps)
    assert [i for i in range(3) if not np.isnan(per.iloc[i])] == entries
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        same((result, table), reference(mod, forecast, df, 12, 3, exs))


@pytest.mark.parametrize("name", ALL)
def test_with_the_model(name):
    m = importlib.import_module(name)
    df, exs = frames(n=30, future=6, names=("a", "b"), seed=11)
    forecast = np.linspace(100, 110, 6)
    got = call(m, forecast, df, 12, 6, exs, ma=2)
    same(got, reference(m, forecast, df, 12, 6, exs, ma=2))
    assert len(got[0]) == 6


@pytest.mark.parametrize("name", ALL, ids=lambda n: n.split(".")[1])
def test_constant_variable_with_the_model(name):
    # it scales to zeros, a flat model: its trend never moves, so it changes
    # nothing (a change of 0, not the 0 / 0 that would make every step NaN)
    m = importlib.import_module(name)
    df, exs = frames()
    exs[0]["price"] = 5.0
    effects, table = call(m, np.array([3.0, 4.0, 5.0]), df, 12, 3, exs)
    assert list(effects) == list(exs[0].index[8:]) and list(effects.values()) == [0.0, 0.0, 0.0]
    assert (table["price_per"] == 0).all() and len(table) == 3
    if full(m):
        assert (table["price_trend"] == 0).all() and (table["price_seasonality"] == 0).all()
    same((effects, table), reference(m, np.array([3.0, 4.0, 5.0]), df, 12, 3, exs))


@pytest.mark.parametrize("case", ["forecast_none", "forecast_2d", "strings", "nullable", "no_columns", "series",
                                  "nan", "empty_frame", "not_frame", "short"])
def test_odd_inputs_end_in_results_or_exceptions(mod, case):
    df, exs = frames()
    forecast = np.ones(3)
    if case == "forecast_none":
        forecast = None
    elif case == "forecast_2d":
        forecast = np.ones((3, 2))
    elif case == "strings":
        exs = [exs[0].astype(str)]
    elif case == "nullable":
        exs = [exs[0].round().astype("Int64")]
    elif case == "no_columns":
        exs = [exs[0][[]]]
    elif case == "series":
        exs = [exs[0]["price"]]
    elif case == "nan":
        exs[0].iloc[2, 0] = np.nan
    elif case == "empty_frame":
        exs = [exs[0].iloc[:0]]
    elif case == "not_frame":
        exs = [None]
    else:
        exs = [exs[0].iloc[:3]]
    try:
        result, table = call(mod, forecast, df, 12, 3, exs)
    except Exception:
        return
    assert isinstance(result, dict) and isinstance(table, pd.DataFrame)


# Variables of business-like data whose scaled trend touches zero or goes below it near the end of the history or
# in the forecast period, and controls whose trend stays positive. 120 history rows, 8 forecast-period rows.
N, H = 120, 8
_t = np.arange(N + H)
VARIABLES = {
    # name: (values, control)
    "sparse spend": (np.where(np.random.default_rng(1).random(N + H) < 0.15, 500.0, 0.0), False),
    "spend at 0 over the horizon": (np.r_[np.where(np.random.default_rng(2).random(N) < 0.15, 500.0, 0.0),
                                          np.zeros(H)], False),
    "future below the history's minimum": (np.r_[15 + 10 * np.sin(2 * np.pi * _t[:N] / 12), [-20] * 4 + [5] * 4],
                                           False),
    "spike far back": (np.r_[np.zeros(10), [900.0], np.zeros(N + H - 11)], False),
    "step into the horizon": (np.r_[40 + np.sin(_t[:N]), np.zeros(H)], False),
    "falling to its minimum": (300 - _t + 2 * np.cos(_t), False),
    "random walk": (np.cumsum(np.random.default_rng(5).normal(0, 1, N + H)), False),
    "rising": (50 + 0.5 * _t + 3 * np.sin(2 * np.pi * _t / 12), True),
    "seasonal level": (100 + 10 * np.sin(2 * np.pi * _t / 12), True),
    "random walk well above its minimum": (np.cumsum(np.random.default_rng(8).normal(0, 1, N + H)), True),
}


def trimmed_trend(m, values):
    """The trend the effects are taken from: of the scaled variable, from the last history row on."""
    from sklearn.preprocessing import MinMaxScaler

    scaled = MinMaxScaler().fit_transform(values.reshape(-1, 1)).flatten()
    return m.Forecaster().seasonal_decompose(scaled, seasonal_period=12, ma=3 if full(m) else 24)["trend"][N - 1:]


@pytest.mark.parametrize("case", VARIABLES)
@pytest.mark.parametrize("name", ALL, ids=lambda n: n.split(".")[1])
def test_variables_whose_trend_is_not_positive(name, case):
    m = importlib.import_module(name)
    values, control = VARIABLES[case]
    idx = pd.date_range("2015-01-01", periods=N + H, freq="MS")
    df = pd.DataFrame({"target": 100 + np.arange(N) % 12}, index=idx[:N])
    exs = [pd.DataFrame({"spend": values}, index=idx)]
    forecast = np.linspace(80.0, 120.0, H)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result, table = call(m, forecast, df, 12, H, exs)
    T = trimmed_trend(m, values)
    steps = [i for i in range(H) if T[i] > 0 and T[i + 1] > 0 or np.all(T == T[0])]
    assert list(result) == [idx[N + i] for i in steps]
    # a positive forecast stays positive: the change between two positive values is above -100%
    assert all(forecast[i] + result[idx[N + i]] > 0 for i in steps)
    per = table["spend_per"]
    assert list(per.index) == list(idx[N:]) and per.notna().tolist() == [i in steps for i in range(H)]
    if full(m):
        np.testing.assert_allclose(table["spend_trend"].values, T[1:], rtol=1e-12)
    skipped = H - len(steps)
    assert [str(w.message) for w in seen] == (
        [] if not skipped else
        [f"a relative change needs two positive trend values: no effect of 'spend' at {skipped} "
         f"step{'' if skipped == 1 else 's'}"])
    assert all(w.category is RuntimeWarning for w in seen)
    if control:
        assert skipped == 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        same((result, table), reference(m, forecast, df, 12, H, exs))


def test_several_variables_skip_in_one_warning():
    m = importlib.import_module("korvel.brisel_engine")
    idx = pd.date_range("2015-01-01", periods=N + H, freq="MS")
    df = pd.DataFrame({"target": 100 + np.arange(N) % 12}, index=idx[:N])
    names = ["sparse spend", "rising", "future below the history's minimum"]
    exs = [pd.DataFrame({label: VARIABLES[case][0]}, index=idx) for label, case in zip("abc", names)]
    forecast = np.full(H, 50.0)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result, _ = call(m, forecast, df, 12, H, exs)
    assert [str(w.message) for w in seen] == [
        "a relative change needs two positive trend values: no effect of 'a' at 4 steps, of 'c' at 3 steps"]
    # where the last variable has no change, the entry of the one before it stays
    Tb = trimmed_trend(m, VARIABLES["rising"][0])
    for i in (3, 4, 5):
        assert result[idx[N + i]] == pytest.approx(50.0 * (Tb[i + 1] / Tb[i] - 1), rel=1e-12)
