"""Forecaster: the class, its state, the fitting frame, the round steps and the forecast."""
import contextlib
import importlib

import numpy as np
import pandas as pd
import pytest

FIT_DEFAULTS = (None, None, None, None, 0.1, -1, 0.25, 0.9, 1, 1, "OLS", {}, 0.9, 0.7, False, 50, 0.05, 1.0,
                0.0001, True, None, True, False, False)
INIT_ATTRS = ["penalty", "trend", "seasonality", "robust", "const", "aic", "upper", "lower", "exogenous_models",
              "verbose", "predicted"]

rng = np.random.default_rng(11)


def monthly(n=144, seed=0):
    r = np.random.default_rng(seed)
    t = np.arange(n)
    return 100 + 0.4 * t + 12 * np.sin(2 * np.pi * t / 12) + r.normal(0, 2, n)


def walk(n=100, seed=1):
    return np.random.default_rng(seed).normal(0, 1, n).cumsum()


# ---- the class ----

def test_class_and_methods(module):
    F = module.Forecaster
    assert type(F) is type and F.__bases__ == (object,) and F.__doc__ is None
    assert [k for k in vars(F) if not k.startswith("__") or k == "__init__"][:3] == ["__init__", "fit", "predict"]
    assert F.fit.__qualname__ == "Forecaster.fit"
    assert F.fit.__defaults__[11] is F.fit.__defaults__[11]
    defaults = list(F.fit.__defaults__)
    owner = importlib.import_module(F.__module__)  # korvel_engine's Forecaster is brisel_engine's
    assert defaults[10] is owner.OLS
    expected = list(FIT_DEFAULTS)
    expected[10] = owner.OLS
    assert defaults == expected
    assert [type(v) for v in defaults] == [type(v) for v in expected]  # rs_lr, exogenous_lr int; max_alpha float
    assert F.predict.__defaults__ == (None,)
    assert F.__init__.__defaults__ == (1, None)


def test_which_class_each_module_builds():
    be = importlib.import_module("korvel.brisel_engine")
    ke = importlib.import_module("korvel.korvel_engine")
    st = importlib.import_module("korvel.series_toolbox")
    assert ke.Forecaster is be.Forecaster
    assert st.Forecaster is not be.Forecaster and st.Forecaster.__module__ == "korvel.series_toolbox"
    names = list(vars(be))
    assert names.index("OLS") < names.index("Forecaster") < names.index("cap_outliers")


def test_constructor_attributes(module):
    f = module.Forecaster(verbose=0, robust=True)
    assert list(vars(f)) == INIT_ATTRS
    assert f.robust is True and f.verbose == 0
    assert all(getattr(f, a) is None for a in INIT_ATTRS if a not in ("robust", "verbose"))
    g = module.Forecaster()
    assert g.verbose == 1 and g.robust is None


def test_default_estimator_is_bound_at_class_creation(brisel, monkeypatch):
    monkeypatch.setattr(brisel, "OLS", object)
    assert brisel.Forecaster.fit.__defaults__[10] is not object


def test_fit_state(brisel):
    y = monthly()
    f = brisel.Forecaster()
    out = f.fit(y, seasonal_period=12)
    assert out is f.fitted and f.og_y is y
    np.testing.assert_array_equal(y, monthly())  # untouched
    assert f.multiplicative is True and f.const == y.min()
    for name in ("linear_component", "seasonal_component", "ses_component", "median_component",
                 "exogenous_component"):
        comp = getattr(f, name)
        assert isinstance(comp, np.ndarray) and comp.shape == (144,) and comp.dtype == np.float64
    assert f.seasonality.shape == (12,) and f.trend.shape == (2,)
    assert f.exo_model == [] and f.exogenous_lr == 1 and type(f.exogenous_lr) is int
    assert len(f.round_cost) == 6 and all(isinstance(c, np.floating) for c in f.round_cost)
    assert f.trend_penalty is True and isinstance(f.penalty, np.floating)
    assert f.robust in (True, False)
    # the parts add up to the fit on the log scale
    parts = sum(getattr(f, n) for n in ("linear_component", "seasonal_component", "ses_component",
                                         "median_component", "exogenous_component"))
    np.testing.assert_allclose(np.exp(parts), out, rtol=1e-12)
    assert INIT_ATTRS == list(vars(f))[:11]


