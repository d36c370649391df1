"""Forecaster.fit and predict take each argument as numpy and the
interpreter take it where the model uses it: a kind they accept there fits
(the same numbers, warnings and state as the plain numpy model in
oracle.py), a kind they refuse raises the same exception at the same point,
leaving the same state behind. A few refusals are ours on purpose (the
table at the end)."""
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import kernel_check
import oracle

inf, nan = np.inf, np.nan
N = 60


# what the installed numpy release makes of these kinds
BOOL_INDEX = "fits" if kernel_check.BOOL_INDEX else TypeError
ONE_ELEMENT_SCALAR = "fits" if kernel_check.ONE_ELEMENT_SCALAR else TypeError


def series():
    r = np.random.default_rng(3)
    t = np.arange(N)
    return 10 + 0.05 * t + np.sin(2 * np.pi * t / 12) + r.normal(0, 0.3, N)


def regressors():
    r = np.random.default_rng(4)
    return np.column_stack([np.sin(np.arange(N) / 5), r.normal(size=N)])


# what a fit leaves in the instance, compared after success and failure alike
STATE = ["trend", "seasonality", "const", "mean", "std", "trend_penalty", "og_y", "linear_component",
         "seasonal_component", "ses_component", "median_component", "exogenous_component", "round_cost",
         "robust", "penalty", "multiplicative", "fitted", "exogenous_lr", "predicted_trend", "predicted"]


def run(cls, y, kw, init, horizon):
    f = cls(**init)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            out = f.fit(y, **kw)
            if horizon is not None:
                out = f.predict(horizon)
            result = np.asarray(out, dtype=float)
        except Exception as e:  # noqa: BLE001 - the outcome under test
            result = e
    state = {a: getattr(f, a, "absent") for a in STATE}
    state["exo_model"] = len(f.exo_model) if hasattr(f, "exo_model") else "absent"
    return result, {w.category for w in caught}, state


def same_value(a, b):
    if isinstance(a, str) or isinstance(b, str) or a is None or b is None:
        return type(a) is type(b) and (a == b if isinstance(a, str) else True)
    if np.shape(a) != np.shape(b):
        return False
    try:
        return np.allclose(np.asarray(a, float), np.asarray(b, float), rtol=1e-6, atol=1e-9, equal_nan=True)
    except (TypeError, ValueError):
        return a == b


_oracle_runs = {}


def check(module, kw, expected, init=None, horizon=None, y=None):
    """`expected` is "fits" or the exception type; the oracle must agree, and
    the module must match the oracle's numbers, warnings and state."""
    init = dict(init or {})
    y = series() if y is None else y
    key = repr((sorted(kw.items(), key=str), sorted(init.items(), key=str), horizon, y.tobytes()))
    if key not in _oracle_runs:
        _oracle_runs[key] = run(oracle.Forecaster, y, kw, init, horizon)
    want, want_warnings, want_state = _oracle_runs[key]
    got, got_warnings, got_state = run(module.Forecaster, y, kw, init, horizon)
    if expected == "fits":
        assert not isinstance(want, Exception), want
        assert not isinstance(got, Exception), got
        assert got.shape == want.shape and np.allclose(got, want, rtol=1e-6, equal_nan=True)
    else:
        assert isinstance(want, expected), want
        assert isinstance(got, expected), got
    assert got_warnings == want_warnings
    differ = [a for a in want_state if not same_value(got_state[a], want_state[a])]
    assert differ == []


def cases(*rows):
    """Rows of (kwargs, expected[, options]) as parameters with readable ids."""
    out = []
    for row in rows:
        kw, expected = row[0], row[1]
        opts = row[2] if len(row) > 2 else {}
        name = expected if isinstance(expected, str) else expected.__name__
        label = ",".join(f"{k}={v!r}" if not isinstance(v, np.ndarray) or v.ndim == 0 else f"{k}=array{v.shape}"
                         if " at 0x" not in repr(v) else f"{k}={type(v).__name__}"
                         for k, v in kw.items())
        out.append(pytest.param(kw, expected, opts, id=f"{label}->{name}"))
    return pytest.mark.parametrize("kw,expected,opts", out)


# ---- seasonal periods: max() of them sizes np.zeros, each one feeds the
# bases, and an accepted seasonal step slices with it ----

