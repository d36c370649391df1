"""Seasonal and changepoint bases."""
import numpy as np
import pytest

from hostile import outcome, unaligned
from kernel_check import LENGTHS, assert_same, series
from oracle import get_basis as np_basis, get_fourier_series as np_fourier_series
from oracle import get_seasonality_weights as np_seasonality_weights
from oracle import fastcos as np_fastcos, fastsin as np_fastsin, fourier as np_fourier
from oracle import get_future_basis as np_future_basis


# ---- worked examples ----

@pytest.mark.parametrize("period,order", [(7, 5), (9.99, 5), (10, 10), (12, 10), (52, 10), (69, 10), (70, 15),
                                          (365, 15), (np.float64(9.5), 5), (np.int64(80), 15), (True, 5),
                                          (float("nan"), 15), (10 ** 30, 15)])
def test_set_fourier(module, period, order):
    result = module.set_fourier(period)
    assert result == order and type(result) is int


def test_set_fourier_needs_a_comparable_period(module):
    with pytest.raises(TypeError):
        module.set_fourier(None)


def test_fourier_series_examples(module):
    basis = module.get_fourier_series(4, 4, 1)
    np.testing.assert_allclose(basis, [[0, 1], [-1, 0], [0, -1], [1, 0]], atol=1e-15)
    assert module.get_fourier_series(6, 7, 0).shape == (6, 0)
    assert module.get_fourier_series(0, 7, 3).shape == (0, 6)
    row = module.get_fourier_series(12, 12, 3)[11]
    np.testing.assert_allclose(row, [1, 1, 1, 0, 0, 0], atol=1e-14)


def test_fourier_series_zero_period_warns(module):
    with pytest.warns(RuntimeWarning):
        basis = module.get_fourier_series(3, 0, 2)
    assert np.isnan(basis).all()


def test_fourier_example(module):
    out = module.fourier([9, 3, 1, 4, 4], 4, 2)
    assert out.shape == (5, 4)
    np.testing.assert_array_equal(out[0], [0.25, 0.25, 0, 0])
    np.testing.assert_allclose(out, np.tile([0.25, 0.25, 0, 0], (5, 1)), atol=1e-14)


def test_fourier_looks_up_fastcos_and_fastsin_at_call_time(module, monkeypatch):
    monkeypatch.setattr(module, "fastcos", lambda x: 2.0)
    monkeypatch.setattr(module, "fastsin", lambda x: float(x))
    out = module.fourier(range(3), 2, 2)
    # cosines 2 / 2 in columns 0 and 1; sines (j + 1) * i / 2 with harmonic 1 in the last column
    np.testing.assert_array_equal(out, [[1, 1, 0, 0], [1, 1, 1, 0.5], [1, 1, 2, 1]])


def test_fastsin_fastcos_count_cycles(module):
    assert module.fastsin(0.25) == pytest.approx(1.0)
    assert module.fastcos(0.5) == pytest.approx(-1.0)
    assert type(module.fastsin(0.25)) is np.float64
    np.testing.assert_allclose(module.fastcos(np.array([[0.0, 1.0], [0.5, 2.0]])), [[1, 1], [-1, 1]], atol=1e-15)


@pytest.mark.parametrize("n,period,weights", [
    (7, 3, [1, 1, 1, 2, 2, 2, 3]),
    (5, 1, [1, 2, 3, 4, 5]),
    (4, 4, [1, 1, 1, 1]),
    (4, 9, [1, 1, 1, 1]),
    (6, 2.5, [1, 1, 1, 1, 1, 2]),
    (0, 3, []),
    (0, 0, []),
    (3, float("nan"), [0, 0, 0]),
    (4, -2, [1, 1, 2, 2]),
])
def test_seasonality_weights(module, n, period, weights):
    result = module.get_seasonality_weights(np.zeros(n), period)
    assert result == weights and type(result) is list and all(type(w) is int for w in result)


def test_seasonality_weights_zero_period(module):
    with pytest.raises(ZeroDivisionError):
        module.get_seasonality_weights([1, 2], 0)


LINE = np.arange(5.0, 15.0)


