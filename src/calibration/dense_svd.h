// The dynamic-size singular value decomposition of the calibration fits.
// JacobiSVD<MatrixXd> is costly to instantiate, so it is compiled once, in
// dense_svd.cpp, and every other user includes this header instead of
// <Eigen/SVD>.
#pragma once

#include <Eigen/SVD>

extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