# ---- the fitting frame ----

@pytest.mark.parametrize("y,last", [([3.0, 1.0, 2.0], 2.0), ([5.0] * 6, 5.0), ([1.0, 2.0, 4.0], 4.0),
                                    ([7.5], 7.5)])
def test_degenerate_series_are_flat(module, y, last):
    y = np.array(y)
    f = module.Forecaster()
    out = f.fit(y, seasonal_period=12)
    np.testing.assert_array_equal(out, np.full(len(y), last))
    np.testing.assert_array_equal(f.trend, [last, last])
    np.testing.assert_array_equal(f.seasonality, np.zeros(len(y)))
    assert f.trend_penalty is False and f.const is None and f.mean == 0 and f.std == 1
    # and the state that a fitted model is asked for next
    assert f.og_y is y and f.fitted is out and f.multiplicative is False
    assert f.exo_model == [] and f.round_cost == [] and f.exogenous_lr == 1
    for name in ("linear_component", "seasonal_component", "ses_component", "exogenous_component"):
        np.testing.assert_array_equal(getattr(f, name), np.zeros(len(y)))
    np.testing.assert_array_equal(f.median_component, np.full(len(y), last))
    np.testing.assert_array_equal(f.predict(5), np.full(5, last))


def test_degenerate_series_ignore_the_other_arguments(brisel):
    out = brisel.Forecaster().fit(np.array([2.0, 2.0, 2.0, 2.0, 2.0]), seasonal_period=[], seasonal_lr="x",
                                  max_rounds=2.5, ma=[])
    np.testing.assert_array_equal(out, np.full(5, 2.0))


@pytest.mark.parametrize("y, dtype", [(np.array([1, 2, 3]), np.float64), (np.array([1, 2, 3], np.uint8), np.float64),
                                      (np.array([1.0, 2.0, 3.0], np.float32), np.float32)])
def test_a_short_series_is_flat_in_float64_unless_of_another_float(brisel, y, dtype):
    out = brisel.Forecaster().fit(y)
    assert out.dtype == dtype and list(out) == [3, 3, 3]


# A constant series is flat whatever its mean computes to: the mean of 2400
# copies of 46.6 or 1e-7 is not the value itself, that of 0.1 or 123456.789 is.
CONSTANTS = [46.6, 0.1, 1e-7, 123456.789]


def is_flat_model(f, v):
    # the flat model keeps its trend in the series' units, on the identity scale
    return list(f.trend) == [v, v] and f.trend_penalty is False and f.multiplicative is False and f.round_cost == []


def through_fit(mod, y, v):
    f = mod.Forecaster()
    out = f.fit(y, seasonal_period=12)
    assert is_flat_model(f, v)
    return [out, f.predict(30)]


@contextlib.contextmanager
def through_python(method, name, python_route):
    """With python_route, the namespace's `name` is a wrapper, which makes `method` leave its native path."""
    ns = method.__globals__
    native = ns[name]
    if python_route:
        ns[name] = lambda *a, **k: native(*a, **k)
    try:
        yield
    finally:
        ns[name] = native


def through_search(mod, y, v, python_route=False):
    with through_python(mod.Forecaster.optimize, "cross_validation", python_route):
        params = mod.Forecaster().optimize(y, 12, 3, seasonal_period=12, metric="mae")
    assert params == {"smoother": True, "max_rounds": 3, "seasonal_period": [12]}  # all score 0: the first
    f = mod.Forecaster()
    out = f.fit(y, **params)
    assert is_flat_model(f, v)
    return [out, f.predict(12)]


def through_conformal(mod, y, v, python_route=False):
    f = mod.Forecaster()
    with through_python(mod.Forecaster.conformal, "get_interval", python_route):
        combined, upper, lower = f.conformal(y, 12, 3, [0.8, 0.95], seasonal_period=12)
    assert is_flat_model(f, v) and len(combined) == 2412
    return [combined, *upper, *lower]


