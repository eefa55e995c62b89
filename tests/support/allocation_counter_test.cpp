// The allocation counter counts what it is armed for and nothing else.
#include "allocation_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Every allocation is published here before it is freed, so the compiler cannot elide the pair.
void* volatile sink = nullptr;

// Allocates through the given route; kept out of line so the compiler cannot drop the allocation.
template <typename F>
__attribute__((noinline)) void run(F f) {
  f();
}

long count_while_armed(void (*allocate)()) {
  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  run(allocate);
  allocation_counter::counting = false;
  return allocation_counter::allocations;
}

TEST(AllocationCounter, CountsEachRouteOnceWhileArmed) {
  struct Case {
    const char* route;
    void (*allocate)();
    bool c_route;
  };
  const Case cases[] = {
      {"new",
       [] {
         int* p = new int(1);
         sink = p;
         delete p;
       },
       false},
      {"new[]",
       [] {
         int* p = new int[4];
         sink = p;
         delete[] p;
       },
       false},
      {"aligned new",
       [] {
         struct alignas(64) Block {
           char bytes[64];
         };
         Block* p = new Block;
         sink = p;
         delete p;
       },
       false},
      {"vector growth",
       [] {
         std::vector<int> v(16);
         v.push_back(1);
         sink = v.data();
       },
       false},
      {"malloc",
       [] {
         void* volatile p = std::malloc(8);
         std::free(p);
       },
       true},
  };
  for (const Case& c : cases) {
    const long expected_min = c.c_route && !allocation_counter::counts_c_allocations() ? 0 : 1;
    EXPECT_GE(count_while_armed(c.allocate), expected_min) << c.route;
  }
  // Exactly one for a single operator new.
  EXPECT_EQ(count_while_armed([] {
              int* p = new int(1);
              sink = p;
              delete p;
            }),
            1);
}

TEST(AllocationCounter, CountsNothingWhenDisarmed) {
  allocation_counter::allocations = 0;
  allocation_counter::counting = false;
  run([] {
    int* q = new int(1);
    sink = q;
    delete q;
    void* volatile p = std::malloc(8);
    std::free(p);
  });
  EXPECT_EQ(allocation_counter::allocations, 0);
}

// A control loop arms the counter on its own thread while server threads go on allocating: only
// the armed thread's allocations count.
TEST(AllocationCounter, CountsTheArmedThreadOnly) {
  allocation_counter::allocations = 0;
  allocation_counter::counting = true;
  std::thread other([] {
    for (int i = 0; i < 100; ++i) {
      int* p = new int(i);
      sink = p;
      delete p;
    }
  });
  other.join();
  run([] {
    int* p = new int(1);
    sink = p;
    delete p;
  });
  allocation_counter::counting = false;
  // The thread's creation allocates on this thread too (its state); the other thread's hundred
  // allocations are not among them.
  EXPECT_GE(allocation_counter::allocations, 1);
  EXPECT_LT(allocation_counter::allocations, 10);
}

}  // namespace
