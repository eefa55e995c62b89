// The lock-free hand-overs between the live host's control thread and its server threads: a
// bounded single-producer/single-consumer queue, a sequence-locked slot for a snapshot, and a
// fixed-size ring of such slots for the history of every cycle.
#ifndef HALVORN_SIM_LIVE_CHANNELS_H
#define HALVORN_SIM_LIVE_CHANNELS_H

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace halvorn_sim {

// A bounded queue for one producer thread and one consumer thread at a time. Neither side waits
// or allocates: push fails when the queue is full, pop when it is empty. Capacity must be a power
// of two; the queue holds up to Capacity elements.
template <typename T, std::size_t Capacity>
class SpscQueue {
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "the capacity must be a power of two");
  static_assert(std::is_trivially_copyable_v<T>, "elements are copied as plain bytes");

 public:
  bool push(const T& value) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    slots_[tail % Capacity] = value;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }
  bool pop(T& value) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    value = slots_[head % Capacity];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  std::size_t size() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }

 private:
  std::array<T, Capacity> slots_{};
  alignas(64) std::atomic<std::size_t> head_{0};  // next to pop; written by the consumer only
  alignas(64) std::atomic<std::size_t> tail_{0};  // next to push; written by the producer only
};

// One value that a single writer replaces and any number of readers copy, without a lock on
// either side: a sequence lock over the value's bytes, held in atomic words so that a torn read
// is detected by the sequence number instead of being a data race. The writer never waits; a
// reader retries while a write is under way and gives up after a bounded number of attempts.
template <typename T>
class SeqLockSlot {
  static_assert(std::is_trivially_copyable_v<T>, "the value is copied as plain bytes");
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

 public:
  void store(const T& value) {
    std::array<std::uint64_t, kWords> words{};
    std::memcpy(words.data(), &value, sizeof(T));
    const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);  // odd: a write is under way
    // Release stores of the words: a reader that sees one of them sees the odd sequence too, so
    // its second look at the sequence tells it that the copy may be torn. (No fences: the
    // orderings live on the atomics themselves, which ThreadSanitizer follows.)
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

  // False when nothing was stored yet, or when no attempt within kPatience saw the value at rest.
  // The bound is in time, not in attempts: a store of a large value under ThreadSanitizer, or a
  // writer preempted in the middle of one (a loaded machine, a control thread without a real-time
  // policy), keeps the value busy for longer than a thousand yields take.
  bool load(T& value) const {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (std::uint64_t attempt = 0;; ++attempt) {
      if (attempt % 64 == 63 && std::chrono::steady_clock::now() > give_up) return false;
      const std::uint64_t before = sequence_.load(std::memory_order_acquire);
      if (before == 0) return false;
      if ((before & 1) != 0) {
        std::this_thread::yield();
        continue;
      }
      std::array<std::uint64_t, kWords> words;
      // Acquire loads: the second look at the sequence cannot move before them.
      for (std::size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_acquire);
      if (sequence_.load(std::memory_order_relaxed) == before) {
        std::memcpy(static_cast<void*>(&value), words.data(), sizeof(T));
        return true;
      }
    }
  }
  // True once a value was stored: a failed load after that found the writer busy on every try.
  bool stored() const { return sequence_.load(std::memory_order_acquire) != 0; }

 private:
  static constexpr std::chrono::milliseconds kPatience{200};
  std::atomic<std::uint64_t> sequence_{0};
  std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

// Where a read of the history started and how many samples it copied: the next read starts at
// start + count, exactly one past the last sample copied.
struct HistoryRead {
  std::uint64_t start = 0;
  std::size_t count = 0;
  std::uint64_t next() const { return start + count; }
};

// The last Capacity samples of a run, one per cycle, written by one thread and read by many.
// T must have a member `cycle` (std::uint64_t) that counts the samples from 0 without gaps.
template <typename T, std::size_t Capacity>
class HistoryRing {
 public:
  static constexpr std::size_t capacity = Capacity;
  // Slots behind the writer that a read does not start in: the writer is about to overwrite the
  // oldest ones, and a reader that started there would find them gone (an empty answer).
  static constexpr std::size_t slack = Capacity / 8 > 0 ? Capacity / 8 : 1;

  // Records the sample of cycle `sample.cycle`, which must be the one after the last recorded.
  void record(const T& sample) {
    slots_[sample.cycle % Capacity].store(sample);
    count_.store(sample.cycle + 1, std::memory_order_release);
  }
  // Number of samples recorded so far (the next cycle to come).
  std::uint64_t count() const { return count_.load(std::memory_order_acquire); }
  // The oldest cycle still held.
  std::uint64_t first() const {
    const std::uint64_t n = count();
    return n > Capacity ? n - Capacity : 0;
  }
  // The oldest cycle a read starts at: first() with the slack behind the writer.
  std::uint64_t oldest_readable() const { return readable_from(count()); }

  // Copies the samples of cycles since, since + 1, ... to out (bool out(const T&): false stops
  // before that sample), up to max_count and as far as they are recorded and still held. A
  // `since` older than oldest_readable() starts there; the start used is returned.
  template <typename Out>
  HistoryRead read(std::uint64_t since, std::size_t max_count, Out&& out) const {
    const std::uint64_t end = count();
    HistoryRead r;
    r.start = std::max(since, readable_from(end));
    T sample;
    for (std::uint64_t cycle = r.start; cycle < end && r.count < max_count; ++cycle) {
      // A slot overwritten while we read it holds a later cycle: the reader fell behind.
      if (!slots_[cycle % Capacity].load(sample) || sample.cycle != cycle) break;
      if (!out(static_cast<const T&>(sample))) break;
      ++r.count;
    }
    return r;
  }

 private:
  static std::uint64_t readable_from(std::uint64_t end) {
    return end > Capacity - slack ? end - (Capacity - slack) : 0;
  }

  std::array<SeqLockSlot<T>, Capacity> slots_;
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace halvorn_sim

#endif
