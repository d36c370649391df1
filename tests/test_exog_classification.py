"""ExogClassificationStrategy and ExogClassification.add_exog: shares and the twelve strategies."""
import enum
import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from exog_support import indicator_effects
from hostile import unaligned

MODES = range(1, 13)


def add_exog(module, *args, **kwargs):
    return module.ExogClassification.add_exog(*args, **kwargs)


def mode(module, m):
    return getattr(module.ExogClassificationStrategy, f"Mode{m}")


def is_int_zero(v):
    return type(v) is int and v == 0


def worked(future, freq="YS", target=(10.0, 14.0, 10.0, 14.0), history=(0, 1, 0, 1)):
    """The four-row example: target 10, 14, 10, 14 and one indicator 0, 1, 0, 1."""
    idx = pd.date_range("2020-01-01", periods=len(history) + len(future), freq=freq)
    df = pd.DataFrame({"target": list(target)}, index=idx[: len(history)])
    ex = pd.DataFrame({"hol": [*history, *future]}, index=idx)
    return df, ex


def as_generic(df, exs, forecast):
    """The same data in a form the native path does not take: stamps with a
    time zone (same calendar) and the forecast as a list."""
    return (df.tz_localize("UTC"), [e.tz_localize("UTC") for e in exs], list(np.asarray(forecast, dtype=float)))


# ---------------------------------------------------------------- the enumeration


def test_enumeration(module):
    E = module.ExogClassificationStrategy
    assert issubclass(E, enum.Enum) and E.__bases__ == (enum.Enum,) and not issubclass(E, int)
    assert [m.name for m in E] == [f"Mode{i}" for i in MODES]
    assert [m.value for m in E] == list(MODES)
    assert E.Mode1 != 1 and E.Mode12 != 12 and E.Mode3 == E.Mode3
    assert E.__module__ == module.__name__ and E.__qualname__ == "ExogClassificationStrategy"
    assert E(7) is E.Mode7


def test_enumeration_docstring(module):
    doc = module.ExogClassificationStrategy.__doc__
    assert len(doc) == 1324 and doc.isascii()
    assert doc.startswith("\n    Attributes:\n        Mode1: Bir onceki yilin")
    assert doc.endswith("Mode12: ayni bolu toplam ifsiz hali\n    ")
    lines = doc.split("\n")
    entries = [line for line in lines if line.startswith("        Mode")]
    assert [e.split(":")[0].strip() for e in entries] == [f"Mode{i}" for i in MODES]
    assert all(line.startswith("        ") and not line.startswith("         ") for line in entries)
    (continued,) = [line for line in lines if line.startswith("            ")]
    assert continued.startswith("            Ornek olarak: forecast edilecek") and continued.endswith("1 olarak alir.")
    assert lines.count("") == 12  # the leading line feed and one between entries


def test_members_of_other_modules_differ():
    import korvel.brisel_engine as be
    import korvel.series_toolbox as st

    assert be.ExogClassificationStrategy.Mode2 != st.ExogClassificationStrategy.Mode2
    df, ex = worked([1, 0])
    result, shares = st.ExogClassification.add_exog(np.array([100.0, 100.0]), df, 2, [ex],
                                                    be.ExogClassificationStrategy.Mode2)
    assert result == {} and len(shares) == 1


# ---------------------------------------------------------------- the class and its entry


def test_class_and_method(module):
    cls = module.ExogClassification
    assert cls.__bases__ == (object,) and cls.__doc__ is None and cls.__qualname__ == "ExogClassification"
    assert isinstance(vars(cls)["add_exog"], staticmethod)
    f = cls.add_exog
    assert f.__qualname__ == "ExogClassification.add_exog" and f.__defaults__ is None and f.__doc__ is None
    assert f.__annotations__ == {"forecast": "np.ndarray", "dataframe": "pd.DataFrame", "horizon": "int",
                                 "exog_data": "list[pd.DataFrame]", "strategy": "ExogClassificationStrategy"}
    df, ex = worked([1, 0])
    by_instance = cls().add_exog(np.array([100.0, 100.0]), df, 2, [ex], mode(module, 2))
    by_keyword = cls.add_exog(forecast=np.array([100.0, 100.0]), dataframe=df, horizon=2, exog_data=[ex],
                              strategy=mode(module, 2))
    assert by_instance[0] == by_keyword[0]