@cases(
    ({"seasonal_period": np.int64(12)}, "fits"),
    ({"seasonal_period": np.array(12)}, "fits"),
    ({"seasonal_period": [np.int64(12), 7]}, "fits"),
    ({"seasonal_period": [12, True]}, "fits"),  # -True slices the last value: a period of 1
    ({"seasonal_period": np.array(12), "smoother": None}, "fits"),
    ({"seasonal_period": np.array(12), "moving_medians": True, "seasonality_weights": True}, "fits"),
    ({"seasonal_period": True}, TypeError),  # np.zeros takes no bool
    ({"seasonal_period": False}, TypeError),
    ({"seasonal_period": [True]}, TypeError),
    ({"seasonal_period": np.True_}, TypeError),
    ({"seasonal_period": True, "moving_medians": True}, TypeError),  # after the start fit by blocks of 1
    ({"seasonal_period": np.True_, "moving_medians": True}, TypeError),
    ({"seasonal_period": 12.0}, TypeError),
    ({"seasonal_period": np.float64(12.0)}, TypeError),
    ({"seasonal_period": np.array(12.0)}, TypeError),
    ({"seasonal_period": 12.0, "moving_medians": True}, TypeError),  # at the start fit
    ({"seasonal_period": [7, 12.0]}, TypeError),
    ({"seasonal_period": [12, None]}, TypeError),  # max() cannot compare them
    ({"seasonal_period": (12,)}, TypeError),  # np.zeros takes the shape; set_fourier cannot compare it
    ({"seasonal_period": (12,), "fourier_order": 2}, TypeError),  # the basis works; the slice does not
    ({"seasonal_period": np.array([12])}, TypeError),
    ({"seasonal_period": np.array([12]), "fourier_order": 2}, TypeError),
    # a period that is not the longest one fails at its first accepted step
    ({"seasonal_period": [12, 7.5]}, TypeError),
    ({"seasonal_period": [12, 7.5], "max_rounds": 1}, "fits"),
    ({"seasonal_period": [12, 7.5], "seasonality_weights": True}, TypeError),
    ({"seasonal_period": [12, 7.0], "max_rounds": 1, "seasonality_weights": True}, "fits"),
    ({"seasonal_period": [12, np.True_]}, TypeError),
    ({"seasonal_period": [12, np.True_], "max_rounds": 1}, "fits"),
    ({"seasonal_period": [12, (7,)], "fourier_order": 2}, TypeError),
    ({"seasonal_period": [12, "7"]}, TypeError),
)
def test_periods(module, kw, expected, opts):
    check(module, kw, expected, **opts)


# ---- fourier_order: np.arange(1, fourier_order + 1), when there is a period ----

@cases(
    ({"fourier_order": 2.0}, "fits"),
    ({"fourier_order": 2.5}, "fits"),  # three harmonics
    ({"fourier_order": np.float64(2.5)}, "fits"),
    ({"fourier_order": np.array(2.5)}, "fits"),
    ({"fourier_order": np.array(2)}, "fits"),
    ({"fourier_order": np.int64(2)}, "fits"),
    ({"fourier_order": True}, "fits"),
    ({"fourier_order": np.True_}, "fits"),
    ({"fourier_order": False}, "fits"),  # no columns: no seasonal effect
    ({"fourier_order": -1.5}, "fits"),
    ({"fourier_order": 2.5, "seasonal_period": [7, 12]}, "fits"),
    ({"fourier_order": 2.5, "seasonality_weights": True}, "fits"),
    ({"fourier_order": inf}, ValueError),
    ({"fourier_order": nan}, ValueError),
    ({"fourier_order": [2]}, TypeError),
    ({"fourier_order": (2,)}, TypeError),
    ({"fourier_order": np.array([2])}, ONE_ELEMENT_SCALAR),
    ({"fourier_order": "2"}, TypeError),
)
def test_fourier_orders(module, kw, expected, opts):
    check(module, {"seasonal_period": 12, **kw}, expected, **opts)


@pytest.mark.parametrize("order", [2.5, [2], "2", inf])
def test_fourier_order_unused_without_a_period(module, order):
    check(module, {"fourier_order": order}, "fits")


# ---- counts: moving-average orders, rounds, changepoints ----

