// The memory that one server's answers may take at once, being built or waiting to be sent: the
// servers check it before they run a call and count every answer in it until it has gone out.
#ifndef TOLVEK_UTILS_DETAIL_ANSWER_BUDGET_H
#define TOLVEK_UTILS_DETAIL_ANSWER_BUDGET_H

#include <atomic>
#include <cstddef>

namespace tolvek_utils {
namespace detail {

class AnswerBudget {
 public:
  // Set while nothing is counted (before serving).
  void set_capacity(std::size_t bytes) { capacity_ = bytes; }
  std::size_t capacity() const { return capacity_; }
  // True while a further call may run: what is counted is below the capacity. A call that starts
  // just below it may pass it by its own answer: the bound is the capacity plus one answer per
  // serving thread.
  bool has_room() const { return in_use_.load(std::memory_order_relaxed) < capacity_; }
  void hold(std::size_t bytes) { in_use_.fetch_add(bytes, std::memory_order_relaxed); }
  void release(std::size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  std::size_t capacity_ = std::size_t{64} << 20;
  std::atomic<std::size_t> in_use_{0};
};

// Bytes counted in a budget for as long as this object holds them; moved, never copied.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(AnswerBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) { budget.hold(bytes); }
  BudgetHold(BudgetHold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { reset(); }

  // Counts `bytes` more.
  void add(std::size_t bytes) {
    if (budget_ == nullptr) return;
    budget_->hold(bytes);
    bytes_ += bytes;
  }
  void reset() {
    if (budget_ != nullptr && bytes_ > 0) budget_->release(bytes_);
    bytes_ = 0;
  }

 private:
  AnswerBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace detail
}  // namespace tolvek_utils

#endif
