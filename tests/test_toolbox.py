"""SeriesToolbox: season length, forecast frame, effects, plot and trimming."""
import importlib

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from exog_support import infer_freq, stub_forecaster  # noqa: E402

LIST = [1, 4, 12, 52, 365]


@pytest.fixture
def mod(module, monkeypatch):
    stub_forecaster(monkeypatch, module)
    return module


def is_toolbox(m):
    return m.__name__ == "korvel.series_toolbox"


# ---------------------------------------------------------------- the class


def test_class(module):
    cls = module.SeriesToolbox
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    names = ["get_season_length", "handle_exog_data", "convert_ndarray_to_dataframe", "show_graph",
             "trim_dataframe_from_end"]
    assert [k for k in vars(cls) if not k.startswith("__")] == names
    assert all(isinstance(vars(cls)[n], staticmethod) for n in names)
    ann = cls.handle_exog_data.__annotations__
    assert ann["horizon"] == "int" and ann["exog_classification"] == "dict[str, Any] | None"
    assert ann["exog_regression"] == ("list[pd.DataFrame] | None" if is_toolbox(module) else "dict[str, Any] | None")
    assert cls.convert_ndarray_to_dataframe.__defaults__ == (None,)
    assert cls.convert_ndarray_to_dataframe.__annotations__["exog_data"] == "list[pd.DataFrame] | None"
    assert cls.show_graph.__annotations__ == {"forecast_df": "pd.DataFrame", "train_df": "pd.DataFrame"}
    assert cls.trim_dataframe_from_end.__annotations__ == {"df": "pd.DataFrame", "trim": "int"}
    assert cls.get_season_length.__qualname__ == "SeriesToolbox.get_season_length"


# ---------------------------------------------------------------- season length


@pytest.mark.parametrize("frequency, expected", [
    ("D", 365), ("d", 365), ("W-SUN", 52), ("W-MON", 52), ("M", 12), ("MS", 12), ("ME", 12), ("min", 12),
    ("ms", 12), ("Q-DEC", 4), ("QS-OCT", 4), ("QE-DEC", 4), ("Y-DEC", 1), ("YS-JAN", 1), ("YE-DEC", 1),
    ("A-DEC", LIST), ("AS-JAN", LIST), ("B", LIST), ("BMS", LIST), ("BQ-DEC", LIST), ("C", LIST), ("SM", LIST),
    ("H", LIST), ("h", LIST), ("T", LIST), ("S", LIST), ("s", LIST), ("L", LIST), ("U", LIST), ("us", LIST),
    ("N", LIST), ("ns", LIST), ("2D", LIST), ("15T", LIST),
])
def test_season_length(module, frequency, expected):
    assert module.SeriesToolbox.get_season_length(frequency) == expected


def test_season_length_of_inferred_frequencies(module):
    for freq, expected in [("D", 365), ("W-SUN", 52), ("MS", 12), ("ME", 12), ("QS-JAN", 4), ("YS-JAN", 1)]:
        inferred = infer_freq(pd.date_range("2020-01-01", periods=6, freq=freq))
        assert module.SeriesToolbox.get_season_length(inferred) == expected


def test_season_length_list_is_new_each_time(module):
    a = module.SeriesToolbox.get_season_length("B")
    a.append(0)
    assert module.SeriesToolbox.get_season_length("B") == LIST


@pytest.mark.parametrize("value, error, message", [
    ("", IndexError, "string index out of range"),
    (None, TypeError, "Argument 'frequency' has incorrect type (expected str, got NoneType)"),
    (np.str_("D"), TypeError, "Argument 'frequency' has incorrect type (expected str, got numpy.str_)"),
])
def test_season_length_errors(module, value, error, message):
    with pytest.raises(error) as info:
        module.SeriesToolbox.get_season_length(value)
    assert str(info.value) == message


# ---------------------------------------------------------------- trimming


@pytest.fixture
def ten():
    return pd.DataFrame({"target": np.arange(10.0), "other": list("abcdefghij")},
                        index=pd.date_range("2020-01-01", periods=10, freq="D"))


@pytest.mark.parametrize("trim, kept", [(3, 7), (0, 10), (10, 0), (12, 0), (-3, 3), (-12, 10), (1, 9),
                                        (10 ** 30, 0), (-(10 ** 30), 10)])
