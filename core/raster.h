// Rasters that are allocated without being written.
//
// A std::vector value-initialises the elements it adds, which on a large
// picture means one sequential pass of zeros over freshly mapped pages on
// the calling thread, only to be overwritten by the pass that computes the
// raster. Raster<T> is a std::vector whose allocator default-initialises
// instead: resize() of a trivial element type only allocates, and the
// (parallel) pass that fills the raster is the first to touch its memory.
// Code that resizes a Raster must write every element it adds.
//
// Large rasters are placed on 2 MB boundaries and, on Linux, marked for
// transparent huge pages: a picture's rasters then take a few hundred page
// faults instead of hundreds of thousands, and giving them back costs as
// little. The contents are unaffected.
#pragma once

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > kLargeBytes / sizeof(T)) {
      if (n > (PTRDIFF_MAX - kHugePage) / sizeof(T)) throw std::bad_alloc();
      const std::size_t bytes = huge_rounded(n);
      void* p = ::operator new(bytes, std::align_val_t{kHugePage});
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      madvise(p, bytes, MADV_HUGEPAGE);  // a hint: failure changes nothing
#endif
      return static_cast<T*>(p);
    }
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n > kLargeBytes / sizeof(T)) {
      ::operator delete(p, huge_rounded(n), std::align_val_t{kHugePage});
      return;
    }
    std::allocator<T>::deallocate(p, n);
  }

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kLargeBytes = std::size_t{4} << 20;
  static std::size_t huge_rounded(std::size_t n) { return (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage; }
};

template <class T>
using Raster = std::vector<T, DefaultInitAllocator<T>>;

// Element-wise comparison with a plain vector (tests and callers compare
// rasters with expected values held in ordinary vectors).
template <class T>
bool operator==(const Raster<T>& a, const std::vector<T>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}
template <class T>
bool operator==(const std::vector<T>& a, const Raster<T>& b) {
  return b == a;
}

// Eight bytes read as one word: the top bit of each non-zero byte, the
// other bits clear.
inline uint64_t nonzero_byte_tops(uint64_t word) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return (((word & kLow7) + kLow7) | word) & ~kLow7;
}

// The top bits of the eight bytes of a word whose other bits are clear,
// gathered into bits 0 .. 7 from the least significant byte up (no two
// terms of the product meet, so nothing carries). On a little-endian
// machine bit i is then the byte at offset i of the word in memory.
inline uint8_t gather_byte_tops(uint64_t tops) { return static_cast<uint8_t>((tops * 0x0002040810204081ull) >> 56); }

// Index of the first non-zero byte of p[from .. n), or n; the bytes are
// read eight at a time (edge maps are mostly empty).
inline int64_t next_nonzero(const uint8_t* p, int64_t from, int64_t n) {
  int64_t x = from;
  while (x + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, p + x, 8);
    if (word != 0) {
      if constexpr (std::endian::native != std::endian::little) break;
      // The lowest top bit is that of the first non-zero byte in memory.
      return x + (__builtin_ctzll(nonzero_byte_tops(word)) >> 3);
    }
    x += 8;
  }
  while (x < n && p[x] == 0) ++x;
  return x;
}

}  // namespace korvane
