"""First uses of what the glue keeps of other modules (numpy's types, numbers.Real,
pandas' Series, json's encoder), from two threads at once and re-entered on one.

Python code that runs during such a first use can let go of the GIL. Had the
glue made the object then, behind a C++ initialisation guard, a second thread
reaching the guard would wait for it while holding the GIL, and the first
would never get the GIL back. A hang cannot be interrupted, so each case runs
in a fresh interpreter (a first use happens once per process) and fails on a
time-out.
"""
import subprocess
import sys
import time

import pytest

TIMEOUT = 120  # the cases take a few seconds each, all at once; only a hang comes near this

PRELUDE = """
import builtins, json, threading, time, types
import numpy as np
import pandas as pd
import korvel.Math as km
import korvel.brisel_engine as m

y = np.arange(40.0) % 7 + np.arange(40.0) / 10
go = threading.Event()  # thread B starts once thread A is inside the first use, or done
"""

# Thread A makes the first call; thread B makes its own once A has let go of
# the GIL inside the first use (or has finished, where nothing held it).
THREADS = """
errors = []

def run(first):
    try:
        if not first:
            go.wait(10)
        {call}
    except BaseException as e:
        errors.append(e)
    finally:
        go.set()

threads = [threading.Thread(target=run, args=(first,)) for first in (True, False)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if errors:
    raise errors[0]
print("done")
"""

# The first import of the target that C code makes (PyImport_ImportModule
# passes an empty fromlist; ['__doc__'] in older releases) sleeps a while,
# which lets go of the GIL.
IMPORT_HOOK = """
real_import = builtins.__import__

def hook(name, globals=None, locals=None, fromlist=(), level=0):
    if name == {target!r} and type(fromlist) is list and fromlist in ([], ["__doc__"]) and not go.is_set():
        go.set()
        time.sleep(1.0)
    return real_import(name, globals, locals, fromlist, level)

builtins.__import__ = hook
"""


def run_fresh(script):
    """A started interpreter running `script`. The cases' interpreters run side by side: most of each one's time
    goes to imports and sleeps."""
    return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finished(started_process):
    process, started_at = started_process
    try:
        # the cases started together: a hang fails each at the same deadline
        out, err = process.communicate(timeout=max(1.0, started_at + TIMEOUT - time.monotonic()))
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"hung for {TIMEOUT} s")
    assert process.returncode == 0, err
    assert out.strip().splitlines()[-1] == "done"


EXOG = """
def add_exog(future):
    idx = pd.date_range("2020-01-01", periods=6, freq="YS")
    df = pd.DataFrame({"target": [10.0, 14.0, 10.0, 14.0]}, index=idx[:4])
    ex = pd.DataFrame({"hol": [0, 1, 0, 1, *future]}, index=idx)
    return m.ExogClassification.add_exog(np.array([100.0, 100.0]), df, 2, [ex], m.ExogClassificationStrategy.Mode2)

add_exog([0, 0])  # no effect to write: the next call's effect is the first float64 made
"""

PLOT = """
m.plt = types.SimpleNamespace(style=types.SimpleNamespace(use=lambda name: None), plot=lambda *a, **k: None,
                              show=lambda: None)
fitted = types.SimpleNamespace(predicted=None, fitted=y, og_y=y, upper=None)
"""

