"""Module start-up, namespaces and the function-object machinery."""
import importlib
import importlib.util
import inspect
import io
import os
import pydoc
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import korvel.Math
import korvel.brisel_engine as be

ROOT_PKG = os.path.dirname(korvel.Math.__file__)


def run_fresh(code):
    """Run code in a fresh interpreter; return its stdout."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


def user_names(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]


def in_order(names, expected):
    """The expected names appear in `names` in this relative order."""
    positions = [names.index(n) for n in expected]
    return positions == sorted(positions)


IMPORTED = ["np", "plt", "cycle", "itertools", "tqdm", "pd", "json"]


def test_brisel_namespace_order():
    names = user_names(be)
    assert names[: len(IMPORTED)] == IMPORTED
    assert in_order(names, ["OLS", "fsign", "soft_threshold", "lasso_nb", "calc_slope", "siegel_repeated_medians",
                            "fast_ols", "ols", "wls", "_ols", "ridge", "Enum", "MinMaxScaler", "Any"])
    assert "vectorize" not in names
    assert be.__doc__ is None
    assert be.__name__ == "korvel.brisel_engine"


@pytest.mark.parametrize("name", ["korvel.korvel_engine", "korvel.series_toolbox"])
def test_other_namespaces(name):
    mod = importlib.import_module(name)
    names = user_names(mod)
    assert names[: len(IMPORTED) + 2] == IMPORTED + ["siegel_repeated_medians", "lasso_nb"]
    for absent in ("fsign", "calc_slope", "vectorize"):
        assert not hasattr(mod, absent)
    assert mod.siegel_repeated_medians is korvel.Math.siegel_repeated_medians
    assert mod.lasso_nb is korvel.Math.lasso_nb
    assert in_order(names, ["OLS", "soft_threshold", "fast_ols", "ols", "wls", "_ols", "ridge", "Enum",
                            "MinMaxScaler", "Any"])
    assert mod.__doc__ is None


def test_imported_objects(module):
    import itertools
    import json

    import matplotlib.pyplot
    import numpy
    import tqdm
    from sklearn.preprocessing import MinMaxScaler
    from typing import Any

    assert module.np is numpy and module.pd is pd and module.plt is matplotlib.pyplot
    assert module.itertools is itertools and module.cycle is itertools.cycle and module.json is json
    assert module.tqdm is tqdm.tqdm and module.MinMaxScaler is MinMaxScaler and module.Any is Any
    assert hasattr(pd.Series, "progress_apply") and hasattr(pd.DataFrame, "progress_apply")


def test_import_twice_is_same_module():
    again = importlib.import_module("korvel.brisel_engine")
    assert again is be
    spec = importlib.util.find_spec("korvel.brisel_engine")
    # a create request for the executed module hands back the same object
    assert importlib.util.module_from_spec(spec) is be


def test_second_module_object_is_refused():
    out = run_fresh("""
        import importlib.util
        spec = importlib.util.find_spec("korvel.brisel_engine")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)   # same object again: nothing happens
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == "Module 'brisel_engine' has already been imported. Re-initialisation is not supported."


@pytest.mark.parametrize("name,short", [("korvel.korvel_engine", "korvel_engine"),
                                        ("korvel.series_toolbox", "series_toolbox")])
