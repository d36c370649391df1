"""The kernels and the boosting model written plainly with numpy: the
references that the native kernels and Forecaster are compared with; and the
model-selection statements, run over a module's own model and metrics. Slow
on purpose; keep it literal."""
import itertools
import operator
import traceback
import warnings

import numpy as np


# ---- kernels ----

def median(y, seasonal_period):
    n = len(y)
    if seasonal_period is None:
        return np.median(y) * np.ones(n)
    medians = np.zeros(n)
    left = right = None
    for i in range(int(n / seasonal_period)):
        left, right = i * seasonal_period, (1 + i) * seasonal_period
        medians[left:right] = np.median(y[left:right])
    remainder = n % seasonal_period
    if remainder != 0:
        if left is None:
            # no full block: the whole series is the one block
            return np.median(y) * np.ones(n)
        medians[right:] = np.median(y[left + remainder:])
    return medians


def ses(y, alpha):
    results = np.zeros(len(y))
    results[0] = y[0]
    for i in range(1, len(y)):
        results[i] = alpha * y[i] + (1 - alpha) * results[i - 1]
    return results


def ses_ensemble(y, min_alpha=0.05, max_alpha=1, smooth=0, order=1):
    results = np.zeros(len(y))
    iters = np.arange(min_alpha, max_alpha, 0.05)
    if smooth:
        for alpha in iters:
            results += ses(y, alpha)
        return results / len(iters)
    for i in range(order + 1, len(y)):
        results[i] += np.sum(y[i - order:i + 1]) / (order + 1)
    results[:order + 1] = y[:order + 1]
    return results


def set_fourier(period):
    return 5 if period < 10 else 10 if period < 70 else 15


def get_fourier_series(length, seasonal_period, fourier_order):
    x = 2 * np.pi * np.arange(1, fourier_order + 1) / seasonal_period
    t = np.arange(1, length + 1).reshape(-1, 1)
    x = x * t
    return np.concatenate((np.cos(x), np.sin(x)), axis=1)


def get_seasonality_weights(y, seasonal_period):
    weights, weight = [], 0
    for i in range(len(y)):
        if i % seasonal_period == 0:
            weight += 1
        weights.append(weight)
    return weights


def fastsin(x):
    return np.sin(2 * np.pi * x)


def fastcos(x):
    return np.cos(2 * np.pi * x)


def fourier(y, seasonal_period, fourier_order):
    n = len(y)
    m = fourier_order * 2
    results = np.zeros((n, m))
    for j in range(fourier_order):
        for i in range(n):
            x = (j + 1) * i
            results[i, j] = fastcos(x) / seasonal_period
            results[i, m - j - 1] = fastsin(x) / seasonal_period
    return results


def get_future_basis(basis_functions, forecast_horizon):
    n_components = np.shape(basis_functions)[1]
    slopes = np.gradient(basis_functions)[0][-1, :]
    future_basis = np.array(np.arange(0, forecast_horizon + 1))
    future_basis += len(basis_functions)
    future_basis = np.transpose([future_basis] * n_components)
    future_basis = future_basis * slopes
    future_basis = future_basis + (basis_functions[-1, :] - future_basis[0, :])
    return future_basis[1:, :]


def get_basis(y, n_changepoints, decay=-1, gradient_strategy=0):
    y = y.copy()
    y -= y[0]
    n = len(y)
    if gradient_strategy:
        gradients = np.abs(y[:-1] - y[1:])
    initial_point = y[0]
    final_point = y[-1]
    mean_y = np.mean(y)
    try:
        no_changepoints = operator.index(n_changepoints) <= 0
    except TypeError:
        no_changepoints = False
    if no_changepoints:
        # no changepoint column: the column of ones alone (the library's choice)
        return np.ones((n, 1))
    changepoints = np.zeros(shape=(len(y), n_changepoints + 1))
    array_splits = []
    for i in range(1, n_changepoints + 1):
        i = n_changepoints - i + 1
        if gradient_strategy:
            cps = np.argsort(gradients)[::-1]
            cps = cps[cps > n * 0.1]
            cps = cps[cps < n * 0.9]
            split_point = cps[i - 1]
            array_splits.append(y[:split_point])
        else:
            split_point = len(y) // i
            array_splits.append(y[:split_point])
            y = y[split_point:]
    len_splits = 0
    for i in range(n_changepoints):
        if gradient_strategy:
            len_splits = len(array_splits[i])
        else:
            len_splits += len(array_splits[i])
        moving_point = array_splits[i][-1]
        left_basis = np.linspace(initial_point, moving_point, len_splits)
        if decay is None:
            end_point = final_point
        else:
            if decay == -1:
                dd = moving_point ** 2 / mean_y ** 2
                if dd > .99:
                    dd = .99
                if dd < .001:
                    dd = .001
                end_point = moving_point - ((moving_point - final_point) * (1 - dd))
            else:
                end_point = moving_point - ((moving_point - final_point) * (1 - decay))
        right_basis = np.linspace(moving_point, end_point, n - len_splits + 1)
        changepoints[:, i] = np.append(left_basis, right_basis[1:])
    changepoints[:, i + 1] = np.ones(n)
    return changepoints