class MyList(list):
    pass


@pytest.mark.parametrize("horizon, exog_data, name, expected, given", [
    (True, "ok", "horizon", "int", "bool"),
    (np.int64(2), "ok", "horizon", "int", "numpy.int64"),
    (None, "ok", "horizon", "int", "NoneType"),
    (2.0, "ok", "horizon", "int", "float"),
    (2, "tuple", "exog_data", "list", "tuple"),
    (2, "sub", "exog_data", "list", "MyList"),
    (2, None, "exog_data", "list", "NoneType"),
    (None, None, "horizon", "int", "NoneType"),  # horizon is tested first
])
def test_argument_types(module, horizon, exog_data, name, expected, given):
    df, ex = worked([1, 0])
    data = {"ok": [ex], "tuple": (ex,), "sub": MyList([ex]), None: None}[exog_data]
    msg = f"Argument '{name}' has incorrect type (expected {expected}, got {given})"
    with pytest.raises(TypeError) as info:
        add_exog(module, np.array([100.0, 100.0]), df, horizon, data, mode(module, 2))
    assert str(info.value) == msg


def test_argument_count(module):
    with pytest.raises(TypeError, match=r"add_exog\(\) takes exactly 5 positional arguments \(4 given\)"):
        add_exog(module, 1, 2, 3, 4)


# ---------------------------------------------------------------- shares


def test_shares_worked_example(module):
    df, ex = worked([1, 0])
    _, shares = add_exog(module, np.array([100.0, 100.0]), df, 2, [ex], mode(module, 2))
    assert isinstance(shares, pd.Series) and list(shares.index) == ["hol"] and shares.dtype == np.float64
    assert shares["hol"] == pytest.approx(100 * 8 / 48, rel=1e-13)


def test_shares_several_variables_and_columns(module):
    idx = pd.date_range("2021-01-01", periods=8, freq="MS")
    df = pd.DataFrame({"target": [5.0, 7, 6, 9, 5, 8]}, index=idx[:6])
    a = pd.DataFrame({"a": [0, 1, 0, 1, 0, 1, 1, 0], "ignored": 1.0}, index=idx)
    b = pd.DataFrame({"b": [0, 0, 1, 1, 0, 1, 0, 1]}, index=idx)
    _, shares = add_exog(module, np.ones(2), df, 2, [a, b], None)
    X = np.column_stack([np.ones(6), a["a"].values[:6], b["b"].values[:6]])
    coef = np.linalg.inv(X.T @ X) @ X.T @ df["target"].values
    contrib = X * coef
    expected = contrib.sum(axis=0) / np.abs(contrib).sum() * 100
    assert list(shares.index) == ["a", "b"]
    np.testing.assert_allclose(shares.values, expected[1:], rtol=1e-12)
    # with 0/1 regressors the shares add up to 100 less the intercept's
    assert abs(shares).sum() == pytest.approx(100 - abs(expected[0]))


def test_shares_zero_contributions(module):
    df, ex = worked([1, 0], target=(0.0, 0.0, 0.0, 0.0))
    _, shares = add_exog(module, np.array([100.0, 100.0]), df, 2, [ex], mode(module, 2))
    assert shares["hol"] == 0.0


@pytest.mark.parametrize("kind", ["bool", "float", "int8"])
def test_boolean_and_other_numeric_indicators_fit_as_numbers(module, kind):
    # True/False indicators count as 1 and 0 (numpy's matrix product alone
    # would take them as logical values and find the design singular)
    df, ex = worked([1, 0])
    ex2 = ex.astype(kind)
    r_ref, s_ref = add_exog(module, np.array([100.0, 100.0]), df, 2, [ex], mode(module, 3))
    r, s = add_exog(module, np.array([100.0, 100.0]), df, 2, [ex2], mode(module, 3))
    assert s["hol"] == pytest.approx(s_ref["hol"], rel=1e-14)
    assert list(r.values()) == pytest.approx(list(r_ref.values()), rel=1e-14)


