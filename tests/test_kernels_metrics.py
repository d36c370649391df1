"""Error metrics and series statistics."""
import math
import warnings

import numpy as np
import pytest

from kernel_check import LENGTHS, assert_same, series

EPS = 1e-6


# ---- the same computations written with numpy ----

def walk(point_error):
    def metric(actual, fitted):
        buf = np.zeros(len(actual))
        for k, (a, f) in enumerate(zip(actual, fitted)):
            buf[k] = point_error(a, f)
        return np.mean(buf)
    return metric


np_mse = walk(lambda a, f: (a - f) ** 2)
np_mae = walk(lambda a, f: np.abs(a - f))
np_mape = walk(lambda a, f: np.abs(a - f) / (EPS + a))
np_smape = walk(lambda a, f: np.abs(a - f) / (EPS + np.abs(a + f) / 2))


def np_rsq(y, fitted):
    try:
        mean_y = np.mean(y)
        ssres = sstot = 0
        for v, f in zip(y, fitted):
            sstot += (v - mean_y) ** 2
            ssres += (v - f) ** 2
        return 1 - ssres / sstot
    except BaseException:  # noqa: BLE001 - every failure gives the int 0
        return 0


def np_cov(y, mult=1):
    if mult:
        return np.sqrt(np.exp(np.log(10) * np.std(y) ** 2 - 1))
    return np.std(y) / np.mean(y)


def np_strength(resids, other):
    x = 1 - np.var(resids) / np.var(other)
    return x if x > 0 else 0


def np_cap_outliers(series, outlier_cap=3):
    mean, std = np.mean(series), np.std(series)
    clip = series.clip
    return clip(min=mean - outlier_cap * std, max=mean + outlier_cap * std)


# ---- worked examples ----

@pytest.mark.parametrize("name,actual,fitted,expected", [
    ("calc_mse", [1, 2, 3], [1, 2, 5], 4 / 3),
    ("calc_mae", [2, 4, 6, 8], [1, 3], 0.5),
    ("calc_mae", [2, 4], [1, 3, 100], 1.0),
    ("calc_mape", [4], [3], 1 / 4.000001),
    ("calc_mape", [2, -2], [1, -1], (1 / 2.000001 - 1 / 1.999999) / 2),
    ("calc_mape", [0], [5], 5e6),
    ("calc_smape", [3], [1], 2 / 2.000001),
    ("calc_smape", [1], [-1], 2e6),
    ("calc_smape", [0], [0], 0.0),
    ("calc_mse", np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 5.0]), 4 / 3),
    ("calc_mae", np.array([2.0, 4.0, 6.0, 8.0]), np.array([1.0, 3.0]), 0.5),
    ("calc_mape", np.array([2.0, -2.0]), np.array([1.0, -1.0]), (1 / 2.000001 - 1 / 1.999999) / 2),
])
def test_metric_examples(module, name, actual, fitted, expected):
    result = getattr(module, name)(actual, fitted)
    assert type(result) is np.float64
    assert result == pytest.approx(expected, rel=1e-12)


def warnings_of(fn, *args):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        fn(*args)
    return [(w.category, str(w.message)) for w in seen]


@pytest.mark.parametrize("name", ["calc_mse", "calc_mae", "calc_mape", "calc_smape"])
def test_metric_edges(module, name):
    metric = getattr(module, name)
    # numpy's wording changes between releases: expect what the installed one says
    empty_mean = warnings_of(np.mean, np.array([]))
    for actual in ([], np.array([])):
        with pytest.warns(RuntimeWarning) as seen:
            assert np.isnan(metric(actual, [1.0, 2.0]))
        assert [(w.category, str(w.message)) for w in seen] == empty_mean
    assert np.isnan(metric(np.array([1.0, np.nan, 3.0]), np.array([1.0, 2.0, 3.0])))
    assert np.isnan(metric(np.array([1.0, 2.0, 3.0]), [1.0, 2.0, np.nan]))
    with pytest.raises(TypeError):
        metric([1.0, 2.0], None)
    with pytest.raises(TypeError):
        metric(None, [1.0])


def test_mape_at_minus_eps_warns(module):
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        assert module.calc_mape(np.array([-EPS, 1.0]), np.array([1.0, 1.0])) == np.inf


