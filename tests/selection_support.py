"""Fixtures and a recording model object shared by the selection, interval and plot tests."""

import importlib

import numpy as np
import pytest

MODULES = ["korvel.brisel_engine", "korvel.korvel_engine", "korvel.series_toolbox"]


@pytest.fixture(params=MODULES, ids=lambda name: name.rsplit(".", 1)[1])
def mod(request):
    return importlib.import_module(request.param)


@pytest.fixture
def brisel():
    return importlib.import_module("korvel.brisel_engine")


@pytest.fixture
def shown(monkeypatch):
    """The figures plt.show() was called with, in order; pyplot's style is restored afterwards."""
    # imported here, after the plot tests have chosen the Agg backend
    import matplotlib
    import matplotlib.pyplot as plt

    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append(plt.gcf()))
    plt.close("all")
    with matplotlib.rc_context():
        yield calls
    plt.close("all")


class Recorder:
    """A model object that forecasts its last training value and records every call."""

    def __init__(self):
        self.calls = []

    def fit(self, y, **kwargs):
        self.calls.append(("fit", np.array(y, copy=True), dict(kwargs)))
        self.last = float(np.asarray(y)[-1]) if len(y) else 0.0

    def predict(self, forecast_horizon, X=None):
        self.calls.append(("predict", forecast_horizon, X))
        return np.full(forecast_horizon, self.last)

    def fits(self):
        return [c for c in self.calls if c[0] == "fit"]

    def predicts(self):
        return [c for c in self.calls if c[0] == "predict"]


@pytest.fixture
def recorder():
    return Recorder()
