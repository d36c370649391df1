#include "model/changepoint_trend.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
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
};

// A column's line on a stretch: its value at the stretch's start and its slope.
struct Line {
  double v, s;
};

// sum over t = lo..lo+k of f(t) g(t), both lines there, in local form so
// that large offsets do not cancel
inline double line_products(Line f, Line g, long long k) {
  if (k < 0) return 0.0;
  double s0, s1, s2;  // sums of 1, j and j^2 over j = 0..k
  if (k < 1000000) {
    // exact in integers, and no floating division
    s0 = static_cast<double>(k + 1);
    s1 = static_cast<double>(k * (k + 1) / 2);
    s2 = static_cast<double>(k * (k + 1) * (2 * k + 1) / 6);
  } else {
    const double m = static_cast<double>(k);
    s0 = m + 1;
    s1 = m * (m + 1) / 2;
    s2 = m * (m + 1) * (2 * m + 1) / 6;
  }
  return f.v * g.v * s0 + (f.v * g.s + f.s * g.v) * s1 + f.s * g.s * s2;
}

// The kinks of the equal-chunk basis with N changepoint columns: the last
// position of each cumulative piece.
void kinks(long n, long N, std::vector<long>& out) {
  out.resize(static_cast<size_t>(N));
  long left = n, end = 0;
  for (long q = 1; q <= N; ++q) {
    const long i = N - q + 1;
    // left / i by a floating division corrected to the exact floor: an
    // integer division per kink showed in profiles of short series
    long split = static_cast<long>(static_cast<double>(left) / static_cast<double>(i));
    if (split * i > left) --split;
    if ((split + 1) * i <= left) ++split;
    left -= split;
    end += split;
    out[q - 1] = end - 1;
  }
}

}  // namespace

// The buffers of one call, kept by the caller for the next.
struct ChangepointWork::Buffers {
  std::vector<double> ys, fit, R0, R1, diag, c, beta, q;
  std::unique_ptr<double[]> G;
  size_t G_size = 0;
  std::vector<long> ks, lo, hi;
  std::vector<size_t> nz;
  std::vector<char> done;
  std::vector<Column> cols;
};

ChangepointWork::ChangepointWork() : b_(std::make_unique<Buffers>()) {}
ChangepointWork::~ChangepointWork() = default;

void ChangepointWork::trim(size_t values) {
  if (b_->G_size + b_->ys.capacity() + b_->fit.capacity() > values) b_ = std::make_unique<Buffers>();
}

