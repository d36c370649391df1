"""Hostile argument objects against the module-level kernels and functions.

Their Python code runs where the library touches them: it shrinks an array
the call was given, empties a list, fails once and then succeeds, fails a
truth test or a comparison, gives a huge int(), or raises an interrupt. Each
case holds a call and what the plain statements give for it (tests/oracle.py,
with fresh hostile objects of the same kind), or the exception type where the
statements themselves are no reference. Whatever the case: never a
SystemError, an interrupt ends the call as itself, and the module computes
correctly afterwards.
"""
import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

import oracle
from hostile import (INTERRUPTS, BigInt, ComparesBadly, ElementFails, FailingBool, FailingCompare, IndexOnce, Raises,
                     Shrinks, ShrinksInt, ShrinksOnConversion, emptied_list, lookalike, outcome, series, shrinking,
                     unaligned)

S = oracle.Selection  # the selection statements, over the module under test
ERRORS = [ValueError] + INTERRUPTS


class Stop(BaseException):
    """A BaseException that is neither an interrupt nor SystemExit."""


class SizedList(list):
    """A list with the `size` a kernel reads from its x (any object)."""

    def __init__(self, values, size):
        super().__init__(values)
        self.size = size


class Name(str):
    """A keyword name equal to its text whose comparisons raise."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        raise KeyboardInterrupt


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return outcome(call)


def assert_same(got, want):
    if isinstance(want, BaseException):
        assert type(got) is type(want), (got, want)
    elif isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), (got, want)
        for key in want:
            assert_same(got[key], want[key])
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want), (got, want)
        for a, b in zip(got, want):
            assert_same(a, b)
    else:
        assert not isinstance(got, BaseException), got
        np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-9,
                                   equal_nan=True)


def assert_works(k):
    """The namespace still computes after the call."""
    if hasattr(k, "median"):
        assert list(k.median(np.arange(6.0), 2)) == [0.5, 0.5, 2.5, 2.5, 4.5, 4.5]
    else:
        assert k.lasso_nb(np.eye(2), np.ones(2), 0.0, 0.001, 1).shape == (2,)


def frames(numeric=False):
    idx = pd.date_range("2020-01-01", periods=26, freq="MS")
    df = pd.DataFrame({"target": series(24)}, index=idx[:24])
    values = np.random.default_rng(5).normal(10, 2, 26) if numeric else np.arange(26) % 2
    return df, pd.DataFrame({"var": values}, index=idx)


def X(n=40, k=3):
    return np.random.default_rng(n * k).normal(size=(n, k))


# ---- the cases: (id, call(k), reference) ----
#
# call(k) makes the call on the namespace k with fresh objects; the reference
# is a callable making the same call on the plain statements (with k for the
# ones that call the module's own functions), or an exception instance whose
# type the call must raise.

def median_args():
    y = series(40)
    return y, shrinking(ShrinksInt(7), y)


def ses_ensemble_args(smooth, order):
    y = series(40)
    return y, 0.05, 1, shrinking(Shrinks(smooth), y), order


def get_basis_args(gradient_strategy, n_changepoints, decay):
    y = series(40)
    return y, n_changepoints, decay, shrinking(Shrinks(gradient_strategy), y)


def wls_args():
    y = series(40)
    return X(), y, shrinking(ShrinksOnConversion([1.0] * 40), y)


CASES = []


def case(id, call, reference):
    # the id starts with the name of the function called
    CASES.append(pytest.param(id.split(".")[0], call, reference, id=id))


# An array of the call shrunk by the caller's code: the series is read again
# after that code, and where the statements run at the length read first, so
# does the library.
case("median.period-shrinks-y", lambda k: k.median(*median_args()), lambda k: oracle.median(*median_args()))
case("ses_ensemble.smooth-shrinks-y", lambda k: k.ses_ensemble(*ses_ensemble_args(1, 1)),
     lambda k: oracle.ses_ensemble(*ses_ensemble_args(1, 1)))
case("ses_ensemble.moving-average-shrinks-y", lambda k: k.ses_ensemble(*ses_ensemble_args(0, 2)),
     lambda k: oracle.ses_ensemble(*ses_ensemble_args(0, 2)))
case("get_basis.gradient-strategy-shrinks-y", lambda k: k.get_basis(*get_basis_args(1, 2, -1)),
     lambda k: oracle.get_basis(*get_basis_args(1, 2, -1)))
case("get_basis.no-gradient-shrinks-y", lambda k: k.get_basis(*get_basis_args(0, 3, None)),
     lambda k: oracle.get_basis(*get_basis_args(0, 3, None)))
case("wls.weights-shrink-y", lambda k: k.wls(*wls_args()), lambda k: oracle.wls(*wls_args()))

# Lists emptied by their own items, read by the glue without a pointer into them.
case("median.period-emptied-list", lambda k: k.median(series(40), emptied_list(7)),
     lambda k: oracle.median(series(40), emptied_list(7)))
case("calc_mse.emptied-list", lambda k: k.calc_mse(emptied_list(1, 40), series(40)),
     lambda k: oracle.calc_mse(emptied_list(1, 40), series(40)))
case("get_interval.coverage-emptied-list",
     lambda k: k.get_interval(series(40), 2, 2, emptied_list(1, 3), k.Forecaster()),
     lambda k: S(k).get_interval(series(40), 2, 2, emptied_list(1, 3), k.Forecaster()))

# Sizes that fail once and then succeed, or whose int() is huge: read once,
# by their index, as the statements' range() reads them.
case("fast_ols.size-fails-once", lambda k: k.fast_ols(SizedList(range(5), IndexOnce(5)), series(5)),
     lambda k: oracle.fast_ols(SizedList(range(5), IndexOnce(5)), series(5)))
case("fast_ols.size-big-int", lambda k: k.fast_ols(SizedList(range(5), BigInt(5)), series(5)),
     lambda k: oracle.fast_ols(SizedList(range(5), BigInt(5)), series(5)))
case("siegel_repeated_medians.size-fails-once",
     lambda k: k.siegel_repeated_medians(SizedList(range(5), IndexOnce(5)), series(5)), ValueError())
case("lasso_nb.maxiter-fails-once", lambda k: k.lasso_nb(X(), series(40), 0.5, 0.001, IndexOnce(3)),
     lambda k: oracle.lasso_nb(X(), series(40), 0.5, 0.001, IndexOnce(3)))
case("lasso_nb.maxiter-big-int", lambda k: k.lasso_nb(X(), series(40), 0.5, 0.001, BigInt(3)),
     lambda k: oracle.lasso_nb(X(), series(40), 0.5, 0.001, BigInt(3)))
case("get_fourier_series.length-big-int", lambda k: k.get_fourier_series(BigInt(40), 12, 3),
     lambda k: oracle.get_fourier_series(BigInt(40), 12, 3))
case("get_future_basis.horizon-fails-once",
     lambda k: k.get_future_basis(np.cumsum(np.ones((40, 4)), axis=0), IndexOnce(5)),
     lambda k: oracle.get_future_basis(np.cumsum(np.ones((40, 4)), axis=0), IndexOnce(5)))
case("ses_ensemble.order-fails-once", lambda k: k.ses_ensemble(series(40), 0.05, 1, 0, IndexOnce(1)),
     lambda k: oracle.ses_ensemble(series(40), 0.05, 1, 0, IndexOnce(1)))

# A comparison that fails with an ordinary error where the library compares
# and the statements do not (a negative period is refused): the error is
# dropped, and the result is the statements'.
case("median.period-compares-badly", lambda k: k.median(series(40), ComparesBadly(7)),
     lambda k: oracle.median(series(40), ComparesBadly(7)))
for error in INTERRUPTS:
    # an interrupt there ends the call, though the statements make no such comparison
    case(f"median.period-compares-badly-{error.__name__}",
         lambda k, error=error: k.median(series(40), ComparesBadly(7, error)), error("x"))

for error in ERRORS:
    e = error.__name__
    # truth tests
    case(f"ses_ensemble.smooth-bool-{e}", lambda k, error=error: k.ses_ensemble(series(40), 0.05, 1, FailingBool(error), 1),
         error("x"))
    case(f"get_basis.gradient-bool-{e}", lambda k, error=error: k.get_basis(series(40), 2, -1, FailingBool(error)),
         lambda k, error=error: oracle.get_basis(series(40), 2, -1, FailingBool(error)))
    case(f"calc_cov.mult-bool-{e}", lambda k, error=error: k.calc_cov(series(40), FailingBool(error)),
         lambda k, error=error: oracle.calc_cov(series(40), FailingBool(error)))
    case(f"logic_layer.bool-{e}",
         lambda k, error=error: k.logic_layer({"smoother": FailingBool(error), "ma": 2}),
         lambda k, error=error: S(k).logic_layer({"smoother": FailingBool(error), "ma": 2}))
    # comparisons
    case(f"fsign.compare-{e}", lambda k, error=error: k.fsign(FailingCompare(1, error)),
         lambda k, error=error: oracle.fsign(FailingCompare(1, error)))
    case(f"get_basis.decay-compare-{e}",
         lambda k, error=error: k.get_basis(series(40), 2, FailingCompare(-1, error), 0),
         lambda k, error=error: oracle.get_basis(series(40), 2, FailingCompare(-1, error), 0))
    case(f"lasso_nb.tol-compare-{e}", lambda k, error=error: k.lasso_nb(X(), series(40), 0.5, FailingCompare(0, error), 5),
         lambda k, error=error: oracle.lasso_nb(X(), series(40), 0.5, FailingCompare(0, error), 5))
    case(f"coverage_score.compare-{e}",
         lambda k, error=error: k.coverage_score([1.0, FailingCompare(2, error)], [3.0, 3.0], [0.0, 0.0]),
         lambda k, error=error: S(k).coverage_score([1.0, FailingCompare(2, error)], [3.0, 3.0], [0.0, 0.0]))
    # every hook raising
    case(f"ses.alpha-raises-{e}", lambda k, error=error: k.ses(series(40), Raises(error)),
         lambda k, error=error: oracle.ses(series(40), Raises(error)))
    case(f"cap_outliers.cap-raises-{e}", lambda k, error=error: k.cap_outliers(series(40), Raises(error)),
         lambda k, error=error: oracle.cap_outliers(series(40), Raises(error)))
    case(f"lasso_nb.alpha-raises-{e}", lambda k, error=error: k.lasso_nb(X(), series(40), Raises(error), 0.001, 5),
         lambda k, error=error: oracle.lasso_nb(X(), series(40), Raises(error), 0.001, 5))
    case(f"calc_mse.element-raises-{e}",
         lambda k, error=error: k.calc_mse([1.0, Raises(error), 3.0], [1.0, 2.0, 3.0]),
         lambda k, error=error: oracle.calc_mse(np.array([1.0, Raises(error), 3.0]), np.array([1.0, 2.0, 3.0])))
    case(f"_ols.element-raises-{e}",
         lambda k, error=error: k._ols(X(5), [1.0, 2.0, Raises(error), 4.0, 5.0]),
         lambda k, error=error: error("x"))
    case(f"fast_ols.size-raises-{e}", lambda k, error=error: k.fast_ols(SizedList(range(3), Raises(error)), series(3)),
         lambda k, error=error: oracle.fast_ols(SizedList(range(3), Raises(error)), series(3)))
    case(f"siegel_repeated_medians.size-raises-{e}",
         lambda k, error=error: k.siegel_repeated_medians(SizedList(range(3), Raises(error)), series(3)), error("x"))
    case(f"get_bound.interval-raises-{e}", lambda k, error=error: k.get_bound(np.linspace(-1, 1, 9), Raises(error)),
         lambda k, error=error: S.get_bound(np.linspace(-1, 1, 9), Raises(error)))
    case(f"cross_validation.test-size-raises-{e}",
         lambda k, error=error: k.cross_validation(series(40), Raises(error), 2, k.Forecaster()),
         lambda k, error=error: S(k).cross_validation(series(40), Raises(error), 2, k.Forecaster()))
    case(f"build_dist.horizon-raises-{e}",
         lambda k, error=error: k.build_dist(series(40), Raises(error), 2, k.Forecaster()),
         lambda k, error=error: S(k).build_dist(series(40), Raises(error), 2, k.Forecaster()))

# Products of object arrays whose element operation fails: the element's own
# exception (numpy's dot goes on past it and reports a SystemError, and its
# matmul loop frees a result it still holds).
def failing_columns(error, shape=(4, 2)):
    X = np.ones(shape, dtype=object)
    X[1, 0] = ElementFails(error)
    return X


def failing_off_diagonal(error, k=3):
    lam = np.eye(k).astype(object)
    lam[0, 1] = ElementFails(error)
    return lam


for error in ERRORS:
    e = error.__name__
    # np.dot(X[:, j], R) with R of two and of three dimensions
    case(f"lasso_nb.object-dot-2d-{e}",
         lambda k, error=error: k.lasso_nb(failing_columns(error), np.ones((4, 3)), 0.1, 0.001, 2), error("x"))
    case(f"lasso_nb.object-dot-3d-{e}",
         lambda k, error=error: k.lasso_nb(failing_columns(error), np.ones((2, 4, 3)), 0.1, 0.001, 2), error("x"))
    # np.matmul(X.T, np.diag(weights)) and np.matmul(np.eye(k), lam)
    case(f"wls.object-weights-{e}",
         lambda k, error=error: k.wls(X(6, 3), series(6), np.array([1.0, ElementFails(error)] * 3, dtype=object)),
         error("x"))
    case(f"ridge.object-penalty-{e}", lambda k, error=error: k.ridge(X(6, 3), series(6), failing_off_diagonal(error)),
         error("x"))

# A lookalike of the library's function type as the model: used as the object it is.
case("cross_validation.lookalike-model", lambda k: k.cross_validation(series(40), 4, 2, lookalike()),
     lambda k: S(k).cross_validation(series(40), 4, 2, lookalike()))
case("get_interval.lookalike-model", lambda k: k.get_interval(series(40), 2, 2, 0.9, lookalike()),
     lambda k: S(k).get_interval(series(40), 2, 2, 0.9, lookalike()))

# calc_rsq turns every ordinary failure into 0; an interrupt ends the call.
for error in ERRORS:
    case(f"calc_rsq.element-raises-{error.__name__}",
         lambda k, error=error: k.calc_rsq([1.0, Raises(error), 3.0], [1.0, 2.0, 3.0]),
         (lambda k: 0) if error is ValueError else error("x"))

# A keyword whose name compares badly: the lookup of X raises, as `"X" in kwargs` does.
case("cross_validation.keyword-compares-badly",
     lambda k: k.cross_validation(series(40), 4, 0, k.Forecaster(), **{Name("X"): None}),
     lambda k: S(k).cross_validation(series(40), 4, 0, k.Forecaster(), **{Name("X"): None}))


@pytest.mark.parametrize("name, call, reference", CASES)
def test_hostile_arguments(module, name, call, reference):
    if not hasattr(module, name):
        pytest.skip(f"{module.__name__} has no {name}")
    got = quiet(lambda: call(module))
    want = quiet(lambda: reference(module)) if callable(reference) else reference
    assert_same(got, want)  # an interrupt included: the very type, never swallowed or replaced
    assert_works(module)


# korvel.Math's own kernels take the same objects the same way.
MATH_CASES = [p for p in CASES if p.id.startswith(("lasso_nb.", "siegel_repeated_medians."))]


@pytest.mark.parametrize("name, call, reference", MATH_CASES)
def test_hostile_arguments_math(name, call, reference):
    math = importlib.import_module("korvel.Math")
    got = quiet(lambda: call(math))
    want = quiet(lambda: reference(math)) if callable(reference) else reference
    assert_same(got, want)
    assert_works(math)


# ---- a helper a kernel looks up, bound to a lookalike of the function type ----

# (kernel, helper, call): the kernel calls the helper as the object it is: a
# TypeError as calling a non-callable object raises it, or the helper's result
HELPERS = [
    ("lasso_nb", "fsign", lambda k: k.lasso_nb(X(), series(40), 0.5, 0.001, 5)),
    ("siegel_repeated_medians", "calc_slope", lambda k: k.siegel_repeated_medians(np.arange(9.0), series(9))),
    ("ses_ensemble", "ses", lambda k: k.ses_ensemble(series(40), 0.05, 1, 1, 1)),
    ("OLS", "_ols", lambda k: k.OLS().fit(X(), series(40)) or k.OLS.__dict__["fit"].__globals__["_ols"](X(), series(40))),
]


@pytest.mark.parametrize("callable_", [False, True], ids=["not callable", "calls the helper"])
@pytest.mark.parametrize("kernel, helper, call", HELPERS, ids=[h[0] for h in HELPERS])
def test_helper_bound_to_a_lookalike(module, monkeypatch, kernel, helper, call, callable_):
    if getattr(module, kernel).__module__ != module.__name__:
        pytest.skip(f"{module.__name__}'s {kernel} is korvel.Math's, which looks no helper up")
    real = getattr(module, helper)

    def not_callable(*args):
        raise TypeError("'korvel_function' object is not callable")

    # the reference: the helper itself, or a function failing as the call of a non-callable does
    monkeypatch.setattr(module, helper, real if callable_ else not_callable)
    want = quiet(lambda: call(module))
    monkeypatch.setattr(module, helper, lookalike(real if callable_ else None))
    got = quiet(lambda: call(module))
    assert_same(got, want)
    monkeypatch.undo()
    assert_works(module)


# ---- the exogenous methods: a guard drops ordinary failures only ----

@pytest.mark.parametrize("error", [ValueError, Stop] + INTERRUPTS)
def test_exog_guards_let_base_exceptions_through(module, error):
    df, ex = frames()
    forecast = [10.0, Raises(error)]
    mode4 = module.ExogClassificationStrategy.Mode4
    got = quiet(lambda: module.ExogClassification.add_exog(forecast, df, 2, [ex], mode4))
    if error is ValueError:
        assert isinstance(got, tuple)  # the failing step only is dropped
    else:
        assert type(got) is error
    df, ex = frames(numeric=True)
    args = [forecast, df, 12, 2, [ex]] + ([] if module.__name__.endswith("series_toolbox") else [4])
    got = quiet(lambda: module.ExogRegression.add_exog(*args))
    assert isinstance(got, tuple) if error is ValueError else type(got) is error
    assert_works(module)


@pytest.mark.parametrize("error", ERRORS)
def test_handle_exog_data_strategy_compares_badly(module, error):
    df, ex = frames()
    spec = {"data": [ex], "strategy": FailingCompare(1, error)}
    got = quiet(lambda: module.SeriesToolbox.handle_exog_data(np.full(2, 10.0), df, "MS", 2, spec, None))
    assert type(got) is error
    assert_works(module)


# ---- arrays numpy cannot copy: its MemoryError, never an empty error ----

def uncopyable():
    """A float64 view of 2**40 elements over one value: any copy fails."""
    return np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2 ** 40,), strides=(0,))


@pytest.mark.parametrize("call", [
    lambda k: k.median(uncopyable(), None),
    lambda k: k.ses(uncopyable(), 0.3),
    lambda k: k.calc_cov(uncopyable(), 1),
    lambda k: k.coverage_score(uncopyable(), uncopyable(), uncopyable()),
], ids=["median", "ses", "calc_cov", "coverage_score"])
def test_uncopyable_arrays_raise_memory_error(module, call):
    assert isinstance(quiet(lambda: call(module)), MemoryError)
    assert_works(module)


# ---- names the glue looks up: a colliding key's failure is raised ----

@pytest.fixture
def colliding_key(module):
    """A key in the module namespace that collides with "ses" and whose
    comparison raises KeyboardInterrupt once armed; removed afterwards."""
    ns = vars(module)

    class Key:
        armed = False

        def __hash__(self):
            return hash("ses")

        def __eq__(self, other):
            if Key.armed:
                raise KeyboardInterrupt
            return self is other

    ses = ns.pop("ses")
    key = Key()
    ns[key] = None
    ns["ses"] = ses  # after the key on the probe sequence
    Key.armed = True
    yield
    Key.armed = False
    del ns[key]
    ns["ses"] = ses


def test_namespace_lookup_raises_what_the_key_raises(module, colliding_key):
    got = quiet(lambda: module.ses_ensemble(series(30), 0.05, 1, 1, 1))
    assert type(got) is KeyboardInterrupt


# ---- Forecaster methods beyond fit and predict ----

def test_conformal_robust_that_shrinks_the_series(module):
    y = series(60)
    model = module.Forecaster()
    model.robust = shrinking(Shrinks(1), y)
    got = quiet(lambda: model.conformal(y, 2, 2, 0.9))
    assert isinstance(got, (tuple, Exception)), got  # never past the shrunk series' end
    assert_works(module)


@pytest.mark.parametrize("error", INTERRUPTS)
def test_conformal_penalty_read_that_raises(module, error):
    # the first read raises: the one the native route makes to see whether it
    # can take the refits must not drop it
    class Model(module.Forecaster):
        reads = 0

        @property
        def penalty(self):
            Model.reads += 1
            if Model.reads == 1:
                raise error
            return None

        @penalty.setter
        def penalty(self, value):
            pass

    got = quiet(lambda: Model().conformal(series(60), 2, 2, 0.9))
    assert type(got) is error


@pytest.mark.parametrize("error", INTERRUPTS)
def test_optimize_candidate_whose_keys_raise(module, monkeypatch, error):
    class Candidate:
        @property
        def keys(self):
            raise error

    # optimize looks its candidates up where its class was made (korvel_engine's is brisel_engine's)
    home = importlib.import_module(module.Forecaster.__module__)
    monkeypatch.setattr(home, "default_configs", lambda *a: [Candidate(), {"max_rounds": 1}])
    got = quiet(lambda: module.Forecaster().optimize(series(60), 4, 1))
    assert type(got) is error



# ---- arrays whose data sit off their type's alignment ----
#
# numpy allows an array at any address (a record read from a binary file, a
# view into a byte buffer): every entry takes one as it takes an aligned copy
# of the same values, bit for bit. Each case makes its call with its arrays
# passed through `a`: np.array (an aligned copy) or unaligned; frames hold
# such arrays as their columns and stamps.

def same_bits(got, want):
    if got is want:
        return
    if isinstance(want, BaseException):
        assert type(got) is type(want) and str(got) == str(want), (got, want)
    elif isinstance(want, pd.DataFrame):
        assert type(got) is pd.DataFrame, got
        same_bits(got.index, want.index)
        same_bits(got.columns, want.columns)
        for column in range(want.shape[1]):
            same_bits(got.iloc[:, column], want.iloc[:, column])
    elif isinstance(want, pd.Series):
        assert type(got) is pd.Series and got.name == want.name and got.dtype == want.dtype, (got, want)
        same_bits(got.index, want.index)
        same_bits(got.to_numpy(), want.to_numpy())
    elif isinstance(want, pd.Index):
        assert type(got) is type(want) and got.names == want.names and got.dtype == want.dtype, (got, want)
        same_bits(got.to_numpy(), want.to_numpy())
    elif isinstance(want, (np.ndarray, np.generic, float)):
        assert type(got) is type(want), (got, want)
        got, want = np.asarray(got), np.asarray(want)
        assert got.dtype == want.dtype and got.shape == want.shape, (got, want)
        if want.dtype == object:
            same_bits(got.tolist(), want.tolist())
        else:
            assert got.tobytes() == want.tobytes(), (got, want)
    elif isinstance(want, dict):
        assert type(got) is type(want) and list(got) == list(want), (got, want)
        for key in want:
            same_bits(got[key], want[key])
    elif isinstance(want, (list, tuple)):
        assert type(got) is type(want) and len(got) == len(want), (got, want)
        for x, y in zip(got, want):
            same_bits(x, y)
    elif hasattr(want, "__dict__") and not isinstance(want, type) and not callable(want):
        assert type(got) is type(want), (got, want)
        same_bits(vars(got), vars(want))  # a model: its fitted state
    else:
        assert got == want, (got, want)


def framed(a, frame):
    """frame with its columns and stamps through a."""
    index = pd.DatetimeIndex(a(frame.index.asi8).view(frame.index.dtype), copy=False)
    return pd.DataFrame({c: a(frame[c].to_numpy()) for c in frame}, index=index, copy=False)


def exog_frames(a, numeric=False):
    return tuple(framed(a, f) for f in frames(numeric))


def panel_frame(a, lengths=(20, 24)):
    """A long frame of two daily series; the row labels through a too."""
    stamps = np.concatenate([pd.date_range("2021-01-01", periods=n, freq="D").asi8 for n in lengths])
    values = np.concatenate([series(n) for n in lengths])
    ids = np.repeat(np.array(["a", "b"], dtype=object), lengths)
    return pd.DataFrame({"unique_id": ids, "ds": a(stamps).view("M8[ns]"), "y": a(values)},
                        index=pd.Index(a(np.arange(len(values))), copy=False), copy=False)


def fitted(k, a, **kw):
    f = k.Forecaster()
    f.fit(a(series(60)), **kw)
    return f


def with_model(model, result):
    return result, model


UNALIGNED = [
    ("median", lambda k, a: k.median(a(series(40)), 12)),
    ("median.no-period", lambda k, a: k.median(a(series(40)), None)),
    ("ses", lambda k, a: k.ses(a(series(40)), 0.3)),
    ("ses_ensemble", lambda k, a: k.ses_ensemble(a(series(40)), 0.05, 1, 1, 1)),
    ("ses_ensemble.moving-average", lambda k, a: k.ses_ensemble(a(series(40)), 0.05, 1, 0, 2)),
    ("fourier", lambda k, a: k.fourier(a(series(40)), 12, 2)),
    ("fastsin", lambda k, a: k.fastsin(a(series(40)))),
    ("fastcos", lambda k, a: k.fastcos(a(X()))),
    ("get_seasonality_weights", lambda k, a: k.get_seasonality_weights(a(series(40)), 12)),
    ("get_basis", lambda k, a: k.get_basis(a(series(40)), 3, -1, 0)),
    ("get_basis.gradient-strategy", lambda k, a: k.get_basis(a(series(40)), 2, None, 1)),
    ("get_future_basis", lambda k, a: k.get_future_basis(a(np.cumsum(np.ones((40, 4)), axis=0)), 5)),
    ("lasso_nb", lambda k, a: k.lasso_nb(a(X()), a(series(40)), 0.5, 0.001, 20)),
    ("siegel_repeated_medians", lambda k, a: k.siegel_repeated_medians(a(np.arange(20.0)), a(series(20)))),
    ("fast_ols", lambda k, a: k.fast_ols(a(np.arange(40.0)), a(series(40)))),
    ("_ols", lambda k, a: k._ols(a(X()), a(series(40)))),
    ("ols", lambda k, a: k.ols(a(X()), a(series(40)))),
    ("wls", lambda k, a: k.wls(a(X()), a(series(40)), a(np.linspace(0.5, 1.5, 40)))),
    ("ridge", lambda k, a: k.ridge(a(X()), a(series(40)), a(np.eye(3)))),
    ("cap_outliers", lambda k, a: k.cap_outliers(a(series(40)), 3)),
    ("calc_mse", lambda k, a: k.calc_mse(a(series(40)), a(series(40) + 1))),
    ("calc_mae", lambda k, a: k.calc_mae(a(series(40)), a(series(40) + 1))),
    ("calc_mape", lambda k, a: k.calc_mape(a(series(40)), a(series(40) + 1))),
    ("calc_smape", lambda k, a: k.calc_smape(a(series(40)), a(series(40) + 1))),
    ("calc_rsq", lambda k, a: k.calc_rsq(a(series(40)), a(series(40) + 1))),
    ("calc_cov", lambda k, a: k.calc_cov(a(series(40)), 1)),
    ("calc_trend_strength", lambda k, a: k.calc_trend_strength(a(series(40)), a(series(40) * 2))),
    ("calc_seas_strength", lambda k, a: k.calc_seas_strength(a(series(40)), a(series(40) * 2))),
    ("calc_slope", lambda k, a: k.calc_slope(a(np.arange(9.0)), a(series(9)), a(np.arange(9.0)[::-1]), 3.0)),
    # numpy's ufunc machinery writes through its own aligned buffer into out
    ("calc_slope.out", lambda k, a: k.calc_slope(a(np.arange(9.0)), 1.0, 2.0, a(series(9)), out=a(np.zeros(9)))),
    ("cross_validation", lambda k, a: k.cross_validation(a(series(40)), 3, 2, k.Forecaster(), 1)),
    ("build_dist", lambda k, a: k.build_dist(a(series(40)), 3, 2, k.Forecaster())),
    ("get_interval", lambda k, a: k.get_interval(a(series(40)), 2, 2, [0.5, 0.9], k.Forecaster())),
    ("get_bound", lambda k, a: k.get_bound(a(np.linspace(-1, 1, 9)), 0.9)),
    ("coverage_score", lambda k, a: k.coverage_score(a(series(40)), a(series(40) + 1), a(series(40) - 1))),
    ("ExogClassification.add_exog",
     lambda k, a: k.ExogClassification.add_exog(a(np.full(2, 10.0)), *exog_frames(a)[:1], 2, list(exog_frames(a)[1:]),
                                                k.ExogClassificationStrategy.Mode4)),
    ("ExogRegression.add_exog",
     lambda k, a: k.ExogRegression.add_exog(a(np.full(2, 10.0)), exog_frames(a, True)[0], 12, 2,
                                            [exog_frames(a, True)[1]],
                                            *([] if k.__name__.endswith("series_toolbox") else [4]))),
    ("SeriesToolbox.convert_ndarray_to_dataframe",
     lambda k, a: k.SeriesToolbox.convert_ndarray_to_dataframe(a(np.full(2, 10.0)), exog_frames(a)[0], "MS", 2,
                                                               [exog_frames(a)[1]])),
    ("SeriesToolbox.handle_exog_data",
     lambda k, a: k.SeriesToolbox.handle_exog_data(a(np.full(2, 10.0)), exog_frames(a)[0], "MS", 2,
                                                   {"data": [exog_frames(a)[1]],
                                                    "strategy": k.ExogClassificationStrategy.Mode4}, None)),
    ("Forecaster.fit", lambda k, a: fitted(k, a, seasonal_period=12)),
    ("Forecaster.fit.X", lambda k, a: fitted(k, a, X=a(X(60)), exogenous_lr=0.5)),
    ("Forecaster.fit.periods", lambda k, a: fitted(k, a, seasonal_period=[12, 4], smoother=None, moving_medians=True,
                                                   seasonality_weights=True, ma=[1, 3], n_changepoints=4)),
    ("Forecaster.fit.fourier", lambda k, a: fitted(k, a, fourier_order=3)),
    ("Forecaster.predict", lambda k, a: (lambda f: with_model(f, f.predict(6)))(fitted(k, a, seasonal_period=12))),
    ("Forecaster.predict.X", lambda k, a: (lambda f: with_model(f, f.predict(6, a(X(6)))))(
        fitted(k, a, X=a(X(60)), exogenous_lr=0.5))),
    ("Forecaster.optimize", lambda k, a: (lambda f: with_model(f, f.optimize(a(series(60)), 3, 2, 3, 12, "mae")))(
        k.Forecaster())),
    ("Forecaster.conformal", lambda k, a: (lambda f: with_model(f, f.conformal(a(series(60)), 2, 2, [0.5, 0.9])))(
        k.Forecaster())),
    ("Forecaster.conformal.X", lambda k, a: (lambda f: with_model(f, f.conformal(a(series(60)), 2, 2, 0.9, a(X(62)))))(
        k.Forecaster())),
    ("Forecaster.seasonal_decompose",
     lambda k, a: (lambda f: with_model(f, f.seasonal_decompose(a(series(60)))))(fitted(k, a, seasonal_period=12))),
    ("fit_from_df", lambda k, a: k.fit_from_df(panel_frame(a), 2, "D", verbose=0)),
    ("optimize_from_df", lambda k, a: k.optimize_from_df(panel_frame(a), 2, 2, 1, "D", seasonal_period=7, verbose=0)),
]


# every module, and korvel.Math for its own two kernels
UNALIGNED_CASES = [pytest.param(m, name, call, id=f"{name}-{m.split('.')[1]}") for name, call in UNALIGNED
                   for m in ["korvel.brisel_engine", "korvel.korvel_engine", "korvel.series_toolbox", "korvel.Math"]
                   if m != "korvel.Math" or name in ("lasso_nb", "siegel_repeated_medians")]


@pytest.mark.parametrize("module_name, name, call", UNALIGNED_CASES)
def test_unaligned_arrays_as_aligned_copies(module_name, name, call):
    k = importlib.import_module(module_name)
    if not hasattr(k, name.split(".")[0]):
        pytest.skip(f"{module_name} has no {name.split('.')[0]}")
    want = quiet(lambda: call(k, np.array))
    got = quiet(lambda: call(k, unaligned))
    same_bits(got, want)