def through_decomposition(mod, y, v):
    f = mod.Forecaster()
    d = f.seasonal_decompose(y, seasonal_period=12)
    assert is_flat_model(f, v)
    np.testing.assert_array_equal(d["seasonality"], 0)
    np.testing.assert_array_equal(d["residuals"], 0)
    return [f.predict(5), d["trend"], d["exogenous"]]


def through_panel(mod, y, v):
    stamps = pd.date_range("2015-01-01", periods=len(y), freq="D").strftime("%Y-%m-%d")
    df = pd.DataFrame({"unique_id": np.repeat(["p", "q"], len(y)), "ds": np.tile(stamps, 2),
                       "y": np.concatenate([y, y])})
    fitted = mod.fit_from_df(df, 5, "D", seasonal_period=7)
    searched = mod.optimize_from_df(df, 5, 3, 2, "D", seasonal_period=7)
    assert len(fitted) == len(searched) == 2 * (len(y) + 5)
    return [fitted["forecaster"].to_numpy(), searched["forecaster"].to_numpy()]


@pytest.mark.parametrize("entry", [
    through_fit,
    through_search,
    lambda mod, y, v: through_search(mod, y, v, python_route=True),
    through_conformal,
    lambda mod, y, v: through_conformal(mod, y, v, python_route=True),
    through_decomposition,
    through_panel,
], ids=["fit", "optimize", "optimize-python", "conformal", "conformal-python", "decompose", "panel"])
@pytest.mark.parametrize("v", CONSTANTS)
def test_a_constant_series_is_flat_everywhere(module, entry, v):
    for values in entry(module, np.full(2400, v), v):
        np.testing.assert_array_equal(values, np.full(len(values), v))


@pytest.mark.parametrize("y, dtype", [(np.full(2400, 46.6, dtype=np.float32), np.float32), ([46.6] * 2400, np.float64),
                                      (np.full(2400, 7), np.float64), ([7] * 2400, np.float64),
                                      (np.ones(2400, bool), np.float64)],
                         ids=["float32", "list", "int", "list of ints", "bool"])
def test_a_constant_series_of_another_kind_is_flat(module, y, dtype):
    """Other float widths stay in their own; integers and bools are worked as float64, as on the full path."""
    f = module.Forecaster()
    out = f.fit(y)
    last = np.asarray(y)[-1]
    assert out.dtype == dtype and f.og_y is y and f.fitted is out
    np.testing.assert_array_equal(f.median_component, np.full(2400, float(last)))
    assert f.median_component.dtype == np.float64
    np.testing.assert_array_equal(out, np.full(2400, last))
    np.testing.assert_array_equal(f.predict(4), np.full(4, last))


@pytest.mark.parametrize("where", [0, 3, -1])
def test_one_value_a_bit_off_takes_the_full_path(brisel, where):
    y = np.full(40, 46.6)
    y[where] = np.nextafter(46.6, 50.0)
    f = brisel.Forecaster()
    f.fit(y)
    assert f.og_y is y and len(f.round_cost) == 6


def test_four_values_take_the_full_path(brisel):
    f = brisel.Forecaster()
    f.fit(np.array([1.0, 3.0, 2.0, 5.0]))
    assert hasattr(f, "og_y") and len(f.round_cost) == 6


@pytest.mark.parametrize("kw,zero,mult", [
    ({"seasonal_period": 12}, False, True),
    ({"seasonal_period": 12}, True, False),
    ({}, False, False),
    ({"multiplicative": False, "seasonal_period": 12}, False, False),
    ({"multiplicative": True}, False, True),
])
def test_mode_decision(brisel, kw, zero, mult):
    y = monthly()
    if zero:
        y[5] = 0.0
    f = brisel.Forecaster()
    f.fit(y, **kw)
    assert bool(f.multiplicative) is mult
    assert (f.const is not None) is mult
    if not mult:
        assert f.mean == pytest.approx(np.mean(y)) and f.std == pytest.approx(np.std(y))


def test_mean_and_std_stay_in_log_mode(brisel):
    f = brisel.Forecaster()
    f.fit(walk() + 50)
    mean, std = f.mean, f.std
    f.fit(monthly(), seasonal_period=12)
    assert f.mean is mean and f.std is std


