#include "model/periodic_fourier.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::model {

namespace {

constexpr double kTwoPi = 2 * 3.141592653589793;

// Far from numpy's cutoff: the rank is not in question.
constexpr double kMaxCondition = 1e8;

struct Harmonic {
  long m;
  bool sine;
};

using Basis = PeriodicFourier::Basis;

std::shared_ptr<const Basis> make_basis(long n, long p, long order, bool weighted);

// The bases of the last few shapes fitted on this thread: panels of series
// of one length, and cross-validation refitting the same folds for every
// candidate, set up the same basis again and again. Small ones only.
constexpr size_t kCached = 4;
constexpr Eigen::Index kMaxCachedValues = 1 << 16;
constexpr size_t kKeptScratch = size_t(1) << 20;

std::shared_ptr<const Basis> cached_basis(long n, long p, long order, bool weighted) {
  thread_local std::shared_ptr<const Basis> cache[kCached];
  thread_local size_t next = 0;
  for (const auto& b : cache)
    if (b && b->n == n && b->period == p && b->order == order && b->weighted == weighted) return b;
  std::shared_ptr<const Basis> b = make_basis(n, p, order, weighted);
  if (b && b->cos.size() + b->sin.size() + b->inverse.size() <= kMaxCachedValues) {
    cache[next] = b;
    next = (next + 1) % kCached;
  }
  return b;
}

}  // namespace

bool PeriodicFourier::prepare(long n, long period, long order, bool weighted) {
  if (period < 1 || order < 1 || n < period) return false;
  basis_ = cached_basis(n, period, order, weighted);
  return basis_ != nullptr;
}

