"""What the kernels take as arguments.

No kernel tests the types of its arguments: each one goes straight into the
kernel's Python and numpy statements, so a kind of argument is accepted
exactly when those statements accept it (with their result) and refused
exactly when they raise (with their exception type). The statements are
written out plainly below, and every table compares a kernel, in each
module, with them for one family of parameters across the kinds of argument
callers pass: bools and numpy bools, whole and non-whole floats, numpy
scalars and 0-d arrays, inf and NaN, lists and tuples, and so on.

Where the library deliberately differs, the case says what it gives instead
(see DELIBERATE).
"""
import importlib
import math
import warnings
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from kernel_check import assert_same, outcome
# the statements as they stand, shared with the other tests (STATED below collects them)
from oracle import _ols, calc_cov, fast_ols, ses, wls  # noqa: F401
from oracle import fastcos, fastsin, fourier, fsign, get_basis, get_future_basis, lasso_nb, ses_ensemble  # noqa: F401


# ---- the statements, plainly ----

def ols(X, y):
    coefs = _ols(X, y)
    return np.sum(coefs * X, axis=1)


def ridge(X, y, lam):
    eye = np.eye(X.shape[1])
    coefs = np.linalg.pinv(X.T.dot(X) + eye @ lam).dot(X.T.dot(y))
    return np.sum(coefs * X, axis=1)


class OLS:
    def __init__(self):
        pass

    def fit(self, X, y):
        self.coefs = _ols(X, y)

    def predict(self, X):
        return np.sum(self.coefs * X, axis=1)


def soft_threshold(rho, alpha):
    if rho < -alpha:
        return rho + alpha
    elif rho > alpha:
        return rho - alpha
    else:
        return 0


def siegel_repeated_medians(x, y):
    # the element-wise slope rule is brisel_engine's own; korvel.Math's fit
    # must give what brisel_engine's does
    calc_slope = importlib.import_module("korvel.brisel_engine").calc_slope
    n = x.size
    # integer and bool series are worked in float64: slopes and intercepts are fractions
    dtype = np.float64 if y.dtype.kind in "iub" else y.dtype
    slopes = np.empty(n, dtype=dtype)
    ints = np.empty(n, dtype=dtype)
    slopes_sub = np.empty(n - 1, dtype=dtype)
    slopes_sub[:] = 0  # a slot no point has written holds 0 (the library's choice)
    for i in range(n):
        k = 0
        for j in range(n):
            if j == i:
                continue
            try:
                slopes_sub[k] = calc_slope(x[i], y[i], x[j], y[j])
            except Exception:
                break
            k += 1
        slopes[i] = np.median(slopes_sub)
        ints[i] = y[i] - slopes[i] * x[i]
    return x * np.median(slopes) + np.median(ints)


def median(y, seasonal_period):
    n = len(y)
    if seasonal_period is None:
        return np.median(y) * np.ones(n)
    medians = np.zeros(n)
    for i in range(int(n / seasonal_period)):
        left = i * seasonal_period
        right = (1 + i) * seasonal_period
        medians[left:right] = np.median(y[left:right])
    remainder = n % seasonal_period
    if remainder != 0:
        medians[right:] = np.median(y[left + remainder:])
    return medians


def set_fourier(period):
    if period < 10:
        fourier = 5
    elif period < 70:
        fourier = 10
    else:
        fourier = 15
    return fourier


def get_fourier_series(length, seasonal_period, fourier_order):
    x = 2 * np.pi * np.arange(1, fourier_order + 1) / seasonal_period
    t = np.arange(1, length + 1).reshape(-1, 1)
    x = x * t
    fourier_series = np.concatenate((np.cos(x), np.sin(x)), axis=1)
    return fourier_series


def get_seasonality_weights(y, seasonal_period):
    seasonal_sample_weights = []
    weight = 0
    for i in range(len(y)):
        if i % seasonal_period == 0:
            weight += 1
        seasonal_sample_weights.append(weight)
    return seasonal_sample_weights


def _errors(actual, fitted, point):
    errors = np.zeros(len(actual))
    for k, (a, f) in enumerate(zip(actual, fitted)):
        errors[k] = point(a, f)
    return np.mean(errors)


def calc_mse(actual, fitted):
    return _errors(actual, fitted, lambda a, f: (a - f) ** 2)


def calc_mae(actual, fitted):
    return _errors(actual, fitted, lambda a, f: np.abs(a - f))


