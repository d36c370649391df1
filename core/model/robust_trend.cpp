#include "model/robust_trend.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels/trend.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORVEL_AVX2_SCANS 1
#endif

namespace korvel::model {

namespace {

// Each point's median slope is an exact order statistic of its n - 1 slopes
// (y[j] - y[i]) / (x[j] - x[i]), x = 0 .. n-1. The textbook way (every slope,
// then nth_element) pays a division and several mispredicted branches per
// pair. Here a small sample brackets the middle ranks; one branch-free scan
// counts the pairs whose slope is surely below the bracket and keeps the
// others, with multiplications proven safe in place of the divisions, so only
// the kept pairs get their quotient; the kept values are narrowed the same way
// until few are left. A bracket that misses the middle ranks is replaced by
// the side that holds them, so the result never depends on the sample: it is
// the order statistic the plain selection gives.

constexpr long kSmall = 16;  // at or below this many values, rank counting
constexpr long kSlack = 4;   // vector scans may write this far past their output

// A double below `t` by more than the rounding of one product and one
// quotient: for d and an integral e >= 1, d < fl(below_margin(t) * e) proves
// fl(d / e) < t, and d > fl(above_margin(t) * e) proves fl(d / e) > t. The
// relative part covers normal numbers, the absolute part zero and tiny ones.
inline double below_margin(double t) { return t - std::max(std::fabs(t) * 0x1p-48, 0x1p-1000); }
inline double above_margin(double t) { return t + std::max(std::fabs(t) * 0x1p-48, 0x1p-1000); }

struct Counts {
  long below = 0, kept = 0;
};

struct Pair {
  double lo, hi;
};

// The values of ranks r1 and r2 among v[0..m) (a rank below 0 gives -inf,
// one of m or more +inf). Counting every value's
// rank is branch-free and, vectorised, beats sorting or nth_element on a few
// dozen values, which mispredict at almost every comparison. v must have room
// for kSlack values past m (the vector form pads with +inf there).
inline Pair two_ranks_plain(double* v, long m, long r1, long r2) {
  Pair p{r1 < 0 ? -HUGE_VAL : HUGE_VAL, r2 < 0 ? -HUGE_VAL : HUGE_VAL};
  for (long a = 0; a < m; ++a) {
    // v[a] holds the ranks from the count of smaller values up to the count
    // of values at or below it, less one: every rank a tie shares
    const double x = v[a];
    long from = 0, to = 0;
    for (long b = 0; b < m; ++b) {
      from += v[b] < x;
      to += v[b] <= x;
    }
    if (from <= r1 && r1 < to) p.lo = x;
    if (from <= r2 && r2 < to) p.hi = x;
  }
  return p;
}

// ---- scans (a portable form, and an AVX2 one picked at run time) -------------------

// Pairs of point i with the points [from, to): d and e such that the slope is
// d / e with e >= 1. Counts those surely below [lo_m, hi_m] (margins applied)
// and appends the d and e of those not surely outside to `d_out`, `e_out`.
// `left` selects the points before i (d = y_i - y_j, e = x_i - x_j).
inline Counts scan_pairs_plain(const double* y, const double* xs, long i, long from, long to, bool left, double lo_m,
                        double hi_m, double* d_out, double* e_out, Counts c) {
  const double yi = y[i], xi = xs[i];
  for (long j = from; j < to; ++j) {
    const double d = left ? yi - y[j] : y[j] - yi;
    const double e = left ? xi - xs[j] : xs[j] - xi;
    const bool lt = d < lo_m * e;
    const bool gt = d > hi_m * e;
    d_out[c.kept] = d;
    e_out[c.kept] = e;
    c.kept += !(lt | gt);
    c.below += lt;
  }
  return c;
}

// One value sorted against [lo, hi]: counted when below, appended when inside
// (written either way, so that the loop has no branch).
inline void sort_one(double x, double lo, double hi, double* out, Counts& c) {
  out[c.kept] = x;
  c.kept += (x >= lo) & (x <= hi);
  c.below += x < lo;
}

// The quotients d / e sorted against [lo, hi]: those below are counted, those
// inside appended to `out`; every quotient also goes to `all`.
inline Counts scan_quotients_plain(const double* d, const double* e, long m, double lo, double hi, double* out,
                                   double* all) {
  Counts c;
  for (long q = 0; q < m; ++q) {
    const double x = d[q] / e[q];
    all[q] = x;
    sort_one(x, lo, hi, out, c);
  }
  return c;
}

// Values sorted against [lo, hi] the same way.
inline Counts scan_values_plain(const double* v, long m, double lo, double hi, double* out) {
  Counts c;
  for (long q = 0; q < m; ++q) sort_one(v[q], lo, hi, out, c);
  return c;
}

#ifdef KORVEL_AVX2_SCANS

// Lane permutations that pack the selected 64-bit lanes of a 4-lane vector to
// its front, one per 4-bit mask.
struct PackTable {
  alignas(32) int idx[16][8];
  constexpr PackTable() : idx() {
    for (int mask = 0; mask < 16; ++mask) {
      int out = 0;
      for (int lane = 0; lane < 4; ++lane)
        if (mask & (1 << lane)) {
          idx[mask][2 * out] = 2 * lane;
          idx[mask][2 * out + 1] = 2 * lane + 1;
          ++out;
        }
      for (; out < 4; ++out) idx[mask][2 * out] = idx[mask][2 * out + 1] = 0;
    }
  }
};
constexpr PackTable kPack;

__attribute__((target("avx2,popcnt"))) inline void pack_store(double* out, __m256d v, int mask) {
  const __m256i perm = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.idx[mask]));
  _mm256_storeu_pd(out, _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), perm)));
}

