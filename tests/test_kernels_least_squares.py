"""Least squares kernels and the OLS estimator."""
import numpy as np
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
