"""Forecaster.fit and predict against the plain numpy model in oracle.py."""
import warnings

import numpy as np
import pytest

import oracle

N_SHORT = 300  # a few longer series follow, for the bigger changepoint bases
N_CASES = N_SHORT + 12


def series(rng, n, positive):
    t = np.arange(n)
    y = rng.normal(0, 1, n).cumsum() * rng.uniform(0, 0.5) + rng.uniform(-0.05, 0.05) * t
    for period in (7, 12):
        y = y + rng.uniform(0, 3) * np.sin(2 * np.pi * t / period + rng.uniform(0, 6))
    y = y + rng.normal(0, rng.uniform(0.1, 1.5), n)
    if rng.random() < 0.3:
        y[rng.integers(n)] += rng.choice([-1, 1]) * rng.uniform(5, 15)  # an outlier
    if rng.random() < 0.2:
        y[rng.integers(n // 2, n):] += rng.uniform(-5, 5)  # a level shift
    if positive:
        y = y - y.min() + rng.uniform(0.5, 20)
    return y


def make_case(seed):
    """A random series with a random set of fit keywords; the periods leave
    at least two full cycles, where the Fourier fit is well conditioned."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(4, 160)) if seed < N_SHORT else int(rng.integers(300, 700))
    periods = [None, 4, 7, 12, [7, 12], [3, 5], 2, 1]
    seasonal_period = periods[int(rng.integers(len(periods)))]
    longest = max(seasonal_period) if isinstance(seasonal_period, list) else seasonal_period or 0
    n = max(n, 2 * longest)
    positive = rng.random() < 0.6
    y = series(rng, n, positive)
    kw = {"seasonal_period": seasonal_period}
    if rng.random() < 0.3:
        kw["smoother"] = [True, None][int(rng.integers(2))]
    if rng.random() < 0.3:
        kw["ma"] = [2, [1, 3], 0][int(rng.integers(3))]
    if rng.random() < 0.3:
        kw["cov_threshold"] = [-1, 0.3, 1.5][int(rng.integers(3))]
    if rng.random() < 0.2:
        kw["n_changepoints"] = [None, 3, 0.1][int(rng.integers(3))]
    if rng.random() < 0.2:
        kw["decay"] = [None, 0.5, 0][int(rng.integers(3))]
    if rng.random() < 0.15:
        kw["changepoints"] = False
    if rng.random() < 0.15:
        kw["multiplicative"] = False
    if seasonal_period is not None and rng.random() < 0.2:
        kw["seasonality_weights"] = True
    if seasonal_period is not None and rng.random() < 0.15:
        kw["fourier_order"] = int(rng.integers(1, 4))
    if seasonal_period is not None and rng.random() < 0.1:
        kw["moving_medians"] = True
    if rng.random() < 0.15:
        kw["trend_penalty"] = False
    if rng.random() < 0.2:
        kw["max_rounds"] = int(rng.integers(0, 12))
    if rng.random() < 0.2:
        kw["seasonal_lr"], kw["linear_lr"], kw["rs_lr"] = rng.uniform(0.3, 1.0, 3)
    horizon = int(rng.integers(0, 30))
    X = future_X = None
    if rng.random() < 0.2:
        k = int(rng.integers(1, 4))
        X = rng.normal(size=(n, k))
        future_X = rng.normal(size=(horizon, k))
        y = y + X @ rng.normal(0, 2, k)
        if positive:
            y = y - y.min() + 1
        # Below 1 the regressors' part shrinks geometrically round after round,
        # so every step decision stays far from a tie within a few rounds.
        kw["exogenous_lr"] = float(rng.choice([0.3, 0.5, 0.7]))
        kw["max_rounds"] = int(rng.integers(2, 10))
    robust = [None, None, True, False][int(rng.integers(4))]
    first = seasonal_period[0] if isinstance(seasonal_period, list) else seasonal_period
    if first is not None and first <= kw.get("fourier_order", oracle.set_fourier(first)):
        # A basis with a harmonic at a multiple of the period holds a constant
        # column: the residuals of round 0 then have a mean at rounding level,
        # and the additive robust decision (std / mean) is a coin toss.
        robust = bool(rng.integers(2))
    return y, X, future_X, kw, robust, horizon


def recorded(fn, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args, **kwargs)
    return result, [(w.category, str(w.message)) for w in caught]


def close(actual, expected, what):
    actual, expected = np.asarray(actual, float), np.asarray(expected, float)
    assert actual.shape == expected.shape, what
    scale = max(float(np.max(np.abs(expected), initial=0.0)), 1e-300)
    err = float(np.max(np.abs(actual - expected), initial=0.0)) / scale
    assert err <= 1e-9, f"{what}: relative difference {err:.3g}"


@pytest.mark.parametrize("seed", range(N_CASES))
def test_fit_and_predict_match_oracle(brisel, seed):
    y, X, future_X, kw, robust, horizon = make_case(seed)
    model = brisel.Forecaster(robust=robust)
    ref = oracle.Forecaster(robust=robust)
    # numpy warns alike on both sides (an empty outlier-test window)
    got, got_warnings = recorded(model.fit, y, X=X, **kw)
    want, want_warnings = recorded(ref.fit, y, X=X, **kw)
    assert got_warnings == want_warnings
    close(got, want, "fitted")
    assert model.robust == ref.robust
    assert len(model.round_cost) == len(ref.round_cost)
    close(model.round_cost, ref.round_cost, "round_cost")
    close(model.trend, ref.trend, "trend")
    if ref.seasonality is None:
        assert model.seasonality is None
    else:
        close(model.seasonality, ref.seasonality, "seasonality")
    for name in ("linear_component", "seasonal_component", "ses_component", "median_component",
                 "exogenous_component"):
        close(getattr(model, name), getattr(ref, name), name)
    if ref.penalty is None:
        assert model.penalty is None
    else:
        assert model.penalty == pytest.approx(ref.penalty, rel=1e-9, abs=1e-9)
    assert len(model.exo_model) == len(ref.exo_model)
    close(model.predict(horizon, X=future_X), ref.predict(horizon, X=future_X), "forecast")
    close(model.predicted_trend, ref.predicted_trend, "predicted_trend")


@pytest.mark.parametrize("seed", range(0, N_CASES, 10))
def test_series_toolbox_matches_oracle(seed):
    import korvel.series_toolbox as st
    y, X, future_X, kw, robust, horizon = make_case(seed)
    got, _ = recorded(st.Forecaster(robust=robust).fit, y, X=X, **kw)
    want, _ = recorded(oracle.Forecaster(robust=robust).fit, y, X=X, **kw)
    close(got, want, "fitted")


@pytest.mark.parametrize("kind", ["walk", "ties", "steps", "spiky"])
@pytest.mark.parametrize("n", [40, 65, 66, 300, 2001])
def test_robust_line_is_the_repeated_medians_kernel(brisel, kind, n):
    """The fit's own repeated-medians line (it brackets each point's median
    slope around the last one) against the module's kernel."""
    r = np.random.default_rng(n)
    y = {"walk": r.normal(0, 1, n).cumsum(),
         "ties": r.integers(0, 4, n).astype(float),
         "steps": np.repeat(r.normal(0, 5, n // 10 + 1), 10)[:n] + 0.01 * np.arange(n),
         "spiky": r.standard_cauchy(n).clip(-1e6, 1e6)}[kind]
    f = brisel.Forecaster(robust=True)
    f.fit(y, max_rounds=2, multiplicative=False)
    work = (y - np.mean(y)) / np.std(y)
    resids = work - np.median(work)
    line = brisel.siegel_repeated_medians(np.arange(n), resids)
    if np.any(f.linear_component):
        np.testing.assert_allclose(f.linear_component, line, rtol=0, atol=1e-12 * np.max(np.abs(line)))
    else:  # the step was not accepted
        assert brisel.calc_mse(work, np.median(work) + line) >= brisel.calc_mse(work, np.full(n, np.median(work)))


@pytest.mark.parametrize("n", range(4, 12))
def test_short_series_lasso_on_the_level_column(brisel, n):
    """Below 10 values the changepoint basis has no changepoint: the lasso
    fits the column of ones alone."""
    y = np.random.default_rng(n).normal(0, 1, n).cumsum() + 10
    for kw in ({}, {"seasonal_period": 2, "smoother": True}, {"decay": None}):
        got = brisel.Forecaster(robust=False).fit(y, **kw)
        want = oracle.Forecaster(robust=False).fit(y, **kw)
        close(got, want, "fitted")