__attribute__((target("avx2,popcnt"))) Counts scan_pairs_avx2(const double* y, const double* xs, long i, long from,
                                                               long to, bool left, double lo_m, double hi_m,
                                                               double* d_out, double* e_out, Counts c) {
  const __m256d vy = _mm256_set1_pd(y[i]), vx = _mm256_set1_pd(xs[i]);
  const __m256d vlo = _mm256_set1_pd(lo_m), vhi = _mm256_set1_pd(hi_m);
  long j = from;
  for (; j + 4 <= to; j += 4) {
    const __m256d yj = _mm256_loadu_pd(y + j), xj = _mm256_loadu_pd(xs + j);
    const __m256d d = left ? _mm256_sub_pd(vy, yj) : _mm256_sub_pd(yj, vy);
    const __m256d e = left ? _mm256_sub_pd(vx, xj) : _mm256_sub_pd(xj, vx);
    const int lt = _mm256_movemask_pd(_mm256_cmp_pd(d, _mm256_mul_pd(vlo, e), _CMP_LT_OQ));
    const int gt = _mm256_movemask_pd(_mm256_cmp_pd(d, _mm256_mul_pd(vhi, e), _CMP_GT_OQ));
    const int keep = ~(lt | gt) & 0xF;
    pack_store(d_out + c.kept, d, keep);
    pack_store(e_out + c.kept, e, keep);
    c.kept += __builtin_popcount(static_cast<unsigned>(keep));
    c.below += __builtin_popcount(static_cast<unsigned>(lt));
  }
  return scan_pairs_plain(y, xs, i, j, to, left, lo_m, hi_m, d_out, e_out, c);
}

__attribute__((target("avx2,popcnt"))) inline Counts sort_against(__m256d x, __m256d vlo, __m256d vhi, double* out,
                                                                  Counts c) {
  const int below = _mm256_movemask_pd(_mm256_cmp_pd(x, vlo, _CMP_LT_OQ));
  const int above = _mm256_movemask_pd(_mm256_cmp_pd(x, vhi, _CMP_GT_OQ));
  const int keep = ~(below | above) & 0xF;
  pack_store(out + c.kept, x, keep);
  c.kept += __builtin_popcount(static_cast<unsigned>(keep));
  c.below += __builtin_popcount(static_cast<unsigned>(below));
  return c;
}