@pytest.mark.parametrize("case, error", [
    ("empty", ValueError),
    ("no_target", KeyError),
    ("all_zero", np.linalg.LinAlgError),
    ("stamps_differ", ValueError),
    ("horizon0_empty", ValueError),
])
def test_preamble_failures(module, case, error):
    df, ex = worked([1, 0])
    data, horizon = [ex], 2
    if case in ("empty", "horizon0_empty"):
        data, horizon = [], 0 if case == "horizon0_empty" else 2
    elif case == "no_target":
        df = df.rename(columns={"target": "y"})
    elif case == "all_zero":
        data = [ex.assign(hol=0)]
    elif case == "stamps_differ":
        other = ex.rename(columns={"hol": "b"})
        other.index = other.index + pd.Timedelta(days=1)
        data = [ex, other]
    with pytest.raises(error):
        add_exog(module, np.array([100.0, 100.0]), df, horizon, data, mode(module, 2))


# ---------------------------------------------------------------- direct strategies


@pytest.mark.parametrize("path", ["native", "generic"])
@pytest.mark.parametrize("m, expected", [
    (2, [100 / 6, 0]),
    (3, [100 / 6, -100 / 6]),
    (4, [100 / 12, 0.0]),
    (5, [100 / 12, -100 / 6]),
])
def test_direct_strategies_worked_example(module, path, m, expected):
    df, ex = worked([1, 0])
    forecast = np.array([100.0, 100.0])
    exs = [ex]
    if path == "generic":
        df, exs, forecast = as_generic(df, exs, forecast)
    result, _ = add_exog(module, forecast, df, 2, exs, mode(module, m))
    assert list(result) == list(exs[0].index[4:])
    values = list(result.values())
    for got, want in zip(values, expected):
        if want == 0 and type(want) is int:
            assert is_int_zero(got)
        else:
            assert got == pytest.approx(want, rel=1e-12) and type(got) is not int


@pytest.mark.parametrize("path", ["native", "generic"])
def test_mode1_worked_example(module, path):
    df, ex = worked([0, 1])
    forecast = np.array([100.0, 100.0])
    exs = [ex]
    if path == "generic":
        df, exs, forecast = as_generic(df, exs, forecast)
    result, _ = add_exog(module, forecast, df, 2, exs, mode(module, 1))
    # step 0 compares with 2023 (1, now 0); step 1 looks for 2024, a future stamp
    assert list(result) == [exs[0].index[4]]
    assert list(result.values()) == [pytest.approx(-100 / 6, rel=1e-12)]


def test_mode1_unchanged_values_store_integer_zero(module):
    df, ex = worked([1, 0])  # 2024 (1) equals 2023 (1)
    result, _ = add_exog(module, np.array([100.0, 100.0]), df, 1, [ex], mode(module, 1))
    (v,) = result.values()
    assert is_int_zero(v)


def test_mode1_leap_day_looks_up_28_february(module):
    idx = pd.DatetimeIndex(["2022-02-28", "2023-02-28", "2023-03-01", "2023-03-02", "2024-02-29"])
    df = pd.DataFrame({"target": [10.0, 14.0, 11.0, 12.0]}, index=idx[:4])
    ex = pd.DataFrame({"hol": [0, 1, 0, 0, 0]}, index=idx)
    result, shares = add_exog(module, np.array([100.0]), df, 1, [ex], mode(module, 1))
    assert list(result) == [pd.Timestamp("2024-02-29")]
    assert result[pd.Timestamp("2024-02-29")] == pytest.approx(-100 * shares["hol"] / 100)


