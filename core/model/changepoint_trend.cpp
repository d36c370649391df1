#include "model/changepoint_trend.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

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

bool describe(const ColMatrix& X, std::vector<Column>& cols) {
  const long n = static_cast<long>(X.rows()), p = static_cast<long>(X.cols());
  if (n < 2 || p < 1) return false;
  cols.assign(static_cast<size_t>(p), Column{});
  const std::vector<long> ks = kinks(n, p - 1);
  for (long j = 0; j < p; ++j) {
    Column& col = cols[j];
    if (j == p - 1) {
      col.ones = true;
    } else {
      col.c = ks[j];
      if (col.c < 1) return false;
      col.p = X(col.c, j);
      col.a = col.p / static_cast<double>(col.c);
      col.b = col.c < n - 1 ? (X(n - 1, j) - col.p) / static_cast<double>(n - 1 - col.c) : 0.0;
    }
    // the column must be what the lines say (it is, for the basis the fit builds)
    double scale = 0, worst = 0;
    for (long t = 0; t < n; ++t) {
      const double v = X(t, j);
      scale = std::max(scale, std::fabs(v));
      worst = std::max(worst, std::fabs(v - col.value(t)));
    }
    if (!(worst <= 1e-12 * scale)) return false;
  }
  return true;
}

}  // namespace

ColMatrix changepoint_gram(const ColMatrix& X) {
  std::vector<Column> cols;
  if (!describe(X, cols)) return X.transpose() * X;
  const long n = static_cast<long>(X.rows()), p = static_cast<long>(X.cols());
  ColMatrix G(p, p);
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

Vector lasso_gram(const ColMatrix& X, const ColMatrix& G, const VectorRef& y, double alpha, double tol,
                  long maxiter) {
  const Eigen::Index n = X.rows(), p = X.cols();
  Vector beta = Vector::Zero(p);
  const Vector c = X.transpose() * y;
  const Vector norm_cols = X.colwise().squaredNorm().transpose();
  const double yty = y.squaredNorm();
  Vector q = Vector::Zero(p);  // G beta, so that X'R = c - q
  double prev_cost = 10e10;
  for (long it = 0; it < maxiter; ++it) {
    for (Eigen::Index ii = 0; ii < p; ++ii) {
      const double b = beta[ii];
      // X_ii' (R + X_ii b): the column's contribution added back
      const double tmp = c[ii] - q[ii] + (b != 0.0 ? G(ii, ii) * b : 0.0);
      const double shrunk = (0.0 > std::fabs(tmp) - alpha) ? 0.0 : std::fabs(tmp) - alpha;
      const double sgn = tmp == 0.0 ? 0.0 : (tmp > 0.0 ? 1.0 : -1.0);
      const double nb = sgn * shrunk / (.00001 + norm_cols[ii]);
      beta[ii] = nb;
      if (nb != b) q.noalias() += G.col(ii) * (nb - b);
    }
    q.noalias() = G * beta;  // afresh each sweep: no drift from the updates
    double ssr = yty - 2 * beta.dot(c) + beta.dot(q);
    // the identity loses digits when the residual is small against y
    if (!(ssr >= 1e-3 * yty)) ssr = (y - X * beta).squaredNorm();
    const double cost = (ssr + alpha * beta.cwiseAbs().sum()) / static_cast<double>(n);
    if (prev_cost - cost < tol) break;
    prev_cost = cost;
  }
  return beta;
}

}  // namespace korvel::model
