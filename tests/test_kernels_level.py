"""Level and smoothing kernels: block medians, exponential smoothing, the level step."""
import numpy as np
import pytest

from kernel_check import LENGTHS, assert_same, series
from oracle import median as np_median, ses as np_ses, ses_ensemble as np_ses_ensemble


# ---- worked examples ----

TEN = np.array([5.0, 1.0, 9.0, 2.0, 8.0, 3.0, 7.0, 4.0, 6.0, 0.5])


def test_median_examples(module):
    np.testing.assert_array_equal(module.median(np.array([3.0, 1, 2, 10]), None), [2.5] * 4)
    # three blocks of three; the tail takes the median of the last three values
    np.testing.assert_array_equal(module.median(TEN, 3), [5, 5, 5, 3, 3, 3, 6, 6, 6, 4])
    twelve = np.arange(12.0)[::-1]
    np.testing.assert_array_equal(module.median(twelve, 4), [9.5] * 4 + [5.5] * 4 + [1.5] * 4)
    np.testing.assert_array_equal(module.median(TEN, 1), TEN)
    np.testing.assert_array_equal(module.median(TEN, 10), [np.median(TEN)] * 10)
    out = module.median(np.array([]), 4)
    assert out.shape == (0,) and out.dtype == np.float64


@pytest.mark.parametrize("y", [TEN, list(TEN), TEN.astype(int)], ids=["array", "list", "int"])
def test_median_period_longer_than_series_is_one_block(module, y):
    np.testing.assert_array_equal(module.median(y, 25), [np.median(y)] * 10)


def test_ses_examples(module):
    y = np.array([4.0, 1.0, 7.0, 2.0])
    np.testing.assert_array_equal(module.ses(y, 1), y)
    np.testing.assert_array_equal(module.ses(y, 0), [4.0] * 4)
    np.testing.assert_array_equal(module.ses(np.array([3.5]), 0.3), [3.5])
    np.testing.assert_array_equal(module.ses([1, 2, 3], 1), [1.0, 2.0, 3.0])
    np.testing.assert_allclose(module.ses(y, 0.5), [4.0, 2.5, 4.75, 3.375], rtol=1e-15)


def test_ses_ensemble_examples(module):
    y = TEN
    out = module.ses_ensemble(y)
    np.testing.assert_array_equal(out[:2], y[:2])
    np.testing.assert_allclose(out[2:], (y[1:-1] + y[2:]) / 2, rtol=1e-15)
    np.testing.assert_array_equal(module.ses_ensemble(y, order=0), y)
    np.testing.assert_array_equal(module.ses_ensemble(y, order=9), y)
    np.testing.assert_array_equal(module.ses_ensemble(y, order=100), y)
    smoothed = module.ses_ensemble(y, smooth=1)
    curves = [np_ses(y, a) for a in np.arange(0.05, 1, 0.05)]
    assert len(curves) == 19
    np.testing.assert_allclose(smoothed, np.mean(curves, axis=0), rtol=1e-14)
    assert smoothed[0] == y[0]
    np.testing.assert_array_equal(module.ses_ensemble(y, smooth=1, order=5), smoothed)
    np.testing.assert_array_equal(module.ses_ensemble(y, 0.05, 1.0, True, 3), smoothed)


def test_ses_ensemble_empty_grid_gives_nan_with_warning(module):
    with pytest.warns(RuntimeWarning, match="invalid value"):
        out = module.ses_ensemble(TEN, 0.5, 0.5, 1)
    assert out.shape == (10,) and np.isnan(out).all()


def test_empty_series(module):
    with pytest.raises(IndexError):
        module.ses(np.array([]), 0.5)
    with pytest.raises(IndexError):
        module.ses([], 0.5)
    assert module.ses_ensemble(np.array([])).shape == (0,)
    with pytest.raises(IndexError):
        module.ses_ensemble(np.array([]), smooth=1)


