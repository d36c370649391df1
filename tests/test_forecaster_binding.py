"""Forecaster.fit's kernels found by name at each call, the estimator
protocol, the robust decision's guard, and failures part way."""
import importlib

import numpy as np
import pytest

import korvel.Math


def walk(n=100, seed=1):
    return np.random.default_rng(seed).normal(0, 1, n).cumsum()


def monthly(n=144, seed=0):
    r = np.random.default_rng(seed)
    t = np.arange(n)
    return 100 + 0.4 * t + 12 * np.sin(2 * np.pi * t / 12) + r.normal(0, 2, n)


class Spy:
    def __init__(self, real):
        self.real, self.calls = real, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.real(*args, **kwargs)


# ---- which siegel_repeated_medians and lasso_nb a module's models call ----

def test_series_toolbox_fit_calls_its_namespace(monkeypatch):
    st = importlib.import_module("korvel.series_toolbox")
    y = walk()
    plain = st.Forecaster(robust=True).fit(y)
    siegel = Spy(st.siegel_repeated_medians)
    monkeypatch.setattr(st, "siegel_repeated_medians", siegel)
    f = st.Forecaster(robust=True)
    np.testing.assert_array_equal(f.fit(y), plain)
    assert len(siegel.calls) == 3
    args, kwargs = siegel.calls[0]
    assert args == () and set(kwargs) == {"x", "y"}
    np.testing.assert_array_equal(kwargs["x"], np.arange(100))
    lasso = Spy(st.lasso_nb)
    monkeypatch.setattr(st, "lasso_nb", lasso)
    st.Forecaster(robust=False).fit(y)
    assert len(lasso.calls) == 2 and lasso.calls[0][1] == {"alpha": 0.1}


def test_series_toolbox_uses_korvel_math_natively():
    st = importlib.import_module("korvel.series_toolbox")
    be = importlib.import_module("korvel.brisel_engine")
    assert st.siegel_repeated_medians is korvel.Math.siegel_repeated_medians
    for robust in (True, False):
        y = walk(seed=7)
        np.testing.assert_array_equal(st.Forecaster(robust=robust).fit(y), be.Forecaster(robust=robust).fit(y))


def test_korvel_engine_models_never_call_its_namespace(monkeypatch):
    ke = importlib.import_module("korvel.korvel_engine")
    siegel, lasso = Spy(ke.siegel_repeated_medians), Spy(ke.lasso_nb)
    monkeypatch.setattr(ke, "siegel_repeated_medians", siegel)
    monkeypatch.setattr(ke, "lasso_nb", lasso)
    for robust in (True, False):
        ke.Forecaster(robust=robust).fit(walk())
    assert siegel.calls == [] and lasso.calls == []


def test_rebinding_is_honoured_with_the_same_numbers(brisel, monkeypatch):
    y = monthly()
    plain = brisel.Forecaster().fit(y, seasonal_period=12)
    spies = {}
    for name in ("calc_mse", "ols", "median", "get_fourier_series", "set_fourier", "fast_ols", "get_basis",
                 "ses_ensemble", "calc_rsq", "calc_cov"):
        spies[name] = Spy(getattr(brisel, name))
        monkeypatch.setattr(brisel, name, spies[name])
    np.testing.assert_array_equal(brisel.Forecaster(robust=False).fit(y, seasonal_period=12),
                                  brisel.Forecaster(robust=False).fit(y, seasonal_period=12))
    f = brisel.Forecaster()
    np.testing.assert_allclose(f.fit(y, seasonal_period=12), plain, rtol=1e-12)
    assert all(spy.calls for name, spy in spies.items() if name not in ("get_basis", "fast_ols"))


def test_rebound_kernel_changes_the_fit(brisel, monkeypatch):
    monkeypatch.setattr(brisel, "median", lambda y, p: np.full(len(y), 3.0))
    f = brisel.Forecaster()
    f.fit(walk(), max_rounds=0)
    np.testing.assert_allclose(f.median_component, 3.0)


def test_rebinding_during_a_fit_takes_effect_at_the_next_call(brisel, monkeypatch):
    real = brisel.calc_mse
    later = Spy(real)

    def first(actual, fitted):
        monkeypatch.setattr(brisel, "calc_mse", later)
        return real(actual, fitted)

    monkeypatch.setattr(brisel, "calc_mse", first)
    brisel.Forecaster().fit(walk())
    assert later.calls


def test_calc_slope_of_brisel_siegel_is_honoured(brisel, monkeypatch):
    slope = Spy(brisel.calc_slope)
    monkeypatch.setattr(brisel, "calc_slope", slope)
    y = walk(30)
    brisel.Forecaster(robust=True).fit(y)
    assert len(slope.calls) == 3 * 30 * 29


