"""Seeded fuzzing of the glue with hostile argument objects.

Each call draws a function of one of the extension modules (or korvel.Math)
from ENTRIES, builds its plain arguments afresh, and replaces random slots
with objects from tests/hostile.py: integers that fail once, lists emptied by
their own items, failing truth tests and comparisons, integers (and ints)
whose int() is huge, interrupts, hooks that shrink one of the call's arrays,
lookalikes of the library's function type. Sometimes one element of an array
argument is replaced instead, in a list; sometimes a lookalike is bound under
a name a kernel or fit looks up, in the module's namespace or in the one its
Forecaster's fit reads, and the name restored after the call; and in some
calls float64 arrays among the arguments are given as copies whose data sit
off the 8-byte boundary (np.frombuffer at an odd offset), and in some as
pandas Series with other indexes, object arrays, bool or small unsigned
arrays, or series flat or shorter than four values. After every call it checks:

- no SystemError (an error left set on success, or a failure without one);
- no error indicator left set once the call is over;
- an interrupt (KeyboardInterrupt, SystemExit) that an argument raised ends
  the call as itself;
- the interpreter is alive and the module still computes a known value.

    python tools/fuzz_hostile.py --calls 5000 --seed 1 [--only NAME]

Prints the outcomes by exception type and every failed check (with the call,
so that it can be replayed); exits with status 1 when a check failed.
"""
import argparse
import collections
import ctypes
import importlib
import importlib.util
import pathlib
import random
import signal
import sys
import time
import warnings

import numpy as np
import pandas as pd

ROOT = pathlib.Path(__file__).resolve().parents[1]


