#include "model/changepoint_trend.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/bases.hpp"
#include "kernels/metrics.hpp"

namespace korvel::model {

namespace {

// One basis column as lines: a*t up to the kink c, then p + b*(t - c); or ones.
struct Column {
  bool ones = false;
  long c = 0;
  double a = 0, p = 0, b = 0;

  double value(long t) const {
    if (ones) return 1.0;
    return t <= c ? a * static_cast<double>(t) : p + b * static_cast<double>(t - c);
  }
  double slope(long t) const {
    if (ones) return 0.0;
    return t <= c ? a : b;
  }
};

// sum over t = lo..hi of f(t) g(t), both linear there, in local form so that
// large offsets do not cancel
double interval_sum(const Column& f, const Column& g, long lo, long hi) {
  if (hi < lo) return 0.0;
  const double m = static_cast<double>(hi - lo);
  const double f0 = f.value(lo), f1 = f.slope(lo), g0 = g.value(lo), g1 = g.slope(lo);
  const double s0 = m + 1, s1 = m * (m + 1) / 2, s2 = m * (m + 1) * (2 * m + 1) / 6;
  return f0 * g0 * s0 + (f0 * g1 + f1 * g0) * s1 + f1 * g1 * s2;
}

// The kinks of the equal-chunk basis with N changepoint columns: the last
// position of each cumulative piece.
std::vector<long> kinks(long n, long N) {
  std::vector<long> out(static_cast<size_t>(N));
  long left = n, end = 0;
  for (long q = 1; q <= N; ++q) {
    const long i = N - q + 1;
    const long split = left / i;
    left -= split;
    end += split;
    out[q - 1] = end - 1;
  }
  return out;
}

// X'r and X beta from the lines, without the n x p matrix
double column_dot(const Column& col, const double* r, long n) {
  if (col.ones) {
    double s = 0;
    for (long t = 0; t < n; ++t) s += r[t];
    return s;
  }
  double left = 0, right = 0;
  for (long t = 0; t <= col.c; ++t) left += (col.a * static_cast<double>(t)) * r[t];
  for (long t = col.c + 1; t < n; ++t) right += (col.p + col.b * static_cast<double>(t - col.c)) * r[t];
  return left + right;
}

void add_column(const Column& col, double beta, long n, double* out) {
  if (col.ones) {
    for (long t = 0; t < n; ++t) out[t] += beta;
    return;
  }
  for (long t = 0; t <= col.c; ++t) out[t] += beta * (col.a * static_cast<double>(t));
  for (long t = col.c + 1; t < n; ++t) out[t] += beta * (col.p + col.b * static_cast<double>(t - col.c));
}

Eigen::MatrixXd gram_of(const std::vector<Column>& cols, long n) {
  const long p = static_cast<long>(cols.size());
  Eigen::MatrixXd G(p, p);
  for (long i = 0; i < p; ++i) {
    for (long j = i; j < p; ++j) {
      const Column &f = cols[i], &g = cols[j];
      const long ci = f.ones ? n - 1 : f.c, cj = g.ones ? n - 1 : g.c;
      const long k1 = std::min(ci, cj), k2 = std::max(ci, cj);
      const double s = interval_sum(f, g, 0, k1) + interval_sum(f, g, k1 + 1, k2) + interval_sum(f, g, k2 + 1, n - 1);
      G(i, j) = s;
      G(j, i) = s;
    }
  }
  return G;
}

}  // namespace

bool changepoint_trend(const double* r, long n, long N, bool has_decay, double decay, double alpha, double* out) {
  if (n < 2) return false;
  if (N < 0) N = 0;
  // the basis' lines, as get_basis draws them on the series shifted to start at 0
  std::vector<double> ys(static_cast<size_t>(n));
  for (long t = 0; t < n; ++t) ys[t] = r[t] - r[0];
  const double final_point = ys[n - 1];
  const double mean_y = mean(ys.data(), n);
  std::vector<Column> cols(static_cast<size_t>(N) + 1);
  const std::vector<long> ks = kinks(n, N);
  for (long j = 0; j < N; ++j) {
    Column& col = cols[j];
    col.c = ks[j];
    if (col.c < 1) return false;
    const double mp = ys[col.c];
    const double end = basis_end_point(mp, final_point, mean_y, has_decay, decay);
    col.p = mp;
    col.a = mp / static_cast<double>(col.c);
    col.b = col.c < n - 1 ? (end - mp) / static_cast<double>(n - 1 - col.c) : 0.0;
    if (!std::isfinite(col.a) || !std::isfinite(col.b)) return false;
  }
  cols[N].ones = true;

  const Eigen::MatrixXd G = gram_of(cols, n);
  const long p = N + 1;
  Vector c(p);
  for (long j = 0; j < p; ++j) c[j] = column_dot(cols[j], r, n);
  const Eigen::Map<const Vector> y(r, n);
  const double yty = y.squaredNorm();

  // lasso_nb's coordinate descent on X'R = c - G beta
  Vector beta = Vector::Zero(p), q = Vector::Zero(p);
  std::vector<double> fit(static_cast<size_t>(n));
  double prev_cost = 10e10;
  for (long it = 0; it < 10000; ++it) {
    for (long ii = 0; ii < p; ++ii) {
      const double b = beta[ii];
      const double tmp = c[ii] - q[ii] + (b != 0.0 ? G(ii, ii) * b : 0.0);
      const double shrunk = (0.0 > std::fabs(tmp) - alpha) ? 0.0 : std::fabs(tmp) - alpha;
      const double sgn = tmp == 0.0 ? 0.0 : (tmp > 0.0 ? 1.0 : -1.0);
      const double nb = sgn * shrunk / (.00001 + G(ii, ii));
      beta[ii] = nb;
      if (nb != b) q.noalias() += G.col(ii) * (nb - b);
    }
    double ssr = yty - 2 * beta.dot(c) + beta.dot(q);
    if (!(ssr >= 1e-3 * yty)) {
      std::fill(fit.begin(), fit.end(), 0.0);
      for (long j = 0; j < p; ++j)
        if (beta[j] != 0.0) add_column(cols[j], beta[j], n, fit.data());
      ssr = 0;
      for (long t = 0; t < n; ++t) ssr += (r[t] - fit[t]) * (r[t] - fit[t]);
    }
    const double cost = (ssr + alpha * beta.cwiseAbs().sum()) / static_cast<double>(n);
    if (prev_cost - cost < 0.001) break;
    prev_cost = cost;
  }
  std::fill(out, out + n, 0.0);
  for (long j = 0; j < p; ++j)
    if (beta[j] != 0.0) add_column(cols[j], beta[j], n, out);
  return true;
}

}  // namespace korvel::model
