// The counting replacements of the global allocation functions, compiled once in the target
// halvorn_allocation_counter: a program that links it counts every heap allocation while armed.
#ifndef HALVORN_TESTS_ALLOCATION_COUNTER_H
#define HALVORN_TESTS_ALLOCATION_COUNTER_H

namespace allocation_counter {

// Armed per thread: a program counts the allocations of the thread that armed the counter (a
// control loop, say) while its other threads (servers) allocate uncounted. Used like a flag:
// `counting = true;` arms the calling thread, `counting = false;` disarms it.
class CountingSwitch {
 public:
  CountingSwitch& operator=(bool on);
  // Whether the calling thread is armed.
  operator bool() const;
};
extern CountingSwitch counting;
// The count: a plain global, advanced and read by the counting thread.
extern long allocations;

// True when malloc, calloc, realloc, posix_memalign and aligned_alloc are counted as well as
// operator new; a sanitizer that owns
// malloc leaves only operator new to the counter.
constexpr bool counts_c_allocations() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

}  // namespace allocation_counter

#endif