def load_hostile():
    spec = importlib.util.spec_from_file_location("hostile", ROOT / "tests" / "hostile.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


H = load_hostile()
MODULES = ["korvel.brisel_engine", "korvel.korvel_engine", "korvel.series_toolbox"]

# ---- hostile objects that record the interrupts they raise ----

FIRED = []  # interrupt types raised by the current call's arguments


def recording(cls, method):
    """A subclass of cls whose hook `method` (under all its names) records an
    interrupt before raising it."""
    base = getattr(cls, method)

    def hook(self, *args):
        error = getattr(self, "error", None)
        if isinstance(error, type) and not issubclass(error, Exception):
            FIRED.append(error)
        return base(self, *args)

    sub = type(cls.__name__, (cls,), {"__module__": cls.__module__})
    for name, value in vars(cls).items():
        if value is base:
            setattr(sub, name, hook)
    return sub


Raises = recording(H.Raises, "_raise")
FailingBool = recording(H.FailingBool, "__bool__")
FailingCompare = recording(H.FailingCompare, "_fail")

ERRORS = [ValueError, KeyboardInterrupt, SystemExit]
VALUES = [0, 1, 2, 3, 7, 12, -1]


def lookalike(rng, real=None):
    """A lookalike of the function type: not callable, or calling `real` (or
    answering 0.0 without one)."""
    if rng.random() < 0.5:
        return H.lookalike()
    return H.lookalike(real if real is not None else (lambda *args, **kwargs: 0.0))


def hostile_object(rng):
    v = rng.choice(VALUES)
    kind = rng.randrange(12)
    if kind == 11:
        return lookalike(rng)
    if kind == 10:
        return H.huge_int(v, rng.choice([-2 ** 70, 2 ** 70, 0]))
    if kind == 0:
        return H.IndexOnce(v)
    if kind == 1:
        return H.emptied_list(v, rng.randrange(1, 12))
    if kind == 2:
        return FailingBool(rng.choice(ERRORS))
    if kind == 3:
        return FailingCompare(v, rng.choice(ERRORS))
    if kind == 4:
        return H.BigInt(v, rng.choice([-2 ** 70, 2 ** 70]))
    if kind == 5:
        return Raises(rng.choice(ERRORS))
    if kind == 6:
        return H.Index(v)
    if kind == 7:
        return H.ShrinksInt(max(v, 1))
    return H.Shrinks(v)


# ---- the functions and their plain arguments ----

def y(n=40):
    return H.series(n)


def X(n=40, k=3):
    rng = np.random.default_rng(n * k)
    return rng.normal(size=(n, k))


def frames(numeric=False):
    idx = pd.date_range("2020-01-01", periods=26, freq="MS")
    df = pd.DataFrame({"target": y(24)}, index=idx[:24])
    rng = np.random.default_rng(5)
    values = rng.normal(10, 2, 26) if numeric else rng.integers(0, 2, 26)
    return df, pd.DataFrame({"var": values}, index=idx)


def member(path):
    """module -> the callable at `path` (attributes), or None."""
    def get(module):
        obj = module
        for part in path.split("."):
            obj = getattr(obj, part, None)
            if obj is None:
                return None
        return obj
    return get


def exog_classification_args(m):
    df, ex = frames()
    return [np.full(2, 10.0), df, 2, [ex], getattr(m.ExogClassificationStrategy, f"Mode{random.choice([1, 3, 4, 9])}")]


def exog_regression_args(m):
    df, ex = frames(numeric=True)
    args = [np.full(2, 10.0), df, 12, 2, [ex]]
    return args if m.__name__.endswith("series_toolbox") else args + [4]


def handle_exog_args(m):
    df, ex = frames()
    spec = {"data": [ex], "strategy": m.ExogClassificationStrategy.Mode4}
    return [np.full(2, 10.0), df, "MS", 2, spec, None]


FIT_DEFAULTS = dict(seasonal_period=12, X=None, fourier_order=None, ma=None, alpha=.1, decay=-1, n_changepoints=.25,
                    seasonal_lr=.9, rs_lr=1, exogenous_lr=1, exogenous_estimator=None, exogenous_params=None,
                    linear_lr=.9, cov_threshold=.7, moving_medians=False, max_rounds=10, min_alpha=.05,
                    max_alpha=1.0, round_penalty=.0001, trend_penalty=True, multiplicative=None,
                    changepoints=True, smoother=False, seasonality_weights=False)


def fit_args(m, **changes):
    """[instance, y, then every parameter of fit in order]."""
    kw = dict(FIT_DEFAULTS, exogenous_estimator=m.OLS, exogenous_params={}, **changes)
    return [m.Forecaster(), y()] + list(kw.values())


def fitted(m, **kw):
    f = m.Forecaster()
    f.fit(y(), **dict({"seasonal_period": 12}, **kw))
    return f


ENTRIES = [
    ("median", lambda m: [y(), 12]),
    ("median", lambda m: [y(), None]),
    ("ses", lambda m: [y(), 0.3]),
    ("ses_ensemble", lambda m: [y(), 0.05, 1, 1, 1]),
    ("ses_ensemble", lambda m: [y(), 0.05, 1, 0, 2]),
    ("set_fourier", lambda m: [12]),
    ("get_fourier_series", lambda m: [40, 12, 3]),
    ("fourier", lambda m: [y(), 12, 2]),
    ("fastsin", lambda m: [y()]),
    ("get_seasonality_weights", lambda m: [y(), 12]),
    ("get_basis", lambda m: [y(), 3, -1, 0]),
    ("get_basis", lambda m: [y(), 2, None, 1]),
    ("get_future_basis", lambda m: [np.cumsum(np.ones((40, 4)), axis=0), 5]),
    ("lasso_nb", lambda m: [X(), y(), 0.5, 0.001, 20]),
    ("siegel_repeated_medians", lambda m: [np.arange(20.0), y(20)]),
    ("fast_ols", lambda m: [np.arange(40.0), y()]),
    ("_ols", lambda m: [X(), y()]),
    ("ols", lambda m: [X(), y()]),
    ("wls", lambda m: [X(), y(), np.ones(40)]),
    ("ridge", lambda m: [X(), y(), np.eye(3)]),
    ("cap_outliers", lambda m: [y(), 3]),
    ("calc_mse", lambda m: [y(), y() + 1]),
    ("calc_mape", lambda m: [y(), y() + 1]),
    ("calc_smape", lambda m: [list(y(12)), list(y(12) + 1)]),
    ("calc_rsq", lambda m: [y(), y() + 1]),
    ("calc_cov", lambda m: [y(), 1]),
    ("calc_trend_strength", lambda m: [y(), y() * 2]),
    ("fsign", lambda m: [1.5]),
    ("soft_threshold", lambda m: [1.5, 0.5]),
    ("cross_validation", lambda m: [y(), 3, 2, m.Forecaster(), 1]),
    ("build_dist", lambda m: [y(), 3, 2, m.Forecaster()]),
    ("get_interval", lambda m: [y(), 3, 2, 0.9, m.Forecaster()]),
    ("get_interval", lambda m: [y(), 2, 2, [0.5, 0.9], m.Forecaster()]),
    ("get_bound", lambda m: [np.linspace(-1, 1, 9), 0.9]),
    ("coverage_score", lambda m: [y(), y() + 1, y() - 1]),
    ("default_configs", lambda m: [12, None]),
    ("default_configs", lambda m: [None, {"max_rounds": [1, 2], "smoother": [True, False]}]),
    ("logic_layer", lambda m: [{"seasonal_period": None, "max_rounds": 3, "smoother": True, "ma": 2}]),
    ("logic_check", lambda m: [["a", "b"], ["a", "b", "c"]]),
    ("ExogClassification.add_exog", exog_classification_args),
    ("ExogRegression.add_exog", exog_regression_args),
    ("SeriesToolbox.get_season_length", lambda m: ["MS"]),
    ("SeriesToolbox.convert_ndarray_to_dataframe", lambda m: [np.full(2, 10.0), frames()[0], "MS", 2, [frames()[1]]]),
    ("SeriesToolbox.trim_dataframe_from_end", lambda m: [frames()[0], 2]),
    ("SeriesToolbox.handle_exog_data", handle_exog_args),
    ("Math.lasso_nb", lambda m: [X(), y(), 0.5, 0.001, 20]),
    ("Math.siegel_repeated_medians", lambda m: [np.arange(20.0), y(20)]),
    # ---- Forecaster methods, called as plain functions with the instance
    # first (a slot that takes hostile objects too); fit with every parameter
    # given, so that any of them can be drawn
    ("Forecaster.fit", lambda m: fit_args(m)),
    ("Forecaster.fit", lambda m: fit_args(m, X=X(), exogenous_lr=0.5)),
    ("Forecaster.fit", lambda m: fit_args(m, seasonal_period=[12, 4], smoother=None, moving_medians=True,
                                          seasonality_weights=True, ma=[1, 3], n_changepoints=4)),
    ("Forecaster.fit", lambda m: fit_args(m, seasonal_period=None, multiplicative=None, fourier_order=3)),
    ("Forecaster.predict", lambda m: [fitted(m), 6, None]),
    ("Forecaster.predict", lambda m: [fitted(m, seasonal_period=None), 6, None]),
    ("Forecaster.predict", lambda m: [fitted(m, X=X(), exogenous_lr=0.5), 6, X(6)]),
    ("Forecaster.optimize", lambda m: [m.Forecaster(), y(), 3, 2, 3, 12, "mae",
                                       {"max_rounds": [3, 5], "smoother": [True, None], "seasonal_period": [[12]]}]),
    ("Forecaster.optimize", lambda m: [m.Forecaster(), y(), 3, 1, 3, None, "mse", None]),
    ("Forecaster.conformal", lambda m: [m.Forecaster(), y(), 2, 2, 0.9]),
    ("Forecaster.conformal", lambda m: [m.Forecaster(), y(), 2, 2, [0.5, 0.9], X(42)]),
    ("Forecaster.seasonal_decompose", lambda m: [m.Forecaster(), y()]),
]

# the names fit looks its kernels up by, and the helpers the kernels look up
KERNEL_NAMES = ["median", "set_fourier", "get_fourier_series", "get_seasonality_weights", "ols", "wls", "fast_ols",
                "siegel_repeated_medians", "get_basis", "lasso_nb", "ses_ensemble", "cap_outliers", "calc_mse",
                "calc_rsq", "calc_cov", "fsign", "calc_slope", "ses", "_ols"]
MISSING = object()


def bind_lookalike(rng, m):
    """Binds a lookalike under a kernel name in m's namespace or in the one
    m's Forecaster.fit reads; returns (namespace, name, the value to restore)."""
    home = importlib.import_module(rng.choice([m.__name__, m.Forecaster.__module__]))
    ns = vars(home)
    name = rng.choice(KERNEL_NAMES)
    old = ns.get(name, MISSING)
    ns[name] = lookalike(rng, None if old is MISSING else old)
    return ns, name, old


def restore(binding):
    ns, name, old = binding
    if old is MISSING:
        ns.pop(name, None)
    else:
        ns[name] = old


# ---- one call ----


def bound(m, name):
    """The callable `name` of module m (None when m has none); "Math." names
    are korvel.Math's, and a class's method is its plain function."""
    if name.startswith("Math."):
        return member(name[len("Math."):])(importlib.import_module("korvel.Math"))
    return member(name)(m)


def with_hostile_part(rng, arg):
    """`arg` with one part hostile: an element of an array (in a list or an
    object array), an item of a list, a value of a dict, a cell of a frame;
    None when it has no parts."""
    if isinstance(arg, np.ndarray) and arg.ndim == 1 and arg.size:
        values = list(arg)
        values[rng.randrange(len(values))] = hostile_object(rng)
        return values if rng.random() < 0.5 else np.array(values + [None], dtype=object)[:-1]
    if isinstance(arg, list) and arg:
        arg = list(arg)
        arg[rng.randrange(len(arg))] = hostile_object(rng)
        return arg
    if isinstance(arg, dict) and arg:
        arg = dict(arg)
        arg[rng.choice(list(arg))] = hostile_object(rng)
        return arg
    if isinstance(arg, pd.DataFrame) and arg.size:
        arg = arg.astype(object)
        arg.iat[rng.randrange(arg.shape[0]), rng.randrange(arg.shape[1])] = hostile_object(rng)
        return arg
    return None


def unaligned_args(rng, args):
    """Each float64 array argument, at even odds, as an unaligned copy."""
    return [H.unaligned(a) if isinstance(a, np.ndarray) and a.dtype == np.float64 and rng.random() < 0.5 else a
            for a in args]


def other_kinds(rng, args):
    """Each one-dimensional float64 array argument, at even odds, as another
    kind of series: the values of one value repeated or of three values (the
    flat fit), as a pandas Series with an index that does not start at 0, a
    nullable or object Series, an object array, or the flags or small
    unsigned integers the values give."""
    def other(a):
        if rng.random() < 0.3:
            a = np.full(a.size, a[-1]) if rng.random() < 0.5 else a[-3:].copy()
        kind = rng.randrange(6)
        if kind == 4:
            flags = np.nan_to_num(a) > np.median(np.nan_to_num(a))
            return flags if rng.random() < 0.5 else pd.Series(flags, dtype="boolean")
        if kind == 5:
            return (np.abs(np.nan_to_num(a, posinf=0, neginf=0)) % 256).astype(np.uint8)
        if kind == 0:
            return pd.Series(a, index=np.arange(7, 7 + a.size))
        if kind == 1:
            return pd.Series(a, dtype="Float64", index=pd.date_range("2020-01-01", periods=a.size, freq="MS"))
        if kind == 2:
            return pd.Series(a.tolist(), dtype=object, index=np.arange(a.size)[::-1])
        return np.array(a.tolist(), dtype=object)

    return [other(a) if isinstance(a, np.ndarray) and a.dtype == np.float64 and a.ndim == 1 and a.size
            and rng.random() < 0.5 else a for a in args]


def hostile_args(rng, args):
    """One or two slots replaced by hostile objects, or given a hostile part;
    shrinking objects aimed at one of the call's own arrays."""
    args = list(args)
    count = 2 if len(args) > 1 and rng.random() < 0.3 else 1
    for s in rng.sample(range(len(args)), count):
        part = with_hostile_part(rng, args[s]) if rng.random() < 0.4 else None
        args[s] = part if part is not None else hostile_object(rng)
    arrays = [a for a in args if isinstance(a, np.ndarray) and a.dtype != object and a.flags.owndata and a.size > 1]

    def parts(a):
        if isinstance(a, (list, np.ndarray)) and getattr(a, "dtype", object) == object:
            return list(a)
        if isinstance(a, dict):
            return list(a.values())
        if isinstance(a, pd.DataFrame):
            return list(a.to_numpy().ravel()) if a.dtypes.eq(object).any() else []
        return []

    for a in args:
        for t in [a] + parts(a):
            if isinstance(t, (H.Shrinks, H.ShrinksInt)) and arrays:
                H.shrinking(t, rng.choice(arrays))
    return args


def describe(args):
    def one(a):
        if isinstance(a, np.ndarray):
            return f"array{a.shape}" + ("[object]" if a.dtype == object else "") + (
                "" if a.flags.aligned else "[unaligned]")
        if isinstance(a, (pd.DataFrame, pd.Series)):
            return f"{type(a).__name__}{a.shape}" + ("[object]" if object in set(np.atleast_1d(a.dtypes)) else "")
        if isinstance(a, list):
            shown = ", ".join(map(one, a[:3]))
            return f"[{shown}, ... ({len(a)} items)]" if len(a) > 3 else f"[{shown}]"
        if isinstance(a, dict):
            return "{" + ", ".join(f"{k!r}: {one(v)}" for k, v in a.items()) + "}"
        if isinstance(a, (np.floating, np.integer)):
            return repr(a.item())
        return repr(a)
    return ", ".join(one(a) for a in args)


class Timeout(BaseException):
    """A call that runs past its time."""


def on_alarm(signum, frame):
    raise Timeout


PyErr_Occurred = ctypes.pythonapi.PyErr_Occurred
PyErr_Occurred.restype = ctypes.c_void_p


def sanity(m):
    """The module still computes: a block median of 0..5 in blocks of 2."""
    got = m.median(np.arange(6.0), 2)
    return list(got) == [0.5, 0.5, 2.5, 2.5, 4.5, 4.5]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--only", help="only entries whose name contains this")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds per call")
    parser.add_argument("--by-entry", action="store_true", help="also print the outcomes of each entry")
    opts = parser.parse_args()

    warnings.simplefilter("ignore")
    rng = random.Random(opts.seed)
    random.seed(opts.seed)
    modules = [importlib.import_module(name) for name in MODULES]
    entries = [e for e in ENTRIES if not opts.only or opts.only in e[0]]
    outcomes = collections.Counter()
    by_entry = collections.defaultdict(collections.Counter)
    failures = []
    unaligned = 0  # calls given an unaligned array
    other_series = 0  # calls given a series of another kind
    signal.signal(signal.SIGALRM, on_alarm)
    start = time.perf_counter()
    for call_no in range(opts.calls):
        while True:
            name, make = rng.choice(entries)
            m = rng.choice(modules)
            fn = bound(m, name)
            if fn is not None:
                break
        args = make(m)
        if rng.random() < 0.3:
            args = unaligned_args(rng, args)
        unaligned += any(isinstance(a, np.ndarray) and not a.flags.aligned for a in args)
        if rng.random() < 0.15:
            args = other_kinds(rng, args)
            other_series += any(isinstance(a, pd.Series) or getattr(a, "dtype", np.dtype(float)).kind in "Obu"
                                for a in args)
        args = hostile_args(rng, args)
        label = f"#{call_no} {m.__name__}.{name}({describe(args)})"
        binding = bind_lookalike(rng, m) if rng.random() < 0.15 else None
        if binding:
            label += f" with {binding[0]['__name__']}.{binding[1]} = {binding[0][binding[1]]!r}"
        del FIRED[:]
        signal.setitimer(signal.ITIMER_REAL, opts.timeout)
        try:
            fn(*args)
            outcome = "result"
        except Timeout:
            outcome = "Timeout"
        except BaseException as e:  # noqa: BLE001 - every outcome is counted
            outcome = type(e).__name__
            if isinstance(e, SystemError):
                failures.append(f"{label}: SystemError {e}")
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            if binding:
                restore(binding)
        outcomes[outcome] += 1
        by_entry[name][outcome] += 1
        if PyErr_Occurred():
            failures.append(f"{label}: an error is left set after the call")
        fired = [t for t in FIRED if t is not Timeout]
        if fired and outcome != fired[0].__name__ and outcome != "Timeout":
            failures.append(f"{label}: {fired[0].__name__} raised by an argument, call ended with {outcome}")
        try:
            if not sanity(m):
                failures.append(f"{label}: the module computes wrongly afterwards")
        except BaseException as e:  # noqa: BLE001
            failures.append(f"{label}: the module fails afterwards ({e!r})")
    elapsed = time.perf_counter() - start

    print(f"calls {opts.calls}, seed {opts.seed}, {elapsed:.1f} s ({60 * opts.calls / elapsed:.0f} calls/min)")
    print(f"calls with an unaligned array: {unaligned}")
    print(f"calls with a float array given as a Series, an object, bool or unsigned array: {other_series}")
    print("outcomes:")
    for outcome, count in outcomes.most_common():
        print(f"  {outcome:24} {count}")
    if opts.by_entry:
        for name, counts in sorted(by_entry.items()):
            print(f"  {name:44} " + ", ".join(f"{k} {v}" for k, v in counts.most_common()))
    print(f"failed checks: {len(failures)}")
    for f in failures[:50]:
        print("  " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
