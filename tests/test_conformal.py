"""Residual windows, half-widths, interval bounds, coverage and the conformal bands of a Forecaster."""

import warnings

import numpy as np
import pytest

from selection_support import Recorder, brisel, mod, recorder  # noqa: F401


def test_residual_windows_end_one_value_before_the_series(mod, recorder):
    y = np.arange(10.0) ** 2
    out = mod.build_dist(y, 3, 2, recorder)
    assert [len(f[1]) for f in recorder.fits()] == [6, 5]
    assert [p[1:] for p in recorder.predicts()] == [(3, None)] * 2
    np.testing.assert_array_equal(out[0], y[6:9] - y[5])
    np.testing.assert_array_equal(out[1], y[5:8] - y[4])
    assert recorder.fits()[0][2] == {}


def test_residual_windows_cut_the_regressors(mod, recorder):
    y = np.arange(10.0)
    X = np.arange(30.0).reshape(10, 3)
    kwargs = {"X": X, "ma": 3}
    mod.build_dist(y, 3, 2, recorder, **kwargs)
    fits, preds = recorder.fits(), recorder.predicts()
    np.testing.assert_array_equal(fits[0][2]["X"], X[:6])
    np.testing.assert_array_equal(preds[0][2], X[6:9])
    np.testing.assert_array_equal(fits[1][2]["X"], X[:5])
    np.testing.assert_array_equal(preds[1][2], X[5:8])
    assert fits[1][2]["ma"] == 3
    assert kwargs == {"X": X, "ma": 3}


def test_residual_windows_need_an_int_count(mod, recorder):
    with pytest.raises(TypeError):
        mod.build_dist(np.arange(10.0), 3, 2.0, recorder)
    assert recorder.calls == []
    assert mod.build_dist(np.arange(10.0), 3, 0, recorder) == []


# ---- get_bound ----

LEVELS = [0.0, 1.0, 0.5, 0.9, 0.95, 0.8, 0.1, 0.33, 1e-12, 1 - 1e-12, 0, 1]


@pytest.mark.parametrize("n", [1, 2, 3, 7, 10, 33])
def test_half_width_matches_numpy_quantile(mod, n):
    rng = np.random.default_rng(n)
    for _ in range(20):
        x = rng.normal(size=n) * 10.0 ** rng.integers(-3, 4)
        for q in LEVELS + [np.float64(0.7), float(rng.random())]:
            got = mod.get_bound(x, q)
            want = np.quantile(np.abs(x), q)
            assert type(got) is np.float64
            assert got == want or (np.isnan(got) and np.isnan(want)), (x, q)


@pytest.mark.parametrize(
    "values, q",
    [
        ([1.0, -3.0, 2.0], 0.5),                      # a list
        (np.array([[1.0, -3.0], [2.0, 4.0]]), 0.25),   # all values of a matrix
        (np.array([1, -3, 2]), 0.4),                   # integers
        (np.array([1.0, np.nan, 2.0]), 0.5),           # NaN propagates
        (np.array([1.0, 2.0, 5.0]), np.float32(0.3)),
        (np.arange(5.0)[::2], 0.6),                    # a strided view
    ],
)
def test_half_width_of_other_inputs_is_numpys(mod, values, q):
    got, want = mod.get_bound(values, q), np.quantile(np.abs(values), q)
    np.testing.assert_array_equal(got, want)


def test_half_width_with_infinity_warns_as_numpy_does(mod):
    with pytest.warns(RuntimeWarning):
        got = mod.get_bound(np.array([1.0, np.inf]), 0.0)
    assert np.isnan(got)


@pytest.mark.parametrize("q", [95, -0.1, 1.5, np.nan])
def test_level_outside_the_unit_range(mod, q):
    with pytest.raises(ValueError):
        mod.get_bound(np.array([1.0, 2.0]), q)


# ---- get_interval ----

def series(n=30, seed=0):
    return np.random.default_rng(seed).normal(size=n).cumsum() + 50


def test_interval_for_one_level(mod):
    y = series()
    errors = mod.build_dist(y, 4, 5, Recorder())
    fitted, predicted = mod.get_interval(y, 4, 5, 0.9, Recorder())
    E = np.abs(np.vstack(errors))
    assert fitted == np.quantile(E[:, 0], 0.9)
    assert predicted == [np.quantile(E[:, i], 0.9) for i in range(4)]
    assert fitted == predicted[0]