def test_trim(module, ten, trim, kept):
    before = ten.copy()
    out = module.SeriesToolbox.trim_dataframe_from_end(ten, trim)
    pd.testing.assert_frame_equal(out, ten.iloc[:kept])
    pd.testing.assert_frame_equal(ten, before)
    assert out is not ten


def test_trim_repeated_label(module):
    df = pd.DataFrame({"x": [1, 2, 3, 4]}, index=["a", "b", "c", "a"])
    out = module.SeriesToolbox.trim_dataframe_from_end(df, 1)
    assert list(out.index) == ["b", "c"]


@pytest.mark.parametrize("trim, given", [(True, "bool"), (2.0, "float"), (np.int64(2), "numpy.int64"),
                                         (None, "NoneType")])
def test_trim_type(module, ten, trim, given):
    with pytest.raises(TypeError) as info:
        module.SeriesToolbox.trim_dataframe_from_end(ten, trim)
    assert str(info.value) == f"Argument 'trim' has incorrect type (expected int, got {given})"


# ---------------------------------------------------------------- plot


@pytest.fixture
def figure():
    plt.close("all")
    yield
    plt.close("all")


def test_show_graph(module, figure, monkeypatch):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(1))
    train = pd.DataFrame({"target": [1.0, 2.0, 3.0]}, index=pd.date_range("2021-01-01", periods=3, freq="MS"))
    fc = pd.DataFrame({"forecast": [4.0, 5.0]}, index=pd.date_range("2021-04-01", periods=2, freq="MS"))
    assert module.SeriesToolbox.show_graph(fc, train) is None
    assert shown == [1]
    (ax,) = plt.gcf().axes
    first, second = ax.get_lines()
    assert first.get_linestyle() == "--" and first.get_color() == "red"
    assert list(first.get_ydata()) == [4.0, 5.0]
    default = plt.rcParams["axes.prop_cycle"].by_key()["color"][0]
    assert second.get_linestyle() == "-"
    assert matplotlib.colors.to_hex(second.get_color()) == matplotlib.colors.to_hex(default)
    assert list(second.get_ydata()) == [1.0, 2.0, 3.0]
    assert ax.get_title() == "" and ax.get_legend() is None


def test_show_graph_draws_into_the_open_figure(module, figure, monkeypatch):
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    fig = plt.figure()
    plt.plot([0, 1], [0, 1])
    train = pd.DataFrame({"target": [1.0, 2.0, 3.0]}, index=pd.date_range("2021-01-01", periods=3, freq="MS"))
    module.SeriesToolbox.show_graph(train.rename(columns={"target": "forecast"}), train)
    assert plt.gcf() is fig and len(fig.axes[0].get_lines()) == 3


@pytest.mark.parametrize("missing", ["forecast", "target"])
def test_show_graph_missing_column(module, figure, monkeypatch, missing):
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(1))
    train = pd.DataFrame({"target": [1.0]}, index=pd.date_range("2021-01-01", periods=1))
    fc = pd.DataFrame({"forecast": [4.0]}, index=pd.date_range("2021-01-02", periods=1))
    if missing == "forecast":
        fc = fc.rename(columns={"forecast": "x"})
    else:
        train = train.rename(columns={"target": "x"})
    with pytest.raises(KeyError):
        module.SeriesToolbox.show_graph(fc, train)
    assert shown == []
    lines = [line for ax in plt.gcf().axes for line in ax.get_lines()]
    assert len(lines) == (0 if missing == "forecast" else 1)


# ---------------------------------------------------------------- forecast frame


def history(n=6, freq="MS", start="2021-01-01"):
    idx = pd.date_range(start, periods=n, freq=freq)
    return pd.DataFrame({"target": np.arange(1.0, n + 1)}, index=idx)


@pytest.mark.parametrize("freq", ["MS", "D", "W-SUN", "QS-JAN", "YS-JAN", "h", "ME", "B"])
def test_forecast_frame(module, freq):
    df = history(freq=freq)
    out = module.SeriesToolbox.convert_ndarray_to_dataframe(np.array([7.0, 8.0, 9.0]), df, infer_freq(df.index), 3)
    expected_index = pd.date_range(df.index[-1], periods=4, freq=freq)[1:]
    assert list(out.index) == list(expected_index) and out.index.name == "time_stamp"
    assert list(out.columns) == ["forecast"] and list(out["forecast"]) == [7.0, 8.0, 9.0]