def calc_mape(actual, fitted):
    return _errors(actual, fitted, lambda a, f: np.abs(a - f) / (1e-6 + a))


def calc_smape(actual, fitted):
    return _errors(actual, fitted, lambda a, f: np.abs(a - f) / (1e-6 + np.abs(a + f) / 2))


def calc_rsq(y, fitted):
    try:
        mean_y = np.mean(y)
        ssres = 0
        sstot = 0
        for v, f in zip(y, fitted):
            sstot += (v - mean_y) ** 2
            ssres += (v - f) ** 2
        return 1 - ssres / sstot
    except Exception:
        return 0


def calc_trend_strength(resids, deseasonalized):
    x = 1 - np.var(resids) / np.var(deseasonalized)
    return x if x > 0 else 0


def calc_seas_strength(resids, detrended):
    x = 1 - np.var(resids) / np.var(detrended)
    return x if x > 0 else 0


def cap_outliers(series, outlier_cap=3):
    mean = np.mean(series)
    std = np.std(series)
    return series.clip(min=mean - outlier_cap * std, max=mean + outlier_cap * std)


STATED = SimpleNamespace(**{name: value for name, value in globals().items() if not name.startswith("__")})


def fit_predict(k, X, y):
    model = k.OLS()
    model.fit(X, y)
    return model.predict(X)


def predict_with(k, coefs, X):
    model = k.OLS()
    model.coefs = coefs
    return model.predict(X)


# ---- inputs ----

Y12 = np.array([5.0, 1.0, 9.0, 2.0, 8.0, 3.0, 7.0, 4.0, 6.0, 0.5, 2.5, 3.5])
F12 = np.array([4.5, 1.5, 8.0, 2.5, 8.5, 2.0, 6.5, 4.5, 5.0, 1.0, 3.0, 3.0])
Y20 = np.r_[Y12, [4.0, 6.5, 1.0, 7.5, 3.0, 9.0, 2.0, 6.0]]
_rng = np.random.default_rng(11)
X12 = np.column_stack([np.ones(12), np.arange(12.0), _rng.normal(size=12)])
XY12 = X12 @ np.array([1.0, 0.5, -2.0]) + _rng.normal(scale=0.1, size=12)
BASIS = np.column_stack([np.arange(6.0), np.ones(6), np.arange(6.0) ** 1.5])

# Sizes, counts, orders and periods, made from the value the case takes.
SIZE_KINDS = {
    "int": lambda v: v,
    "True": lambda v: True,
    "False": lambda v: False,
    "np.True_": lambda v: np.True_,
    "np.False_": lambda v: np.False_,
    "whole float": float,
    "non-whole float": lambda v: v + 0.5,
    "np.int64": np.int64,
    "np.uint64": np.uint64,
    "np.float64": np.float64,
    "0-d int array": np.array,
    "0-d float array": lambda v: np.array(float(v)),
    "0-d bool array": lambda v: np.array(True),
    "negative": lambda v: -v,
    "zero": lambda v: 0,
    "huge int": lambda v: 10 ** 30,
    "inf": lambda v: math.inf,
    "nan": lambda v: math.nan,
    "None": lambda v: None,
    "str": str,
    "list": lambda v: [v],
    "Fraction": Fraction,
}

# Rates, penalties, tolerances, thresholds and other plain numbers.
REAL_KINDS = {
    "float": lambda r: r,
    "int": lambda r: math.ceil(r),
    "True": lambda r: True,
    "False": lambda r: False,
    "np.True_": lambda r: np.True_,
    "np.float64": np.float64,
    "np.float32": np.float32,
    "np.int64": lambda r: np.int64(math.ceil(r)),
    "0-d array": np.array,
    "1-element array": lambda r: np.array([r]),
    "inf": lambda r: math.inf,
    "-inf": lambda r: -math.inf,
    "nan": lambda r: math.nan,
    "np.inf": lambda r: np.float64(np.inf),
    "negative": lambda r: -r,
    "zero": lambda r: 0.0,
    "huge": lambda r: 1e200,
    "None": lambda r: None,
    "list": lambda r: [r],
    "tuple": lambda r: (r,),
    "complex": complex,
    "str": lambda r: "0.5",
    "Fraction": lambda r: Fraction(r).limit_denominator(1000),
    "Decimal": lambda r: Decimal(str(r)),
}

