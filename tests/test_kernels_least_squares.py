"""Least squares kernels and the OLS estimator."""
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

rng = np.random.default_rng(7)


def design(n=12, k=3):
    X = np.column_stack([np.ones(n), np.arange(n, dtype=float), rng.normal(size=(n, k - 2))])
    y = X @ np.arange(1.0, k + 1) + rng.normal(scale=0.1, size=n)
    return X, y


def np_coefs(X, y):
    return np.linalg.pinv(X.T.dot(X)).dot(X.T.dot(y))


def test_ols_on_exact_line(module):
    X = np.column_stack([np.ones(6), np.arange(6.0)])
    y = 3 - 2 * np.arange(6.0)
    np.testing.assert_allclose(module.ols(X, y), y, atol=1e-12)
    np.testing.assert_allclose(module._ols(X, y), [3, -2], atol=1e-12)


def test_duplicate_column_gives_minimum_norm_answer(module):
    x = np.arange(8.0)
    X2 = np.column_stack([np.ones(8), x, x])
    y = 1 + 4 * x
    coefs = module._ols(X2, y)
    assert coefs[1] == pytest.approx(coefs[2])
    np.testing.assert_allclose(module.ols(X2, y), module.ols(X2[:, :2], y), atol=1e-9)


@pytest.mark.parametrize("n,k", [(12, 3), (40, 5), (5, 5), (3, 4)])
def test_against_numpy(module, n, k):
    X, y = design(n, k)
    coefs = np_coefs(X, y)
    np.testing.assert_allclose(module._ols(X, y), coefs, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(module.ols(X, y), np.sum(coefs * X, axis=1), rtol=1e-8, atol=1e-10)
    w = rng.uniform(0.5, 3, size=n)
    wxt = X.T @ np.diag(w)
    expect = np.sum(np.linalg.pinv(wxt.dot(X)).dot(wxt.dot(y)) * X, axis=1)
    np.testing.assert_allclose(module.wls(X, y, w), expect, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(module.wls(X, y, list(w)), expect, rtol=1e-8, atol=1e-10)


def test_wls_weights_scale_free(module):
    X, y = design()
    np.testing.assert_allclose(module.wls(X, y, np.ones(12)), module.ols(X, y), rtol=1e-9)
    w = rng.uniform(1, 2, size=12)
    np.testing.assert_allclose(module.wls(X, y, w), module.wls(X, y, 7 * w), rtol=1e-9)


def test_ridge_lam_forms(module):
    X, y = design()
    np.testing.assert_allclose(module.ridge(X, y, np.zeros((3, 3))), module.ols(X, y), rtol=1e-9)
    lam = np.array([0.5, 1.0, 2.0])
    gram = X.T.dot(X) + np.eye(3) @ lam  # the vector broadcasts over the rows
    expect = np.sum(np.linalg.pinv(gram).dot(X.T.dot(y)) * X, axis=1)
    np.testing.assert_allclose(module.ridge(X, y, lam), expect, rtol=1e-9)
    with pytest.raises(ValueError):
        module.ridge(X, y, 0.5)


def test_ols_class(module):
    X, y = design()
    model = module.OLS()
    with pytest.raises(AttributeError):
        model.predict(X)
    assert model.fit(X, y) is None
    np.testing.assert_allclose(model.predict(X), module.ols(X, y), rtol=1e-12)
    assert model.predict(X[:4]).shape == (4,)
    with pytest.raises(TypeError):
        module.OLS(alpha=1)


def test_ols_fit_calls_ols_kernel_by_name(brisel, monkeypatch):
    seen = []
    monkeypatch.setattr(brisel, "_ols", lambda X, y: seen.append(1) or np.ones(X.shape[1]))
    model = brisel.OLS()
    model.fit(np.ones((3, 2)), np.ones(3))
    assert seen == [1] and list(model.coefs) == [1, 1]


def test_fast_ols(module):
    y = rng.normal(size=20)
    x = np.arange(20)
    slope, intercept = np.polyfit(x, y, 1)
    np.testing.assert_allclose(module.fast_ols(x=x, y=y), slope * x + intercept, rtol=1e-9)
    np.testing.assert_allclose(module.fast_ols(np.arange(3), np.array([1.0, 2.0, 3.0, 100.0])), [1, 2, 3])
    with pytest.raises(ZeroDivisionError):
        module.fast_ols(np.arange(0), y)
    with pytest.warns(RuntimeWarning):
        assert np.isnan(module.fast_ols(np.arange(1), np.array([5.0]))).all()
    with pytest.raises(AttributeError):
        module.fast_ols([0, 1, 2], y)
    with pytest.raises(IndexError):
        module.fast_ols(np.arange(5), np.ones(3))


def test_nan_design_raises_linalg_error(module):
    X, y = design()
    X[2, 1] = np.nan
    with pytest.raises(np.linalg.LinAlgError):
        module.ols(X, y)


# A Gram matrix whose first entry overflows to inf: LAPACK's SVD never returns on it.
INF_GRAM_X = [[-8.920586345353713e-43, 8.800739798547845e-44, 6.385400269989893e-43],
              [2.1442651981708348e-42, -1.0574857039929531e-42, 1.1702461902143256e-43],
              [1e+308, -5.254985817381744e-44, -1.4126795804319195e-42],
              [-5.13908298797507e-43, -1.3354107889649465e-42, -6.5543873067570434e-43]]

INF_GRAM_SCRIPT = """
import importlib, sys, warnings
import numpy as np
warnings.simplefilter("ignore", RuntimeWarning)  # numpy's overflow in the Gram product
m = importlib.import_module(sys.argv[1])
X = np.array(%r)
calls = {
    "ols": lambda y: m.ols(X, y),
    "_ols": lambda y: m._ols(X, y),
    "wls": lambda y: m.wls(X, y, np.ones(4)),
    "ridge": lambda y: m.ridge(X, y, np.zeros((3, 3))),
    "OLS.fit": lambda y: m.OLS().fit(X, y),
}
for name, call in calls.items():
    # a 1-D float64 y takes the native path, a 2-D one numpy's
    for path, y in (("native", np.ones(4)), ("numpy", np.ones((2, 2)))):
        try:
            call(y)
            print(name, path, "returned")
        except np.linalg.LinAlgError as e:
            print(name, path, e)

def inf_basis(length, seasonal_period, fourier_order):
    basis = np.ones((length, 2))
    basis[3, 1] = np.inf
    return basis

def with_inf_basis():
    # the namespace the model finds its kernels in
    importlib.import_module(m.Forecaster.__module__).get_fourier_series = inf_basis
    m.Forecaster().fit(np.array([1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 5.0, 8.0]), seasonal_period=4)

fits = {
    "Forecaster.fit X": lambda: m.Forecaster().fit(np.array([1.0, 3.0, 2.0, 5.0]), X=X),
    "Forecaster.fit basis": with_inf_basis,
}
for name, call in fits.items():
    try:
        call()
        print(name, "returned")
    except np.linalg.LinAlgError as e:
        print(name, e)
""" % (INF_GRAM_X,)


def test_infinite_gram_raises_instead_of_hanging(module):
    out = subprocess.run([sys.executable, "-c", INF_GRAM_SCRIPT, module.__name__],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert len(lines) == 12
    assert all(line.endswith(" SVD did not converge") for line in lines), lines


def with_inf(dtype):
    X, _ = design()
    X[4, 1] = np.inf
    return X.astype(dtype)


# numpy's own RuntimeWarnings for inf * 0 in the products before the
# pseudo-inverse belong to its path
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("X, y", [
    (with_inf(float), np.ones(12)),           # native path
    (with_inf(float), np.ones((12, 2))),      # numpy's path: y has two columns
    (with_inf(np.float32), np.ones(12)),      # numpy's path: single precision
    (with_inf(complex), np.ones(12)),
    (pd.DataFrame(with_inf(float)), np.ones(12)),  # the Gram matrix is a DataFrame
], ids=["native", "2-D y", "float32", "complex", "DataFrame"])
def test_infinite_entry_raises_linalg_error(module, X, y):
    for call in (lambda: module._ols(X, y), lambda: module.wls(X, y, np.ones(12)),
                 lambda: module.ridge(X, y, np.zeros((3, 3)))):
        with pytest.raises(np.linalg.LinAlgError, match="^SVD did not converge$"):
            call()


@pytest.mark.parametrize("X, pinv_arg", [
    (with_inf(np.float16), np.ones((3, 3), np.float16)),  # a dtype numpy's SVD refuses
    (np.array([1.0, np.inf]), np.float64(np.inf)),         # a 1-D X: the Gram matrix is a scalar
], ids=["float16", "1-D X"])
def test_inputs_numpy_refuses_keep_its_error(module, X, pinv_arg):
    with pytest.raises(Exception) as expected:
        np.linalg.pinv(pinv_arg)
    with pytest.raises(type(expected.value), match=re.escape(str(expected.value))):
        module._ols(X, np.ones(len(X)))