# (what is fetched at its first use, the import that lets go of the GIL there,
# calls that reach everything else on the path first, the call)
IMPORT_CASES = [
    # a y of two dimensions loads pybind11's numpy API, and is refused before anything else
    ("ndarray", "numpy", "try:\n    m.Forecaster().fit([[1.0]])\nexcept ValueError:\n    pass",
     "m.calc_mse(y, y)"),
    # pybind11's numpy API, loaded by the first dtype the glue makes
    ("double type number", "numpy._core.multiarray", "", "m.get_bound(np.arange(5.0), 0.9)"),
    ("numpy scalar types", "numpy", "m.Forecaster().fit(y)", "m.Forecaster().fit(np.array(list(y), dtype=object))"),
    ("numbers.Real", "numbers", "", "m.Forecaster().fit(np.array(list(y), dtype=object))"),
    ("numpy generic", "numpy", "X = np.column_stack([np.arange(40.0), np.ones(40)])\nkm.lasso_nb(X, y, 0.1)",
     "km.lasso_nb(X, y, np.float32(0.1))"),
    ("float64 of a level", "numpy", "m.get_bound(np.arange(5), 0.9)", "m.get_bound(np.arange(5.0), 0.9)"),
    ("unsignedinteger", "numpy", "m.Forecaster().fit(y)", "m.cross_validation(y, 3, 1, m.Forecaster())"),
    ("float64 scalar", "numpy", "m.get_bound(np.arange(5), 0.9)", "m.calc_mse(y, y)"),
    ("float64 of an exogenous effect", "numpy", EXOG, "assert add_exog([1, 0])[0][pd.Timestamp('2024-01-01')] > 0"),
    ("pandas Series", "pandas", PLOT, "m.Forecaster.plot(fitted)"),
]


def import_case_script(target, setup, call):
    return PRELUDE + setup + "\n" + IMPORT_HOOK.format(target=target) + THREADS.format(call=call)


# A search whose winner holds a numpy number and an object that only the
# caller's encoder writes; json.dumps and the fallback's refusal both make
# json.JSONEncoder, here the caller's class.
SEARCH = """
class Note:
    pass

class StandIn:
    def __init__(self, verbose=1):
        pass

    def fit(self, y, **kwargs):
        self.last = float(y[-1])
        return np.asarray(y, dtype=float)

    def predict(self, forecast_horizon):
        return np.full(forecast_horizon, self.last)

    def optimize(self, y, **kwargs):
        return {"ma": np.int64(3), "note": Note()}

m.Forecaster = StandIn
stamps = pd.date_range("2021-01-01", periods=6, freq="D").strftime("%Y-%m-%d")
df = pd.DataFrame({"unique_id": "a", "ds": stamps, "y": np.arange(6.0)})

def search():
    out = m.optimize_from_df(df.copy(), 2, 1, 1, "D")
    assert set(out["opt_param"].dropna()) == {'{"ma": 3, "note": "a note"}'}, out

class Encoder(json.JSONEncoder):
    def default(self, o):
        return "a note" if isinstance(o, Note) else super().default(o)
"""

ENCODER_SLEEPS = """
    def __init__(self, *args, **kwargs):
        if not go.is_set():
            go.set()
            time.sleep(1.0)
        super().__init__(*args, **kwargs)

json.JSONEncoder = Encoder
"""

ENCODER_SEARCHES = """
    inner = []

    def __init__(self, *args, **kwargs):
        if not self.inner:  # the first encoder made starts a search of its own
            self.inner.append(1)
            search()
        super().__init__(*args, **kwargs)

json.JSONEncoder = Encoder
search()
assert Encoder.inner
print("done")
"""


SCRIPTS = {
    **{case[0]: import_case_script(*case[1:]) for case in IMPORT_CASES},
    "json fallback from two threads": PRELUDE + SEARCH + ENCODER_SLEEPS + THREADS.format(call="search()"),
    "json fallback re-entered": PRELUDE + SEARCH + ENCODER_SEARCHES,
}


@pytest.fixture(scope="module")
def started():
    """Every case's interpreter, all started when the first case asks for its own."""
    processes = {}

    def process_of(case):
        if not processes:
            processes.update({name: (run_fresh(script), time.monotonic()) for name, script in SCRIPTS.items()})
        return processes[case]

    yield process_of
    for process, _ in processes.values():
        if process.poll() is None:
            process.kill()
            process.communicate()


@pytest.mark.parametrize("case", [c[0] for c in IMPORT_CASES])
def test_first_use_from_two_threads(started, case):
    finished(started(case))


def test_json_fallback_from_two_threads(started):
    finished(started("json fallback from two threads"))


def test_json_fallback_reentered(started):
    finished(started("json fallback re-entered"))