def test_rsq_examples(module):
    assert module.calc_rsq([1, 2, 3, 4], [1, 2, 3, 5]) == pytest.approx(0.8, rel=1e-14)
    assert module.calc_rsq(np.array([1.0, 2.0, 3.0, 4.0]), np.array([1.0, 2.0, 3.0, 5.0])) == pytest.approx(0.8)
    for y, fitted in [([], []), ([1.0], None), (["a"], [1.0]), (np.array([1.0, 2.0]), np.array([])),
                      (np.ones((2, 2)), np.ones((2, 2)))]:
        result = module.calc_rsq(y, fitted)
        assert result == 0 and type(result) is int
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        assert module.calc_rsq(np.array([2.0, 2.0, 2.0]), np.array([1.0, 2.0, 3.0])) == -np.inf
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        assert module.calc_rsq([2.0], [3.0]) == -np.inf
    with pytest.warns(RuntimeWarning, match="invalid value"):
        assert np.isnan(module.calc_rsq(np.array([2.0, 2.0]), np.array([2.0, 2.0])))


def test_rsq_turns_a_warning_raised_as_error_into_zero(module):
    # under filterwarnings=error the division's warning is an exception, which calc_rsq catches
    result = module.calc_rsq(np.array([2.0, 2.0]), np.array([1.0, 3.0]))
    assert result == 0 and type(result) is int


def test_cov_examples(module):
    assert module.calc_cov(np.full(5, 3.0)) == pytest.approx(math.exp(-0.5), rel=1e-15)
    assert module.calc_cov([1, 3], 0) == pytest.approx(0.5)
    assert module.calc_cov([1, 3]) == pytest.approx(math.sqrt(10 / math.e), rel=1e-14)
    assert module.calc_cov(np.array([1.0, 3.0]), None) == pytest.approx(0.5)
    assert module.calc_cov.__defaults__ == (1,) and type(module.calc_cov.__defaults__[0]) is int
    with pytest.raises(ValueError):
        module.calc_cov(np.array([1.0, 3.0]), np.array([1, 0]))
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        assert module.calc_cov(np.array([-1.0, 1.0]), 0) == np.inf
    with pytest.warns(RuntimeWarning, match="overflow"):
        assert module.calc_cov(np.array([-30.0, 30.0])) == np.inf


def test_strength_examples(module):
    resids = np.array([1.0, -1.0, 1.0, -1.0])        # variance 1
    other = np.array([2.0, -2.0, 2.0, -2.0])         # variance 4
    for fn in (module.calc_trend_strength, module.calc_seas_strength):
        assert fn(resids, other) == pytest.approx(0.75) and type(fn(resids, other)) is np.float64
        for r, o in [(resids, resids), (other, resids)]:
            result = fn(r, o)
            assert result == 0 and type(result) is int
        with pytest.warns(RuntimeWarning, match="divide by zero"):
            assert fn(resids, np.ones(4)) == 0
        with pytest.warns(RuntimeWarning, match="invalid value"):
            assert fn(np.ones(4), np.ones(4)) == 0
        assert fn(np.array([1.0, np.nan]), other) == 0


def test_cap_outliers_examples(module):
    y = np.array([0.0, 0.0, 0.0, 0.0, 10.0])
    np.testing.assert_array_equal(module.cap_outliers(y, 1), [0, 0, 0, 0, 6])
    out = module.cap_outliers(y)
    np.testing.assert_array_equal(out, y)
    assert out is not y
    np.testing.assert_array_equal(y, [0, 0, 0, 0, 10])
    assert module.cap_outliers.__defaults__ == (3,)
    with pytest.raises(AttributeError):
        module.cap_outliers([0.0, 10.0], 1)


def test_cap_outliers_calls_the_series_own_clip(module):
    class Series(np.ndarray):
        def clip(self, **kwargs):
            self.kwargs = kwargs
            return "clipped"

    s = np.array([0.0, 0.0, 0.0, 0.0, 10.0]).view(Series)
    assert module.cap_outliers(s, 1) == "clipped"
    assert set(s.kwargs) == {"min", "max"}
    assert float(s.kwargs["min"]) == -2.0 and float(s.kwargs["max"]) == 6.0


# ---- every kernel against numpy ----

def paired(kernel_name, reference, delta):
    """A metric of y against a random series `delta` values longer (or shorter)."""
    def fitted_for(y):
        return series(max(0, len(y) + delta), False, seed=5)

    def kernel(m, y):
        return getattr(m, kernel_name)(y, fitted_for(y))

    def ref(y):
        return reference(y, fitted_for(y))
    return kernel, ref


def against(kernel_name, reference, make_other):
    def kernel(m, y):
        return getattr(m, kernel_name)(y, make_other(y))

    def ref(y):
        return reference(y, make_other(y))
    return kernel, ref


def noisy(y):
    return y + series(len(y), False, seed=9)


