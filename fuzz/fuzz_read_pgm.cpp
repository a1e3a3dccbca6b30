// libFuzzer entry point for the PGM reader: any byte string must be either
// refused with a reason or read into a picture of exactly width * height
// pixels, without crashing or touching memory outside the image.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/image_io.h"
#include "core/memory.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep declared sizes small enough that every accepted picture is cheap
  // to allocate (16 Mi pixels at most).
  korvane::set_available_memory(int64_t{16} * 1024 * 1024 * korvane::kLoadAndDetectBytesPerPixel);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int32_t width = -1;
  int32_t height = -1;
  std::string reason;
  const auto image = korvane::read_pgm_bytes(bytes, width, height, &reason);
  if (image) {
    if (width <= 0 || height <= 0) __builtin_trap();
    if (image->size() != static_cast<size_t>(int64_t{width} * height)) __builtin_trap();
  } else {
    if (width != -1 || height != -1 || reason.empty()) __builtin_trap();
  }
  return 0;
}
