// The counting replacements of operator new and (without a sanitizer that owns it) of malloc,
// calloc, realloc and the aligned allocations posix_memalign and aligned_alloc (which MuJoCo uses). Linked as an object
// library, so the replacements always take effect.
#include "allocation_counter.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// The replacements pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace allocation_counter {
long allocations = 0;

namespace {
// The flag of each thread, read by the replacements in this file only (no thread-local crosses a
// file, whose access would go through a wrapper function).
thread_local bool armed = false;

void note() {
  if (armed) ++allocations;
}
}  // namespace

CountingSwitch& CountingSwitch::operator=(bool on) {
  armed = on;
  return *this;
}
CountingSwitch::operator bool() const { return armed; }

CountingSwitch counting;
}  // namespace allocation_counter

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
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
int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
  allocation_counter::note();
  // glibc's own checks: a power of two and a multiple of the pointer size.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0) return EINVAL;
  void* q = __libc_memalign(alignment, size);
  if (q == nullptr) return ENOMEM;
  *p = q;
  return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  allocation_counter::note();
  return __libc_memalign(alignment, size);
}
}
namespace {
void* uncounted_malloc(std::size_t size) { return __libc_malloc(size); }
void* uncounted_aligned(std::size_t alignment, std::size_t size) { return __libc_memalign(alignment, size); }
}  // namespace
#else
namespace {
void* uncounted_malloc(std::size_t size) { return std::malloc(size); }
void* uncounted_aligned(std::size_t alignment, std::size_t size) { return std::aligned_alloc(alignment, size); }
}  // namespace
#endif

void* operator new(std::size_t size) {
  allocation_counter::note();
  if (void* p = uncounted_malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  allocation_counter::note();
  const std::size_t alignment = static_cast<std::size_t>(align);
  if (void* p = uncounted_aligned(alignment, (size + alignment - 1) / alignment * alignment)) return p;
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
