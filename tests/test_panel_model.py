"""Panel drivers with the real Forecaster: a panel gives what its series give one by one."""
import functools
import importlib
import json
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

MODULES = ["brisel_engine", "korvel_engine", "series_toolbox"]
HORIZON = 6


def make_panel():
    """Three monthly series, one too short for a yearly period, rows shuffled."""
    rng = np.random.default_rng(3)
    frames = []
    for sid, n, level in [("north", 40, 50.0), ("east", 30, 5.0), ("west", 17, -2.0)]:
        t = np.arange(n)
        y = level + 0.3 * t + 4 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 1, n)
        stamps = pd.date_range("2015-01-01", periods=n, freq="MS").strftime("%Y-%m-%d")
        frames.append(pd.DataFrame({"unique_id": sid, "ds": stamps, "y": y}))
    return pd.concat(frames, ignore_index=True).sample(frac=1.0, random_state=5)


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize(
    "kwargs",
    [
        {},
        {"seasonal_period": 12},
        {"seasonal_period": [4, 12], "ma": 3},
        {"seasonal_period": 12, "smoother": True, "changepoints": False},
    ],
)
def test_panel_equals_series_one_by_one(name, kwargs):
    m = importlib.import_module(f"korvel.{name}")
    df = make_panel()
    out = m.fit_from_df(df, HORIZON, "MS", **kwargs)
    assert list(out.index.get_level_values(0).unique()) == ["east", "north", "west"]
    for sid, rows in df.groupby("unique_id"):
        y = rows.sort_values("ds")["y"].to_numpy()
        fit_kwargs = dict(kwargs)
        if "seasonal_period" in fit_kwargs:
            periods = fit_kwargs["seasonal_period"]
            periods = periods if isinstance(periods, list) else [periods]
            fit_kwargs["seasonal_period"] = [p for p in periods if p * 1.5 < len(y)] or None
        model = m.Forecaster()
        fitted = model.fit(y, **fit_kwargs)
        forecast = model.predict(HORIZON)
        part = out.xs(sid, level=0)
        got = part["forecaster"].to_numpy()
        np.testing.assert_array_equal(got[: len(y)], fitted)
        np.testing.assert_array_equal(got[len(y):], forecast)
        np.testing.assert_array_equal(part["y"].to_numpy()[: len(y)], y)


def test_korvel_engine_matches_brisel_engine():
    brisel = importlib.import_module("korvel.brisel_engine")
    korvel = importlib.import_module("korvel.korvel_engine")
    df = make_panel()
    pd.testing.assert_frame_equal(korvel.fit_from_df(df, HORIZON, "MS", seasonal_period=12, floor=0),
                                  brisel.fit_from_df(df, HORIZON, "MS", seasonal_period=12, floor=0))


def test_series_toolbox_builds_its_own_models(monkeypatch):
    """series_toolbox's drivers build its own Forecaster, whose robust trend calls korvel.Math."""
    toolbox = importlib.import_module("korvel.series_toolbox")
    calls = []
    native = toolbox.siegel_repeated_medians

    def spy(**kwargs):
        calls.append(len(kwargs["y"]))
        return native(**kwargs)

    monkeypatch.setattr(toolbox, "siegel_repeated_medians", spy)
    toolbox.fit_from_df(make_panel(), HORIZON, "MS", seasonal_period=12)
    assert calls  # the trend decision of every series tries the robust line


def test_unknown_fit_keyword_real_model():
    m = importlib.import_module("korvel.brisel_engine")
    with pytest.raises(TypeError, match="unexpected keyword argument 'n_rounds'"):
        m.fit_from_df(make_panel(), HORIZON, "MS", n_rounds=3)


