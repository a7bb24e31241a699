#pragma once

#include <Eigen/Dense>

// The rows by cols matrix whose element (i, j) is t_i^j, t_i = (i + 1) * (s / rows):
// the abscissa runs from s / rows (row 0) to exactly s (the last row), and
// column 0 is all ones whatever s is. Powers are formed by repeated
// multiplication, column by column.
Eigen::MatrixXd make_vandermonde(int rows, int cols, double s);