@cases(
    ({"ma": True}, "fits"),
    ({"ma": False}, "fits"),
    ({"ma": np.True_}, "fits"),
    ({"ma": np.int64(3)}, "fits"),
    ({"ma": np.array(3)}, "fits"),
    ({"ma": [True, 3]}, "fits"),
    ({"ma": 3.0, "smoother": True}, "fits"),  # the smoothing ensemble takes no order
    ({"ma": 3.0, "max_rounds": 6}, "fits"),  # no level step
    ({"ma": 3.0}, TypeError),
    ({"ma": [3.0]}, TypeError),
    ({"ma": np.array([3])}, TypeError),
    ({"ma": (1, 3)}, TypeError),  # one order, a tuple
    ({"max_rounds": True}, "fits"),
    ({"max_rounds": False}, "fits"),
    ({"max_rounds": np.int64(10)}, "fits"),
    ({"max_rounds": np.array(10)}, "fits"),
    ({"max_rounds": -3}, "fits"),
    ({"max_rounds": np.True_}, BOOL_INDEX),
    ({"max_rounds": 10.0}, TypeError),
    ({"max_rounds": None}, TypeError),
    ({"n_changepoints": 0.1}, "fits"),
    ({"n_changepoints": np.float64(0.1)}, "fits"),  # a float subclass: a fraction
    ({"n_changepoints": True}, "fits"),
    ({"n_changepoints": np.int64(5)}, "fits"),
    ({"n_changepoints": np.array(5)}, "fits"),
    ({"n_changepoints": inf}, "fits"),  # min() takes int(0.1 * n)
    ({"n_changepoints": 10 ** 30}, "fits"),
    ({"n_changepoints": None}, "fits"),
    ({"n_changepoints": 5.0}, TypeError),  # a float of at least 1 reaches the basis
    ({"n_changepoints": np.float32(0.1)}, TypeError),  # not a float: no fraction
    ({"n_changepoints": np.True_}, BOOL_INDEX),
    ({"n_changepoints": nan}, TypeError),
    ({"n_changepoints": [5]}, TypeError),
    ({"n_changepoints": -inf}, OverflowError),
    ({"n_changepoints": 5.0, "max_rounds": 3}, "fits"),  # no changepoint round
)
def test_counts(module, kw, expected, opts):
    check(module, kw, expected, init={"robust": False}, **opts)


# ---- learning rates and penalties: fit's own products and comparisons ----

RATE_KINDS = [
    (np.array(0.5), "fits"),
    (np.float32(0.5), "fits"),
    ([0.5], "fits"),
    ((0.5,), "fits"),
    (np.full(N, 0.5), "fits"),
    (True, "fits"),
    (inf, "fits"),
    (-inf, "fits"),
    (nan, "fits"),
    (1e300, "fits"),
    (None, TypeError),
    ("x", TypeError),
    (np.full(3, 0.5), ValueError),
]


@pytest.mark.parametrize("name", ["seasonal_lr", "rs_lr", "linear_lr"])
@pytest.mark.parametrize("value,expected", RATE_KINDS, ids=lambda v: repr(v)[:20])
def test_learning_rates(module, name, value, expected):
    check(module, {name: value, "seasonal_period": 12}, expected, init={"robust": False})


