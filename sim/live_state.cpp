// The server side's hand-over of a command to the control thread, and the control side's answer.
#include "sim/live_state.h"

namespace halvorn_sim {

bool LiveChannels::submit(LiveCommand command, std::chrono::milliseconds timeout, CommandOutcome& outcome) {
  if (!loop_running()) return false;
  {
    std::lock_guard<std::mutex> lock(submit_mutex_);
    command.sequence = next_sequence_;
    if (!commands_.push(command)) return false;
    ++next_sequence_;
  }
  // The control thread takes commands at the start of every cycle, paused or not: the answer comes
  // within a millisecond or two. Poll for it here, on the server's thread.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::atomic<std::uint64_t>& slot = outcomes_[command.sequence % kOutcomeSlots];
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t word = slot.load(std::memory_order_acquire);
    if ((word >> 8) == command.sequence) {
      outcome = static_cast<CommandOutcome>(word & 0xFF);
      return true;
    }
    if (!loop_running()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

void LiveChannels::acknowledge(const LiveCommand& command, CommandOutcome outcome) {
  outcomes_[command.sequence % kOutcomeSlots].store(command.sequence << 8 | static_cast<std::uint64_t>(outcome),
                                                    std::memory_order_release);
}

}  // namespace halvorn_sim
