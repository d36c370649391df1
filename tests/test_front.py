"""Front classes: Brisel (brisel_engine), KORVEL (korvel_engine) and series_toolbox's narrower KORVEL."""
import importlib
import subprocess
import sys
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from exog_support import stub_forecaster  # noqa: E402

FRONTS = [("korvel.brisel_engine", "Brisel"), ("korvel.korvel_engine", "KORVEL"), ("korvel.series_toolbox", "KORVEL")]


@pytest.fixture(params=FRONTS, ids=lambda p: p[0].split(".")[1])
def front(request, monkeypatch):
    mod = importlib.import_module(request.param[0])
    stub = stub_forecaster(monkeypatch, mod)
    return mod, getattr(mod, request.param[1])(), stub


def narrow(mod):
    return mod.__name__ == "korvel.series_toolbox"


def series(n=24, freq="MS", start="2020-01-01"):
    idx = pd.date_range(start, periods=n, freq=freq)
    return pd.DataFrame({"target": np.arange(1.0, n + 1), "other": "x"}, index=idx)


def numeric(mod, frames, window=3):
    """The numeric variables in the module's own form."""
    return frames if narrow(mod) else {"data": frames, "window": window}


def calls(stub, kind):
    return [a for k, a in stub.calls if k == kind]


# ---------------------------------------------------------------- the class


@pytest.mark.parametrize("name, cls", FRONTS)
def test_class_and_methods(name, cls):
    mod = importlib.import_module(name)
    front = getattr(mod, cls)
    assert front.__bases__ == (object,) and front.__doc__ is None and front.__qualname__ == cls
    assert [k for k in vars(front) if not k.startswith("__")] == ["fit_and_predict", "validate"]
    fp, va = front.fit_and_predict, front.validate
    assert fp.__qualname__ == f"{cls}.fit_and_predict" and va.__qualname__ == f"{cls}.validate"
    assert not isinstance(vars(front)["fit_and_predict"], staticmethod)
    if narrow(mod):
        assert fp.__defaults__ == (None, False) and va.__defaults__ == (None,)
        assert fp.__annotations__["exog_regression"] == "list[pd.DataFrame] | None"
        assert list(fp.__annotations__) == ["dataframe", "exog_classification", "exog_regression",
                                            "with_optimization", "horizon", "extras", "show_graph"]
    else:
        assert fp.__defaults__ == (None, None, None, False) and va.__defaults__ == (None, None, None)
        assert fp.__annotations__ == {
            "dataframe": "pd.DataFrame", "exog_classification": "dict[str, Any] | None",
            "exog_regression": "dict[str, Any] | None", "with_optimization": "bool", "horizon": "int",
            "extras": "list[Any] | None", "ensemble": "list[Any] | None", "optimizer": "Any | None",
            "show_graph": "bool"}
        assert va.__annotations__["validation_size"] == "int" and "show_graph" not in va.__annotations__


def test_namespace_order(module):
    names = [k for k in vars(module) if not k.startswith("__")]
    front = "KORVEL" if module.__name__ != "korvel.brisel_engine" else "Brisel"
    order = ["Enum", "ExogClassificationStrategy", "ExogClassification", "MinMaxScaler", "ExogRegression", "Any",
             "SeriesToolbox", front]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    # the front class is the body's last definition (checked in a fresh interpreter:
    # tests may rebind names here)
    code = f"import {module.__name__} as m; print([k for k in vars(m) if not k.startswith('__')][-1])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == front, out.stderr[-2000:]


# ---------------------------------------------------------------- the direct fit


def test_direct_fit(front):
    mod, obj, stub = front
    df = series()
    frame, c_eff, r_eff = obj.fit_and_predict(df, None, None, False, 4)
    assert c_eff is None and r_eff is None
    assert calls(stub, "fit") == [{"seasonal_period": 12}] and calls(stub, "optimize") == []
    assert calls(stub, "init") == [(1, None)]
    assert list(frame.columns) == ["forecast"] and list(frame["forecast"]) == [10.0, 20.0, 30.0, 40.0]
    assert list(frame.index) == list(pd.date_range("2022-01-01", periods=4, freq="MS"))
    assert frame.index.name == "time_stamp"


