"""Panel drivers: the whole-frame route against the grouped apply, frame by frame.

The drivers do their bookkeeping once for the whole frame when the namespace
still holds what the module body bound and the columns are of plain kinds.
Rebinding the worker to a wrapper forces the grouped apply; both must give the
same frame, leave the caller's frame the same and fail the same way.
"""
import importlib
import types

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

from hostile import unaligned

MODULES = ["brisel_engine", "korvel_engine", "series_toolbox"]
WORKERS = {"fit_from_df": "fit_forecaster", "optimize_from_df": "opt_forecaster"}


def panel(lengths=(30, 24, 17), freq="D", start="2021-01-04", ids=("b", "a", "c"), text_stamps=False, seed=0):
    """A long frame, one block of rows per series, values with trend and season."""
    rng = np.random.default_rng(seed)
    frames = []
    for sid, n in zip(ids, lengths):
        t = np.arange(n)
        y = 20 + 0.5 * t + 3 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 1, n)
        stamps = pd.date_range(start, periods=n, freq=freq)
        frames.append(pd.DataFrame({"unique_id": [sid] * n, "ds": stamps.strftime("%Y-%m-%d %H:%M:%S")
                                    if text_stamps else stamps, "y": y}))
    return pd.concat(frames, ignore_index=True)


def shuffled(df, seed=1):
    return df.sample(frac=1.0, random_state=seed)


def with_extras(df):
    n = len(df)
    return df.assign(count=np.arange(n, dtype=np.int64), flag=np.arange(n) % 2 == 0,
                     when=pd.Timestamp("2000-01-01") + pd.to_timedelta(np.arange(n), unit="D"),
                     note=[f"r{i}" for i in range(n)], blank=np.nan)


def categorical_ids(df, categories=None, ordered=False):
    return df.assign(unique_id=pd.Categorical(df["unique_id"], categories=categories, ordered=ordered))


def categorical_int_ids(df):
    return int_ids(df).astype({"unique_id": pd.CategoricalDtype([11, 3, 99, 5, 7])})


def categorical_stamp_ids(df):
    stamps = {"a": pd.Timestamp("2020-03-01"), "b": pd.Timestamp("2020-01-01"), "c": pd.Timestamp("2020-02-01")}
    return df.assign(unique_id=pd.Categorical(df["unique_id"].map(stamps),
                                              categories=[pd.Timestamp("2019-01-01"), *sorted(stamps.values())]))


def int_ids(df):
    return df.assign(unique_id=df["unique_id"].map({"a": 7, "b": 3, "c": 11, "d": 5}).astype(np.int64))


def missing_ids(df):
    ids = df["unique_id"].map({"a": 1.0, "b": 2.0, "c": np.nan}).astype(float)
    return df.assign(unique_id=ids)


def duplicated_stamp(df):
    out = df.copy()
    out.loc[3, "ds"] = out.loc[2, "ds"]
    return out


def nan_y(df):
    out = df.copy()
    out.loc[5, "y"] = np.nan
    return out


def int_y(df):
    return df.assign(y=np.round(df["y"]).astype(np.int64))


def same_labels(df):
    """Every series labelled 0 .. n-1, all of one length: the apply's other index form."""
    return pd.concat([g.reset_index(drop=True) for _, g in df.groupby("unique_id", sort=False)])


def tz_stamps(df):
    return df.assign(ds=pd.to_datetime(df["ds"]).dt.tz_localize("UTC"))


def negative(df):
    return df.assign(y=df["y"] - 40)


def one_series(df):
    return df[df["unique_id"] == "a"]


def constant_series(df):
    return df.assign(y=np.where(df["unique_id"] == "a", 46.6, df["y"]))


def ds_renamed(df):
    return df.rename(columns={"ds": "when", "unique_id": "key", "y": "value"})


