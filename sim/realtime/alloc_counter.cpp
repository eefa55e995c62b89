// The simulated host's allocation counter: the project's counting replacements of the global
// allocation functions, behind the calls that arm and read it.
#include "sim/realtime/alloc_counter.h"

#include "allocation_counter.h"

namespace halvorn_sim {

void arm_allocation_counter() { allocation_counter::counting = true; }
void disarm_allocation_counter() { allocation_counter::counting = false; }
long counted_allocations() { return allocation_counter::allocations; }
bool counts_c_allocations() { return allocation_counter::counts_c_allocations(); }

}  // namespace halvorn_sim