@pytest.mark.parametrize("flag", [0, None, np.False_, "", True])
def test_anything_but_false_searches(front, flag):
    mod, obj, stub = front
    obj.fit_and_predict(series(), None, None, flag, 2)
    assert len(calls(stub, "optimize")) == 1
    assert calls(stub, "fit") == [stub.winner]  # the winner alone, nothing added


@pytest.mark.parametrize("freq, plan", [("D", (182, 2, 182)), ("W-SUN", (26, 2, 26)), ("MS", (6, 2, 6)),
                                        ("QS-JAN", (2, 2, 2)), ("YS-JAN", (0, 2, 0)), ("ME", (6, 2, 6))])
def test_search_plan_from_season_length(front, freq, plan):
    mod, obj, stub = front
    obj.fit_and_predict(series(freq=freq), None, None, None, 2)
    (opt,) = calls(stub, "optimize")
    assert (opt["test_size"], opt["n_steps"], opt["step_size"]) == plan
    season = {"D": 365, "W-SUN": 52, "MS": 12, "QS-JAN": 4, "YS-JAN": 1, "ME": 12}[freq]
    assert opt["metric"] == "mae" and opt["seasonal_period"] == season
    assert all(type(v) is int for v in (opt["test_size"], opt["step_size"]))


def test_search_plan_from_extras(front):
    mod, obj, stub = front
    obj.fit_and_predict(series(), None, None, True, 2, (10, 3, 1))
    (opt,) = calls(stub, "optimize")
    assert (opt["test_size"], opt["n_steps"], opt["step_size"]) == (10, 3, 1)
    assert opt["seasonal_period"] == 12 and opt["metric"] == "mae"


def test_short_extras(front):
    mod, obj, stub = front
    with pytest.raises(IndexError):
        obj.fit_and_predict(series(), None, None, True, 2, [])
    assert calls(stub, "optimize") == []
    frame, _, _ = obj.fit_and_predict(series(), None, None, False, 2, [])  # ignored on the direct path
    assert len(frame) == 2


def test_list_season_length(front):
    mod, obj, stub = front
    df = series(freq="B")
    obj.fit_and_predict(df, None, None, False, 2)
    assert calls(stub, "fit") == [{"seasonal_period": [1, 4, 12, 52, 365]}]
    stub.calls.clear()
    obj.fit_and_predict(df, None, None, True, 2, [4, 1, 2])
    assert calls(stub, "optimize")[0]["seasonal_period"] == [1, 4, 12, 52, 365]
    # numeric variables cannot be used with it, indicator variables can
    idx = pd.bdate_range(df.index[0], periods=26)
    num = pd.DataFrame({"p": np.random.default_rng(0).normal(size=26)}, index=idx)
    with pytest.raises(TypeError, match="season_length"):
        obj.fit_and_predict(df, None, numeric(mod, [num]), False, 2)
    ind = pd.DataFrame({"h": [0, 1] * 13}, index=idx)
    E = mod.ExogClassificationStrategy
    frame, c_eff, _ = obj.fit_and_predict(df, {"data": [ind], "strategy": E.Mode2}, None, False, 2)
    assert c_eff is not None and list(frame.columns) == ["forecast", "h"]


@pytest.mark.parametrize("rows, plan", [
    (3, (0, 2, 0)), (6, (0, 2, 0)), (7, (2, 2, 2)), (24, (6, 2, 6)), (78, (6, 2, 6)), (79, (26, 2, 26)),
    (547, (26, 2, 26)), (548, (182, 2, 182))])