def test_forecast_frame_off_grid_history(module):
    # the last stamp is not on the frequency's grid: the first stamp after it is kept
    df = pd.DataFrame({"target": [1.0, 2.0]}, index=pd.DatetimeIndex(["2021-01-01", "2021-01-15"]))
    out = module.SeriesToolbox.convert_ndarray_to_dataframe(np.array([7.0, 8.0]), df, "MS", 2)
    assert list(out.index) == [pd.Timestamp("2021-02-01"), pd.Timestamp("2021-03-01")]


# The history's labels in the forms a caller may hold them; date_range reads each as the same stamp.
LABEL_KINDS = {
    "datetime": lambda idx: idx,
    "text": lambda idx: pd.Index(idx.strftime("%Y-%m-%d")),
    "text with time": lambda idx: pd.Index(idx.strftime("%Y-%m-%d %H:%M:%S")),
    "timestamps as objects": lambda idx: pd.Index(list(idx), dtype=object),
    "python datetimes": lambda idx: pd.Index([t.to_pydatetime() for t in idx], dtype=object),
    "python dates": lambda idx: pd.Index([t.date() for t in idx], dtype=object),
    "datetime64 scalars": lambda idx: pd.Index([t.to_datetime64() for t in idx], dtype=object),
}


@pytest.mark.parametrize("kind", LABEL_KINDS)
@pytest.mark.parametrize("stamps, expected", [
    (["2021-01-01", "2021-02-01"], ["2021-03-01", "2021-04-01"]),  # on the grid: the range's first stamp is the last label
    (["2021-01-01", "2021-01-15"], ["2021-02-01", "2021-03-01"]),  # off the grid: the range's first stamp is kept
])
def test_forecast_frame_label_kinds(module, kind, stamps, expected):
    df = pd.DataFrame({"target": [1.0, 2.0]}, index=LABEL_KINDS[kind](pd.DatetimeIndex(stamps)))
    out = module.SeriesToolbox.convert_ndarray_to_dataframe(np.array([7.0, 8.0]), df, "MS", 2)
    assert list(out.index) == [pd.Timestamp(s) for s in expected]


def test_forecast_frame_with_variables(module):
    df = history()
    idx = pd.date_range("2021-01-01", periods=8, freq="MS")
    a = pd.DataFrame({"a": np.arange(8.0), "b_ignored": 0.0}, index=idx)
    short = pd.DataFrame({"s": np.arange(7.0)}, index=idx[:7])  # one future row for two steps
    elsewhere = pd.DataFrame({"e": np.arange(8.0)}, index=pd.RangeIndex(8))
    out = module.SeriesToolbox.convert_ndarray_to_dataframe(np.array([7.0, 8.0]), df, "MS", 2, [a, short, elsewhere])
    assert list(out.columns) == ["forecast", "a", "s", "e"]
    assert list(out["a"]) == [6.0, 7.0]
    assert out["s"].iloc[0] == 6.0 and np.isnan(out["s"].iloc[1])
    assert out["e"].isna().all()
    named_forecast = pd.DataFrame({"forecast": np.arange(8.0) * 10}, index=idx)
    out = module.SeriesToolbox.convert_ndarray_to_dataframe(np.array([7.0, 8.0]), df, "MS", 2, [named_forecast])
    assert list(out.columns) == ["forecast"] and list(out["forecast"]) == [60.0, 70.0]


def test_forecast_frame_horizon_zero(module):
    out = module.SeriesToolbox.convert_ndarray_to_dataframe(np.array([]), history(), "MS", 0)
    assert out.empty and list(out.columns) == ["forecast"] and out.index.name == "time_stamp"


@pytest.mark.parametrize("case, error", [("length", ValueError), ("empty_history", IndexError),
                                         ("frequency", TypeError), ("horizon", TypeError)])
def test_forecast_frame_errors(module, case, error):
    df, forecast, freq, horizon = history(), np.array([1.0, 2.0]), "MS", 2
    if case == "length":
        forecast = np.array([1.0])
    elif case == "empty_history":
        df = df.iloc[:0]
    elif case == "frequency":
        freq = None
    else:
        horizon = np.int32(2)
    with pytest.raises(error):
        module.SeriesToolbox.convert_ndarray_to_dataframe(forecast, df, freq, horizon)


