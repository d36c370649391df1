"""Candidate grids, their validity rules, rolling-origin cross-validation and the parameter search."""

import re
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from selection_support import Recorder, brisel, mod, recorder  # noqa: F401

P = object()  # stands for the list form of the period in the tables below

WITH_PERIOD = [(True, 3, P), (True, 20, None), (True, 20, P), (False, 3, P), (False, 20, None), (False, 20, P)]
WITHOUT_PERIOD = [
    (True, 0.5, 5, None), (True, 0.5, 20, None), (True, -1, 5, None), (True, -1, 20, None),
    (False, 0.5, 5, None), (False, 0.5, 20, None), (False, -1, 5, None), (False, -1, 20, None),
]


def rows(candidates, keys):
    return [tuple(c[k] for k in keys) for c in candidates]


@pytest.mark.parametrize("period, expected_period", [(7, [7]), ([7, 30], [7, 30]), (12.0, [12.0])])
def test_default_grid_with_a_period(mod, period, expected_period):
    out = mod.default_configs(period)
    assert [list(c) for c in out] == [["smoother", "max_rounds", "seasonal_period"]] * 6
    got = rows(out, ["smoother", "max_rounds", "seasonal_period"])
    assert [(s, r, None if p is None else P) for s, r, p in got] == WITH_PERIOD
    lists = [c["seasonal_period"] for c in out if c["seasonal_period"] is not None]
    assert all(p == expected_period for p in lists)
    # one list object shared by every candidate, the caller's own when given a list
    assert all(p is lists[0] for p in lists)
    if isinstance(period, list):
        assert lists[0] is period


def test_default_grid_without_a_period(mod):
    out = mod.default_configs(None)
    assert [list(c) for c in out] == [["smoother", "cov_threshold", "max_rounds", "seasonal_period"]] * 8
    assert rows(out, ["smoother", "cov_threshold", "max_rounds", "seasonal_period"]) == WITHOUT_PERIOD
    assert [type(c["cov_threshold"]) for c in out[:2]] == [float, float]


@pytest.mark.parametrize(
    "grid, expected",
    [
        ({}, [{}]),
        ({"smoother": [True], "ma": [None, 3]}, [{"smoother": True, "ma": None}]),
        ({"seasonality_weights": [True], "seasonal_period": [None, [12]]},
         [{"seasonality_weights": True, "seasonal_period": [12]}]),
        ({"a": [1, 2], "b": "xy"}, [{"a": 1, "b": "x"}, {"a": 1, "b": "y"}, {"a": 2, "b": "x"}, {"a": 2, "b": "y"}]),
        ({"max_rounds": [3], "seasonal_period": [None]}, []),
        ({"max_rounds": [1, 2]}, [{"max_rounds": 1}, {"max_rounds": 2}]),  # rule 1 needs both keys
        ({"a": []}, []),
    ],
)
def test_given_grid_is_expanded_last_key_fastest(mod, grid, expected):
    assert mod.default_configs(7, grid) == expected
    assert mod.default_configs(None, grid) == expected


def test_grid_errors_propagate(mod):
    with pytest.raises(AttributeError):
        mod.default_configs(None, [("a", [1])])
    with pytest.raises(TypeError):
        mod.default_configs(None, {"a": 5})
    with pytest.raises(TypeError):  # None < 4 cannot be compared
        mod.default_configs(None, {"seasonal_period": [None], "max_rounds": [None]})


@pytest.mark.parametrize(
    "cand, valid",
    [
        ({"seasonal_period": None, "max_rounds": 3}, False),
        ({"seasonal_period": None, "max_rounds": 4}, True),
        ({"seasonal_period": [7], "max_rounds": 3}, True),
        ({"seasonal_period": None}, True),
        ({"smoother": True, "ma": 3}, False),
        ({"smoother": 1, "ma": [1, 3]}, False),
        ({"smoother": True, "ma": None}, True),
        ({"smoother": False, "ma": 3}, True),
        ({"seasonality_weights": True, "seasonal_period": None}, False),
        ({"seasonality_weights": True, "seasonal_period": 12}, True),
        ({"seasonality_weights": False, "seasonal_period": None, "max_rounds": 20}, True),
        ({"seasonality_weights": True}, True),
        ({}, True),
    ],
)
def test_logic_layer_rules(mod, cand, valid):
    assert mod.logic_layer(cand) is valid