@pytest.mark.parametrize("name", MODULES)
def test_search_panel_equals_series_one_by_one(name):
    m = importlib.import_module(f"korvel.{name}")
    df = make_panel()
    out = m.optimize_from_df(df.copy(), HORIZON, 4, 2, "MS", step_size=2, seasonal_period=12, metric="mae")
    for sid, rows in df.groupby("unique_id"):
        y = rows.sort_values("ds")["y"].to_numpy()
        periods = [12] if 12 * 1.5 < len(y) else None
        model = m.Forecaster()
        best = model.optimize(y, seasonal_period=periods, test_size=4, n_steps=2, metric="mae", params=None,
                              step_size=2)
        fitted = model.fit(y, **best)
        forecast = model.predict(HORIZON)
        part = out.xs(sid, level=0)
        np.testing.assert_array_equal(part["forecaster"].to_numpy(), np.concatenate([fitted, forecast]))
        assert list(part["opt_param"].iloc[: len(y)]) == [json.dumps(best)] * len(y)
        assert part["opt_param"].iloc[len(y):].isna().all()


@pytest.mark.parametrize("route", ["whole frame", "grouped apply"])
@pytest.mark.parametrize("name", MODULES)
def test_search_warns_for_each_series_too_short_to_validate(name, route, monkeypatch):
    m = importlib.import_module(f"korvel.{name}")
    if route == "grouped apply":  # a rebound worker is run by pandas, series by series
        worker = m.opt_forecaster
        monkeypatch.setattr(m, "opt_forecaster", lambda df, **kw: worker(df, **kw))
    stamps = pd.date_range("2015-01-01", periods=6, freq="MS").strftime("%Y-%m-%d")
    short = [pd.DataFrame({"unique_id": sid, "ds": stamps, "y": np.arange(6.0) + k})
             for k, sid in enumerate(["tiny", "wee"])]
    df = pd.concat([make_panel(), *short], ignore_index=True)
    # 3 test values halve to 1 and then to 0 on 6 values: nothing is left to hold out
    with pytest.warns(RuntimeWarning, match="no candidate could be scored") as caught:
        out = m.optimize_from_df(df, HORIZON, 3, 1, "MS")
    assert len(caught) == 2
    first = json.dumps(m.default_configs(None)[0])
    texts = out.groupby(level=0)["opt_param"].first()
    assert texts["tiny"] == texts["wee"] == first


def test_search_with_a_grid():
    m = importlib.import_module("korvel.brisel_engine")
    out = m.optimize_from_df(make_panel(), HORIZON, 3, 1, "MS", params={"ma": [2, 4], "trend_penalty": [False]})
    texts = out.groupby(level=0)["opt_param"].first()
    assert set(texts) <= {'{"ma": 2, "trend_penalty": false}', '{"ma": 4, "trend_penalty": false}'}


def on_route(m, route, monkeypatch, driver):
    """The driver, taking the grouped apply when the route asks (pandas runs a rebound worker series by series)."""
    if route == "grouped apply":
        name = {"fit_from_df": "fit_forecaster", "optimize_from_df": "opt_forecaster"}[driver]
        worker = getattr(m, name)
        monkeypatch.setattr(m, name, lambda df, **kw: worker(df, **kw))
    return getattr(m, driver)


def flag_panel():
    """Monthly event flags: some never fired, some always did, one is too short for a flat test to matter."""
    stamps = pd.date_range("2015-01-01", periods=30, freq="MS")
    flags = {"never": np.zeros(30, bool), "always": np.ones(30, bool),
             "yearly": np.arange(30) % 12 == 5, "short": np.array([True, False, True])}
    frames = [pd.DataFrame({"unique_id": sid, "ds": stamps[: len(v)], "y": v}) for sid, v in flags.items()]
    return pd.concat(frames, ignore_index=True)


PANEL_CALLS = {
    "fit_from_df": lambda f, df: f(df, HORIZON, "MS", seasonal_period=12),
    "optimize_from_df": lambda f, df: f(df, HORIZON, 4, 2, "MS", step_size=2, seasonal_period=12,
                                        params={"seasonal_period": [[12], None], "max_rounds": [4, 20]}),
}


