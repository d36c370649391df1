import importlib

import pytest

MODULE_NAMES = ["korvel.brisel_engine", "korvel.korvel_engine", "korvel.series_toolbox"]


@pytest.fixture(params=MODULE_NAMES, ids=lambda n: n.split(".")[1])
def module(request):
    """Each of the three extension modules in turn."""
    return importlib.import_module(request.param)


@pytest.fixture
def brisel():
    return importlib.import_module("korvel.brisel_engine")


@pytest.fixture
def no_show(monkeypatch):
    """pyplot's show recorded, not shown (a list of one entry per call); no figure left open."""
    import matplotlib.pyplot as plt  # after the test module has chosen its backend

    plt.close("all")
    shown = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: shown.append(1))
    yield shown
    plt.close("all")