def test_search_plan_from_the_list(front, rows, plan):
    # the longest of the periods whose 1.5-fold is below the series' length
    mod, obj, stub = front
    df = series(rows, freq="h")
    obj.fit_and_predict(df, None, None, None, 2)
    obj.validate(df, None, None, 1, None)
    for opt in calls(stub, "optimize"):
        assert (opt["test_size"], opt["n_steps"], opt["step_size"]) == plan
        assert opt["seasonal_period"] == [1, 4, 12, 52, 365] and opt["metric"] == "mae"
        assert all(type(v) is int for v in (opt["test_size"], opt["step_size"]))
    assert len(calls(stub, "optimize")) == 2 and calls(stub, "fit") == [stub.winner] * 2


@pytest.mark.parametrize("periods, rows, plan", [
    ([30, 7], 46, (15, 2, 15)), ([30, 7], 45, (3, 2, 3)), ([30, 7], 4, (3, 2, 3)), ([30.0], 50, (15, 2, 15))])
def test_search_plan_from_another_list(front, monkeypatch, periods, rows, plan):
    mod, obj, stub = front
    monkeypatch.setattr(mod.SeriesToolbox, "get_season_length", staticmethod(lambda frequency: list(periods)))
    obj.fit_and_predict(series(rows), None, None, None, 2)
    (opt,) = calls(stub, "optimize")
    assert (opt["test_size"], opt["n_steps"], opt["step_size"]) == plan and opt["seasonal_period"] == periods


@pytest.mark.parametrize("periods, error", [([], "unsupported operand"), ([12, "7"], "can't multiply|not supported")])
def test_search_plan_from_a_list_it_cannot_use(front, monkeypatch, periods, error):
    mod, obj, stub = front
    monkeypatch.setattr(mod.SeriesToolbox, "get_season_length", staticmethod(lambda frequency: list(periods)))
    with pytest.raises(TypeError, match=error):
        obj.fit_and_predict(series(), None, None, None, 2)
    assert calls(stub, "optimize") == []


def test_ensemble_and_optimizer_are_not_read(front):
    mod, obj, stub = front
    if narrow(mod):
        for kw in ("ensemble", "optimizer"):
            with pytest.raises(TypeError, match=f"unexpected keyword argument '{kw}'"):
                obj.fit_and_predict(series(), None, None, False, 2, **{kw: 1})
        with pytest.raises(TypeError, match="unexpected keyword argument 'optimizer'"):
            obj.validate(series(), None, None, 2, False, optimizer=1)
        assert stub.calls == []
        return
    a = obj.fit_and_predict(series(), None, None, False, 2)
    b = obj.fit_and_predict(series(), None, None, False, 2, None, object(), "anything")
    pd.testing.assert_frame_equal(a[0], b[0])


@pytest.mark.parametrize("horizon, given", [(True, "bool"), (np.int64(2), "numpy.int64"), (None, "NoneType"),
                                            (2.0, "float")])
def test_horizon_type(front, horizon, given):
    mod, obj, stub = front
    with pytest.raises(TypeError) as info:
        obj.fit_and_predict(series(), None, None, False, horizon)
    assert str(info.value) == f"Argument 'horizon' has incorrect type (expected int, got {given})"
    assert stub.calls == []


@pytest.mark.parametrize("case, error", [
    ("two_stamps", (TypeError, ValueError)),
    ("irregular", TypeError),
    ("no_target", KeyError),
    ("not_dates", (TypeError, ValueError)),
])
def test_bad_series(front, case, error):
    mod, obj, stub = front
    df = series()
    if case == "two_stamps":
        df = df.iloc[:2]
    elif case == "irregular":
        df = df.iloc[[0, 1, 3, 7, 8]]
    elif case == "no_target":
        df = df.rename(columns={"target": "y"})
    else:
        df = df.reset_index(drop=True)
    with pytest.raises(error):
        obj.fit_and_predict(df, None, None, False, 2)


# ---------------------------------------------------------------- plots