__attribute__((target("avx2,popcnt"))) Counts scan_quotients_avx2(const double* d, const double* e, long m, double lo,
                                                                   double hi, double* out, double* all) {
  const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
  Counts c;
  long q = 0;
  for (; q + 4 <= m; q += 4) {
    const __m256d x = _mm256_div_pd(_mm256_loadu_pd(d + q), _mm256_loadu_pd(e + q));
    _mm256_storeu_pd(all + q, x);
    c = sort_against(x, vlo, vhi, out, c);
  }
  const Counts t = scan_quotients_plain(d + q, e + q, m - q, lo, hi, out + c.kept, all + q);
  return {c.below + t.below, c.kept + t.kept};
}

__attribute__((target("avx2,popcnt"))) Pair two_ranks_avx2(double* v, long m, long r1, long r2) {
  const long padded = (m + 3) & ~3L;
  for (long b = m; b < padded; ++b) v[b] = HUGE_VAL;  // lanes past the end, never looked at
  Pair p{r1 < 0 ? -HUGE_VAL : HUGE_VAL, r2 < 0 ? -HUGE_VAL : HUGE_VAL};
  const __m256i rank1 = _mm256_set1_epi64x(r1), rank2 = _mm256_set1_epi64x(r2);
  // four values at a time against every value
  for (long a = 0; a < padded; a += 4) {
    const __m256d x = _mm256_loadu_pd(v + a);
    __m256i lt = _mm256_setzero_si256(), le = _mm256_setzero_si256();
    for (long b = 0; b < m; ++b) {
      const __m256d vb = _mm256_broadcast_sd(v + b);
      lt = _mm256_sub_epi64(lt, _mm256_castpd_si256(_mm256_cmp_pd(vb, x, _CMP_LT_OQ)));
      le = _mm256_sub_epi64(le, _mm256_castpd_si256(_mm256_cmp_pd(vb, x, _CMP_LE_OQ)));
    }
    // v[a + q] holds the ranks from the count of smaller values up to the
    // count of values at or below it, less one: every rank a tie shares (the
    // +inf lanes past the end hold none). Tested as vectors: a branch per
    // value would mispredict about as often as it is taken.
    const int hit1 = _mm256_movemask_pd(_mm256_castsi256_pd(
        _mm256_andnot_si256(_mm256_cmpgt_epi64(lt, rank1), _mm256_cmpgt_epi64(le, rank1))));
    const int hit2 = _mm256_movemask_pd(_mm256_castsi256_pd(
        _mm256_andnot_si256(_mm256_cmpgt_epi64(lt, rank2), _mm256_cmpgt_epi64(le, rank2))));
    if (hit1) p.lo = v[a + __builtin_ctz(static_cast<unsigned>(hit1))];
    if (hit2) p.hi = v[a + __builtin_ctz(static_cast<unsigned>(hit2))];
  }
  return p;
}

__attribute__((target("avx2,popcnt"))) Counts scan_values_avx2(const double* v, long m, double lo, double hi,
                                                                double* out) {
  const __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
  Counts c;
  long q = 0;
  for (; q + 4 <= m; q += 4) c = sort_against(_mm256_loadu_pd(v + q), vlo, vhi, out, c);
  const Counts t = scan_values_plain(v + q, m - q, lo, hi, out + c.kept);
  return {c.below + t.below, c.kept + t.kept};
}

#endif

struct Scans {
  decltype(&scan_pairs_plain) pairs = scan_pairs_plain;
  decltype(&scan_quotients_plain) quotients = scan_quotients_plain;
  decltype(&scan_values_plain) values = scan_values_plain;
  decltype(&two_ranks_plain) ranks = two_ranks_plain;
};