@cases(
    ({"seasonal_lr": None, "seasonal_period": None}, "fits"),  # no seasonal step
    ({"rs_lr": None, "max_rounds": 6}, "fits"),  # no level step
    ({"linear_lr": None, "changepoints": False}, "fits"),
    ({"linear_lr": None, "max_rounds": 3}, "fits"),
    ({"round_penalty": None, "max_rounds": 6}, "fits"),
    ({"round_penalty": inf}, "fits"),
    ({"round_penalty": -inf}, "fits"),
    ({"round_penalty": nan}, "fits"),
    ({"round_penalty": np.array(0.5)}, "fits"),
    ({"round_penalty": np.array([0.5])}, "fits"),
    ({"round_penalty": np.float32(0.5)}, "fits"),
    ({"round_penalty": [0.5]}, TypeError),  # a list times a float
    ({"round_penalty": None}, TypeError),
    ({"round_penalty": np.array([0.5, 0.5])}, ValueError),  # the truth of two comparisons
    ({"alpha": nan}, "fits"),
    ({"alpha": np.array(0.1)}, "fits"),
    ({"alpha": True}, "fits"),
    ({"alpha": inf}, "fits"),  # with numpy's warning for inf * 0 in the cost
    ({"alpha": None}, TypeError),
    ({"alpha": [0.1]}, TypeError),  # [0.1] times the cost's sum
    ({"alpha": None, "max_rounds": 3}, "fits"),  # no changepoint round
    ({"decay": None}, "fits"),
    ({"decay": inf}, "fits"),
    ({"decay": nan}, "fits"),
    ({"decay": np.array(0.5)}, "fits"),
    ({"decay": [0.5]}, TypeError),
    ({"decay": "x"}, TypeError),
    ({"cov_threshold": -1.0}, "fits"),
    ({"cov_threshold": np.array(-1)}, "fits"),
    ({"cov_threshold": inf}, "fits"),
    ({"cov_threshold": nan}, "fits"),
    ({"cov_threshold": None}, "fits"),  # the decision fails: robust
    ({"cov_threshold": [0.5]}, "fits"),
    ({"cov_threshold": np.array([0.5, 0.7])}, ValueError),  # the -1 test
)
def test_penalties_and_thresholds(module, kw, expected, opts):
    init = {} if "cov_threshold" in kw else {"robust": False}
    check(module, {"seasonal_period": 12, **kw}, expected, init=init, **opts)


@cases(
    ({"exogenous_lr": np.array(0.5)}, "fits"),
    ({"exogenous_lr": [0.5]}, "fits"),
    ({"exogenous_lr": np.full(N, 0.5)}, "fits"),
    ({"exogenous_lr": True}, "fits"),
    ({"exogenous_lr": nan}, "fits"),
    ({"exogenous_lr": inf}, "fits", {"init": {"robust": False}}),
    ({"exogenous_lr": None, "max_rounds": 1}, "fits"),  # no exogenous step
    ({"exogenous_lr": None}, TypeError),
    ({"exogenous_lr": np.ones(3)}, ValueError),
    ({"exogenous_lr": "x", "X": None}, "fits"),  # kept, never used
    ({"X": regressors().tolist()}, AttributeError),  # OLS takes X.T
    ({"X": regressors().tolist(), "max_rounds": 1}, "fits"),
)
def test_exogenous_rate(module, kw, expected, opts):
    check(module, {"X": regressors(), **kw}, expected, **opts)


# ---- the smoothing range: np.arange(min_alpha, max_alpha, 0.05) in every
# level step, moving average or not ----

@pytest.mark.parametrize("smoother", [False, True])
@cases(
    ({"min_alpha": np.array(0.5)}, "fits"),
    ({"min_alpha": np.float32(0.05)}, "fits"),
    ({"min_alpha": True, "max_alpha": 2}, "fits"),
    ({"min_alpha": 0.5, "max_alpha": 0.5}, "fits"),  # an empty grid
    ({"min_alpha": None}, TypeError),
    ({"min_alpha": [0.5]}, TypeError),
    ({"min_alpha": np.array([0.5])}, ONE_ELEMENT_SCALAR),
    ({"min_alpha": inf}, ValueError),
    ({"min_alpha": nan}, ValueError),
    ({"max_alpha": None}, "fits"),  # np.arange(min_alpha, None, 0.05) counts up to min_alpha
    ({"max_alpha": (0.5,)}, TypeError),
    ({"max_alpha": -inf}, ValueError),
    ({"min_alpha": None, "max_rounds": 6}, "fits"),  # no level step
)
def test_smoothing_range(module, smoother, kw, expected, opts):
    check(module, {"seasonal_period": 12, "smoother": smoother, **kw}, expected, **opts)


# ---- flags: tested for truth where the statements test them ----

TWO = np.array([1, 0])  # its truth fails


