// Heap accounting for the benchmarks that report bytes per pixel: every
// allocation of the program goes through the replaced operator new and
// delete below, which keep the live bytes (the usable size of every block)
// and their peak. Include this header in exactly one source file of a
// program: it defines the program's global operator new and delete.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace heap_count_detail {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};

inline void* allocate(std::size_t size, std::size_t align) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t bytes = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = live.fetch_add(bytes) + bytes;
  int64_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now)) {
  }
  return p;
}

inline void release(void* p) {
  if (p == nullptr) return;
  live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
}  // namespace heap_count_detail

// The bytes live now, and the peak since the last reset_heap_peak.
inline int64_t heap_live_bytes() { return heap_count_detail::live.load(); }
inline int64_t heap_peak_bytes() { return heap_count_detail::peak.load(); }
// Starts a new peak measurement from the live bytes, and returns them.
inline int64_t reset_heap_peak() {
  const int64_t now = heap_count_detail::live.load();
  heap_count_detail::peak.store(now);
  return now;
}

void* operator new(std::size_t size) { return heap_count_detail::allocate(size, 0); }
void* operator new[](std::size_t size) { return heap_count_detail::allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
  return heap_count_detail::allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return heap_count_detail::allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return heap_count_detail::allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return heap_count_detail::allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { heap_count_detail::release(p); }
void operator delete[](void* p) noexcept { heap_count_detail::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_count_detail::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_count_detail::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap_count_detail::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap_count_detail::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { heap_count_detail::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { heap_count_detail::release(p); }