def test_missing_kernel_is_a_name_error(brisel, monkeypatch):
    monkeypatch.delattr(brisel, "ses_ensemble")
    f = brisel.Forecaster()
    with pytest.raises(NameError, match="ses_ensemble"):
        f.fit(walk())
    assert f.robust is not None and not hasattr(f, "fitted")


# ---- exogenous estimators ----

class Shrunk:
    made = []

    def __init__(self, scale=1.0, offset=0.0):
        self.scale, self.offset = scale, offset
        Shrunk.made.append((scale, offset))

    def fit(self, X, y):
        self.coefs = np.linalg.lstsq(X, y, rcond=None)[0] * self.scale
        return "ignored"

    def predict(self, X):
        return X @ self.coefs + self.offset


def test_estimator_protocol(brisel):
    Shrunk.made.clear()
    n = 80
    X = np.column_stack([np.sin(np.arange(n) / 4), np.ones(n)])
    y = walk(n) + 3 * X[:, 0]
    params = {"scale": 0.5}
    f = brisel.Forecaster()
    f.fit(y, X=X, exogenous_estimator=Shrunk, exogenous_params=params, exogenous_lr=0.8, max_rounds=5)
    assert params == {"scale": 0.5}
    assert Shrunk.made == [(0.5, 0.0)] * 4
    assert len(f.exo_model) == 4 and all(type(m) is Shrunk for m in f.exo_model)
    total = sum(m.predict(X) for m in f.exo_model) * 0.8
    np.testing.assert_allclose(f.exogenous_component, total, rtol=1e-12)
    assert f.exogenous_lr == 0.8


def test_default_estimator_matches_a_python_ols(brisel):
    n = 90
    X = np.column_stack([np.cos(np.arange(n) / 3), np.arange(n) % 4])
    y = walk(n) + X @ [2.0, 1.0]

    class PyOLS:
        def fit(self, X, y):
            self.coefs = np.linalg.pinv(X.T.dot(X)).dot(X.T.dot(y))

        def predict(self, X):
            return np.sum(self.coefs * X, axis=1)

    a = brisel.Forecaster().fit(y, X=X, max_rounds=8)
    b = brisel.Forecaster().fit(y, X=X, max_rounds=8, exogenous_estimator=PyOLS)
    np.testing.assert_allclose(a, b, rtol=1e-10)


@pytest.mark.parametrize("kw,error", [
    ({"exogenous_params": {"alpha": 1}}, TypeError),  # OLS takes no arguments
    ({"exogenous_params": None}, TypeError),
    ({"exogenous_estimator": Shrunk, "exogenous_params": {"bad": 1}}, TypeError),
    ({"X": np.ones((10, 2))}, ValueError),  # wrong row count
    ({"X": np.full((60, 1), np.nan)}, np.linalg.LinAlgError),
])
def test_estimator_failures_leave_round_zero(brisel, kw, error):
    kw = {"X": np.ones((60, 2)) * np.arange(60)[:, None] % 7, **kw}
    f = brisel.Forecaster()
    with pytest.raises(error):
        f.fit(walk(60), **kw)
    assert f.og_y is not None and f.exo_model == [] and f.robust in (True, False)
    assert len(f.round_cost) == 1 and not hasattr(f, "fitted") and not hasattr(f, "multiplicative")


def test_failing_estimator_fit(brisel):
    class Broken:
        def fit(self, X, y):
            raise RuntimeError("estimator broke")

    f = brisel.Forecaster()
    with pytest.raises(RuntimeError, match="estimator broke"):
        f.fit(walk(60), X=np.ones((60, 1)), exogenous_estimator=Broken)
    assert f.exo_model == []


def test_params_unused_without_regressors(brisel):
    brisel.Forecaster().fit(walk(), exogenous_params=None, exogenous_estimator=None, exogenous_lr="x")


# ---- the robust decision ----

@pytest.mark.parametrize("failure", [ValueError, ZeroDivisionError, RuntimeWarning])
def test_robust_decision_failure_chooses_robust(brisel, monkeypatch, failure):
    def broken(y, mult=1):
        raise failure("no")

    monkeypatch.setattr(brisel, "calc_cov", broken)
    f = brisel.Forecaster()
    f.fit(walk())
    assert f.robust is True