def test_basis_examples(module):
    ramp = np.arange(10.0)
    np.testing.assert_array_equal(module.get_basis(LINE, 2, None), np.column_stack([ramp, ramp, np.ones(10)]))
    flat = np.array([0, 1, 2, 3, 4, 4, 4, 4, 4, 4.0])
    np.testing.assert_array_equal(module.get_basis(LINE, 2, 1), np.column_stack([flat, ramp, np.ones(10)]))
    y = np.array([3.0, 8.0, 1.0, 7.0, 2.0, 9.0])
    for decay in (None, -1, 0.3, 1):
        np.testing.assert_allclose(module.get_basis(y, 1, decay), np.column_stack([np.linspace(0, 6, 6), np.ones(6)]),
                                   rtol=1e-15)
    assert module.get_basis.__defaults__ == (-1, 0)


def test_basis_gradient_strategy_bends_at_the_jump(module):
    y = np.arange(20.0) * 0.1 + np.r_[np.zeros(12), np.full(8, 5.0)]  # one jump between positions 11 and 12
    basis = module.get_basis(y, 1, 1, 1)
    slopes = np.diff(basis[:, 0])
    assert basis.shape == (20, 2)
    assert np.all(slopes[10:] == 0) and slopes[9] != 0  # the column bends at position 10 = g - 1
    np.testing.assert_array_equal(basis, np_basis(y, 1, 1, 1))


@pytest.mark.parametrize("n_changepoints", [0, -1, -5])
def test_basis_without_changepoints_is_the_level_column(module, n_changepoints):
    for y in (LINE, np.array([4.0, 2.0, 7.0, 1.0]), [4.0, 2.0, 7.0]):
        out = module.get_basis(np.asarray(y), n_changepoints)
        assert out.shape == (len(y), 1) and out.dtype == np.float64
        np.testing.assert_array_equal(out, np.ones((len(y), 1)))


def test_basis_leaves_its_input_alone(module):
    y = LINE.copy()
    module.get_basis(y, 3)
    module.get_basis(y, 2, 0.5, 1)
    np.testing.assert_array_equal(y, LINE)


def test_future_basis_example(module):
    basis = np.array([[0.0, 1], [1, 1], [2, 1]])
    np.testing.assert_array_equal(module.get_future_basis(basis, 2), [[3, 1], [4, 1]])


# ---- every kernel against numpy ----

def basis_case(n_changepoints, decay, gradient_strategy=0):
    def kernel(m, y):
        return m.get_basis(y, n_changepoints, decay, gradient_strategy)

    def reference(y):
        return np_basis(y, n_changepoints, decay, gradient_strategy)
    return kernel, reference


BASES_CASES = {
    "fourier_series_7": (lambda m, y: m.get_fourier_series(len(y), 7, 5), lambda y: np_fourier_series(len(y), 7, 5)),
    "fourier_series_365.25": (lambda m, y: m.get_fourier_series(len(y), 365.25, 15),
                              lambda y: np_fourier_series(len(y), 365.25, 15)),
    "fourier_3": (lambda m, y: m.fourier(y, 3, 3), lambda y: np_fourier(y, 3, 3)),
    "fastsin": (lambda m, y: m.fastsin(y), np_fastsin),
    "fastcos": (lambda m, y: m.fastcos(y), np_fastcos),
    "weights_12": (lambda m, y: m.get_seasonality_weights(y, 12), lambda y: np_seasonality_weights(y, 12)),
    "weights_7.5": (lambda m, y: m.get_seasonality_weights(y, 7.5), lambda y: np_seasonality_weights(y, 7.5)),
    "basis_1": basis_case(1, -1),
    "basis_3_default_decay": basis_case(3, -1),
    "basis_8_none": basis_case(8, None),
    "basis_5_decay": basis_case(5, 0.37),
    "basis_0": basis_case(0, -1),
    "basis_gradient_2": basis_case(2, 0.5, 1),
    "basis_gradient_4": basis_case(4, -1, 1),
    "future_basis": (lambda m, y: m.get_future_basis(y.reshape(-1, 2), 13),
                     lambda y: np_future_basis(y.reshape(-1, 2), 13)),
}