def test_logic_layer_reads_logic_check_from_the_namespace(monkeypatch, brisel):
    seen = []
    monkeypatch.setattr(brisel, "logic_check", lambda want, keys: seen.append(list(want)) or False)
    assert brisel.logic_layer({"seasonal_period": None, "max_rounds": 1}) is True
    assert seen == [["seasonal_period", "max_rounds"], ["smoother", "ma"], ["seasonal_period", "seasonality_weights"]]


@pytest.mark.parametrize(
    "want, keys, expected",
    [(["a", "b"], {"a": 1, "b": 2}.keys(), True), (["a", "c"], {"a": 1}, False), ([], [], True), ("ab", "abc", True)],
)
def test_logic_check(mod, want, keys, expected):
    assert mod.logic_check(want, keys) is expected


# ---- cross_validation ----

def test_windows_move_back_by_step_size(mod, recorder):
    y = np.arange(20.0)
    out = mod.cross_validation(y, 4, 3, recorder, step_size=2, alpha=0.3)
    assert list(out) == ["mse", "mae", "mape", "smape", "residuals"]
    fits = recorder.fits()
    assert [len(f[1]) for f in fits] == [16, 14, 12]
    assert all(f[2] == {"X": None, "alpha": 0.3} for f in fits)
    assert [p[1:] for p in recorder.predicts()] == [(4, None)] * 3
    held_out = [y[16:20], y[14:18], y[12:16]]
    for i, (test, train_end) in enumerate(zip(held_out, [15.0, 13.0, 11.0])):
        pred = np.full(4, train_end)
        np.testing.assert_array_equal(out["residuals"][i], test - pred)
        for key in ["mse", "mae", "mape", "smape"]:
            assert out[key][i] == getattr(mod, "calc_" + key)(test, pred)


def test_exogenous_rows_follow_the_windows(mod, recorder):
    y = np.arange(12.0)
    X = np.arange(24.0).reshape(12, 2)
    kwargs = {"X": X, "ma": 2}
    mod.cross_validation(y, 3, 2, recorder, step_size=1, **kwargs)
    fits, preds = recorder.fits(), recorder.predicts()
    np.testing.assert_array_equal(fits[0][2]["X"], X[:9])
    np.testing.assert_array_equal(preds[0][2], X[9:12])
    np.testing.assert_array_equal(fits[1][2]["X"], X[:8])
    np.testing.assert_array_equal(preds[1][2], X[8:11])
    assert fits[0][2]["ma"] == 2
    # a copy is cut, so the model never holds the caller's matrix
    assert not np.shares_memory(fits[0][2]["X"], X)
    assert kwargs == {"X": X, "ma": 2}


def test_explicit_none_for_X_means_no_regressors(mod, recorder):
    mod.cross_validation(np.arange(10.0), 2, 1, recorder, X=None)
    assert recorder.fits()[0][2] == {"X": None}


@pytest.mark.parametrize(
    "n, test_size, step, expected_train, expected_test",
    [
        (10, 0, 1, [0], [[]]),           # y[:-0] holds no values
        (5, 6, 1, [0], [[0, 1, 2, 3, 4]]),
        (10, 3, 0, [7, 7], [[7, 8, 9]] * 2),
    ],
)
def test_window_edges(mod, n, test_size, step, expected_train, expected_test):
    class Model(Recorder):
        def predict(self, h, X=None):
            super().predict(h, X)
            return np.zeros(len(y[len(self.fits()[-1][1]):][:h]))

    model = Model()
    y = np.arange(float(n))
    if test_size == 0:  # the metrics of an empty window take numpy's empty mean
        with pytest.warns(RuntimeWarning):
            out = mod.cross_validation(y, test_size, len(expected_train), model, step_size=step)
    else:
        out = mod.cross_validation(y, test_size, len(expected_train), model, step_size=step)
    assert [len(f[1]) for f in model.fits()] == expected_train
    assert [list(r) for r in out["residuals"]] == expected_test


def test_no_splits_gives_empty_lists(mod, recorder):
    out = mod.cross_validation(np.arange(10.0), 2, 0, recorder)
    assert out == {"mse": [], "mae": [], "mape": [], "smape": [], "residuals": []}
    assert recorder.calls == []


