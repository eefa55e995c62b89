// The servers' answer budget: giving the memory of sent answers back to the system.
#include "tolvek_utils/detail/answer_budget.h"

#include <chrono>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolvek_utils {
namespace detail {

namespace {

constexpr std::size_t kTrimWhenIdleBytes = std::size_t{8} << 20;
constexpr std::size_t kTrimWhenBusyBytes = std::size_t{64} << 20;
constexpr std::chrono::milliseconds kTrimInterval{1000};

// For every server of the process: the heap is one.
std::atomic<std::size_t> sent_since_trim{0};
std::atomic<std::int64_t> last_trim{0};  // steady clock, nanoseconds
std::atomic<bool> trimming{false};

}  // namespace

void answers_sent(std::size_t bytes, bool none_left) {
#if defined(__GLIBC__)
  const std::size_t sent = sent_since_trim.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  if (sent < kTrimWhenIdleBytes) return;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const bool due = none_left || (sent >= kTrimWhenBusyBytes && now - last_trim.load(std::memory_order_relaxed) >=
                                                                   std::chrono::nanoseconds(kTrimInterval).count());
  if (!due || trimming.exchange(true, std::memory_order_acquire)) return;
  sent_since_trim.store(0, std::memory_order_relaxed);
  last_trim.store(now, std::memory_order_relaxed);
  malloc_trim(0);
  trimming.store(false, std::memory_order_release);
#else
  (void)bytes;
  (void)none_left;
#endif
}

}  // namespace detail
}  // namespace tolvek_utils