# Flags tested for truth.
FLAG_KINDS = {
    "True": True, "np.True_": np.True_, "np.False_": np.False_, "0-d array": np.array(1),
    "two-element array": np.array([1, 0]), "None": None, "str": "x", "empty str": "", "empty list": [],
    "nan": math.nan,
}

# Series, made from a float64 array.
SERIES_KINDS = {
    "float64": lambda y: y,
    "list": list,
    "tuple": tuple,
    "list of numpy floats": lambda y: [np.float64(v) for v in y],
    "Series": pd.Series,
    "Series with other labels": lambda y: pd.Series(y, index=np.arange(len(y)) + 100),
    "int64": lambda y: np.round(y).astype(np.int64),
    "bool": lambda y: y > np.median(y),
    "float32": lambda y: y.astype(np.float32),
    "uint8": lambda y: np.abs(np.round(y)).astype(np.uint8),
    "object": lambda y: y.astype(object),
    "complex": lambda y: y.astype(complex),
    "list of ints": lambda y: [int(v) for v in np.round(y)],
    "list of bools": lambda y: [bool(v) for v in y > np.median(y)],
    "list with a huge int": lambda y: [10 ** 30] + list(y[1:]),
    "strided": lambda y: np.repeat(y, 2)[::2],
    "column": lambda y: y.reshape(-1, 1),
    "matrix row": lambda y: matrix(y),
    "with inf": lambda y: np.r_[y[:-1], np.inf],
    "with nan": lambda y: np.r_[y[:-1], np.nan],
    "one value": lambda y: y[:1].copy(),
    "empty": lambda y: y[:0].copy(),
    "0-d": lambda y: np.array(y[0]),
    "scalar": lambda y: y[0],
    "None": lambda y: None,
}

# Design matrices, made from a float64 matrix.
DESIGN_KINDS = {
    "float64": lambda X: X,
    "int64": lambda X: np.round(X * 3).astype(np.int64),
    "bool": lambda X: X > 0.5,
    "int8 overflowing": lambda X: np.round(X * 3).astype(np.int8),
    "float32": lambda X: X.astype(np.float32),
    "complex": lambda X: X.astype(complex),
    "object": lambda X: X.astype(object),
    "list": lambda X: X.tolist(),
    "DataFrame": pd.DataFrame,
    "Fortran order": np.asfortranarray,
    "reversed columns": lambda X: X[:, ::-1],
    "matrix": lambda X: matrix(X),
    "with nan": lambda X: np.where(X > 1.5, np.nan, X),
    "with inf": lambda X: np.where(X > 1.5, np.inf, X),
    "one-dimensional": lambda X: X[:, 1],
    "three-dimensional": lambda X: X.reshape(X.shape[0], X.shape[1], 1),
    "no rows": lambda X: X[:0],
    "no columns": lambda X: X[:, :0],
}


def matrix(a):
    """np.matrix, whose `*` is a matrix product (made without its pending
    deprecation warning)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.asmatrix(a)


def rows_of(value, default):
    """The first rows of `default` that pair with a series of value's length."""
    n = len(value) if np.ndim(value) >= 1 else len(default)
    return default[:n] if n <= len(default) else default


# ---- what the library gives where it differs from the statements ----

def as_numbers(value):
    """Bool and narrow integer arrays are computed as numbers, not as logical
    values or in a type whose products wrap around."""
    return value.astype(np.float64)


def one_block(y):
    return lambda value: np.median(y) * np.ones(len(y))


# (table, case, kind) -> what the library gives instead: an exception type,
# ("as", transform) for the statements on the transformed argument, or
# ("value", fn) for fn(argument).
DELIBERATE = {
    # a negative period gives zeros or fails half-way; it is refused
    ("size", "median.seasonal_period", "negative"): ValueError,
    ("size", "median.seasonal_period on a list", "negative"): ValueError,
    ("size", "median.seasonal_period on no values", "negative"): ValueError,
    # a period longer than the series is one block (a float one fails at the
    # slice, as it does whenever there is a block)
    ("size", "median.seasonal_period", "huge int"): ("value", one_block(Y12)),
    ("size", "median.seasonal_period on a list", "huge int"): ("value", one_block(Y12)),
    ("size", "median.seasonal_period", "inf"): TypeError,
    ("size", "median.seasonal_period on a list", "inf"): TypeError,
    # no changepoint: the column of ones (the library's choice for 0 or less)
    ("size", "get_basis.n_changepoints", "negative"): ("value", lambda v: np.ones((len(Y20), 1))),
    ("size", "get_basis.n_changepoints, gradient strategy", "negative"): ("value", lambda v: np.ones((len(Y20), 1))),
}
# the implementer's case of a period longer than the series: one block
DELIBERATE[("series", "median.y", "one value")] = ("value", lambda y: np.asarray(y, dtype=float))
# ... which for a 1 by n matrix (length 1) is an n-value median that does
# not fit its one position
DELIBERATE[("series", "median.y", "matrix row")] = ValueError
for _case in ["_ols.X", "ols.X", "OLS.fit X", "ridge.X", "wls.X"]:
    for _kind in ["bool", "int8 overflowing"]:
        DELIBERATE[("design", _case, _kind)] = ("as", as_numbers)
