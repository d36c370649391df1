#pragma once
// The robust trend of the boosting fit: siegel_repeated_medians(x=arange(n), y).

namespace korvel::model {

// The repeated-medians line at 0 .. n-1 (n >= 2): each point's median slope to
// all others, then the median slope times t plus the median of the points'
// intercepts. The medians are exact order statistics, as numpy's.
void repeated_medians_line(const double* y, long n, double* out);

}  // namespace korvel::model
