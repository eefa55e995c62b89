// The replaced global allocation functions of the simulated host: every operator new and, outside
// AddressSanitizer builds, malloc, calloc and realloc count one allocation while the counter is armed.
#include "sim/alloc_counter.h"

#include <cstdlib>
#include <new>

// The replacements pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// The host is single-threaded; plain globals are enough.
bool armed = false;
long allocations = 0;

inline void note_allocation() {
  if (armed) ++allocations;
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t size) {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  note_allocation();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  note_allocation();
  return __libc_realloc(p, size);
}
}
namespace {
void* uncounted_malloc(std::size_t size) { return __libc_malloc(size); }
constexpr bool kCountsC = true;
}  // namespace
#else
namespace {
void* uncounted_malloc(std::size_t size) { return std::malloc(size); }
constexpr bool kCountsC = false;
}  // namespace
#endif

void* operator new(std::size_t size) {
  note_allocation();
  if (void* p = uncounted_malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  note_allocation();
  return uncounted_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) {
  note_allocation();
  const std::size_t alignment = static_cast<std::size_t>(align);
  // aligned_alloc goes to the C library directly and is not counted a second time.
  if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace halvorn_sim {

void arm_allocation_counter() { armed = true; }
void disarm_allocation_counter() { armed = false; }
long counted_allocations() { return allocations; }
bool counts_c_allocations() { return kCountsC; }

}  // namespace halvorn_sim