@pytest.mark.parametrize("max_rounds,rounds", [(50, 6), (7, 6), (3, 2), (1, 0)])
def test_stall_count_ends_at_round_seven(brisel, max_rounds, rounds):
    f = brisel.Forecaster()
    f.fit(monthly(), seasonal_period=12, max_rounds=max_rounds)
    assert len(f.round_cost) == rounds


def test_no_rounds(brisel):
    y = walk()
    f = brisel.Forecaster()
    out = f.fit(y, max_rounds=0)
    np.testing.assert_allclose(out, np.full(100, np.median(y)), rtol=1e-12)
    assert f.round_cost == [] and f.robust is None


@pytest.mark.parametrize("threshold,robust", [(-1, False), (0.0, True), (1e9, False)])
def test_robust_decision(brisel, threshold, robust):
    f = brisel.Forecaster()
    f.fit(walk(), cov_threshold=threshold)
    assert f.robust is robust


def test_robust_decided_once(brisel, monkeypatch):
    f = brisel.Forecaster()
    f.fit(walk(), cov_threshold=0.0)
    assert f.robust is True
    calls = []
    monkeypatch.setattr(brisel, "calc_cov", lambda *a: calls.append(a) or 0.0)
    f.fit(walk(seed=3), cov_threshold=1e9)
    assert f.robust is True and calls == []


@pytest.mark.parametrize("robust", [True, False])
def test_given_robust_is_kept(brisel, robust):
    f = brisel.Forecaster(robust=robust)
    f.fit(walk(), cov_threshold=0.0 if not robust else 1e9)
    assert f.robust is robust


# ---- calls the fit makes, seen through rebound kernels ----

def spy_on(module, monkeypatch, name):
    calls = []
    real = getattr(module, name)

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(module, name, spy)
    return calls


@pytest.mark.parametrize("ncp,n,expected", [(0.25, 100, 10), (5, 100, 5), (0.25, 200, 20), (0.02, 200, 4),
                                            (0.25, 30, 3), (0.25, 8, 0)])
def test_changepoint_counts(brisel, monkeypatch, ncp, n, expected):
    calls = spy_on(brisel, monkeypatch, "get_basis")
    brisel.Forecaster(robust=False).fit(walk(n), n_changepoints=ncp)
    assert [kw["n_changepoints"] for _, kw in calls] == [expected, expected]
    assert all(kw["decay"] == -1 and set(kw) == {"y", "n_changepoints", "decay"} for _, kw in calls)


def test_changepoints_off(brisel, monkeypatch):
    calls = spy_on(brisel, monkeypatch, "get_basis")
    lines = spy_on(brisel, monkeypatch, "fast_ols")
    brisel.Forecaster(robust=False).fit(walk(), n_changepoints=None)
    brisel.Forecaster(robust=False).fit(walk(), changepoints=False)
    assert calls == [] and len(lines) == 6


def test_float_changepoint_count_reaching_the_basis_fails(brisel):
    f = brisel.Forecaster(robust=False)
    with pytest.raises(TypeError):
        f.fit(walk(), n_changepoints=2.5)
    # rounds 0 to 2 ran; round 3 failed after its stall count
    assert not hasattr(f, "fitted") and f.robust is False and len(f.round_cost) == 3


def test_trend_steps_by_round(brisel, monkeypatch):
    lines = spy_on(brisel, monkeypatch, "fast_ols")
    lasso = spy_on(brisel, monkeypatch, "lasso_nb")
    robust = spy_on(brisel, monkeypatch, "siegel_repeated_medians")
    brisel.Forecaster(robust=False).fit(walk())
    assert len(lines) == 1 and len(lasso) == 2 and robust == []
    assert lasso[0][1] == {"alpha": 0.1}
    lines.clear()
    lasso.clear()
    brisel.Forecaster(robust=True).fit(walk())
    assert len(robust) == 3 and lines == [] and lasso == []
    _, kw = robust[0]
    np.testing.assert_array_equal(kw["x"], np.arange(100))


def test_alternating_periods(brisel, monkeypatch):
    calls = spy_on(brisel, monkeypatch, "ols")
    f = brisel.Forecaster()
    f.fit(monthly(), seasonal_period=[7, 12])
    assert [a[0].shape[1] for a, _ in calls] == [10, 20, 10, 20, 10, 20, 10]
    assert f.seasonality.shape == (12,)
    calls.clear()
    brisel.Forecaster().fit(monthly(), seasonal_period=[7, 12], fourier_order=3)
    assert {a[0].shape[1] for a, _ in calls} == {6}