def test_interval_for_a_list_of_levels(mod):
    y = series()
    fitted, predicted = mod.get_interval(y, 3, 6, [0.8, 0.95], Recorder())
    one = [mod.get_interval(y, 3, 6, q, Recorder()) for q in (0.8, 0.95)]
    assert fitted == [one[0][0], one[1][0]]
    assert predicted == [one[0][1], one[1][1]]
    assert all(hi >= lo for hi, lo in zip(predicted[1], predicted[0]))
    assert mod.get_interval(y, 3, 6, [], Recorder()) == ([], [])


def test_one_window_gives_the_absolute_residuals(mod):
    y = series()
    res = mod.build_dist(y, 3, 1, Recorder())[0]
    for q in (0.0, 0.5, 1.0):
        fitted, predicted = mod.get_interval(y, 3, 1, q, Recorder())
        assert predicted == list(np.abs(res))
        assert fitted == abs(res[0])


def test_a_tuple_of_levels_is_one_level(mod):
    fitted, predicted = mod.get_interval(series(), 2, 4, (0.8, 0.95), Recorder())
    assert fitted.shape == (2,) and len(predicted) == 2 and predicted[0].shape == (2,)


@pytest.mark.parametrize(
    "horizon, windows, error",
    [(3, 0, ValueError), (0, 2, IndexError), (3, 2.0, TypeError)],
)
def test_interval_failures(mod, horizon, windows, error):
    with pytest.raises(error):
        mod.get_interval(series(), horizon, windows, 0.9, Recorder())


@pytest.mark.parametrize(
    "coverage", [0.9, 0, 1, np.float64(0.35), [0.8, 0.95], [0.5, 1, 0.0], [], (0.8, 0.95), [0.8, np.float32(0.9)]]
)
def test_interval_taken_natively_equals_the_one_through_python(monkeypatch, brisel, coverage):
    rng = np.random.default_rng(5)
    windows = [[rng.normal(size=4) * 10.0 ** rng.integers(-2, 3) for _ in range(w)] for w in (1, 2, 5, 9)]
    native_bound = brisel.get_bound
    for errors in windows:
        monkeypatch.setattr(brisel, "build_dist", lambda *a, **k: errors)
        fast = brisel.get_interval(None, 4, len(errors), coverage, None)
        monkeypatch.setattr(brisel, "get_bound", lambda s, q: native_bound(s, q))
        slow = brisel.get_interval(None, 4, len(errors), coverage, None)
        monkeypatch.setattr(brisel, "get_bound", native_bound)
        assert type(fast) is tuple
        np.testing.assert_equal(fast, slow)
        assert [type(v) for v in np.ravel(fast[1])] == [type(v) for v in np.ravel(slow[1])]


def test_interval_uses_the_namespace_functions(monkeypatch, brisel):
    calls = []
    monkeypatch.setattr(brisel, "build_dist", lambda *a, **k: calls.append(("dist", a[1:3], k)) or [np.ones(2)])
    monkeypatch.setattr(brisel, "get_bound", lambda s, q: calls.append(("bound", len(s), q)) or 7.0)
    assert brisel.get_interval(series(), 2, 1, [0.5], None, ma=3) == ([7.0], [[7.0, 7.0]])
    assert calls == [("dist", (2, 1), {"ma": 3}), ("bound", 1, 0.5), ("bound", 1, 0.5), ("bound", 1, 0.5)]


# ---- coverage_score ----

@pytest.mark.parametrize(
    "actual, upper, lower, expected",
    [
        ([1, 2, 3], [2, 2, 2], [0, 0, 0], 1 - 1 / 3),
        ([1.0, -1.0, 0.5], [2.0, 2.0, 2.0], [0.0, 0.0, 0.0], 1 - 1 / 3),
        ([np.nan, 1.0], [0.0, 2.0], [0.0, 0.0], 1.0),
        ([5.0], [1.0], [9.0], 0.0),  # above the upper bound: the lower one is not looked at
        ([1.0, 2.0], [1.0, 2.0, 3.0], [1.0, 2.0, 0.0], 1.0),
    ],
)
@pytest.mark.parametrize("as_array", [False, True])
def test_coverage_score(mod, actual, upper, lower, expected, as_array):
    if as_array:
        actual, upper, lower = (np.array(v, dtype=float) for v in (actual, upper, lower))
    got = mod.coverage_score(actual, upper, lower)
    assert type(got) is float
    assert got == expected