namespace {

using Buffers = ChangepointWork::Buffers;

// The pieces between consecutive kinks: piece s runs over [lo[s], hi[s]]
// (hi[s] = ks[s] for s < N, the last piece runs to n - 1 and may be empty).
// Column j < N is its first line on pieces 0..j and its second line on the
// pieces after, so sums over a column reduce to sums per piece.
void pieces(Buffers& b, long n) {
  const size_t N = b.ks.size();
  b.lo.resize(N + 1);
  b.hi.resize(N + 1);
  long start = 0;
  for (size_t s = 0; s < N; ++s) {
    b.lo[s] = start;
    b.hi[s] = b.ks[s];
    start = b.ks[s] + 1;
  }
  b.lo[N] = start;
  b.hi[N] = n - 1;
}

// X'r from per-piece sums R0 = sum r_t and R1 = sum (t - lo) r_t, each
// column's line written about the piece's start so that large offsets do
// not cancel: O(n + p^2) instead of O(n p).
void column_dots(Buffers& b, const double* r) {
  const size_t S = b.lo.size(), N = b.cols.size() - 1;
  b.R0.assign(S, 0.0);
  b.R1.assign(S, 0.0);
  for (size_t s = 0; s < S; ++s) {
    // two interleaved sums each, to halve the chains of additions
    const long lo = b.lo[s], hi = b.hi[s];
    double a0 = 0, a1 = 0, c0 = 0, c1 = 0;
    long t = lo;
    for (; t + 1 <= hi; t += 2) {
      a0 += r[t];
      a1 += r[t + 1];
      c0 += static_cast<double>(t - lo) * r[t];
      c1 += static_cast<double>(t + 1 - lo) * r[t + 1];
    }
    if (t <= hi) {
      a0 += r[t];
      c0 += static_cast<double>(t - lo) * r[t];
    }
    b.R0[s] = a0 + a1;
    b.R1[s] = c0 + c1;
  }
  b.c.resize(N + 1);
  double ones = 0;
  for (size_t s = 0; s < S; ++s) ones += b.R0[s];
  b.c[N] = ones;
  if (N == 0) return;
  // Column j's second line runs over the pieces after j: with S0 = sum r_t
  // and T = sum (t - c_j) r_t there, its part is p S0 + b T. Both come from
  // the pieces after j + 1 by moving the reference from c_(j+1) to c_j.
  double S0 = 0, T = 0;
  for (size_t j = N; j-- > 0;) {
    const size_t s = j + 1;  // the piece right after kink j starts at c_j + 1
    const double shift = s < N ? static_cast<double>(b.cols[s].c - b.cols[j].c) : 0.0;
    T += shift * S0 + b.R0[s] + b.R1[s];
    S0 += b.R0[s];
    b.c[j] = b.cols[j].b * T + b.cols[j].p * S0;
  }
  double left = 0;  // sum of t r_t over pieces 0..j
  for (size_t j = 0; j < N; ++j) {
    left += static_cast<double>(b.lo[j]) * b.R0[j] + b.R1[j];
    b.c[j] += b.cols[j].a * left;
  }
}

// X beta: per piece an offset at its start and a slope from the non-zero
// betas, then one fill.
void combine(Buffers& b, double* out) {
  const size_t S = b.lo.size(), N = b.cols.size() - 1;
  const double* beta = b.beta.data();
  b.nz.clear();
  for (size_t j = 0; j < N; ++j)
    if (beta[j] != 0.0) b.nz.push_back(j);
  const double level = beta[N];
  for (size_t s = 0; s < S; ++s) {
    if (b.lo[s] > b.hi[s]) continue;
    const double lo = static_cast<double>(b.lo[s]);
    double off = level, slope = 0;
    for (size_t j : b.nz) {
      const Column& col = b.cols[j];
      if (j >= s) {
        off += beta[j] * (col.a * lo);
        slope += beta[j] * col.a;
      } else {
        off += beta[j] * (col.p + col.b * static_cast<double>(b.lo[s] - col.c));
        slope += beta[j] * col.b;
      }
    }
    for (long t = b.lo[s]; t <= b.hi[s]; ++t) out[t] = off + slope * static_cast<double>(t - b.lo[s]);
  }
}

// Column i against column j over the stretches between their kinks: before
// the first kink both run on their first lines, between the kinks the column
// of the first kink on its second line, after both on their second lines.
double gram_entry(const std::vector<Column>& cols, long n, size_t i, size_t j) {
  const Column *f = &cols[i], *g = &cols[j];
  if (f->ones || (!g->ones && g->c < f->c)) std::swap(f, g);  // f: the first kink
  if (f->ones) return static_cast<double>(n);                 // ones against ones
  const long k1 = f->c, k2 = g->ones ? n - 1 : g->c;
  const Line f_first{0.0, f->a}, f_second{f->p + f->b, f->b};
  const Line g_first = g->ones ? Line{1.0, 0.0} : Line{0.0, g->a};
  double sum = line_products(f_first, g_first, k1);
  if (k2 > k1) {
    const Line g_mid = g->ones ? Line{1.0, 0.0} : Line{g->a * static_cast<double>(k1 + 1), g->a};
    sum += line_products(f_second, g_mid, k2 - k1 - 1);
  }
  if (k2 < n - 1) {
    // g is not the ones column here (its kink would be n - 1)
    const Line f_last{f->p + f->b * static_cast<double>(k2 + 1 - f->c), f->b};
    const Line g_last{g->p + g->b, g->b};
    sum += line_products(f_last, g_last, n - 2 - k2);
  }
  return sum;
}

// The Gram matrix of the columns, a column at a time as the descent first
// moves its beta: most fits move few of them.
class LazyGram {
 public:
  LazyGram(Buffers& b, long n) : b_(b), n_(n), p_(b.cols.size()) {
    if (b_.G_size < p_ * p_) {
      // filled a column at a time: no need to clear it
      b_.G.reset(new double[p_ * p_]);
      b_.G_size = p_ * p_;
    }
    b_.done.assign(p_, 0);
    b_.diag.resize(p_);
    for (size_t i = 0; i < p_; ++i) b_.diag[i] = gram_entry(b_.cols, n_, i, i);
  }
  double diag(size_t i) const { return b_.diag[i]; }
  const double* col(size_t i) {
    double* g = &b_.G[i * p_];
    if (!b_.done[i]) {
      for (size_t j = 0; j < p_; ++j)
        g[j] = b_.done[j] ? b_.G[j * p_ + i] : j == i ? b_.diag[i] : gram_entry(b_.cols, n_, j, i);
      b_.done[i] = 1;
    }
    return g;
  }

