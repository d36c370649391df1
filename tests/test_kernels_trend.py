"""Robust and sparse trend kernels and their scalar rules."""
import math
import os

import numpy as np
import pytest

import korvel.Math as kmath


@pytest.fixture(params=["module", "math"])
def trend(request, module):
    """The trend fits as each module binds them, and korvel.Math's own."""
    return kmath if request.param == "math" else module


def reference_siegel(x, y):
    n = x.size
    slopes, ints = np.empty(n), np.empty(n)
    for i in range(n):
        sub = [(y[j] - y[i]) / (x[j] - x[i]) if x[j] != x[i] else 0.0 for j in range(n) if j != i]
        slopes[i] = np.median(sub)
        ints[i] = y[i] - slopes[i] * x[i]
    return x * np.median(slopes) + np.median(ints)


def reference_lasso(X, y, alpha, tol=0.001, maxiter=10000):
    n, p = X.shape
    beta, R = np.zeros(p), y.copy()
    norm = (X ** 2).sum(axis=0)
    prev = 10e10
    for _ in range(maxiter):
        for ii in range(p):
            if beta[ii] != 0.0:
                R += X[:, ii] * beta[ii]
            tmp = np.dot(X[:, ii], R)
            sign = 0 if tmp == 0 else (1.0 if tmp > 0 else -1.0)
            beta[ii] = sign * max(abs(tmp) - alpha, 0) / (.00001 + norm[ii])
            if beta[ii] != 0.0:
                R -= X[:, ii] * beta[ii]
        cost = (np.sum((y - X @ beta) ** 2) + alpha * np.sum(np.abs(beta))) / n
        if prev - cost < tol:
            break
        prev = cost
    return beta


@pytest.mark.parametrize("value,expected", [(0, 0), (-0.0, 0), (3, 1.0), (-2.5, -1.0), (math.nan, -1.0)])
def test_fsign(brisel, value, expected):
    got = brisel.fsign(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("rho,alpha,expected", [(3, 1, 2), (-3, 1, -2), (1, 1, 0), (-1, 1, 0), (0.5, 1, 0),
                                                (math.nan, 1, 0)])
def test_soft_threshold(module, rho, alpha, expected):
    got = module.soft_threshold(rho, alpha)
    assert got == expected and type(got) is type(expected)


def test_calc_slope_is_elementwise(brisel):
    assert brisel.calc_slope(1, 5, 1, 9) == 0
    assert brisel.calc_slope(0, 0, 2, 1) == 0.5
    np.testing.assert_array_equal(brisel.calc_slope(0, 0, np.array([1.0, 2.0, 0.0]), np.array([1, 1, 7])),
                                  [1.0, 0.5, 0.0])
    assert np.isnan(brisel.calc_slope(np.nan, 0, 1, 1))
    assert isinstance(brisel.calc_slope, np.ufunc)


def test_siegel_worked_example(trend):
    got = trend.siegel_repeated_medians(x=np.arange(5), y=np.array([0, 2, 100, 6, 8.0]))
    np.testing.assert_allclose(got, [0, 2, 4, 6, 8])


@pytest.mark.parametrize("n", [2, 3, 10, 51])
def test_siegel_against_reference(trend, n):
    rng = np.random.default_rng(n)
    x = np.arange(n)
    y = rng.normal(size=n).cumsum()
    np.testing.assert_allclose(trend.siegel_repeated_medians(x=x, y=y), reference_siegel(x, y), rtol=1e-12)
    line = 2.5 * x - 1
    np.testing.assert_allclose(trend.siegel_repeated_medians(x, line), line, rtol=1e-12, atol=1e-12)


def matrix_siegel(y):
    """The same line from the whole slope matrix: numpy's exact medians row by row."""
    n = y.size
    x = np.arange(n, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        s = (y[None, :] - y[:, None]) / (x[None, :] - x[:, None])
    s = s[~np.eye(n, dtype=bool)].reshape(n, n - 1)
    slopes = np.median(s, axis=1)
    return x * np.median(slopes) + np.median(y - slopes * x)


def awkward_series(kind, n):
    rng = np.random.default_rng(n)
    t = np.arange(n)
    return {
        "noise": rng.normal(size=n),
        "trend and outliers": 0.01 * t + rng.normal(size=n) + 50.0 * (rng.random(n) < 0.05),
        "few values": rng.integers(0, 5, n).astype(float),  # slopes tie everywhere
        "alternating": np.where(t % 2 == 0, 1.0, -1.0),
        "squares mod 17": (t * t % 17).astype(float),
        "wide magnitudes": rng.normal(size=n) * np.where(rng.random(n) < 0.5, 1e100, 1e-100),
        "powers of two": np.ldexp(1.0, rng.integers(0, 60, n)) * np.where(rng.random(n) < 0.3, -1, 1),
        "huge": rng.normal(size=n) * 1e299,
    }[kind]


KINDS = ["noise", "trend and outliers", "few values", "alternating", "squares mod 17", "wide magnitudes",
         "powers of two", "huge"]


# sizes on both sides of where the selection changes strategy
@pytest.mark.parametrize("n", [2, 3, 17, 97, 98, 99, 201, 202, 1002, 2003])
@pytest.mark.parametrize("kind", KINDS)
def test_siegel_on_positions_is_exact(brisel, kind, n):
    y = awkward_series(kind, n)
    np.testing.assert_array_equal(brisel.siegel_repeated_medians(np.arange(n), y), matrix_siegel(y))


def test_siegel_portable_scans_are_exact():
    # the vector scans are chosen at run time; the portable ones must give the same line
    import subprocess
    import sys
    env = dict(os.environ, KORVEL_SIMD="none")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          f"{__file__}::test_siegel_on_positions_is_exact"], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout[-3000:]


def test_siegel_edges(trend):
    with pytest.warns(RuntimeWarning):
        assert np.isnan(trend.siegel_repeated_medians(np.arange(1), np.array([3.0]))).all()
    with pytest.raises(ValueError):
        trend.siegel_repeated_medians(np.arange(0), np.array([]))
    with pytest.raises(IndexError):
        trend.siegel_repeated_medians(np.arange(5), np.arange(3.0))
    # an integer y is worked in floats: no slope or intercept is truncated
    got = trend.siegel_repeated_medians(np.arange(4), np.array([0, 1, 3, 4]))
    assert got.dtype.kind == "f"
    # slopes 4/3, 3/2, 3/2, 4/3; intercepts 0, -1/2, 0, 0
    np.testing.assert_allclose(got, np.arange(4) * 17 / 12)


def test_siegel_uses_rebound_calc_slope(brisel, monkeypatch):
    calls = []

    def slope(x1, y1, x2, y2):
        calls.append(1)
        return 1.0

    monkeypatch.setattr(brisel, "calc_slope", slope)
    got = brisel.siegel_repeated_medians(np.arange(4), np.zeros(4))
    assert len(calls) == 12
    np.testing.assert_allclose(got, np.arange(4) - 1.5)


def test_lasso_worked_example(trend):
    beta = trend.lasso_nb(np.eye(2), np.array([3, -0.5]), alpha=1)
    assert beta[0] == 2 / 1.00001 and beta[1] == 0 and math.copysign(1, beta[1]) == -1


@pytest.mark.parametrize("alpha", [0.0, 0.1, 1.0, 50.0])
def test_lasso_against_reference(trend, alpha):
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.normal(size=(30, 4)), np.ones(30)])
    y = X @ np.array([1.0, 0.0, -2.0, 0.5, 3.0]) + rng.normal(scale=0.1, size=30)
    np.testing.assert_allclose(trend.lasso_nb(X, y, alpha=alpha), reference_lasso(X, y, alpha), rtol=1e-9, atol=1e-12)