def _ols(X, y):
    return np.linalg.pinv(X.T.dot(X)).dot(X.T.dot(y))


def ols(X, y):
    return np.sum(_ols(X, y) * X, axis=1)


def wls(X, y, weights):
    weighted_X_T = X.T @ np.diag(weights)
    coefs = np.linalg.pinv(weighted_X_T.dot(X)).dot(weighted_X_T.dot(y))
    return np.sum(coefs * X, axis=1)


def fast_ols(x, y):
    M = x.size
    x_sum = 0.0
    y_sum = 0.0
    x_sq_sum = 0.0
    x_y_sum = 0.0
    for i in range(M):
        x_sum += x[i]
        y_sum += y[i]
        x_sq_sum += x[i] ** 2
        x_y_sum += x[i] * y[i]
    slope = (M * x_y_sum - x_sum * y_sum) / (M * x_sq_sum - x_sum ** 2)
    intercept = (y_sum - slope * x_sum) / M
    return slope * x + intercept


def siegel_repeated_medians(x, y):
    n = x.size
    slopes, ints = np.empty(n), np.empty(n)
    xs, ys = x.tolist(), y.tolist()
    for i in range(n):
        slopes_sub = [0 if xs[j] - xs[i] == 0 else (ys[j] - ys[i]) / (xs[j] - xs[i]) for j in range(n) if j != i]
        slopes[i] = np.median(slopes_sub)
        ints[i] = y[i] - slopes[i] * x[i]
    return x * np.median(slopes) + np.median(ints)


def fsign(f):
    if f == 0:
        return 0
    elif f > 0:
        return 1.0
    else:
        return -1.0


def lasso_nb(X, y, alpha, tol=0.001, maxiter=10000):
    n, p = X.shape
    beta = np.zeros(p)
    R = y.copy()
    norm_cols_X = (X ** 2).sum(axis=0)
    prev_cost = 10e10
    for n_iter in range(maxiter):
        for ii in range(p):
            beta_ii = beta[ii]
            if beta_ii != 0.0:
                R += X[:, ii] * beta_ii
            tmp = np.dot(X[:, ii], R)
            beta[ii] = fsign(tmp) * max(abs(tmp) - alpha, 0) / (.00001 + norm_cols_X[ii])
            if beta[ii] != 0.0:
                R -= X[:, ii] * beta[ii]
        cost = (np.sum((y - X @ beta) ** 2) + alpha * np.sum(np.abs(beta))) / n
        if prev_cost - cost < tol:
            break
        prev_cost = cost
    return beta


def calc_mse(actual, fitted):
    return np.mean((actual - fitted) ** 2)


def calc_rsq(y, fitted):
    return 1 - np.sum((y - fitted) ** 2) / np.sum((y - np.mean(y)) ** 2)


def calc_cov(y, mult=1):
    if mult:
        return np.sqrt(np.exp(np.log(10) * np.std(y) ** 2 - 1))
    return np.std(y) / np.mean(y)


def cap_outliers(series, outlier_cap=3):
    mean, std = np.mean(series), np.std(series)
    return series.clip(min=mean - outlier_cap * std, max=mean + outlier_cap * std)


