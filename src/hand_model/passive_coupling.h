// A passive joint coupling: one joint (the child) follows another (the
// driver) through a polynomial of the driver's angle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmo {

// One coupled joint pair of a hand. `driver` and `child` index the hand's
// joint order (never the Pinocchio configuration or velocity vector): they
// are always valid joint-order indices, and either may name a fixed joint,
// whose Pinocchio indices are -1. Users that map them onto Pinocchio vectors
// must check for that.
struct PassiveCoupling {
  std::uint64_t driver = 0;                // joint-order index of the driving joint
  std::uint64_t child = 0;                 // joint-order index of the following joint; != driver
  std::vector<double> polycoef{0.0, 1.0};  // coefficients in ascending powers, constant first
  double input_scale = 1.0;                // factor on the driver angle (rad) before the polynomial
  double output_scale = 1.0;               // factor on the polynomial's value, giving radians

  // Child angle (rad) and its derivative with respect to the driver angle
  // `x` (rad): u = input_scale * x, value = output_scale * sum(c_i u^i),
  // derivative = input_scale * output_scale * sum(i c_i u^(i-1)).
  // No allocation; an empty coefficient list gives (0, 0).
  std::pair<double, double> evaluate(double x) const;
};

// Calls `settle(c)` for every coupling c in list order, max(1, count) times:
// enough passes for a chain of couplings (a child that drives another
// coupling) to settle whatever its list order, a later coupling of the same
// child overriding an earlier one.
template <class Settle>
void for_each_coupling_pass(const std::vector<PassiveCoupling>& couplings, Settle&& settle) {
  const std::size_t passes = couplings.size() > 1 ? couplings.size() : 1;
  for (std::size_t pass = 0; pass < passes; ++pass)
    for (const PassiveCoupling& c : couplings) settle(c);
}

// Scale between radians and the unit a coupling polynomial is written in:
// 1.0 for "", "rad", "radian", "radians"; 180/pi for "deg", "degree",
// "degrees" (compared exactly). Anything else throws std::runtime_error
// "Unsupported passive coupling angle unit: " + unit.
double coupling_angle_unit_factor(const std::string& unit);

}  // namespace velmo