DELIBERATE[("design", "lasso_nb.X", "int8 overflowing")] = ("as", as_numbers)


def check(table, case, kind, k, call, value):
    """Compare k's call with the statements' on one argument."""
    deliberate = DELIBERATE.get((table, case, kind))
    if deliberate is None:
        assert_same(lambda v: call(k, v), lambda v: call(STATED, v), value, rtol=1e-9, atol=1e-12)
    elif isinstance(deliberate, type):
        with pytest.raises(deliberate):
            call(k, value)
    elif deliberate[0] == "as":
        assert_same(lambda v: call(k, v), lambda v: call(STATED, deliberate[1](v)), value, rtol=1e-9, atol=1e-12)
    else:
        got, _ = outcome(call, k, value)
        assert got[0] == "value", got
        np.testing.assert_allclose(got[1], deliberate[1](value), rtol=1e-12)


# ---- sizes, counts, orders and periods ----

SIZE_CASES = {
    "median.seasonal_period": (3, lambda k, p: k.median(Y12, p)),
    "median.seasonal_period on a list": (3, lambda k, p: k.median(list(Y12), p)),
    "median.seasonal_period on no values": (3, lambda k, p: k.median(np.array([]), p)),
    "ses_ensemble.order": (2, lambda k, o: k.ses_ensemble(Y12, 0.05, 1, 0, o)),
    "ses_ensemble.order, smoothing": (2, lambda k, o: k.ses_ensemble(Y12, 0.05, 1, 1, o)),
    "get_fourier_series.length": (6, lambda k, v: k.get_fourier_series(v, 12, 2)),
    "get_fourier_series.fourier_order": (2, lambda k, v: k.get_fourier_series(6, 12, v)),
    "fourier.fourier_order": (2, lambda k, v: k.fourier(Y12[:6], 4, v)),
    "get_seasonality_weights.seasonal_period": (3, lambda k, v: k.get_seasonality_weights(Y12[:7], v)),
    "get_seasonality_weights.seasonal_period on no values": (3, lambda k, v: k.get_seasonality_weights([], v)),
    "get_basis.n_changepoints": (2, lambda k, v: k.get_basis(Y20, v)),
    "get_basis.n_changepoints, gradient strategy": (2, lambda k, v: k.get_basis(Y20, v, -1, 1)),
    "get_future_basis.forecast_horizon": (3, lambda k, v: k.get_future_basis(BASIS, v)),
    "lasso_nb.maxiter": (5, lambda k, v: k.lasso_nb(X12, XY12, 0.1, 0.001, v)),
}


@pytest.mark.parametrize("kind", list(SIZE_KINDS))
@pytest.mark.parametrize("case", list(SIZE_CASES))
def test_sizes_counts_orders_and_periods(module, case, kind):
    base, call = SIZE_CASES[case]
    check("size", case, kind, module, call, SIZE_KINDS[kind](base))


# ---- rates, penalties, tolerances, thresholds and other numbers ----

