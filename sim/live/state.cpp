// The hand-over of commands between the live host's server threads and its control thread: the
// tickets, their deadlines, and the acknowledger thread that answers the submitters.
#include "sim/live/state.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <thread>

namespace halvorn_sim {

namespace {

// How long the acknowledger sleeps at most when no deadline is nearer.
constexpr std::int64_t kIdleWaitNs = 100'000'000;

}  // namespace

const char* handover_text(Handover handover) {
  switch (handover) {
    case Handover::taken:
      return "taken";
    case Handover::queue_full:
      return "the control loop's command queue is full: try again";
    case Handover::not_running:
      return "the control loop is not running";
    case Handover::timed_out:
      return "the control loop did not take the command in time: it was not applied";
  }
  return "";
}

std::int64_t LiveChannels::now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

LiveChannels::LiveChannels() { sem_init(&wake_, 0, 0); }

LiveChannels::~LiveChannels() {
  close();
  sem_destroy(&wake_);
}

void LiveChannels::close() {
  {
    // After this, no submitter hands a command over: nothing new becomes pending behind the sweep.
    std::lock_guard<std::mutex> lock(submit_mutex_);
    closed_.store(true);
  }
  loop_running_.store(false);
  acknowledging_.store(false);
  wake_acknowledger();
  if (acknowledger_.joinable()) acknowledger_.join();
  answer_remaining();
}

void LiveChannels::answer_remaining() {
  for (;;) {
    // The control thread's acknowledgements: the acknowledger may have left before reading them.
    Queued q;
    while (acknowledgements_.pop(q)) finish(q.ticket, q.generation, Handover::taken, tickets_[q.ticket].outcome);
    bool take_in_flight = false;
    for (std::uint32_t i = 0; i < kCommandTickets; ++i) {
      Ticket& t = tickets_[i];
      std::uint64_t w = t.state.load(std::memory_order_acquire);
      if ((w & 0xFF) == kTaken) take_in_flight = true;
      if ((w & 0xFF) != kPending) continue;
      // The compare-and-swap against a control thread still taking decides between the two.
      if (t.state.compare_exchange_strong(w, word(w >> 8, kCancelled), std::memory_order_acq_rel)) {
        finish(i, w >> 8, unanswered(t.deadline_ns.load(std::memory_order_relaxed), now_ns()), CommandOutcome::applied);
      } else if ((w & 0xFF) == kTaken) {
        take_in_flight = true;
      }
    }
    // A command taken and not yet acknowledged: the control thread queues its acknowledgement
    // right after applying it.
    if (!take_in_flight) return;
    std::this_thread::yield();
  }
}

Handover LiveChannels::unanswered(std::int64_t deadline_ns, std::int64_t now_ns) {
  return now_ns >= deadline_ns ? Handover::timed_out : Handover::not_running;
}

std::size_t LiveChannels::pending_commands() const {
  std::size_t n = 0;
  for (const Ticket& t : tickets_) n += (t.state.load(std::memory_order_relaxed) & 0xFF) == kPending ? 1 : 0;
  return n;
}

void LiveChannels::wake_acknowledger() { sem_post(&wake_); }

void LiveChannels::set_loop_running(bool running) {
  // The acknowledger starts with the first run, not with the channels: a host that locks its
  // memory after making the channels and before the servers start leaves this thread's out.
  if (closed_.load()) return;
  if (running && !acknowledger_.joinable()) acknowledger_ = std::thread([this] { acknowledge_loop(); });
  loop_running_.store(running);
  wake_acknowledger();
}

void LiveChannels::submit(const LiveCommand& command, std::chrono::milliseconds timeout, CommandCallback done) {
  if (!loop_running()) {
    done(Handover::not_running, CommandOutcome::applied);
    return;
  }
  // A free ticket, reserved for this command alone.
  std::uint32_t index = 0;
  std::uint64_t generation = 0;
  bool reserved = false;
  for (; index < kCommandTickets && !reserved; ++index) {
    std::uint64_t w = tickets_[index].state.load(std::memory_order_relaxed);
    if ((w & 0xFF) != kFree) continue;
    reserved = tickets_[index].state.compare_exchange_strong(w, word(w >> 8, kReserved), std::memory_order_acquire);
    generation = w >> 8;
  }
  if (!reserved) {
    done(Handover::queue_full, CommandOutcome::applied);
    return;
  }
  --index;
  Ticket& t = tickets_[index];
  t.command = command;
  t.done = std::move(done);
  t.deadline_ns.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count(),
                      std::memory_order_relaxed);
  Handover refusal = Handover::queue_full;
  {
    std::lock_guard<std::mutex> lock(submit_mutex_);
    // Only producers push, one at a time under this lock: room seen now is room at the push. A
    // closed hand-over takes nothing more.
    if (closed_.load()) {
      refusal = Handover::not_running;
    } else if (commands_.size() < kCommandCapacity) {
      t.state.store(word(generation, kPending), std::memory_order_release);
      commands_.push(Queued{index, generation});
      reserved = false;  // handed over
    }
  }
  if (reserved) {
    CommandCallback refused = std::move(t.done);
    t.done = nullptr;
    t.state.store(word(generation + 1, kFree), std::memory_order_release);
    refused(refusal, CommandOutcome::applied);
    return;
  }
  // The acknowledger may be asleep until a later deadline than this command's.
  wake_acknowledger();
}

