// Per-iteration timing of a benchmark loop, for the median and the 99th
// percentile of single calls (Google Benchmark itself reports only means).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace velmo_bench {

class StepSamples {
 public:
  StepSamples() { us_.reserve(1 << 16); }

  // Times one call of `f`.
  template <class F>
  void time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto stop = std::chrono::steady_clock::now();
    us_.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
  }

  // Nearest-rank percentile p (0..1) of the calls so far, in microseconds.
  double percentile(double p) const {
    if (us_.empty()) return 0.0;
    std::vector<double> v = us_;
    const std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  }

  // Counters p50_us and p99_us.
  void report(benchmark::State& state) const {
    state.counters["p50_us"] = percentile(0.50);
    state.counters["p99_us"] = percentile(0.99);
  }

 private:
  std::vector<double> us_;
};

}  // namespace velmo_bench