@pytest.mark.parametrize("m", [4, 5])
def test_averaged_shares(module, m):
    # three variables: two at 1, one at 0, then three at 1
    idx = pd.date_range("2021-01-01", periods=10, freq="MS")
    rng = np.random.default_rng(3)
    cols = {name: rng.integers(0, 2, 8) for name in "abc"}
    df = pd.DataFrame({"target": rng.normal(50, 5, 8)}, index=idx[:8])
    future = {"a": [1, 1], "b": [1, 1], "c": [0, 1]}
    exs = [pd.DataFrame({n: [*cols[n], *future[n]]}, index=idx) for n in "abc"]
    result, s = add_exog(module, np.array([100.0, 200.0]), df, 2, exs, mode(module, m))
    v0, v1 = result.values()
    if m == 4:
        assert v0 == pytest.approx(100 * ((s["a"] + s["b"]) / 2 / 100))
        assert v1 == pytest.approx(200 * ((s["a"] + s["b"] + s["c"]) / 3 / 100))
    else:
        zero = s["c"] / 1 if s["c"] > 2 else s["c"] / 2
        assert v0 == pytest.approx(100 * ((s["a"] + s["b"]) / 2 / 100) - 100 * (zero / 100))
        assert v1 == pytest.approx(200 * ((s["a"] + s["b"] + s["c"]) / 3 / 100))


def test_mode5_small_zero_group_is_halved(module):
    # tiny effects: the zero-valued shares sum to at most 2, so they are halved
    idx = pd.date_range("2021-01-01", periods=9, freq="MS")
    rng = np.random.default_rng(5)
    hist = {n: rng.integers(0, 2, 8) for n in "abc"}
    target = 100 + sum(0.001 * (i + 1) * hist[n] for i, n in enumerate("abc"))
    df = pd.DataFrame({"target": target}, index=idx[:8])
    exs = [pd.DataFrame({n: [*hist[n], 0]}, index=idx) for n in "abc"]
    result, s = add_exog(module, np.array([100.0]), df, 1, exs, mode(module, 5))
    total = s.sum()
    assert 0 < abs(total) <= 2
    (v,) = result.values()
    assert v == pytest.approx(0.0 - 100 * (total / 2 / 100), rel=1e-12)


# ---------------------------------------------------------------- strategies from history

# One variable, forecast 100: (history {year: value}, future stamp, future value)
HISTORIES = {
    # counted 1 (2023), 1 (2022), 0 (2021); 2020 is missing
    "ones2_zeros1": ({2018: 0, 2021: 0, 2022: 1, 2023: 1}, "2024-01-01"),
    # the first date looked up is not a history stamp
    "none_counted": ({2021: 0, 2022: 1, 2023: 1}, "2024-01-02"),
    # counted 1, 1, 1; 2020 is missing
    "ones3": ({2019: 0, 2021: 1, 2022: 1, 2023: 1}, "2024-01-01"),
    # the docstring example: two 1s and four 0s
    "ones2_zeros4": ({2018: 0, 2019: 1, 2020: 0, 2021: 1, 2022: 0, 2023: 0}, "2024-01-01"),
}

# expected weight and sign per mode 6..12; None: the variable sits out
W = {
    ("ones2_zeros1", 1): [None, None, 1, 1 / 3, 1 / 3, 2 / 3, 2 / 3],
    ("ones2_zeros1", 0): [-1, -1 / 2, -1 / 2, -2 / 3, -2 / 3, -1 / 3, -1 / 3],
    ("none_counted", 1): [None, None, 1, 0.01, 0.0, 0.01, 0.0],
    ("none_counted", 0): [None, None, -1, -0.01, -0.0, -0.01, -0.0],
    ("ones3", 1): [None, None, 1, 0.01, 0.0, 1, 1],
    ("ones3", 0): [-1, -1 / 3, -1 / 3, -1, -1, -0.01, -0.0],
    ("ones2_zeros4", 1): [1, 0.5, 0.5, 2 / 3, 2 / 3, 1 / 3, 1 / 3],
}


def history_case(name, value):
    years, future = HISTORIES[name]
    stamps = [pd.Timestamp(y, 1, 1) for y in years]
    idx = pd.DatetimeIndex(stamps + [pd.Timestamp(future)])
    hist = list(years.values())
    target = [10.0 + 5 * v + i for i, v in enumerate(hist)]
    df = pd.DataFrame({"target": target}, index=idx[:-1])
    ex = pd.DataFrame({"hol": hist + [value]}, index=idx)
    return df, ex