@pytest.mark.parametrize("nan", [False, True], ids=["finite", "nan"])
@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("case", list(BASES_CASES))
def test_bases_kernels_match_numpy(module, case, n, nan):
    kernel, reference = BASES_CASES[case]
    y = series(n - n % 2 if case == "future_basis" else n, nan, seed=2)
    assert_same(lambda v: kernel(module, v), reference, y)


def test_gradient_strategy_ties_follow_numpys_argsort(module):
    # a straight line: every difference ties, numpy's sort decides the candidates
    for n in (20, 50, 200, 1000):
        y = np.arange(float(n)) * 0.5
        for k in (1, 3):
            np.testing.assert_array_equal(module.get_basis(y, k, -1, 1), np_basis(y, k, -1, 1))


# ---- argsort's answer, whatever array a replaced argsort hands back ----

def replace_argsort(monkeypatch, change):
    """numpy.argsort answering change(its own answer); the list records each call."""
    own, calls = np.argsort, []

    def argsort(a, *args, **kwargs):
        calls.append(1)
        return change(own(a, *args, **kwargs))

    monkeypatch.setattr(np, "argsort", argsort)
    return calls


def same_outcome(got, want):
    if isinstance(want, BaseException):
        assert type(got) is type(want) and str(got) == str(want), (got, want)
    else:
        np.testing.assert_array_equal(got, want)


GRADIENT_Y = np.sin(np.arange(60.0) / 3) + np.arange(60.0) * 0.1

# views of numpy's own answer, equal to it item by item
ARGSORT_VIEWS = {
    "reversed": lambda order: order[::-1].copy()[::-1],
    "strided": lambda order: np.repeat(order, 2)[::2],
    "unaligned": unaligned,
}


@pytest.mark.parametrize("view", list(ARGSORT_VIEWS))
def test_gradient_strategy_reads_argsorts_answer_by_its_layout(module, monkeypatch, view):
    # 50 changepoints run out of candidates, 61 are more than the values: both
    # errors count the candidates in the answer
    counts = (1, 3, 7, 50, 61)
    want = {k: outcome(lambda: module.get_basis(GRADIENT_Y, k, -1, 1)) for k in counts}
    replace_argsort(monkeypatch, ARGSORT_VIEWS[view])
    for k in counts:
        same_outcome(outcome(lambda: module.get_basis(GRADIENT_Y, k, -1, 1)), want[k])


# answers numpy's argsort never gives, which the native path cannot read as
# indices: the statements' own operations on them, after one call
OTHER_ANSWERS = {
    "floats": lambda order: order.astype(float),
    "list": lambda order: order.tolist(),
    "masked": lambda order: np.ma.masked_array(order, mask=order % 2 == 0),
}


@pytest.mark.parametrize("answer", list(OTHER_ANSWERS))
def test_gradient_strategy_takes_other_argsort_answers_as_the_statements_do(module, monkeypatch, answer):
    calls = replace_argsort(monkeypatch, OTHER_ANSWERS[answer])
    got = outcome(lambda: module.get_basis(GRADIENT_Y, 3, -1, 1))
    assert len(calls) == 1
    same_outcome(got, outcome(lambda: np_basis(GRADIENT_Y, 3, -1, 1)))


# ---- inputs from anywhere never crash ----