def test_show_graph(front, no_show):
    mod, obj, stub = front
    df = series()
    quiet = obj.fit_and_predict(df, None, None, False, 3)
    assert no_show == [] and plt.get_fignums() == []
    if narrow(mod):
        result = obj.fit_and_predict(df, None, None, False, 3, None, True)  # the seventh is show_graph here
    else:
        result = obj.fit_and_predict(df, None, None, False, 3, show_graph="yes")
    assert no_show == [1]
    pd.testing.assert_frame_equal(result[0], quiet[0])
    (ax,) = plt.gcf().axes
    fc, hist = ax.get_lines()
    assert fc.get_linestyle() == "--" and fc.get_color() == "red" and list(fc.get_ydata()) == [10.0, 20.0, 30.0]
    assert list(hist.get_ydata()) == list(df["target"])


# ---------------------------------------------------------------- exogenous variables


def exog_frames(df, future):
    idx = pd.date_range(df.index[0], periods=len(df) + future, freq="MS")
    rng = np.random.default_rng(7)
    ind = pd.DataFrame({"hol": rng.integers(0, 2, len(idx))}, index=idx)
    num = pd.DataFrame({"price": rng.normal(40, 4, len(idx))}, index=idx)
    return ind, num


def test_fit_and_predict_with_variables(front):
    mod, obj, stub = front
    df = series()
    ind, num = exog_frames(df, 4)
    E = mod.ExogClassificationStrategy
    spec = {"data": [ind], "strategy": E.Mode3}
    frame, c_eff, r_eff = obj.fit_and_predict(df, spec, numeric(mod, [num]), False, 4)
    forecast = 10.0 * np.arange(1, 5)
    expected = mod.SeriesToolbox.handle_exog_data(forecast, df, "MS", 4, spec, numeric(mod, [num]))
    pd.testing.assert_frame_equal(frame, expected[0])
    pd.testing.assert_series_equal(c_eff, expected[1])
    pd.testing.assert_frame_equal(r_eff, expected[2])
    assert list(frame.columns) == ["forecast", "hol", "price"]
    assert list(frame["forecast"]) != list(forecast)


def test_validate(front):
    mod, obj, stub = front
    df = series(n=100)
    frame, c_eff, r_eff = obj.validate(df, None, None, 12, False)
    # the stub's fitted values are the series plus one
    assert list(frame["forecast"]) == list(df["target"].values[-12:] + 1)
    assert list(frame.index) == list(df.index[88:]) and c_eff is None and r_eff is None
    assert calls(stub, "fit") == [{"seasonal_period": 12}] and calls(stub, "predict") == []


def test_validate_with_variables(front):
    mod, obj, stub = front
    df = series(n=30)
    ind, num = exog_frames(df, 0)
    E = mod.ExogClassificationStrategy
    spec = {"data": [ind], "strategy": E.Mode2}
    frame, c_eff, r_eff = obj.validate(df, spec, numeric(mod, [num]), 6, None, (3, 1, 1))
    assert calls(stub, "optimize")[0]["test_size"] == 3
    # the exogenous code takes the trimmed history: the removed rows are its future
    expected = mod.SeriesToolbox.handle_exog_data(df["target"].values[-6:] + 1, df.iloc[:24], "MS", 6, spec,
                                                  numeric(mod, [num]))
    pd.testing.assert_frame_equal(frame, expected[0])
    assert list(frame.index) == list(df.index[24:])


@pytest.mark.parametrize("size, error", [(24, IndexError), (30, IndexError)])
def test_validate_sizes_that_fail(front, size, error):
    mod, obj, stub = front
    with pytest.raises(error):
        obj.validate(series(), None, None, size, False)


def test_validate_nothing(front):
    # no validation periods: an empty result, not the whole history
    mod, obj, stub = front
    frame, c_eff, r_eff = obj.validate(series(), None, None, 0, False)
    assert frame.empty and list(frame.columns) == ["forecast"] and frame.index.name == "time_stamp"
    assert c_eff is None and r_eff is None


@pytest.mark.parametrize("size, given", [(True, "bool"), (12.0, "float")])
def test_validation_size_type(front, size, given):
    mod, obj, stub = front
    with pytest.raises(TypeError) as info:
        obj.validate(series(), None, None, size, False)
    assert str(info.value) == f"Argument 'validation_size' has incorrect type (expected int, got {given})"