@cases(
    ({"smoother": ""}, "fits"),
    ({"smoother": "x"}, "fits"),
    ({"smoother": []}, "fits"),
    ({"smoother": np.array(1)}, "fits"),
    ({"smoother": np.True_}, "fits"),
    ({"smoother": TWO}, ValueError),
    ({"smoother": TWO, "max_rounds": 6}, "fits"),
    ({"smoother": object()}, TypeError),  # smoother * 1
    ({"smoother": object(), "max_rounds": 6}, "fits"),
    ({"changepoints": TWO}, ValueError),  # in round 3
    ({"changepoints": TWO, "max_rounds": 3}, "fits"),
    ({"changepoints": TWO, "n_changepoints": None}, "fits"),
    ({"changepoints": "x"}, "fits"),
    ({"multiplicative": TWO}, ValueError),
    ({"multiplicative": "x"}, "fits"),
    ({"multiplicative": np.False_}, "fits"),
    ({"moving_medians": TWO}, ValueError),
    ({"moving_medians": TWO, "seasonal_period": None}, ValueError),  # tested before the period
    ({"seasonality_weights": TWO}, ValueError),
    ({"seasonality_weights": TWO, "seasonal_period": None}, "fits"),
    ({"seasonality_weights": "x"}, "fits"),
    ({"trend_penalty": TWO}, "fits"),  # kept for predict
    ({"trend_penalty": TWO}, ValueError, {"horizon": 3}),
    ({"trend_penalty": "x"}, "fits", {"horizon": 3}),
)
def test_flags(module, kw, expected, opts):
    check(module, {"seasonal_period": 12, **kw}, expected, init={"robust": False}, **opts)


@pytest.mark.parametrize("robust,kw,expected", [
    (TWO, {}, ValueError),  # at the first trend step
    (TWO, {"max_rounds": 1}, "fits"),
    ("x", {}, "fits"),
    (0, {}, "fits"),  # not None: no decision, straight lines
    (np.True_, {}, "fits"),
    ([], {}, "fits"),
], ids=repr)
def test_robust_as_constructed(module, robust, kw, expected):
    check(module, kw, expected, init={"robust": robust})


# ---- horizons: np.arange(1, forecast_horizon + 1), then np.resize over the
# seasonal array when there is one ----

HORIZONS = [3, np.int64(3), True, False, np.True_, 3.0, 2.5, np.array(3), np.array([3]), [3], -2, 0, None, nan]


@pytest.mark.parametrize("fit_kw", [{}, {"seasonal_period": 12}], ids=["no period", "period 12"])
@pytest.mark.parametrize("horizon", HORIZONS, ids=repr)
def test_horizons(module, fit_kw, horizon):
    want = run(oracle.Forecaster, series(), fit_kw, {}, horizon)[0]
    check(module, fit_kw, type(want) if isinstance(want, Exception) else "fits", horizon=horizon)


@pytest.mark.parametrize("horizon", HORIZONS, ids=repr)
def test_horizons_after_a_flat_fit(module, horizon):
    # the flat model keeps n zeros as its seasonal array
    y = np.array([1.0, 2.0, 4.0])
    want = run(oracle.Forecaster, y, {}, {}, horizon)[0]
    check(module, {}, type(want) if isinstance(want, Exception) else "fits", horizon=horizon, y=y)


def test_a_bool_horizon(module):
    f = module.Forecaster()
    f.fit(series())
    assert f.predict(True).shape == (1,)
    g = module.Forecaster()
    g.fit(series(), seasonal_period=12)
    with pytest.raises(TypeError):
        g.predict(True)
    assert g.predicted_trend.shape == (1,) and g.predicted is None


# ---- refusals that are ours: periods that are not positive, a rate that
# makes a step of another kind or shape, and an unsigned period that would
# wrap around when negated ----

@pytest.mark.parametrize("kw", [
    {"seasonal_period": [12, 0.0]},  # numpy: a NaN basis, then LinAlgError
    {"seasonal_period": [12, -0.5]},
    {"seasonal_period": [12, np.False_]},
    {"seasonal_period": [12, False], "max_rounds": 1},
    {"seasonal_period": False, "moving_medians": True},  # the interpreter: ZeroDivisionError
    {"seasonal_period": 0.0, "moving_medians": True},
], ids=repr)
def test_periods_must_be_positive(module, kw):
    f = module.Forecaster()
    with pytest.raises(ValueError, match="positive"):
        f.fit(series(), **kw)
    assert not hasattr(f, "fitted")


@pytest.mark.parametrize("name", ["seasonal_lr", "rs_lr", "linear_lr"])
@pytest.mark.parametrize("value,expected", [(0.5 + 0j, TypeError), (np.full((N, 1), 0.5), ValueError)],
                         ids=["complex", "a column"])