Handover LiveChannels::submit_and_wait(const LiveCommand& command, std::chrono::milliseconds timeout,
                                       CommandOutcome& outcome) {
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    Handover handover = Handover::not_running;
    CommandOutcome outcome = CommandOutcome::applied;
  };
  auto answer = std::make_shared<Answer>();
  submit(command, timeout, [answer](Handover h, CommandOutcome o) {
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->handover = h;
    answer->outcome = o;
    answer->done = true;
    answer->ready.notify_all();
  });
  // The acknowledger answers every command by its deadline (or the channels' end), so this wait
  // is bounded by the time-out plus the acknowledger's wake-up.
  std::unique_lock<std::mutex> lock(answer->mutex);
  answer->ready.wait(lock, [&answer] { return answer->done; });
  outcome = answer->outcome;
  return answer->handover;
}

void LiveChannels::finish(std::uint32_t index, std::uint64_t generation, Handover handover, CommandOutcome outcome) {
  Ticket& t = tickets_[index];
  CommandCallback done = std::move(t.done);
  t.done = nullptr;
  t.state.store(word(generation + 1, kFree), std::memory_order_release);
  if (done) done(handover, outcome);
}

void LiveChannels::acknowledge_loop() {
  while (acknowledging_.load()) {
    Queued q;
    while (acknowledgements_.pop(q)) finish(q.ticket, q.generation, Handover::taken, tickets_[q.ticket].outcome);

    // Pending commands past their deadline, or left behind by a loop that ended, are cancelled;
    // the compare-and-swap against the control thread's take decides which of the two happened.
    const std::int64_t now = now_ns();
    const bool running = loop_running();
    std::int64_t wake_at = now + kIdleWaitNs;
    for (std::uint32_t i = 0; i < kCommandTickets; ++i) {
      Ticket& t = tickets_[i];
      std::uint64_t w = t.state.load(std::memory_order_acquire);
      if ((w & 0xFF) != kPending) continue;
      const std::int64_t deadline = t.deadline_ns.load(std::memory_order_relaxed);
      if (running && now < deadline) {
        wake_at = std::min(wake_at, deadline);
        continue;
      }
      if (t.state.compare_exchange_strong(w, word(w >> 8, kCancelled), std::memory_order_acq_rel)) {
        // The clock read again: `now` may be older than this command.
        finish(i, w >> 8, unanswered(deadline, now_ns()), CommandOutcome::applied);
      }
    }
    timespec until{};
    until.tv_sec = static_cast<time_t>(wake_at / 1'000'000'000);
    until.tv_nsec = static_cast<long>(wake_at % 1'000'000'000);
    while (sem_clockwait(&wake_, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace halvorn_sim