def test_short_period_repeats_into_the_long_cycle(brisel, monkeypatch):
    real = brisel.ols
    # only the steps of period 7 do anything
    monkeypatch.setattr(brisel, "ols", lambda X, y: real(X, y) if X.shape[1] == 10 else np.zeros(len(y)))
    f = brisel.Forecaster()
    f.fit(monthly(), seasonal_period=[7, 12])
    np.testing.assert_allclose(f.seasonality[7:], f.seasonality[:5])
    assert np.any(f.seasonality != 0)


def test_seasonality_weights(brisel, monkeypatch):
    calls = spy_on(brisel, monkeypatch, "wls")
    brisel.Forecaster().fit(monthly(), seasonal_period=12, seasonality_weights=True)
    weights = calls[0][0][2]
    assert weights[:12] == [1] * 12 and weights[-1] == 12 and len(calls) == 7


def test_moving_medians_start(brisel):
    y = monthly()
    f = brisel.Forecaster()
    f.fit(y, seasonal_period=[7, 12], moving_medians=True, max_rounds=0)
    logy = np.log(y)
    np.testing.assert_allclose(f.median_component[:12], np.median(logy[:12]))
    np.testing.assert_allclose(f.median_component[-12:], np.median(logy[-12:]))


def test_moving_average_orders_in_turn(brisel, monkeypatch):
    calls = spy_on(brisel, monkeypatch, "ses_ensemble")
    y = walk(120)
    X = np.column_stack([np.sin(np.arange(120) / 3), np.arange(120) % 5])
    brisel.Forecaster().fit(y + X @ [3.0, 0.5], X=X, ma=[1, 3, 5], max_rounds=11, exogenous_lr=0.5)
    orders = [kw["order"] for _, kw in calls]
    assert len(orders) >= 2 and orders == [1, 3, 5, 1][:len(orders)]
    assert all(kw["smooth"] == 0 and kw["min_alpha"] == 0.05 and kw["max_alpha"] == 1.0 for _, kw in calls)


@pytest.mark.parametrize("outlier,smooth", [(False, 1), (True, 0)])
def test_outlier_test_picks_the_smoother(brisel, monkeypatch, outlier, smooth):
    calls = spy_on(brisel, monkeypatch, "ses_ensemble")
    caps = spy_on(brisel, monkeypatch, "cap_outliers")
    y = walk(120, seed=4) * 0.2 + np.sin(np.arange(120))
    if outlier:
        y[-1] += 40
    brisel.Forecaster(robust=False).fit(y, smoother=None)
    (args, kw), = calls
    assert kw["smooth"] == smooth
    if outlier:
        # the last two residuals clipped before the level step
        (cap_args, _), = caps
        assert cap_args[1] == 3
        clipped = brisel.cap_outliers(cap_args[0], 3)
        np.testing.assert_array_equal(args[0][-2:], clipped[-2:])
        assert args[0][-1] < cap_args[0][-1]
    else:
        assert caps == []


def test_smoother_given(brisel, monkeypatch):
    calls = spy_on(brisel, monkeypatch, "ses_ensemble")
    brisel.Forecaster().fit(walk(), smoother=True)
    assert calls[0][1]["smooth"] == 1


def test_exogenous_rounds(brisel):
    n = 120
    X = np.column_stack([np.cos(np.arange(n) / 5), rng.normal(size=n)])
    y = walk(n) + X @ [4.0, 2.0]
    f = brisel.Forecaster()
    f.fit(y, X=X, max_rounds=9)
    assert len(f.exo_model) == 8  # none in round 0
    assert all(type(m) is brisel.OLS and m.coefs.shape == (2,) for m in f.exo_model)
    total = sum(m.predict(X) for m in f.exo_model) * f.exogenous_lr
    np.testing.assert_allclose(f.exogenous_component, total, rtol=1e-9, atol=1e-12)
    fX = np.column_stack([np.cos(np.arange(n, n + 6) / 5), rng.normal(size=6)])
    with_x = f.predict(6, X=fX)
    plain_trend = f.predicted_trend.copy()
    without = f.predict(6)
    np.testing.assert_array_equal(f.predicted_trend, plain_trend)
    expected = f.mean + ((without - f.mean) / f.std + sum(m.predict(fX) for m in f.exo_model)) * f.std
    np.testing.assert_allclose(with_x, expected, rtol=1e-12)