const Scans& scans() {
  static const Scans s = [] {
    Scans r;
#ifdef KORVEL_AVX2_SCANS
    // KORVEL_SIMD=none keeps the portable scans (to test them on any machine)
    const char* cap = std::getenv("KORVEL_SIMD");
    const std::string limit = cap ? cap : "";
    __builtin_cpu_init();
    if (limit != "none" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) {
      r.pairs = scan_pairs_avx2;
      r.quotients = scan_quotients_avx2;
      r.values = scan_values_avx2;
      r.ranks = two_ranks_avx2;
    }
#endif
    return r;
  }();
  return s;
}

// ---- selection -----------------------------------------------------------------------

// Sample size and bracket half-width (in sample ranks) for m values: a
// wider sample brackets more tightly but ranking it costs s * s / 4 vector
// steps. The pairs' scan gets its own plan: what it keeps costs a division.
struct Plan {
  long s, w;
};
inline Plan plan_for(long m) {
  if (m > 1000) return {63, 6};
  if (m > 200) return {31, 4};
  return {15, 3};
}
inline Plan pair_plan(long m) {
  if (m > 2000) return {63, 6};
  if (m > 200) return {31, 5};
  return {15, 3};
}

// Evenly spread positions q = 0 .. s-1 among m, in fixed point: an integer
// division per position, or a conversion to double next to the samples'
// divisions (whose register it would wait for), costs more than it seems.
struct Spread {
  long step;  // m / s in 32.32 fixed point; m stays far below 2^31
  Spread(long m, long s) : step((m << 32) / s) {}
  long at(long q) const { return ((2 * q + 1) * step) >> 33; }
};

// Bracket [lo, hi] for the ranks k_lo..k_hi of m values from a sample of s
// of them; an end beyond the sample is unbounded.
inline void bracket(double* sample, long s, long w, long m, long k_lo, long k_hi, double* lo, double* hi) {
  const double scale = static_cast<double>(s + 1) / static_cast<double>(m + 1);
  const long r_lo = static_cast<long>(static_cast<double>(k_lo + 1) * scale) - 1 - w;
  const long r_hi = static_cast<long>(std::ceil(static_cast<double>(k_hi + 1) * scale)) - 1 + w;
  const Pair p = scans().ranks(sample, s, r_lo, r_hi);
  *lo = p.lo;
  *hi = p.hi;
}

// A bracket for the ranks k_lo..k_hi of m values spread over [lo, hi] (both
// finite), as if evenly: within a narrow bracket they nearly are. `slack`
// widens it where they are spread less evenly.
inline void interpolated(double lo, double hi, long m, long k_lo, long k_hi, double* b_lo, double* b_hi,
                         double slack = 1.0) {
  const double per = 1.0 / static_cast<double>(m);  // one division on the scan's critical path, not two
  const double mid = (static_cast<double>(k_lo + k_hi) / 2.0 + 0.5) * per;
  const double half = slack * (1.5 * std::sqrt(static_cast<double>(m)) + 1.0) * per;
  *b_lo = mid - half <= 0.0 ? -HUGE_VAL : lo + (mid - half) * (hi - lo);
  *b_hi = mid + half >= 1.0 ? HUGE_VAL : lo + (mid + half) * (hi - lo);
}