# ---------------------------------------------------------------- handle_exog_data


def spec_data(n=6, future=3, seed=0):
    rng = np.random.default_rng(seed)
    idx = pd.date_range("2021-01-01", periods=n + future, freq="MS")
    df = pd.DataFrame({"target": rng.normal(10, 2, n)}, index=idx[:n])
    ind = pd.DataFrame({"hol": [0, 1, 1, 0, 0, 1, 1, 0, 1][: n + future]}, index=idx)
    num = pd.DataFrame({"price": rng.normal(50, 5, n + future)}, index=idx)
    return df, ind, num


def handle(m, forecast, df, classification, numeric_frames, window=2, horizon=None, numeric_spec=None):
    """Calls handle_exog_data with the numeric variables in the module's own form."""
    horizon = len(forecast) if horizon is None else horizon
    if numeric_spec is not None:
        regression = numeric_spec
    elif numeric_frames is None:
        regression = None
    elif is_toolbox(m):
        regression = numeric_frames
    else:
        regression = {"data": numeric_frames, "window": window}
    return m.SeriesToolbox.handle_exog_data(forecast, df, "MS", horizon, classification, regression)


@pytest.mark.parametrize("classification, regression", [(None, None), ({"data": []}, None), (None, []),
                                                        ({"data": []}, [])])
def test_no_exogenous_data(mod, classification, regression):
    df, _, _ = spec_data()
    forecast = np.array([1.0, 2.0, 3.0])
    frame, c_eff, r_eff = handle(mod, forecast, df, classification, regression)
    assert c_eff is None and r_eff is None
    assert list(frame.columns) == ["forecast"] and list(frame["forecast"]) == [1.0, 2.0, 3.0]


def test_indicator_only(mod):
    df, ind, _ = spec_data()
    forecast = np.array([100.0, 100.0, 100.0])
    E = mod.ExogClassificationStrategy
    frame, c_eff, r_eff = handle(mod, forecast, df, {"data": [ind], "strategy": E.Mode3}, None)
    effects, shares = mod.ExogClassification.add_exog(forecast, df, 3, [ind], E.Mode3)
    assert r_eff is None and list(c_eff.index) == ["hol"] and c_eff["hol"] == shares["hol"]
    assert list(frame.columns) == ["forecast", "hol"] and list(frame["hol"]) == [1, 0, 1]
    assert list(frame["forecast"]) == pytest.approx([100.0 + effects[s] for s in frame.index])
    assert min(effects.values()) < 0  # an indicator effect may be negative


def test_numeric_only(mod):
    df, _, num = spec_data()
    forecast = np.array([10.0, 20.0, 30.0])
    frame, c_eff, r_eff = handle(mod, forecast, df, None, [num])
    assert c_eff is None and isinstance(r_eff, pd.DataFrame)
    assert list(r_eff.columns) == (["price_per"] if is_toolbox(mod) else ["price_trend", "price_seasonality",
                                                                          "price_per"])
    args = (forecast, df, 12, 3, [num]) if is_toolbox(mod) else (forecast, df, 12, 3, [num], 2)
    effects, _ = mod.ExogRegression.add_exog(*args)
    assert list(frame.columns) == ["forecast", "price"]
    assert list(frame["forecast"]) == pytest.approx([f + effects[s] for f, s in zip(forecast, frame.index)])
    windows = {a["ma"] for kind, a in mod.Forecaster.calls if kind == "decompose"}
    assert windows == {24 if is_toolbox(mod) else 2}


def test_both(mod):
    df, ind, num = spec_data()
    forecast = np.array([100.0, 110.0, 120.0])
    E = mod.ExogClassificationStrategy
    frame, c_eff, r_eff = handle(mod, forecast, df, {"data": [ind], "strategy": E.Mode2}, [num])
    c_map, _ = mod.ExogClassification.add_exog(forecast, df, 3, [ind], E.Mode2)
    args = (forecast, df, 12, 3, [num]) if is_toolbox(mod) else (forecast, df, 12, 3, [num], 2)
    r_map, _ = mod.ExogRegression.add_exog(*args)
    assert list(frame.columns) == ["forecast", "hol", "price"]
    # both engines saw the same unadjusted forecast
    expected = [f + c_map.get(s, 0) + r_map.get(s, 0) for f, s in zip(forecast, frame.index)]
    assert list(frame["forecast"]) == pytest.approx(expected)
    assert list(forecast) == [100.0, 110.0, 120.0]


