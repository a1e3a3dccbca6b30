// Rasters that are allocated without being written.
//
// A std::vector value-initialises the elements it adds, which on a large
// picture means one sequential pass of zeros over freshly mapped pages on
// the calling thread, only to be overwritten by the pass that computes the
// raster. Raster<T> is a std::vector whose allocator default-initialises
// instead: resize() of a trivial element type only allocates, and the
// (parallel) pass that fills the raster is the first to touch its memory.
// Code that resizes a Raster must write every element it adds.
#pragma once

#include <algorithm>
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

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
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

}  // namespace korvane