REAL_CASES = {
    "ses.alpha": (0.3, lambda k, a: k.ses(Y12, a)),
    "ses.alpha on one value": (0.3, lambda k, a: k.ses(Y12[:1], a)),
    "ses_ensemble.min_alpha": (0.05, lambda k, a: k.ses_ensemble(Y12, a, 1, 0)),
    "ses_ensemble.min_alpha, smoothing": (0.05, lambda k, a: k.ses_ensemble(Y12, a, 1, 1)),
    "ses_ensemble.max_alpha": (1.0, lambda k, a: k.ses_ensemble(Y12, 0.05, a, 0)),
    "ses_ensemble.max_alpha, smoothing": (1.0, lambda k, a: k.ses_ensemble(Y12, 0.05, a, 1)),
    "lasso_nb.alpha": (0.1, lambda k, a: k.lasso_nb(X12, XY12, a, 0.001, 200)),
    "lasso_nb.alpha without sweeps": (0.1, lambda k, a: k.lasso_nb(X12, XY12, a, 0.001, 0)),
    "lasso_nb.tol": (0.001, lambda k, t: k.lasso_nb(X12, XY12, 0.1, t, 200)),
    "soft_threshold.rho": (2.5, lambda k, r: k.soft_threshold(r, 0.5)),
    "soft_threshold.alpha": (1.0, lambda k, a: k.soft_threshold(3.0, a)),
    "cap_outliers.outlier_cap": (1.0, lambda k, c: k.cap_outliers(Y12, c)),
    "get_basis.decay": (0.5, lambda k, d: k.get_basis(Y20, 2, d)),
    "get_basis.decay, gradient strategy": (0.5, lambda k, d: k.get_basis(Y20, 2, d, 1)),
    "get_fourier_series.seasonal_period": (12.0, lambda k, p: k.get_fourier_series(6, p, 2)),
    "fourier.seasonal_period": (4.0, lambda k, p: k.fourier(Y12[:6], p, 2)),
    "fourier.seasonal_period of no terms": (4.0, lambda k, p: k.fourier(Y12[:6], p, 0)),
    "get_seasonality_weights.seasonal_period": (2.5, lambda k, p: k.get_seasonality_weights(Y12[:7], p)),
    "set_fourier.period": (12.0, lambda k, p: k.set_fourier(p)),
    "fastsin.x": (0.3, lambda k, x: k.fastsin(x)),
    "fastcos.x": (0.3, lambda k, x: k.fastcos(x)),
}


@pytest.mark.parametrize("kind", list(REAL_KINDS))
@pytest.mark.parametrize("case", list(REAL_CASES))
def test_rates_penalties_and_thresholds(module, case, kind):
    base, call = REAL_CASES[case]
    check("real", case, kind, module, call, REAL_KINDS[kind](base))


@pytest.mark.parametrize("kind", list(REAL_KINDS))
def test_fsign_argument(brisel, kind):
    check("real", "fsign.f", kind, brisel, lambda k, f: k.fsign(f), REAL_KINDS[kind](2.5))


FLAG_CASES = {
    "ses_ensemble.smooth": lambda k, s: k.ses_ensemble(Y12, 0.05, 1, s),
    "get_basis.gradient_strategy": lambda k, g: k.get_basis(Y20, 2, -1, g),
    "calc_cov.mult": lambda k, m: k.calc_cov(Y12, m),
}


@pytest.mark.parametrize("kind", list(FLAG_KINDS))
@pytest.mark.parametrize("case", list(FLAG_CASES))
def test_flags(module, case, kind):
    check("flag", case, kind, module, FLAG_CASES[case], FLAG_KINDS[kind])


# ---- series ----