@pytest.mark.parametrize("path", ["native", "generic"])
@pytest.mark.parametrize("case, value", list(W))
def test_history_strategies(module, path, case, value):
    df, ex = history_case(case, value)
    forecast = np.array([100.0])
    exs = [ex]
    if path == "generic":
        df, exs, forecast = as_generic(df, exs, forecast)
    for m, weight in zip(range(6, 13), W[(case, value)]):
        result, shares = add_exog(module, forecast, df, 1, exs, mode(module, m))
        (got,) = result.values()
        s = shares["hol"]
        if weight is None:
            assert is_int_zero(got), (m, got)
        else:
            want = math.copysign(1, weight) * (100 * (s * abs(weight) / 100))
            assert type(got) is not int and got == pytest.approx(want, rel=1e-12, abs=0), (m, got, want)


def test_history_scan_passes_over_future_years(module):
    # history 2015..2023; step 1 (2025) passes over 2024 and counts the same nine years
    idx = pd.date_range("2015-01-01", periods=11, freq="YS")
    hist = [1, 0, 1, 1, 0, 1, 1, 1, 0]
    df = pd.DataFrame({"target": np.arange(9.0) + 3 * np.array(hist)}, index=idx[:9])
    ex = pd.DataFrame({"hol": hist + [0, 0]}, index=idx)
    result, s = add_exog(module, np.array([100.0, 100.0]), df, 2, [ex], mode(module, 11))
    v0, v1 = result.values()
    # ones 6, zeros 3: a future 0 subtracts with weight 3/9
    assert v0 == pytest.approx(-100 * (s["hol"] * (3 / 9) / 100))
    assert v1 == v0


def test_weekly_stamps_count_no_year(module):
    idx = pd.date_range("2020-01-05", periods=120, freq="W-SUN")
    rng = np.random.default_rng(1)
    hist = list(rng.integers(0, 2, 118))
    df = pd.DataFrame({"target": rng.normal(10, 1, 118)}, index=idx[:118])
    ex = pd.DataFrame({"hol": hist + [1, 0]}, index=idx)
    result, s = add_exog(module, np.array([100.0, 100.0]), df, 2, [ex], mode(module, 9))
    assert list(result.values()) == pytest.approx([100 * (s["hol"] * 0.01 / 100), -100 * (s["hol"] * 0.01 / 100)])


def test_two_variables_sum_into_one_value(module):
    df, ex = history_case("ones2_zeros1", 0)
    ex2 = ex.rename(columns={"hol": "other"})
    ex2["other"] = [1, 0, 0, 1, 1]
    result, s = add_exog(module, np.array([100.0]), df, 1, [ex, ex2], mode(module, 8))
    (v,) = result.values()
    # hol: ones 2 zeros 1, future 0 -> -1/2; other: 2023 1, 2022 0, 2021 0 -> ones 1 zeros 2, future 1 -> +1/2
    assert v == pytest.approx(-100 * (s["hol"] * 0.5 / 100) + 100 * (s["other"] * 0.5 / 100))


def test_missing_values(module):
    # a missing history value counts as a zero, a missing future value equals no majority
    df, ex = history_case("ones2_zeros1", 0)
    ex = ex.astype(float)
    ex.iloc[-1, 0] = np.nan
    result, s = add_exog(module, np.array([100.0]), df, 1, [ex], mode(module, 6))
    (v,) = result.values()
    assert v == pytest.approx(-100 * s["hol"] / 100)


# pandas' asi8 is anyone's to replace: an answer of another layout is read by
# its layout, one without an int64 stamp per row of the table leaves the steps
# to pandas
ASI8_ANSWERS = {
    "strided": lambda ticks: np.repeat(ticks, 2)[::2],
    "reversed": lambda ticks: ticks[::-1].copy()[::-1],
    "unaligned": unaligned,
    "shorter": lambda ticks: ticks[:1],
    # not int64 ticks: a cast of them would warn on the NaN
    "floats": lambda ticks: np.where(np.arange(len(ticks)) == 0, np.nan, ticks),
}


