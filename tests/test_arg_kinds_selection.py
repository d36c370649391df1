"""Argument kinds of the search, cross-validation, interval and decomposition functions.

Each case runs the module's function and the same statements written plainly (oracle.Selection, over the
module's own Forecaster and metrics) on one kind of argument: both must give the same value, or raise the same
exception type. The expected column records which it is (for the search: whether some candidate scored, every
candidate failed, or no candidate was scored at all)."""

import warnings
from collections import OrderedDict
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from kernel_check import BOOL_INDEX
from oracle import Selection

RETURNS = "returns"
SCORED, FAILED, UNSCORED = "some candidate scored", "every candidate failed", "no split scored"

Y = 50 + np.random.default_rng(4).normal(size=30).cumsum()


def canon(v):
    """A comparable form that keeps types and every bit (NaN equals NaN)."""
    if isinstance(v, pd.Series):
        return "Series", list(v.index), canon(v.to_numpy())
    if isinstance(v, np.ndarray):
        return type(v).__name__, str(v.dtype), v.shape, [repr(x) for x in v.ravel().tolist()]
    if isinstance(v, (list, tuple)):
        return type(v).__name__, [canon(x) for x in v]
    if isinstance(v, dict):
        return "dict", [(k, canon(x)) for k, x in v.items()]
    return type(v).__name__, repr(v)


def outcome(call):
    """(RETURNS, the value's canonical form) or (the exception type, None); numpy's warnings are not errors
    here, so that a value is compared whatever it warns about."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return RETURNS, canon(call())
        except Exception as e:  # noqa: BLE001 - the type is compared
            return type(e), None


def label(value):
    """A test id: the repr on one line, cut short."""
    text = " ".join(repr(value).split())
    return text if len(text) <= 60 else text[:57] + "..."


def same(expected, got, want):
    """The module's outcome is the statements' one, and of the expected kind (an exception type or a
    subclass of it, or RETURNS)."""
    assert got == want
    kind = got[0]
    assert kind is expected or (RETURNS not in (kind, expected) and issubclass(kind, expected)), kind


def same_or_truth(expected, got, want):
    """As `same`, where a bool expected is the truth value returned."""
    if isinstance(expected, bool):
        same(RETURNS, got, want)
        assert got[1] == ("bool", repr(expected))
    else:
        same(expected, got, want)


class StepModel:
    """A model object that forecasts its last training value for the steps np.arange(1, h + 1), and
    records the horizons it is given."""

    def __init__(self):
        self.horizons = []

    def fit(self, y, X=None, **kwargs):
        self.last = np.asarray(y)[-1]

    def predict(self, forecast_horizon, X=None):
        self.horizons.append(forecast_horizon)
        return np.arange(1, forecast_horizon + 1) * 0.0 + self.last


# ---- cross-validation: test_size, n_splits, step_size ----

CV_PLAN = dict(test_size=3, n_splits=2, step_size=1)


@pytest.mark.parametrize(
    "name, kind, expected",
    [
        ("test_size", True, RETURNS),             # a bool is an int to slices and sums
        ("test_size", np.True_, RETURNS),         # np.True_ + 0 is an int64
        ("test_size", np.array(True), RETURNS),
        ("test_size", np.int64(3), RETURNS),
        ("test_size", np.int32(3), RETURNS),
        ("test_size", np.array(3), RETURNS),      # a 0-d integer array is an index
        ("test_size", np.uint8(3), RETURNS),      # by its value, not wrapped around when negated
        ("test_size", np.array(3, dtype=np.uint64), RETURNS),
        ("test_size", -1, IndexError),            # the second split is y[:-0], empty
        ("test_size", False, IndexError),         # y[:-0] is empty: no last value to fit on
        ("test_size", 10**20, IndexError),
        ("test_size", 3.0, TypeError),            # a float is no slice index
        ("test_size", 2.5, TypeError),
        ("test_size", np.float64(3.0), TypeError),
        ("test_size", np.nan, TypeError),
        ("test_size", np.inf, TypeError),
        ("test_size", np.array([3]), TypeError),
        ("test_size", None, TypeError),
        ("test_size", "3", TypeError),
        ("test_size", [3], TypeError),
        ("n_splits", True, RETURNS),              # range(True): one split
        ("n_splits", False, RETURNS),             # no split
        ("n_splits", 0, RETURNS),
        ("n_splits", -1, RETURNS),
        ("n_splits", np.int64(2), RETURNS),
        ("n_splits", np.array(2), RETURNS),
        ("n_splits", np.uint8(2), RETURNS),
        ("n_splits", np.True_, RETURNS if BOOL_INDEX else TypeError),  # as range() takes a numpy bool
        ("n_splits", 2.0, TypeError),
        ("n_splits", np.float64(2.0), TypeError),
        ("n_splits", np.nan, TypeError),
        ("n_splits", np.array([2]), TypeError),
        ("n_splits", None, TypeError),
        ("n_splits", "2", TypeError),
        ("n_splits", [2], TypeError),
        ("step_size", True, RETURNS),
        ("step_size", np.True_, RETURNS),
        ("step_size", 0, RETURNS),                # every split the same window
        ("step_size", np.int64(2), RETURNS),
        ("step_size", np.uint8(2), RETURNS),
        ("step_size", np.array(2), RETURNS),
        ("step_size", -1, ValueError),            # the second window holds out 2 values against 3 forecasts
        ("step_size", 1.0, TypeError),            # 0 * 1.0 + 3 is a float bound
        ("step_size", np.nan, TypeError),
        ("step_size", np.array([1]), TypeError),
        ("step_size", None, TypeError),
        ("step_size", "1", TypeError),
        ("step_size", [1], TypeError),
    ],
)
def test_cross_validation_sizes(module, name, kind, expected):
    plan = dict(CV_PLAN, **{name: kind})
    ref = Selection(module)
    got = outcome(lambda: module.cross_validation(Y, plan["test_size"], plan["n_splits"], StepModel(),
                                                  step_size=plan["step_size"]))
    want = outcome(lambda: ref.cross_validation(Y, plan["test_size"], plan["n_splits"], StepModel(),
                                                step_size=plan["step_size"]))
    same(expected, got, want)


@pytest.mark.parametrize("test_size, step_size", [(None, "x"), (2.5, None), ([3], 1.5)])
def test_cross_validation_without_a_split_reads_neither_size(module, test_size, step_size):
    model = StepModel()
    out = module.cross_validation(Y, test_size, 0, model, step_size=step_size)
    assert out == {"mse": [], "mae": [], "mape": [], "smape": [], "residuals": []}
    assert model.horizons == []


@pytest.mark.parametrize(
    "y",
    [Y[:20].tolist(), tuple(Y[:20]), pd.Series(Y[:20]), Y[:20].astype(np.float32), Y[:20].astype(">f8"),
     np.ma.array(Y[:20], mask=np.arange(20) % 4 == 0)],
    ids=["list", "tuple", "Series", "float32", "big-endian", "masked"],
)
@pytest.mark.parametrize("X", [None, np.arange(40.0).reshape(20, 2)], ids=["no X", "X"])
def test_cross_validation_series_kinds(module, y, X):
    ref = Selection(module)
    got = outcome(lambda: module.cross_validation(y, 3, 2, StepModel(), step_size=2, X=X))
    want = outcome(lambda: ref.cross_validation(y, 3, 2, StepModel(), step_size=2, X=X))
    same(RETURNS, got, want)


# ---- the search: its plan, metric, grid and period ----

class RecordingNumpy:
    """Stands in for the namespace's np: records the scores np.argmin chooses from."""

    def __init__(self):
        self.scores = None

    def __getattr__(self, name):
        return getattr(np, name)

    def argmin(self, scores):
        self.scores = list(scores)
        return np.argmin(scores)