@pytest.mark.parametrize("as_array", [False, True])
def test_coverage_score_errors(mod, as_array):
    conv = (lambda v: np.array(v, dtype=float)) if as_array else list
    with pytest.raises(ZeroDivisionError):
        mod.coverage_score(conv([]), conv([]), conv([]))
    with pytest.raises(IndexError):
        mod.coverage_score(conv([1.0, 2.0]), conv([3.0]), conv([0.0, 0.0]))
    with pytest.raises(IndexError):
        mod.coverage_score(conv([1.0, 2.0]), conv([3.0, 3.0]), conv([0.0]))


ODD = [None, 0, -3, 2.5, "ab", [], [1.0, np.nan], np.array([]), np.zeros((2, 2)), np.array([1, 2], dtype=object),
       {"a": 1}, np.float64(0.5), True]


@pytest.mark.parametrize("name, arity", [("get_bound", 2), ("coverage_score", 3), ("logic_check", 2),
                                         ("logic_layer", 1), ("default_configs", 2)])
def test_odd_inputs_raise_python_errors(mod, name, arity):
    fn = getattr(mod, name)
    rng = np.random.default_rng(0)
    for _ in range(300):
        args = [ODD[i] for i in rng.integers(0, len(ODD), arity)]
        try:
            fn(*args)
        except Exception:
            pass


@pytest.mark.parametrize("name", ["cross_validation", "build_dist", "get_interval"])
def test_odd_plans_raise_python_errors(mod, name):
    rng = np.random.default_rng(1)
    y = np.arange(12.0)
    for _ in range(200):
        a, b = (ODD[i] for i in rng.integers(0, len(ODD), 2))
        args = (y, a, b, Recorder()) if name != "get_interval" else (y, a, b, 0.9, Recorder())
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                getattr(mod, name)(*args)
        except Exception:
            pass


# ---- Forecaster.conformal ----

def seasonal_series(n=60, seed=0, period=12, level=50.0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return level + t * 0.3 + 5 * np.sin(2 * np.pi * t / period) + rng.normal(size=n)


def test_one_level_bands(mod):
    y = seasonal_series()
    m = mod.Forecaster()
    combined, upper, lower = m.conformal(y, 6, 4, 0.9, seasonal_period=12)
    fitted_hw, step_hw = mod.get_interval(y, 6, 4, 0.9, mod.Forecaster(), seasonal_period=12)
    assert combined.shape == upper.shape == lower.shape == (66,)
    np.testing.assert_array_equal(combined, np.append(m.fitted, m.predicted))
    assert m.upper is upper and m.lower is lower
    np.testing.assert_allclose(upper - lower, 2 * np.r_[np.full(60, fitted_hw), step_hw])
    np.testing.assert_array_equal(upper[:60], m.fitted + fitted_hw)
    np.testing.assert_array_equal(lower[60:], m.predicted - np.array(step_hw))
    # the instance ends with the fit on the whole series and its forecast
    other = mod.Forecaster()
    np.testing.assert_array_equal(other.fit(y, seasonal_period=12), m.fitted)
    np.testing.assert_array_equal(other.predict(6), m.predicted)


def test_list_of_levels_bands(mod):
    y = seasonal_series(seed=1)
    m = mod.Forecaster()
    combined, upper, lower = m.conformal(y, 4, 5, [0.8, 0.95], seasonal_period=12)
    assert isinstance(upper, list) and len(upper) == len(lower) == 2
    assert all(u.shape == (64,) for u in upper + lower)
    widths = [u - lo for u, lo in zip(upper, lower)]
    assert np.all(widths[1] >= widths[0] - 1e-9)
    single = mod.Forecaster().conformal(y, 4, 5, 0.8, seasonal_period=12)
    np.testing.assert_array_equal(upper[0], single[1])
    assert m.upper is upper


def test_horizon_one_and_one_window(mod):
    y = seasonal_series(seed=2)
    _, upper, lower = mod.Forecaster().conformal(y, 1, 1, 0.5)
    assert upper.shape == (61,)
    np.testing.assert_allclose(upper - lower, np.full(61, (upper - lower)[0]))


def test_no_levels(mod):
    y = seasonal_series(seed=3)
    m = mod.Forecaster()
    combined, upper, lower = m.conformal(y, 3, 2, [])
    assert upper == [] and lower == [] and combined.shape == (63,)
    assert m.predicted.shape == (3,)


def test_a_tuple_of_levels_fails_at_the_bands(mod):
    with pytest.raises(ValueError):
        mod.Forecaster().conformal(seasonal_series(), 3, 4, (0.8, 0.95))


@pytest.mark.parametrize(
    "args, error",
    [((3, 0, 0.9), ValueError), ((3, 2.0, 0.9), TypeError), ((0, 2, 0.9), IndexError), ((3, 2, 95), ValueError),
     ((40, 30, 0.9), IndexError)],
)
def test_conformal_failures_keep_the_earlier_bands(mod, args, error):
    m = mod.Forecaster()
    m.upper = m.lower = "before"
    with pytest.raises(error):
        m.conformal(seasonal_series(n=50), *args)
    assert m.upper == m.lower == "before"


def test_robust_is_decided_by_the_newest_window(mod):
    y = seasonal_series(seed=4)
    m = mod.Forecaster()
    m.conformal(y, 3, 2, 0.9)
    first = mod.Forecaster()
    first.fit(y[:-4])
    assert m.robust is first.robust


def test_future_regressors_reach_the_final_forecast(mod):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(40, 2))
    y = 20 + X @ np.array([3.0, -2.0]) + rng.normal(size=40) * 0.1
    future = rng.normal(size=(3, 2))
    m = mod.Forecaster()
    m.conformal(y, 3, 2, 0.9, future_X=future, X=X)
    other = mod.Forecaster()
    other.conformal(y, 3, 2, 0.9, X=X)
    assert not np.array_equal(m.predicted, other.predicted)


