// The counting replacements of the global allocation functions, compiled once in the target
// halvorn_allocation_counter: a program that links it counts every heap allocation while armed.
#ifndef HALVORN_TESTS_ALLOCATION_COUNTER_H
#define HALVORN_TESTS_ALLOCATION_COUNTER_H

namespace allocation_counter {

// Plain globals: the programs arm, disarm and read them on one thread.
extern bool counting;
extern long allocations;

// True when malloc, calloc and realloc are counted as well as operator new; a sanitizer that owns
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