class OLS:
    def fit(self, X, y):
        self.coefs = _ols(X, y)

    def predict(self, X):
        return np.sum(self.coefs * X, axis=1)


# ---- the model ----

class Forecaster:
    def __init__(self, verbose=1, robust=None):
        self.penalty = None
        self.trend = None
        self.seasonality = None
        self.robust = robust
        self.const = None
        self.aic = None
        self.upper = None
        self.lower = None
        self.exogenous_models = None
        self.verbose = verbose
        self.predicted = None

    def fit(self, y, seasonal_period=None, X=None, fourier_order=None, ma=None, alpha=.1, decay=-1,
            n_changepoints=.25, seasonal_lr=.9, rs_lr=1, exogenous_lr=1, exogenous_estimator=OLS,
            exogenous_params={}, linear_lr=.9, cov_threshold=.7, moving_medians=False, max_rounds=50,
            min_alpha=.05, max_alpha=1.0, round_penalty=0.0001, trend_penalty=True, multiplicative=None,
            changepoints=True, smoother=False, seasonality_weights=False):
        if cov_threshold == -1:
            cov_threshold = 10000
        n = len(y)
        if n < 4 or np.all(y == y[0]):
            self.trend = np.append(y[-1], y[-1])
            self.seasonality = np.zeros(n)
            self.trend_penalty = False
            self.const, self.mean, self.std = None, 0, 1
            fitted = np.tile(y[-1], n)
            # the state a fitted model is asked for next: a flat trend on the
            # identity scale, no seasonality, no exogenous models
            self.og_y = y
            self.linear_component = np.zeros(n)
            self.seasonal_component = np.zeros(n)
            self.ses_component = np.zeros(n)
            self.median_component = np.array(fitted, dtype=float)
            self.exogenous_component = np.zeros(n)
            self.exogenous_lr = exogenous_lr
            self.exo_model = []
            self.round_cost = []
            self.multiplicative = False
            self.fitted = fitted
            return fitted
        self.og_y = y
        y = y.copy()
        if n_changepoints is None:
            changepoints = False
        if isinstance(n_changepoints, float) and n_changepoints < 1:
            n_changepoints = int(n_changepoints * n)
        self.linear_component = np.zeros(n)
        self.seasonal_component = np.zeros(n)
        self.ses_component = np.zeros(n)
        self.median_component = np.zeros(n)
        self.exogenous_component = np.zeros(n)
        self.exogenous_lr = exogenous_lr
        self.exo_model = []
        self.round_cost = []
        if multiplicative is None:
            multiplicative = seasonal_period is not None
            if y.min() <= 0:
                multiplicative = False
        if multiplicative:
            self.const = y.min()
            y = np.log(y)
        else:
            self.const = None
            self.std = np.std(y)
            self.mean = np.mean(y)
            y = (y - self.mean) / self.std
        if seasonal_period is not None and not isinstance(seasonal_period, list):
            seasonal_period = [seasonal_period]
        self.trend_penalty = trend_penalty
        if moving_medians and seasonal_period is not None:
            fitted = median(y, max(seasonal_period))
        else:
            fitted = median(y, None)
        self.median_component += fitted
        self.trend = np.append(fitted.copy()[-1:], fitted.copy()[-1:])
        mse = None
        equal = 0
        ma_cycle = itertools.cycle([1] if ma is None else ma if isinstance(ma, list) else [ma])
        if seasonal_period is not None:
            seasons_cycle = itertools.cycle(list(range(len(seasonal_period))))
            self.seasonality = np.zeros(max(seasonal_period))
            fourier_series = [get_fourier_series(n, p, set_fourier(p) if fourier_order is None else fourier_order)
                              for p in seasonal_period]
            if seasonality_weights:
                cycle_weights = [get_seasonality_weights(y, p) for p in seasonal_period]
        else:
            self.seasonality = None
        for i in range(max_rounds):
            resids = y - fitted
            if mse is None:
                mse = calc_mse(y, fitted)
            else:
                current = calc_mse(y, fitted)
                if mse <= current:
                    if equal == 6:
                        break
                    equal += 1
                elif mse > current:
                    mse = current
                self.round_cost.append(mse)
            if seasonal_period is not None:
                k = next(seasons_cycle)
                if seasonality_weights:
                    seas = wls(fourier_series[k], resids, cycle_weights[k])
                else:
                    seas = ols(fourier_series[k], resids)
                seas = seas * seasonal_lr
                component_mse = calc_mse(y, fitted + seas)
                if mse > component_mse:
                    mse = component_mse
                    fitted += seas
                    resids = y - fitted
                    self.seasonality += np.resize(seas[-seasonal_period[k]:], len(self.seasonality))
                    self.seasonal_component += seas
            if X is not None and i > 0:
                model_obj = exogenous_estimator(**exogenous_params)
                model_obj.fit(X, resids)
                self.exo_model.append(model_obj)
                _fitted_values = model_obj.predict(X) * exogenous_lr
                self.exogenous_component += _fitted_values
                fitted += _fitted_values
                resids = y - fitted
            if i % 2:
                if self.robust:
                    tren = siegel_repeated_medians(x=np.arange(n), y=resids)
                elif i == 1 or not changepoints:
                    tren = fast_ols(x=np.arange(n), y=resids)
                else:
                    cps = min(n_changepoints, int(0.1 * n))
                    lbf = get_basis(y=resids, n_changepoints=cps, decay=decay)
                    tren = np.dot(lbf, lasso_nb(lbf, resids, alpha=alpha)) * linear_lr
                component_mse = calc_mse(y, fitted + tren)
                if mse > component_mse:
                    mse = component_mse
                    fitted += tren
                    self.linear_component += tren
                    self.trend += tren[-2:]
                    if i == 1:
                        self.penalty = calc_rsq(resids, tren)
            elif i > 4:
                if smoother is None:
                    len_check = 12 if seasonal_period is None else int(max(seasonal_period))
                    last, before = resids[-len_check:-1], resids[-len_check:-2]
                    if resids[-1] > np.mean(last) + 3 * np.std(last):
                        smoother = 0
                    if resids[-1] < np.mean(last) - 3 * np.std(last):
                        smoother = 0
                    if resids[-2] > np.mean(before) + 3 * np.std(before):
                        smoother = 0
                    if resids[-2] < np.mean(before) - 3 * np.std(before):
                        smoother = 0
                    if smoother is None:
                        smoother = 1
                    else:
                        resids[-2:] = cap_outliers(resids, 3)[-2:]
                tren = ses_ensemble(resids, min_alpha=min_alpha, max_alpha=max_alpha, smooth=smoother * 1,
                                    order=next(ma_cycle))
                tren = tren * rs_lr
                component_mse = calc_mse(y, fitted + tren)
                if mse > component_mse + round_penalty * mse:
                    mse = component_mse
                    fitted += tren
                    self.ses_component += tren
                    self.trend += tren[-1]
            if i == 0 and self.robust is None:
                try:
                    self.robust = bool(calc_cov(resids, multiplicative) > cov_threshold)
                except Exception:
                    self.robust = True
        if multiplicative:
            fitted = np.exp(fitted)
        else:
            fitted = self.mean + fitted * self.std
        self.multiplicative = multiplicative
        self.fitted = fitted
        return fitted

    def predict(self, forecast_horizon, X=None):
        last_point = self.trend[1]
        slope = self.trend[1] - self.trend[0]
        if self.trend_penalty and self.penalty is not None:
            slope = slope * (self.penalty if self.penalty > 0 else 0)
        self.predicted_trend = slope * np.arange(1, forecast_horizon + 1) + last_point
        if self.seasonality is not None:
            predicted = self.predicted_trend + np.resize(self.seasonality, forecast_horizon)
        else:
            predicted = self.predicted_trend.copy()
        if X is not None:
            for model in self.exo_model:
                predicted += model.predict(X) * self.exogenous_lr
        if self.const is not None:
            predicted = np.exp(predicted)
        else:
            predicted = self.mean + predicted * self.std
        self.predicted = predicted
        return predicted


