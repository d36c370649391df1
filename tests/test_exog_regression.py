"""ExogRegression.add_exog: numeric effects through each variable's decomposed trend."""
import importlib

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
    # the joined frame holds a missing value there, which the last variable's product carries
    df, exs = frames(names=("a", "b"), seed=4)
    exs[1] = exs[1].iloc[:-1]
    forecast = np.array([5.0, 6.0, 7.0])
    got = call(mod, forecast, df, 4, 3, exs)
    same(got, reference(mod, forecast, df, 4, 3, exs))
    values = list(got[0].values())
    assert np.isfinite(values[:2]).all() and np.isnan(values[2])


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


def test_zero_trend_passes_inf_on(mod):
    # a trend value of 0 makes the next change infinite
    class ZeroTrend(mod.Forecaster):
        def seasonal_decompose(self, y, **kwargs):
            d = super().seasonal_decompose(y, **kwargs)
            d["trend"] = np.where(np.arange(len(y)) == 7, 0.0, 1.0)
            return d

    mod.Forecaster = ZeroTrend
    df, exs = frames()
    result, table = call(mod, np.ones(3), df, 12, 3, exs)
    values = list(result.values())
    assert np.isinf(values[0]) and values[1] == 0.0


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
