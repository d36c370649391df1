#pragma once
// The changepoint trend of the boosting fit: the lasso of the residuals on the
// changepoint basis, by the same cyclic coordinate descent as lasso_nb but
// over the basis' Gram matrix, which the basis' lines give in closed form.
#include <memory>

#include "kernels/least_squares.hpp"

namespace korvel::model {

// Buffers a caller keeps across calls (a fit computes several trends).
class ChangepointWork {
 public:
  ChangepointWork();
  ~ChangepointWork();
  struct Buffers;
  // Frees the buffers when they hold more than `values` numbers.
  void trim(size_t values);

 private:
  friend bool changepoint_trend(const double*, long, long, bool, double, double, double*, ChangepointWork*);
  std::unique_ptr<Buffers> b_;
};

// The changepoint trend itself, dot(lbf, lasso_nb(lbf, r, alpha)) with
// lbf = get_basis(r, N, decay) (equal chunks), computed from the lines of
// the basis without forming it. False when the basis is not of that form
// (a piece of a single value); out is then untouched.
bool changepoint_trend(const double* r, long n, long N, bool has_decay, double decay, double alpha, double* out,
                       ChangepointWork* work = nullptr);

}  // namespace korvel::model