# ---- model selection and intervals ----

def window_size(size):
    """A size as the window bounds take it: a numpy unsigned integer by its value, since its negation
    would wrap around."""
    if isinstance(size, np.unsignedinteger) or (isinstance(size, np.ndarray) and size.ndim == 0
                                                and size.dtype.kind == "u"):
        return int(size)
    return size


METRICS = ("mse", "mae", "mape", "smape", "residuals")  # the keys of the cross-validation result


class Selection:
    """The search, cross-validation, interval and decomposition statements over a module's own
    Forecaster and metrics, so that only these statements differ from the module's. `scores` keeps the
    scores of the last search."""

    def __init__(self, module):
        self.m = module
        self.scores = None

    def default_configs(self, seasonal_period, configs=None):
        if configs is None:
            if seasonal_period is None:
                configs = {"smoother": [True, False], "cov_threshold": [0.5, -1], "max_rounds": [5, 20],
                           "seasonal_period": [None]}
            else:
                if not isinstance(seasonal_period, list):
                    seasonal_period = [seasonal_period]
                configs = {"smoother": [True, False], "max_rounds": [3, 20],
                           "seasonal_period": [None, seasonal_period]}
        keys = configs.keys()
        combinations = itertools.product(*configs.values())
        candidates = [dict(zip(keys, cc)) for cc in combinations]
        return [c for c in candidates if self.logic_layer(c)]

    def logic_layer(self, param_dict):
        keys = param_dict.keys()
        if self.logic_check(["seasonal_period", "max_rounds"], keys):
            if param_dict["seasonal_period"] is None and param_dict["max_rounds"] < 4:
                return False
        if self.logic_check(["smoother", "ma"], keys):
            if param_dict["smoother"] and param_dict["ma"] is not None:
                return False
        if self.logic_check(["seasonal_period", "seasonality_weights"], keys):
            if param_dict["seasonality_weights"] and param_dict["seasonal_period"] is None:
                return False
        return True

    @staticmethod
    def logic_check(keys_to_check, keys):
        return set(keys_to_check).issubset(keys)

    def cross_validation(self, y, test_size, n_splits, model_obj, step_size=1, **kwargs):
        m = self.m
        mse, mae, mape, smape, residuals = [], [], [], [], []
        X = None
        if "X" in kwargs:
            # an explicit None means no regressors
            X = kwargs["X"] if kwargs["X"] is None else kwargs["X"].copy()
            del kwargs["X"]
        for split in range(n_splits):
            k = split * window_size(step_size) + window_size(test_size)
            train_y = y[:-k]
            test_y = y[len(train_y):len(train_y) + window_size(test_size)]
            if X is not None:
                train_X = X[:-k, :]
                test_X = X[len(train_y):len(train_y) + window_size(test_size), :]
            else:
                train_X = test_X = None
            model_obj.fit(train_y, X=train_X, **kwargs)
            prediction = model_obj.predict(test_size, X=test_X)
            mse.append(m.calc_mse(test_y, prediction))
            mae.append(m.calc_mae(test_y, prediction))
            mape.append(m.calc_mape(test_y, prediction))
            smape.append(m.calc_smape(test_y, prediction))
            residuals.append(test_y - prediction)
        return {"mse": mse, "mae": mae, "mape": mape, "smape": smape, "residuals": residuals}

    def optimize(self, model, y, test_size, n_steps, step_size=1, seasonal_period=None, metric="smape",
                 params=None):
        if metric not in dict.fromkeys(METRICS):  # hashed and compared as the result's keys are
            raise ValueError(f"unknown metric {metric!r}: expected one of "
                             "'mse', 'mae', 'mape', 'smape', 'residuals'")
        configs = self.default_configs(seasonal_period, params)
        if len(y) - 5 < n_steps + test_size:
            n_steps = 1
            if len(y) - 5 < 1 + test_size:
                test_size = int(0.5 * test_size)
                if len(y) - 5 < 1 + test_size:
                    test_size = int(0.5 * test_size)
        self.scores = scores = []
        failures = []
        for param in configs:
            try:
                cv = self.cross_validation(y, test_size, n_steps, self.m.Forecaster(verbose=model.verbose),
                                           step_size=step_size, **param)
                scores.append(np.mean(cv[metric]))
            except Exception as e:
                scores.append(10000000000)
                failures.append(e)
        best = np.argmin(scores)
        if failures and len(failures) == len(scores):
            failure = "".join(traceback.format_exception_only(failures[0])).strip()
            warnings.warn("Forecaster.optimize: no candidate could be scored, so the first one is returned; "
                          f"it failed with {failure}", RuntimeWarning, stacklevel=2)
        return configs[best]

    def build_dist(self, y, forecast_horizon, n_splits, model_obj, **kwargs):
        residuals = []
        X = None
        if "X" in kwargs:
            X = kwargs["X"]
            del kwargs["X"]
        for split in range(1, n_splits + 1):
            steps = window_size(forecast_horizon)
            train_y = y[:-(split + steps)]
            test_y = y[len(train_y):len(train_y) + steps]
            if X is not None:
                train_X = X[:-(split + steps), :]
                test_X = X[len(train_y):len(train_y) + steps, :]
                model_obj.fit(train_y, X=train_X, **kwargs)
                prediction = model_obj.predict(forecast_horizon, X=test_X)
            else:
                model_obj.fit(train_y, **kwargs)
                prediction = model_obj.predict(forecast_horizon)
            residuals.append(test_y - prediction)
        return residuals

    @staticmethod
    def get_bound(calibration_set, interval):
        return np.quantile(np.abs(calibration_set), interval)

    def get_interval(self, y, forecast_horizon, n_windows, coverage, model_obj, **kwargs):
        errors = self.build_dist(y, forecast_horizon, n_windows, model_obj, **kwargs)
        horizon_errors = np.vstack(errors)
        fitted_errors = horizon_errors[:, 0]
        steps = np.shape(errors)[1]
        if isinstance(coverage, list):
            predicted_bounds, fitted_bounds = [], []
            for bound in coverage:
                pred_bound = [self.get_bound(horizon_errors[:, i], bound) for i in range(steps)]
                fitted_bounds.append(self.get_bound(fitted_errors, bound))
                predicted_bounds.append(pred_bound)
        else:
            predicted_bounds = [self.get_bound(horizon_errors[:, i], coverage) for i in range(steps)]
            fitted_bounds = self.get_bound(fitted_errors, coverage)
        return fitted_bounds, predicted_bounds

    def conformal(self, model, y, forecast_horizon, n_windows, coverage, future_X=None, **kwargs):
        intervals = self.get_interval(y, forecast_horizon, n_windows, coverage, model, **kwargs)
        model.fitted = model.fit(y, **kwargs)
        if future_X is None:
            model.predicted = model.predict(forecast_horizon)
        else:
            model.predicted = model.predict(forecast_horizon, X=future_X)
        if isinstance(coverage, list):
            upper, lower = [], []
            for i in range(len(coverage)):
                upper.append(np.append(model.fitted + intervals[0][i], model.predicted + intervals[1][i]))
                lower.append(np.append(model.fitted - intervals[0][i], model.predicted - intervals[1][i]))
        else:
            upper = np.append(model.fitted + intervals[0], model.predicted + intervals[1])
            lower = np.append(model.fitted - intervals[0], model.predicted - intervals[1])
        model.upper = upper
        model.lower = lower
        return np.append(model.fitted, model.predicted), upper, lower

    @staticmethod
    def coverage_score(actual, upper, lower):
        outside = 0
        for i in range(len(actual)):
            if actual[i] > upper[i]:
                outside += 1
            elif actual[i] < lower[i]:
                outside += 1
        return 1 - outside / len(actual)

    @staticmethod
    def seasonal_decompose(model, y, **kwargs):
        fitted = model.fit(y, **kwargs)
        trend = model.linear_component
        exogenous = model.median_component + model.exogenous_component
        level = model.median_component + model.ses_component
        seasonality = model.seasonal_component
        if model.multiplicative:
            trend, level = np.exp(trend), np.exp(level)
            exogenous = np.exp(exogenous) - np.exp(model.median_component)
            if kwargs["seasonal_period"] is not None:
                seasonality = np.exp(seasonality)
            trend = trend * level
        else:
            trend = model.mean + trend * model.std
            level = model.mean + level * model.std
            exogenous = model.mean + exogenous * model.std
            if kwargs["seasonal_period"] is not None:
                seasonality = seasonality * model.std
            trend = trend + level - model.mean
        model.decomposition = {"y": y, "trend": trend, "seasonality": seasonality, "exogenous": exogenous,
                               "residuals": y - fitted}
        return model.decomposition
