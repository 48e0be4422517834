#include "hand_model/passive_coupling.h"

#include <stdexcept>

namespace velmo {

std::pair<double, double> PassiveCoupling::evaluate(double x) const {
  const double u = input_scale * x;
  // Horner's scheme for the polynomial and its derivative together.
  double value = 0.0;
  double slope = 0.0;
  for (std::size_t i = polycoef.size(); i-- > 0;) {
    slope = slope * u + value;
    value = value * u + polycoef[i];
  }
  return {output_scale * value, input_scale * output_scale * slope};
}

double coupling_angle_unit_factor(const std::string& unit) {
  if (unit.empty() || unit == "rad" || unit == "radian" || unit == "radians") return 1.0;
  // Degrees per radian: a polynomial written in degrees takes u = x * factor.
  if (unit == "deg" || unit == "degree" || unit == "degrees") return 57.29577951308232;
  throw std::runtime_error("Unsupported passive coupling angle unit: " + unit);
}

}  // namespace velmo