@pytest.mark.parametrize("route", ["whole frame", "grouped apply"])
@pytest.mark.parametrize("driver", list(PANEL_CALLS))
@pytest.mark.parametrize("name", MODULES)
def test_a_panel_of_flags_is_forecast_as_its_numbers(name, driver, route, monkeypatch):
    m = importlib.import_module(f"korvel.{name}")
    run = functools.partial(PANEL_CALLS[driver], on_route(m, route, monkeypatch, driver))
    flags = flag_panel()
    assert flags["y"].dtype == bool
    got = run(flags)
    want = run(flags.astype({"y": float}))
    pd.testing.assert_frame_equal(got.drop(columns="y"), want.drop(columns="y"), check_exact=True)
    pd.testing.assert_series_equal(got["y"].astype(float), want["y"], check_exact=True)
    last = got.groupby(level=0)["forecaster"].last()
    assert (last["never"], last["always"], last["short"]) == (0.0, 1.0, 1.0)


def numeric_panel():
    return make_panel().query("unique_id != 'west'")


# numpy's numbers where the caller might pass them, each beside the same Python values
NUMPY_SEARCHES = [
    ({"seasonal_period": np.int64(12)}, {"seasonal_period": 12}),
    ({"seasonal_period": [np.int64(12)]}, {"seasonal_period": [12]}),
    ({"seasonal_period": np.int32(12)}, {"seasonal_period": 12}),
    ({"seasonal_period": np.uint16(12)}, {"seasonal_period": 12}),
    ({"params": {"ma": np.arange(3, 9, 3)}}, {"params": {"ma": [3, 6]}}),
    ({"params": {"smoother": [np.True_, np.False_]}}, {"params": {"smoother": [True, False]}}),
    ({"params": {"seasonal_period": [[np.uint8(12)], None], "max_rounds": np.array([4, 20], np.int16),
                 "alpha": np.array([0.5, 0.25], np.float32)}},
     {"params": {"seasonal_period": [[12], None], "max_rounds": [4, 20], "alpha": [0.5, 0.25]}}),
]


@pytest.mark.parametrize("route", ["whole frame", "grouped apply"])
@pytest.mark.parametrize("numpy_kw, python_kw", NUMPY_SEARCHES, ids=[repr(c[0]) for c in NUMPY_SEARCHES])
@pytest.mark.parametrize("name", MODULES)
def test_a_search_with_numpy_numbers_gives_the_python_values_frame(name, numpy_kw, python_kw, route, monkeypatch):
    m = importlib.import_module(f"korvel.{name}")
    search = on_route(m, route, monkeypatch, "optimize_from_df")
    got = search(numeric_panel(), HORIZON, 6, 2, "MS", step_size=6, **numpy_kw)
    want = search(numeric_panel(), HORIZON, 6, 2, "MS", step_size=6, **python_kw)
    pd.testing.assert_frame_equal(got, want, check_exact=True)


@pytest.mark.parametrize("route", ["whole frame", "grouped apply"])
def test_a_winner_json_cannot_write_still_fails(route, monkeypatch):
    m = importlib.import_module("korvel.brisel_engine")
    search = on_route(m, route, monkeypatch, "optimize_from_df")
    with pytest.raises(TypeError, match="Object of type type is not JSON serializable"):
        search(numeric_panel(), HORIZON, 6, 2, "MS", step_size=6, params={"exogenous_estimator": [m.OLS]})


def test_example_runs(tmp_path):
    """The README's example, on a few series."""
    root = pathlib.Path(__file__).resolve().parents[1]
    script = root / "examples" / "m3_monthly.py"
    if not script.exists():
        pytest.skip("examples/ is not beside the tests")
    png = tmp_path / "m3.png"
    done = subprocess.run([sys.executable, str(script), "--limit", "4", "--plot", str(png)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "korvel fit_from_df" in done.stdout and "korvel optimize_from_df" in done.stdout
    assert "Theta (published)" in done.stdout
    assert "4/4" in done.stderr  # tqdm's bar
    assert png.stat().st_size > 10_000
