"""Forecaster.fit, predict and optimize given objects whose own Python code
runs where the model touches them (hostile.py). Where the objects answer the
same each time, the outcome is the plain model's (oracle.py): the same
result or the same exception type. Where they keep state or change the
containers holding them, any result or ordinary exception will do. Never a
crash, never a SystemError; an interrupt the plain model meets propagates as
itself; and the model fits normally afterwards."""
import importlib
import warnings

import numpy as np
import pytest

import hostile as H
import oracle

Y = H.series(60)
N = len(Y)


def regressors():
    return np.column_stack([np.sin(np.arange(N) / 5), np.cos(np.arange(N) / 7)])


# fit's parameters that hold a value the model computes with, and the other
# arguments that make them matter
FIT_PARAMS = {
    "seasonal_period": {}, "fourier_order": {"seasonal_period": 12}, "ma": {}, "alpha": {},
    "decay": {}, "n_changepoints": {}, "seasonal_lr": {"seasonal_period": 12}, "rs_lr": {},
    "linear_lr": {}, "cov_threshold": {}, "moving_medians": {"seasonal_period": 12},
    "max_rounds": {}, "min_alpha": {"smoother": True}, "max_alpha": {"smoother": True},
    "round_penalty": {}, "trend_penalty": {}, "multiplicative": {"seasonal_period": 12},
    "changepoints": {}, "smoother": {}, "seasonality_weights": {"seasonal_period": 12},
    "exogenous_lr": {"X": "X"}, "exogenous_params": {"X": "X"},
}

# objects that answer the same each time: (id, factory)
STEADY = [
    ("Index(12)", lambda: H.Index(12)),
    ("FailingBool", H.FailingBool),
    ("FailingCompare(12)", lambda: H.FailingCompare(12)),
    ("BigInt(12)", lambda: H.BigInt(12)),
    ("BigInt(12, big=0)", lambda: H.BigInt(12, big=0)),
    ("Raises(ValueError)", lambda: H.Raises(ValueError)),
    # an int whose int() is huge: the outlier test's window is int(max(periods))
    ("huge_int(12)", lambda: H.huge_int(12)),
    ("huge_int(12, 2**70)", lambda: H.huge_int(12, 2 ** 70)),
    ("huge_int(12, 0)", lambda: H.huge_int(12, 0)),
]


def kwargs(param, value):
    kw = {k: (regressors() if v == "X" else v) for k, v in FIT_PARAMS[param].items()}
    kw[param] = value
    return kw


def fit(cls, kw, init=None):
    f = cls(**(init or {}))
    return f, H.outcome(lambda: f.fit(Y.copy(), **kw))


def assert_same(got, want):
    if isinstance(want, BaseException):
        assert isinstance(got, type(want)), (got, want)
    else:
        assert not isinstance(got, BaseException), got
        np.testing.assert_allclose(np.asarray(got, float), np.asarray(want, float), rtol=1e-6)


def assert_refits(module, f=None):
    """The instance (or a new one) fits and forecasts as a new model does."""
    f = f or module.Forecaster()
    g = module.Forecaster(robust=f.robust)  # a fit decides robust once per instance
    np.testing.assert_array_equal(f.fit(Y, seasonal_period=12), g.fit(Y, seasonal_period=12))
    np.testing.assert_array_equal(f.predict(6), g.predict(6))


@pytest.fixture(autouse=True)
def quiet_numpy():
    # numpy's warnings on odd values are not what these tests are about
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        warnings.simplefilter("ignore", DeprecationWarning)
        yield


@pytest.mark.parametrize("make", [m for _, m in STEADY], ids=[i for i, _ in STEADY])
@pytest.mark.parametrize("param", FIT_PARAMS)
def test_fit_with_steady_objects_as_the_plain_model(module, param, make):
    _, want = fit(oracle.Forecaster, kwargs(param, make()))
    f, got = fit(module.Forecaster, kwargs(param, make()))
    assert_same(got, want)
    assert_refits(module, f)


