"""Comparing a kernel with the same computation written with numpy."""
import warnings

import numpy as np

def numpy_takes(expr):
    """Whether the installed numpy evaluates expr (warnings aside)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            expr()
            return True
        except TypeError:
            return False


# numpy releases before 2.3 take a numpy bool as an index, and a one-element
# array as a scalar, with a DeprecationWarning; later ones raise TypeError.
BOOL_INDEX = numpy_takes(lambda: range(np.True_))
ONE_ELEMENT_SCALAR = numpy_takes(lambda: float(np.array([1.0])))

# lengths 0 to 2000, with the edges of numpy's pairwise summation blocks
LENGTHS = [0, 1, 2, 3, 7, 8, 9, 16, 31, 127, 128, 129, 130, 256, 257, 999, 1024, 1500, 1999, 2000]


def series(n, nan, seed):
    """A random float series of length n; with `nan`, about one value in 20 is NaN."""
    rng = np.random.default_rng([n, seed, nan])
    y = rng.standard_normal(n) * 10 ** rng.uniform(-2, 1) + rng.uniform(-5, 5)
    if nan and n:
        y[rng.random(n) < 0.05] = np.nan
        y[rng.integers(n)] = np.nan
    return y


def outcome(fn, *args, **kwargs):
    """('value', result) or ('raises', type), and the warning categories seen."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        try:
            result = ("value", fn(*args, **kwargs))
        except Exception as exc:  # noqa: BLE001 - the type is what is compared
            result = ("raises", type(exc))
    return result, {w.category for w in seen}


def assert_equal_results(got, want, rtol=1e-12, atol=0.0):
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray)
        assert got.shape == want.shape and got.dtype == want.dtype
        if want.dtype == object:
            assert all(a == b or (a != a and b != b) for a, b in zip(got.ravel(), want.ravel()))
            return
        np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, equal_nan=True)
    elif isinstance(want, list):
        assert type(got) is list and got == want and all(type(a) is type(b) for a, b in zip(got, want))
    else:
        assert type(got) is type(want), (got, want)
        np.testing.assert_allclose(got, want, rtol=rtol, atol=atol, equal_nan=True)


def assert_same(kernel, reference, *args, rtol=1e-12, atol=0.0, **kwargs):
    """The kernel gives the reference's value (to rtol), or raises the same
    exception type, with the same warning categories."""
    got, got_warnings = outcome(kernel, *args, **kwargs)
    want, want_warnings = outcome(reference, *args, **kwargs)
    assert got[0] == want[0], (got, want)
    if want[0] == "raises":
        assert got[1] is want[1], (got, want)
    else:
        assert_equal_results(got[1], want[1], rtol=rtol, atol=atol)
    assert got_warnings == want_warnings
