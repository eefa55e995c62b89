// The allocation counter's calls without counting, for a process that must keep its own
// allocation functions (the Python module): nothing is counted and the counts stay zero.
#include "sim/realtime/alloc_counter.h"

namespace halvorn_sim {

void arm_allocation_counter() {}
void disarm_allocation_counter() {}
long counted_allocations() { return 0; }
bool counts_c_allocations() { return false; }

}  // namespace halvorn_sim
