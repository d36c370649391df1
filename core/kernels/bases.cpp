/*
 * Builds the regressors of the boosting fit: Fourier columns, season numbers, the changepoint
 * trend basis and its continuation past the data. changepoint_basis delegates to
 * changepoint_basis_ordered, which uses gradient_order unless given an order. Each changepoint
 * column is drawn as two numpy-style linspace segments meeting at the changepoint, with
 * basis_end_point choosing where the second one ends. Failures throw the korvel error types with
 * numpy's messages.
 */
#include "kernels/bases.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

#include "error.hpp"
#include "kernels/metrics.hpp"

namespace korvel {

namespace {

constexpr double kPi = 3.141592653589793;

std::string index_message(long index, long size) {
  return "index " + std::to_string(index) + " is out of bounds for axis 0 with size " + std::to_string(size);
}

// numpy's linspace(start, stop, num) written into out[0 .. num - 1].
void linspace(double start, double stop, long num, double* out) {
  if (num <= 0) return;
  const long div = num - 1;
  const double delta = stop - start;
  if (div > 0) {
    const double step = delta / static_cast<double>(div);
    if (step == 0.0) {
      // numpy's path for steps that underflow
      for (long i = 0; i < num; ++i) out[i] = static_cast<double>(i) / static_cast<double>(div) * delta + start;
    } else {
      for (long i = 0; i < num; ++i) out[i] = static_cast<double>(i) * step + start;
    }
    // The last value is set to stop exactly, as numpy does, so rounding in the step never moves
    // the endpoint.
    out[num - 1] = stop;
  } else {
    out[0] = 0.0 * delta + start;
  }
}

}  // namespace

int fourier_order_for(double period) {
  if (period < 10) return 5;
  if (period < 70) return 10;
  return 15;
}

Matrix fourier_series(long length, double period, long order) {
  if (length < 0) length = 0;
  if (order < 0) order = 0;
  // two columns per order: a count past half the index range has no size
  if (order > std::numeric_limits<Eigen::Index>::max() / 2) throw std::length_error("fourier_series: order");
  Matrix out(length, 2 * static_cast<Eigen::Index>(order));
  const double two_pi = 2 * kPi;
  for (long k = 0; k < order; ++k) {
    // Harmonic k + 1 is evaluated at t = r + 1: period 12 puts row 0 of the first cosine at
    // cos(π/6).
    const double freq = two_pi * static_cast<double>(k + 1) / period;
    for (long r = 0; r < length; ++r) {
      const double x = freq * static_cast<double>(r + 1);
      out(r, k) = std::cos(x);
      out(r, order + k) = std::sin(x);
    }
  }
  return out;
}

std::vector<long> seasonality_weights(long n, double period) {
  if (period == 0.0) throw ZeroDivisionError("integer modulo by zero");
  std::vector<long> weights(static_cast<size_t>(n > 0 ? n : 0));
  long weight = 0;
  // Below 2^53 every whole double converts to an exact integer; a NaN period fails the first test
  // and an infinite one the second.
  if (period == std::floor(period) && std::fabs(period) < 9007199254740992.0) {
    // a whole period: integer remainders, same test, much cheaper than fmod
    const long long p = static_cast<long long>(std::fabs(period));
    for (long i = 0; i < n; ++i) {
      // Example: period 3 and n = 7 give 1, 1, 1, 2, 2, 2, 3; i = 0 always opens season 1.
      if (i % p == 0) ++weight;
      weights[i] = weight;
    }
    return weights;
  }
  for (long i = 0; i < n; ++i) {
    // a new season starts where i is an exact multiple of the period
    if (std::fmod(static_cast<double>(i), period) == 0.0) ++weight;
    weights[i] = weight;
  }
  return weights;
}

double basis_end_point(double moving_point, double final_point, double mean_y, bool has_decay, double decay) {
  if (!has_decay) return final_point;
  if (decay == -1) {
    double dd = (moving_point * moving_point) / (mean_y * mean_y);
    if (dd > 0.99) dd = 0.99;
    if (dd < 0.001) dd = 0.001;
    // Example: moving 2 and mean 4 give dd = 0.25, and with final 6 the end is 2 + 4 * 0.75 = 5; a
    // dd near 1 keeps the end near the changepoint.
    return moving_point - ((moving_point - final_point) * (1 - dd));
  }
  return moving_point - ((moving_point - final_point) * (1 - decay));
}

Matrix changepoint_basis(const double* y, long n, long n_changepoints, bool has_decay, double decay,
                         bool gradient_strategy) {
  return changepoint_basis_ordered(y, n, n_changepoints, has_decay, decay, gradient_strategy, nullptr);
}

std::vector<long> gradient_order(const double* y, long n) {
  // numpy's argsort of |y[g] - y[g + 1]| (NaN last), ties kept in index order
  const long m = n > 0 ? n - 1 : 0;
  std::vector<double> grad(static_cast<size_t>(m));
  // The differences are taken on the series shifted by y[0], matching the rounding of the shifted
  // copy the basis uses.
  for (long g = 0; g < m; ++g) grad[g] = std::fabs((y[g] - y[0]) - (y[g + 1] - y[0]));
  std::vector<long> order(static_cast<size_t>(m));
  std::iota(order.begin(), order.end(), 0L);
  std::stable_sort(order.begin(), order.end(), [&](long a, long b) {
    const double ga = grad[a], gb = grad[b];
    // A NaN b puts any non-NaN a first, and a NaN a is never less, so NaN sorts last; the stable
    // sort keeps ties in index order.
    if (std::isnan(gb)) return !std::isnan(ga);
    return ga < gb;
  });
  return order;
}

Matrix changepoint_basis_ordered(const double* y, long n, long n_changepoints, bool has_decay, double decay,
                                 bool gradient_strategy, const std::vector<long>* order) {
  if (n <= 0) throw IndexError(index_message(0, 0));
  // the series shifted to start at 0 (the caller's values are not touched)
  std::vector<double> ys(static_cast<size_t>(n));
  const double first = y[0];
  for (long i = 0; i < n; ++i) ys[i] = y[i] - first;

  if (n_changepoints <= 0) {
    // no changepoint: the basis is the level column alone
    return Matrix::Ones(n, 1);
  }
  const long N = n_changepoints;

  // piece lengths (equal chunks) or split points (gradient strategy)
  std::vector<long> pieces(static_cast<size_t>(N));
  if (gradient_strategy) {
    std::vector<long> own;
    if (!order) {
      own = gradient_order(y, n);
      order = &own;
    }
    std::vector<long> cps;
    const double lo = static_cast<double>(n) * 0.1, hi = static_cast<double>(n) * 0.9;
    // Walks from the largest difference down, keeping positions strictly between 10% and 90% of n:
    // n = 20 keeps positions 3 to 17.
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      const double g = static_cast<double>(*it);
      if (g > lo && g < hi) cps.push_back(*it);
    }
    const long ncps = static_cast<long>(cps.size());
    for (long p = 1; p <= N; ++p) {
      const long i = N - p + 1;
      // pieces[p - 1] is cps[N - p], so the first column uses the N-th largest candidate and the
      // last column the largest; fewer than N candidates throw for index N - 1.
      if (i - 1 >= ncps) throw IndexError(index_message(i - 1, ncps));
      pieces[p - 1] = cps[i - 1];
    }
  } else {
    long left = n;
    for (long p = 1; p <= N; ++p) {
      const long i = N - p + 1;
      // Example: n = 10 and N = 3 give pieces 3, 3 and 4, ending at rows 3, 6 and 10; the last
      // piece takes the remainder.
      const long split = left / i;
      pieces[p - 1] = split;
      left -= split;
    }
  }