@pytest.mark.parametrize("error", H.INTERRUPTS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("param", FIT_PARAMS)
def test_fit_never_swallows_an_interrupt(module, param, error):
    _, want = fit(oracle.Forecaster, kwargs(param, H.Raises(error)))
    f, got = fit(module.Forecaster, kwargs(param, H.Raises(error)))
    if isinstance(want, error):
        assert isinstance(got, error), got
    else:
        # asked earlier than the plain model asks (or never): then it ends the fit there
        assert isinstance(got, error) or not isinstance(got, BaseException) or isinstance(got, type(want)), got
    assert_refits(module, f)


@pytest.mark.parametrize("error", H.INTERRUPTS + [ValueError], ids=lambda e: e.__name__)
def test_robust_whose_truth_raises(module, error):
    _, want = fit(oracle.Forecaster, {}, {"robust": H.Raises(error)})
    _, got = fit(module.Forecaster, {}, {"robust": H.Raises(error)})
    assert_same(got, want)
    assert_refits(module)


# objects that keep state or change what holds them
CHANGING = {
    "a period list emptied by its first item": lambda: {"seasonal_period": H.emptied_list(12)},
    "a period list emptied, with moving medians": lambda: {"seasonal_period": H.emptied_list(12),
                                                           "moving_medians": True},
    "an order list emptied by its first item": lambda: {"ma": H.emptied_list(2)},
    "a period failing its first __index__": lambda: {"seasonal_period": H.IndexOnce(12)},
    "periods failing their first __index__": lambda: {"seasonal_period": [H.IndexOnce(12), H.IndexOnce(6)]},
    "a Fourier order failing its first __index__": lambda: {"seasonal_period": 12, "fourier_order": H.IndexOnce(3)},
    "changepoints failing their first __index__": lambda: {"n_changepoints": H.IndexOnce(4)},
    "a huge int() of the longest period": lambda: {"seasonal_period": H.BigInt(12), "smoother": None},
    "a huge positive int() of the longest period": lambda: {"seasonal_period": H.BigInt(12, big=2 ** 70),
                                                            "smoother": None},
    "seasonality weights without a period": lambda: {"seasonality_weights": np.ones(2), "decay": 12},
    "regressors an estimator mutates": lambda: {"X": regressors(), "exogenous_estimator": ClearingEstimator},
}


class ClearingEstimator:
    """An estimator that shrinks the design it is given, in place, as it fits."""

    def fit(self, X, y):
        self.coefs = np.zeros(X.shape[1])
        X.resize((1, X.shape[1]), refcheck=False)

    def predict(self, X):
        return np.zeros(N)


@pytest.mark.parametrize("make", CHANGING.values(), ids=CHANGING.keys())
def test_fit_with_changing_objects_never_crashes(module, make):
    f, got = fit(module.Forecaster, make())
    assert not isinstance(got, BaseException) or isinstance(got, Exception), got
    assert_refits(module, f)


def test_rounds_failing_their_first_index_fail_as_the_plain_model(module):
    # range(max_rounds) asks once: the first answer is the one that counts
    _, want = fit(oracle.Forecaster, {"max_rounds": H.IndexOnce(10)})
    _, got = fit(module.Forecaster, {"max_rounds": H.IndexOnce(10)})
    assert isinstance(want, ValueError) and isinstance(got, ValueError) and str(got) == "not yet"


def test_weights_without_a_period_are_never_tested(module):
    got = module.Forecaster().fit(H.series(48), seasonality_weights=np.ones(2), decay=12)
    assert got.shape == (48,) and np.isfinite(got).all()


# ---- predict ----

HORIZONS = STEADY + [("Raises(KeyboardInterrupt)", lambda: H.Raises(KeyboardInterrupt)),
                     ("IndexOnce(6)", lambda: H.IndexOnce(6))]


@pytest.mark.parametrize("make", [m for _, m in HORIZONS], ids=[i for i, _ in HORIZONS])
@pytest.mark.parametrize("fit_kw", [{}, {"seasonal_period": 12}], ids=["no period", "period"])
def test_predict_horizons_as_the_plain_model(module, fit_kw, make):
    (f, _), (g, _) = fit(module.Forecaster, fit_kw), fit(oracle.Forecaster, fit_kw)
    assert_same(H.outcome(lambda: f.predict(make())), H.outcome(lambda: g.predict(make())))
    assert_refits(module, f)


# state a caller may put in the instance between fit and predict
TAMPERED = {
    "trend_penalty whose truth raises": {"trend_penalty": H.FailingBool()},
    "trend_penalty that interrupts": {"trend_penalty": H.Raises(KeyboardInterrupt)},
    "penalty whose comparison raises": {"penalty": H.FailingCompare(1)},
    "mean whose arithmetic raises": {"mean": H.Raises(ValueError)},
    "seasonality of objects": {"seasonality": np.array([H.Index(1)] * 12, dtype=object)},
}


@pytest.mark.parametrize("attrs", TAMPERED.values(), ids=TAMPERED.keys())
def test_predict_with_tampered_state_as_the_plain_model(module, attrs):
    (f, _), (g, _) = fit(module.Forecaster, {"seasonal_period": 12, "multiplicative": False}), \
        fit(oracle.Forecaster, {"seasonal_period": 12, "multiplicative": False})
    for m in (f, g):
        for k, v in attrs.items():
            setattr(m, k, v)
    assert_same(H.outcome(lambda: f.predict(6)), H.outcome(lambda: g.predict(6)))


class ShrinksSeasonality:
    """`const` as a property whose getter shrinks the instance's seasonality
    array in place (freeing its buffer) before answering."""

    def __get__(self, obj, objtype=None):
        if obj is None:
            return self
        s = obj.__dict__.get("seasonality")
        if isinstance(s, np.ndarray) and s.size > 1:
            s.resize(1, refcheck=False)
        return obj.__dict__.get("_const")

    def __set__(self, obj, value):
        obj.__dict__["_const"] = value


@pytest.mark.parametrize("fit_kw", [{"seasonal_period": 12}, {"seasonal_period": 12, "multiplicative": False}],
                         ids=["log scale", "standardised"])
def test_predict_reads_each_array_when_the_forecast_does(module, fit_kw):
    Sub = type("Sub", (module.Forecaster,), {"const": ShrinksSeasonality()})
    Plain = type("Plain", (oracle.Forecaster,), {"const": ShrinksSeasonality()})
    (f, _), (g, _) = fit(Sub, fit_kw), fit(Plain, fit_kw)
    assert_same(H.outcome(lambda: f.predict(24)), H.outcome(lambda: g.predict(24)))


# ---- optimize: the candidates' values reach fit through the search ----

GRIDS = {
    "a period list emptied by its first item": lambda: {"seasonal_period": [H.emptied_list(12)]},
    "periods failing their first __index__": lambda: {"seasonal_period": [[H.IndexOnce(12)]]},
    "an order list emptied by its first item": lambda: {"ma": [H.emptied_list(2)]},
    "rounds failing their first __index__": lambda: {"max_rounds": [H.IndexOnce(10), 10]},
    "a smoother whose truth raises": lambda: {"smoother": [H.FailingBool(), False]},
    "a huge int() of the longest period": lambda: {"seasonal_period": [H.BigInt(12)], "smoother": [None]},
}


@pytest.mark.parametrize("make", GRIDS.values(), ids=GRIDS.keys())
def test_optimize_with_changing_candidates_never_crashes(module, make):
    got = H.outcome(lambda: module.Forecaster().optimize(Y, 6, 2, 6, 12, "mae", make()))
    assert isinstance(got, (dict, Exception)), got
    assert_refits(module)


@pytest.mark.parametrize("error", H.INTERRUPTS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("where", ["grid", "test_size", "seasonal_period"])
def test_optimize_never_swallows_an_interrupt(module, where, error):
    args = {"test_size": 6, "seasonal_period": 12, "params": None}
    if where == "grid":
        args["params"] = {"max_rounds": [H.Raises(error)]}
    else:
        args[where] = H.Raises(error)
    got = H.outcome(lambda: module.Forecaster().optimize(Y, args["test_size"], 2, 6, args["seasonal_period"],
                                                          "mae", args["params"]))
    assert isinstance(got, error), got
    assert_refits(module)


# ---- lookalikes of the library's function objects under the kernel names ----

# every name fit looks a kernel up by
KERNEL_NAMES = ["median", "set_fourier", "get_fourier_series", "get_seasonality_weights", "ols", "wls", "fast_ols",
                "siegel_repeated_medians", "get_basis", "lasso_nb", "ses_ensemble", "cap_outliers", "calc_mse",
                "calc_rsq", "calc_cov"]


def spiked(n=60):
    y = H.series(n)
    y[-1] += 60  # an outlier at the end: the level step caps it
    return y


# fits that between them call every kernel: (robust, fit's arguments, series)
KERNEL_FITS = {
    "changepoints": (None, {"seasonal_period": 12}, H.series),
    "robust, weighted, medians": (True, {"seasonal_period": 12, "moving_medians": True,
                                         "seasonality_weights": True, "smoother": True}, H.series),
    "outlier": (None, {"seasonal_period": 12, "smoother": None}, spiked),
}


@pytest.mark.parametrize("callable_", [False, True], ids=["not callable", "calls the kernel"])
@pytest.mark.parametrize("run", KERNEL_FITS.values(), ids=KERNEL_FITS.keys())
@pytest.mark.parametrize("name", KERNEL_NAMES)
def test_lookalike_kernel_is_called_as_the_object_it_is(module, monkeypatch, name, run, callable_):
    """Bound where fit looks the kernel up (korvel_engine's fit is brisel_engine's),
    it is called as the statements call it: TypeError, or the kernel's result."""
    robust, kw, make_y = run
    home = importlib.import_module(module.Forecaster.__module__)
    for ns, kernel in ((home, getattr(home, name)), (oracle, getattr(oracle, name))):
        fake = H.lookalike(kernel if callable_ else None)
        assert type(fake).__basicsize__ == type(home.ols).__basicsize__
        monkeypatch.setattr(ns, name, fake)
    want = H.outcome(lambda: oracle.Forecaster(robust=robust).fit(make_y(), **kw))
    got = H.outcome(lambda: module.Forecaster(robust=robust).fit(make_y(), **kw))
    assert_same(got, want)
    monkeypatch.undo()
    assert_refits(module)


# ---- the changepoint trend's product with what a rebound lasso_nb returned ----

@pytest.mark.parametrize("error", [ValueError] + H.INTERRUPTS, ids=lambda e: e.__name__)
def test_changepoint_product_of_failing_elements(module, monkeypatch, error):
    home = importlib.import_module(module.Forecaster.__module__)
    monkeypatch.setattr(home, "lasso_nb",
                        lambda X, y, alpha: np.array([H.ElementFails(error)] * X.shape[1], dtype=object))
    got = H.outcome(lambda: module.Forecaster().fit(Y.copy(), seasonal_period=12))
    assert type(got) is error, got  # the element's own exception
    monkeypatch.undo()
    assert_refits(module)


# ---- the estimator class: a key of its dict whose comparison raises ----

class CollidingKey:
    """A class-dict key that collides with `name` and whose comparison raises
    `error` once armed."""

    armed = False

    def __init__(self, name, error):
        self.name, self.error = name, error

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if CollidingKey.armed:
            raise self.error("key")
        return self is other


def estimator_with_key(ols_class, name, error):
    ns = {k: v for k, v in vars(ols_class).items() if k not in ("__dict__", "__weakref__")}
    return type("OLS", (), {CollidingKey(name, error): None, **ns})


def fit_armed(cls, kw):
    CollidingKey.armed = True
    try:
        return H.outcome(lambda: cls().fit(Y.copy(), **kw))
    finally:
        CollidingKey.armed = False


@pytest.mark.parametrize("error", [ValueError] + H.INTERRUPTS, ids=lambda e: e.__name__)
@pytest.mark.parametrize("name", ["__init__", "fit", "predict", "__call__"])
def test_estimator_class_whose_dict_lookup_raises(module, name, error):
    """The class is the fit's own OLS with one more key (korvel_engine's fit is brisel_engine's)."""
    ols = importlib.import_module(module.Forecaster.__module__).OLS
    kw = {"X": regressors(), "seasonal_period": 12}
    got = fit_armed(module.Forecaster, {**kw, "exogenous_estimator": estimator_with_key(ols, name, error)})
    if error is ValueError:
        # an ordinary failure makes the class no plain one: the interpreter's own lookups follow
        want = fit_armed(oracle.Forecaster, {**kw, "exogenous_estimator": estimator_with_key(ols, name, error)})
        assert_same(got, want)
    else:
        assert type(got) is error, got  # never dropped, as the interpreter's own type lookup drops it
    assert_refits(module)


@pytest.mark.parametrize("estimator", [int, type(None)], ids=["int", "NoneType"])
def test_builtin_class_as_estimator(module, estimator):
    # a static type's dict is no plain class's (and from CPython 3.12 on not in the type object)
    kw = {"X": regressors(), "seasonal_period": 12, "exogenous_estimator": estimator}
    (_, want), (_, got) = fit(oracle.Forecaster, kw), fit(module.Forecaster, kw)
    assert_same(got, want)