BAD_INPUTS = [
    ("get_fourier_series", (5, 7, -2)),
    ("get_fourier_series", (-3, 7, 2)),
    ("get_fourier_series", (5, -7, 2)),
    ("get_fourier_series", (5, 0.0, 2)),
    ("get_fourier_series", (5, np.inf, 2)),
    ("get_fourier_series", (5, np.nan, 2)),
    ("get_fourier_series", (5.0, 7, 2)),
    ("get_fourier_series", (5, 7, 2.5)),
    ("get_fourier_series", (5, None, 2)),
    ("get_fourier_series", (np.int64(5), np.int64(7), np.int64(2))),
    ("fourier", ([], 4, 2)),
    ("fourier", ([1.0], 4, 2)),
    ("fourier", (np.arange(4), 4, 0)),
    ("fourier", (np.arange(4), 4, -1)),
    ("fourier", (np.arange(4), 0, 1)),
    ("fourier", (np.arange(4), -4, 1)),
    ("fourier", (np.arange(4), 4.5, 1)),
    ("fourier", (np.arange(4), 4, 1.5)),
    ("fourier", (np.ones((3, 2)), 4, 1)),
    ("fourier", (5, 4, 1)),
    ("fastsin", (np.arange(5),)),
    ("fastsin", ([0.25, 0.5],)),
    ("fastsin", (np.array([np.inf, np.nan, 1.0]),)),
    ("fastsin", (3,)),
    ("fastcos", (np.array([], dtype=float),)),
    ("fastcos", (np.float32(0.25),)),
    ("fastcos", ("a",)),
    ("get_seasonality_weights", ([1, 2, 3], -1)),
    ("get_seasonality_weights", ([1, 2, 3], 0.0)),
    ("get_seasonality_weights", ([1, 2, 3], np.float64(1.5))),
    ("get_seasonality_weights", ([1, 2, 3], None)),
    ("get_seasonality_weights", (5, 2)),
    ("get_seasonality_weights", (np.ones((4, 2)), 2)),
    ("get_basis", (np.array([]), 2)),
    ("get_basis", (np.array([3.0]), 1)),
    ("get_basis", (np.array([3.0, 4.0]), 1)),
    ("get_basis", (np.array([3.0, 4.0]), 3)),
    ("get_basis", (np.arange(10.0), 11)),
    ("get_basis", (np.arange(10.0), 2.0)),
    ("get_basis", (np.arange(10.0), np.int64(2))),
    ("get_basis", (np.arange(10.0), 9, -1, 1)),
    ("get_basis", (np.arange(10.0), 2, -1, 1)),
    ("get_basis", (np.array([1.0, 2.0, 1.0, 0.0, 1.0]), 1, -1)),
    ("get_basis", (np.array([1.0, 1.0, 1.0, 1.0]), 2, -1)),
    ("get_basis", (np.array([1.0, np.inf, 2.0, 3.0]), 2)),
    ("get_basis", (np.array([np.nan, 1.0, 2.0, 3.0]), 2)),
    ("get_basis", (np.arange(12), 3)),
    ("get_basis", (np.arange(12).astype(object), 3)),
    ("get_basis", (np.arange(12, dtype=np.float32), 3)),
    ("get_basis", ([1.0, 2.0, 3.0], 1)),
    ("get_basis", (np.ones((6, 2)), 2)),
    ("get_basis", (np.arange(10.0), 2, np.array([1.0, 2.0]))),
    ("get_basis", (np.arange(10.0), 2, "x")),
    ("get_basis", (np.arange(10.0), 2, -1.0)),
    ("get_basis", (np.arange(10.0), 2, True)),
    ("get_basis", (np.arange(10.0), 2, -1, np.array([1, 1]))),
    ("get_future_basis", (np.arange(6.0), 2)),
    ("get_future_basis", (np.ones((1, 3)), 2)),
    ("get_future_basis", (np.ones((4, 1)), 2)),
    ("get_future_basis", (np.arange(8.0).reshape(4, 2), 0)),
    ("get_future_basis", (np.arange(8.0).reshape(4, 2), -2)),
    ("get_future_basis", (np.arange(8.0).reshape(4, 2), 2.5)),
    ("get_future_basis", (np.arange(8).reshape(4, 2), 2)),
    ("get_future_basis", (np.array([[0.0, np.inf], [1.0, 2.0]]), 2)),
    ("get_future_basis", ([[0.0, 1.0], [1.0, 2.0]], 2)),
    ("get_future_basis", (np.ones((3, 2, 2)), 2)),
]

REFERENCES = {"get_fourier_series": np_fourier_series, "fourier": np_fourier, "fastsin": np_fastsin,
              "fastcos": np_fastcos, "get_seasonality_weights": np_seasonality_weights, "get_basis": np_basis,
              "get_future_basis": np_future_basis}


@pytest.mark.parametrize("name,args", BAD_INPUTS, ids=[f"{n}-{i}" for i, (n, _) in enumerate(BAD_INPUTS)])
def test_odd_inputs_behave_as_the_numpy_code(module, name, args):
    assert_same(getattr(module, name), REFERENCES[name], *args, atol=1e-14)