SERIES_CASES = {
    "median.y": (Y12, lambda k, y: k.median(y, 5)),
    "median.y, one level": (Y12, lambda k, y: k.median(y, None)),
    "ses.y": (Y12, lambda k, y: k.ses(y, 0.3)),
    "ses_ensemble.y": (Y12, lambda k, y: k.ses_ensemble(y)),
    "ses_ensemble.y, smoothing": (Y12, lambda k, y: k.ses_ensemble(y, smooth=1)),
    "fourier.y": (Y12, lambda k, y: k.fourier(y, 4, 2)),
    "get_seasonality_weights.y": (Y12, lambda k, y: k.get_seasonality_weights(y, 3)),
    "get_basis.y": (Y20, lambda k, y: k.get_basis(y, 2)),
    "get_basis.y, gradient strategy": (Y20, lambda k, y: k.get_basis(y, 2, -1, 1)),
    "fastsin.x": (Y12, lambda k, x: k.fastsin(x)),
    "fastcos.x": (Y12, lambda k, x: k.fastcos(x)),
    "calc_mse.actual": (Y12, lambda k, a: k.calc_mse(a, F12)),
    "calc_mse.fitted": (F12, lambda k, f: k.calc_mse(Y12, f)),
    "calc_mae.actual": (Y12, lambda k, a: k.calc_mae(a, F12)),
    "calc_mae.fitted": (F12, lambda k, f: k.calc_mae(Y12, f)),
    "calc_mape.actual": (Y12, lambda k, a: k.calc_mape(a, F12)),
    "calc_mape.fitted": (F12, lambda k, f: k.calc_mape(Y12, f)),
    "calc_smape.actual": (Y12, lambda k, a: k.calc_smape(a, F12)),
    "calc_smape.fitted": (F12, lambda k, f: k.calc_smape(Y12, f)),
    "calc_rsq.y": (Y12, lambda k, y: k.calc_rsq(y, F12)),
    "calc_rsq.fitted": (F12, lambda k, f: k.calc_rsq(Y12, f)),
    "calc_cov.y": (Y12, lambda k, y: k.calc_cov(y)),
    "calc_cov.y as mean ratio": (Y12, lambda k, y: k.calc_cov(y, 0)),
    "calc_trend_strength.resids": (F12 - Y12, lambda k, r: k.calc_trend_strength(r, Y12)),
    "calc_trend_strength.deseasonalized": (Y12, lambda k, d: k.calc_trend_strength(F12 - Y12, d)),
    "calc_seas_strength.resids": (F12 - Y12, lambda k, r: k.calc_seas_strength(r, Y12)),
    "calc_seas_strength.detrended": (Y12, lambda k, d: k.calc_seas_strength(F12 - Y12, d)),
    "cap_outliers.series": (Y12, lambda k, s: k.cap_outliers(s, 1)),
    "fast_ols.x": (np.arange(12.0), lambda k, x: k.fast_ols(x, XY12)),
    "fast_ols.y": (XY12, lambda k, y: k.fast_ols(np.arange(len(y) if np.ndim(y) else 12), y)),
    "siegel_repeated_medians.x": (np.arange(10.0), lambda k, x: k.siegel_repeated_medians(x, Y12[:10])),
    "siegel_repeated_medians.y": (Y12, lambda k, y: k.siegel_repeated_medians(np.arange(np.size(y)), y)),
    "lasso_nb.y": (XY12, lambda k, y: k.lasso_nb(rows_of(y, X12), y, 0.1)),
    "_ols.y": (XY12, lambda k, y: k._ols(rows_of(y, X12), y)),
    "ols.y": (XY12, lambda k, y: k.ols(rows_of(y, X12), y)),
    "OLS.fit y": (XY12, lambda k, y: fit_predict(k, rows_of(y, X12), y)),
    "ridge.y": (XY12, lambda k, y: k.ridge(rows_of(y, X12), y, np.eye(3))),
    "wls.y": (XY12, lambda k, y: k.wls(rows_of(y, X12), y, np.ones(len(rows_of(y, X12))))),
    "wls.weights": (np.linspace(1, 2, 12), lambda k, w: k.wls(rows_of(w, X12), XY12[:len(rows_of(w, X12))], w)),
}


@pytest.mark.parametrize("kind", list(SERIES_KINDS))
@pytest.mark.parametrize("case", list(SERIES_CASES))
def test_series(module, case, kind):
    base, call = SERIES_CASES[case]
    check("series", case, kind, module, call, SERIES_KINDS[kind](base))


# ---- design matrices and other arrays ----

DESIGN_CASES = {
    "_ols.X": lambda k, X: k._ols(X, XY12[:len(X)]),
    "ols.X": lambda k, X: k.ols(X, XY12[:len(X)]),
    "OLS.fit X": lambda k, X: fit_predict(k, X, XY12[:len(X)]),
    "OLS.predict X": lambda k, X: predict_with(k, np.array([1.0, 0.5, -2.0]), X),
    "wls.X": lambda k, X: k.wls(X, XY12[:len(X)], np.linspace(1, 2, len(X))),
    "ridge.X": lambda k, X: k.ridge(X, XY12[:len(X)], np.eye(np.shape(X)[1] if np.ndim(X) > 1 else 1)),
    "lasso_nb.X": lambda k, X: k.lasso_nb(X, XY12[:len(X)], 0.1),
    "get_future_basis.basis_functions": lambda k, B: k.get_future_basis(B, 3),
}


@pytest.mark.parametrize("kind", list(DESIGN_KINDS))
@pytest.mark.parametrize("case", list(DESIGN_CASES))
def test_designs(module, case, kind):
    base = BASIS if case.startswith("get_future_basis") else X12
    check("design", case, kind, module, DESIGN_CASES[case], DESIGN_KINDS[kind](base))


