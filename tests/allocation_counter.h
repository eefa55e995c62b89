// Replaces the global allocation functions with counting ones. Include it in exactly one source
// file of a program; arm the counter around the code that must not allocate.
#ifndef HALVORN_TESTS_ALLOCATION_COUNTER_H
#define HALVORN_TESTS_ALLOCATION_COUNTER_H

#include <cstdlib>
#include <new>

// The replacements pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace allocation_counter {
// Plain globals: the programs count on one thread.
inline bool counting = false;
inline long allocations = 0;

inline void note() {
  if (counting) ++allocations;
}
}  // namespace allocation_counter

// C allocations are counted too, except under AddressSanitizer and ThreadSanitizer, which own malloc.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t size) {
  allocation_counter::note();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  allocation_counter::note();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  allocation_counter::note();
  return __libc_realloc(p, size);
}
}
namespace allocation_counter {
inline void* uncounted_malloc(std::size_t size) { return __libc_malloc(size); }
}  // namespace allocation_counter
#else
namespace allocation_counter {
inline void* uncounted_malloc(std::size_t size) { return std::malloc(size); }
}  // namespace allocation_counter
#endif

void* operator new(std::size_t size) {
  allocation_counter::note();
  if (void* p = allocation_counter::uncounted_malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  allocation_counter::note();
  const std::size_t alignment = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif
