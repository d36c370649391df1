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