def test_lasso_edges(trend):
    X = np.column_stack([np.arange(5.0), np.zeros(5)])
    y = np.arange(5.0)
    assert list(trend.lasso_nb(X, y, 0.1, maxiter=0)) == [0, 0]
    assert trend.lasso_nb(X, y, 0.1)[1] == 0  # a zero column keeps a zero coefficient
    assert list(trend.lasso_nb(X, y, 1e9)) == [0, 0]
    assert np.isnan(trend.lasso_nb(X, np.array([0, 1, np.nan, 3, 4]), 0.1, maxiter=5)).all()
    with pytest.raises(ValueError):
        trend.lasso_nb(np.arange(3.0), y, 0.1)
    with pytest.raises(TypeError):
        trend.lasso_nb(X, y, 0.1, maxiter=2.0)
    with pytest.raises(Exception):  # numpy refuses to cast the float update into an integer residual
        trend.lasso_nb(X, np.arange(5), 0.1)
    # range() takes any int: a count past 64 bits ends by convergence like any other
    for huge in (2**63, 2**64 + 5):
        assert list(trend.lasso_nb(X, y, 0.1, maxiter=huge)) == list(trend.lasso_nb(X, y, 0.1))


def test_lasso_uses_rebound_fsign(brisel, monkeypatch):
    monkeypatch.setattr(brisel, "fsign", lambda f: 0)
    assert list(brisel.lasso_nb(np.eye(2), np.array([3.0, 1.0]), 0.1)) == [0, 0]


# ---- nothing reachable from Python crashes ----

ODD = {
    "empty": np.array([]),
    "one": np.array([1.0]),
    "nan": np.array([np.nan, 1.0, 2.0]),
    "int": np.arange(4),
    "object": np.array([1, "a", None], dtype=object),
    "list": [1.0, 2.0, 3.0],
    "matrix": np.ones((3, 2)),
    "none": None,
    "scalar": 2.5,
    "mismatch": np.arange(7.0),
}

KERNELS = [
    ("_ols", 2), ("ols", 2), ("wls", 3), ("ridge", 3), ("fast_ols", 2), ("soft_threshold", 2),
    ("siegel_repeated_medians", 2), ("lasso_nb", 3),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name,nargs", KERNELS)
@pytest.mark.parametrize("first", list(ODD))
@pytest.mark.parametrize("second", ["one", "nan", "int", "list", "matrix", "mismatch", "none"])
def test_bad_input_never_crashes(module, name, nargs, first, second):
    args = [ODD[first], ODD[second], ODD["one"]][:nargs]
    try:
        getattr(module, name)(*args)
    except Exception:
        pass


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("args", [(np.ones((3, 2)), np.ones(3), 0.1), (np.ones((0, 2)), np.ones(0), 0.1),
                                  (np.ones((3, 0)), np.ones(3), 0.1), (np.ones((3, 2)), np.ones(2), 0.1)])
def test_lasso_shapes_never_crash(module, args):
    try:
        module.lasso_nb(*args, maxiter=3)
    except Exception:
        pass
