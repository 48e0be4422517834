#include "retargeting/damped_step.h"

#include <Eigen/QR>
#include <algorithm>
#include <cmath>
#include <utility>

namespace velmo {

namespace {

// Position i of `order`, or i itself for the columns' own order.
Eigen::Index column_at(const std::vector<Eigen::Index>& order, Eigen::Index i) {
  return order.empty() ? i : order[static_cast<std::size_t>(i)];
}

// Per row of the lower triangle held in `L`: its first non-zero entry.
void find_envelope(const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>& L,
                   std::vector<Eigen::Index>& envelope) {
  const Eigen::Index n = L.rows();
  envelope.resize(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) {
    Eigen::Index first = 0;
    while (first < i && L(i, first) == 0.0) ++first;
    envelope[static_cast<std::size_t>(i)] = first;
  }
}

// Lower triangle of H in elimination order: L(i, j) = H(order[i], order[j]).
// Each row's envelope starts at its first non-zero entry; the factor is zero
// before it, since every term that could fill it in is zero.
void load_envelope(const Eigen::MatrixXd& H, const std::vector<Eigen::Index>& order,
                   StepScratch& s) {
  const Eigen::Index n = H.rows();
  s.cholesky.resize(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Index ci = column_at(order, i);
    for (Eigen::Index j = 0; j <= i; ++j) {
      const Eigen::Index cj = column_at(order, j);
      s.cholesky(i, j) = ci >= cj ? H(ci, cj) : H(cj, ci);
    }
  }
  find_envelope(s.cholesky, s.envelope);
}

// L L^T of the loaded lower triangle, row by row; false when a pivot is not
// positive.
bool factor_envelope(StepScratch& s) {
  auto& L = s.cholesky;
  const Eigen::Index n = L.rows();
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Index fi = s.envelope[static_cast<std::size_t>(i)];
    double* __restrict li = &L(i, 0);
    for (Eigen::Index j = fi; j <= i; ++j) {
      const double* __restrict lj = &L(j, 0);
      double v = li[j];
      for (Eigen::Index k = std::max(fi, s.envelope[static_cast<std::size_t>(j)]); k < j; ++k)
        v -= li[k] * lj[k];
      if (j < i) {
        li[j] = v / lj[j];
      } else {
        if (!(v > 0.0)) return false;
        li[i] = std::sqrt(v);
      }
    }
  }
  return true;
}

// step = -P^T L^-T L^-1 P g.
void solve_envelope(const Eigen::VectorXd& g, const std::vector<Eigen::Index>& order,
                    StepScratch& s, Eigen::VectorXd& step) {
  const auto& L = s.cholesky;
  const Eigen::Index n = L.rows();
  Eigen::VectorXd& y = s.solution;
  y.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    double v = g[column_at(order, i)];
    for (Eigen::Index k = s.envelope[static_cast<std::size_t>(i)]; k < i; ++k) v -= L(i, k) * y[k];
    y[i] = v / L(i, i);
  }
  for (Eigen::Index i = n - 1; i >= 0; --i) {
    y[i] /= L(i, i);
    const double yi = y[i];
    for (Eigen::Index k = s.envelope[static_cast<std::size_t>(i)]; k < i; ++k) y[k] -= L(i, k) * yi;
  }
  step.resize(n);
  for (Eigen::Index i = 0; i < n; ++i) step[column_at(order, i)] = -y[i];
}

// The products of kRows rows over the same k columns (the objective makes
// groups of three rows over a fingertip's joints and of one row over one or
// two joints): every pair of its columns once, summed over the rows, into
// the lower triangle `h` (n x n, row-major, by elimination position), and
// J^T r into `g`. `at` holds the elimination position of each column.
template <std::size_t kRows>
void add_products(const std::size_t* columns, const Eigen::Index* at, const double* values,
                  const double* r, std::size_t k, Eigen::Index n, double* h, Eigen::VectorXd& g) {
  for (std::size_t a = 0; a < k; ++a) {
    double va[kRows];
    double ga = 0.0;
    for (std::size_t row = 0; row < kRows; ++row) {
      va[row] = values[row * k + a];
      ga += va[row] * r[row];
    }
    g[static_cast<Eigen::Index>(columns[a])] += ga;
    const Eigen::Index pa = at[a];
    for (std::size_t b = a; b < k; ++b) {
      double hab = 0.0;
      for (std::size_t row = 0; row < kRows; ++row) hab += va[row] * values[row * k + b];
      const Eigen::Index pb = at[b];
      h[pa >= pb ? pa * n + pb : pb * n + pa] += hab;
    }
  }
}

}  // namespace