@pytest.mark.parametrize("answer", list(ASI8_ANSWERS))
@pytest.mark.parametrize("m", [1, 6, 7, 11])
def test_time_stamps_from_a_replaced_asi8(module, monkeypatch, m, answer):
    rng = np.random.default_rng(m)
    idx = pd.date_range("2015-01-01", periods=40, freq="QS")
    df = pd.DataFrame({"target": rng.normal(10, 1, 36)}, index=idx[:36])
    ex = pd.DataFrame({"hol": rng.integers(0, 2, 40)}, index=idx)
    forecast = np.full(4, 100.0)
    want = add_exog(module, forecast, df, 4, [ex], mode(module, m))[0]
    own = pd.DatetimeIndex.asi8
    monkeypatch.setattr(pd.DatetimeIndex, "asi8", property(lambda self: ASI8_ANSWERS[answer](own.fget(self))))
    assert add_exog(module, forecast, df, 4, [ex], mode(module, m))[0] == want


# ---------------------------------------------------------------- steps without data


@pytest.mark.parametrize("m", MODES)
def test_strategy_that_is_no_member(module, m):
    df, ex = worked([1, 0])
    for strategy in (m, None, f"Mode{m}"):
        result, shares = add_exog(module, np.array([100.0, 100.0]), df, 2, [ex], strategy)
        assert result == {} and shares["hol"] == pytest.approx(100 / 6)


@pytest.mark.parametrize("m", MODES)
def test_horizon_zero_and_negative(module, m):
    df, ex = worked([1, 0])
    for horizon in (0, -3):
        result, _ = add_exog(module, np.array([100.0, 100.0]), df, horizon, [ex], mode(module, m))
        assert result == {}


@pytest.mark.parametrize("m", MODES)
def test_short_future_part(module, m):
    # one future row for a horizon of three: the later steps get no entry
    df, ex = worked([1])
    result, _ = add_exog(module, np.array([100.0, 100.0, 100.0]), df, 3, [ex], mode(module, m))
    assert set(result) <= {ex.index[4]}
    if m != 1:
        assert list(result) == [ex.index[4]]


def test_huge_horizon_stops_at_the_future_rows(module):
    df, ex = worked([1, 0])
    result, _ = add_exog(module, np.array([100.0, 100.0]), df, 10 ** 30, [ex], mode(module, 3))
    assert len(result) == 2


@pytest.mark.parametrize("m, future, raises", [
    (1, [0], True),  # 2024 changed from 2023's 1
    (2, [0, 1], True), (3, [0, 1], True), (4, [1, 1], False), (5, [0, 1], True),
    (6, [1, 0], True), (7, [1, 0], True),  # history majority 1, future 0: acts
    (8, [1, 1], True), (9, [1, 1], True), (10, [1, 1], True), (11, [1, 1], True), (12, [1, 1], True),
])
def test_short_forecast(module, m, future, raises):
    # one forecast value fewer than the steps: a step that needs it raises,
    # except in Mode4, where the product is part of the guarded store
    df, ex = worked(future, target=(10.0, 14.0, 14.0, 14.0), history=(0, 1, 1, 1))
    forecast = np.full(len(future) - 1, 100.0)
    if raises:
        with pytest.raises(IndexError, match="out of bounds"):
            add_exog(module, forecast, df, len(future), [ex], mode(module, m))
    else:
        result, _ = add_exog(module, forecast, df, len(future), [ex], mode(module, m))
        assert len(result) == len(future) - 1


def test_mode6_sitting_out_never_reads_the_forecast(module):
    df, ex = history_case("ones3", 1)  # the future 1 equals the majority
    result, _ = add_exog(module, np.array([]), df, 1, [ex], mode(module, 6))
    (v,) = result.values()
    assert is_int_zero(v)


class Interrupting:
    """A forecast whose items raise: an interrupt must never be swallowed."""

    def __init__(self, exc):
        self.exc = exc

    def __getitem__(self, i):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate_from_guarded_steps(module, exc):
    df, ex = worked([1, 0])
    with pytest.raises(exc):
        add_exog(module, Interrupting(exc()), df, 2, [ex], mode(module, 4))
    # an ordinary failure there only drops the step
    result, _ = add_exog(module, Interrupting(ValueError("x")), df, 2, [ex], mode(module, 4))
    assert result == {}


# ---------------------------------------------------------------- against the reference