def test_a_rate_must_give_a_real_step_of_the_series_length(module, name, value, expected):
    # numpy raises the same only once such a step is accepted, and fits when
    # none is (which depends on the data and the numpy release): ours raises
    # at the product itself
    f = module.Forecaster(robust=False)
    with pytest.raises(expected, match=name):
        f.fit(series(), seasonal_period=12, **{name: value})


def test_an_unsigned_period_does_not_wrap(module):
    f = module.Forecaster()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = f.fit(series(), seasonal_period=np.uint8(12))
    g = module.Forecaster()
    np.testing.assert_array_equal(got, g.fit(series(), seasonal_period=12))
    np.testing.assert_array_equal(f.seasonality, g.seasonality)


# ---- a series of numbers held in an object array (what .values gives for a
# frame of mixed columns) is the float64 series; other items are refused ----

OBJECT_SERIES = {
    "floats": lambda y: y.astype(object),
    "ints and floats": lambda y: np.array([int(v) if i % 3 == 0 else float(v) for i, v in enumerate(np.round(y))],
                                          dtype=object),
    "numpy scalars": lambda y: np.array([np.float32(v) if i % 2 else np.int64(round(v)) for i, v in enumerate(y)],
                                        dtype=object),
    "fractions": lambda y: np.array([Fraction(round(v * 4), 4) for v in y], dtype=object),
}


@pytest.mark.parametrize("make", OBJECT_SERIES.values(), ids=OBJECT_SERIES.keys())
@pytest.mark.parametrize("kw", [{}, {"seasonal_period": 12}, {"seasonal_period": 12, "multiplicative": False}],
                         ids=["no period", "period", "additive"])
def test_an_object_series_of_numbers_fits_as_float64(module, make, kw):
    y = make(series() + 5)
    f, g = module.Forecaster(), module.Forecaster()
    got = f.fit(y, **kw)
    want = g.fit(np.array(y, dtype=float), **kw)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, want)
    assert f.og_y is y
    for name in ["trend", "seasonality", "const", "mean", "std", "multiplicative"]:
        assert type(getattr(f, name, None)) is type(getattr(g, name, None)), name
    np.testing.assert_array_equal(f.predict(6), g.predict(6))


def test_a_flat_object_series_fits_as_float64(module):
    got = module.Forecaster().fit(np.array([Fraction(3, 2)] * 8, dtype=object))
    assert got.dtype == np.float64 and (got == 1.5).all()


@pytest.mark.parametrize("item", ["2.0", None, 1 + 0j, Decimal("2"), [2.0], np.datetime64("2020-01-01")],
                         ids=repr)
def test_an_object_series_of_other_items_is_refused(module, item):
    y = series().astype(object)
    y[7] = item
    f = module.Forecaster()
    with pytest.raises(TypeError, match="real numbers"):
        f.fit(y)
    assert not hasattr(f, "og_y")


@pytest.mark.parametrize("kw", [
    {"seasonal_period": np.array([4, 12])},
    {"seasonal_period": [np.array([4, 12])]},
    {"seasonal_period": np.array([4, 12]), "moving_medians": True},
    {"seasonal_period": [np.array([4, 12])], "seasonality_weights": True, "fourier_order": 2},
], ids=repr)
def test_an_array_of_several_periods_asks_for_a_list(module, kw):
    # one value to the model, whose truth the bases cannot test
    with pytest.raises(ValueError, match="as a list"):
        module.Forecaster().fit(series(), **kw)


FITTING_CALLS = {
    "optimize": lambda F, y: F().optimize(y, test_size=6, n_steps=2, step_size=6, seasonal_period=12, metric="mae"),
    "conformal": lambda F, y: F().conformal(y, forecast_horizon=6, n_windows=3, coverage=0.9, seasonal_period=12),
    "seasonal_decompose": lambda F, y: F().seasonal_decompose(y, seasonal_period=12),
}


@pytest.mark.parametrize("call", FITTING_CALLS.values(), ids=FITTING_CALLS.keys())
def test_what_fits_takes_an_object_series(module, call):
    y = series() + 5
    want, got = call(module.Forecaster, y), call(module.Forecaster, y.astype(object))
    if isinstance(want, dict) and "trend" not in want:
        assert got == want
    else:
        for a, b in zip(want.values() if isinstance(want, dict) else want,
                        got.values() if isinstance(got, dict) else got):
            np.testing.assert_array_equal(np.asarray(b, float), np.asarray(a, float))