def test_failures_propagate(mod):
    class Broken(Recorder):
        def fit(self, y, **kwargs):
            raise RuntimeError("no fit")

    with pytest.raises(RuntimeError, match="no fit"):
        mod.cross_validation(np.arange(10.0), 2, 1, Broken())
    with pytest.raises(TypeError):
        mod.cross_validation(np.arange(10.0), 2, 1.5, Recorder())
    with pytest.raises(TypeError, match="multiple values"):
        mod.cross_validation(np.arange(10.0), 2, 1, Recorder(), **{"y": 1})


# ---- the search, through Python-level stand-ins ----

class Model:
    """Stands in for the namespace's Forecaster: records how it is built."""

    built = []

    def __init__(self, verbose=1, robust=None):
        Model.built.append(verbose)


@pytest.fixture
def search(monkeypatch, mod):
    """Forecaster.optimize with Python stand-ins for Forecaster and cross_validation.

    `scores` maps a candidate's `key` value to the metric list its cross-validation returns
    (or an exception to raise); `calls` records (test_size, n_splits, step_size, candidate).
    """
    optimize = mod.Forecaster.optimize
    state = SimpleNamespace(scores={}, calls=[], key="max_rounds")
    Model.built = []

    def cross_validation(y, test_size, n_splits, model_obj, step_size=1, **kwargs):
        assert isinstance(model_obj, Model)
        state.calls.append((test_size, n_splits, step_size, kwargs))
        out = state.scores.get(kwargs.get(state.key), [1.0])
        if isinstance(out, BaseException):
            raise out
        return {"mse": out, "mae": out, "mape": out, "smape": out, "residuals": out}

    # korvel_engine's Forecaster is brisel_engine's: patch the namespace the method runs in
    ns = optimize.__globals__
    monkeypatch.setitem(ns, "Forecaster", Model)
    monkeypatch.setitem(ns, "cross_validation", cross_validation)
    state.ns = ns
    state.run = lambda y, *a, **k: optimize(SimpleNamespace(verbose=k.pop("verbose", 1)), y, *a, **k)
    return state


@pytest.mark.parametrize(
    "n, test_size, n_steps, expected",
    [
        (15, 12, 3, (6, 1)),
        (10, 12, 3, (3, 1)),
        (19, 12, 3, (12, 1)),
        (20, 12, 3, (12, 3)),
        (8, 7, 2, (1, 1)),     # 7 -> 3 -> 1, no further test
        (6, 1, 1, (0, 1)),
        (30, 6, 2, (6, 2)),
    ],
)
def test_plan_adapts_to_the_series_length(search, n, test_size, n_steps, expected):
    search.run(np.arange(float(n)), test_size, n_steps, step_size=4, params={"max_rounds": [1]})
    assert [c[:3] for c in search.calls] == [expected + (4,)]
    assert all(type(c[0]) is int for c in search.calls)


def test_each_candidate_gets_a_fresh_model_with_the_callers_verbose(search):
    search.run(np.arange(40.0), 6, 2, seasonal_period=12, verbose=7)
    assert Model.built == [7] * 6
    assert [c[3] for c in search.calls] == search_candidates(12)


def search_candidates(period):
    from korvel.brisel_engine import default_configs

    return default_configs(period)


@pytest.mark.parametrize(
    "scores, winner",
    [
        ({1: [3.0, 1.0], 2: [1.0, 1.0], 3: [2.0]}, 2),            # mean 2, 1, 2
        ({1: [1.0], 2: [0.5, 1.5], 3: [1.0]}, 1),                 # ties: the first one
        ({1: [1.0], 2: [np.nan], 3: [np.nan, 0.0]}, 2),           # NaN is lowest, the first NaN wins
        ({1: RuntimeError("x"), 2: [2e10], 3: [5.0]}, 3),         # failures score 10000000000
        ({1: [], 2: [4.0], 3: [9.0]}, 2),                         # np.mean([]) warns: an error here
    ],
)
def test_first_lowest_mean_score_wins(search, scores, winner):
    # some candidate scored: silent (the suite's filter would raise a warning)
    search.scores = scores
    grid = {"max_rounds": [1, 2, 3]}
    cands = [{"max_rounds": v} for v in (1, 2, 3)]
    assert search.run(np.arange(40.0), 6, 2, params=grid) == cands[winner - 1]