METRICS_CASES = {
    **{f"{name}{delta:+d}": paired(name, ref, delta)
       for name, ref in [("calc_mse", np_mse), ("calc_mae", np_mae), ("calc_mape", np_mape), ("calc_smape", np_smape)]
       for delta in (0, -3, 4)},
    "calc_mse_list": (lambda m, y: m.calc_mse(list(y), list(noisy(y))), lambda y: np_mse(list(y), list(noisy(y)))),
    "calc_rsq": against("calc_rsq", np_rsq, noisy),
    "calc_rsq-2": paired("calc_rsq", np_rsq, -2),
    "calc_rsq_list": (lambda m, y: m.calc_rsq(list(y), list(noisy(y))), lambda y: np_rsq(list(y), list(noisy(y)))),
    "calc_cov": (lambda m, y: m.calc_cov(y), np_cov),
    "calc_cov_scaled": (lambda m, y: m.calc_cov(y / 10), lambda y: np_cov(y / 10)),
    "calc_cov_0": (lambda m, y: m.calc_cov(y, 0), lambda y: np_cov(y, 0)),
    "calc_trend_strength": against("calc_trend_strength", np_strength, noisy),
    "calc_seas_strength": against("calc_seas_strength", np_strength, lambda y: y[::-1] * 0.5),
    "cap_outliers": (lambda m, y: m.cap_outliers(y), np_cap_outliers),
    "cap_outliers_1.5": (lambda m, y: m.cap_outliers(y, 1.5), lambda y: np_cap_outliers(y, 1.5)),
    "cap_outliers_0": (lambda m, y: m.cap_outliers(y, 0), lambda y: np_cap_outliers(y, 0)),
}


@pytest.mark.parametrize("nan", [False, True], ids=["finite", "nan"])
@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("case", list(METRICS_CASES))
def test_metrics_kernels_match_numpy(module, case, n, nan):
    kernel, reference = METRICS_CASES[case]
    assert_same(lambda v: kernel(module, v), reference, series(n, nan, seed=4))


# ---- inputs from anywhere never crash ----

OBJ = np.array([1, 2, 3], dtype=object)
BAD_INPUTS = [
    *[(name, args) for name in ("calc_mse", "calc_mae", "calc_mape", "calc_smape", "calc_rsq") for args in [
        (np.array([]), np.array([])),
        (np.array([2.0]), np.array([1.0])),
        (np.array([2.0]), []),
        (np.arange(5), np.arange(5)[::-1]),
        (np.arange(5), [1.5, 2.5]),
        (OBJ, OBJ[::-1]),
        ([1, 2, 3], (3, 2, 1)),
        (np.ones((3, 2)), np.zeros((3, 2))),
        (np.array([1.0, np.inf]), np.array([np.inf, 1.0])),
        (np.array([1e300, -1e300]), np.array([-1e300, 1e300])),
        ([1e300, 2.0], [-1e300, 1.0]),
        ([10 ** 30, 2], [1, 2]),
        (["a", "b"], ["c", "d"]),
        (5.0, [1.0]),
        ([1.0, 2.0], 5.0),
        (np.array([1.0, 2.0]), None),
        (np.array([-1e-6, 2.0]), np.array([-1e-6, 1.0])),
    ]],
    *[(name, args) for name in ("calc_cov", "calc_trend_strength", "calc_seas_strength", "cap_outliers")
      for args in [
          (np.array([]), 1),
          (np.array([2.0]), 1),
          (np.array([1.0, np.nan, 2.0]), 1),
          (np.array([1.0, np.inf, 2.0]), 0),
          (np.arange(6), 2),
          (np.arange(6), 0),
          (OBJ, 1),
          ([1.0, 4.0, 2.0], 1),
          (np.ones((3, 2)), 1),
          (np.array([1e200, -1e200]), 1),
          (np.array([0.0, 0.0]), 0),
          (None, 1),
          ("abc", 1),
      ]],
    ("calc_trend_strength", (np.arange(5.0), np.array([]))),
    ("calc_seas_strength", (np.arange(5.0), np.ones((2, 2)))),
    ("cap_outliers", (np.arange(5.0), np.nan)),
    ("cap_outliers", (np.arange(5.0), -1)),
    ("cap_outliers", (np.arange(5.0), None)),
    ("cap_outliers", (np.arange(5.0), np.float32(2))),
    ("cap_outliers", (np.arange(5, dtype=np.float32), 2)),
    ("calc_cov", (np.arange(5.0), "")),
]

REFERENCES = {"calc_mse": np_mse, "calc_mae": np_mae, "calc_mape": np_mape, "calc_smape": np_smape,
              "calc_rsq": np_rsq, "calc_cov": np_cov, "calc_trend_strength": np_strength,
              "calc_seas_strength": np_strength, "cap_outliers": np_cap_outliers}


@pytest.mark.parametrize("name,args", BAD_INPUTS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(BAD_INPUTS)])
def test_odd_inputs_behave_as_the_numpy_code(module, name, args):
    assert_same(getattr(module, name), REFERENCES[name], *args)
