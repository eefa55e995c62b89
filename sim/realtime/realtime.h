// The real-time set-up of a control thread: the SCHED_FIFO policy and locked memory where the
// system permits them, what was obtained, and the way back when the run ends.
//
// The realtime room: the control thread's policy, the wall clock of the cycles, timing percentiles
// and the allocation counter. It uses no other room.
#ifndef HALVORN_SIM_REALTIME_H
#define HALVORN_SIM_REALTIME_H

#include <pthread.h>
#include <sched.h>

#include <string>

namespace halvorn_sim {

// Priority asked for; a thread that already runs under SCHED_FIFO or SCHED_RR (started with chrt)
// keeps its own.
constexpr int kRealtimePriority = 80;

// What the calling thread obtained.
struct RealtimeGrant {
  std::string policy;  // "SCHED_FIFO priority 80", or "SCHED_OTHER" with the reason in policy_note
  std::string policy_note;
  bool fifo = false;  // a real-time policy (SCHED_FIFO or SCHED_RR)
  bool memory_locked = false;
  std::string memory_lock_error;
  // "SCHED_FIFO priority 80, memory locked" and the like, for one line of a report.
  std::string text() const;
};

// Asks for SCHED_FIFO on the calling thread and locks the process's memory when `enabled` (the
// memory only with `lock_memory`: a host that locked what its loop needs beforehand leaves it);
// restores the thread's earlier policy and unlocks the memory when destroyed, on the same thread.
class RealtimeScope {
 public:
  explicit RealtimeScope(bool enabled, bool lock_memory = true);
  ~RealtimeScope();
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;

  const RealtimeGrant& grant() const { return grant_; }

 private:
  bool enabled_;
  bool changed_policy_ = false;
  int old_policy_ = SCHED_OTHER;
  sched_param old_param_{};
  RealtimeGrant grant_;
};

}  // namespace halvorn_sim

#endif