# ---- predict ----

def set_state(f, trend, penalty=None, trend_penalty=True, seasonality=None, const=None, mean=0, std=1):
    f.trend, f.penalty, f.trend_penalty, f.seasonality = np.array(trend), penalty, trend_penalty, seasonality
    f.const, f.mean, f.std = const, mean, std


@pytest.mark.parametrize("penalty,trend_penalty,expected", [
    (None, True, [4.0, 5.0, 6.0]),
    (0.5, True, [3.5, 4.0, 4.5]),
    (-0.2, True, [3.0, 3.0, 3.0]),
    (float("nan"), True, [3.0, 3.0, 3.0]),
    (0.0, True, [3.0, 3.0, 3.0]),
    (0.5, False, [4.0, 5.0, 6.0]),
    ("ignored", False, [4.0, 5.0, 6.0]),
])
def test_damped_slope(module, penalty, trend_penalty, expected):
    f = module.Forecaster()
    set_state(f, [2.0, 3.0], penalty, trend_penalty)
    np.testing.assert_allclose(f.predict(3), expected)
    np.testing.assert_allclose(f.predicted_trend, expected)
    assert f.predicted is not None


def test_seasonal_resize_and_scales(brisel):
    f = brisel.Forecaster()
    season = np.arange(1.0, 8.0)
    set_state(f, [0.0, 0.0], seasonality=season)
    np.testing.assert_allclose(f.predict(10), np.r_[season, season[:3]])
    np.testing.assert_allclose(f.predict(4), season[:4])
    np.testing.assert_array_equal(f.predicted_trend, np.zeros(4))
    set_state(f, [1.0, 2.0], seasonality=season, mean=10, std=2)
    np.testing.assert_allclose(f.predict(2), 10 + 2 * (np.array([3.0, 4.0]) + season[:2]))
    set_state(f, [0.0, 0.5], const=1.0)
    np.testing.assert_allclose(f.predict(3), np.exp([1.0, 1.5, 2.0]))


def test_zero_horizon(brisel):
    f = brisel.Forecaster()
    f.fit(monthly(), seasonal_period=12)
    assert f.predict(0).shape == (0,) and f.predicted_trend.shape == (0,)


def test_predict_reads_attributes_as_they_are(brisel):
    f = brisel.Forecaster()
    set_state(f, [1, 2], penalty=np.float32(0.5), seasonality=[0.5, 0.25])  # ints, a list, a float32
    np.testing.assert_allclose(f.predict(3), [3.0, 3.25, 4.0])


def test_predict_before_fit(module):
    with pytest.raises(TypeError):
        module.Forecaster().predict(3)


def test_forecast_continues_the_fit(brisel):
    y = monthly()
    f = brisel.Forecaster()
    f.fit(y, seasonal_period=12)
    fc = f.predict(24)
    assert fc.shape == (24,) and np.all(fc > 0)
    assert np.mean(fc[:12]) == pytest.approx(np.mean(y[-12:]) + 12 * 0.4 * 0.8, rel=0.15)
    assert f.predicted is fc


def test_refit_keeps_penalty_when_round_one_trend_is_rejected(brisel, monkeypatch):
    f = brisel.Forecaster(robust=False)
    f.fit(walk())
    first = f.penalty
    assert first is not None
    monkeypatch.setattr(brisel, "fast_ols", lambda x, y: np.full(len(y), 1e6))
    f.fit(walk(seed=5))
    assert f.penalty is first


def test_threads_fit_independently(brisel):
    from concurrent.futures import ThreadPoolExecutor
    series = [walk(400, seed=s) for s in range(8)]
    expected = [brisel.Forecaster().fit(y, seasonal_period=7) for y in series]
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda y: brisel.Forecaster().fit(y, seasonal_period=7), series))
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)