def test_the_winner_is_the_candidate_object_itself(search, monkeypatch):
    cands = [{"max_rounds": 1}, {"max_rounds": 2}]
    monkeypatch.setitem(search.ns, "default_configs", lambda period, configs: cands)
    search.scores = {1: [2.0], 2: [1.0]}
    assert search.run(np.arange(40.0), 6, 2) is cands[1]


@pytest.mark.parametrize(
    "scores, grid, failure",
    [
        ({2: [0.0]}, {"max_rounds": [1, 2], "step_size": [3]},      # collides with step_size
         "TypeError: cross_validation() got multiple values for keyword argument 'step_size'"),
        ({1: RuntimeError("x"), 2: ValueError(), 3: KeyError()}, {"max_rounds": [1, 2, 3]}, "RuntimeError: x"),
        ({1: ArithmeticError(), 2: ValueError()}, {"max_rounds": [1, 2]}, "ArithmeticError"),
    ],
)
def test_every_candidate_failing_returns_the_first_and_warns(search, scores, grid, failure):
    search.scores = scores
    with pytest.warns(RuntimeWarning) as caught:
        out = search.run(np.arange(40.0), 6, 2, params=grid)
    assert out == {k: v[0] for k, v in grid.items()}
    assert [str(w.message) for w in caught] == [
        "Forecaster.optimize: no candidate could be scored, so the first one is returned; it failed with " + failure]


def test_a_failure_that_will_not_print_is_still_reported(search):
    class Unprintable(Exception):
        def __str__(self):
            raise ValueError("no text")

    search.scores = {1: Unprintable()}
    with pytest.warns(RuntimeWarning, match=r"it failed with .*Unprintable: <exception str\(\) failed>"):
        search.run(np.arange(40.0), 6, 2, params={"max_rounds": [1]})


def test_the_warning_as_an_error_is_raised_cleanly(search):
    search.scores = {1: RuntimeError("x")}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="no candidate could be scored"):
            search.run(np.arange(40.0), 6, 2, params={"max_rounds": [1, 1]})
    assert len(search.calls) == 2


