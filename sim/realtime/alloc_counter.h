// Counting of heap allocations while armed: the simulated host arms it around each controller
// step, whose promise is to allocate nothing. The program replaces the global allocation functions.
#ifndef HALVORN_SIM_ALLOC_COUNTER_H
#define HALVORN_SIM_ALLOC_COUNTER_H

namespace halvorn_sim {

// Starts counting (from the current total).
void arm_allocation_counter();
// Stops counting.
void disarm_allocation_counter();
// Allocations made while armed, since the program started.
long counted_allocations();
// Whether C allocations (malloc, calloc, realloc) are counted too; not under AddressSanitizer,
// which owns them.
bool counts_c_allocations();

}  // namespace halvorn_sim

#endif