def test_second_module_object_is_refused_other_modules(name, short):
    out = run_fresh(f"""
        import importlib.util
        spec = importlib.util.find_spec("{name}")
        first, second = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == f"Module '{short}' has already been imported. Re-initialisation is not supported."


# A legacy sub-interpreter shares the main one's GIL, so CPython lets it try the import and the
# module's own refusal is what fails it; an isolated one is refused by CPython before that.
SUBINTERPRETER_IMPORT = {
    # CPython 3.13 on: the failure comes back as a value
    "_interpreters": """
        import _interpreters as interpreters
        try:
            interp = interpreters.create("legacy")
        except Exception as e:
            print("no legacy interpreter:", e)
            raise SystemExit
        failure = interpreters.run_string(interp, "import korvel.Math")
        interpreters.destroy(interp)
        print(failure.formatted if failure else "imported")
    """,
    # CPython 3.10 to 3.12 (the keyword is ignored before 3.12)
    "_xxsubinterpreters": """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import korvel.Math")
            print("imported")
        except Exception as e:
            print(e)
        interpreters.destroy(interp)
    """,
}


def test_interpreter_change_is_refused():
    api = next((name for name in SUBINTERPRETER_IMPORT if importlib.util.find_spec(name)), None)
    if api is None:
        pytest.skip("this CPython has no sub-interpreter module")
    out = run_fresh("import korvel.Math, korvel.brisel_engine\n" + textwrap.dedent(SUBINTERPRETER_IMPORT[api]))
    if out.startswith("no legacy interpreter:"):
        pytest.skip(f"{api} makes no legacy sub-interpreter here ({out.strip()})")
    assert "ImportError" in out
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in out


def test_series_toolbox_does_not_load_brisel_engine():
    out = run_fresh("""
        import sys
        import korvel.series_toolbox
        print("korvel.brisel_engine" in sys.modules, "numba" in sys.modules)
    """)
    assert out.split() == ["False", "False"]


def test_korvel_engine_loads_brisel_engine():
    out = run_fresh("""
        import sys
        import korvel.korvel_engine as ke
        import korvel.brisel_engine as be
        print("korvel.brisel_engine" in sys.modules, ke.Forecaster is be.Forecaster)
    """)
    assert out.split() == ["True", "True"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_each_module_exports_only_its_entry_point():
    files = [f for f in os.listdir(ROOT_PKG) if f.endswith(".so")]
    assert len(files) == 4
    for f in files:
        out = subprocess.run(["nm", "-D", "--defined-only", os.path.join(ROOT_PKG, f)],
                             capture_output=True, text=True, check=True).stdout
        symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + f.split(".")[0]], (f, symbols)


# ---- function objects ----

def test_function_attributes():
    f = be.lasso_nb
    assert f.__name__ == "lasso_nb" and f.__qualname__ == "lasso_nb"
    assert f.__module__ == "korvel.brisel_engine"
    assert f.__defaults__ == (0.001, 10000)
    assert f.__annotations__ == {} and f.__doc__ is None
    assert be.ols.__defaults__ is None
    assert be.OLS.fit.__qualname__ == "OLS.fit" and be.OLS.fit.__name__ == "fit"


def test_classes_are_plain():
    cls = be.OLS
    assert type(cls) is type and cls.__bases__ == (object,)
    assert cls.__doc__ is None and cls.__qualname__ == "OLS" and cls.__module__ == "korvel.brisel_engine"
    assert list(k for k in vars(cls) if not k.startswith("__") or k == "__init__") == ["__init__", "fit", "predict"]


def test_methods_bind_like_python_functions():
    import numpy as np

    model = be.OLS()
    X = np.column_stack([np.ones(4), np.arange(4.0)])
    y = 1 + 2 * np.arange(4.0)
    assert be.OLS.fit(model, X, y) is None          # unbound through the class
    np.testing.assert_allclose(model.predict(X), y)  # bound through the instance
    assert model.fit.__self__ is model
    assert vars(model).keys() == {"coefs"}


@pytest.mark.parametrize("call,message", [
    (lambda: be.ols(1), "ols() takes exactly 2 positional arguments (1 given)"),
    (lambda: be.ols(1, 2, 3), "ols() takes exactly 2 positional arguments (3 given)"),
    (lambda: be.ols(X=1), "ols() takes exactly 2 positional arguments (1 given)"),
    (lambda: be.ols(y=1), "ols() takes exactly 2 positional arguments (0 given)"),
    (lambda: be.lasso_nb(1), "lasso_nb() takes at least 3 positional arguments (1 given)"),
    (lambda: be.lasso_nb(1, 2, 3, 4, 5, 6), "lasso_nb() takes at most 5 positional arguments (6 given)"),
    (lambda: be.fsign(), "fsign() takes exactly 1 positional argument (0 given)"),
    (lambda: be.ols(1, 2, z=3), "ols() got an unexpected keyword argument 'z'"),
    (lambda: be.ols(1, 2, X=3), "ols() got multiple values for keyword argument 'X'"),
    (lambda: be.OLS().fit(1), "fit() takes exactly 3 positional arguments (2 given)"),
    (lambda: be.OLS(1), "__init__() takes exactly 1 positional argument (2 given)"),
])
def test_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_functions_pickle_by_reference(module):
    import pickle

    for obj in (module.ols, module.OLS.fit, module.Forecaster.fit, module.fit_from_df):
        assert pickle.loads(pickle.dumps(obj)) is obj


def test_keywords_bind_in_any_order():
    assert be.soft_threshold(alpha=1, rho=3) == 2
    assert be.lasso_nb.__defaults__[1] == 10000


# ---- signatures: help(), IDEs and notebooks read the parameter list through inspect

ALL_MODULES = [importlib.import_module(name) for name in
               ("korvel.brisel_engine", "korvel.korvel_engine", "korvel.series_toolbox", "korvel.Math")]
# each extension module carries its own copy of the function type
FUNCTION_TYPES = {type(m.ols) for m in ALL_MODULES[:3]} | {type(korvel.Math.lasso_nb)}
P = inspect.Parameter


def ours(value):
    """A function or method the library defines (classes and the calc_slope ufunc are taken apart)."""
    return (callable(value) and not isinstance(value, (type, np.ufunc))
            and str(getattr(value, "__module__", "")).startswith("korvel."))


def bound_functions():
    """Every function the modules bind, at module level or in a class's dict (method or static
    method), found by walking the namespaces so that a new one cannot be missed."""
    cases = []
    for mod in ALL_MODULES:
        short = mod.__name__.split(".")[1]
        for name, value in vars(mod).items():
            if ours(value):
                cases.append(pytest.param(value, None, "function", id=f"{short}.{name}"))
            elif isinstance(value, type):
                for member_name, member in vars(value).items():
                    kind = "static" if isinstance(member, staticmethod) else "method"
                    func = member.__func__ if kind == "static" else member
                    if ours(func):
                        cases.append(pytest.param(func, value, kind, id=f"{short}.{name}.{member_name}"))
    return cases


@pytest.mark.parametrize("func,owner,kind", bound_functions())
def test_signature_shows_the_declaration(func, owner, kind):
    assert type(func) in FUNCTION_TYPES
    sig = inspect.signature(func)
    params = list(sig.parameters.values())
    varkw = bool(params) and params[-1].kind is P.VAR_KEYWORD
    named = params[:-1] if varkw else params
    assert all(p.kind is P.POSITIONAL_OR_KEYWORD for p in named)
    assert not varkw or params[-1].name == "kwargs"
    # the defaults are __defaults__'s own objects, on the trailing parameters
    defaults = func.__defaults__ or ()
    n_required = len(named) - len(defaults)
    assert n_required >= 0
    assert all(p.default is P.empty for p in named[:n_required])
    assert all(p.default is d for p, d in zip(named[n_required:], defaults))
    # the annotations are __annotations__'s strings, never evaluated
    annotations = dict(func.__annotations__)
    assert sig.return_annotation is annotations.pop("return", P.empty)
    assert set(annotations) <= set(sig.parameters)
    assert all(p.annotation is annotations.get(p.name, P.empty) for p in params)
    assert func.__doc__ is None
    # the binder agrees on the count and the names (each refusal comes before the body runs)
    nones = [None] * len(named)
    with pytest.raises(TypeError, match=rf"^{func.__name__}\(\) takes (exactly|at most) {len(named)} positional arg"):
        func(*nones, None)
    for p in named:
        with pytest.raises(TypeError, match=rf"got multiple values for keyword argument '{p.name}'$"):
            func(*nones, **{p.name: None})
    if not varkw:
        with pytest.raises(TypeError, match="got an unexpected keyword argument 'not_a_parameter'$"):
            func(*nones, not_a_parameter=None)
    # reached through an instance, a method drops self and a static method keeps its whole list
    if owner is not None:
        through_instance = inspect.signature(getattr(owner.__new__(owner), func.__name__))
        assert list(through_instance.parameters.values()) == (params if kind == "static" else params[1:])


FIT_FROM_DF = ("(df, forecast_horizon, freq, floor=None, metric='mse', id_column='unique_id', time_column='ds', "
               "value_column='y', verbose=1, **kwargs)")


def test_fit_from_df_signature_and_help(module):
    f = module.fit_from_df
    assert str(inspect.signature(f)) == FIT_FROM_DF
    out = io.StringIO()
    pydoc.Helper(output=out).help(f)
    # CPython 3.13 and newer put each parameter of a long line on a line of its own
    text = re.sub(r"\(\s+", "(", re.sub(r",?\s+\)", ")", re.sub(r",\s+", ", ", out.getvalue())))
    assert "fit_from_df" + FIT_FROM_DF in text


@pytest.mark.parametrize("get,line", [
    (lambda: be.Forecaster().predict, "(forecast_horizon, X=None)"),
    (lambda: be.OLS().fit, "(X, y)"),
    (lambda: korvel.Math.lasso_nb, "(X, y, alpha, tol=0.001, maxiter=10000)"),
    # declared types show as the strings they are stored as
    (lambda: be.SeriesToolbox().get_season_length, "(frequency: 'str')"),
    (lambda: be.ExogClassification.add_exog,
     "(forecast: 'np.ndarray', dataframe: 'pd.DataFrame', horizon: 'int', exog_data: 'list[pd.DataFrame]', "
     "strategy: 'ExogClassificationStrategy')"),
    # a class shows its __init__ without self
    (lambda: be.Forecaster, "(verbose=1, robust=None)"),
])
def test_signature_lines(get, line):
    assert str(inspect.signature(get())) == line


def test_help_on_a_class_lists_its_methods():
    out = io.StringIO()
    pydoc.Helper(output=out).help(be.OLS)
    lines = [line.strip(" |") for line in out.getvalue().splitlines()]
    assert {"__init__(self)", "fit(self, X, y)", "predict(self, X)"} <= set(lines)


def test_calc_slope_signature_is_numpys():
    try:
        add = inspect.signature(np.add)
    except ValueError:
        pytest.skip("this numpy's ufuncs have no signature")
    slope = inspect.signature(be.calc_slope)
    assert list(slope.parameters)[:4] == ["x1", "x2", "x3", "x4"]
    assert list(slope.parameters.values())[4:] == list(add.parameters.values())[2:]


# ---- sizes no machine can hold

SERIES = np.sin(np.arange(30.0)) + 3


def add_exog_season_length(m, season_length):
    """The numeric effects of a 12-month target and a 15-row regressor."""
    stamps = pd.date_range("2020-01-01", periods=15, freq="MS")
    target = pd.DataFrame({"target": np.arange(1.0, 13.0)}, index=stamps[:12])
    regressor = [pd.DataFrame({"r": np.sin(np.arange(15.0)) + 2}, index=stamps)]
    if m.__name__ == "korvel.series_toolbox":
        return m.ExogRegression.add_exog(np.ones(3), target, season_length, 3, regressor)
    return m.ExogRegression.add_exog(np.ones(3), target, season_length, 3, regressor, 3)


def fitted(m):
    model = m.Forecaster()
    model.fit(SERIES, seasonal_period=4)
    return model


# (the call, numpy's expression for the same size); 2**56 float64 values are
# more bytes than any address space, 2**62 more than numpy can count, and
# 2**63 more values than it can count
HUGE = {
    "add_exog season_length": (lambda m: add_exog_season_length(m, 2**63), lambda: np.zeros(2**63)),
    "fit seasonal_period 2**63": (lambda m: m.Forecaster().fit(SERIES, seasonal_period=2**63),
                                  lambda: np.zeros(2**63)),
    "fit seasonal_period 2**62": (lambda m: m.Forecaster().fit(SERIES, seasonal_period=[3, 2**62]),
                                  lambda: np.zeros(2**62)),
    "fit seasonal_period 2**56": pytest.param(
        lambda m: m.Forecaster().fit(SERIES, seasonal_period=2**56, moving_medians=True), lambda: np.zeros(2**56),
        marks=pytest.mark.oversized_new),
    "fit fourier_order 2**62": (lambda m: m.Forecaster().fit(SERIES, seasonal_period=4, fourier_order=2**62),
                                lambda: np.arange(1, 2**62 + 1)),
    "fit fourier_order 2**56": (lambda m: m.Forecaster().fit(SERIES, seasonal_period=4, fourier_order=2**56),
                                lambda: np.arange(1, 2**56 + 1)),
    "seasonal_decompose": (lambda m: m.Forecaster().seasonal_decompose(SERIES, seasonal_period=2**62, ma=3),
                           lambda: np.zeros(2**62)),
    "predict": (lambda m: fitted(m).predict(2**62), lambda: np.arange(1, 2**62 + 1)),
    "get_basis 2**62": (lambda m: m.get_basis(SERIES, 2**62), lambda: np.zeros(shape=(30, 2**62 + 1))),
    "get_basis 2**56": (lambda m: m.get_basis(SERIES, 2**56, gradient_strategy=1),
                        lambda: np.zeros(shape=(30, 2**56 + 1))),
    "get_fourier_series": (lambda m: m.get_fourier_series(2**62, 12, 3), lambda: np.arange(1, 2**62 + 1)),
    "get_future_basis": (lambda m: m.get_future_basis(m.get_basis(SERIES, 3), 2**56),
                         lambda: np.arange(0, 2**56 + 1)),
}


@pytest.mark.parametrize("call, numpy_expression", HUGE.values(), ids=HUGE.keys())
def test_huge_sizes_end_in_numpys_error(module, call, numpy_expression):
    with pytest.raises((ValueError, MemoryError)) as expected:
        numpy_expression()
    with pytest.raises((ValueError, MemoryError)) as got:
        call(module)
    if isinstance(expected.value, MemoryError):
        # numpy names the shape it could not allocate; the type is what counts
        assert isinstance(got.value, MemoryError)
    else:
        assert type(got.value) is ValueError and str(got.value) == str(expected.value)
