#pragma once
// The changepoint trend of the boosting fit: the lasso of the residuals on the
// changepoint basis, by the same cyclic coordinate descent as lasso_nb but
// over the basis' Gram matrix, which the basis' structure gives in closed form.
#include "kernels/least_squares.hpp"

namespace korvel::model {

using ColMatrix = Eigen::MatrixXd;

// X'X of a changepoint basis (each column a line through 0 up to its kink,
// then a line to the end; the last column all ones), from the kinks and the
// column values at them; computed directly when a column is not of that form.
ColMatrix changepoint_gram(const ColMatrix& X);

// lasso_nb(X, y, alpha, tol, maxiter) with X'X given: coordinate descent that
// keeps X'R current instead of R (the same iterates, to rounding), the cost of
// each sweep from the Gram identity unless the residual is too small for it.
Vector lasso_gram(const ColMatrix& X, const ColMatrix& gram, const VectorRef& y, double alpha, double tol,
                  long maxiter);

// The changepoint trend itself, dot(lbf, lasso_nb(lbf, r, alpha)) with
// lbf = get_basis(r, N, decay) (equal chunks), computed from the lines of
// the basis without forming it. False when the basis is not of that form
// (a piece of a single value); out is then untouched.
bool changepoint_trend(const double* r, long n, long N, bool has_decay, double decay, double alpha, double* out);

}  // namespace korvel::model