class SpyEngine:
    created = 0

    def __init__(self):
        type(self).created += 1

    @staticmethod
    def add_exog(*args):
        return {}, "effects"


def test_spec_keys_read_only_when_needed(mod, monkeypatch):
    df, ind, num = spec_data()
    # an empty data list needs no strategy
    frame, c_eff, _ = handle(mod, np.ones(3), df, {"data": []}, None)
    assert c_eff is None
    # data without a strategy: KeyError after the engine was made, before add_exog
    spy = type("Spy", (SpyEngine,), {"created": 0})
    monkeypatch.setattr(mod, "ExogClassification", spy)
    with pytest.raises(KeyError, match="strategy"):
        handle(mod, np.ones(3), df, {"data": [ind]}, None)
    assert spy.created == 1
    if not is_toolbox(mod):
        rspy = type("RSpy", (SpyEngine,), {"created": 0})
        monkeypatch.setattr(mod, "ExogRegression", rspy)
        with pytest.raises(KeyError, match="window"):
            handle(mod, np.ones(3), df, None, None, numeric_spec={"data": [num]})
        assert rspy.created == 1


@pytest.mark.parametrize("case, error", [
    ("no_data_key", KeyError), ("data_none", TypeError), ("data_tuple", TypeError),
    ("list_frequency", TypeError), ("horizon_type", TypeError), ("frequency_type", TypeError),
])
def test_handle_failures(mod, case, error):
    df, ind, num = spec_data()
    E = mod.ExogClassificationStrategy
    forecast = np.ones(3)
    classification = {"data": [ind], "strategy": E.Mode2}
    freq, horizon, regression = "MS", 3, None
    if case == "no_data_key":
        classification = {"strategy": E.Mode2}
    elif case == "data_none":
        classification = {"data": None}
    elif case == "data_tuple":
        classification = {"data": (ind,), "strategy": E.Mode2}
    elif case == "list_frequency":
        # business days: the season length is the list, refused by the numeric engine
        freq = "B"
        regression = [num] if is_toolbox(mod) else {"data": [num], "window": 2}
    elif case == "horizon_type":
        horizon = np.int64(3)
    else:
        freq = None
    with pytest.raises(error):
        mod.SeriesToolbox.handle_exog_data(forecast, df, freq, horizon, classification, regression)


def test_list_frequency_indicator_path_still_works(mod):
    idx = pd.bdate_range("2021-01-04", periods=9)
    df = pd.DataFrame({"target": [10.0, 14, 10, 14, 10, 13]}, index=idx[:6])
    ind = pd.DataFrame({"hol": [0, 1, 0, 1, 0, 0, 1, 0, 1]}, index=idx)
    E = mod.ExogClassificationStrategy
    frame, c_eff, _ = mod.SeriesToolbox.handle_exog_data(np.ones(3), df, "B", 3, {"data": [ind], "strategy": E.Mode2},
                                                         None)
    assert list(frame.index) == list(idx[6:]) and c_eff is not None


def test_effects_for_stamps_not_in_the_frame_are_ignored(mod, monkeypatch):
    df, ind, _ = spec_data()

    class Engine:
        @staticmethod
        def add_exog(*args):
            return {pd.Timestamp("1999-01-01"): 5.0, pd.Timestamp("2021-08-01"): 1.5}, "shares"

    monkeypatch.setattr(mod, "ExogClassification", Engine)
    frame, c_eff, _ = handle(mod, np.array([1.0, 2.0, 3.0]), df, {"data": [ind], "strategy": None}, None)
    assert c_eff == "shares" and list(frame["forecast"]) == [1.0, 3.5, 3.0]


