// libFuzzer entry point for the PGM reader: any byte string must be either
// refused with a reason or read into a picture of exactly width * height
// pixels, without crashing or touching memory outside the image. The
// reader streams its input, so the same bytes must also read the same when
// they are handed over in small pieces, and when they come from a file
// (a memory-backed one, read through its /proc path as any file is).
//
// Peak memory is bounded from outside: scripts/fuzz runs this with an RSS
// limit and a limit on any single allocation, and the available memory is
// fixed here so that an accepted picture has at most 16 Mi pixels.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/image_io.h"
#include "core/memory.h"
#include "fuzz/picture_result.h"

namespace {

using Result = PictureResult;

Result read_in_pieces(const std::string& bytes, size_t chunk) {
  Result r;
  r.image = korvane::read_pgm_bytes(bytes, r.width, r.height, &r.reason, chunk);
  return r;
}

// The bytes as a file: read_pgm opens /proc/self/fd/N like any path.
std::optional<Result> read_as_file(const std::string& bytes) {
  const int fd = memfd_create("fuzz_pgm", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Result r;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    r.image = korvane::read_pgm("/proc/self/fd/" + std::to_string(fd), r.width, r.height, &r.reason);
  } else {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::set_available_memory(int64_t{16} * 1024 * 1024 * korvane::kLoadAndDetectBytesPerPixel);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Result whole = read_in_pieces(bytes, 0);
  if (whole.image) {
    if (whole.width <= 0 || whole.height <= 0) __builtin_trap();
    if (whole.image->size() != static_cast<size_t>(int64_t{whole.width} * whole.height)) __builtin_trap();
    if (!whole.reason.empty()) __builtin_trap();
  } else {
    if (whole.width != -1 || whole.height != -1 || whole.reason.empty()) __builtin_trap();
  }
  // Where the reads split the input must not matter.
  if (!(read_in_pieces(bytes, 1) == whole)) __builtin_trap();
  if (!(read_in_pieces(bytes, 2 + size % 11) == whole)) __builtin_trap();
  const std::optional<Result> file = read_as_file(bytes);
  if (file && !(*file == whole)) __builtin_trap();
  return 0;
}