EliminationOrder make_elimination_order(std::vector<Eigen::Index> column) {
  EliminationOrder order;
  order.position.resize(column.size());
  for (std::size_t i = 0; i < column.size(); ++i)
    order.position[static_cast<std::size_t>(column[i])] = static_cast<Eigen::Index>(i);
  order.column = std::move(column);
  return order;
}

void normal_equations(const SparseJacobian& jacobian, const std::vector<double>& residual,
                      const EliminationOrder& order, NormalEquations& out) {
  const auto n = static_cast<Eigen::Index>(order.column.size());
  auto& H = out.gram;
  Eigen::VectorXd& g = out.gradient;
  H.resize(n, n);
  for (Eigen::Index i = 0; i < n; ++i) std::fill(&H(i, 0), &H(i, i) + 1, 0.0);  // lower triangle
  g.setZero(n);
  double* h = H.data();
  std::vector<Eigen::Index>& at = out.positions;
  for (const SparseJacobian::Group& group : jacobian.groups) {
    const std::size_t* columns = jacobian.column_indices.data() + group.column_offset;
    const double* values = jacobian.values.data() + group.value_offset;
    const double* r = residual.data() + group.first_row;
    if (group.diagonal) {
      for (std::size_t i = 0; i < group.rows; ++i) {
        const Eigen::Index p = order.position[columns[i]];
        h[p * n + p] += values[i] * values[i];
        g[static_cast<Eigen::Index>(columns[i])] += values[i] * r[i];
      }
      continue;
    }
    const std::size_t k = group.columns;
    at.resize(k);
    for (std::size_t c = 0; c < k; ++c) at[c] = order.position[columns[c]];
    if (group.rows == 3) {
      add_products<3>(columns, at.data(), values, r, k, n, h, g);
      continue;
    }
    for (std::size_t row = 0; row < group.rows; ++row)
      add_products<1>(columns, at.data(), values + row * k, r + row, k, n, h, g);
  }
  find_envelope(H, out.envelope);
}

void damped_step(const NormalEquations& normal, double damping, const EliminationOrder& order,
                 StepScratch& scratch, Eigen::VectorXd& step, StepFactorization factorization) {
  const Eigen::Index n = normal.gram.rows();
  // An entry that is not finite inside a row's envelope makes that row's
  // pivot fail, except an infinite diagonal, which would pass: a matrix that
  // is not finite keeps the LU's way of turning it into a step.
  bool finite_diagonal = true;
  for (Eigen::Index i = 0; i < n; ++i) finite_diagonal &= std::isfinite(normal.gram(i, i));
  if (factorization == StepFactorization::kCholesky && finite_diagonal) {
    // Only the envelope of each row is read.
    scratch.cholesky.resize(n, n);
    scratch.envelope = normal.envelope;
    for (Eigen::Index i = 0; i < n; ++i) {
      const Eigen::Index first = normal.envelope[static_cast<std::size_t>(i)];
      std::copy(&normal.gram(i, first), &normal.gram(i, i) + 1, &scratch.cholesky(i, first));
      scratch.cholesky(i, i) += damping;
    }
    if (factor_envelope(scratch)) {
      solve_envelope(normal.gradient, order.column, scratch, step);
      if (step.allFinite()) return;
    }
  }
  Eigen::MatrixXd& H = scratch.matrix;
  H.resize(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j <= i; ++j) {
      const Eigen::Index ci = order.column[static_cast<std::size_t>(i)];
      const Eigen::Index cj = order.column[static_cast<std::size_t>(j)];
      H(ci, cj) = H(cj, ci) = normal.gram(i, j);
    }
  H.diagonal().array() += damping;
  lu_step(H, normal.gradient, scratch, step);
}

double max_abs(const Eigen::VectorXd& v) {
  double out = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    const double a = std::abs(v[i]);
    if (std::isnan(a)) return a;
    if (a > out) out = a;
  }
  return out;
}

