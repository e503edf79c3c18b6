// The median and range of a benchmark's figures over its rounds (scripts/bench-*.sh).
#pragma once

#include <algorithm>
#include <vector>

namespace Velmora::Platform {

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

// The median, smallest and largest of `values` (all 0 for none).
inline Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return Spread{n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2, values.front(), values.back()};
}

}  // namespace Velmora::Platform
