// libFuzzer entry point for the whole picture loader (load_picture): any
// byte string, taken as a file of any format, must be either refused with
// a reason or read into a picture of exactly width * height pixels, without
// crashing or touching memory outside what it allocated. A file that starts
// with a PGM magic must read exactly as the PGM loader (load_pgm) reads it.
//
// Peak memory is bounded from outside: scripts/fuzz runs this with an RSS
// limit and a limit on any single allocation, and the available memory is
// fixed here at what a picture of 1 Mi pixels needs, which also keeps Qt's
// own allocation limit for a decoded picture at 8 MiB. The Qt libraries are
// not instrumented; the coverage that guides the fuzzer is our own code's.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/image_io.h"
#include "core/memory.h"
#include "fuzz/picture_result.h"
#include "picture/picture_loader.h"

namespace {

using Result = PictureResult;

// The bytes as a file: load_picture opens /proc/self/fd/N like any path.
std::optional<Result> load_as_file(const std::string& bytes) {
  const int fd = memfd_create("fuzz_picture", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Result> r;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    r.emplace();
    r->image = korvane::load_picture("/proc/self/fd/" + std::to_string(fd), r->width, r->height, &r->reason);
  }
  ::close(fd);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::set_available_memory(int64_t{1024} * 1024 * korvane::kLoadAndDetectBytesPerPixel);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<Result> loaded = load_as_file(bytes);
  if (!loaded) return 0;
  if (loaded->image) {
    if (loaded->width <= 0 || loaded->height <= 0) __builtin_trap();
    if (loaded->image->size() != static_cast<size_t>(int64_t{loaded->width} * loaded->height)) __builtin_trap();
    if (!loaded->reason.empty()) __builtin_trap();
  } else {
    if (loaded->width != -1 || loaded->height != -1 || loaded->reason.empty()) __builtin_trap();
  }
  if (size >= 2 && bytes[0] == 'P' && (bytes[1] == '2' || bytes[1] == '5')) {
    Result pgm;
    pgm.image = korvane::load_pgm_bytes(bytes, pgm.width, pgm.height, &pgm.reason);
    if (!(pgm == *loaded)) __builtin_trap();
  }
  return 0;
}
