"""korvel: time-series forecasting with a native C++ core.

The extension modules are imported on demand: ``korvel.brisel_engine``,
``korvel.korvel_engine`` and ``korvel.series_toolbox``; ``korvel.Math`` holds
the robust and sparse trend fits the latter two share.
"""