def random_case(seed):
    rng = np.random.default_rng(seed)
    freq = rng.choice(["MS", "YS", "D", "QS"])
    periods = {"MS": 40, "YS": 9, "D": 800, "QS": 20}[freq]
    k = int(rng.integers(1, 4))
    horizon = int(rng.integers(1, 6))
    extra = int(rng.integers(-1, 3))  # future rows beyond or short of the horizon
    idx = pd.date_range("2016-03-01", periods=periods + max(horizon + extra, 0), freq=freq)
    df = pd.DataFrame({"target": rng.normal(20, 4, periods)}, index=idx[:periods])
    exs = []
    for j in range(k):
        v = rng.integers(0, 2, len(idx)).astype(float)
        # odd future values (a history NaN would only make every share NaN)
        if len(v) > periods and rng.random() < 0.4:
            v[rng.integers(periods, len(v))] = rng.choice([np.nan, 2.0])
        exs.append(pd.DataFrame({f"x{j}": v}, index=idx))
    forecast = rng.normal(100, 10, horizon)
    if rng.random() < 0.2:
        forecast = forecast[:-1]
    return df, exs, horizon, forecast


def same_map(got, want):
    assert list(got) == list(want)
    for key in want:
        g, w = got[key], want[key]
        assert (type(g) is int) == (type(w) is int), (key, g, w)
        assert g == pytest.approx(w, rel=1e-9, abs=1e-12, nan_ok=True), (key, g, w)


@pytest.mark.parametrize("seed", range(12))
def test_matches_reference(brisel, seed):
    df, exs, horizon, forecast = random_case(seed)
    for m in MODES:
        try:
            want = indicator_effects(forecast, df, horizon, exs, m)[0]
        except Exception as e:  # noqa: BLE001 - the same failure is expected
            with pytest.raises(type(e)):
                add_exog(brisel, forecast, df, horizon, exs, mode(brisel, m))
            continue
        got = add_exog(brisel, forecast, df, horizon, exs, mode(brisel, m))[0]
        same_map(got, want)
        gdf, gexs, gforecast = as_generic(df, exs, forecast)
        got = add_exog(brisel, gforecast, gdf, horizon, gexs, mode(brisel, m))[0]
        same_map({k.tz_localize(None): v for k, v in got.items()}, want)


def test_inputs_are_not_changed(module):
    df, ex = worked([1, 0])
    df0, ex0 = df.copy(), ex.copy()
    forecast = np.array([100.0, 100.0])
    for m in MODES:
        add_exog(module, forecast, df, 2, [ex], mode(module, m))
    pd.testing.assert_frame_equal(df, df0)
    pd.testing.assert_frame_equal(ex, ex0)
    assert list(forecast) == [100.0, 100.0]


ODD_INPUTS = {
    "forecast_none": dict(forecast=None),
    "forecast_2d": dict(forecast=np.ones((2, 2))),
    "forecast_strings": dict(forecast=np.array(["a", "b"])),
    "forecast_float32": dict(forecast=np.ones(2, dtype=np.float32)),
    "dataframe_none": dict(dataframe=None),
    "dataframe_empty": dict(dataframe=pd.DataFrame({"target": []})),
    "target_strings": dict(dataframe="strings"),
    "frame_not_frame": dict(exog_data=[1]),
    "frame_no_columns": dict(exog_data="no_columns"),
    "frame_strings": dict(exog_data="strings"),
    "frame_series": dict(exog_data="series"),
    "frame_nullable": dict(exog_data="nullable"),
    "frame_range_index": dict(exog_data="range"),
    "frame_duplicate_stamps": dict(exog_data="duplicates"),
    "frame_nat": dict(exog_data="nat"),
}


@pytest.mark.parametrize("case", list(ODD_INPUTS))
@pytest.mark.parametrize("m", [1, 4, 9])
def test_odd_inputs_end_in_results_or_exceptions(brisel, case, m):
    df, ex = worked([1, 0])
    args = dict(forecast=np.array([100.0, 100.0]), dataframe=df, horizon=2, exog_data=[ex],
                strategy=mode(brisel, m))
    args.update(ODD_INPUTS[case])
    if isinstance(args["dataframe"], str):
        args["dataframe"] = df.assign(target=list("abcd"))
    special = {
        "no_columns": [ex[[]]],
        "strings": [ex.astype(str)],
        "series": [ex["hol"]],
        "nullable": [ex.astype("Int64")],
        "range": [ex.reset_index(drop=True)],
        "duplicates": [ex.set_axis(ex.index[[0, 0, 1, 2, 3, 4]])],
        "nat": [ex.set_axis(ex.index[:-1].append(pd.DatetimeIndex([pd.NaT])))],
    }
    if isinstance(args["exog_data"], str):
        args["exog_data"] = special[args["exog_data"]]
    try:
        result, shares = brisel.ExogClassification.add_exog(**args)
    except Exception:
        return
    assert isinstance(result, dict) and isinstance(shares, pd.Series)