namespace {

std::shared_ptr<const Basis> make_basis(long n, long p, long order, bool weighted) {
  const long h = p / 2;

  // The distinct harmonics, k mod p folded onto 0..p/2: the cosines, then
  // the sines (none for 0 and p/2).
  std::vector<char> seen(static_cast<size_t>(h + 1), 0);
  for (long k = 1; k <= std::min(order, p); ++k) {
    const long r = k % p;
    seen[static_cast<size_t>(std::min(r, p - r))] = 1;
  }
  std::vector<Harmonic> cols;
  for (long m = 0; m <= h; ++m)
    if (seen[static_cast<size_t>(m)]) cols.push_back({m, false});
  const long qc = static_cast<long>(cols.size());
  for (long m = 1; m <= h; ++m)
    if (seen[static_cast<size_t>(m)] && 2 * m != p) cols.push_back({m, true});
  const long q = static_cast<long>(cols.size()), qs = q - qc;

  // cos and sin of 2 pi j / p; the second half mirrors the first exactly
  std::vector<double> cos_tab(static_cast<size_t>(p)), sin_tab(static_cast<size_t>(p));
  for (long j = 0; j <= h; ++j) {
    const double x = kTwoPi * static_cast<double>(j) / static_cast<double>(p);
    cos_tab[j] = std::cos(x);
    sin_tab[j] = std::sin(x);
    if (j > 0 && j < p - j) {
      cos_tab[p - j] = cos_tab[j];
      sin_tab[p - j] = -sin_tab[j];
    }
  }
  // the axes exactly
  if (p % 2 == 0) {
    cos_tab[h] = -1.0;
    sin_tab[h] = 0.0;
  }
  if (p % 4 == 0) {
    cos_tab[p / 4] = cos_tab[3 * p / 4] = 0.0;
    sin_tab[p / 4] = 1.0;
    sin_tab[3 * p / 4] = -1.0;
  }
  // The columns at phases 0..p/2; phase p - j has the same cosines and the
  // sines negated. A cosine's sine, if any, is at sine_of[c].
  auto b = std::make_shared<Basis>();
  b->n = n;
  b->period = p;
  b->order = order;
  b->weighted = weighted;
  b->cos.resize(h + 1, qc);
  b->sin.resize(h + 1, qs);
  std::vector<long> sine_of(static_cast<size_t>(qc), -1);
  for (long c = 0, sn = 0; c < qc && sn < qs; ++c)
    if (cols[c].m == cols[qc + sn].m) sine_of[c] = sn++;
  std::vector<long> idx(static_cast<size_t>(qc), 0);  // m * phase mod p
  for (long ph = 0; ph <= h; ++ph) {
    double* rc = b->cos.data() + ph * qc;
    double* rs = b->sin.data() + ph * qs;
    for (long c = 0; c < qc; ++c) {
      rc[c] = cos_tab[idx[c]];
      if (sine_of[c] >= 0) rs[sine_of[c]] = sin_tab[idx[c]];
      idx[c] += cols[c].m;
      if (idx[c] >= p) idx[c] -= p;
    }
  }

  // Rows 1..n hold C full cycles (phases 1..p-1, 0), then phases 1..R.
  // Weighted, the c-th cycle (from 1) and the partial one after it weigh c
  // and C + 1.
  const long C = n / p, R = n - C * p;
  const double cd = static_cast<double>(C);
  const double full_weight = weighted ? cd * (cd + 1) / 2 : cd;
  const double part_weight = weighted ? cd + 1 : 1.0;

  // sums of cos and sin of k * phase * 2pi/p over the partial cycle, k = 0..2 max(m)
  long mmax = 0;
  for (const Harmonic& c : cols) mmax = std::max(mmax, c.m);
  const long kmax = 2 * mmax;
  std::vector<double> sc(static_cast<size_t>(kmax + 1), 0.0), ss(static_cast<size_t>(kmax + 1), 0.0);
  // Past half a cycle, the phases R+1..p-1 are fewer: their mirror images
  // 1..p-1-R are summed and taken from the full cycle (sum p at k = 0 mod p,
  // else 0) less phase 0.
  const bool complement = R > h;
  const long last = complement ? p - 1 - R : R;
  for (long ph = 1; ph <= last; ++ph) {
    long j = 0;  // k * phase mod p
    for (long k = 0; k <= kmax; ++k) {
      sc[k] += cos_tab[j];
      ss[k] += sin_tab[j];
      j += ph;
      if (j >= p) j -= p;
    }
  }
  if (complement)
    for (long k = 0; k <= kmax; ++k) sc[k] = (k % p == 0 ? static_cast<double>(p) : 0.0) - 1.0 - sc[k];
  auto ssin = [&](long k) { return k >= 0 ? ss[k] : -ss[-k]; };

  // products to sums: cos a cos b = (cos(a-b) + cos(a+b)) / 2, and so on
  Eigen::MatrixXd G(q, q);
  for (long i = 0; i < q; ++i) {
    for (long j = i; j < q; ++j) {
      const Harmonic &u = cols[i], &v = cols[j];
      const long dm = u.m > v.m ? u.m - v.m : v.m - u.m, sm = u.m + v.m;
      double part;
      if (!u.sine && !v.sine)
        part = 0.5 * (sc[dm] + sc[sm]);
      else if (u.sine && v.sine)
        part = 0.5 * (sc[dm] - sc[sm]);
      else if (v.sine)  // cos(u) sin(v)
        part = 0.5 * (ss[sm] + ssin(v.m - u.m));
      else
        part = 0.5 * (ss[sm] + ssin(u.m - v.m));
      // over a full cycle distinct harmonics are orthogonal
      double full = 0;
      if (i == j) full = (u.m == 0 || 2 * u.m == p) ? static_cast<double>(p) : 0.5 * static_cast<double>(p);
      G(i, j) = G(j, i) = full_weight * full + part_weight * part;
    }
  }
  // The partial cycle adds a positive semi-definite part, so the smallest
  // eigenvalue is at least full_weight * p / 2: with the largest bounded by
  // the 1-norm, that bounds the condition number without an estimate.
  const double norm1 = G.cwiseAbs().colwise().sum().maxCoeff();
  if (!(norm1 <= kMaxCondition * full_weight * 0.5 * static_cast<double>(p))) return nullptr;
  Eigen::LLT<Eigen::MatrixXd> llt(G);
  if (llt.info() != Eigen::Success) return nullptr;
  // kept as the inverse: one small product a round instead of two
  // triangular solves, and the matrix is far from singular
  b->inverse = llt.solve(Eigen::MatrixXd::Identity(q, q));
  return b;
}

}  // namespace