 private:
  Buffers& b_;
  long n_;
  size_t p_;
};

}  // namespace

bool changepoint_trend(const double* r, long n, long N, bool has_decay, double decay, double alpha, double* out,
                       ChangepointWork* work) {
  if (n < 2) return false;
  if (N < 0) N = 0;
  std::optional<ChangepointWork> local;
  Buffers& b = *(work ? work : &local.emplace())->b_;
  // the basis' lines, as get_basis draws them on the series shifted to start at 0
  b.ys.resize(static_cast<size_t>(n));
  double* ys = b.ys.data();
  for (long t = 0; t < n; ++t) ys[t] = r[t] - r[0];
  const double final_point = ys[n - 1];
  const double mean_y = mean(ys, n);
  b.cols.assign(static_cast<size_t>(N) + 1, Column{});
  kinks(n, N, b.ks);
  for (long j = 0; j < N; ++j) {
    Column& col = b.cols[j];
    col.c = b.ks[j];
    if (col.c < 1) return false;
    const double mp = ys[col.c];
    const double end = basis_end_point(mp, final_point, mean_y, has_decay, decay);
    col.p = mp;
    col.a = mp / static_cast<double>(col.c);
    col.b = col.c < n - 1 ? (end - mp) / static_cast<double>(n - 1 - col.c) : 0.0;
    if (!std::isfinite(col.a) || !std::isfinite(col.b)) return false;
  }
  b.cols[N].ones = true;

  const long p = N + 1;
  pieces(b, n);
  LazyGram G(b, n);
  column_dots(b, r);
  const Eigen::Map<const Vector> c(b.c.data(), p);
  const Eigen::Map<const Vector> y(r, n);
  const double yty = y.squaredNorm();

  // lasso_nb's coordinate descent on X'R = c - G beta
  b.beta.assign(static_cast<size_t>(p), 0.0);
  b.q.assign(static_cast<size_t>(p), 0.0);
  Eigen::Map<Vector> beta(b.beta.data(), p), q(b.q.data(), p);
  double prev_cost = 10e10;
  for (long it = 0; it < 10000; ++it) {
    for (long ii = 0; ii < p; ++ii) {
      const double bi = beta[ii];
      const double gii = G.diag(static_cast<size_t>(ii));
      const double tmp = c[ii] - q[ii] + (bi != 0.0 ? gii * bi : 0.0);
      const double shrunk = (0.0 > std::fabs(tmp) - alpha) ? 0.0 : std::fabs(tmp) - alpha;
      const double sgn = tmp == 0.0 ? 0.0 : (tmp > 0.0 ? 1.0 : -1.0);
      const double nb = sgn * shrunk / (.00001 + gii);
      beta[ii] = nb;
      if (nb != bi) q.noalias() += Eigen::Map<const Vector>(G.col(static_cast<size_t>(ii)), p) * (nb - bi);
    }
    double ssr = yty - 2 * beta.dot(c) + beta.dot(q);
    if (!(ssr >= 1e-3 * yty)) {
      b.fit.resize(static_cast<size_t>(n));
      combine(b, b.fit.data());
      ssr = 0;
      for (long t = 0; t < n; ++t) ssr += (r[t] - b.fit[t]) * (r[t] - b.fit[t]);
    }
    const double cost = (ssr + alpha * beta.cwiseAbs().sum()) / static_cast<double>(n);
    if (prev_cost - cost < 0.001) break;
    prev_cost = cost;
  }
  combine(b, out);
  return true;
}

}  // namespace korvel::model