def test_text_indicators_leave_the_interpreter_sound():
    # numpy's matrix product of object arrays corrupts memory when an element
    # product fails; the fit must fail cleanly and the process live on
    code = textwrap.dedent("""
        import gc, numpy as np, pandas as pd
        import korvel.brisel_engine as be
        idx = pd.date_range("2020-01-01", periods=6, freq="YS")
        df = pd.DataFrame({"target": [10.0, 14, 10, 14]}, index=idx[:4])
        ex = pd.DataFrame({"hol": ["0", "1", "0", "1", "1", "0"]}, index=idx, dtype=object)
        for _ in range(5):
            try:
                be.ExogClassification.add_exog(np.ones(2), df, 2, [ex], be.ExogClassificationStrategy.Mode2)
            except TypeError:
                pass
        gc.collect()
        for _ in range(50):
            ex.astype(str).astype(object)
        print("sound")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "sound", out.stderr[-2000:]


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_stamp_units(module, unit):
    df, ex = history_case("ones2_zeros4", 1)
    want = [add_exog(module, np.array([100.0]), df, 1, [ex], mode(module, m))[0] for m in MODES]
    df2, ex2 = df.copy(), ex.copy()
    df2.index = df2.index.as_unit(unit)
    ex2.index = ex2.index.as_unit(unit)
    for m, w in zip(MODES, want):
        got = add_exog(module, np.array([100.0]), df2, 1, [ex2], mode(module, m))[0]
        assert list(got.values()) == list(w.values()) and list(got) == list(w)


def test_far_future_step_passes_over_many_years(module):
    # the step lies 80 years after the history: every year in between is passed over
    years = {2015 + i: v for i, v in enumerate([1, 0, 1, 1, 0, 1, 1, 1, 0])}
    idx = pd.DatetimeIndex([pd.Timestamp(y, 3, 1) for y in years] + [pd.Timestamp(2103, 3, 1)]).as_unit("s")
    df = pd.DataFrame({"target": np.arange(9.0) + 3 * np.array(list(years.values()))}, index=idx[:9])
    ex = pd.DataFrame({"hol": list(years.values()) + [0]}, index=idx)
    for m in (6, 9, 12):
        got = add_exog(module, np.array([100.0]), df, 1, [ex], mode(module, m))[0]
        want = indicator_effects(np.array([100.0]), df, 1, [ex], m)[0]
        same_map(got, want)


def test_leap_day_scan(module):
    # 29 February looks up 29 February in leap years and 28 February in the others
    stamps = ["2019-03-01", "2020-02-29", "2021-02-28", "2022-02-28", "2023-02-28", "2024-02-29"]
    idx = pd.DatetimeIndex(stamps)
    hist = [1, 1, 0, 1, 1]
    df = pd.DataFrame({"target": [5.0, 9.0, 4.0, 10.0, 8.0]}, index=idx[:5])
    ex = pd.DataFrame({"hol": hist + [0]}, index=idx)
    for m in (6, 11):
        got = add_exog(module, np.array([100.0]), df, 1, [ex], mode(module, m))[0]
        same_map(got, indicator_effects(np.array([100.0]), df, 1, [ex], m)[0])
    # four years counted (three of them 1): Mode11 subtracts with weight 1/4
    (v,) = add_exog(module, np.array([100.0]), df, 1, [ex], mode(module, 11))[0].values()
    s = add_exog(module, np.array([100.0]), df, 1, [ex], mode(module, 11))[1]["hol"]
    assert v == pytest.approx(-100 * (s * 0.25 / 100))
