"""Panel drivers with the real Forecaster: a panel gives what its series give one by one."""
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