def state_of(m):
    """Everything an instance holds, comparable bit for bit (NaN equal to NaN)."""

    def norm(v):
        if isinstance(v, np.ndarray):
            return ("array", v.dtype.str, v.shape, v.tobytes())
        if isinstance(v, list):
            return ("list", [norm(x) for x in v])
        if isinstance(v, (np.floating, float)):
            return (type(v).__name__, repr(v))
        return (type(v).__name__, repr(v) if not hasattr(v, "__dict__") else sorted(vars(v)))

    return {k: norm(v) for k, v in vars(m).items()}


def conformal_both_ways(mod, y, prefit, args, kwargs):
    ns = mod.Forecaster.conformal.__globals__
    out = []
    for through_python in (False, True):
        m = mod.Forecaster()
        if prefit is not None:
            m.fit(*prefit)
            m.predict(2)
        native = ns["get_interval"]
        if through_python:
            ns["get_interval"] = lambda *a, **k: native(*a, **k)
        try:
            result = m.conformal(y, *args, **kwargs)
            result = [result[0], result[1], result[2]]
        except Exception as e:  # noqa: BLE001 - compared below
            result = type(e)
        finally:
            ns["get_interval"] = native
        out.append((state_of(m), repr(result)))
    return out


@pytest.mark.parametrize("warn", ["error", "ignore"])
def test_native_refits_match_the_python_route(mod, warn):
    rng = np.random.default_rng(11)
    levels = [0.9, 0, 1, np.float64(0.3), [0.8, 0.95], [], [1, 0.5]]
    options = [{}, {"seasonal_period": 7}, {"seasonal_period": 12, "smoother": None}, {"multiplicative": True},
               {"trend_penalty": False, "max_rounds": 3}, {"seasonal_period": [4, 6], "ma": [1, 2]}]
    for _ in range(40):
        n = int(rng.integers(5, 70))
        y = seasonal_series(n=n, seed=int(rng.integers(1000)), level=float(rng.choice([50.0, 0.0])))
        if rng.random() < 0.1:
            y[:] = 3.0
        prefit = None
        if rng.random() < 0.5:
            prefit = (seasonal_series(n=30, seed=1), [None, 12][rng.integers(0, 2)])
        args = (int(rng.integers(1, 6)), int(rng.integers(1, 6)), levels[rng.integers(0, len(levels))])
        kwargs = options[rng.integers(0, len(options))]
        with warnings.catch_warnings():
            warnings.simplefilter(warn)
            native, python = conformal_both_ways(mod, y, prefit, args, kwargs)
        assert native == python, (n, prefit, args, kwargs)


def test_odd_arguments_of_conformal_raise_python_errors(brisel):
    odd = [None, 0, -2, 1, 3, 2.5, "x", [], [0.5, 2], np.array([]), np.zeros((4, 4)), np.full(12, np.nan),
           np.arange(30.0), np.arange(30), 10**30, (0.5,), np.float64(0.9)]
    rng = np.random.default_rng(12)
    for _ in range(400):
        args = [odd[i] for i in rng.integers(0, len(odd), 4)]
        kwargs = {} if rng.random() < 0.5 else {["seasonal_period", "X", "ma", "y"][rng.integers(0, 4)]: odd[
            rng.integers(0, len(odd))]}
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                brisel.Forecaster().conformal(*args, **kwargs)
        except Exception:
            pass