def test_uncomparable_threshold_chooses_robust(brisel):
    f = brisel.Forecaster()
    f.fit(walk(), cov_threshold="high")
    assert f.robust is True


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate_from_the_robust_decision(brisel, monkeypatch, interrupt):
    def stop(y, mult=1):
        raise interrupt()

    monkeypatch.setattr(brisel, "calc_cov", stop)
    f = brisel.Forecaster()
    with pytest.raises(interrupt):
        f.fit(walk())
    assert f.robust is None and not hasattr(f, "fitted")
    assert f.og_y is not None  # written before round 0


def test_calc_cov_gets_the_mode_flag(brisel, monkeypatch):
    seen = Spy(brisel.calc_cov)
    monkeypatch.setattr(brisel, "calc_cov", seen)
    brisel.Forecaster().fit(monthly(), seasonal_period=12)
    brisel.Forecaster().fit(monthly(), multiplicative=0)
    assert [a[1] for a, _ in seen.calls] == [True, 0]


# ---- bad input ----

BASE = ["penalty", "trend", "seasonality", "robust", "const", "aic", "upper", "lower", "exogenous_models",
        "verbose", "predicted"]


@pytest.mark.parametrize("y,error", [
    (np.array([]), IndexError),
    ([], IndexError),
    (np.array([1.0, np.nan, 2.0, 3.0, 5.0]), ValueError),
    (np.array([1.0, 2.0, np.inf, 3.0, 5.0]), ValueError),
    (np.ones((5, 2)), ValueError),
    (3.0, TypeError),
    (np.array(["a", "b", "c", "d"]), TypeError),
    (np.array([1 + 1j, 2, 3, 4]), TypeError),
])
def test_bad_series_write_nothing(module, y, error):
    f = module.Forecaster()
    with pytest.raises(error):
        f.fit(y)
    assert list(vars(f)) == BASE and f.trend is None


def test_empty_period_list(brisel):
    f = brisel.Forecaster()
    with pytest.raises(ValueError):
        f.fit(monthly(), seasonal_period=[])
    assert f.og_y is not None and f.trend is not None and f.seasonality is None
    assert f.median_component.any() and f.round_cost == []
    g = brisel.Forecaster()
    with pytest.raises(ValueError):
        g.fit(monthly(), seasonal_period=[], moving_medians=True)
    assert g.trend is None and not g.median_component.any() and g.trend_penalty is True


@pytest.mark.parametrize("kw,error", [
    ({"seasonal_period": 7.5}, TypeError),
    ({"seasonal_period": [7, 12.0]}, TypeError),
    ({"seasonal_period": 0}, ValueError),
    ({"seasonal_period": [12, -3]}, ValueError),
    ({"seasonal_period": -3}, ValueError),
    ({"seasonal_period": 0, "moving_medians": True}, ValueError),
    ({"seasonal_period": 12, "fourier_order": [2]}, TypeError),  # [2] + 1
    ({"max_rounds": 2.5}, TypeError),
    ({"ma": []}, StopIteration),
    ({"ma": [1.5]}, TypeError),
    ({"multiplicative": True, "y": -monthly()}, ValueError),
    ({"seasonal_lr": "fast", "seasonal_period": 12}, TypeError),
])
def test_bad_parameters_raise(brisel, kw, error):
    y = kw.pop("y", monthly())
    f = brisel.Forecaster()
    with pytest.raises(error):
        f.fit(y, **kw)
    assert not hasattr(f, "fitted")


def test_float_period_fails_at_the_seasonal_set_up(brisel):
    f = brisel.Forecaster()
    with pytest.raises(TypeError):
        f.fit(monthly(), seasonal_period=12.0)
    assert f.trend is not None and f.seasonality is None


@pytest.mark.parametrize("h", [-2, 2.5, "3", None])
def test_bad_horizons(brisel, h):
    f = brisel.Forecaster()
    f.fit(monthly(), seasonal_period=12)
    with pytest.raises((TypeError, ValueError)):
        f.predict(h)


@pytest.mark.parametrize("future", [np.ones((4, 2)), np.ones((3, 5)), None])
def test_forecast_regressors(brisel, future):
    n = 60
    X = np.column_stack([np.sin(np.arange(n)), np.arange(n) % 3])
    f = brisel.Forecaster()
    f.fit(walk(n) + X[:, 0], X=X, max_rounds=3)
    if future is None:
        assert f.predict(3).shape == (3,)  # the stored models take no part
    else:
        with pytest.raises(ValueError):
            f.predict(3, X=future)


def test_integer_and_list_series(brisel):
    y = np.round(monthly()).astype(int)
    a = brisel.Forecaster().fit(y, seasonal_period=12)
    b = brisel.Forecaster().fit(y.astype(float), seasonal_period=12)
    c = brisel.Forecaster().fit(list(y.astype(float)), seasonal_period=12)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(b, c)
