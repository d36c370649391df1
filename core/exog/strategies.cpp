/*
 * Computes an additive effect per forecast step from indicator shares under one of twelve modes.
 * indicator_effects rejects modes outside 1..12 and non-positive horizons. It then hands modes 1
 * to 5 to direct_modes and 6 to 12 to history_modes, both appending to one vector in step order.
 * Effects reads the forecast with numpy's bounds error and scales it by a share. StepSum
 * accumulates a step's effect and records whether any indicator acted, while HistoryLookup maps
 * history stamps to rows for scan_years.
 */
#include "exog/strategies.hpp"

#include <memory>
#include <string>
#include <unordered_map>

#include "error.hpp"

namespace korvel::exog {

namespace {

class Effects {
 public:
  // Holds a reference to the input, so it must not outlive it.
  explicit Effects(const IndicatorInput& in) : in_(in) {}

  double forecast(Index i) const {
    if (i >= in_.forecast_size)
      throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                       std::to_string(in_.forecast_size));
    return in_.forecast[i];
  }
  // forecast[i] * (share / 100)
  double step_effect(Index i, Index c) const { return forecast(i) * (in_.shares[c] / 100.0); }
  // forecast[i] * (share * weight / 100)
  double weighted(Index i, Index c, double weight) const { return forecast(i) * (in_.shares[c] * weight / 100.0); }

 private:
  const IndicatorInput& in_;
};

// Running sum of one step: the integer 0 until an indicator acts.
struct StepSum {
  double value = 0.0;
  bool acted = false;
  // acted turns true even when v is 0, so a step whose effects cancel is still a float, not the
  // integer 0.
  void add(double v) { value += v; acted = true; }
  void sub(double v) { value -= v; acted = true; }
  StepEffect entry(Index i) const { return StepEffect{i, !acted, value}; }
};

class HistoryLookup {
 public:
  HistoryLookup(const Stamp* stamps, Index n) {
    pos_.reserve(static_cast<size_t>(n));
    for (Index r = 0; r < n; ++r) pos_.emplace(stamps[r], r);
  }
  Index find(const Stamp& s) const {
    auto it = pos_.find(s);
    return it == pos_.end() ? -1 : it->second;
  }