def test_result_must_unpack_into_three(front, monkeypatch):
    mod, obj, stub = front

    class Toolbox(mod.SeriesToolbox):
        @staticmethod
        def handle_exog_data(*args):
            return (1, 2)

    monkeypatch.setattr(mod, "SeriesToolbox", Toolbox)
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
        obj.fit_and_predict(series(), None, None, False, 2)
    # validate returns what it is given
    assert obj.validate(series(), None, None, 2, False) == (1, 2)


def test_optimize_result_must_be_a_mapping(front):
    mod, obj, stub = front
    def optimize(self, *a, **k):
        return [("max_rounds", 3)]

    stub.optimize = optimize
    with pytest.raises(TypeError, match="must be a mapping"):
        obj.fit_and_predict(series(), None, None, True, 2)


def test_series_toolbox_refuses_the_spec_form(monkeypatch):
    import korvel.series_toolbox as st

    stub_forecaster(monkeypatch, st)
    df = series()
    _, num = exog_frames(df, 2)
    with pytest.raises(TypeError):
        st.KORVEL().fit_and_predict(df, None, {"data": [num], "window": 3}, False, 2)
    frame, _, r_eff = st.KORVEL().fit_and_predict(df, None, {}, False, 2)
    assert r_eff is None and list(frame.columns) == ["forecast"]


# ---------------------------------------------------------------- with the real model


def monthly(n=60, seed=2):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    idx = pd.date_range("2018-01-01", periods=n, freq="MS")
    return pd.DataFrame({"target": 200 + 2 * t + 15 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 3, n)}, index=idx)


@pytest.mark.parametrize("name, cls", FRONTS)
def test_direct_fit_with_the_model(name, cls):
    mod = importlib.import_module(name)
    df = monthly()
    frame, c_eff, r_eff = getattr(mod, cls)().fit_and_predict(df, None, None, False, 6)
    model = mod.Forecaster()
    model.fit(df["target"].values, seasonal_period=12)
    np.testing.assert_array_equal(frame["forecast"].values, model.predict(6))
    assert c_eff is None and r_eff is None and len(frame) == 6


@pytest.mark.parametrize("kind", ["text", "timestamps as objects", "python datetimes", "python dates",
                                  "datetime64 scalars"])
@pytest.mark.parametrize("name, cls", FRONTS)
def test_label_kinds_give_the_same_forecast(name, cls, kind):
    # e.g. pd.read_csv(..., index_col=0) without parse_dates leaves the stamps as text
    from test_toolbox import LABEL_KINDS

    front = getattr(importlib.import_module(name), cls)()
    df = monthly(36)
    expected = front.fit_and_predict(df, None, None, False, 2)[0]
    relabelled = df.set_axis(LABEL_KINDS[kind](df.index))
    got = front.fit_and_predict(relabelled, None, None, False, 2)[0]
    # the stamps' resolution is what date_range gives for the label's kind
    pd.testing.assert_frame_equal(got, expected, check_index_type=False)
    assert list(got.index) == [pd.Timestamp("2021-01-01"), pd.Timestamp("2021-02-01")]
    pd.testing.assert_frame_equal(front.validate(relabelled, None, None, 6, False)[0],
                                  front.validate(df, None, None, 6, False)[0], check_index_type=False)


def test_korvel_engine_gives_what_brisel_gives():
    import korvel.brisel_engine as be
    import korvel.korvel_engine as ke

    assert ke.Forecaster is be.Forecaster
    df = monthly()
    ind = pd.DataFrame({"hol": np.random.default_rng(1).integers(0, 2, 66)},
                       index=pd.date_range("2018-01-01", periods=66, freq="MS"))
    num = pd.DataFrame({"p": np.random.default_rng(2).normal(50, 5, 66)}, index=ind.index)
    args = (df, {"data": [ind], "strategy": be.ExogClassificationStrategy.Mode6}, {"data": [num], "window": 2},
            False, 6)
    a = be.Brisel().fit_and_predict(*args)
    args_k = (df, {"data": [ind], "strategy": ke.ExogClassificationStrategy.Mode6}, {"data": [num], "window": 2},
              False, 6)
    b = ke.KORVEL().fit_and_predict(*args_k)
    pd.testing.assert_frame_equal(a[0], b[0])
    pd.testing.assert_series_equal(a[1], b[1])
    pd.testing.assert_frame_equal(a[2], b[2])