def test_effects_of_any_kind_are_added_cell_by_cell(mod, monkeypatch):
    from decimal import Decimal
    from fractions import Fraction

    df, ind, _ = spec_data()

    class Engine:
        @staticmethod
        def add_exog(*args):
            return {pd.Timestamp("2021-07-01"): Fraction(1, 2), pd.Timestamp("2021-08-01"): 2}, None

    monkeypatch.setattr(mod, "ExogClassification", Engine)
    frame, _, _ = handle(mod, np.array([1.0, 2.0, 3.0]), df, {"data": [ind], "strategy": None}, None)
    assert list(frame["forecast"]) == [1.5, 4.0, 3.0]

    class Bad:
        @staticmethod
        def add_exog(*args):
            return {pd.Timestamp("2021-07-01"): Decimal("1.5")}, None

    monkeypatch.setattr(mod, "ExogClassification", Bad)
    with pytest.raises(TypeError):
        handle(mod, np.array([1.0, 2.0, 3.0]), df, {"data": [ind], "strategy": None}, None)


@pytest.mark.parametrize("bad", ["short", "long"])
def test_engine_results_unpack_into_two(mod, monkeypatch, bad):
    df, ind, _ = spec_data()

    class Engine:
        @staticmethod
        def add_exog(*args):
            return ({},) if bad == "short" else ({}, None, None)

    monkeypatch.setattr(mod, "ExogClassification", Engine)
    msg = "not enough values to unpack" if bad == "short" else "too many values to unpack"
    with pytest.raises(ValueError, match=msg):
        handle(mod, np.ones(3), df, {"data": [ind], "strategy": None}, None)


def test_variable_named_forecast(mod):
    # its values replace the forecast column and receive the effects, as floats
    df, ind, _ = spec_data()
    named = ind.rename(columns={"hol": "forecast"})
    E = mod.ExogClassificationStrategy
    forecast = np.array([100.0, 100.0, 100.0])
    frame, _, _ = handle(mod, forecast, df, {"data": [named], "strategy": E.Mode3}, None)
    effects, _ = mod.ExogClassification.add_exog(forecast, df, 3, [named], E.Mode3)
    assert frame["forecast"].dtype == np.float64
    assert list(frame["forecast"]) == pytest.approx([v + effects[s] for v, s in zip([1, 0, 1], frame.index)])


def test_series_toolbox_refuses_a_spec_dict(monkeypatch):
    import korvel.series_toolbox as st

    stub_forecaster(monkeypatch, st)
    df, _, num = spec_data()
    with pytest.raises(TypeError, match="can only concatenate list"):
        st.SeriesToolbox.handle_exog_data(np.ones(3), df, "MS", 3, None, {"data": [num], "window": 2})
    # an empty dict counts as no numeric variables
    frame, c_eff, r_eff = st.SeriesToolbox.handle_exog_data(np.ones(3), df, "MS", 3, None, {})
    assert r_eff is None and list(frame.columns) == ["forecast"]


def test_caller_lists_are_not_modified(mod):
    df, ind, num = spec_data()
    E = mod.ExogClassificationStrategy
    data = [ind]
    numeric = [num]
    handle(mod, np.ones(3), df, {"data": data, "strategy": E.Mode2}, numeric)
    assert data == [ind] and numeric == [num]


@pytest.mark.parametrize("case", ["forecast_none", "forecast_list", "dataframe_none", "index_ints", "spec_list",
                                  "data_dict", "window_str", "strategy_int", "frames_strings", "regression_str"])
def test_handle_odd_inputs_end_in_results_or_exceptions(mod, case):
    df, ind, num = spec_data()
    E = mod.ExogClassificationStrategy
    forecast = np.ones(3)
    classification = {"data": [ind], "strategy": E.Mode7}
    regression = [num] if is_toolbox(mod) else {"data": [num], "window": 2}
    if case == "forecast_none":
        forecast = None
    elif case == "forecast_list":
        forecast = [1.0, 2.0, 3.0]
    elif case == "dataframe_none":
        df = None
    elif case == "index_ints":
        df = df.reset_index(drop=True)
    elif case == "spec_list":
        classification = [ind]
    elif case == "data_dict":
        classification = {"data": {"a": ind}, "strategy": E.Mode2}
    elif case == "window_str":
        regression = [num] if is_toolbox(mod) else {"data": [num], "window": "2"}
    elif case == "strategy_int":
        classification = {"data": [ind], "strategy": 2}
    elif case == "frames_strings":
        classification = {"data": [ind.astype(str)], "strategy": E.Mode2}
    else:
        regression = "abc"
    try:
        out = mod.SeriesToolbox.handle_exog_data(forecast, df, "MS", 3, classification, regression)
    except Exception:
        return
    assert isinstance(out, tuple) and len(out) == 3
