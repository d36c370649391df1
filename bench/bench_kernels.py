"""Median time of each level, bases and metrics kernel on 10,000-element
inputs, next to the same computation written in plain numpy.

Run: python bench/bench_kernels.py [module]   (module: brisel_engine by default)
"""
import importlib
import sys
import timeit

import numpy as np

N = 10_000
REPEAT = 15


def median_time(fn):
    calls = max(1, int(0.02 / max(min(timeit.repeat(fn, number=1, repeat=3)), 1e-7)))
    times = timeit.repeat(fn, number=calls, repeat=REPEAT)
    return sorted(times)[REPEAT // 2] / calls


# ---- plain numpy forms (whole-array operations where numpy has them) ----

def np_block_median(y, p):
    n = len(y)
    out = np.empty(n)
    full = n // p * p
    out[:full] = np.repeat(np.median(y[:full].reshape(-1, p), axis=1), p)
    if full < n:
        out[full:] = np.median(y[-p:])
    return out


def np_ses(y, alpha):
    out = np.zeros(len(y))
    out[0] = y[0]
    for i in range(1, len(y)):
        out[i] = alpha * y[i] + (1 - alpha) * out[i - 1]
    return out


def np_moving_average(y, order):
    c = np.cumsum(np.r_[0.0, y])
    out = y.copy()
    w = order + 1
    out[w:] = (c[w + 1:] - c[1:-w]) / w
    return out


def np_fourier_series(n, p, k):
    x = 2 * np.pi * np.arange(1, k + 1) / p * np.arange(1, n + 1).reshape(-1, 1)
    return np.concatenate((np.cos(x), np.sin(x)), axis=1)


def np_fourier(n, p, k):
    i = np.arange(n).reshape(-1, 1)
    x = (np.arange(k) + 1) * i
    return np.concatenate((np.cos(2 * np.pi * x) / p, (np.sin(2 * np.pi * x) / p)[:, ::-1]), axis=1)


def np_weights(n, p):
    return list((np.arange(n) // p + 1).tolist())


def np_basis(y, k):
    y = y - y[0]
    n = len(y)
    out = np.ones((n, k + 1))
    bounds = np.cumsum([n // k] * (k - 1) + [n - (n // k) * (k - 1)])
    for i, b in enumerate(bounds):
        out[:, i] = np.append(np.linspace(0, y[b - 1], b), np.linspace(y[b - 1], y[-1], n - b + 1)[1:])
    return out


def np_future_basis(b, h):
    slopes = np.gradient(b)[0][-1, :]
    fb = np.transpose([np.arange(0, h + 1) + len(b)] * b.shape[1]) * slopes
    fb = fb + (b[-1, :] - fb[0, :])
    return fb[1:, :]


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else "brisel_engine"
    m = importlib.import_module(f"korvel.{name}")
    rng = np.random.default_rng(0)
    y = rng.standard_normal(N).cumsum() + 50
    f = y + rng.standard_normal(N)
    r = rng.standard_normal(N)
    basis = m.get_basis(y, 10)
    eps = 1e-6
    rows = [
        ("median(y, None)", lambda: m.median(y, None), lambda: np.median(y) * np.ones(N)),
        ("median(y, 12)", lambda: m.median(y, 12), lambda: np_block_median(y, 12)),
        ("ses(y, 0.3)", lambda: m.ses(y, 0.3), lambda: np_ses(y, 0.3)),
        ("ses_ensemble(y) [MA]", lambda: m.ses_ensemble(y), lambda: np_moving_average(y, 1)),
        ("ses_ensemble(y, smooth=1)", lambda: m.ses_ensemble(y, smooth=1),
         lambda: np.mean([np_ses(y, a) for a in np.arange(0.05, 1, 0.05)], axis=0)),
        ("set_fourier(12)", lambda: m.set_fourier(12), lambda: 5 if 12 < 10 else 10),
        ("get_fourier_series(n, 12, 10)", lambda: m.get_fourier_series(N, 12, 10), lambda: np_fourier_series(N, 12, 10)),
        ("fastsin(y)", lambda: m.fastsin(y), lambda: np.sin(2 * np.pi * y)),
        ("fastcos(y)", lambda: m.fastcos(y), lambda: np.cos(2 * np.pi * y)),
        ("fourier(y, 12, 5)", lambda: m.fourier(y, 12, 5), lambda: np_fourier(N, 12, 5)),
        ("get_seasonality_weights(y, 12)", lambda: m.get_seasonality_weights(y, 12), lambda: np_weights(N, 12)),
        ("get_basis(y, 10)", lambda: m.get_basis(y, 10), lambda: np_basis(y, 10)),
        ("get_future_basis(basis, 100)", lambda: m.get_future_basis(basis, 100), lambda: np_future_basis(basis, 100)),
        ("calc_mse", lambda: m.calc_mse(y, f), lambda: np.mean((y - f) ** 2)),
        ("calc_mae", lambda: m.calc_mae(y, f), lambda: np.mean(np.abs(y - f))),
        ("calc_mape", lambda: m.calc_mape(y, f), lambda: np.mean(np.abs(y - f) / (eps + y))),
        ("calc_smape", lambda: m.calc_smape(y, f), lambda: np.mean(np.abs(y - f) / (eps + np.abs(y + f) / 2))),
        ("calc_rsq", lambda: m.calc_rsq(y, f), lambda: 1 - np.sum((y - f) ** 2) / np.sum((y - np.mean(y)) ** 2)),
        ("calc_cov(r)", lambda: m.calc_cov(r), lambda: np.sqrt(np.exp(np.log(10) * np.std(r) ** 2 - 1))),
        ("calc_cov(y, 0)", lambda: m.calc_cov(y, 0), lambda: np.std(y) / np.mean(y)),
        ("calc_trend_strength", lambda: m.calc_trend_strength(r, y), lambda: max(1 - np.var(r) / np.var(y), 0)),
        ("calc_seas_strength", lambda: m.calc_seas_strength(r, y), lambda: max(1 - np.var(r) / np.var(y), 0)),
        ("cap_outliers(y)", lambda: m.cap_outliers(y),
         lambda: y.clip(min=np.mean(y) - 3 * np.std(y), max=np.mean(y) + 3 * np.std(y))),
    ]
    print(f"korvel.{name}, n = {N}, median of {REPEAT} runs")
    print(f"{'kernel':34} {'korvel µs':>11} {'numpy µs':>11} {'numpy/korvel':>13}")
    for label, ours, theirs in rows:
        a, b = median_time(ours), median_time(theirs)
        print(f"{label:34} {a * 1e6:11.1f} {b * 1e6:11.1f} {b / a:13.1f}")


if __name__ == "__main__":
    main()