@pytest.mark.parametrize("name, cls", FRONTS)
def test_search_with_the_model(name, cls):
    mod = importlib.import_module(name)
    df = monthly()
    frame, _, _ = getattr(mod, cls)().fit_and_predict(df, None, None, True, 4)
    model = mod.Forecaster()
    params = model.optimize(df["target"].values, test_size=6, n_steps=2, step_size=6, seasonal_period=12,
                            metric="mae")
    model.fit(df["target"].values, **params)
    np.testing.assert_array_equal(frame["forecast"].values, model.predict(4))


@pytest.mark.parametrize("name, cls", FRONTS)
@pytest.mark.parametrize(
    "freq, n, period",
    [("YS", 30, 1),      # half a season of 1 is no test value at all: y[:-0] is empty
     ("D", 40, 365)],    # 182 test values halved twice leave 45, more than the series can give
)
def test_search_on_a_series_too_short_to_validate_warns(name, cls, freq, n, period):
    mod = importlib.import_module(name)
    idx = pd.date_range("1990-01-01", periods=n, freq=freq)
    df = pd.DataFrame({"target": 50 + np.random.default_rng(1).normal(size=n).cumsum()}, index=idx)
    with pytest.warns(RuntimeWarning, match="no candidate could be scored.*IndexError") as caught:
        frame, _, _ = getattr(mod, cls)().fit_and_predict(df, None, None, True, 3)
    assert len(caught) == 1
    # fitted with the first candidate, as before
    model = mod.Forecaster()
    model.fit(df["target"].values, **mod.default_configs(period)[0])
    np.testing.assert_array_equal(frame["forecast"].values, model.predict(3))
    with pytest.warns(RuntimeWarning, match="no candidate could be scored"):
        getattr(mod, cls)().validate(df, None, None, 3, True)


@pytest.mark.parametrize("name, cls", FRONTS)
def test_validate_with_the_model(name, cls):
    mod = importlib.import_module(name)
    df = monthly(n=100)
    frame, _, _ = getattr(mod, cls)().validate(df, None, None, 12, False)
    fitted = mod.Forecaster().fit(df["target"].values, seasonal_period=12)
    np.testing.assert_array_equal(frame["forecast"].values, fitted[-12:])
    assert list(frame.index) == list(df.index[88:])


@pytest.mark.parametrize("freq", ["h", "B", "15min", "2D"])
@pytest.mark.parametrize("name, cls", FRONTS)
def test_search_with_the_model_on_the_list(name, cls, freq):
    mod = importlib.import_module(name)
    n = 400
    t = np.arange(n)
    idx = pd.date_range("2021-01-04", periods=n, freq=freq)
    y = 50 + 0.1 * t + 5 * np.sin(2 * np.pi * t / 24) + np.random.default_rng(4).normal(0, 1, n)
    df = pd.DataFrame({"target": y}, index=idx)
    front = getattr(mod, cls)()
    frame, _, _ = front.fit_and_predict(df, None, None, True, 24)
    assert len(frame) == 24 and np.isfinite(frame["forecast"]).all()
    assert frame.index[0] == idx[-1] + idx.freq
    model = mod.Forecaster()
    best = model.optimize(y, test_size=26, n_steps=2, step_size=26, seasonal_period=[1, 4, 12, 52, 365], metric="mae")
    model.fit(y, **best)
    np.testing.assert_array_equal(frame["forecast"].values, model.predict(24))
    validation, _, _ = front.validate(df, None, None, 24, None)
    assert len(validation) == 24 and np.isfinite(validation["forecast"]).all()
    assert list(validation.index) == list(idx[-24:])
    # the plan (26, 2, 26) leaves every candidate of the default grid a score
    for candidate in mod.default_configs([1, 4, 12, 52, 365], None):
        scores = mod.cross_validation(y, 26, 2, mod.Forecaster(), step_size=26, **candidate)["mae"]
        assert len(scores) == 2 and np.isfinite(scores).all()


