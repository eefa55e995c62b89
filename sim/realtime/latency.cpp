// Percentiles of timing series, exact for a stored series and to a bin's edge in fixed storage.
#include "sim/realtime/latency.h"

#include <algorithm>
#include <cmath>

namespace halvorn_sim {

Percentiles percentiles(std::vector<double>& values) {
  Percentiles p;
  if (values.empty()) return p;
  auto at = [&values](double fraction) {
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(fraction * (values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
    return values[index];
  };
  p.median = at(0.5);
  p.p99 = at(0.99);
  p.max = *std::max_element(values.begin(), values.end());
  return p;
}

LatencyHistogram::LatencyHistogram() : bins_(kBins, 0) {}

void LatencyHistogram::add(double us) {
  const double bin = std::floor(std::max(us, 0.0) / kBinUs);
  ++bins_[bin < static_cast<double>(kBins - 1) ? static_cast<std::size_t>(bin) : kBins - 1];
  ++count_;
  max_ = std::max(max_, us);
}

Percentiles LatencyHistogram::percentiles() const {
  Percentiles p;
  if (count_ == 0) return p;
  // The value of rank fraction * (count - 1), as the exact percentiles() rounds it.
  auto at = [this](double fraction) {
    const long rank = std::lround(fraction * static_cast<double>(count_ - 1));
    long seen = 0;
    for (std::size_t i = 0; i < kBins; ++i) {
      seen += bins_[i];
      if (seen > rank) return std::min(max_, kBinUs * static_cast<double>(i + 1));
    }
    return max_;
  };
  p.median = at(0.5);
  p.p99 = at(0.99);
  p.max = max_;
  return p;
}

}  // namespace halvorn_sim
