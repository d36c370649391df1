"""The model and decomposition figures, inspected under the Agg backend."""

from types import SimpleNamespace

import matplotlib

matplotlib.use("Agg")

import matplotlib.collections  # noqa: E402
import matplotlib.colors as mcolors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from selection_support import mod, shown  # noqa: E402,F401

BAND_COLOURS = ["royalblue", "lightblue", "lightsteelblue", "lightgrey"]


@pytest.fixture(autouse=True)
def figures(shown):
    """Restores pyplot's style afterwards and counts plt.show() calls."""
    return shown


def fitted_model(predicted=None, upper=None, lower=None, n=10):
    rng = np.random.default_rng(1)
    og_y = rng.normal(size=n).cumsum()
    return SimpleNamespace(og_y=og_y, fitted=og_y + 0.1, predicted=predicted, upper=upper, lower=lower)


def rgba(name, alpha=None):
    return mcolors.to_rgba(name, alpha)


def test_fit_line_over_the_observed_series(mod, figures):
    m = fitted_model()
    assert mod.Forecaster.plot(m) is None
    ax = plt.gca()
    fit_line, obs_line = ax.get_lines()
    np.testing.assert_array_equal(fit_line.get_ydata(), m.fitted)
    np.testing.assert_array_equal(fit_line.get_xdata(), np.arange(10))
    assert (fit_line.get_color(), fit_line.get_linestyle()) == ("red", "--")
    assert obs_line.get_ydata() is m.og_y or np.array_equal(obs_line.get_ydata(), m.og_y)
    assert (obs_line.get_color(), obs_line.get_linestyle()) == ("black", "-")
    assert len(ax.collections) == 0
    assert figures == [ax.figure]
    # the style stays selected
    assert matplotlib.rcParams["axes.facecolor"] == "#E5E5E5"


def test_fit_line_continues_with_the_forecast(mod):
    m = fitted_model(predicted=np.array([5.0, 6.0, 7.0]))
    mod.Forecaster.plot(m)
    fit_line = plt.gca().get_lines()[0]
    np.testing.assert_array_equal(fit_line.get_ydata(), np.append(m.fitted, m.predicted))


def test_an_observed_series_is_drawn_by_position(mod):
    m = fitted_model()
    values = m.og_y
    m.og_y = pd.Series(values, index=np.arange(100, 110))
    mod.Forecaster.plot(m)
    obs_line = plt.gca().get_lines()[1]
    np.testing.assert_array_equal(obs_line.get_xdata(), np.arange(10))
    np.testing.assert_array_equal(obs_line.get_ydata(), values)


# ---- a pandas Series drawn as its values ----

SERIES_INDEXES = {
    "dated": lambda n: pd.date_range("1990-01-01", periods=n, freq="MS"),
    "offset": lambda n: pd.RangeIndex(106250, 106250 + n),  # a slice of a long frame
    "text": lambda n: [f"m{i}" for i in range(n)],
    "reversed": lambda n: np.arange(n)[::-1],
}


def figure_data(fig):
    """Per axes: title, x and y data of each line, outline of each band, points and colours of each scatter."""
    out = []
    for ax in fig.axes:
        lines = [(np.asarray(line.get_xdata(), dtype=float), np.asarray(line.get_ydata(), dtype=float))
                 for line in ax.get_lines()]
        scatters = [c for c in ax.collections if isinstance(c, matplotlib.collections.PathCollection)]
        bands = [c.get_paths()[0].vertices for c in ax.collections if c not in scatters]
        points = [(c.get_offsets(), c.get_facecolors()) for c in scatters]
        out.append((ax.get_title(), lines, bands, points))
    return out


def drawn_figures(mod, y, multiplicative):
    m = mod.Forecaster()
    m.conformal(y, 6, 3, [0.8, 0.95], seasonal_period=12, multiplicative=multiplicative)
    plt.figure()
    m.plot()
    model = figure_data(plt.gcf())
    m.seasonal_decompose(y, seasonal_period=12, multiplicative=multiplicative)
    m.plot_decomposition()
    return model, figure_data(plt.gcf())


@pytest.mark.parametrize("multiplicative", [False, True])
@pytest.mark.parametrize("index", list(SERIES_INDEXES))
def test_a_series_is_drawn_as_its_values(mod, index, multiplicative):
    t = np.arange(40)
    values = 50 + 0.4 * t + 6 * np.sin(2 * np.pi * t / 12) + np.random.default_rng(4).normal(0, 1, 40)
    y = pd.Series(values, index=SERIES_INDEXES[index](40))
    got, want = drawn_figures(mod, y, multiplicative), drawn_figures(mod, values, multiplicative)
    for got_fig, want_fig in zip(got, want):
        assert len(got_fig) == len(want_fig)
        for (g_title, g_lines, g_bands, g_points), (w_title, w_lines, w_bands, w_points) in zip(got_fig, want_fig):
            assert g_title == w_title and len(g_lines) == len(w_lines) and len(g_bands) == len(w_bands)
            for (gx, gy), (wx, wy) in zip(g_lines, w_lines):
                np.testing.assert_array_equal(gx, wx)
                np.testing.assert_array_equal(gy, wy)
            for g, w in zip(g_bands, w_bands):
                np.testing.assert_array_equal(g, w)
            for (g_at, g_colour), (w_at, w_colour) in zip(g_points, w_points):
                np.testing.assert_array_equal(g_at, w_at)
                np.testing.assert_array_equal(g_colour, w_colour)
    # every line of the model figure starts at the first position
    assert all(x[0] == 0 for x, _ in got[0][0][1])


