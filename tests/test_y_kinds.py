"""Every kind of y that Forecaster.fit takes, on every path of the model: the same outcome and the same numbers as
the float64 array of its values. The series are varying, constant (a flat fit) or shorter than four values (a flat
fit, and windows too short to fit at all); bool and integer series are among them. Two kinds are held to another
form of the same values: nullable flags with a missing value to the "Float64" series of them, and lists that numpy
makes an array of another float width to that array."""

import functools
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from conftest import MODULE_NAMES  # noqa: E402

# whole numbers, so that an integer kind holds the same values
SHAPES = {
    "varying": (10 + np.arange(36) % 12 + np.arange(36) // 6).astype(float),
    "constant": np.full(36, 7.0),
    "short": np.array([1.0, 2.0, 3.0]),
}


def dated(v):
    return pd.date_range("2020-01-01", periods=len(v), freq="MS")


KINDS = {
    "int64 array": lambda v: v.astype(np.int64),
    "object array": lambda v: np.array(v.tolist(), dtype=object),
    "list": lambda v: v.tolist(),
    "Series": lambda v: pd.Series(v),
    "dated Series": lambda v: pd.Series(v, index=dated(v)),
    "offset Series": lambda v: pd.Series(v, index=np.arange(100, 100 + len(v))),
    "Float64 Series": lambda v: pd.Series(v, dtype="Float64", index=dated(v)),
    "Int64 Series": lambda v: pd.Series(v.astype(np.int64), dtype="Int64"),
    "object Series": lambda v: pd.Series(v.tolist(), dtype=object, index=np.arange(5, 5 + len(v))),
}


# Bool series: flags that never fired, always did, or are too short to test; and one that varies.
BOOL_SHAPES = {
    "all False": np.zeros(36),
    "all True": np.ones(36),
    "3 values": np.array([1.0, 0.0, 1.0]),
    "4 equal values": np.ones(4),
    "varying flags": (np.arange(36) % 12 < 5).astype(float),
}

BOOL_KINDS = {
    "bool array": lambda v: v.astype(bool),
    "bool Series": lambda v: pd.Series(v.astype(bool)),
    "boolean Series": lambda v: pd.Series(v.astype(bool), dtype="boolean"),
    "dated bool Series": lambda v: pd.Series(v.astype(bool), index=dated(v)),
}

# Flags with one missing value (NaN here), which pandas' nullable "boolean" holds as pd.NA: missing inside, at the
# end (where only the held-out windows meet it), in a constant and in a short series.
MISSING_FLAG_SHAPES = {
    "varying flags, one missing": np.where(np.arange(36) == 5, np.nan, BOOL_SHAPES["varying flags"]),
    "varying flags, missing last": np.append(BOOL_SHAPES["varying flags"][:-1], np.nan),
    "constant flags, one missing": np.where(np.arange(36) == 20, np.nan, 1.0),
    "3 flags, one missing": np.array([1.0, np.nan, 0.0]),
}

MISSING_FLAG_KINDS = {
    "boolean Series with NA": lambda v: pd.Series(v, dtype="boolean"),
    "dated boolean Series with NA": lambda v: pd.Series(v, dtype="boolean", index=dated(v)),
    "boolean array with NA": lambda v: pd.array(v, dtype="boolean"),
}


def scalars(v, width, last=None, first=None):
    """The values as numpy scalars of a float width, the last or the first one of another kind."""
    items = [width(x) for x in v]
    if last is not None:
        items[-1] = last(v[-1])
    if first is not None:
        items[0] = first(v[0])
    return items


# Lists and tuples that numpy makes an array of another float width than float64: numpy scalars of that width with
# a bool or an integer among them. Those ending in a bool hold flags; the others whole numbers.
WIDE_FLAG_LISTS = {
    "float32 list, a bool last": lambda v: scalars(v, np.float32, last=bool),
    "float16 list, a numpy bool last": lambda v: scalars(v, np.float16, last=np.bool_),
    "longdouble tuple, a numpy bool last": lambda v: tuple(scalars(v, np.longdouble, last=np.bool_)),
    "float32 list, a bool first": lambda v: scalars(v, np.float32, first=bool),
}
WIDE_NUMBER_LISTS = {
    "float32 list, a uint8 last": lambda v: scalars(v, np.float32, last=np.uint8),
    "float16 list, an int16 last (float32)": lambda v: scalars(v, np.float16, last=np.int16),
    "float16 tuple, an int8 last": lambda v: tuple(scalars(v, np.float16, last=np.int8)),
    "longdouble list, an int last": lambda v: scalars(v, np.longdouble, last=int),
}
WIDE_LISTS = {**WIDE_FLAG_LISTS, **WIDE_NUMBER_LISTS}

# Short or constant series of integer kinds whose own arithmetic wraps around or overflows.
INTEGER_SERIES = {
    "uint64 short": np.array([5, 3, 4], np.uint64),
    "uint8 short": np.array([5, 3, 4], np.uint8),
    "int8 short": np.array([127, -128, 100], np.int8),
    "uint8 4 equal values": np.full(4, 255, np.uint8),
    "int8 constant": np.full(36, -128, np.int8),
    "uint16 constant": np.full(36, 60000, np.uint16),
    "uint32 varying": (SHAPES["varying"] * 1000).astype(np.uint32),
}

# the float64 arrays the other kinds are compared with (but those of COMPARED_WITH)
VALUES = {**SHAPES, **BOOL_SHAPES, **{name: v.astype(float) for name, v in INTEGER_SERIES.items()},
          **MISSING_FLAG_SHAPES}
assert len(VALUES) == (len(SHAPES) + len(BOOL_SHAPES) + len(INTEGER_SERIES)
                       + len(MISSING_FLAG_SHAPES))  # no name stands for two series

# The kinds compared with another form of the series than the float64 array of its values: nullable flags with the
# "Float64" series of the same values and missing value (the float64 array would hold NaN), a list of another float
# width with numpy's array of it, whose flat fit keeps that width.
COMPARED_WITH = {
    **{kind: lambda y: y.astype("Float64") for kind in MISSING_FLAG_KINDS},
    **{kind: np.asarray for kind in WIDE_LISTS},
}


def regressors(n, seed):
    return np.random.default_rng(seed).normal(size=(n, 1))


def fit(k, y):
    m = k.Forecaster()
    return m.fit(y, seasonal_period=12), m.trend, m.seasonality


def predict(k, y):
    m = k.Forecaster()
    m.fit(y, seasonal_period=12)
    return m.predict(6)


def predict_with_x(k, y):
    m = k.Forecaster()
    m.fit(y, seasonal_period=12, X=regressors(len(y), 0))
    return m.predict(6, X=regressors(6, 1))


def conformal(k, y):
    return k.Forecaster().conformal(y, forecast_horizon=3, n_windows=3, coverage=0.9, seasonal_period=12)


def cross_validation(k, y):
    return k.cross_validation(y, 2, 2, k.Forecaster(), step_size=2, seasonal_period=12)


def optimize(k, y):
    return k.Forecaster().optimize(y, test_size=2, n_steps=2, step_size=2, seasonal_period=12, metric="mae")


def seasonal_decompose(k, y):
    return k.Forecaster().seasonal_decompose(y, seasonal_period=12)


def drawn():
    """What the current figure shows: per axes its title, the x and y values of its lines and its scatter points
    with their colours."""
    out = []
    for ax in plt.gcf().axes:
        lines = [np.asarray(line.get_data(), dtype=float) for line in ax.get_lines()]
        points = [(c.get_offsets()[:, 1].astype(float), c.get_facecolors()) for c in ax.collections]
        out.append((ax.get_title(), lines, points))
    return out


def plot(k, y):
    m = k.Forecaster()
    m.fit(y, seasonal_period=12)
    m.predict(6)
    plt.close("all")
    m.plot()
    return drawn()


def plot_decomposition(k, y):
    m = k.Forecaster()
    m.seasonal_decompose(y, seasonal_period=12)
    plt.close("all")
    m.plot_decomposition()
    return drawn()


PATHS = [fit, predict, predict_with_x, conformal, cross_validation, optimize, seasonal_decompose, plot,
         plot_decomposition]


def numbers(v):
    """The numbers of a result, whatever containers hold them."""
    if isinstance(v, dict):
        return {key: numbers(item) for key, item in v.items()}
    if isinstance(v, (list, tuple)) and not all(isinstance(item, (int, float)) for item in v):
        return [numbers(item) for item in v]
    if isinstance(v, (np.ndarray, pd.Series, list, tuple, float, int, np.number)) and not isinstance(v, bool):
        return np.asarray(v, dtype=float)
    return v


def kinds(v):
    """The dtypes of a result's arrays and numbers, which numbers() reads alike as float64; a list of numbers (the
    caller's own y in a decomposition) as numpy's array of it."""
    if isinstance(v, dict):
        return {key: kinds(item) for key, item in v.items()}
    if isinstance(v, (list, tuple)):
        if v and all(isinstance(item, (int, float, np.number, np.bool_)) for item in v):
            return str(np.asarray(v).dtype)
        return [kinds(item) for item in v]
    return str(getattr(v, "dtype", type(v).__name__))


def outcome(path, k, y, with_kinds=False):
    """(exception type or numbers, warning categories), then the results' dtypes when asked."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = path(k, y)
            value, dtypes = numbers(result), kinds(result)
        except Exception as e:  # noqa: BLE001 - the exception type is the outcome
            value = dtypes = type(e)
        finally:
            plt.close("all")
    categories = sorted({w.category.__name__ for w in caught})
    return (value, categories, dtypes) if with_kinds else (value, categories)


def assert_same(got, want, where=""):
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), where
        for key in want:
            assert_same(got[key], want[key], f"{where}[{key!r}]")
    elif isinstance(want, list):
        assert isinstance(got, list) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{where}[{i}]")
    elif isinstance(want, tuple):
        assert isinstance(got, tuple) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            assert_same(g, w, f"{where}[{i}]")
    elif isinstance(want, np.ndarray):
        np.testing.assert_array_equal(got, want, err_msg=where)
    else:
        assert got == want, where


@functools.lru_cache(maxsize=None)
def reference(module_name, shape, path):
    import importlib

    return outcome(path, importlib.import_module(module_name), VALUES[shape].copy())


@pytest.fixture(autouse=True)
def agg_style(monkeypatch):
    """pyplot's style and figures as they were; nothing shown."""
    monkeypatch.setattr(plt, "show", lambda *a, **k: None)
    plt.close("all")
    with matplotlib.rc_context():
        yield
    plt.close("all")


# kind x shape: every kind of numbers with every numeric shape, every bool kind with every shape of flags, the
# integer series as they are, every nullable kind with every shape of flags with a missing value, and the lists of
# other float widths with the shapes they can hold
ROWS = ([(kind, shape) for kind in KINDS for shape in SHAPES]
        + [(kind, shape) for kind in BOOL_KINDS for shape in BOOL_SHAPES]
        + [("as given", shape) for shape in INTEGER_SERIES]
        + [(kind, shape) for kind in MISSING_FLAG_KINDS for shape in MISSING_FLAG_SHAPES]
        + [(kind, shape) for kind in WIDE_FLAG_LISTS for shape in BOOL_SHAPES]
        + [(kind, shape) for kind in WIDE_NUMBER_LISTS for shape in SHAPES])


def series_of(kind, shape):
    if kind == "as given":
        return INTEGER_SERIES[shape].copy()
    return {**KINDS, **BOOL_KINDS, **MISSING_FLAG_KINDS, **WIDE_LISTS}[kind](VALUES[shape])


@pytest.mark.parametrize("path", PATHS, ids=lambda p: p.__name__)
@pytest.mark.parametrize("kind, shape", ROWS, ids=[f"{kind}, {shape}" for kind, shape in ROWS])
def test_kind_of_y_gives_the_outcome_of_its_values(module, kind, shape, path):
    y = series_of(kind, shape)
    # the numbers of a list's flat fit are the same in any width: its dtypes are compared too
    with_kinds = kind in WIDE_LISTS
    if kind in COMPARED_WITH:
        want = outcome(path, module, COMPARED_WITH[kind](series_of(kind, shape)), with_kinds)
    else:
        want = reference(module.__name__, shape, path)
    got = outcome(path, module, y, with_kinds)
    if path is cross_validation and kind in WIDE_LISTS and isinstance(want[0], dict):
        # the metrics walk a list's held-out items in their own arithmetic (1e-6 + a float32 item stays float32, a
        # bool or an int last beside a float64 forecast gives float64, a longdouble item longdouble): the residuals
        # alone are numpy's array of the held-out items less the forecast
        got, want = [(o[0]["residuals"],) + o[1:] for o in (got, want)]
    if path is plot_decomposition and isinstance(y, pd.Series):
        # the colour of each residual: pandas' division of a Series by a zero mean gives NaN without numpy's warning
        got, want = got[0], want[0]
    assert_same(got, want)


FLAT_SERIES = {
    "bool": np.zeros(48, bool),
    "boolean Series": pd.Series(np.ones(3, bool), dtype="boolean"),
    "list of bools": [True] * 5,
    "uint64": np.array([5, 3, 4], np.uint64),
    "int8": np.full(4, -128, np.int8),
    "list of ints": [7, 7, 7],
    # a list of several kinds: its float64 values, whatever kind its last item is
    "floats, then a bool": [0.0, 0.0, False],
    "a float, then a bool": [1.5, True],
    "floats, then a numpy integer": [5.0, 3.0, np.uint8(4)],
    "floats, then an int": [1.5, 2.0, 3],
}


@pytest.mark.parametrize("y", FLAT_SERIES.values(), ids=FLAT_SERIES.keys())
def test_a_flat_fit_is_float64(module, y):
    m = module.Forecaster()
    fitted = m.fit(y)
    last = float(np.asarray(y)[-1])
    assert fitted.dtype == np.float64 and fitted.tolist() == [last] * len(fitted)
    forecast = m.predict(3)
    assert forecast.dtype == np.float64 and forecast.tolist() == [last] * 3


# lists and tuples that numpy makes an array of another float width, whose flat fit keeps that width
WIDE_FLAT_LISTS = {
    "a float32, then a bool": [np.float32(1.0), True],
    "a float32, then a uint8": [np.float32(1.0), np.uint8(3)],
    "a longdouble, then a numpy bool": (np.longdouble(1), np.True_),
    "float16s, then an int8": [np.float16(7)] * 5 + [np.int8(7)],
    "float16s, then an int16 (float32)": [np.float16(-2), np.float16(-2), np.int16(-2)],
    "a bool, then float32s": [True, np.float32(1.0), np.float32(1.0)],
}


@pytest.mark.parametrize("y", WIDE_FLAT_LISTS.values(), ids=WIDE_FLAT_LISTS.keys())
def test_a_flat_list_of_another_float_width_is_fitted_as_its_array(module, y):
    m, a = module.Forecaster(), module.Forecaster()
    fitted, want = m.fit(y), a.fit(np.asarray(y))
    assert fitted.dtype == want.dtype == np.asarray(y).dtype
    np.testing.assert_array_equal(fitted, want)
    forecast, want = m.predict(3), a.predict(3)
    assert forecast.dtype == want.dtype
    np.testing.assert_array_equal(forecast, want)


def test_the_reference_outcomes_are_what_the_model_gives():
    """A guard on the tables above: their float64 references are results, and fail only where a window is too
    short to fit."""
    for shape, values in VALUES.items():
        if shape in MISSING_FLAG_SHAPES:
            # compared with the "Float64" series, which is refused as this array is
            assert reference(MODULE_NAMES[0], shape, fit)[0] is ValueError, shape
            continue
        for path in PATHS:
            value, _ = reference(MODULE_NAMES[0], shape, path)
            failing = len(values) < 5 and path in (conformal, cross_validation)
            assert (value is IndexError) if failing else not isinstance(value, type), (shape, path.__name__)


@pytest.mark.parametrize("kind", ["Series", "dated Series", "Int64 Series", "object Series"])
def test_a_flat_series_keeps_its_object_and_index(module, kind):
    y = KINDS[kind](SHAPES["constant"])
    m = module.Forecaster()
    d = m.seasonal_decompose(y, seasonal_period=12)
    assert m.og_y is y and d["y"] is y
    assert isinstance(d["residuals"], pd.Series) and d["residuals"].index.equals(y.index)


@pytest.mark.parametrize("values", [np.array([]), np.array([1.0, np.nan, 3.0]), np.array([7.0, 7.0, np.nan] * 12)],
                         ids=["empty", "short with NaN", "constant with NaN"])
@pytest.mark.parametrize("kind", ["list", "Series", "dated Series", "Float64 Series", "object Series"])
def test_a_series_that_cannot_be_fitted_fails_as_the_float64_array_does(module, kind, values):
    with pytest.raises(Exception) as want:
        module.Forecaster().fit(values.copy(), seasonal_period=12)
    with pytest.raises(want.type):
        module.Forecaster().fit(KINDS[kind](values), seasonal_period=12)


@pytest.mark.parametrize("trend", MODULE_NAMES + ["korvel.Math"])
@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.uint8, bool])
def test_repeated_medians_of_integers_are_not_truncated(trend, dtype, monkeypatch):
    import importlib

    k = importlib.import_module(trend)
    x = np.arange(48.0)
    y = (100 + 0.5 * x + 3 * np.sin(x)).round()
    if dtype is bool:
        y = y > 112
    y = y.astype(dtype)
    want = k.siegel_repeated_medians(x, y.astype(float))
    np.testing.assert_array_equal(k.siegel_repeated_medians(x, y), want)
    np.testing.assert_array_equal(k.siegel_repeated_medians(np.arange(48), y), want)
    if trend == "korvel.brisel_engine":
        # the loop made of numpy's own operations, with a slope function of the caller's
        real = k.calc_slope
        monkeypatch.setattr(k, "calc_slope", lambda *args: real(*args))
        np.testing.assert_array_equal(k.siegel_repeated_medians(x, y), want)


def test_repeated_medians_of_float32_work_in_float32(brisel):
    x = np.arange(6.0)
    y = np.array([0.1, 0.3, 0.2, 0.7, 0.5, 0.9], dtype=np.float32)
    slopes = np.empty(6, dtype=np.float32)
    ints = np.empty(6, dtype=np.float32)
    for i in range(6):
        sub = np.array([brisel.calc_slope(x[i], y[i], x[j], y[j]) for j in range(6) if j != i], dtype=np.float32)
        slopes[i] = np.median(sub)
        ints[i] = y[i] - slopes[i] * x[i]
    np.testing.assert_array_equal(brisel.siegel_repeated_medians(x, y), x * np.median(slopes) + np.median(ints))
