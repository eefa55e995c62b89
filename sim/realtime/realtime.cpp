// The real-time set-up of a control thread: SCHED_FIFO through pthread_setschedparam, memory
// through mlockall, each kept only when the system grants it.
#include "sim/realtime/realtime.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

namespace halvorn_sim {

namespace {

// Only the two real-time policies carry their priority in the text; a policy not listed here reads
// as SCHED_OTHER.
std::string policy_name(int policy, int priority) {
  switch (policy) {
    case SCHED_FIFO:
      return "SCHED_FIFO priority " + std::to_string(priority);
    case SCHED_RR:
      return "SCHED_RR priority " + std::to_string(priority);
    case SCHED_BATCH:
      return "SCHED_BATCH";
    case SCHED_IDLE:
      return "SCHED_IDLE";
    default:
      return "SCHED_OTHER";
  }
}

}  // namespace

std::string RealtimeGrant::text() const {
  std::string line = policy;
  if (!policy_note.empty()) line += " (" + policy_note + ")";
  line += memory_locked ? ", memory locked" : ", memory not locked (" + memory_lock_error + ")";
  return line;
}

RealtimeScope::RealtimeScope(bool enabled, bool lock_memory) : enabled_(enabled) {
  if (!enabled_) return;
  pthread_getschedparam(pthread_self(), &old_policy_, &old_param_);
  // A thread already under a real-time policy is left alone, and changed_policy_ stays false, so
  // the destructor does not touch it either.
  if (old_policy_ == SCHED_FIFO || old_policy_ == SCHED_RR) {
    grant_.fifo = true;
    grant_.policy = policy_name(old_policy_, old_param_.sched_priority);
  } else {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    // pthread_setschedparam returns its error number and does not set errno, unlike mlockall
    // below, so each message takes its number from a different place.
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error == 0) {
      changed_policy_ = true;
      grant_.fifo = true;
      grant_.policy = policy_name(SCHED_FIFO, kRealtimePriority);
    } else {
      grant_.policy = policy_name(old_policy_, 0);
      grant_.policy_note = std::string("SCHED_FIFO refused: ") + std::strerror(error);
    }
  }
  if (!lock_memory) {
    grant_.memory_lock_error = "not asked for";
  } else if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
    grant_.memory_locked = true;
  } else {
    grant_.memory_lock_error = std::strerror(errno);
  }
}

RealtimeScope::~RealtimeScope() {
  if (!enabled_) return;
  // munlockall drops all locks of the process, so it runs only if this scope's own mlockall
  // succeeded; locks a host took beforehand survive.
  if (grant_.memory_locked) munlockall();
  if (changed_policy_) pthread_setschedparam(pthread_self(), old_policy_, &old_param_);
}

}  // namespace halvorn_sim
