// The answers a server has been given and not yet sent: a completion on its way to its
// connection's loop, an answer whose write is under way. A server stopped from outside lets them
// leave first, for a short bounded time, so that the caller of a method that stops the host (its
// completion arriving just before the stop) still gets its answer.
#ifndef TOLVEK_UTILS_DETAIL_ANSWERS_IN_HAND_H
#define TOLVEK_UTILS_DETAIL_ANSWERS_IN_HAND_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tolvek_utils {
namespace detail {

// How long a stop from outside waits for the answers in hand: long enough for a loop to run its
// posted handlers and for the system to take the bytes, short enough that an answer nobody reads
// does not hold the exit.
constexpr std::chrono::milliseconds kAnswersLeaveWithin{500};

class AnswersInHand {
  struct Count {
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t held = 0;
  };

 public:
  // One answer counted for as long as it lives; moved, never copied. It may outlive the server
  // (a handler destroyed with its loop): the count is shared.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(std::shared_ptr<Count> count) : count_(std::move(count)) {
      std::lock_guard<std::mutex> lock(count_->mutex);
      ++count_->held;
    }
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        reset();
        count_ = std::move(other.count_);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { reset(); }

    bool holds() const { return count_ != nullptr; }
    void reset() {
      if (count_ == nullptr) return;
      {
        std::lock_guard<std::mutex> lock(count_->mutex);
        if (--count_->held == 0) count_->none_left.notify_all();
      }
      count_.reset();
    }

   private:
    std::shared_ptr<Count> count_;
  };

  // From any thread.
  Hold hold() const { return Hold(count_); }

  // Waits until no answer is held or `limit` has passed; true when none is.
  bool wait_until_none(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(count_->mutex);
    return count_->none_left.wait_for(lock, limit, [this] { return count_->held == 0; });
  }

 private:
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace detail
}  // namespace tolvek_utils

#endif