def test_defaults_are_ints_where_declared(module):
    defaults = module.ses_ensemble.__defaults__
    assert defaults == (0.05, 1, 0, 1)
    assert [type(d) for d in defaults] == [float, int, int, int]


def test_ses_ensemble_calls_the_ses_in_the_namespace(module, monkeypatch):
    calls = []

    def traced(y, alpha):
        calls.append(alpha)
        return np.ones(len(y))

    monkeypatch.setattr(module, "ses", traced)
    np.testing.assert_array_equal(module.ses_ensemble(TEN, 0.05, 0.2, 1), np.ones(10))
    np.testing.assert_allclose(calls, np.arange(0.05, 0.2, 0.05))


def test_alpha_grid_follows_arange(module, monkeypatch):
    # the grid's values and length are numpy's, also for awkward bounds
    seen = []
    monkeypatch.setattr(module, "ses", lambda y, a: seen.append(a) or np.zeros(len(y)))
    for lo, hi in [(0.05, 1.0), (0.1, 0.95), (0.013, 0.8), (-0.3, 0.31), (0.2, 0.2000001), (1e-9, 1)]:
        seen.clear()
        module.ses_ensemble(TEN, lo, hi, 1)
        np.testing.assert_array_equal(seen, np.arange(lo, hi, 0.05))


# ---- every kernel against numpy ----

LEVEL_CASES = {
    "median_none": (lambda m, y: m.median(y, None), lambda y: np_median(y, None)),
    "median_1": (lambda m, y: m.median(y, 1), lambda y: np_median(y, 1)),
    "median_7": (lambda m, y: m.median(y, 7), lambda y: np_median(y, 7)),
    "median_12": (lambda m, y: m.median(y, 12), lambda y: np_median(y, 12)),
    "ses_0.3": (lambda m, y: m.ses(y, 0.3), lambda y: np_ses(y, 0.3)),
    "ses_1.7": (lambda m, y: m.ses(y, 1.7), lambda y: np_ses(y, 1.7)),
    "ses_ensemble_ma1": (lambda m, y: m.ses_ensemble(y), lambda y: np_ses_ensemble(y)),
    "ses_ensemble_ma4": (lambda m, y: m.ses_ensemble(y, order=4), lambda y: np_ses_ensemble(y, order=4)),
    "ses_ensemble_ma0": (lambda m, y: m.ses_ensemble(y, order=0), lambda y: np_ses_ensemble(y, order=0)),
    "ses_ensemble_smooth": (lambda m, y: m.ses_ensemble(y, smooth=1), lambda y: np_ses_ensemble(y, smooth=1)),
    "ses_ensemble_grid": (lambda m, y: m.ses_ensemble(y, 0.13, 0.71, 1), lambda y: np_ses_ensemble(y, 0.13, 0.71, 1)),
}


@pytest.mark.parametrize("nan", [False, True], ids=["finite", "nan"])
@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("case", list(LEVEL_CASES))
def test_level_kernels_match_numpy(module, case, n, nan):
    kernel, reference = LEVEL_CASES[case]
    y = series(n, nan, seed=1)
    assert_same(lambda v: kernel(module, v), reference, y)


# ---- inputs from anywhere never crash ----