@pytest.mark.parametrize("name, cls", FRONTS)
def test_effects_with_the_model(name, cls):
    mod = importlib.import_module(name)
    df = monthly()
    idx = pd.date_range("2018-01-01", periods=66, freq="MS")
    rng = np.random.default_rng(9)
    ind = pd.DataFrame({"promo": rng.integers(0, 2, 66)}, index=idx)
    num = pd.DataFrame({"price": 30 + np.cumsum(rng.normal(0, 1, 66))}, index=idx)
    E = mod.ExogClassificationStrategy
    spec = {"data": [ind], "strategy": E.Mode9}
    regression = [num] if narrow(mod) else {"data": [num], "window": 2}
    frame, c_eff, r_eff = getattr(mod, cls)().fit_and_predict(df, spec, regression, False, 6)
    model = mod.Forecaster()
    model.fit(df["target"].values, seasonal_period=12)
    forecast = model.predict(6)
    c_map, _ = mod.ExogClassification.add_exog(forecast, df, 6, [ind], E.Mode9)
    r_args = (forecast, df, 12, 6, [num]) if narrow(mod) else (forecast, df, 12, 6, [num], 2)
    r_map, r_table = mod.ExogRegression.add_exog(*r_args)
    expected = [f + c_map.get(s, 0) + r_map.get(s, 0) for f, s in zip(forecast, frame.index)]
    np.testing.assert_allclose(frame["forecast"].values, expected, rtol=1e-14)
    pd.testing.assert_frame_equal(r_eff, r_table)
    assert len(r_map) == 6 and all(np.isfinite(v) for v in r_map.values())


@pytest.mark.parametrize("name, cls", FRONTS)
def test_a_constant_numeric_variable_leaves_the_forecast(name, cls):
    mod = importlib.import_module(name)
    df = monthly()
    num = pd.DataFrame({"price": np.full(66, 30.0)}, index=pd.date_range("2018-01-01", periods=66, freq="MS"))
    regression = [num] if narrow(mod) else {"data": [num], "window": 2}
    plain = getattr(mod, cls)().fit_and_predict(df, None, None, False, 6)[0]
    frame, _, r_eff = getattr(mod, cls)().fit_and_predict(df, None, regression, False, 6)
    np.testing.assert_array_equal(frame["forecast"].values, plain["forecast"].values)
    assert (r_eff["price_per"] == 0).all() and len(r_eff) == 6


def test_a_variable_below_its_history_gives_no_change_across_zero():
    idx = pd.date_range("2020-01-01", periods=128, freq="MS")
    t = np.arange(128)
    tf = pd.DataFrame({"target": 200 + t[:120] + 20 * np.sin(2 * np.pi * t[:120] / 12)}, index=idx[:120])
    temp = pd.DataFrame({"temp": np.r_[15 + 10 * np.sin(2 * np.pi * t[:120] / 12), [-20] * 4 + [5] * 4]}, index=idx)
    for name, cls in FRONTS[:2]:
        front = getattr(importlib.import_module(name), cls)()
        plain = front.fit_and_predict(tf, None, None, False, 8)[0]["forecast"]
        assert plain.round(1).tolist() == [323.4, 337.6, 348.4, 353.2, 351.0, 342.7, 331.1, 319.4]
        with pytest.warns(RuntimeWarning) as seen:
            frame, _, effects = front.fit_and_predict(tf, None, {"data": [temp], "window": 3}, False, 8)
        assert frame["forecast"].round(1).tolist() == [246.1, 216.5, 135.6, 353.2, 351.0, 342.7, 800.3, 542.2]
        assert effects["temp_per"].isna().tolist() == [False] * 3 + [True] * 3 + [False] * 2
        assert effects[["temp_trend", "temp_seasonality"]].notna().all().all()
        assert [str(w.message) for w in seen] == [
            "a relative change needs two positive trend values: no effect of 'temp' at 3 steps"]


