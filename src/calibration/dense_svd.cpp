#include "calibration/dense_svd.h"

template class Eigen::JacobiSVD<Eigen::MatrixXd>;