BAD_INPUTS = [
    ("median", (np.array([]), None)),
    ("median", (np.array([]), 3)),
    ("median", (np.array([2.0]), None)),
    ("median", (np.array([2.0]), 1)),
    ("median", (np.array([1.0, np.nan, 3.0]), 2)),
    ("median", (np.array([1.0, np.inf, -np.inf, 3.0]), 2)),
    ("median", (np.arange(9), 2)),
    ("median", (np.arange(9).astype(object), 2)),
    ("median", ([4, 1, 3, 2, 5], 2)),
    ("median", ([4, 1, 3, 2, 5], None)),
    ("median", (np.ones((4, 3)), 2)),
    ("median", (np.ones((4, 3)), None)),
    ("median", (np.arange(9.0), 0)),
    ("median", (np.arange(9.0), 2.0)),
    ("median", (np.arange(9.0), np.int64(3))),
    ("median", (np.arange(9.0), "3")),
    ("median", (5.0, None)),
    ("ses", (np.array([]), 0.5)),
    ("ses", (np.array([2.0]), 0.5)),
    ("ses", (np.array([1.0, np.nan, 2.0]), 0.5)),
    ("ses", (np.array([1.0, np.inf, 2.0]), 0.5)),
    ("ses", (np.full(3000, 1e300), 3.0)),
    ("ses", (np.arange(9), 0.5)),
    ("ses", (np.arange(9), 2)),
    ("ses", (np.arange(9).astype(object), 0.5)),
    ("ses", ([1.0, 2.0, 3.0], 0.5)),
    ("ses", (np.ones((3, 2)), 0.5)),
    ("ses", (np.arange(5.0), None)),
    ("ses", (np.array([2.0]), None)),
    ("ses", (np.arange(5.0), "a")),
    ("ses", (np.arange(5.0), np.float32(0.3))),
    ("ses", (None, 0.5)),
    ("ses_ensemble", (np.array([]),)),
    ("ses_ensemble", (np.array([]), 0.05, 1, 1)),
    ("ses_ensemble", (np.array([2.0]), 0.05, 1, 1)),
    ("ses_ensemble", (np.array([2.0, np.nan, 1.0]), 0.05, 1, 1)),
    ("ses_ensemble", (np.arange(9), 0.05, 1, 1)),
    ("ses_ensemble", (np.arange(9), 0.05, 1, 0, 2)),
    ("ses_ensemble", (np.arange(9).astype(object), 0.05, 1, 0, 2)),
    ("ses_ensemble", ([3.0, 1.0, 2.0, 5.0], 0.05, 1, 0, 1)),
    ("ses_ensemble", ([3.0, 1.0, 2.0, 5.0], 0.05, 1, 1)),
    ("ses_ensemble", (np.ones((4, 2)),)),
    ("ses_ensemble", (np.arange(9.0), 0.05, 1, 0, -1)),
    ("ses_ensemble", (np.arange(9.0), 0.05, 1, 0, -3)),
    ("ses_ensemble", (np.arange(9.0), 0.05, 1, 0, 1.5)),
    ("ses_ensemble", (np.arange(9.0), np.nan, 1, 0)),
    ("ses_ensemble", (np.arange(9.0), None, 1, 0)),
    ("ses_ensemble", (np.arange(9.0), -np.inf, 1, 1)),
    ("ses_ensemble", (np.arange(9.0), 1.0, 0.05, 1)),
    ("ses_ensemble", (np.arange(9.0), -3.0, 1.0, 1)),
    ("ses_ensemble", (np.arange(9.0), 0.05, 1, np.array([1, 0]))),
]

REFERENCES = {"median": np_median, "ses": np_ses, "ses_ensemble": np_ses_ensemble}


@pytest.mark.parametrize("name,args", BAD_INPUTS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(BAD_INPUTS)])
def test_odd_inputs_behave_as_the_numpy_code(module, name, args):
    assert_same(getattr(module, name), REFERENCES[name], *args)


@pytest.mark.parametrize("period", [-1, -3])
def test_median_negative_period_is_refused(module, period):
    with pytest.raises(ValueError, match="seasonal_period"):
        module.median(TEN, period)


def test_median_float_period_is_a_type_error(module):
    with pytest.raises(TypeError, match="slice indices"):
        module.median(TEN, 20.0)


def test_inputs_are_not_modified(module):
    y = TEN.copy()
    for call in (lambda: module.median(y, 3), lambda: module.ses(y, 0.4),
                 lambda: module.ses_ensemble(y, smooth=1), lambda: module.ses_ensemble(y, order=2)):
        call()
        np.testing.assert_array_equal(y, TEN)