bool PeriodicFourier::fit(const double* r, long n, double* out) {
  if (!basis_ || basis_->n != n) return false;
  const Basis& b = *basis_;
  const long p = b.period, h = p / 2;
  const long qc = b.cos.cols(), qs = b.sin.cols(), q = qc + qs;
  // one scratch buffer per thread (nothing runs between filling and reading
  // it), kept while small
  thread_local std::vector<double> scratch;
  const size_t need = static_cast<size_t>(2 * p + 2 * (h + 1) + 2 * q);
  if (scratch.size() < need) scratch.resize(need);
  double* f = scratch.data();
  double* ev = f + p;
  double* od = ev + (h + 1);
  double* xty = od + (h + 1);
  double* x = xty + q;
  double* g = x + q;

  // Row i is t = i + 1, of phase (i + 1) mod p and weight i / p + 1: rows
  // i .. i+p-2 of a cycle have phases 1..p-1, row i+p-1 phase 0.
  std::fill(f, f + p, 0.0);
  for (long i = 0, cycle = 1; i < n; i += p, ++cycle) {
    const long len = std::min(n - i, p);
    const double* ri = r + i;
    const long head = std::min(len, p - 1);
    if (b.weighted) {
      const double w = static_cast<double>(cycle);
      for (long j = 0; j < head; ++j) f[j + 1] += w * ri[j];
      if (len == p) f[0] += w * ri[p - 1];
    } else {
      for (long j = 0; j < head; ++j) f[j + 1] += ri[j];
      if (len == p) f[0] += ri[p - 1];
    }
  }
  // phases j and p - j together: cosines see the sum, sines the difference
  ev[0] = f[0];
  od[0] = 0;
  for (long ph = 1; ph <= h; ++ph) {
    const bool pair = ph < p - ph;
    ev[ph] = pair ? f[ph] + f[p - ph] : f[ph];
    od[ph] = pair ? f[ph] - f[p - ph] : 0.0;
  }
  // X'r, the coefficients, and the fit at phases 0..p/2; plain loops over
  // the small row-major matrices
  const double* vc = b.cos.data();
  const double* vs = b.sin.data();
  std::fill(xty, xty + q, 0.0);
  for (long ph = 0; ph <= h; ++ph) {
    const double e = ev[ph], o = od[ph];
    const double* rc = vc + ph * qc;
    const double* rs = vs + ph * qs;
    for (long c = 0; c < qc; ++c) xty[c] += rc[c] * e;
    for (long c = 0; c < qs; ++c) xty[qc + c] += rs[c] * o;
  }
  const double* inv = b.inverse.data();  // symmetric: rows are columns
  std::fill(x, x + q, 0.0);
  for (long k = 0; k < q; ++k) {
    const double* row = inv + k * q;
    const double v = xty[k];
    for (long c = 0; c < q; ++c) x[c] += row[c] * v;
  }
  for (long ph = 0; ph <= h; ++ph) {
    const double* rc = vc + ph * qc;
    const double* rs = vs + ph * qs;
    double a = 0, s = 0;
    for (long c = 0; c < qc; ++c) a += rc[c] * x[c];
    for (long c = 0; c < qs; ++c) s += rs[c] * x[qc + c];
    g[ph] = a + s;
    if (ph > 0 && ph < p - ph) g[p - ph] = a - s;
  }
  for (long i = 0; i < n; i += p) {
    const long len = std::min(n - i, p);
    const long head = std::min(len, p - 1);
    std::copy(g + 1, g + 1 + head, out + i);
    if (len == p) out[i + p - 1] = g[0];
  }
  if (scratch.size() > kKeptScratch) std::vector<double>().swap(scratch);
  return true;
}

}  // namespace korvel::model