def category(scores):
    if all(type(s) is int and s == 10000000000 for s in scores):
        return FAILED
    if all(np.isnan(s) for s in scores):
        return UNSCORED
    return SCORED


def search_outcome(call):
    """outcome(call), and the exception type named by each warning of the search that nothing was scored
    (numpy's warnings are ignored)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("ignore")
        warnings.filterwarnings("always", "Forecaster.optimize: no candidate could be scored", RuntimeWarning)
        try:
            got = RETURNS, canon(call())
        except Exception as e:  # noqa: BLE001 - the type is compared
            got = type(e), None
    return got, [str(w.message).split("it failed with ", 1)[1].split(":", 1)[0] for w in caught]


def compare_search(monkeypatch, module, expected, y=Y, **plan):
    recorder = RecordingNumpy()
    monkeypatch.setitem(module.Forecaster.optimize.__globals__, "np", recorder)
    ref = Selection(module)
    got, got_warned = search_outcome(lambda: module.Forecaster(verbose=2).optimize(y, **plan))
    monkeypatch.undo()
    want, want_warned = search_outcome(lambda: ref.optimize(module.Forecaster(verbose=2), y, **plan))
    assert got == want
    assert got_warned == want_warned
    if want[0] is RETURNS:
        assert [repr(s) for s in recorder.scores] == [repr(s) for s in ref.scores]
        assert category(ref.scores) == expected
        # only a search in which every candidate failed says so
        assert len(got_warned) == (expected == FAILED)
    else:
        assert got[0] is expected
        assert got_warned == []


SEARCH_PLAN = dict(test_size=3, n_steps=2, step_size=1, seasonal_period=6, metric="mae")


@pytest.mark.parametrize(
    "name, kind, expected",
    [
        ("test_size", True, SCORED),
        ("test_size", np.True_, SCORED),
        ("test_size", np.int64(3), SCORED),
        ("test_size", np.uint8(3), SCORED),
        ("test_size", np.array(3), SCORED),
        ("test_size", False, FAILED),             # an empty training window for every candidate
        ("test_size", 3.0, FAILED),               # a float bound fails each candidate, inside the guard
        ("test_size", 2.5, FAILED),
        ("test_size", np.float64(3.0), FAILED),
        ("test_size", np.nan, FAILED),
        ("test_size", np.array([3]), FAILED),
        ("test_size", 10**20, FAILED),            # halved twice, still past the series
        ("test_size", np.inf, OverflowError),     # the plan halves it: int(inf)
        ("test_size", None, TypeError),           # the plan adds it to n_steps
        ("test_size", "3", TypeError),
        ("test_size", [3], TypeError),
        ("test_size", (3,), TypeError),
        ("n_steps", True, SCORED),
        ("n_steps", np.int64(2), SCORED),
        ("n_steps", np.array(2), SCORED),
        ("n_steps", np.inf, SCORED),              # the plan turns it into 1
        ("n_steps", 10**20, SCORED),
        ("n_steps", np.True_, SCORED if BOOL_INDEX else FAILED),  # as range() takes a numpy bool
        ("n_steps", 2.0, FAILED),
        ("n_steps", np.nan, FAILED),              # no comparison holds, so it reaches range()
        ("n_steps", np.array([2]), FAILED),
        ("n_steps", False, UNSCORED),             # no split: the mean of nothing
        ("n_steps", 0, UNSCORED),
        ("n_steps", -1, UNSCORED),
        ("n_steps", None, TypeError),
        ("n_steps", "2", TypeError),
        ("n_steps", [2], TypeError),
        ("step_size", True, SCORED),
        ("step_size", np.True_, SCORED),
        ("step_size", 0, SCORED),
        ("step_size", np.int64(3), SCORED),
        ("step_size", np.uint8(3), SCORED),
        ("step_size", np.array(3), SCORED),
        ("step_size", -1, FAILED),
        ("step_size", 1.0, FAILED),
        ("step_size", np.nan, FAILED),
        ("step_size", None, FAILED),              # only cross-validation reads it
        ("step_size", "1", FAILED),
        ("step_size", [1], FAILED),
        ("metric", "mse", SCORED),
        ("metric", "smape", SCORED),
        ("metric", "residuals", SCORED),          # the mean of the residual arrays
        ("metric", np.str_("mape"), SCORED),
        ("metric", "rmse", ValueError),           # not a key of the result: refused before any fit
        ("metric", "MAE", ValueError),
        ("metric", b"mae", ValueError),
        ("metric", None, ValueError),
        ("metric", ["mae"], TypeError),           # unhashable, as a key of the result
        ("seasonal_period", None, SCORED),
        ("seasonal_period", [6], SCORED),
        ("seasonal_period", [6, 4], SCORED),
        ("seasonal_period", np.int64(6), SCORED),
        ("seasonal_period", (6,), SCORED),        # the candidates without a period still score
        ("seasonal_period", 2.5, SCORED),
        ("seasonal_period", "6", SCORED),
        ("params", {}, SCORED),
        ("params", {"max_rounds": (3, 20)}, SCORED),
        ("params", {"max_rounds": range(3, 5)}, SCORED),
        ("params", {"max_rounds": np.array([3, 20])}, SCORED),
        ("params", OrderedDict(smoother=[True, False], ma=[None, 3]), SCORED),
        ("params", {"max_rounds": [3], "X": [None]}, SCORED),
        ("params", {"max_rounds": "ab"}, FAILED),  # a string is iterated: "a" and "b" as round counts
        ("params", {"no_such": [1]}, FAILED),
        ("params", {"max_rounds": [3], "step_size": [2]}, FAILED),
        ("params", {"max_rounds": [3], "y": [Y]}, FAILED),
        ("params", {"max_rounds": 3}, TypeError),   # not iterable
        ("params", {"max_rounds": []}, ValueError),  # no candidate to choose from
        ("params", {"seasonal_period": [None], "max_rounds": [None]}, TypeError),  # None < 4
        ("params", [("max_rounds", [3])], AttributeError),
        ("params", "max_rounds", AttributeError),
    ],
)
def test_search_arguments(monkeypatch, module, name, kind, expected):
    compare_search(monkeypatch, module, expected, **dict(SEARCH_PLAN, **{name: kind}))


@pytest.mark.parametrize(
    "y",
    [Y.tolist(), tuple(Y), pd.Series(Y), Y.astype(np.float32), Y.astype(">f8"), np.asfortranarray(Y),
     np.ma.array(Y), Y[::-1].copy()[::-1]],
    ids=["list", "tuple", "Series", "float32", "big-endian", "fortran", "masked", "reversed view"],
)
def test_search_series_kinds(monkeypatch, module, y):
    compare_search(monkeypatch, module, SCORED, y=y, **SEARCH_PLAN)


# ---- the candidate grid and its rules ----

@pytest.mark.parametrize(
    "period",
    [6, 6.0, 2.5, True, False, 0, -6, np.int64(6), np.array(6), np.nan, "6", (6,), (), b"x"],
    ids=label,
)
def test_default_grid_wraps_any_period_but_a_list(module, period):
    candidates = module.default_configs(period)
    periods = [c["seasonal_period"] for c in candidates]
    assert [p is None for p in periods] == [False, True, False, False, True, False]
    wrapped = periods[0]
    assert type(wrapped) is list and len(wrapped) == 1 and wrapped[0] is period
    assert all(p is wrapped for p in periods if p is not None)


class Periods(list):
    pass


@pytest.mark.parametrize("period", [[6], [6, 4], [], [None], Periods([6])], ids=label)
def test_default_grid_takes_a_list_itself(module, period):
    periods = [c["seasonal_period"] for c in module.default_configs(period)]
    assert [p is period for p in periods] == [True, False, True, True, False, True]


@pytest.mark.parametrize(
    "configs, expected",
    [
        ({}, 1),
        ({"max_rounds": (3, 20)}, 2),
        ({"max_rounds": range(3)}, 3),
        ({"max_rounds": np.array([5, 20])}, 2),
        ({"ma": "xy"}, 2),                              # a string is iterated
        (OrderedDict(smoother=[True], ma=[None, 3]), 1),
        ({"max_rounds": [5], "ma": []}, 0),
        ({"max_rounds": 5}, TypeError),                 # not iterable
        ({"max_rounds": None}, TypeError),
        ({"seasonal_period": [None], "max_rounds": ["3"]}, TypeError),    # "3" < 4
        ({"seasonal_period": [None], "max_rounds": [np.array([3, 5])]}, ValueError),
        ([("max_rounds", [5])], AttributeError),        # no keys()
        ("max_rounds", AttributeError),
        (5, AttributeError),
    ],
)
def test_given_grid_kinds(module, configs, expected):
    ref = Selection(module)
    got = outcome(lambda: module.default_configs(12, configs))
    want = outcome(lambda: ref.default_configs(12, configs))
    if isinstance(expected, int):
        same(RETURNS, got, want)
        assert len(got[1][1]) == expected
    else:
        same(expected, got, want)


@pytest.mark.parametrize(
    "candidate, expected",
    [
        ({"seasonal_period": None, "max_rounds": 3}, False),
        ({"seasonal_period": None, "max_rounds": 4}, True),
        ({"seasonal_period": None, "max_rounds": 3.9}, False),
        ({"seasonal_period": None, "max_rounds": True}, False),
        ({"seasonal_period": None, "max_rounds": np.True_}, False),
        ({"seasonal_period": None, "max_rounds": np.int64(3)}, False),
        ({"seasonal_period": None, "max_rounds": np.array(3)}, False),
        ({"seasonal_period": None, "max_rounds": np.array([3])}, False),
        ({"seasonal_period": None, "max_rounds": np.nan}, True),        # nan < 4 is false
        ({"seasonal_period": None, "max_rounds": np.inf}, True),
        ({"seasonal_period": None, "max_rounds": -np.inf}, False),
        ({"seasonal_period": None, "max_rounds": np.array([3, 5])}, ValueError),
        ({"seasonal_period": None, "max_rounds": "3"}, TypeError),
        ({"seasonal_period": None, "max_rounds": None}, TypeError),
        ({"seasonal_period": None, "max_rounds": [3]}, TypeError),
        ({"seasonal_period": 12, "max_rounds": None}, True),            # not compared with a period
        ({"seasonal_period": 0, "max_rounds": 3}, True),                # only None counts as no period
        ({"smoother": 1, "ma": 3}, False),
        ({"smoother": 0.0, "ma": 3}, True),
        ({"smoother": np.True_, "ma": 3}, False),
        ({"smoother": np.array([1]), "ma": 3}, False),
        ({"smoother": np.nan, "ma": 3}, False),                         # NaN is true
        ({"smoother": "", "ma": 3}, True),
        ({"smoother": [], "ma": 3}, True),
        ({"smoother": np.array([1, 1]), "ma": 3}, ValueError),
        ({"smoother": np.array([]), "ma": 3}, ValueError),
        ({"smoother": True, "ma": 0}, False),                           # only None counts as no order
        ({"smoother": True, "ma": np.nan}, False),
        ({"smoother": True, "ma": []}, False),
        ({"smoother": None, "ma": 3}, True),
        ({"seasonality_weights": 1, "seasonal_period": None}, False),
        ({"seasonality_weights": np.array([0]), "seasonal_period": None}, True),
        ({"seasonality_weights": np.nan, "seasonal_period": None}, False),
        ({"seasonality_weights": True, "seasonal_period": []}, True),
        ({"seasonality_weights": True, "seasonal_period": 0}, True),
        (OrderedDict(smoother=True, ma=1), False),
        (pd.Series({"smoother": True, "ma": 1}), False),                # keys() and lookups are all it needs
        ({"smoother": True}, True),                                     # a rule needs both keys
        ([("smoother", True)], AttributeError),
        (None, AttributeError),
    ],
    ids=label,
)
def test_candidate_rules_on_value_kinds(module, candidate, expected):
    ref = Selection(module)
    got = outcome(lambda: module.logic_layer(candidate))
    want = outcome(lambda: ref.logic_layer(candidate))
    same_or_truth(expected, got, want)


@pytest.mark.parametrize(
    "keys_to_check, keys, expected",
    [
        (["a", "b"], {"a": 1, "b": 2}.keys(), True),
        (("a",), ["a", "b"], True),
        ("ab", "abc", True),                     # the characters
        ("ab", ["a"], False),
        ({"a": 1}, ["a"], True),                 # a dict's keys
        ([], None, TypeError),                   # issubset needs an iterable
        ([], 3, TypeError),
        ([["a"]], ["a"], TypeError),             # unhashable
        (None, ["a"], TypeError),
        (3, ["a"], TypeError),
        (np.array(["a"]), ["a", "b"], True),
        (["a"], np.array(["a", "b"]), True),
        ([1.0], [1], True),                      # equal numbers are one set member
        ([float("nan")], [float("nan")], False),  # two NaN objects are different members
    ],
    ids=label,
)
def test_key_check_kinds(module, keys_to_check, keys, expected):
    ref = Selection(module)
    got = outcome(lambda: module.logic_check(keys_to_check, keys))
    want = outcome(lambda: ref.logic_check(keys_to_check, keys))
    same_or_truth(expected, got, want)


# ---- residual windows and intervals: forecast_horizon, n_windows ----

@pytest.mark.parametrize(
    "name, kind, expected",
    [
        ("forecast_horizon", True, RETURNS),
        ("forecast_horizon", np.True_, RETURNS),      # split + np.True_ is an int64
        ("forecast_horizon", np.int64(3), RETURNS),
        ("forecast_horizon", np.array(3), RETURNS),
        ("forecast_horizon", np.uint8(3), RETURNS),   # by its value, not wrapped around when negated
        ("forecast_horizon", np.uint64(3), RETURNS),
        ("forecast_horizon", 0, RETURNS),             # empty residual windows
        ("forecast_horizon", False, RETURNS),
        ("forecast_horizon", -1, IndexError),         # the first window is y[:-0], empty
        ("forecast_horizon", 3.0, TypeError),
        ("forecast_horizon", 2.5, TypeError),
        ("forecast_horizon", np.float64(3.0), TypeError),
        ("forecast_horizon", np.nan, TypeError),
        ("forecast_horizon", np.array([3]), TypeError),
        ("forecast_horizon", None, TypeError),
        ("forecast_horizon", "3", TypeError),
        ("forecast_horizon", [3], TypeError),
        ("n_splits", True, RETURNS),
        ("n_splits", np.True_, RETURNS),              # np.True_ + 1 is an int64
        ("n_splits", np.int64(2), RETURNS),
        ("n_splits", np.array(2), RETURNS),
        ("n_splits", np.uint8(2), RETURNS),
        ("n_splits", 0, RETURNS),
        ("n_splits", False, RETURNS),
        ("n_splits", -3, RETURNS),
        ("n_splits", 2.0, TypeError),
        ("n_splits", np.float64(2.0), TypeError),
        ("n_splits", np.nan, TypeError),
        ("n_splits", np.array([2]), TypeError),
        ("n_splits", None, TypeError),
        ("n_splits", "2", TypeError),
        ("n_splits", [2], TypeError),
    ],
)
def test_residual_window_sizes(module, name, kind, expected):
    args = dict(dict(forecast_horizon=3, n_splits=2), **{name: kind})
    ref = Selection(module)
    got = outcome(lambda: module.build_dist(Y, args["forecast_horizon"], args["n_splits"], StepModel()))
    want = outcome(lambda: ref.build_dist(Y, args["forecast_horizon"], args["n_splits"], StepModel()))
    same(expected, got, want)


def test_residual_windows_without_a_window_read_no_horizon(module):
    model = StepModel()
    assert module.build_dist(Y, None, 0, model) == []
    assert model.horizons == []


@pytest.mark.parametrize(
    "name, kind, expected",
    [
        ("forecast_horizon", True, RETURNS),
        ("forecast_horizon", np.True_, RETURNS),
        ("forecast_horizon", np.int64(3), RETURNS),
        ("forecast_horizon", np.array(3), RETURNS),
        ("forecast_horizon", np.uint16(3), RETURNS),
        ("forecast_horizon", 0, IndexError),          # no first column to take
        ("forecast_horizon", False, IndexError),
        ("forecast_horizon", 3.0, TypeError),
        ("forecast_horizon", None, TypeError),
        ("n_windows", True, RETURNS),
        ("n_windows", np.True_, RETURNS),
        ("n_windows", np.int64(4), RETURNS),
        ("n_windows", np.array(4), RETURNS),
        ("n_windows", 0, ValueError),                 # nothing to stack
        ("n_windows", False, ValueError),
        ("n_windows", -1, ValueError),
        ("n_windows", 4.0, TypeError),
        ("n_windows", np.nan, TypeError),
        ("n_windows", None, TypeError),
    ],
)
def test_interval_sizes(module, name, kind, expected):
    args = dict(dict(forecast_horizon=3, n_windows=4), **{name: kind})
    ref = Selection(module)
    got = outcome(lambda: module.get_interval(Y, args["forecast_horizon"], args["n_windows"], [0.5, 0.9],
                                              StepModel()))
    want = outcome(lambda: ref.get_interval(Y, args["forecast_horizon"], args["n_windows"], [0.5, 0.9],
                                            StepModel()))
    same(expected, got, want)


@pytest.mark.parametrize(
    "name, kind, expected",
    [
        ("forecast_horizon", True, RETURNS),
        ("forecast_horizon", np.True_, RETURNS),
        ("forecast_horizon", np.int64(3), RETURNS),
        ("forecast_horizon", np.array(3), RETURNS),
        ("forecast_horizon", np.uint8(3), RETURNS),
        ("forecast_horizon", 0, IndexError),
        ("forecast_horizon", 3.0, TypeError),
        ("forecast_horizon", np.nan, TypeError),
        ("forecast_horizon", None, TypeError),
        ("n_windows", True, RETURNS),
        ("n_windows", np.True_, RETURNS),
        ("n_windows", np.int64(3), RETURNS),
        ("n_windows", np.array(3), RETURNS),
        ("n_windows", np.uint8(3), RETURNS),
        ("n_windows", 0, ValueError),
        ("n_windows", 3.0, TypeError),
        ("n_windows", np.nan, TypeError),
        ("n_windows", None, TypeError),
    ],
)
def test_conformal_sizes(module, name, kind, expected):
    args = dict(dict(forecast_horizon=3, n_windows=3), **{name: kind})
    ref = Selection(module)
    F = module.Forecaster
    got = outcome(lambda: F().conformal(Y, args["forecast_horizon"], args["n_windows"], 0.9, max_rounds=8))
    want = outcome(lambda: ref.conformal(F(), Y, args["forecast_horizon"], args["n_windows"], 0.9, max_rounds=8))
    same(expected, got, want)


@pytest.mark.parametrize(
    "kind",
    [3, True, np.True_, np.int64(3), np.uint8(3), np.array(3)],
    ids=label,
)
def test_horizons_reach_the_model_as_given(module, kind):
    model = StepModel()
    module.cross_validation(Y, kind, 2, model)
    module.build_dist(Y, kind, 2, model)
    assert len(model.horizons) == 4 and all(h is kind for h in model.horizons)


# ---- coverage levels ----

LEVEL_KINDS = [
    (0.9, RETURNS),
    (1, RETURNS),
    (0, RETURNS),
    (-0.0, RETURNS),
    (True, RETURNS),
    (False, RETURNS),
    (np.True_, RETURNS),
    (np.float32(0.9), RETURNS),
    (np.float16(0.5), RETURNS),
    (np.longdouble(0.9), RETURNS),
    (np.int64(1), RETURNS),
    (np.array(0.9), RETURNS),
    (5e-324, RETURNS),
    (np.nan, ValueError),
    (np.inf, ValueError),
    (-np.inf, ValueError),
    (-0.1, ValueError),
    (95, ValueError),
    (1.5, ValueError),
    (None, TypeError),
    ("0.9", TypeError),
    (Decimal("0.5"), TypeError),
    (0.5j, TypeError),
    (Fraction(1, 2), TypeError),           # an object array of levels
]


@pytest.mark.parametrize("level, expected", LEVEL_KINDS, ids=label)
@pytest.mark.parametrize(
    "calibration_set",
    [np.array([1.0, -2.0, 3.5, 0.5]), np.array([1.0, -2.0, 3.5, 0.5])[::-1], np.array([1.0, -2.0, 3.5, 0.5], ">f8")],
    ids=["array", "reversed", "big-endian"],
)
def test_half_width_levels(module, calibration_set, level, expected):
    ref = Selection(module)
    same(expected, outcome(lambda: module.get_bound(calibration_set, level)),
         outcome(lambda: ref.get_bound(calibration_set, level)))


MASKED = np.ma.array([1.0, -2.0, 3.5, 0.5], mask=[0, 0, 1, 0])


@pytest.mark.parametrize(
    "calibration_set, level, expected",
    [
        ([1.0, -2.0, 3.5], 0.9, RETURNS),
        ((1, -2, 3), 1, RETURNS),
        (np.array([1, -2, 3]), 0.5, RETURNS),
        (np.array([True, False]), 1, RETURNS),
        (np.array([True, False]), 0.9, TypeError),     # numpy interpolates no bools
        (np.float32([1, -2, 3]), 0.9, RETURNS),
        (pd.Series([1.0, -2.0, 3.5]), 0.9, RETURNS),
        (np.array([[1.0, -2.0], [3.0, 0.5]]), [0.5, 1.0], RETURNS),    # every value, no axis
        (np.array([np.nan, 1.0]), 0.9, RETURNS),
        (np.array([np.inf, 1.0]), 0.5, RETURNS),
        (2.0, 0.9, RETURNS),
        (np.array(-2.0), 1, RETURNS),
        (MASKED, 0.9, ValueError),                      # numpy's quantile cannot write a masked result
        (MASKED, 1, RETURNS),                           # ... and picks a masked value by its data
        (MASKED, [0.5, 1.0], RETURNS),
        (np.array([]), 0.9, IndexError),
        ([], 1, IndexError),
        ("abc", 0.9, TypeError),
        ([1.0, None], 0.9, TypeError),
    ],
    ids=label,
)
def test_half_width_residual_kinds(module, calibration_set, level, expected):
    ref = Selection(module)
    same(expected, outcome(lambda: module.get_bound(calibration_set, level)),
         outcome(lambda: ref.get_bound(calibration_set, level)))


class Levels(list):
    pass


@pytest.mark.parametrize(
    "coverage, expected",
    [
        (0.9, RETURNS),
        ([0.8, 0.95], RETURNS),
        (Levels([0.8, 0.95]), RETURNS),          # a list subclass is a list of levels
        ([], RETURNS),                            # no bands
        ([1, 0, True], RETURNS),
        ([np.float32(0.5), np.float64(0.9)], RETURNS),
        (np.array(0.9), RETURNS),
        (1, RETURNS),
        (np.True_, RETURNS),
        ((0.8, 0.95), ValueError),                # one level of two quantiles, added to the fitted values
        (np.array([0.8, 0.95]), ValueError),
        ([0.8, np.nan], ValueError),
        ([0.8, 95], ValueError),
        (np.nan, ValueError),
        (np.inf, ValueError),
        (95, ValueError),
        ([0.8, None], TypeError),
        (None, TypeError),
        ("0.9", TypeError),
    ],
    ids=label,
)
def test_conformal_coverage_kinds(module, coverage, expected):
    ref = Selection(module)
    F = module.Forecaster
    got = outcome(lambda: F().conformal(Y, 3, 4, coverage, seasonal_period=6))
    want = outcome(lambda: ref.conformal(F(), Y, 3, 4, coverage, seasonal_period=6))
    same(expected, got, want)
    # get_interval alone takes a tuple or an array as one level of several quantiles
    got = outcome(lambda: module.get_interval(Y, 3, 4, coverage, StepModel()))
    want = outcome(lambda: ref.get_interval(Y, 3, 4, coverage, StepModel()))
    assert got == want


@pytest.mark.parametrize(
    "y",
    [Y.tolist(), tuple(Y), pd.Series(Y), Y.astype(np.float32), Y.astype(">f8"), np.ma.array(Y)],
    ids=["list", "tuple", "Series", "float32", "big-endian", "masked"],
)
def test_conformal_series_kinds(module, y):
    ref = Selection(module)
    F = module.Forecaster
    got = outcome(lambda: F().conformal(y, 3, 4, [0.5, 0.9], seasonal_period=6))
    want = outcome(lambda: ref.conformal(F(), y, 3, 4, [0.5, 0.9], seasonal_period=6))
    same(RETURNS, got, want)


# ---- coverage of a band ----

@pytest.mark.parametrize(
    "actual, upper, lower, expected",
    [
        ([1, 2, 3], [2, 2, 2], [0, 0, 0], 1 - 1 / 3),
        ((1.0, 2.0, 3.0), (2.0, 2.0, 2.0), (0.0, 0.0, 0.0), 1 - 1 / 3),
        (np.array([1, 2, 3]), np.array([2.0, 2.0, 2.0]), np.array([0, 0, 0]), 1 - 1 / 3),
        (np.array([1.0, 2.0, 3.0]), np.array([2.0, 2.0, 2.0, 9.0]), np.zeros(3), 1 - 1 / 3),   # longer bands
        (pd.Series([1.0, 2.0, 3.0]), [2, 2, 2], [0, 0, 0], 1 - 1 / 3),
        (np.array([True, False, True]), [2, 2, 2], [0, 0, 0], 1.0),
        (np.array([np.nan, 2.0, 3.0]), [2, 2, 2], [0, 0, 0], 1 - 1 / 3),                    # NaN is inside
        (np.ma.array([1.0, 2.0, 3.0], mask=[0, 0, 1]), np.full(3, 2.0), np.zeros(3), 1.0),  # masked: inside
        (np.array([1.0, 2.0, 3.0]), np.ma.array([2.0, 2.0, 2.0], mask=[0, 0, 1]), np.zeros(3), 1.0),
        (np.array([1.0, 2.0, 3.0], ">f8"), np.full(3, 2.0, ">f8"), np.zeros(3), 1 - 1 / 3),
        (np.array([-1.0, 2.0, 3.0]), np.full(3, 9.0), np.ma.array([0.0, 0, 0], mask=[1, 0, 0]), 1.0),
        (np.array([]), np.array([]), np.array([]), ZeroDivisionError),
        ([], [], [], ZeroDivisionError),
        ([1, 2, 3], [2, 2], [0, 0, 0], IndexError),
        ([1, 2, 3], np.array([2.0, 2.0]), [0, 0, 0], IndexError),
        (pd.Series([1.0, 2.0, 3.0], index=[5, 6, 7]), [2, 2, 2], [0, 0, 0], KeyError),
        ([1, 2, 3], 2.0, [0, 0, 0], TypeError),
        (np.array([[1.0, 2.0]] * 3), np.full(3, 2.0), np.zeros(3), ValueError),   # a row's truth
        ("abc", [2, 2, 2], [0, 0, 0], TypeError),
        ([None, 1, 2], [2, 2, 2], [0, 0, 0], TypeError),
        (np.array(2.0), [2], [0], TypeError),
        (3, [2], [0], TypeError),
    ],
    ids=label,
)
def test_coverage_kinds(module, actual, upper, lower, expected):
    ref = Selection(module)
    got = outcome(lambda: module.coverage_score(actual, upper, lower))
    want = outcome(lambda: ref.coverage_score(actual, upper, lower))
    if isinstance(expected, float):
        same(RETURNS, got, want)
        assert module.coverage_score(actual, upper, lower) == pytest.approx(expected)
    else:
        same(expected, got, want)


# ---- decomposition: the seasonal_period it looks up ----

@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(seasonal_period=None), RETURNS),
        (dict(seasonal_period=6), RETURNS),
        (dict(seasonal_period=[6]), RETURNS),
        (dict(seasonal_period=[6, 4]), RETURNS),
        (dict(seasonal_period=np.int64(6)), RETURNS),
        (dict(seasonal_period=6, multiplicative=False), RETURNS),
        (dict(seasonal_period=None, multiplicative=True), RETURNS),
        (dict(seasonal_period=6, ma=3, smoother=None), RETURNS),
        (dict(), KeyError),                       # looked up after the fit
        (dict(ma=3), KeyError),
    ],
    ids=label,
)
@pytest.mark.parametrize(
    "y",
    [Y, Y.tolist(), tuple(Y), pd.Series(Y, index=range(100, 130)), Y.astype(np.float32)],
    ids=["array", "list", "tuple", "Series", "float32"],
)
def test_decomposition_kinds(module, y, kwargs, expected):
    F = module.Forecaster
    got = outcome(lambda: F().seasonal_decompose(y, **kwargs))
    want = outcome(lambda: Selection.seasonal_decompose(F(), y, **kwargs))
    same(expected, got, want)