@pytest.mark.parametrize("first", [[1.0], RuntimeError("x")], ids=["scored", "failed"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_end_the_search(search, error, first):
    # not a failure of the candidate: no score, and no warning of failures before it
    search.scores = {1: first, 2: error}
    with pytest.raises(type(error)):
        search.run(np.arange(40.0), 6, 2, params={"max_rounds": [1, 2, 3]})
    assert len(search.calls) == 2


class Folded(str):
    """Equal to any casing of itself; defining __eq__ leaves it without a hash."""

    def __eq__(self, other):
        return self.lower() == str(other).lower()


class Colliding:
    """Hashes as "mae" does, so a lookup has to compare it, and the comparison raises."""

    def __init__(self, error):
        self.error = error

    def __hash__(self):
        return hash("mae")

    def __eq__(self, other):
        raise self.error


class Unhashed:
    def __hash__(self):
        raise LookupError("no hash")


# A metric is looked up as a key of the result is: a hashable name that is not one is refused with
# ValueError; whatever the lookup itself raises (no hash, a failing comparison) propagates as it is.
BAD_METRICS = [
    ("rmse", ValueError),
    ("MAE", ValueError),
    ("mae ", ValueError),
    (b"mae", ValueError),
    (None, ValueError),
    (3, ValueError),
    (("mae",), ValueError),
    (["mae"], TypeError),                      # unhashable
    (np.array(["mae"]), TypeError),
    (Folded("MAE"), TypeError),
    (Colliding(RuntimeError("no comparison")), RuntimeError),
    (Colliding(KeyboardInterrupt()), KeyboardInterrupt),
    (Unhashed(), LookupError),
]
NAMES = r"expected one of 'mse', 'mae', 'mape', 'smape', 'residuals'"


def raises_for_metric(metric, error):
    match = "unknown metric " + re.escape(repr(metric)) + ": " + NAMES if error is ValueError else None
    return pytest.raises(error, match=match)


def metric_id(v):
    return v if isinstance(v, str) else getattr(v, "__name__", type(v).__name__)


@pytest.mark.parametrize("metric, error", BAD_METRICS, ids=metric_id)
def test_a_metric_the_result_has_no_list_for_is_refused_first(search, metric, error):
    with raises_for_metric(metric, error):
        search.run(np.arange(40.0), 6, 2, metric=metric)
    assert search.calls == [] and Model.built == []


@pytest.mark.parametrize("metric", ["mse", "mae", "mape", "smape", "residuals", np.str_("mae"),
                                    type("Name", (str,), {})("mae")])
def test_every_key_of_the_result_is_a_metric(search, metric):
    assert search.run(np.arange(40.0), 6, 2, metric=metric, params={"max_rounds": [1]}) == {"max_rounds": 1}


def test_an_empty_candidate_list_cannot_be_chosen_from(search):
    with pytest.raises(ValueError):
        search.run(np.arange(40.0), 6, 2, params={"max_rounds": []})


def test_an_empty_grid_returns_the_empty_candidate(search):
    assert search.run(np.arange(40.0), 6, 2, params={}) == {}
    assert search.calls == [(6, 2, 1, {})]


def test_errors_outside_the_guard_propagate(search):
    with pytest.raises(TypeError):
        search.run(5, 6, 2)  # no length
    with pytest.raises(TypeError):
        search.run(np.arange(40.0), 6, None)


# ---- the search with the module's own Forecaster ----

class RecordingNumpy:
    """Stands in for the namespace's np: records the scores np.argmin chooses from."""

    def __init__(self):
        self.scores = []

    def __getattr__(self, name):
        return getattr(np, name)

    def argmin(self, scores):
        self.scores.append(list(scores))
        return np.argmin(scores)


def random_case(rng):
    n = int(rng.integers(6, 90))
    t = np.arange(n)
    kind = rng.integers(0, 6)
    period = [None, 4, 7, 12, [4, 6]][rng.integers(0, 5)]
    p = period if isinstance(period, int) else 6
    y = rng.normal(size=n) * rng.uniform(0.1, 3)
    if kind >= 1:
        y = y + rng.uniform(-1, 1) * t / 5 + rng.uniform(1, 30)
    if kind >= 2:
        y = y + rng.uniform(0, 5) * np.sin(2 * np.pi * t / p)
    if kind == 4:
        y = np.round(y)  # ties
    if kind == 5:
        y[: n // 2] = y[0]  # a flat stretch
    plan = dict(
        test_size=int(rng.integers(0, 14)),
        n_steps=int(rng.integers(0, 4)),
        step_size=int(rng.integers(0, 5)),
        seasonal_period=period,
        metric=["mse", "mae", "mape", "smape"][rng.integers(0, 4)],
    )
    if rng.random() < 0.2:
        plan["params"] = {"smoother": [None, False], "ma": [None, 3], "n_changepoints": [0.25, 5]}
    return y, plan


def searched(ns, y, plan, python_cv):
    """The winner and every candidate's score; python_cv rebinds cross_validation."""
    recorder = RecordingNumpy()
    saved = ns["np"], ns["cross_validation"]
    ns["np"] = recorder
    if python_cv:
        native = saved[1]
        ns["cross_validation"] = lambda *a, **k: native(*a, **k)
    try:
        winner = ns["Forecaster"]().optimize(y, **plan)
    except RuntimeWarning as e:  # every candidate failed: the routes name the same failure
        winner = type(e), str(e)
    except Exception as e:  # noqa: BLE001 - compared below
        winner = type(e)
    finally:
        ns["np"], ns["cross_validation"] = saved
    # repr keeps the type and every bit, and NaN equals NaN
    return winner, [[repr(v) for v in scores] for scores in recorder.scores]


@pytest.mark.parametrize("warn", ["error", "ignore"])  # numpy's warnings fail a candidate, or give NaN scores
@pytest.mark.parametrize("seed", range(3))
def test_native_search_matches_the_python_route(mod, seed, warn):
    ns = mod.Forecaster.optimize.__globals__
    rng = np.random.default_rng(seed)
    for _ in range(50):
        y, plan = random_case(rng)
        with warnings.catch_warnings():
            warnings.simplefilter(warn)
            native = searched(ns, y, plan, python_cv=False)
            python = searched(ns, y, plan, python_cv=True)
        assert native == python, (y, plan)


@pytest.mark.parametrize(
    "plan",
    [
        dict(test_size=6, n_steps=2, step_size=6, seasonal_period=12, metric="mae"),
        dict(test_size=3, n_steps=3, step_size=1, metric="residuals"),      # through Python
        dict(test_size=3, n_steps=2, step_size=1, metric="rmse"),           # refused before any fit
        dict(test_size=0, n_steps=2),                                       # every candidate fails
        dict(test_size=3, n_steps=2, params={"max_rounds": [3, 4], "X": [None]}),
        dict(test_size=3, n_steps=2, params={"max_rounds": [3, 4], "no_such": [1]}),
        dict(test_size=3, n_steps=2, params={"max_rounds": [3, 4], "y": [None]}),
        dict(test_size=3, n_steps=2, params={"trend_penalty": [False], "multiplicative": [True, False]}),
        dict(test_size=2.0, n_steps=2),
        dict(test_size=3, n_steps=2, step_size=-1),
        dict(test_size=np.int64(3), n_steps=2),
    ],
)
def test_search_routes_agree_on_edge_plans(brisel, plan):
    y = 50 + np.random.default_rng(4).normal(size=40).cumsum()
    ns = brisel.Forecaster.optimize.__globals__
    assert searched(ns, y, plan, False) == searched(ns, y, plan, True)


def unscored(failure):
    return pytest.warns(RuntimeWarning, match=r"^Forecaster\.optimize: no candidate could be scored, so the first "
                                              r"one is returned; it failed with " + failure)


@pytest.mark.parametrize(
    "y, plan, failure",
    [
        (np.full(30, np.nan), dict(seasonal_period=12), "ValueError: "),
        (np.r_[50.0, np.full(29, np.nan)], dict(), "ValueError: "),
        (np.arange(6.0), dict(test_size=3, n_steps=1), "IndexError: "),    # 3 halves to 1, then to 0: y[:-0]
        (np.arange(6.0), dict(test_size=0), "IndexError: "),
        (np.array([5.0]), dict(seasonal_period=12), "IndexError: "),       # nothing left to train on
        (np.arange(40.0), dict(params={"max_rounds": [3, 4], "no_such": [1]}), "TypeError: .*'no_such'"),
    ],
    ids=["NaN", "NaN after a value", "short", "no test values", "one value", "unknown keyword"],
)
def test_a_search_in_which_nothing_scored_warns_and_returns_the_first(mod, monkeypatch, y, plan, failure):
    plan = dict(dict(test_size=6, n_steps=2, step_size=1), **plan)
    with unscored(failure) as caught:
        out = mod.Forecaster().optimize(y, **plan)
    assert len(caught) == 1 and caught[0].filename == __file__  # where optimize was called
    assert out == mod.default_configs(plan.get("seasonal_period"), plan.get("params"))[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert mod.Forecaster().optimize(y, **plan) == out
    # the search through Python names the same failure
    ns = mod.Forecaster.optimize.__globals__
    native = ns["cross_validation"]
    monkeypatch.setitem(ns, "cross_validation", lambda *a, **k: native(*a, **k))
    with pytest.warns(RuntimeWarning) as through_python:
        assert mod.Forecaster().optimize(y, **plan) == out
    assert [str(w.message) for w in through_python] == [str(caught[0].message)]


def test_a_search_in_which_some_candidates_fail_is_silent(mod):
    y = 50 + np.random.default_rng(1).normal(size=40).cumsum()
    # max_rounds None cannot be counted: that candidate fails, the other scores
    assert mod.Forecaster().optimize(y, 4, 2, params={"max_rounds": [None, 20]}) == {"max_rounds": 20}


def test_the_warning_of_the_real_search_as_an_error(mod):
    # the suite's filter turns it into an error: raised as such, no other error left behind
    with pytest.raises(RuntimeWarning, match="no candidate could be scored"):
        mod.Forecaster().optimize(np.full(30, np.nan), 6, 2)
    assert mod.Forecaster().optimize(np.arange(30.0), 6, 2, params={"max_rounds": [5]}) == {"max_rounds": 5}


def daily_panel(n=30):
    y = 50 + np.random.default_rng(5).normal(size=n).cumsum()
    return pd.DataFrame({"unique_id": "a", "ds": pd.date_range("2021-01-01", periods=n, freq="D"), "y": y})


@pytest.mark.parametrize("metric, error", BAD_METRICS, ids=metric_id)
def test_a_bad_metric_is_refused_by_both_entry_points(mod, metric, error):
    y = daily_panel()["y"].to_numpy()
    with raises_for_metric(metric, error):
        mod.Forecaster().optimize(y, test_size=6, n_steps=2, step_size=6, seasonal_period=12, metric=metric)
    with raises_for_metric(metric, error):
        mod.optimize_from_df(daily_panel(), 3, 6, 2, "D", step_size=6, seasonal_period=12, metric=metric)


def test_search_leaves_the_instance_alone_and_returns_a_candidate_object(brisel, monkeypatch):
    y = 50 + np.random.default_rng(2).normal(size=48).cumsum()
    cands = [{"max_rounds": 3, "seasonal_period": [12]}, {"max_rounds": 20, "seasonal_period": [12]}]
    monkeypatch.setattr(brisel, "default_configs", lambda period, configs: cands)
    m = brisel.Forecaster(verbose=3)
    m.fit(y)
    before = dict(vars(m))
    winner = m.optimize(y, 6, 2, step_size=6, seasonal_period=12)
    assert any(winner is c for c in cands)
    assert vars(m).keys() == before.keys()
    assert all(vars(m)[k] is v for k, v in before.items())


def test_search_on_series_of_other_kinds(brisel):
    y = list(50 + np.random.default_rng(3).normal(size=40).cumsum())
    as_array = brisel.Forecaster().optimize(np.array(y), 4, 2, seasonal_period=7)
    assert brisel.Forecaster().optimize(y, 4, 2, seasonal_period=7) == as_array
    assert brisel.Forecaster().optimize(__import__("pandas").Series(y), 4, 2, seasonal_period=7) == as_array


@pytest.mark.skipif(not hasattr(__import__("signal"), "setitimer"), reason="needs an interval timer")
def test_an_interrupt_ends_the_native_search(brisel):
    import signal

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    y = 100 + np.random.default_rng(0).normal(size=3000).cumsum()
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            brisel.Forecaster().optimize(y, 30, 20, step_size=30, seasonal_period=12)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


ODD = [None, 0, -2, 3, 2.5, "mae", [], np.array([]), np.zeros((3, 3)), np.array([np.nan] * 12), {}, {"a": [1]},
       [1.0, 2.0, 3.0], np.arange(30.0), True, 10**30]


def test_odd_arguments_of_the_search_raise_python_errors(brisel):
    rng = np.random.default_rng(9)
    for _ in range(400):
        args = [ODD[i] for i in rng.integers(0, len(ODD), 7)]
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                brisel.Forecaster().optimize(*args)
        except Exception:
            pass


# ---- places and defaults in the namespace ----

SELECTION = ["cross_validation", "logic_check", "logic_layer", "default_configs", "get_interval", "build_dist",
             "get_bound", "coverage_score"]


def test_functions_follow_get_seasonality_weights(mod):
    names = list(vars(mod))
    at = names.index("get_seasonality_weights")
    assert names[at + 1: at + 9] == SELECTION
    assert names[at + 9] == "fourier"


@pytest.mark.parametrize(
    "name, defaults",
    [("cross_validation", (1,)), ("default_configs", (None,)), ("logic_check", None), ("logic_layer", None),
     ("get_interval", None), ("build_dist", None), ("get_bound", None), ("coverage_score", None)],
)
def test_function_defaults(mod, name, defaults):
    fn = getattr(mod, name)
    assert fn.__defaults__ == defaults
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__annotations__ == {}


@pytest.mark.parametrize(
    "name, defaults",
    [("optimize", (1, None, "smape", None)), ("conformal", (None,)), ("seasonal_decompose", None), ("plot", None),
     ("plot_decomposition", None)],
)
def test_method_defaults(mod, name, defaults):
    fn = vars(mod.Forecaster)[name]
    assert fn.__defaults__ == defaults
    assert fn.__qualname__ == "Forecaster." + name
    members = [k for k in vars(mod.Forecaster) if not k.startswith("__") or k == "__init__"]
    assert members == ["__init__", "fit", "predict", "optimize", "conformal", "seasonal_decompose", "plot",
                       "plot_decomposition"]