def band_arrays(k, n=13):
    return [np.linspace(1, 2, n) + i for i in range(k)], [np.linspace(-1, 0, n) - i for i in range(k)]


def test_one_band_is_wrapped_and_kept(mod, figures):
    up, low = band_arrays(1)
    m = fitted_model(predicted=np.ones(3), upper=up[0], lower=low[0])
    mod.Forecaster.plot(m)
    (band,) = plt.gca().collections
    assert tuple(band.get_facecolor()[0]) == rgba("royalblue", 0.7)
    assert isinstance(m.upper, list) and m.upper[0] is up[0]
    assert isinstance(m.lower, list) and m.lower[0] is low[0]
    verts = band.get_paths()[0].vertices
    assert verts[:, 0].min() == 0 and verts[:, 0].max() == 12
    plt.figure()
    mod.Forecaster.plot(m)
    assert len(plt.gca().collections) == 1
    assert len(figures) == 2


@pytest.mark.parametrize("k", [2, 3, 4])
def test_bands_take_the_colours_in_order(mod, k):
    up, low = band_arrays(k)
    mod.Forecaster.plot(fitted_model(predicted=np.ones(3), upper=up, lower=low))
    colours = [tuple(c.get_facecolor()[0]) for c in plt.gca().collections]
    assert colours == [rgba(name, 0.7) for name in BAND_COLOURS[:k]]


def test_a_fifth_band_has_no_colour(mod, figures):
    up, low = band_arrays(5)
    with pytest.raises(IndexError):
        mod.Forecaster.plot(fitted_model(predicted=np.ones(3), upper=up, lower=low))
    assert len(plt.gca().collections) == 4
    assert figures == []


def test_plot_needs_a_fit(mod):
    with pytest.raises(AttributeError, match="fitted"):
        mod.Forecaster.plot(SimpleNamespace(predicted=None))


# ---- decomposition figure ----

def decomposed(multiplicative=False, exogenous=None, residuals=None, n=12):
    rng = np.random.default_rng(3)
    y = rng.normal(size=n).cumsum() + 20
    trend = np.linspace(19, 21, n)
    d = {
        "y": y,
        "trend": trend,
        "seasonality": np.sin(np.arange(n)),
        "exogenous": np.full(n, 20.0),
        "residuals": rng.normal(size=n) if residuals is None else residuals,
    }
    comp = np.zeros(n) if exogenous is None else exogenous
    return SimpleNamespace(decomposition=d, exogenous_component=comp, multiplicative=multiplicative)


@pytest.mark.parametrize(
    "exogenous, titles",
    [
        (None, ["Trend", "Seasonality", "Residuals"]),
        (np.r_[np.zeros(11), 0.5], ["Trend", "Seasonality", "Exogenous", "Residuals"]),
        (np.r_[np.zeros(11), np.nan], ["Trend", "Seasonality", "Exogenous", "Residuals"]),
    ],
)
@pytest.mark.parametrize("multiplicative", [False, True])
def test_decomposition_panels(mod, figures, exogenous, titles, multiplicative):
    m = decomposed(multiplicative, exogenous)
    d = m.decomposition
    assert mod.Forecaster.plot_decomposition(m) is None
    fig = figures[0]
    axes = fig.axes
    assert [ax.get_title() for ax in axes] == titles
    trend_line, y_line = axes[0].get_lines()
    np.testing.assert_array_equal(trend_line.get_ydata(), d["trend"])
    np.testing.assert_array_equal(y_line.get_ydata(), d["y"])
    assert (y_line.get_alpha(), y_line.get_linestyle()) == (0.5, "--")
    seas_line, detrended_line = axes[1].get_lines()
    np.testing.assert_array_equal(seas_line.get_ydata(), d["seasonality"])
    expected = d["y"] / d["trend"] if multiplicative else d["y"] - d["trend"]
    np.testing.assert_array_equal(detrended_line.get_ydata(), expected)
    assert (detrended_line.get_alpha(), detrended_line.get_linestyle()) == (0.5, "--")
    if len(axes) == 4:
        np.testing.assert_array_equal(axes[2].get_lines()[0].get_ydata(), d["exogenous"])
    (points,) = axes[-1].collections
    offsets = points.get_offsets()
    np.testing.assert_array_equal(offsets[:, 0], np.arange(12))
    np.testing.assert_array_equal(offsets[:, 1], d["residuals"])
    shade = np.abs(d["residuals"]) / np.mean(np.abs(d["residuals"]))
    np.testing.assert_allclose(points.get_facecolors(), plt.cm.Reds(shade))


def test_zero_residuals_take_the_colour_for_invalid_values(mod, figures):
    m = decomposed(residuals=np.zeros(12))
    with pytest.warns(RuntimeWarning, match="invalid value"):
        mod.Forecaster.plot_decomposition(m)
    points = figures[0].axes[-1].collections[0]
    np.testing.assert_allclose(points.get_facecolors(), np.tile(plt.cm.Reds.get_bad(), (12, 1)))


def test_decomposition_figure_needs_a_decomposition(mod, figures):
    with pytest.raises(AttributeError, match="exogenous_component"):
        mod.Forecaster.plot_decomposition(SimpleNamespace())
    assert plt.get_fignums() == []
    m = decomposed()
    del m.decomposition
    with pytest.raises(AttributeError, match="decomposition"):
        mod.Forecaster.plot_decomposition(m)
    # the empty panels exist already
    assert len(plt.gcf().axes) == 3
    assert figures == []
