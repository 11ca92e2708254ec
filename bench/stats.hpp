#pragma once
// Statistics and number formats the benchmarks report with: medians, nearest-rank
// percentiles and ratios, with NaN standing for "no samples".

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace corvel_bench {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The middle sample (the mean of the two middle ones for an even count); NaN samples are
/// left out; NaN when there is none.
inline double median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

/// Nearest-rank percentile, q in [0, 1]; NaN samples are left out; NaN when there is none.
inline double percentile(std::vector<double> v, double q) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return kNaN;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

/// v with the given decimals, "-" for NaN.
inline std::string fmt_num(double v, int decimals = 1) {
  if (std::isnan(v)) return "-";
  return fmt::format("{:.{}f}", v, decimals);
}

/// a / b as "1.5x", "-" when either is NaN or b is 0.
inline std::string fmt_ratio(double a, double b, int decimals = 1) {
  if (std::isnan(a) || std::isnan(b) || b == 0) return "-";
  return fmt::format("{:.{}f}x", a / b, decimals);
}

}  // namespace corvel_bench
