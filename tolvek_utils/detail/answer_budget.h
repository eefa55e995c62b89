// The memory that one server's answers may take at once, being built or waiting to be sent: the
// servers check it before they run a call and count every answer in it until it has gone out.
#ifndef TOLVEK_UTILS_DETAIL_ANSWER_BUDGET_H
#define TOLVEK_UTILS_DETAIL_ANSWER_BUDGET_H

#include <atomic>
#include <cstddef>

#include "common/halvorn_export.h"

namespace tolvek_utils {
namespace detail {

// Gives the pages of sent answers back to the system. glibc keeps what is freed in the arena of
// the thread that allocated it, so that after a flood of large answers the process would stay at
// its peak. Called with the bytes of each answer that has gone out and whether the server has no
// answer left: trims the heap once 8 MiB have gone out since the last trim and either nothing is
// left or 64 MiB have gone out and a second has passed (a trim after a flood takes some 100 ms). Does nothing with
// another C library.
HALVORN_API void answers_sent(std::size_t bytes, bool none_left);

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
  // `sent`: the bytes were an answer that has gone out (not one handed on to be sent).
  void release(std::size_t bytes, bool sent = false) {
    const std::size_t before = in_use_.fetch_sub(bytes, std::memory_order_relaxed);
    // The last release of a flood may be a batch's that never went out (its peer left).
    if (sent || before == bytes) answers_sent(sent ? bytes : 0, before == bytes);
  }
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
  // The hold of an answer being sent: its release means the answer has gone out.
  static BudgetHold sending(AnswerBudget& budget, std::size_t bytes) {
    BudgetHold hold(budget, bytes);
    hold.sending_ = true;
    return hold;
  }
  BudgetHold(BudgetHold&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_), sending_(other.sending_) {
    other.bytes_ = 0;
  }
  BudgetHold& operator=(BudgetHold&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = other.budget_;
      bytes_ = other.bytes_;
      sending_ = other.sending_;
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
    if (budget_ != nullptr && bytes_ > 0) budget_->release(bytes_, sending_);
    bytes_ = 0;
  }

 private:
  AnswerBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
  bool sending_ = false;
};

}  // namespace detail
}  // namespace tolvek_utils

#endif