// The k_lo-th and k_hi-th (k_hi is k_lo or k_lo + 1) smallest of v[0..m),
// all of which lie in [lo, hi] (or nearly: the bounds only guide the
// brackets). v and tmp (m + kSlack values each) are scratch. Within known
// finite bounds the next bracket is interpolated, which needs no sample;
// `first`, when given, is the first bracket to try.
Pair select_pair(double* v, long m, long k_lo, long k_hi, double lo, double hi, double* tmp,
                 const Pair* first = nullptr) {
  const Scans& scan = scans();
  double sample[128];
  bool interpolate = true;
  while (m > kSmall) {
    double b_lo, b_hi;
    if (first) {  // a bracket the caller already knows to miss, for its side
      b_lo = first->lo;
      b_hi = first->hi;
      first = nullptr;
    } else if (interpolate && std::isfinite(lo) && std::isfinite(hi)) {
      interpolated(lo, hi, m, k_lo, k_hi, &b_lo, &b_hi);
    } else {
      const Plan p = plan_for(m);
      const Spread spread(m, p.s);
      for (long q = 0; q < p.s; ++q) sample[q] = v[spread.at(q)];
      bracket(sample, p.s, p.w, m, k_lo, k_hi, &b_lo, &b_hi);
    }
    const Counts c = scan.values(v, m, b_lo, b_hi, tmp);
    const long in_lo = c.below, in_hi = c.below + c.kept;  // ranks of the kept values
    if (k_lo < in_lo || k_hi >= in_hi) {
      // a miss: keep the side (with the kept values where one rank is there)
      if (k_lo < in_lo && k_hi >= in_hi) {
        // the two ranks straddle an empty bracket: the largest below it and
        // the smallest above it
        double below_max = -HUGE_VAL, above_min = HUGE_VAL;
        for (long j = 0; j < m; ++j) {
          if (v[j] < b_lo) below_max = std::max(below_max, v[j]);
          if (v[j] > b_hi) above_min = std::min(above_min, v[j]);
        }
        return {below_max, above_min};
      }
      const double s_lo = k_lo < in_lo ? -HUGE_VAL : (k_lo < in_hi ? b_lo : b_hi);
      const double s_hi = k_hi >= in_hi ? HUGE_VAL : (k_hi >= in_lo ? b_hi : b_lo);
      const Counts side = scan.values(v, m, s_lo, s_hi, tmp);
      std::swap(v, tmp);
      k_lo -= side.below;
      k_hi -= side.below;
      if (side.kept == m) break;  // no progress: mostly equal values
      m = side.kept;
      lo = std::max(lo, s_lo);
      hi = std::min(hi, s_hi);
      interpolate = false;
      continue;
    }
    if (c.kept == m) break;  // no progress: mostly equal values
    std::swap(v, tmp);
    m = c.kept;
    k_lo -= c.below;
    k_hi -= c.below;
    lo = b_lo;
    hi = b_hi;
    interpolate = true;
  }
  if (m > 2 * kSmall) {  // many equal values: the library's selection copes best
    std::nth_element(v, v + k_hi, v + m);
    const double upper = v[k_hi];
    if (k_lo == k_hi) return {upper, upper};
    return {*std::max_element(v, v + k_hi), upper};
  }
  return scan.ranks(v, m, k_lo, k_hi);
}

struct Work {
  std::vector<double> xs;    // 0 .. n-1 as doubles
  std::vector<double> a, b, c;  // values and scratch
  std::vector<double> d, e;  // kept pairs
};

// numpy's median from the two middle order statistics
inline double middle(const Pair& p, long k_lo, long k_hi) { return k_lo == k_hi ? p.hi : (p.lo + p.hi) / 2.0; }