void normal_equations(const MatrixRecord& jacobian, const std::vector<double>& residual,
                      Eigen::MatrixXd& H, Eigen::VectorXd& g, const ResidualBlockEnds* blocks) {
  const Eigen::Index n = static_cast<Eigen::Index>(jacobian.cols);
  const std::size_t un = jacobian.cols;
  H.setZero(n, n);
  g.setZero(n);
  // The two regularisation blocks are diagonal: n rows, row k holding its
  // only entry in column k.
  std::size_t diagonal[2][2] = {{0, 0}, {0, 0}};
  if (blocks) {
    const std::size_t ranges[2][2] = {{(*blocks)[3], (*blocks)[4]}, {(*blocks)[6], (*blocks)[7]}};
    for (int b = 0; b < 2; ++b)
      if (ranges[b][1] - ranges[b][0] == un) {
        diagonal[b][0] = ranges[b][0];
        diagonal[b][1] = ranges[b][1];
      }
  }
  const double* data = jacobian.data.data();
  for (std::size_t i = 0; i < jacobian.rows; ++i) {
    const double* row = data + i * un;
    const double r = residual[i];
    bool done = false;
    for (const auto& d : diagonal)
      if (i >= d[0] && i < d[1]) {
        const Eigen::Index k = static_cast<Eigen::Index>(i - d[0]);
        H(k, k) += row[k] * row[k];
        g[k] += row[k] * r;
        done = true;
      }
    if (done) continue;
    // Any other row is non-zero only at the joints of one or two fingers or
    // at one or two joints: accumulate over its range from the first to the
    // last non-zero entry, contiguous so that the inner loop vectorises; the
    // order of the sums is unchanged.
    std::size_t first = 0;
    std::size_t last = un;
    while (first < un && row[first] == 0.0) ++first;
    while (last > first && row[last - 1] == 0.0) --last;
    for (std::size_t a = first; a < last; ++a) {
      const double va = row[a];
      if (va == 0.0) continue;
      g[static_cast<Eigen::Index>(a)] += va * r;
      double* __restrict column = &H(0, static_cast<Eigen::Index>(a));  // lower triangle
      const double* __restrict entries = row;
      for (std::size_t b = a; b < last; ++b) column[b] += va * entries[b];
    }
  }
  for (Eigen::Index c = 0; c < n; ++c)
    for (Eigen::Index r = c + 1; r < n; ++r) H(c, r) = H(r, c);
}

void damped_step(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, StepScratch& scratch,
                 Eigen::VectorXd& step, const std::vector<Eigen::Index>& order,
                 StepFactorization factorization) {
  // A matrix that is not finite keeps the LU's way of turning it into a step.
  if (factorization == StepFactorization::kCholesky && H.allFinite()) {
    load_envelope(H, order, scratch);
    if (factor_envelope(scratch)) {
      solve_envelope(g, order, scratch, step);
      if (step.allFinite()) return;
    }
  }
  lu_step(H, g, scratch, step);
}

void lu_step(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, StepScratch& scratch,
             Eigen::VectorXd& step) {
  // Unblocked LU with partial pivoting: at these sizes (one row per active
  // joint) it beats the blocked factorisation by its overheads.
  const Eigen::Index n = H.rows();
  Eigen::MatrixXd& A = scratch.factors;
  A = H;
  scratch.pivots.resize(static_cast<std::size_t>(n));
  for (Eigen::Index k = 0; k < n; ++k) {
    Eigen::Index p = k;
    double largest = std::abs(A(k, k));
    for (Eigen::Index i = k + 1; i < n; ++i)
      if (std::abs(A(i, k)) > largest) {
        largest = std::abs(A(i, k));
        p = i;
      }
    scratch.pivots[static_cast<std::size_t>(k)] = p;
    if (p != k) A.row(k).swap(A.row(p));
    double* const ck = &A(0, k);
    const double pivot = ck[k];
    if (pivot != 0.0)
      for (Eigen::Index i = k + 1; i < n; ++i) ck[i] /= pivot;
    // Two columns at a time, so that each multiplier is loaded once for both.
    Eigen::Index j = k + 1;
    for (; j + 1 < n; j += 2) {
      double* __restrict c0 = &A(0, j);
      double* __restrict c1 = &A(0, j + 1);
      const double* __restrict l = ck;
      const double u0 = c0[k];
      const double u1 = c1[k];
      if (u0 == 0.0 && u1 == 0.0) continue;
      for (Eigen::Index i = k + 1; i < n; ++i) {
        const double li = l[i];
        c0[i] -= li * u0;
        c1[i] -= li * u1;
      }
    }
    if (j < n) {
      double* __restrict cj = &A(0, j);
      const double* __restrict l = ck;
      const double u = cj[k];
      if (u != 0.0)
        for (Eigen::Index i = k + 1; i < n; ++i) cj[i] -= l[i] * u;
    }
  }
  step = g;
  for (Eigen::Index k = 0; k < n; ++k) {
    const Eigen::Index p = scratch.pivots[static_cast<std::size_t>(k)];
    if (p != k) std::swap(step[k], step[p]);
  }
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = j + 1; i < n; ++i) step[i] -= A(i, j) * step[j];
  for (Eigen::Index j = n - 1; j >= 0; --j) {
    step[j] /= A(j, j);
    for (Eigen::Index i = 0; i < j; ++i) step[i] -= A(i, j) * step[j];
  }
  if (!step.allFinite()) step = Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(H).solve(g);
  step = -step;
}

}  // namespace velmo
