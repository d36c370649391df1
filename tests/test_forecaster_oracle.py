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


ORACLE_MSE = oracle.calc_mse


class TieBreak:
    """Counts the oracle fit's comparisons of two mean squared errors that
    differ by rounding alone, and turns the `flip`-th of them around."""

    def __init__(self, flip=None):
        self.flip, self.seen = flip, 0

    def decide(self, a, b, result):
        if a == b or abs(a - b) > 1e-15 * max(abs(a), abs(b)):
            return result
        self.seen += 1
        return result != (self.seen - 1 == self.flip)


class Mse(float):
    """A calc_mse result inside the oracle's fit, compared through a TieBreak."""

    def __new__(cls, value, ties):
        self = super().__new__(cls, value)
        self.ties = ties
        return self

    def __gt__(self, other):
        return self.ties.decide(float(self), float(other), float(self) > float(other))

    def __le__(self, other):
        return self.ties.decide(float(self), float(other), float(self) <= float(other))


def oracle_fit(monkeypatch, y, X, kw, robust, flip=None):
    ties = TieBreak(flip)
    monkeypatch.setattr(oracle, "calc_mse", lambda actual, fitted: Mse(ORACLE_MSE(actual, fitted), ties))
    ref = oracle.Forecaster(robust=robust)
    want, want_warnings = recorded(ref.fit, y, X=X, **kw)
    monkeypatch.setattr(oracle, "calc_mse", ORACLE_MSE)
    return ref, want, want_warnings, ties.seen


def assert_matches(model, got, got_warnings, ref, want, want_warnings, horizon, future_X):
    # numpy warns alike on both sides (an empty outlier-test window)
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


def check_against_oracle(brisel, monkeypatch, y, X, future_X, kw, robust, horizon):
    model = brisel.Forecaster(robust=robust)
    got, got_warnings = recorded(model.fit, y, X=X, **kw)
    ref, want, want_warnings, ties = oracle_fit(monkeypatch, y, X, kw, robust)
    try:
        assert_matches(model, got, got_warnings, ref, want, want_warnings, horizon, future_X)
    except AssertionError as mismatch:
        # A step whose error differs from the current one by rounding alone
        # (a seasonal step on residuals with next to no seasonality left, say)
        # may be taken on one side and not on the other: the fit must then
        # match the oracle with one of those decisions turned around.
        for flip in range(ties):
            ref, want, want_warnings, _ = oracle_fit(monkeypatch, y, X, kw, robust, flip)
            try:
                assert_matches(model, got, got_warnings, ref, want, want_warnings, horizon, future_X)
                return
            except AssertionError:
                pass
        raise mismatch


@pytest.mark.parametrize("seed", range(N_CASES))
def test_fit_and_predict_match_oracle(brisel, monkeypatch, seed):
    y, X, future_X, kw, robust, horizon = make_case(seed)
    check_against_oracle(brisel, monkeypatch, y, X, future_X, kw, robust, horizon)


# The seasonal step's shapes: repeated harmonics (an order past half the
# period), constant and alternating columns, lengths that are not whole
# cycles, one cycle and a part, less than one cycle (the full basis' path).
SEASONAL_SHAPES = [
    # n, period, fourier_order (None: the period's default)
    (144, 12, None),
    (100, 7, None),
    (61, 2, None),
    (50, 1, 3),
    (33, 5, 12),
    (26, 13, 6),
    (47, 30, None),
    (20, 12, None),
    (40, 52, None),
    (30, 52, 3),
    (1000, 365, None),
]


@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
@pytest.mark.parametrize("n, period, order", SEASONAL_SHAPES)
def test_seasonal_shapes_match_oracle(brisel, monkeypatch, n, period, order, weighted):
    rng = np.random.default_rng(n * 1000 + period)
    t = np.arange(n)
    y = series(rng, n, positive=True) + 2 * np.sin(2 * np.pi * t / period + 1)
    y = y - y.min() + 1
    kw = {"seasonal_period": period, "seasonality_weights": weighted}
    if order is not None:
        kw["fourier_order"] = order
    for extra in ({}, {"multiplicative": False}):
        check_against_oracle(brisel, monkeypatch, y, None, None, {**kw, **extra}, False, 2 * period + 3)


def test_seasonal_set_ups_of_one_length_and_period_in_turn(brisel, monkeypatch):
    """Each fit keeps its own order and weighting when others of the same
    length and period come in between."""
    y = series(np.random.default_rng(11), 120, positive=True)
    for periods, order, weighted in [(12, 3, False), (12, 5, False), (12, 3, True), (12, 5, True),
                                     (12, 3, False), ([12, 12], 2, False)]:
        kw = {"seasonal_period": periods, "fourier_order": order, "seasonality_weights": weighted}
        check_against_oracle(brisel, monkeypatch, y, None, None, kw, False, 12)


# Orders at and past the period: the repeated columns' rounding noise can
# reach a pseudo-inverse's cutoff (numpy's keeps such a direction for some of
# these), so the fit is checked against the least squares on the distinct
# harmonics instead.
@pytest.mark.parametrize("weighted", [False, True], ids=["plain", "weighted"])
@pytest.mark.parametrize("n, period, order", [(60, 20, 20), (36, 18, 18), (119, 60, 59), (200, 100, 99),
                                              (75, 3, 7), (48, 4, 9), (1000, 12, 30)])
def test_seasonal_step_is_the_projection_on_the_distinct_harmonics(brisel, n, period, order, weighted):
    rng = np.random.default_rng(n + period)
    t = np.arange(1, n + 1)
    y = 10 + 2 * np.sin(2 * np.pi * t / period) + rng.normal(0, 1, n)
    f = brisel.Forecaster(robust=False)
    f.fit(y, seasonal_period=period, fourier_order=order, max_rounds=1, seasonal_lr=1.0, multiplicative=False,
          seasonality_weights=weighted)
    work = (y - y.mean()) / y.std()
    resids = work - np.median(work)
    columns = []
    for m in sorted({min(k % period, period - k % period) for k in range(1, order + 1)}):
        angle = 2 * np.pi * (m * t % period) / period
        columns.append(np.cos(angle))
        if 0 < 2 * m < period:
            columns.append(np.sin(angle))
    E = np.column_stack(columns)
    w = np.sqrt(oracle.get_seasonality_weights(y, period)) if weighted else np.ones(n)
    expected = E @ np.linalg.lstsq(E * w[:, None], resids * w, rcond=None)[0]
    np.testing.assert_allclose(f.seasonal_component, expected, rtol=0, atol=1e-10 * np.abs(expected).max())


def cosines_only(get_fourier_series):
    return lambda length, seasonal_period, fourier_order: get_fourier_series(
        length, seasonal_period, fourier_order)[:, :fourier_order]


def cycling_weights(get_seasonality_weights):
    return lambda y, seasonal_period: [1 + i % 3 for i in range(len(y))]


@pytest.mark.parametrize("name, replacement", [("get_fourier_series", cosines_only),
                                               ("get_seasonality_weights", cycling_weights)])
def test_rebound_basis_or_weights_are_the_ones_fitted(brisel, monkeypatch, name, replacement):
    y = series(np.random.default_rng(3), 150, positive=True)
    monkeypatch.setattr(brisel, name, replacement(getattr(brisel, name)))
    monkeypatch.setattr(oracle, name, replacement(getattr(oracle, name)))
    kw = {"seasonal_period": [12, 7], "seasonality_weights": True}
    check_against_oracle(brisel, monkeypatch, y, None, None, kw, False, 20)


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