LAMBDAS = {
    "k by k": np.diag([0.5, 1.0, 2.0]),
    "k by k list": np.diag([0.5, 1.0, 2.0]).tolist(),
    "k by k bool": np.eye(3) > 0,
    "k by k int": np.eye(3, dtype=int),
    "k by k float32": np.eye(3, dtype=np.float32),
    "k by k matrix": matrix(np.eye(3)),
    "k by k DataFrame": pd.DataFrame(np.eye(3)),
    "k by k nan": np.full((3, 3), np.nan),
    "length k": np.array([0.5, 1.0, 2.0]),
    "length k list": [0.5, 1.0, 2.0],
    "length k tuple": (0.5, 1.0, 2.0),
    "length k inf": np.full(3, np.inf),
    "wrong size": np.eye(2),
    "scalar": 0.5,
    "0-d": np.array(0.5),
    "None": None,
}


@pytest.mark.parametrize("kind", list(LAMBDAS))
def test_ridge_lam(module, kind):
    check("lam", "ridge.lam", kind, module, lambda k, lam: k.ridge(X12, XY12, lam), LAMBDAS[kind])


# ---- the examples that were refused ----

def test_lasso_takes_a_list_y(module):
    np.testing.assert_allclose(module.lasso_nb(X12, list(XY12), 0.1), module.lasso_nb(X12, XY12, 0.1), rtol=1e-12)
    with pytest.raises(AttributeError):  # a tuple has no copy()
        module.lasso_nb(X12, tuple(XY12), 0.1)


@pytest.mark.parametrize("period", [np.True_, np.array(True), np.array(1)], ids=["np.True_", "0-d bool", "0-d int"])
def test_median_period_of_one_in_other_forms(module, period):
    np.testing.assert_array_equal(module.median(Y12, period), Y12)


@pytest.mark.parametrize("period", [3.0, np.float64(3.0), math.inf, Fraction(3), Decimal(3)])
def test_median_of_no_values_with_a_period_that_is_not_an_int(module, period):
    out = module.median(np.array([]), period)
    assert out.shape == (0,) and out.dtype == np.float64


def test_repeated_medians_in_math_use_the_element_wise_slope(module):
    # values that wrap around or have no subtraction in their own type are
    # taken as numbers by the element-wise slope, in every module alike
    x = np.arange(10)
    brisel = importlib.import_module("korvel.brisel_engine")
    for y in [np.array([3, 250, 7, 1, 9, 200, 4, 4, 8, 0], dtype=np.uint8), np.arange(10) % 3 == 0,
              np.arange(10.0) + 1j * np.arange(10.0)[::-1]]:
        np.testing.assert_allclose(module.siegel_repeated_medians(x, y), brisel.siegel_repeated_medians(x, y))


def test_fast_ols_takes_narrow_integers_as_numbers(module):
    # x ** 2 and x * y of int8 elements would wrap around in their own type
    x = np.arange(0, 120, 10, dtype=np.int8)
    np.testing.assert_allclose(module.fast_ols(x, XY12), fast_ols(x.astype(float), XY12), rtol=1e-12)


@pytest.mark.parametrize("args, expected", [
    ((0, 0.0, 2, 1.0), 0.5),
    ((1, 5, 1, 9), 0.0),
    ((False, 0, True, 2), 2.0),
    ((np.int64(0), np.float32(0.5), np.uint8(2), np.float64(1.5)), 0.5),
    ((np.array(0.0), 0.0, np.array(4.0), 2.0), 0.5),
    ((0, 0j, 2, 1 + 1j), 0.5 + 0.5j),
    ((1j, 0, 1j, 3), 0j),
    ((0.0, 0.0, [1.0, 2.0, 0.0], (1.0, 1.0, 1.0)), np.array([1.0, 0.5, 0.0])),
], ids=["floats", "equal x", "bools", "numpy scalars", "0-d arrays", "complex", "complex equal x", "sequences"])
def test_calc_slope_argument_kinds(brisel, args, expected):
    got = brisel.calc_slope(*args)
    np.testing.assert_array_equal(got, expected)
    assert np.asarray(got).dtype == np.asarray(expected).dtype


@pytest.mark.parametrize("args", [("a", 0, 1, 2), (0, 0, None, 2)], ids=["str", "None"])
def test_calc_slope_refuses_what_cannot_be_subtracted(brisel, args):
    with pytest.raises(TypeError):
        brisel.calc_slope(*args)