// numpy's median of point i's slopes.
double point_median(const double* y, long n, long i, Work& w) {
  const long m = n - 1, k_lo = (m - 1) / 2, k_hi = m / 2;
  if (m <= 0) return std::nan("");
  const double* xs = w.xs.data();
  const double yi = y[i], xi = xs[i];
  double* a = w.a.data();
  if (m <= 96) {  // too few for the bracket to pay: every slope
    for (long j = 0; j < i; ++j) a[j] = (y[j] - yi) / (xs[j] - xi);
    for (long j = i + 1; j < n; ++j) a[j - 1] = (y[j] - yi) / (xs[j] - xi);
    return middle(select_pair(a, m, k_lo, k_hi, -HUGE_VAL, HUGE_VAL, w.b.data()), k_lo, k_hi);
  }

  double sample[128];
  const Plan p = pair_plan(m);
  const Spread spread(m, p.s);
  for (long q = 0; q < p.s; ++q) {
    const long slot = spread.at(q);
    const long j = slot < i ? slot : slot + 1;
    sample[q] = (y[j] - yi) / (xs[j] - xi);
  }
  double lo, hi;
  bracket(sample, p.s, p.w, m, k_lo, k_hi, &lo, &hi);

  // The slopes as (y_far - y_near) / distance with a positive distance: the
  // same quotient as from point i, since negating both operands is exact.
  const Scans& scan = scans();
  for (;;) {
    const double lo_m = below_margin(lo), hi_m = above_margin(hi);
    Counts c = scan.pairs(y, xs, i, 0, i, true, lo_m, hi_m, w.d.data(), w.e.data(), Counts{});
    c = scan.pairs(y, xs, i, i + 1, n, false, lo_m, hi_m, w.d.data(), w.e.data(), c);
    // Every pair not counted is kept, so the middle ranks are among the kept
    // ones unless the bracket missed them.
    const long t_lo = k_lo - c.below, t_hi = k_hi - c.below;
    if (t_lo < 0) {
      hi = lo;
      lo = -HUGE_VAL;
      continue;
    }
    if (t_hi >= c.kept) {
      lo = hi;
      hi = HUGE_VAL;
      continue;
    }
    // Exact quotients for the kept pairs, those inside a bracket narrowed by
    // interpolation kept apart; all of them stay at hand should it miss.
    Pair narrow{-HUGE_VAL, HUGE_VAL};
    // (the pairs' bracket is wide: its values spread unevenly once there are many)
    if (std::isfinite(lo) && std::isfinite(hi))
      interpolated(lo, hi, c.kept, t_lo, t_hi, &narrow.lo, &narrow.hi, c.kept > 200 ? 1.7 : 1.0);
    const Counts q = scan.quotients(w.d.data(), w.e.data(), c.kept, narrow.lo, narrow.hi, a, w.c.data());
    const long below = c.below + q.below, inside = q.kept;
    if (below <= k_lo && below + inside > k_hi)
      return middle(select_pair(a, inside, k_lo - below, k_hi - below, narrow.lo, narrow.hi, w.b.data()), k_lo, k_hi);
    return middle(select_pair(w.c.data(), c.kept, t_lo, t_hi, lo, hi, w.b.data(), &narrow), k_lo, k_hi);
  }
}

// Values whose differences, slopes and margin products stay finite.
bool moderate(const double* y, long n) {
  if (n > 10000000) return false;
  for (long t = 0; t < n; ++t)
    if (!(std::fabs(y[t]) <= 1e300)) return false;
  return true;
}

}  // namespace

void repeated_medians_line(const double* y, long n, double* out) {
  if (!moderate(y, n)) {
    // infinite or NaN slopes have no place in the bracket scans' bookkeeping
    std::vector<double> x(static_cast<size_t>(n > 0 ? n : 0));
    for (long t = 0; t < n; ++t) x[t] = static_cast<double>(t);
    const std::vector<double> line = siegel_repeated_medians(x.data(), n, y);
    std::copy(line.begin(), line.end(), out);
    return;
  }
  const size_t m = static_cast<size_t>(n > 1 ? n - 1 : 0);
  Work w;
  for (auto* v : {&w.a, &w.b, &w.c, &w.d, &w.e}) v->resize(m + kSlack);
  w.xs.resize(static_cast<size_t>(n));
  for (long t = 0; t < n; ++t) w.xs[t] = static_cast<double>(t);
  std::vector<double> slopes(static_cast<size_t>(n)), ints(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    slopes[i] = point_median(y, n, i, w);
    ints[i] = y[i] - slopes[i] * static_cast<double>(i);
  }
  const double ms = median_inplace(slopes.data(), n);
  const double mi = median_inplace(ints.data(), n);
  for (long t = 0; t < n; ++t) out[t] = static_cast<double>(t) * ms + mi;
}

}  // namespace korvel::model
