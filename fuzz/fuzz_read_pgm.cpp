// libFuzzer entry point for the PGM readers (read_pgm, and load_pgm that
// the Load commands use): any byte string must be either refused with a
// reason or read into a picture of exactly width * height pixels, without
// crashing or touching memory outside the image. The readers stream their
// input, so the same bytes must also read the same when they are handed
// over in small pieces, and when they come from a file (a memory-backed
// one, read through its /proc path as any file is).
//
// load_pgm must read every file whose header has the three-line form with
// 8-bit samples exactly as read_pgm does; it may differ only where it says
// the header has another form or a maximum value above 255, or where it
// refuses a raw raster that read_pgm pads.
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

enum class Reader { kReadPgm, kLoadPgm };

Result read_in_pieces(Reader reader, const std::string& bytes, size_t chunk, korvane::PgmForm* form = nullptr) {
  Result r;
  r.image = reader == Reader::kReadPgm ? korvane::read_pgm_bytes(bytes, r.width, r.height, &r.reason, chunk)
                                       : korvane::load_pgm_bytes(bytes, r.width, r.height, &r.reason, chunk, form);
  return r;
}

// The bytes as a file: the readers open /proc/self/fd/N like any path.
std::optional<Result> read_as_file(Reader reader, const std::string& bytes) {
  const int fd = memfd_create("fuzz_pgm", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Result r;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    r.image = reader == Reader::kReadPgm ? korvane::read_pgm(path, r.width, r.height, &r.reason)
                                         : korvane::load_pgm(path, r.width, r.height, &r.reason);
  } else {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  return r;
}

// The result is well formed, and the same in pieces and from a file.
Result check_reader(Reader reader, const std::string& bytes, korvane::PgmForm* form = nullptr) {
  const Result whole = read_in_pieces(reader, bytes, 0, form);
  if (whole.image) {
    if (whole.width <= 0 || whole.height <= 0) __builtin_trap();
    if (whole.image->size() != static_cast<size_t>(int64_t{whole.width} * whole.height)) __builtin_trap();
    if (!whole.reason.empty()) __builtin_trap();
  } else {
    if (whole.width != -1 || whole.height != -1 || whole.reason.empty()) __builtin_trap();
  }
  // Where the reads split the input must not matter.
  if (!(read_in_pieces(reader, bytes, 1) == whole)) __builtin_trap();
  if (!(read_in_pieces(reader, bytes, 2 + bytes.size() % 11) == whole)) __builtin_trap();
  const std::optional<Result> file = read_as_file(reader, bytes);
  if (file && !(*file == whole)) __builtin_trap();
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::set_available_memory(int64_t{16} * 1024 * 1024 * korvane::kLoadAndDetectBytesPerPixel);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const Result read = check_reader(Reader::kReadPgm, bytes);
  korvane::PgmForm form;
  const Result loaded = check_reader(Reader::kLoadPgm, bytes, &form);
  if (form.three_lines && form.maxval == 0 && !(loaded == read)) {
    // Only a raw raster cut short, which read_pgm reads padded with black.
    const bool cut_short = !loaded.image && loaded.reason.rfind("The picture ends ", 0) == 0;
    if (!cut_short || !read.image) __builtin_trap();
  }
  return 0;
}
