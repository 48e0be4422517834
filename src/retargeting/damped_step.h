// The linear algebra of one damped Gauss-Newton step: the normal equations
// of the objective's Jacobian and the step -(J^T J + damping)^-1 J^T r.
// Shared by the IK solve and its pre-solve.
#pragma once

#include <Eigen/Core>
#include <vector>

#include "common/vec_math.h"
#include "retargeting/objective.h"

namespace velmo {

// How a damped step is solved.
enum class StepFactorization {
  // Cholesky factorisation of the symmetric positive definite matrix in the
  // solver's elimination order, each row over its envelope (from its first
  // non-zero entry on); the LU factorisation where a pivot is not positive.
  kCholesky,
  // LU with partial pivoting over the whole matrix: the reference that the
  // Cholesky factorisation is checked against.
  kLu,
};

// Scratch storage of `damped_step`, kept across steps.
struct StepScratch {
  // Cholesky factor L, row-major: row i belongs to elimination position i.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> cholesky;
  std::vector<Eigen::Index> envelope;  // per position: first column of its row of L not known 0
  Eigen::VectorXd solution;            // the step in elimination order
  Eigen::MatrixXd factors;             // LU factors of the normal matrix
  std::vector<Eigen::Index> pivots;    // LU: row swapped with row k at step k
  Eigen::MatrixXd matrix;              // the whole damped matrix, for the LU
};

// The order in which the damped steps eliminate the active joints.
struct EliminationOrder {
  std::vector<Eigen::Index> column;    // active index eliminated at each position
  std::vector<Eigen::Index> position;  // position of each active index
};

// `column` with its inverse.
EliminationOrder make_elimination_order(std::vector<Eigen::Index> column);

// J^T J and J^T r of one linearisation, in the form the damped steps factor.
struct NormalEquations {
  // Lower triangle of J^T J by elimination position: entry (i, j), j <= i,
  // belongs to the active indices column[i] and column[j].
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> gram;
  Eigen::VectorXd gradient;             // J^T r by active index
  std::vector<Eigen::Index> envelope;   // per position: first non-zero entry of its row of `gram`
  std::vector<Eigen::Index> positions;  // scratch: elimination positions of a row group's columns
};

// The normal equations of the objective's sparse Jacobian: each row adds
// only the products of its own columns.
void normal_equations(const SparseJacobian& jacobian, const std::vector<double>& residual,
                      const EliminationOrder& order, NormalEquations& out);

// step = -(J^T J + damping I)^-1 J^T r, as damped_step below does it for
// the whole matrix.
void damped_step(const NormalEquations& normal, double damping, const EliminationOrder& order,
                 StepScratch& scratch, Eigen::VectorXd& step,
                 StepFactorization factorization = StepFactorization::kCholesky);

// H = J^T J and g = J^T r for a row-major objective Jacobian. With the
// objective's block ends, its two regularisation blocks are taken as the
// diagonal blocks they are; every other row over its non-zero column range
// (the joints of one or two fingers, or one or two joints).
void normal_equations(const MatrixRecord& jacobian, const std::vector<double>& residual,
                      Eigen::MatrixXd& H, Eigen::VectorXd& g,
                      const ResidualBlockEnds* blocks = nullptr);

// step = -H^-1 g for the damped normal matrix H (only its lower triangle is
// read by the Cholesky factorisation). `order` lists the columns in
// elimination order (empty: their own order). kLu, a matrix that is not
// finite, or a pivot that is not positive take lu_step.
void damped_step(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, StepScratch& scratch,
                 Eigen::VectorXd& step, const std::vector<Eigen::Index>& order = {},
                 StepFactorization factorization = StepFactorization::kCholesky);

// step = -H^-1 g by LU decomposition with partial pivoting, solved again by
// a complete orthogonal decomposition of H when that step is not finite.
void lu_step(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, StepScratch& scratch,
             Eigen::VectorXd& step);

// Largest |v_i|; NaN when any entry is NaN (so that no convergence test
// passes on it); 0 for an empty vector.
double max_abs(const Eigen::VectorXd& v);

}  // namespace velmo