 private:
  std::unordered_map<Stamp, Index, StampHash> pos_;
};

// The history rows holding the step's date 1, 2, ... years back, passing
// over dates after the last history stamp and ending at the first date the
// history does not hold.
void scan_years(const Stamp& step, const Stamp& max_train_date, const HistoryLookup& lookup, std::vector<Index>& rows) {
  rows.clear();
  std::int64_t years = 1;
  for (;;) {
    const Stamp d = minus_years(step, years);
    // Example: with step 2030-06-01 and last history stamp 2025-12-31, one year back is still
    // after it, so years jumps to 2030 - 2025 = 5 and 2025-06-01 is looked up; when the jump is no
    // larger than the current count, the count grows by one.
    if (d > max_train_date) {
      // every year before the last history year still lies after it
      const std::int64_t skip = year_of(step) - year_of(max_train_date);
      years = skip > years ? skip : years + 1;
      continue;
    }
    const Index r = lookup.find(d);
    // Rows come out nearest year first; the scan stops at the first missing date even if older
    // years exist.
    if (r < 0) return;
    rows.push_back(r);
    ++years;
  }
}

inline double min1(double r) { return r > 1.0 ? 1.0 : r; }

void direct_modes(const IndicatorInput& in, const Effects& fx, std::vector<StepEffect>& out) {
  const Index k = in.future.cols;
  std::unique_ptr<HistoryLookup> lookup;
  if (in.mode == 1) lookup = std::make_unique<HistoryLookup>(in.history_stamps, in.history.rows);
  for (Index i = 0; i < in.horizon; ++i) {
    if (i >= in.future.rows) continue;  // no future row: the step gets no entry
    switch (in.mode) {
      case 1: {
        // Mode 1 compares each column with the row of the same date one year earlier; a step
        // without that row gets no entry.
        const Index h = lookup->find(minus_years(in.future_stamps[i], 1));
        if (h < 0) continue;
        StepSum sum;
        const Index pairs = k < in.history.cols ? k : in.history.cols;
        for (Index c = 0; c < pairs; ++c) {
          const double now = in.future.at(i, c);
          if (in.history.at(h, c) == now) continue;
          if (now == 1.0) sum.add(fx.step_effect(i, c));
          else sum.sub(fx.step_effect(i, c));
        }
        out.push_back(sum.entry(i));
        break;
      }
      case 2:
      case 3: {
        StepSum sum;
        for (Index c = 0; c < k; ++c) {
          if (in.future.at(i, c) == 1.0) sum.add(fx.step_effect(i, c));
          else if (in.mode == 3) sum.sub(fx.step_effect(i, c));
        }
        out.push_back(sum.entry(i));
        break;
      }
      case 4: {
        double percentage = 0.0;
        Index counter = 0;
        for (Index c = 0; c < k; ++c)
          if (in.future.at(i, c) == 1.0) {
            percentage += in.shares[c];
            ++counter;
          }
        // Averages the active shares, but divides by 2 when at most two are active: shares 10 and
        // 30 give 20, 10 alone gives 5, and 10, 20 and 30 give 20.
        percentage = counter > 2 ? percentage / static_cast<double>(counter) : percentage / 2.0;
        if (i >= in.forecast_size) continue;  // the product is part of the guarded store
        out.push_back(StepEffect{i, false, in.forecast[i] * (percentage / 100.0)});
        break;
      }
      case 5: {
        double one = 0.0, zero = 0.0;
        Index n_one = 0, n_zero = 0;
        for (Index c = 0; c < k; ++c) {
          if (in.future.at(i, c) == 1.0) {
            one += in.shares[c];
            ++n_one;
          } else {
            zero += in.shares[c];
            ++n_zero;
          }
        }
        one = n_one > 2 ? one / static_cast<double>(n_one) : one / 2.0;
        // the summed share, not the count, decides the divisor here
        zero = zero > 2.0 ? zero / static_cast<double>(n_zero) : zero / 2.0;
        // Both the add and the subtract always run, so Mode 5 entries are never integer zero.
        StepSum sum;
        sum.add(fx.forecast(i) * (one / 100.0));
        sum.sub(fx.forecast(i) * (zero / 100.0));
        out.push_back(sum.entry(i));
        break;
      }
      default:
        return;
    }
  }
}

void history_modes(const IndicatorInput& in, const Effects& fx, std::vector<StepEffect>& out) {
  const Index k = in.future.cols;
  const HistoryLookup lookup(in.history_stamps, in.history.rows);
  std::vector<Index> rows;
  for (Index i = 0; i < in.horizon; ++i) {
    // a step without a future row fails its scan, its row fetches and its store
    if (i >= in.future.rows) continue;
    // the dates visited depend on the step alone, not on the indicator
    scan_years(in.future_stamps[i], in.max_train_date, lookup, rows);
    StepSum sum;
    for (Index c = 0; c < k; ++c) {
      Index ones = 0, zeros = 0;
      for (Index r : rows) {
        if (in.history.at(r, c) == 1.0) ++ones;
        else ++zeros;
      }
      const double value = in.future.at(i, c);
      const bool is_one = value == 1.0;
      if (in.mode == 6 || in.mode == 7) {
        // Modes 6 and 7 act only where history has a clear majority and the future value departs
        // from it; with no history rows the counts tie and the column is skipped.
        if (ones == zeros) continue;
        const double majority = ones > zeros ? 1.0 : 0.0;
        if (majority == value) continue;
        if (in.mode == 6) {
          if (is_one) sum.add(fx.step_effect(i, c));
          else sum.sub(fx.step_effect(i, c));
          continue;
        }
      }
      switch (in.mode) {
        case 7:
        case 8: {
          // Mode 7 arrives here after passing the majority test. A zero count counts as 1, and the
          // ratio of the value's own count to the other is capped at 1. For example, is_one with 1
          // one and 3 zeros weighs 1/3, and Mode 8 with no rows weighs 1.
          const double o = ones == 0 ? 1.0 : static_cast<double>(ones);
          const double z = zeros == 0 ? 1.0 : static_cast<double>(zeros);
          if (is_one) sum.add(fx.weighted(i, c, min1(o / z)));
          else sum.sub(fx.weighted(i, c, min1(z / o)));
          break;
        }
        case 9:
        case 10:
        case 11:
        case 12: {
          const double floor = (in.mode == 9 || in.mode == 11) ? 0.01 : 0.0;
          const double total = static_cast<double>(ones + zeros);
          // modes 9 and 10 weigh by the opposite count, 11 and 12 by the same one
          const bool opposite = in.mode <= 10;
          const Index upper = is_one == opposite ? zeros : ones;
          // Example: is_one with 3 ones and 1 zero weighs 1/4 in Mode 9 and 3/4 in Mode 11. With
          // no history rows upper is 0, so the floor applies and 0/0 is never taken.
          const double weight = upper == 0 ? floor : static_cast<double>(upper) / total;
          if (is_one) sum.add(fx.weighted(i, c, weight));
          else sum.sub(fx.weighted(i, c, weight));
          break;
        }
        default:
          break;
      }
    }
    // Every step with a future row gets an entry here, even without history rows.
    out.push_back(sum.entry(i));
  }
}

}  // namespace

std::vector<StepEffect> indicator_effects(const IndicatorInput& in) {
  std::vector<StepEffect> out;
  if (in.mode < 1 || in.mode > 12 || in.horizon <= 0) return out;
  out.reserve(static_cast<size_t>(in.horizon));
  const Effects fx(in);
  if (in.mode <= 5) direct_modes(in, fx, out);
  else history_modes(in, fx, out);
  return out;
}

}  // namespace korvel::exog
