"""Forecaster.seasonal_decompose on the module's own model, and its figure."""

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from selection_support import brisel, mod, shown  # noqa: E402,F401


def series(n=72, level=50.0, seed=0, period=12):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return level + 0.4 * t + 6 * np.sin(2 * np.pi * t / period) + rng.normal(size=n)


@pytest.mark.parametrize("level", [50.0, -20.0])  # multiplicative, additive
def test_components_add_up_to_the_series(mod, level):
    y = series(level=level)
    m = mod.Forecaster()
    d = m.seasonal_decompose(y, seasonal_period=12)
    assert list(d) == ["y", "trend", "seasonality", "exogenous", "residuals"]
    assert d["y"] is y and m.decomposition is d
    np.testing.assert_array_equal(d["residuals"], y - m.fitted)
    if m.multiplicative:
        np.testing.assert_allclose(d["trend"] * d["seasonality"] + d["residuals"], y)
        np.testing.assert_array_equal(d["exogenous"], np.zeros(72))
    else:
        np.testing.assert_allclose(d["trend"] + d["seasonality"] + d["residuals"], y)
        np.testing.assert_array_equal(d["exogenous"], m.mean + m.median_component * m.std)
    assert m.multiplicative is (level > 0)


@pytest.mark.parametrize("multiplicative", [True, False])
def test_without_a_period_the_seasonality_stays_on_the_work_scale(mod, multiplicative):
    m = mod.Forecaster()
    d = m.seasonal_decompose(series(), seasonal_period=None, multiplicative=multiplicative)
    np.testing.assert_array_equal(d["seasonality"], np.zeros(72))
    np.testing.assert_array_equal(d["seasonality"], m.seasonal_component)


def test_exogenous_part(mod):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(72, 1))
    y = series(level=-20.0) + 4 * X[:, 0]
    m = mod.Forecaster()
    d = m.seasonal_decompose(y, seasonal_period=12, X=X)
    np.testing.assert_allclose(d["trend"] + d["seasonality"] + (d["exogenous"] - m.mean - m.median_component * m.std)
                               + d["residuals"], y)


def test_a_series_keeps_its_kind(mod):
    y = pd.Series(series(), index=pd.date_range("2000-01-01", periods=72, freq="MS"))
    d = mod.Forecaster().seasonal_decompose(y, seasonal_period=12)
    assert d["y"] is y
    assert isinstance(d["residuals"], pd.Series)


def test_the_period_keyword_is_required(mod):
    m = mod.Forecaster()
    with pytest.raises(KeyError, match="seasonal_period"):
        m.seasonal_decompose(series(), ma=2)
    assert not hasattr(m, "decomposition")
    assert m.fitted.shape == (72,)  # refitted all the same
    d = m.seasonal_decompose(series(), seasonal_period=12)
    with pytest.raises(KeyError):
        m.seasonal_decompose(series(seed=2))
    assert m.decomposition is d


# A series too short or constant for the model gets the flat model of its
# last value, which decomposes like any other fit: a flat trend, no
# seasonality, and what is left of the series as residuals.
FLAT = [(np.array([1.0, 2.0, 4.0]), 12), (np.full(20, 3.0), 12), (np.full(48, 7.0), None),
        (np.array([5, 5, 5, 5, 5]), 12), ([2.5, 2.5, 2.5, 2.5], 12)]


@pytest.mark.parametrize("y, period", FLAT, ids=["short", "constant", "no period", "int", "list"])
@pytest.mark.parametrize("used", [False, True], ids=["fresh", "fitted before"])
def test_a_flat_model_decomposes_as_a_flat_trend(mod, y, period, used):
    m = mod.Forecaster()
    if used:  # an earlier fit's components are replaced, never combined with this series
        m.seasonal_decompose(series(), seasonal_period=12)
    d = m.seasonal_decompose(y, seasonal_period=period)
    last = float(np.asarray(y)[-1])
    assert d["y"] is y and m.decomposition is d and m.multiplicative is False
    np.testing.assert_array_equal(d["trend"], np.full(len(y), last))
    np.testing.assert_array_equal(d["seasonality"], np.zeros(len(y)))
    np.testing.assert_array_equal(d["exogenous"], np.full(len(y), last))  # the level, as in additive mode
    np.testing.assert_array_equal(d["residuals"], np.asarray(y) - last)
    np.testing.assert_array_equal(d["trend"] + d["seasonality"] + d["residuals"], y)


def test_a_flat_model_forecasts_flat_with_regressors(mod):
    X = np.random.default_rng(0).normal(size=(99, 2))
    f = mod.Forecaster()
    np.testing.assert_array_equal(f.fit(np.full(96, 123.456), X=X[:96]), np.full(96, 123.456))
    assert f.exo_model == []  # the regressors had nothing to explain
    np.testing.assert_array_equal(f.predict(3, X=X[96:]), np.full(3, 123.456))
    np.testing.assert_array_equal(f.predict(3), np.full(3, 123.456))


def test_a_flat_model_plots_and_gets_bands(mod, shown):
    m = mod.Forecaster()
    combined, upper, lower = m.conformal(np.full(40, 2.0), 4, 3, 0.9)
    np.testing.assert_array_equal(combined, np.full(44, 2.0))
    np.testing.assert_array_equal(upper, combined)
    np.testing.assert_array_equal(lower, combined)
    m.plot()
    m.seasonal_decompose(np.full(40, 2.0), seasonal_period=None)
    with pytest.warns(RuntimeWarning, match="invalid value"):  # residual colours of 0 / 0
        m.plot_decomposition()
    lines = shown[0].axes[0].get_lines()
    assert [len(line.get_ydata()) for line in lines] == [44, 40]
    assert [a.get_title() for a in shown[1].axes] == ["Trend", "Seasonality", "Residuals"]


# ---- figures of a fitted model ----

def test_plots_of_a_fitted_model(mod, shown):
    y = series()
    m = mod.Forecaster()
    m.conformal(y, 12, 5, [0.8, 0.95], seasonal_period=12)
    m.plot()
    ax = shown[0].axes[0]
    assert [len(line.get_ydata()) for line in ax.get_lines()] == [84, 72]
    assert len(ax.collections) == 2
    m.seasonal_decompose(y, seasonal_period=12)
    m.plot_decomposition()
    assert [a.get_title() for a in shown[1].axes] == ["Trend", "Seasonality", "Residuals"]


def test_decomposition_figure_after_a_fit_without_decomposition(mod, shown):
    m = mod.Forecaster()
    m.fit(series(), seasonal_period=12)
    with pytest.raises(AttributeError, match="decomposition"):
        m.plot_decomposition()
    assert shown == []


def test_odd_arguments_of_the_decomposition_raise_python_errors(brisel):
    import warnings

    odd = [None, 0, 3, 2.5, "x", [], [1.0, 2.0], np.array([]), np.zeros((6, 6)), np.full(12, np.nan),
           np.arange(30.0), 10**30, {"a": 1}]
    rng = np.random.default_rng(13)
    for _ in range(300):
        y = odd[rng.integers(0, len(odd))]
        kwargs = {"seasonal_period": odd[rng.integers(0, len(odd))]}
        if rng.random() < 0.3:
            kwargs["multiplicative"] = odd[rng.integers(0, len(odd))]
        m = brisel.Forecaster()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                m.seasonal_decompose(y, **kwargs)
        except Exception:
            pass