class TouchyLabel(str):
    """A column label whose comparison with another such label raises."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        if type(other) is TouchyLabel and str(self) != str(other):
            raise RuntimeError("labels that refuse to be compared")
        return str.__eq__(self, other)


def touchy_labels(df):
    return df.set_axis([TouchyLabel(c) for c in df.columns], axis=1)


TOUCHY = {"id_column": TouchyLabel("unique_id"), "time_column": TouchyLabel("ds"), "value_column": TouchyLabel("y")}

FIT_CASES = [
    # name, frame, args after the frame, keywords, whole-frame route expected (None: either)
    ("text stamps, daily", panel(text_stamps=True), (5, "D"), {"seasonal_period": 7}, True),
    ("integer ids, weekly", int_ids(panel(freq="W")), (4, "W"), {"seasonal_period": [4, 12]}, True),
    ("categorical ids", categorical_ids(panel()), (3, "D"), {}, True),
    ("categorical ids, unused categories in their own order", categorical_ids(panel(), ["z", "c", "b", "a", "y"]),
     (3, "D"), {"seasonal_period": 7}, True),
    ("ordered categorical ids", categorical_ids(panel(), ["c", "a", "d", "b"], ordered=True), (3, "D"), {}, True),
    ("categorical ids, rows without one", categorical_ids(missing_ids(shuffled(panel())), [2.0, 1.0, 4.0]), (3, "D"),
     {}, True),
    ("categorical integer ids", categorical_int_ids(panel()), (3, "D"), {}, True),
    ("categorical ids of pandas' string dtype", panel().astype({"unique_id": "string"}).astype({"unique_id": "category"}),
     (3, "D"), {}, True),
    ("categorical time stamps as ids", categorical_stamp_ids(panel()), (3, "D"), {}, False),
    ("object ids", panel().astype({"unique_id": object}), (3, "D"), {}, True),
    # pandas 3 merges them with the future rows' ids into their own dtype, pandas 2 into object
    ("string ids with pd.NA", panel().astype({"unique_id": "string"}), (3, "D"), {}, None),
    ("boolean ids", panel(lengths=(20, 25), ids=(True, False)), (3, "D"), {}, True),
    ("missing ids", missing_ids(panel()), (3, "D"), {}, True),
    ("shuffled rows", shuffled(panel()), (5, "D"), {"seasonal_period": 7}, True),
    ("interleaved rows", panel().sort_values("ds", kind="stable"), (5, "D"), {}, True),
    ("duplicated stamp", duplicated_stamp(panel()), (4, "D"), {"seasonal_period": 7}, True),
    ("extra columns", with_extras(shuffled(panel())), (4, "D"), {"seasonal_period": 7}, True),
    ("NaN in y", nan_y(panel()), (4, "D"), {}, True),
    ("integer y", int_y(panel()), (4, "D"), {"seasonal_period": 7}, True),
    ("one row and short series", panel(lengths=(1, 20, 18, 3), ids=("a", "b", "c", "d")), (4, "D"),
     {"seasonal_period": [7, 12, 14]}, True),
    ("constant series", constant_series(panel()), (3, "D"), {"seasonal_period": 7}, True),
    ("floor", negative(panel()), (6, "D"), {"floor": 0}, True),
    ("max_rounds", panel(), (4, "D"), {"max_rounds": 3, "seasonal_period": 7}, True),
    ("seasonal_period None", panel(), (4, "D"), {"seasonal_period": None}, True),
    ("seasonal_period empty", panel(), (4, "D"), {"seasonal_period": []}, True),
    ("seasonal_period tuple", panel(), (4, "D"), {"seasonal_period": (7, 14)}, True),
    ("robust is no fit keyword", panel(), (4, "D"), {"robust": True}, False),
    ("metric ignored", panel(), (4, "D"), {"metric": "mae", "smoother": True}, True),
    ("month start", panel(freq="MS", start="2015-01-01"), (6, "MS"), {"seasonal_period": 12}, True),
    ("month end", panel(freq="ME", start="2015-01-31"), (6, "ME"), {"seasonal_period": 12}, True),
    ("hourly", panel(freq="h", start="2021-01-01 10:00"), (5, "h"), {"seasonal_period": 24}, True),
    ("business hours", panel(freq="bh", start="2021-01-04 09:00"), (5, "bh"), {}, True),
    ("hourly stamps, daily frequency", panel(freq="h"), (3, "D"), {}, True),
    ("one series", one_series(panel()), (3, "D"), {}, True),
    ("same labels in every series", same_labels(panel(lengths=(20, 20, 20))), (3, "D"), {}, True),
    ("time zone", tz_stamps(panel()), (3, "D"), {}, False),
    ("other column names", ds_renamed(panel()), (3, "D"),
     {"id_column": "key", "time_column": "when", "value_column": "value"}, True),
    ("horizon one", panel(), (1, "D"), {}, True),
    ("horizon zero", panel(), (0, "D"), {}, False),
    ("no rows", panel().iloc[:0], (3, "D"), {}, False),
    ("integer column labels", panel().set_axis([0, 1, 2], axis=1), (3, "D"),
     {"id_column": 0, "time_column": 1, "value_column": 2}, True),
    ("named row index", panel().rename_axis("row"), (3, "D"), {}, True),
    ("text row labels", panel().set_axis([f"r{i}" for i in range(71)]), (3, "D"), {}, False),
    ("missing column", panel(), (3, "D"), {"value_column": "target"}, False),
    ("bad frequency", panel(), (3, "not a frequency"), {}, True),
    ("bad stamps", panel().assign(ds="not a date"), (3, "D"), {}, False),
    ("labels whose comparison raises", touchy_labels(panel()), (3, "D"), TOUCHY, False),
]

SEARCH_CASES = [
    ("extra columns, shuffled", with_extras(shuffled(panel())), (4, 4, 2, "D"),
     {"step_size": 2, "seasonal_period": 7, "metric": "mae", "params": {"ma": [2, 4], "trend_penalty": [True, False]}},
     True),
    ("integer ids and y, floor", int_y(int_ids(panel(lengths=(20, 26)))), (3, 3, 1, "D"),
     {"params": {"trend_penalty": [True, False]}, "floor": 22}, True),
    ("default grid, month start", panel(lengths=(26, 30), freq="MS", start="2010-01-01"), (6, 6, 2, "MS"),
     {"seasonal_period": 12, "step_size": 3}, True),
    ("one row series", panel(lengths=(1, 18)), (2, 2, 1, "D"), {"params": {"ma": [2]}}, True),
    ("categorical ids", categorical_ids(panel()), (3, 3, 1, "D"), {"params": {"ma": [2]}}, True),
    ("categorical ids, unused categories", with_extras(categorical_ids(panel(), ["z", "c", "b", "a"])),
     (3, 3, 1, "D"), {"params": {"ma": [2]}, "seasonal_period": 7}, True),
    ("labels whose comparison raises", touchy_labels(panel()), (3, 3, 1, "D"), dict(TOUCHY, params={"ma": [2]}),
     False),
]


def run(fn, df, args, kwargs):
    """The result (or the exception's type and text) and the caller's frame afterwards."""
    frame = df.copy()
    try:
        return fn(frame, *args, **kwargs), frame
    except Exception as e:  # noqa: BLE001 - the two routes must fail alike
        return (type(e), str(e)), frame


def both_routes(m, name, df, args, kwargs, monkeypatch):
    """Each route's outcome, and whether the plain call took the whole-frame route."""
    concats = []
    concat = pd.concat

    def counting(*a, **k):
        concats.append(1)
        return concat(*a, **k)

    with monkeypatch.context() as patch:
        patch.setattr(pd, "concat", counting)
        whole = run(getattr(m, name), df, args, kwargs)
    worker = getattr(m, WORKERS[name])
    with monkeypatch.context() as patch:
        patch.setattr(m, WORKERS[name], lambda frame, **k: worker(frame, **k))
        grouped = run(getattr(m, name), df, args, kwargs)
    # the grouped apply concatenates once per series
    took_whole_frame = 0 < len(concats) <= 2
    return whole, grouped, took_whole_frame


def levels_and_codes(frame):
    index = frame.index
    if isinstance(index, pd.MultiIndex):
        return index.levels, index.codes
    return [index], [np.arange(len(index))]


def assert_same(whole, grouped):
    (w, w_frame), (g, g_frame) = whole, grouped
    if isinstance(g, tuple) or isinstance(w, tuple):
        assert w == g
    else:
        assert_frame_equal(w, g, check_exact=True)
        # the index as the apply builds it, level by level, not only its values
        assert w.index.names == g.index.names
        (w_levels, w_codes), (g_levels, g_codes) = levels_and_codes(w), levels_and_codes(g)
        for w_level, g_level, w_code, g_code in zip(w_levels, g_levels, w_codes, g_codes):
            pd.testing.assert_index_equal(w_level, g_level, exact=True)
            np.testing.assert_array_equal(w_code, g_code)
    assert_frame_equal(w_frame, g_frame, check_exact=True)


ROUTE_CASES = [("fit_from_df",) + case for case in FIT_CASES] + [("optimize_from_df",) + case for case in SEARCH_CASES]


@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("case", ROUTE_CASES, ids=[f"{c[0]}: {c[1]}" for c in ROUTE_CASES])
def test_routes_agree(name, case, monkeypatch):
    driver, _, df, args, kwargs, expect_whole = case
    m = importlib.import_module(f"korvel.{name}")
    whole, grouped, took = both_routes(m, driver, df, args, kwargs, monkeypatch)
    assert_same(whole, grouped)
    if driver == "fit_from_df":
        assert_frame_equal(whole[1], df)  # fit_from_df leaves the caller's frame alone
    if not isinstance(whole[0], tuple) and expect_whole is not None:
        assert took == expect_whole


@pytest.mark.parametrize("rebind", ["pd", "Forecaster", "tqdm", "json"])
def test_a_rebound_name_takes_the_grouped_apply(rebind, monkeypatch):
    m = importlib.import_module("korvel.brisel_engine")
    df = panel()
    whole, _, took = both_routes(m, "fit_from_df", df, (3, "D"), {}, monkeypatch)
    assert took
    original = getattr(m, rebind)
    stand_in = types.SimpleNamespace(**{k: getattr(original, k) for k in dir(original) if not k.startswith("__")}) \
        if rebind in ("pd", "json") else type(original.__name__, (original,), {})
    monkeypatch.setattr(m, rebind, stand_in)
    again, _, took = both_routes(m, "fit_from_df", df, (3, "D"), {}, monkeypatch)
    assert not took
    assert_frame_equal(again[0], whole[0], check_exact=True)


def test_progress_bar_counts_the_series(capsys):
    m = importlib.import_module("korvel.brisel_engine")
    m.fit_from_df(panel(lengths=(10, 12, 14, 16), ids=("a", "b", "c", "d")), 3, "D")
    err = capsys.readouterr().err
    assert "4/4" in err and "100%" in err


def test_a_progress_apply_registered_with_settings_takes_the_grouped_apply(monkeypatch, capsys):
    from tqdm import tqdm
    m = importlib.import_module("korvel.brisel_engine")
    from pandas.api.typing import DataFrameGroupBy
    monkeypatch.setattr(DataFrameGroupBy, "progress_apply", DataFrameGroupBy.progress_apply)
    tqdm.pandas(desc="series")
    out = m.fit_from_df(panel(), 3, "D")
    assert "series: 100%" in capsys.readouterr().err
    assert len(out) == 30 + 24 + 17 + 3 * 3


CATEGORICAL_IDS = [
    # name, the categorical frame, the same ids as plain values
    ("as_type", categorical_ids(panel()), panel()),
    ("unused", categorical_ids(panel(), ["a", "b", "c", "unused"]), panel()),
    ("own order", categorical_ids(panel(), ["c", "a", "b"]), panel()),
    ("own order, unused", categorical_ids(panel(), ["unused", "c", "a", "b"]), panel()),
    ("ordered", categorical_ids(panel(), ["c", "unused", "a", "b"], ordered=True), panel()),
    ("integers", categorical_int_ids(panel()), int_ids(panel())),
    ("rows without one", categorical_ids(missing_ids(panel()), [2.0, 1.0, 4.0]), missing_ids(panel())),
    ("pandas' string dtype", panel().astype({"unique_id": "string"}).astype({"unique_id": "category"}),
     panel().astype({"unique_id": "string"})),
]
DRIVER_CALLS = [("fit_from_df", (3, "D"), {"seasonal_period": 7}),
                ("optimize_from_df", (3, 3, 1, "D"), {"params": {"ma": [2]}})]


def strided(values):
    return np.repeat(values, 2)[::2]


def reversed_view(values):
    return values[::-1].copy()[::-1]


# to_numpy is pandas' method, anyone's to replace; the group numbers and the
# future stamps come through it too. An answer of another layout is read by
# its layout; one of another size or dtype than the column's leaves the frame
# to the grouped apply.
TO_NUMPY_ANSWERS = [
    # name, class, dtype kind of the answers changed, change, whole-frame route expected
    ("values strided", "Series", "f", strided, True),
    ("values unaligned", "Series", "f", unaligned, True),
    ("stamps reversed", "Series", "M", reversed_view, True),
    ("stamps unaligned", "Series", "M", unaligned, True),
    ("ids reversed", "Series", "O", reversed_view, True),
    ("group numbers strided", "Series", "i", strided, True),
    ("row labels unaligned", "Index", "i", unaligned, True),
    ("future stamps strided", "Index", "M", strided, True),
    ("values shorter", "Series", "f", lambda v: v[:3], False),
    ("values big-endian", "Series", "f", lambda v: v.astype(">f8"), False),
    ("ids as floats", "Series", "O", lambda v: np.zeros(len(v)), False),
    ("stamps as bytes", "Series", "M", lambda v: v.view(np.int64).astype(np.int8), False),
    ("stamps shorter", "Series", "M", lambda v: v[:5], False),
    ("group numbers shorter", "Series", "i", lambda v: v[:3], False),
    ("group numbers past any integer", "Series", "i", lambda v: np.full(len(v), 1e300), False),
    ("row labels shorter", "Index", "i", lambda v: v[:4], False),
    ("future stamps shorter", "Index", "M", lambda v: v[:1], False),
]


@pytest.mark.parametrize("case", TO_NUMPY_ANSWERS, ids=[c[0] for c in TO_NUMPY_ANSWERS])
@pytest.mark.parametrize("driver, args, kwargs", DRIVER_CALLS, ids=[c[0] for c in DRIVER_CALLS])
@pytest.mark.parametrize("name", MODULES)
def test_a_replaced_to_numpy_is_read_by_layout_or_left_to_the_grouped_apply(name, driver, args, kwargs, case,
                                                                          monkeypatch):
    _, cls, kind, change, expect_whole = case
    m = importlib.import_module(f"korvel.{name}")
    df = panel().astype({"unique_id": object})
    plain = run(getattr(m, driver), df, args, kwargs)[0]
    own = getattr(pd, cls).to_numpy

    def to_numpy(self, *a, **k):
        values = own(self, *a, **k)
        return change(values) if values.dtype.kind == kind else values

    monkeypatch.setattr(getattr(pd, cls), "to_numpy", to_numpy)
    whole, grouped, took = both_routes(m, driver, df, args, kwargs, monkeypatch)
    assert_same(whole, grouped)
    assert took == expect_whole
    if expect_whole:
        assert_frame_equal(whole[0], plain, check_exact=True)


def in_order_of(frame, ids):
    return pd.concat([frame.xs(i, level=0, drop_level=False) for i in ids])


@pytest.mark.parametrize("case", CATEGORICAL_IDS, ids=[c[0] for c in CATEGORICAL_IDS])
@pytest.mark.parametrize("driver, args, kwargs", DRIVER_CALLS, ids=[c[0] for c in DRIVER_CALLS])
@pytest.mark.parametrize("name", MODULES)
def test_categorical_ids_give_the_frame_of_plain_ids(name, driver, args, kwargs, case, monkeypatch):
    _, df, plain = case
    m = importlib.import_module(f"korvel.{name}")
    whole, grouped, took = both_routes(m, driver, df, args, kwargs, monkeypatch)
    assert took
    assert_same(whole, grouped)
    dtype = df["unique_id"].dtype
    # the series in the categories' order, as pandas groups a categorical
    order = [c for c in dtype.categories if c in set(plain["unique_id"])]
    got, want = whole[0], in_order_of(run(getattr(m, driver), plain, args, kwargs)[0], order)
    # the id column holds plain values, as for plain ids; the outer level keeps
    # the column's dtype, unused categories included, as pandas 3 groups it
    assert_frame_equal(got.reset_index(drop=True), want.reset_index(drop=True), check_exact=True)
    assert list(got.index) == list(want.index) and got.index.names == want.index.names
    outer = got.index.levels[0]
    assert list(outer) == order and outer.dtype == dtype
    assert list(outer.categories) == list(dtype.categories) and outer.dtype.ordered == dtype.ordered


@pytest.mark.parametrize("driver, args, kwargs", DRIVER_CALLS, ids=[c[0] for c in DRIVER_CALLS])
@pytest.mark.parametrize("name", MODULES)
def test_a_few_series_of_a_csv_read_with_categorical_ids(name, driver, args, kwargs, tmp_path, capsys):
    m = importlib.import_module(f"korvel.{name}")
    path = tmp_path / "panel.csv"
    panel(lengths=(20, 30, 24, 17, 22), ids=("e", "b", "a", "c", "d")).to_csv(path, index=False)
    df = pd.read_csv(path, dtype={"unique_id": "category"})
    few = df[df["unique_id"].isin(["d", "b"])]
    out = getattr(m, driver)(few, *args, **kwargs)
    assert list(out.index.levels[0]) == ["b", "d"] and len(out) == 30 + 22 + 2 * 3
    assert "2/2" in capsys.readouterr().err  # one progress step per series that has rows
    if driver == "optimize_from_df":
        assert few["ds"].dtype.kind == "M"  # the caller's frame, a part of another, holds the converted stamps