def daily_sales(n=200, horizon=14, seed=4):
    idx = pd.date_range("2023-01-01", periods=n + horizon, freq="D")
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"target": 54 + 5 * np.sin(2 * np.pi * np.arange(n) / 7) + rng.normal(0, 2, n)},
                      index=idx[:n])
    spend = np.where(rng.random(n + horizon) < 0.1, 500.0, 0.0)
    return df, idx, spend


SPEND = {
    "sparse spend": lambda spend, n: spend,
    "spend at 0 over the horizon": lambda spend, n: np.r_[spend[:n], np.zeros(len(spend) - n)],
    "one spike far back": lambda spend, n: np.r_[np.zeros(20), [500.0], np.zeros(len(spend) - 21)],
}


@pytest.mark.parametrize("method", ["fit_and_predict", "validate"])
@pytest.mark.parametrize("case", SPEND)
@pytest.mark.parametrize("name, cls", FRONTS)
def test_a_spend_column_at_zero_keeps_a_positive_forecast_positive(name, cls, case, method):
    mod = importlib.import_module(name)
    df, idx, spend = daily_sales()
    promo = pd.DataFrame({"promo": SPEND[case](spend, len(df))}, index=idx)
    regression = numeric(mod, [promo], window=7)
    front = getattr(mod, cls)()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        if method == "fit_and_predict":
            frame, _, effects = front.fit_and_predict(df, None, regression, False, 14)
        else:
            frame, _, effects = front.validate(df, None, regression, 14, False)
    # the effects and the warning are add_exog's own, passed on as they are
    model = mod.Forecaster()
    fitted = model.fit(df["target"].values, seasonal_period=365)
    values, history = (model.predict(14), df) if method == "fit_and_predict" else (fitted[-14:], df.iloc[:-14])
    assert (values > 0).all()
    args = (values, history, 365, 14, [promo]) + (() if narrow(mod) else (7,))
    with warnings.catch_warnings(record=True) as own:
        warnings.simplefilter("always")
        entries, table = mod.ExogRegression.add_exog(*args)
    assert [(w.category, str(w.message)) for w in seen] == [(w.category, str(w.message)) for w in own]
    assert len(own) == 1 and "no effect of 'promo' at" in str(own[0].message)
    pd.testing.assert_frame_equal(effects, table)
    np.testing.assert_allclose(frame["forecast"].values, [v + entries.get(s, 0) for v, s in zip(values, frame.index)],
                               rtol=1e-14)
    assert (frame["forecast"] > 0).all()


@pytest.mark.parametrize("case", ["dataframe_none", "series", "target_strings", "target_nan", "empty", "horizon_neg",
                                  "extras_none_items", "object_index"])
def test_odd_inputs_end_in_results_or_exceptions(name_cls, case):
    name, cls = name_cls
    mod = importlib.import_module(name)
    df, horizon, extras = monthly(), 3, None
    if case == "dataframe_none":
        df = None
    elif case == "series":
        df = df["target"]
    elif case == "target_strings":
        df = df.assign(target=df["target"].astype(str))
    elif case == "target_nan":
        df.iloc[5, 0] = np.nan
    elif case == "empty":
        df = df.iloc[:0]
    elif case == "horizon_neg":
        horizon = -2
    elif case == "extras_none_items":
        extras = [None, None, None]
    else:
        df.index = df.index.astype(object)
    for flag in (False, True):
        try:
            out = getattr(mod, cls)().fit_and_predict(df, None, None, flag, horizon, extras)
        except Exception:
            continue
        assert isinstance(out, tuple) and len(out) == 3


@pytest.fixture(params=FRONTS, ids=lambda p: p[0].split(".")[1])
def name_cls(request):
    return request.param