  const double initial_point = ys[0];
  const double final_point = ys[n - 1];
  const double mean_y = mean(ys.data(), n);

  Matrix basis = Matrix::Zero(n, N + 1);
  std::vector<double> column(static_cast<size_t>(n) + 1);
  long len_splits = 0;
  for (long i = 0; i < N; ++i) {
    const long piece = pieces[i];
    if (gradient_strategy)
      len_splits = piece;
    else
      len_splits += piece;
    // An n smaller than N makes a zero-length equal chunk; this throws before ys[-1] would be
    // read.
    if (piece <= 0) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
    const double moving_point = ys[len_splits - 1];
    const double end_point = basis_end_point(moving_point, final_point, mean_y, has_decay, decay);
    // the line to the changepoint, then the line after it (its first value
    // is the changepoint again and is dropped)
    linspace(initial_point, moving_point, len_splits, column.data());
    const double joint = column[len_splits - 1];
    linspace(moving_point, end_point, n - len_splits + 1, column.data() + len_splits - 1);
    // Restores the first line's last value, which the second linspace overwrote with its start.
    column[len_splits - 1] = joint;
    for (long r = 0; r < n; ++r) basis(r, i) = column[r];
  }
  basis.col(N).setOnes();
  return basis;
}

Matrix future_basis(const MatrixRef& basis, long horizon) {
  const long n = basis.rows(), k = basis.cols();
  if (n < 2 || k < 2)
    throw ValueError(
        "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) elements are "
        "required.");
  if (horizon < 0) throw IndexError(index_message(0, 0));
  Matrix out(horizon, k);
  for (long j = 0; j < k; ++j) {
    const double slope = (basis(n - 1, j) - basis(n - 2, j)) / 1.0;
    // The offset makes t = n give the last row, and output row r lies at t = n + r: a column
    // ending 4, 6 with n = 5 has slope 2 and offset -4, and continues 8, 10, ...
    const double offset = basis(n - 1, j) - static_cast<double>(n) * slope;
    for (long r = 1; r <= horizon; ++r) out(r - 1, j) = static_cast<double>(n + r) * slope + offset;
  }
  return out;
}

}  // namespace korvel
