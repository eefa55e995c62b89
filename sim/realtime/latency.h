// Percentiles of timing series: of a stored series, and of an unbounded one in fixed storage that a
// real-time cycle fills without allocating.
#ifndef HALVORN_SIM_LATENCY_H
#define HALVORN_SIM_LATENCY_H

#include <cstddef>
#include <vector>

namespace halvorn_sim {

struct Percentiles {
  double median = 0.0;
  double p99 = 0.0;
  double max = 0.0;
};

// Median, 99th percentile and maximum; reorders the values.
Percentiles percentiles(std::vector<double>& values);

// Percentiles of a series of unbounded length in fixed storage: times in microseconds counted in
// bins of a quarter microsecond up to 20 ms (beyond that in the last bin), the maximum exact.
// Adding a value neither allocates nor takes a lock.
class LatencyHistogram {
 public:
  LatencyHistogram();
  void add(double us);
  long count() const { return count_; }
  // Median and 99th percentile to the bin's upper edge, maximum as seen.
  Percentiles percentiles() const;

 private:
  static constexpr double kBinUs = 0.25;
  static constexpr std::size_t kBins = 80000;
  std::vector<long> bins_;
  long count_ = 0;
  double max_ = 0.0;
};

}  // namespace halvorn_sim

#endif
